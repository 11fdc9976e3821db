/*
 * Checks how a drive number becomes a PCIe link text: the drive is traced to the device id of its
 * controller, four link properties are read from that device, and a speed and width pair is turned
 * into text. Each machine test builds its own simulated drives and sets the link values in their
 * "wmi" section, so the expected numbers stand next to the calls. Lookups that fail at any stage
 * return a record of zeros, and several of them also print a line that is compared exactly.
 */
#include "cmn/SlotSpeedGetter.h"

#include <gtest/gtest.h>

#include "TestMachine.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {
// Packs the pair as SlotSpeedToString takes it, width in the upper 32 bits and speed in the lower:
// link(3, 2) is 0x0000000200000003. The width is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
uint64_t link(uint32_t speed, uint32_t width) {
  return uint64_t(width) << 32 | speed;
}
}  // namespace

TEST(SlotSpeedGetter, LinkTextNeedsBothSpeedAndWidth) {
  const struct {
    uint32_t speed, width;
    const char* text;
  } cases[] = {
      {4, 4, "PCIe 4.0 x4"}, {3, 2, "PCIe 3.0 x2"}, {5, 16, "PCIe 5.0 x16"}, {0, 4, ""}, {4, 0, ""}, {0, 0, ""}};
  for (const auto& c : cases) EXPECT_EQ(SlotSpeedToString(link(c.speed, c.width)), c.text) << c.speed << "/" << c.width;
}

TEST(SlotSpeedGetter, FindsTheControllerOfADriveAndReadsItsLink) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataSystemSsd(0)));
    auto nvme = small(sim::presets::nvmeSsd(1));
    // The current link is set below the maximum, so a mix-up of the two pairs would show.
    nvme.sections["wmi"]["pcie"] = {{"maxSpeed", 4}, {"maxWidth", 4}, {"currentSpeed", 3}, {"currentWidth", 2}};
    b.addDrive(nvme);
    b.addDrive(small(sim::presets::nvmeSsd(2)));
  });
  const std::string controller = GetControllerDeviceIDOfDrive(1, 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(controller.rfind("PCI\\VEN_1E4B", 0), 0u) << controller;
  // Two NVMe drives must lead to two different controllers, not to the first one found.
  EXPECT_NE(controller, GetControllerDeviceIDOfDrive(2, 0));

  const _SlotMaxCurrSpeed s = GetSlotMaxCurrSpeed(1, 1);
  EXPECT_EQ(s.maxLinkSpeed, 4u);
  EXPECT_EQ(s.maxLinkWidth, 4u);
  EXPECT_EQ(s.currentLinkSpeed, 3u);
  EXPECT_EQ(s.currentLinkWidth, 2u);
  EXPECT_EQ(SlotSpeedToString(link(s.currentLinkSpeed, s.currentLinkWidth)), "PCIe 3.0 x2");
}

// Each property is read on its own: one the device lacks reads 0, never the one read before it;
// a distinct value in every field shows that none is taken for another.
TEST(SlotSpeedGetter, EachPropertyStandsAlone) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    auto all = small(sim::presets::nvmeSsd(1));
    all.sections["wmi"]["pcie"] = {{"maxSpeed", 5}, {"maxWidth", 16}, {"currentSpeed", 3}, {"currentWidth", 2}};
    b.addDrive(all);
    auto lacking = small(sim::presets::nvmeSsd(2));
    // A null value takes the property away from the device. The missing current width follows a
    // current speed of 4, so a value carried over would read 4 and not 0.
    lacking.sections["wmi"]["pcie"] = {
        {"maxSpeed", nullptr}, {"maxWidth", 8}, {"currentSpeed", 4}, {"currentWidth", nullptr}};
    b.addDrive(lacking);
  });
  const _SlotMaxCurrSpeed s = GetSlotMaxCurrSpeed(1, 1);
  EXPECT_EQ(s.maxLinkSpeed, 5u);
  EXPECT_EQ(s.maxLinkWidth, 16u);
  EXPECT_EQ(s.currentLinkSpeed, 3u);
  EXPECT_EQ(s.currentLinkWidth, 2u);
  const _SlotMaxCurrSpeed l = GetSlotMaxCurrSpeed(2, 1);
  EXPECT_EQ(l.maxLinkWidth, 8u);
  EXPECT_EQ(l.maxLinkSpeed, 0u);  // not the width read just before
  EXPECT_EQ(l.currentLinkSpeed, 4u);
  EXPECT_EQ(l.currentLinkWidth, 0u);
}

TEST(SlotSpeedGetter, EveryFailureEndsInZeros) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataSystemSsd(0)));  // behind a controller with no PCIe link properties
    // The drive exists but its association is switched off; below it must fail just like drive 9,
    // which was never added.
    auto hidden = small(sim::presets::nvmeSsd(1));
    hidden.sections["wmi"]["associated"] = false;
    b.addDrive(hidden);
    auto noLink = small(sim::presets::nvmeSsd(2));
    noLink.sections["wmi"]["pcie"] = nullptr;
    b.addDrive(noLink);
    b.addDrive(small(sim::presets::nvmeSsd(3)));
  });
  auto zeros = [](const _SlotMaxCurrSpeed& s) {
    return s.maxLinkSpeed == 0 && s.maxLinkWidth == 0 && s.currentLinkSpeed == 0 && s.currentLinkWidth == 0;
  };
  // Here the controller is found and only the link properties are missing: drive 0 has none by its
  // kind, drive 2 had them removed.
  EXPECT_TRUE(zeros(GetSlotMaxCurrSpeed(0, 1)));
  EXPECT_TRUE(zeros(GetSlotMaxCurrSpeed(2, 1)));

  for (uint32_t drive : {1u, 9u}) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zeros(GetSlotMaxCurrSpeed(drive, 1)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] Empty StorageID\n") << drive;
  }

  // Drive 3 is the one without any defect of its own, so its zeros come from the fault set here.
  // The fault is taken back afterwards so that the next one is tested alone.
  m->wmi().setupApiWithoutDeviceProperty = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(zeros(GetSlotMaxCurrSpeed(3, 1)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARNING] invalid SetupDiGetDeviceProperty\n");
  m->wmi().setupApiWithoutDeviceProperty = false;

  // WBEM_E_ACCESS_DENIED is 80041003 in hexadecimal, which the expected line shows without a
  // prefix.
  m->wmi().connectError = WBEM_E_ACCESS_DENIED;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(zeros(GetSlotMaxCurrSpeed(3, 1)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] ConnectServer failed: 80041003\n");
}
