// C run-time names of the Windows CRT that the host library lacks: folder creation and file opens
// by Windows path. Paths take "\" as the folder separator; a drive-letter path reaches the
// machine's letter folder and any other path the host, as CreateFile resolves them.
#pragma once

#include <cstdio>

using errno_t = int;

int _mkdir(const char* dirname);
FILE* _wfopen(const wchar_t* filename, const wchar_t* mode);
// A copy of an environment variable (names without regard to case) that the caller frees; a null
// copy and 0 when it is not set.
errno_t _dupenv_s(char** buffer, size_t* numberOfElements, const char* varname);
errno_t fopen_s(FILE** pFile, const char* filename, const char* mode);
