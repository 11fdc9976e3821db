// The drive self-test: runs it (or aborts it), then hands the drive's self-test log to the
// drive record, whatever the result.
#pragma once

#include "DriveSlotCommand.h"

class SelfTestCmd : public DriveSlotCommand {
 public:
  explicit SelfTestCmd(quint64 slotId);

  int commandType() override { return 2; }
  // 1 short, 2 extended, 15 abort; before start.
  void setMode(uint32_t mode) { mode_ = mode; }
  uint32_t mode() const { return mode_; }

  void execute() override;

 private:
  uint32_t mode_ = StorageApi::SELF_TEST_SHORT;
};
