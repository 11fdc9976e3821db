// The clone driver on the simulated machine: the drive names, the automount switch and its
// restoration, the step codes and texts of the early steps, and a cancel that leaves the target as
// it was.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "DiskCloneMachines.h"
#include "RunProgram.h"
#include "TestMachine.h"
#include "api/StorageApi.h"
#include "cmn/DiskCloneUtil.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandFaults.h"
#include "sim/Fault.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"

using namespace diskclonetest;
using testsupport::ScopedMachine;

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

const char kSource[] = "\\\\.\\PhysicalDrive0";
const char kTarget[] = "\\\\.\\PhysicalDrive1";

// EFI, reserved and C: of drive 0, each as large on the target as on the source.
const Ranges kRanges = {{2048 * 512, 100 * MiB}, {206848 * 512, 16 * MiB}, {239616 * 512, 128 * MiB}};

// The mount manager's NoAutoMount, -1 when absent.
int noAutoMount() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mountmgr", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return -1;
  DWORD v = 0, size = sizeof v, type = 0;
  const LSTATUS rc = RegQueryValueExW(key, L"NoAutoMount", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? static_cast<int>(v) : -1;
}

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
  const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  std::vector<char> buf(1 << 20);
  uint64_t hash = 1469598103934665603ull;
  DWORD got = 0;
  while (ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) && got > 0)
    for (DWORD i = 0; i < got; ++i) hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
  CloseHandle(h);
  return hash;
}

struct Outcome {
  StorageApi::eRetCode result;
  uint64_t step;
  std::string failure;
  std::string out;
  char letter;
};

Outcome clone(const std::string& target, const std::string& source, const Ranges& ranges, bool cancel = false) {
  StorageApi::sProgress p;
  p.setFailureText("left from before");
  Outcome o;
  o.letter = '?';
  if (cancel) p.cancel = 1;
  testing::internal::CaptureStdout();
  {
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
      {"Disk12abc3", kSource, static_cast<StorageApi::eRetCode>(2), "Failed to clear readonly", "select disk 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + std::string(" / ") + c.source);
    sim::StandInJournal::clear(m->stateDir());
    const Outcome o = clone(c.target, c.source, kRanges);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.failure, c.failure);
    EXPECT_EQ(o.step, 0u);
    EXPECT_FALSE(contains(o.out, "Clone Final Step")) << o.out;
    std::string readOnlyScript;
    for (const auto& run : sim::StandInJournal::runs(m->stateDir(), "diskpart"))
      if (contains(run.script, "attributes disk clear readonly")) readOnlyScript = run.script;
    if (*c.selected)
      EXPECT_TRUE(contains(readOnlyScript, std::string(c.selected) + "\n")) << readOnlyScript;
    else
      EXPECT_EQ(readOnlyScript, "");
  }
  EXPECT_EQ(driveDigest(1), before);
}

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
    ScopedMachine m(systemDiskAndTarget);
    setNoAutoMount(c.noAutoMountBefore);
    const uint64_t before = driveDigest(1);
    const Outcome o = clone(kTarget, c.source, c.ranges);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.step, c.step);
    EXPECT_EQ(o.failure.rfind(c.failure, 0), 0u) << o.failure;
    EXPECT_TRUE(contains(o.out, "Clone Final Step:" + std::to_string(c.step) + "- ErrorCode:")) << o.out;
    EXPECT_EQ(noAutoMount(), c.noAutoMountAfter);
    EXPECT_EQ(driveDigest(1), before);
  }
}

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
  setNoAutoMount(0);
  sim::addCommandFault(m->stateDir(), {"diskpart", "automount", sim::CommandFault::Kind::Fail, -1});
  EXPECT_NE(clone(kTarget, "\\\\.\\PhysicalDrive7", kRanges).failure, "Failed to enable automount");
}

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
  m->drive(0)->faults().add(late);
  StorageApi::sProgress p;
  char letter = '?';
  StorageApi::eRetCode result = StorageApi::OK;
  testing::internal::CaptureStdout();
  std::thread run(
      [&] { result = DiskCloneUtil::HandleCloneDrive_ShadowCopy(kTarget, kSource, kRanges, true, letter, &p); });
  // The record is reset when the clone starts: the cancel comes after that.
  ASSERT_TRUE(testsupport::eventually([&] { return p.state.load() == 1; }));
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
