// Private-profile (.ini) reads and the local time.
#pragma once

#include "platform/win/basetypes.h"

// A file name without a folder is looked up in the Windows folder, as Windows does; a missing
// file, section or key gives nDefault. Section and key names are compared without regard to case.
UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is 16 bytes");

void GetLocalTime(LPSYSTEMTIME lpSystemTime);
