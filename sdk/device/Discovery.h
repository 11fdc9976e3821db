// Finding the maker's drives among the volumes (by letter) or the physical drives (by number):
// their INQUIRY data tells them from other drives, their pages filter them, and the letters of
// one device's LUNs are grouped into one record. Also the flash-ID decoder and the few parameter
// commands the detail exports send.
#pragma once

#include <cstdint>

#include "device/DeviceList.h"
#include "device/DeviceSession.h"

// The lists a scan filters by; a count of 0 switches a list off, a product length of 0 the
// product filter.
struct ScanFilters {
  const uint32_t* controllerCodes = nullptr;  // default-page 382-383 (system-page 411 on a W62 drive)
  uint32_t controllerCount = 0;
  const uint32_t* firmwareCodes = nullptr;  // default-page 154-155
  uint32_t firmwareCount = 0;
  const uint32_t* modes = nullptr;  // INFO 172 (identity byte 5290 on a W62 drive)
  uint32_t modeCount = 0;
  const char* product = nullptr;  // narrows the INQUIRY classification
  uint32_t productLength = 0;
  const uint32_t* vids = nullptr;  // with pids: pairs, matched at one index
  const uint32_t* pids = nullptr;
  uint32_t pairCount = 0;
};

// The library's own lists: the firmware codes and modes it serves.
extern const uint32_t kBuiltInFirmwareCodes[5];
extern const uint32_t kBuiltInModes[8];
// The built-in lists and nothing else.
ScanFilters BuiltInFilters();

// The four digits that complete both eight-character firmware tags of the INQUIRY data.
constexpr char kFirmwareTagNumber[5] = "1100";

// The scan's results for the table of 32 cleared records it fills from slot 0: the number of
// devices. Index mode scans physical drives, otherwise drive letters C to Z.
int ScanDevices(CDeviceSession& session, DeviceRecord* const* table, const ScanFilters& filters, uint8_t indexMode);
int ScanDriveLetters(CDeviceSession& session, DeviceRecord* const* table, const ScanFilters& filters);
int ScanPhysicalDrives(CDeviceSession& session, DeviceRecord* const* table, const ScanFilters& filters);

// Results of ClassifyInquiry besides 0 (one of the library's drives) and the INQUIRY's failure.
constexpr int kInquiryRejected = 1;
constexpr int kInquiryNotOurs = 3;
int ClassifyInquiry(CDeviceSession& session, uint8_t drive, const char* product, uint32_t productLength,
                    uint8_t* bridge, uint8_t* w62, uint8_t indexMode);

// 0 with `checked` 1 when every given list matches, 0 when one does not; 1 when a page cannot be
// read (or, on a W62 drive, the bridge refuses its key).
int ReadInfoForScan(CDeviceSession& session, uint8_t drive, uint8_t* checked, const ScanFilters& filters,
                    uint8_t indexMode);
int ReadInfoForScanW62(CDeviceSession& session, uint8_t drive, uint8_t* checked, const ScanFilters& filters,
                       uint8_t bridge, uint8_t indexMode);
// Sets `match` (never clears it) when every given list matches the pages: 0.
int MatchDeviceFilters(CDeviceSession& session, uint8_t drive, uint8_t* match, const ScanFilters& filters,
                       const uint8_t* info, const uint8_t* defaultPage);

// The letters of each device by LUN position (0 to 3), a zero after each device and one more at
// the end; the mode and layout variant of each device go to `modes` and `variants`, which hold
// kMaxLetterGroups entries. The number of devices, or kGroupsTooSmall.
constexpr uint32_t kMaxLetterGroups = 26;
constexpr int kGroupsTooSmall = -32768;
int ListDeviceLetterGroups(CDeviceSession& session, uint8_t* groups, uint32_t size, uint32_t* modes, uint8_t* variants,
                           const ScanFilters& filters);
// The letter at LUN position `position` of the device that holds `letter`, and its drive type:
// 0 (both 0 when the device has no letter there); 1 no device found; 2 no device holds the letter.
int ScanVolumesForDevice(CDeviceSession& session, uint8_t letter, uint8_t position, uint8_t* outLetter,
                         uint32_t* outType, const ScanFilters& filters);

// The flash maker, ID, cell and interface texts (each buffer at least kFlashTextBytes) and the
// density code of the flash ID: 0; 1 the RD page unreadable; 2 the flash ID unreadable. `rd` is
// used when given instead of reading the page.
constexpr uint32_t kFlashTextBytes = 32;
int DecodeFlashId(CSCSICommander& commander, char* maker, char* id, char* cell, char* iface, uint8_t* density,
                  const uint8_t* rd);

// 06 35 with the signature word, and for firmware dated before 2011-01-10 (default page 151-153)
// 06 B3 00 FF: 0, 1 the default page unreadable, or the command's failure.
int SetControllerParameters(CSCSICommander& commander);
// The 06 09 parameter block from the RD page: 0, 1 the page unreadable, or the command's failure.
int WriteControllerParameters(CSCSICommander& commander);
// The unit serial number (INQUIRY page 80h, its length in byte 3) into `out` (at least 252 bytes,
// zero-terminated): 0, or the INQUIRY's failure.
int ReadUnitSerial(CSCSICommander& commander, char* out);
