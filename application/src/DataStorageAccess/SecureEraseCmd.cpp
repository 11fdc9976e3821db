#include "SecureEraseCmd.h"

#include <QDebug>

#include "ToolOperations.h"

SecureEraseCmd::SecureEraseCmd(quint64 slotId) : DriveSlotCommand(slotId) {}

void SecureEraseCmd::execute() {
  qDebug() << "SecureErase START";
  const QString serialBefore = drive() ? drive()->serialNumber() : QString();
  uint64_t driveId = slotId();
  const StorageApi::eRetCode erased = toolOperations().secureErase(driveId, deviceName(), progress(), 1);
  StorageApi::sDriveInfo record;
  const StorageApi::eRetCode scanned = rescan(record);
  StorageApi::eRetCode result = erased != StorageApi::OK ? erased : scanned;
  // Another drive (or none) answering at the name: what was erased is not known for sure.
  if (QString::fromStdString(record.identify.serial) != serialBefore) {
    result = StorageApi::NOT_FOUND;
  } else {
    updateDrive([record](DriveInfo* d) { d->updatePartitions(record); });
  }
  progress()->finish(result);
  report(result);
  qDebug() << "SecureErase DONE";
  AbstractCommand::execute();
}
