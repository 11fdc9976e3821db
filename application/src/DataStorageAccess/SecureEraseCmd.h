// The secure erase of a whole drive, then a rescan of it. Before the erase, the drive at the device
// name must be the one the user confirmed (serial number, model and size), or nothing is written;
// the same serial number must answer there afterwards, and the drive's partition list is rebuilt
// from what is left.
#pragma once

#include "DriveSlotCommand.h"

class SecureEraseCmd : public DriveSlotCommand {
 public:
  explicit SecureEraseCmd(quint64 slotId);

  int commandType() override { return 3; }
  void execute() override;
};
