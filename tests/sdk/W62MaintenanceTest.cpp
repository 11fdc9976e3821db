// The W62-only exports, the unexported W62 entry points and the W62 maintenance bodies over the
// simulated bridge.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "StepSweep.h"
#include "sim/Clock.h"
#include "api/W62Entries.h"
#include "features/W62Device.h"
#include "features/W62Maintenance.h"
#include "sim/Fault.h"
#include "sim/UsbBridge.h"
#include "sim/W62Bridge.h"
#include "transport/NvmeTunnel.h"

namespace {

using namespace sdktest;
using Bytes = std::vector<uint8_t>;

// Settings for a drive the listing still counts as one unit but the W62 calls turn away. Together
// with an empty section it gives the family filter two different kinds of foreign drive to refuse.
nlohmann::json w35Section() {
  return {{"family", "w35"}, {"mode", 7}, {"firmware", "W35B0307"}, {"publicUnits", 1}};
}

// Lists the machine's W62 drive at E: and forgets the listing's commands.
void listed(sim::Machine& m) {
  // The library's state is global to the process, so a test that builds several machines in turn
  // may arrive here still initialised from the previous one. That session is closed first, so the
  // listing that follows runs against the new machine.
  if (sdk::state().initialised) UDV_CloseAPI();
  EXPECT_EQ(initAndList(), 1u);
  // Later checks count commands or expect none at all. Without this the listing's own INQUIRY and
  // INFO traffic would be counted as part of the call under test.
  m.log().clear();
}

// Sums the logged commands under the three prefixes the tunnel uses. Opening and classifying a
// drive shows up as "12" and "06 05" commands, which none of these match, so 0 means a call was
// refused before its body talked to the controller.
size_t tunnelCommands(sim::Machine& m) {
  return countPrefix(m, "06 FE ") + countPrefix(m, "B5 FE ") + countPrefix(m, "A2 FE ");
}

// Serves just the machines whose drive under test is physical drive 1; the index-mode test puts
// its drive at 3 and must not use this. The reference is into the machine, so it must not outlive
// it.
sim::Drive& bridgeDrive(sim::Machine& m) {
  return *m.drive(1);
}

// Runs `f` with standard output captured; its text.
std::string printed(const std::function<void()>& f) {
  // GoogleTest allows one stdout capture at a time, so `f` must not call this again or start a
  // capture of its own. An ASSERT inside `f` leaves only `f`; the capture is still collected.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

class W62Maintenance : public testing::Test {
 protected:
  // A destructor body runs before the members are destroyed, so both device lists are emptied
  // before `reset_` goes. The machines are locals of the test bodies and are already gone by then,
  // so nothing here may reach a drive.
  ~W62Maintenance() override {
    sdk::state().listA.Clear();
    sdk::state().listB.Clear();
  }
  LibraryReset reset_;
};

// Every export and entry point with harmless arguments, and what the body gives on the default
// simulated bridge (long form).
struct Call {
  const char* name;
  // Takes the drive argument and keeps the rest fixed, so one table can be run against a letter, a
  // plain number or a library that was never initialised.
  std::function<UDV_RESULT(uint8_t)> run;
};

// The buffers are static because the lambdas run after this function has returned, and a static
// needs no capture. The calls share them and overwrite each other's data, so tests using this
// table may look at result codes and traffic but not at the contents.
std::vector<Call> exportCalls() {
  static uint8_t out[64];
  static UDV_SMARTInfoDetail detail;
  static UDV_SystemInfo system;
  return {
      {"UDV_GetManufacturerName", [](uint8_t d) { return UDV_GetManufacturerName(d, out); }},
      {"UDV_GetModelNumber", [](uint8_t d) { return UDV_GetModelNumber(d, out); }},
      {"UDV_GetPCIVID", [](uint8_t d) { return UDV_GetPCIVID(d, out); }},
      {"UDV_GetSMARTInfoDetail", [](uint8_t d) { return UDV_GetSMARTInfoDetail(d, &detail); }},
      {"UDV_GetSSVID", [](uint8_t d) { return UDV_GetSSVID(d, out); }},
      {"UDV_ReadSystemInfo", [](uint8_t d) { return UDV_ReadSystemInfo(d, &system); }},
      {"UDV_SetInquiryVenderName", [](uint8_t d) { return UDV_SetInquiryVenderName(d, "VEL", 3); }},
      {"UDV_SetManufacturerName", [](uint8_t d) { return UDV_SetManufacturerName(d, "Velmora", 7); }},
      {"UDV_SetModelNumber", [](uint8_t d) { return UDV_SetModelNumber(d, "Model", 5); }},
      {"UDV_SetPCIVID", [](uint8_t d) { return UDV_SetPCIVID(d, "1E4B", 4); }},
      {"UDV_SetSSVID", [](uint8_t d) { return UDV_SetSSVID(d, "1E4C", 4); }},
  };
}

// The same scheme for the unexported entry points. The tables have their full size because the
// bodies prepare the whole table, not just the part the drive's log fills: a shorter one would be
// overrun even when the log is empty.
std::vector<Call> entryCalls() {
  static W62Page19Record page19;
  static uint64_t counters[3];
  static std::vector<W62LogDirectoryEntry> directory(kW62LogEntries);
  static uint8_t flashIds[512];
  static uint8_t record[224];
  static uint8_t data[64];
  static std::vector<W62Log10Entry> log10(kW62LogEntries);
  static std::vector<W62Log32Entry> log32(kW62LogEntries);
  static std::vector<uint8_t> area(kW62Log26AreaBytes);
  static std::vector<W62Log26Record> records(kW62Log26Words);
  static std::vector<uint8_t> mapping(uint64_t(kW62MappingEntries) * kW62MappingEntryBytes);
  static std::vector<W62VirtualBlock> blocks(kW62VirtualBlocks);
  static uint32_t word;
  static uint8_t a0[8];
  return {
      {"page 0x19", [](uint8_t d) { return W62Entry_ReadPage19(d, &page19); }},
      {"ISP jump", [](uint8_t d) { return W62Entry_JumpISP(d, 2); }},
      {"counters", [](uint8_t d) { return W62Entry_ReadCounters(d, 64, counters); }},
      {"log directory", [](uint8_t d) { return W62Entry_ReadLogDirectory(d, directory.data()); }},
      {"flash ids", [](uint8_t d) { return W62Entry_ReadFlashIds(d, flashIds); }},
      {"command 0x40", [](uint8_t d) { return W62Entry_SendCommand40(d, record, sizeof data, data); }},
      {"parameter block",
       [](uint8_t d) {
         // A fresh zeroed record for each run, so nothing left by an earlier call reaches the
         // drive.
         W62ParameterRecord r = {};
         return W62Entry_SendParameterBlock(d, r, sizeof data, data);
       }},
      {"log 0x10",
       [](uint8_t d) {
         uint32_t size = 0;
         return W62Entry_ReadLog10(d, log10.data(), &size);
       }},
      {"log 0x32",
       [](uint8_t d) {
         uint32_t size = 0;
         return W62Entry_ReadLog32(d, log32.data(), &size);
       }},
      {"log 0x26", [](uint8_t d) { return W62Entry_ReadLog26(d, area.data(), records.data()); }},
      {"mapping dump", [](uint8_t d) { return W62Entry_DumpMapping(d, mapping.data(), blocks.data()); }},
      {"security state", [](uint8_t d) { return W62Entry_ReadSecurityState(d, &word); }},
      {"bridge INQUIRY", [](uint8_t d) { return W62Entry_Inquiry(d, &word); }},
      {"command 0xC7", [](uint8_t d) { return W62Entry_SendC7(d); }},
      {"chunked copy", [](uint8_t d) { return W62Entry_ChunkedCopy(d, 0, nullptr); }},
      {"system table", [](uint8_t d) { return W62Entry_ReadSystemTable(d, &word); }},
      {"command 0x03", [](uint8_t d) { return W62Entry_Send03(d); }},
      {"identity byte read", [](uint8_t d) { return W62Entry_ReadIdentity(d, &word); }},
      {"identity byte write", [](uint8_t d) { return W62Entry_WriteIdentity(d, 1); }},
      {"command 0xA0", [](uint8_t d) { return W62Entry_CommandA0(d, a0, 16); }},
  };
}

// The secure update's entry with a mode its body refuses before opening the drive.
Call secureUpdateCall() {
  // Kept out of entryCalls because it can't succeed: on a W62 drive mode 3 gives
  // UDV_ERR_INVALID_PARAMETER, while the loop over that table expects 0. On another family the
  // filter answers first, so the same call gives UDV_ERR_NOT_SUPPORTED.
  return {"secure update", [](uint8_t d) { return W62Entry_SecureFirmwareUpdate(d, 3); }};
}

}  // namespace

TEST_F(W62Maintenance, ExportsAndEntriesGive100OnOtherFamiliesWithoutATunnelCommand) {
  for (const nlohmann::json& section : {nlohmann::json::object(), w35Section()}) {
    SCOPED_TRACE(section.dump());
    auto m = makerMachine({{1, 'E', "", "Pocket SSD", section}});
    ASSERT_EQ(initAndList(), 1u);
    std::vector<Call> calls = exportCalls();
    for (const Call& c : entryCalls()) calls.push_back(c);
    calls.push_back(secureUpdateCall());
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      // Cleared for each call, so the INFO read found below is that call's own and not left over
      // from the listing or from the call before.
      m->log().clear();
      std::string out;
      UDV_RESULT r = 0;
      out = printed([&] { r = c.run('E'); });
      EXPECT_EQ(r, UDV_ERR_NOT_SUPPORTED);
      EXPECT_GT(countPrefix(*m, "06 05 "), 0u);  // opened and filtered: the INFO page was read
      EXPECT_EQ(tunnelCommands(*m), 0u);
    }
    // This test lists through initAndList directly, without the close that `listed` does, so the
    // session has to end here before the next section's machine is listed.
    UDV_CloseAPI();
  }
}

TEST_F(W62Maintenance, FrameRefusalsBeforeTheBody) {
  std::vector<Call> calls = exportCalls();
  for (const Call& c : entryCalls()) calls.push_back(c);
  {
    // Before initialisation.
    auto m = w62Machine(false, {});
    // The machine and its W62 drive are there, but no listing has been made. The refusal therefore
    // comes from the library's state alone, and it must come before the drive argument is looked
    // at.
    for (const Call& c : calls) EXPECT_EQ(c.run('E'), UDV_ERR_NOT_INITIALISED) << c.name;
  }
  {
    // A drive the filter refuses.
    auto m = makerMachine({{1, 'E', "", "Pocket SSD", {{"firmwareCode", 0x1234}}}});
    ASSERT_EQ(initAndList(), 1u);
    // The listing counts this drive, yet opening it for a call fails. That is a different answer
    // from a drive which opens and turns out to be of another family, which gives
    // UDV_ERR_NOT_SUPPORTED.
    for (const Call& c : calls) EXPECT_EQ(c.run('E'), UDV_ERR_NO_DEVICE) << c.name;
    UDV_CloseAPI();
  }
  {
    // A number outside index mode: nothing is opened.
    auto m = w62Machine(false, {});
    listed(*m);
    for (const Call& c : calls) EXPECT_EQ(c.run(3), UDV_ERR_INVALID_PARAMETER) << c.name;
    EXPECT_TRUE(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).empty());
  }
}

TEST_F(W62Maintenance, IndexModeNamesThePhysicalDrive) {
  // An older drive at physical drive 3: in index mode the argument 3 opens it (and gives 100).
  auto m = makerMachine({{3, 'E', "", "Pocket SSD", {}}}, true);
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), 0u);
  // Room for 32 tokens of 19 bytes, laid end to end. The loop puts 19, the length of a token, in
  // the first byte of each before the listing is called.
  uint8_t tokens[32 * 19] = {};
  for (int i = 0; i < 32; ++i) tokens[i * 19] = 19;
  uint32_t count = 32, none[1] = {};
  testing::internal::CaptureStdout();
  const UDV_RESULT listing = UDV_ListTokens(tokens, &count, none, none, 0, 1);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(listing, 0u);
  m->log().clear();
  UDV_SystemInfo info = {};
  EXPECT_EQ(UDV_ReadSystemInfo(3, &info), UDV_ERR_NOT_SUPPORTED);
  EXPECT_GT(countPrefix(*m, "06 05 ", 3), 0u);
  // No drive sits at number 2, so the number is taken as valid but finds nothing. Outside index
  // mode a small number is refused earlier, as UDV_ERR_INVALID_PARAMETER, without looking for a
  // drive.
  EXPECT_EQ(UDV_ReadSystemInfo(2, &info), UDV_ERR_NO_DEVICE);
}

TEST_F(W62Maintenance, ExportBodiesThroughTheExports) {
  auto m = w62Machine(false, {{"pciVid", 0x1234}, {"modelNumber", "Velmora Model 9"}});
  listed(*m);
  uint8_t id[2] = {};
  ASSERT_EQ(UDV_GetPCIVID('E', id), 0u);
  // The id comes back low byte first: 0x1234 is stored as 34 12. The shift binds tighter than the
  // OR, so this puts the two bytes together again without parentheses.
  EXPECT_EQ(id[0] | id[1] << 8, 0x1234);
  // The setter takes hexadecimal text, not bytes: the four characters "ABCD" become the number
  // 0xABCD. This is why "12G4" is refused further down, as G is no hexadecimal digit.
  ASSERT_EQ(UDV_SetPCIVID('E', "ABCD", 4), 0u);
  ASSERT_EQ(UDV_GetPCIVID('E', id), 0u);
  EXPECT_EQ(id[0] | id[1] << 8, 0xABCD);
  uint8_t model[40] = {};
  ASSERT_EQ(UDV_GetModelNumber('E', model), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(model), 15), "Velmora Model 9");
  ASSERT_EQ(UDV_SetModelNumber('E', "Other", 5), 0u);
  ASSERT_EQ(UDV_GetModelNumber('E', model), 0u);
  // Six bytes are compared to include the one after "Other". `model` still holds the longer name
  // from the first read, with an 'r' in that place, so the zero proves that the shorter name
  // leaves no tail of the old one.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(model), 6), std::string("Other\0", 6));
  // Bad texts are the bodies' to refuse, after the export opened and classified the drive.
  m->log().clear();
  EXPECT_EQ(UDV_SetPCIVID('E', nullptr, 4), UDV_ERR_INVALID_PARAMETER);
  EXPECT_GT(countPrefix(*m, "12 "), 0u);  // INQUIRY of the opening
  EXPECT_EQ(tunnelCommands(*m), 0u);
  EXPECT_EQ(UDV_SetSSVID('E', "12G4", 4), UDV_ERR_INVALID_PARAMETER);
  // A failing identity read comes back through the export.
  setSdkKey(*m, "tunnelFail", {0xB1});
  EXPECT_EQ(UDV_GetSSVID('E', id), UDV_ERR_COMMAND_FAILED);
}

TEST_F(W62Maintenance, EntriesReachTheirBodiesOnW62) {
  // Three bodies need more than the default bridge to succeed: the log 0x26 read wants a flash id
  // it supports, the mapping dump a die and CE count from its layout table, and the chunked copy
  // an INQUIRY word other than the default, on which it times out.
  auto m = w62Machine(false, {{"flashId", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0xE6}},
                              {"system", {{"diesPerCe", 1}, {"ce", 8}}},
                              {"inquiryHeader", 0x02008000u}});
  listed(*m);
  for (const Call& c : entryCalls()) {
    SCOPED_TRACE(c.name);
    m->log().clear();
    // Starts as a failure, so a run that never assigned its result could not pass for success.
    UDV_RESULT r = 1;
    printed([&] { r = c.run('E'); });
    EXPECT_EQ(r, 0u);
    EXPECT_GT(tunnelCommands(*m), 0u);
  }
  m->log().clear();
  EXPECT_EQ(secureUpdateCall().run('E'), UDV_ERR_INVALID_PARAMETER);  // from the body
  EXPECT_EQ(tunnelCommands(*m), 0u);
}

TEST_F(W62Maintenance, ParameterBlockGoesOnTheBodysOwnCopy) {
  auto m = w62Machine(false, {});
  listed(*m);
  W62ParameterRecord r;
  // A filler that matches none of the values the body puts in, so a byte changed in the caller's
  // record would show in the comparison below.
  std::memset(r.bytes, 0x77, sizeof r.bytes);
  const uint32_t page = 9, block = 0x1234;
  // The body reads the page at byte 196, the block at 200 and the CE at 206 of the record. They
  // are copied in the host's byte order, low byte first, and must come out of the simulator's
  // record as 9, 0x1234 and 3.
  std::memcpy(&r.bytes[196], &page, 4);
  std::memcpy(&r.bytes[200], &block, 4);
  r.bytes[206] = 3;
  const W62ParameterRecord before = r;
  Bytes buffer(16896);
  ASSERT_EQ(W62Entry_SendParameterBlock('E', r, 16896, buffer.data()), 0u);
  // The block sent differs from the caller's: here bytes 49 and 60 are both 0x77, but the drive
  // saw 0xC2 and 0. Those settings must stay in the body's own copy, so that a caller can use one
  // record for several pages.
  EXPECT_EQ(0, std::memcmp(r.bytes, before.bytes, sizeof r.bytes));
  const auto rec = sim::w62::bridgeRecord(bridgeDrive(*m));
  ASSERT_EQ(rec.pages.size(), 1u);
  EXPECT_EQ(rec.pages[0].page, 9u);
  EXPECT_EQ(rec.pages[0].block, 0x1234u);
  EXPECT_EQ(rec.pages[0].ce, 3u);
  EXPECT_EQ(rec.pages[0].ldpc, 12u);  // byte 49 = 0xC2, byte 60 = 0
}

// This entry is missing from entryCalls because the checks made there do not hold for it. A framed
// call on an uninitialised library gives UDV_ERR_NOT_INITIALISED; this one goes straight to the
// body, which refuses the arguments itself.
TEST_F(W62Maintenance, DriveLogDumpEntryRunsWithoutTheFrame) {
  auto m = w62Machine(false, {});
  // Not initialised: the body answers, not the frame.
  EXPECT_EQ(W62Entry_DumpDriveLog('E', 3, 0), UDV_ERR_INVALID_PARAMETER);
}

TEST_F(W62Maintenance, JumpIsp) {
  auto m = w62Machine(false, {});
  listed(*m);
  // Mode 6 is refused before anything is opened, which the empty pass-through log confirms. A
  // check made after the opening would give the same code but leave commands behind.
  EXPECT_EQ(W62_JumpISP('E', 6), UDV_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).empty());
  std::string out = printed([&] { EXPECT_EQ(W62_JumpISP('E', 2), 0); });
  // The output is compared whole, spelling included, so it counts as part of the behaviour. The
  // first number is the result of the lock and the second that of the jump.
  EXPECT_EQ(out, "Lock Volune 0\nW62_JumpISP 0\n");
  EXPECT_EQ(sim::w62::bridgeRecord(bridgeDrive(*m)).ispModes, std::vector<uint32_t>{2});
  // The jump goes under the volume lock, which is released after it.
  HANDLE h = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  // A volume lock belongs to the handle that took it and shuts out a lock through another handle.
  // This one succeeds only if the jump has given its own lock up.
  EXPECT_TRUE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(h);

  // A failing command is printed and fails the call.
  setSdkKey(*m, "tunnelFail", {0x02});
  out = printed([&] { EXPECT_EQ(W62_JumpISP('E', 2), UDV_ERR_COMMAND_FAILED); });
  // 21 is the number behind UDV_ERR_COMMAND_FAILED, so the printed line and the returned code
  // agree.
  EXPECT_NE(out.find("W62_JumpISP 21"), std::string::npos) << out;
}

TEST_F(W62Maintenance, JumpIspGoesOnWhenTheLockFails) {
  auto m = w62Machine(false, {});
  listed(*m);
  {
    // A lock that fails is printed and the jump goes on by the drive argument.
    sim::Fault f;
    f.ioctl = FSCTL_LOCK_VOLUME;
    f.win32Error = ERROR_ACCESS_DENIED;
    bridgeDrive(*m).faults().add(f);
    int r = -1;
    const std::string out = printed([&] { r = W62_JumpISP('E', 4); });
    bridgeDrive(*m).faults().clear();
    EXPECT_EQ(r, 0);
    // The failed lock shows in the first line as 241, yet the call returns 0: its result is that
    // of the jump alone. A caller can't learn from the return value whether the volume was locked.
    EXPECT_EQ(out, "Lock Volune 241\nW62_JumpISP 0\n");
    EXPECT_EQ(sim::w62::bridgeRecord(bridgeDrive(*m)).ispModes, std::vector<uint32_t>{4});
  }
}

TEST_F(W62Maintenance, Counters) {
  auto m = w62Machine(false, {});
  listed(*m);
  uint64_t out[3] = {};
  ASSERT_EQ(W62_ReadCounters('E', 64, out), 0);
  // The caller's offset is in bytes, the drive's in units of eight: 64 arrives as 8.
  EXPECT_EQ(sim::w62::bridgeRecord(bridgeDrive(*m)).counterOffsets, std::vector<uint32_t>{8});
  EXPECT_EQ(out[0], 8u);
  EXPECT_EQ(out[1], 9u);
  EXPECT_EQ(out[2], 8u);
  m->log().clear();
  // Divided by 8 this would be 0x20000000 and fit the command's 32 bits, but the limit is on the
  // byte offset itself, and it is checked before the drive is opened.
  EXPECT_EQ(W62_ReadCounters('E', 0x100000000ull, out), UDV_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).empty());
}

TEST_F(W62Maintenance, LogDirectory) {
  std::vector<W62LogDirectoryEntry> t(kW62LogEntries);
  // The reader fills the table with all ones before it decodes anything, so this tells an entry
  // the log never reached from one that was decoded, even when the latter is all zeros.
  auto allOnes = [](const W62LogDirectoryEntry& e) {
    for (uint32_t w : e.word)
      if (w != 0xFFFFFFFF) return false;
    return true;
  };
  {
    // The log is made of four-byte groups, and one of all FF ends it. Here the end comes first:
    // its fields are still decoded into entry 0, as 0xFFFF, 0xFF and 0xFF, but the two valid
    // groups after it must not appear in the table.
    auto m = w62Machine(false, {{"logDirectory", "FFFFFFFF0100102002001130"}});
    listed(*m);
    ASSERT_EQ(W62_ReadLogDirectory('E', t.data()), 0);
    EXPECT_EQ(t[0].word[0], 3u);
    EXPECT_EQ(t[0].word[1], 0xFFFFu);
    EXPECT_EQ(t[0].word[2], 0xFFu);
    EXPECT_EQ(t[0].word[3], 0xFFu);
    EXPECT_EQ(t[0].word[4], 0xFFFFFFFFu);
    for (size_t i = 1; i < t.size(); ++i) ASSERT_TRUE(allOnes(t[i])) << i;
  }
  {
    // The same groups with the end last. "01001020" decodes as a 16-bit number, low byte first,
    // and two single bytes: 1, 0x10 and 0x20. The second group gives 2 in the same way, and the
    // end group takes entry 2.
    auto m = w62Machine(false, {{"logDirectory", "0100102002001130FFFFFFFF"}});
    listed(*m);
    ASSERT_EQ(W62_ReadLogDirectory('E', t.data()), 0);
    EXPECT_EQ(t[0].word[0], 2u);
    EXPECT_EQ(t[0].word[1], 1u);
    EXPECT_EQ(t[0].word[2], 0x10u);
    EXPECT_EQ(t[0].word[3], 0x20u);
    EXPECT_EQ(t[1].word[0], 3u);
    EXPECT_EQ(t[1].word[1], 2u);
    EXPECT_EQ(t[2].word[0], 3u);  // the end group is filled, then the table stops
    EXPECT_TRUE(allOnes(t[3]));
  }
  {
    // A size of 0: nothing read, the table all ones (the allocation would be empty).
    auto m = w62Machine(false, {{"logUnits", {{"648", 0}}}});
    listed(*m);
    // The table still holds all ones from the reads before, which would pass the check below even
    // if this call wrote nothing. Zeroing it makes the ones this call's work.
    std::memset(t.data(), 0, t.size() * sizeof t[0]);
    ASSERT_EQ(W62_ReadLogDirectory('E', t.data()), 0);
    EXPECT_EQ(countPrefix(*m, "06 FE C2"), 1u);  // the size query only
    for (const auto& e : t) ASSERT_TRUE(allOnes(e));
  }
  {
    // A size query whose bytes do not fit 32 bits: nothing allocated.
    auto m = w62Machine(false, {{"logUnits", {{"648", 0x800000u}}}});
    listed(*m);
    EXPECT_EQ(W62_ReadLogDirectory('E', t.data()), UDV_ERR_COMMAND_FAILED);
  }
}

TEST_F(W62Maintenance, LogSizesAboveTheLargestLogAreRefused) {
  // A full table of 32640 four-byte entries is 255 units of 512 bytes: a size query above that is
  // refused (21) before anything is allocated or read, for each of the three logs; up to it the
  // log is read at the size the drive gave.
  std::vector<W62LogDirectoryEntry> directory(kW62LogEntries);
  std::vector<W62Log10Entry> log10(kW62LogEntries);
  std::vector<W62Log32Entry> log32(kW62LogEntries);
  // Each log is tried on both sides of the limit: 255 units are 130560 bytes, 256 are 131072. The
  // last case, 0x7FFFFF units, is 0xFFFFFE00 bytes and still fits 32 bits, so it is the limit that
  // refuses it and not an overflow.
  const struct {
    const char* id;
    uint32_t units;
    bool read;
  } cases[] = {{"648", 255, true},   {"648", 256, false},   {"4225", 255, true},       {"4225", 256, false},
               {"12929", 255, true}, {"12929", 256, false}, {"12929", 0x7FFFFF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.units));
    auto m = w62Machine(false, {{"logUnits", {{c.id, c.units}}}});
    listed(*m);
    // A marker value: a refused read must leave the caller's size as it was, so 7 has to survive.
    // The log directory reports no size, which is why the check below leaves it out.
    uint32_t size = 7;
    const std::string id = c.id;
    const int r = id == "648"    ? W62_ReadLogDirectory('E', directory.data())
                  : id == "4225" ? W62_ReadLog10('E', log10.data(), &size)
                                 : W62_ReadLog32('E', log32.data(), &size);
    if (!c.read) {
      EXPECT_EQ(r, UDV_ERR_COMMAND_FAILED);
    }
    if (id != "648") {
      EXPECT_EQ(size, c.read ? c.units * 512 : 7u);
    }
    // The size query, and the log's read only when the size holds.
    EXPECT_EQ(countPrefix(*m, "06 FE C2"), c.read ? 2u : 1u);
  }
}

TEST_F(W62Maintenance, Logs10And32) {
  {
    // In this log every byte is an entry. 0xE5 is 11100101 in binary: the low bits give 5 in word
    // 0, and each of the three set bits at the top gives a 1 in words 1 to 3.
    auto m = w62Machine(false, {{"log10", "E5"}});
    listed(*m);
    std::vector<W62Log10Entry> t(kW62LogEntries);
    uint32_t size = 7;
    ASSERT_EQ(W62_ReadLog10('E', t.data(), &size), 0);
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(t[0].word[0], 5u);
    EXPECT_EQ(t[0].word[1], 1u);
    EXPECT_EQ(t[0].word[2], 1u);
    EXPECT_EQ(t[0].word[3], 1u);
    EXPECT_EQ(t[1].word[0], 0u);  // every byte below the size is an entry
    EXPECT_EQ(t[511].word[0], 0u);
    // The log is 512 bytes long, so entry 511 is the last one decoded and this is the first that
    // keeps the prepared ones.
    EXPECT_EQ(t[512].word[0], 0xFFFFFFFFu);
  }
  {
    // Here an entry takes four bytes. 0x0A is 1010 in binary and gives 0, 1, 0, 1 from the lowest
    // bit up; the last byte gives the 7.
    auto m = w62Machine(false, {{"log32", "0A000007"}});
    listed(*m);
    std::vector<W62Log32Entry> t(kW62LogEntries);
    uint32_t size = 0;
    ASSERT_EQ(W62_ReadLog32('E', t.data(), &size), 0);
    EXPECT_EQ(size, 512u);
    const uint32_t want[5] = {0, 1, 0, 1, 7};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t[0].word[i], want[i]) << i;
    // 512 bytes at four to an entry make 128 entries, so 127 is decoded to zero and 128 is left as
    // prepared.
    EXPECT_EQ(t[127].word[4], 0u);
    EXPECT_EQ(t[128].word[4], 0xFFFFFFFFu);
  }
  {
    // A size query above the table: only the prepared entries are decoded.
    auto m = w62Machine(false, {{"logUnits", {{"4225", 80}}}});
    listed(*m);
    // One entry more than the body may touch, filled with a pattern of its own. The log has 40960
    // one-byte entries against a table of 32640, so a loop bounded by the log's size alone would
    // run into it.
    std::vector<W62Log10Entry> t(kW62LogEntries + 1);
    std::memset(&t[kW62LogEntries], 0x5A, sizeof t[0]);
    uint32_t size = 0;
    ASSERT_EQ(W62_ReadLog10('E', t.data(), &size), 0);
    // The size reported is that of the log, 40960 bytes, even though fewer entries were decoded. A
    // caller that walks the table by this number has to stop at kW62LogEntries itself.
    EXPECT_EQ(size, 80u * 512);
    EXPECT_EQ(t[kW62LogEntries - 1].word[0], 0u);
    EXPECT_EQ(t[kW62LogEntries].word[0], 0x5A5A5A5Au);
  }
  {
    auto m = w62Machine(false, {{"logUnits", {{"12929", 0}}}});
    listed(*m);
    std::vector<W62Log32Entry> t(kW62LogEntries);
    uint32_t size = 9;
    ASSERT_EQ(W62_ReadLog32('E', t.data(), &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(t[0].word[0], 0xFFFFFFFFu);
  }
}

TEST_F(W62Maintenance, Log26) {
  std::vector<uint8_t> area(kW62Log26AreaBytes, 0);
  std::vector<W62Log26Record> records(kW62Log26Words);
  {
    // The flash id differs from the supported one below in its last byte alone, 0x2C instead of
    // 0xE6, and that is enough for the log to be refused.
    auto m = w62Machine(false, {{"flashId", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x2C}}});
    listed(*m);
    EXPECT_EQ(W62_ReadLog26('E', area.data(), records.data()), UDV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(countPrefix(*m, "06 FE C0"), 2u);  // the flash-id read and its key, no second key
  }
  {
    Bytes log(30720, 0xFF);
    // The bounds are 16-bit numbers from byte 258 on, low byte first. They rise to 5 and then fall
    // to 4; the checks below show that 5 is the number of words taken, not the lower value after
    // it.
    const uint16_t bounds[] = {1, 3, 5, 4};
    for (int k = 0; k < 4; ++k) log[258 + 2 * k] = static_cast<uint8_t>(bounds[k]), log[259 + 2 * k] = 0;
    // Word 4 of the list, which starts at byte 516. 0x9F5A1ABC splits into 0x1ABC in the low 13
    // bits, 0xA in bits 16 to 19, 5 in bits 20 to 23, 0x1F in bits 24 to 28 and 1 in bit 31, the
    // `last` flag.
    const uint32_t w = 0x9F5A1ABC;
    std::memcpy(&log[516 + 4 * 4], &w, 4);
    auto m = w62Machine(false, {{"flashId", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0xE6}}, {"log26", hexOf(log)}});
    listed(*m);
    ASSERT_EQ(W62_ReadLog26('E', area.data(), records.data()), 0);
    uint32_t b[3];
    // In the caller's area the bounds start at byte 512, widened from 16 to 32 bits, and the words
    // at byte 1024, widened from 32 to 64 bits. Hence the steps of 4 and 8 here against 2 and 4 in
    // the log.
    std::memcpy(b, &area[512], 12);
    EXPECT_EQ(b[0], 1u);
    EXPECT_EQ(b[1], 3u);
    EXPECT_EQ(b[2], 5u);
    uint64_t word4 = 0;
    std::memcpy(&word4, &area[1024 + 8 * 4], 8);
    EXPECT_EQ(word4, w);
    EXPECT_EQ(records[4].word[0], w & 0x1FFFu);
    EXPECT_EQ(records[4].word[1], 0xAu);
    EXPECT_EQ(records[4].word[2], 0x5u);
    EXPECT_EQ(records[4].word[3], 0x1Fu);
    EXPECT_EQ(records[4].last, 1);
    // Word 5 of the log is all FF from the filler, so a copy that went one word too far would show
    // here. The area was zeroed at the start, and 0 means the word was never written.
    uint64_t word5 = 1;
    std::memcpy(&word5, &area[1024 + 8 * 5], 8);
    EXPECT_EQ(word5, 0u);  // count 5: words 0-4 only
  }
  {
    // A count the log's bytes cannot hold: the words it holds.
    Bytes log(30720, 0);
    // Claims 65535 words, but with the list starting at byte 516 a log of 30720 bytes holds (30720
    // - 516) / 4 = 7551. Trusting the count would read past the reply.
    log[258] = 0xFF, log[259] = 0xFF;
    auto m = w62Machine(false, {{"flashId", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0xE6}}, {"log26", hexOf(log)}});
    listed(*m);
    // Eight bytes, one widened word, beyond the area, and below one record beyond the table. Both
    // guards must keep 0x5A, which shows that the count bounds neither output by itself.
    std::vector<uint8_t> big(kW62Log26AreaBytes + 8, 0x5A);
    std::vector<W62Log26Record> recs(kW62Log26Words + 1);
    std::memset(&recs[kW62Log26Words], 0x5A, sizeof recs[0]);
    ASSERT_EQ(W62_ReadLog26('E', big.data(), recs.data()), 0);
    EXPECT_EQ(big[kW62Log26AreaBytes], 0x5A);
    EXPECT_EQ(recs[kW62Log26Words].word[0], 0x5A5A5A5Au);
  }
}

namespace {

// What one dump left behind, kept apart from the machine it ran on. The table is filled with 0xEE
// beforehand, so the tests can tell how many entries were written and which fields of an entry
// were left alone.
struct MappingRun {
  std::vector<uint8_t> mapping = std::vector<uint8_t>(uint64_t(kW62MappingEntries) * kW62MappingEntryBytes, 0xEE);
  std::vector<W62VirtualBlock> blocks = std::vector<W62VirtualBlock>(kW62VirtualBlocks);
  int result = -1;
  std::string out;
  // Reads a field by its byte offset within the entry. It copies instead of casting because the
  // table is a plain byte vector, with no 32-bit objects in it to point at.
  uint32_t field(uint32_t entry, uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, &mapping[entry * kW62MappingEntryBytes + at], 4);
    return v;
  }
  uint64_t wide(uint32_t entry, uint32_t at) const {
    uint64_t v;
    std::memcpy(&v, &mapping[entry * kW62MappingEntryBytes + at], 8);
    return v;
  }
};

MappingRun runMapping(uint32_t dies, uint32_t ces, const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json sdk = {{"system", {{"diesPerCe", dies}, {"ce", ces}}}};
  // Keys given by the caller are added to the die and CE counts and replace a default of the same
  // name, so a test can swap in its own logs.
  for (const auto& [k, v] : extra.items()) sdk[k] = v;
  auto m = w62Machine(false, sdk);
  listed(*m);
  MappingRun r;
  r.out = printed([&] { r.result = W62_DumpL2PBVBMapping('E', r.mapping.data(), r.blocks.data()); });
  return r;
}

}  // namespace

TEST_F(W62Maintenance, MappingDumpLayouts) {
  // The default tables: value k at virtual block k; words 0x05000001, 0x16001002, 0x27002003,
  // 0x38003004 match blocks 1 to 4.
  const uint32_t words[] = {0x05000001, 0x16001002, 0x27002003, 0x38003004};
  // One supported combination of dies and CEs: `divisor` is what a block's value is divided by for
  // `scaled`, and `fields` gives the four words expected from byte 28 of an entry on, whose bit
  // positions change with the combination.
  struct Case {
    uint32_t dies, ces, divisor;
    std::function<std::vector<uint32_t>(uint32_t)> fields;
  } cases[] = {
      {1, 8, 1,
       [](uint32_t w) {
         return std::vector<uint32_t>{(w >> 25) & 3, (w >> 24) & 1, (w >> 27) & 3, 0};
       }},
      {1, 16, 1,
       [](uint32_t w) {
         return std::vector<uint32_t>{(w >> 26) & 3, (w >> 24) & 3, (w >> 28) & 3, 0};
       }},
      {2, 16, 2,
       [](uint32_t w) {
         return std::vector<uint32_t>{(w >> 26) & 3, (w >> 24) & 3, (w >> 28) & 3, (w >> 30) & 1};
       }},
      {4, 3, 4,
       [](uint32_t) {
         return std::vector<uint32_t>{0, 0, 0, 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dies) + " dies, " + std::to_string(c.ces) + " CEs");
    const MappingRun r = runMapping(c.dies, c.ces);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.blocks[300].index, 300u);
    EXPECT_EQ(r.blocks[300].value, 300u);
    EXPECT_EQ(r.blocks[300].scaled, 300u / c.divisor);
    for (uint32_t i = 0; i < 4; ++i) {
      // The low 12 bits are matched against the blocks' values, and the next 12 are stored at byte
      // 24. For 0x16001002 that is 2, so the entry belongs to block 2, and 1.
      const uint32_t w = words[i];
      EXPECT_EQ(r.wide(i, 0), i + 1);
      EXPECT_EQ(r.wide(i, 8), i + 1);
      EXPECT_EQ(r.wide(i, 16), w & 0xFFF);
      EXPECT_EQ(r.field(i, 24), (w >> 12) & 0xFFF);
      const std::vector<uint32_t> f = c.fields(w);
      for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(r.field(i, 28 + 4 * j), f[j]) << i << " " << j;
      EXPECT_EQ(r.field(i, 44), 0xEEEEEEEEu);  // the last word is not written
    }
    EXPECT_EQ(r.field(4, 0), 0xEEEEEEEEu);
    // This layout alone prints its matches. For 0x16001002 the top byte is 0x16: bits 26 and 27
    // give CE 1, bits 24 and 25 give CH 2, and the GCE printed is 4 * 1 + 2 = 6. The last word
    // gives CE 2, CH 0 and so 8.
    if (c.dies == 1 && c.ces == 16) {
      EXPECT_EQ(r.out,
                "L2PBVBMapping GCE 5\nL2PBVBMapping CE 1\nL2PBVBMapping CH 1\n"
                "L2PBVBMapping GCE 6\nL2PBVBMapping CE 1\nL2PBVBMapping CH 2\n"
                "L2PBVBMapping GCE 7\nL2PBVBMapping CE 1\nL2PBVBMapping CH 3\n"
                "L2PBVBMapping GCE 8\nL2PBVBMapping CE 2\nL2PBVBMapping CH 0\n");
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
  // A combination outside the table: its divisor would be 0.
  EXPECT_EQ(runMapping(2, 8).result, UDV_ERR_COMMAND_FAILED);
  EXPECT_EQ(runMapping(3, 16).result, UDV_ERR_COMMAND_FAILED);
}

TEST_F(W62Maintenance, MappingDumpReadsOnlyAscendingRangesInsideTheReply) {
  // The reply is 1024 bytes of 16-bit range offsets followed by 8192 words of four bytes: 1024 + 4
  // * 8192 = 33792.
  Bytes table(33792, 0);
  // 4 then 2: the second range would run backwards; 2 then 9000: past the reply's words.
  const uint16_t offsets[] = {0, 4, 2, 9000};
  for (int j = 0; j < 4; ++j) std::memcpy(&table[2 * j], &offsets[j], 2);
  // The low 12 bits run from 0 to 4095 twice. By default block k has value k, so each word visited
  // yields one entry, and the number of entries tells how many words were read.
  for (uint32_t i = 0; i < 8192; ++i) {
    const uint32_t w = 0x00000000u | ((i % 4096) & 0xFFF);
    std::memcpy(&table[1024 + 4 * i], &w, 4);
  }
  const MappingRun r = runMapping(1, 8, {{"log11", hexOf(table)}});
  ASSERT_EQ(r.result, 0);
  // Words 0-3 (range 0-4), none from 4 to 2, words 2 to 8191 (range 2-9000, cut at the reply's
  // end), none from 9000: values 0-3 and 2-8191 mod 4096 match blocks 0 to 4095.
  uint32_t entries = 0;
  while (entries < kW62MappingEntries && r.wide(entries, 0) != 0xEEEEEEEEEEEEEEEEull) ++entries;
  // 4 + 8190 = 8194. Words 2 and 3 lie in both ranges and are counted twice, as the ranges are
  // walked one by one and not merged.
  EXPECT_EQ(entries, 4u + (8192u - 2u));
}

TEST_F(W62Maintenance, MappingDumpStopsAtTheCallersTable) {
  // Every word of the list matches block 0: 8192 words x... a list of more matches than the
  // table holds gives 21.
  Bytes values(8192, 0);  // every virtual block has value 0
  Bytes table(33792, 0);
  const uint16_t offsets[] = {0, 8192};
  std::memcpy(&table[0], &offsets[0], 2);
  std::memcpy(&table[2], &offsets[1], 2);
  const MappingRun r = runMapping(1, 8, {{"log27", hexOf(values)}, {"log11", hexOf(table)}});
  EXPECT_EQ(r.result, UDV_ERR_COMMAND_FAILED);
  // Blocks are the outer loop: each one matches all 8192 words, so blocks 0 to 7 fill the table
  // and the next match is the one refused. The entries already written stay in the caller's table
  // despite the error.
  EXPECT_EQ(r.wide(kW62MappingEntries - 1, 0), 7u);  // 65536 = 8 blocks x 8192 words
}

TEST_F(W62Maintenance, SecurityStateInquiryAndSystemTable) {
  {
    // With both values 0 the answer is 12 straight from the system page, and page P19 is not read.
    // The single command counted below shows that.
    auto m = w62Machine(false, {{"secure", {{"level", 0}, {"protect", 0}}}});
    listed(*m);
    uint32_t out = 0;
    ASSERT_EQ(W62_ReadSecurityState('E', &out), 0);
    EXPECT_EQ(out, 12u);
    EXPECT_EQ(countPrefix(*m, "06 FE C2 00 08 "), 1u);  // the system page only
  }
  // Otherwise the state comes from byte 1024 of page P19, where values up to 11 are passed on. A
  // 12 there is refused, since it is the answer kept for the case above, and `out` then keeps its
  // old value.
  for (uint32_t state : {5u, 11u, 12u}) {
    auto m = w62Machine(false, {{"patches", {{"P19", {{"1024", state}}}}}});
    listed(*m);
    uint32_t out = 99;
    EXPECT_EQ(W62_ReadSecurityState('E', &out), state < 12 ? 0 : UDV_ERR_COMMAND_FAILED);
    EXPECT_EQ(out, state < 12 ? state : 99u);
  }
  // The word must match a known one exactly: the last differs from the first in bit 7 alone and is
  // refused, with `out` left untouched.
  for (uint32_t word : {0x02068000u, 0x12060000u, 0x02008000u, 0x02068080u}) {
    auto m = w62Machine(false, {{"inquiryHeader", word}});
    listed(*m);
    uint32_t out = 0;
    const bool known = word != 0x02068080u;
    EXPECT_EQ(W62_Inquiry('E', &out), known ? 0 : UDV_ERR_COMMAND_FAILED);
    EXPECT_EQ(out, known ? word : 0u);
  }
  // Bits 0, 1 and 2 of the byte are printed as b24 to b26. None set gives 0, bit 0 alone gives 1,
  // and bits 0 and 1 together give 2. Bit 1 without bit 0, or bit 2 set, fails with 21 and leaves
  // `out` at 77, though the lines are printed all the same.
  struct Case {
    uint32_t byte19;
    int result;
    uint32_t out;
    const char* lines;
  } cases[] = {
      {0, 0, 0, "0\n0\n0\n0\n"},   {1, 0, 1, "1\n1\n0\n0\n"},   {3, 0, 2, "3\n1\n1\n0\n"},
      {2, 21, 77, "2\n0\n1\n0\n"}, {7, 21, 77, "7\n1\n1\n1\n"},
  };
  for (const Case& c : cases) {
    auto m = w62Machine(false, {{"systemTable19", c.byte19}});
    listed(*m);
    uint32_t out = 77;
    int r = -1;
    const std::string text = printed([&] { r = W62_ReadSystemTable('E', &out); });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out, c.out);
    // Each value takes two characters, a digit and a newline, so the string can be cut at fixed
    // places. A case with a two-digit byte would break the cutting below.
    const std::string v(c.lines);
    EXPECT_EQ(text, "W62_systemTableBuf[B4*4+3]: " + v.substr(0, 2) + "W62_systemTableBuf[b24]: " + v.substr(2, 2) +
                        "W62_systemTableBuf[b25]: " + v.substr(4, 2) + "W62_systemTableBuf[b26]: " + v.substr(6, 2));
  }
}

TEST_F(W62Maintenance, IdentityFlagSingleCommandsAndA0) {
  auto m = w62Machine(false, {{"patches", {{"IDENTITY", {{"5285", 0x11u}}}}}});
  listed(*m);
  uint32_t flag = 0;
  ASSERT_EQ(W62_ReadIdentity('E', &flag), 0);
  EXPECT_EQ(flag, 0x11u);
  ASSERT_EQ(W62_WriteIdentity('E', 5), 0);
  ASSERT_EQ(W62_ReadIdentity('E', &flag), 0);
  // The argument works as a switch and is not stored as given: 5 reads back as 0x33, and 0 as 0.
  // The 0x11 the drive began with is reported as it is.
  EXPECT_EQ(flag, 0x33u);
  ASSERT_EQ(W62_WriteIdentity('E', 0), 0);
  ASSERT_EQ(W62_ReadIdentity('E', &flag), 0);
  EXPECT_EQ(flag, 0u);
  setSdkKey(*m, "tunnelFail", {0x32});
  // A failed write of the flag has a code of its own, unlike the single commands further down,
  // which give UDV_ERR_COMMAND_FAILED.
  EXPECT_EQ(W62_WriteIdentity('E', 1), UDV_ERR_SET_STRING);
  // An empty list lifts the failure, so the commands that follow run on a working drive again.
  setSdkKey(*m, "tunnelFail", nlohmann::json::array());

  ASSERT_EQ(W62_SendC7('E'), 0);
  ASSERT_EQ(W62_Send03('E'), 0);
  uint8_t out[8] = {};
  // The offset is cut to its low 32 bits: 0x100000010 goes out as 0x10 and succeeds.
  // W62_ReadCounters refuses an offset that large instead.
  ASSERT_EQ(W62_CommandA0('E', out, 0x100000010ull), 0);
  EXPECT_EQ(out[0], 0x10);
  EXPECT_EQ(out[7], 0x17);
  const auto r = sim::w62::bridgeRecord(bridgeDrive(*m));
  EXPECT_EQ(r.c7, 1u);
  EXPECT_EQ(r.send03, 1u);
  EXPECT_EQ(r.a0Offsets, std::vector<uint32_t>{0x10});
  setSdkKey(*m, "tunnelFail", {0xC7, 0x03});
  EXPECT_EQ(W62_SendC7('E'), UDV_ERR_COMMAND_FAILED);
  EXPECT_EQ(W62_Send03('E'), UDV_ERR_COMMAND_FAILED);
}

TEST_F(W62Maintenance, SendCommand40CarriesTheRecordAndData) {
  auto m = w62Machine(false, {});
  listed(*m);
  uint8_t record[224] = {};
  // The record is rearranged on its way out: byte 128 arrives as byte 0 of the block and byte 192
  // as byte 52. The distance between them shrinks from 64 to 52, so the block is no plain slice of
  // the record.
  record[128] = 0xD1;
  record[192] = 0x44;
  Bytes data(128, 0x3C);
  ASSERT_EQ(W62_SendCommand40('E', record, 128, data.data()), 0);
  const auto r = sim::w62::bridgeRecord(bridgeDrive(*m));
  ASSERT_EQ(r.parameters.size(), 1u);
  EXPECT_EQ(r.parameters[0].block[0], 0xD1);
  EXPECT_EQ(r.parameters[0].block[52], 0x44);
  EXPECT_EQ(r.parameters[0].data, data);
}

TEST_F(W62Maintenance, ChunkedCopy) {
  // One byte more than a full chunk of 65536, so the copy needs a second chunk holding a single
  // byte.
  Bytes source(65537);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13 + 1);
  {
    auto m = w62Machine(false, {{"inquiryHeader", 0x02008000u}});
    listed(*m);
    std::string out = printed([&] { EXPECT_EQ(W62_ChunkedCopy('E', 65537, source.data()), 0); });
    EXPECT_EQ(out, "Chunk 0 copied, size: 65536\nChunk 1 copied, size: 1\n");
    const auto r = sim::w62::bridgeRecord(bridgeDrive(*m));
    ASSERT_EQ(r.writes.size(), 2u);
    EXPECT_EQ(r.writes[0].address, 0u);
    EXPECT_EQ(r.writes[1].address, 65536u);
    // Both writes carry the length of the whole copy, 65537, and not that of their own chunk.
    EXPECT_EQ(r.writes[0].argument, 65537u);
    EXPECT_EQ(r.writes[1].argument, 65537u);
    EXPECT_EQ(r.writes[0].data, Bytes(source.begin(), source.begin() + 65536));
    // The second write also sends 65536 bytes. The chunk buffer is reused without clearing, so
    // after the one new byte it still carries the first chunk's data, and the drive has to go by
    // the total length.
    Bytes second(source.begin(), source.begin() + 65536);
    second[0] = source[65536];
    EXPECT_EQ(r.writes[1].data, second);

    sim::w62::clearBridgeRecord(bridgeDrive(*m));
    EXPECT_EQ(W62_ChunkedCopy('E', 0, source.data()), 0);
    EXPECT_TRUE(sim::w62::bridgeRecord(bridgeDrive(*m)).writes.empty());

    setSdkKey(*m, "tunnelFail", {0x12});
    printed([&] { EXPECT_EQ(W62_ChunkedCopy('E', 65537, source.data()), UDV_ERR_COMMAND_FAILED); });
    EXPECT_EQ(countPrefix(*m, "06 FE C1 01 00 00 01 00 00"), 0u);
  }
  {
    auto m = w62Machine(false, {});
    listed(*m);  // 00 80 06 02
    // W62_Inquiry accepts this default word, but the copy doesn't start on it: it waits for
    // another one until it gives up, and nothing has been written by then.
    EXPECT_EQ(W62_ChunkedCopy('E', 10, source.data()), UDV_ERR_TIMEOUT);
    EXPECT_TRUE(sim::w62::bridgeRecord(bridgeDrive(*m)).writes.empty());
  }
}

TEST_F(W62Maintenance, ReadSectorTargetPartitionPastTwoToTheThirtyTwoSectors) {
  // A drive of 2^32 + 4096 sectors: chunks that reach above sector 2^32 take the sixteen-byte
  // form and read where they start, never from a wrapped address near sector 0.
  constexpr uint64_t kWrap = 0x100000000ull;
  auto m = testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    sim::DriveSpec s = sim::presets::makerUsbDrive(1);
    s.capacityBytes = (kWrap + 4096) * 512;
    s.maxTransferBytes = kW62AdapterBytes;
    s.vendor = "Sandisk";
    s.product = "Extreme W62";
    s.sections["sdk"] = {{"family", "w62"}, {"serve", false}};
    b.addDrive(s);
    sim::VolumeSpec raw;
    // A volume that starts at sector 0 of the drive, so the sector numbers passed in are the
    // drive's own and the 2^32 boundary falls where the test expects it.
    raw.partitions = {{1, 0}};
    raw.mountPoints = {"E:\\"};
    b.withVolume(raw);
  });
  listed(*m);
  std::vector<uint8_t> high(2500 * 512), low(2500 * 512);
  for (size_t i = 0; i < high.size(); ++i) {
    high[i] = static_cast<uint8_t>(i / 512 * 7 + i);
    low[i] = static_cast<uint8_t>(~high[i]);
  }
  ASSERT_TRUE(bridgeDrive(*m).image().write((kWrap - 1000) * 512, high.data(), high.size()));
  // The start of the drive gets the inverted pattern. A chunk whose address had wrapped past 2^32
  // would bring back these bytes and fail the comparison.
  ASSERT_TRUE(bridgeDrive(*m).image().write(0, low.data(), low.size()));
  m->log().clear();
  Bytes buffer(high.size(), 0xEE);
  // The first sector still fits 32 bits, but the first chunk of 1024 runs 24 sectors past 2^32.
  // The next two begin at 2^32 + 24 and 2^32 + 1048, so the sum has to be made in 64 bits.
  ASSERT_EQ(W62_ReadSectorTargetPartition('E', static_cast<uint32_t>(kWrap - 1000), 2500, buffer.data()), 0);
  EXPECT_TRUE(buffer == high);
  // 1024 sectors across 2^32 and the two chunks above it in the sixteen-byte form.
  std::vector<std::string> forms;
  for (const auto& r : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
    if (r.command[0] == 0x28 || r.command[0] == 0x88) forms.push_back(r.command[0] == 0x28 ? "10" : "16");
  EXPECT_EQ(forms, (std::vector<std::string>{"16", "16", "16"}));
}

TEST_F(W62Maintenance, ReadSectorTargetPartitionInChunks) {
  auto m = w62Machine(false, {});
  listed(*m);
  // Sectors deep inside the volume's data area, away from the partition table.
  constexpr uint32_t kFirst = 40000;
  std::vector<uint8_t> disk(2600 * 512);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i / 512 + i);
  ASSERT_TRUE(bridgeDrive(*m).image().write(uint64_t(kFirst) * 512, disk.data(), disk.size()));
  struct Case {
    uint32_t count;
    std::vector<uint32_t> chunks;
  } cases[] = {{2500, {1024, 1024, 452}}, {2048, {1024, 1024}}, {0, {}}};
  for (const Case& c : cases) {
    m->log().clear();
    // One byte more than the read may fill; it must still be 0xEE afterwards. It also keeps the
    // buffer non-empty for the count of 0.
    Bytes buffer(size_t(c.count) * 512 + 1, 0xEE);
    ASSERT_EQ(W62_ReadSectorTargetPartition('E', kFirst, c.count, buffer.data()), 0);
    std::vector<uint32_t> seen;
    for (const auto& r : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
      if (r.command[0] == 0x28) seen.push_back(uint32_t(r.command[7]) << 8 | r.command[8]);
    EXPECT_EQ(seen, c.chunks);
    EXPECT_EQ(0, std::memcmp(buffer.data(), disk.data(), size_t(c.count) * 512));
    EXPECT_EQ(buffer.back(), 0xEE);
  }
  // The second chunk fails: no third one is read.
  sim::Fault f;
  f.kind = sim::Fault::Kind::CheckCondition;
  // Matches a ten-byte read by its start sector, which stands high byte first in bytes 2 to 5:
  // 0x00000400 is 1024, the start of the second chunk.
  f.cdbPrefix = {0x28, 0x00, 0x00, 0x00, 0x04, 0x00};
  bridgeDrive(*m).faults().add(f);
  m->log().clear();
  Bytes buffer(2500 * 512);
  // A read that fails part way is reported with this code, so callers have to expect it from a
  // read too.
  EXPECT_EQ(W62_ReadSectorTargetPartition('E', 0, 2500, buffer.data()), UDV_ERR_WRITE_FAILED);
  EXPECT_EQ(countPrefix(*m, "28 "), 2u);
}

TEST_F(W62Maintenance, ReadsAboveTheAdapterLimitOnThePresetBridge) {
  // The simulator's own W62 bridge preset, as a program meets it: its adapter moves 64 KiB in
  // one command. A read through the export is cut to what the adapter takes, whatever its size.
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    sim::DriveSpec s = testsupport::small(sim::presets::makerNvmeBridge(1, "USB DISK 4"), 32ull << 20);
    s.vendor = "NVMe";
    s.sections["sdk"] = {{"family", "w62"}, {"serve", false}};
    b.addDrive(s);
    addVolume(b, 1, 'E');
  });
  const uint32_t adapterSectors = sim::presets::makerNvmeBridge(1, "USB DISK 4").maxTransferBytes / 512;
  // If the adapter took a whole 1024-sector chunk, the body's own chunking would be enough and the
  // test would prove nothing. At 64 KiB the limit is 128 sectors.
  ASSERT_LT(adapterSectors, 1024u);
  listed(*m);
  constexpr uint32_t kFirst = 40000;
  std::vector<uint8_t> disk(2000 * 512);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i / 512 * 3 + i);
  ASSERT_TRUE(bridgeDrive(*m).image().write(uint64_t(kFirst) * 512, disk.data(), disk.size()));
  // 128 sectors just fill one command and 129 need a second. 1024 is one full chunk of the body
  // and 2000 goes past it, so both ways of splitting are met.
  for (const uint32_t count : {1u, 128u, 129u, 1024u, 2000u}) {
    SCOPED_TRACE(count);
    m->log().clear();
    Bytes buffer(size_t(count) * 512, 0xEE);
    ASSERT_EQ(UDV_ReadSector_TargetPartition('E', kFirst, count, buffer.data()), 0u);
    EXPECT_EQ(0, std::memcmp(buffer.data(), disk.data(), buffer.size()));
    uint32_t total = 0;
    for (const auto& r : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
      if (r.command[0] == 0x28) {
        const uint32_t n = uint32_t(r.command[7]) << 8 | r.command[8];
        EXPECT_LE(n, adapterSectors);
        total += n;
      }
    // The sum shows that the pieces cover the request exactly, with no sector read twice; the
    // comparison above wouldn't notice a repeated read.
    EXPECT_EQ(total, count);
  }
}

TEST_F(W62Maintenance, ChangingEntriesUnderEachFailedStep) {
  sim::VirtualTimeScope virtualTime;
  // Describes the drive's state as text for the sweep. A failed read gets a word of its own,
  // because reporting it as 0 would look like a flag that had been cleared.
  const auto identity = [](sim::Machine&) {
    uint32_t flag = 0;
    return W62_ReadIdentity('E', &flag) == 0 ? "identity " + std::to_string(flag) : std::string("unreadable");
  };
  // Taken from the simulator's record and not from the call's result, so a jump the drive carried
  // out is seen even when its completion was lost.
  const auto isp = [](sim::Machine& m) {
    return "jumps " + testing::PrintToString(sim::w62::bridgeRecord(bridgeDrive(m)).ispModes);
  };
  // The identity flow starts from 0x11 and writes 0x33, so the state before ("identity 17") and
  // after ("identity 51") can't be mistaken for each other.
  const SweepFlow flows[] = {
      {"identity flag", [] { return w62Machine(false, {{"patches", {{"IDENTITY", {{"5285", 0x11u}}}}}}); }, {},
       [] { return W62Entry_WriteIdentity('E', 5); }, identity, {}, {}},
      // A controller that restarts into the jump may never answer it: the jump taken, its
      // completion lost, is a failure that says the outcome is not known.
      {"ISP jump", [] { return w62Machine(false, {}); }, {}, [] { return W62Entry_JumpISP('E', 2); }, isp,
       {{"jumps { 2 }", {UDV_ERR_COMMAND_FAILED}}}, {}},
  };
  for (const SweepFlow& flow : flows) {
    const SweepCount n = sweep(flow);
    std::printf("%s: %zu commands x 4 ways, %zu failure codes\n", flow.what.c_str(), n.steps, n.failures);
  }
}
