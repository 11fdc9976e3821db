// Volumes for tests: a machine with every kind of volume Windows shows, and the host's own
// file-system tools (ntfsinfo, fsck.fat, dump.exfat, ntfscat, mtools) run on a volume inside an
// image, to check the simulated machine and the program against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/Volume.h"

namespace testsupport {

// Drive 0 (SATA, 128 MiB, GPT):
//   1 EFI system partition, FAT32, no mount point, BitLocker property 2
//   2 Microsoft reserved (no volume)
//   3 NTFS "Windows" at C:\ (with C:\Windows\System32\), property 1
//   4 exFAT "Media" at C:\Media\ and M:\ (the folder listed first), property 3
//   5 unformatted (RAW) at R:\, property 4
//   6 NTFS "Locked" at L:\, property unreadable
// Drives 1 and 2 (NVMe and SATA, 64 MiB, GPT), partition 1 of each (32 MiB): one NTFS volume
// "Span" at S:\, property 6. Drive 1 partition 2: unformatted, only at the folder C:\Spare\,
// property 9; partition 3: unformatted, not configured (property 2). Drive 2 partition 2:
// unformatted at P:\, property 5.
void volumeMachine(sim::MachineBuilder& b);

// Runs a shell command line (with the sbin folders in PATH) and returns what it printed on
// standard output and error; `status` receives its exit code.
std::string runCommand(const std::string& command, int* status = nullptr);

// Copies a volume's bytes out of the machine's images into a sparse file of its own, which the
// tools take as their device.
std::filesystem::path extractVolume(sim::Machine& m, const sim::Volume& v, const std::filesystem::path& file);

// The number that follows `key` in the tool's output (the first one), or -1.
int64_t numberAfter(const std::string& output, const std::string& key);

}  // namespace testsupport
