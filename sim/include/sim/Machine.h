// The simulated computer: a state folder with a JSON description (machine.json), the drive
// images, and host folders standing in for drive letters and Windows folders.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/CommandLog.h"
#include "sim/Drive.h"
#include "sim/FileStamp.h"
#include "sim/SystemBoard.h"
#include "sim/Wmi.h"

namespace sim {

class Machine {
 public:
  // Loads the machine of a state folder. Null, with the reason in `error`, when the folder holds
  // no readable description.
  static std::shared_ptr<Machine> open(const std::filesystem::path& stateDir, std::string* error = nullptr);

  // The machine the stand-in layer serves: the one a test installed, or the one named by the
  // QSTEN2_MACHINE environment variable, or the default machine (created on first use). A machine
  // that cannot be opened or created ends the program with the reason on standard error.
  static std::shared_ptr<Machine> current();
  static void setCurrent(std::shared_ptr<Machine> m);
  static std::filesystem::path defaultStateDir();

  ~Machine();

  const std::string& name() const { return name_; }
  const std::filesystem::path& stateDir() const { return stateDir_; }
  // Host folder that stands in for the Windows file system (drive-letter folders live below).
  std::filesystem::path hostRoot() const { return stateDir_ / "host"; }
  std::filesystem::path letterFolder(char letter) const;

  Drive* drive(uint32_t number);
  std::vector<Drive*> drives();
  CommandLog& log() { return log_; }
  WmiSettings& wmi() { return wmi_; }
  // Firmware, processors, mainboard and memory; kept by save().
  SystemBoard& system() { return system_; }
  // Multiplies the durations of long device operations (self-test, erase, firmware activation).
  double timeScale() const { return timeScale_; }

  // Writes the description of every drive (and the machine's own settings) to machine.json.
  bool save();
  // Writes one drive's state, from a request of that drive (which holds the drive's lock). The
  // description is read again under the lock all processes of the machine share and only this
  // drive's entry is replaced, so two processes that change different drives both keep theirs.
  bool save(Drive& changed);

  // Takes the online and read-only states of the drives from machine.json when another process
  // (diskpart) changed them since this one looked.
  void refreshDiskStates();

 private:
  Machine() = default;
  struct DriveState {
    uint32_t number;
    uint64_t version;
    nlohmann::json json;
  };
  bool writeDescription(const std::vector<DriveState>& drives, bool whole);
  std::string name_;
  std::filesystem::path stateDir_;
  double timeScale_ = 1.0;
  std::vector<std::unique_ptr<Drive>> drives_;
  CommandLog log_;
  WmiSettings wmi_;
  SystemBoard system_;
  std::mutex saveMutex_;  // one save of this process at a time
  // The newest state of each drive this process wrote (under saveMutex_): a whole save that took
  // its copy earlier must not put an older state back.
  std::map<uint32_t, uint64_t> writtenVersions_;
  std::mutex refreshMutex_;
  FileStamp descriptionStamp_;     // machine.json's when its states were last taken
  int64_t descriptionStampAt_ = 0;  // the file clock when that read began
  std::string descriptionText_;     // what it held then
};

}  // namespace sim
