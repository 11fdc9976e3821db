// The SATA branch of the drive scan and of the S.M.A.R.T. refresh.
#include <QDebug>

#include <array>

#include "api/DriveScan.h"
#include "api/BusScanSteps.h"
#include "api/StorageApi.h"
#include "cmn/CmdBase.h"
#include "cmn/CoreData.h"

namespace {

using Block = std::array<uint8_t, kAtaBlockBytes>;

}  // namespace

StorageApi::eRetCode ScanDrive_SataBus(sPHYDRVINFO& drive, unsigned int driveNumber, bool readSmart,
                                       StorageApi::sDriveInfo& info, StorageApi::sProgress* progress) {
  tATADriveData record;
  Block identify{};
  if (!ReadAtaBlock(drive.handle, CMD_IDENTIFY_DEVICE, identify.data())) {
    // Without an identity there is nothing to show for the drive, with or without a record.
    qWarning() << Q_FUNC_INFO << "fail to execute command";
    if (progress) progress->current += 5;
    return StorageApi::FAIL;
  }
  DecodeIdentify(identify.data(), drive.path, record.identify);
  record.identify.index = static_cast<uint8_t>(driveNumber);
  if (StorageApi::StepAndCancelled(progress)) return StorageApi::CancelBusScan(drive, progress);

  if (!readSmart) {
    if (progress) progress->current += 4;
    CopyToDriveInfo(record, info);
    return StorageApi::OK;
  }

  return StorageApi::ReadSmartSteps(drive, record, info, progress, &ReadAtaBlock);
}

int32_t RefreshSmart_SataBus(HANDLE handle, StorageApi::sDriveInfo& info) {
  return StorageApi::RefreshSmartBlocks(handle, info, &ReadAtaBlock);
}
