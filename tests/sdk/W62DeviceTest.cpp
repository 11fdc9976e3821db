// The W62 family's information, health and identity bodies over the simulated bridge's tunnel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "api/UdvRecords.h"
#include "features/W62Device.h"
#include "transport/NvmeTunnel.h"

namespace {

using namespace sdktest;

// A W62 drive reached by the long form ("Sandisk"), or a bridge reached by the short form.
testsupport::ScopedMachine w62Drive(bool bridge, const nlohmann::json& extra = nlohmann::json::object()) {
  // These texts come back in the exported record: DeviceInfoThroughTheExportInBothForms expects
  // each of them at a fixed width, padded with spaces or zeros.
  nlohmann::json sdk = {{"serial", "W62SERIAL42"}, {"productName", "Pocket W62"}, {"productInfo", "W62 Product"},
                        {"vendorInfo", "VELMORA"}, {"revision", "0301"},          {"firmware", "WL0A0102"}};
  // Keys are replaced whole, not merged inside. {"firmware": "W10A0102"} changes just that text,
  // while an extra "system" object would be the only one the drive gets.
  for (const auto& [k, v] : extra.items()) sdk[k] = v;
  return w62Machine(bridge, sdk, "0200");
}

// The assertion returns from this helper alone, so after a failed listing the calling test still
// runs on and its later checks fail too.
void listDrives() {
  ASSERT_EQ(initAndList(), 1u);
}

// The identity page as the bridge holds it now.
std::vector<uint8_t> identityOf(bool bridge) {
  // Offsets checked in the tests count from the start of this 8192-byte page. The key has to go
  // first: the page read answers 21 on a drive that has not had it since power-on.
  std::vector<uint8_t> page(8192, 0);
  CNvmeAdapter a;
  EXPECT_EQ(a.SendKey('E', bridge), 0);
  EXPECT_EQ(a.ReadB1('E', page.data(), 8192, bridge), 0);
  return page;
}

// Counts the pass-through calls whose note contains the text, so "0xB1 read" gives the reads of
// the identity page and "0x32 write" its writes since the log was last cleared.
size_t notesWith(sim::Machine& m, const std::string& what) {
  size_t n = 0;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) n += r.note.find(what) != std::string::npos;
  return n;
}

class W62Device : public testing::Test {
 protected:
  // This body runs before reset_ is destroyed, so both global lists are emptied while the library
  // state still stands as the test left it.
  ~W62Device() override {
    sdk::state().listA.Clear();
    sdk::state().listB.Clear();
  }
  LibraryReset reset_;
};

}  // namespace

TEST_F(W62Device, DeviceInfoThroughTheExportInBothForms) {
  for (bool bridge : {false, true}) {
    SCOPED_TRACE(bridge ? "short form" : "long form");
    auto m = w62Drive(bridge);
    listDrives();
    // Listing sends commands of its own. Clearing here leaves in the log just what the information
    // call sends.
    m->log().clear();
    UDV_DEVICE_INFO r;
    // A non-zero fill shows up any field the call fails to write: the zeros expected below can't
    // be leftovers. The size word must then be set to 309, since 308 is refused with 20.
    std::memset(&r, 0x5A, sizeof r);
    r.size = 309;
    ASSERT_EQ(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&r)), 0u);
    EXPECT_EQ(notesWith(*m, "tunnel (short)") > 0, bridge);
    EXPECT_EQ(std::string(r.vid, 5), std::string("3A91\0", 5));
    EXPECT_EQ(std::string(r.pid, 5), std::string("7062\0", 5));
    EXPECT_STREQ(r.serial, "W62SERIAL42");
    // The name fills 24 characters and a terminator follows: 7 letters, 17 spaces, then the zero
    // byte as the 25th.
    EXPECT_EQ(std::string(r.manufacturer, 25), std::string("Velmora") + std::string(17, ' ') + '\0');
    EXPECT_EQ(std::string(r.product, 24), "Pocket W62" + std::string(14, ' '));
    // The SCSI texts keep their INQUIRY widths before the terminator: "VELMORA" gets one space to
    // make 8, and "W62 Product" gets five to make 16.
    EXPECT_STREQ(r.scsiVendor, "VELMORA ");
    EXPECT_STREQ(r.scsiProduct, "W62 Product     ");
    EXPECT_STREQ(r.scsiRevision, "0301");
    EXPECT_EQ(std::string(r.firmware, 11), std::string("WL0A0102\0\0\0", 11));
    EXPECT_EQ(+r.controllerCode, 0x9452u);
    EXPECT_EQ(+r.mode, 3u);
    // The value is the last block's address, not the number of blocks: 32 GiB is 67,108,864
    // sectors of 512 bytes, so 67,108,863 is reported.
    EXPECT_EQ(+r.publicSectors, (32ull << 20) / 512 - 1);
    EXPECT_EQ(+r.secureSectors, 0u);
    EXPECT_EQ(+r.cdromSectors, 0u);
    EXPECT_EQ(+r.attemptLimit, 0u);
    EXPECT_EQ(+r.firmwareCode, 0u);
    EXPECT_EQ(sdk::state().w62Family, 1u);
    UDV_CloseAPI();
  }
}

TEST_F(W62Device, ControllerCodeOnlyForTheLMarkAndPublicSizeByLayout) {
  // The firmware differs from the default "WL0A0102" in its second character alone, which is
  // enough to turn the controller code from 0x9452 to 0.
  auto m = w62Drive(false, {{"firmware", "W10A0102"}});
  listDrives();
  DeviceRecord* r = nullptr;
  // GetAt hands out the list's own record, not a copy, so the mode set through r is the one
  // W62_GetDeviceInfo reads and returns below.
  ASSERT_EQ(sdk::state().current->GetAt(0, &r), 0);
  r->mode = 21;  // a layout without a public LUN
  UDV_DEVICE_INFO info = {};
  info.size = 309;
  ASSERT_EQ(W62_GetDeviceInfo('E', &info), 0);
  EXPECT_EQ(+info.controllerCode, 0u);
  EXPECT_EQ(+info.publicSectors, 0u);
  EXPECT_EQ(+info.mode, 21u);
}

TEST_F(W62Device, DeviceInfoFailures) {
  const struct {
    const char* what;
    const char* key;
    nlohmann::json value;
    // Each row breaks one step of the call. Failures in the tunnel give 21, while a READ
    // CAPACITY(16) that ends in CHECK CONDITION gives 23.
    int result;
  } cases[] = {
      {"key", "tunnelFail", {0}, 21},
      {"identity page", "tunnelFail", {0xB1}, 21},
      {"system page", "tunnelFail", {0x80}, 21},
      {"flash-id table", "tunnelFail", {0x90}, 21},
      {"capacity", "answers", {{{"cdb", "9E 10"}, {"status", 2}, {"sense", "70 00 05"}}}, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w62Drive(false);
    listDrives();
    // Set after the listing, so the drive is found normally and the fault meets W62_GetDeviceInfo
    // alone.
    setSdkKey(*m, c.key, c.value);
    UDV_DEVICE_INFO r;
    std::memset(&r, 0x5A, sizeof r);
    r.size = 309;
    EXPECT_EQ(W62_GetDeviceInfo('E', &r), c.result);
    EXPECT_EQ(+r.size, 309u);
    // The mode is filled in even when the call fails, as it comes from the listed record rather
    // than the drive. The identifiers and firmware read as empty, not as the 0x5A fill.
    EXPECT_EQ(+r.mode, 3u);
    EXPECT_EQ(+r.vid[0], 0);
    EXPECT_EQ(+r.firmware[0], 0);
    UDV_CloseAPI();
  }
  // A drive that is not listed: the record is cleared but for its size word.
  UDV_DEVICE_INFO r;
  std::memset(&r, 0x5A, sizeof r);
  r.size = 309;
  EXPECT_EQ(W62_GetDeviceInfo('Q', &r), 34);
  EXPECT_EQ(+r.size, 309u);
  EXPECT_EQ(+r.mode, 0u);
  // One byte short of 309 is refused like a null record, with 20 and not the 34 of an unlisted
  // letter.
  r.size = 308;
  EXPECT_EQ(W62_GetDeviceInfo('E', &r), 20);
  EXPECT_EQ(W62_GetDeviceInfo('E', nullptr), 20);
}

// A plain function over bytes, so the test needs no simulated machine and no fixture.
TEST(W62IdentityForm, FromFlashIdEntryZero) {
  const struct {
    // Some first bytes fix the form whatever follows: 0x2C gives 0 even with 0x06, and 0x45 gives
    // 1 even with 0. For 0x11 the low three bits of the fifth byte choose: 0x0D & 7 = 5 gives 1,
    // 0x16 & 7 = 6 gives 2, and 7 gives 0. The 0xD3 row goes the same way with 0x35 and 0x36.
    std::vector<uint8_t> entry;
    int form;
  } cases[] = {
      {{0x89, 0, 0, 0, 0x05}, 0},          {{0x2C, 0, 0, 0, 0x06}, 0},          {{0xD3, 0x0C, 0x42, 0xEE, 0x3C}, 0},
      {{0xD3, 0x0C, 0x42, 0xEE, 0x30}, 0}, {{0xE3, 0x8D, 0x42, 0xEE, 0x3C}, 0}, {{0xE3, 0x8D, 0x42, 0xEE, 0x30}, 0},
      {{0xF3, 0x8E, 0x42, 0xEE, 0x3C}, 0}, {{0xF3, 0x8E, 0x42, 0xEE, 0x30}, 0},  // not in the F3 set: 0x30 & 7 = 0
      {{0xD3, 0x0C, 0x42, 0xEE, 0x35}, 1}, {{0x98, 0, 0, 0, 0x06}, 1},          {{0x45, 0, 0, 0, 0}, 1},
      {{0x11, 0, 0, 0, 0x0D}, 1},          {{0x11, 0, 0, 0, 0x06}, 2},          {{0x11, 0, 0, 0, 0x16}, 2},
      {{0x11, 0, 0, 0, 0x07}, 0},          {{0xD3, 0x0C, 0x42, 0xEE, 0x36}, 2},
  };
  for (const auto& c : cases) {
    // The rows hold five bytes, so the entry is filled up with zeros to eight before the call.
    uint8_t e[8] = {};
    std::memcpy(e, c.entry.data(), c.entry.size());
    EXPECT_EQ(W62IdentityForm(e), c.form) << std::hex << int(e[0]) << " " << int(e[4]);
  }
}

TEST_F(W62Device, IdentifierSetters) {
  auto m = w62Drive(false);
  listDrives();
  ASSERT_EQ(W62_SetPID('E', "12AB"), 0);
  std::vector<uint8_t> p = identityOf(false);
  // The four hex digits are stored as a little-endian word: "12AB" puts 0xAB at 5130 and 0x12 at
  // 5131. The vendor word before it and the two PCI words at 1024 and 1026 have the same order.
  EXPECT_EQ(p[5131], 0x12);
  EXPECT_EQ(p[5130], 0xAB);
  UDV_DEVICE_INFO r = {};
  r.size = 309;
  // The information call reads the page again, so the new identifier shows at once, without a
  // power cycle.
  ASSERT_EQ(W62_GetDeviceInfo('E', &r), 0);
  EXPECT_EQ(std::string(r.pid, 5), std::string("12AB\0", 5));

  // Digits in mixed case are accepted: "c0De" becomes 0xC0 and 0xDE.
  ASSERT_EQ(W62_SetVID('E', "c0De"), 0);
  ASSERT_EQ(W62_SetPCIVID('E', "1A2B", 4), 0);
  ASSERT_EQ(W62_SetSSVID('E', "3C4D", 4), 0);
  p = identityOf(false);
  EXPECT_EQ(p[5129], 0xC0);
  EXPECT_EQ(p[5128], 0xDE);
  EXPECT_EQ(p[1025], 0x1A);
  EXPECT_EQ(p[1024], 0x2B);
  EXPECT_EQ(p[1027], 0x3C);
  EXPECT_EQ(p[1026], 0x4D);

  // VID is checked before the page is read, PID after it; neither writes.
  m->log().clear();
  EXPECT_EQ(W62_SetVID('E', "12G4"), 20);
  EXPECT_EQ(notesWith(*m, "0xB1 read"), 0u);
  EXPECT_EQ(W62_SetPID('E', "12G4"), 20);
  EXPECT_EQ(notesWith(*m, "0xB1 read"), 1u);
  EXPECT_EQ(W62_SetPID('E', "12!4"), 20);
  EXPECT_EQ(W62_SetVID('E', "12!4"), 20);
  EXPECT_EQ(W62_SetPID('E', nullptr), 20);
  EXPECT_EQ(notesWith(*m, "0x32 write"), 0u);
  m->log().clear();
  // A zero length or a null text is turned down before any command goes to the drive, as the empty
  // log shows.
  EXPECT_EQ(W62_SetPCIVID('E', "1A2B", 0), 20);
  EXPECT_EQ(W62_SetSSVID('E', nullptr, 4), 20);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
  // This bad digit comes after the log check, so the test pins its result alone and not whether
  // the page was read first.
  EXPECT_EQ(W62_SetPCIVID('E', "1Z2B", 4), 20);
}

TEST_F(W62Device, TextSetters) {
  auto m = w62Drive(false);
  listDrives();
  // A null name of length 0 is accepted and blanks the field. The length byte at 5135 then holds
  // the full 24, whereas "Name" in the UpdateDeviceString test leaves 4 there.
  ASSERT_EQ(W62_SetProductionName('E', nullptr, 0), 0);
  std::vector<uint8_t> p = identityOf(false);
  EXPECT_EQ(bytesAt(p, 5358, 24), std::string(24, ' '));
  EXPECT_EQ(p[5135], 24);

  const std::string fifty(50, 'N');
  // Fifty characters is the limit. A serial of exactly that length fills its field with no
  // terminator, so the length byte at 5136 is what tells a reader where it ends.
  EXPECT_EQ(W62_SetSerialNumber('E', (fifty + "X").c_str(), 51), 20);
  ASSERT_EQ(W62_SetSerialNumber('E', fifty.c_str(), 50), 0);
  p = identityOf(false);
  EXPECT_EQ(bytesAt(p, 5186, 50), fifty);
  EXPECT_EQ(p[5136], 50);

  EXPECT_EQ(W62_SetModelNumber('E', std::string(41, 'M').c_str(), 41), 20);
  ASSERT_EQ(W62_SetModelNumber('E', "Model X", 7), 0);
  m->log().clear();
  EXPECT_EQ(W62_SetInquiryVenderName('E', "123456789", 9), 20);
  EXPECT_EQ(W62_SetInquiryRevision('E', "12345", 5), 20);
  // An empty model number is refused, unlike the empty production name above. The empty log after
  // it shows that none of these three refusals reads the page first.
  EXPECT_EQ(W62_SetModelNumber('E', "", 0), 20);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
  ASSERT_EQ(W62_SetInquiryVenderName('E', "ACME", 4), 0);
  ASSERT_EQ(W62_SetInquiryRevision('E', "9.9", 3), 0);
  p = identityOf(false);
  // Model, vendor and revision are filled up with zero bytes, not spaces: "Model X" takes 7 of its
  // 40 bytes and 33 zeros follow.
  EXPECT_EQ(bytesAt(p, 34, 40), "Model X" + std::string(33, '\0'));
  EXPECT_EQ(bytesAt(p, 5260, 8), std::string("ACME\0\0\0\0", 8));
  EXPECT_EQ(bytesAt(p, 5268, 4), std::string("9.9\0", 4));

  // Getters hand out the bytes as they stand.
  uint8_t out[48];
  // The 0xEE fill marks where a getter stops. The model getter writes exactly 40 bytes and adds no
  // terminator, so a caller who wants a string has to end it.
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(W62_GetModelNumber('E', out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 40), "Model X" + std::string(33, '\0'));
  EXPECT_EQ(out[40], 0xEE);
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(W62_GetInquiryRevision('E', out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), std::string("9.9\0\xEE", 5));
  ASSERT_EQ(W62_SetPCIVID('E', "1A2B", 4), 0);
  ASSERT_EQ(W62_GetPCIVID('E', out), 0);
  // The word comes out in page order, low byte first, so "1A2B" reads back as 0x2B, 0x1A and not
  // as text.
  EXPECT_EQ(out[0], 0x2B);
  EXPECT_EQ(out[1], 0x1A);
  ASSERT_EQ(W62_GetSSVID('E', out), 0);
  ASSERT_EQ(W62_GetManufacturerName('E', out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 24), "Velmora" + std::string(17, ' '));
  EXPECT_EQ(W62_GetModelNumber('E', nullptr), 20);

  // A failed write of the page.
  setSdkKey(*m, "tunnelFail", {0x32});
  // The page can still be read and only its write fails, which gives 83 and not the 21 that a
  // failed page read gives in W62_GetDeviceInfo.
  EXPECT_EQ(W62_SetModelNumber('E', "Other", 5), 83);
}

TEST_F(W62Device, ProductAndManufacturerByIdentityForm) {
  const struct {
    unsigned flashId;
    // The form decides the layout. With 0x98 (form 1) the 24-byte maker's name at 5138 ends at
    // 5162, exactly where the product begins. With 0x2C (form 0) the name is 30 bytes and runs to
    // 5168, so the product sits at 5244 instead, and its 16 bytes end at 5260, right before the
    // SCSI vendor.
    uint32_t productAt, productWidth, nameWidth;
  } cases[] = {{0x98, 5162, 24, 24}, {0x2C, 5244, 16, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flashId);
    auto m = w62Drive(false, {{"flashId", {c.flashId, 0x3C}}});
    listDrives();
    const std::vector<uint8_t> before = identityOf(false);
    // One character more than the field holds is refused, not cut. The limit follows the form: 25
    // characters fail with 0x98 and 17 with 0x2C.
    EXPECT_EQ(W62_SetProductInfo('E', std::string(c.productWidth + 1, 'P').c_str(), c.productWidth + 1), 20);
    // The text's length counts, not the buffer after it.
    ASSERT_EQ(W62_SetProductInfo('E', "Stick+garbage", 5), 0);
    std::vector<uint8_t> p = identityOf(false);
    EXPECT_EQ(bytesAt(p, c.productAt, c.productWidth), "Stick" + std::string(c.productWidth - 5, ' '));
    // The SCSI vendor and revision stay.
    EXPECT_EQ(bytesAt(p, 5260, 12), bytesAt(before, 5260, 12));

    EXPECT_EQ(W62_SetManufacturerName('E', std::string(c.nameWidth + 1, 'M').c_str(), c.nameWidth + 1), 20);
    // The field is first filled to its full width so that the shorter name after it has something
    // to wipe: any M left behind "Acme" would break the comparison with spaces.
    ASSERT_EQ(W62_SetManufacturerName('E', std::string(c.nameWidth, 'M').c_str(), c.nameWidth), 0);
    p = identityOf(false);
    EXPECT_EQ(bytesAt(p, 5138, c.nameWidth), std::string(c.nameWidth, 'M'));
    ASSERT_EQ(W62_SetManufacturerName('E', "Acme", 4), 0);
    p = identityOf(false);
    EXPECT_EQ(bytesAt(p, 5138, c.nameWidth), "Acme" + std::string(c.nameWidth - 4, ' '));
    UDV_CloseAPI();
  }
}

TEST_F(W62Device, UpdateDeviceString) {
  auto m = w62Drive(true);
  listDrives();
  UDV_DEVICE_STRING rec = {};
  // Each text in the record has a flag byte just before it: 10 for the product identifier, 16 for
  // the serial, 78 for the production name and 168 for the model.
  char* b = reinterpret_cast<char*>(rec.bytes);
  m->log().clear();
  // With every flag clear there is nothing to do, which counts as success and sends no command.
  EXPECT_EQ(W62_UpdateDeviceString('E', &rec), 0);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);

  b[10] = 1;
  std::memcpy(b + 11, "4321", 4);
  b[78] = 1;
  std::strcpy(b + 79, "Name");
  b[16] = 1;
  std::strcpy(b + 17, "SER-9");
  b[168] = 1;
  std::memset(b + 169, 'Q', 17);  // unterminated up to the record's end
  ASSERT_EQ(W62_UpdateDeviceString('E', &rec), 0);
  // One write for each flag: the setters run one after another, and each stores the page by
  // itself. That is why a later failure can leave earlier texts changed.
  EXPECT_EQ(notesWith(*m, "0x32 write"), 4u);
  std::vector<uint8_t> p = identityOf(true);
  EXPECT_EQ(p[5131], 0x43);
  EXPECT_EQ(bytesAt(p, 5358, 4), "Name");
  EXPECT_EQ(p[5135], 4);
  EXPECT_EQ(bytesAt(p, 5186, 6), std::string("SER-9\0", 6));
  EXPECT_EQ(bytesAt(p, 34, 18), std::string(17, 'Q') + '\0');

  // The third flagged setter fails (its page write): 83, the first two written.
  std::memset(&rec, 0, sizeof rec);
  // The setters don't follow the record's offsets. The identifier at 10 goes first, then the name
  // at 78, and the serial at 16 is third.
  b[10] = 1;
  std::memcpy(b + 11, "5555", 4);
  b[78] = 1;
  std::strcpy(b + 79, "Second");
  b[16] = 1;
  std::strcpy(b + 17, "THIRD");
  // The answer lets two matching page writes through and fails the third, the one for the serial.
  // Matching the short-form command works because this drive was made with bridge set.
  setSdkKey(*m, "answers",
            nlohmann::json::array(
                {{{"cdb", "B5 FE 00 C1 00 00 00 00 20 00"}, {"after", 2}, {"status", 2}, {"sense", "70 00 05"}}}));
  EXPECT_EQ(W62_UpdateDeviceString('E', &rec), 83);
  p = identityOf(true);
  EXPECT_EQ(p[5131], 0x55);
  EXPECT_EQ(bytesAt(p, 5358, 6), "Second");
  // The serial is still the one from the first update, so the failed setter left nothing of
  // "THIRD" on the page.
  EXPECT_EQ(bytesAt(p, 5186, 6), std::string("SER-9\0", 6));
}

TEST_F(W62Device, HealthDetailFromPlantedPages) {
  auto m = w62Drive(
      false, {{"patches",
               {{"HEALTH", {{"16", 0x11}, {"23", 0x88}, {"75", 0x44}, {"48", 0x48}, {"49", 0x49}}},
                {"P19", {{"1060", 0x60}, {"1061", 0x61}, {"1062", 0x62}, {"1072", 0x72}, {"1073", 0x73}, {"1074", 1},
                         {"1078", 1},    {"1079", 2},    {"1080", 1},    {"1081", 1},    {"1088", 0x88}, {"1089", 0x89},
                         {"1040", 0x40}, {"1043", 0x43}, {"1044", 0x99}, {"1121", 0x21}, {"1122", 0x22}, {"1152", 0x52},
                         {"1159", 0x59}, {"1052", 0x5A}, {"1906", 0x06}, {"1907", 0x07}}}}}});
  listDrives();
  UDV_SMARTInfoDetail d;
  // The 0xCC fill tells bytes the call leaves alone from bytes it sets to zero.
  std::memset(&d, 0xCC, sizeof d);
  ASSERT_EQ(W62_GetSMARTInfoDetail('E', &d), 0);
  // Reads n bytes as a little-endian number, working down from the highest: 0x60 and 0x61 at
  // offset 40 give 0x6160. Testing before the decrement lets the unsigned index stop after 0.
  auto at = [&](size_t o, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | d.bytes[o + i];
    return v;
  };
  EXPECT_EQ(at(0, 8), 0xCCCCCCCCCCCCCCCCull);   // left as given
  EXPECT_EQ(at(8, 8), 0x8800000000000011ull);   // health 16-23
  EXPECT_EQ(at(16, 8), 0x5900000000000052ull);  // p19 1152-1159
  EXPECT_EQ(at(208, 8), 0x5900000000000052ull);
  EXPECT_EQ(at(32, 4), 0x44u);
  EXPECT_EQ(at(40, 2), 0x6160u);            // low 16 bits of 1060-1063
  EXPECT_EQ(at(42, 6), 0xCCCCCCCCCCCCull);  // a gap
  EXPECT_EQ(at(54, 2), 0x7372u);
  // The flags are gathered one bit for each byte from 1078 on. 1078, 1080 and 1081 hold 1 and set
  // bits 0, 2 and 3, and 1079 leaves bit 1 clear.
  EXPECT_EQ(at(56, 8), 0b1101u);  // 1072-1075 go nowhere; 1079 = 2 is no flag
  EXPECT_EQ(at(64, 4), 0x8988u);
  // Four source bytes, 1040 to 1043, widened to eight. The 0x99 planted next to them at 1044 must
  // not leak into the upper half; it has its own place at 156.
  EXPECT_EQ(at(96, 8), 0x43000040u);
  EXPECT_EQ(at(104, 2), 0x0201u);
  EXPECT_EQ(at(120, 4), 0x0706u);
  EXPECT_EQ(at(156, 4), 0x99u);
  EXPECT_EQ(at(164, 4), 0x5Au);
  EXPECT_EQ(at(200, 4), 0x5Au);
  EXPECT_EQ(at(204, 4), 0x21u);  // one byte
  EXPECT_EQ(at(192, 2), 0x4948u);
  EXPECT_EQ(W62_GetSMARTInfoDetail('E', nullptr), 20);

  W62Page19Record p;
  std::memset(&p, 0xCC, sizeof p);
  setSdkKey(*m, "patches",
            {{"P19",
              {{"0", 1},
               {"124", 0x24},
               {"131", 0x31},
               {"320", 0x20},
               {"324", 0x24},
               {"920", 0x92},
               {"912", 0x12},
               {"868", 0x68}}}});
  ASSERT_EQ(W62_GetSMARTInfoDetail2('E', &p), 0);
  EXPECT_EQ(+p.bytes[0], 1);
  // Bytes 124 to 131 of the page move up by four to 128 to 135, which leaves the gap at 124
  // checked below.
  EXPECT_EQ(+p.bytes[128], 0x24);
  EXPECT_EQ(+p.bytes[135], 0x31);
  EXPECT_EQ(+p.bytes[124], 0xCC);  // not written
  EXPECT_EQ(+p.bytes[208], 0x20);
  EXPECT_EQ(+p.bytes[212], 0x00);  // 512, not the high half of 320-327
  EXPECT_EQ(+p.bytes[568], 0x68);
  EXPECT_EQ(+p.bytes[570], 0x12);
  EXPECT_EQ(+p.bytes[578], 0x92);
}

TEST_F(W62Device, SystemInformationAndUsbSpeed) {
  auto m = w62Drive(false, {{"system",
                             {{"ce", 4},
                              {"channels", 2},
                              {"count2", 7},
                              {"pagesPerBlock", 1152},
                              {"blocksPerCe", 2000},
                              {"diesPerCe", 2},
                              {"planes", 4}}},
                            {"patches",
                             {{"SYSTEM",
                               {{"458", 0x34},
                                {"459", 0x12},
                                {"460", 0xFF},
                                {"462", 0x62},
                                {"466", 0x66},
                                {"470", 0x70},
                                {"477", 0x77}}}}}});
  listDrives();
  UDV_SystemInfo s;
  std::memset(&s, 0xCC, sizeof s);
  ASSERT_EQ(W62_ReadSystemInfo('E', &s), 0);
  EXPECT_EQ(+s.value0, 0x7700000000000070ull);
  EXPECT_EQ(+s.value8, 0x62u);
  EXPECT_EQ(+s.value12, 0x66u);
  // A 16-bit value from bytes 458 and 459. The 0xFF planted at 460 would show up here if more were
  // read.
  EXPECT_EQ(+s.value16, 0x1234u);
  EXPECT_EQ(+s.reserved, 0xCCCCu);
  EXPECT_EQ(+s.planes, 4u);
  EXPECT_EQ(+s.diesPerCe, 2u);
  // Derived in two steps: 2000 blocks per CE over 2 dies give 1000, and those over 4 planes give
  // the 250 below. 1152 / 15 is cut down to 76.
  EXPECT_EQ(+s.blocksPerDie, 1000u);
  EXPECT_EQ(+s.channels, 2u);
  EXPECT_EQ(+s.count2, 7u);
  EXPECT_EQ(+s.ceCount, 4u);
  EXPECT_EQ(+s.pagesPerBlockBy15, 1152u / 15);
  EXPECT_EQ(+s.blocksPerPlane, 250u);

  for (const char* count : {"diesPerCe", "planes"}) {
    setSdkKey(*m, "system", {{count, 0}});
    UDV_SystemInfo z;
    std::memset(&z, 0xCC, sizeof z);
    // Either count is a divisor, so zero is answered with 21, and the record keeps its fill.
    EXPECT_EQ(W62_ReadSystemInfo('E', &z), 21) << count;
    EXPECT_EQ(+z.planes, 0xCCCCCCCCu);
  }

  const struct {
    unsigned word;
    uint8_t expect[5];
  } speeds[] = {{0x1A5B, {3, 1, 1, 9, 6}}, {0x0C5B, {3, 1, 1, 1, 3}}};
  for (const auto& c : speeds) {
    setSdkKey(*m, "usbLink", c.word);
    UDV_USBSpeed u;
    std::memset(&u, 0xCC, sizeof u);
    u.size = 12;
    ASSERT_EQ(W62_GetUSBSpeed('E', &u), 0);
    EXPECT_EQ(+u.size, 12u);
    EXPECT_EQ(std::vector<uint8_t>({u.mode, u.bit3, u.lanes, u.linkCode, u.rate}),
              std::vector<uint8_t>(c.expect, c.expect + 5));
    EXPECT_EQ(+u.reserved[0], 0xCC);
  }
  uint8_t table[512];
  ASSERT_EQ(W62_ReadTable90('E', table), 0);
  EXPECT_EQ(table[0], 0x98);
  setSdkKey(*m, "tunnelFail", {0x90});
  EXPECT_EQ(W62_ReadTable90('E', table), 21);
}

TEST_F(W62Device, IdentityPageShowsAfterAPowerCycle) {
  auto m = w62Drive(false, {{"flashId", {0x2C}}});
  listDrives();
  // 0x2C selects the form with a 16-byte product field, the same width as the product in an
  // INQUIRY reply.
  ASSERT_EQ(W62_SetProductInfo('E', "Renamed", 7), 0);
  auto product = [] {
    uint8_t q[512] = {};  // the INQUIRY reply buffer
    CSCSICommander c;
    c.SetTarget('E', nullptr, 0);
    EXPECT_EQ(c.Inquiry(q), 0);
    return std::string(reinterpret_cast<char*>(&q[16]), 16);
  };
  // The write changed the stored page, but INQUIRY goes on giving the old name until the drive has
  // been taken away and put back.
  EXPECT_EQ(product(), "Extreme W62     ");
  sim::Drive& d = *m->drives()[0];
  d.setPresent(false);
  d.setPresent(true);
  EXPECT_EQ(product(), "Renamed         ");
  // The new power-on wants the key again before any page.
  CNvmeAdapter a;
  std::vector<uint8_t> page(8192, 0);
  EXPECT_EQ(a.ReadB1('E', page.data(), 8192, 0), 21);
  EXPECT_EQ(a.SendKey('E', 0), 0);
  EXPECT_EQ(a.ReadB1('E', page.data(), 8192, 0), 0);
}

TEST_F(W62Device, DeviceInfoRefusesACapacityAnsweredShort) {
  // READ CAPACITY(16) is told 12 bytes: fewer leave the sector count unread, never a size.
  for (const size_t bytes : {4u, 11u}) {
    SCOPED_TRACE(bytes);
    auto m = w62Drive(false);
    std::string data;
    // The bytes are non-zero on purpose: a reader that took them for a sector count would report a
    // size and fail the zero check below.
    for (size_t i = 0; i < bytes; ++i) data += "5A ";
    m->drive(1)->spec().sections["sdk"]["answers"] = nlohmann::json::array({{{"cdb", "9E 10"}, {"data", data}}});
    m->save(*m->drive(1));
    listDrives();
    UDV_DEVICE_INFO r = {};
    r.size = 309;
    EXPECT_NE(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&r)), 0u);
    EXPECT_EQ(+r.publicSectors, 0u);
    UDV_CloseAPI();
  }
}

TEST_F(W62Device, DeviceInfoRefusesACapacityNoDriveHas) {
  // READ CAPACITY(16) answered whole on a drive of 65,536 sectors of 512 bytes. The last block
  // stays bytes 3 to 7 in the LUN's blocks; what no drive answers (a block length of none, of no
  // whole sectors or past 64 KiB, more than the same LUN presents through READ CAPACITY(10)) is
  // no size, and none is reported.
  const std::vector<uint8_t> ones(12, 0xFF), zeros(12, 0x00);
  const struct {
    const char* what;
    // The first twelve bytes of the reply, big-endian: eight for the last block's address and four
    // for the block length. 0xFFFF with 0x200 is 65,536 blocks of 512 bytes. 0x1FFF with 0x1000 is
    // 8192 blocks of 4096, the same 32 MiB, yet it is reported as 0x1FFF and not converted to
    // sectors.
    std::vector<uint8_t> sixteen;
    std::vector<uint8_t> ten;  // empty: the drive's own answer
    UDV_RESULT result;
    uint64_t publicSectors;
  } cases[] = {
      {"the drive's own answer", {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 2, 0}, {}, 0, 0xFFFF},
      {"the LUN's size in blocks of 4096 bytes", {0, 0, 0, 0, 0, 0, 0x1F, 0xFF, 0, 0, 0x10, 0}, {}, 0, 0x1FFF},
      {"a top byte outside the reading", {0x01, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 2, 0}, {}, 0, 0xFFFF},
      {"all ones", ones, {}, 23, 0},
      {"all zeros", zeros, {}, 23, 0},
      {"a block of 520 bytes", {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 2, 8}, {}, 23, 0},
      {"a block past 64 KiB", {0, 0, 0, 0, 0, 0, 0, 0x01, 0, 2, 0, 0}, {}, 23, 0},
      {"one block past the LUN", {0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 2, 0}, {}, 23, 0},
      {"forty bits of ones in sectors", {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}, {}, 23, 0},
      {"the short form's block past 64 KiB", {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 2, 0}, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 23, 0},
      // A LUN beyond the short form's count: only the long form tells its size.
      {"the short form saturated", {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 2, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}, 0, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w62Drive(false);
    nlohmann::json answers = nlohmann::json::array({{{"cdb", "9E 10"}, {"data", hexOf(c.sixteen)}}});
    // The short form's reply is planted only for rows that give one. In the others READ
    // CAPACITY(10) tells the drive's real size, the bound that the "one block past the LUN" row
    // exceeds.
    if (!c.ten.empty()) answers.push_back({{"cdb", "25"}, {"data", hexOf(c.ten)}});
    m->drive(1)->spec().sections["sdk"]["answers"] = answers;
    m->save(*m->drive(1));
    listDrives();
    UDV_DEVICE_INFO r = {};
    r.size = 309;
    EXPECT_EQ(UDV_GetDeviceInfo('E', reinterpret_cast<uint8_t*>(&r)), c.result);
    EXPECT_EQ(+r.publicSectors, c.publicSectors);
    UDV_CloseAPI();
  }
}
