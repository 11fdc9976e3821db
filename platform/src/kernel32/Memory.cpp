/*
 * Serves the local, global and process-heap allocation calls from the C library's malloc, calloc
 * and free, raising a request for zero bytes to one byte so that null means failure only.
 */
#include <cstdlib>
#include <cstring>

#include "platform/win32.h"

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  return LocalAlloc(flags & GMEM_ZEROINIT ? LMEM_ZEROINIT : 0, bytes);
}

HGLOBAL GlobalFree(HGLOBAL mem) {
  return LocalFree(mem);
}

namespace {
// Only its address matters: it is the one heap handle that HeapAlloc and HeapFree accept.
int processHeapTag;
}  // namespace

HANDLE GetProcessHeap() {
  return &processHeapTag;
}

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != GetProcessHeap()) return nullptr;
  return (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID mem) {
  if (heap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::free(mem);
  return TRUE;
}
