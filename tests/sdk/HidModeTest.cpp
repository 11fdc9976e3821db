// HID mode on simulated USB trees: the listing into records, the first drive's letters, a
// letter's position, the readiness test, and the device listener.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

// Runs the HID-mode functions and the device listener against simulated machines, checking return
// codes, filled records, listener state and the command log. A test builds its drives with
// hidMachine, then hands a session, and where needed the record pointers of Records, to the
// function under test. The listener is reached through static functions, so its state, serial and
// callback slot carry over between calls; tests that register a callback remove it before they
// end. FilterReset clears the USB id filter before and after a test, so that a filter set in one
// cannot hide drives in the next.
struct FilterReset {
  FilterReset() { SetUsbIdFilter(nullptr, nullptr, 0); }
  ~FilterReset() { SetUsbIdFilter(nullptr, nullptr, 0); }
};

// HID-mode maker drives, each with one FAT volume at its letter (0: no volume); a server run by
// a non-administrator, so the process may not use pass-through.
testsupport::ScopedMachine hidMachine(const std::vector<std::pair<std::string, char>>& drives, bool server = true) {
  // The lambda captures the arguments by reference, so it has to run before this function returns.
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    if (server) {
      b.system().osProductType = VER_NT_SERVER;
      b.system().administrator = false;
    }
    uint32_t n = 1;
    for (const auto& [serial, letter] : drives) {
      sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(n));
      // Drive numbers start at 1, so the first drive gets pid 0x7021 and the second 0x7022.
      s.sections["sdk"] = {{"family", "older"}, {"serial", serial}, {"pid", 0x7020 + n}, {"hid", {{"mode", 2}}}};
      b.addDrive(s);
      // A drive without a letter gets neither layout nor volume, but n still advances, so later
      // drives keep pid, layout and volume under the same number.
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

// Holds a device list together with the pointer array the HID functions take. The pointers are
// fetched in the constructor body, after the null initialiser of slots has run; the tests then
// read results through them.
struct Records {
  Records() {
    for (uint32_t i = 0; i < CDeviceList::kSlots; ++i) list.GetAt(i, &slots[i]);
  }
  CDeviceList list;
  DeviceRecord* slots[CDeviceList::kSlots] = {};
};

TEST(CSCSIFunctionHidListDevices, TwoDrivesInTableOrderAndTheSessionOnTheSecond) {
  // Locals are destroyed in reverse order: the session and records go first, then the machine,
  // then virtual time, and the filter is cleared last.
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  auto m = hidMachine({{"SERIALONE", 'E'}, {"SERIALTWO", 0}});
  Records r;
  CDeviceSession session;
  ASSERT_EQ(CSCSIFunction_HID::ListDevices(session, r.slots, nullptr, nullptr, 0), 2);
  EXPECT_STREQ(r.slots[0]->serial, "SERIALONE");
  // Unary plus yields a promoted temporary, so the macro compares and prints a plain number and
  // does not bind to the field itself.
  EXPECT_EQ(+r.slots[0]->lunCount, 1u);
  EXPECT_EQ(r.slots[0]->lunLetters[0], 'E');
  EXPECT_EQ(r.slots[0]->hidReportMode, 2);
  EXPECT_EQ(std::string(r.slots[0]->hidPath), sim::hid::interfacePath(*m->drive(1)));
  EXPECT_STREQ(r.slots[1]->serial, "SERIALTWO");
  EXPECT_EQ(+r.slots[1]->lunCount, 0u);  // no volumes: listed with no letter
  // Listing moves the session from drive to drive and leaves it on the last one, here drive 2.
  EXPECT_EQ(session.GetTargetKind(), kTargetHidPath);
  EXPECT_EQ(std::string(session.commander.GetHidPath()), sim::hid::interfacePath(*m->drive(2)));
  // A filter that excludes every drive lists none and leaves the records alone.
  Records untouched;
  // Neither drive has pid 0x2222, so this one pair matches nothing.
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
    // 77 is a marker: finding it afterwards shows that the count was not written.
    uint32_t count = 77;
    // Two drives leave no single device to report, so the result is 0 even though both have
    // letters.
    EXPECT_EQ(CSCSIFunction_HID::ReadFirstDevice(session, letters, 8, &count, nullptr, nullptr, 0), 0);
    EXPECT_EQ(count, 77u);
  }
  auto m = hidMachine({{"SERIALONE", 'E'}});
  CDeviceSession session;
  uint8_t letters[8] = {0xAA, 0xAA};
  uint32_t count = 77;
  // A buffer size of 0 gives 0 with the drive present, and neither the 0xAA marker nor the count
  // changes.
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
    // The lower-case letter matches the volume at E, and the index is zero-based.
    EXPECT_EQ(FindHidDeviceForLetter(session, 'e', &index), 0);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(FindHidDeviceForLetter(session, 'Q', &index), 3);
  }
  auto m = hidMachine({{"SERIALONE", 'E'}, {"SERIALTWO", 'F'}});
  CDeviceSession session;
  uint32_t index = 99;
  // E exists here, yet the lookup fails with the same 3 as an unknown letter, because a second
  // drive is present.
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
    // One drive without a letter is enough to make the whole answer 0, although the first drive is
    // ready.
    EXPECT_EQ(CSCSIFunction_HID::isFinished_HIDmode(session, r.slots, &count), 0);
  }
}

TEST(DeviceListener, StartJoinAndTheHandler) {
  sim::VirtualTimeScope virtualTime;
  auto m = hidMachine({{"SERIALONE", 'E'}});
  CSCSIFunction f;
  // Start returns 0 even for this letter; the failure shows only in the empty serial.
  EXPECT_EQ(DeviceListener::Start(f, 'Q'), 0);  // a letter that does not answer
  EXPECT_EQ(DeviceListener::Serial()[0], 0);
  EXPECT_EQ(DeviceListener::Join(f), 0);
  EXPECT_EQ(DeviceListener::State(), -1);
  EXPECT_EQ(DeviceListener::Slot(), nullptr);

  auto other = [](uint32_t v, void*, void*) { return v; };
  EXPECT_EQ(DeviceListener::AddListener(&DeviceListener::OnListenerEvent, nullptr), 0);
  // Adding to an occupied slot also returns 0, so the return value does not tell whether the
  // callback was taken.
  EXPECT_EQ(DeviceListener::AddListener(other, nullptr), 0);
  EXPECT_EQ(DeviceListener::Slot(), &DeviceListener::OnListenerEvent);  // the first is kept
  DeviceListener::Notify(1);
  EXPECT_EQ(DeviceListener::State(), 1);

  // The handler returns 0 for a message other than WM_DEVICECHANGE and 1 for the device changes
  // sent here, including those it ignores.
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
  // The callback stores the 1 it is given for a removal, then the handler clears the state, which
  // leaves 0.
  EXPECT_EQ(DeviceListener::State(), 0);
  DeviceListener::RemoveListener(&DeviceListener::OnListenerEvent);
  EXPECT_EQ(DeviceListener::Slot(), nullptr);
}

// A volume broadcast naming the letters of `mask`.
DEV_BROADCAST_VOLUME volumeBroadcast(DWORD mask) {
  DEV_BROADCAST_VOLUME v{};
  v.dbcv_size = sizeof v;
  v.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  v.dbcv_unitmask = mask;
  return v;
}

// The broadcast travels as a bare pointer in LPARAM, so it must stay alive until the call returns.
// Null is passed for an event that carries no broadcast.
LRESULT deviceChange(WPARAM event, const void* broadcast) {
  return DeviceListener::OnDeviceChange(nullptr, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(broadcast));
}

// Records the values a listener is notified with. The callback is static because the slot takes a
// plain function; the object arrives as the context given to AddListener, so it must outlive its
// registration.
struct Seen {
  static uint32_t callback(uint32_t value, void* context, void*) {
    static_cast<Seen*>(context)->values.push_back(value);
    return value;
  }
  std::vector<uint32_t> values;
};

// Bit 0 stands for A, so E gives 1 << 4 = 0x10 and F gives 0x20. Only upper-case letters fit: 'a'
// would shift by 32, which is undefined for a 32-bit value.
constexpr DWORD bitOf(char letter) {
  return 1u << (letter - 'A');
}

TEST(DeviceListener, DeviceChangesByTheListenersSerial) {
  sim::VirtualTimeScope virtualTime;
  // A workstation: the drives answer through pass-through, so their serials can be read.
  auto m = hidMachine({{"SERIALONE", 'E'}, {"SERIALTWO", 'F'}}, false);
  CSCSIFunction f;
  ASSERT_EQ(DeviceListener::Start(f, 'E'), 0);
  ASSERT_EQ(DeviceListener::Join(f), 0);
  EXPECT_STREQ(DeviceListener::Serial(), "SERIALONE");
  ASSERT_EQ(DeviceListener::Slot(), nullptr);

  // The highest letter of the mask is the one that arrived.
  auto same = volumeBroadcast(bitOf('A') | bitOf('E'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(deviceChange(DBT_DEVICEARRIVAL, &same), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("The device replug and the SN is the same.\n"),
            std::string::npos);
  EXPECT_EQ(DeviceListener::State(), 1);
  // The mask is 0x30. F is the highest letter, so SERIALTWO is compared with SERIALONE and the
  // state drops to 0, although E is in the mask too.
  auto other = volumeBroadcast(bitOf('E') | bitOf('F'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(deviceChange(DBT_DEVICEARRIVAL, &other), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("replug"), std::string::npos);
  EXPECT_EQ(DeviceListener::State(), 0);

  // With a callback in the slot: an arrival notifies 0, a removal 1 and then clears the state.
  Seen seen;
  ASSERT_EQ(DeviceListener::AddListener(&Seen::callback, &seen), 0);
  EXPECT_EQ(deviceChange(DBT_DEVICEARRIVAL, &same), 1);
  // Seen::callback does not touch the state, so this 1 comes from the handler's own comparison of
  // serials.
  EXPECT_EQ(DeviceListener::State(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(deviceChange(DBT_DEVICEREMOVECOMPLETE, &same), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "The device remove. DeviceListener Added. \n");
  EXPECT_EQ(seen.values, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(DeviceListener::State(), 0);

  // Other device changes and other messages change nothing.
  DeviceListener::OnListenerEvent(1, nullptr, nullptr);
  // This is the bare header with no unit mask behind it, so the handler has to check the device
  // type before it reads volume fields.
  DEV_BROADCAST_HDR port{};
  port.dbch_size = sizeof port;
  port.dbch_devicetype = 3;  // a port, not a volume
  EXPECT_EQ(deviceChange(DBT_DEVICEARRIVAL, &port), 1);
  EXPECT_EQ(deviceChange(DBT_DEVICEREMOVECOMPLETE, &port), 1);
  EXPECT_EQ(deviceChange(0x0007, nullptr), 1);
  EXPECT_EQ(
      DeviceListener::OnDeviceChange(nullptr, WM_DEVICECHANGE + 1, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&same)),
      0);
  EXPECT_EQ(DeviceListener::State(), 1);
  EXPECT_EQ(seen.values.size(), 2u);
  DeviceListener::RemoveListener(&Seen::callback);
  EXPECT_EQ(DeviceListener::Slot(), nullptr);
}

TEST(DeviceListener, AFlowTakesNothingFromTheListener) {
  sim::VirtualTimeScope virtualTime;
  auto m = hidMachine({{"SERIALONE", 'E'}}, false);
  // A leftover state of 1 makes the -1 expected after Join prove that the flow reset it.
  DeviceListener::OnListenerEvent(1, nullptr, nullptr);
  // Start, the command that makes the drive re-enumerate, Join: the command goes as it would alone.
  CSCSIFunction f;
  // Clearing the log keeps earlier commands out of the count checked at the end.
  m->log().clear();
  ASSERT_EQ(DeviceListener::Start(f, 'E'), 0);
  f.session().SetTarget('E', nullptr, 0);
  uint8_t page[528] = {};
  EXPECT_EQ(f.session().commander.ReadInfoPage("INFO", page), 0);
  EXPECT_EQ(DeviceListener::Join(f), 0);
  EXPECT_EQ(DeviceListener::State(), -1);
  EXPECT_EQ(DeviceListener::Slot(), nullptr);
  // The listener's serial read and the flow's own command: nothing else went to the drive.
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 2u);
}

}  // namespace
