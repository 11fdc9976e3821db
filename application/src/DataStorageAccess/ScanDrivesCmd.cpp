#include "ScanDrivesCmd.h"

#include <QDebug>

#include "DataStorage.h"
#include "ToolOperations.h"
#include "api/StorageApi.h"

ScanDrivesCmd::ScanDrivesCmd(int driveNumber) : driveNumber_(driveNumber) {}

void ScanDrivesCmd::execute() {
  qDebug() << "Start ScanDrive process, mode: " << mode_;
  StorageApi::sDriveInfo record;
  toolOperations().scanDrive(driveNumber_, record);
  if (!record.name.empty()) {
    qDebug() << "Scan add drive";
    DataStorage::instance()->updateFromScan(record);
  }
  qDebug() << "Scanning Done! Return Code: "
           << QString::fromStdString(
                  StorageApi::RetCodeToString(static_cast<StorageApi::eRetCode>(progress()->result.load())));
  if (abandoned_) qDebug() << "the scan of drive" << driveNumber_ << "ended after its rescan gave up on it";
  emit scanFinished(driveNumber_);
  AbstractCommand::execute();
}
