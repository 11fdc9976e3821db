// Builds machine state folders: the default machine of the program and the small machines of
// the tests. Presets give real-looking drives; tests change only what they need.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/Drive.h"

namespace sim {

class Machine;

struct PartitionSpec {
  std::string name;
  std::string type;          // GPT type GUID, or an MBR type as "0x07"
  uint64_t startSector = 0;  // 0: right after the previous partition (1 MiB aligned)
  uint64_t sectors = 0;      // 0: the rest of the disk
};

namespace presets {
DriveSpec sataSystemSsd(uint32_t number);
DriveSpec sataDataSsd(uint32_t number);
DriveSpec nvmeSsd(uint32_t number);
DriveSpec usbBridgedSsd(uint32_t number);
DriveSpec makerUsbDrive(uint32_t number);
// EFI, MSR, Windows and recovery partitions of a Windows system disk of `sectors` sectors.
std::vector<PartitionSpec> windowsGptLayout(uint64_t sectors);
}  // namespace presets

class MachineBuilder {
 public:
  explicit MachineBuilder(std::filesystem::path stateDir, std::string name = "test");

  DriveSpec& addDrive(DriveSpec spec);
  // A GPT (or MBR with `gpt` false) written into the drive's image when the machine is built.
  MachineBuilder& withLayout(uint32_t drive, std::vector<PartitionSpec> parts, bool gpt = true);
  MachineBuilder& timeScale(double scale);

  // Writes machine.json, creates the sparse images and their layouts, and opens the machine.
  std::shared_ptr<Machine> build(std::string* error = nullptr);

 private:
  std::filesystem::path dir_;
  std::string name_;
  double timeScale_ = 1.0;
  std::vector<DriveSpec> drives_;
  struct Layout {
    uint32_t drive;
    bool gpt;
    std::vector<PartitionSpec> parts;
  };
  std::vector<Layout> layouts_;
};

// The program's machine when nothing else is named: a SATA system SSD with a Windows GPT layout,
// an NVMe SSD, a USB-bridged SSD and one of the maker's USB drives.
std::shared_ptr<Machine> createDefaultMachine(const std::filesystem::path& stateDir, std::string* error = nullptr);

}  // namespace sim
