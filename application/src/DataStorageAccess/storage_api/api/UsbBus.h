// The USB branch of the drive scan and of the S.M.A.R.T. refresh. The bridge's texts choose the
// way to the drive: the maker's USB models ("KLU", "KMU", "KNU") by their device descriptor, the
// controller SDK and the bridge's health block; the older family ("Tessel QRZ") by its
// descriptor and SAT; UASP drives through the NVMe tunnels; every other drive by SAT.
#pragma once

#include <cstdint>

#include "api/StorageTypes.h"

// One USB scan at a time in the process (the SDK and WMI work inside it must not overlap).
// OK, FAIL or ABORTED; FAIL when the lock cannot be taken, when the drive gives no identity, or
// (with the identity kept) when its S.M.A.R.T. data cannot be read.
StorageApi::eRetCode ScanDrive_UsbBus(sPHYDRVINFO& drive, unsigned int driveNumber, bool readSmart,
                                      StorageApi::sDriveInfo& info, StorageApi::sProgress* progress);
// "KLU" drives by their health block, "Tessel QRZ" drives by SAT: 0; -1 for every other drive
// and on failure.
int32_t RefreshSmart_UsbBus(HANDLE handle, StorageApi::sDriveInfo* info);
// The bridge's 512-byte block in the NVMe SMART / Health layout as attributes 382, 383, 384,
// 377, 378, 379, 380 and 381. Returns 0.
int32_t ParseBridgeHealthBlock(const uint8_t* block, StorageApi::SmartAttributeMap& attributes);
