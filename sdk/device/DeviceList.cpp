/*
 * Keeps device records in a fixed array of slots and finds the one that owns a drive letter or
 * number. Assign fills the slots through CopyRecordAt; FindByDrive then goes through FindIndex and
 * HasLetter to GetAt. Lookups stop at the in-use count, while GetAt takes an index up to the
 * capacity. The record pointers handed out point into the list itself, so a later Clear or Assign
 * changes what they show.
 */
#include "device/DeviceList.h"

#include <cctype>
#include <cstring>

#include "api/LibraryState.h"

DeviceRecord::DeviceRecord() {
  // Clear leaves this field alone, so it gets its first value here.
  bridge = 0;
  Clear();
}

DeviceRecord::~DeviceRecord() {
  Clear();
}

void DeviceRecord::Clear() {
  // The filler is 0xFF because 0 is a valid physical drive number in index mode.
  std::memset(lunLetters, kNoLetter, sizeof lunLetters);
  std::memset(mountEntries, 0xFF, sizeof mountEntries);
  lunCount = 0;
  mode = 0;
  firmwareCode = 0;
  layoutVariant = 0;
  w62Path = 0;
  std::memset(serial, 0, sizeof serial);
  std::memset(hidPath, 0, sizeof hidPath);
  hidReportMode = 0;
  std::memset(rdPage, 0, sizeof rdPage);
}

int DeviceRecord::HasLetter(uint8_t drive) const {
  // A LUN count above 8 must not carry the search past the letter array.
  const uint32_t n = lunCount < kMaxLuns ? lunCount : kMaxLuns;
  const int wanted = std::toupper(drive);
  for (uint32_t i = 0; i < n; ++i)
    if (std::toupper(lunLetters[i]) == wanted) return 1;
  return 0;
}

CDeviceList::CDeviceList() : recordsPtr_(records_) {
  Clear();
}

CDeviceList::~CDeviceList() {
  Clear();
}

void CDeviceList::Clear() {
  count_ = 0;
  capacity_ = kSlots;
  for (auto& r : records_) r.Clear();
}

int CDeviceList::GetCapacity(uint32_t* out) const {
  if (!out) return kNullOut;
  *out = capacity_;
  return kOk;
}

int CDeviceList::FindIndex(uint8_t drive, uint32_t* outIndex) const {
  // Index mode lets any byte through, since drive numbers such as 0 or 1 are not letters.
  if (!sdk::state().indexMode && !std::isalpha(drive)) return kOutOfRange;
  if (!outIndex) return kNullOut;
  // The lowest slot wins when two records hold the same letter.
  for (uint32_t i = 0; i < count_ && i < capacity_; ++i) {
    if (recordsPtr_[i].HasLetter(drive)) {
      *outIndex = i;
      return kOk;
    }
  }
  return kNotFound;
}

int CDeviceList::FindByDrive(uint8_t drive, DeviceRecord** outRecord, uint32_t* outIndex) {
  uint32_t index = 0;
  if (int r = FindIndex(drive, &index)) return r;
  if (int r = GetAt(index, outRecord)) return r;
  if (outIndex) *outIndex = index;
  return kOk;
}

int CDeviceList::GetAt(uint32_t index, DeviceRecord** outRecord) {
  if (index >= capacity_) return kOutOfRange;
  if (!outRecord) return kNullOut;
  *outRecord = &recordsPtr_[index];
  return kOk;
}

int CDeviceList::CopyRecordAt(uint32_t index, const DeviceRecord* source) {
  if (index >= capacity_ || !source) return kOutOfRange;
  DeviceRecord& slot = recordsPtr_[index];
  std::memcpy(slot.lunLetters, source->lunLetters, sizeof slot.lunLetters);
  slot.lunCount = source->lunCount;
  slot.mode = source->mode;
  slot.firmwareCode = source->firmwareCode;
  slot.layoutVariant = source->layoutVariant;
  slot.w62Path = source->w62Path;
  slot.bridge = source->bridge;
  std::memcpy(slot.serial, source->serial, sizeof slot.serial);
  std::memcpy(slot.hidPath, source->hidPath, sizeof slot.hidPath);
  slot.hidReportMode = source->hidReportMode;
  std::memcpy(slot.rdPage, source->rdPage, sizeof slot.rdPage);
  return kOk;
}

int CDeviceList::Assign(DeviceRecord* const* table, uint32_t n, uint32_t count) {
  if (!table || n == 0 || n > capacity_ || count > n) return kOutOfRange;
  // Checking the whole table first means a null entry is refused before any slot or the count
  // changes.
  for (uint32_t i = 0; i < n; ++i)
    if (!table[i]) return kNullOut;
  count_ = count;
  for (uint32_t i = 0; i < n; ++i)
    if (CopyRecordAt(i, table[i]) != kOk) return kNullOut;
  return kOk;
}
