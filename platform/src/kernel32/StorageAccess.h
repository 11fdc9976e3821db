// Who may read and write the storage devices: a disk's, volume's, CD-ROM's and storage adapter's
// security grants their data to the Administrators group (and the system) alone.
#pragma once

#include "platform/win32.h"

namespace platform {

// True when this process is no administrator and `access` asks to read or write: such an open is
// refused (ERROR_ACCESS_DENIED) as Windows refuses it. An open for neither (device numbers,
// geometry) stays open to anyone, and MAXIMUM_ALLOWED grants a standard user no data.
bool storageDataRefused(DWORD access);

}  // namespace platform
