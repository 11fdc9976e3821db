// PathFileExistsA: whatever GetFileAttributesA finds, with its handling of relative paths.
#include "platform/win32.h"

BOOL PathFileExistsA(LPCSTR path) {
  if (!path || !*path) return FALSE;
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}
