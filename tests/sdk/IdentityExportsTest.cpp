// The identity-string exports: the older family's INFO page edits, the checks before the drive is
// opened, and the hand-over to the W35 and W62 bodies.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "StepSweep.h"
#include "api/UdvExports.h"
#include "api/UdvRecords.h"
#include "device/DeviceSession.h"
#include "device/InfoPages.h"
#include "transport/ScsiCommander.h"

namespace {

using namespace sdktest;

nlohmann::json olderSection(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json s = {{"family", "older"}, {"mode", 3}, {"vid", 0x1B2C}, {"pid", 0x3D4E}, {"controllerCode", 0x9383}};
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

testsupport::ScopedMachine olderDrive(const nlohmann::json& sdk = olderSection()) {
  return makerMachine({{1, 'E', "VELMORA", "Pocket SSD P30", sdk}});
}

std::vector<uint8_t> infoOf(char letter) {
  std::vector<uint8_t> p(528, 0);
  CSCSICommander c;
  c.SetTarget(static_cast<uint8_t>(letter), nullptr, 0);
  EXPECT_EQ(c.ReadInfoPage("INFO", p.data()), 0);
  return p;
}

size_t pageWrites(sim::Machine& m) {
  return countPrefix(m, "06 06 01 ");
}

std::string at(const std::vector<uint8_t>& p, size_t offset, size_t n) {
  return std::string(reinterpret_cast<const char*>(&p[offset]), n);
}

class IdentityExports : public testing::Test {
 protected:
  ~IdentityExports() override {
    sdk::state().listA.Clear();
    sdk::state().listB.Clear();
  }
  LibraryReset reset_;
};

using TextExport = UDV_RESULT(WINAPI*)(uint8_t, const char*, uint32_t);

}  // namespace

TEST_F(IdentityExports, ChecksComeBeforeTheDriveIsOpened) {
  auto m = olderDrive();
  ASSERT_EQ(initAndList(), 1u);
  m->log().clear();
  const std::string long60(60, 'x');
  const struct {
    const char* name;
    TextExport fn;
    uint32_t max;
  } cases[] = {{"vendor name", UDV_SetVendorName, 24},         {"vendor info", UDV_SetVendorInfo, 8},
               {"production name", UDV_SetProductionName, 24}, {"product info", UDV_SetProductInfo, 16},
               {"revision", UDV_SetInquiryRevision, 4},        {"serial", UDV_SetSerialNumber, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fn('E', nullptr, 1), 20u);
    EXPECT_EQ(c.fn('E', long60.c_str(), c.max + 1), 20u);
  }
  for (const char* bad : {"12G4", "12!4", "12", "12 4"}) {
    EXPECT_EQ(UDV_SetPID('E', bad), 20u) << bad;
    EXPECT_EQ(UDV_SetVID('E', bad), 20u) << bad;
  }
  EXPECT_EQ(UDV_SetPID('E', nullptr), 20u);
  EXPECT_EQ(UDV_GetInquiryRevision('E', nullptr), 20u);
  EXPECT_EQ(UDV_UpdateDeviceString('E', nullptr), 20u);
  EXPECT_EQ(m->log().size(), 0u);
}

TEST_F(IdentityExports, OlderFamilyPageEdits) {
  auto m = olderDrive();
  ASSERT_EQ(initAndList(), 1u);
  const std::vector<uint8_t> before = infoOf('E');

  ASSERT_EQ(UDV_SetPID('E', "12ab"), 0u);
  auto p = infoOf('E');
  EXPECT_EQ(p[11], 0x12);
  EXPECT_EQ(p[10], 0xAB);

  ASSERT_EQ(UDV_SetProductionName('E', "Stick", 5), 0u);
  p = infoOf('E');
  EXPECT_EQ(p[70], 12);
  EXPECT_EQ(p[71], 0x03);
  EXPECT_EQ(at(p, 72, 24), std::string("Stick") + std::string(19, '\0'));

  ASSERT_EQ(UDV_SetProductInfo('E', "Prod", 4), 0u);
  EXPECT_EQ(at(infoOf('E'), 156, 16), "Prod            ");
  ASSERT_EQ(UDV_SetVendorInfo('E', "Ven", 3), 0u);
  EXPECT_EQ(at(infoOf('E'), 176, 8), "Ven     ");
  ASSERT_EQ(UDV_SetInquiryRevision('E', "12", 2), 0u);
  EXPECT_EQ(at(infoOf('E'), 184, 4), std::string("12\0\0", 4));

  uint8_t out[6] = {0x77, 0x77, 0x77, 0x77, 0x77, 0x77};
  ASSERT_EQ(UDV_GetInquiryRevision('E', out), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), std::string("12\0\0\x77\x77", 6));

  // The serial of the 26 letters: interleaved first 24, then one byte each.
  ASSERT_EQ(UDV_SetSerialNumber('E', "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26), 0u);
  p = infoOf('E');
  EXPECT_EQ(p[96], 54);
  EXPECT_EQ(p[97], 0x03);
  EXPECT_EQ(at(p, 98, 24), "AMBNCODPEQFRGSHTIUJVKWLX");
  EXPECT_EQ(at(p, 122, 3), std::string("YZ\0", 3));
  EXPECT_EQ(p[8], before[8]);  // ids untouched by the text setters
  EXPECT_EQ(p[9], before[9]);
}

TEST_F(IdentityExports, VendorNameKeepsTheSignatureWord) {
  auto m = olderDrive();
  ASSERT_EQ(initAndList(), 1u);
  // The controller's signature word as the drive keeps it in the page.
  {
    auto p = infoOf('E');
    std::memcpy(&p[196], "VMSIGN", 6);
    CSCSICommander c;
    c.SetTarget('E', nullptr, 0);
    ASSERT_EQ(c.WriteInfoPage(p.data()), 0);
  }
  const struct {
    const char* name;
    const char* text;
    uint32_t length;
    std::string descriptor;
    std::string copy;
  } cases[] = {
      {"short", "Acme", 4, std::string("Acme") + std::string(20, '\0'), "Acme" + std::string(16, ' ')},
      {"full width", "ABCDEFGHIJKLMNOPQRSTUVWX", 24, "ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRST"},
      {"length 0", "ignored", 0, std::string(24, ' '), std::string(20, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(UDV_SetVendorName('E', c.text, c.length), 0u);
    const auto p = infoOf('E');
    EXPECT_EQ(p[44], c.length ? 2 * c.length + 2 : 50u);
    EXPECT_EQ(p[45], 0x03);
    EXPECT_EQ(at(p, 46, 24), c.descriptor);
    EXPECT_EQ(at(p, 176, 20), c.copy);
    EXPECT_EQ(at(p, 196, 6), "VMSIGN");
  }
}

TEST_F(IdentityExports, BlankTextsOfLengthZero) {
  auto m = olderDrive();
  ASSERT_EQ(initAndList(), 1u);
  ASSERT_EQ(UDV_SetProductionName('E', "x", 0), 0u);
  auto p = infoOf('E');
  EXPECT_EQ(p[70], 50);
  EXPECT_EQ(at(p, 72, 24), std::string(24, ' '));
  ASSERT_EQ(UDV_SetVendorInfo('E', "x", 0), 0u);
  EXPECT_EQ(at(infoOf('E'), 176, 8), std::string(8, ' '));
  ASSERT_EQ(UDV_SetProductInfo('E', "x", 0), 0u);
  EXPECT_EQ(at(infoOf('E'), 156, 16), std::string(16, ' '));
  ASSERT_EQ(UDV_SetInquiryRevision('E', "x", 0), 0u);  // no blank rule: an empty text
  EXPECT_EQ(at(infoOf('E'), 184, 4), std::string(4, '\0'));
}

TEST_F(IdentityExports, MakerVendorIdRules) {
  {
    SCOPED_TRACE("SetPID on a drive with the maker's vendor id");
    auto m = olderDrive(olderSection({{"vid", kMakerVendorId}}));
    ASSERT_EQ(initAndList(), 1u);
    m->log().clear();
    EXPECT_EQ(UDV_SetPID('E', "1234"), 83u);
    EXPECT_EQ(pageWrites(*m), 0u);
    UDV_CloseAPI();
  }
  const struct {
    const char* name;
    const char* vid;
    uint32_t mode;
    uint8_t pidHigh, pidLow;
  } cases[] = {
      {"maker id takes the table's product id", "3a91", 3, 0x70, 0x03},
      {"another mode, another row", "3A91", 21, 0x70, 0x15},
      {"another vendor keeps the product id", "1234", 3, 0x3D, 0x4E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = olderDrive(olderSection({{"mode", c.mode}}));
    ASSERT_EQ(initAndList(), 1u);
    ASSERT_EQ(UDV_SetVID('E', c.vid), 0u);
    const auto p = infoOf('E');
    EXPECT_EQ(page::le16(p.data(), 8), std::stoul(c.vid, nullptr, 16));
    EXPECT_EQ(p[11], c.pidHigh);
    EXPECT_EQ(p[10], c.pidLow);
    UDV_CloseAPI();
  }
}

TEST_F(IdentityExports, AFailedPageWriteKeepsTheOldPage) {
  auto m = olderDrive(olderSection({{"answers", {{{"cdb", "06 06 01"}, {"status", 2}, {"sense", "70 00 05"}}}}}));
  ASSERT_EQ(initAndList(), 1u);
  const auto before = infoOf('E');
  EXPECT_EQ(UDV_SetProductInfo('E', "Prod", 4), 83u);
  EXPECT_EQ(UDV_SetPID('E', "1234"), 83u);
  EXPECT_EQ(infoOf('E'), before);
}

namespace {

UDV_DEVICE_STRING record() {
  UDV_DEVICE_STRING r = {};
  const uint32_t size = 186;
  std::memcpy(r.bytes, &size, 4);
  return r;
}

void put(UDV_DEVICE_STRING& r, uint32_t flag, uint32_t at, const std::string& text) {
  r.bytes[flag] = 1;
  std::memcpy(&r.bytes[at], text.data(), text.size());
}

}  // namespace

TEST_F(IdentityExports, UpdateDeviceStringRecordChecks) {
  auto m = olderDrive();
  ASSERT_EQ(initAndList(), 1u);
  m->log().clear();
  for (uint32_t size : {185u, 187u, 0u}) {
    UDV_DEVICE_STRING r = record();
    std::memcpy(r.bytes, &size, 4);
    EXPECT_EQ(UDV_UpdateDeviceString('E', &r), 20u) << size;
  }
  for (const char* vid : {"F1D0", "F1D1", "f1d0"}) {
    UDV_DEVICE_STRING r = record();
    std::memcpy(&r.bytes[5], vid, 4);  // flag left 0
    EXPECT_EQ(UDV_UpdateDeviceString('E', &r), 20u) << vid;
  }
  UDV_DEVICE_STRING r = record();
  std::memcpy(&r.bytes[11], "12G4", 4);
  EXPECT_EQ(UDV_UpdateDeviceString('E', &r), 20u);
  EXPECT_EQ(m->log().size(), 0u);
}

TEST_F(IdentityExports, UpdateDeviceStringWritesOnlyFlaggedFieldsOnce) {
  auto m = olderDrive();
  ASSERT_EQ(initAndList(), 1u);
  const auto before = infoOf('E');
  UDV_DEVICE_STRING r = record();
  put(r, 4, 5, "ABCD");
  put(r, 78, 79, "NewProduct");
  put(r, 114, 115, "InqProd");
  std::memcpy(&r.bytes[53], "NotFlagged", 10);  // manufacturer text without its flag
  put(r, 168, 169, "Model");                    // W62-only field: ignored here
  m->log().clear();
  ASSERT_EQ(UDV_UpdateDeviceString('E', &r), 0u);
  EXPECT_EQ(pageWrites(*m), 1u);
  const auto p = infoOf('E');
  EXPECT_EQ(p[9], 0xAB);
  EXPECT_EQ(p[8], 0xCD);
  EXPECT_EQ(p[205], 0xAB);
  EXPECT_EQ(p[204], 0xCD);
  EXPECT_EQ(p[70], 22);
  EXPECT_EQ(at(p, 72, 10), "NewProduct");
  EXPECT_EQ(at(p, 156, 16), "InqProd         ");
  EXPECT_EQ(at(p, 44, 26), at(before, 44, 26));
  EXPECT_EQ(at(p, 96, 52), at(before, 96, 52));
  EXPECT_EQ(at(p, 10, 2), at(before, 10, 2));

  // Nothing flagged: nothing written.
  m->log().clear();
  UDV_DEVICE_STRING empty = record();
  ASSERT_EQ(UDV_UpdateDeviceString('E', &empty), 0u);
  EXPECT_EQ(pageWrites(*m), 0u);
}

TEST_F(IdentityExports, UpdateDeviceStringLengthErrorsWriteNothing) {
  auto m = olderDrive();
  ASSERT_EQ(initAndList(), 1u);
  const struct {
    const char* name;
    uint32_t flag, at;
    std::string text;
  } cases[] = {
      {"manufacturer of 25", 52, 53, std::string(25, 'M')},   {"product of 25", 78, 79, std::string(25, 'P')},
      {"inquiry vendor of 9", 104, 105, std::string(9, 'V')}, {"inquiry product of 17", 114, 115, std::string(17, 'Q')},
      {"serial of 51", 16, 17, std::string(51, 'S')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDV_DEVICE_STRING r = record();
    put(r, 78, 79, "Fine");  // applied before the failing field on the page copy only
    put(r, c.flag, c.at, c.text);
    m->log().clear();
    EXPECT_EQ(UDV_UpdateDeviceString('E', &r), 20u);
    EXPECT_EQ(pageWrites(*m), 0u);
  }
}

TEST_F(IdentityExports, UpdateDeviceStringReadsNothingPastTheRecord) {
  auto m = olderDrive();
  ASSERT_EQ(initAndList(), 1u);
  // The record ends exactly at a page that cannot be read.
  const long pageSize = sysconf(_SC_PAGESIZE);
  void* area = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  uint8_t* guard = static_cast<uint8_t*>(area) + pageSize;
  ASSERT_EQ(mprotect(guard, pageSize, PROT_NONE), 0);
  auto* r = reinterpret_cast<UDV_DEVICE_STRING*>(guard - sizeof(UDV_DEVICE_STRING));
  *r = record();
  std::memset(&r->bytes[132], 'W', 186 - 132);  // the W62 texts run unterminated to the end
  put(*r, 114, 115, std::string(17, 'Q'));      // and so does the INQUIRY product
  EXPECT_EQ(UDV_UpdateDeviceString('E', r), 20u);
  r->bytes[114] = 0;
  put(*r, 16, 17, std::string(50, 'S'));  // a 50-character serial runs into the next fields
  r->bytes[67] = 0;
  EXPECT_EQ(UDV_UpdateDeviceString('E', r), 0u);
  const auto p = infoOf('E');
  EXPECT_EQ(p[96], 102);
  EXPECT_EQ(at(p, 122, 26), std::string(26, 'S'));
  munmap(area, 2 * pageSize);
}

TEST_F(IdentityExports, NewerFamiliesGetTheirBodies) {
  {
    SCOPED_TRACE("w35: blank texts reach the body at full width");
    auto m = makerMachine({{1,
                            'E',
                            "VELMORA",
                            "Pocket W35",
                            {{"family", "w35"},
                             {"mode", 7},
                             {"firmware", "W35B0307"},
                             {"publicUnits", 1},
                             {"status", {1, 0, 2, 1, 0, 0, 0, 0}}}}});
    ASSERT_EQ(initAndList(), 1u);
    ASSERT_EQ(UDV_SetVendorInfo('E', "x", 0), 0u);
    std::vector<uint8_t> t(6144, 0);
    CSCSICommander c;
    c.SetTarget('E', nullptr, 0);
    ASSERT_EQ(c.ReadStringTable(t.data()), 0);
    EXPECT_EQ(at(t, 1200, 8), std::string(8, ' '));
    // The update record goes to the body whole.
    UDV_DEVICE_STRING r = record();
    put(r, 114, 115, "W35Prod");
    ASSERT_EQ(UDV_UpdateDeviceString('E', &r), 0u);
    ASSERT_EQ(c.ReadStringTable(t.data()), 0);
    EXPECT_EQ(at(t, 1180, 16), "W35Prod         ");
    UDV_CloseAPI();
  }
  SCOPED_TRACE("w62");
  // Known by its controller code: the opening reads its pages, as the layout check needs.
  auto m = makerMachine(
      {{1, 'E', "", "", {{"family", "w62"}, {"mode", 3}, {"firmware", "WL0A0102"}, {"revision", "0301"}}}});
  ASSERT_EQ(initAndList(), 1u);
  m->log().clear();
  EXPECT_EQ(UDV_SetVendorInfo('E', "Ven", 3), 100u);
  EXPECT_EQ(pageWrites(*m), 0u);
  uint8_t out[5] = {0x77, 0x77, 0x77, 0x77, 0x77};
  ASSERT_EQ(UDV_GetInquiryRevision('E', out), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "0301\x77");
}

namespace {

// The identity the drive keeps, as its controller holds it: the older family's INFO page, the W35
// drive's identity table (empty until a write).
std::string identityState(sim::Machine& m) {
  const nlohmann::json s = m.drives()[0]->spec().sections["sdk"];
  return "info " + s.value("infoPage", std::string()) + " table " + s.value("stringPage", std::string());
}

}  // namespace

TEST_F(IdentityExports, SettersUnderEachFailedStep) {
  // Each device command of a sound setter fails in turn, on an older drive and a W35 drive; each
  // run is judged by the page the controller keeps: 0 only with the new identity, any failure
  // with the old one.
  const auto olderSetup = [](const char* what, uint32_t block) {
    return SweepSetup{what,
                      [block] {
                        return olderDrive(olderSection({{"blockBytes", block}}));
                      },
                      nullptr, Outcome::Succeeds};
  };
  const nlohmann::json w35 = {{"family", "w35"},
                              {"mode", 7},
                              {"firmware", "W35B0307"},
                              {"publicUnits", 1},
                              {"status", {1, 0, 2, 1, 0, 0, 0, 0}}};
  const auto w35Setup = [w35](const char* what, const char* fill) {
    return SweepSetup{what,
                      [w35] {
                        return makerMachine({{1, 'E', "VELMORA", "Pocket W35", w35}});
                      },
                      [fill](sim::Machine& m) {
                        if (fill)
                          setSdkKey(
                              m, "answers",
                              nlohmann::json::array({{{"cdb", "06 00 B1"}, {"data", std::string(2 * 6144, *fill)}}}));
                      },
                      fill ? Outcome::Refuses : Outcome::Succeeds};
  };
  const std::vector<SweepSetup> table = {olderSetup("older, 512", 512), olderSetup("older, 4096", 4096),
                                         w35Setup("W35", nullptr)};
  // One text: a device-string update applies its texts one setter after another, and a failure
  // ends it with the texts before it written, which the single setters' sweeps already cover.
  UDV_DEVICE_STRING update = record();
  put(update, 78, 79, "NewProduct");
  // A W35 drive takes its new table before it is presented again: a detach or attach it refuses
  // after the write leaves the new identity, which the drive shows from its next power-on.
  const std::vector<NamedState> written = {{kPromised, {UDV_ERR_MEDIA_DETACH, UDV_ERR_LOGIN_REJECTED}}};
  const SweepFlow flows[] = {
      {"VID", nullptr, nullptr, [] { return UDV_SetVID('E', "1A2B"); }, identityState, written, {}},
      {"PID", nullptr, nullptr, [] { return UDV_SetPID('E', "12ab"); }, identityState, written, {}},
      {"serial number",
       nullptr,
       nullptr,
       [] { return UDV_SetSerialNumber('E', "SWEPT0001", 9); },
       identityState,
       {},
       {}},
      {"vendor name", nullptr, nullptr, [] { return UDV_SetVendorName('E', "Swept", 5); }, identityState, written, {}},
      {"device strings",
       nullptr,
       nullptr,
       [&update] { return UDV_UpdateDeviceString('E', &update); },
       identityState,
       // The update answers 83 for any setter that fails, a refused re-presentation among them.
       {{kPromised, {UDV_ERR_SET_STRING}}},
       {}},
  };
  // The PID of a W35 drive that carries the maker's vendor id is refused: the PID sweep's drive
  // carries another.
  std::vector<SweepSetup> pidTable = table;
  pidTable.back().what = "W35 of another vendor id";
  pidTable.back().prepare = [](sim::Machine&) { ASSERT_EQ(UDV_SetVID('E', "1A2B"), 0u); };
  for (const SweepFlow& flow : flows) {
    const SweepCount n = sweep(flow, flow.what == "PID" ? pidTable : table);
    std::printf("%s: %zu set-ups, up to %zu commands, %zu runs, %zu failure codes (%s)\n", flow.what.c_str(), n.setups,
                n.steps, n.runs, n.failures, n.table.c_str());
  }
}
