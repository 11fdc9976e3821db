// The storage access layer's operations on its own records (result names, the progress protocol,
// record clears) and its door to the operating system's storage stack: forming device paths,
// opening and closing drives and volumes, and the adapter, device, TRIM and attribute queries.
// Everything runs synchronously on the caller's thread and never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/StorageSchedule.h"
#include "api/StorageTypes.h"
#include "platform/win32.h"

namespace StorageApi {

// ---- Result codes and the progress record ------------------------------------------------
//
// The progress record is written by the operation's worker thread while the monitoring command
// reads it and the user interface sets `cancel`; its atomics and locked texts make that safe,
// so the operations take a plain pointer. A null pointer means: report nothing, no cancel.

// The enumerator's name ("OK", "NOT_SUPPORT", ...), "UNKNOWN_CODE" for any other value.
std::string RetCodeToString(eRetCode code);

// Clears the run state of the record (keeping its failure text and clone phase), then sets
// `total` and marks it running.
void StartProgress(sProgress& p, uint64_t total);
// state, cancel, total, current, result, finished and step to 0, message empty; failureText and
// phase keep their values.
void ResetProgress(sProgress& p);
// message += "\n" + text, when there is a record.
void AppendProgressMessage(sProgress* p, const std::string& text);

// A stand-alone run of the progress protocol: `steps` steps of one second each (on the layer's
// clock), stopping with ABORTED when the record's cancel is seen; ends with `outcome`.
eRetCode SimulateOperation(sProgress* p, uint32_t steps, eRetCode outcome);
// The same protocol for two operations that are not built yet: 3 and 2 steps, NOT_IMPLEMENT.
eRetCode SimulateRangeOperation(uint64_t first, uint64_t count, sProgress* p);
eRetCode SimulateTwoRangeOperation(uint64_t first, uint64_t count, uint64_t secondFirst, uint64_t secondCount,
                                   sProgress* p);

// ---- Record clears -------------------------------------------------------------------------

// Empties what a scan fills; the drive number, vendor text, offline and TRIM flags, and the
// specification and transfer-mode texts keep their values.
void ClearDriveInfo(sDriveInfo& info);
// Empties model, serial, firmware and configuration id, zeroes capacity and flags; vendor stays.
void ClearIdentifyInfo(sIdentifyInfo& info);
void ClearFeatures(sFeatures& features);
// Zeroes the numbers and empties the texts; `kind` stays.
void ClearSmartAttribute(sSmartAttribute& attribute);
// Empties the volume name and the three wide texts, zeroes the sizes.
void ClearVolumeInfo(sVolumeInfo& volume);

// ---- Device access -------------------------------------------------------------------------

// Opens a drive or volume path for reading and writing with read and write sharing:
// OK, or NO_PERMISSION when the open fails.
eRetCode OpenDevice(const std::string& path, HANDLE& out);
// As OpenDevice, but sharing for read only.
eRetCode OpenDeviceShareRead(const std::string& path, HANDLE& out);
// "\\.\PhysicalDrive" + number, opened; INVALID_HANDLE_VALUE when it does not open.
HANDLE OpenPhysicalDriveHandle(uint32_t number);
int32_t CloseDevice(HANDLE handle);

// The adapter's bus type (for a RAID adapter the drive's own bus where the device descriptor
// tells it) and its transfer limit in 512-byte sectors. NO_PERMISSION when the adapter cannot be
// queried at all, NOT_SUPPORT when its descriptor is not usable.
eRetCode GetDeviceInfo(HANDLE handle, sAdapterInfo& info);
// The whole device descriptor in a zero-filled block from the local heap, which the caller
// releases with LocalFree. The block always holds at least the descriptor's fixed fields.
bool GetDeviceDescriptor(HANDLE handle, STORAGE_DEVICE_DESCRIPTOR** descriptor);
// The storage TRIM property: OK and the flag, or NO_PERMISSION when it cannot be read.
eRetCode GetDeviceMediaType(HANDLE handle, bool& trimEnabled);
// Reads the disk attributes into `offline`: 0, or -1 (and `offline` untouched) when it fails.
int32_t UpdateDriveStatus(HANDLE handle, sDriveInfo& info);

// Every byte the low byte of a C library rand() value; nothing for a length of 0 or less.
void FillRandom(uint8_t* buffer, int64_t length);

}  // namespace StorageApi

// Physical drives are numbered 0 to 15 when the layer looks for them.
constexpr uint32_t kMaxPhysicalDrives = 16;

// "\\.\PhysicalDrive" followed by the number in decimal.
std::string PhysicalDrivePath(uint32_t number);

// On success the record holds the number, the path and the handle; on failure it is unchanged.
bool OpenPhysicalDrive(uint32_t number, sPHYDRVINFO& drive);
// Opens a "\\.\PhysicalDriveN" path; a path that names no physical drive number is refused
// without being opened.
bool OpenPhysicalDriveByPath(const std::string& path, sPHYDRVINFO& drive);
bool OpenDeviceHandle(const std::string& path, HANDLE& out);
int32_t CloseDeviceHandle(HANDLE handle);
// Closes the drive's handle and leaves it invalid, so that a second close cannot reach a handle
// that was handed out again since.
void ClosePhysicalDrive(sPHYDRVINFO& drive);
// Empties the vector (without closing what it held) and appends every drive 0 to 15 that opens,
// in ascending order.
void OpenAllPhysicalDrives(std::vector<sPHYDRVINFO>& drives);
// Closes every handle; the entries stay, with invalid handles.
void CloseAllPhysicalDrives(std::vector<sPHYDRVINFO>& drives);
