// The progress steps the bus scans share: counting a step with the cancel test after it, and
// the cancel steps (the drive closed, the record finished as cancelled).
#pragma once

#include <cstdint>

#include "api/StorageApi.h"
#include "cmn/CoreData.h"

namespace StorageApi {

// Counts one step; true when the run is to stop for a cancel.
inline bool StepAndCancelled(sProgress* progress) {
  if (!progress) return false;
  progress->current += 1;
  return progress->cancel != 0;
}

// Closes the drive (its handle becomes invalid, so nothing more is sent on it) and finishes the
// record as cancelled.
inline eRetCode CancelBusScan(sPHYDRVINFO& drive, sProgress* progress) {
  ClosePhysicalDrive(drive);
  if (progress) progress->finish(ABORTED);
  return ABORTED;
}

// Reads one 512-byte data-in ATA command into `block`; false when it failed.
using AtaBlockReader = bool (*)(HANDLE drive, uint32_t command, uint8_t* block);

// The S.M.A.R.T. part of a bus scan: data, thresholds and their parsing, each a step with the
// cancel test after it; the record goes into `info` at the end. A failed read still copies the
// record (the identity stays) and ends with FAIL, having counted what the run would have.
eRetCode ReadSmartSteps(sPHYDRVINFO& drive, tATADriveData& record, sDriveInfo& info, sProgress* progress,
                        AtaBlockReader read);

// S.M.A.R.T. data and thresholds merged into `info`'s attributes and derived values: 0, or -1
// with nothing written.
int32_t RefreshSmartBlocks(HANDLE handle, sDriveInfo& info, AtaBlockReader read);

}  // namespace StorageApi
