// The devices a listing found: one record per device, and the lists that hold them. Two
// process-wide lists form a double buffer, so that a new listing never overwrites the list the
// exports are using.
#pragma once

#include <cstdint>

#include "platform/win32.h"

#pragma pack(push, 1)

struct DeviceRecord {
  static constexpr uint32_t kMaxLuns = 8;
  static constexpr uint8_t kNoLetter = 0xFF;

  // The drive letter of each LUN by LUN number (physical drive numbers in index mode).
  uint8_t lunLetters[kMaxLuns];
  // One entry per LUN; no operation writes them, the mount-path listing hands them out.
  uint8_t mountEntries[kMaxLuns][8];
  uint32_t lunCount;
  uint32_t mode;          // INFO page byte 172
  uint16_t firmwareCode;  // default-page bytes 154-155, big-endian
  uint8_t layoutVariant;  // 1: the alternate LUN layout
  uint8_t w62Path;        // listed through the NVMe tunnel path
  uint8_t bridge;         // USB-to-NVMe bridge; Clear keeps it
  char serial[128];
  char hidPath[2048];
  uint8_t hidReportMode;  // 1 or 2
  uint8_t rdPage[528];

  DeviceRecord();
  ~DeviceRecord();
  DeviceRecord(const DeviceRecord&) = default;
  DeviceRecord& operator=(const DeviceRecord&) = default;

  void Clear();
  // 1 when one of the first LUN-count letters is the drive argument (letters compared in upper
  // case), else 0.
  int HasLetter(uint8_t drive) const;
};

#pragma pack(pop)

class CDeviceList {
 public:
  static constexpr uint32_t kSlots = 32;
  // Results of the list operations.
  static constexpr int kOk = 0;
  static constexpr int kOutOfRange = 1;
  static constexpr int kNullOut = 2;
  static constexpr int kNotFound = 3;

  CDeviceList();
  ~CDeviceList();
  CDeviceList(const CDeviceList&) = delete;
  CDeviceList& operator=(const CDeviceList&) = delete;

  void Clear();
  int GetCapacity(uint32_t* out) const;
  // In index mode the drive argument is a physical drive number; outside it, a letter.
  int FindIndex(uint8_t drive, uint32_t* outIndex) const;
  int FindByDrive(uint8_t drive, DeviceRecord** outRecord, uint32_t* outIndex);
  int GetAt(uint32_t index, DeviceRecord** outRecord);
  int CopyRecordAt(uint32_t index, const DeviceRecord* source);
  // Copies the records of the table's first n entries into slots 0 to n - 1 and marks `count`
  // of them in use. A count above n would leave slots in use that were never copied: refused
  // (1) with nothing changed.
  int Assign(DeviceRecord* const* table, uint32_t n, uint32_t count);

  uint32_t count() const { return count_; }
  uint32_t tag() const { return tag_; }
  void setTag(uint32_t tag) { tag_ = tag; }

 private:
  DeviceRecord records_[kSlots];
  uint32_t count_ = 0;
  uint32_t capacity_ = kSlots;
  DeviceRecord* recordsPtr_;
  uint32_t tag_ = 0;
};
