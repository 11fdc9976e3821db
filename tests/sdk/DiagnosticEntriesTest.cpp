// The library's diagnostic entry points on simulated older-family devices: mode 7 (secure LUN 0
// at F:, public LUN 1 at E:) and mode 3 (one LUN at E:).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/DiagnosticEntries.h"
#include "sim/Clock.h"

namespace {

using namespace sdktest;

// Runs the diagnostic calls against a simulated device and checks the return code, the bytes
// handed back and the commands in the machine's log. The builder merges extra keys into the first
// LUN only, and a mode other than 3 or 7 starts from the mode 3 preset and is then overwritten.
// Tests call list() before the entry points. Scripted answers, changed device keys and lock faults
// stay in force until replaced or cleared, so the order of steps within a test matters.
testsupport::ScopedMachine device(uint32_t mode, const nlohmann::json& extra = nlohmann::json::object()) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, mode == 7 ? 7 : 3, "diag");
    for (const auto& [k, v] : extra.items()) luns[0].sections["sdk"][k] = v;
    if (mode != 7 && mode != 3) luns[0].sections["sdk"]["mode"] = mode;
    for (auto& l : luns) b.addDrive(testsupport::small(l, 16ull << 20));
    addVolume(b, 1, mode == 7 ? 'F' : 'E');
    if (mode == 7) addVolume(b, 2, 'E');
  });
}

// Matches the command's hex text from its first character, so the prefix needs hexOf's spacing, as
// in "06 06 01". The records are copies and outlive a cleared log.
std::vector<sim::CommandRecord> commandsWith(sim::Machine& m, const std::string& prefix) {
  std::vector<sim::CommandRecord> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
    if (hexOf(r.command).rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

class DiagnosticEntries : public PasswordSuite {};

}  // namespace

TEST_F(DiagnosticEntries, CeCountAndEraseCountPages) {
  auto m = device(3, {{"patches", {{"RD", {{"35", 2}}}}}, {"eraseCount", 0x0102}});
  list();
  uint32_t ce = 0;
  ASSERT_EQ(GetCeCount('E', &ce), 0u);
  EXPECT_EQ(ce, 2u);
  EXPECT_EQ(GetCeCount('E', nullptr), 20u);
  // Two CEs at 8192 bytes each need 16384 bytes; the one byte more, 0xEE, would show a write past
  // the end.
  std::vector<uint8_t> pages(2 * 8192 + 1, 0xEE);
  EXPECT_EQ(ReadEraseCountPages('E', pages.data(), 2 * 8192 - 1), 20u);
  m->log().clear();
  ASSERT_EQ(ReadEraseCountPages('E', pages.data(), 2 * 8192), 0u);
  EXPECT_EQ(countPrefix(*m, "06 05 57 45"), 2u);
  // 0x0102 is laid out high byte first. Checking byte 0 in the first page and byte 1 in the second
  // shows that both pages were filled.
  EXPECT_EQ(pages[0], 0x01);
  EXPECT_EQ(pages[8192 + 1], 0x02);
  EXPECT_EQ(pages[2 * 8192], 0xEE);
  setSdkKey(*m, "patches", {{"RD", {{"35", 0}}}});
  EXPECT_EQ(ReadEraseCountPages('E', pages.data(), 2 * 8192), 21u);
}

TEST_F(DiagnosticEntries, UnitSerialNumber) {
  auto m = device(3, {{"serial", "UNIT-SERIAL-77"}});
  list();
  char b[256];
  std::memset(b, 0x7E, sizeof b);
  EXPECT_EQ(GetUnitSerialNumber('E', b, 0), 20u);
  EXPECT_EQ(GetUnitSerialNumber('E', b, 256), 20u);
  m->log().clear();
  // The serial is exactly 14 characters, so this length takes it whole, and byte 14 keeps its 0x7E
  // because no terminator is added. Lengths 0 and 256 are both out of range.
  ASSERT_EQ(GetUnitSerialNumber('E', b, 14), 0u);
  EXPECT_EQ(std::string(b, 14), "UNIT-SERIAL-77");
  EXPECT_EQ(b[14], 0x7E);
  EXPECT_EQ(countPrefix(*m, "12 01 80"), 1u);
  // A drive number is refused even in index mode.
  sdk::state().indexMode = 1;
  EXPECT_EQ(GetUnitSerialNumber(1, b, 4), 20u);
  sdk::state().indexMode = 0;
}

TEST_F(DiagnosticEntries, CapacityProbeAndMediaSerialProbe) {
  auto m = device(3);
  list();
  std::vector<uint64_t> at;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (r.note == "READ CAPACITY(10)") at.push_back(sim::Clock::instance().nowMs());
  });
  ASSERT_EQ(ProbeCapacity('E'), 0u);
  // The observer writes to the local vector, which is destroyed before the machine, so it is
  // detached first.
  m->log().setObserver(nullptr);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 2000u);
  m->log().clear();
  ASSERT_EQ(ProbeMediaSerial('E'), 0u);
  const auto asked = m->log().forIoctl(IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].via, "E:");
  UDV_CloseAPI();
  EXPECT_EQ(ProbeMediaSerial('E'), 75u);
}

TEST_F(DiagnosticEntries, SectorsUnderTheVolumeLock) {
  auto m = device(3);
  list();
  std::vector<uint8_t> data(4 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  m->log().clear();
  ASSERT_EQ(WriteSectorsLocked('E', 100, 4, data.data()), 0u);
  const auto writes = commandsWith(*m, "2A");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].via, "E:");
  std::vector<uint8_t> back(4 * 512, 0);
  ASSERT_EQ(ReadSectorsLocked('E', 100, 4, back.data()), 0u);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(lockable('E'));
  EXPECT_EQ(WriteSectorsLocked('E', 0, 1, nullptr), 20u);
  // A failed write and a failed read have their own codes, 32 and 46. The lock has to be released
  // on these paths too, which the lockable check below shows.
  setAnswers(*m, nlohmann::json::array({failing("2A"), failing("28")}));
  EXPECT_EQ(WriteSectorsLocked('E', 0, 1, data.data()), 32u);
  EXPECT_EQ(ReadSectorsLocked('E', 0, 1, back.data()), 46u);
  setAnswers(*m, nlohmann::json::array());
  EXPECT_TRUE(lockable('E'));
  failLocks(*m, 1, 100);
  EXPECT_EQ(ReadSectorsLocked('E', 0, 1, back.data()), 241u);  // the lock's own code
  m->drive(1)->faults().clear();
}

TEST_F(DiagnosticEntries, PartitionRebuild) {
  {
    // Mode 7: INFO 508-511 = total - hidden - unit (the RD page's total 32768, unit 2048).
    auto m = device(7, {{"rd", {{"layout", 0xB5}, {"unitSize", 2048}, {"blockCount", 100}}},
                        {"patches", {{"INFO", {{"502", 0x4F}, {"503", 0x56}, {"507", 0x10}}}}}});
    list();
    // The controller takes the parameter command (the model leaves it to scripted answers).
    setAnswers(*m, nlohmann::json::array({{{"cdb", "06 35"}}}));
    m->log().clear();
    ASSERT_EQ(RebuildPartitionLayout('E'), 0u);
    const auto written = commandsWith(*m, "06 06 01");
    ASSERT_EQ(written.size(), 1u);
    // The page is kept as hex text, two characters per byte, so byte 508 starts at character 1016.
    // The total is 100 blocks of 2048 = 204800; less 16 (INFO byte 507) and 2048 that is 202736,
    // or 0x000317F0, stored high byte first.
    const std::string info = m->drives()[0]->spec().sections["sdk"].value("infoPage", std::string());
    ASSERT_EQ(info.size(), 1024u);
    EXPECT_EQ(info.substr(2 * 508, 8), "000317f0");  // 204800 - 16 - 2048
    EXPECT_EQ(countPrefix(*m, "06 35"), 1u);  // the parameter writer of a page without zones
    // A total that cannot hold the hidden area and a unit is refused, nothing written.
    setSdkKey(*m, "rd", {{"layout", 0xB5}, {"unitSize", 2048}, {"blockCount", 0}});
    m->log().clear();
    EXPECT_EQ(RebuildPartitionLayout('E'), 23u);
    EXPECT_EQ(countPrefix(*m, "06 06 01"), 0u);
    UDV_CloseAPI();
  }
  {
    // Only modes 3, 7 and 8 are rebuilt.
    auto m = device(3);
    list();
    setSdkKey(*m, "mode", 12);
    EXPECT_EQ(RebuildPartitionLayout('E'), 34u);
    UDV_CloseAPI();
  }
  auto m = device(3, {{"controllerCode", 0x9332}, {"patches", {{"RD", {{"13", 0xAD}}}}}});
  list();
  m->log().clear();
  EXPECT_EQ(RebuildPartitionLayout('E'), 34u);
  // A refused parameter command: 81 with the INFO page not written.
  setSdkKey(*m, "controllerCode", 0x9383);
  setSdkKey(*m, "patches", nlohmann::json::object());
  setAnswers(*m, nlohmann::json::array({failing("06 35")}));
  EXPECT_EQ(RebuildPartitionLayout('E'), 81u);
  // The parameter command goes out before the INFO write, so its failure leaves the old page in
  // place.
  EXPECT_EQ(countPrefix(*m, "06 06 01"), 0u);
}

TEST_F(DiagnosticEntries, AttributeCounters) {
  auto m = device(7, {{"controllerCode", 0x9515}});
  list();
  std::vector<uint8_t> page(512, 0);
  page[79] = 0x44;
  page[82] = 0x11;
  page[91] = 2;
  page[151] = 0x34;
  page[152] = 0x12;
  page[175] = 0x78;
  page[235] = 0x01;
  // Entries are 12 bytes long from byte 2, so entry 3 starts at 38 and entry 5 at 62. The first
  // byte is the id; the value starts at byte 5, low byte first, which makes byte 10 its sixth
  // byte.
  page[2 + 12 * 3] = 0xF1;
  page[2 + 12 * 3 + 5] = 0x09;
  page[2 + 12 * 5] = 0xE9;
  page[2 + 12 * 5 + 10] = 0x01;
  setAnswers(*m, nlohmann::json::array({{{"cdb", "06 A5"}, {"data", hexOf(page)}}}));
  uint8_t record[64] = {};
  uint32_t size = 63;
  std::memcpy(record, &size, 4);
  EXPECT_EQ(ReadAttributeCounters('E', record), 20u);
  size = 64;
  std::memcpy(record, &size, 4);
  ASSERT_EQ(ReadAttributeCounters('E', record), 0u);
  // The fields follow the 4-byte size without padding. Page bytes 79 to 82 land at 0 to 3, and the
  // 2 at 91 comes back as 1. The 8-byte values of F1 and E9 start at 13 and 21, so E9's sixth byte
  // is at 21 + 5 = 26.
  const std::vector<uint8_t> want = {0x44, 0, 0, 0x11, 1, 0x34, 0x12, 0x78, 0, 1, 0, 0, 0, 0x09, 0,
                                     0,    0, 0, 0,    0, 0,    0,    0,    0, 0, 0, 1, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(record + 4, record + 4 + want.size()), want);
  EXPECT_TRUE(lockable('F'));
  // A controller without counters reads nothing; an unknown one is refused.
  setSdkKey(*m, "controllerCode", 0x9394);
  m->log().clear();
  EXPECT_EQ(ReadAttributeCounters('E', record), 0u);
  EXPECT_EQ(countPrefix(*m, "06 A5"), 0u);
  setSdkKey(*m, "controllerCode", 0x9999);
  EXPECT_EQ(ReadAttributeCounters('E', record), 34u);
  failLocks(*m, 1, 100);
  // A known code has to be back in place before the lock fault on F's drive can show as 50, since
  // 0x9999 ends in 34.
  setSdkKey(*m, "controllerCode", 0x9515);
  EXPECT_EQ(ReadAttributeCounters('E', record), 50u);
  m->drive(1)->faults().clear();
}
