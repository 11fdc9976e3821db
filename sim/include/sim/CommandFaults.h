// Faults of single commands inside a stand-in program (a diskpart script line), where a fault of
// the whole program (sim/StandIns.h) is too coarse: one command fails while the others of the same
// run succeed, or a command reports success without taking effect. Kept in commandfaults.json of
// the machine's state folder, so that the stand-in processes see what a test put in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sim {

struct CommandFault {
  enum class Kind {
    Fail,      // the command fails as the tool fails on a device error
    NoEffect,  // the command reports success and changes nothing
  };
  std::string tool;     // stand-in name: "diskpart"
  std::string command;  // the command's first words, lower case: "assign", "create partition efi"
  Kind kind = Kind::Fail;
  int times = -1;  // how many commands it hits; -1 every one
  // The result the command fails with where the tool reports one (the HRESULT of a VSS call,
  // tool "vss", command the method's name); 0 leaves the tool's usual failure.
  uint32_t code = 0;
  // Commands it applies to that pass by untouched before it hits (a sweep's k-th "select disk").
  int skip = 0;
};

void addCommandFault(const std::filesystem::path& stateDir, const CommandFault& fault);
void clearCommandFaults(const std::filesystem::path& stateDir);
// The first fault whose command the line starts with (words compared whole, case ignored); one of
// its times is used up.
std::optional<CommandFault> takeCommandFault(const std::filesystem::path& stateDir, const std::string& tool,
                                             const std::string& line);

}  // namespace sim
