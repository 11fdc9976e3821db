// The controller of the maker's SDK devices, reached with SCSI pass-through requests built by
// hand: its INQUIRY tag, its pages (06 05), the page write (06 06 01) and the login-counter block
// (06 06 00), and what it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"

namespace {

using scsitest::Dir;
using scsitest::sendBuffered;

constexpr uint32_t kPage = 528;

sim::DriveSpec sdkDrive(const nlohmann::json& section) {
  sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1));
  s.sections["sdk"] = section;
  return s;
}

struct Device {
  explicit Device(const nlohmann::json& section)
      : machine([&](sim::MachineBuilder& b) { b.addDrive(sdkDrive(section)); }) {
    open();
  }
  ~Device() { close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  void open() {
    h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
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

const char kDefault[4] = {0, 0, 0, 0};

std::string text(const std::vector<uint8_t>& d, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(d.data()) + at, n);
}

}  // namespace

TEST(SimSdkDevice, InquiryTagAsConfigured) {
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
  EXPECT_EQ(p[44], 2 * 7 + 2);
  EXPECT_EQ(p[45], 3);
  EXPECT_EQ(text(p, 46, 7), "Velmora");
  EXPECT_EQ(p[70], 2 * 6 + 2);
  EXPECT_EQ(text(p, 72, 6), "Pocket");
  EXPECT_EQ(p[96], 2 * 30 + 2);
  EXPECT_EQ(p[98], 'A');   // character 0
  EXPECT_EQ(p[100], 'B');  // character 1 in the next even byte
  EXPECT_EQ(p[120], 'L');  // character 11
  EXPECT_EQ(p[99], 'M');   // character 12 in the first odd byte
  EXPECT_EQ(p[121], 'X');  // character 23
  EXPECT_EQ(p[122], 'Y');  // character 24, one byte each from here
  EXPECT_EQ(p[127], '3');  // character 29
  EXPECT_EQ(p[148], 0x01);
  EXPECT_EQ(p[149], 0x02);
  EXPECT_EQ(p[150], 0x0A);
  EXPECT_EQ(p[500], 'B');
  EXPECT_EQ(p[154], 0xFF);  // big-endian firmware code
  EXPECT_EQ(p[155], 0x0C);
  EXPECT_EQ(p[172], 21);
  EXPECT_EQ(p[174], 4);
  EXPECT_EQ(p[245], 0x31);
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
  EXPECT_EQ(text(rd.data, 16, 2), "SW");
  EXPECT_EQ(rd.data[18], 2);
  EXPECT_EQ(rd.data[13], 0xAD);
  EXPECT_EQ(rd.data[261], 77);
  EXPECT_EQ(rd.data[302], 0x66);
  const uint8_t total[8] = {0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&rd.data[303], total, 8), 0);

  const auto di = dev.page("DI\0\0");
  EXPECT_EQ(di.data[0], 3);
  EXPECT_EQ(di.data[1], 0);

  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = 0x06;
  cdb[1] = 0x05;
  cdb[2] = 'W';
  cdb[3] = 'E';
  cdb[4] = 1;  // unit index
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
  EXPECT_EQ(rd.data[283], 0x00);
  EXPECT_EQ(rd.data[284], 0x08);
  EXPECT_EQ(text(rd.data, 16, 2), std::string(2, '\0'));
  const auto d = dev.page(kDefault);
  EXPECT_EQ(d.data[382], 0x78);  // the family's controller code
  EXPECT_EQ(d.data[383], 0x71);
}

TEST(SimSdkDevice, WrittenPagesReadBackAfterReopening) {
  Device dev(nlohmann::json{{"family", "older"}, {"firmware", "01.02.0A.B"}});
  std::vector<uint8_t> info = dev.page("INFO").data;
  info.resize(512);
  info[172] = 7;     // another mode
  info[200] = 0x5A;  // a byte no field uses
  info[148] = 0x09;  // the firmware's own version is not the host's to change
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = 0x06;
  cdb[1] = 0x06;
  cdb[2] = 0x01;
  const auto w = sendBuffered(dev.h, cdb, Dir::Out, 512, info);
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.spt.ScsiStatus, 0);

  cdb[2] = 0x00;  // the login counter block
  std::vector<uint8_t> counter(512, 0);
  counter[0] = 5;
  ASSERT_EQ(sendBuffered(dev.h, cdb, Dir::Out, 512, counter).spt.ScsiStatus, 0);

  dev.close();
  dev.machine.reopen();
  dev.open();
  const auto again = dev.page("INFO");
  EXPECT_EQ(again.data[172], 7);
  EXPECT_EQ(again.data[200], 0x5A);
  EXPECT_EQ(again.data[148], 0x01);
  EXPECT_EQ(dev.page(kDefault).data[174], 5);
}

TEST(SimSdkDevice, RefusedCommandsEndInIllegalRequest) {
  Device dev(nlohmann::json{{"family", "older"}});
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
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spt.ScsiStatus, 0x02);
    ASSERT_GE(r.sense.size(), 13u);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
    EXPECT_EQ(r.sense[12], c.asc);
    EXPECT_EQ(r.spt.DataTransferLength, 0u);
  }
}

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
  EXPECT_EQ(text(inq.data, 21, 4), "PRAM");
  EXPECT_NE(text(inq.data, 36, 4), "OVMP");
  const auto page = dev.page("INFO");
  EXPECT_EQ(page.spt.ScsiStatus, 0x02);
}

TEST(SimSdkDevice, CommandLogKeepsCdbLengthTimeOutAndHandle) {
  Device dev(nlohmann::json{{"family", "older"}});
  dev.machine->log().clear();
  ASSERT_TRUE(dev.page("RD\0\0").ok);
  const auto records = dev.machine->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cdbLength, 16u);
  EXPECT_EQ(records[0].timeout, 30u);  // as the request gave it
  EXPECT_EQ(records[0].via, "disk 1");
  EXPECT_EQ(records[0].note, "06 05 RD");
  ASSERT_GE(records[0].command.size(), 4u);
  EXPECT_EQ(records[0].command[2], 'R');
}
