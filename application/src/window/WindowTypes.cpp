/*
 * Makes the window types known to the QML engine; call it before loading any QML that imports
 * these modules.
 */
#include "WindowTypes.h"

#include <QtQml>

#include "CustomWindow.h"
#include "CustomWindowFrameless.h"
#include "IconTint.h"

void registerWindowQmlTypes() {
  qmlRegisterType<CustomWindowFrameless>("Tidepool.Window", 1, 0, "FramelessHelper");
  qmlRegisterType<CustomWindow>("CustomWindow", 1, 0, "CustomWindow");
  qmlRegisterSingletonType<IconTint>("AppIcons", 1, 0, "IconTint", &IconTint::create);
}
