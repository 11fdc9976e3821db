// Retrims one volume and records the time of the run in the drive store.
#pragma once

#include <string>

#include "AbstractCommand.h"

class OptimizeCmd : public AbstractCommand {
 public:
  explicit OptimizeCmd(quint64 slotId);

  int commandType() override { return 5; }
  // The volume's letter text ("C"); set before start.
  void setVolume(const std::string& volume) { volume_ = volume; }
  std::string volume() const { return volume_; }
  quint64 slotId() const { return slotId_; }

  void execute() override;

 private:
  std::string volume_;
  quint64 slotId_;
};
