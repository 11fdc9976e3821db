/*
 * Reads the S.M.A.R.T. data block and then the threshold block through a reader the caller passes
 * in, and hands both to one parser. The scan version counts progress, tests for a cancel between
 * steps and copies the record out. The refresh version has neither progress nor cancel and merges
 * into an existing record.
 */
#include "api/BusScanSteps.h"

#include <QDebug>

#include <array>

#include "cmn/CmdBase.h"

namespace StorageApi {

eRetCode ReadSmartSteps(sPHYDRVINFO& drive, tATADriveData& record, sDriveInfo& info, sProgress* progress,
                        AtaBlockReader read) {
  std::array<uint8_t, kAtaBlockBytes> data{};
  if (!read(drive.handle, CMD_SMART_READ_DATA, data.data())) {
    qWarning() << Q_FUNC_INFO << "Read smart data fail";
    if (progress) progress->current += 4;
    CopyToDriveInfo(record, info);
    return FAIL;
  }
  if (StepAndCancelled(progress)) return CancelBusScan(drive, progress);
  std::array<uint8_t, kAtaBlockBytes> thresholds{};
  if (!read(drive.handle, CMD_SMART_READ_THRESHOLD, thresholds.data())) {
    qWarning() << Q_FUNC_INFO << "Read smart data threshold fail";
    // With the step counted after the data read this makes 4, the same sum as when that first read
    // fails.
    if (progress) progress->current += 3;
    CopyToDriveInfo(record, info);
    return FAIL;
  }
  if (StepAndCancelled(progress)) return CancelBusScan(drive, progress);
  ParseSmartAttributes(data.data(), thresholds.data(), record.attributes);
  if (StepAndCancelled(progress)) return CancelBusScan(drive, progress);
  CopyToDriveInfo(record, info);
  return OK;
}

int32_t RefreshSmartBlocks(HANDLE handle, sDriveInfo& info, AtaBlockReader read) {
  std::array<uint8_t, kAtaBlockBytes> data{};
  std::array<uint8_t, kAtaBlockBytes> thresholds{};
  // Both reads come before the merge, so a failure of either leaves `info` untouched.
  if (!read(handle, CMD_SMART_READ_DATA, data.data()) || !read(handle, CMD_SMART_READ_THRESHOLD, thresholds.data()))
    return -1;
  tATADriveData record;
  ParseSmartAttributes(data.data(), thresholds.data(), record.attributes);
  MergeSmartAttributes(record, info);
  return 0;
}

}  // namespace StorageApi
