#include "ScanDrivesCmd.h"

#include <QDebug>

#include "DataStorage.h"
#include "ToolOperations.h"
#include "api/StorageApi.h"

ScanDrivesCmd::ScanDrivesCmd(int driveNumber) : driveNumber_(driveNumber) {}

void ScanDrivesCmd::abandon() {
  std::lock_guard<std::mutex> guard(abandonLock_);
  abandoned_ = true;
}

bool ScanDrivesCmd::abandonUnlessScanned() {
  std::lock_guard<std::mutex> guard(abandonLock_);
  if (scanned_) return false;
  abandoned_ = true;
  return true;
}

void ScanDrivesCmd::forgetScan() {
  std::lock_guard<std::mutex> guard(abandonLock_);
  scanned_ = false;
}

void ScanDrivesCmd::execute() {
  qDebug() << "Start ScanDrive process, mode: " << mode_;
  StorageApi::sDriveInfo record;
  toolOperations()->scanDrive(driveNumber_, record);
  bool abandoned;
  {
    std::lock_guard<std::mutex> guard(abandonLock_);
    abandoned = abandoned_;
    if (!record.name.empty() && !abandoned) {
      qDebug() << "Scan add drive";
      DataStorage::instance()->updateFromScan(record);
    }
    scanned_ = !abandoned;
  }
  qDebug() << "Scanning Done! Return Code: "
           << QString::fromStdString(
                  StorageApi::RetCodeToString(static_cast<StorageApi::eRetCode>(progress()->result.load())));
  if (abandoned) {
    qDebug() << "the scan of drive" << driveNumber_ << "ended after its rescan gave up on it; nothing merged";
  }
  emit scanFinished(driveNumber_);
  qDebug() << "the scan of drive" << driveNumber_ << "reported";
  AbstractCommand::execute();
}
