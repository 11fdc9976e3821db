// Every step of a sound clone of the system disk failed in turn: each request of the drives (the
// drives' own and the volume layer's), each raw write and read of their media, each run of a tool
// and each diskpart command. Judged after the drives come back by what they hold: success only
// with a whole copy that boots alone, the source, a bystander drive and the user's autorun policy
// as they were; a failure leaves the source, the bystander and the policy as they were, automount
// as the user had it and no snapshot behind, and one before anything changed the target leaves the
// target as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DiskCloneMachines.h"
#include "StepFaultSweep.h"
#include "TestMachine.h"
#include "api/StorageApi.h"
#include "cmn/DiskCloneLayout.h"
#include "cmn/DiskCloneUtil.h"
#include "platform/win32.h"
#include "sim/Bcd.h"
#include "sim/Clock.h"
#include "sim/CommandFaults.h"
#include "sim/Hive.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/Shadows.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"
#include "sim/VolumeFiles.h"

using namespace diskclonetest;
using testsupport::ScopedMachine;
using testsupport::StepFault;

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t kDiskBytes = 80 * MiB;

// The smallest system disk that still takes every path of the clone: drive 0 holds 1 EFI FAT32
// 34 MiB (the fewest clusters FAT32 takes), 2 reserved 1 MiB (copied raw), 3 C: NTFS 24 MiB with the Windows tree and its hives (the
// cluster copy and the boot repair), 4 NTFS 4 MiB without a letter (the file copy, with a letter
// lent for it), 5 recovery NTFS 8 MiB. Drive 1: an empty target of the same size. Drive 2: a
// bystander with D:.
void tinySystemDisk(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kDiskBytes));
  b.withLayout(0, {{"EFI system partition", kEfiType, 2048, 69632},
                   {"Microsoft reserved partition", kMsrType, 71680, 2048},
                   {"Basic data partition", kBasicType, 73728, 49152},
                   {"Basic data partition", kBasicType, 122880, 8192},
                   {"Basic data partition", kRecoveryType, 131072, 16384}});
  for (auto& v : sim::presets::windowsVolumesWithRecovery(0)) {
    if (v.partitions[0].number == 4) v.partitions[0].number = 5;
    b.withVolume(std::move(v));
  }
  auto data = volumeOn(0, 4, "NTFS");
  data.label = "Data";
  data.files = {{"notes\\kept.txt", "kept by the copy"}};
  b.withVolume(data);
  b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), kDiskBytes));
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(2), 8 * MiB));
  b.withLayout(2, {{"Data", kBasicType, 2048, 0}});
  auto bystander = volumeOn(2, 1, "NTFS", {"D:\\"});
  bystander.files = {{"bystander.txt", "untouched"}};
  b.withVolume(bystander);
}

const wchar_t kPolicyKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
constexpr DWORD kUsersPolicy = 0x91;

std::optional<DWORD> machineDword(const wchar_t* path, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD v = 0, size = sizeof v, type = 0;
  const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return v;
}

void setMachineDword(const wchar_t* path, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

const wchar_t kMountMgr[] = L"SYSTEM\\CurrentControlSet\\Services\\mountmgr";

// A digest of every byte of a drive's image, read beside the layer (no fault reaches it).
uint64_t imageDigest(sim::Drive& d) {
  std::vector<uint64_t> words((1 << 20) / 8);
  uint64_t hash = 1469598103934665603ull;
  for (uint64_t at = 0; at < d.image().size(); at += 1 << 20) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 20, d.image().size() - at));
    EXPECT_TRUE(d.image().read(at, words.data(), n));
    for (size_t i = 0; i < n / 8; ++i) hash = (hash ^ words[i]) * 1099511628211ull;
  }
  return hash;
}

std::optional<sim::Volume> volumeAt(sim::Machine& m, uint32_t drive, uint64_t offset) {
  for (const auto& v : sim::listVolumes(m))
    if (!v.extents.empty() && v.extents[0].drive == drive && v.extents[0].offset == offset) return v;
  return std::nullopt;
}

using Files = std::map<std::string, std::string>;  // path below the root -> content

// Every file of a volume (NTFS or FAT), read from its image.
Files filesOf(sim::Machine& m, const sim::Volume& v, const std::filesystem::path& scratch, std::string* error) {
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  std::filesystem::create_directories(scratch, ec);
  Files files;
  if (!sim::extractVolume(sim::imageExtents(m, v), scratch, error)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(scratch)) {
    const std::string rel = std::filesystem::relative(e.path(), scratch).generic_string();
    if (e.is_directory()) {
      files[rel + "/"] = "";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    files[rel] = s.str();
  }
  std::filesystem::remove_all(scratch, ec);
  return files;
}

const char kSystemHive[] = "Windows/System32/config/SYSTEM";

// A digest of the first and the last MiB of a drive's image: its partition tables.
uint64_t tableDigest(sim::Drive& d) {
  std::vector<char> buf(MiB);
  uint64_t hash = 1469598103934665603ull;
  for (const uint64_t at : {uint64_t{0}, d.image().size() - MiB}) {
    EXPECT_TRUE(d.image().read(at, buf.data(), buf.size()));
    for (char c : buf) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return hash;
}

// What a drive holds as its user sees it: its partition tables, and each volume's letter and
// files. (Mounting a volume writes to its file system's journal: the bytes of the image move on.)
struct DriveTruth {
  uint64_t tables = 0;
  std::map<std::string, std::pair<char, Files>> volumes;  // by volume GUID
};

// How `now` differs from `before`; empty when it does not.
std::string changes(const DriveTruth& before, const DriveTruth& now) {
  if (before.tables != now.tables) return "its partition tables changed";
  for (const auto& [guid, volume] : before.volumes) {
    const auto it = now.volumes.find(guid);
    if (it == now.volumes.end()) return "volume " + guid + " is gone";
    if (it->second.first != volume.first)
      return "volume " + guid + " is at " + std::string(1, it->second.first ? it->second.first : '-') +
             " instead of " + std::string(1, volume.first ? volume.first : '-');
    for (const auto& [path, content] : volume.second) {
      const auto f = it->second.second.find(path);
      if (f == it->second.second.end()) return guid + ": " + path + " is gone";
      if (f->second != content) return guid + ": " + path + " changed";
    }
    for (const auto& [path, content] : it->second.second)
      if (!volume.second.count(path)) return guid + ": " + path + " appeared";
  }
  if (now.volumes.size() != before.volumes.size()) return "a volume appeared";
  return {};
}

DriveTruth driveTruth(ScopedMachine& m, uint32_t drive) {
  DriveTruth t;
  t.tables = tableDigest(*m->drive(drive));
  for (const auto& v : sim::listVolumes(*m)) {
    if (v.extents.empty() || v.extents[0].drive != drive) continue;
    std::string error;
    Files files = filesOf(*m, v, m.dir() / "files", &error);
    // The running user's profile takes the temporary files and logs of whatever runs meanwhile.
    for (auto it = files.begin(); it != files.end();)
      it = it->first.rfind("Users/User/AppData/", 0) == 0 ? files.erase(it) : std::next(it);
    t.volumes[v.guid] = {static_cast<char>(v.letter()), std::move(files)};
    EXPECT_FALSE(t.volumes[v.guid].second.empty()) << v.guid << ": " << error;
  }
  return t;
}

// What the source holds before the clone: as its user sees it, its partitions and every file of
// its copied volumes, by position of the partition.
struct SourceTruth {
  DriveTruth drive;
  std::vector<DiskCloneUtil::sDcPartInfo> partitions;
  std::map<size_t, Files> files;
};

SourceTruth sourceTruth(ScopedMachine& m) {
  SourceTruth t;
  t.drive = driveTruth(m, 0);
  DiskCloneUtil::sDcDriveInfo source;
  EXPECT_EQ(DiskCloneUtil::GetDriveInfo(0, source), StorageApi::OK);
  t.partitions = source.partitions;
  for (size_t i : {size_t{2}, size_t{3}, size_t{4}}) {
    const auto v = volumeAt(*m, 0, source.partitions.at(i).start);
    EXPECT_TRUE(v) << i;
    std::string error;
    if (v) t.files[i] = filesOf(*m, *v, m.dir() / "files", &error);
  }
  return t;
}

// Why the target is not a whole copy of the source that boots alone; empty when it is.
std::string notAWholeCopy(ScopedMachine& m, const SourceTruth& source) {
  DiskCloneUtil::sDcDriveInfo copy;
  if (DiskCloneUtil::GetDriveInfo(1, copy) != StorageApi::OK) return "the copy's layout cannot be read";
  if (copy.partitions.size() != source.partitions.size())
    return "the copy has " + std::to_string(copy.partitions.size()) + " partitions";
  for (size_t i = 0; i < copy.partitions.size(); ++i)
    if (copy.partitions[i].ptype != source.partitions[i].ptype ||
        copy.partitions[i].psize != source.partitions[i].psize)
      return "partition " + std::to_string(i + 1) + " of the copy is not the source's";
  std::string windowsGuid;
  for (const auto& [i, files] : source.files) {
    const auto v = volumeAt(*m, 1, copy.partitions[i].start);
    if (!v) return "no volume on partition " + std::to_string(i + 1) + " of the copy";
    std::string error;
    Files copied = filesOf(*m, *v, m.dir() / "files", &error);
    if (copied.empty()) return "the volume of partition " + std::to_string(i + 1) + " cannot be read: " + error;
    if (i == 2) {
      windowsGuid = v->guid;
      const auto hive = m.dir() / "copy.SYSTEM";
      std::ofstream(hive, std::ios::binary) << copied[kSystemHive];
      sim::HiveKey system;
      if (!sim::readHive(hive, system)) return "the copy's SYSTEM hive cannot be read";
      const auto* mounted = system.find("MountedDevices");
      if (mounted && !mounted->values.empty()) return "the copy's hive maps the source's partitions";
      copied.erase(kSystemHive);
    }
    Files expected = files;
    if (i == 2) expected.erase(kSystemHive);
    for (const auto& [path, content] : expected) {
      const auto it = copied.find(path);
      if (it == copied.end()) return "the copy lacks " + path;
      if (it->second != content) return "the copy's " + path + " differs";
    }
  }
  // The copy's EFI system partition starts the copy's Windows.
  const auto efi = volumeAt(*m, 1, copy.partitions[0].start);
  if (!efi) return "the copy has no EFI system volume";
  const auto store = m.dir() / "copy.bcd";
  std::string error;
  if (!sim::copyFileFromVolume(sim::imageExtents(*m, *efi), "EFI\\Microsoft\\Boot\\BCD", store, &error))
    return "the copy has no boot store: " + error;
  sim::HiveKey bcd;
  if (!sim::readHive(store, bcd)) return "the copy's boot store cannot be read";
  const auto* manager = bcd.find(std::string("Objects\\") + sim::bcd::kBootManager + "\\Elements\\23000003");
  const auto* loaderId = manager ? manager->value("Element") : nullptr;
  if (!loaderId) return "the copy's boot manager names no loader";
  const auto* device = bcd.find("Objects\\" + sim::hiveTextOf(loaderId->data) + "\\Elements\\11000001");
  const auto* element = device ? device->value("Element") : nullptr;
  if (!element || sim::bcd::deviceVolume(element->data) != windowsGuid)
    return "the copy's loader does not start the copy's Windows";
  return {};
}

struct CloneResult {
  StorageApi::eRetCode result = StorageApi::OK;
  uint64_t step = 0;
  std::string failure;
};

CloneResult cloneSystemDisk(const Ranges& ranges) {
  StorageApi::sProgress p;
  char letter = '?';
  CloneResult r;
  testing::internal::CaptureStdout();
  {
    sim::VirtualTimeScope time;
    r.result = StorageApi::CloneDrive("\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive0", ranges, true, letter, &p);
  }
  testing::internal::GetCapturedStdout();
  r.step = p.step;
  r.failure = p.failureText();
  return r;
}

// The machine as the user has it before a clone: automount off, an autorun policy of their own.
void userSettings(ScopedMachine& m) {
  setMachineDword(kMountMgr, L"NoAutoMount", 1);
  setMachineDword(kPolicyKeyPath, L"NoDriveTypeAutoRun", kUsersPolicy);
  sim::StandInJournal::clear(m->stateDir());
  m->log().clear();
}

// A tool run of the sound clone, and the runs of that tool before it whose arguments its fault
// also fits (they pass by untouched).
struct ToolRun {
  std::string tool;
  std::vector<std::string> args;
  int earlier = 0;
  std::string text() const {
    std::string s = tool;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

bool startsWithWords(const std::vector<std::string>& line, const std::vector<std::string>& prefix) {
  if (prefix.size() > line.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i].size() != line[i].size()) return false;
    for (size_t c = 0; c < prefix[i].size(); ++c)
      if (std::tolower(static_cast<unsigned char>(prefix[i][c])) !=
          std::tolower(static_cast<unsigned char>(line[i][c])))
        return false;
  }
  return true;
}

std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<ToolRun> toolRuns(const std::vector<sim::StandInRun>& journal) {
  std::vector<ToolRun> out;
  for (size_t i = 0; i < journal.size(); ++i) {
    ToolRun r{journal[i].tool, journal[i].args, 0};
    for (size_t j = 0; j < i; ++j)
      if (journal[j].tool == r.tool && startsWithWords(journal[j].args, r.args)) ++r.earlier;
    out.push_back(std::move(r));
  }
  return out;
}

// Each command of each diskpart script, with the commands before it that start with it.
std::vector<ToolRun> diskpartCommands(const std::vector<sim::StandInRun>& journal) {
  std::vector<std::vector<std::string>> lines;
  for (const auto& run : journal) {
    if (run.tool != "diskpart") continue;
    std::istringstream in(run.script.empty() ? run.input : run.script);
    for (std::string line; std::getline(in, line);)
      if (!wordsOf(line).empty()) lines.push_back(wordsOf(line));
  }
  std::vector<ToolRun> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    ToolRun r{"diskpart", lines[i], 0};
    for (size_t j = 0; j < i; ++j)
      if (startsWithWords(lines[j], r.args)) ++r.earlier;
    out.push_back(std::move(r));
  }
  return out;
}

enum class Swept { Requests, RawWrites, RawReads, ToolRuns, DiskpartCommands };

struct SweepCase {
  const char* name;
  Swept what;
  size_t part;   // this case takes every `parts`-th swept step from `part` on
  size_t parts;
};

// The sound clone of the tiny machine, once a process: its steps, its tool runs and what the
// drives held before it.
struct SoundClone {
  std::vector<testsupport::SweptStep> steps;
  std::vector<sim::StandInRun> journal;
  Ranges ranges;
  SourceTruth source;
  uint64_t target = 0;
  DriveTruth bystander;
  // The first step made once the target had changed (its tables): the tools change it too, and
  // their writes are no step of the drives' logs.
  size_t firstAfterTargetChange = 0;
  double seconds = 0;
};

const std::vector<uint32_t> kDrives = {0, 1, 2};

const SoundClone& soundClone() {
  static const SoundClone sound = [] {
    SoundClone s;
    const auto started = std::chrono::steady_clock::now();
    ScopedMachine m("tinySystemDisk", tinySystemDisk);
    DiskCloneUtil::sDcDriveInfo source;
    EXPECT_EQ(DiskCloneUtil::GetDriveInfo(0, source), StorageApi::OK);
    for (const auto& p : source.partitions) s.ranges.push_back({p.start, p.psize});
    s.source = sourceTruth(m);
    s.target = imageDigest(*m->drive(1));
    s.bystander = driveTruth(m, 2);
    userSettings(m);
    CloneResult r;
    {
      const uint64_t tables = tableDigest(*m->drive(1));
      std::mutex mutex;
      bool changed = false;
      testsupport::RequestWatch watch(*m, kDrives, [&](const sim::CommandRecord& record) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!changed && tableDigest(*m->drive(1)) != tables) {
          changed = true;
          s.firstAfterTargetChange = s.steps.size();
        }
        s.steps.push_back(testsupport::sweptStep(record));
      });
      r = cloneSystemDisk(s.ranges);
    }
    s.journal = sim::StandInJournal::runs(m->stateDir());
    EXPECT_EQ(r.result, StorageApi::OK) << r.failure;
    EXPECT_EQ(r.step, 99u);
    EXPECT_EQ(notAWholeCopy(m, s.source), "");
    EXPECT_EQ(changes(s.source.drive, driveTruth(m, 0)), "");
    EXPECT_EQ(changes(s.bystander, driveTruth(m, 2)), "");
    EXPECT_EQ(machineDword(kPolicyKeyPath, L"NoDriveTypeAutoRun"), std::optional<DWORD>(kUsersPolicy));
    s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return s;
  }();
  return sound;
}

bool isRequest(const testsupport::SweptStep& s) {
  return s.kind == testsupport::StepKind::Control || s.kind == testsupport::StepKind::VolumeOpen ||
         s.kind == testsupport::StepKind::Volume;
}

// Every how many steps of its kind a sweep fails one: every one with QSTEN2_SWEEP_EVERY=1 (or
// the stride it names), else about two a case, the cases of a kind taking turns. A clone of the
// tiny disk makes some 80 tool runs: measured with the sanitizers, 25 s on an idle machine, 70 s
// under a load of 30 and 390 s under 60; every step of the sound run (about 340 runs) is some
// hours of a core even when idle.
constexpr size_t kRunsPerCase = 2;
size_t sweepStride(size_t count, size_t parts) {
  if (const char* every = std::getenv("QSTEN2_SWEEP_EVERY")) {
    const long n = std::strtol(every, nullptr, 10);
    if (n > 0) return static_cast<size_t>(n);
  }
  size_t step = std::max<size_t>(1, count / (parts * kRunsPerCase));
  const auto prime = [](size_t n) {
    for (size_t d = 2; d * d <= n; ++d)
      if (n % d == 0) return false;
    return n > 1;
  };
  if (step > 1)
    while (!prime(step)) ++step;
  return step;
}

class DiskCloneSweep : public testing::TestWithParam<SweepCase> {};

}  // namespace

TEST(DiskCloneSweepFixture, TheTinySystemDiskClonesWholeAndBootsItsCopy) {
  const SoundClone& s = soundClone();
  size_t requests = 0, writes = 0, reads = 0;
  for (const auto& step : s.steps) {
    requests += isRequest(step);
    writes += step.kind == testsupport::StepKind::RawWrite;
    reads += step.kind == testsupport::StepKind::RawRead;
  }
  std::printf("[ sweep    ] sound clone: %zu steps (%zu requests, %zu raw writes, %zu raw reads), %zu tool runs, "
              "%zu diskpart commands, %.1f s\n",
              s.steps.size(), requests, writes, reads, s.journal.size(), diskpartCommands(s.journal).size(),
              s.seconds);
  EXPECT_GT(writes, 0u);
  EXPECT_GT(reads, 0u);
  EXPECT_GT(s.firstAfterTargetChange, 0u);
}

TEST_P(DiskCloneSweep, EachStepFailedInTurnLeavesSuccessOnlyWithAWholeCopyAndTheUsersMachineAsItWas) {
  const SweepCase& c = GetParam();
  const SoundClone& sound = soundClone();
  ASSERT_FALSE(HasFailure());
  const auto started = std::chrono::steady_clock::now();
  const bool sampled = std::getenv("QSTEN2_SWEEP_EVERY") == nullptr;
  size_t runs = 0, successes = 0, swept = 0;

  // One faulted run: `arm` sets the fault up on a fresh machine, the clone runs, the drives come
  // back, and the outcome is judged.
  auto faulted = [&](const std::string& what, bool beforeTargetWrite,
                     const std::function<std::unique_ptr<testsupport::StepArm>(ScopedMachine&)>& arm) {
    ScopedMachine m("tinySystemDisk", tinySystemDisk);
    userSettings(m);
    CloneResult r;
    {
      const auto armed = arm(m);
      r = cloneSystemDisk(sound.ranges);
    }  // the drives come back
    sim::clearStandInFaults(m->stateDir());
    sim::clearCommandFaults(m->stateDir());
    ++runs;
    successes += r.result == StorageApi::OK;
    const std::string where = what + ": result " + std::to_string(r.result) + ", step " + std::to_string(r.step) +
                              ", \"" + r.failure + "\"";
    if (r.result == StorageApi::OK) {
      EXPECT_EQ(r.step, 99u) << where;
      EXPECT_EQ(notAWholeCopy(m, sound.source), "") << where << ": success without a whole copy";
      EXPECT_EQ(machineDword(kMountMgr, L"NoAutoMount"), std::optional<DWORD>(0)) << where;
    } else {
      EXPECT_NE(r.step, 99u) << where;
      EXPECT_FALSE(r.failure.empty()) << where;
      EXPECT_EQ(machineDword(kMountMgr, L"NoAutoMount"), std::optional<DWORD>(1))
          << where << ": automount not put back";
      if (beforeTargetWrite) {
        EXPECT_EQ(imageDigest(*m->drive(1)), sound.target) << where << ": a refusal changed the target";
      }
    }
    EXPECT_EQ(changes(sound.source.drive, driveTruth(m, 0)), "") << where << ": the source changed";
    EXPECT_EQ(changes(sound.bystander, driveTruth(m, 2)), "") << where << ": the bystander changed";
    EXPECT_EQ(machineDword(kPolicyKeyPath, L"NoDriveTypeAutoRun"), std::optional<DWORD>(kUsersPolicy))
        << where << ": the user's autorun policy changed";
    EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty()) << where << ": a snapshot was left";
  };

  const std::vector<StepFault> ways = {StepFault::Refused, StepFault::Short, StepFault::Failed, StepFault::Gone};
  using Kind = sim::StandInFault::Kind;
  if (c.what == Swept::ToolRuns || c.what == Swept::DiskpartCommands) {
    const std::vector<ToolRun> all =
        c.what == Swept::ToolRuns ? toolRuns(sound.journal) : diskpartCommands(sound.journal);
    const std::vector<Kind> kinds = {Kind::Crash, Kind::NoStart, Kind::ExitCode, Kind::FailAfterWork};
    const size_t stride = sweepStride(all.size(), c.parts);
    for (size_t k = c.part * stride; k < all.size() && !HasFailure(); k += stride * c.parts) {
      ++swept;
      const ToolRun& run = all[k];
      if (c.what == Swept::DiskpartCommands) {
        sim::CommandFault fault{"diskpart", "", sim::CommandFault::Kind::Fail, 1, 0, run.earlier};
        for (size_t w = 0; w < run.args.size(); ++w) fault.command += (w ? " " : "") + run.args[w];
        faulted("diskpart command " + std::to_string(k) + " (" + fault.command + ") fails", false,
                [&](ScopedMachine& m) {
                  sim::addCommandFault(m->stateDir(), fault);
                  return std::unique_ptr<testsupport::StepArm>();
                });
        continue;
      }
      std::vector<Kind> tried = kinds;
      if (sampled) tried = {kinds[k / stride % kinds.size()]};
      for (const Kind kind : tried) {
        sim::StandInFault fault{run.tool, kind, 1, ERROR_FILE_NOT_FOUND, 1, run.args};
        fault.skip = run.earlier;
        faulted("tool run " + std::to_string(k) + " (" + run.text() + ") fault " +
                    std::to_string(static_cast<int>(kind)),
                false, [&](ScopedMachine& m) {
                  sim::addStandInFault(m->stateDir(), fault);
                  return std::unique_ptr<testsupport::StepArm>();
                });
      }
    }
  } else {
    std::vector<size_t> picked;
    for (size_t k = 0; k < sound.steps.size(); ++k) {
      const auto& step = sound.steps[k];
      const bool fits = c.what == Swept::Requests    ? isRequest(step)
                        : c.what == Swept::RawWrites ? step.kind == testsupport::StepKind::RawWrite
                                                     : step.kind == testsupport::StepKind::RawRead;
      if (fits) picked.push_back(k);
    }
    const size_t stride = sweepStride(picked.size(), c.parts);
    for (size_t i = c.part * stride; i < picked.size() && !HasFailure(); i += stride * c.parts) {
      const size_t k = picked[i];
      ++swept;
      for (StepFault way : testsupport::stepWays(i / stride, sound.steps[k], ways, sampled))
        faulted("step " + std::to_string(k) + " (" + sound.steps[k].text() + ") " + testsupport::stepFaultName(way),
                k < sound.firstAfterTargetChange, [&](ScopedMachine& m) {
                  return std::make_unique<testsupport::StepArm>(*m, kDrives, sound.steps, k, way);
                });
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ sweep    ] clone, %s: %zu steps of %zu swept, %zu faulted runs, %zu answered success, %lld s\n",
              c.name, swept, sound.steps.size(), runs, successes, static_cast<long long>(seconds));
  EXPECT_GT(runs, 0u);
}

// Each case about two faulted runs and the sound one: a few minutes under load.
std::vector<SweepCase> sweepCases() {
  std::vector<SweepCase> out;
  const struct {
    const char* name;
    Swept what;
    size_t parts;
  } kinds[] = {{"requests", Swept::Requests, 2},
               {"raw_writes", Swept::RawWrites, 1},
               {"raw_reads", Swept::RawReads, 1},
               {"tool_runs", Swept::ToolRuns, 2},
               {"diskpart_commands", Swept::DiskpartCommands, 2}};
  for (const auto& k : kinds)
    for (size_t part = 0; part < k.parts; ++part) out.push_back({k.name, k.what, part, k.parts});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, DiskCloneSweep, testing::ValuesIn(sweepCases()),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                           return std::string(info.param.name) + "_" + std::to_string(info.param.part);
                         });
