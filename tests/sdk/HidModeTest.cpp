// HID mode on simulated USB trees: the listing into records, the first drive's letters, a
// letter's position, the readiness test, and the device listener.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestMachine.h"
#include "device/DeviceList.h"
#include "device/UsbTopology.h"
#include "features/HidMode.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/HidFunction.h"
#include "sim/MachineBuilder.h"
#include "sim/SdkDevice.h"

namespace {

struct FilterReset {
  FilterReset() { SetUsbIdFilter(nullptr, nullptr, 0); }
  ~FilterReset() { SetUsbIdFilter(nullptr, nullptr, 0); }
};

// HID-mode maker drives, each with one FAT volume at its letter (0: no volume); a server run by
// a non-administrator, so the process may not use pass-through.
testsupport::ScopedMachine hidMachine(const std::vector<std::pair<std::string, char>>& drives) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    b.system().osProductType = VER_NT_SERVER;
    b.system().administrator = false;
    uint32_t n = 1;
    for (const auto& [serial, letter] : drives) {
      sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(n));
      s.sections["sdk"] = {{"family", "older"}, {"serial", serial}, {"pid", 0x7020 + n}, {"hid", {{"mode", 2}}}};
      b.addDrive(s);
      if (letter) {
        b.withLayout(n, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}}, false);
        sim::VolumeSpec v;
        v.partitions = {{n, 1}};
        v.fileSystem = "FAT";
        v.mountPoints = {std::string(1, letter) + ":\\"};
        b.withVolume(v);
      }
      ++n;
    }
  });
}

struct Records {
  Records() {
    for (uint32_t i = 0; i < CDeviceList::kSlots; ++i) list.GetAt(i, &slots[i]);
  }
  CDeviceList list;
  DeviceRecord* slots[CDeviceList::kSlots] = {};
};

TEST(CSCSIFunctionHidListDevices, TwoDrivesInTableOrderAndTheSessionOnTheSecond) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  auto m = hidMachine({{"SERIALONE", 'E'}, {"SERIALTWO", 0}});
  Records r;
  CDeviceSession session;
  ASSERT_EQ(CSCSIFunction_HID::ListDevices(session, r.slots, nullptr, nullptr, 0), 2);
  EXPECT_STREQ(r.slots[0]->serial, "SERIALONE");
  EXPECT_EQ(r.slots[0]->lunCount, 1u);
  EXPECT_EQ(r.slots[0]->lunLetters[0], 'E');
  EXPECT_EQ(r.slots[0]->hidReportMode, 2);
  EXPECT_EQ(std::string(r.slots[0]->hidPath), sim::hid::interfacePath(*m->drive(1)));
  EXPECT_STREQ(r.slots[1]->serial, "SERIALTWO");
  EXPECT_EQ(r.slots[1]->lunCount, 0u);  // no volumes: listed with no letter
  EXPECT_EQ(session.GetTargetKind(), kTargetHidPath);
  EXPECT_EQ(std::string(session.commander.GetHidPath()), sim::hid::interfacePath(*m->drive(2)));
  // A filter that excludes every drive lists none and leaves the records alone.
  Records untouched;
  const uint32_t vids[] = {0x1111}, pids[] = {0x2222};
  EXPECT_EQ(CSCSIFunction_HID::ListDevices(session, untouched.slots, vids, pids, 1), 0);
  EXPECT_EQ(untouched.slots[0]->serial[0], 0);
}

TEST(CSCSIFunctionHidReadFirstDevice, OneDriveAndItsBuffer) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  {
    auto m = hidMachine({{"SERIALONE", 'E'}, {"SERIALTWO", 'F'}});
    CDeviceSession session;
    uint8_t letters[8] = {};
    uint32_t count = 77;
    EXPECT_EQ(CSCSIFunction_HID::ReadFirstDevice(session, letters, 8, &count, nullptr, nullptr, 0), 0);
    EXPECT_EQ(count, 77u);
  }
  auto m = hidMachine({{"SERIALONE", 'E'}});
  CDeviceSession session;
  uint8_t letters[8] = {0xAA, 0xAA};
  uint32_t count = 77;
  EXPECT_EQ(CSCSIFunction_HID::ReadFirstDevice(session, letters, 0, &count, nullptr, nullptr, 0), 0);
  EXPECT_EQ(letters[0], 0xAA);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(CSCSIFunction_HID::ReadFirstDevice(session, letters, 8, &count, nullptr, nullptr, 0), 1);
  EXPECT_EQ(letters[0], 'E');
  EXPECT_EQ(count, 1u);
}

TEST(FindHidDeviceForLetter, PositionsAndFailures) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  {
    auto m = hidMachine({{"SERIALONE", 'E'}});
    CDeviceSession session;
    uint32_t index = 99;
    EXPECT_EQ(FindHidDeviceForLetter(session, 'e', &index), 0);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(FindHidDeviceForLetter(session, 'Q', &index), 3);
  }
  auto m = hidMachine({{"SERIALONE", 'E'}, {"SERIALTWO", 'F'}});
  CDeviceSession session;
  uint32_t index = 99;
  EXPECT_EQ(FindHidDeviceForLetter(session, 'E', &index), 3);
}

TEST(CSCSIFunctionHidIsFinished, ReadinessOfTheDrivesFound) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  {
    // A workstation may use pass-through: 0 with the count 0.
    testsupport::ScopedMachine m([](sim::MachineBuilder& b) { b.system().osProductType = VER_NT_WORKSTATION; });
    Records r;
    CDeviceSession session;
    uint32_t count = 5;
    EXPECT_EQ(CSCSIFunction_HID::isFinished_HIDmode(session, r.slots, &count), 0);
    EXPECT_EQ(count, 0u);
  }
  {
    auto m = hidMachine({{"SERIALONE", 'E'}, {"SERIALTWO", 'F'}});
    Records r;
    CDeviceSession session;
    uint32_t count = 0;
    EXPECT_EQ(CSCSIFunction_HID::isFinished_HIDmode(session, r.slots, &count), 1);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(r.slots[1]->lunLetters[0], 'F');
    EXPECT_EQ(CSCSIFunction_HID::isFinished_Device(session), 1);
  }
  {
    auto m = hidMachine({{"SERIALONE", 'E'}, {"SERIALTWO", 0}});
    Records r;
    CDeviceSession session;
    uint32_t count = 0;
    EXPECT_EQ(CSCSIFunction_HID::isFinished_HIDmode(session, r.slots, &count), 0);
  }
}

TEST(DeviceListener, StartJoinAndTheHandler) {
  sim::VirtualTimeScope virtualTime;
  auto m = hidMachine({{"SERIALONE", 'E'}});
  CSCSIFunction f;
  EXPECT_EQ(DeviceListener::Start(f, 'Q'), 0);  // a letter that does not answer
  EXPECT_EQ(DeviceListener::Serial()[0], 0);
  EXPECT_EQ(DeviceListener::Join(f), 0);
  EXPECT_EQ(DeviceListener::State(), -1);
  EXPECT_EQ(DeviceListener::Slot(), nullptr);

  auto other = [](uint32_t v, void*, void*) { return v; };
  EXPECT_EQ(DeviceListener::AddListener(&DeviceListener::OnListenerEvent, nullptr), 0);
  EXPECT_EQ(DeviceListener::AddListener(other, nullptr), 0);
  EXPECT_EQ(DeviceListener::Slot(), &DeviceListener::OnListenerEvent);  // the first is kept
  DeviceListener::Notify(1);
  EXPECT_EQ(DeviceListener::State(), 1);

  EXPECT_EQ(DeviceListener::OnDeviceChange(nullptr, 0x0200, 0, 0), 0);
  EXPECT_EQ(DeviceListener::OnDeviceChange(nullptr, WM_DEVICECHANGE, 0x0007, 0), 1);
  DEV_BROADCAST_VOLUME v{};
  v.dbcv_size = sizeof v;
  v.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  v.dbcv_unitmask = 1u << ('E' - 'A');
  EXPECT_EQ(DeviceListener::OnDeviceChange(nullptr, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&v)),
            1);
  EXPECT_EQ(DeviceListener::State(), 0);  // Notify(0) through the callback; serials differ (empty)
  EXPECT_EQ(
      DeviceListener::OnDeviceChange(nullptr, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&v)),
      1);
  EXPECT_EQ(DeviceListener::State(), 0);
  DeviceListener::RemoveListener(&DeviceListener::OnListenerEvent);
  EXPECT_EQ(DeviceListener::Slot(), nullptr);
}

}  // namespace
