// Internal: the readers and writers of each file system, over one volume's bytes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/Utf.h"
#include "sim/Volume.h"
#include "volume/ExtentDevice.h"

namespace sim::volume {

// FAT12/16/32 and exFAT: the boot sector, the label entry of the root folder and the allocation
// (FAT entries, or the exFAT allocation bitmap) are read directly. False when the volume does not
// hold that file system or its structures are out of bounds.
bool readFat(const ExtentDevice& dev, FileSystemInfo& out);
bool readExFat(const ExtentDevice& dev, FileSystemInfo& out);

// NTFS through libntfs-3g.
bool readNtfs(ExtentDevice& dev, FileSystemInfo& out);
// Each host file or folder goes to its place below the volume's root ('/'-separated); folders on
// the way are created, files of the same name are replaced.
struct CopyItem {
  std::string path;
  std::filesystem::path host;  // a regular file or a folder
};
bool ntfsCopy(ExtentDevice& dev, const std::vector<CopyItem>& items, std::string* error);
// Every folder and file below the root into `hostDir`, the metadata files left out.
bool ntfsExtract(ExtentDevice& dev, const std::filesystem::path& hostDir, std::string* error);
// The allocation bitmap ($Bitmap): bit i set when cluster i is in use.
bool ntfsBitmap(ExtentDevice& dev, std::vector<uint8_t>& bits, uint64_t& clusters);
// Deletes files and folders (a folder with everything in it) at '/'-separated paths; a path that
// is gone already is no failure.
bool ntfsRemove(ExtentDevice& dev, const std::vector<std::string>& paths, std::string* error);

}  // namespace sim::volume
