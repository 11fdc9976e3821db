/*
 * Keeps two parallel arrays of zero-filled 2048-byte records, indexed by logical CE number. Init
 * sizes them from the flash geometry and sets LogicalCECount last, and the accessors check their
 * index against that count, so they find nothing until Init has succeeded. A pointer from
 * GetRetryTable points into the records themselves and is dead after the next Init.
 */
#include "SortingManager.h"

#include <cstring>
#include <new>

#include "FH_Paramater.h"

SortingManager::SortingManager()
    : CEPerGroup(0), DieNumber(0), ChannelNumber(0), Interleave(1), LogicalCECount(0) {}

SortingManager::~SortingManager() = default;

void SortingManager::FreeRecords() {
  D1Records.clear();
  D3Records.clear();
  LogicalCECount = 0;
}

void SortingManager::Init(FH_Paramater* fh, int) {
  FreeRecords();
  Interleave = 1;
  if (!fh) return;
  CEPerGroup = fh->FlhNumber / Interleave;
  DieNumber = fh->DieNumber;
  ChannelNumber = fh->ChannelNumber();
  const int32_t count = Interleave * CEPerGroup * DieNumber * ChannelNumber;
  // GetLogicalCEByPhy counts CEs innermost, then dies, then channels: record i is that index.
  try {
    D1Records.reserve(static_cast<size_t>(count));
    D3Records.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      D1Records.emplace_back(new uint8_t[kRecordBytes]());
      D3Records.emplace_back(new uint8_t[kRecordBytes]());
    }
  } catch (const std::bad_alloc&) {
    // Records made before the failure go too, so both arrays end empty together with a count of 0.
    FreeRecords();
    return;
  }
  LogicalCECount = count;
}

int SortingManager::GetLogicalCEByPhy(int, int ce, int die, int channel) const {
  // With CEPerGroup 4, DieNumber 2 and Interleave 1, channel 1, die 1, ce 3 gives (1 x 2 + 1) x 4
  // + 3 = 15. The arguments are not range-checked here; the record accessors reject an index
  // outside the records.
  return (channel * DieNumber + die) * CEPerGroup + ce / Interleave;
}

int SortingManager::GetLogicalCECnt() const {
  return LogicalCECount;
}

bool SortingManager::Holds(int lce) const {
  return lce >= 0 && lce < LogicalCECount;
}

uint8_t* SortingManager::GetRetryTable(int lce, int selector) {
  if (!Holds(lce)) return nullptr;
  return selector == kSelectorD3 ? D3Records[static_cast<size_t>(lce)].get() : D1Records[static_cast<size_t>(lce)].get();
}

void SortingManager::SetRetryTable(int lce, const uint8_t* data, int selector) {
  if (!Holds(lce) || !data) return;
  if (selector == kSelectorD1) std::memcpy(D1Records[static_cast<size_t>(lce)].get(), data, kRecordBytes);
  if (selector == kSelectorD3) std::memcpy(D3Records[static_cast<size_t>(lce)].get(), data, kRecordBytes);
}
