// The controller of the maker's SDK devices, reached with SCSI pass-through requests built by
// hand: its INQUIRY tag, its pages (06 05), the page write (06 06 01) and the login-counter block
// (06 06 00), and what it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/DescriptionHold.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/SdkDevice.h"
#include "sim/Volume.h"

namespace {

using scsitest::Dir;
using scsitest::sendBuffered;

// Builds simulated machines whose USB drives carry an "sdk" section, opens them with CreateFileA
// and sends them CDBs through sendBuffered, as a host program would. Replies are checked byte by
// byte, and their effects are followed into the drive image, the command log, the volume list and
// the state found after a reopening. Single-LUN tests go through Device, which ties one handle to
// one machine; tests with two LUNs build a ScopedMachine and open their handles themselves. Page
// writes are read-modify-write: a page is read, cut to 512 bytes, changed and sent back.
constexpr uint32_t kPage = 528;

// The whole "sdk" section of the preset is replaced, so a test's device has the traits the test
// lists and none left over from the preset.
sim::DriveSpec sdkDrive(const nlohmann::json& section) {
  sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1));
  s.sections["sdk"] = section;
  return s;
}

// One machine with one SDK drive and an open handle to it. The destructor's body runs before the
// members are destroyed, so the handle is closed while the machine still exists. Copying is ruled
// out because two copies would close the same handle.
struct Device {
  explicit Device(const nlohmann::json& section)
      : machine([&](sim::MachineBuilder& b) { b.addDrive(sdkDrive(section)); }) {
    open();
  }
  ~Device() { close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // A function of its own because ASSERT_* returns from the function it stands in and so cannot be
  // used in a constructor. A failure ends open() alone, not the test that called it.
  void open() {
    h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  // Resets the handle, so a test may close early and the destructor's second call does nothing;
  // open() can then take a new one.
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  // Reads a page with 06 05. Exactly four name bytes go to CDB bytes 2 to 5 and no terminator is
  // looked for, so callers pad short names, as in "RD\0\0".
  scsitest::Reply page(const char name[4], uint32_t length = kPage) {
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = 0x06;
    cdb[1] = 0x05;
    std::memcpy(&cdb[2], name, 4);
    return sendBuffered(h, cdb, Dir::In, length);
  }
  testsupport::ScopedMachine machine;
  HANDLE h = INVALID_HANDLE_VALUE;
};

// Four zero bytes in the name field ask for the default page.
const char kDefault[4] = {0, 0, 0, 0};

// Takes n bytes as they are, zeros included, so a blank field compares equal to std::string(n,
// '\0'). The caller must see to it that at + n lies within the data.
std::string text(const std::vector<uint8_t>& d, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(d.data()) + at, n);
}

}  // namespace

TEST(SimSdkDevice, InquiryTagAsConfigured) {
  // The two expected fields sit next to each other: four characters at 32 and eight at 36.
  // Normally 32 holds the revision and the tag follows it. With inquiryTagAt 32 the tag's first
  // four characters take the revision's place and nothing is put at 36; with 0 the tag is left
  // out.
  const struct {
    const char* name;
    nlohmann::json section;
    std::string at32;
    std::string at36;
  } cases[] = {
      {"default tag", {{"family", "older"}}, "1100", "OVMP1100"},
      {"QKAP tag", {{"family", "w35"}, {"inquiryTag", "QKAP0420"}}, "1100", "QKAP0420"},
      {"tag at 32", {{"family", "older"}, {"inquiryTagAt", 32}}, "OVMP", std::string(8, '\0')},
      {"no tag", {{"family", "older"}, {"inquiryTagAt", 0}}, "1100", std::string(8, '\0')},
      {"not served", {{"family", "older"}, {"serve", false}}, "1100", std::string(8, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev(c.section);
    // The allocation length of 44 ends right behind the tag (36 + 8), while the host's buffer is
    // 256 bytes. The reply must be sized by the CDB, not by the buffer.
    const auto r = sendBuffered(dev.h, {0x12, 0, 0, 0, 44, 0}, Dir::In, 256);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spt.ScsiStatus, 0);
    EXPECT_EQ(r.spt.DataTransferLength, 44u);
    EXPECT_EQ(text(r.data, 8, 7), "Velmora");
    EXPECT_EQ(text(r.data, 32, 4), c.at32);
    EXPECT_EQ(text(r.data, 36, 8), c.at36);
    EXPECT_EQ(r.data[44], 0);  // nothing past the allocation length
  }
  // A short allocation length cuts the reply.
  Device dev(nlohmann::json{{"family", "older"}});
  // 36 bytes end just before the tag's usual place.
  const auto r = sendBuffered(dev.h, {0x12, 0, 0, 0, 36, 0}, Dir::In, 256);
  EXPECT_EQ(r.spt.DataTransferLength, 36u);
}

TEST(SimSdkDevice, InfoAndDefaultPageFields) {
  Device dev(nlohmann::json{{"family", "older"},
                            {"vid", 0x1234},
                            {"pid", 0xABCD},
                            {"manufacturer", "Velmora"},
                            {"productName", "Pocket"},
                            {"serial", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
                            {"firmware", "01.02.0A.B"},
                            {"firmwareCode", 0xFF0C},
                            {"mode", 21},
                            {"lun", 1},
                            {"controllerCode", 0x9394},
                            {"layoutVariant", 1},
                            {"geometry", 0x35},
                            {"linkCode", 0x31},
                            {"loginCounter", 4},
                            {"patches", {{"INFO", {{"311", 0xBC}}}, {"DEFAULT", {{"412", 1}}}}}});
  const auto d = dev.page(kDefault);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.spt.ScsiStatus, 0);
  ASSERT_EQ(d.spt.DataTransferLength, kPage);
  const auto& p = d.data;
  EXPECT_EQ(p[8], 0x34);  // little-endian vendor id
  EXPECT_EQ(p[9], 0x12);
  EXPECT_EQ(p[10], 0xCD);
  EXPECT_EQ(p[11], 0xAB);
  EXPECT_NE(p[16], 0);
  // The length byte counts as a USB string descriptor does, two header bytes and two per
  // character, so seven characters give 16. The text behind it is nevertheless stored with one
  // byte per character.
  EXPECT_EQ(p[44], 2 * 7 + 2);
  EXPECT_EQ(p[45], 3);
  EXPECT_EQ(text(p, 46, 7), "Velmora");
  EXPECT_EQ(p[70], 2 * 6 + 2);
  EXPECT_EQ(text(p, 72, 6), "Pocket");
  // The 30 characters are interleaved. Character i is at 98 + 2i for i below 12, at 99 + 2(i - 12)
  // for 12 to 23, and at 98 + i from 24 on: character 11 is at 120, 12 at 99, 23 at 121 and 29 at
  // 127.
  EXPECT_EQ(p[96], 2 * 30 + 2);
  EXPECT_EQ(p[98], 'A');   // character 0
  EXPECT_EQ(p[100], 'B');  // character 1 in the next even byte
  EXPECT_EQ(p[120], 'L');  // character 11
  EXPECT_EQ(p[99], 'M');   // character 12 in the first odd byte
  EXPECT_EQ(p[121], 'X');  // character 23
  EXPECT_EQ(p[122], 'Y');  // character 24, one byte each from here
  EXPECT_EQ(p[127], '3');  // character 29
  // The dotted version is split: its first three parts are hexadecimal numbers in bytes 148 to
  // 150, and the last part is kept as a character far behind them at 500.
  EXPECT_EQ(p[148], 0x01);
  EXPECT_EQ(p[149], 0x02);
  EXPECT_EQ(p[150], 0x0A);
  EXPECT_EQ(p[500], 'B');
  EXPECT_EQ(p[154], 0xFF);  // big-endian firmware code
  EXPECT_EQ(p[155], 0x0C);
  EXPECT_EQ(p[172], 21);
  EXPECT_EQ(p[174], 4);
  EXPECT_EQ(p[245], 0x31);
  // The controller code is big-endian like the firmware code, unlike the vendor and product ids.
  EXPECT_EQ(p[382], 0x93);
  EXPECT_EQ(p[383], 0x94);
  EXPECT_EQ(p[385], 1);
  EXPECT_EQ(p[396], 0x35);
  EXPECT_EQ(p[397], 11);
  EXPECT_EQ(p[412], 1);  // the default page's patch
  EXPECT_EQ(p[311], 0);  // the INFO page's patch is not the default page's

  const auto info = dev.page("INFO");
  ASSERT_EQ(info.spt.DataTransferLength, kPage);
  EXPECT_EQ(info.data[311], 0xBC);
  EXPECT_EQ(info.data[412], 0);
  EXPECT_EQ(info.data[385], 0);  // the LUN is the default page's
}

TEST(SimSdkDevice, RdDiAndWePages) {
  Device dev(nlohmann::json{
      {"family", "older"},
      {"rd", {{"layout", 0xA5}, {"unitSize", 0x1234}, {"b261", 77}, {"b302", 0x66}, {"total", 0x0102030405ull}}},
      {"dies", 3},
      {"eraseCount", 0x0123},
      {"patches", {{"RD", {{"13", 0xAD}}}}}});
  const auto rd = dev.page("RD\0\0");
  ASSERT_EQ(rd.spt.DataTransferLength, kPage);
  EXPECT_EQ(rd.data[0], 0xA5);
  EXPECT_EQ(rd.data[4], 0x34);
  EXPECT_EQ(rd.data[5], 0x12);
  // Layout A5 carries this marker; the B5 layout tested below leaves the two bytes zero.
  EXPECT_EQ(text(rd.data, 16, 2), "SW");
  EXPECT_EQ(rd.data[18], 2);
  EXPECT_EQ(rd.data[13], 0xAD);
  EXPECT_EQ(rd.data[261], 77);
  EXPECT_EQ(rd.data[302], 0x66);
  // The 64-bit total is little-endian and starts at the odd offset 303, right behind b302, so it
  // is compared bytewise.
  const uint8_t total[8] = {0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&rd.data[303], total, 8), 0);

  const auto di = dev.page("DI\0\0");
  EXPECT_EQ(di.data[0], 3);
  EXPECT_EQ(di.data[1], 0);

  // Built by hand because byte 4 carries the unit index here, where page() would put part of the
  // name.
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = 0x06;
  cdb[1] = 0x05;
  cdb[2] = 'W';
  cdb[3] = 'E';
  cdb[4] = 1;  // unit index
  // 8192 bytes are 4096 two-byte counts. The configured erase count is checked in the first and
  // the last of them, which shows that the page is filled to its end.
  const auto we = sendBuffered(dev.h, cdb, Dir::In, 8192);
  ASSERT_EQ(we.spt.DataTransferLength, 8192u);
  EXPECT_EQ(we.data[0], 0x01);  // big-endian counts
  EXPECT_EQ(we.data[1], 0x23);
  EXPECT_EQ(we.data[8190], 0x01);
  EXPECT_EQ(we.data[8191], 0x23);
}

TEST(SimSdkDevice, B5LayoutCarriesItsFactors) {
  Device dev(nlohmann::json{{"family", "w35"}, {"rd", {{"layout", 0xB5}, {"unitSize", 0x800}, {"blockCount", 0x10}}}});
  const auto rd = dev.page("RD\0\0");
  EXPECT_EQ(rd.data[0], 0xB5);
  EXPECT_EQ(rd.data[276], 0x10);
  // In this layout the unit size has moved to 283 and 284, still little-endian: 0x800 gives 00 08.
  EXPECT_EQ(rd.data[283], 0x00);
  EXPECT_EQ(rd.data[284], 0x08);
  EXPECT_EQ(text(rd.data, 16, 2), std::string(2, '\0'));
  const auto d = dev.page(kDefault);
  // The section names no controller code, so the default of family w35 appears, big-endian as
  // 0x7871.
  EXPECT_EQ(d.data[382], 0x78);  // the family's controller code
  EXPECT_EQ(d.data[383], 0x71);
}

TEST(SimSdkDevice, WrittenPagesReadBackAfterReopening) {
  Device dev(nlohmann::json{{"family", "older"}, {"firmware", "01.02.0A.B"}});
  std::vector<uint8_t> info = dev.page("INFO").data;
  // A page is read as 528 bytes but written as 512, so the tail is cut off before the data goes
  // back.
  info.resize(512);
  info[172] = 7;     // another mode
  info[200] = 0x5A;  // a byte no field uses
  info[148] = 0x09;  // the firmware's own version is not the host's to change
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = 0x06;
  cdb[1] = 0x06;
  cdb[2] = 0x01;
  // The write is accepted as a whole although it holds a byte the host may not change; that byte
  // is dropped silently, as the check of 148 shows below.
  const auto w = sendBuffered(dev.h, cdb, Dir::Out, 512, info);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.spt.ScsiStatus, 0);

  cdb[2] = 0x00;  // the login counter block
  std::vector<uint8_t> counter(512, 0);
  counter[0] = 5;
  ASSERT_EQ(sendBuffered(dev.h, cdb, Dir::Out, 512, counter).spt.ScsiStatus, 0);

  // Closing, reopening the machine and taking a new handle makes the values below come from what
  // the machine saved, not from the handle's old session.
  dev.close();
  dev.machine.reopen();
  dev.open();
  const auto again = dev.page("INFO");
  EXPECT_EQ(again.data[172], 7);
  EXPECT_EQ(again.data[200], 0x5A);
  // Still the 01 of the configured "01.02.0A.B", not the 09 that was sent.
  EXPECT_EQ(again.data[148], 0x01);
  // The counter was sent as byte 0 of its own block and shows up at 174 of the default page.
  EXPECT_EQ(dev.page(kDefault).data[174], 5);
}

TEST(SimSdkDevice, RefusedCommandsEndInIllegalRequest) {
  Device dev(nlohmann::json{{"family", "older"}});
  // The last column is the additional sense code: 0x20 for an operation code the device does not
  // know, 0x24 for an invalid field in the CDB. The vendor operation 06 is known, so a wrong page
  // name, direction or length counts as a bad field.
  const struct {
    const char* name;
    std::vector<uint8_t> cdb;
    Dir dir;
    uint32_t length;
    uint8_t asc;
  } cases[] = {
      {"unknown vendor command", {0x06, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 512, 0x20},
      {"unknown page", {0x06, 0x05, 'X', 'Y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 528, 0x24},
      {"page read without data in", {0x06, 0x05, 'R', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::None, 0, 0x24},
      {"page write of a wrong length", {0x06, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::Out, 100, 0x24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sendBuffered(dev.h, c.cdb, c.dir, c.length, std::vector<uint8_t>(c.length, 0));
    // A refusal by the device is not a failed request: DeviceIoControl succeeds, and the refusal
    // is in the SCSI status 0x02 (CHECK CONDITION) and the sense data.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spt.ScsiStatus, 0x02);
    // The additional sense code is byte 12 of fixed-format sense data, so at least 13 bytes are
    // needed. The sense key is the low half of byte 2, and 5 is ILLEGAL REQUEST.
    ASSERT_GE(r.sense.size(), 13u);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
    EXPECT_EQ(r.sense[12], c.asc);
    EXPECT_EQ(r.spt.DataTransferLength, 0u);
  }
}

// The section exists but has no "family", and the family is what turns the drive into an SDK
// device.
TEST(SimSdkDevice, DriveWithoutAFamilyIsNoSdkDevice) {
  Device dev(nlohmann::json{{"firmware", "MF11000001"}});
  const auto r = dev.page("INFO");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0x02);  // the plain bridge knows no vendor page
  const auto inq = sendBuffered(dev.h, {0x12, 0, 0, 0, 44, 0}, Dir::In, 256);
  ASSERT_TRUE(inq.ok);
  // The controller's own INQUIRY, without the tag the SDK lists its devices by.
  EXPECT_NE(text(inq.data, 36, 4), "OVMP");
  EXPECT_NE(text(inq.data, 36, 4), "QKAP");
}

TEST(SimSdkDevice, RomStageIsTheMakerControllers) {
  Device dev(nlohmann::json{{"family", "older"}});
  // The jump to the boot ROM: the pages are the firmware's and are gone with it.
  ASSERT_TRUE(sendBuffered(dev.h, {0x06, 0xB3, 0x02, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::None, 0).ok);
  const auto inq = sendBuffered(dev.h, {0x12, 0, 0, 0, 44, 0}, Dir::In, 256);
  // The handle opened before the jump keeps working and now reaches the ROM, which names itself at
  // offset 21.
  EXPECT_EQ(text(inq.data, 21, 4), "PRAM");
  EXPECT_NE(text(inq.data, 36, 4), "OVMP");
  const auto page = dev.page("INFO");
  EXPECT_EQ(page.spt.ScsiStatus, 0x02);
}

TEST(SimSdkDevice, CommandLogKeepsCdbLengthTimeOutAndHandle) {
  Device dev(nlohmann::json{{"family", "older"}});
  // Drops what was logged while the machine was set up and opened, so that exactly the one page
  // read is counted.
  dev.machine->log().clear();
  ASSERT_TRUE(dev.page("RD\0\0").ok);
  const auto records = dev.machine->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cdbLength, 16u);
  EXPECT_EQ(records[0].timeout, 30u);  // as the request gave it
  // The log names the device by the path it was opened through; a CD-ROM handle is logged as
  // "CDROM0" in the two-LUN test.
  EXPECT_EQ(records[0].via, "disk 1");
  EXPECT_EQ(records[0].note, "06 05 RD");
  ASSERT_GE(records[0].command.size(), 4u);
  EXPECT_EQ(records[0].command[2], 'R');
}

namespace {

// Gives INVALID_HANDLE_VALUE when the device does not exist, which some tests expect. The caller
// closes the handle.
HANDLE openDevice(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// The same CDB layout as in Device::page, with a free subcommand, for tests that hold their own
// handles. Exactly four name bytes are read.
std::vector<uint8_t> vendorCdb(uint8_t sub, const char name[4]) {
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = 0x06;
  cdb[1] = sub;
  std::memcpy(&cdb[2], name, 4);
  return cdb;
}

// An older-family device in mode 21: its CD-ROM LUN (drive 1) at E:, its secure LUN (drive 2)
// formatted FAT32 without a partition table at F:.
void mode21Device(sim::MachineBuilder& b) {
  for (auto& lun : sim::presets::sdkOlderDevice(1, 21)) b.addDrive(lun);
  sim::VolumeSpec cd;
  // Drive 1 and partition 0, which stands for the whole drive: the volume of drive 2, set up the
  // same way, is later found to start at offset 0.
  cd.partitions = {{1, 0}};
  cd.mountPoints = {"E:\\"};
  b.withVolume(cd);
  sim::VolumeSpec secure;
  secure.partitions = {{2, 0}};
  secure.fileSystem = "FAT32";
  secure.mountPoints = {"F:\\"};
  b.withVolume(secure);
}

}  // namespace

TEST(SimSdkDevice, TwoLunDeviceInMode21) {
  testsupport::ScopedMachine m(mode21Device);
  HANDLE e = openDevice("\\\\.\\E:");
  HANDLE f = openDevice("\\\\.\\F:");
  ASSERT_NE(e, INVALID_HANDLE_VALUE);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  const auto pageE = sendBuffered(e, vendorCdb(0x05, kDefault), Dir::In, kPage);
  const auto pageF = sendBuffered(f, vendorCdb(0x05, kDefault), Dir::In, kPage);
  ASSERT_EQ(pageE.spt.ScsiStatus, 0);
  ASSERT_EQ(pageF.spt.ScsiStatus, 0);
  EXPECT_EQ(pageE.data[385], 0);  // the LUN the page was read through
  EXPECT_EQ(pageF.data[385], 1);
  EXPECT_EQ(pageE.data[172], 21);  // one controller: one mode, one serial
  EXPECT_EQ(pageF.data[172], 21);
  // Bytes 96 to 147 hold the serial number with its header. Equality alone would also hold for two
  // blank fields, so the length byte is then checked to be non-zero.
  EXPECT_EQ(std::vector<uint8_t>(pageE.data.begin() + 96, pageE.data.begin() + 148),
            std::vector<uint8_t>(pageF.data.begin() + 96, pageF.data.begin() + 148));
  EXPECT_NE(pageE.data[96], 0);

  // The CD-ROM LUN's volume names a CD-ROM device.
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  ASSERT_TRUE(
      DeviceIoControl(e, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned, nullptr));
  EXPECT_EQ(number.DeviceType, static_cast<DWORD>(FILE_DEVICE_CD_ROM));
  // CD-ROM devices are numbered apart from disks: the machine's drive 1 is CD-ROM 0, while the
  // secure LUN keeps disk number 2.
  EXPECT_EQ(number.DeviceNumber, 0u);
  ASSERT_TRUE(
      DeviceIoControl(f, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned, nullptr));
  EXPECT_EQ(number.DeviceType, static_cast<DWORD>(FILE_DEVICE_DISK));
  EXPECT_EQ(number.DeviceNumber, 2u);
  CloseHandle(e);
  CloseHandle(f);

  HANDLE cd = openDevice("\\\\.\\CDROM0");
  ASSERT_NE(cd, INVALID_HANDLE_VALUE);
  EXPECT_EQ(openDevice("\\\\.\\CDROM1"), INVALID_HANDLE_VALUE);
  // Cleared so that the first record is the READ CAPACITY sent next through the CD-ROM path.
  m->log().clear();
  const auto capacity = sendBuffered(cd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 8);
  ASSERT_EQ(capacity.spt.ScsiStatus, 0);
  // The first four bytes are the last block's address, not the count: 0x7FFF + 1 = 32768 blocks of
  // 0x800 bytes make 64 MiB.
  const std::vector<uint8_t> expected = {0x00, 0x00, 0x7F, 0xFF, 0x00, 0x00, 0x08, 0x00};  // 64 MiB in 2048s
  EXPECT_EQ(std::vector<uint8_t>(capacity.data.begin(), capacity.data.begin() + 8), expected);
  // READ(10) of one block moves 2048 bytes; a 512-byte transfer does not fit it.
  EXPECT_EQ(sendBuffered(cd, {0x28, 0, 0, 0, 0, 1, 0x4F, 0, 1, 0x56}, Dir::In, 2048).spt.ScsiStatus, 0);
  EXPECT_EQ(sendBuffered(cd, {0x28, 0, 0, 0, 0, 1, 0x4F, 0, 1, 0x56}, Dir::In, 512).spt.ScsiStatus, 2);
  const auto records = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].via, "CDROM0");
  const auto inquiry = sendBuffered(cd, {0x12, 0, 0, 0, 44, 0}, Dir::In, 256);
  EXPECT_EQ(inquiry.data[0], 0x05);  // a CD-ROM device
  CloseHandle(cd);

  // Windows mounts both LUNs as whole-drive volumes.
  const auto fat = sim::findVolumeByLetter(*m, 'F');
  ASSERT_TRUE(fat);
  ASSERT_EQ(fat->extents.size(), 1u);
  EXPECT_EQ(fat->extents[0].drive, 2u);
  EXPECT_EQ(fat->extents[0].offset, 0u);
  sim::FileSystemInfo fs;
  ASSERT_TRUE(sim::readFileSystem(*m, *fat, fs));
  EXPECT_EQ(fs.type, "FAT32");
  // G: has no volume, so the last row shows that an unused letter is reported as such and not as a
  // drive.
  const struct {
    const char* root;
    UINT type;
  } types[] = {{"E:\\", DRIVE_CDROM}, {"F:\\", DRIVE_REMOVABLE}, {"G:\\", DRIVE_NO_ROOT_DIR}};
  for (const auto& t : types) {
    SCOPED_TRACE(t.root);
    EXPECT_EQ(GetDriveTypeA(t.root), t.type);
  }
}

TEST(SimSdkDevice, LunsShareOneController) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    for (auto& lun : sim::presets::sdkOlderDevice(1, 7)) b.addDrive(lun);
  });
  HANDLE lun0 = openDevice("\\\\.\\PhysicalDrive1");
  HANDLE lun1 = openDevice("\\\\.\\PhysicalDrive2");
  ASSERT_NE(lun0, INVALID_HANDLE_VALUE);
  ASSERT_NE(lun1, INVALID_HANDLE_VALUE);
  // The page is read through LUN 1 and changed in place, so that the write alters byte 200 and
  // leaves the other fields as they were.
  auto info = sendBuffered(lun1, vendorCdb(0x05, "INFO"), Dir::In, kPage).data;
  EXPECT_EQ(info[172], 7);
  info.resize(512);
  info[200] = 0x3C;
  std::vector<uint8_t> write(16, 0);
  write[0] = 0x06;
  write[1] = 0x06;
  write[2] = 0x01;
  ASSERT_EQ(sendBuffered(lun1, write, Dir::Out, 512, info).spt.ScsiStatus, 0);
  // Written through LUN 1, read through LUN 0, and kept when the machine is opened again.
  EXPECT_EQ(sendBuffered(lun0, vendorCdb(0x05, "INFO"), Dir::In, kPage).data[200], 0x3C);
  CloseHandle(lun0);
  CloseHandle(lun1);
  m.reopen();
  lun0 = openDevice("\\\\.\\PhysicalDrive1");
  EXPECT_EQ(sendBuffered(lun0, vendorCdb(0x05, "INFO"), Dir::In, kPage).data[200], 0x3C);
  EXPECT_EQ(sendBuffered(lun0, vendorCdb(0x05, kDefault), Dir::In, kPage).data[385], 0);
  CloseHandle(lun0);
}

TEST(SimSdkDevice, StandardCommandsOfALun) {
  Device dev(nlohmann::json{{"family", "older"}, {"serial", "SER0042"}, {"writeProtect", true}});
  // 64 MiB in 512-byte blocks are 0x20000 blocks, so the last valid address is 0x1FFFF.
  const uint64_t blocks = (64ull << 20) / 512;
  // The rows run in order on one device, and the first REQUEST SENSE depends on the refused write
  // before it. Some lengths can be worked out: page 80h is 4 header bytes plus the 7 of "SER0042",
  // page 00h is 4 plus two page codes, and 83h is not among those codes and is refused. "INQUIRY
  // 256" has its allocation length in bytes 3 and 4 (01 00), so reading byte 4 alone would give 0.
  // The read past the end starts at 0x20000, the first address outside.
  const struct {
    const char* name;
    std::vector<uint8_t> cdb;
    Dir dir;
    uint32_t length;
    uint8_t status;
    uint32_t transferred;
    // Compared as a prefix. Where it is empty, as for the block reads, the row checks status and
    // length alone.
    std::vector<uint8_t> head;  // the first bytes of the data in
  } cases[] = {
      {"TEST UNIT READY", {0, 0, 0, 0, 0, 0}, Dir::None, 0, 0, 0, {}},
      {"INQUIRY 80h", {0x12, 1, 0x80, 0, 0xFF, 0}, Dir::In, 255, 0, 11, {0, 0x80, 0, 7, 'S', 'E', 'R', '0'}},
      {"INQUIRY 00h", {0x12, 1, 0x00, 0, 0xFF, 0}, Dir::In, 255, 0, 6, {0, 0, 0, 2, 0, 0x80}},
      {"INQUIRY 83h", {0x12, 1, 0x83, 0, 0xFF, 0}, Dir::In, 255, 2, 0, {}},
      {"INQUIRY 256", {0x12, 0, 0, 1, 0, 0}, Dir::In, 256, 0, 44, {0x00, 0x80}},
      {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 8, 0, 8, {0, 0x01, 0xFF, 0xFF, 0, 0, 0x02, 0}},
      {"READ CAPACITY(16)",
       {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0},
       Dir::In,
       32,
       0,
       32,
       {0, 0, 0, 0, 0, 0x01, 0xFF, 0xFF, 0, 0, 0x02, 0}},
      {"READ(10) with markers", {0x28, 0, 0, 0, 0, 2, 0x4F, 0, 2, 0x56}, Dir::In, 1024, 0, 1024, {}},
      {"READ(16)", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0}, Dir::In, 1024, 0, 1024, {}},
      {"READ(10) past the end", {0x28, 0, 0, 0x02, 0, 0, 0, 0, 1, 0}, Dir::In, 512, 2, 0, {}},
      {"MODE SENSE(10)", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0}, Dir::In, 8, 0, 8, {0, 6, 0, 0x80, 0, 0, 0, 0}},
      {"WRITE(10) protected", {0x2A, 0, 0, 0, 0, 2, 0x4F, 0, 1, 0x56}, Dir::Out, 512, 2, 0, {}},
      {"REQUEST SENSE: the write's", {0x03, 0, 0, 0, 18, 0}, Dir::In, 18, 0, 18, {0x70, 0, 0x07}},
      {"REQUEST SENSE: nothing left", {0x03, 0, 0, 0, 18, 0}, Dir::In, 18, 0, 18, {0x70, 0, 0x00}},
      {"SYNCHRONIZE CACHE", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::None, 0, 0, 0, {}},
      {"REZERO UNIT", {0x01, 0, 0, 0, 0, 0}, Dir::None, 0, 0, 0, {}},
  };
  // Ties the literal 01 FF FF in the READ CAPACITY rows to the computed size, so a changed drive
  // size is noticed here first.
  ASSERT_EQ(blocks - 1, 0x1FFFFu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sense key of the write is 7 (DATA PROTECT). Reporting it clears it, so the second
    // REQUEST SENSE finds key 0.
    const auto r = sendBuffered(dev.h, c.cdb, c.dir, c.length, std::vector<uint8_t>(c.length, 0x11));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spt.ScsiStatus, c.status);
    EXPECT_EQ(r.spt.DataTransferLength, c.transferred);
    ASSERT_GE(r.data.size(), c.head.size());
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + c.head.size()), c.head);
  }
}

TEST(SimSdkDevice, ReadAndWriteLandInTheImage) {
  Device dev(nlohmann::json{{"family", "older"}});
  // Two blocks go to address 8 with WRITE(10) and two to address 20 with WRITE(16), so the two
  // ranges do not overlap and each command is checked by itself.
  const std::vector<uint8_t> data(1024, 0x5C);
  EXPECT_EQ(sendBuffered(dev.h, {0x2A, 0, 0, 0, 0, 8, 0x4F, 0, 2, 0x56}, Dir::Out, 1024, data).spt.ScsiStatus, 0);
  EXPECT_EQ(
      sendBuffered(dev.h, {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 2, 0, 0}, Dir::Out, 1024, data).spt.ScsiStatus,
      0);
  std::vector<uint8_t> image(1024);
  // Read from the image directly, past the SCSI layer: block 8 must be at byte 4096 and block 20
  // at byte 10240.
  ASSERT_TRUE(dev.machine->drive(1)->image().read(8 * 512, image.data(), image.size()));
  EXPECT_EQ(image, data);
  ASSERT_TRUE(dev.machine->drive(1)->image().read(20 * 512, image.data(), image.size()));
  EXPECT_EQ(image, data);
  const auto back = sendBuffered(dev.h, {0x28, 0, 0, 0, 0, 20, 0, 0, 2, 0}, Dir::In, 1024);
  EXPECT_EQ(std::vector<uint8_t>(back.data.begin(), back.data.begin() + 1024), data);
  // A LUN without a medium is not ready.
  Device empty(nlohmann::json{{"family", "older"}, {"noMedium", true}});
  const auto tur = sendBuffered(empty.h, {0, 0, 0, 0, 0, 0}, Dir::None, 0);
  EXPECT_EQ(tur.spt.ScsiStatus, 2);
  ASSERT_GE(tur.sense.size(), 13u);
  // Sense key 2 is NOT READY, and code 0x3A says that no medium is present.
  EXPECT_EQ(tur.sense[2] & 0x0F, 0x02);
  EXPECT_EQ(tur.sense[12], 0x3A);
}

TEST(SimSdkDevice, CachedWritesReachTheFlashOnlyWithAnAcceptedSynchronizeCache) {
  // Each way a write reaches the LUN (WRITE(10), WRITE(16), the vendor sector write, the clear
  // command), then a SYNCHRONIZE CACHE that is accepted, refused by the drive or never sent, then
  // a power loss: only the flushed write stays on the medium. A device without the cache keeps
  // every write.
  const std::vector<uint8_t> data(512, 0x5C);
  // Put into the image beforehand, so that a lost write is told apart from one that stored zeros,
  // as the clear command does.
  const std::vector<uint8_t> old(512, 0xA7);
  // The four commands reach the same single block, number 8, though each has the address in a
  // different place of its CDB. The clear command sends no data.
  const struct {
    const char* what;
    std::vector<uint8_t> cdb;
    bool dataOut;
  } writes[] = {{"WRITE(10)", {0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0}, true},
                {"WRITE(16)", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0}, true},
                {"FF 05 01", {0xFF, 0x05, 0x01, 0x00, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
                {"06 86 clear", {0x06, 0x86, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false}};
  enum class Sync { Accepted, Refused, None };
  // Two cache settings, four writes and three endings make 24 runs, each on a new device so that
  // no cached block carries over.
  for (const bool cached : {true, false}) {
    for (const auto& w : writes) {
      for (const Sync sync : {Sync::Accepted, Sync::Refused, Sync::None}) {
        SCOPED_TRACE(testing::Message() << (cached ? "cached " : "uncached ") << w.what << " sync "
                                        << static_cast<int>(sync));
        Device dev(nlohmann::json{{"family", "older"}, {"writeCache", cached}});
        sim::Drive& d = *dev.machine->drive(1);
        // Goes straight to the image and not through the device's commands, so the old contents
        // are on the medium whether or not the cache is on.
        ASSERT_TRUE(d.image().write(8 * 512, old.data(), old.size()));
        const auto r =
            w.dataOut ? sendBuffered(dev.h, w.cdb, Dir::Out, 512, data) : sendBuffered(dev.h, w.cdb, Dir::None, 0);
        ASSERT_EQ(r.spt.ScsiStatus, 0);
        const std::vector<uint8_t> written = w.dataOut ? data : std::vector<uint8_t>(512, 0);
        // The host reads what it wrote, flushed or not.
        const auto back = sendBuffered(dev.h, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, Dir::In, 512);
        EXPECT_EQ(std::vector<uint8_t>(back.data.begin(), back.data.begin() + 512), written);
        // The fault matches pass-through requests whose CDB starts with 35 and is used up after
        // one, so it hits the SYNCHRONIZE CACHE below and leaves the others alone.
        if (sync == Sync::Refused) {
          sim::Fault f;
          f.kind = sim::Fault::Kind::CheckCondition;
          f.ioctl = IOCTL_SCSI_PASS_THROUGH;
          f.cdbPrefix = {0x35};
          f.remaining = 1;
          d.faults().add(f);
        }
        if (sync != Sync::None) {
          const auto s = sendBuffered(dev.h, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::None, 0);
          EXPECT_EQ(s.spt.ScsiStatus, sync == Sync::Accepted ? 0 : 2);
        }
        // The host's handle is gone before the power fails, so closing it must not count as a
        // flush either.
        dev.close();
        sim::sdk::powerLoss(d);
        EXPECT_TRUE(d.present());
        std::vector<uint8_t> now(512);
        ASSERT_TRUE(d.image().read(8 * 512, now.data(), now.size()));
        // The condition groups as (!cached || accepted) ? written : old. For a cached write with a
        // refused flush, the block must be back at 0xA7.
        EXPECT_EQ(now, !cached || sync == Sync::Accepted ? written : old);
      }
    }
  }
}

TEST(SimSdkDevice, ScriptedAnswersAndCdbPrefixFaults) {
  // Each answer is chosen by the CDB's first bytes. It can give data, a status with sense bytes,
  // or a Win32 error, and "count" limits how many commands it serves.
  Device dev(nlohmann::json{{"family", "older"},
                            {"answers",
                             {{{"cdb", "06 77"}, {"data", "0102 03"}, {"count", 2}},
                              {{"cdb", "06 78"}, {"status", 2}, {"sense", "70 00 03 00 00 00 00 0A 00 00 00 00 11 00"}},
                              {{"cdb", "06 79"}, {"win32Error", 121}, {"count", 1}}}}});
  auto cdb77 = vendorCdb(0x77, kDefault);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto r = sendBuffered(dev.h, cdb77, Dir::In, 512);
    EXPECT_EQ(r.spt.ScsiStatus, 0);
    EXPECT_EQ(r.spt.DataTransferLength, 3u);
    EXPECT_EQ(r.data[2], 0x03);
  }
  // Its count spent, the command is the controller's again: one it does not know.
  auto r = sendBuffered(dev.h, cdb77, Dir::In, 512);
  EXPECT_EQ(r.spt.ScsiStatus, 2);
  EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(r.sense[12], 0x20);
  r = sendBuffered(dev.h, vendorCdb(0x78, kDefault), Dir::In, 512);
  EXPECT_EQ(r.spt.ScsiStatus, 2);
  // Byte 12 of the scripted sense string, passed on unchanged.
  EXPECT_EQ(r.sense[12], 0x11);
  r = sendBuffered(dev.h, vendorCdb(0x79, kDefault), Dir::In, 512);
  // A scripted Win32 error fails the DeviceIoControl call itself, so there is no SCSI status to
  // look at. Its count of 1 is then spent, and the same command gets the controller's refusal.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, 121u);
  EXPECT_EQ(sendBuffered(dev.h, vendorCdb(0x79, kDefault), Dir::In, 512).spt.ScsiStatus, 2);

  sim::Fault f;
  // Four bytes long, so it matches the RD page but not the other 06 05 reads, which share the
  // first two bytes and must go through below.
  f.cdbPrefix = {0x06, 0x05, 'R', 'D'};
  f.win32Error = ERROR_IO_DEVICE;
  dev.machine->drive(1)->faults().add(f);
  r = dev.page("RD\0\0");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_IO_DEVICE));
  // page() copies four bytes from each literal, hence the padding of the two-letter names.
  for (const char* other : {"INFO", "DI\0\0", "WE\0\0"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(dev.page(other, std::strncmp(other, "WE", 2) == 0 ? 8192 : kPage).ok);
  }
  EXPECT_TRUE(dev.page(kDefault).ok);
  EXPECT_TRUE(sendBuffered(dev.h, {0x12, 0, 0, 0, 44, 0}, Dir::In, 256).ok);
}

// A section changed between two commands, as a test or another process changes it: the next
// command answers from the section as it is now, whether or not the description is held in memory.
// Scripted data may space its bytes and mix the digits' case; data that is not hexadecimal fails
// the command as the controller's hardware error.
TEST(SimSdkDevice, CommandsAnswerFromTheSectionAsItIsNow) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "written");
    Device dev(nlohmann::json{{"family", "older"}, {"answers", {{{"cdb", "06 77"}, {"data", "0a0B 0c"}}}}});
    sim::Drive& d = *dev.machine->drive(1);
    // With the description held, save() may not be what makes a change visible, so both ways are
    // run through the same steps.
    if (held) sim::holdDescription(*dev.machine, true);
    // Edits the live section in place and then saves the drive, so the change is there for memory
    // and store alike.
    const auto change = [&](const char* key, const nlohmann::json& value) {
      d.spec().sections["sdk"][key] = value;
      dev.machine->save(d);
    };
    const auto modeSense = [&] { return sendBuffered(dev.h, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0}, Dir::In, 8); };
    const auto answer = [&] { return sendBuffered(dev.h, vendorCdb(0x77, kDefault), Dir::In, 512); };

    auto r = answer();
    ASSERT_EQ(r.spt.ScsiStatus, 0);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 3), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C}));
    // Byte 3 of the MODE SENSE(10) header has 0x80 set when the medium is write-protected.
    EXPECT_EQ(modeSense().data[3], 0);

    change("answers", {{{"cdb", "06 77"}, {"data", "FF"}}});
    change("writeProtect", true);
    r = answer();
    EXPECT_EQ(r.spt.DataTransferLength, 1u);
    EXPECT_EQ(r.data[0], 0xFF);
    EXPECT_EQ(modeSense().data[3], 0x80);
    change("writeProtect", false);
    EXPECT_EQ(modeSense().data[3], 0);

    // A character that is no hexadecimal digit, an odd number of digits, and a space that leaves
    // half a byte at the end.
    for (const char* bad : {"0g", "abc", "12 3"}) {
      SCOPED_TRACE(bad);
      change("answers", {{{"cdb", "06 77"}, {"data", bad}}});
      r = answer();
      EXPECT_EQ(r.spt.ScsiStatus, 2);
      ASSERT_GE(r.sense.size(), 13u);
      // Key 4 is HARDWARE ERROR and 0x44 an internal target failure, which keeps a bad script
      // apart from the ILLEGAL REQUEST of an unknown command.
      EXPECT_EQ(r.sense[2] & 0x0F, 0x04);
      EXPECT_EQ(r.sense[12], 0x44);
    }
    // The hold is lifted while the machine still exists, before Device goes out of scope.
    if (held) sim::holdDescription(*dev.machine, false);
  }
}

// The volume list copies every drive's description while a device's own request rewrites its
// section (a scripted answer counts down on each command): the copy must never see it half-made.
TEST(SimSdkDevice, ConcurrentSnapshotsWhileRequestsRewriteTheSection) {
  constexpr uint32_t kCommands = 60;
  // "after" starts at 60 and drops by one with each matching command, so the section is rewritten
  // 60 times and must end at 0.
  Device dev(nlohmann::json{{"family", "older"}, {"answers", {{{"cdb", "06 77"}, {"after", kCommands}}}}});
  std::atomic<bool> done{false};
  // These two are plain variables: the reader thread alone uses them while it runs, and the test
  // looks at ordered only after join().
  uint32_t lowest = kCommands;
  bool ordered = true;
  std::thread reader([&] {
    while (!done) {
      const sim::DriveSpec spec = dev.machine->drive(1)->specSnapshot();
      // The counter can only fall, so a copy with a higher value than the one before is out of
      // order. A missing key would read as 0 and show up as a rise at the next complete copy.
      const uint32_t left = spec.sections.at("sdk").at("answers").at(0).value("after", 0u);
      if (left > lowest) ordered = false;
      lowest = left;
    }
  });
  for (uint32_t i = 0; i < kCommands; ++i) sendBuffered(dev.h, vendorCdb(0x77, kDefault), Dir::In, 512);
  // Must come before join(), because the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_TRUE(ordered);
  // The default of 99 keeps a lost key from passing as a counter that has reached 0.
  EXPECT_EQ(dev.machine->drive(1)->specSnapshot().sections["sdk"]["answers"][0].value("after", 99u), 0u);
}

TEST(SimSdkDevice, ReadCapacityTenSaturatesAbove32BitBlocks) {
  // The last block is number 0x100000007, which needs more than 32 bits. READ CAPACITY(10) answers
  // FFFFFFFF to say so, and READ CAPACITY(16) gives the true address.
  const uint64_t blocks = (1ull << 32) + 8;
  testsupport::ScopedMachine m([&](sim::MachineBuilder& b) {
    sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1), blocks * 512);
    s.sections["sdk"] = {{"family", "older"}};
    b.addDrive(s);
  });
  HANDLE h = openDevice("\\\\.\\PhysicalDrive1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto ten = sendBuffered(h, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 8);
  EXPECT_EQ(std::vector<uint8_t>(ten.data.begin(), ten.data.begin() + 8),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x02, 0x00}));
  const auto sixteen = sendBuffered(h, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, Dir::In, 32);
  EXPECT_EQ(std::vector<uint8_t>(sixteen.data.begin(), sixteen.data.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 0x01, 0, 0, 0, 0x07}));
  CloseHandle(h);
}

namespace {

constexpr uint64_t kFlashSectors = (64ull << 20) / 512;

// An older-family device in mode 7 whose two LUNs (drives 1 and 2) are as large as its flash.
void mode7Device(sim::MachineBuilder& b) {
  for (auto lun : sim::presets::sdkOlderDevice(1, 7)) {
    // Both LUNs start at the full 64 MiB, so a size that differs from kFlashSectors shows that a
    // written division has been taken over.
    lun.capacityBytes = 64ull << 20;
    b.addDrive(lun);
  }
}

// The INFO page as the controller has it, with a new mode and first-partition size, written back.
bool writeDivision(HANDLE h, uint8_t mode, uint32_t first) {
  auto info = sendBuffered(h, vendorCdb(0x05, "INFO"), Dir::In, kPage).data;
  info.resize(512);
  info[172] = mode;
  // The size is stored big-endian in the last four of the 512 bytes: 8192 (0x2000) becomes 00 00
  // 20 00.
  for (int i = 0; i < 4; ++i) info[508 + i] = static_cast<uint8_t>(first >> (8 * (3 - i)));
  const std::vector<uint8_t> write = {0x06, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return sendBuffered(h, write, Dir::Out, 512, info).spt.ScsiStatus == 0;
}

// Sends 06 30, at which the controller looks at the written division. It also succeeds when that
// division is not usable, so callers must check the LUNs to see what happened.
bool mediaChange(HANDLE h) {
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = 0x06;
  cdb[1] = 0x30;
  return sendBuffered(h, cdb, Dir::None, 0).spt.ScsiStatus == 0;
}

// The LUN's size in 512-byte sectors as READ CAPACITY(10) reports it; 0 when it fails.
uint64_t sectorsOf(HANDLE h) {
  const auto r = sendBuffered(h, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 8);
  if (!r.ok || r.spt.ScsiStatus != 0) return 0;
  const auto& d = r.data;
  // The cast matters: a byte is promoted to int, and a value of 0x80 or more shifted by 24 would
  // run into the sign bit.
  const uint64_t last = (uint64_t(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
  const uint32_t block = (uint32_t(d[4]) << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
  // Converts from the LUN's own block size, so CD-ROM and disk LUNs compare directly: a last block
  // of 2047 with 2048-byte blocks gives 2048 * 2048 / 512 = 8192 sectors.
  return (last + 1) * block / 512;
}

// Byte 0 of the INQUIRY data is the device type: 0x00 for a disk, 0x05 for a CD-ROM.
uint8_t deviceType(HANDLE h) {
  return sendBuffered(h, {0x12, 0, 0, 0, 44, 0}, Dir::In, 256).data[0];
}

}  // namespace

TEST(SimSdkDevice, OlderDeviceTakesOverAWrittenDivisionAtTheMediaChange) {
  testsupport::ScopedMachine m(mode7Device);
  HANDLE lun0 = openDevice("\\\\.\\PhysicalDrive1");
  HANDLE lun1 = openDevice("\\\\.\\PhysicalDrive2");
  ASSERT_NE(lun1, INVALID_HANDLE_VALUE);
  const std::vector<uint8_t> data(512, 0x6B);
  // A marker at sector 300 of LUN 0, looked for again after two changes of the layout.
  ASSERT_TRUE(m->drive(1)->image().write(300 * 512, data.data(), data.size()));

  // Mode 21: a CD-ROM LUN 0 of 8192 sectors, the secure LUN 1 behind it; nothing before 06 30.
  ASSERT_TRUE(writeDivision(lun1, 21, 8192));
  // The page is written but not yet in force, so LUN 0 is still a disk.
  EXPECT_EQ(deviceType(lun0), 0x00);
  ASSERT_TRUE(mediaChange(lun1));
  EXPECT_EQ(deviceType(lun0), 0x05);
  EXPECT_EQ(sectorsOf(lun0), 8192u);
  // The two LUNs share the flash: 131072 - 8192 = 122880 sectors are left for LUN 1.
  EXPECT_EQ(sectorsOf(lun1), kFlashSectors - 8192);
  HANDLE cd = openDevice("\\\\.\\CDROM0");
  EXPECT_NE(cd, INVALID_HANDLE_VALUE);
  CloseHandle(cd);

  // Mode 3: LUN 1 goes; its open handle fails as a removed device's does, and it cannot be opened.
  ASSERT_TRUE(writeDivision(lun0, 3, 0));
  ASSERT_TRUE(mediaChange(lun0));
  EXPECT_FALSE(m->drive(2)->present());
  // The handle was opened while LUN 1 existed. The call itself must fail, not merely return a SCSI
  // error status.
  const auto gone = sendBuffered(lun1, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 8);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(openDevice("\\\\.\\PhysicalDrive2"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(deviceType(lun0), 0x00);
  EXPECT_EQ(sectorsOf(lun0), kFlashSectors);
  for (const auto& v : sim::listVolumes(*m)) EXPECT_NE(v.extents.front().drive, 2u);
  // LUN 0's data stayed in place.
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(m->drive(1)->image().read(300 * 512, back.data(), back.size()));
  EXPECT_EQ(back, data);
  CloseHandle(lun1);
  CloseHandle(lun0);

  // The division outlives the machine's reopening.
  m.reopen();
  // Drive 2 is still part of the machine's description, so it can be asked for; it is just not
  // present.
  EXPECT_FALSE(m->drive(2)->present());
  lun0 = openDevice("\\\\.\\PhysicalDrive1");
  EXPECT_EQ(sectorsOf(lun0), kFlashSectors);

  // Pages the controller cannot divide are not taken over.
  const struct {
    const char* what;
    uint8_t mode;
    uint32_t first;
  } refused[] = {
      {"a mode without a layout", 5, 0},
      {"three LUNs", 31, 8192},
      {"two areas and no first partition", 7, 0},
      {"a first partition filling the flash", 7, static_cast<uint32_t>(kFlashSectors)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(writeDivision(lun0, r.mode, r.first));
    // The command succeeds for these pages too. What shows the refusal is that the layout stays
    // that of mode 3, with one LUN over the whole flash.
    ASSERT_TRUE(mediaChange(lun0));
    EXPECT_FALSE(m->drive(2)->present());
    EXPECT_EQ(sectorsOf(lun0), kFlashSectors);
  }

  // Mode 7 taken over at power-on: LUN 1 comes back as the public LUN of the first partition.
  ASSERT_TRUE(writeDivision(lun0, 7, 16384));
  CloseHandle(lun0);
  // Taking the drive out and putting it back stands for the power cycle; no 06 30 is sent. Doing
  // this to drive 1 alone must bring drive 2 back, because both are LUNs of one controller.
  m->drive(1)->setPresent(false);
  m->drive(1)->setPresent(true);
  ASSERT_TRUE(m->drive(2)->present());
  lun0 = openDevice("\\\\.\\PhysicalDrive1");
  lun1 = openDevice("\\\\.\\PhysicalDrive2");
  ASSERT_NE(lun1, INVALID_HANDLE_VALUE);
  // In mode 7 the first partition belongs to LUN 1 and LUN 0 gets the remaining 131072 - 16384 =
  // 114688 sectors, the reverse of mode 21 above.
  EXPECT_EQ(sectorsOf(lun1), 16384u);
  EXPECT_EQ(sectorsOf(lun0), kFlashSectors - 16384);
  // The new LUN is mounted under the first free letter.
  bool mounted = false;
  // If no volume lies on drive 2, the flag stays false, so both a missing volume and one without a
  // letter fail the test.
  for (const auto& v : sim::listVolumes(*m))
    if (v.extents.front().drive == 2u) mounted = v.letter() != 0;
  EXPECT_TRUE(mounted);
  CloseHandle(lun0);
  CloseHandle(lun1);
}
