// The W35 family's information, health and identity bodies on the simulated W35 drive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "api/UdvRecords.h"
#include "device/InfoPages.h"
#include "features/W35Device.h"
#include "sim/Clock.h"
#include "transport/ScsiCommander.h"

namespace {

using namespace sdktest;

nlohmann::json w35Section(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json s = {{"family", "w35"},
                      {"mode", 7},
                      {"vid", 0x1B2C},
                      {"pid", 0x3D4E},
                      {"serial", "W35SERIAL0001"},
                      {"manufacturer", "Velmora"},
                      {"productName", "Pocket W35"},
                      {"productInfo", "W35 Product"},
                      {"vendorInfo", "VELMORA"},
                      {"revision", "0102"},
                      {"firmware", "W35B0307"},
                      {"publicUnits", 1},
                      {"status", {1, 0, 2, 1, 0, 0, 0, 0}},
                      {"rd", {{"total", 0x1000000}, {"b261", 87}}},
                      {"patches", {{"DEFAULT", {{"455", 0x12}}}}}};
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// The flash of the drives below: the RD total w35Section() gives (8 GiB, a sparse image).
constexpr uint64_t kFlashSectors = 0x1000000;
constexpr uint64_t kUnit = 0x800000;

// A volume over the whole LUN: exFAT, as FAT does not reach the flash's size.
void addLargeVolume(sim::MachineBuilder& b, uint32_t number, char letter) {
  sim::VolumeSpec v;
  v.partitions = {{number, 0}};
  v.fileSystem = "exFAT";
  v.mountPoints = {std::string(1, letter) + ":\\"};
  b.withVolume(v);
}

testsupport::ScopedMachine w35Drive(const nlohmann::json& section) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    if (section.contains("hid")) {
      // A user without the rights to pass commands through reaches the drive over HID only.
      b.system().osProductType = VER_NT_SERVER;
      b.system().administrator = false;
    }
    sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1), kFlashSectors * 512);
    s.vendor = "VELMORA";
    s.product = "Pocket W35";
    s.revision = "0100";
    s.sections["sdk"] = section;
    b.addDrive(s);
    addLargeVolume(b, 1, 'E');
  });
}

// A mode 7 device of two LUNs over `flashSectors` of flash: the secure LUN 0 at F:, the public
// LUN 1 at E:, each presenting its part of the flash.
testsupport::ScopedMachine twoLunDrive(const nlohmann::json& section, uint64_t flashSectors) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, 7, "w35info");
    for (auto& l : luns) l.capacityBytes = flashSectors * 512;
    nlohmann::json first = luns[0].sections["sdk"];
    for (const auto& [k, v] : section.items()) first[k] = v;
    first["secure"] = true;
    luns[0].sections["sdk"] = first;
    for (auto& l : luns) b.addDrive(l);
    addLargeVolume(b, 1, 'F');
    addLargeVolume(b, 2, 'E');
  });
}

// Initialises the library and lists the drives, as a caller of the exports does first.
void listDrives() {
  ASSERT_EQ(initAndList(), 1u);
}

nlohmann::json failing(const char* cdb, uint32_t after = 0) {
  nlohmann::json a = {{"cdb", cdb}, {"status", 2}, {"sense", "70 00 05"}};
  if (after) a["after"] = after;
  return a;
}

std::vector<uint8_t> tableOf(char letter) {
  std::vector<uint8_t> t(6144, 0);
  CSCSICommander c;
  c.SetTarget(static_cast<uint8_t>(letter), nullptr, 0);
  EXPECT_EQ(c.ReadStringTable(t.data()), 0);
  return t;
}

std::vector<std::string> notes(sim::Machine& m) {
  std::vector<std::string> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) out.push_back(r.note);
  return out;
}

size_t count(const std::vector<std::string>& v, const std::string& what) {
  size_t n = 0;
  for (const auto& s : v) n += s == what;
  return n;
}

class W35Device : public testing::Test {
 protected:
  ~W35Device() override {
    sdk::state().listA.Clear();
    sdk::state().listB.Clear();
  }
  LibraryReset reset_;
  sim::VirtualTimeScope virtualTime_;
};

}  // namespace

TEST_F(W35Device, DeviceInfoThroughTheExport) {
  auto m = w35Drive(w35Section());
  listDrives();
  UDV_DEVICE_INFO r = {};
  r.size = 309;
  ASSERT_EQ(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&r)), 0u);
  EXPECT_EQ(std::string(r.firmware, 11), std::string("W35B0307\0\0\0", 11));
  EXPECT_EQ(+r.mode, 7u);
  EXPECT_EQ(+r.publicSectors, 0x800000u);
  EXPECT_EQ(+r.secureSectors, 0x1000000u - 0x800000u);
  EXPECT_EQ(+r.cdromSectors, 0u);
  EXPECT_EQ(+r.hiddenSectors, 0u);
  EXPECT_EQ(+r.passwordSet, 1u);
  EXPECT_EQ(+r.unlocked, 1u);
  EXPECT_EQ(+r.attemptLimit, 6u);
  EXPECT_EQ(+r.attemptCounter, 2u);
  EXPECT_STREQ(r.vid, "1B2C");
  EXPECT_STREQ(r.pid, "3D4E");
  EXPECT_STREQ(r.serial, "W35SERIAL0001");
  EXPECT_STREQ(r.manufacturer, "Velmora");
  EXPECT_STREQ(r.product, "Pocket W35");
  EXPECT_STREQ(r.scsiVendor, "VELMORA ");
  EXPECT_STREQ(r.scsiProduct, "W35 Product     ");
  EXPECT_STREQ(r.scsiRevision, "0102");
  EXPECT_EQ(+r.controllerCode, 0x78u * 256 + 0x12u);
  EXPECT_EQ(+r.firmwareCode, 0xFF02u);
  EXPECT_EQ(sdk::state().w35Family, 1u);
  EXPECT_EQ(sdk::state().olderFamily, 0u);
}

TEST_F(W35Device, SizesAndPasswordFieldsByLayoutAndStatus) {
  const struct {
    uint32_t mode;
    std::vector<unsigned> status;
    uint64_t publicSectors, secureSectors;
    uint32_t set, unlocked, counter;
  } cases[] = {
      {21, {1, 0, 4, 0}, 0, 0x1000000, 1, 0, 4},       // no public LUN: the whole total is secure
      {3, {0, 0, 4, 1}, 0x800000, 0, 0, 0, 0},         // no secure LUN
      {7, {2, 0, 4, 1}, 0x800000, 0x800000, 0, 0, 0},  // a state other than 1 is no password
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto m = w35Drive(w35Section({{"mode", c.mode}, {"status", c.status}}));
    listDrives();
    UDV_DEVICE_INFO r = {};
    r.size = 309;
    ASSERT_EQ(W35_GetDeviceInfo('E', &r), 0);
    EXPECT_EQ(+r.mode, c.mode);
    EXPECT_EQ(+r.publicSectors, c.publicSectors);
    EXPECT_EQ(+r.secureSectors, c.secureSectors);
    EXPECT_EQ(+r.passwordSet, c.set);
    EXPECT_EQ(+r.unlocked, c.unlocked);
    EXPECT_EQ(+r.attemptCounter, c.counter);
    UDV_CloseAPI();
  }
}

TEST_F(W35Device, PublicAreaBeyondTheTotalIsRefused) {
  // The RD total is 0x1000000 sectors, two units of the INFO page's public size: a third unit
  // would leave the secure size wrapped below zero, and is no size on a one-LUN drive either.
  const struct {
    uint32_t mode;
    uint32_t units;
    int result;
    uint64_t publicSectors, secureSectors;
  } cases[] = {
      {7, 2, 0, 0x1000000, 0}, {7, 3, 23, 0, 0}, {7, 0xFFFF, 23, 0, 0}, {3, 2, 0, 0x1000000, 0}, {3, 3, 23, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.units));
    auto m = w35Drive(w35Section({{"mode", c.mode}, {"publicUnits", c.units}}));
    listDrives();
    UDV_DEVICE_INFO r = {};
    r.size = 309;
    EXPECT_EQ(W35_GetDeviceInfo('E', &r), c.result);
    EXPECT_EQ(+r.publicSectors, c.publicSectors);
    EXPECT_EQ(+r.secureSectors, c.secureSectors);
    UDV_CloseAPI();
  }
}

TEST_F(W35Device, DeviceInfoFailuresKeepTheEarlierFields) {
  const struct {
    const char* what;
    nlohmann::json answer;
    int result;
    bool stringsWritten;
  } cases[] = {
      {"identity table", failing("06 00 B1"), 83, false},
      {"default page again", failing("06 05 00 00 00 00", 1), 21, false},
      {"RD page", failing("06 05 52 44"), 21, false},
      {"RD total", failing("06 05 52 44", 1), 23, false},
      {"status", failing("06 07 00"), 21, false},
      {"advanced information", failing("C6 00 80"), 21, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Drive(w35Section());
    listDrives();
    setSdkKey(*m, "answers", nlohmann::json::array({c.answer}));
    UDV_DEVICE_INFO r;
    std::memset(&r, 0x5A, sizeof r);
    r.size = 309;
    EXPECT_EQ(W35_GetDeviceInfo('E', &r), c.result);
    EXPECT_EQ(+r.size, 309u);
    EXPECT_EQ(+r.mode, 7u);
    EXPECT_EQ(+r.controllerCode, 0u);
    EXPECT_EQ(+r.vid[0], c.stringsWritten ? '1' : 0);
    UDV_CloseAPI();
  }
  UDV_DEVICE_INFO wrong = {};
  wrong.size = 308;
  EXPECT_EQ(W35_GetDeviceInfo('E', &wrong), 20);
  EXPECT_EQ(W35_GetDeviceInfo('E', nullptr), 20);
  EXPECT_EQ(W35_GetDeviceInfo('#', &wrong), 20);
}

TEST_F(W35Device, HealthSummaryFromTheStatisticsTable) {
  const struct {
    const char* what;
    nlohmann::json statistics;
    uint32_t word11Before;
    uint32_t limit, life;
  } cases[] = {
      {"25 of 100", {{0x020A, 25}, {0x0710, 100}}, 0, 100, 75},
      {"150 of 100", {{0x020A, 150}, {0x0710, 100}}, 0, 100, 0},
      {"limit 0", {{0x020A, 10}, {0x0710, 0}}, 7, 0, 0},
      {"no limit id keeps the caller's word", {{0x020A, 50}}, 200, 200, 75},
      {"a later duplicate wins", {{0x020A, 90}, {0x0710, 100}, {0x020A, 40}}, 0, 100, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json stats = {{0x0E03, 0x100000005ull}, {0x0300, 7},    {0x0301, 3}, {0x0302, 4},
                            {0x0717, 0x12345},        {0x0206, 9000}, {0x020D, 2}, {0x0208, 80}};
    for (const auto& e : c.statistics) stats.push_back(e);
    auto m = w35Drive(w35Section({{"statistics", stats}, {"flashInfo", 0x01020304}}));
    listDrives();
    UDV_SMARTInfo s;
    std::memset(&s, 0, sizeof s);
    s.size = 60;
    s.eraseLimit = c.word11Before;
    ASSERT_EQ(W35_GetSMARTInfo('E', &s), 0);
    EXPECT_EQ(+s.totalBlocks, 5u);  // the low 32 bits
    EXPECT_EQ(+s.badBlocks, 7u);
    EXPECT_EQ(+s.initialBad, 3u);
    EXPECT_EQ(+s.grownBad, 4u);
    EXPECT_EQ(+s.goodBlocks, 5u - 7u);  // 32-bit arithmetic
    EXPECT_EQ(+s.minimumSpare, 0x2345u);
    EXPECT_EQ(+s.eraseSum, 9000u);
    EXPECT_EQ(+s.eraseMinimum, 2u);
    EXPECT_EQ(+s.eraseMaximum, 80u);
    EXPECT_EQ(+s.eraseLimit, c.limit);
    EXPECT_EQ(+s.lifePercent, c.life);
    EXPECT_EQ(+s.flashInfo, 0x01020304u);
    EXPECT_EQ(+s.rdHealth, 87u);
    UDV_CloseAPI();
  }
}

TEST_F(W35Device, HealthFailures) {
  for (const char* cdb : {"06 00 89 02", "06 00 90", "06 05 52 44"}) {
    SCOPED_TRACE(cdb);
    auto m = w35Drive(w35Section({{"statistics", {{0x020A, 25}, {0x0710, 100}}}}));
    listDrives();
    setSdkKey(*m, "answers", nlohmann::json::array({failing(cdb)}));
    UDV_SMARTInfo s = {};
    s.size = 60;
    EXPECT_EQ(W35_GetSMARTInfo('E', &s), 21);
    // The words before a failing flash-information or RD read are written.
    EXPECT_EQ(+s.lifePercent, std::string(cdb) == "06 00 89 02" ? 0u : 75u);
    UDV_CloseAPI();
  }
  EXPECT_EQ(W35_GetSMARTInfo('E', nullptr), 20);
}

TEST_F(W35Device, ExtendedHealth) {
  auto m = w35Drive(w35Section({{"statistics",
                                 {{0x0607, 0x1122334455ull},
                                  {0x0712, 0x1FF},
                                  {0x0501, 0x12345},
                                  {0xF017, 0xABCDE},
                                  {0x0400, 2048ull * 1000 + 2047},
                                  {0x0410, 0x10000000000ull}}}}));
  listDrives();
  UDV_SMARTInfoExtended e;
  std::memset(&e, 0x77, sizeof e);
  e.size = 35;
  ASSERT_EQ(W35_GetSMARTInfoExtended('E', &e), 0);
  EXPECT_EQ(+e.value4, 0x22334455u);
  EXPECT_EQ(+e.flag8, 0xFFu);
  EXPECT_EQ(+e.value9, 0x2345u);
  EXPECT_EQ(+e.value11, 0xBCDEu);
  EXPECT_EQ(+e.value13, 0x7777u);
  EXPECT_EQ(+e.value15, 0x77777777u);
  EXPECT_EQ(+e.value19, 1000u);
  EXPECT_EQ(+e.value27, 0x10000000000ull / 2048);
}

TEST_F(W35Device, SystemPageThroughTheTunnel) {
  auto m = w35Drive(w35Section());
  listDrives();
  m->log().clear();
  ASSERT_EQ(W35_ReadSystemPage('E'), 0);
  std::vector<std::string> n = notes(*m);
  const std::vector<std::string> read = {"tunnel block", "tunnel key",       "tunnel completion",
                                         "tunnel block", "tunnel 0x80 read", "tunnel completion"};
  ASSERT_GE(n.size(), read.size());
  EXPECT_EQ(std::vector<std::string>(n.end() - read.size(), n.end()), read);
  m->log().clear();
  ASSERT_EQ(W35_RewriteSystemPage('E'), 0);
  n = notes(*m);
  EXPECT_EQ(n.back(), "tunnel completion");
  EXPECT_EQ(n[n.size() - 2], "tunnel 0x32 write");
  // The page written back is the page read.
  const std::string stored = (*m->drives()[0]).spec().sections["sdk"]["systemPage"];
  EXPECT_EQ(stored.substr(820, 16), "5733354230333037");  // "W35B0307" at 410

  for (unsigned sub : {0u, 0x80u}) {
    setSdkKey(*m, "tunnelFail", nlohmann::json::array({sub}));
    EXPECT_EQ(W35_ReadSystemPage('E'), 21) << sub;
  }
}

TEST_F(W35Device, SettersChangeTheTable) {
  auto m = w35Drive(w35Section({{"status", {0, 0, 0, 2}}}));
  listDrives();
  ASSERT_EQ(W35_SetPID('E', "12aB"), 0);
  ASSERT_EQ(W35_SetVID('E', "C0DE"), 0);
  ASSERT_EQ(W35_SetVendorName('E', "Acme", 4), 0);
  ASSERT_EQ(W35_SetVendorInfo('E', "ACME", 4), 0);
  ASSERT_EQ(W35_SetProductionName('E', "Stick", 5), 0);
  ASSERT_EQ(W35_SetProductInfo('E', "Stick Pro", 9), 0);
  ASSERT_EQ(W35_SetInquiryRevision('E', "9.1", 3), 0);
  const std::string serial = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 characters
  ASSERT_EQ(W35_SetSerialNumber('E', serial.c_str(), 30), 0);
  const std::vector<uint8_t> t = tableOf('E');
  EXPECT_EQ(t[1035], 0x12);
  EXPECT_EQ(t[1034], 0xAB);
  EXPECT_EQ(t[1033], 0xC0);
  EXPECT_EQ(t[1032], 0xDE);
  EXPECT_EQ(t[1068], 4);
  EXPECT_EQ(bytesAt(t, 1070, 24), std::string("Acme") + std::string(20, '\0'));
  EXPECT_EQ(bytesAt(t, 1200, 8), "ACME    ");
  EXPECT_EQ(t[1094], 12);
  EXPECT_EQ(t[1095], 3);
  EXPECT_EQ(bytesAt(t, 1096, 24), std::string("Stick") + std::string(19, '\0'));
  EXPECT_EQ(bytesAt(t, 34, 24), std::string("Stick") + std::string(19, '\0'));
  EXPECT_EQ(bytesAt(t, 1180, 16), "Stick Pro       ");
  EXPECT_EQ(bytesAt(t, 1208, 4), std::string("9.1\0", 4));
  EXPECT_EQ(t[1120], 30);
  EXPECT_EQ(bytesAt(t, 1122, 30), serial);
  EXPECT_EQ(t[1152], 0);
  EXPECT_EQ(bytesAt(t, 6, 20), serial.substr(0, 20));
  EXPECT_EQ(t[26], 0);

  ASSERT_EQ(W35_SetVendorName('E', nullptr, 0), 0);
  const std::vector<uint8_t> blank = tableOf('E');
  EXPECT_EQ(blank[1068], 24);
  EXPECT_EQ(bytesAt(blank, 1070, 24), std::string(24, ' '));
}

TEST_F(W35Device, ReEnumerationByStatus) {
  const struct {
    const char* what;
    uint32_t mode;
    unsigned shown;
    bool serial;
    nlohmann::json answers;
    int result;
    std::vector<std::string> sent;
  } cases[] = {
      {"hidden", 7, 0, false, nlohmann::json::array(), 0, {"SYNCHRONIZE CACHE", "06 B3 06 00 hide"}},
      {"shown", 7, 1, false, nlohmann::json::array(), 0, {"SYNCHRONIZE CACHE", "06 B3 06 01 show"}},
      {"other", 7, 2, false, nlohmann::json::array(), 0, {}},
      {"mode 3", 3, 0, false, nlohmann::json::array(), 0, {}},
      {"serial", 7, 0, true, nlohmann::json::array(), 0, {}},
      {"hide fails", 7, 0, false, nlohmann::json::array({failing("06 B3 06 00")}), 51, {"SYNCHRONIZE CACHE"}},
      {"show fails", 7, 1, false, nlohmann::json::array({failing("06 B3 06 01")}), 58, {"SYNCHRONIZE CACHE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Drive(w35Section({{"mode", c.mode}, {"status", {0, 0, 0, c.shown}}}));
    listDrives();
    setSdkKey(*m, "answers", c.answers);
    m->log().clear();
    const int r = c.serial ? W35_SetSerialNumber('E', "S1", 2) : W35_SetProductInfo('E', "New", 3);
    EXPECT_EQ(r, c.result);
    const std::vector<std::string> n = notes(*m);
    EXPECT_EQ(count(n, "06 06 01 string page"), 1u);
    std::vector<std::string> sent;
    for (const auto& s : n)
      if (s == "SYNCHRONIZE CACHE" || s.rfind("06 B3", 0) == 0) sent.push_back(s);
    EXPECT_EQ(sent, c.sent);
    UDV_CloseAPI();
  }
}

TEST_F(W35Device, ProductShownAfterTheShow) {
  auto m = w35Drive(w35Section({{"status", {0, 0, 0, 1}}}));
  listDrives();
  ASSERT_EQ(W35_SetProductInfo('E', "Renamed Stick", 13), 0);
  uint8_t q[512] = {};  // the INQUIRY reply buffer
  CSCSICommander c;
  c.SetTarget('E', nullptr, 0);
  ASSERT_EQ(c.Inquiry(q), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&q[16]), 16), "Renamed Stick   ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&q[8]), 8), "VELMORA ");
  // The USB strings too: the default page's descriptors.
  ASSERT_EQ(W35_SetProductionName('E', "Shown Name", 10), 0);
  uint8_t d[528] = {};
  ASSERT_EQ(c.ReadInfoPage("", d), 0);
  EXPECT_EQ(d[70], 22);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&d[72]), 10), "Shown Name");
}

TEST_F(W35Device, SetterChecks) {
  auto m = w35Drive(w35Section({{"vid", 0x3A91}}));
  listDrives();
  m->log().clear();
  // The maker's own vendor id keeps its product id.
  EXPECT_EQ(W35_SetPID('E', "1234"), 83);
  EXPECT_EQ(count(notes(*m), "06 06 01 string page"), 0u);
  m->log().clear();
  for (const char* bad : {"12G4", "12!4"}) EXPECT_EQ(W35_SetVID('E', bad), 20) << bad;
  EXPECT_EQ(W35_SetVID('E', nullptr), 20);
  EXPECT_TRUE(notes(*m).empty());
  EXPECT_EQ(W35_SetVendorName('E', "0123456789012345678901234", 25), 20);
  EXPECT_EQ(W35_SetVendorInfo('E', "123456789", 9), 20);
  EXPECT_EQ(W35_SetProductInfo('E', "12345678901234567", 17), 20);
  EXPECT_EQ(W35_SetInquiryRevision('E', "12345", 5), 20);
  EXPECT_EQ(W35_SetSerialNumber('E', std::string(51, 'S').c_str(), 51), 20);
  EXPECT_EQ(W35_SetProductInfo('E', nullptr, 3), 20);
  EXPECT_TRUE(notes(*m).empty());
  EXPECT_EQ(W35_SetPID('Q', "1234"), 34);
  // A failed write of the table.
  setSdkKey(*m, "answers", nlohmann::json::array({failing("06 06 01")}));
  EXPECT_EQ(W35_SetProductInfo('E', "X", 1), 83);
}

TEST_F(W35Device, UpdateDeviceString) {
  auto m = w35Drive(w35Section({{"status", {0, 0, 0, 2}}}));
  listDrives();
  UDV_DEVICE_STRING rec = {};
  char* b = reinterpret_cast<char*>(rec.bytes);
  m->log().clear();
  EXPECT_EQ(W35_UpdateDeviceString('E', &rec), 0);
  EXPECT_TRUE(notes(*m).empty());

  // A 25-character manufacturer is refused before anything is sent.
  b[10] = 1;
  std::memcpy(b + 11, "4321", 4);
  b[52] = 1;
  std::memcpy(b + 53, "0123456789012345678901234", 25);
  EXPECT_EQ(W35_UpdateDeviceString('E', &rec), 20);
  EXPECT_TRUE(notes(*m).empty());

  // Every flagged text, the serial unterminated up to the next flag's place.
  std::memset(&rec, 0, sizeof rec);
  b[10] = 1;
  std::memcpy(b + 11, "4321", 4);
  b[4] = 1;
  std::memcpy(b + 5, "8765", 4);
  b[52] = 1;
  std::strcpy(b + 53, "Maker");
  b[104] = 1;
  std::strcpy(b + 105, "VINFO");
  b[78] = 1;
  std::strcpy(b + 79, "Name");
  b[114] = 1;
  std::strcpy(b + 115, "Product");
  b[16] = 1;
  std::memset(b + 17, 'S', 35);  // runs up to the vendor name's flag
  ASSERT_EQ(W35_UpdateDeviceString('E', &rec), 0);
  EXPECT_EQ(count(notes(*m), "06 06 01 string page"), 7u);
  std::vector<uint8_t> t = tableOf('E');
  EXPECT_EQ(t[1035], 0x43);
  EXPECT_EQ(t[1034], 0x21);
  EXPECT_EQ(t[1033], 0x87);
  EXPECT_EQ(t[1032], 0x65);
  EXPECT_EQ(bytesAt(t, 1070, 5), "Maker");
  EXPECT_EQ(bytesAt(t, 1200, 8), "VINFO   ");
  EXPECT_EQ(bytesAt(t, 1096, 4), "Name");
  EXPECT_EQ(bytesAt(t, 1180, 16), "Product         ");
  // The serial runs on through the vendor name's flag and text to their terminating zero.
  EXPECT_EQ(t[1120], 41);
  EXPECT_EQ(bytesAt(t, 1122, 42), std::string(35, 'S') + "\x01Maker" + std::string(1, '\0'));

  // The first failing setter ends the update; the fields before it stay written.
  std::memset(&rec, 0, sizeof rec);
  b[10] = 1;
  std::memcpy(b + 11, "1111", 4);
  b[52] = 1;
  std::strcpy(b + 53, "Second");
  b[114] = 1;
  std::strcpy(b + 115, "Third");
  setSdkKey(*m, "answers", nlohmann::json::array({failing("06 06 01", 1)}));
  EXPECT_EQ(W35_UpdateDeviceString('E', &rec), 83);
  t = tableOf('E');
  EXPECT_EQ(t[1035], 0x11);
  EXPECT_EQ(bytesAt(t, 1070, 5), "Maker");
  EXPECT_EQ(bytesAt(t, 1180, 7), "Product");
  EXPECT_EQ(W35_UpdateDeviceString('E', nullptr), 20);
}

TEST_F(W35Device, DeviceInfoRefusesAPageAnsweredShort) {
  // A page read is 528 bytes: an INFO or RD page answered in part is no page, and no size comes
  // from it.
  for (const char* cdb : {"06 05 49 4E 46 4F", "06 05 52 44"}) {
    SCOPED_TRACE(cdb);
    auto m = w35Drive(w35Section());
    listDrives();
    for (auto* d : m->drives()) {
      d->spec().sections["sdk"]["answers"] = nlohmann::json::array({{{"cdb", cdb}, {"data", "FF FF FF FF"}}});
      m->save(*d);
    }
    UDV_DEVICE_INFO r = {};
    r.size = 309;
    EXPECT_NE(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&r)), 0u);
    EXPECT_EQ(+r.secureSectors, 0u);
    UDV_CloseAPI();
  }
}

TEST_F(W35Device, DeviceInfoOverHidAsThroughPassThrough) {
  // A process that may not use pass-through reaches the drive through its HID function, in either
  // report mode and in each layout: the record's identity, layout, public size and password
  // fields are the ones pass-through gives.
  for (const uint32_t mode : {7u, 3u}) {
    UDV_DEVICE_INFO direct = {};
    direct.size = 309;
    {
      auto m = w35Drive(w35Section({{"mode", mode}}));
      listDrives();
      ASSERT_EQ(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&direct)), 0u);
      UDV_CloseAPI();
    }
    for (const unsigned reportMode : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", report mode " << reportMode);
      auto m = w35Drive(w35Section({{"mode", mode}, {"hid", {{"mode", reportMode}}}}));
      listDrives();
      ASSERT_EQ(sdk::state().hidMode, 1);
      UDV_DEVICE_INFO r = {};
      r.size = 309;
      EXPECT_EQ(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&r)), 0u);
      // The HID road reaches neither the RD page nor the advanced information: no size of the
      // area behind the public one, and the firmware text of the identity table.
      EXPECT_EQ(+r.secureSectors, 0u);
      EXPECT_NE(r.firmware[0], 0);
      EXPECT_EQ(std::string(r.serial), std::string(direct.serial));
      EXPECT_EQ(std::string(r.serial), "W35SERIAL0001");
      EXPECT_EQ(std::string(r.vid), std::string(direct.vid));
      EXPECT_EQ(std::string(r.pid), std::string(direct.pid));
      EXPECT_EQ(std::string(r.product, 24), std::string(direct.product, 24));
      EXPECT_EQ(+r.mode, +direct.mode);
      EXPECT_EQ(+r.publicSectors, +direct.publicSectors);
      EXPECT_EQ(+r.passwordSet, +direct.passwordSet);
      EXPECT_EQ(+r.unlocked, +direct.unlocked);
      UDV_CloseAPI();
    }
  }
}

TEST_F(W35Device, ARdTotalNoDriveCanHoldIsRefused) {
  // The RD total is the only size of the area behind the public one; a count of sectors whose
  // bytes overflow a 64-bit size (an unwritten page: all ones) gives no sizes. The secure LUN is
  // hidden, so that no LUN's capacity bounds the total first.
  std::string allOnes;
  for (size_t i = 0; i < 528; ++i) allOnes += i ? " FF" : "FF";
  const std::vector<unsigned> kHidden = {1, 0, 2, 0};
  nlohmann::json kEveryUserSector = {{"IDENTITY", nlohmann::json::object()}};
  for (int i = 76; i < 84; ++i) kEveryUserSector["IDENTITY"][std::to_string(i)] = 0xFF;
  const struct {
    const char* what;
    nlohmann::json section;
    nlohmann::json answers;
    int result;
    uint64_t secureSectors;
  } cases[] = {
      // On a drive whose identity table names as many user sectors as 64 bits count, so that only
      // the page's own bound judges the total.
      {"largest total",
       w35Section({{"rd", {{"total", UINT64_MAX / 512}}}, {"status", kHidden}, {"patches", kEveryUserSector}}),
       nlohmann::json::array(), 0, UINT64_MAX / 512 - 0x800000},
      {"one sector more",
       w35Section({{"rd", {{"total", UINT64_MAX / 512 + 1}}}, {"status", kHidden}, {"patches", kEveryUserSector}}),
       nlohmann::json::array(), 23, 0},
      {"page of all ones", w35Section({{"status", kHidden}}),
       nlohmann::json::array({{{"cdb", "06 05 52 44"}, {"data", allOnes}}}), 23, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Drive(c.section);
    listDrives();
    for (auto* d : m->drives()) {
      d->spec().sections["sdk"]["answers"] = c.answers;
      m->save(*d);
    }
    UDV_DEVICE_INFO r = {};
    r.size = 309;
    EXPECT_EQ(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&r)), static_cast<UDV_RESULT>(c.result));
    EXPECT_EQ(+r.secureSectors, c.secureSectors);
    UDV_CloseAPI();
  }
}

TEST_F(W35Device, SizesWithinTheCapacityTheLunsPresent) {
  // The drive's flash is two units: the public LUN presents one, the secure LUN the other. The
  // pages' sizes must fit what the LUNs present: the RD total is the two LUNs together.
  const struct {
    const char* what;
    uint64_t total;
    uint32_t units;
    std::vector<unsigned> status;
    int result;
    uint64_t publicSectors, secureSectors;
  } cases[] = {
      {"total at capacity", 2 * kUnit, 1, {0, 0, 0, 1}, 0, kUnit, kUnit},
      {"total below capacity", 2 * kUnit - 1, 1, {0, 0, 0, 1}, 0, kUnit, kUnit - 1},
      {"total one sector above", 2 * kUnit + 1, 1, {0, 0, 0, 1}, 23, 0, 0},
      {"total far above", 0x20000000000ull, 1, {0, 0, 0, 1}, 23, 0, 0},
      // The page names two public units where the drive divided its flash one and one.
      {"public area beyond its LUN", 2 * kUnit, 2, {0, 0, 0, 1}, 23, 0, 0},
      // A hidden secure LUN presents nothing to measure: the flash's user sectors bound the total.
      {"above, secure LUN hidden", 2 * kUnit + 1, 1, {1, 0, 0, 0}, 23, 0, 0},
      {"at capacity, secure LUN hidden", 2 * kUnit, 1, {1, 0, 0, 0}, 0, kUnit, kUnit},
      {"public beyond, secure LUN hidden", 2 * kUnit, 2, {1, 0, 0, 0}, 23, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json section = w35Section({{"publicUnits", c.units}, {"status", c.status}});
    section["rd"]["total"] = c.total;
    section["areaSizes"] = {kUnit, kUnit};
    auto m = twoLunDrive(section, 2 * kUnit);
    if (c.status[3] == 0) setSdkKey(*m, "secureHidden", true);
    listDrives();
    UDV_DEVICE_INFO r = {};
    r.size = 309;
    EXPECT_EQ(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&r)), static_cast<UDV_RESULT>(c.result));
    EXPECT_EQ(+r.publicSectors, c.publicSectors);
    EXPECT_EQ(+r.secureSectors, c.secureSectors);
    UDV_CloseAPI();
  }
}

TEST_F(W35Device, ATotalPastTheFlashIsRefusedWhereNoLunPresentsTheSecureArea) {
  // A secure area no LUN presents now (the secure LUN of mode 7 hidden, or mode 8's one LUN showing
  // the public area while locked) is measured by the flash alone: an RD total of 2^40 sectors on a
  // flash of two units gives no sizes; one the flash holds is reported.
  const std::vector<unsigned> locked = {1, 0, 0, 0};
  const struct {
    const char* what;
    uint32_t mode;
    uint64_t total;
    int result;
    uint64_t publicSectors, secureSectors;
  } cases[] = {
      {"mode 7, 2^40", 7, 1ull << 40, 23, 0, 0},
      {"mode 7, the flash", 7, 2 * kUnit, 0, kUnit, kUnit},
      {"mode 8, 2^40", 8, 1ull << 40, 23, 0, 0},
      {"mode 8, one sector past the flash", 8, kFlashSectors + 1, 23, 0, 0},
      {"mode 8, the flash", 8, kFlashSectors, 0, kUnit, kFlashSectors - kUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json section = w35Section({{"mode", c.mode}, {"status", locked}});
    section["rd"]["total"] = c.total;
    auto m = c.mode == 7 ? twoLunDrive(section, 2 * kUnit) : w35Drive(section);
    if (c.mode == 7) setSdkKey(*m, "secureHidden", true);
    listDrives();
    UDV_DEVICE_INFO r = {};
    r.size = 309;
    EXPECT_EQ(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&r)), static_cast<UDV_RESULT>(c.result));
    EXPECT_EQ(+r.publicSectors, c.publicSectors);
    EXPECT_EQ(+r.secureSectors, c.secureSectors);
    UDV_CloseAPI();
  }
}
