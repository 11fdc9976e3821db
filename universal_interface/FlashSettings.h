// Internal: the library's settings keys, read with the platform's private-profile rules.
#pragma once

#include "platform/win32.h"

// The key's integer, or the default when the settings file is not named (Windows would read
// win.ini for a null name), missing, or lacks the section or key.
inline int FlashSettingInt(const char* section, const char* key, int defaultValue, const char* file) {
  if (!file || !*file) return defaultValue;
  return static_cast<int>(GetPrivateProfileIntA(section, key, defaultValue, file));
}
