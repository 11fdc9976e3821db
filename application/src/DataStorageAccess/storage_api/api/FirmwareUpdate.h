// Controller firmware updates. NVMe drives take the operating system's firmware requests
// (information, download into a slot, activation), or the RAID driver's when the information
// request fails; the maker's "KLU" USB drives take a ".zip" package, unpacked into a private
// folder and handed to the flash-tool library; every other drive except SATA takes the file as
// ATA microcode (DOWNLOAD MICROCODE through SAT in 8 KiB segments, then activation); SATA drives
// are refused. Everything runs synchronously on the caller's thread.
//
// Every operation clears and starts the progress record and ends by writing its result and
// `finished`; a null record is refused with INVALID_ARG before anything is opened.
#pragma once

#include <cstdint>
#include <string>

#include "api/StorageTypes.h"

namespace StorageApi {

// Segment of the ATA microcode download.
constexpr int64_t kMicrocodeSegmentBytes = 8192;

// The whole update from a file (progress total 100): OK; 4 when the drive does not open ("Failed
// to open device"), 30 when its adapter cannot be read ("Failed to get device information"),
// FAIL from the bus's update. `result` is FAIL for every outcome but OK.
eRetCode UpdateFirmware(const std::string& path, const char* file, volatile sProgress* progress);
// From memory (total size + 1), NVMe drives only: download into the slot the drive offers, then
// activate it. The activation's result, or FAIL when a step before it fails.
eRetCode UpdateFirmware(const std::string& path, const char* buffer, uint64_t size, volatile sProgress* progress);
// The NVMe download alone (total 1 for the file, size for the buffer); the slot chosen comes
// back in `slot`. "\\.\PhysicalDrive0" is refused without being opened; other buses give FAIL.
eRetCode TransferFirmware(const std::string& path, const char* file, uint8_t& slot, volatile sProgress* progress);
eRetCode TransferFirmware(const std::string& path, const char* buffer, uint64_t size, uint8_t& slot,
                          volatile sProgress* progress);
// Activates `slot` of an NVMe drive (total 1); "\\.\PhysicalDrive0" refused as for the transfer.
eRetCode ActiveFirmware(const std::string& path, const uint8_t& slot, volatile sProgress* progress);

}  // namespace StorageApi

// The per-bus steps: 0 or FAIL (-1). The failure texts go into the record, which must not be null.
int32_t UpdateFirmware_NvmeBus(sPHYDRVINFO& drive, const char* file, volatile StorageApi::sProgress* progress);
// The maker's "KLU" drives with a package whose extension is "zip" in any case: the package is
// unpacked by the Windows tar tool (started without a shell, its exit code checked) into a new
// private folder, which must then hold non-empty "burner.bin", "flashInfo.csv" and
// "firmware.bin"; those go to FWUpdateDrive and the folder is removed. Any other drive gets the
// file as microcode, but never an archive (a "zip" extension or the zip signature): that is
// refused before anything is sent.
int32_t UpdateFirmware_UsbBus(sPHYDRVINFO& drive, const char* file, volatile StorageApi::sProgress* progress);
int32_t UpdateFirmware_SataBus(sPHYDRVINFO& drive, const char* file, volatile StorageApi::sProgress* progress);
int32_t TransferFirmware_NvmeBus(sPHYDRVINFO& drive, const char* file, uint8_t& slot,
                                 volatile StorageApi::sProgress* progress);
int32_t TransferFirmware_NvmeBus(sPHYDRVINFO& drive, const char* buffer, uint64_t size, uint8_t& slot,
                                 volatile StorageApi::sProgress* progress);
int32_t TransferFirmware_SataBus(sPHYDRVINFO& drive, const char* file, uint8_t& slot,
                                 volatile StorageApi::sProgress* progress);
int32_t TransferFirmware_UsbBus(sPHYDRVINFO& drive, const char* file, uint8_t& slot,
                                volatile StorageApi::sProgress* progress);
// Activates `slot`, with the controller flag when the drive's firmware information says the
// firmware is shared by the controller.
int32_t ActiveFirmware_NvmeBus(sPHYDRVINFO& drive, const uint8_t& slot);
