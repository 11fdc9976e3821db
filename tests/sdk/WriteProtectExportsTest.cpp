// The write-protect exports on the simulated maker drives: the command each family gets, the
// volume lock around it, the media change and the readers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "StepSweep.h"
#include "api/UdvExports.h"
#include "sim/Clock.h"
#include "sim/DeviceLocks.h"
#include "sim/Fault.h"
#include "transport/ScsiCommander.h"

namespace {

using namespace sdktest;

// Tests overwrite element 3 of `status` to choose what follows the write-protect command: 1 shows
// the secure LUN, 0 hides it, and 7 does neither.
nlohmann::json w35Section() {
  return {{"family", "w35"},
          {"mode", 7},
          {"firmware", "W35B0307"},
          {"publicUnits", 1},
          {"status", {1, 0, 2, 1, 0, 0, 0, 0}},
          {"rd", {{"total", 0x1000000}}}};
}

nlohmann::json w62Section() {
  return {{"family", "w62"}, {"serve", false}, {"firmware", "WL0A0102"}};
}

// The drive is number 1 at E:, which Steps and the callers count on. An empty vendor leaves the
// product empty too; a given one brings the W62 product name with it.
testsupport::ScopedMachine oneDrive(const nlohmann::json& sdk, const std::string& vendor = "") {
  return makerMachine({{1, 'E', vendor, vendor.empty() ? "" : "Extreme W62", sdk}});
}

// The mode 21 device: its CD-ROM LUN at E:, its secure LUN at F:.
testsupport::ScopedMachine mode21Device() {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    for (auto& lun : sim::presets::sdkOlderDevice(1, 21)) b.addDrive(lun);
    addMode21Volumes(b);
  });
}

// The commands that reach the drive while it lives, in order, each marked "+lock" when the
// volume of drive 1 was locked at that moment (the volume requests themselves are not logged).
class Steps {
 public:
  // Build it after initAndList(), or the commands of the initial listing are recorded as well.
  // Without a guarded range on drive 1 the key stays empty and no command is marked.
  explicit Steps(sim::Machine& m) : m_(m) {
    const auto ranges = sim::guardedRanges(m, 1);
    if (!ranges.empty()) key_ = ranges.front().volumeKey;
    m.log().setObserver([this](const sim::CommandRecord& r) {
      // Page reads ("06 05 ...") and INQUIRY are dropped along with the volume requests, so tests
      // can compare the whole list exactly without naming the queries an export makes on its way.
      if (r.ioctl != IOCTL_SCSI_PASS_THROUGH_DIRECT || r.note.rfind("06 05", 0) == 0 || r.note.rfind("INQUIRY", 0) == 0)
        return;
      // The lock is sampled as the command is logged, not when the test asks. That is what lets
      // "+lock" prove that a command went out between lock and release.
      const bool locked = !key_.empty() && sim::DeviceLocks::instance().locked(key_);
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(r.note + (locked ? " +lock" : ""));
    });
  }
  // The observer holds a pointer to this object, so it is detached here. Declare a Steps after its
  // machine, so that it is destroyed first.
  ~Steps() { m_.log().setObserver(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // The state at the time of the call, to check after an export returns, unlike the "+lock" marks,
  // which keep the state during it.
  bool volumeLocked() const { return sim::DeviceLocks::instance().locked(key_); }
  bool volumeDismounted() const { return sim::DeviceLocks::instance().dismounted(key_); }

 private:
  sim::Machine& m_;
  std::string key_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Steps `want` appear in this order (others may come between).
bool inOrder(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  // `i` is the next wanted step, and one entry satisfies at most one. For {a, b}, the list {a, x,
  // b} ends with i = 2 and passes, while {b, a} stops at 1. The comparison is exact, so a step
  // wanted without "+lock" is not met by one sent under the lock.
  size_t i = 0;
  for (const auto& s : have)
    if (i < want.size() && s == want[i]) ++i;
  return i == want.size();
}

size_t countOf(const std::vector<std::string>& have, const std::string& what) {
  size_t n = 0;
  // A prefix match: "06 31" counts the command whether or not it is marked "+lock", and a `what`
  // ending in "+lock" counts just the locked ones.
  for (const auto& s : have) n += s.rfind(what, 0) == 0;
  return n;
}

// A sector written through the letter's drive: 0, or the command's failure.
int writeSector(char letter) {
  // Goes through the commander rather than an export, so the result shows whether the drive itself
  // refuses the write, whatever the readers report.
  CSCSICommander c;
  c.SetTarget(static_cast<uint8_t>(letter), nullptr, 0);
  std::vector<uint8_t> sector(512, 0x5A);
  return c.Write10Sectors(100, 1, sector.data());
}

// One scripted answer for commands beginning with `cdb`: CHECK CONDITION with sense key 5, illegal
// request. Such commands are logged with "scripted" before their bytes, so a count of them needs
// that prefix.
nlohmann::json failing(const char* cdb) {
  return nlohmann::json::array({{{"cdb", cdb}, {"status", 2}, {"sense", "70 00 05"}}});
}

// The device lists are global and would carry over into the next test, so they are emptied here.
// Virtual time makes the pauses free and exact, which lets tests compare clock values for
// equality.
class WriteProtectExports : public testing::Test {
 protected:
  ~WriteProtectExports() override {
    sdk::state().listA.Clear();
    sdk::state().listB.Clear();
  }
  LibraryReset reset_;
  sim::VirtualTimeScope virtualTime_;
};

}  // namespace

TEST_F(WriteProtectExports, ArgumentsAreCheckedBeforeTheDriveIsOpened) {
  auto m = oneDrive({{"mode", 3}});
  ASSERT_EQ(initAndList(), 1u);
  // Cleared after the listing, so that the zero log size at the end means no rejected call sent
  // anything.
  m->log().clear();
  // The first three rows spoil one argument each; the last has valid flags beside an out-of-range
  // `on`.
  const struct { uint8_t on, noLock, mediaChange; } cases[] = {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {255, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(UDV_SetWriteProtect('E', c.on, c.noLock, c.mediaChange), 20u);
    EXPECT_EQ(UDV_SetWriteProtect_Temporarily('E', c.on, c.noLock, c.mediaChange), 20u);
  }
  EXPECT_EQ(UDV_GetWriteProtect('E', nullptr), 20u);
  EXPECT_EQ(UDV_Get_LUNSWriteProtect('E', nullptr, 1), 20u);
  EXPECT_EQ(UDV_SetWriteProtect('1', 1, 0, 0), 20u);
  EXPECT_EQ(m->log().size(), 0u);
}

TEST_F(WriteProtectExports, OlderFamilyProtectsInsideTheLockAndReleasesIt) {
  auto m = oneDrive({{"mode", 3}});
  ASSERT_EQ(initAndList(), 1u);
  Steps steps(*m);
  const uint64_t before = sim::Clock::instance().nowMs();
  ASSERT_EQ(UDV_SetWriteProtect('E', 1, 0, 0), 0u);
  EXPECT_EQ(sim::Clock::instance().nowMs(), before);  // no media change asked: no pause
  const auto s = steps.get();
  EXPECT_EQ(s, std::vector<std::string>({"06 31 00 01 write protect +lock"}));
  // The dismount outlasts the lock: it is still recorded after the export has released the volume.
  EXPECT_TRUE(steps.volumeDismounted());
  EXPECT_FALSE(steps.volumeLocked());

  // The LUN refuses writes and every reader says so.
  EXPECT_NE(writeSector('E'), 0);
  // 0x77 is neither 0 nor 1, so a reader that returned success without writing its output would be
  // caught.
  uint8_t wp = 0x77;
  ASSERT_EQ(UDV_GetWriteProtect('E', &wp), 0u);
  EXPECT_EQ(wp, 1);
  ASSERT_EQ(UDV_Get_LUNSWriteProtect('E', &wp, 1), 0u);
  EXPECT_EQ(wp, 1);

  // Writable again, without a lock this time.
  Steps again(*m);
  ASSERT_EQ(UDV_SetWriteProtect('E', 0, 1, 0), 0u);
  EXPECT_EQ(again.get(), std::vector<std::string>({"06 31 00 00 write protect"}));
  EXPECT_EQ(writeSector('E'), 0);
  ASSERT_EQ(UDV_GetWriteProtect('E', &wp), 0u);
  EXPECT_EQ(wp, 0);
}

TEST_F(WriteProtectExports, MediaChangeSignalsAndPauses) {
  auto m = oneDrive({{"mode", 3}});
  ASSERT_EQ(initAndList(), 1u);
  Steps steps(*m);
  const uint64_t before = sim::Clock::instance().nowMs();
  ASSERT_EQ(UDV_SetWriteProtect('E', 1, 0, 1), 0u);
  EXPECT_EQ(sim::Clock::instance().nowMs() - before, 4000u);
  // The media change is still sent under the lock; the release comes after it.
  EXPECT_EQ(steps.get(), std::vector<std::string>({"06 31 00 01 write protect +lock", "06 30 media change +lock"}));
  EXPECT_FALSE(steps.volumeLocked());
}

TEST_F(WriteProtectExports, ALockThatFailsSendsNothingAndHoldsNothing) {
  auto m = oneDrive({{"mode", 3}});
  ASSERT_EQ(initAndList(), 1u);
  m->log().clear();
  sim::Fault f;
  f.ioctl = FSCTL_LOCK_VOLUME;
  f.win32Error = ERROR_ACCESS_DENIED;
  // The refusals must be used up by the call: a leftover one would make the lock at the end of the
  // test fail.
  f.remaining = 6;
  m->drive(1)->faults().add(f);
  Steps steps(*m);
  EXPECT_EQ(UDV_SetWriteProtect('E', 1, 0, 0), 50u);
  EXPECT_EQ(countOf(steps.get(), "06 31"), 0u);
  EXPECT_EQ(writeSector('E'), 0);
  // A second handle can lock the volume only if the failed call left no lock of its own behind.
  HANDLE other = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(other, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(other);
}

TEST_F(WriteProtectExports, AFailingCommandGives83WithTheVolumeReleased) {
  auto m = oneDrive({{"mode", 3}, {"answers", failing("06 31")}});
  ASSERT_EQ(initAndList(), 1u);
  Steps steps(*m);
  EXPECT_EQ(UDV_SetWriteProtect('E', 1, 0, 0), 83u);
  EXPECT_FALSE(steps.volumeLocked());
  EXPECT_EQ(UDV_SetWriteProtect_Temporarily('E', 1, 0, 0), 83u);
  EXPECT_FALSE(steps.volumeLocked());
  // Two calls, two commands: a refused write-protect command is not retried.
  EXPECT_EQ(countOf(steps.get(), "scripted 06 31"), 2u);
  EXPECT_EQ(writeSector('E'), 0);
}

TEST_F(WriteProtectExports, TheTemporaryFormLastsUntilAPowerCycle) {
  auto m = oneDrive({{"mode", 3}});
  ASSERT_EQ(initAndList(), 1u);
  Steps steps(*m);
  ASSERT_EQ(UDV_SetWriteProtect_Temporarily('E', 1, 1, 0), 0u);
  EXPECT_EQ(steps.get(), std::vector<std::string>({"06 31 00 01 write protect temporarily"}));
  EXPECT_NE(writeSector('E'), 0);
  // Unplugging and plugging in again stands for the power cycle.
  m->drive(1)->setPresent(false);
  m->drive(1)->setPresent(true);
  EXPECT_EQ(writeSector('E'), 0);
  uint8_t wp = 0x77;
  ASSERT_EQ(UDV_GetWriteProtect('E', &wp), 0u);
  EXPECT_EQ(wp, 0);
}

TEST_F(WriteProtectExports, W35DriveSendsItsCommandThenShowsOrHidesTheSecureLun) {
  const struct {
    const char* name;
    unsigned shown;
    const char* closing;
  } cases[] = {{"unlocked", 1, "06 B3 06 01 show"}, {"locked", 0, "06 B3 06 00 hide"}, {"other", 7, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json sdk = w35Section();
    // The machine is built from the changed section, so the state has to be set before oneDrive().
    sdk["status"][3] = c.shown;
    auto m = oneDrive(sdk);
    ASSERT_EQ(initAndList(), 1u);
    Steps steps(*m);
    ASSERT_EQ(UDV_SetWriteProtect('E', 1, 0, 0), 0u);
    const auto s = steps.get();
    if (c.closing) {
      // The status is wanted without "+lock", so this also requires that the volume was released
      // before the closing began.
      EXPECT_TRUE(inOrder(
          s, {"06 31 00 01 write protect +lock", "06 07 00 status", "SYNCHRONIZE CACHE", c.closing, "TEST UNIT READY"}))
          << ::testing::PrintToString(s);
    } else {
      EXPECT_EQ(countOf(s, "06 B3"), 0u);
    }
    EXPECT_EQ(countOf(s, "06 07 00 status +lock"), 0u);  // the closing comes after the release
    uint8_t wp = 0x77;
    ASSERT_EQ(UDV_GetWriteProtect('E', &wp), 0u);
    EXPECT_EQ(wp, 1);  // status byte 6
    EXPECT_NE(writeSector('E'), 0);
    // The next round builds a new machine, so the library is closed while the present one still
    // exists and initialised afresh by initAndList().
    UDV_CloseAPI();
  }
}

// In the first three rows the protect command succeeds, yet the caller gets the code of the
// closing step that failed. In the last the command fails and the closing succeeds, and 83 is
// kept.
TEST_F(WriteProtectExports, W35ClosingFailuresReplaceTheResult) {
  const struct {
    const char* name;
    unsigned shown;
    const char* failingCdb;
    uint32_t result;
  } cases[] = {{"status", 1, "06 07 00", 21},
               {"hide", 0, "06 B3 06 00", 51},
               {"show", 1, "06 B3 06 01", 58},
               {"command", 1, "06 31 00", 83}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json sdk = w35Section();
    sdk["status"][3] = c.shown;
    sdk["answers"] = failing(c.failingCdb);
    auto m = oneDrive(sdk);
    ASSERT_EQ(initAndList(), 1u);
    Steps steps(*m);
    EXPECT_EQ(UDV_SetWriteProtect('E', 1, 0, 0), c.result);
    if (c.result == 83) {
      EXPECT_EQ(countOf(steps.get(), "06 B3 06 01"), 1u);  // shown again all the same
    }
    EXPECT_FALSE(steps.volumeLocked());
    UDV_CloseAPI();
  }
}

TEST_F(WriteProtectExports, FamiliesWithoutTheCommandAnswerNotSupported) {
  {
    SCOPED_TRACE("w35 temporary");
    auto m = oneDrive(w35Section());
    ASSERT_EQ(initAndList(), 1u);
    Steps steps(*m);
    // The lock and the media change are both asked for, yet the volume is not even dismounted: the
    // family is refused before the volume is touched.
    EXPECT_EQ(UDV_SetWriteProtect_Temporarily('E', 1, 0, 1), 100u);
    EXPECT_EQ(countOf(steps.get(), "06 31"), 0u);
    EXPECT_FALSE(steps.volumeDismounted());
    UDV_CloseAPI();
  }
  SCOPED_TRACE("w62");
  auto m = oneDrive(w62Section(), "Sandisk");
  ASSERT_EQ(initAndList(), 1u);
  Steps steps(*m);
  const uint64_t before = sim::Clock::instance().nowMs();
  EXPECT_EQ(UDV_SetWriteProtect('E', 1, 0, 1), 100u);
  EXPECT_EQ(UDV_SetWriteProtect_Temporarily('E', 1, 0, 1), 100u);
  EXPECT_EQ(sim::Clock::instance().nowMs(), before);
  EXPECT_EQ(steps.get(), std::vector<std::string>());
  EXPECT_FALSE(steps.volumeDismounted());
  uint8_t wp = 0x5A;
  EXPECT_EQ(UDV_GetWriteProtect('E', &wp), 100u);
  // An unsupported family leaves the caller's byte as it was.
  EXPECT_EQ(wp, 0x5A);
}

TEST_F(WriteProtectExports, LunBitsOfTheRdPage) {
  auto m = oneDrive({{"mode", 3}, {"patches", {{"RD", {{"11", 0xA8}}}}}});
  ASSERT_EQ(initAndList(), 1u);
  // 0xA8 is 1010 1000. LUN arguments 1 to 4 select bits 4 to 7, giving 0, 1, 0, 1; other values
  // return the whole byte. 257 would pass for LUN 1 if it were cut to 8 bits, and would then give
  // 0.
  const struct {
    uint32_t lun;
    uint8_t value;
  } cases[] = {{1, 0}, {2, 1}, {3, 0}, {4, 1}, {0, 0xA8}, {5, 0xA8}, {257, 0xA8}};
  for (const auto& c : cases) {
    uint8_t wp = 0x77;
    ASSERT_EQ(UDV_Get_LUNSWriteProtect('E', &wp, c.lun), 0u) << c.lun;
    EXPECT_EQ(wp, c.value) << c.lun;
  }
}

TEST_F(WriteProtectExports, UnreadableRdPageGives21And0xFF) {
  auto m = oneDrive({{"mode", 3}});
  ASSERT_EQ(initAndList(), 1u);
  // Set after the listing, so that initialisation still reads the page normally.
  setSdkKey(*m, "answers", failing("06 05 52 44"));
  uint8_t wp = 0x77;
  EXPECT_EQ(UDV_Get_LUNSWriteProtect('E', &wp, 1), 21u);
  // On this failure the output is overwritten, so a caller must check the result before using the
  // byte.
  EXPECT_EQ(wp, 0xFF);
}

TEST_F(WriteProtectExports, TheCdromLetterStandsForTheSecureLun) {
  auto m = mode21Device();
  ASSERT_EQ(initAndList(), 1u);
  // Redirection works for reading alone: setting through E: is refused, while the readers called
  // with E: report the protection of F:.
  EXPECT_EQ(UDV_SetWriteProtect('E', 1, 1, 0), 20u);  // the CD-ROM LUN itself
  ASSERT_EQ(UDV_SetWriteProtect('F', 1, 0, 0), 0u);
  EXPECT_NE(writeSector('F'), 0);
  uint8_t wp = 0x77;
  ASSERT_EQ(UDV_GetWriteProtect('E', &wp), 0u);
  EXPECT_EQ(wp, 1);
  ASSERT_EQ(UDV_Get_LUNSWriteProtect('E', &wp, 0), 0u);
  // The argument 0 asks for the raw byte. LUN 1 here counts from zero, so it is the second LUN and
  // has the bit that argument 2 would select.
  EXPECT_EQ(wp, 0x20);  // the secure LUN is LUN 1: bit 5
  ASSERT_EQ(UDV_SetWriteProtect('F', 0, 0, 0), 0u);
  ASSERT_EQ(UDV_GetWriteProtect('E', &wp), 0u);
  EXPECT_EQ(wp, 0);
}

TEST_F(WriteProtectExports, TheCdromLetterWithoutARemovableDataLunIsNoDevice) {
  // Each row breaks one condition and keeps the other: a removable data LUN in another mode, then
  // mode 21 with a fixed one.
  const struct {
    const char* name;
    uint32_t mode;
    bool removable;
  } cases[] = {{"mode 30", 30, true}, {"fixed data volume", 21, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
      auto luns = sim::presets::sdkOlderDevice(1, 21);
      // The preset lists the CD-ROM LUN first and the data LUN second.
      luns[0].sections["sdk"]["mode"] = c.mode;
      luns[1].removable = c.removable;
      for (auto& lun : luns) b.addDrive(lun);
      addMode21Volumes(b);
    });
    ASSERT_EQ(initAndList(), 1u);
    uint8_t wp = 0x77;
    EXPECT_EQ(UDV_GetWriteProtect('E', &wp), 34u);
    EXPECT_EQ(wp, 0x77);
    UDV_CloseAPI();
  }
}

TEST_F(WriteProtectExports, ProtectionUnderEachFailedStep) {
  // The protection of the LUN, lasting or until the next power cycle, as the drive keeps it.
  const auto state = [](sim::Machine& m) {
    const auto& s = m.drive(1)->spec().sections["sdk"];
    return std::string(s.value("writeProtect", false) ? "protected" : "open") +
           (s.contains("writeProtectUntil") && !s["writeProtectUntil"].is_null() ? " until power off" : "");
  };
  // Writes the protection straight into the drive's description, so the unprotect flow starts
  // protected without sending a command of its own.
  const auto protectedFirst = [](sim::Machine& m) {
    auto& d = *m.drive(1);
    d.spec().sections["sdk"]["writeProtect"] = true;
    m.save(d);
  };
  // The flows ask for the lock and the media change as well, so that those steps are part of the
  // sequence being swept.
  const SweepFlow flows[] = {
      {"protect", [] { return oneDrive({{"mode", 3}}); }, {}, [] { return UDV_SetWriteProtect('E', 1, 0, 1); }, state,
       {}, {}},
      {"unprotect", [] { return oneDrive({{"mode", 3}}); }, protectedFirst,
       [] { return UDV_SetWriteProtect('E', 0, 0, 1); }, state, {}, {}},
      {"protect until power off", [] { return oneDrive({{"mode", 3}}); }, {},
       [] { return UDV_SetWriteProtect_Temporarily('E', 1, 0, 1); }, state, {}, {}},
  };
  for (const SweepFlow& flow : flows) {
    const SweepCount n = sweep(flow);
    std::printf("%s: %zu commands x 4 ways, %zu failure codes\n", flow.what.c_str(), n.steps, n.failures);
  }
}
