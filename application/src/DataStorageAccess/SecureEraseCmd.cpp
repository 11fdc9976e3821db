#include "SecureEraseCmd.h"

#include <QDebug>

#include "ToolOperations.h"

SecureEraseCmd::SecureEraseCmd(quint64 slotId) : DriveSlotCommand(slotId) {}

void SecureEraseCmd::execute() {
  qDebug() << "SecureErase START";
  const QString serialBefore = drive() ? drive()->serialNumber() : QString();
  uint64_t driveId = slotId();
  const StorageApi::eRetCode erased = toolOperations()->secureErase(driveId, deviceName(), progress(), 1);
  StorageApi::sDriveInfo record;
  const StorageApi::eRetCode scanned = rescan(record);
  if (scanned != StorageApi::OK) qDebug() << "SecureErase rescan:" << scanned;
  // The erase is judged by its own result: a rescan that finds the drive again is enough, even
  // when it cannot read the drive's S.M.A.R.T. data. Another drive (or none) answering at the
  // name: what was erased is not known for sure.
  StorageApi::eRetCode result = erased;
  if (record.name.empty() || QString::fromStdString(record.identify.serial) != serialBefore) {
    result = StorageApi::NOT_FOUND;
  } else {
    updateDrive([record](DriveInfo* d) { d->updatePartitions(record); });
  }
  progress()->finish(result);
  report(result);
  qDebug() << "SecureErase DONE";
  AbstractCommand::execute();
}
