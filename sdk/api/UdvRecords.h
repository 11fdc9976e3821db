// Records that cross the library boundary for the listing and the device information: packed,
// little-endian, each beginning with the size word the caller sets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/UdvHealthRecords.h"

#pragma pack(push, 1)

struct UDV_TOKEN {
  uint32_t size;         // 19
  uint8_t letters[8];    // the LUNs' drive letters in LUN order (drive numbers in index mode)
  uint32_t lunCount;     // of the device's mode
  uint8_t publicLetter;  // 0: no public LUN, or no letter
  uint8_t cdromLetter;
  uint8_t secureLetter;
};

struct UDV_DEVICE_INFO {
  uint32_t size;  // 309
  char vid[5];    // four upper-case hexadecimal digits
  char pid[5];
  char serial[129];
  char manufacturer[25];
  char product[25];
  char scsiVendor[9];
  char scsiProduct[17];
  char scsiRevision[5];
  char firmware[11];  // "%02X.%02X.%02X.%C"; W35 and W62 drives: eight characters
  uint64_t publicSectors;
  uint32_t cdromSectors;
  uint64_t secureSectors;
  uint32_t hiddenSectors;
  uint32_t reserved0;
  uint32_t mode;
  uint32_t controllerCode;
  uint32_t passwordSet;
  uint32_t unlocked;
  uint32_t attemptLimit;
  uint32_t attemptCounter;
  uint32_t reserved1[5];
  uint16_t firmwareCode;
};

#pragma pack(pop)

constexpr uint32_t kTokenSize = 19;
constexpr uint32_t kDeviceInfoSize = 309;

static_assert(sizeof(UDV_TOKEN) == 19, "UDV_TOKEN");
static_assert(offsetof(UDV_TOKEN, letters) == 4, "UDV_TOKEN letters");
static_assert(offsetof(UDV_TOKEN, lunCount) == 12, "UDV_TOKEN lunCount");
static_assert(offsetof(UDV_TOKEN, publicLetter) == 16, "UDV_TOKEN publicLetter");
static_assert(offsetof(UDV_TOKEN, cdromLetter) == 17, "UDV_TOKEN cdromLetter");
static_assert(offsetof(UDV_TOKEN, secureLetter) == 18, "UDV_TOKEN secureLetter");

static_assert(sizeof(UDV_DEVICE_INFO) == 309, "UDV_DEVICE_INFO");
static_assert(offsetof(UDV_DEVICE_INFO, vid) == 4, "vid");
static_assert(offsetof(UDV_DEVICE_INFO, pid) == 9, "pid");
static_assert(offsetof(UDV_DEVICE_INFO, serial) == 14, "serial");
static_assert(offsetof(UDV_DEVICE_INFO, manufacturer) == 143, "manufacturer");
static_assert(offsetof(UDV_DEVICE_INFO, product) == 168, "product");
static_assert(offsetof(UDV_DEVICE_INFO, scsiVendor) == 193, "scsiVendor");
static_assert(offsetof(UDV_DEVICE_INFO, scsiProduct) == 202, "scsiProduct");
static_assert(offsetof(UDV_DEVICE_INFO, scsiRevision) == 219, "scsiRevision");
static_assert(offsetof(UDV_DEVICE_INFO, firmware) == 224, "firmware");
static_assert(offsetof(UDV_DEVICE_INFO, publicSectors) == 235, "publicSectors");
static_assert(offsetof(UDV_DEVICE_INFO, cdromSectors) == 243, "cdromSectors");
static_assert(offsetof(UDV_DEVICE_INFO, secureSectors) == 247, "secureSectors");
static_assert(offsetof(UDV_DEVICE_INFO, hiddenSectors) == 255, "hiddenSectors");
static_assert(offsetof(UDV_DEVICE_INFO, reserved0) == 259, "reserved0");
static_assert(offsetof(UDV_DEVICE_INFO, mode) == 263, "mode");
static_assert(offsetof(UDV_DEVICE_INFO, controllerCode) == 267, "controllerCode");
static_assert(offsetof(UDV_DEVICE_INFO, passwordSet) == 271, "passwordSet");
static_assert(offsetof(UDV_DEVICE_INFO, unlocked) == 275, "unlocked");
static_assert(offsetof(UDV_DEVICE_INFO, attemptLimit) == 279, "attemptLimit");
static_assert(offsetof(UDV_DEVICE_INFO, attemptCounter) == 283, "attemptCounter");
static_assert(offsetof(UDV_DEVICE_INFO, reserved1) == 287, "reserved1");
static_assert(offsetof(UDV_DEVICE_INFO, firmwareCode) == 307, "firmwareCode");

#pragma pack(push, 1)

// The texts an identity update applies: a flag byte (non-zero: apply) before each text.
struct UDV_DEVICE_STRING {
  uint8_t bytes[186];
};

#pragma pack(pop)

static_assert(sizeof(UDV_DEVICE_STRING) == 186, "UDV_DEVICE_STRING");

#pragma pack(push, 1)

// The USB link figures: the size word (12) and five fields.
struct UDV_USBSpeed {
  uint32_t size;
  uint8_t mode;      // bits 0-2 of the link word
  uint8_t bit3;      // bit 3
  uint8_t lanes;     // bits 4-5
  uint8_t linkCode;  // bits 6-9
  uint8_t rate;      // bits 10-15
  uint8_t reserved[3];
};

// The W62 health detail; bytes 0-7 and the gaps between fields stay as the caller gave them.
struct UDV_SMARTInfoDetail {
  uint8_t bytes[220];
};

// The W62 flash geometry.
struct UDV_SystemInfo {
  uint64_t value0;    // system page 470-477
  uint32_t value8;    // 462-463
  uint32_t value12;   // 466-469
  uint16_t value16;   // low 16 bits of 458-461
  uint16_t reserved;  // not written
  uint32_t planes;
  uint32_t diesPerCe;
  uint32_t blocksPerDie;
  uint32_t channels;
  uint32_t count2;
  uint32_t ceCount;
  uint32_t pagesPerBlockBy15;
  uint32_t blocksPerPlane;
};

// The W62 0x19 page as a record.
struct W62Page19Record {
  uint8_t bytes[579];
};

#pragma pack(pop)

static_assert(sizeof(UDV_USBSpeed) == 12, "UDV_USBSpeed");
static_assert(offsetof(UDV_USBSpeed, mode) == 4, "UDV_USBSpeed mode");
static_assert(offsetof(UDV_USBSpeed, rate) == 8, "UDV_USBSpeed rate");
static_assert(sizeof(UDV_SMARTInfoDetail) == 220, "UDV_SMARTInfoDetail");
static_assert(sizeof(UDV_SystemInfo) == 52, "UDV_SystemInfo");
static_assert(offsetof(UDV_SystemInfo, value8) == 8, "value8");
static_assert(offsetof(UDV_SystemInfo, value12) == 12, "value12");
static_assert(offsetof(UDV_SystemInfo, value16) == 16, "value16");
static_assert(offsetof(UDV_SystemInfo, planes) == 20, "planes");
static_assert(offsetof(UDV_SystemInfo, diesPerCe) == 24, "diesPerCe");
static_assert(offsetof(UDV_SystemInfo, blocksPerDie) == 28, "blocksPerDie");
static_assert(offsetof(UDV_SystemInfo, channels) == 32, "channels");
static_assert(offsetof(UDV_SystemInfo, count2) == 36, "count2");
static_assert(offsetof(UDV_SystemInfo, ceCount) == 40, "ceCount");
static_assert(offsetof(UDV_SystemInfo, pagesPerBlockBy15) == 44, "pagesPerBlockBy15");
static_assert(offsetof(UDV_SystemInfo, blocksPerPlane) == 48, "blocksPerPlane");
static_assert(sizeof(W62Page19Record) == 579, "W62Page19Record");
