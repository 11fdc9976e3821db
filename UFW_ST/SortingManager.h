// The update's per-logical-CE table of read-retry records: one 2048-byte record of each selector
// (209 for the SLC-mode table, 211 for the TLC-mode one) per logical CE of the flash.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct FH_Paramater;

class SortingManager {
 public:
  static constexpr uint32_t kRecordBytes = 2048;
  enum : int { kSelectorD1 = 209, kSelectorD3 = 211 };

  SortingManager();
  ~SortingManager();
  SortingManager(const SortingManager&) = delete;
  SortingManager& operator=(const SortingManager&) = delete;

  // Zeroed records for every logical CE of `fh` (its CEs, dies and channels); records an earlier
  // Init made are freed first. No record for a null record or one the memory does not hold
  // (LogicalCECount 0). The mode is not used.
  void Init(FH_Paramater* fh, int mode);
  // (channel x DieNumber + die) x CEPerGroup + ce / Interleave.
  int GetLogicalCEByPhy(int unused, int ce, int die, int channel) const;
  int GetLogicalCECnt() const;
  // The record of `lce`: the D3 record for selector 211, the D1 record for any other. Null for a
  // logical CE outside the records.
  uint8_t* GetRetryTable(int lce, int selector);
  // Copies 2048 bytes of `data` into the D1 (209) or D3 (211) record of `lce`. Another selector,
  // a logical CE outside the records or no data: nothing changes.
  void SetRetryTable(int lce, const uint8_t* data, int selector);

  int32_t CEPerGroup;
  int32_t DieNumber;
  int32_t ChannelNumber;
  int32_t Interleave;
  int32_t LogicalCECount;
  std::vector<std::unique_ptr<uint8_t[]>> D1Records;
  std::vector<std::unique_ptr<uint8_t[]>> D3Records;

 private:
  void FreeRecords();
  bool Holds(int lce) const;
};
