// The clone engine's entry as the storage layer calls it. Until the engine is built this is a
// stand-in: it checks the drive paths and the cancel request as the engine does, records the
// call, and returns a result a test chooses (NOT_IMPLEMENT unless one was chosen), so that no
// clone is ever reported as done.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/StorageTypes.h"

namespace DiskCloneUtil {

StorageApi::eRetCode HandleCloneDrive_ShadowCopy(const std::string& target, const std::string& source,
                                                 const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool flag,
                                                 char& systemLetter, volatile StorageApi::sProgress* progress);

// What the stand-in was called with.
struct CloneCall {
  std::string target;
  std::string source;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  bool flag = false;
  char* systemLetter = nullptr;
  volatile StorageApi::sProgress* progress = nullptr;
};
std::vector<CloneCall> RecordedCloneCalls();
void ClearRecordedCloneCalls();
// The result of a call whose paths are valid and that was not cancelled.
void SetCloneStandInResult(StorageApi::eRetCode result);

}  // namespace DiskCloneUtil
