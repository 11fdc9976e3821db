#include "VolumeMachine.h"

#include "TestMachine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace testsupport {

namespace {
constexpr const char* kEfi = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kMsr = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr const char* kData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr uint64_t kMiB = 2048;  // sectors
}  // namespace

void volumeMachine(sim::MachineBuilder& b) {
  b.addDrive(small(sim::presets::sataSystemSsd(0), 128ull << 20));
  b.addDrive(small(sim::presets::nvmeSsd(1)));
  b.addDrive(small(sim::presets::sataDataSsd(2)));
  b.withLayout(0, {{"EFI system partition", kEfi, 0, 36 * kMiB},
                   {"Microsoft reserved partition", kMsr, 0, 4 * kMiB},
                   {"Basic data partition", kData, 0, 24 * kMiB},
                   {"Media", kData, 0, 16 * kMiB},
                   {"Raw", kData, 0, 8 * kMiB},
                   {"Locked", kData, 0, 0}});
  b.withLayout(1, {{"Span 1", kData, 0, 32 * kMiB}, {"Spare", kData, 0, 16 * kMiB}, {"Free", kData, 0, 0}});
  b.withLayout(2, {{"Span 2", kData, 0, 32 * kMiB}, {"Pinned", kData, 0, 0}});

  auto volume = [&b](std::vector<sim::VolumeSpec::Part> parts, const char* fs, const char* label,
                     std::vector<std::string> mounts, int bitLocker,
                     std::vector<std::pair<std::string, std::string>> files = {}) {
    sim::VolumeSpec v;
    v.partitions = std::move(parts);
    v.fileSystem = fs;
    v.label = label;
    v.mountPoints = std::move(mounts);
    v.bitLocker = bitLocker;
    v.files = std::move(files);
    b.withVolume(v);
  };
  volume({{0, 1}}, "FAT32", "", {}, 2);
  volume({{0, 3}}, "NTFS", "Windows", {"C:\\"}, 1, {{"Windows\\System32\\", ""}, {"Media\\", ""}, {"Spare\\", ""}});
  volume({{0, 4}}, "exFAT", "Media", {"C:\\Media\\", "M:\\"}, 3);
  volume({{0, 5}}, "", "", {"R:\\"}, 4);
  volume({{0, 6}}, "NTFS", "Locked", {"L:\\"}, sim::kBitLockerUnreadable);
  volume({{1, 1}, {2, 1}}, "NTFS", "Span", {"S:\\"}, 6);
  volume({{1, 2}}, "", "", {"C:\\Spare\\"}, 9);
  volume({{2, 2}}, "", "", {"P:\\"}, 5);
}

std::string runCommand(const std::string& command, int* status) {
  const std::string line =
      "PATH=\"${QSTEN2_HOST_PATH:-$PATH}:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C " + command +
      " 2>&1 </dev/null";
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::filesystem::path extractVolume(sim::Machine& m, const sim::Volume& v, const std::filesystem::path& file) {
  const int out = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return {};
  if (::ftruncate(out, static_cast<off_t>(v.size())) != 0) {
    ::close(out);
    return {};
  }
  std::vector<char> buf(1 << 20);
  uint64_t at = 0;
  bool good = true;
  for (const auto& e : v.extents) {
    sim::Drive* d = m.drive(e.drive);
    const int in = d ? ::open(d->image().path().c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (in < 0) {
      good = false;
      break;
    }
    // Only the data regions are copied; the holes stay holes.
    off_t pos = static_cast<off_t>(e.offset);
    const off_t end = static_cast<off_t>(e.offset + e.length);
    while (good && pos < end) {
      off_t data = ::lseek(in, pos, SEEK_DATA);
      if (data < 0 || data >= end) break;
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0 || hole > end) hole = end;
      for (off_t p = data; good && p < hole;) {
        const size_t n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
        good = ::pread(in, buf.data(), n, p) == static_cast<ssize_t>(n) &&
               ::pwrite(out, buf.data(), n, static_cast<off_t>(at + (p - e.offset))) == static_cast<ssize_t>(n);
        p += static_cast<off_t>(n);
      }
      pos = hole;
    }
    ::close(in);
    at += e.length;
  }
  ::close(out);
  return good ? file : std::filesystem::path();
}

int64_t numberAfter(const std::string& output, const std::string& key) {
  const size_t at = output.find(key);
  if (at == std::string::npos) return -1;
  size_t i = at + key.size();
  while (i < output.size() && !(output[i] >= '0' && output[i] <= '9')) ++i;
  if (i == output.size()) return -1;
  return std::strtoll(output.c_str() + i, nullptr, 10);
}

}  // namespace testsupport
