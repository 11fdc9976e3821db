#include "WindowTypes.h"

#include <QtQml>

#include "CustomWindow.h"
#include "CustomWindowFrameless.h"

void registerWindowQmlTypes() {
  qmlRegisterType<CustomWindowFrameless>("Tidepool.Window", 1, 0, "FramelessHelper");
  qmlRegisterType<CustomWindow>("CustomWindow", 1, 0, "CustomWindow");
}
