#include "WindowTypes.h"

#include <QtQml>

#include "CustomWindowFrameless.h"

void registerWindowQmlTypes() {
  qmlRegisterType<CustomWindowFrameless>("Tidepool.Window", 1, 0, "FramelessHelper");
}
