// Builds machine state folders: the default machine of the program and the small machines of
// the tests. Presets give real-looking drives; tests change only what they need.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/Drive.h"
#include "sim/MakerController.h"
#include "sim/SystemBoard.h"
#include "sim/Volume.h"

namespace sim {

class Machine;

struct PartitionSpec {
  std::string name;
  std::string type;          // GPT type GUID, or an MBR type as "0x07"
  uint64_t startSector = 0;  // 0: right after the previous partition (1 MiB aligned)
  uint64_t sectors = 0;      // 0: the rest of the disk
};

// A volume made of one partition, or of several (a volume spanning disks), with its file system
// and the folders and files written into it when the machine is built.
struct VolumeSpec {
  struct Part {
    uint32_t drive = 0;
    uint32_t number = 1;  // partition number, from 1; 0: the whole drive, which has no partition table
  };
  std::vector<Part> partitions;  // in the order the volume's bytes follow each other
  std::string fileSystem;        // "NTFS", "FAT32", "FAT" or "exFAT"; empty: left unformatted (RAW)
  std::string label;
  std::vector<std::string> mountPoints;  // C:\ or C:\Data\ (with the backslash), in Windows' order
  int bitLocker = kBitLockerOff;         // System.Volume.BitLockerProtection, or kBitLockerUnreadable
  std::string guid;                      // empty: the partition's own
  // Paths below the volume's root with backslash separators: a folder when the path ends in a
  // backslash, else a file with the given content. A volume with mount points gets them in the
  // host folders of its mount points too, where drive-letter paths reach them.
  std::vector<std::pair<std::string, std::string>> files;
  uint32_t clusterSize = 0;  // NTFS cluster size in bytes; 0: 4096
};

namespace presets {
DriveSpec sataSystemSsd(uint32_t number);
DriveSpec sataDataSsd(uint32_t number);
DriveSpec nvmeSsd(uint32_t number);
DriveSpec usbBridgedSsd(uint32_t number);
DriveSpec makerUsbDrive(uint32_t number);
// ... whose controller starts in `stage` at power-on (its "startStage" setting).
DriveSpec makerUsbDrive(uint32_t number, maker::Stage stage);
// EFI, MSR, Windows and recovery partitions of a Windows system disk of `sectors` sectors.
std::vector<PartitionSpec> windowsGptLayout(uint64_t sectors);
// The EFI system partition (FAT32, with the boot loaders) and the Windows partition (NTFS, C:,
// with the Windows tree) of drive `drive` laid out by windowsGptLayout; the recovery partition
// stays unformatted.
std::vector<VolumeSpec> windowsVolumes(uint32_t drive);
// windowsVolumes with the recovery partition formatted NTFS and holding the recovery image, as a
// Windows installation leaves it; no mount point.
std::vector<VolumeSpec> windowsVolumesWithRecovery(uint32_t drive);
}  // namespace presets

class MachineBuilder {
 public:
  explicit MachineBuilder(std::filesystem::path stateDir, std::string name = "test");

  DriveSpec& addDrive(DriveSpec spec);
  // A GPT (or MBR with `gpt` false) written into the drive's image when the machine is built.
  MachineBuilder& withLayout(uint32_t drive, std::vector<PartitionSpec> parts, bool gpt = true);
  MachineBuilder& withVolume(VolumeSpec volume);
  MachineBuilder& timeScale(double scale);
  // Firmware, processors, mainboard and memory (defaults: a UEFI desktop with two modules).
  SystemBoard& system() { return system_; }
  // The machine's USB tree (sim/UsbTree.h); empty: the default tree of its USB drives.
  nlohmann::json& usb() { return usb_; }

  // Writes machine.json, creates the sparse images and their layouts, and opens the machine.
  std::shared_ptr<Machine> build(std::string* error = nullptr);

 private:
  std::filesystem::path dir_;
  std::string name_;
  double timeScale_ = 1.0;
  SystemBoard system_;
  nlohmann::json usb_ = nlohmann::json::object();
  std::vector<DriveSpec> drives_;
  struct Layout {
    uint32_t drive;
    bool gpt;
    std::vector<PartitionSpec> parts;
  };
  std::vector<Layout> layouts_;
  std::vector<VolumeSpec> volumes_;
  bool buildVolumes(Machine& m, std::string* error);
};

// The program's machine when nothing else is named: a SATA system SSD with a Windows GPT layout
// (its EFI and Windows partitions formatted, C: holding a Windows tree), an NVMe SSD, a
// USB-bridged SSD, one of the maker's USB drives and an NVMe SSD in a USB enclosure whose bridge
// tunnels NVMe commands.
std::shared_ptr<Machine> createDefaultMachine(const std::filesystem::path& stateDir, std::string* error = nullptr);

}  // namespace sim
