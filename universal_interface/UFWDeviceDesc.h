// The device descriptor every command object is built from, and the 32-bit device type code
// whose top byte selects the transport of every request.
#pragma once

#include <cstdint>

struct UFWDeviceDesc {
  char letter;           // drive letter; 0: the drive is addressed by number
  uint32_t driveNumber;  // n of "\\.\PHYSICALDRIVE%d"; only the low 8 bits reach the open
  uint8_t flag;          // carried with the copy, not interpreted
  char name[64];         // device name, terminated
};

// Empties a descriptor; the drive number keeps its value.
void ClearDeviceDesc(UFWDeviceDesc* desc);

// Bits 24 to 31 of the device type code.
enum UFWInterfaceKind : uint8_t {
  UFW_KIND_USB_VENDOR_SCSI = 0x01,  // SCSI pass-through to a bridge taking the vendor blocks
  UFW_KIND_NATIVE_ATA = 0x02,       // the system's ATA pass-through
  UFW_KIND_BRIDGE_ATA = 0x04,       // ATA tunnelled in the bridge's vendor block 06 F0 71
  UFW_KIND_SAT_ATA = 0x05,          // SAT ATA PASS-THROUGH (12)
  UFW_KIND_MINIPORT_NVME = 0x06,    // the storage miniport's "NvmeMini" request on "\\.\Scsi%d:"
  UFW_KIND_JMS583_NVME = 0x13,      // NVMe through a JMS583 USB-to-NVMe bridge
};

inline uint8_t UFWTypeKind(uint32_t type) {
  return static_cast<uint8_t>(type >> 24);
}
inline uint8_t UFWTypeVariant(uint32_t type) {
  return static_cast<uint8_t>(type >> 16);
}
// 0 marks a generic device.
inline uint16_t UFWTypeModel(uint32_t type) {
  return static_cast<uint16_t>(type);
}

constexpr uint32_t UFW_TYPE_USB_BASE = 0x01010000;       // what the USB bridge layer starts with
constexpr uint32_t UFW_TYPE_USB_FW_UPDATE = 0x01017871;  // the USB firmware update's controller
