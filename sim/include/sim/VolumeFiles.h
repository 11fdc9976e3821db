// File systems written into the drive images: a volume formatted with the real tools (mkntfs,
// mkfs.fat, mkfs.exfat), and files and folders copied into it (NTFS through libntfs-3g, FAT
// through mtools), so that independent tools read from the image what the program wrote.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/Volume.h"

namespace sim {

class Machine;

// Formats the extents as one volume: "NTFS", "FAT32", "FAT" (FAT16) or "exFAT". Whatever the
// extents held before is gone. `clusterSize` in bytes (NTFS only; 0: 4096).
bool formatVolume(const std::vector<ImageExtent>& extents, const std::string& fileSystem, const std::string& label,
                  std::string* error = nullptr, uint32_t clusterSize = 0);

// Copies one host file into the volume at `path` ('\' or '/' separated, below the root),
// replacing a file of that name and creating the folders on the way.
bool copyFileToVolume(const std::vector<ImageExtent>& extents, const std::string& path,
                      const std::filesystem::path& hostFile, std::string* error = nullptr);

// A host file written at a drive-letter path ("E:\EFI\Microsoft\Boot\BCD", in the letter folder)
// copied into the image of the volume that holds that path. True also when no volume with a file
// system holds it (a letter folder of its own): then there is nothing to copy.
bool copyIntoVolumeOf(Machine& m, const std::string& windowsPath, const std::filesystem::path& hostFile,
                      std::string* error = nullptr);

// Copies one file of a FAT volume (at `path`, below the root) out into a host file.
bool copyFileFromVolume(const std::vector<ImageExtent>& extents, const std::string& path,
                        const std::filesystem::path& hostFile, std::string* error = nullptr);

// Copies the content of a host folder into the root of the volume, folders included.
bool copyFolderToVolume(const std::vector<ImageExtent>& extents, const std::filesystem::path& hostFolder,
                        std::string* error = nullptr);

// Every folder and file of the volume into a host folder (NTFS through libntfs-3g, FAT through
// mtools). exFAT volumes are refused: nothing reads their files without mounting them.
bool extractVolume(const std::vector<ImageExtent>& extents, const std::filesystem::path& hostDir,
                   std::string* error = nullptr);

// Deletes files and folders (with what they hold) below the root; paths that are gone already
// are no failure.
bool removeFromVolume(const std::vector<ImageExtent>& extents, const std::vector<std::string>& paths,
                      std::string* error = nullptr);

// Makes a folder (and the folders on its way) below the root.
bool makeFolderInVolume(const std::vector<ImageExtent>& extents, const std::string& path, std::string* error = nullptr);

// Grows the file system to the size of its extents (NTFS through ntfsresize); other file systems
// are refused.
bool growFileSystem(const std::vector<ImageExtent>& extents, std::string* error = nullptr);

// Writes the label of the volume's file system as Windows sets it (NTFS's volume name, the FAT and
// exFAT label entries); an empty label clears it. False for a volume without a file system.
bool setVolumeLabel(const std::vector<ImageExtent>& extents, const std::string& label, std::string* error = nullptr);

// The volume's allocation bitmap: bit i (byte i / 8, the lowest bit first) set when cluster i is in
// use. NTFS only.
bool readAllocationBitmap(const std::vector<ImageExtent>& extents, std::vector<uint8_t>& bits, uint64_t& clusters,
                          std::string* error = nullptr);

}  // namespace sim
