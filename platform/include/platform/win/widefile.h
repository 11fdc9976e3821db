// The wide forms of the file, folder and module calls, as the setup programs make them; each
// behaves as its narrow form (drive-letter paths reach the machine's letter folders). Also the
// temporary folder and the attribute writer.
#pragma once

#include "platform/win/basetypes.h"
#include "platform/win/fileinfo.h"

#define ERROR_NOT_SAME_DEVICE 17L
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002

// An API structure, not a device layout: its text is the compiler's wide character, as on
// Windows, so that QString::fromWCharArray reads it in both builds.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

HANDLE FindFirstFileW(LPCWSTR lpFileName, WIN32_FIND_DATAW* lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData);
BOOL DeleteFileW(LPCWSTR lpFileName);
BOOL RemoveDirectoryW(LPCWSTR lpPathName);
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
DWORD GetFileAttributesW(LPCWSTR lpFileName);
// Only the read-only attribute changes anything on the simulated machine.
BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes);
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
// A file that a running program holds cannot be moved (ERROR_SHARING_VIOLATION); without
// MOVEFILE_REPLACE_EXISTING an existing target is refused (ERROR_ALREADY_EXISTS).
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
#define FILE_NAME_NORMALIZED 0x0
#define FILE_NAME_OPENED 0x8
#define VOLUME_NAME_DOS 0x0
#define VOLUME_NAME_GUID 0x1
#define VOLUME_NAME_NT 0x2
#define VOLUME_NAME_NONE 0x4
// The path of what an open handle names, every link on the way resolved: "\\?\X:\..." for a
// file of the machine's letter folders, the host path itself for a host file. Only the DOS form
// (VOLUME_NAME_DOS) is given; another form is refused with ERROR_INVALID_PARAMETER. The length
// without the terminating zero, or the size needed with it when the buffer is too small.
DWORD GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath, DWORD dwFlags);

// The running program's own file (the layer's program path).
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// TMP, else TEMP, with a separator at its end. On the simulated machine only a value inside the
// machine counts; without one it is the user's "AppData\Local\Temp" of the letter folder C (the
// layer does not set the variables: the host's own tools take them for their temporary folder).
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);
