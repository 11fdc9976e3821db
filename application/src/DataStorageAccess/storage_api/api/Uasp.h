// UASP detection and the NVMe tunnels of USB bridges: whether a drive hangs on a controller
// Windows names as USB or UAS, and the NVMe Identify Controller data and SMART / Health log of
// a drive behind a bridge of one of three families, found through WMI. Both lookups first make sure the
// WMI service runs, and leave the thread's COM as they found it.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "api/StorageTypes.h"

namespace StorageApi {

// True when the drive with this path ("\\.\PhysicalDriveN") is attached to a USB or UAS
// controller; false also when WMI cannot be asked.
bool isUASP(const QString& path);
// Model, serial, firmware and "UASP" of the drive with this number, and with `readHealth` its
// temperature, life left, host totals and health attributes. What cannot be read stays as it was.
void getUASPInfo(int driveNumber, sDriveInfo& info, bool readHealth);

// Two service checks that nothing calls: each runs EnsureServiceRunning under a lock of its own;
// the flag is taken and not used.
bool CheckServiceRunning(const char* serviceName);
bool CheckServiceRunningWithFlag(const char* serviceName, int flag);

}  // namespace StorageApi

// Starts the named service when it is not running (and sets it to start automatically through
// sc, started hidden and not waited for): true when it runs. Waits through the layer's Sleep.
bool EnsureServiceRunning(const char* serviceName);

constexpr uint32_t kUaspIdentifySize = 4096;
constexpr uint32_t kUaspLogSize = 512;

// The A1h 80h / 82h tunnel: the command block out, then the answer in. 1 on success, 0 otherwise
// (`out` is zeroed first; a null `out` gives 0). With `short512` the Identify answer is 512 bytes.
int UaspIdentifyJms583(uint32_t driveNumber, uint8_t out[kUaspIdentifySize], bool short512);
int UaspHealthLogJms583(uint32_t driveNumber, uint8_t out[kUaspLogSize]);
// The E6h and E4h tunnels.
int UaspIdentifyE6(uint32_t driveNumber, uint8_t out[kUaspIdentifySize]);
int UaspHealthLogE6(uint32_t driveNumber, uint8_t out[kUaspLogSize]);
int UaspIdentifyE4(uint32_t driveNumber, uint8_t out[kUaspIdentifySize]);
int UaspHealthLogE4(uint32_t driveNumber, uint8_t out[kUaspLogSize]);

// The health attributes of a log: the fields of the NVMe log with their full 64-bit counters.
// Returns 0.
int32_t ParseUaspHealthLog(const uint8_t* log, StorageApi::SmartAttributeMap& attributes);
// The drive number in a Win32_DiskDrive DeviceID: the digits it ends with; -1 for a DeviceID
// without them, which names no drive (never drive 0).
int UaspDriveNumber(const std::string& deviceId);
