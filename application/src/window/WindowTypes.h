// Registers the window types with QML: "FramelessHelper" in "Tidepool.Window" 1.0,
// "CustomWindow" in "CustomWindow" 1.0 and the "IconTint" singleton in "AppIcons" 1.0.
#pragma once

void registerWindowQmlTypes();
