// Windows base types with their LLP64 widths (long is 32 bits on Windows, so nothing here may
// use the host's `long`).
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using UCHAR = uint8_t;
using BOOLEAN = uint8_t;
using CHAR = char;
using PCHAR = char*;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using INT = int32_t;
using LONG = int32_t;
using BOOL = int32_t;
using HRESULT = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using DWORDLONG = uint64_t;
using ULONG64 = uint64_t;
using UINT64 = uint64_t;
using ULONG_PTR = uint64_t;
using DWORD_PTR = uint64_t;
using SIZE_T = uint64_t;
using PSIZE_T = SIZE_T*;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using PULONG = ULONG*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PUCHAR = UCHAR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using HMODULE = void*;
using HLOCAL = void*;
using LPSTR = char*;
using LPCSTR = const char*;
// API strings use the compiler's wide character so that L"..." literals and std::wstring work as
// they do on Windows. Fixed layouts that embed UTF-16 text use WCHAR16 so that their size stays
// the Windows one.
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using WCHAR16 = char16_t;

#define TRUE 1
#define FALSE 0
// All bits set, widened through intptr_t so that a 64-bit pointer gets them all. It is not null,
// so a plain null test does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
// Counts the terminating null, so a buffer of this size holds 259 characters of path.
#define MAX_PATH 260
#define WINAPI
#define CALLBACK

// Both views share the same eight bytes, low half first as on a little-endian host: a QuadPart of
// 0x100000002 reads as LowPart 2 and HighPart 1. HighPart is signed because it carries the sign.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER is 8 bytes");

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

// The first three fields are integers in host byte order, so on a little-endian host a Data1 of
// 0x00112233 lies in memory as 33 22 11 00; Data4 is plain bytes.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
using LPGUID = GUID*;
using PDWORD = DWORD*;
inline bool operator==(const GUID& a, const GUID& b) {
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3;
}
inline bool operator!=(const GUID& a, const GUID& b) {
  return !(a == b);
}

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  // A file position is split over two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
  // Pointer overlays both, so set one view or the other.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
static_assert(sizeof(OVERLAPPED) == 32, "OVERLAPPED is 32 bytes on 64-bit Windows");

#define S_OK ((HRESULT)0)
// Also passes SUCCEEDED, since it is not negative; compare with S_OK to tell the two apart.
#define S_FALSE ((HRESULT)1)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Zero and negative values pass through unchanged, so an HRESULT that already reports failure is
// not wrapped twice. Error 5 becomes 0x80070005, which FAILED sees as negative. The argument is
// evaluated more than once, so it must have no side effects.
#define HRESULT_FROM_WIN32(x) \
  ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (7 << 16) | 0x80000000)))
