// What the formatters need of the export's command target: its kind, the session's
// layout-variant byte, the sector writes (WRITE(10) and WRITE(16) with their block factor, the
// vendor sector write FF 05 01), the page read and the commander's slot-1 clear command. The
// export's device session supplies one over its commander; the suites supply one over a
// simulated drive.
#pragma once

#include <cstdint>

class CFormatTarget {
 public:
  virtual ~CFormatTarget() = default;

  virtual uint8_t GetTargetKind() const = 0;
  // 1 when the drive clears sector runs with its clear command instead of being written zeros.
  virtual uint8_t GetLayoutVariant() const = 0;

  virtual int Write10(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) = 0;
  virtual int Write16(uint64_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) = 0;
  // One command per 512-byte sector, stopping at the first failure.
  virtual int VendorWriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t lun,
                                 uint8_t blockFactor) = 0;
  // A 528-byte controller page: "RD", or the default page for an empty name.
  virtual int ReadInfoPage(const char* name, uint8_t* out) = 0;
  // Slot 1 of the commander: clears `count` sectors from `first` on `lun`.
  virtual int VendorCommand(uint32_t first, uint32_t count, uint8_t lun, uint32_t reserved) = 0;
};
