// The JMS583 bridge flow and the bridge's control requests of the flash-tool library against the
// simulated bridge: which steps go out, which statuses count as success, power requests, the
// bridge reset with its readiness polls and I2C sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "UFWInterface.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/Jms583Bridge.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

class UFWInterfaceBridge : public ::testing::Test {
 protected:
  sim::VirtualTimeScope time;
  ScopedMachine m{[](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::jms583Enclosure(0)));
    sim::DriveSpec v4 = small(sim::presets::jms583Enclosure(1));
    v4.sections["bridge"]["jms583"] = {
        {"revision", "V4"}, {"version", "C3010103"}, {"i2cRegisters", {0x0C, 0xFF, 0x00, 0xFF}}};
    b.addDrive(v4);
  }};
  HANDLE h = INVALID_HANDLE_VALUE;

  void SetUp() override {
    h = UFWInterface::_static_MyCreateHandle(0, true, false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { UFWInterface::CloseDeviceHandle(h); }

  nlohmann::json& settings(int drive) { return m->drive(drive)->spec().sections["bridge"]["jms583"]; }
  // The CDBs sent to a drive since `from`, oldest first.
  std::vector<std::vector<uint8_t>> cdbs(int drive, size_t from = 0) {
    std::vector<std::vector<uint8_t>> out;
    const auto all = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].drive == static_cast<uint32_t>(drive)) out.push_back(all[i].command);
    return out;
  }
  size_t logged() { return m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(); }
};

std::vector<uint8_t> a1(uint8_t step, uint32_t length) {
  return {0xA1, step, 0, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// An Identify Controller command: opcode 06h, CNS 1 in dword 10.
std::vector<uint8_t> identify() {
  std::vector<uint8_t> c(64, 0);
  c[0] = 0x06;
  c[40] = 1;
  return c;
}

}  // namespace

TEST_F(UFWInterfaceBridge, FlowStepsOnTheWire) {
  std::vector<uint8_t> buf(4096, 0);
  const size_t from = logged();
  ASSERT_EQ(UFWInterface::_static_JMS583_Bridge_Flow(h, identify().data(), 1, 0, 1, 10, buf.data(), 4096), 0);
  EXPECT_EQ(cdbs(0, from), (std::vector<std::vector<uint8_t>>{a1(0x80, 512), a1(0x82, 4096), a1(0x8F, 512)}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&buf[24]), 7), "Velmora");

  // Dword 12 low byte 2: no completion is read after the data phase.
  std::vector<uint8_t> skip(64, 0);
  skip[0] = 0xC0;
  skip[48] = 2;
  const size_t from2 = logged();
  ASSERT_EQ(UFWInterface::_static_JMS583_Bridge_Flow(h, skip.data(), 2, 0, 1, 10, nullptr, 0), 0);
  EXPECT_EQ(cdbs(0, from2), (std::vector<std::vector<uint8_t>>{a1(0x80, 512), a1(0x81, 0)}));

  // Data out; and a direction the flow does not know: -1 after the submission.
  std::vector<uint8_t> out(512, 0x5A);
  std::vector<uint8_t> vendorOut(64, 0);
  vendorOut[0] = 0xC1;
  const size_t from3 = logged();
  ASSERT_EQ(UFWInterface::_static_JMS583_Bridge_Flow(h, vendorOut.data(), 0, 0, 1, 10, out.data(), 512), 0);
  EXPECT_EQ(cdbs(0, from3)[1], a1(0x83, 512));
  EXPECT_EQ(UFWInterface::_static_JMS583_Bridge_Flow(h, vendorOut.data(), 3, 0, 1, 10, out.data(), 512), -1);
}

TEST_F(UFWInterfaceBridge, CompletionStatusesThatCount) {
  struct Case {
    uint8_t sct;
    uint8_t sc;
    int result;
  };
  for (const Case c : {Case{1, 0x10, 0}, Case{1, 0x0B, 0}, Case{1, 0x11, 0}, Case{0, 0xFE, 0}, Case{0, 0x0B, -1},
                       Case{1, 0x06, -1}, Case{2, 0x81, -1}}) {
    SCOPED_TRACE(std::to_string(c.sct) + "/" + std::to_string(c.sc));
    sim::Fault f{sim::Fault::Kind::NvmeStatus, IOCTL_SCSI_PASS_THROUGH_DIRECT, 0x06};
    f.nvmeSct = c.sct;
    f.nvmeSc = c.sc;
    f.remaining = 1;
    m->drive(0)->faults().add(f);
    std::vector<uint8_t> buf(4096, 0);
    EXPECT_EQ(UFWInterface::_static_JMS583_Bridge_Flow(h, identify().data(), 1, 0, 1, 10, buf.data(), 4096), c.result);
  }
  // A failing step passes its own result on.
  sim::Fault step;
  step.ioctl = IOCTL_SCSI_PASS_THROUGH_DIRECT;
  step.opcode = 0xA182;
  step.win32Error = ERROR_SEM_TIMEOUT;
  step.remaining = 1;
  m->drive(0)->faults().add(step);
  std::vector<uint8_t> buf(4096, 0);
  EXPECT_EQ(UFWInterface::_static_JMS583_Bridge_Flow(h, identify().data(), 1, 0, 1, 10, buf.data(), 4096),
            static_cast<int>(ERROR_SEM_TIMEOUT));
  // CHECK CONDITION on the completion step.
  settings(0)["checkCondition"] = {"8F"};
  EXPECT_EQ(UFWInterface::_static_JMS583_Bridge_Flow(h, identify().data(), 1, 0, 1, 10, buf.data(), 4096), -2);
}

TEST_F(UFWInterfaceBridge, PowerRequestsVersionI2cAndVendorRequests) {
  // Without a reply buffer nothing goes out.
  const size_t before = logged();
  EXPECT_EQ(UFWInterface::_static_NvmeBridge_Power(h, 1, 30, nullptr), -1);
  EXPECT_EQ(logged(), before);

  uint8_t reply[512] = {};
  ASSERT_EQ(UFWInterface::_static_NvmeBridge_Power(h, 12, 30, reply), 0);
  auto sent = cdbs(0, before);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], a1(0x00, 512));
  EXPECT_EQ(sent[1], a1(0x02, 512));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), 4), "NVME");
  const size_t kind5 = logged();
  ASSERT_EQ(UFWInterface::_static_NvmeBridge_Power(h, 5, 30, reply), 0);
  EXPECT_EQ(cdbs(0, kind5).size(), 1u);
  ASSERT_EQ(UFWInterface::_static_NvmeBridge_Power(h, 4, 30, reply), 0);
  EXPECT_EQ(cdbs(0).back(), a1(0x0F, 512));

  uint8_t version[16] = {};
  ASSERT_EQ(UFWInterface::_static_BridgeGetVersion(h, version), 0);
  EXPECT_EQ(version[12], 0xC3);
  EXPECT_EQ(cdbs(0).back(), (std::vector<uint8_t>{0xE0, 0xF4, 0xE7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  uint8_t value = 0x18;
  EXPECT_EQ(UFWInterface::_static_Bridge_I2c_Write(h, 0x48, 3, &value, 1), 0);
  EXPECT_EQ(cdbs(0).back(), (std::vector<uint8_t>{0xFF, 0x04, 0xC1, 0, 0x48, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  value = 0;
  EXPECT_EQ(UFWInterface::_static_Bridge_I2c_READ(h, 0x48, 3, &value, 1), 0);
  EXPECT_EQ(value, 0x18);
  // Nobody answers at 50h: the failure is only written.
  EXPECT_EQ(UFWInterface::_static_Bridge_I2c_Write(h, 0x50, 3, &value, 1), 0);

  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(UFWInterface::_static_BridgeWriteDF01(h, block.data()), 0);
  EXPECT_EQ(cdbs(0).back(),
            (std::vector<uint8_t>{0xDF, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0x01, 0x10, 0x00, 0xFB, 0, 0, 0, 0}));
  std::vector<uint8_t> back(512, 0);
  ASSERT_EQ(UFWInterface::_static_BridgeReadDF10(h, back.data()), 0);
  EXPECT_EQ(back, block);

  UFWInterface::CloseDeviceHandle(h);
  ASSERT_EQ(UFWInterface::_static_C2012_PowerOnOff(0, 1, 2, 3, 0, true), 0);
  EXPECT_EQ(cdbs(0).back(), (std::vector<uint8_t>{0x06, 0xF0, 0x84, 1, 2, 3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(UFWInterface::_static_C2012_PowerOnOff(7, 1, 2, 3, 1, false), 1);  // no drive 7
}

// The block read back names its 512 bytes in the command: an answer that comes short fails, and
// nothing of it, nor of what the buffer held, is left to be read as the block.
TEST_F(UFWInterfaceBridge, ADf10BlockAnsweredShortFails) {
  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 3 + 1);
  ASSERT_EQ(UFWInterface::_static_BridgeWriteDF01(h, block.data()), 0);
  for (const uint64_t answered : {511u, 256u, 0u}) {
    SCOPED_TRACE(answered);
    sim::Fault f;
    f.kind = sim::Fault::Kind::ShortReply;
    f.ioctl = IOCTL_SCSI_PASS_THROUGH_DIRECT;
    f.opcode = 0xDF;
    f.exactLength = true;
    f.length = answered;
    f.remaining = 1;
    m->drive(0)->faults().add(f);
    std::vector<uint8_t> back(512, 0xEE);
    EXPECT_EQ(UFWInterface::_static_BridgeReadDF10(h, back.data()), static_cast<int>(ERROR_INVALID_DATA));
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
    m->drive(0)->faults().clear();
  }
  std::vector<uint8_t> back(512, 0xEE);
  EXPECT_EQ(UFWInterface::_static_BridgeReadDF10(h, back.data()), 0);
  EXPECT_EQ(back, block);
}

TEST_F(UFWInterfaceBridge, ResetPollsForReadinessAndReturnsTheDriveNumber) {
  struct Case {
    const char* name;
    const char* version;
    int notReadyPolls;
    uint8_t pollKind;
    int polls;
    std::vector<int> notReadyBytes = {4, 5, 6};  // what a mode 2 reply sets while not ready
  };
  const Case cases[] = {
      {"mode 0: no polls", "00000000", 0, 0, 0},
      {"mode 1", "C3010200", 2, 7, 3},
      {"mode 2", "C3010103", 4, 12, 5},  // C3 01 01 03: the later rule gives mode 2
      {"mode 2 from FE 01", "FE010100", 0, 12, 1},
      {"never ready", "C3010200", -1, 7, 20},
      // Each of the three bytes alone still means "not ready".
      {"mode 2, byte 4 alone", "C3010103", 3, 12, 4, {4}},
      {"mode 2, byte 5 alone", "C3010103", 3, 12, 4, {5}},
      {"mode 2, byte 6 alone", "C3010103", 3, 12, 4, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings(0)["version"] = c.version;
    settings(0)["notReadyPolls"] = c.notReadyPolls;
    settings(0)["notReadyBytes"] = c.notReadyBytes;
    UFWInterface::CloseDeviceHandle(h);
    const size_t from = logged();
    EXPECT_EQ(UFWInterface::_static_JMS583_BridgeReset(0, false), 0);
    int polls = 0;
    bool i2c = false;
    const auto sent = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    uint8_t kinds = 0;
    for (size_t i = from; i < sent.size(); ++i) {
      if (sent[i].command[0] == 0xFF) i2c = true;
      if (sent[i].note.rfind("A1h 00h power kind ", 0) == 0) {
        const int kind = std::stoi(sent[i].note.substr(19));
        if (kind == 7 || kind == 12) {
          ++polls;
          kinds = static_cast<uint8_t>(kind);
        }
      }
    }
    EXPECT_FALSE(i2c);
    EXPECT_EQ(kinds, c.pollKind);
    EXPECT_EQ(polls, c.polls);
  }
}

TEST_F(UFWInterfaceBridge, RevisionV4SelectsTheI2cSequenceAndPowerOffFollowsIt) {
  const size_t from = logged();
  EXPECT_EQ(UFWInterface::_static_JMS583_BridgeReset(1, false), 1);
  std::vector<std::vector<uint8_t>> i2c;
  for (const auto& cdb : cdbs(1, from))
    if (cdb[0] == 0xFF) i2c.push_back(cdb);
  // Registers 1 and 3 set to 18h, register 0 read, then register 1 five times.
  ASSERT_EQ(i2c.size(), 8u);
  EXPECT_EQ(i2c[0][6], 1);
  EXPECT_EQ(i2c[1][6], 3);
  EXPECT_EQ(i2c[2][2], 0xC0);
  EXPECT_EQ(i2c[2][6], 0);
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(i2c[i][6], 1);
  // Register 0 reads 0Ch: register 1 ends with 0Ch OR 3.
  uint8_t reg1 = 0;
  HANDLE v4 = UFWInterface::_static_MyCreateHandle(1, true, false);
  UFWInterface::_static_Bridge_I2c_READ(v4, 0x48, 1, &reg1, 1);
  UFWInterface::CloseDeviceHandle(v4);
  EXPECT_EQ(reg1, 0x0F);

  // The same I2C mode with the flag on a bridge whose revision does not ask for it.
  UFWInterface::CloseDeviceHandle(h);
  const size_t from0 = logged();
  EXPECT_EQ(UFWInterface::_static_JMS583_BridgeReset(0, true), 0);
  bool i2c0 = false;
  for (const auto& cdb : cdbs(0, from0)) i2c0 = i2c0 || cdb[0] == 0xFF;
  EXPECT_TRUE(i2c0);

  const size_t off = logged();
  EXPECT_EQ(UFWInterface::_static_JMS583_BridgOff(1, false), 0);
  int writes = 0;
  for (const auto& cdb : cdbs(1, off)) writes += cdb[0] == 0xFF && cdb[2] == 0xC1;
  EXPECT_EQ(writes, 5);
  EXPECT_EQ(UFWInterface::_static_JMS583_BridgeReset(9, false), -1);  // no drive 9: INQUIRY fails
  EXPECT_EQ(UFWInterface::_static_JMS583_BridgOff(9, false), -1);
}
