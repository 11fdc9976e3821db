#include "SecureEraseCmd.h"

#include <QDebug>

#include "ToolOperations.h"

namespace {

// What the user was shown when confirming the erase: the drive's serial number, model and size.
struct Identity {
  QString serial;
  QString model;
  quint64 capacity = 0;
};

bool sameDrive(const StorageApi::sDriveInfo& record, const Identity& confirmed) {
  return !record.name.empty() && QString::fromStdString(record.identify.serial) == confirmed.serial &&
         QString::fromStdString(record.identify.model) == confirmed.model &&
         record.identify.capacity == confirmed.capacity;
}

}  // namespace

SecureEraseCmd::SecureEraseCmd(quint64 slotId) : DriveSlotCommand(slotId) {}

void SecureEraseCmd::execute() {
  qDebug() << "SecureErase START";
  Identity confirmed;
  if (DriveInfo* d = drive()) confirmed = {d->serialNumber(), d->modelNumber(), d->capacity()};

  // The erase goes by the drive's number, which another drive can take while the confirmation is
  // open (one USB drive unplugged, another plugged in): the drive answering there now must be the
  // one the user confirmed before anything is written to it. A drive without S.M.A.R.T. data
  // fails its scan but still shows its identity.
  StorageApi::sDriveInfo present;
  const StorageApi::eRetCode identified = rescan(present);
  if (!drive() || !sameDrive(present, confirmed)) {
    qWarning() << "SecureErase: the drive at" << QString::fromStdString(deviceName())
               << "is not the one confirmed, scan" << identified << "serial"
               << QString::fromStdString(present.identify.serial);
    progress()->setFailureText("The drive at this number is not the one confirmed for the erase; nothing was erased");
    progress()->finish(StorageApi::NOT_FOUND);
    report(StorageApi::NOT_FOUND);
    qDebug() << "SecureErase DONE";
    AbstractCommand::execute();
    return;
  }

  uint64_t driveId = slotId();
  const StorageApi::eRetCode erased = toolOperations()->secureErase(driveId, deviceName(), progress(), 1);
  StorageApi::sDriveInfo record;
  const StorageApi::eRetCode scanned = rescan(record);
  if (scanned != StorageApi::OK) qDebug() << "SecureErase rescan:" << scanned;
  // The erase is judged by its own result: a rescan that finds the drive again is enough, even
  // when it cannot read the drive's S.M.A.R.T. data. Another drive (or none) answering at the
  // name: what was erased is not known for sure.
  StorageApi::eRetCode result = erased;
  if (record.name.empty() || QString::fromStdString(record.identify.serial) != confirmed.serial) {
    result = StorageApi::NOT_FOUND;
  } else {
    updateDrive([record](DriveInfo* d) { d->updatePartitions(record); });
  }
  progress()->finish(result);
  report(result);
  qDebug() << "SecureErase DONE";
  AbstractCommand::execute();
}
