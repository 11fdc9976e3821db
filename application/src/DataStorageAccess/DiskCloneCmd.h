// The clone of a source drive onto the target drive of the command's slot. Around the clone
// engine it keeps a copy of the system's boot configuration data, reads the target again and,
// when the source is the system drive and its boot manager is gone afterwards, asks the front
// end (sourceBootDataCorrupted) and waits for its answer: doBackUp restores the saved data, and
// resume lets the command end either way.
#pragma once

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DriveSlotCommand.h"

class DiskCloneCmd : public DriveSlotCommand {
 public:
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

  // `slotId`: the target drive's position in the drive list.
  explicit DiskCloneCmd(quint64 slotId);

  // The source drive by its position in the drive list, and per partition to copy its start
  // and the size wanted on the target, in bytes. Before start, on the thread the drives live on.
  // False when the clone must not run (the target is the source or the running system's disk):
  // a command started all the same ends with CONFLICT and the reason, touching no drive.
  bool prepare(quint64 sourceSlot, const Ranges& ranges);

  int commandType() override { return 4; }
  void execute() override;
  // The front end's answer to sourceBootDataCorrupted has been given: the worker goes on. A
  // resume that arrives before the worker waits is kept, not lost.
  void resume() override;
  // Puts the boot configuration data saved before the clone back into the system store.
  void doBackUp();

  // The user's text for a failed clone by the engine's step code.
  static QString failStepText(uint64_t step);

  const std::string& sourceName() const { return sourceName_; }
  const Ranges& ranges() const { return ranges_; }
  uint32_t targetNumber() const { return targetNumber_; }
  uint32_t sourceNumber() const { return sourceNumber_; }
  std::string beforeStamp() const { return beforeStamp_; }
  std::string afterStamp() const { return afterStamp_; }
  // Why no copy of the boot configuration data could be made before the clone; empty when one
  // was made. Without one the restore question is never asked: there would be nothing to restore.
  std::string backupFailure() const { return backupFailure_; }

 private:
  void doBackUp1();
  void doBackUp2();
  void removeBCDBK();
  void removeBCDBKTarget(char letter);
  bool validateSourceBootData();
  void waitForResume();

  std::string sourceName_;
  Ranges ranges_;
  uint32_t targetNumber_ = 0;  // the N of the target's "\\.\PhysicalDriveN"
  uint32_t sourceNumber_ = 0;
  bool sourceNotNvme_ = true;
  bool sourceIsSystem_ = false;
  // Standard types, which the thread checker follows (Qt's own are built without it).
  std::mutex waitMutex_;
  std::condition_variable waitCondition_;
  bool resumed_ = false;  // under waitMutex_
  std::string beforeStamp_;
  std::string afterStamp_;
  std::string backupFailure_;  // worker thread
  char clonedSystemLetter_ = '?';
  std::string refusal_;  // why prepare refused the clone; empty when it may run
};
