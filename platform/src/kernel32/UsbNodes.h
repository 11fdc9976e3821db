// Internal: handles of the USB tree's host controllers, hubs and storage interfaces.
#pragma once

#include "platform/win32.h"

namespace platform {

// True when `name` is a node of the machine's USB tree; `result` is then the open handle, or
// INVALID_HANDLE_VALUE with the last error set.
bool openUsbNode(const char* name, DWORD access, DWORD disposition, HANDLE& result);

}  // namespace platform
