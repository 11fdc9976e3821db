// The secure erase of a whole drive, then a rescan of it: the same serial number must answer at
// the device name afterwards, and the drive's partition list is rebuilt from what is left.
#pragma once

#include "DriveSlotCommand.h"

class SecureEraseCmd : public DriveSlotCommand {
 public:
  explicit SecureEraseCmd(quint64 slotId);

  int commandType() override { return 3; }
  void execute() override;
};
