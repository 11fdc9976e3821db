// Field positions of the controller's pages, read by every part of the library through these
// names, and the LUN layout of each controller mode.
#pragma once

#include <cstdint>

class CDeviceSession;

namespace page {

constexpr uint32_t kPageBytes = 528;  // a page read
constexpr uint32_t kHidPageBytes = 512;
constexpr uint32_t kWriteBytes = 512;  // a page write sends the first 512 bytes

// INFO page and the default page (I: read under "INFO", D: under the empty name).
constexpr uint32_t kFormat = 0;                // I: 18 for the layout with the size fields at 508
constexpr uint32_t kVid = 8;                   // D, I: 2 LE
constexpr uint32_t kPid = 10;                  // D, I: 2 LE
constexpr uint32_t kSerialPresent = 16;        // D
constexpr uint32_t kManufacturer = 44;         // D, I: descriptor (length 2n + 2, type, text)
constexpr uint32_t kProductName = 70;          // D, I: descriptor
constexpr uint32_t kSerial = 96;               // D, I: descriptor, interleaved characters
constexpr uint32_t kFirmwareVersion = 148;     // D: 3 bytes
constexpr uint32_t kFirmwareDate = 151;        // D: year - 2000, month, day
constexpr uint32_t kFirmwareCode = 154;        // D: 2 BE
constexpr uint32_t kScsiProduct = 156;         // D, I: 16
constexpr uint32_t kMode = 172;                // I
constexpr uint32_t kUnitMultiplier = 173;      // D
constexpr uint32_t kLoginCounter = 174;        // D
constexpr uint32_t kScsiVendor = 176;          // D, I: 8
constexpr uint32_t kScsiRevision = 184;        // D, I: 4
constexpr uint32_t kSignature = 196;           // I: the six-character signature word
constexpr uint32_t kVidCopy = 204;             // I: 2 LE
constexpr uint32_t kPidAlternate = 206;        // I: 2 LE
constexpr uint32_t kPasswordHint = 213;        // D: 32
constexpr uint32_t kLinkCode = 245;            // D
constexpr uint32_t kPidSelect = 300;           // I
constexpr uint32_t kPresentation = 304;        // I: 2
constexpr uint32_t kExtraArea = 311;           // I: 0xBC when the extra capacity is valid
constexpr uint32_t kExtraCapacity = 312;       // I: 4 LE
constexpr uint32_t kControllerCode = 382;      // D, I: 2 BE
constexpr uint32_t kLun = 385;                 // D
constexpr uint32_t kGeometry = 396;            // D
constexpr uint32_t kLayoutVariant = 397;       // D: 11 = the alternate layout
constexpr uint32_t kHealthFlag = 412;          // D
constexpr uint32_t kCdromMarker = 490;         // I: "C0"
constexpr uint32_t kCdromSize = 492;           // I: 4 BE
constexpr uint32_t kFamily = 496;              // I: 0x17 = W35 command set ("C1" marker otherwise)
constexpr uint32_t kW35AreaSize = 497;         // I: 2 LE, units of 0x800000 sectors
constexpr uint32_t kSecondSize = 498;          // I: 4 BE after the "C1" marker
constexpr uint32_t kFirmwareSuffix = 500;      // D
constexpr uint32_t kHiddenMarker = 502;        // I: "OV"
constexpr uint32_t kHiddenSize = 504;          // I: 4 BE
constexpr uint32_t kFirstPartitionSize = 508;  // I, D: 4 BE

constexpr uint8_t kW35Family = 0x17;
constexpr uint8_t kExtraAreaMark = 0xBC;
constexpr uint16_t kW62Controller = 0x9452;
constexpr uint16_t kW35Controller = 0x7871;
constexpr uint16_t kAlternateLayoutController = 0x9372;

// RD page.
constexpr uint32_t kRdLayout = 0;  // 0xA5 or 0xB5
constexpr uint32_t kRdUnitMultiplier = 1;
constexpr uint32_t kRdUnitSize = 4;  // 0xA5: 2 LE
constexpr uint32_t kRdBlocksPerUnit = 6;
constexpr uint32_t kRdFlags = 11;       // bits 4-7 write protection of LUNs 1-4, bit 3 partition flag
constexpr uint32_t kRdZoneLayout = 13;  // 0xAD or 0xDD: the zone table
constexpr uint32_t kRdSignature = 16;   // 0xA5: "SW" and version 2 at 18
constexpr uint32_t kRdVersion = 18;
constexpr uint32_t kRdEntriesPerUnit = 21;   // 2 LE
constexpr uint32_t kRdZone0 = 25;            // 2 LE
constexpr uint32_t kRdZone1 = 29;            // 2 LE
constexpr uint32_t kRdExcluded = 31;         // 2 LE
constexpr uint32_t kRdZoneCount = 35;        // chip enables, or zones in the zone layout
constexpr uint32_t kRdUnitHighMarker = 192;  // 0xAA: 193-194 hold bits 16-31 of the unit size
constexpr uint32_t kRdHealth = 261;
constexpr uint32_t kRdBlockCount = 276;  // 0xB5: 4 LE
constexpr uint32_t kRdUnitSize32 = 283;  // 0xB5: 4 LE
constexpr uint32_t kRdLockOnLogout = 302;
constexpr uint32_t kRdTotal = 303;  // 8 LE
constexpr uint32_t kRdMaxZones = 16;
// Zone i of the zone table (2 <= i < 16).
constexpr uint32_t rdZone(uint32_t i) {
  return i < 5 ? 36 + 4 * i : 58 + 4 * i;
}

// DI page: die count (2 LE), then the base figure of die i at 2 + 2i.
constexpr uint32_t kDiDieCount = 0;

inline uint32_t be16(const uint8_t* p, uint32_t at) {
  return (uint32_t(p[at]) << 8) | p[at + 1];
}
inline uint32_t be32(const uint8_t* p, uint32_t at) {
  return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}
inline uint32_t le16(const uint8_t* p, uint32_t at) {
  return p[at] | (uint32_t(p[at + 1]) << 8);
}
inline uint32_t le32(const uint8_t* p, uint32_t at) {
  return p[at] | (uint32_t(p[at + 1]) << 8) | (uint32_t(p[at + 2]) << 16) | (uint32_t(p[at + 3]) << 24);
}

}  // namespace page

// The LUN count and the LUN of each role (CD-ROM, secure, public; -1 where the mode has none) of
// a mode in a layout variant: 0, or 1 with count 0 and every role -1 when the variant has no
// layout for the mode.
int GetLunLayout(CDeviceSession* session, uint32_t mode, uint8_t variant, uint32_t* count, int32_t* cdrom,
                 int32_t* secure, int32_t* publicLun);
// 1 for the alternate layout (controller 0x9372, or default-page byte 397 = 11), also kept in the
// session; 0.
int GetLayoutVariant(CDeviceSession* session, uint8_t* flag, const uint8_t* defaultPage);
