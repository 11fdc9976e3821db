// The W62 family's bodies of the device-information, health and identity exports: every one
// opens the drive itself, sends the bridge's tunnel key and reads or writes the bridge's pages
// through the NVMe tunnel (the short form on a bridge, the long form otherwise).
#pragma once

#include <cstdint>
#include <functional>

#include "api/UdvRecords.h"

class CSCSIFunction;
class CNvmeAdapter;
struct DeviceRecord;

int W62_GetDeviceInfo(uint8_t drive, UDV_DEVICE_INFO* info);
int W62_GetSMARTInfoDetail(uint8_t drive, UDV_SMARTInfoDetail* record);
int W62_GetSMARTInfoDetail2(uint8_t drive, W62Page19Record* record);
// 21 with the record untouched when the page gives no die or plane count.
int W62_ReadSystemInfo(uint8_t drive, UDV_SystemInfo* record);
// Bytes 4-8 of the record from the USB link word.
int W62_GetUSBSpeed(uint8_t drive, UDV_USBSpeed* record);
// The 512-byte flash-id table.
int W62_ReadTable90(uint8_t drive, uint8_t* out);
// The identity page's form from entry 0 of the flash-id table: 0, 1 or 2.
int W62IdentityForm(const uint8_t* entry);

// Identity setters: a read-modify-write of the 8192-byte identity page each.
int W62_SetPID(uint8_t drive, const char* text);
int W62_SetVID(uint8_t drive, const char* text);
int W62_SetPCIVID(uint8_t drive, const char* text, uint32_t length);
int W62_SetSSVID(uint8_t drive, const char* text, uint32_t length);
int W62_SetProductionName(uint8_t drive, const char* text, uint32_t length);
// `length` bytes of the text, blanks after them up to the field's width (24 in form 1; the
// product 16 and the manufacturer 30 otherwise); a longer text gives 20.
int W62_SetProductInfo(uint8_t drive, const char* text, uint32_t length);
int W62_SetManufacturerName(uint8_t drive, const char* text, uint32_t length);
int W62_SetSerialNumber(uint8_t drive, const char* text, uint32_t length);
int W62_SetModelNumber(uint8_t drive, const char* text, uint32_t length);
int W62_SetInquiryVenderName(uint8_t drive, const char* text, uint32_t length);
int W62_SetInquiryRevision(uint8_t drive, const char* text, uint32_t length);
// Identity getters: the page's bytes as they stand, without a terminator.
int W62_GetPCIVID(uint8_t drive, uint8_t* out);
int W62_GetSSVID(uint8_t drive, uint8_t* out);
int W62_GetModelNumber(uint8_t drive, uint8_t* out);
int W62_GetManufacturerName(uint8_t drive, uint8_t* out);
int W62_GetInquiryRevision(uint8_t drive, uint8_t* out);
// The flagged fields of the update record in the setters' order; 83 when one fails.
int W62_UpdateDeviceString(uint8_t drive, const UDV_DEVICE_STRING* record);

// The flow of the W62 bodies: the drive argument (20), the opening, the adapter in the record's form
// and the tunnel key (21); then the body's commands, with the adapter's form flag.
using W62FlowBody = std::function<int(CSCSIFunction&, DeviceRecord&, CNvmeAdapter&, uint8_t shortForm)>;
int W62RunFlow(uint8_t drive, const W62FlowBody& body);

// Hands the drive the secure update's information block (mode 1 or 2 picks the key) and runs
// the handshake that sets up the drive's command encryption.
int W62_SecureFirmwareUpdate(uint8_t drive, uint32_t mode);
