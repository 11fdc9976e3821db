// The defragmenter's progress output: every "Performing pass" moves the record a fifth of the
// way that is left towards 100.
#include <cstdio>

#include "cmn/ProcUtil.h"

namespace ProcUtil {

namespace {
const std::string kPassMarker = "Performing pass";

void onDefragOutput(void* context, const char* data, uint32_t length) {
  OnDefragOutput(static_cast<DefragOutputContext*>(context), data, length);
}
}  // namespace

bool sJobSlot::Terminate(UINT exitCode) {
  std::lock_guard<std::mutex> lock(mutex);
  if (job == INVALID_HANDLE_VALUE || job == nullptr) return false;
  return TerminateJobObject(job, exitCode) != FALSE;
}

void OnDefragOutput(DefragOutputContext* context, const char* data, uint32_t length) {
  if (!context) return;
  context->pending.append(data, length);
  size_t pos = 0;
  while (true) {
    const size_t at = context->pending.find(kPassMarker, pos);
    if (at == std::string::npos) break;
    ++context->passes;
    context->fraction = context->fraction * 0.8 + 0.2;
    auto* progress = const_cast<StorageApi::sProgress*>(context->progress);
    if (progress)
      progress->current = static_cast<uint64_t>(context->fraction * 100.0);
    else
      std::printf(" ERR: NULL\n");
    pos = at + kPassMarker.size();
  }
  // What follows the last marker, or at most the marker's length less one when none was found:
  // enough to find a marker whose first part arrived in this chunk.
  if (pos > 0)
    context->pending.erase(0, pos);
  else if (context->pending.size() >= kPassMarker.size())
    context->pending.erase(0, context->pending.size() - (kPassMarker.size() - 1));
}

int32_t ExecDefragCommand(const std::string& command, volatile StorageApi::sProgress* progress, HANDLE* job,
                          DWORD* exitCode, sJobSlot* slot) {
  DefragOutputContext context;
  context.progress = progress;
  return ExecCommandStream(command, onDefragOutput, &context, job, exitCode, slot);
}

}  // namespace ProcUtil
