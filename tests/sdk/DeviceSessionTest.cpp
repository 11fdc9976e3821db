// The device session, its pages and LUN layouts, and the helpers of the per-call function
// object, on planted pages and on a simulated SDK device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SdkTestSupport.h"
#include "TestMachine.h"
#include "device/InfoPages.h"
#include "features/ScsiFunction.h"
#include "sim/Clock.h"
#include "sim/Fault.h"
#include "sim/HidFunction.h"
#include "sim/SdkDevice.h"

namespace {

// An SDK device at F: whose "sdk" section gets `extra` besides its family.
struct SessionMachine {
  // Keys in extra are set after the defaults, so an extra "family" or "hid" replaces the default
  // whole. With layout false the drive gets no partition and no volume at F:.
  explicit SessionMachine(const nlohmann::json& extra = nlohmann::json::object(), bool layout = true)
      : machine([&](sim::MachineBuilder& b) {
          sim::DriveSpec maker = testsupport::small(sim::presets::makerUsbDrive(1));
          nlohmann::json s = {{"family", "older"}, {"hid", {{"mode", 2}}}};
          for (const auto& [k, v] : extra.items()) s[k] = v;
          maker.sections["sdk"] = s;
          b.addDrive(maker);
          if (!layout) return;
          b.withLayout(1, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
          sim::VolumeSpec data;
          data.partitions = {{1, 1}};
          data.fileSystem = "FAT32";
          data.mountPoints = {"F:\\"};
          b.withVolume(data);
        }) {}
  // Counts logged pass-through commands by the first CDB byte. The log grows over the life of the
  // machine, so a test that wants the count of one call has to clear it first.
  size_t count(uint8_t opcode) {
    size_t n = 0;
    for (const auto& r : machine->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
      if (!r.command.empty() && r.command[0] == opcode) ++n;
    return n;
  }
  testsupport::ScopedMachine machine;
};

// The prefix is matched against the leading CDB bytes, so {0x06, 0x05} covers each command
// starting that way. The remaining value sets how many commands are hit: with 4, WaitReady below
// succeeds at its fifth try.
void fault(sim::Machine& m, sim::Fault::Kind kind, std::vector<uint8_t> prefix, int remaining = -1) {
  sim::Fault f;
  f.kind = kind;
  f.cdbPrefix = std::move(prefix);
  f.remaining = remaining;
  m.drive(1)->faults().add(f);
}

using sdktest::hexOf;

}  // namespace

// LUN numbers start at 0 and -1 means the layout has no such LUN. Two roles may share one LUN, as
// in mode 8, where secure and public are both 0. Mode 21 shows why the variant matters: CD-ROM and
// secure swap places between variants 0 and 1.
TEST(GetLunLayout, EveryModeInBothVariants) {
  const struct {
    uint32_t mode;
    uint8_t variant;
    int result;
    uint32_t count;
    int32_t cdrom, secure, publicLun;
  } cases[] = {
      {3, 0, 0, 1, -1, -1, 0},   {3, 1, 0, 1, -1, -1, 0},   {7, 0, 0, 2, -1, 0, 1},    {7, 1, 0, 2, -1, 0, 1},
      {8, 0, 0, 1, -1, 0, 0},    {8, 1, 0, 1, -1, 0, 0},    {12, 0, 0, 2, -1, 0, 1},   {12, 1, 1, 0, -1, -1, -1},
      {15, 0, 0, 1, -1, -1, 0},  {15, 1, 1, 0, -1, -1, -1}, {17, 0, 0, 2, -1, 1, 0},   {17, 1, 0, 2, -1, 1, 0},
      {21, 0, 0, 2, 0, 1, -1},   {21, 1, 0, 2, 1, 0, -1},   {22, 0, 1, 0, -1, -1, -1}, {22, 1, 0, 2, 0, 1, -1},
      {24, 0, 0, 2, 0, 1, -1},   {24, 1, 1, 0, -1, -1, -1}, {25, 0, 1, 0, -1, -1, -1}, {25, 1, 0, 2, 0, 1, -1},
      {26, 0, 0, 1, -1, 0, 0},   {26, 1, 1, 0, -1, -1, -1}, {27, 0, 1, 0, -1, -1, -1}, {27, 1, 0, 3, 0, 1, 2},
      {28, 0, 1, 0, -1, -1, -1}, {28, 1, 0, 2, 0, 1, -1},   {30, 0, 0, 1, 0, -1, -1},  {30, 1, 0, 1, 0, -1, -1},
      {31, 0, 0, 3, 0, 1, 2},    {31, 1, 0, 3, 0, 1, 2},    {33, 0, 1, 0, -1, -1, -1}, {33, 1, 0, 2, -1, 1, 0},
      {255, 0, 0, 1, -1, -1, 0}, {255, 1, 0, 1, -1, -1, 0}, {4, 0, 1, 0, -1, -1, -1},  {14, 1, 1, 0, -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " variant " << int(c.variant));
    // No layout yields 99, so the refused modes prove that they too write each output: a count of
    // 0 and -1 for the three roles.
    uint32_t count = 99;
    int32_t cdrom = 99, secure = 99, publicLun = 99;
    EXPECT_EQ(GetLunLayout(nullptr, c.mode, c.variant, &count, &cdrom, &secure, &publicLun), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(cdrom, c.cdrom);
    EXPECT_EQ(secure, c.secure);
    EXPECT_EQ(publicLun, c.publicLun);
  }
}

// The code is stored high byte first in bytes 382 and 383. 0x9372 gives variant 1 with byte 397 at
// 0, while 0x9383 depends on that byte: 11 gives 1 and 10 gives 0.
TEST(GetLayoutVariant, ControllerCodeOrByte397) {
  const struct {
    uint16_t code;
    uint8_t b397;
    uint8_t flag;
  } cases[] = {{0x9372, 0, 1}, {0x9383, 11, 1}, {0x9383, 10, 0}, {0x9373, 0, 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> p(528, 0);
    p[382] = static_cast<uint8_t>(c.code >> 8);
    p[383] = static_cast<uint8_t>(c.code);
    p[397] = c.b397;
    CDeviceSession s;
    // 7 is no variant, so both the session field and the output must be overwritten, with 0 as
    // well as with 1.
    s.layoutVariant = 7;
    uint8_t flag = 7;
    EXPECT_EQ(GetLayoutVariant(&s, &flag, p.data()), 0);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(s.layoutVariant, c.flag);
  }
}

TEST(CDeviceSession, StringsFromADefaultPage) {
  std::vector<uint8_t> p(528, 0);
  // Byte 16 gates the serial. Once it is 0, at the end of this test, ExtractSerial still returns 0
  // but leaves the caller's buffer alone.
  p[16] = 1;
  const std::string serial = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // 26 characters
  // The length byte is twice the number of characters plus 2, so 26 characters give 54.
  p[96] = static_cast<uint8_t>(2 * serial.size() + 2);
  // The serial is interleaved: characters 0 to 11 sit in the even bytes 98 to 120, characters 12
  // to 23 in the odd bytes 99 to 121, and the last two follow in order at 122 and 123.
  for (size_t k = 0; k < 12; ++k) p[98 + 2 * k] = static_cast<uint8_t>(serial[k]);          // low bytes
  for (size_t k = 12; k < 24; ++k) p[99 + 2 * (k - 12)] = static_cast<uint8_t>(serial[k]);  // high bytes
  p[122] = 'Y';
  p[123] = 'Z';
  // The length counts two bytes a character, yet the characters lie one after another: 16 stands
  // for the seven bytes from 46 on.
  p[44] = 2 * 7 + 2;
  std::memcpy(&p[46], "Velmora", 7);
  // A length of 2 means zero characters, so the text planted behind it must not be read.
  p[70] = 2;  // an empty product name
  std::memcpy(&p[72], "ignored", 7);
  p[148] = 0x01, p[149] = 0x02, p[150] = 0x0A, p[500] = 'B';
  // Both ids are stored low byte first, so 91 3A reads as "3A91" and 20 70 as "7020".
  p[8] = 0x91, p[9] = 0x3A, p[10] = 0x20, p[11] = 0x70;
  std::memcpy(&p[176], "VELMORA ", 8);
  std::memcpy(&p[156], "Pocket SSD P30  ", 16);
  std::memcpy(&p[184], "1100", 4);
  p[382] = 0x93, p[383] = 0x83;
  CDeviceSession s;
  s.LoadStringsFromInfo(p.data());
  EXPECT_STREQ(s.strings.serial, serial.c_str());
  EXPECT_STREQ(s.strings.manufacturer, "Velmora");
  EXPECT_STREQ(s.strings.productName, "");
  EXPECT_STREQ(s.strings.firmware, "01.02.0A.B");
  EXPECT_STREQ(s.strings.vid, "3A91");
  EXPECT_STREQ(s.strings.pid, "7020");
  // The vendor and product fields have a fixed width and keep their trailing blanks, so a
  // comparison with a trimmed name would fail.
  EXPECT_STREQ(s.strings.vendor, "VELMORA ");
  EXPECT_STREQ(s.strings.product, "Pocket SSD P30  ");
  EXPECT_STREQ(s.strings.revision, "1100");
  EXPECT_EQ(s.strings.controllerCode, 0x9383u);
  // 0 is below the 2 of an empty string. Taking 2 off without a check would go below zero, so this
  // value needs handling of its own.
  p[44] = 0;  // length byte 0: no characters
  s.LoadStringsFromInfo(p.data());
  EXPECT_STREQ(s.strings.manufacturer, "");

  // ExtractSerial: 24 characters, the twelve low bytes first; short lengths; byte 16 = 0.
  char out[64];
  p[96] = 2 * 24 + 2;
  ExtractSerial(p.data(), out);
  EXPECT_STREQ(out, serial.substr(0, 24).c_str());
  // Lengths that hold no character overwrite the old text with an empty string, unlike byte 16 at
  // 0, which leaves the old text standing.
  for (uint8_t length : {0, 1, 2}) {
    p[96] = length;
    std::strcpy(out, "old");
    ExtractSerial(p.data(), out);
    EXPECT_STREQ(out, "") << int(length);
  }
  p[96] = 2 * 26 + 2;
  p[16] = 0;
  std::strcpy(out, "old");
  EXPECT_EQ(ExtractSerial(p.data(), out), 0);
  EXPECT_STREQ(out, "old");
}

// The W35 and W62 pages hold the same strings at other offsets. Their length bytes are plain
// character counts, without the doubling of the default page: 5 takes "SN123" out of "SN12345".
TEST(CDeviceSession, StringsOfTheW35AndW62Pages) {
  std::vector<uint8_t> w35(6144, 0);
  std::memcpy(&w35[1200], "VELMORA ", 8);
  std::memcpy(&w35[1180], "Pocket SSD W35  ", 16);
  std::memcpy(&w35[1208], "2200", 4);
  // The 26 letters fill bytes 1070 to 1095 and the product name starts at 1096, so reading all 30
  // bytes would run into the name.
  w35[1068] = 30;  // cut at 24
  std::memcpy(&w35[1070], "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26);
  std::memcpy(&w35[1096], "Pocket", 6);
  w35[1120] = 5;
  std::memcpy(&w35[1122], "SN12345", 7);
  w35[1172] = 0x03, w35[1173] = 0x04, w35[1174] = 0x1F, w35[1524] = 'C';
  w35[1032] = 0x34, w35[1033] = 0x12, w35[1034] = 0x78, w35[1035] = 0x56;
  CDeviceSession s;
  LoadStringsFromInfoW35(s, w35.data());
  EXPECT_STREQ(s.strings.vendor, "VELMORA ");
  EXPECT_STREQ(s.strings.product, "Pocket SSD W35  ");
  EXPECT_STREQ(s.strings.revision, "2200");
  EXPECT_STREQ(s.strings.manufacturer, "ABCDEFGHIJKLMNOPQRSTUVWX");
  EXPECT_STREQ(s.strings.productName, "Pocket");
  EXPECT_STREQ(s.strings.serial, "SN123");
  EXPECT_STREQ(s.strings.firmware, "03.04.1F.C");
  EXPECT_STREQ(s.strings.vid, "1234");
  EXPECT_STREQ(s.strings.pid, "5678");
  EXPECT_EQ(s.strings.controllerCode, 0u);

  std::vector<uint8_t> id(8192, 0), system(4096, 0);
  id[5136] = 200;  // capped at 128 (the serial's room runs into the fields after it)
  for (int i = 0; i < 160; ++i) id[5186 + i] = static_cast<uint8_t>('a' + i % 26);
  // These fields are planted after the letter run because they lie inside it: bytes 5244 to 5271
  // fall within the 128 serial bytes 5186 to 5313.
  std::memcpy(&id[5260], "VELMORA ", 8);
  std::memcpy(&id[5244], "Pocket SSD W62  ", 16);
  std::memcpy(&id[5268], "3300", 4);
  std::memcpy(&id[5138], "Velmora", 7);
  std::memcpy(&id[5162], "Form one", 8);
  std::memcpy(&id[5358], "Other form", 10);
  // The W62 firmware text comes from the second buffer and is cut to eight characters, which drops
  // "XYZ".
  std::memcpy(&system[410], "1L234567XYZ", 11);
  id[5128] = 0xCD, id[5129] = 0xAB, id[5130] = 0x01, id[5131] = 0xEF;
  // The last argument picks the place of the product name: 1 reads it at 5162 and 2 at 5358.
  LoadStringsFromInfoW62(s, id.data(), system.data(), 1);
  EXPECT_STREQ(s.strings.productName, "Form one");
  EXPECT_STREQ(s.strings.manufacturer, "Velmora");
  // Compared with the page itself rather than the letter pattern, since the vendor, product and
  // revision fields have overwritten part of that pattern.
  EXPECT_EQ(std::string(s.strings.serial), std::string(reinterpret_cast<const char*>(&id[5186]), 128));
  EXPECT_STREQ(s.strings.firmware, "1L234567");
  EXPECT_STREQ(s.strings.vid, "ABCD");
  EXPECT_STREQ(s.strings.pid, "EF01");
  EXPECT_STREQ(s.strings.revision, "3300");
  LoadStringsFromInfoW62(s, id.data(), system.data(), 2);
  EXPECT_STREQ(s.strings.productName, "Other form");
}

TEST(CDeviceSession, WaitReady) {
  // The waits run on the simulated clock, so elapsed times can be compared to the millisecond.
  sim::VirtualTimeScope virtualTime;
  {
    // A HID target: 2 and nothing sent; want-sense without a buffer: 1.
    SessionMachine m;
    CDeviceSession s;
    const std::string path = sim::hid::interfacePath(*m.machine->drive(1));
    s.SetHidTarget(path.c_str(), 2048, 2);
    uint8_t sense[18];
    EXPECT_EQ(s.WaitReady(0, sense, 18, 30, 300), 2);
    EXPECT_TRUE(m.machine->log().all().empty());
    CDeviceSession t('F', nullptr, 0);
    // The first argument asks for the sense. A null buffer or a size of 0 is then refused before
    // any command goes out, which the empty log confirms.
    EXPECT_EQ(t.WaitReady(1, nullptr, 18, 30, 300), 1);
    EXPECT_EQ(t.WaitReady(1, sense, 0, 30, 300), 1);
    EXPECT_TRUE(m.machine->log().all().empty());
  }
  {
    // Never ready: 31 commands, 31 waits of 300 ms, then the sense.
    SessionMachine m(nlohmann::json{{"noMedium", true}});
    CDeviceSession s('F', nullptr, 0);
    uint8_t sense[18] = {};
    const uint64_t before = sim::Clock::instance().nowMs();
    // The result is 0 although the unit did not become ready, so a caller has to look at the sense
    // to tell. A retry count of 30 means 31 tries, with a wait after the last one too: 31 times
    // 300 is 9300 ms.
    EXPECT_EQ(s.WaitReady(1, sense, sizeof sense, 30, 300), 0);
    EXPECT_EQ(sim::Clock::instance().nowMs() - before, 31u * 300u);
    EXPECT_EQ(m.count(0x00), 31u);
    EXPECT_EQ(m.count(0x03), 1u);
    // Sense key 2 is "not ready" and additional code 0x3A is "medium not present".
    EXPECT_EQ(sense[2] & 0x0F, 0x02);
    EXPECT_EQ(sense[12], 0x3A);
    // WaitReadyEx stops at the first reply whose sense key is 2, without a wait.
    m.machine->log().clear();
    const uint64_t exBefore = sim::Clock::instance().nowMs();
    EXPECT_EQ(s.WaitReadyEx(0, nullptr, 0, 30, 300, 2), 0);
    EXPECT_EQ(m.count(0x00), 1u);
    EXPECT_EQ(sim::Clock::instance().nowMs(), exBefore);
  }
  {
    // Ready at the fifth try: five commands, four waits.
    SessionMachine m;
    // Four refusals cost four waits of 500 ms, 2000 ms in all. The good fifth reply adds none, and
    // with no sense asked for, REQUEST SENSE is not sent.
    fault(*m.machine, sim::Fault::Kind::CheckCondition, {0x00}, 4);
    CDeviceSession s('F', nullptr, 0);
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(s.WaitReady(0, nullptr, 0, 30, 500), 0);
    EXPECT_EQ(m.count(0x00), 5u);
    EXPECT_EQ(m.count(0x03), 0u);
    EXPECT_EQ(sim::Clock::instance().nowMs() - before, 4u * 500u);
  }
}

// Each refusal costs a wait of 1000 ms. The lock gets six tries and the dismount four, so five
// refused locks still succeed after 5000 ms, while the sixth refusal ends in 241 after 6000. The
// fourth refused dismount gives 242.
TEST(LockAndDismountVolume, RefusedLocksAndDismountsAsATable) {
  sim::VirtualTimeScope virtualTime;
  const struct {
    const char* name;
    uint32_t ioctl;
    int refusals;
    int result;
    uint64_t waitedMs;
    bool held;
  } cases[] = {
      {"lock refused six times", FSCTL_LOCK_VOLUME, 6, 241, 6000, false},
      {"dismount refused four times", FSCTL_DISMOUNT_VOLUME, 4, 242, 4000, false},
      {"lock refused five times", FSCTL_LOCK_VOLUME, 5, 0, 5000, true},
      {"dismount refused three times", FSCTL_DISMOUNT_VOLUME, 3, 0, 3000, true},
      {"granted", 0, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionMachine m;
    if (c.refusals) {
      sim::Fault f;
      f.ioctl = c.ioctl;
      f.win32Error = ERROR_ACCESS_DENIED;
      f.remaining = c.refusals;
      m.machine->drive(1)->faults().add(f);
    }
    CDeviceSession s('F', nullptr, 0);
    HANDLE h = nullptr;
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(LockAndDismountVolume('F', &h), c.result);
    EXPECT_EQ(sim::Clock::instance().nowMs() - before, c.waitedMs);
    // The function works on a letter and a handle of its own, so a session open on the same drive
    // must keep its target.
    EXPECT_EQ(s.GetTargetKind(), kTargetLetter);
    EXPECT_EQ(s.commander.GetLetter(), 'F');
    if (!c.held) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      // The handle was closed: another may lock the volume now.
      HANDLE other = CreateFileA("\\\\.\\F:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(other, INVALID_HANDLE_VALUE);
      DWORD returned = 0;
      // Leftover faults go first, so that nothing but a lock still held could refuse this request.
      m.machine->drive(1)->faults().clear();
      EXPECT_TRUE(DeviceIoControl(other, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
      CloseHandle(other);
      // The steps below need a held handle, and these rows have none.
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A write through the held handle lands.
    std::vector<uint8_t> sector(512, 0x5A);
    DWORD written = 0;
    LARGE_INTEGER at;
    // A raw volume handle takes whole sectors at sector-aligned offsets, so the write starts at
    // sector 40, byte 20480.
    at.QuadPart = 512 * 40;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    EXPECT_TRUE(WriteFile(h, sector.data(), 512, &written, nullptr));
    EXPECT_EQ(written, 512u);
    EXPECT_EQ(UnlockVolume(h), 0);
    // UnlockVolume takes the handle by reference and resets it, so the caller must not close it
    // again.
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  }
}

// A letter without a volume is raised as an int, unlike the refusals 241 and 242, which are
// returned. A caller therefore has to be ready for both ways of failing.
TEST(LockAndDismountVolume, NoVolumeRaises240AndUnlockRefused) {
  sim::VirtualTimeScope virtualTime;
  SessionMachine m;
  HANDLE h = nullptr;
  int raised = 0;
  try {
    LockAndDismountVolume('Q', &h);
  } catch (int code) {
    raised = code;
  }
  EXPECT_EQ(raised, 240);
  ASSERT_EQ(LockAndDismountVolume('F', &h), 0);
  sim::Fault f;
  f.ioctl = FSCTL_UNLOCK_VOLUME;
  f.win32Error = ERROR_NOT_LOCKED;
  m.machine->drive(1)->faults().add(f);
  const uint64_t before = sim::Clock::instance().nowMs();
  // A refused unlock is retried for 6000 ms of waits and then gives 243. The handle is reset even
  // so, which means the caller cannot try again with it.
  EXPECT_EQ(UnlockVolume(h), 243);
  EXPECT_EQ(sim::Clock::instance().nowMs() - before, 6000u);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
}

// The block count is the last LBA plus 1. All ones in the 10-byte reply means the disk is too
// large for it, so the 16-byte command is asked: last LBA 0x123456788 gives 0x123456789. A last
// LBA of 0 is reported as no blocks, not one. A block size of 520 gives 4 and a refused command
// -2.
TEST(CDeviceSession, ReadCapacities) {
  const struct {
    const char* name;
    nlohmann::json answers;
    int result;
    uint64_t count;
    uint16_t size;
  } cases[] = {
      {"READ CAPACITY(10)", nlohmann::json::array(), 0, (64ull << 20) / 512, 512},
      {"all ones: (16)",
       {{{"cdb", "25"}, {"data", "FF FF FF FF 00 00 02 00"}},
        {{"cdb", "9E 10"}, {"data", "00 00 00 01 23 45 67 88 00 00 10 00"}}},
       0,
       0x123456789ull,
       4096},
      {"last LBA 0", {{{"cdb", "25"}, {"data", "00 00 00 00 00 00 02 00"}}}, 0, 0, 512},
      {"520-byte blocks", {{{"cdb", "25"}, {"data", "00 00 10 00 00 00 02 08"}}}, 4, 0, 0},
      {"failure", {{{"cdb", "25"}, {"status", 2}}}, -2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionMachine m(nlohmann::json{{"answers", c.answers}});
    CDeviceSession s('F', nullptr, 0);
    uint64_t count = 0;
    uint16_t size = 0;
    EXPECT_EQ(s.ReadCapacities(&count, &size, 0), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(size, c.size);
    // A null count or a null size gives -1.
    EXPECT_EQ(s.ReadCapacities(nullptr, &size, 0), -1);
    EXPECT_EQ(s.ReadCapacities(&count, nullptr, 0), -1);
  }
}

// The results are 0 for a first entry that counts sectors, 1 when the sector cannot be read, 2
// when the 55 AA signature is absent and 3 for a signed sector whose first entry is empty.
TEST(CDeviceSession, HasPartitionTable) {
  std::vector<uint8_t> signedEmpty(512, 0);
  signedEmpty[510] = 0x55;
  signedEmpty[511] = 0xAA;
  {
    SessionMachine m;  // a GPT disk: its protective entry counts sectors
    CDeviceSession s('F', nullptr, 0);
    EXPECT_EQ(s.HasPartitionTable(0), 0);
    fault(*m.machine, sim::Fault::Kind::CheckCondition, {0x28});
    // Both reads have to be refused to get 1. With READ(10) alone refused, the vendor read takes
    // over, as the last block shows.
    fault(*m.machine, sim::Fault::Kind::CheckCondition, {0xFF, 0x06});
    EXPECT_EQ(s.HasPartitionTable(0), 1);
  }
  {
    // 1024 hex digits make 512 zero bytes, a sector without a signature.
    SessionMachine m(nlohmann::json{{"answers", {{{"cdb", "28"}, {"data", std::string(1024, '0')}}}}});
    CDeviceSession s('F', nullptr, 0);
    EXPECT_EQ(s.HasPartitionTable(0), 2);
  }
  {
    SessionMachine m(nlohmann::json{{"answers", {{{"cdb", "28"}, {"data", hexOf(signedEmpty)}}}}});
    CDeviceSession s('F', nullptr, 0);
    EXPECT_EQ(s.HasPartitionTable(0), 3);
  }
  {
    // READ(10) refused, the vendor read answers.
    std::vector<uint8_t> entry = signedEmpty;
    // The first partition entry starts at byte 446 and its sector count at offset 12 within it, so
    // this sets the count's low byte to 1.
    entry[458] = 1;
    SessionMachine m(nlohmann::json{{"answers", {{{"cdb", "FF 06 01 02"}, {"data", hexOf(entry)}}}}});
    fault(*m.machine, sim::Fault::Kind::CheckCondition, {0x28});
    CDeviceSession s('F', nullptr, 0);
    EXPECT_EQ(s.HasPartitionTable(2), 0);
  }
}

// Accepted bytes run from 0x21 to 0x7E. The blank at 0x20 and 0x7F are the nearest values outside
// and give 4, while a null pointer gives 1 and a length of 0 gives 2.
TEST(CSCSIFunctionHelpers, CheckPasswordCharacters) {
  std::vector<uint8_t> good;
  for (uint8_t b = 0x21; b <= 0x30; ++b) good.push_back(b);
  EXPECT_EQ(CheckPasswordCharacters(good.data(), 16), 0);
  const uint8_t blank[] = {'a', 0x20, 'b'};
  const uint8_t del[] = {'a', 0x7F};
  const uint8_t tilde[] = {'a', 0x7E};
  EXPECT_EQ(CheckPasswordCharacters(blank, 3), 4);
  EXPECT_EQ(CheckPasswordCharacters(del, 2), 4);
  EXPECT_EQ(CheckPasswordCharacters(tilde, 2), 0);
  EXPECT_EQ(CheckPasswordCharacters(nullptr, 3), 1);
  EXPECT_EQ(CheckPasswordCharacters(good.data(), 0), 2);
}

// The bad characters include the neighbours of the digit ranges: ':' follows '9', '@' comes before
// 'A' and 'G' follows 'F'. One of them anywhere in the length gives 4.
TEST(IsValidHexText, OnlyHexadecimalDigits) {
  const struct {
    const char* text;
    uint32_t length;
    int result;
  } cases[] = {{nullptr, 4, 1}, {"12ab", 0, 2}, {"12ab", 4, 0}, {"12AB", 4, 0}, {"09fF", 4, 0},
               {"12G4", 4, 4},  {"12!4", 4, 4}, {"1:34", 4, 4}, {"12@4", 4, 4}, {"12 4", 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    EXPECT_EQ(IsValidHexText(c.text, c.length), c.result);
  }
  uint8_t b[4] = {};
  EXPECT_EQ(IsBufferReadable(nullptr, 4), 1);
  EXPECT_EQ(IsBufferReadable(b, 0), 2);
  EXPECT_EQ(IsBufferReadable(b, 4), 0);
}

TEST(CSCSIFunctionHelpers, WriteProtectAndUnitSize) {
  SessionMachine m(nlohmann::json{{"patches", {{"RD", {{"11", 0xA8}}}}}, {"writeProtect", true}});
  CSCSIFunction f('F', nullptr, 0);
  // 0xA8: bits 3, 5 and 7 — the partition flag, LUN 2 and LUN 4.
  const struct {
    // LUN n is bit n + 3, so LUN 2 reads bit 5 and LUN 4 reads bit 7. A LUN outside 1 to 4 is not
    // refused: the whole byte 0xA8 comes back, so a caller must not take such an answer for a
    // flag.
    uint8_t lun;
    uint8_t value;
  } luns[] = {{1, 0}, {2, 1}, {3, 0}, {4, 1}, {0, 0xA8}, {5, 0xA8}};
  for (const auto& l : luns) {
    uint8_t out = 0xEE;
    EXPECT_EQ(GetLunWriteProtect(f, &out, l.lun), 0);
    EXPECT_EQ(out, l.value) << int(l.lun);
  }
  uint8_t flag = 0;
  EXPECT_EQ(GetPartitionFlag(f, &flag), 0);
  EXPECT_EQ(flag, 1);
  uint8_t wp = 0;
  EXPECT_EQ(GetWriteProtectFromModeSense(f, &wp, 0), 0);
  EXPECT_EQ(wp, 1);

  uint32_t unit = 0;
  std::vector<uint8_t> copy(528, 0);
  m.machine->log().clear();
  // The length must be exactly 528. 527 is refused before any command is sent, and the page form
  // refuses 529 in the same way.
  EXPECT_EQ(GetUnitSize(f, &unit, copy.data(), 527), 1);
  EXPECT_TRUE(m.machine->log().all().empty());
  EXPECT_EQ(GetUnitSize(f, &unit, copy.data(), 528), 0);
  EXPECT_EQ(unit, 2048u);
  EXPECT_EQ(copy[0], 0xA5);
  // Planted pages: the 0xA5 unit with its high bytes, the 0xB5 unit, another layout.
  std::vector<uint8_t> rd(528, 0);
  rd[0] = 0xA5;
  // The low half is bytes 4 and 5, low byte first. Bytes 193 and 194 add the high half when byte
  // 192 is 0xAA, which gives 0x78561234. With byte 192 at 0 they are ignored and 0x1234 is left.
  rd[4] = 0x34, rd[5] = 0x12, rd[192] = 0xAA, rd[193] = 0x56, rd[194] = 0x78;
  EXPECT_EQ(GetUnitSizeFromPage(rd.data(), 528, &unit), 0);
  EXPECT_EQ(unit, 0x78561234u);
  rd[192] = 0;
  EXPECT_EQ(GetUnitSizeFromPage(rd.data(), 528, &unit), 0);
  EXPECT_EQ(unit, 0x1234u);
  rd[0] = 0xB5;
  // The 0xB5 layout keeps the unit in bytes 283 to 286, low byte first, so a 1 in byte 285 is
  // worth 0x10000.
  rd[283] = 0x00, rd[284] = 0x00, rd[285] = 0x01, rd[286] = 0x00;
  EXPECT_EQ(GetUnitSizeFromPage(rd.data(), 528, &unit), 0);
  EXPECT_EQ(unit, 0x10000u);
  rd[0] = 0x77;
  EXPECT_EQ(GetUnitSizeFromPage(rd.data(), 528, &unit), 3);
  EXPECT_EQ(GetUnitSizeFromPage(rd.data(), 529, &unit), 1);
}

TEST(CSCSIFunctionHelpers, TotalCapacity) {
  // Builds a 0xA5 page with the "SW" mark, 10 entries per unit and zones of 100, 20, 2, 3 and so
  // on up to 15. Its own unit bytes stay 0, so a total that is a multiple of 8 shows that the unit
  // was read from the device.
  auto a5 = [](uint8_t zoneLayout, uint8_t count) {
    std::vector<uint8_t> rd(528, 0);
    rd[0] = 0xA5, rd[16] = 'S', rd[17] = 'W', rd[18] = 2;
    rd[13] = zoneLayout;
    rd[35] = count;
    rd[21] = 10;  // entries per unit
    rd[25] = 100, rd[29] = 20;
    for (uint32_t i = 2; i < 16; ++i) rd[page::rdZone(i)] = static_cast<uint8_t>(i);
    return rd;
  };
  std::vector<uint8_t> b5(528, 0);
  b5[0] = 0xB5;
  // For a 0xB5 page the total is byte 276 times the page's own unit: 3 times 512 is 1536, and the
  // device's 8 plays no part.
  b5[276] = 3;
  b5[283] = 0x00, b5[284] = 0x02;  // 512
  std::vector<uint8_t> noSw = a5(0xAD, 2);
  noSw[16] = 0;
  std::vector<uint8_t> unknown(528, 0);
  unknown[0] = 0x99;
  const uint32_t unit = 8;  // the device's RD page
  // The first two zones give 120 and zones 2 to 15 add 119, so sixteen zones come to 239, or 1912
  // after the unit of 8.
  uint32_t sum16 = 120;
  for (uint32_t i = 2; i < 16; ++i) sum16 += i;
  const struct {
    const char* name;
    std::vector<uint8_t> rd;
    int result;
    uint32_t total;
  } cases[] = {
      {"0xB5", b5, 0, 3 * 512},
      {"0xA5 without zones", a5(0x00, 4), 0, unit * 10 * 4},
      {"one zone", a5(0xAD, 1), 0, 100 * unit},
      {"two zones", a5(0xDD, 2), 0, 120 * unit},
      {"three zones", a5(0xAD, 3), 0, (120 + 2) * unit},
      {"sixteen zones", a5(0xAD, 16), 0, sum16 * unit},
      {"seventeen zones", a5(0xAD, 17), 2, 0},
      {"no SW", noSw, 3, 0},
      {"unknown layout", unknown, 2, 0},
  };
  SessionMachine m(nlohmann::json{{"rd", {{"unitSize", unit}}}});
  CSCSIFunction f('F', nullptr, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t total = 0xEEEE;
    EXPECT_EQ(GetTotalCapacity(f, &total, c.rd.data()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(total, c.total);
    }
  }
  // No "SW" gives 3 whatever byte 13 holds.
  for (uint8_t b13 : {0x00, 0xAD, 0xDD, 0xAC}) {
    std::vector<uint8_t> rd = a5(b13, 2);
    rd[17] = 'X';
    uint32_t total = 0;
    EXPECT_EQ(GetTotalCapacity(f, &total, rd.data()), 3) << int(b13);
  }
}

// With a null page GetTotalCapacity reads the RD page from the device. That page contributes 0
// here, so the total shows the added areas alone.
TEST(CSCSIFunctionHelpers, ExtraAreaAddsTheHiddenSizeExceptOnW35) {
  const nlohmann::json info = {{"311", 0xBC}, {"312", 0x00}, {"313", 0x10}};  // 0x1000 LE
  {
    SessionMachine m(
        nlohmann::json{{"patches", {{"INFO", info}}}, {"answers", {{{"cdb", "06 0C"}, {"data", "00 00 01 00"}}}}});
    CSCSIFunction f('F', nullptr, 0);
    uint32_t total = 0;
    ASSERT_EQ(GetTotalCapacity(f, &total, nullptr), 0);
    EXPECT_EQ(total, 0x1000u + 0x100u);
  }
  {
    nlohmann::json w35 = info;
    // 0x17 in byte 496 marks W35 firmware. The planted 0xBC and size are still on the page, yet
    // neither part may be added.
    w35["496"] = 0x17;
    SessionMachine m(nlohmann::json{{"patches", {{"INFO", w35}}}, {"rd", {{"unitSize", 8}}}});
    CSCSIFunction f('F', nullptr, 0);
    uint32_t total = 0;
    ASSERT_EQ(GetTotalCapacity(f, &total, nullptr), 0);
    EXPECT_EQ(total, 0u);          // the device's page: 0 entries per unit, no extra area on W35 firmware
    EXPECT_EQ(m.count(0x06), 3u);  // RD twice and INFO; no 06 0C
  }
}

TEST(CSCSIFunctionHelpers, HiddenAreaAndPublicSizes) {
  std::vector<uint8_t> info(528, 0);
  // The hidden size is stored high byte first in bytes 504 to 507 and counts when "OV" stands in
  // 502 and 503. Without that mark the call succeeds with 0, so a size of 0 is not an error.
  info[504] = 0x00, info[505] = 0x01, info[506] = 0x02, info[507] = 0x03;
  uint32_t size = 0xEE;
  EXPECT_EQ(GetHiddenAreaSizeFromPage(info.data(), &size), 0);
  EXPECT_EQ(size, 0u);
  info[502] = 'O', info[503] = 'V';
  EXPECT_EQ(GetHiddenAreaSizeFromPage(info.data(), &size), 0);
  EXPECT_EQ(size, 0x00010203u);
  info[508] = 0, info[509] = 0, info[510] = 0x10, info[511] = 0x01;
  EXPECT_EQ(GetPublicSize(info.data(), &size), 0);
  EXPECT_EQ(size, 0x1001u);
  info[172] = 14;
  EXPECT_EQ(GetPublicSizeFromPage(info.data(), &size), 0);
  EXPECT_EQ(size, 0x800u);
  // Unlike the sizes before it, this word is stored low byte first: 03 01 reads as 0x0103.
  info[497] = 0x03, info[498] = 0x01;
  EXPECT_EQ(GetControllerFamilyWord(info.data(), &size), 0);
  EXPECT_EQ(size, 0x0103u);

  SessionMachine m;
  CSCSIFunction f('F', nullptr, 0);
  // Written to the simulated device and read back through a separate call, so both must agree on
  // place and byte order.
  EXPECT_EQ(SetHiddenAreaSize(f, 0x12345678, nullptr), 0);
  EXPECT_EQ(ReadHiddenAreaSizeField(f, &size), 0);
  EXPECT_EQ(size, 0x12345678u);
  fault(*m.machine, sim::Fault::Kind::CheckCondition, {0x06, 0x06});
  // SetHiddenAreaSize sends a 06 05 and a 06 06 command. A refused 06 06 gives 2. A refused 06 05
  // gives 1, even with the 06 06 fault planted as well.
  EXPECT_EQ(SetHiddenAreaSize(f, 1, nullptr), 2);
  fault(*m.machine, sim::Fault::Kind::CheckCondition, {0x06, 0x05});
  EXPECT_EQ(SetHiddenAreaSize(f, 1, nullptr), 1);
}

TEST(CSCSIFunctionHelpers, LettersRdValueAndLastLba) {
  const uint8_t letters[] = {'D', 'E', 'F'};
  uint32_t index = 99;
  // The lookup ignores case and gives a position from 0, so 'e' finds entry 1. A letter that is
  // not in the table gives 3.
  EXPECT_EQ(GetLunIndexOfLetter('e', &index, letters, 3), 0);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(GetLunIndexOfLetter('G', &index, letters, 3), 3);

  SessionMachine m(nlohmann::json{{"rd", {{"total", 0x0102030405ull}}},
                                  {"answers", {{{"cdb", "9E 10"}, {"data", "AA BB CC 01 02 03 04 05 00 00 02 00"}}}}});
  CSCSIFunction f('F', nullptr, 0);
  uint64_t value = 0;
  EXPECT_EQ(GetRdPageValue64(f, &value, nullptr), 0);
  EXPECT_EQ(value, 0x0102030405ull);
  EXPECT_EQ(GetCapacityLastLba(f, &value), 0);
  EXPECT_EQ(value, 0x0102030405ull);  // bytes 3 to 7: the low 40 bits
  fault(*m.machine, sim::Fault::Kind::CheckCondition, {0x9E});
  EXPECT_EQ(GetCapacityLastLba(f, &value), 1);
}

// Two drives run one after the other because hintPath() is reached without a device object. Its
// record has to follow the drive of the latest call: after the older drive the W35 flag must be
// back at 0.
TEST(CSCSIFunctionHelpers, PasswordHintFollowsEachDrivesPage) {
  std::string hint = "my hint is long enough to be cut!";  // 33 characters
  nlohmann::json defaults;
  // The hint field is 32 bytes, 213 to 244, so the 33rd character, '!', is not planted.
  for (size_t i = 0; i < 32; ++i) defaults[std::to_string(213 + i)] = static_cast<uint8_t>(hint[i]);
  {
    // A W35 drive: its hint command.
    SessionMachine m(nlohmann::json{{"patches", {{"INFO", {{"496", 0x17}}}}},
                                    {"answers", {{{"cdb", "06 07 06"}, {"data", "77 33 35 68 69 6E 74 " + std::string(2 * 25, '0')}}}}});
    CSCSIFunction f('F', nullptr, 0);
    std::vector<uint8_t> out(8, 0xEE);
    // The length is the caller's limit: four bytes are copied out of "w35hint" and the fifth keeps
    // its filler.
    EXPECT_EQ(GetPasswordHint(f, out.data(), 4), 0);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "w35h");
    EXPECT_EQ(out[4], 0xEE);
    EXPECT_EQ(hintPath().w35, 1);
  }
  {
    // An older drive after it: still its default page (no 06 07 06 sent).
    SessionMachine m(nlohmann::json{{"patches", {{"DEFAULT", defaults}}}});
    CSCSIFunction f('F', nullptr, 0);
    std::vector<uint8_t> out(40, 0xEE);
    // Asking for 40 writes 32 bytes. Byte 32 keeps its filler, so no terminating zero is added and
    // the caller has to supply its own.
    EXPECT_EQ(GetPasswordHint(f, out.data(), 40), 0);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 32), hint.substr(0, 32));
    EXPECT_EQ(out[32], 0xEE);
    for (const auto& r : m.machine->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
      EXPECT_FALSE(r.command[0] == 0x06 && r.command[1] == 0x07);
    EXPECT_EQ(hintPath().older, 1);
    EXPECT_EQ(hintPath().w35, 0);
    EXPECT_EQ(GetPasswordHint(f, out.data(), 5), 0);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "my hi");
    EXPECT_EQ(GetPasswordHint(f, nullptr, 5), 1);
    // The longer prefix spares the 06 05 read that comes first and refuses the default page, which
    // gives 2. The shorter prefix below refuses the first read as well and gives 1.
    fault(*m.machine, sim::Fault::Kind::CheckCondition, {0x06, 0x05, 0x00});
    EXPECT_EQ(GetPasswordHint(f, out.data(), 5), 2);
    fault(*m.machine, sim::Fault::Kind::CheckCondition, {0x06, 0x05});
    EXPECT_EQ(GetPasswordHint(f, out.data(), 5), 1);
  }
}

TEST(CSCSIFunction, SendRawCommandAndAttachRecord) {
  SessionMachine m;
  CSCSIFunction f('F', nullptr, 0);
  std::vector<uint8_t> data(512, 0);
  // Just the low byte of the command value goes out as the opcode, so 0x1255 is sent as 0x55.
  f.SendRawCommand(0, 512, 0x1255, data.data());
  const auto log = m.machine->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command[0], 0x55);
  // A null buffer gives 1, and so does a command the device refuses, so the result does not tell
  // the two apart.
  EXPECT_EQ(f.SendRawCommand(0, 512, 0x55, nullptr), 1);
  fault(*m.machine, sim::Fault::Kind::CheckCondition, {0x55});
  EXPECT_EQ(f.SendRawCommand(0, 512, 0x55, data.data()), 1);

  DeviceRecord r;
  r.lunLetters[0] = 'E';
  r.lunLetters[1] = 'F';
  r.lunCount = 2;
  r.mode = 7;
  r.layoutVariant = 1;
  std::strcpy(r.serial, "SN1");
  std::strcpy(r.hidPath, "\\\\?\\hid#x");
  r.hidReportMode = 2;
  r.rdPage[0] = 0xA5;
  CDeviceSession& s = f.session();
  // Attaching moves the record: its fields pass into the session and the source is cleared, as its
  // LUN count of 0 shows below. Whatever else a caller needs from the record has to be read
  // beforehand.
  EXPECT_EQ(s.AttachRecord(r), 0);
  EXPECT_EQ(s.GetTargetKind(), kTargetLetter);
  EXPECT_EQ(s.commander.GetLetter(), 'F');  // the last LUN with a letter
  EXPECT_EQ(s.layoutVariant, 1);
  const uint32_t mode = s.record.mode;  // a packed field: compared through a copy
  EXPECT_EQ(mode, 7u);
  EXPECT_STREQ(s.record.serial, "SN1");
  EXPECT_STREQ(s.commander.GetHidPath(), "\\\\?\\hid#x");
  EXPECT_EQ(s.GetHidMode(), 2);
  EXPECT_EQ(s.record.rdPage[0], 0xA5);
  const uint32_t sourceLuns = r.lunCount;
  EXPECT_EQ(sourceLuns, 0u);  // the source cleared
  // 9 is not the expected LUN, so the 0 checked below must have been written by the call.
  uint8_t lun = 9;
  EXPECT_EQ(s.GetLunOfDrive(&lun, nullptr), 0);
  EXPECT_EQ(lun, 0);
  char serial[64] = {};
  // The letter given here is looked up on the machine: 'F' yields a serial, while 'Q', which has
  // no volume, gives 3.
  EXPECT_EQ(s.ReadInfoOfLetter('F', serial), 0);
  EXPECT_STRNE(serial, "");
  EXPECT_EQ(s.ReadInfoOfLetter('Q', serial), 3);
}
