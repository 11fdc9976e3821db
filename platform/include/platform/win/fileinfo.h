// Attributes of files and folders by path, as the program asks for them.
#pragma once

#include "platform/win/basetypes.h"

// All bits are set, so this value also passes a test for FILE_ATTRIBUTE_DIRECTORY. Compare with it
// before looking at single bits, or a missing path looks like a folder.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

// 100-nanosecond intervals since 1 January 1601 (UTC).
struct FILETIME {
  // The 64-bit time is (high << 32) | low. The struct is only 4-byte aligned, so join the halves
  // rather than casting its address to a 64-bit pointer.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

enum GET_FILEEX_INFO_LEVELS : int32_t {
  GetFileExInfoStandard = 0,
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  // The high half comes first here, unlike in FILETIME: high 1 and low 0 mean 4294967296 bytes.
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36, "WIN32_FILE_ATTRIBUTE_DATA");
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeHigh) == 28, "WIN32_FILE_ATTRIBUTE_DATA.nFileSizeHigh");

DWORD GetFileAttributesA(LPCSTR lpFileName);
DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation);

// Folders, and the files in them, by path.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
// 44 + 260 + 14 is 318, which 4-byte alignment rounds up to 320.
static_assert(sizeof(WIN32_FIND_DATAA) == 320, "WIN32_FIND_DATAA");
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == 44, "WIN32_FIND_DATAA.cFileName");
static_assert(offsetof(WIN32_FIND_DATAA, cAlternateFileName) == 304, "WIN32_FIND_DATAA.cAlternateFileName");

// Failure is INVALID_HANDLE_VALUE, not null, and the handle is closed with FindClose, not
// CloseHandle.
HANDLE FindFirstFileA(LPCSTR lpFileName, WIN32_FIND_DATAA* lpFindFileData);
BOOL FindNextFileA(HANDLE hFindFile, WIN32_FIND_DATAA* lpFindFileData);
BOOL FindClose(HANDLE hFindFile);
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL RemoveDirectoryA(LPCSTR lpPathName);
