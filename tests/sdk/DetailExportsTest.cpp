// The device detail exports on a simulated older-family device (one LUN at E:), a W35 drive and
// a W62 bridge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/DetailRecords.h"
#include "api/UdvExports.h"
#include "api/UdvRecords.h"

namespace {

using namespace sdktest;

// Entries of `extra` replace those of the first LUN's "sdk" section key by key, so a nested value
// such as "patches" is replaced as a whole.
testsupport::ScopedMachine older(const nlohmann::json& extra = nlohmann::json::object()) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, 3, "detail");
    for (const auto& [k, v] : extra.items()) luns[0].sections["sdk"][k] = v;
    for (auto& l : luns) b.addDrive(testsupport::small(l, 32ull << 20));
    addVolume(b, 1, 'E');
  });
}

// Reads up to the first zero byte. The tests fill records with EEh, so the export itself must have
// ended the text.
std::string textAt(const uint8_t* record, uint32_t at) {
  return std::string(reinterpret_cast<const char*>(record + at));
}

// A flash identification reply: bytes 0, 1, 2, ... with byte 16 set as given.
std::string flashReply(uint8_t byte16) {
  // The count starts at 40h, so byte 31 is 5Fh and byte 192 wraps to 00.
  std::vector<uint8_t> b(512);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x40 + i);
  b[16] = byte16;
  return hexOf(b);
}

class DetailExports : public PasswordSuite {};

}  // namespace

// The unit size comes from the device's RD page, and the call also leaves that page in the device
// record. A null result pointer answers 20 and a failing command 21.
TEST_F(DetailExports, UnitSizeKeepsTheRdPageInTheRecord) {
  auto m = older({{"rd", {{"layout", 0xA5}, {"unitSize", 1024}}}});
  list();
  // Set after list(), so byte 100 can hold 66h only if the page was read again by the call under
  // test.
  setSdkKey(*m, "patches", {{"RD", {{"100", 0x66}}}});
  uint32_t unit = 0;
  ASSERT_EQ(UDV_GetUnitSize('E', &unit), 0u);
  EXPECT_EQ(unit, 1024u);
  DeviceRecord* r = nullptr;
  uint32_t index = 0;
  ASSERT_EQ(sdk::state().current->FindByDrive('E', &r, &index), 0);
  EXPECT_EQ(r->rdPage[100], 0x66);
  EXPECT_EQ(UDV_GetUnitSize('E', nullptr), 20u);
  setAnswers(*m, nlohmann::json::array({failing("06 05 52 44")}));
  EXPECT_EQ(UDV_GetUnitSize('E', &unit), 21u);
}

TEST_F(DetailExports, FlashIdOfEachFamily) {
  {
    auto m = older();
    list();
    setAnswers(*m, nlohmann::json::array({{{"cdb", "06 56"}, {"data", flashReply(0x22)}}}));
    uint8_t b[40];
    std::memset(b, 0xEE, sizeof b);
    m->log().clear();
    EXPECT_EQ(UDV_Get_Flash_ID('E', b, 3), 20u);
    EXPECT_EQ(UDV_Get_Flash_ID('E', b, 33), 20u);
    EXPECT_EQ(UDV_Get_Flash_ID('E', nullptr, 8), 20u);
    // The bad lengths and the null buffer are refused before any command goes to the device.
    EXPECT_EQ(m->log().size(), 0u);
    ASSERT_EQ(UDV_Get_Flash_ID('E', b, 32), 0u);
    EXPECT_EQ(b[0], 0x40);
    EXPECT_EQ(b[31], 0x40 + 31);
    // The guard byte just past the 32 requested ones shows that the copy stops at the caller's
    // length.
    EXPECT_EQ(b[32], 0xEE);
    // The older family's form without the 5A byte.
    const auto sent = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    ASSERT_FALSE(sent.empty());
    // 15 characters are five bytes in hex, each followed by a space.
    EXPECT_EQ(hexOf(sent.back().command).substr(0, 15), "06 56 00 00 00 ");
    setAnswers(*m, nlohmann::json::array({failing("06 56")}));
    EXPECT_EQ(UDV_Get_Flash_ID('E', b, 8), 21u);
    // The API is closed before the simulated machine goes out of scope, so the next block lists
    // its own device from a fresh start.
    UDV_CloseAPI();
  }
  {
    // A W35 drive answers through command 06 00 90 instead, sent once, and 06 56 must not be sent
    // to it.
    auto m = older({{"family", "w35"}, {"status", {1, 0, 0, 0}}, {"flashInfo", 0x11223344}});
    list();
    uint8_t b[8] = {};
    m->log().clear();
    ASSERT_EQ(UDV_Get_Flash_ID('E', b, 8), 0u);
    EXPECT_EQ(countPrefix(*m, "06 00 90"), 1u);
    EXPECT_EQ(countPrefix(*m, "06 56"), 0u);
    UDV_CloseAPI();
  }
  // The bridge family has no such command: not supported, the buffer untouched.
  auto m = w62Machine(true, {{"answers", bridgeAnswers()}});
  list();
  uint8_t b[8];
  std::memset(b, 0xEE, sizeof b);
  m->log().clear();
  EXPECT_EQ(UDV_Get_Flash_ID('E', b, 8), 100u);
  EXPECT_EQ(b[0], 0xEE);
  EXPECT_EQ(countPrefix(*m, "06 56") + countPrefix(*m, "06 00 90"), 0u);
}

// The figure needs both a firmware of at least 07.0A.00 and a date of at least 2010-07-12. The
// rows sit on either side of each limit: a late date doesn't make up for 07.09.FF, and one day too
// early fails at 07.0A.00.
TEST_F(DetailExports, LowestDieFigureBehindTheFirmwareGate) {
  const struct {
    const char* firmware;
    std::vector<unsigned> date;
    UDV_RESULT result;
  } gates[] = {{"07.09.FF.A", {30, 1, 1}, 34},
               {"07.0A.00.A", {10, 7, 12}, 0},
               {"07.0A.00.A", {10, 7, 11}, 34},
               {"08.00.00.A", {10, 7, 12}, 0}};
  for (const auto& g : gates) {
    SCOPED_TRACE(g.firmware);
    // Byte 0 of the DI page is the low byte of the die count, and 16-bit figures follow from byte
    // 2, low byte first: 01F4h = 500, 01E0h = 480 and 01FEh = 510. The lowest is 480.
    auto m =
        older({{"firmware", g.firmware},
               {"firmwareDate", g.date},
               {"patches", {{"DI", {{"0", 3}, {"2", 0xF4}, {"3", 1}, {"4", 0xE0}, {"5", 1}, {"6", 0xFE}, {"7", 1}}}}}});
    list();
    uint32_t v = 7;
    m->log().clear();
    EXPECT_EQ(UDV_GetLowestDieInfo('E', &v), g.result);
    EXPECT_EQ(v, g.result ? 7u : 480u);
    if (g.result) {
      // 44 49 is "DI" in ASCII: behind a closed gate the page isn't even requested, and the
      // caller's value stays 7.
      EXPECT_EQ(countPrefix(*m, "06 05 44 49"), 0u);
    }
    UDV_CloseAPI();
  }
  // The count is countLow + 256 * countHigh, so 7 and 1 make 263. With no dies the call succeeds
  // and yields FFFFFFFFh, which callers must not take for a real figure. 264 is refused with 21
  // and the caller's 5 is kept.
  const struct {
    unsigned countLow, countHigh;
    UDV_RESULT result;
    uint32_t value;
  } tables[] = {{0, 0, 0, 0xFFFFFFFFu}, {7, 1, 0, 0}, {8, 1, 21, 5}};  // 0, 263 and 264 dies
  for (const auto& t : tables) {
    SCOPED_TRACE(t.countLow + 256 * t.countHigh);
    auto m = older({{"firmware", "07.0A.00.A"},
                    {"firmwareDate", {10, 7, 12}},
                    {"patches", {{"DI", {{"0", t.countLow}, {"1", t.countHigh}}}}}});
    list();
    uint32_t v = 5;
    EXPECT_EQ(UDV_GetLowestDieInfo('E', &v), t.result);
    EXPECT_EQ(v, t.value);
    UDV_CloseAPI();
  }
  // A mode without a LUN layout.
  auto m = older({{"firmware", "07.0A.00.A"}, {"firmwareDate", {10, 7, 12}}});
  list();
  setSdkKey(*m, "mode", 99);
  uint32_t v = 5;
  EXPECT_EQ(UDV_GetLowestDieInfo('E', &v), 34u);
  // The mode is still 99 here, so 20 instead of 34 shows that the pointer is checked first.
  EXPECT_EQ(UDV_GetLowestDieInfo('E', nullptr), 20u);
}

TEST_F(DetailExports, AdvancedInformationTexts) {
  auto m = older({{"firmware", "07.0A.1B.A"}, {"firmwareDate", {12, 3, 4}}, {"controllerCode", 0x9383}});
  list();
  setSdkKey(*m, "patches", {{"DEFAULT", {{"385", 0x02}}}});
  setAnswers(*m, nlohmann::json::array({{{"cdb", "06 56"}, {"data", flashReply(0x33)}}}));
  uint8_t record[204];
  std::memset(record, 0xEE, sizeof record);
  uint32_t size = 203;
  // The first four bytes of the record carry its size, and the call insists on exactly 204. At 203
  // it answers 20 and writes nothing.
  std::memcpy(record, &size, 4);
  EXPECT_EQ(UDV_GetDeviceAdvancedInfo('E', record), 20u);
  EXPECT_EQ(record[4], 0xEE);
  size = 204;
  std::memcpy(record, &size, 4);
  ASSERT_EQ(UDV_GetDeviceAdvancedInfo('E', record), 0u);
  EXPECT_EQ(textAt(record, kAdvancedController), "9362-83");
  // The last part of "07.0A.1B.A" is dropped, and the two-digit year 12 is written as 2012.
  EXPECT_EQ(textAt(record, kAdvancedFirmware), "07.0A.1B");
  EXPECT_EQ(textAt(record, kAdvancedDate), "2012-03-04");
  // Byte 16 of the flash reply was 33h and gives 3. The W35 test sends 22h and gets 2.
  EXPECT_EQ(record[kAdvancedFlashFigure], 3);
  // This is byte 385 of the DEFAULT page patched above.
  EXPECT_EQ(record[kAdvancedLun], 2);
  EXPECT_FALSE(textAt(record, kAdvancedFlashId).empty());
  EXPECT_EQ(record[kAdvancedMaker + 32], 0);

  // The flash decoding fails: 21 with the three texts already in the record.
  setAnswers(*m, nlohmann::json::array({failing("06 56")}));
  // Refills everything but the size word, which must stay 204 for the call to get past its first
  // check.
  std::memset(record + 4, 0xEE, 200);
  EXPECT_EQ(UDV_GetDeviceAdvancedInfo('E', record), 21u);
  EXPECT_EQ(textAt(record, kAdvancedController), "9362-83");
  EXPECT_EQ(textAt(record, kAdvancedDate), "2012-03-04");
  EXPECT_EQ(record[kAdvancedMaker], 0xEE);
}

TEST_F(DetailExports, AdvancedInformationOfAW35Drive) {
  auto m = older({{"family", "w35"}, {"status", {1, 0, 0, 0}}, {"firmware", "W35FW123"}});
  list();
  setSdkKey(*m, "patches", {{"DEFAULT", {{"455", 0x71}}}});
  setAnswers(*m, nlohmann::json::array({{{"cdb", "06 56"}, {"data", flashReply(0x22)}}}));
  uint8_t record[204] = {};
  const uint32_t size = 204;
  std::memcpy(record, &size, 4);
  ASSERT_EQ(UDV_GetDeviceAdvancedInfo('E', record), 0u);
  // A W35 firmware name has no dotted parts to cut, so it appears whole, after a leading space.
  EXPECT_EQ(textAt(record, kAdvancedFirmware), " W35FW123");
  // The 71 comes from byte 455 of the DEFAULT page, set above.
  EXPECT_EQ(textAt(record, kAdvancedController), "9362-71");
  EXPECT_EQ(record[kAdvancedFlashFigure], 2);
}

TEST_F(DetailExports, UsbSpeedOfEachFamily) {
  {
    auto m = older({{"linkCode", 0x31}});
    list();
    UDV_USBSpeed u;
    std::memset(&u, 0xCC, sizeof u);
    u.size = 13;
    EXPECT_EQ(UDV_GetUSBSpeed('E', &u), 20u);
    // The unary plus turns the byte into an int, so a failure prints a number and not a character.
    EXPECT_EQ(+u.mode, 0xCC);  // untouched
    u.size = 12;
    ASSERT_EQ(UDV_GetUSBSpeed('E', &u), 0u);
    // On the older family only the link code is filled in, and the other fields compared here are
    // zero.
    EXPECT_EQ(std::vector<uint8_t>({u.mode, u.bit3, u.lanes, u.linkCode, u.rate, u.reserved[0], u.reserved[2]}),
              std::vector<uint8_t>({0, 0, 0, 0x31, 0, 0, 0}));
    // A failure after the opening leaves the zeroed record with its size word.
    std::memset(&u, 0xCC, sizeof u);
    u.size = 12;
    setAnswers(*m, nlohmann::json::array({failing("06 05 00", 2)}));
    EXPECT_EQ(UDV_GetUSBSpeed('E', &u), 21u);
    EXPECT_EQ(+u.size, 12u);
    EXPECT_EQ(+u.linkCode, 0);
    UDV_CloseAPI();
  }
  auto m = w62Machine(true, {{"usbLink", 0x1A5B}}, "0200");
  list();
  UDV_USBSpeed u;
  std::memset(&u, 0xCC, sizeof u);
  u.size = 12;
  ASSERT_EQ(UDV_GetUSBSpeed('E', &u), 0u);
  // The expected fields agree with the bits of 1A5Bh: bits 0 to 2 read 3, bit 3 reads 1, bit 4
  // reads 1, bits 6 to 9 read 9 and bits 10 to 12 read 6.
  EXPECT_EQ(std::vector<uint8_t>({u.mode, u.bit3, u.lanes, u.linkCode, u.rate, u.reserved[0]}),
            std::vector<uint8_t>({3, 1, 1, 9, 6, 0}));
}
