// Faults injected into a simulated drive, seen from the requests the program sends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TestMachine.h"
#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "sim/Clock.h"
#include "sim/Machine.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kSmart = 0xB0;
constexpr uint32_t kHeader = sizeof(ATA_PASS_THROUGH_EX);

struct AtaReply {
  uint32_t error = 0;
  uint32_t returned = 0;
  ATA_PASS_THROUGH_EX header{};
  std::vector<uint8_t> data;
};

// One ATA command with 512 bytes in (IDENTIFY DEVICE, SMART READ DATA), buffered after the header.
AtaReply ataIn(sim::Drive& d, uint8_t command, uint8_t features = 0) {
  std::vector<uint8_t> buf(kHeader + 512, 0);
  ATA_PASS_THROUGH_EX apt{};
  apt.Length = kHeader;
  apt.AtaFlags = ATA_FLAGS_DATA_IN;
  apt.DataTransferLength = 512;
  apt.DataBufferOffset = kHeader;
  apt.TimeOutValue = 10;
  const uint8_t regs[8] = {features, 1, 0, 0x4F, 0xC2, 0xA0, command, 0};
  std::memcpy(apt.CurrentTaskFile, regs, 8);
  std::memcpy(buf.data(), &apt, kHeader);
  AtaReply r;
  r.error = d.deviceIoControl(IOCTL_ATA_PASS_THROUGH, buf.data(), kHeader, buf.data(),
                              static_cast<uint32_t>(buf.size()), r.returned);
  std::memcpy(&r.header, buf.data(), kHeader);
  r.data.assign(buf.begin() + kHeader, buf.end());
  return r;
}

uint32_t propertyQuery(sim::Drive& d) {
  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageDeviceProperty;
  uint8_t out[512] = {};
  uint32_t returned = 0;
  return d.deviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof(q), out, sizeof(out), returned);
}

class SimFaultSet : public ::testing::Test {
 protected:
  SimFaultSet() : machine_([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0))); }) {}
  sim::Drive& drive() { return *machine_->drive(0); }
  ScopedMachine machine_;
};

}  // namespace

// A request passes the drive and then its transport; each looks at the faults, but the request
// counts once against "after".
TEST_F(SimFaultSet, AfterCountsEachRequestOnce) {
  struct Case {
    const char* what;
    uint32_t ioctl;
    int opcode;
  };
  const Case cases[] = {
      {"any request", 0, -1},
      {"ATA pass-through", IOCTL_ATA_PASS_THROUGH, -1},
      {"IDENTIFY only", IOCTL_ATA_PASS_THROUGH, kIdentify},
  };
  for (const auto& c : cases) {
    drive().faults().clear();
    sim::Fault f;
    f.ioctl = c.ioctl;
    f.opcode = c.opcode;
    f.after = 2;
    f.remaining = 1;
    drive().faults().add(f);
    EXPECT_EQ(ataIn(drive(), kIdentify).error, ERROR_SUCCESS) << c.what << ": first";
    EXPECT_EQ(ataIn(drive(), kIdentify).error, ERROR_SUCCESS) << c.what << ": second";
    EXPECT_EQ(ataIn(drive(), kIdentify).error, ERROR_IO_DEVICE) << c.what << ": third";
    EXPECT_EQ(ataIn(drive(), kIdentify).error, ERROR_SUCCESS) << c.what << ": fired once";
  }
  // Requests the fault does not match do not count.
  drive().faults().clear();
  sim::Fault f;
  f.ioctl = IOCTL_ATA_PASS_THROUGH;
  f.opcode = kIdentify;
  f.after = 1;
  drive().faults().add(f);
  EXPECT_EQ(propertyQuery(drive()), ERROR_SUCCESS);
  EXPECT_EQ(ataIn(drive(), kSmart, 0xD0).error, ERROR_SUCCESS);
  EXPECT_EQ(ataIn(drive(), kIdentify).error, ERROR_SUCCESS);
  EXPECT_EQ(ataIn(drive(), kIdentify).error, ERROR_IO_DEVICE);
}

TEST_F(SimFaultSet, GarbageAndShortRepliesHitTheChosenCommandOnly) {
  const AtaReply clean = ataIn(drive(), kIdentify);
  const AtaReply smart = ataIn(drive(), kSmart, 0xD0);
  ASSERT_EQ(clean.error, ERROR_SUCCESS);
  ASSERT_EQ(clean.returned, kHeader + 512);

  sim::Fault garbage;
  garbage.kind = sim::Fault::Kind::Garbage;
  garbage.opcode = kIdentify;
  garbage.dataOnly = true;
  garbage.remaining = 1;
  drive().faults().add(garbage);
  EXPECT_EQ(ataIn(drive(), kSmart, 0xD0).data, smart.data);  // another command: untouched
  const AtaReply garbled = ataIn(drive(), kIdentify);
  EXPECT_EQ(garbled.error, ERROR_SUCCESS);
  EXPECT_EQ(garbled.returned, clean.returned);
  EXPECT_NE(garbled.data, clean.data);
  // The header is the device's own: status registers and length as a good reply has them.
  EXPECT_EQ(std::memcmp(&garbled.header, &clean.header, kHeader), 0);

  sim::Fault whole = garbage;
  whole.dataOnly = false;
  drive().faults().add(whole);
  const AtaReply all = ataIn(drive(), kIdentify);
  EXPECT_NE(std::memcmp(&all.header, &clean.header, kHeader), 0);

  struct Case {
    const char* what;
    uint64_t length;
    bool exact;
    uint32_t returned;
  };
  const Case shorts[] = {
      {"half", 0, false, (kHeader + 512) / 2},
      {"a given length", 100, false, 100},
      {"exactly nothing", 0, true, 0},
  };
  for (const auto& c : shorts) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::ShortReply;
    f.opcode = kIdentify;
    f.length = c.length;
    f.exactLength = c.exact;
    f.remaining = 1;
    drive().faults().add(f);
    EXPECT_EQ(ataIn(drive(), kSmart, 0xD0).returned, kHeader + 512) << c.what;
    const AtaReply r = ataIn(drive(), kIdentify);
    EXPECT_EQ(r.error, ERROR_SUCCESS) << c.what;
    EXPECT_EQ(r.returned, c.returned) << c.what;
  }
}

TEST_F(SimFaultSet, DelayedRequestAnswersLaterOnTheMachinesClock) {
  sim::VirtualTimeScope time;
  sim::Fault f;
  f.kind = sim::Fault::Kind::Delay;
  f.opcode = kIdentify;
  f.delayMs = 30000;
  f.remaining = 1;
  drive().faults().add(f);
  const uint64_t start = sim::Clock::instance().nowMs();
  EXPECT_EQ(ataIn(drive(), kSmart, 0xD0).error, ERROR_SUCCESS);
  EXPECT_EQ(sim::Clock::instance().nowMs(), start);
  EXPECT_EQ(ataIn(drive(), kIdentify).error, ERROR_SUCCESS);
  EXPECT_EQ(sim::Clock::instance().nowMs(), start + 30000);
  EXPECT_EQ(ataIn(drive(), kIdentify).error, ERROR_SUCCESS);
  EXPECT_EQ(sim::Clock::instance().nowMs(), start + 30000);
}
