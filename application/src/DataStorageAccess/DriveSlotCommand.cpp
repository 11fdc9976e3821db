/*
 * Ties a command to the drive at its slot at construction, scans that drive again by its saved
 * device name and sends both end signals for one result.
 */
#include "DriveSlotCommand.h"

#include "DataStorage.h"
#include "ToolOperations.h"

DriveSlotCommand::DriveSlotCommand(quint64 slotId) : slotId_(slotId) {
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  // Compared before the narrowing to int, so a huge slot id cannot wrap round to a valid index.
  if (slotId < static_cast<quint64>(drives.size())) {
    drive_ = drives[static_cast<int>(slotId)];
    deviceName_ = drive_->name().toStdString();
  }
}

StorageApi::eRetCode DriveSlotCommand::rescan(StorageApi::sDriveInfo& record) const {
  if (drive_) record.index = drive_->index();
  return toolOperations()->scanDrive(deviceName_, record);
}

void DriveSlotCommand::report(StorageApi::eRetCode result) {
  emit finished(result, QString::fromStdString(progress()->failureText()), QString());
  emit slotFinished(mapResultCode(result), static_cast<qlonglong>(slotId_));
}
