// Records that cross the library boundary for the listing and the device information: packed,
// little-endian, each beginning with the size word the caller sets.
#pragma once

#include <cstddef>
#include <cstdint>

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
