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
