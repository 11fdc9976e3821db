// The update's shared steps on the simulated W35: the jump back to the boot code, the relink after
// the switch to bulk-only transport with its reopen tries, and the read-retry requests on the
// record and sorting manager the updater keeps.
#include <algorithm>
#include <cstring>
#include <string>

#include "FirmwarePackage.h"
#include "GlobalInfo.h"
#include "SortingManager.h"
#include "W35FWUpdater.h"
#include "UpdaterTestSupport.h"

using namespace fwtest;

namespace {

constexpr size_t kTable = 2048;
const QString kInvalidHandle = "~~~~~~~Get Invalid handle, sleep 2 sec";

class UpdateSteps : public UpdaterTest {
 protected:
  W35FWUpdater u;

  // The updater on drive 0 of a machine with the W35 in `mode`, its mode read as the update reads
  // it after the open; the journal cleared.
  void attach(Mode mode, nlohmann::json controller = nlohmann::json::object()) {
    sim::DriveSpec d = w35(mode);
    d.sections["controller7871"].update(controller);
    d.sections["flash"] = testsupport::firmwareFlash(testsupport::FlashPart::ToshibaMlc);
    build({d});
    char number[] = "0";
    ASSERT_EQ(u.attachDrive(number), 0);
    u.commandObject()->Get_Running_Mode_7871();
    sim::vendor::clearJournal(drive());
    debug.clear();
  }
  int count(const QString& line) { return static_cast<int>(debug.lines().count(line)); }
  bool sent(std::initializer_list<uint8_t> head) {
    const Bytes h(head);
    for (const auto& e : journal())
      if (e.cdb.size() >= h.size() && std::equal(h.begin(), h.end(), e.cdb.begin())) return true;
    return false;
  }
  int inquiries() {
    const auto j = journal();
    return static_cast<int>(
        std::count_if(j.begin(), j.end(), [](const sim::vendor::JournalEntry& e) { return !e.cdb.empty() && e.cdb[0] == 0x12; }));
  }
};

TEST_F(UpdateSteps, JumpBackToBootcodeFromEveryCodeTheUpdateMeets) {
  struct Case {
    const char* name;
    Mode start;
    bool direct;  // the firmware takes the jump as a CDB, the others through the tunnel
  };
  for (const Case& k : {Case{"firmware", Mode::Firmware, true}, Case{"burner", Mode::Burner, false},
                        Case{"boot code", Mode::BootCode, false}}) {
    SCOPED_TRACE(k.name);
    attach(k.start);
    const uint64_t before = now();
    EXPECT_EQ(u.jumpBackToBootcode(), 0);
    EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
    EXPECT_EQ(u.runningMode(), GlobalInfo::BOOTCODE_MODE);
    EXPECT_EQ(sent({0x06, 0xB3, 0x01}), k.direct);
    // A second before the jump, and the jump's own pause (100 ms).
    EXPECT_GE(now() - before, 1100u);
    // The key follows, so the boot code takes command blocks at once.
    EXPECT_EQ(u.commandObject()->USB_SetAPKey(), 0);
  }
}

TEST_F(UpdateSteps, AJumpThatDoesNotReachTheBootCodeFails) {
  // The burner acknowledges the jump and stays.
  attach(Mode::Burner);
  sim::Fault ignored;
  ignored.kind = sim::Fault::Kind::CommandBlock;
  ignored.opcode = 0x78710002;
  ignored.blockIgnored = true;
  fault(ignored);
  EXPECT_EQ(u.jumpBackToBootcode(), 1);
  EXPECT_EQ(u.runningMode(), GlobalInfo::BURNER_MODE);

  // The firmware refuses it; a mode that cannot be read is kept as reported (0), not as 1.
  attach(Mode::Firmware);
  fault(failing(0x06B3, ERROR_IO_DEVICE));
  fault(failing(0x12, ERROR_IO_DEVICE));
  EXPECT_EQ(u.jumpBackToBootcode(), 1);
  EXPECT_EQ(u.runningMode(), GlobalInfo::get_running_mode_fail);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
}

TEST_F(UpdateSteps, TheRelinkReopensTheDriveUntilItRunsItsFirmware) {
  struct Case {
    const char* name;
    nlohmann::json controller;
    int result;
    int invalidHandles;
    uint64_t waitedAtLeast;  // ms
  };
  const Case cases[] = {
      {"back at once", nlohmann::json::object(), 0, 0, 0},
      {"two failed opens", {{"relinkFailedOpens", 2}}, 0, 2, 4000},
      {"four failed opens", {{"relinkFailedOpens", 4}}, 0, 4, 8000},
      {"five failed opens", {{"relinkFailedOpens", 5}}, 1, 5, 10000},
      // Back in its boot code: each try reads the mode again, none waits.
      {"back in the boot code", {{"relinkMode", 2}}, 1, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    attach(Mode::Firmware, k.controller);
    const uint64_t before = now();
    EXPECT_EQ(u.uvsReLink(2), k.result);
    EXPECT_TRUE(sent({0x06, 0x00, 0xCD, 0x02}));
    EXPECT_EQ(count(kInvalidHandle), k.invalidHandles);
    EXPECT_GE(now() - before, k.waitedAtLeast);
    EXPECT_EQ(count("~~~~~~~Running mode: FW_MODE"), k.result == 0 ? 1 : 0);
    if (k.result == 0) {
      EXPECT_EQ(u.runningMode(), GlobalInfo::FW_MODE);
      EXPECT_EQ(u.statusText(), "Running mode: FW_MODE");
      // The reopened handle is the one the commands go to.
      unsigned char page[528] = {};
      EXPECT_EQ(u.commandObject()->NT_ReadVersionPage_All(page), 0);
    }
  }
  // The boot-code case read the mode on each of its five tries.
  EXPECT_EQ(inquiries(), 5);
  EXPECT_EQ(u.runningMode(), GlobalInfo::BOOTCODE_MODE);
}

TEST_F(UpdateSteps, ARefusedRelinkFailsWithoutReopening) {
  attach(Mode::Firmware);
  fault(failing(0x0600CD, ERROR_IO_DEVICE));
  EXPECT_EQ(u.uvsReLink(2), 1);
  EXPECT_EQ(count(kInvalidHandle), 0);
  EXPECT_EQ(inquiries(), 0);
}

TEST_F(UpdateSteps, TheRetryRequestsUseTheRecordAndSortingManagerKept) {
  Bytes out(kTable, 0xEE);
  // Nothing kept yet: no table, nothing sent, the buffer untouched by a choice.
  attach(Mode::Firmware);
  EXPECT_EQ(u.GetRetryBuffer(209, out.data()), 1);
  EXPECT_EQ(u.GetSetRetryBuffer(211, out.data(), false, true), 1);
  EXPECT_TRUE(journal().empty());

  // The record of the drive's Toshiba MLC flash from the CSV, the sorting manager made for it.
  const std::string csv = testsupport::flashPartsCsv();
  u.loadFlashRecord(reinterpret_cast<const unsigned char*>(csv.data()), static_cast<long>(csv.size()));
  EXPECT_TRUE(debug.has("~~~~~~~-------------- Load Files done --------------"));
  u.initSortingManager();
  ASSERT_NE(u.sortingManager(), nullptr);
  const int ces = u.sortingManager()->GetLogicalCECnt();
  ASSERT_GE(ces, 2);
  EXPECT_EQ(u.GetRetryBuffer(209, out.data()), 0);
  EXPECT_NE(out, Bytes(kTable, 0));
  // Every logical CE keeps the table handed out.
  for (int ce = 0; ce < ces; ++ce) {
    const unsigned char* t = u.sortingManager()->GetRetryTable(ce, 209);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Bytes(t, t + kTable), out) << ce;
  }

  // Set: the same table goes to the burner; the caller's buffer is not written.
  ASSERT_EQ(u.jumpBackToBootcode(), 0);
  std::vector<uint8_t> burner = testsupport::burnerImage(testsupport::kBurnerMode, 70000);
  ASSERT_TRUE(u.commandObject()->Dev_InitDrive(reinterpret_cast<char*>(burner.data()), 70000));
  sim::vendor::clearJournal(drive());
  Bytes untouched(kTable, 0x5A);
  EXPECT_EQ(u.GetSetRetryBuffer(209, untouched.data(), false, true), 0);
  EXPECT_EQ(untouched, Bytes(kTable, 0x5A));
  bool found = false;
  for (const auto& e : journal()) {
    if (e.cdb.size() < 3 || e.cdb[0] != 0x06 || e.cdb[1] != 0xFE || e.cdb[2] != 0xC1 || e.dataOut.size() < 512 + kTable)
      continue;
    if (e.dataOut[0] != 0x06 || e.dataOut[1] != 0xF6 || e.dataOut[2] != 0xBF) continue;
    found = true;
    EXPECT_EQ(Bytes(e.dataOut.begin(), e.dataOut.begin() + 8), Bytes({0x06, 0xF6, 0xBF, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(e.dataOut.begin() + 512, e.dataOut.begin() + 512 + kTable), out);
  }
  EXPECT_TRUE(found);
  // A burner that refuses the table: the manager's failure comes back.
  sim::Fault f;
  f.kind = sim::Fault::Kind::CommandBlock;
  f.opcode = 0x78710066;
  f.blockFailed = true;
  fault(f);
  EXPECT_EQ(u.GetSetRetryBuffer(211, nullptr, false, true), -1);
}

}  // namespace
