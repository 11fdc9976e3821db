// The machine's USB tree reached with requests built by hand: host controllers through SetupAPI,
// their names, hubs and ports, descriptors, the switch into HID mode on the wire, the HID and
// storage interfaces with their parents, and the faults of the tree.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/HidFunction.h"
#include "sim/SdkDevice.h"
#include "sim/UsbTree.h"

namespace {

// Builds simulated machines whose USB tree is described in JSON, then talks to them through
// ordinary Win32 calls. The helpers open hubs, lay out raw request buffers and cut the answers to
// the bytes returned, so the tests can compare plain byte offsets. A test makes its machine first,
// then opens handles by interface path or hub name, and addresses devices by port number. Results
// depend on state the machine keeps between requests, above all which string requests a port has
// heard and how far the virtual clock has moved.
const GUID kControllers = {0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
const GUID kDisks = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kCdroms = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The braces at the end of both paths hold kControllers in lower-case text. The listing test
// compares whole strings, so a change to the GUID has to be made in all three places.
const char kPath1[] = "\\\\?\\pci#ven_8086&dev_1111#3&1&0&a0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const char kPath2[] = "\\\\?\\pci#ven_1022&dev_2222#3&2&0&a0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
// Hub names stand here as the name requests return them, without the device prefix that openHub
// puts in front.
const char kRoot1[] = "USB#ROOT_HUB30#4&1&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const char kRoot2[] = "USB#ROOT_HUB30#4&2&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const char kExternal[] = "USB#VID_05E3&PID_0610#5&9&0&3#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// Owns one Win32 handle for a scope. Copying is deleted because two owners would close the same
// handle twice. Tests declare it after the machine, and since locals are destroyed in reverse
// order, the handle closes while the machine still exists.
struct Handle {
  explicit Handle(HANDLE h) : h(h) {}
  ~Handle() {
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, not null, so a Handle may wrap a
    // failed open and the test can inspect it.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE h;
};

// The drive starts in storage mode or HID mode according to inHid, while hidMode is the separate
// setting stored under "hid". The tests see a product id of 0x7020 become 0xE020 in HID mode, and
// 0x7030 become 0xE030.
sim::DriveSpec makerDrive(uint32_t number, uint32_t hidMode, bool inHid, const std::string& serial,
                          uint32_t pid = 0x7020) {
  sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(number));
  // Both assignments replace the whole section, so settings for a single test must be added after
  // this call returns.
  s.sections["sdk"] = {{"family", "older"}, {"serial", serial}, {"pid", pid}, {"hid", {{"mode", hidMode}}}};
  s.sections["usb"] = {{"hidMode", inHid}};
  return s;
}

// Two controllers; the first's root hub holds a "U3" drive to be switched on port 1, an external
// hub on port 3 with a "32" drive in HID mode on its port 2; the second's a "PD" drive and a
// device of another kind.
nlohmann::json twoControllers() {
  // Drives are referred to by number, so a machine using this tree has to add drives 1, 2 and 3.
  // An attached list needs its extra pair of braces: nlohmann turns a list of pairs that begin
  // with strings into an object, so a single port entry without them would not be an array. Ports
  // 2 and 4 of the first root hub stay empty on purpose, since a test reads port 4 as an empty
  // one.
  return {
      {"controllers",
       {{{"path", kPath1},
         {"driverKey", "{36fc9e60-c465-11cf-8056-444553540000}\\0001"},
         {"rootHub", kRoot1},
         {"ports", 4},
         {"attached",
          {{{"port", 1}, {"drive", 1}},
           {{"port", 3}, {"hub", {{"name", kExternal}, {"ports", 2}, {"attached", {{{"port", 2}, {"drive", 2}}}}}}}}}},
        {{"path", kPath2},
         {"driverKey", "{36fc9e60-c465-11cf-8056-444553540000}\\0002"},
         {"rootHub", kRoot2},
         {"ports", 2},
         {"attached",
          {{{"port", 1}, {"drive", 3}},
           {{"port", 2}, {"device", {{"vid", 0x1111}, {"pid", 0x2222}, {"kind", "XY"}}}}}}}}}};
}

testsupport::ScopedMachine treeMachine(const nlohmann::json& usbOfDrive1 = nlohmann::json::object()) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    sim::DriveSpec u3 = makerDrive(1, 1, false, "U3SERIAL01");
    // Merges key by key, so an override such as returnMs leaves the hidMode entry written by
    // makerDrive in place.
    for (const auto& [k, v] : usbOfDrive1.items()) u3.sections["usb"][k] = v;
    b.addDrive(u3);
    b.addDrive(makerDrive(2, 2, true, "HIDSERIAL2", 0x7030));
    sim::DriveSpec pd = makerDrive(3, 1, false, "PDSERIAL03", 0x7040);
    pd.sections["usb"]["kind"] = "PD";
    pd.sections["usb"]["packetSize"] = 64;
    b.addDrive(pd);
    b.usb() = twoControllers();
  });
}

// Lists the present interfaces of one class in enumeration order and checks the SetupAPI size
// protocol on the way. It uses EXPECT macros throughout because gtest's ASSERT macros need a
// function that returns void.
std::vector<std::string> interfacePaths(const GUID& cls) {
  std::vector<std::string> out;
  HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  // The count is not known beforehand: the loop ends at the first index that fails, and that
  // failure must be ERROR_NO_MORE_ITEMS rather than some other error cutting the list short.
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    // SetupAPI reads cbSize to tell the structure's version, so it is set afresh for each element
    // before the call.
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &data)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      break;
    }
    DWORD need = 0;
    // The first detail call passes no buffer and is meant to fail; its result is the required size
    // in need.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<char> buffer(need);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // cbSize takes the size of the fixed structure, not of the buffer, which is larger by the
    // length of the path.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr));
    // The size must be exact, not just sufficient. With DevicePath at offset 4, the 73 characters
    // of kPath1 and their terminator make 4 + 73 + 1 = 78.
    EXPECT_EQ(need, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + std::strlen(detail->DevicePath) + 1);
    out.push_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

// Keeps the low byte of each little-endian UTF-16 unit, which is enough for the ASCII names used
// here: 55 00 33 00 becomes "U3". It stops at a zero unit, after the given number of units, or
// where the buffer has no complete unit left.
std::string utf16At(const std::vector<uint8_t>& b, size_t offset, size_t units) {
  std::string s;
  for (size_t i = 0; i < units && offset + 2 * i + 1 < b.size(); ++i) {
    const char c = static_cast<char>(b[offset + 2 * i]);
    if (!c) break;
    s += c;
  }
  return s;
}

// A name request in its two steps: the short structure for the length, then the whole name.
std::string nameOf(HANDLE h, DWORD code, uint32_t headerBytes, uint32_t port = 0) {
  // headerBytes selects the layout. With 6, a 4-byte length is followed by the first character;
  // with 10, the port number comes before them. The length therefore stands at headerBytes - 6 and
  // the text at headerBytes - 2.
  std::vector<uint8_t> in(headerBytes, 0);
  // Copies nothing for the 6-byte form, whose request has no port field.
  std::memcpy(in.data(), &port, headerBytes > 6 ? 4 : 0);
  std::vector<uint8_t> first(headerBytes, 0);
  DWORD got = 0;
  if (!DeviceIoControl(h, code, in.data(), static_cast<DWORD>(in.size()), first.data(), headerBytes, &got, nullptr))
    return "<failed>";
  EXPECT_EQ(got, headerBytes);
  uint32_t whole = 0;
  // Offset 0 for the 6-byte form and offset 4, behind the port, for the 10-byte one.
  std::memcpy(&whole, first.data() + (headerBytes - 6), 4);
  std::vector<uint8_t> all(whole, 0);
  // The second request uses one buffer for input and output, so the port has to be written into
  // the new buffer as well.
  std::memcpy(all.data(), &port, headerBytes > 6 ? 4 : 0);
  if (!DeviceIoControl(h, code, all.data(), static_cast<DWORD>(all.size()), all.data(), whole, &got, nullptr))
    return "<failed>";
  EXPECT_EQ(got, whole);
  // The unit count includes the terminator, where utf16At stops. For kRoot1, 61 characters long,
  // whole is 128 and (128 - 6 + 2) / 2 gives 62 units.
  return utf16At(all, headerBytes - 2, (whole - headerBytes + 2) / 2);
}

// Outcome of one descriptor request. On success error is 0; on failure bytes stays empty and error
// holds the Win32 code.
struct Descriptor {
  bool ok = false;
  DWORD error = 0;
  std::vector<uint8_t> bytes;  // after the 12-byte header
};

// Sends one GET_DESCRIPTOR through the hub to the device on a port. The high byte of value is the
// descriptor type and the low byte its index, so 0x0303 asks for string 3; for strings, index
// carries the language, 0x0409. The buffer starts with 12 bytes of request: the 4-byte port and
// the 8-byte setup packet.
Descriptor descriptor(HANDLE hub, uint32_t port, uint16_t value, uint16_t index, uint16_t length) {
  std::vector<uint8_t> buffer(12 + length, 0);
  auto* r = reinterpret_cast<USB_DESCRIPTOR_REQUEST*>(buffer.data());
  r->ConnectionIndex = port;
  r->SetupPacket.wValue = value;
  r->SetupPacket.wIndex = index;
  r->SetupPacket.wLength = length;
  DWORD got = 0;
  Descriptor d;
  d.ok = DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, buffer.data(),
                         static_cast<DWORD>(buffer.size()), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                         nullptr);
  // Read at once, before another call can replace the thread's last error.
  d.error = d.ok ? 0 : GetLastError();
  // got counts the 12 request bytes too. A 4-byte descriptor asked for with length 255 comes back
  // with got = 16, and bytes ends up with 4 entries.
  if (d.ok) d.bytes.assign(buffer.begin() + 12, buffer.begin() + got);
  return d;
}

// Returns the connection record cut to the bytes delivered, or an empty vector on failure, with
// the error left in GetLastError. The record has 35 fixed bytes and 11 for each open pipe, so 365
// leaves room for 30 pipes.
std::vector<uint8_t> connection(HANDLE hub, uint32_t port) {
  std::vector<uint8_t> b(365, 0);
  std::memcpy(b.data(), &port, 4);
  DWORD got = 0;
  if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, b.data(), 365, b.data(), 365, &got, nullptr))
    return {};
  b.resize(got);
  return b;
}

// The caller owns the returned handle; the tests wrap it in Handle, including when the open fails.
HANDLE openHub(const std::string& name) {
  return CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// Reads two bytes in USB order, low byte first: 91 3A gives 0x3A91. The caller has to know that at
// + 1 lies inside the vector.
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Plays the request sequence that moves a drive into HID mode: strings 5, 5, 6, 6, 5, 5, with 16
// bytes asked each time. Every one of the six must still be answered, the last included, and the
// length byte must match what arrived. A failing ASSERT here leaves this helper, not the test that
// called it.
void sendSwitch(HANDLE hub, uint32_t port) {
  for (const uint16_t index : {5, 5, 6, 6, 5, 5}) {
    const Descriptor d = descriptor(hub, port, static_cast<uint16_t>(0x0300 | index), 0x0409, 16);
    ASSERT_TRUE(d.ok);
    ASSERT_GE(d.bytes.size(), 2u);
    EXPECT_EQ(d.bytes[0], d.bytes.size());
  }
}

TEST(SimUsbTree, HostControllersListedThroughSetupApiWithTheirNames) {
  auto m = treeMachine();
  // The order counts as well as the content: controllers are listed as they stand in the JSON.
  EXPECT_EQ(interfacePaths(kControllers), (std::vector<std::string>{kPath1, kPath2}));
  Handle hc(CreateFileA(kPath1, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(hc.h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(nameOf(hc.h, IOCTL_GET_HCD_DRIVERKEY_NAME, 6), "{36fc9e60-c465-11cf-8056-444553540000}\\0001");
  EXPECT_EQ(nameOf(hc.h, IOCTL_USB_GET_ROOT_HUB_NAME, 6), kRoot1);
  // The short form answers the whole length in its 6 bytes.
  USB_ROOT_HUB_NAME shortName{};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(hc.h, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, &shortName, 6, &got, nullptr));
  EXPECT_EQ(got, 6u);
  // The length covers its own 4 bytes and the terminated UTF-16 name: 4 + 2 * 62 = 128 for this
  // hub.
  EXPECT_EQ(shortName.ActualLength, 4 + 2 * (std::strlen(kRoot1) + 1));
  // One byte less than the fixed structure is refused, which makes 6 the smallest usable buffer.
  EXPECT_FALSE(DeviceIoControl(hc.h, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, &shortName, 5, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(SimUsbTree, HubsPortsAndDescriptorsAsPlanted) {
  auto m = treeMachine();
  Handle root(openHub(kRoot1));
  ASSERT_NE(root.h, INVALID_HANDLE_VALUE);
  USB_NODE_INFORMATION node{};
  DWORD got = 0;
  ASSERT_TRUE(
      DeviceIoControl(root.h, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof node, &node, sizeof node, &got, nullptr));
  // The packed size: 4 bytes of node type, 71 of hub descriptor and 1 for the bus-power flag.
  EXPECT_EQ(got, 76u);
  EXPECT_EQ(node.u.HubInformation.HubDescriptor.bNumberOfPorts, 4);

  // Port 1: the U3 drive in storage mode.
  const auto c1 = connection(root.h, 1);
  // Two open pipes give 35 + 22 = 57 bytes. The device descriptor starts at offset 4, after the
  // port, so its field offsets are written as 4 + n below; the pipe entries start at 35.
  ASSERT_EQ(c1.size(), 35u + 2 * 11);
  EXPECT_EQ(le16(c1, 4 + 8), 0x3A91);     // idVendor
  EXPECT_EQ(le16(c1, 4 + 10), 0x7020);    // idProduct
  EXPECT_EQ(c1[24], 0);                   // not a hub
  EXPECT_EQ(c1[27], 2);                   // open pipes
  EXPECT_EQ(c1[31], 1);                   // connected
  EXPECT_EQ(le16(c1, 35 + 11 + 4), 512);  // the second pipe's packet size
  const Descriptor languages = descriptor(root.h, 1, 0x0300, 0, 255);
  ASSERT_TRUE(languages.ok);
  // String 0 is the language list: length 4, type 3, then 0x0409 with its low byte first.
  EXPECT_EQ(languages.bytes, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  const Descriptor serial = descriptor(root.h, 1, 0x0303, 0x0409, 255);
  ASSERT_TRUE(serial.ok);
  // The length byte counts its two header bytes and ten UTF-16 characters without a terminator, 22
  // in all.
  EXPECT_EQ(serial.bytes[0], 2 + 2 * 10);
  EXPECT_EQ(utf16At(serial.bytes, 2, 10), "U3SERIAL01");
  const Descriptor kind = descriptor(root.h, 1, 0x0304, 0x0409, 255);
  ASSERT_TRUE(kind.ok);
  const std::string k = utf16At(kind.bytes, 2, 64);
  EXPECT_EQ(k.substr(0, 2), "U3");
  // The kind string repeats the vendor and product ids as eight hex digits from character 21 on,
  // here with the storage-mode product id.
  EXPECT_EQ(k.substr(21, 8), "3A917020");
  const Descriptor config = descriptor(root.h, 1, 0x0200, 0, 9);
  ASSERT_TRUE(config.ok);
  ASSERT_EQ(config.bytes.size(), 9u);
  EXPECT_EQ(config.bytes[1], 2);
  // A configuration is read in two steps: the 9-byte header gives the total length at offset 2,
  // and the second request asks for exactly that many bytes.
  const Descriptor whole = descriptor(root.h, 1, 0x0200, 0, le16(config.bytes, 2));
  ASSERT_EQ(whole.bytes.size(), le16(config.bytes, 2));
  EXPECT_EQ(whole.bytes[9 + 1], 4);  // the interface descriptor follows
  const Descriptor device = descriptor(root.h, 1, 0x0100, 0, 18);
  ASSERT_EQ(device.bytes.size(), 18u);

  // Port 3: the nested hub, its name and its own ports.
  const auto c3 = connection(root.h, 3);
  ASSERT_GE(c3.size(), 35u);
  EXPECT_EQ(c3[24], 1);
  // This name belongs to a port and not to the opened device, hence the 10-byte header with the
  // port in front.
  EXPECT_EQ(nameOf(root.h, IOCTL_USB_GET_NODE_CONNECTION_NAME, 10, 3), kExternal);
  Handle external(openHub(kExternal));
  ASSERT_NE(external.h, INVALID_HANDLE_VALUE);
  const auto e2 = connection(external.h, 2);
  ASSERT_GE(e2.size(), 35u);
  EXPECT_EQ(le16(e2, 4 + 10), 0xE030);  // the "32" drive answers with its HID-mode id
  // An empty port and a port past the count.
  const auto c4 = connection(root.h, 4);
  // An empty port still answers with the fixed part of the record, and its status is 0; a port
  // number beyond the hub's count makes the request itself fail.
  ASSERT_EQ(c4.size(), 35u);
  EXPECT_EQ(c4[31], 0);
  EXPECT_TRUE(connection(root.h, 5).empty());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Each request is in the log with its port and descriptor index.
  bool seen = false;
  // Finds the kind request sent above: flags holds port 1, command is the 8-byte setup packet
  // whose byte 2 is the string index 4, and 255 is the length asked.
  for (const auto& r : m->log().forIoctl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION))
    if (r.flags == 1 && r.command.size() == 8 && r.command[2] == 4 && r.transferLength == 255) seen = true;
  EXPECT_TRUE(seen);
}

TEST(SimUsbTree, TheSixStringRequestsSwitchTheDriveIntoHidModeAfterItsAbsence) {
  sim::VirtualTimeScope virtualTime;
  auto m = treeMachine({{"returnMs", 3000}});
  Handle root(openHub(kRoot1));
  sim::Drive& d = *m->drive(1);
  // The path already carries the HID-mode product id while the drive is in storage mode, so the
  // failed open below comes from the missing interface and not from a different name.
  EXPECT_TRUE(sim::hid::interfacePath(d).find("pid_e020") != std::string::npos);
  Handle before(CreateFileA(sim::hid::interfacePath(d).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(before.h, INVALID_HANDLE_VALUE);  // no HID interface in storage mode

  sendSwitch(root.h, 1);
  const auto gone = connection(root.h, 1);
  // While the drive is away its port looks like an empty one: the fixed 35 bytes and a status of
  // 0.
  ASSERT_EQ(gone.size(), 35u);
  EXPECT_EQ(gone[31], 0);
  EXPECT_FALSE(descriptor(root.h, 1, 0x0100, 0, 18).ok);
  // Tests both sides of returnMs = 3000: still absent after 2999 ms, back once the clock reaches
  // 3000.
  sim::Clock::instance().advanceMs(2999);
  EXPECT_FALSE(descriptor(root.h, 1, 0x0100, 0, 18).ok);
  sim::Clock::instance().advanceMs(1);
  const Descriptor back = descriptor(root.h, 1, 0x0100, 0, 18);
  ASSERT_EQ(back.bytes.size(), 18u);
  // Offset 10 without the extra 4, because this is the bare device descriptor and not a connection
  // record.
  EXPECT_EQ(le16(back.bytes, 10), 0xE020);

  Handle hid(CreateFileA(sim::hid::interfacePath(d).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(hid.h, INVALID_HANDLE_VALUE);
  HIDD_ATTRIBUTES a{};
  a.Size = sizeof a;
  ASSERT_TRUE(HidD_GetAttributes(hid.h, &a));
  EXPECT_EQ(a.VendorID, 0x3A91);
  EXPECT_EQ(a.ProductID, 0xE020);
  uint8_t serial[128] = {};
  ASSERT_TRUE(HidD_GetSerialNumberString(hid.h, serial, sizeof serial));
  // Text from the HID call starts at offset 0, unlike a string descriptor with its two leading
  // bytes.
  EXPECT_EQ(utf16At(std::vector<uint8_t>(serial, serial + 128), 0, 64), "U3SERIAL01");
  uint8_t small[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  ASSERT_TRUE(HidD_GetSerialNumberString(hid.h, small, 4));
  EXPECT_EQ(small[4], 0xAA);  // nothing past the buffer's bytes

  // The mode outlives the machine's reopening, not a power cycle.
  hid.h = (CloseHandle(hid.h), INVALID_HANDLE_VALUE);
  // The comma expression closes the handle and then stores the invalid value, so that the
  // destructor does not close it again.
  root.h = (CloseHandle(root.h), INVALID_HANDLE_VALUE);
  m.reopen();
  // The drive is looked up through m again after reopening, not through d, which was bound before
  // it.
  EXPECT_TRUE(sim::usb::inHidMode(*m, *m->drive(1)));
  sim::usb::powerCycle(*m, 1);
  EXPECT_FALSE(sim::usb::inHidMode(*m, *m->drive(1)));
}

TEST(SimUsbTree, AnInterruptedSequenceOrAnotherLengthSwitchesNothing) {
  sim::VirtualTimeScope virtualTime;
  auto m = treeMachine();
  Handle root(openHub(kRoot1));
  // Each on a port that heard nothing before it.
  for (const uint16_t index : {5, 5, 6, 6, 5, 5})
    descriptor(root.h, 1, static_cast<uint16_t>(0x0300 | index), 0x0409, 255);
  // The right order of strings with 255 bytes asked must leave the drive connected: the length is
  // part of the sequence.
  EXPECT_EQ(connection(root.h, 1)[31], 1);
  descriptor(root.h, 1, 0x0303, 0x0409, 255);
  // All of these ask for 16 bytes, but string 3 stands between the two 6s, so no six requests in a
  // row form the sequence.
  for (const uint16_t index : {5, 5, 6, 3, 6, 5, 5})
    descriptor(root.h, 1, static_cast<uint16_t>(0x0300 | index), 0x0409, 16);
  EXPECT_EQ(connection(root.h, 1)[31], 1);
  EXPECT_FALSE(sim::usb::inHidMode(*m, *m->drive(1)));
}

TEST(SimUsbTree, ADriveThatNeverComesBackAnswersNothing) {
  sim::VirtualTimeScope virtualTime;
  auto m = treeMachine({{"neverReturns", true}});
  Handle root(openHub(kRoot1));
  sendSwitch(root.h, 1);
  // An hour of virtual time, far beyond the returnMs used above, still brings no drive back.
  sim::Clock::instance().advanceMs(3600 * 1000);
  EXPECT_EQ(connection(root.h, 1)[31], 0);
  EXPECT_FALSE(descriptor(root.h, 1, 0x0100, 0, 18).ok);
  EXPECT_FALSE(sim::usb::hidPresent(*m, *m->drive(1)));
}

TEST(SimUsbTree, StorageInterfacesNameTheirUsbParentAndTheVolumesDeviceNumber) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    // Both drives share a serial and are marked as "two", differing in their lun: the disk is lun
    // 1 and the CD-ROM lun 0. Their interface paths differ in that suffix, while the USB parent's
    // id has the serial alone.
    sim::DriveSpec disk = makerDrive(1, 2, true, "AB12CD34EF");
    disk.sections["sdk"]["device"] = "two";
    disk.sections["sdk"]["lun"] = 1;
    b.addDrive(disk);
    sim::DriveSpec cd = makerDrive(2, 2, true, "AB12CD34EF");
    cd.sections["sdk"]["device"] = "two";
    cd.sections["sdk"]["lun"] = 0;
    cd.sections["sdk"]["cdrom"] = true;
    b.addDrive(cd);
    b.withLayout(1, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}}, false);
    sim::VolumeSpec v;
    v.partitions = {{1, 1}};
    v.fileSystem = "FAT";
    v.mountPoints = {"F:\\"};
    b.withVolume(v);
  });
  const auto disks = interfacePaths(kDisks);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_NE(disks[0].find("\\\\?\\usbstor#disk&ven_velmora"), std::string::npos);
  // The serial appears in lower case in interface paths; the device id checked below keeps its
  // capitals.
  EXPECT_NE(disks[0].find("#ab12cd34ef&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"), std::string::npos);
  const auto cdroms = interfacePaths(kCdroms);
  ASSERT_EQ(cdroms.size(), 1u);
  EXPECT_NE(cdroms[0].find("#ab12cd34ef&0#{53f56308"), std::string::npos);

  HDEVINFO set = SetupDiGetClassDevsA(&kDisks, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  // This walks devices rather than interfaces, because the DevInst it fills in is what
  // CM_Get_Parent needs.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 1, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  DEVINST parent = 0;
  ASSERT_EQ(CM_Get_Parent(&parent, info.DevInst, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  char id[260] = {};
  ASSERT_EQ(CM_Get_Device_IDA(parent, id, sizeof id, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  EXPECT_STREQ(id, "USB\\VID_3A91&PID_E020\\AB12CD34EF");
  char tiny[8] = {};
  // The id has 32 characters and a terminator, so 8 bytes cannot hold it.
  EXPECT_EQ(CM_Get_Device_IDA(parent, tiny, sizeof tiny, 0), static_cast<CONFIGRET>(CR_BUFFER_SMALL));
  EXPECT_EQ(CM_Get_Parent(&parent, 0, 0), static_cast<CONFIGRET>(CR_INVALID_DEVNODE));
  SetupDiDestroyDeviceInfoList(set);

  auto number = [](const std::string& path) {
    STORAGE_DEVICE_NUMBER n{};
    // Opens with no access rights, which is enough to ask for the device number. A read open of
    // the same disk path is refused at the end of the test.
    Handle h(CreateFileA(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD got = 0;
    EXPECT_NE(h.h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(h.h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &got, nullptr));
    return n;
  };
  const STORAGE_DEVICE_NUMBER viaInterface = number(disks[0]);
  const STORAGE_DEVICE_NUMBER viaVolume = number("\\\\.\\F:");
  // Type and number tie the volume to its disk. The partition number is left out of this
  // comparison, since the interface stands for the whole disk and reports 0.
  EXPECT_EQ(viaInterface.DeviceType, viaVolume.DeviceType);
  EXPECT_EQ(viaInterface.DeviceNumber, viaVolume.DeviceNumber);
  EXPECT_EQ(viaInterface.PartitionNumber, 0u);  // the whole disk
  EXPECT_EQ(number(cdroms[0]).DeviceType, static_cast<DWORD>(FILE_DEVICE_CD_ROM));
  Handle readable(CreateFileA(disks[0].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(readable.h, INVALID_HANDLE_VALUE);
}

TEST(SimUsbTree, FaultsAsConfigured) {
  // Malformed string descriptors and a short kind string.
  struct Case {
    nlohmann::json usb;
    uint16_t value;
    std::function<void(const Descriptor&)> check;
  };
  // Each row alters drive 1's "usb" settings, names the string to request and checks the answer:
  // an odd length byte, type 2 in place of 3, a length byte that disagrees with the bytes
  // received, a kind string cut to 10 characters (2 + 20 bytes), and a serial of just the two
  // header bytes.
  const std::vector<Case> cases = {
      {{{"badString", {{"index", 3}, {"form", "odd"}}}},
       0x0303,
       [](const Descriptor& d) { EXPECT_EQ(d.bytes[0] % 2, 1); }},
      {{{"badString", {{"index", 3}, {"form", "type"}}}},
       0x0303,
       [](const Descriptor& d) { EXPECT_EQ(d.bytes[1], 2); }},
      {{{"badString", {{"index", 3}, {"form", "length"}}}},
       0x0303,
       [](const Descriptor& d) { EXPECT_NE(d.bytes[0], d.bytes.size()); }},
      {{{"kindLength", 10}}, 0x0304, [](const Descriptor& d) { EXPECT_EQ(d.bytes.size(), 2u + 20u); }},
      {{{"emptySerial", true}},
       0x0303,
       [](const Descriptor& d) {
         EXPECT_EQ(d.bytes, (std::vector<uint8_t>{2, 3}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usb.dump());
    // Every case gets a machine of its own, so no fault carries over into the next one.
    auto m = treeMachine(c.usb);
    Handle root(openHub(kRoot1));
    const Descriptor d = descriptor(root.h, 1, c.value, 0x0409, 255);
    ASSERT_TRUE(d.ok);
    ASSERT_GE(d.bytes.size(), 2u);
    c.check(d);
  }
  // Controllers whose names fail, a hub that does not open, a HID interface past the twentieth.
  nlohmann::json usb = twoControllers();
  usb["controllers"][0]["fail"] = "driverKey";
  usb["controllers"][1]["fail"] = "rootHub";
  // Entry 1 of the attached list is the external hub on port 3; entry 0 is drive 1.
  usb["controllers"][0]["attached"][1]["hub"]["unopenable"] = true;
  usb["otherHidInterfaces"] = 20;
  testsupport::ScopedMachine m([&](sim::MachineBuilder& b) {
    b.addDrive(makerDrive(1, 1, false, "U3SERIAL01"));
    b.addDrive(makerDrive(2, 2, true, "HIDSERIAL2", 0x7030));
    b.addDrive(makerDrive(3, 1, false, "PDSERIAL03", 0x7040));
    b.usb() = usb;
  });
  Handle hc1(CreateFileA(kPath1, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  Handle hc2(CreateFileA(kPath2, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(nameOf(hc1.h, IOCTL_GET_HCD_DRIVERKEY_NAME, 6), "<failed>");
  EXPECT_EQ(nameOf(hc1.h, IOCTL_USB_GET_ROOT_HUB_NAME, 6), kRoot1);
  EXPECT_EQ(nameOf(hc2.h, IOCTL_USB_GET_ROOT_HUB_NAME, 6), "<failed>");
  Handle external(openHub(kExternal));
  EXPECT_EQ(external.h, INVALID_HANDLE_VALUE);
  const GUID hidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
  const auto hids = interfacePaths(hidClass);
  // The 20 other interfaces come first and drive 2, the one drive started in HID mode, comes last
  // at index 20.
  ASSERT_EQ(hids.size(), 21u);
  EXPECT_EQ(hids[20], sim::hid::interfacePath(*m->drive(2)));
  Handle keyboard(CreateFileA(hids[0].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  // The other HID interfaces are listed, yet opening one for reading and writing fails; a caller
  // walking the list must be ready to skip such entries.
  EXPECT_EQ(keyboard.h, INVALID_HANDLE_VALUE);
}

TEST(SimUsbTree, TheDefaultTreeHasAPortPerUsbDevice) {
  // No tree is given here, so the machine lays one out itself: the maker's drive lands on port 1,
  // the bridged SSD on port 2, and port 3 is the first empty one.
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
    b.addDrive(makerDrive(1, 2, true, "ONE"));
    b.addDrive(testsupport::small(sim::presets::usbBridgedSsd(2)));
  });
  const auto controllers = interfacePaths(kControllers);
  ASSERT_EQ(controllers.size(), 1u);
  Handle hc(CreateFileA(controllers[0].c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  const std::string rootName = nameOf(hc.h, IOCTL_USB_GET_ROOT_HUB_NAME, 6);
  Handle root(openHub(rootName));
  ASSERT_NE(root.h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(le16(connection(root.h, 1), 4 + 10), 0xE020);
  EXPECT_EQ(le16(connection(root.h, 2), 4 + 8), 0x152D);
  EXPECT_EQ(connection(root.h, 3)[31], 0);
  // The SATA disk is in the disk class too, under no USB parent.
  EXPECT_EQ(interfacePaths(kDisks).size(), 3u);
}

}  // namespace
