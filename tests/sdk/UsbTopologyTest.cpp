// The USB walk of the HID road on simulated trees: both passes, the switch and its waits, the
// failures of a pass, the VID/PID filter, the descriptor checks, the HID path search and the
// volume mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "device/UsbTopology.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/HidFunction.h"
#include "sim/MachineBuilder.h"
#include "sim/SdkDevice.h"

namespace {

// The controller paths carry their device prefix and are opened as they stand. The hub names are
// bare, as the name queries return them and as the request log records them, so a test that opens
// a hub puts "\\.\" in front first.
const char kPath1[] = "\\\\?\\pci#ven_8086&dev_1111#3&1&0&a0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const char kPath2[] = "\\\\?\\pci#ven_1022&dev_2222#3&2&0&a0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const char kRoot1[] = "USB#ROOT_HUB30#4&1&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const char kRoot2[] = "USB#ROOT_HUB30#4&2&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const char kExternal[] = "USB#VID_05E3&PID_0610#5&9&0&3#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// The id filter lives outside HidDevice: a device built before SetUsbIdFilter still sees the
// change. Clearing it on entry and on exit keeps one test's filter from reaching the next, even
// when an ASSERT leaves the test early.
struct FilterReset {
  FilterReset() { SetUsbIdFilter(nullptr, nullptr, 0); }
  ~FilterReset() { SetUsbIdFilter(nullptr, nullptr, 0); }
};

// hidMode is the report mode (1 or 2) that ends up in the table's reportModes, while inHid says
// whether the drive is already on the bus in HID mode. The two are independent: drive 1 of the
// tree has report mode 1 and still starts as storage.
sim::DriveSpec makerDrive(uint32_t number, uint32_t hidMode, bool inHid, const std::string& serial,
                          uint32_t pid = 0x7020) {
  sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(number));
  s.sections["sdk"] = {{"family", "older"}, {"serial", serial}, {"pid", pid}, {"hid", {{"mode", hidMode}}}};
  s.sections["usb"] = {{"hidMode", inHid}};
  return s;
}

// The "drive" values are the numbers given to makerDrive in treeMachine, so the tree and the
// drives must be changed together. Drive 2 sits one level deeper, on port 2 of the external hub at
// port 3 of the first root hub, which makes a walk descend to find it.
nlohmann::json twoControllers() {
  return {
      {"controllers",
       {{{"path", kPath1},
         {"rootHub", kRoot1},
         {"ports", 4},
         {"attached",
          {{{"port", 1}, {"drive", 1}},
           {{"port", 3}, {"hub", {{"name", kExternal}, {"ports", 2}, {"attached", {{{"port", 2}, {"drive", 2}}}}}}}}}},
        {{"path", kPath2},
         {"rootHub", kRoot2},
         {"ports", 2},
         {"attached",
          {{{"port", 1}, {"drive", 3}},
           {{"port", 2}, {"device", {{"vid", 0x1111}, {"pid", 0x2222}, {"kind", "XY"}}}}}}}}}};
}

// Drive 1 starts in storage mode, so a walk may have to switch it and wait. Tests that are not
// about the switch pass {"hidMode", true} for it. drive1 and drive2 override keys of those drives'
// "usb" section; drive 3 takes no overrides.
testsupport::ScopedMachine treeMachine(const nlohmann::json& usb = twoControllers(),
                                       const nlohmann::json& drive1 = nlohmann::json::object(),
                                       const nlohmann::json& drive2 = nlohmann::json::object()) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    sim::DriveSpec u3 = makerDrive(1, 1, false, "U3SERIAL01");
    // Runs after makerDrive has filled the section, so a test's key replaces the default of the
    // same name, such as hidMode false by true.
    for (const auto& [k, v] : drive1.items()) u3.sections["usb"][k] = v;
    b.addDrive(u3);
    sim::DriveSpec hid = makerDrive(2, 2, true, "HIDSERIAL2", 0x7030);
    for (const auto& [k, v] : drive2.items()) hid.sections["usb"][k] = v;
    b.addDrive(hid);
    sim::DriveSpec pd = makerDrive(3, 1, true, "PDSERIAL03", 0x7040);
    pd.sections["usb"]["kind"] = "PD";
    pd.sections["usb"]["packetSize"] = 64;
    b.addDrive(pd);
    b.usb() = usb;
  });
}

TEST(HidDeviceEnumeration, BothPassesFillTheTableAndSwitchTheStorageDrive) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  auto m = treeMachine();
  HidDevice device;
  static HidDeviceTable table;
  // The table is static and would keep the rows of an earlier run of this test in the same
  // process.
  std::memset(&table, 0, sizeof table);
  const uint64_t start = sim::Clock::instance().nowMs();
  ASSERT_EQ(device.EnumerateBoth(&table), 0);
  ASSERT_EQ(table.count, 3);
  // Controller 1's root hub: the switched U3 drive, then the HID-mode drive behind the hub; then
  // controller 2's PD drive. The XY device is passed over.
  EXPECT_EQ(+table.hidIds[0].vid, 0x3A91);
  // The HID id of a drive differs from its storage id in the top digit: 0x7020 becomes 0xE020
  // here, and 0x7030 becomes 0xE030 below. The unary plus hands gtest a promoted copy, not a
  // reference to the field.
  EXPECT_EQ(+table.hidIds[0].pid, 0xE020);
  EXPECT_EQ(+table.storageIds[0].pid, 0x7020);
  EXPECT_EQ(+table.hidIds[1].pid, 0xE030);
  EXPECT_EQ(+table.storageIds[1].pid, 0xE030);  // report mode 2: the device's own ids
  EXPECT_EQ(+table.hidIds[2].pid, 0xE040);
  EXPECT_EQ(+table.storageIds[2].pid, 0x7040);  // parsed from the kind string
  EXPECT_STREQ(table.serials[0], "U3SERIAL01");
  EXPECT_STREQ(table.serials[1], "HIDSERIAL2");
  EXPECT_STREQ(table.serials[2], "PDSERIAL03");
  EXPECT_EQ(std::vector<int>(table.reportModes, table.reportModes + 3), (std::vector<int>{1, 2, 1}));
  // The third drive is the one given a packetSize of 64 in treeMachine, which sets its flag.
  EXPECT_EQ(std::vector<int>(table.smallPacket, table.smallPacket + 3), (std::vector<int>{0, 0, 1}));
  // Row i belongs to drive i + 1, because the walk meets the drives in the order of their numbers
  // in this tree.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(std::string(table.paths[i]), sim::hid::interfacePath(*m->drive(i + 1)));

  // The switch on the wire: six string requests of length 16 on port 1 of the root hub, once.
  std::vector<int> indexes;
  // The length of 16 separates the switch requests from the ordinary string reads in the same log.
  // command[2] is the string index, the low byte of wValue in a USB GET_DESCRIPTOR setup packet.
  for (const auto& r : m->log().forIoctl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION))
    if (r.via == kRoot1 && r.flags == 1 && r.transferLength == 16) indexes.push_back(r.command[2]);
  // The vector keeps the log's order, so this checks the sequence as well as the number. A second
  // switch during the other pass would append six more entries and fail here.
  EXPECT_EQ(indexes, (std::vector<int>{5, 5, 6, 6, 5, 5}));
  // 1000 after the switch, 4000, and polls 3000 apart until the drive is back (2000 off the bus).
  EXPECT_EQ(sim::Clock::instance().nowMs() - start, 1000u + 4000u);

  // A second enumeration finds the drive switched and sends nothing.
  const size_t before = m->log().forIoctl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION).size();
  HidDevice again;
  ASSERT_EQ(again.Enumerate(&table), 3);
  size_t shortOnes = 0;
  const auto after = m->log().forIoctl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION);
  // Starts at the log size taken before the second enumeration, which leaves out the six requests
  // the first one sent.
  for (size_t i = before; i < after.size(); ++i) shortOnes += after[i].transferLength == 16;
  EXPECT_EQ(shortOnes, 0u);
}

TEST(HidDeviceEnumeration, SlowReturnIsPolledAndANeverReturningDriveIsNotCounted) {
  FilterReset reset;
  {
    sim::VirtualTimeScope virtualTime;
    // The drive is away for 11000, longer than the 5000 of fixed waits. The checks at 5000 and
    // 8000 miss it and the one at 11000 finds it, so a return at the very moment of a poll counts.
    auto m = treeMachine(twoControllers(), {{"returnMs", 11000}});
    HidDevice device;
    const uint64_t start = sim::Clock::instance().nowMs();
    ASSERT_EQ(device.EnumeratePass(1), 0);
    EXPECT_EQ(device.count, 3);
    // Back 11000 after the switch: polls at 5000, 8000, 11000 after it.
    EXPECT_EQ(sim::Clock::instance().nowMs() - start, 1000u + 4000u + 3000u + 3000u);
  }
  sim::VirtualTimeScope virtualTime;
  auto m = treeMachine(twoControllers(), {{"neverReturns", true}});
  HidDevice device;
  const uint64_t start = sim::Clock::instance().nowMs();
  // A drive that stays away does not fail the pass: the result is still 0 and the drive is merely
  // left out of the count.
  ASSERT_EQ(device.EnumeratePass(1), 0);
  EXPECT_EQ(device.count, 2);
  // Ten further polls are the limit, so giving up on one drive costs 1000 + 4000 + 30000 = 35000
  // of virtual time.
  EXPECT_EQ(sim::Clock::instance().nowMs() - start, 1000u + 4000u + 10 * 3000u);
}

TEST(HidDeviceEnumeration, DuplicatesFromTwoControllersAreKeptOnce) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  nlohmann::json usb = twoControllers();
  // Replaces the whole port list of the second controller, so drive 3 and the XY device are gone.
  // The walk meets drive 1, drive 2 behind the hub and drive 2 again, and three finds must shrink
  // to two.
  usb["controllers"][1]["attached"] = {{{"port", 1}, {"drive", 2}}};  // the same drive again
  auto m = treeMachine(usb, {{"hidMode", true}});
  HidDevice device;
  ASSERT_EQ(device.EnumeratePass(0), 0);
  EXPECT_EQ(device.count, 2);
  // Entries differing only in the small-packet flag stay two.
  device.Clear();
  // These rows are made by hand, so count has to be set as well. After Clear the two differ in
  // nothing but the flag set below, and once that is 0 again the second row is dropped.
  device.count = 2;
  device.hidIds[0] = device.hidIds[1] = UsbIdPair{0xE020, 0x3A91};
  device.smallPacket[1] = 1;
  device.RemoveDuplicateDevices();
  EXPECT_EQ(device.count, 2);
  device.smallPacket[1] = 0;
  device.RemoveDuplicateDevices();
  EXPECT_EQ(device.count, 1);
}

TEST(HidDeviceEnumeration, PassFailures) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  // The drive on the second controller must still be found when the first one fails. Drive 1 is
  // put in HID mode, though the failing controller hides it from the walk.
  for (const char* fail : {"driverKey", "rootHub"}) {
    SCOPED_TRACE(fail);
    nlohmann::json usb = twoControllers();
    usb["controllers"][0]["fail"] = fail;
    auto m = treeMachine(usb, {{"hidMode", true}});
    HidDevice device;
    // The same fault has a different code at each level: 241 or 242 from the controller walk tells
    // which query failed, EnumeratePass turns either into 1, and EnumerateBoth turns that into 2.
    EXPECT_EQ(device.EnumerateUsbHostControllers(0), std::string(fail) == "driverKey" ? 241 : 242);
    EXPECT_EQ(device.count, 1);  // the other controller was walked
    EXPECT_EQ(device.EnumeratePass(0), 1);
    static HidDeviceTable table;
    EXPECT_EQ(device.EnumerateBoth(&table), 2);
  }
  {
    // The HID interface is not among the first 20: 2 after 20 attempts a second apart.
    nlohmann::json usb = twoControllers();
    // Twenty foreign interfaces push the drive's own out of the range the search looks at, so
    // repeating the search cannot help and the attempts run out.
    usb["otherHidInterfaces"] = 20;
    auto m = treeMachine(usb, {{"hidMode", true}});
    HidDevice device;
    const uint64_t start = sim::Clock::instance().nowMs();
    EXPECT_EQ(device.EnumeratePass(1), 2);
    // 20 attempts of 1000 each. Drive 1 is already in HID mode, so the 1000 and 4000 of the switch
    // do not enter the sum.
    EXPECT_EQ(sim::Clock::instance().nowMs() - start, 20000u);
  }
  // A machine with one SATA drive and no USB tree: EnumerateBoth answers 3, which keeps "nothing
  // to walk" apart from the 2 of a failing controller.
  testsupport::ScopedMachine none(
      [](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::sataDataSsd(0))); });
  HidDevice device;
  static HidDeviceTable table;
  EXPECT_EQ(device.EnumerateBoth(&table), 3);
  EXPECT_EQ(device.Enumerate(nullptr), 1);
}

TEST(HidDeviceFilter, AsATable) {
  FilterReset reset;
  HidDevice device;
  // A pair of zeros is refused with 2 before the filter matters: the same result comes back below
  // once a filter is set.
  EXPECT_EQ(device.IsUsbIdAllowed(0, 0), 2);
  EXPECT_EQ(device.IsUsbIdAllowed(0x3A91, 0x7020), 0);  // empty filter
  const uint32_t vids[] = {0x3A91};
  const uint32_t pids[] = {0x7020};
  ASSERT_EQ(SetUsbIdFilter(vids, pids, 1), 0);
  struct Case {
    uint16_t vid, pid;
    // One allowed pair admits the drive in both its modes: 0x7020 is listed, and 0xE020 passes
    // with it. The vendor id must still match, so 0x1234 with 0xE020 gives 15.
    int result;
  } const cases[] = {{0x3A91, 0x7020, 0},  {0x3A91, 0xE020, 0},  {0x3A91, 0x7021, 15},
                     {0x3A92, 0x7020, 15}, {0x1234, 0xE020, 15}, {0, 0, 2}};
  for (const Case& c : cases) EXPECT_EQ(device.IsUsbIdAllowed(c.vid, c.pid), c.result) << c.vid << ":" << c.pid;
  // The list would hold the pair 1:1 alone, repeated. Had it been taken, 0x3A91 would be refused
  // afterwards, so the 0 below shows that a refused call leaves the earlier filter in place.
  std::vector<uint32_t> many(257, 1);
  EXPECT_EQ(SetUsbIdFilter(many.data(), many.data(), 257), 1);
  EXPECT_EQ(device.IsUsbIdAllowed(0x3A91, 0xE020), 0);  // unchanged
}

TEST(HidDeviceDescriptors, MalformedStringsShortKindAndStringIndexes) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  struct Case {
    nlohmann::json usb;
    uint8_t index;
  } const cases[] = {
      {{{"badString", {{"index", 3}, {"form", "odd"}}}}, 3},
      {{{"badString", {{"index", 3}, {"form", "type"}}}}, 3},
      {{{"badString", {{"index", 3}, {"form", "length"}}}}, 3},
  };
  // Each form spoils string 3 of drive 1, which sits on port 1 of the first root hub. String 4 of
  // the same drive is read next to show that the refusal concerns the malformed string and not the
  // device or the handle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usb.dump());
    auto m = treeMachine(twoControllers(), c.usb);
    HANDLE hub = CreateFileA((std::string("\\\\.\\") + kRoot1).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    HidDevice device;
    // 0x0409 is the USB language id for US English.
    EXPECT_EQ(device.GetStringDescriptor(hub, 1, c.index, 0x0409, 0), nullptr);
    uint8_t* good = device.GetStringDescriptor(hub, 1, 4, 0x0409, 0);
    EXPECT_NE(good, nullptr);
    // The descriptor is a copy the caller owns, and it goes back through FreeDescriptorCopy.
    FreeDescriptorCopy(good);
    CloseHandle(hub);
  }
  // A "U3" kind string needs its 29 characters (the storage ids end at 28), a "32" one its
  // fifth: shorter ones are passed over, and the other two drives are counted all the same.
  const struct {
    bool u3;
    uint32_t length;
    int count;
  } kinds[] = {{true, 10, 2}, {true, 28, 2}, {true, 29, 3}, {true, 30, 3}, {false, 4, 2}, {false, 5, 3}, {false, 6, 3}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(std::string(k.u3 ? "U3 " : "32 ") + std::to_string(k.length));
    // The U3 rows shorten the kind string of drive 1, which is left in storage mode; the others
    // shorten that of drive 2, with drive 1 already in HID mode. A count of 2 means that the
    // shortened drive alone was lost.
    auto m = k.u3 ? treeMachine(twoControllers(), {{"kindLength", k.length}})
                  : treeMachine(twoControllers(), {{"hidMode", true}}, {{"kindLength", k.length}});
    HidDevice device;
    ASSERT_EQ(device.EnumeratePass(0), 0);
    EXPECT_EQ(device.count, k.count);
  }
  // Configuration walk: 9-byte configuration, 9- and 11-byte interfaces; length 0 ends it.
  HidDevice device;
  // Bytes 14 to 16 of a USB device descriptor are the manufacturer, product and serial string
  // indexes. They are zero here, so the answers below depend on the configuration alone.
  const uint8_t noStrings[18] = {18, 1};
  std::vector<uint8_t> config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 11, 4, 0, 0, 2, 8, 6, 0x50, 7, 0, 0};
  // Bytes 2 and 3 of a configuration descriptor hold the total length, low byte first. 9 + 11 = 20
  // fits the low byte, and the high byte stays 0.
  config[2] = static_cast<uint8_t>(config.size());
  EXPECT_EQ(device.HasAnyStringDescriptor(noStrings, config.data()), 1);  // the 11-byte interface names 7
  // Offset 17 is byte 8 of the interface that starts at 9, its string index. Offset 6, used below,
  // is the string index of the configuration itself.
  config[17] = 0;
  EXPECT_EQ(device.HasAnyStringDescriptor(noStrings, config.data()), 0);
  config[6] = 1;
  EXPECT_EQ(device.HasAnyStringDescriptor(noStrings, config.data()), 1);
  config[6] = 0;
  // Offset 9 is the interface's length byte. A length of 0 would not move the walk forward, so it
  // must stop there, and the index 7 restored at offset 17 is not reached.
  config[9] = 0;
  config[17] = 7;
  EXPECT_EQ(device.HasAnyStringDescriptor(noStrings, config.data()), 0);  // length 0 ended the walk
  // The product index at offset 15 is enough for a 1, although the configuration still ends at its
  // zero length.
  const uint8_t withProduct[18] = {18, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(device.HasAnyStringDescriptor(withProduct, config.data()), 1);
}

TEST(HidDeviceDescriptors, NameQueryCodes) {
  FilterReset reset;
  nlohmann::json usb = twoControllers();
  // The faults are crossed: on each controller one of the two name queries fails with 240 and the
  // other works, which shows that neither depends on the other.
  usb["controllers"][0]["fail"] = "rootHub";
  usb["controllers"][1]["fail"] = "driverKey";
  auto m = treeMachine(usb);
  HANDLE c1 = CreateFileA(kPath1, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE c2 = CreateFileA(kPath2, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  HidDevice device;
  char name[2048] = {};
  EXPECT_EQ(device.QueryHostControllerKey(c1, name, sizeof name), 0);
  EXPECT_EQ(device.QueryRootHubName(c1, name, sizeof name), 240);
  // The root hub query works on this controller, as the call two lines on shows, so the 1 comes
  // from the size of 0.
  EXPECT_EQ(device.QueryRootHubName(c2, name, 0), 1);
  EXPECT_EQ(device.QueryHostControllerKey(c2, name, sizeof name), 240);
  EXPECT_EQ(device.QueryRootHubName(c2, name, sizeof name), 0);
  EXPECT_STREQ(name, kRoot2);
  char small[8] = {};
  // Eight bytes cannot hold the hub's name; a buffer that is too small gets its own code, 244,
  // apart from the 240 of a failed request.
  EXPECT_EQ(device.QueryRootHubName(c2, small, sizeof small), 244);
  EXPECT_EQ(WideToAnsiInto(L"", name, 10), 4);
  // "abc" needs four bytes with its terminating zero, so a size of 3 is refused with 5 and 4 is
  // just enough. An empty source is refused with 4 whatever the room.
  EXPECT_EQ(WideToAnsiInto(L"abc", small, 3), 5);
  EXPECT_EQ(WideToAnsiInto(L"abc", small, 4), 0);
  CloseHandle(c1);
  CloseHandle(c2);
}

TEST(HidDeviceDescriptors, ExternalHubNameOfAShortLengthIsRefused) {
  // The hub driver's length covers the port number (4 bytes), the length itself and the name: a
  // shorter one leaves no room for what the request writes back into its buffer.
  FilterReset reset;
  const struct {
    int64_t length;
    // Port number and length take 4 + 4 = 8 bytes, so a length of 10 leaves room for a single
    // UTF-16 unit and is still refused. -1 sets no override, and the hub's true length is used.
    bool named;
  } cases[] = {{0, false}, {3, false}, {4, false}, {9, false}, {10, false}, {-1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    nlohmann::json usb = twoControllers();
    if (c.length >= 0) usb["controllers"][0]["nameLength"] = c.length;
    auto m = treeMachine(usb);
    HANDLE root = CreateFileA((std::string("\\\\.\\") + kRoot1).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    HidDevice device;
    // Port 3 of the first root hub is where twoControllers puts the external hub.
    char* name = device.QueryExternalHubName(root, 3);
    EXPECT_EQ(name != nullptr, c.named);
    if (name) {
      EXPECT_STREQ(name, kExternal);
    }
    // A returned name belongs to the caller and is released with GlobalFree.
    if (name) GlobalFree(name);
    CloseHandle(root);
  }
}

TEST(HidDeviceFindHidPath, AWantedSerialLongerThanTheInterfacesDoesNotMatch) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  auto m = treeMachine(twoControllers(), {{"hidMode", true}});
  HidDevice device;
  char path[1024] = {};
  EXPECT_EQ(device.FindHidPath(0xE030, 0x3A91, "HIDSERIAL2", path), 0);
  EXPECT_EQ(std::string(path), sim::hid::interfacePath(*m->drive(2)));
  // The wanted serial sets the length compared, so "HIDSER" finds "HIDSERIAL2" while the longer
  // "HIDSERIAL2X" does not. Case counts here, unlike in strcmp_NoCast.
  EXPECT_EQ(device.FindHidPath(0xE030, 0x3A91, "HIDSER", path), 0);  // exact over the wanted length
  EXPECT_EQ(device.FindHidPath(0xE030, 0x3A91, "HIDSERIAL2X", path), 3);
  EXPECT_EQ(device.FindHidPath(0xE030, 0x3A91, "hidserial2", path), 3);
  EXPECT_EQ(device.FindHidPath(0xE030, 0x3A91, nullptr, path), 1);
}

TEST(HidDeviceFindHidPath, ASerialThatFillsTheWholeAnswerIsComparedWithinIt) {
  FilterReset reset;
  sim::VirtualTimeScope virtualTime;
  const std::string serial(64, 'S');  // 128 bytes of UTF-16 without room for a zero
  auto m = treeMachine(twoControllers(), {{"hidMode", true}}, {{"serial", serial}});
  HidDevice device;
  char path[1024] = {};
  EXPECT_EQ(device.FindHidPath(0xE030, 0x3A91, serial.c_str(), path), 0);
  // The 65th character would lie past the 128 bytes of the answer. The comparison has to end there
  // with "not found" and must not read on.
  EXPECT_EQ(device.FindHidPath(0xE030, 0x3A91, (serial + "S").c_str(), path), 3);
}

TEST(HidDeviceStrings, StrcmpNoCastAndParseSerialAndLun) {
  // The result is 0 when the shorter text begins the longer one, whichever side it is on and
  // whatever the case. An empty text matches nothing, not even another empty one; otherwise a
  // device without a serial would match any drive.
  struct Cmp {
    const char *a, *b;
    int result;
  } const cmps[] = {{"ab12cd", "AB12CD34EF", 0}, {"AB12CD34EF", "ab12cd", 0}, {"ab12ce", "AB12CD34EF", 1},
                    {"", "AB12CD", 1},           {"AB12CD", "", 1},           {"", "", 1}};
  for (const Cmp& c : cmps) EXPECT_EQ(HidDevice::strcmp_NoCast(c.a, c.b), c.result) << c.a << " / " << c.b;

  // The serial and LUN come from the third part between the '#' signs and are split at its last
  // '&', so "AB&C&3" gives "AB&C" and 3. Result 4 means that part has no numeric LUN, and 2 a
  // missing or overlong piece. 127 characters fit the 128-byte buffer with the zero, 128 do not.
  struct Parse {
    std::string path;
    int result;
    std::string serial;
    int lun;
  } const parses[] = {
      {"\\\\?\\usbstor#disk&ven_x#ABC&0#{53f56307}", 0, "ABC", 0},
      {"\\\\?\\usbstor#disk&ven_x#AB&C&3#{53f56307}", 0, "AB&C", 3},
      {"\\\\?\\usbstor#disk&ven_x#ABC#{53f56307}", 4, "", 0},
      {"\\\\?\\usbstor#disk&ven_x#ABC&x#{53f56307}", 4, "", 0},
      {"\\\\?\\usbstor#ABC&0#{53f56307}", 2, "", 0},
      {"\\\\?\\usbstor#disk#" + std::string(128, 'S') + "&0#{53f56307}", 2, "", 0},
      {"\\\\?\\usbstor#disk#" + std::string(127, 'S') + "&0#{53f56307}", 0, std::string(127, 'S'), 0},
      {"\\\\?\\usbstor#disk#ABC&123456789#{53f56307}", 2, "", 0},
  };
  for (const Parse& p : parses) {
    SCOPED_TRACE(p.path);
    char serial[128] = {};
    // Starts at a value no row expects, so a LUN that was not written would show.
    uint8_t lun = 0xFF;
    EXPECT_EQ(ParseSerialAndLun(p.path.c_str(), 512, serial, &lun), p.result);
    if (p.result == 0) {
      EXPECT_EQ(std::string(serial), p.serial);
      EXPECT_EQ(lun, p.lun);
    }
  }
  EXPECT_EQ(ParseSerialAndLun(nullptr, 512, nullptr, nullptr), 1);
}

// A two-LUN device (LUN 0 E:, LUN 1 F:) with the given USB serial and interface serial.
testsupport::ScopedMachine twoLunMachine(const std::string& serial,
                                         const nlohmann::json& usb = nlohmann::json::object(), uint32_t secondLun = 1) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    for (uint32_t lun = 0; lun < 2; ++lun) {
      sim::DriveSpec s = makerDrive(1 + lun, 2, true, serial);
      // The shared "device" name joins the two drive specs into one USB device; without it they
      // would be separate devices with the same serial.
      s.sections["sdk"]["device"] = "pair";
      s.sections["sdk"]["lun"] = lun == 0 ? 0 : secondLun;
      for (const auto& [k, v] : usb.items()) s.sections["usb"][k] = v;
      b.addDrive(s);
      b.withLayout(1 + lun, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}}, false);
      sim::VolumeSpec v;
      v.partitions = {{1 + lun, 1}};
      v.fileSystem = "FAT";
      v.mountPoints = {std::string(1, static_cast<char>('E' + lun)) + ":\\"};
      b.withVolume(v);
    }
  });
}

HidDriveLetters queryOf(uint16_t pid, const char* serial) {
  // Ids and serial are the question; count, letters and luns are the answer. Zeroing the record
  // first makes "nothing found" read as count 0 and letter 0.
  HidDriveLetters q{};
  q.vid = 0x3A91;
  q.pid = pid;
  std::snprintf(q.serial, sizeof q.serial, "%s", serial);
  return q;
}

TEST(HidDeviceVolumes, LettersByLunAndTheMatchingRules) {
  {
    auto m = twoLunMachine("AB12CD34EF", {{"interfaceSerial", "ab12cd"}});
    // The drives are in HID mode, so they are asked for by 0xE020, although makerDrive gave them
    // 0x7020. The interface serial "ab12cd" is shorter and in lower case, and still matches by the
    // rule of strcmp_NoCast.
    HidDriveLetters q = queryOf(0xE020, "AB12CD34EF");
    EXPECT_EQ(getSN_LUN_from_PartitionPath(&q), 0);
    EXPECT_EQ(q.count, 2);
    EXPECT_EQ(q.letters[0], 'E');
    EXPECT_EQ(q.letters[1], 'F');
    EXPECT_EQ(q.luns[1], 1);
    HidDriveLetters other = queryOf(0x7020, "AB12CD34EF");  // another PID
    getSN_LUN_from_PartitionPath(&other);
    EXPECT_EQ(other.count, 0);
  }
  struct Case {
    nlohmann::json usb;
    uint32_t secondLun;
    int count;
  } const cases[] = {
      {{{"interfaceSerial", ""}}, 1, 0},                     // "&0": no serial, no match
      {{{"interfaceSerial", std::string(128, 'A')}}, 1, 0},  // a serial part too long
      {nlohmann::json::object(), 8, 1},                      // LUN 8 takes part in no match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usb.dump());
    auto m = twoLunMachine("AB12CD34EF", c.usb, c.secondLun);
    HidDriveLetters q = queryOf(0xE020, "AB12CD34EF");
    // The rows judge by the count alone. With the second LUN moved to 8, LUN 0 still matches,
    // which leaves 1.
    getSN_LUN_from_PartitionPath(&q);
    EXPECT_EQ(q.count, c.count);
  }
  {
    // No volumes: count 0 and letters 0.
    testsupport::ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(makerDrive(1, 2, true, "NOVOL")); });
    HidDriveLetters q = queryOf(0xE020, "NOVOL");
    getSN_LUN_from_PartitionPath(&q);
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(q.letters[0], 0);
  }
}

TEST(HidDeviceVolumes, TheWorkingTableHoldsThirtyTwoInterfaces) {
  testsupport::ScopedMachine many([](sim::MachineBuilder& b) {
    b.addDrive(makerDrive(1, 2, true, "LATE"));
    b.usb() = {{"otherUsbDisks", 32}};
  });
  static StorageInterfaceEntry table[40];
  // The Windows device interface class for disks, whose first field also ends the paths parsed
  // above.
  const GUID disks = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
  // The second argument is the table's capacity and the result the number of rows filled: 32
  // foreign disks and the maker's drive give 33 where there is room, and 32 where there is not.
  EXPECT_EQ(EnumerateStorageInterfaces(table, 32, disks), 32u);
  EXPECT_EQ(EnumerateStorageInterfaces(table, 40, disks), 33u);
  EXPECT_EQ(table[0].vid, 0x1234u);
  EXPECT_STREQ(table[0].root, "?");
  HidDriveLetters q = queryOf(0xE020, "LATE");
  getSN_LUN_from_PartitionPath(&q);
  EXPECT_EQ(q.count, 0);  // the 33rd interface is not in the table
}

}  // namespace
