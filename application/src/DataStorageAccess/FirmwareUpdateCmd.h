// The firmware update of one drive: the maker's older USB models ("KNU", "KMU") through the
// outside helper program hoistlibs/Hoistlib.exe, every other drive through the storage layer.
// After a success the drive is read again and shows its new firmware version.
#pragma once

#include <QString>

#include "DriveSlotCommand.h"

class FirmwareUpdateCmd : public DriveSlotCommand {
 public:
  explicit FirmwareUpdateCmd(quint64 slotId);

  int commandType() override { return 6; }
  // The downloaded firmware file; before start.
  void setFirmwarePath(const QString& path) { filePath_ = path; }
  QString firmwarePath() const { return filePath_; }

  void execute() override;

  // The helper's path: hoistlibs/Hoistlib.exe in the program's folder.
  static QString helperProgram();

 private:
  StorageApi::eRetCode runHelper(bool knu);

  QString filePath_;
};
