// Internal: handles of HID interfaces (sim/HidFunction.h), with their overlapped reads and writes.
#pragma once

#include <memory>
#include <string>

#include "platform/win32.h"

namespace platform {

// Opens the HID interface `path`; INVALID_HANDLE_VALUE with the last error set when there is
// none or the device refuses the open.
HANDLE openHid(const std::string& path, DWORD flags);
// True when `path` names a HID interface ("\\?\hid#...").
bool isHidPath(const char* path);
// ReadFile and WriteFile on a HID handle: false when `h` is no HID handle (`result` untouched).
bool hidReadFile(HANDLE h, LPVOID buf, DWORD len, LPDWORD read, LPOVERLAPPED ov, BOOL& result);
bool hidWriteFile(HANDLE h, LPCVOID buf, DWORD len, LPDWORD written, LPOVERLAPPED ov, BOOL& result);

}  // namespace platform
