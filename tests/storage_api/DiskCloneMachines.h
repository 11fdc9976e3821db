// Simulated machines of the clone engine's tests: a small Windows system disk and an empty target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "cmn/DiskCloneUtil.h"
#include "sim/MachineBuilder.h"

namespace diskclonetest {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1024 * MiB;

inline const char* const kEfiType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline const char* const kMsrType = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
inline const char* const kBasicType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
inline const char* const kRecoveryType = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";

inline sim::VolumeSpec volumeOn(uint32_t drive, uint32_t number, const char* fs, std::vector<std::string> mounts = {}) {
  sim::VolumeSpec v;
  v.partitions = {{drive, number}};
  v.fileSystem = fs;
  v.mountPoints = std::move(mounts);
  return v;
}

// A partition record as read from a disk: its number, kind, start and length (bytes).
inline DiskCloneUtil::sDcPartInfo part(uint32_t number, uint32_t kind, uint64_t start, uint64_t size) {
  DiskCloneUtil::sDcPartInfo p;
  p.pidx = p.partNumber = number;
  p.ptype = kind;
  p.start = start;
  p.psize = p.targetSize = size;
  p.isRecovery = kind == DiskCloneUtil::PART_RECOVERY;
  return p;
}

// Drive 0 (512 MiB, GPT): 1 EFI 100 MiB FAT32 at 1 MiB, 2 reserved 16 MiB, 3 C: NTFS 128 MiB with
// a Windows folder and a 3 MiB file, 4 exFAT 64 MiB at M:, 5 recovery 32 MiB NTFS without a letter.
// Drive 1: an empty 512 MiB NVMe target.
inline void systemDiskAndTarget(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), 512 * MiB));
  b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), 512 * MiB));
  b.withLayout(0, {{"EFI system partition", kEfiType, 2048, 204800},
                   {"Microsoft reserved partition", kMsrType, 206848, 32768},
                   {"Basic data partition", kBasicType, 239616, 262144},
                   {"Basic data partition", kBasicType, 501760, 131072},
                   {"Basic data partition", kRecoveryType, 632832, 65536}});
  b.withVolume(volumeOn(0, 1, "FAT32"));
  auto c = volumeOn(0, 3, "NTFS", {"C:\\"});
  c.files = {{"Windows\\System32\\", ""}, {"data.bin", std::string(3 * MiB, 'x')}};
  b.withVolume(c);
  b.withVolume(volumeOn(0, 4, "exFAT", {"M:\\"}));
  b.withVolume(volumeOn(0, 5, "NTFS"));
}

}  // namespace diskclonetest
