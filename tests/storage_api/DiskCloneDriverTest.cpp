// The clone driver on the simulated machine: the drive names, the automount switch and its
// restoration, the step codes and texts of the early steps, and a cancel that leaves the target as
// it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DiskCloneMachines.h"
#include "RunProgram.h"
#include "StepFaultSweep.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "api/StorageApi.h"
#include "cmn/DiskCloneBoot.h"
#include "cmn/DiskCloneLayout.h"
#include "cmn/DiskCloneLetters.h"
#include "sim/Desktop.h"
#include "cmn/DiskCloneUtil.h"
#include "platform/win32.h"
#include "sim/Bcd.h"
#include "sim/Clock.h"
#include "sim/CommandFaults.h"
#include "sim/Fault.h"
#include "sim/Hive.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/Shadows.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"
#include "sim/VolumeFiles.h"
#include "sim/VolumeRequests.h"

using namespace diskclonetest;
using testsupport::ScopedMachine;

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Escaped for C++: the string is \\.\PhysicalDrive0. The tests below that pass kSource and kTarget
// clone drive 0 onto drive 1, and the clone finds both numbers by parsing these names.
const char kSource[] = "\\\\.\\PhysicalDrive0";
const char kTarget[] = "\\\\.\\PhysicalDrive1";

// EFI, reserved and C: of drive 0, each as large on the target as on the source.
const Ranges kRanges = {{2048 * 512, 100 * MiB}, {206848 * 512, 16 * MiB}, {239616 * 512, 128 * MiB}};

// The mount manager's NoAutoMount, -1 when absent.
int noAutoMount() {
  // A missing key, a missing value and a failed read all come back as -1, so a caller cannot tell
  // them apart. The value's type is read but not checked.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mountmgr", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return -1;
  DWORD v = 0, size = sizeof v, type = 0;
  const LSTATUS rc = RegQueryValueExW(key, L"NoAutoMount", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? static_cast<int>(v) : -1;
}

// A negative value removes NoAutoMount, the counterpart of the -1 that noAutoMount returns, so 1,
// 0 and -1 can be set and read back alike. The ASSERT inside leaves this helper only; the calling
// test goes on after a failure here.
void setNoAutoMount(int value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mountmgr", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value < 0) {
    RegDeleteValueW(key, L"NoAutoMount");
  } else {
    const DWORD v = static_cast<DWORD>(value);
    RegSetValueExW(key, L"NoAutoMount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  RegCloseKey(key);
}

// A digest of every byte of a drive, read through the layer.
uint64_t driveDigest(uint32_t number) {
  // The hash mixes in each byte by xor and then multiplies, so both the value and the position of
  // a byte change the result. Two digests of one drive can be compared with each other, but the
  // number has no meaning outside this program. A drive that cannot be opened gives 0.
  const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  std::vector<char> buf(1 << 20);
  uint64_t hash = 1469598103934665603ull;
  DWORD got = 0;
  // Reading goes on in pieces of 1 MiB until a read fails or returns no bytes, which is how the
  // end of the drive shows. Only the first `got` bytes of the buffer are hashed, so a short last
  // piece does not mix in bytes of the piece before.
  while (ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) && got > 0)
    for (DWORD i = 0; i < got; ++i) hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  CloseHandle(h);
  return hash;
}

// What one call of clone left behind, copied out of the progress record because that record is a
// local of clone and is gone when it returns.
struct Outcome {
  StorageApi::eRetCode result;
  uint64_t step;
  std::string failure;
  std::string out;
  char letter;
};

Outcome clone(const std::string& target, const std::string& source, const Ranges& ranges, bool cancel = false) {
  StorageApi::sProgress p;
  // The record starts with a stale text on purpose. A clone that fails without writing its own
  // text, or that does not reset the record, would show this one and miss the expected failure in
  // the tests.
  p.setFailureText("left from before");
  Outcome o;
  // '?' is not a drive letter. A caller that still finds it afterwards knows that the clone handed
  // out no letter.
  o.letter = '?';
  if (cancel) p.cancel = 1;
  testing::internal::CaptureStdout();
  {
    // The virtual time covers the clone alone; the scope ends before the output and the record are
    // read.
    sim::VirtualTimeScope time;
    o.result = DiskCloneUtil::HandleCloneDrive_ShadowCopy(target, source, ranges, true, o.letter, &p);
  }
  o.out = testing::internal::GetCapturedStdout();
  o.step = p.step;
  o.failure = p.failureText();
  return o;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// The number is the first run of digits in the name. "Disk12abc3" gives 12, because reading stops
// at the 'a' and the 3 is not joined on. That name is valid, so the clone gets as far as the
// read-only script for disk 12, which is not connected. The other two names hold no digit and end
// with INVALID_ARG before such a script is run.
TEST(DiskCloneDriver, DriveNamesGiveTheirFirstNumberAndANameWithoutOneTouchesNothing) {
  ScopedMachine m(systemDiskAndTarget);
  const uint64_t before = driveDigest(1);
  const struct {
    const char* target;
    const char* source;
    StorageApi::eRetCode result;
    const char* failure;
    const char* selected;  // the disk the read-only script selects, empty for none
  } cases[] = {
      {"\\\\.\\PhysicalDriveX", kSource, StorageApi::INVALID_ARG, "Invalid target drive index", ""},
      {kTarget, "\\\\.\\PhysicalDrive", StorageApi::INVALID_ARG, "Invalid source drive index", ""},
      {"Disk12abc3", kSource, static_cast<StorageApi::eRetCode>(2),
       "Failed to clear readonly: the destination drive is no longer connected", "select disk 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + std::string(" / ") + c.source);
    // The journal is emptied for each case, since the machine is shared by all three. Otherwise a
    // script from an earlier case could be taken for one of this case.
    sim::StandInJournal::clear(m->stateDir());
    const Outcome o = clone(c.target, c.source, kRanges);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.failure, c.failure);
    EXPECT_EQ(o.step, 0u);
    // This line is expected only when the clone has entered its numbered steps. Refusals that come
    // before them leave step 0 and print nothing of the kind.
    EXPECT_FALSE(contains(o.out, "Clone Final Step")) << o.out;
    std::string readOnlyScript;
    // When several scripts match, the last one is kept. With no match the text stays empty, which
    // is what the cases without a disk expect.
    for (const auto& run : sim::StandInJournal::runs(m->stateDir(), "diskpart"))
      if (contains(run.script, "attributes disk clear readonly")) readOnlyScript = run.script;
    // The newline after the number matters: without it "select disk 12" would also be found in a
    // script that selects disk 123.
    if (*c.selected)
      EXPECT_TRUE(contains(readOnlyScript, std::string(c.selected) + "\n")) << readOnlyScript;
    else
      EXPECT_EQ(readOnlyScript, "");
  }
  // One comparison after the loop covers all the cases, because none of them may write to the
  // target.
  EXPECT_EQ(driveDigest(1), before);
}

// The automount values show the rule: 1 goes back to 1, while an absent value ends as 0. Absent
// does not count as off, so the clone has nothing to restore and the 0 that switching automount on
// wrote remains. In the range cases the first start of 3 MiB meets no partition, and the second
// start, 2048 * 512 = 1 MiB, is that of the EFI partition, but 50 MiB is less than its 100 MiB.
TEST(DiskCloneDriver, EarlyStepsLeaveTheirCodeAndTextAndAutomountGoesBackOffOnlyWhenItWasOff) {
  const struct {
    const char* name;
    Ranges ranges;
    const char* source;
    int noAutoMountBefore;
    uint64_t step;
    StorageApi::eRetCode result;
    const char* failure;
    int noAutoMountAfter;
  } cases[] = {
      {"source absent, automount was off", kRanges, "\\\\.\\PhysicalDrive7", 1, 10, StorageApi::INVALID_ARG,
       "Failed to get source drive information ", 1},
      {"source absent, automount value absent", kRanges, "\\\\.\\PhysicalDrive7", -1, 10, StorageApi::INVALID_ARG,
       "Failed to get source drive information ", 0},
      {"no partition at a range's start",
       {{3 * MiB, 100 * MiB}},
       kSource,
       1,
       11,
       StorageApi::NOT_FOUND,
       "Failed to fillter partition",
       1},
      {"a copy smaller than its partition",
       {{2048 * 512, 50 * MiB}},
       kSource,
       0,
       11,
       StorageApi::NOT_FOUND,
       "Failed to fillter partition",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, because the clone may leave a different automount value from
    // the one it found.
    ScopedMachine m("systemDiskAndTarget", systemDiskAndTarget);
    setNoAutoMount(c.noAutoMountBefore);
    const uint64_t before = driveDigest(1);
    const Outcome o = clone(kTarget, c.source, c.ranges);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.step, c.step);
    // rfind with position 0 looks for the text at the very start, so this is a prefix test. The
    // clone may add details after the fixed text, such as an error code and the drive that is
    // gone.
    EXPECT_EQ(o.failure.rfind(c.failure, 0), 0u) << o.failure;
    EXPECT_TRUE(contains(o.out, "Clone Final Step:" + std::to_string(c.step) + "- ErrorCode:")) << o.out;
    EXPECT_EQ(noAutoMount(), c.noAutoMountAfter);
    EXPECT_EQ(driveDigest(1), before);
  }
}

// The same fault on diskpart's automount command is armed in both halves. With automount off the
// clone needs the command and must stop there; with automount already on it must get past this
// point and fail for another reason.
TEST(DiskCloneDriver, AutomountThatCannotBeSwitchedOnStopsTheCloneAtOnce) {
  ScopedMachine m(systemDiskAndTarget);
  setNoAutoMount(1);
  sim::addCommandFault(m->stateDir(), {"diskpart", "automount", sim::CommandFault::Kind::Fail, -1});
  const Outcome o = clone(kTarget, kSource, kRanges);
  EXPECT_EQ(o.result, static_cast<StorageApi::eRetCode>(1));
  EXPECT_EQ(o.failure, "Failed to enable automount");
  EXPECT_EQ(o.step, 0u);
  EXPECT_FALSE(contains(o.out, "Clone Final Step")) << o.out;
  // Automount already on: nothing to switch.
  sim::clearCommandFaults(m->stateDir());
  // Drive 7 does not exist, so the second clone also ends early. The test is only that its failure
  // is not the automount one, which shows that the failing command was not needed.
  setNoAutoMount(0);
  sim::addCommandFault(m->stateDir(), {"diskpart", "automount", sim::CommandFault::Kind::Fail, -1});
  EXPECT_NE(clone(kTarget, "\\\\.\\PhysicalDrive7", kRanges).failure, "Failed to enable automount");
}

// Automount switched on for the clone is put back after a failure only as it was read: when the
// setting cannot be read, the clone stops before it changes anything.
TEST(DiskCloneDriver, AnAutomountSettingThatCannotBeReadStopsTheCloneBeforeAnythingChanges) {
  // All three starting states are covered, because a setting that cannot be read could be any of
  // them and the clone must not guess which one to put back.
  for (const int before : {1, 0, -1}) {
    SCOPED_TRACE(before);
    ScopedMachine m(systemDiskAndTarget);
    setNoAutoMount(before);
    sim::StandInJournal::clear(m->stateDir());
    const uint64_t target = driveDigest(1);
    sim::modifyDesktop(m->stateDir(), [](sim::Desktop& d) {
      d.registryReadDenied = {"HKLM\\SYSTEM\\CurrentControlSet\\Services\\mountmgr"};
    });
    const Outcome o = clone(kTarget, kSource, kRanges);
    // The denial is lifted before the checks, since noAutoMount reads the same key and would
    // otherwise answer -1 whatever the value is.
    sim::modifyDesktop(m->stateDir(), [](sim::Desktop& d) { d.registryReadDenied.clear(); });
    EXPECT_EQ(o.result, static_cast<StorageApi::eRetCode>(1));
    EXPECT_EQ(o.failure, "Failed to read the automount setting");
    EXPECT_EQ(o.step, 0u);
    // No diskpart run at all means that automount was not even switched on. Reading the setting
    // has to come before changing it, as nothing could be restored otherwise.
    EXPECT_TRUE(sim::StandInJournal::runs(m->stateDir(), "diskpart").empty());
    EXPECT_EQ(driveDigest(1), target);
    EXPECT_EQ(noAutoMount(), before);
  }
}

// Unlike a refusal at the start, a cancel at this point has entered the steps: the final line is
// printed with step 0, and automount, which was switched on for the clone, must be back at 1.
TEST(DiskCloneDriver, ACancelBeforeTheWipeLeavesTheTargetAsItWas) {
  ScopedMachine m(systemDiskAndTarget);
  setNoAutoMount(1);
  const uint64_t before = driveDigest(1);
  // The source's layout answers late, so that the cancel surely comes while the source is read.
  sim::Fault late;
  late.kind = sim::Fault::Kind::Delay;
  late.ioctl = IOCTL_DISK_GET_DRIVE_LAYOUT_EX;
  late.delayMs = 5000;
  late.remaining = 1;
  // The fault sits on drive 0, the source, and is good for one request. Later layout queries,
  // those of the checks included, are answered without the delay.
  m->drive(0)->faults().add(late);
  StorageApi::sProgress p;
  char letter = '?';
  StorageApi::eRetCode result = StorageApi::OK;
  testing::internal::CaptureStdout();
  // The clone runs on a thread of its own so that this one can set the cancel meanwhile. It works
  // on locals of this test by reference; result, letter and the captured output may be read only
  // after the join.
  std::thread run(
      [&] { result = DiskCloneUtil::HandleCloneDrive_ShadowCopy(kTarget, kSource, kRanges, true, letter, &p); });
  // The record is reset when the clone starts: the cancel comes after that.
  ASSERT_TRUE(testsupport::eventually([&] { return p.state.load() == 1; }));
  // Setting it before the start would be lost with the reset of the record, which is why the wait
  // for state 1 comes first.
  p.cancel = 1;
  run.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, StorageApi::ABORTED);
  EXPECT_EQ(p.step.load(), 0u);
  EXPECT_TRUE(contains(out, "Clone Final Step:0- ErrorCode:")) << out;
  EXPECT_EQ(driveDigest(1), before);
  EXPECT_EQ(noAutoMount(), 1);
  EXPECT_EQ(letter, '?');
}

namespace {

// 2 GiB, or 4194304 sectors of 512 bytes. Both drives get this size, so every source partition can
// keep its size on the target.
constexpr uint64_t kSystemBytes = 2048ull << 20;

// Drive 0: the running Windows as setup leaves it (EFI FAT32, reserved, C: with the Windows tree
// and hives, the recovery partition with its image). Drive 1: an empty target of the same size.
void systemDiskAndEmptyTarget(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kSystemBytes));
  b.withLayout(0, sim::presets::windowsGptLayout(kSystemBytes / 512));
  for (auto& v : sim::presets::windowsVolumesWithRecovery(0)) b.withVolume(std::move(v));
  b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), kSystemBytes));
}

// Every partition of the source, each as large on the target.
Ranges wholeSource(uint32_t drive = 0) {
  // The ranges come from GetDriveInfo, in bytes, so the source must still be connected when this
  // is called. Tests that unplug it take the ranges first. A function that returns a value cannot
  // use ASSERT, so a failed query is reported and the ranges stay empty.
  DiskCloneUtil::sDcDriveInfo source;
  EXPECT_EQ(DiskCloneUtil::GetDriveInfo(drive, source), StorageApi::OK);
  Ranges ranges;
  for (const auto& p : source.partitions) ranges.push_back({p.start, p.psize});
  return ranges;
}

std::string sgdisk(ScopedMachine& m, uint32_t drive) {
  // sgdisk reads the drive's image file directly, so the table is judged by a program that shares
  // no code with the clone.
  return testsupport::runCommand("sgdisk -p " + m->drive(drive)->image().path().string());
}

std::optional<sim::Volume> volumeAt(sim::Machine& m, uint32_t drive, uint64_t offset) {
  // Only the first extent of a volume is compared, and the offset is in bytes from the start of
  // the drive. A volume without extents is skipped, because extents[0] would not exist.
  for (const auto& v : sim::listVolumes(m))
    if (!v.extents.empty() && v.extents[0].drive == drive && v.extents[0].offset == offset) return v;
  return std::nullopt;
}

std::string ntfscat(ScopedMachine& m, const sim::Volume& v, const std::string& file, const char* name) {
  // The volume is first copied out into an image file in the machine's directory, which ntfscat
  // can open as a file system of its own. The caller picks the file's name, so that images of
  // different volumes can lie side by side.
  const auto img = testsupport::extractVolume(*m, v, m.dir() / name);
  return testsupport::runCommand("ntfscat " + img.string() + " " + file);
}

std::string hivexsh(const std::filesystem::path& hive, const std::string& script) {
  const auto file = hive.string() + ".hivexsh";
  // The stream is a temporary and is closed at the end of this statement. That puts the whole
  // script on disk before hivexsh opens it; a named stream would need an explicit close first.
  std::ofstream(file) << script;
  return testsupport::runCommand("hivexsh -f " + file + " " + hive.string());
}

// The defaults are what the clone has not yet changed: a letter still '?' afterwards means that
// none was handed out.
struct CloneRun {
  StorageApi::eRetCode result = StorageApi::OK;
  uint64_t step = 0;
  std::string failure;
  std::string out;
  char letter = '?';
};

// The clone of every partition of drive `source` onto drive `target`, in real time; `whileRunning`
// sees the record on this thread.
CloneRun cloneDrives(uint32_t target, uint32_t source,
                     const std::function<void(StorageApi::sProgress&)>& whileRunning = {}) {
  // The ranges are read before the thread starts, so they describe the source as it was before the
  // clone touched anything.
  const Ranges ranges = wholeSource(source);
  StorageApi::sProgress p;
  CloneRun r;
  testing::internal::CaptureStdout();
  std::thread run([&] {
    r.result = DiskCloneUtil::HandleCloneDrive_ShadowCopy("\\\\.\\PhysicalDrive" + std::to_string(target),
                                                          "\\\\.\\PhysicalDrive" + std::to_string(source), ranges, true,
                                                          r.letter, &p);
  });
  // The callback runs on the test's thread while the clone works, so it can wait for a phase and
  // then cancel or change the machine. An ASSERT in it leaves only the callback; the join below
  // still follows, which is needed because the thread uses p, ranges and r of this function.
  if (whileRunning) whileRunning(p);
  run.join();
  r.out = testing::internal::GetCapturedStdout();
  r.step = p.step;
  r.failure = p.failureText();
  return r;
}

// The clone of the whole system disk onto the target.
CloneRun cloneWhole(const std::function<void(StorageApi::sProgress&)>& whileRunning = {}) {
  return cloneDrives(1, 0, whileRunning);
}

}  // namespace

// The copy is judged from outside where possible: sgdisk for the table, ntfscat for files, the
// hivex tools for the registry and the boot store. Both starting states of automount end at 0
// here, because after a success it is left on; only a failed or cancelled clone puts it back.
TEST(DiskCloneDriver, TheSystemDiskClonedToAnEmptyTargetBootsItsCopy) {
  for (const int automountBefore : {1, -1}) {
    SCOPED_TRACE(automountBefore);
    ScopedMachine m("systemDiskAndEmptyTarget", systemDiskAndEmptyTarget);
    setNoAutoMount(automountBefore);
    const CloneRun r = cloneWhole();
    ASSERT_EQ(r.result, StorageApi::OK) << r.failure << r.out;
    EXPECT_EQ(r.step, 99u);
    EXPECT_FALSE(contains(r.out, "Clone Final Step")) << r.out;
    EXPECT_EQ(noAutoMount(), 0);  // automount stays on

    // The planned table: the source's partitions from 1 MiB on, with their types.
    const std::string table = sgdisk(m, 1);
    DiskCloneUtil::sDcDriveInfo source, copy;
    ASSERT_EQ(DiskCloneUtil::GetDriveInfo(0, source), StorageApi::OK);
    ASSERT_EQ(DiskCloneUtil::GetDriveInfo(1, copy), StorageApi::OK);
    ASSERT_EQ(copy.partitions.size(), 4u) << table;
    // The type codes that sgdisk prints for an EFI system partition, a Microsoft reserved
    // partition, basic data and Windows recovery, in the order of the source's partitions.
    const char* codes[] = {"EF00", "0C01", "0700", "2700"};
    // In sectors. The partitions must follow each other without a gap: one of 100 MiB at 2048 has
    // 204800 sectors, ends at 2048 + 204800 - 1 = 206847, and the next one starts at 206848.
    uint64_t next = 2048;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(copy.partitions[i].ptype, source.partitions[i].ptype) << i;
      EXPECT_EQ(copy.partitions[i].psize, source.partitions[i].psize) << i;
      EXPECT_EQ(copy.partitions[i].start, next * 512) << i;
      // The row is text for the failure message only. The check itself builds the same pattern
      // again, with the line start before it and the type code after it.
      const std::string row = std::to_string(i + 1) + " +" + std::to_string(next) + " +" +
                              std::to_string(next + source.partitions[i].psize / 512 - 1);
      EXPECT_TRUE(std::regex_search(
          table, std::regex("\n +" + std::to_string(i + 1) + " +" + std::to_string(next) + " +" +
                            std::to_string(next + source.partitions[i].psize / 512 - 1) + " .*" + codes[i])))
          << row << "\n"
          << table;
      next += source.partitions[i].psize / 512;
    }

    // The copy of C: holds what C: holds, with its hive edited for the target.
    ASSERT_NE(r.letter, '?');
    const auto c = sim::findVolumeByLetter(*m, 'C');
    const auto w = volumeAt(*m, 1, copy.partitions[2].start);
    ASSERT_TRUE(c && w);
    EXPECT_EQ(w->letter(), r.letter);
    EXPECT_EQ(ntfscat(m, *w, "/Windows/System32/ntoskrnl.exe", "w.img"),
              ntfscat(m, *c, "/Windows/System32/ntoskrnl.exe", "c.img"));
    const auto hive = m.dir() / "copy.SYSTEM";
    // The hive is binary, so it is sent straight into a file by the shell instead of passing
    // through a returned string. hivexsh then reads it from there.
    testsupport::runCommand("ntfscat " + testsupport::extractVolume(*m, *w, m.dir() / "w.img").string() +
                            " /Windows/System32/config/SYSTEM > " + hive.string());
    // Start 0 makes a driver load at boot. The source is a SATA disk and the target an NVMe one,
    // so the copied Windows needs stornvme that early to reach its own disk.
    EXPECT_EQ(hivexsh(hive, "cd ControlSet001\\Services\\stornvme\nlsval Start\n"), "0\n");
    // MountedDevices ties drive letters to particular volumes. Entries carried over from the
    // source would point the copied Windows at the source's volumes, so the key must list no
    // values.
    EXPECT_EQ(hivexsh(hive, "cd MountedDevices\nlsval\n"), "");

    // The copy's EFI system partition boots the copy; it has no letter left.
    const auto efi = volumeAt(*m, 1, copy.partitions[0].start);
    ASSERT_TRUE(efi);
    // A letter of 0 means that the volume has none. Any letter the clone used to reach this
    // partition must be gone again.
    EXPECT_EQ(efi->letter(), 0);
    const auto store = m.dir() / "copy.bcd";
    std::string error;
    ASSERT_TRUE(sim::copyFileFromVolume(sim::imageExtents(*m, *efi), "EFI\\Microsoft\\Boot\\BCD", store, &error))
        << error;
    // The boot manager's element names the loader object to start. The test follows that name to
    // the loader and from there to the volume, rather than accepting just any loader in the store.
    const std::string loader = testsupport::runCommand("hivexget " + store.string() + " 'Objects\\" +
                                                       sim::bcd::kBootManager + "\\Elements\\23000003' Element");
    // A GUID in braces is 36 + 2 = 38 characters, and the newline printed after it makes 39. The
    // substr below cuts the newline off again so that the rest can be part of a key path.
    ASSERT_EQ(loader.size(), 39u) << loader;
    sim::HiveKey bcd;
    ASSERT_TRUE(sim::readHive(store, bcd));
    const auto* device = bcd.find("Objects\\" + loader.substr(0, 38) + "\\Elements\\11000001");
    ASSERT_NE(device, nullptr);
    // The store must name the copied volume by its GUID. A store taken over unchanged would name
    // the source's C: here, and the copy would start the old Windows.
    EXPECT_EQ(sim::bcd::deviceVolume(device->value("Element")->data), w->guid);
    const auto listed = testsupport::runProgram("bcdedit /store \"" + store.string() + "\" /enum");
    EXPECT_TRUE(contains(listed.output, std::string("osdevice                partition=") + r.letter + ":"))
        << listed.output;

    // The running system keeps its own store, and no snapshot is left.
    EXPECT_TRUE(contains(testsupport::runProgram("cmd /c bcdedit").output, "partition=C:"));
    EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
  }
}

// The automount rule is the same as for the early steps, now with the target already wiped: off
// goes back to off, absent ends as 0. A null failure text means that neither step nor text is
// compared, because a cancel during the copy can land at different steps.
TEST(DiskCloneDriver, AFailureOrCancelAfterTheWipeCleansUpAndPutsAutomountBack) {
  const struct {
    const char* name;
    int automountBefore;
    bool cancelDuringCopy;
    StorageApi::eRetCode result;
    uint64_t step;
    const char* failure;
    int automountAfter;
  } cases[] = {
      {"create script fails, automount was off", 1, false, static_cast<StorageApi::eRetCode>(8), 46,
       "Failed to execute script create partition", 1},
      {"create script fails, automount value absent", -1, false, static_cast<StorageApi::eRetCode>(8), 46,
       "Failed to execute script create partition", 0},
      {"cancelled while partitions are copied", 1, true, StorageApi::ABORTED, 0, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m("systemDiskAndEmptyTarget", systemDiskAndEmptyTarget);
    setNoAutoMount(c.automountBefore);
    // The fault matches only scripts that contain "create partition". Other diskpart scripts, such
    // as those for automount, still work, so the restoration can be checked.
    if (!c.cancelDuringCopy)
      sim::addCommandFault(m->stateDir(), {"diskpart", "create partition", sim::CommandFault::Kind::Fail, -1});
    const CloneRun r = cloneWhole([&](StorageApi::sProgress& p) {
      if (!c.cancelDuringCopy) return;
      // The copying phase is reached only after the new table has been written, so the cancel
      // surely falls after the wipe.
      ASSERT_TRUE(testsupport::eventually([&] { return p.phase.load() == DiskCloneUtil::PHASE_COPYING; }, 120000));
      p.cancel = 1;
    });
    EXPECT_EQ(r.result, c.result) << r.failure;
    if (c.failure) {
      EXPECT_EQ(r.step, c.step);
      EXPECT_EQ(r.failure, c.failure);
    }
    // The printed step is compared with the one in the record, so that the log and the caller are
    // told the same place even where the step is not fixed by the case.
    EXPECT_TRUE(contains(r.out, "Clone Final Step:" + std::to_string(r.step) + "- ErrorCode:")) << r.out;
    EXPECT_EQ(noAutoMount(), c.automountAfter);
    EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
  }
}

namespace {

// A digest of the first and the last MiB of a drive: its partition tables, primary and backup.
uint64_t tableDigest(uint32_t number) {
  // Much quicker than driveDigest on a drive of 2 GiB, and enough to notice a wipe or a new
  // partition table. It does not notice changes to data between the two ends.
  const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  uint64_t hash = 1469598103934665603ull;
  std::vector<char> buf(MiB);
  LARGE_INTEGER size{}, none{};
  // Seeking to the end gives the size. If the seek fails, size stays 0, the second offset becomes
  // negative, its seek is refused and the function answers 0.
  SetFilePointerEx(h, none, &size, FILE_END);
  for (const int64_t at : {int64_t{0}, static_cast<int64_t>(size.QuadPart) - static_cast<int64_t>(MiB)}) {
    LARGE_INTEGER to;
    to.QuadPart = at;
    DWORD got = 0;
    // A short read counts as a failure too, since the rest of the buffer would still hold older
    // bytes. The answer 0 then stands for "not read", which is why the callers here assert a value
    // other than 0 before they rely on it.
    if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN) ||
        !ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) || got != buf.size()) {
      CloseHandle(h);
      return 0;
    }
    for (char c : buf) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  CloseHandle(h);
  return hash;
}

// The Windows system disk with data partitions between Windows and its recovery partition:
// 1 EFI, 2 reserved, 3 C: (labelled "Windows"), 4 M: exFAT "Media", 5 NTFS "Archive" without a
// letter, 6 recovery "Recovery". Drive 1: an empty target. Drive 2: a data drive whose D: holds
// the system's page file.
constexpr uint64_t kWindowsSectors = 1024ull * 2048;
// Besides the drives described above there is drive 3, a data drive whose H: holds a hibernation
// file. Drives 2 and 3 are the targets that the refusal tests expect to be turned down.
void labelledSystemDisk(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kSystemBytes));
  auto layout = sim::presets::windowsGptLayout(kSystemBytes / 512);
  // The recovery entry is copied before the resize drops it and added again as the last one. It
  // keeps its place on the disk, while C: is cut to 1 GiB and the two data partitions of 64 MiB
  // each go into the room directly behind it.
  const auto recovery = layout[3];
  layout[2].sectors = kWindowsSectors;
  const uint64_t dataStart = layout[2].startSector + kWindowsSectors;
  layout.resize(3);
  layout.push_back({"Basic data partition", kBasicType, dataStart, 64 * 2048});
  layout.push_back({"Basic data partition", kBasicType, dataStart + 64 * 2048, 64 * 2048});
  layout.push_back(recovery);
  b.withLayout(0, layout);
  for (auto& v : sim::presets::windowsVolumesWithRecovery(0)) {
    // The preset numbers the recovery volume 4, its place in the unchanged layout. With two
    // partitions put in before it, it becomes number 6; left at 4 it would be laid over the Media
    // partition.
    if (v.partitions[0].number == 4) {
      v.partitions[0].number = 6;
      v.label = "Recovery";
    }
    b.withVolume(std::move(v));
  }
  auto media = volumeOn(0, 4, "exFAT", {"M:\\"});
  media.label = "Media";
  b.withVolume(media);
  auto archive = volumeOn(0, 5, "NTFS");
  archive.label = "Archive";
  archive.files = {{"old.txt", "kept"}};
  b.withVolume(archive);
  b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), kSystemBytes));
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(2), 256 * MiB));
  b.withLayout(2, {{"Data", kBasicType, 2048, 0}});
  auto paged = volumeOn(2, 1, "NTFS", {"D:\\"});
  paged.files = {{"pagefile.sys", std::string(4096, '\0')}};
  b.withVolume(paged);
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(3), 256 * MiB));
  b.withLayout(3, {{"Data", kBasicType, 2048, 0}});
  auto hibernation = volumeOn(3, 1, "NTFS", {"H:\\"});
  hibernation.files = {{"hiberfil.sys", std::string(4096, '\0')}};
  b.withVolume(hibernation);
}

// The map is keyed by volume GUID, and a volume without a letter is kept with 0. Comparing two
// maps therefore shows a volume that came or went as well as a letter that changed.
std::map<std::string, char> lettersOfDrive(sim::Machine& m, uint32_t drive) {
  std::map<std::string, char> letters;
  for (const auto& v : sim::listVolumes(m))
    if (!v.extents.empty() && v.extents[0].drive == drive) letters[v.guid] = static_cast<char>(v.letter());
  return letters;
}

std::string labelOf(sim::Machine& m, const sim::Volume& v) {
  sim::FileSystemInfo fs;
  // The text in angle brackets matches none of the expected labels, so a volume that cannot be
  // read fails the comparison instead of passing as one without a label.
  return sim::readFileSystem(m, v, fs) ? fs.label : "<unreadable>";
}

}  // namespace

namespace {

// The labelled system disk, and two more data drives: drive 4 holds an EFI system partition
// without a letter, drive 5 an NTFS volume at K:.
void systemDiskAndBootDrives(sim::MachineBuilder& b) {
  // Drives 4 and 5 hold nothing that the running system uses by itself. Only the registry values a
  // test writes make them the boot partition's disk or the dump file's disk.
  labelledSystemDisk(b);
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(4), 256 * MiB));
  b.withLayout(4, {{"EFI system partition", kEfiType, 2048, 0}});
  b.withVolume(volumeOn(4, 1, "FAT32"));
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(5), 256 * MiB));
  b.withLayout(5, {{"Data", kBasicType, 2048, 0}});
  b.withVolume(volumeOn(5, 1, "NTFS", {"K:\\"}));
}

// Sets (or with a null text, removes) a text value under HKEY_LOCAL_MACHINE.
void setMachineText(const wchar_t* keyPath, const wchar_t* name, DWORD type, const wchar_t* text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminating zero: "K:\MEMORY.DMP" has 13 characters, so
  // 14 times the size of wchar_t is written.
  if (text)
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  else
    RegDeleteValueW(key, name);
  RegCloseKey(key);
}

const wchar_t kSetupKey[] = L"SYSTEM\\Setup";
const wchar_t kCrashControlKey[] = L"SYSTEM\\CurrentControlSet\\Control\\CrashControl";

// The kernel device of the first volume of a drive, as Setup records the system partition.
std::wstring deviceOfDrive(sim::Machine& m, uint32_t drive) {
  // The name is widened character by character, which is enough for plain ASCII device names. A
  // drive without a volume gives an empty string, and the caller checks for that.
  for (const auto& v : sim::listVolumes(m))
    if (!v.extents.empty() && v.extents[0].drive == drive) {
      const std::string name = sim::volumeDeviceName(m, v.guid);
      return std::wstring(name.begin(), name.end());
    }
  return {};
}

// The clone from `source` onto `target` ends CONFLICT with `failure` before its first step, and
// the target's table, its letters, its volumes and automount are as they were.
void expectRefusedUntouched(ScopedMachine& m, uint32_t target, uint32_t source, const std::string& failure) {
  // Callers must have set NoAutoMount to 1, because the last check expects exactly that value. The
  // ranges passed are the same for every pair of drives; the refusal is expected before they play
  // a part.
  sim::StandInJournal::clear(m->stateDir());
  const uint64_t before = tableDigest(target);
  // 0 means that the table could not be read. Two unreadable answers would compare equal below and
  // prove nothing.
  ASSERT_NE(before, 0u);
  const auto letters = lettersOfDrive(*m, target);
  StorageApi::sProgress p;
  char letter = '?';
  testing::internal::CaptureStdout();
  const StorageApi::eRetCode result = DiskCloneUtil::HandleCloneDrive_ShadowCopy(
      "\\\\.\\PhysicalDrive" + std::to_string(target), "\\\\.\\PhysicalDrive" + std::to_string(source), kRanges, true,
      letter, &p);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, StorageApi::CONFLICT);
  EXPECT_EQ(p.failureText(), failure);
  EXPECT_EQ(p.step.load(), 0u);
  EXPECT_EQ(letter, '?');
  EXPECT_EQ(tableDigest(target), before);
  EXPECT_EQ(lettersOfDrive(*m, target), letters);
  // Not a line of diskpart ran against it, and automount is as it was.
  for (const auto& run : sim::StandInJournal::runs(m->stateDir(), "diskpart"))
    EXPECT_TRUE(contains(run.script, "automount")) << run.script;
  EXPECT_EQ(noAutoMount(), 1);
}

}  // namespace

TEST(DiskCloneDriver, ATargetThatIsTheSourceOrHoldsTheRunningSystemIsRefusedUntouched) {
  const struct {
    const char* name;
    uint32_t target, source;
    const char* failure;
  } cases[] = {
      {"onto its own source", 0, 0, "The target drive is the source drive"},
      {"onto the disk of the running Windows", 0, 1, "The target drive holds the running Windows volume"},
      {"onto the disk of the page file", 2, 0, "The target drive holds a page file of the running system"},
      {"onto the disk of the hibernation file", 3, 0,
       "The target drive holds the hibernation file of the running system"},
  };
  // One machine serves all the cases, which works because each case must leave it as it was. The
  // first case also fixes the order of the checks: drive 0 is both the source and the running
  // Windows' disk, and the answer must name the source.
  ScopedMachine m(labelledSystemDisk);
  setNoAutoMount(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusedUntouched(m, c.target, c.source, c.failure);
  }
}

TEST(DiskCloneDriver, TheSystemPartitionAndTheCrashDumpVolumeOfAnotherDiskAreRefusedUntouched) {
  ScopedMachine m(systemDiskAndBootDrives);
  setNoAutoMount(1);
  const std::wstring bootDevice = deviceOfDrive(*m, 4);
  const std::wstring windowsEfiDevice = deviceOfDrive(*m, 0);
  ASSERT_FALSE(bootDevice.empty());
  ASSERT_NE(bootDevice, windowsEfiDevice);
  std::wstring shouted = bootDevice;
  // The device name recorded in the registry may differ in case from the one the system reports,
  // so the comparison must ignore case. This copy in capitals is used for the second row.
  for (auto& ch : shouted) ch = static_cast<wchar_t>(std::towupper(ch));
  const struct {
    const char* name;
    const wchar_t* systemPartition;  // null: not recorded
    const wchar_t* dumpFile;
    const wchar_t* dedicatedDumpFile;
    uint32_t target;
    // In the row with the dedicated dump file, DumpFile lies under %SystemRoot% and thus not on
    // drive 5, so the refusal can come only from DedicatedDumpFile. Its small k: also has to match
    // the volume at K:.
    const char* failure;  // null: the target may be wiped
  } cases[] = {
      {"Windows started from an EFI partition of another disk", bootDevice.c_str(), nullptr, nullptr, 4,
       "The target drive holds the system partition the running Windows started from"},
      {"the same, named in capitals", shouted.c_str(), nullptr, nullptr, 4,
       "The target drive holds the system partition the running Windows started from"},
      {"the crash dump written to K:", nullptr, L"K:\\MEMORY.DMP", nullptr, 5,
       "The target drive holds the crash dump file of the running system"},
      {"a dedicated dump file on k:", nullptr, L"%SystemRoot%\\MEMORY.DMP", L"k:\\dedicated.sys", 5,
       "The target drive holds the crash dump file of the running system"},
      {"Windows started from its own disk, the dump in its folder: drive 4 may be wiped", windowsEfiDevice.c_str(),
       L"%SystemRoot%\\MEMORY.DMP", nullptr, 4, nullptr},
      {"the same: drive 5 may be wiped", windowsEfiDevice.c_str(), L"%SystemRoot%\\MEMORY.DMP", nullptr, 5, nullptr},
      {"nothing recorded: drive 4 may be wiped", nullptr, nullptr, nullptr, 4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three values are set or removed for each case, so nothing recorded by the case before
    // can cause or hide a refusal.
    setMachineText(kSetupKey, L"SystemPartition", REG_SZ, c.systemPartition);
    setMachineText(kCrashControlKey, L"DumpFile", REG_EXPAND_SZ, c.dumpFile);
    setMachineText(kCrashControlKey, L"DedicatedDumpFile", REG_SZ, c.dedicatedDumpFile);
    // For a target that may be wiped only the check itself is called, and an empty text means no
    // objection. Running the clone would wipe the drive and change the machine for the rows after
    // it.
    if (c.failure)
      expectRefusedUntouched(m, c.target, 0, c.failure);
    else
      EXPECT_EQ(DiskCloneUtil::UnsafeCloneTarget(0, c.target), "");
  }
}

namespace {

// One fault during the copying or boot repair, and how the clone must end. bootRepaired tells
// whether bcdboot is expected to have been run, not whether it succeeded.
struct CopyStepFault {
  const char* name;
  std::function<void(ScopedMachine&)> fault;
  StorageApi::eRetCode result;
  uint64_t step;  // 0: whatever the step, as long as it is not the end's
  const char* failure;
  bool bootRepaired;
};

// Each case a whole clone of the labelled system disk: a process of its own.
class DiskCloneCopyStepFault : public testing::TestWithParam<CopyStepFault> {};

const CopyStepFault kCopyStepFaults[] = {
      {"robocopy fails on the exFAT partition, the later ones copy",
       [](ScopedMachine& m) {
         // Robocopy reports success in several exit codes below 8; 16 is a serious error. The
         // fault is for one run only, so the partitions after the exFAT one can still be copied,
         // and the clone must remember the failure to the end.
         sim::addStandInFault(m->stateDir(), {"robocopy", sim::StandInFault::Kind::ExitCode, 16, 0, 1});
       },
       static_cast<StorageApi::eRetCode>(23), 73, "Failed to execute robocopy", false},
      {"no letter for the cluster copy of C:",
       [](ScopedMachine& m) {
         sim::addCommandFault(m->stateDir(), {"diskpart", "assign", sim::CommandFault::Kind::Fail, 1});
       },
       StorageApi::FAIL, 72, "Failed to assign letter", false},
      {"the copy's mounted devices are not deleted",
       [](ScopedMachine& m) {
         // The argument list narrows the fault to the deletion of this one key, so the other reg
         // commands of the clone work. With the hive not fully edited, the boot repair must not go
         // on to bcdboot.
         sim::addStandInFault(m->stateDir(), {"reg", sim::StandInFault::Kind::ExitCode, 1, 0, 1,
                                              std::vector<std::string>{"delete", "HKU\\mytest\\MountedDevices"}});
       },
       DiskCloneUtil::kRepairHiveNotEdited, 0, "Failed to repair system partition", false},
      {"bcdboot exits with 1 after writing a store that boots the copy",
       [](ScopedMachine& m) {
         sim::addStandInFault(m->stateDir(), {"bcdboot", sim::StandInFault::Kind::FailAfterWork, 1, 0, 1});
       },
       StorageApi::FAIL, 0, "Failed to repair system partition", true},
};

}  // namespace

TEST_P(DiskCloneCopyStepFault, AFailedCopyStepEndsTheCloneWithItsCodeAndNeverAsAWholeClone) {
  const CopyStepFault& c = GetParam();
  {
    SCOPED_TRACE(c.name);
    ScopedMachine m("labelledSystemDisk", labelledSystemDisk);
    setNoAutoMount(1);
    c.fault(m);
    const CloneRun r = cloneDrives(1, 0);
    EXPECT_EQ(r.result, c.result) << r.failure;
    // 99 is the step of a complete clone, so a failed one must not show it even when all the
    // copying was done.
    EXPECT_NE(r.step, 99u);
    if (c.step) {
      EXPECT_EQ(r.step, c.step);
    }
    EXPECT_EQ(r.failure.rfind(c.failure, 0), 0u) << r.failure;
    EXPECT_TRUE(contains(r.out, "Clone Final Step:" + std::to_string(r.step) + "- ErrorCode:")) << r.out;
    // The journal separates a repair that was tried and failed, with exactly one run, from one
    // that was given up before bcdboot.
    EXPECT_EQ(sim::StandInJournal::runs(m->stateDir(), "bcdboot").size(), c.bootRepaired ? 1u : 0u);
    EXPECT_EQ(noAutoMount(), 1);
    EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
    // When assigning the letter is what failed, the caller must not be given one.
    if (c.result == StorageApi::FAIL && c.step == 72) {
      EXPECT_EQ(r.letter, '?');
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskCloneCopyStepFault, testing::ValuesIn(kCopyStepFaults),
                         [](const testing::TestParamInfo<CopyStepFault>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the cases' descriptive texts cannot be used. The index can,
                           // but it shifts when a row is put in before others.
                           return "case_" + std::to_string(info.index);
                         });

// The file is written into the live C: once the copying has begun. If the clone read the live
// volume, the file could turn up in the copy; read from the snapshot, it cannot.
TEST(DiskCloneDriver, TheCopyOfCIsTheSnapshotsNotTheLiveVolumes) {
  ScopedMachine m(systemDiskAndEmptyTarget);
  setNoAutoMount(1);
  const auto c = sim::findVolumeByLetter(*m, 'C');
  ASSERT_TRUE(c);
  const auto late = m.dir() / "late.txt";
  std::ofstream(late) << "written after the snapshot";
  std::string error;
  bool written = false;
  const CloneRun r = cloneWhole([&](StorageApi::sProgress& p) {
    // The snapshots are taken before the copy starts; the live volume changes from then on.
    ASSERT_TRUE(testsupport::eventually([&] { return p.phase.load() == DiskCloneUtil::PHASE_COPYING; }, 120000));
    written = sim::copyFileToVolume(sim::imageExtents(*m, *c), "late.txt", late, &error);
  });
  // This also catches a callback that gave up waiting: written is then still false, and the checks
  // below would test nothing.
  ASSERT_TRUE(written) << error;
  ASSERT_EQ(r.result, StorageApi::OK) << r.failure << r.out;
  ASSERT_NE(r.letter, '?');
  const auto copy = sim::findVolumeByLetter(*m, r.letter);
  ASSERT_TRUE(copy);
  EXPECT_EQ(ntfscat(m, *c, "/late.txt", "c.img"), "written after the snapshot");
  // The text is searched for, rather than an empty answer expected, because ntfscat may print a
  // message for a file that does not exist. The line after this one shows that the copy can be
  // read at all, so a broken copy does not pass as one without the file.
  EXPECT_EQ(ntfscat(m, *copy, "/late.txt", "w.img").find("written after the snapshot"), std::string::npos);
  EXPECT_NE(ntfscat(m, *copy, "/Windows/System32/ntoskrnl.exe", "w.img"), "");
}

TEST(DiskCloneDriver, EveryCopyCarriesItsSourcesLabelAndTheSourceKeepsItsLetters) {
  ScopedMachine m(labelledSystemDisk);
  setNoAutoMount(1);
  const auto sourceLetters = lettersOfDrive(*m, 0);
  const CloneRun r = cloneDrives(1, 0);
  ASSERT_EQ(r.result, StorageApi::OK) << r.failure << r.out;
  EXPECT_EQ(lettersOfDrive(*m, 0), sourceLetters);

  DiskCloneUtil::sDcDriveInfo source, copy;
  ASSERT_EQ(DiskCloneUtil::GetDriveInfo(0, source), StorageApi::OK);
  ASSERT_EQ(DiskCloneUtil::GetDriveInfo(1, copy), StorageApi::OK);
  ASSERT_EQ(copy.partitions.size(), source.partitions.size());
  // The positions count from 0, so 2 is the third partition, the Windows one. The EFI and reserved
  // partitions at 0 and 1 are left out, as no label is expected of them here.
  const struct {
    size_t position;
    const char* label;
    bool isWindows;
  } rows[] = {{2, "Windows", true}, {3, "Media", false}, {4, "Archive", false}, {5, "Recovery", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto s = volumeAt(*m, 0, source.partitions[row.position].start);
    const auto t = volumeAt(*m, 1, copy.partitions[row.position].start);
    ASSERT_TRUE(s && t);
    EXPECT_EQ(labelOf(*m, *s), row.label);
    EXPECT_EQ(labelOf(*m, *t), row.label);
    if (row.isWindows) {
      EXPECT_EQ(t->letter(), r.letter);
    }
  }
  // GetDriveInfo has to report the same letter for the copy as the clone returned and as the
  // volume list shows.
  EXPECT_EQ(copy.partitions[2].letter, r.letter);
}

namespace {

// The same key in two spellings: the registry functions take the path below the root, while the
// reg command and the list of denied keys take it with the HKLM prefix.
const wchar_t kPolicyKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
const char kPolicyKey[] = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

// The user's NoDriveTypeAutoRun, nullopt when there is none.
std::optional<DWORD> autoRunPolicy() {
  HKEY key = nullptr;
  // A key that cannot be opened and a value that does not exist both give nullopt. While the key
  // is denied, the policy would therefore look absent.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD v = 0, size = sizeof v, type = 0;
  const LSTATUS rc = RegQueryValueExW(key, L"NoDriveTypeAutoRun", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return v;
}

void setAutoRunPolicy(DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, L"NoDriveTypeAutoRun", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

}  // namespace

// While it works, the clone sets the policy to 0xff. It may answer success only when the old state
// is back: the old value written again, or the value deleted where there was none.
TEST(DiskCloneDriver, TheUsersAutorunPolicyIsAsBeforeAfterACloneThatAnswersSuccess) {
  using Kind = sim::StandInFault::Kind;
  const std::vector<std::string> policyAdds = {"add", kPolicyKey};
  const std::vector<std::string> policyDeletes = {"delete", kPolicyKey};
  const struct {
    const char* name;
    std::optional<DWORD> policy;
    bool unreadable;  // the policy's key refuses to be read
    std::optional<sim::StandInFault> fault;
    bool cloned;
  } cases[] = {
      {"0x91, its key cannot be read", 0x91, true, std::nullopt, true},
      {"0x91, reg crashes on the policy", 0x91, false, sim::StandInFault{"reg", Kind::Crash, 1, 2, -1, policyAdds},
       true},
      {"no policy, its first delete exits with 1", std::nullopt, false,
       sim::StandInFault{"reg", Kind::ExitCode, 1, 2, 1, policyDeletes}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m("labelledSystemDisk", labelledSystemDisk);
    setNoAutoMount(1);
    if (c.policy) setAutoRunPolicy(*c.policy);
    if (c.unreadable) sim::modifyDesktop(m->stateDir(), [&](sim::Desktop& d) { d.registryReadDenied = {kPolicyKey}; });
    if (c.fault) sim::addStandInFault(m->stateDir(), *c.fault);

    const CloneRun r = cloneDrives(1, 0);
    // Lifted before autoRunPolicy is called below, which would otherwise answer nullopt for the
    // first case instead of 0x91.
    sim::modifyDesktop(m->stateDir(), [](sim::Desktop& d) { d.registryReadDenied.clear(); });
    if (c.cloned) {
      EXPECT_EQ(r.result, StorageApi::OK) << r.failure;
      EXPECT_EQ(r.step, 99u);
      EXPECT_EQ(autoRunPolicy(), c.policy);
    } else {
      // The policy left at 0xff is answered as a failure, never as a whole clone.
      EXPECT_NE(r.result, StorageApi::OK);
      EXPECT_NE(r.step, 99u);
      EXPECT_EQ(r.failure, "Failed to restore the autorun policy");
      EXPECT_EQ(autoRunPolicy(), std::optional<DWORD>(0xff));
    }
  }
}

// A drive unplugged while the clone was being confirmed: the clone ends without success, no byte
// reaches either drive, automount is put back, and the failure names the drive that is gone as
// the clone screen names it. A source that is gone takes its volumes with it, which once read as
// a fault of the target's volumes; with other drives' volumes left, the first read of its layout
// fails instead. A destination that is gone fails the first step that reaches it.
TEST(DiskCloneDriver, ADriveUnpluggedBeforeTheCloneIsNamed) {
  const struct {
    const char* name;
    void (*machine)(sim::MachineBuilder&);
    uint32_t gone;
    // A leading colon marks a text that must only end the failure, because the step that fails
    // first and its own text are left open.
    const char* failure;  // whole, or after the failing step's own text
    bool refusedAtOnce;   // CONFLICT before any step
  } cases[] = {
      {"the source, which held every volume", systemDiskAndEmptyTarget, 0, "The source drive is no longer connected",
       true},
      {"the source, other drives' volumes left", labelledSystemDisk, 0,
       "Failed to get source drive information 2: the source drive is no longer connected", false},
      {"the destination, the source holding every volume", systemDiskAndEmptyTarget, 1,
       ": the destination drive is no longer connected", false},
      {"the destination, other drives' volumes left", labelledSystemDisk, 1,
       ": the destination drive is no longer connected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m(c.machine);
    setNoAutoMount(1);
    // The ranges and both digests are taken while the two drives are still connected; afterwards
    // the one that is gone could not be read.
    const Ranges ranges = wholeSource(0);
    const uint64_t sourceTable = tableDigest(0);
    const uint64_t targetTable = tableDigest(1);
    ASSERT_NE(sourceTable, 0u);
    ASSERT_NE(targetTable, 0u);
    std::atomic<int> writes{0};
    // Both drives are counted, so a write to the source would show as well. The counter is atomic
    // because writes may come from other threads than this one.
    for (uint32_t d : {0u, 1u}) m->drive(d)->setWriteObserver([&](uint64_t, uint32_t) { ++writes; });
    m->drive(c.gone)->setPresent(false);

    StorageApi::sProgress p;
    char letter = '?';
    testing::internal::CaptureStdout();
    StorageApi::eRetCode result;
    {
      sim::VirtualTimeScope time;
      result = StorageApi::CloneDrive(kTarget, kSource, ranges, true, letter, &p);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The drive is connected again before the digests below, since a drive that is gone would give
    // 0 instead of its table.
    m->drive(c.gone)->setPresent(true);
    // The observers hold a reference to writes, which is destroyed before the machine at the end
    // of each round, so they are taken off first.
    for (uint32_t d : {0u, 1u}) m->drive(d)->setWriteObserver(nullptr);

    EXPECT_NE(result, StorageApi::OK) << out;
    EXPECT_NE(p.step.load(), 99u);
    const std::string failure = p.failureText();
    if (c.failure[0] == ':') {
      // Strictly longer, so that some text of the failing step must stand before the colon.
      EXPECT_GT(failure.size(), std::strlen(c.failure)) << failure;
      // The min keeps the subtraction from going below zero for a text shorter than the ending.
      // One of 10 characters gives 10 - 10 = 0, and the whole text is compared and reported as
      // different.
      EXPECT_EQ(failure.substr(failure.size() - std::min(failure.size(), std::strlen(c.failure))), c.failure);
    } else {
      EXPECT_EQ(failure, c.failure);
    }
    if (c.refusedAtOnce) {
      EXPECT_EQ(result, StorageApi::CONFLICT);
      EXPECT_EQ(p.step.load(), 0u);
    }
    EXPECT_EQ(letter, '?');
    EXPECT_EQ(writes.load(), 0);
    EXPECT_EQ(tableDigest(0), sourceTable);
    EXPECT_EQ(tableDigest(1), targetTable);
    EXPECT_EQ(noAutoMount(), 1);
  }
}

// A drive unplugged while the clone copies the partitions' clusters (after the target's first
// writes of the copy): the clone ends without success, the failure names the drive that is gone,
// the source keeps its partitions and letters, and automount and the snapshots are put back.
TEST(DiskCloneDriver, ADriveUnpluggedWhileTheCloneCopiesEndsItWithoutSuccessNamingTheDrive) {
  const struct {
    const char* name;
    uint32_t gone;
    const char* failure;  // the end of the failure's text
  } cases[] = {
      {"the source", 0, "source drive is no longer connected"},
      {"the destination", 1, "destination drive is no longer connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m(systemDiskAndEmptyTarget);
    setNoAutoMount(1);
    // The source's partitions and its volumes' letters (the snapshot flushes what waits for C:
    // into its image, as a sound clone does).
    const uint64_t sourceTable = tableDigest(0);
    ASSERT_NE(sourceTable, 0u);
    // Taken before the clone, so that any letter lost or moved on the source by a clone that
    // breaks off shows up in the comparison at the end.
    const auto sourceLetters = lettersOfDrive(*m, 0);
    // The copy's writes go to the target's partitions, past the table the wipe and diskpart wrote.
    std::atomic<int> copyWrites{0};
    CloneRun r;
    {
      testsupport::RequestWatch watch(*m, {1}, [&](const sim::CommandRecord& record) {
        // Only large raw writes from 2 MiB on count as copying. The partition tables and
        // diskpart's small writes near the start of the drive are passed over, so the drive is not
        // pulled too early.
        if (sim::servedBy(record) != sim::Served::RawWrite || record.transferLength < 64 * 1024 ||
            sim::rawOffset(record) < 2 * MiB)
          return;
        // The second counted write pulls the drive, when the copy has surely begun. Testing for
        // exactly 2 makes it happen once, however many writes follow.
        if (++copyWrites == 2) m->drive(c.gone)->setPresent(false);
      });
      r = cloneDrives(1, 0);
    }
    // Remembered before the drive is connected again. If the copy had made fewer than two counted
    // writes, nothing would have been pulled and the test would say nothing about unplugging.
    const bool unplugged = !m->drive(c.gone)->present();
    m->drive(c.gone)->setPresent(true);
    ASSERT_TRUE(unplugged) << "the copy wrote " << copyWrites.load() << " times";
    EXPECT_NE(r.result, StorageApi::OK) << r.failure;
    EXPECT_NE(r.step, 99u);
    // The length is checked first, because for a shorter text the unsigned subtraction would wrap
    // to a huge position and compare would throw.
    EXPECT_TRUE(r.failure.size() >= std::strlen(c.failure) &&
                r.failure.compare(r.failure.size() - std::strlen(c.failure), std::string::npos, c.failure) == 0)
        << r.failure;
    EXPECT_EQ(tableDigest(0), sourceTable);
    EXPECT_EQ(lettersOfDrive(*m, 0), sourceLetters);
    EXPECT_EQ(noAutoMount(), 1);
    EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
  }
}
