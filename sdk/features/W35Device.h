// The W35 family's bodies of the device-information, health and identity exports. Each opens the
// drive itself (the export's session is not used), sends the family's vendor commands and fills
// the caller's record; results are the exports' codes.
#pragma once

#include <cstdint>

#include "api/UdvRecords.h"

class CSCSIFunction;
struct DeviceRecord;

int W35_GetDeviceInfo(uint8_t drive, UDV_DEVICE_INFO* info);

// Whether the secure LUN is shown: known either way, or not known (it is measured where it
// answers).
enum class SecureShown { No, Yes, Unknown };

// The RD total of the public and secure areas (512-byte sectors), the one size every W35 flow
// divides, taken here and judged against what the drive can hold: a count whose bytes fit 64 bits,
// within the user sectors of the drive's identity table, no smaller than the public area the INFO
// page names (`publicSectors`; null where the opening
// read no INFO page), and within what the LUNs present: the public area within the public LUN
// and, while the secure LUN is shown, the rest within the secure LUN (without a known public area,
// the total within the two LUNs together). Over HID, where the page cannot be read, there is none.
// The session is left aimed at the last LUN asked. 0 with the total, 21 when a LUN that must
// answer does not, or 23.
int W35AreaTotal(CSCSIFunction& f, const DeviceRecord& record, int32_t publicLun, int32_t secureLun,
                 SecureShown secureShown, const uint64_t* publicSectors, uint64_t* total);
// The health summary from the statistics table; words the table lacks keep the caller's values.
int W35_GetSMARTInfo(uint8_t drive, UDV_SMARTInfo* info);
// Offsets 4, 8, 9, 11, 19 and 27 of the extended record; the rest keeps the caller's bytes.
int W35_GetSMARTInfoExtended(uint8_t drive, UDV_SMARTInfoExtended* info);
// The flagged texts of the record, in the setters' order; 83 when one fails.
int W35_UpdateDeviceString(uint8_t drive, const UDV_DEVICE_STRING* record);

// Identity setters: the identity table read, changed and written back, then (but for the serial
// and in mode 3) the secure LUN hidden or shown again so that the drive shows the new texts.
int W35_SetPID(uint8_t drive, const char* text);
int W35_SetVID(uint8_t drive, const char* text);
int W35_SetVendorName(uint8_t drive, const char* text, uint32_t length);
int W35_SetVendorInfo(uint8_t drive, const char* text, uint32_t length);
int W35_SetProductionName(uint8_t drive, const char* text, uint32_t length);
int W35_SetProductInfo(uint8_t drive, const char* text, uint32_t length);
int W35_SetInquiryRevision(uint8_t drive, const char* text, uint32_t length);
int W35_SetSerialNumber(uint8_t drive, const char* text, uint32_t length);

// The drive's system page through the NVMe tunnel (after the tunnel key); the second writes the
// same page back. Nothing read is returned: 0, 21 when a tunnel command fails.
int W35_ReadSystemPage(uint8_t drive);
int W35_RewriteSystemPage(uint8_t drive);
