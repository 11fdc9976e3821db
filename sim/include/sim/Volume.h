// The volumes of the simulated machine, as the Windows mount manager would see them: every
// partition of the drive images that Windows mounts is a volume, and volumes.json in the state
// folder joins partitions into one volume (a volume spanning two disks), names them and gives
// them drive letters, folder mount points and their BitLocker state. The file system of a volume
// is whatever the image holds at its place, read when asked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Machine;

// Bytes of one drive that belong to a volume.
struct VolumeExtent {
  uint32_t drive = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The value the shell's "System.Volume.BitLockerProtection" property cannot be read for.
constexpr int kBitLockerUnreadable = -1;
// Protection off: what an unencrypted volume reports.
constexpr int kBitLockerOff = 2;

struct Volume {
  std::string guid;                      // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case
  std::vector<VolumeExtent> extents;     // in the order the volume's bytes follow each other
  std::vector<std::string> mountPoints;  // "D:\", "C:\Data\": in the order Windows lists them
  int bitLocker = kBitLockerOff;         // property value, or kBitLockerUnreadable

  std::string name() const;  // "\\?\Volume{...}\"
  char letter() const;       // upper case; 0 when no mount point is a drive letter
  uint64_t size() const;
};

// One entry of volumes.json. Partitions are named by drive and starting offset in bytes, which
// stay the same when a table is renumbered.
struct VolumeConfig {
  struct Part {
    uint32_t drive = 0;
    uint64_t offset = 0;
  };
  std::vector<Part> partitions;
  std::string guid;  // empty: derived from the first partition, as for any other volume
  std::vector<std::string> mountPoints;
  int bitLocker = kBitLockerOff;
};

std::vector<VolumeConfig> loadVolumeConfig(const std::filesystem::path& stateDir, std::string* error = nullptr);
bool saveVolumeConfig(const std::filesystem::path& stateDir, const std::vector<VolumeConfig>& volumes,
                      std::string* error = nullptr);

// Every volume of the present drives, in disk order (drive number, then offset of the first
// extent). A configured volume whose partitions are gone is not listed.
std::vector<Volume> listVolumes(Machine& m);
std::optional<Volume> findVolumeByGuid(Machine& m, const std::string& guid);  // with or without braces
std::optional<Volume> findVolumeByLetter(Machine& m, char letter);
// The volume's kernel device, "\Device\HarddiskVolume<N>": N counts the volumes in list order from
// 1. Empty when no present volume has that GUID (with or without braces).
std::string volumeDeviceName(Machine& m, const std::string& guid);
// The volume that holds a Windows path: a drive-letter path ("C:\Data\x"; the deepest mount
// point wins) or a volume GUID path ("\\?\Volume{...}\x"). `rest` receives the part of the path
// below the mount point, '/'-separated, without leading or trailing separators.
std::optional<Volume> volumeForPath(Machine& m, const std::string& path, std::string* rest = nullptr);

// Bytes of one image file that belong to a volume: what the file-system code reads and writes,
// so that it also works on images that no machine has opened yet (while one is being built).
struct ImageExtent {
  std::filesystem::path image;
  uint64_t offset = 0;
  uint64_t length = 0;
};
std::vector<ImageExtent> imageExtents(Machine& m, const Volume& v);

struct FileSystemInfo {
  std::string type;   // "NTFS", "FAT32", "FAT" or "exFAT"
  std::string label;  // UTF-8
  uint32_t serial = 0;
  uint32_t bytesPerSector = 0;
  uint32_t bytesPerCluster = 0;
  uint64_t totalClusters = 0;
  uint64_t freeClusters = 0;
};

// Reads the file system inside the extents: false when none is recognised there (a RAW volume)
// or it cannot be read.
bool readFileSystem(const std::vector<ImageExtent>& extents, FileSystemInfo& out);
bool readFileSystem(Machine& m, const Volume& v, FileSystemInfo& out);

}  // namespace sim
