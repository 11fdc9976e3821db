// What the three drive tools share: the slot they hold (the drive's position in the store), the
// drive's device name taken when they are made, and the way they report their end.
#pragma once

#include <QString>
#include <QThread>

#include <string>

#include "AbstractCommand.h"
#include "DriveInfo.h"
#include "api/StorageTypes.h"

class DriveSlotCommand : public AbstractCommand {
 public:
  explicit DriveSlotCommand(quint64 slotId);

  quint64 slotId() const { return slotId_; }
  const std::string& deviceName() const { return deviceName_; }

 protected:
  // The drive at the slot when the command was made; null for a slot past the list's end. A
  // drive stays while its slot is busy: a rescan, the only thing that replaces drives, is
  // refused until the slot is free.
  DriveInfo* drive() const { return drive_; }

  // The drive read again by its device name into `record`, as the scans fill it.
  StorageApi::eRetCode rescan(StorageApi::sDriveInfo& record) const;

  // Changes the drive on the thread it lives on (the window's), so that the window never reads it
  // half-written; the change arrives there before the command's own signals, queued after it.
  template <typename Change>
  void updateDrive(Change change) const {
    DriveInfo* d = drive_;
    if (!d) return;
    if (d->thread() == QThread::currentThread())
      change(d);
    else
      d->queueChange(std::move(change));
  }

  // finished with the raw result and the record's failure text, slotFinished with the mapped one.
  void report(StorageApi::eRetCode result);

 private:
  quint64 slotId_;
  std::string deviceName_;
  DriveInfo* drive_ = nullptr;
};
