// Drive discovery on a simulated machine: INQUIRY classification, the filters, the grouping of
// a device's LUN letters, the physical-drive walk, the letter groups and the flash-ID decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "device/Discovery.h"
#include "sim/Fault.h"
#include "sim/SdkDevice.h"

namespace {

using namespace sdktest;

// Sets up simulated drives that differ in their INQUIRY data, serials, LUNs and scripted answers,
// runs the scans over them and checks three things: the records in the table's slots, the commands
// the drives received and the text printed. The scans fill the slots from index 0 and return how
// many they found, so a slot is looked at only up to that count. The later tests go below the
// scans, to the flash-ID decoder and single commands, which work through a commander that must
// first be given its target.
const nlohmann::json kNoTag = {{"serve", false}};

// One drive per classification rule beside a SATA, an NVMe and a plain USB-bridged drive.
std::vector<Maker> everyRule() {
  return {
      {3, 'E', "", "PwrControl 1", {}},
      {4, 'F', "", "9452 Bridge", {{"answers", bridgeAnswers()}}},
      {5, 'G', "", "Pocket SSD", {{"mode", 21}, {"layoutVariant", 1}, {"firmwareCode", 0xFF07}}},
      {6, 'H', "", "Other", {{"inquiryTag", "bNAND123"}}},
      {7, 'I', "", "Other", {{"inquiryTag", "QKAP1100"}, {"answers", {{{"cdb", "06 1D"}, {"data", "00"}}}}}},
      {8, 'J', "", "Other", {{"inquiryTagAt", 32}}},
      {9, 'K', "Sandisk", "Disk", {{"serve", false}, {"answers", bridgeAnswers()}}},
      {10, 'L', "SANDISK", "Disk", {{"serve", false}, {"answers", bridgeAnswers()}}},
      {11, 'M', "NVMe", "USB DISK 4", {{"serve", false}, {"answers", bridgeAnswers()}}},
      {12, 'N', "", "Other", kNoTag},
  };
}

struct Expected {
  char letter;
  uint32_t mode;
  uint8_t w62, bridge, variant;
};

// The count is asserted first because the loop indexes the slots by it. A failed assertion only
// leaves this helper; the calling test goes on.
void expectRecords(const Table& t, int found, const std::vector<Expected>& want) {
  ASSERT_EQ(found, static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "device " << i);
    EXPECT_EQ(t.slots[i]->lunLetters[0], static_cast<uint8_t>(want[i].letter));
    EXPECT_EQ(uint32_t{t.slots[i]->mode}, want[i].mode);  // a copy: the record is packed
    EXPECT_EQ(t.slots[i]->w62Path, want[i].w62);
    EXPECT_EQ(t.slots[i]->bridge, want[i].bridge);
    EXPECT_EQ(t.slots[i]->layoutVariant, want[i].variant);
  }
}

}  // namespace

TEST(ScanDriveLetters, OneDrivePerClassificationRule) {
  auto m = makerMachine(everyRule(), true);
  CDeviceSession session;
  Table t;
  testing::internal::CaptureStdout();
  const int found = ScanDriveLetters(session, t.slots, ScanFilters());
  const std::string out = testing::internal::GetCapturedStdout();
  // Ten drives give eight records: E, with the product "PwrControl 1", and N, without a tag, are
  // left out. K and L differ only in the letter case of the vendor and are both accepted.
  expectRecords(t, found,
                {{'F', 3, 1, 0, 0},
                 {'G', 21, 0, 0, 1},
                 {'H', 3, 0, 0, 0},
                 {'I', 3, 0, 0, 0},
                 {'J', 3, 0, 0, 0},
                 {'K', 3, 1, 0, 0},
                 {'L', 3, 1, 0, 0},
                 {'M', 3, 1, 1, 0}});
  EXPECT_EQ(uint16_t{t.slots[1]->firmwareCode}, 0xFF07);
  EXPECT_STREQ(t.slots[1]->serial, "SER5");
  EXPECT_NE(out.find("Inquiry NVMe USB DISK 4\n"), std::string::npos);
  EXPECT_NE(out.find("byCheckedResult 1\n"), std::string::npos);
  // The second tag's drive was sent 06 1D 00 00 41 57 before it was accepted.
  EXPECT_EQ(countPrefix(*m, "06 1D 00 00 41 57 ", 7), 1u);
  // The count over the whole machine is also 1, so no other drive was sent this command.
  EXPECT_EQ(countPrefix(*m, "06 1D "), 1u);
  // The bridge goes through the short form of the tunnel, the others through the long one.
  EXPECT_EQ(countPrefix(*m, "B5 FE 00 C0 ", 11), 2u);
  EXPECT_EQ(countPrefix(*m, "06 FE C0 ", 11), 0u);
  EXPECT_EQ(countPrefix(*m, "06 FE C0 ", 4), 2u);
}

TEST(ScanDriveLetters, ProductFilterNarrowsTheTagRules) {
  auto m = makerMachine(everyRule());
  CDeviceSession session;
  Table t;
  ScanFilters f;
  // The filter does not apply to all rules: H, K, L and M do not begin with "Pocket" either and
  // are still listed.
  f.product = "Pocket";
  f.productLength = 6;
  testing::internal::CaptureStdout();
  const int found = ScanDriveLetters(session, t.slots, f);
  testing::internal::GetCapturedStdout();
  // E, F (first tag), I (second tag) and J (tag at 32) do not begin with the filter.
  expectRecords(t, found,
                {{'G', 21, 0, 0, 1}, {'H', 3, 0, 0, 0}, {'K', 3, 1, 0, 0}, {'L', 3, 1, 0, 0}, {'M', 3, 1, 1, 0}});
}

TEST(ScanDriveLetters, LunsOfOneDeviceShareARecord) {
  // Both LUNs have the same serial and device name. Normally they share one record, with F at
  // position 0 and G at 1. With byte 16 of the first LUN's DEFAULT page at zero they get a record
  // each, and G still sits at position 1 of its own, with 0xFF before it. LUN 8 has no place among
  // positions 0 to 7, so G is dropped.
  const struct {
    const char* name;
    nlohmann::json patches;  // of the device's first LUN
    uint32_t secondLun;
    std::vector<std::vector<uint8_t>> letters;  // per device, the first two LUN letters
  } cases[] = {
      {"grouped", nlohmann::json::object(), 1, {{'F', 'G'}}},
      {"byte 16 zero", {{"DEFAULT", {{"16", 0}}}}, 1, {{'F', 0xFF}, {0xFF, 'G'}}},
      {"LUN 8 left out", nlohmann::json::object(), 8, {{'F', 0xFF}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
      for (uint32_t lun = 0; lun < 2; ++lun) {
        sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1 + lun), 32ull << 20);
        s.serial = "ONE-SERIAL";
        nlohmann::json sdk = {{"family", "older"}, {"device", "dev"}, {"lun", lun ? c.secondLun : 0}};
        // The patch goes to the first LUN alone, so in the second case only one side of the pair
        // reports the zero.
        if (!lun) sdk["patches"] = c.patches;
        s.sections["sdk"] = sdk;
        b.addDrive(s);
        addVolume(b, 1 + lun, static_cast<char>('F' + lun));
      }
    });
    CDeviceSession session;
    Table t;
    testing::internal::CaptureStdout();
    const int found = ScanDriveLetters(session, t.slots, ScanFilters());
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(found, static_cast<int>(c.letters.size()));
    for (size_t i = 0; i < c.letters.size(); ++i) {
      EXPECT_EQ(t.slots[i]->lunLetters[0], c.letters[i][0]);
      EXPECT_EQ(t.slots[i]->lunLetters[1], c.letters[i][1]);
      // Nothing lands past the eight LUN letters.
      for (const auto& entry : t.slots[i]->mountEntries)
        for (uint8_t b : entry) EXPECT_EQ(b, 0xFF);
    }
  }
}

TEST(ScanDriveLetters, EachDriveIsClassifiedOnItsOwn) {
  // A W62 drive after a bridge, an older drive after a W62 drive.
  auto m = makerMachine({{3, 'E', "NVMe", "USB DISK 4", {{"serve", false}, {"answers", bridgeAnswers()}}},
                         {4, 'F', "Sandisk", "Disk", {{"serve", false}, {"answers", bridgeAnswers()}}},
                         {5, 'G', "", "Pocket SSD", {}}});
  CDeviceSession session;
  Table t;
  testing::internal::CaptureStdout();
  const int found = ScanDriveLetters(session, t.slots, ScanFilters());
  testing::internal::GetCapturedStdout();
  // The W62 and bridge flags must not carry over from one drive to the next: E has both, F only
  // the first, G neither.
  expectRecords(t, found, {{'E', 3, 1, 1, 0}, {'F', 3, 1, 0, 0}, {'G', 3, 0, 0, 0}});
  EXPECT_EQ(countPrefix(*m, "06 FE ", 5), 0u);
  EXPECT_EQ(countPrefix(*m, "B5 FE ", 4), 0u);
}

TEST(ScanDriveLetters, AKeyRefusedInTheSecondPhaseLeavesThatDriveOut) {
  // The first key command is accepted, the second one fails.
  const nlohmann::json refusing = bridgeAnswers(nlohmann::json::array(
      {{{"cdb", "06 FE C3"}, {"data", "00"}, {"count", 1}}, {{"cdb", "06 FE C3"}, {"status", 2}}}));
  auto m = makerMachine(
      {{3, 'E', "Sandisk", "Disk", {{"serve", false}, {"answers", refusing}}}, {4, 'F', "", "Pocket SSD", {}}});
  CDeviceSession session;
  Table t;
  testing::internal::CaptureStdout();
  const int found = ScanDriveLetters(session, t.slots, ScanFilters());
  testing::internal::GetCapturedStdout();
  // E's record must not stay behind, so F takes slot 0 although it was scanned after E.
  expectRecords(t, found, {{'F', 3, 0, 0, 0}});
}

TEST(ReadInfoForScan, FiltersReadOnlyThePagesTheyNeed) {
  // The two arrays are read in step: entry i of one goes with entry i of the other. The drive is
  // 0x3A91/0x7020, so the first pair fails and the second matches, which shows that the search
  // goes past the first entry. With wrongPid the second VID still matches but its PID does not.
  const uint32_t vids[] = {0x1111, 0x3A91};
  const uint32_t pids[] = {0x7020, 0x7020};
  const uint32_t wrongPid[] = {0x7021, 0x7021};
  const uint32_t codes[] = {0x9383};
  const uint32_t otherCodes[] = {0x9999};
  const uint32_t fw[] = {0xFF02};
  const uint32_t modes[] = {8, 3};
  const uint32_t otherModes[] = {8};
  struct Case {
    const char* name;
    ScanFilters f;
    uint8_t checked;
    size_t defaultReads, infoReads;
  };
  std::vector<Case> cases;
  // The filters keep pointers to the arrays above, not copies, so those arrays have to live as
  // long as the cases.
  auto add = [&](const char* name, auto set, uint8_t checked, size_t d, size_t i) {
    ScanFilters f;
    set(f);
    cases.push_back({name, f, checked, d, i});
  };
  // Without a filter the drive passes and neither page is read.
  add(
      "nothing", [](ScanFilters&) {}, 1, 0, 0);
  add(
      "pair matches", [&](ScanFilters& f) { f.vids = vids, f.pids = pids, f.pairCount = 2; }, 1, 1, 0);
  add(
      "pair does not", [&](ScanFilters& f) { f.vids = vids, f.pids = wrongPid, f.pairCount = 2; }, 0, 1, 0);
  add(
      "controller", [&](ScanFilters& f) { f.controllerCodes = codes, f.controllerCount = 1; }, 1, 1, 0);
  add(
      "other controller", [&](ScanFilters& f) { f.controllerCodes = otherCodes, f.controllerCount = 1; }, 0, 1, 0);
  add(
      "firmware", [&](ScanFilters& f) { f.firmwareCodes = fw, f.firmwareCount = 1; }, 1, 1, 0);
  // The mode comes from the INFO page, while the pair, controller and firmware filters are
  // answered from the DEFAULT page.
  add(
      "mode", [&](ScanFilters& f) { f.modes = modes, f.modeCount = 2; }, 1, 0, 1);
  add(
      "other mode", [&](ScanFilters& f) { f.modes = otherModes, f.modeCount = 1; }, 0, 0, 1);
  auto m = makerMachine({{1, 'F', "", "Pocket SSD", {}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m->log().clear();
    CDeviceSession session;
    // 7 is neither verdict, so the check fails if the call leaves the value unset.
    uint8_t checked = 7;
    // The return value is 0 for a drive that does not match as well; the verdict is only in
    // checked.
    EXPECT_EQ(ReadInfoForScan(session, 'F', &checked, c.f, 0), 0);
    EXPECT_EQ(checked, c.checked);
    const std::string defaultRead = hexOf({0x06, 0x05, 0, 0, 0, 0});
    EXPECT_EQ(countPrefix(*m, defaultRead), c.defaultReads);
    EXPECT_EQ(countPrefix(*m, "06 05 49 4E 46 4F "), c.infoReads);
  }
}

TEST(ScanDriveLetters, AVidPidPairListsOnlyTheMatchingDevice) {
  auto m = makerMachine({{1, 'F', "", "Pocket SSD", {}}, {2, 'G', "", "Pocket SSD", {{"pid", 0x7777}}}});
  // Both drives have this VID, so the PID alone decides.
  const uint32_t vids[] = {0x3A91};
  const uint32_t pids[] = {0x7777};
  ScanFilters f;
  f.vids = vids;
  f.pids = pids;
  f.pairCount = 1;
  CDeviceSession session;
  Table t;
  testing::internal::CaptureStdout();
  const int found = ScanDriveLetters(session, t.slots, f);
  testing::internal::GetCapturedStdout();
  expectRecords(t, found, {{'G', 3, 0, 0, 0}});
}

TEST(ReadInfoForScanW62, ListsReadTheBridgePagesTheyNeed) {
  std::vector<uint8_t> system(4096, 0);
  system[411] = 0x62;
  // The literal is split because F is a hex digit: written together, \x62F would be read as one
  // escape. The eight bytes fill 410 to 417, and byte 411 keeps the 0x62 set above.
  std::memcpy(&system[410],
              "\x62\x62"
              "FW0102",
              8);
  std::memcpy(&system[502], "250101", 6);
  std::vector<uint8_t> identity(8192, 0);
  identity[5290] = 7;
  identity[5128] = 0x91;  // VID 0x3A91, little-endian like every field of the bridge's pages
  identity[5129] = 0x3A;
  // PID 0x7020, low byte first.
  identity[5130] = 0x20;
  identity[5131] = 0x70;
  // The data phase of the reads answers with the page the command's dword 12 names.
  const nlohmann::json answers = bridgeAnswers(nlohmann::json::array(
      {{{"cdb", "06 FE C2 00 08"}, {"data", hexOf(system)}}, {{"cdb", "06 FE C2 00 10"}, {"data", hexOf(identity)}}}));
  auto m = makerMachine({{1, 'F', "Sandisk", "Disk", {{"serve", false}, {"answers", answers}}}});
  const uint32_t codes[] = {0x62};
  const uint32_t modes[] = {7};
  const uint32_t vids[] = {0x3A91};
  const uint32_t pids[] = {0x7020};
  struct Case {
    const char* name;
    int which;  // 0 codes, 1 modes, 2 pairs
    size_t systemReads, identityReads;
  } cases[] = {{"controller codes", 0, 1, 0}, {"modes", 1, 0, 1}, {"pairs", 2, 0, 1}};
  // A filter reads just the page that holds its field: the controller code is in the system page,
  // the mode and the VID/PID pair are in the identity page.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m->log().clear();
    ScanFilters f;
    if (c.which == 0) f.controllerCodes = codes, f.controllerCount = 1;
    if (c.which == 1) f.modes = modes, f.modeCount = 1;
    if (c.which == 2) f.vids = vids, f.pids = pids, f.pairCount = 1;
    CDeviceSession session;
    uint8_t checked = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadInfoForScanW62(session, 'F', &checked, f, 0, 0), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(countPrefix(*m, "06 FE C2 00 08 "), c.systemReads);
    EXPECT_EQ(countPrefix(*m, "06 FE C2 00 10 "), c.identityReads);
    // The firmware version is printed as eight characters from byte 410. 0x62 is the letter b, so
    // the text begins with "bb", while the controller version shows the same byte value as hex.
    if (c.which == 0) {
      EXPECT_NE(out.find("ICVersion 62\nFWVersion bbFW0102\nFWDate 250101\n"), std::string::npos);
    }
    if (c.which == 1) {
      EXPECT_NE(out.find("Mode 7\n"), std::string::npos);
    }
    EXPECT_NE(out.find("byResult 1\n"), std::string::npos);
  }
}

TEST(ScanPhysicalDrives, WalkEndsAtTheFirstDriveThatCannotBeOpened) {
  auto m = testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    // Number 2 is missing on purpose: drive 3 exists but lies behind the gap.
    for (uint32_t n : {0u, 1u, 3u}) {
      sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(n), 32ull << 20);
      s.serial = "SER" + std::to_string(n);
      s.sections["sdk"] = {{"family", "older"}};
      b.addDrive(s);
    }
  });
  CDeviceSession session;
  Table t;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The last argument, 1, selects the walk over physical drives. The records then hold the drive
  // number where a letter would be, hence 0 and 1 below.
  const int found = ScanDevices(session, t.slots, ScanFilters(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(found, 2);
  EXPECT_EQ(t.slots[0]->lunLetters[0], 0);
  EXPECT_EQ(t.slots[1]->lunLetters[0], 1);
  EXPECT_NE(err.find("Failed to open \\\\.\\PhysicalDrive2. Error: 2\n"), std::string::npos);
  EXPECT_NE(out.find("i = 1, a_byOurDrives= 1\n"), std::string::npos);
  EXPECT_EQ(countPrefix(*m, "12 ", 3), 0u);  // drive 3 was never asked
}

TEST(ScanPhysicalDrives, AShortStoragePropertyReplyIsSkipped) {
  auto m = testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    for (uint32_t n : {0u, 1u}) {
      sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(n), 32ull << 20);
      s.serial = "SER" + std::to_string(n);
      s.sections["sdk"] = {{"family", "older"}};
      b.addDrive(s);
    }
  });
  sim::Fault f;
  f.kind = sim::Fault::Kind::ShortReply;
  f.ioctl = IOCTL_STORAGE_QUERY_PROPERTY;
  // One byte less than sizeof(STORAGE_DEVICE_DESCRIPTOR), which is 40.
  f.length = 39;
  f.exactLength = true;
  m->drive(0)->faults().add(f);
  CDeviceSession session;
  Table t;
  testing::internal::CaptureStdout();
  const int found = ScanPhysicalDrives(session, t.slots, ScanFilters());
  testing::internal::GetCapturedStdout();
  // Unlike a drive that cannot be opened, a short reply does not end the walk: drive 1 is still
  // reached and takes slot 0.
  ASSERT_EQ(found, 1);
  EXPECT_EQ(t.slots[0]->lunLetters[0], 1);
}

namespace {

// Device "two" with LUN letters F and G (mode 7), device "one" at H (mode 21, the alternate
// layout); `secondLun` is the LUN of G.
testsupport::ScopedMachine groupMachine(uint32_t secondLun = 1) {
  // F and G share the serial and device name, which makes them one device; only its first LUN
  // carries mode 7. H is a device of its own on drive 3.
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    for (uint32_t lun = 0; lun < 2; ++lun) {
      sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1 + lun), 32ull << 20);
      s.serial = "TWO";
      nlohmann::json sdk = {{"family", "older"}, {"device", "two"}, {"lun", lun ? secondLun : 0}};
      if (!lun) sdk["mode"] = 7;
      s.sections["sdk"] = sdk;
      b.addDrive(s);
      addVolume(b, 1 + lun, static_cast<char>('F' + lun));
    }
    addMaker(b, {3, 'H', "", "Pocket SSD", {{"mode", 21}, {"layoutVariant", 1}}});
  });
}

}  // namespace

TEST(ListDeviceLetterGroups, LettersByLunPositionThenModesAndVariants) {
  auto m = groupMachine();
  CDeviceSession session;
  uint8_t groups[8];
  std::memset(groups, 0xEE, sizeof groups);
  uint32_t modes[kMaxLetterGroups] = {};
  uint8_t variants[kMaxLetterGroups] = {};
  testing::internal::CaptureStdout();
  // Six bytes are exactly enough: "FG" and its zero take 3, "H" and its zero take 2, and a last
  // zero closes the list. With 5 the call returns kGroupsTooSmall instead of a count.
  EXPECT_EQ(ListDeviceLetterGroups(session, groups, 6, modes, variants, BuiltInFilters()), 2);
  EXPECT_EQ(ListDeviceLetterGroups(session, groups, 5, modes, variants, BuiltInFilters()), kGroupsTooSmall);
  testing::internal::GetCapturedStdout();
  // The length is given because the text contains zeros, where a plain C string would end. Byte 6
  // lies past the size passed in and must keep its 0xEE.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(groups), 6), std::string("FG\0H\0\0", 6));
  EXPECT_EQ(groups[6], 0xEE);
  EXPECT_EQ(modes[0], 7u);
  EXPECT_EQ(modes[1], 21u);
  EXPECT_EQ(variants[0], 0);
  EXPECT_EQ(variants[1], 1);
}

TEST(ListDeviceLetterGroups, ALunPositionOfFourOrMoreIsLeftOut) {
  // G is now at LUN 4, outside positions 0 to 3. Its device is still counted, with F alone in its
  // group.
  auto m = groupMachine(4);
  CDeviceSession session;
  uint8_t groups[26] = {};
  uint32_t modes[kMaxLetterGroups] = {};
  uint8_t variants[kMaxLetterGroups] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(ListDeviceLetterGroups(session, groups, sizeof groups, modes, variants, BuiltInFilters()), 2);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(groups), 5), std::string("F\0H\0\0", 5));
}

TEST(ScanVolumesForDevice, LetterAndDriveTypeOfALunPosition) {
  auto m = groupMachine();
  // Asked while the simulated machine is in place, so the expected type is the one it reports for
  // its volumes; G and H are expected to have the same.
  const UINT type = GetDriveTypeA("F:\\");
  // Any letter of a device leads to it, in either case: 'g' with position 0 gives F, and F with
  // position 1 gives G. A position without a LUN is not an error but returns 0 with letter and
  // type 0. Z belongs to no listed device, so the result is 2 and both outputs keep their 0x77.
  const struct {
    uint8_t letter, position;
    int result;
    uint8_t outLetter;
    UINT outType;
  } cases[] = {
      {'g', 0, 0, 'F', type}, {'F', 1, 0, 'G', type},  {'H', 0, 0, 'H', type},
      {'G', 3, 0, 0, 0},      {'Z', 0, 2, 0x77, 0x77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.letter << " " << int(c.position));
    CDeviceSession session;
    uint8_t letter = 0x77;
    uint32_t outType = 0x77;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ScanVolumesForDevice(session, c.letter, c.position, &letter, &outType, BuiltInFilters()), c.result);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(letter, c.outLetter);
    EXPECT_EQ(outType, c.outType);
  }
}

TEST(ScanVolumesForDevice, NoDeviceFound) {
  auto m = makerMachine({{1, 'F', "", "Other", kNoTag}});
  CDeviceSession session;
  uint8_t letter = 0;
  uint32_t type = 0;
  // 1 means that the scan found no device at all, as opposed to 2, where devices exist but none
  // has the letter.
  EXPECT_EQ(ScanVolumesForDevice(session, 'F', 0, &letter, &type, BuiltInFilters()), 1);
}

TEST(DecodeFlashId, MakerCellInterfaceAndDensity) {
  // Byte 0 picks the maker, except that 0x98 becomes "HV" when RD byte 13 is 0xAD or 0xDD; the
  // last row shows that 0xAD does not do this for another maker. Byte 2 gives the cell type in
  // bits 2 and 3: 0x00, 0x04 and 0x08 are SLC, MLC and TLC, and 0x0C stays blank. RD byte 210
  // matters here only for 0x2C. A density comes out only in the HV rows; 0x44 in byte 16 of a 0x2C
  // part still gives 0.
  const struct {
    uint8_t fid0, fid2, fid5, fid16, rd13, rd210;
    const char* maker;
    const char* cell;
    const char* iface;
    uint8_t density;
  } cases[] = {
      {0x98, 0x04, 0x80, 0x22, 0xAD, 0, "HV", "MLC", "", 2},
      {0x98, 0x08, 0x80, 0x33, 0xDD, 0, "HV", "TLC", "", 3},
      {0x98, 0x00, 0x80, 0x00, 0x00, 0, "Kioxia", "SLC", "Toggle", 0},
      {0x98, 0x0C, 0x7F, 0x00, 0x00, 0, "Kioxia", "", "Legacy", 0},
      {0x2C, 0x04, 0x80, 0x44, 0x00, 1, "Micron/Intel", "MLC", "ONFI", 0},
      {0x2C, 0x04, 0x80, 0x00, 0x00, 0, "Micron/Intel", "MLC", "", 0},
      {0xEC, 0x04, 0x7F, 0x00, 0x00, 0, "Samsung", "MLC", "Legacy", 0},
      {0xEC, 0x04, 0x80, 0x00, 0x00, 0, "Samsung", "MLC", "Toggle", 0},
      {0xAD, 0x04, 0x80, 0x00, 0x00, 1, "Hynix", "MLC", "", 0},
      {0x07, 0x04, 0x80, 0x00, 0x00, 0, "Renesas", "MLC", "", 0},
      {0x12, 0x04, 0x80, 0x00, 0xAD, 1, "0x12", "MLC", "", 0},
  };
  nlohmann::json answers = nlohmann::json::array();
  for (const auto& c : cases) {
    std::vector<uint8_t> fid(512, 0);
    fid[0] = c.fid0;
    fid[1] = 0xD7;
    fid[2] = c.fid2;
    fid[5] = c.fid5;
    fid[16] = c.fid16;
    // An answer serves one read, so the loop below has to take the cases in the same order and use
    // one 06 56 command for each.
    answers.push_back({{"cdb", "06 56"}, {"data", hexOf(fid)}, {"count", 1}});
  }
  auto m = makerMachine({{1, 'F', "", "Pocket SSD", {{"answers", answers}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maker);
    std::vector<uint8_t> rd(528, 0);
    rd[13] = c.rd13;
    rd[210] = c.rd210;
    CSCSICommander commander;
    commander.SetTarget('F', nullptr, 0);
    char maker[kFlashTextBytes], id[kFlashTextBytes], cell[kFlashTextBytes], iface[kFlashTextBytes];
    // 9 is not among the expected densities, so a value left unset is noticed.
    uint8_t density = 9;
    ASSERT_EQ(DecodeFlashId(commander, maker, id, cell, iface, &density, rd.data()), 0);
    EXPECT_STREQ(maker, c.maker);
    EXPECT_STREQ(cell, c.cell);
    EXPECT_STREQ(iface, c.iface);
    EXPECT_EQ(density, c.density);
    char expectedId[kFlashTextBytes];
    // The id text is the first eight bytes in lowercase hex; the second is the fixed 0xD7 and
    // those not set above are 00.
    std::snprintf(expectedId, sizeof expectedId, "%02x d7 %02x 00 00 %02x 00 00", c.fid0, c.fid2, c.fid5);
    EXPECT_STREQ(id, expectedId);
  }
}

TEST(DecodeFlashId, ReadsTheRdPageWhenNoneIsGivenAndReportsUnreadablePages) {
  std::vector<uint8_t> fid(512, 0);
  fid[0] = 0x98;
  fid[5] = 0x80;
  // The answers steer three calls. In the first the RD read fails, giving 1 and leaving maker at
  // "x". In the second the RD page is readable again and the flash ID is served once, giving 0. In
  // the third the flash ID read fails, giving 2.
  const nlohmann::json answers = {{{"cdb", "06 05 52 44"}, {"status", 2}, {"count", 1}},
                                  {{"cdb", "06 56"}, {"data", hexOf(fid)}, {"count", 1}},
                                  {{"cdb", "06 56"}, {"status", 2}}};
  auto m = makerMachine({{1, 'F', "", "Pocket SSD", {{"answers", answers}, {"patches", {{"RD", {{"13", 0xDD}}}}}}}});
  CSCSICommander commander;
  commander.SetTarget('F', nullptr, 0);
  char maker[kFlashTextBytes] = "x", id[kFlashTextBytes], cell[kFlashTextBytes], iface[kFlashTextBytes];
  uint8_t density = 0;
  EXPECT_EQ(DecodeFlashId(commander, maker, id, cell, iface, &density, nullptr), 1);
  EXPECT_STREQ(maker, "x");
  EXPECT_EQ(DecodeFlashId(commander, maker, id, cell, iface, &density, nullptr), 0);
  EXPECT_STREQ(maker, "HV");  // RD byte 13 of the page read now
  // Byte 5 is 0x80, which gives "Toggle" for a plain 0x98 part; as HV it stays blank.
  EXPECT_STREQ(iface, "");
  EXPECT_EQ(DecodeFlashId(commander, maker, id, cell, iface, &density, nullptr), 2);
}

TEST(SetControllerParameters, SignatureCommandAndTheOldFirmwareJump) {
  // The jump is sent for firmware dated before 11-1-10, and the first two rows sit on either side
  // of that limit. 10-12-31 has a larger month and day but still counts as older, so the year has
  // to be compared first.
  const struct {
    std::vector<unsigned> date;
    size_t jumps;
  } cases[] = {{{11, 1, 9}, 1}, {{11, 1, 10}, 0}, {{10, 12, 31}, 1}, {{24, 3, 12}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.date[0] << "-" << c.date[1] << "-" << c.date[2]);
    auto m = makerMachine({{1,
                            'F',
                            "",
                            "Pocket SSD",
                            {{"firmwareDate", c.date},
                             {"answers", {{{"cdb", "06 35"}, {"data", "00"}}, {{"cdb", "06 B3"}, {"data", "00"}}}}}}});
    CSCSICommander commander;
    commander.SetTarget('F', nullptr, 0);
    EXPECT_EQ(SetControllerParameters(commander), 0);
    EXPECT_EQ(countPrefix(*m, "06 35 00 "), 1u);
    // The jump command has a good answer in all cases, so the return value would not reveal a
    // wrong one; only this count does.
    EXPECT_EQ(countPrefix(*m, "06 B3 00 FF "), c.jumps);
  }
}

TEST(ReadUnitSerial, LengthFromByteThree) {
  auto m = makerMachine({{1, 'F', "", "Pocket SSD", {}}});
  CSCSICommander commander;
  commander.SetTarget('F', nullptr, 0);
  // Left uninitialised, so the string comparison also depends on the call writing the terminator
  // after the four characters.
  char serial[256];
  EXPECT_EQ(ReadUnitSerial(commander, serial), 0);
  EXPECT_STREQ(serial, "SER1");
}
