// The scan of one physical drive number, merged into the drive store. The full rescan keeps
// sixteen of them and starts them again at every rescan.
#pragma once

#include <atomic>

#include "AbstractCommand.h"

class ScanDrivesCmd : public AbstractCommand {
 public:
  explicit ScanDrivesCmd(int driveNumber);

  int commandType() override { return 7; }
  int driveNumber() const { return driveNumber_; }
  // The rescan that started it has given up on it; it is deleted once its thread ends.
  void abandon() { abandoned_ = true; }

  void execute() override;

 private:
  int mode_ = 0;  // always one drive
  int driveNumber_;
  std::atomic<bool> abandoned_{false};
};
