// Code-page conversion and the debugger output channel.
#pragma once

#include "platform/win/basetypes.h"

using LPBOOL = BOOL*;
using LPCCH = const char*;
using LPCWCH = const wchar_t*;

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001

// Supports CP_OEMCP (the stand-in's OEM code page is 437, as on a US-English system), 437 and
// CP_UTF8; a character the code page lacks becomes lpDefaultChar's first byte, else "?".
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);

// Written to standard error: the stand-in has no debugger.
void OutputDebugStringA(LPCSTR lpOutputString);
