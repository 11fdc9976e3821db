/*
 * Records each clone request and answers it with a preset result, without touching a drive. The
 * request list and the result share one mutex; clearing the list also resets the result to
 * NOT_IMPLEMENT, so a result must be set after clearing.
 */
#include "cmn/DiskCloneUtil.h"

#include <cctype>
#include <mutex>

#include "api/StorageApi.h"

namespace DiskCloneUtil {

namespace {
std::mutex g_mutex;
std::vector<CloneCall> g_calls;
StorageApi::eRetCode g_result = StorageApi::NOT_IMPLEMENT;

bool hasDigit(const std::string& path) {
  for (char c : path)
    if (std::isdigit(static_cast<unsigned char>(c))) return true;
  return false;
}
}  // namespace

StorageApi::eRetCode HandleCloneDrive_ShadowCopy(const std::string& target, const std::string& source,
                                                 const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool flag,
                                                 char& systemLetter, volatile StorageApi::sProgress* progress) {
  StorageApi::eRetCode result;
  {
    // The request is recorded before any check, so rejected and cancelled ones are listed too.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back({target, source, ranges, flag, &systemLetter, progress});
    result = g_result;
  }
  auto* p = const_cast<StorageApi::sProgress*>(progress);
  if (p) StorageApi::StartProgress(*p, 0);
  if (!hasDigit(target) || !hasDigit(source)) {
    // The target is named first: if neither name has a digit, the text blames the target.
    if (p) p->setFailureText(hasDigit(target) ? "Invalid source drive index" : "Invalid target drive index");
    return StorageApi::INVALID_ARG;
  }
  // A cancel takes precedence over the preset result, but not over an invalid name.
  if (p && p->cancel) return StorageApi::ABORTED;
  return result;
}

std::vector<CloneCall> RecordedCloneCalls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

void ClearRecordedCloneCalls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
  g_result = StorageApi::NOT_IMPLEMENT;
}

void SetCloneStandInResult(StorageApi::eRetCode result) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_result = result;
}

}  // namespace DiskCloneUtil
