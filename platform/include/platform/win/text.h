// Code-page conversion and the debugger output channel.
#pragma once

#include "platform/win/basetypes.h"

using LPBOOL = BOOL*;
using LPCCH = const char*;
using LPCWCH = const wchar_t*;

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

// Supports CP_OEMCP (the stand-in's OEM code page is 437, as on a US-English system), 437,
// CP_ACP and CP_THREAD_ACP (Windows-1252) and CP_UTF8; a character the code page lacks becomes
// lpDefaultChar's first byte, else "?".
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar);

// CP_ACP and CP_THREAD_ACP are Windows-1252, the ANSI code page of a Western European system.
// With MB_USEGLYPHCHARS, code page 437's control bytes 01h-1Fh and 7Fh become the glyphs the
// code page shows for them.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);

// Written to standard error: the stand-in has no debugger.
void OutputDebugStringA(LPCSTR lpOutputString);
