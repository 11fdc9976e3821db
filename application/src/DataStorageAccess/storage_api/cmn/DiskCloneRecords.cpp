/*
 * Gives the clone its progress total, counted in sectors over the kept partitions, and the fixed
 * failure texts and trace lines of its steps.
 */
#include <cstdio>

#include "cmn/DiskCloneUtil.h"

namespace DiskCloneUtil {

uint64_t BytesToCopy(const sDcPartInfo& p) {
  // Data and recovery volumes count only their used bytes; any other kind counts its whole length.
  if (IsDataVolume(p) || IsRecoveryPartition(p)) return p.usedBytes;
  return p.psize;
}

uint64_t ProgressTotalSectors(const std::vector<sDcPartInfo>& kept) {
  uint64_t total = 0;
  // Each partition is rounded down to 512-byte sectors on its own: two of 1000 bytes add 1 + 1 =
  // 2, not 3.
  for (const sDcPartInfo& p : kept) total += BytesToCopy(p) >> 9;
  return total;
}

const char* StepFailureText(uint64_t step) {
  switch (step) {
    case STEP_GET_DRIVE_INFO:
      return "Failed to get source drive information ";  // the last system error's number follows
    case STEP_FILTER_PARTITION:
      return "Failed to fillter partition";
    case STEP_GEN_DEST_RANGE:
      return "Failed to generate target disk range";
    case STEP_REMOVE_PART_TABLE:
      return "Failed to remove partition table";
    case STEP_SHADOW_COPY_CREATE:
      return "Failed to create shadow copy";
    case STEP_GEN_SCRIPT_REMOVE_PART:
      return "Failed to gen script remove partition";
    case STEP_RUN_SCRIPT_REMOVE_PART:
      return "Failed to execute script remove partition";
    case STEP_GEN_SCRIPT_CREATE_PART:
      return "Failed to gen script create partition";
    case STEP_RUN_SCRIPT_CREATE_PART:
      return "Failed to execute script create partition";
    case STEP_VERIFY_PARTITIONS:
      return "Failed to verify partitions";
    case STEP_SHADOW_COPY_CLEANUP:
      return "Failed to clean up shadow copy";
    default:
      // Codes without a fixed text, such as STEP_ROBOCOPY, yield an empty string, never null.
      return "";
  }
}

void Trace(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so a crash later on does not lose it in the buffer.
  std::fflush(stdout);
}

}  // namespace DiskCloneUtil
