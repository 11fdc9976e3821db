// The shell's light-weight path utilities, as the program calls them.
#pragma once

#include "platform/win/basetypes.h"

// TRUE when the file or folder exists; a relative path is taken from the current folder.
BOOL PathFileExistsA(LPCSTR pszPath);
