// Volumes, drive letters and the Windows directory, as the program calls them. Backed by the
// volumes of the simulated machine (sim/Volume.h).
#pragma once

#include "platform/win/basetypes.h"

#define ERROR_DIR_NOT_ROOT 144L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_NOT_A_REPARSE_POINT 4390L

using LPWCH = wchar_t*;
using PDWORD = DWORD*;

// "C:\Windows" (the machine's Windows lives on C:).
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
// "C:\Windows\System32": the Windows folder's System32. Programs named by a path in it are the
// Windows tools (their stand-ins).
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

// Volume GUID paths ("\\?\Volume{...}\"), one after the other.
HANDLE FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength);
BOOL FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength);
BOOL FindVolumeClose(HANDLE hFindVolume);

// The drive letters and folders a volume is mounted at, each ending in a backslash and a zero,
// the list ending in one more zero.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR lpszVolumeName, LPWCH lpszVolumePathNames, DWORD cchBufferLength,
                                      PDWORD lpcchReturnLength);

// The kernel device of a volume named "Volume{...}" or by its drive letter ("C:"), as a list of
// one name ending in two zeros; the characters stored, or 0 with the error.
DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);

BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                           LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);

BOOL GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                           LPSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);
// The label of the volume at a root ("X:\\", a folder mount point or a volume GUID path; null: the
// current drive's), written into its file system; an empty or null label removes it.
BOOL SetVolumeLabelA(LPCSTR lpRootPathName, LPCSTR lpVolumeName);

BOOL GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                       LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters);

BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes);

// Bit 0 for A:, bit 1 for B:, ... for every drive letter a volume holds.
DWORD GetLogicalDrives();

// "C:\", "D:\", ... each followed by a zero, the list by one more.
DWORD GetLogicalDriveStringsA(DWORD nBufferLength, LPSTR lpBuffer);

BOOL GetVolumeNameForVolumeMountPointA(LPCSTR lpszVolumeMountPoint, LPSTR lpszVolumeName, DWORD cchBufferLength);

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6
// The kind of the drive at a root path ("X:\"): removable or fixed by the drive that holds the
// letter's volume, fixed for a letter that is only a folder of the machine, DRIVE_NO_ROOT_DIR for
// a letter with neither.
UINT GetDriveTypeA(LPCSTR lpRootPathName);
