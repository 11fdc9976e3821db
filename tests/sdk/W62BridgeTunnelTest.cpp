// The tunnel, the standard commands and the drive scan against the simulated W62 bridge itself
// (not scripted CDB answers): its completion rules as the bridge's sub-commands show them, a fault
// in each phase of both forms, its INQUIRY variants, READ CAPACITY(16), READ(10) and its pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "device/Discovery.h"
#include "sim/Clock.h"
#include "sim/Fault.h"
#include "transport/NvmeTunnel.h"
#include "transport/ScsiCommander.h"

namespace {

using namespace sdktest;

testsupport::ScopedMachine w62Drive(bool bridge, const nlohmann::json& extra = nlohmann::json::object()) {
  return w62Machine(bridge, extra);
}

std::vector<sim::CommandRecord> passThrough(sim::Machine& m) {
  return m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
}

// Commands whose CDB begins with these bytes.
size_t sent(sim::Machine& m, const std::vector<uint8_t>& prefix) {
  size_t n = 0;
  for (const auto& r : passThrough(m))
    n += r.command.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), r.command.begin());
  return n;
}

const std::vector<uint8_t> kLongBlock = {0x06, 0xFE, 0xC0};
const std::vector<uint8_t> kLongOut = {0x06, 0xFE, 0xC1};
const std::vector<uint8_t> kLongIn = {0x06, 0xFE, 0xC2};
const std::vector<uint8_t> kLongCompletion = {0x06, 0xFE, 0xC3};
const std::vector<uint8_t> kShortBlock = {0xB5, 0xFE, 0x00, 0xC0};
const std::vector<uint8_t> kShortIn = {0xA2, 0xFE, 0x00, 0xC2};
const std::vector<uint8_t> kShortStatus = {0xA2, 0xFE, 0x00, 0xC3};

// CHECK CONDITION for commands beginning with `prefix`, `times` times (-1: every time).
void failPhase(sim::Machine& m, const std::vector<uint8_t>& prefix, int times = -1) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::CheckCondition;
  f.cdbPrefix = prefix;
  f.remaining = times;
  m.drive(1)->faults().add(f);
}

// The transport's result of a command that ended in CHECK CONDITION.
constexpr int kCheckCondition = -2;

// One no-data sub-command in the long form, after the key.
int longSub(uint8_t sub) {
  uint8_t block[512] = {};
  block[0] = 0xD0;
  block[48] = sub;
  CNvmepassCommand t;
  return t.Execute('E', block, nullptr, 0, 2, 20, INVALID_HANDLE_VALUE);
}

nlohmann::json script(uint8_t sub, uint32_t status, uint32_t busyReads) {
  return {{"script", {{std::to_string(sub), {{"status", status}, {"busyReads", busyReads}}}}}};
}

}  // namespace

TEST(CNvmepassCommand, CompletionRulesAsTheBridgeAnswers) {
  sim::VirtualTimeScope virtualTime;
  struct Case {
    const char* name;
    uint8_t sub;
    uint32_t status, busyReads;
    int failingReads;  // completion reads that end in CHECK CONDITION first
    int result;
    size_t completions;
  } cases[] = {
      // 0x10 polls byte 3, 0x08 byte 2; both end with byte 4 once the bridge is done.
      {"0x10 busy twice", 0x10, 5, 2, 0, 5, 3},
      {"0x10 two failed reads", 0x10, 5, 0, 2, 5, 3},
      {"0x10 third failed read", 0x10, 5, 0, 3, kCheckCondition, 3},
      {"0x08 busy three times", 0x08, 7, 3, 0, 7, 4},
      {"0x08 five failed reads", 0x08, 7, 0, 5, 7, 6},
      {"0x08 sixth failed read", 0x08, 7, 0, 6, kCheckCondition, 6},
      // Every other sub-command: one read, its status.
      {"0x37 status", 0x37, 4, 0, 0, 4, 1},
      {"0x37 failed read", 0x37, 4, 0, 1, kCheckCondition, 1},
      {"other status", 0x55, 9, 0, 0, 9, 1},
      {"other success", 0x55, 0, 0, 0, 0, 1},
      {"other failed read", 0x55, 9, 0, 1, kCheckCondition, 1},
      {"0x10 stays busy", 0x10, 0, 5000, 0, CNvmepassCommand::kGaveUp, CNvmepassCommand::kMaxBusyReads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = w62Drive(false, script(c.sub, c.status, c.busyReads));
    CNvmeAdapter a;
    ASSERT_EQ(a.SendKey('E', 0), 0);
    m->log().clear();
    if (c.failingReads) failPhase(*m, kLongCompletion, c.failingReads);
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(longSub(c.sub), c.result);
    const uint64_t waited = sim::Clock::instance().nowMs() - before;
    EXPECT_EQ(sent(*m, kLongCompletion), c.completions);
    if (c.sub == 0x10) {
      EXPECT_GE(waited, 3000u);
    } else {
      EXPECT_LT(waited, 3000u);
    }
    for (const auto& r : passThrough(*m))
      if (r.command[2] == 0xC3) {
        EXPECT_EQ(r.timeout, c.sub == 0x08 ? 2000u : 20u);
      }
  }
}

TEST(CNvmepassCommand, ShortFormTakesTheBridgesStatus) {
  // The status a bridge leaves in the completion fails the command in both forms: the long
  // form's status byte, the short form's completion-entry status field.
  for (bool shortForm : {false, true}) {
    SCOPED_TRACE(shortForm ? "short" : "long");
    auto m = w62Drive(shortForm, script(0x37, 9, 0));
    CNvmeAdapter a;
    ASSERT_EQ(a.SendKey('E', shortForm), 0);
    m->log().clear();
    CNvmepassCommand t;
    if (!shortForm) {
      EXPECT_EQ(longSub(0x37), 9);
      continue;
    }
    uint8_t block[64] = {};
    block[0] = 0xD0;
    block[48] = 0x37;
    const uint16_t crc = CNvmepassCommand::SwapBytes16(CNvmepassCommand::Crc16(block, 64));
    block[60] = static_cast<uint8_t>(crc), block[61] = static_cast<uint8_t>(crc >> 8);
    EXPECT_EQ(t.ExecuteShort('E', block, nullptr, 0, 2, 20), 9);
    EXPECT_EQ(sent(*m, kShortStatus), 1u);
  }
}

TEST(CNvmepassCommand, BridgeChecksTheShortBlocksCrc) {
  auto m = w62Drive(true);
  CNvmeAdapter a;
  ASSERT_EQ(a.SendKey('E', 1), 0);
  // The system page read: a wrong CRC ends the command phase, a zero CRC field is taken unchecked.
  struct Case {
    const char* name;
    int crc;  // -1: the right one
    int result;
    size_t commands;
  } cases[] = {{"right", -1, 0, 3}, {"zero", 0, 0, 3}, {"wrong", 0x0973, kCheckCondition, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t block[64] = {};
    block[0] = 0xD2;
    block[41] = 0x04;  // NUMD 1024
    block[48] = 0x80;
    const uint16_t crc =
        c.crc < 0 ? CNvmepassCommand::SwapBytes16(CNvmepassCommand::Crc16(block, 64)) : static_cast<uint16_t>(c.crc);
    block[60] = static_cast<uint8_t>(crc), block[61] = static_cast<uint8_t>(crc >> 8);
    if (c.crc < 0) {
      EXPECT_EQ(block[60], 0x72);
      EXPECT_EQ(block[61], 0x09);
    }
    std::vector<uint8_t> page(4096, 0);
    m->log().clear();
    CNvmepassCommand t;
    EXPECT_EQ(t.ExecuteShort('E', block, page.data(), 4096, 1, 20), c.result);
    EXPECT_EQ(passThrough(*m).size(), c.commands);
    EXPECT_EQ(page[411], c.result == 0 ? 'L' : 0);
  }
}

TEST(CNvmeAdapter, AFaultInEachPhaseOfBothForms) {
  struct Case {
    const char* name;
    bool shortForm;
    std::vector<uint8_t> failing;  // the phase's CDB
    size_t commands;               // sent, the failing one included
  } cases[] = {
      {"long command", false, kLongBlock, 1},
      {"long data", false, kLongIn, 2},
      {"long completion", false, kLongCompletion, 3},
      {"short command", true, kShortBlock, 1},
      {"short data", true, kShortIn, 2},
      {"short status", true, kShortStatus, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = w62Drive(c.shortForm);
    CNvmeAdapter a;
    ASSERT_EQ(a.SendKey('E', c.shortForm), 0);
    std::vector<uint8_t> page(4096, 0xEE);
    ASSERT_EQ(a.Read80('E', page.data(), 4096, c.shortForm), 0);
    EXPECT_EQ(page[411], 'L');  // the bridge's system page
    m->log().clear();
    failPhase(*m, c.failing, 1);
    // The adapter reduces every failure to 21; the tunnel returns the phase's own result.
    EXPECT_EQ(a.Read80('E', page.data(), 4096, c.shortForm), CNvmeAdapter::kFailed);
    EXPECT_EQ(passThrough(*m).size(), c.commands);
    m->log().clear();
    EXPECT_EQ(c.shortForm ? a.tunnel().Read80Short('E', page.data(), 4096) : a.tunnel().Read80('E', page.data(), 4096),
              0);
    failPhase(*m, c.failing, 1);
    EXPECT_EQ(c.shortForm ? a.tunnel().Read80Short('E', page.data(), 4096) : a.tunnel().Read80('E', page.data(), 4096),
              kCheckCondition);
  }
  // A data phase the bridge itself refuses (its sub-command failing) leaves the completion unread.
  for (bool shortForm : {false, true}) {
    SCOPED_TRACE(shortForm ? "short, bridge refuses" : "long, bridge refuses");
    auto m = w62Drive(shortForm, {{"tunnelFail", {0x80}}});
    CNvmeAdapter a;
    ASSERT_EQ(a.SendKey('E', shortForm), 0);
    m->log().clear();
    std::vector<uint8_t> page(4096, 0);
    EXPECT_EQ(a.Read80('E', page.data(), 4096, shortForm), CNvmeAdapter::kFailed);
    EXPECT_EQ(passThrough(*m).size(), 2u);
  }
  // Before the key every vendor sub-command is refused in its data phase.
  for (bool shortForm : {false, true}) {
    auto m = w62Drive(shortForm);
    CNvmeAdapter a;
    std::vector<uint8_t> page(4096, 0);
    EXPECT_EQ(a.Read80('E', page.data(), 4096, shortForm), CNvmeAdapter::kFailed);
    EXPECT_EQ(a.SendKey('E', shortForm), 0);
    EXPECT_EQ(a.Read80('E', page.data(), 4096, shortForm), 0);
  }
}

TEST(CSCSICommander, StandardCommandsAndPagesOfTheW62Bridge) {
  for (bool bridge : {false, true}) {
    SCOPED_TRACE(bridge ? "bridge" : "long-form drive");
    auto m = w62Drive(bridge);
    CSCSICommander c;
    ASSERT_EQ(c.SetTarget('E', nullptr, 0), 0);

    uint8_t inquiry[256];
    std::memset(inquiry, 0xEE, sizeof inquiry);
    ASSERT_EQ(c.Inquiry(inquiry), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + 8), 8), bridge ? "NVMe    " : "Sandisk ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + 16), 16), bridge ? "USB DISK 4      " : "Extreme W62     ");
    for (int i = 44; i < 256; ++i) ASSERT_EQ(inquiry[i], 0) << i;  // asked for 44 bytes

    // READ CAPACITY(16): the last LBA and the block length, big-endian as SBC defines them.
    std::vector<uint8_t> capacity(512, 0xEE);
    ASSERT_EQ(c.ReadCapacity16(capacity.data()), 0);
    uint64_t last = 0;
    for (int i = 0; i < 8; ++i) last = (last << 8) | capacity[i];
    EXPECT_EQ(last, (32ull << 20) / 512 - 1);
    EXPECT_EQ((capacity[8] << 24) | (capacity[9] << 16) | (capacity[10] << 8) | capacity[11], 512);

    // READ(10) with the markers gives the disk's own sectors, as a raw read of the disk does.
    std::vector<uint8_t> sectors(4096, 0xEE), raw(4096, 0);
    ASSERT_EQ(c.Read10(0, 8, sectors.data()), 0);
    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, raw.data(), 4096, &got, nullptr));
    CloseHandle(h);
    EXPECT_EQ(got, 4096u);
    EXPECT_EQ(sectors, raw);
    EXPECT_EQ(sectors[510], 0x55);
    EXPECT_EQ(sectors[511], 0xAA);

    // The INFO page and the default page carry the W62 controller code at 382-383.
    for (const char* name : {"INFO", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(name ? name : "default");
      std::vector<uint8_t> page(528, 0);
      ASSERT_EQ(c.ReadInfoPage(name, page.data()), 0);
      EXPECT_EQ(page[382], 0x94);
      EXPECT_EQ(page[383], 0x52);
    }
  }
}

TEST(ScanDriveLetters, W62BridgesInEveryInquiryVariant) {
  // The tagged drive is known by its INFO page's controller code, the "9452" product and the two
  // vendor spellings by their INQUIRY, the bridge by "NVMe" / "USB DISK 4"; each answers the tunnel
  // itself.
  const nlohmann::json w62 = {{"family", "w62"}};
  const nlohmann::json untagged = {{"family", "w62"}, {"serve", false}};
  auto m = makerMachine({{3, 'E', "", "Pocket W62", w62},
                         {4, 'F', "", "9452 Bridge", w62},
                         {5, 'G', "Sandisk", "Disk", untagged},
                         {6, 'H', "SANDISK", "Disk", untagged},
                         {7, 'I', "NVMe", "USB DISK 4", untagged},
                         {8, 'J', "Other", "Disk", untagged}});
  CDeviceSession session;
  Table t;
  testing::internal::CaptureStdout();
  const int found = ScanDriveLetters(session, t.slots, ScanFilters());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(found, 5) << out;
  const char letters[] = {'E', 'F', 'G', 'H', 'I'};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(letters[i]);
    EXPECT_EQ(t.slots[i]->lunLetters[0], static_cast<uint8_t>(letters[i]));
    EXPECT_EQ(t.slots[i]->w62Path, 1);
    EXPECT_EQ(t.slots[i]->bridge, letters[i] == 'I' ? 1 : 0);
  }
  // Every W62 drive was given the key; only the bridge in the short form.
  for (uint32_t drive = 3; drive <= 7; ++drive) {
    SCOPED_TRACE(drive);
    EXPECT_GE(countPrefix(*m, "06 FE C0 ", drive) + countPrefix(*m, "B5 FE 00 C0 ", drive), 2u);
    EXPECT_EQ(countPrefix(*m, "B5 FE 00 C0 ", drive) > 0, drive == 7);
  }
  EXPECT_EQ(countPrefix(*m, "06 FE C0 ", 8) + countPrefix(*m, "B5 FE 00 C0 ", 8), 0u);
}
