// Whether Windows sees a drive as a solid-state drive, from the storage management namespace
// of WMI.
#pragma once

#include "platform/win32.h"

// Sets `isSsd` (never clears it) when MSFT_PhysicalDisk lists the drive with that number with
// media type 4. Failures are printed and leave the flag as it was.
void getAllDrives(int& deviceId, bool& isSsd);

namespace StorageApi {
// Creates the locator, connects to "ROOT\microsoft\windows\storage" and sets the proxy blanket.
// On failure nothing is left to release and the out-pointers are null.
HRESULT ConnectStorageWmi(IWbemLocator** locator, IWbemServices** services);
}  // namespace StorageApi
