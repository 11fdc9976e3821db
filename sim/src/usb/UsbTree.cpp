// The machine's USB tree (sim/UsbTree.h): the tree as machine.json describes it (or the default
// one), the hub and controller requests on its nodes, the switch into HID mode and the device
// interfaces of the host-controller, HID, disk and CD-ROM classes.
#include "sim/UsbTree.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"
#include "sim/SdkDevice.h"
#include "sim/StateFile.h"

namespace sim::usb {

namespace {

// Win32 errors (the simulator does not see the layer's headers).
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;

constexpr uint32_t kGetNodeInformation = 0x220408;  // also the root hub name on a controller
constexpr uint32_t kGetConnectionInformation = 0x22040C;
constexpr uint32_t kGetDescriptor = 0x220410;
constexpr uint32_t kGetConnectionName = 0x220414;
constexpr uint32_t kGetDriverKeyName = 0x220424;
constexpr uint32_t kStorageGetDeviceNumber = 0x2D1080;

// Sizes of the packed request structures: 35 bytes of connection answer before its pipe list, 11
// bytes a pipe (a 7-byte endpoint descriptor and four bytes left zero), and 12 bytes of descriptor
// request (the port number, then the 8-byte setup packet).
constexpr uint32_t kConnectionHeader = 35;
constexpr uint32_t kPipeInfo = 11;
constexpr uint32_t kDescriptorHeader = 12;
constexpr uint16_t kEnglishUs = 0x0409;
// The string descriptor indexes a host has to request in this order, with kSwitchLength as the
// length in the setup packet, to send a drive into HID mode. noteStringRequest follows them.
constexpr uint8_t kSwitchSequence[6] = {5, 5, 6, 6, 5, 5};
constexpr uint16_t kSwitchLength = 16;

const char kControllerClass[] = "{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const char kHubClass[] = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const char kDiskClass[] = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const char kCdromClass[] = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const char kHidClass[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A missing section, or one that is no object, comes back as a shared empty object, so callers can
// read fields with their defaults and need no check of their own. The result is a reference: a
// found section belongs to the drive's spec.
const nlohmann::json& section(const Drive& d, const char* name) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto it = d.spec().sections.find(name);
  return it == d.spec().sections.end() || !it->is_object() ? empty : *it;
}

bool hasHidFunction(const Drive& d) {
  const nlohmann::json& s = section(d, "sdk");
  return sdk::isDevice(d) && s.contains("hid") && s["hid"].is_object();
}

// Bus type 7 is USB in the Windows storage bus numbering. The two kinds count as USB whatever bus
// type their spec gives.
bool isUsbDrive(const Drive& d) {
  return d.spec().adapterBusType == 7 || d.spec().kind == "maker-usb" || d.spec().kind == "usb-bridge";
}

// The name groups LUNs: drives with the same name are one device on one port. The fallback carries
// the drive number, so a drive without a configured name stands alone.
std::string deviceName(const Drive& d) {
  const nlohmann::json& s = section(d, "sdk");
  if (sdk::isDevice(d) && s.contains("device") && s["device"].is_string()) return s["device"].get<std::string>();
  return "drive " + std::to_string(d.number());
}

uint32_t lunOf(const Drive& d) {
  return sdk::isDevice(d) ? jsonField(section(d, "sdk"), "lun", 0u) : 0u;
}

// The LUN that stands for the device on its port: the lowest of the device.
const Drive& portDrive(Machine& m, const Drive& d) {
  // Whichever LUN the caller passes, the same drive comes out, so runtime and mode state kept
  // under its number hold for the whole device.
  const Drive* best = &d;
  for (Drive* o : m.drives()) {
    if (o == &d || deviceName(*o) != deviceName(d)) continue;
    // The LUN decides first and the drive number breaks a tie: LUN 0 on drive 4 wins over LUN 1 on
    // drive 3, because (0, 4) < (1, 3).
    if (std::make_pair(lunOf(*o), o->number()) < std::make_pair(lunOf(*best), best->number())) best = o;
  }
  return *best;
}

// The mask keeps the result at four digits, which the small buffer relies on.
std::string hex4(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

// One byte becomes one UTF-16 unit, with no UTF-8 decoding, so this suits ASCII text.
std::u16string widen(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// ---- The switch state -----------------------------------------------------------------------

struct PortRuntime {
  // Also the index into kSwitchSequence of the request expected next, so it has to be back below 6
  // before the next request is compared.
  int step = 0;         // how much of the switch sequence came so far
  bool offBus = false;  // switched and not back yet
  bool never = false;   // ... and never coming back
  // In the time of Clock::nowMs(). It has no meaning unless offBus is set and never is not.
  uint64_t returnsAtMs = 0;
};

// Guards runtimes. It is not recursive: code that holds it must not call offBus(), portModel() or
// powerCycle(), which lock it themselves. inHidMode() does not take it and may be called under it.
std::mutex runtimeMutex;
std::map<std::string, PortRuntime> runtimes;

// The state directory is part of the key because the map serves the whole process: drive 1 of two
// machines must not share a switch state.
std::string runtimeKey(Machine& m, const Drive& port) {
  return m.stateDir().string() + "#" + std::to_string(port.number());
}

// The mode a switch leads to is kept in this file, while the progress of the sequence and the
// absence live in memory only.
StateFile modeFile(Machine& m) {
  return StateFile(m.stateDir() / "usb.json");
}

// Under runtimeMutex: the drive's runtime with a finished absence taken back.
PortRuntime& runtimeOf(Machine& m, const Drive& port) {
  // A drive seen for the first time gets a fresh entry here. The reference stays good while other
  // entries are added, but powerCycle() erases entries, so it must not be used after the lock is
  // released.
  PortRuntime& r = runtimes[runtimeKey(m, port)];
  // No timer ends an absence. The first look at or after returnsAtMs does, so a simulated clock
  // that jumps ahead brings the drive back as well.
  if (r.offBus && !r.never && Clock::instance().nowMs() >= r.returnsAtMs) r.offBus = false;
  return r;
}

bool offBus(Machine& m, const Drive& d) {
  std::lock_guard<std::mutex> lock(runtimeMutex);
  // Asked of the port's drive, so the LUNs of one device leave and return together.
  return runtimeOf(m, portDrive(m, d)).offBus;
}

// ---- Device models ----------------------------------------------------------------------------

struct DeviceModel {
  uint16_t vid = 0;
  uint16_t pid = 0;
  bool hub = false;
  std::string hubName;
  uint32_t openPipes = 2;
  uint16_t packetSize = 512;
  // 1 stands for a connected, working device. With another value the port reports just that
  // status, and descriptor requests to it fail.
  uint32_t status = 1;
  // False zeroes the string indexes in the descriptors. The strings themselves stay in the map and
  // still answer a host that asks for them by number.
  bool stringIndexes = true;
  std::map<uint8_t, std::vector<uint8_t>> strings;  // whole descriptors as the device sends them
  const Drive* drive = nullptr;                     // the port's drive, if any
};

std::vector<uint8_t> stringDescriptor(const std::u16string& text) {
  // The length byte counts itself and the type byte: "HIDSW5" gives 2 + 2 * 6 = 14. It has room
  // for at most 126 characters (254 bytes).
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (const char16_t c : text) {
    d.push_back(static_cast<uint8_t>(c & 0xFF));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  return d;
}

// Shows hosts a malformed descriptor. For a 14-byte string, "odd" sends 15 bytes and says 15,
// "type" keeps the size but carries a type other than 3, and "length" says 16 while 14 are sent.
// Another form leaves the string as it is. The descriptor needs at least its two header bytes.
void damage(std::vector<uint8_t>& d, const std::string& form) {
  if (form == "odd") {
    d.push_back(0x20);
    d[0] = static_cast<uint8_t>(d.size());
  } else if (form == "type") {
    d[1] = 2;
  } else if (form == "length") {
    d[0] = static_cast<uint8_t>(d[0] + 2);
  }
}

// The kind string: the kind code, a flag at character 4 (bit 1: HID mode), the storage-mode ids
// as hexadecimal at characters 21-28.
std::u16string kindString(const std::string& code, bool hidMode, uint16_t vid, uint16_t pid) {
  // The fields sit at fixed positions, so the code is cut or padded to two characters: "U" becomes
  // "U ". The whole text has 2 + 2 + 1 + 16 + 8 + 3 = 32 characters, a descriptor of 66 bytes.
  std::string s = code.substr(0, 2);
  s.resize(2, ' ');
  s += "-V";
  // The characters themselves carry the flag: '2' is 32h, with bit 1 set, and '0' is 30h, with it
  // clear.
  s += hidMode ? '2' : '0';
  s += "ELMORA-STORAGE01";  // characters 5-20
  s += hex4(vid) + hex4(pid) + "-01";
  return widen(s);
}

void addCommonStrings(DeviceModel& dm, const std::string& manufacturer, const std::string& product,
                      const std::u16string& serial) {
  // String 0 is the list of languages, here the single entry 0409h with its low byte first.
  // Strings 1 to 3 below match the manufacturer, product and serial indexes in deviceDescriptor().
  dm.strings[0] = {4, 3, static_cast<uint8_t>(kEnglishUs & 0xFF), static_cast<uint8_t>(kEnglishUs >> 8)};
  dm.strings[1] = stringDescriptor(widen(manufacturer));
  dm.strings[2] = stringDescriptor(widen(product));
  dm.strings[3] = stringDescriptor(serial);
}

DeviceModel driveModel(Machine& m, const Drive& d) {
  const nlohmann::json& u = section(d, "usb");
  DeviceModel dm;
  dm.drive = &d;
  const bool hid = inHidMode(m, d);
  dm.vid = vendorId(d);
  // The product id changes with the mode. The kind string below gets the storage-mode id in both
  // modes, so a host can tell from it which storage device the HID device belongs to.
  dm.pid = hid ? hidProductId(d) : storageProductId(d);
  dm.openPipes = jsonField(u, "openPipes", 2u);
  dm.packetSize = jsonField<uint16_t>(u, "packetSize", 512);
  dm.status = d.present() ? jsonField(u, "status", 1u) : 0u;
  dm.stringIndexes = !jsonField(u, "noStringIndexes", false);
  const nlohmann::json& s = section(d, "sdk");
  addCommonStrings(dm, jsonField(s, "manufacturer", d.spec().vendor), jsonField(s, "productName", d.spec().product),
                   jsonField(u, "emptySerial", false) ? std::u16string() : serialString(d));
  std::string code;
  // A configured "kind" wins over the one derived from the HID settings. An empty one leaves the
  // device without string 4, and a request for that string then fails.
  if (u.contains("kind")) {
    code = jsonField(u, "kind", "");
  } else if (hasHidFunction(d)) {
    code = jsonField(s["hid"], "mode", 2u) == 1 ? "U3" : "32";
  }
  if (!code.empty()) {
    std::u16string kind = kindString(code, hid, dm.vid, storageProductId(d));
    // Can shorten the kind string but not lengthen it: a kindLength of 20 cuts the text just
    // before the ids, and 40 leaves all 32 characters.
    if (u.contains("kindLength")) kind.resize(std::min<size_t>(kind.size(), jsonField(u, "kindLength", 0u)));
    dm.strings[4] = stringDescriptor(kind);
  }
  // Strings 5 and 6 exist on drives without a HID function too, so the requests of the switch
  // sequence get an answer there and simply have no effect.
  dm.strings[5] = stringDescriptor(u"HIDSW5");
  dm.strings[6] = stringDescriptor(u"HIDSW6");
  // Comes last so that it can reach the strings set above. The count check matters: operator[] on
  // a missing index would create an empty descriptor, and damage() writes to its first bytes.
  if (u.contains("badString") && u["badString"].is_object()) {
    const auto index = jsonField<uint8_t>(u["badString"], "index", 3);
    if (dm.strings.count(index)) damage(dm.strings[index], jsonField(u["badString"], "form", "odd"));
  }
  return dm;
}

// A device without a drive behind it: dm.drive stays null, so hubRequest() does not follow the
// switch sequence for it, and its kind string shows storage mode.
DeviceModel customModel(const nlohmann::json& j) {
  DeviceModel dm;
  dm.vid = jsonField<uint16_t>(j, "vid", 0x1234);
  dm.pid = jsonField<uint16_t>(j, "pid", 0x5678);
  dm.openPipes = jsonField(j, "openPipes", 2u);
  dm.packetSize = jsonField<uint16_t>(j, "packetSize", 512);
  dm.status = jsonField(j, "status", 1u);
  dm.stringIndexes = !jsonField(j, "noStringIndexes", false);
  addCommonStrings(dm, "Other", "Other device", widen(jsonField(j, "serial", "OTHER0001")));
  if (j.contains("kind")) {
    const std::string code = jsonField(j, "kind", "");
    dm.strings[4] = stringDescriptor(kindString(code, false, dm.vid, dm.pid));
  }
  return dm;
}

std::vector<uint8_t> deviceDescriptor(const DeviceModel& dm) {
  // An index of 0 tells the host that there is no such string, so the three indexes are given or
  // withheld together.
  const uint8_t si = dm.stringIndexes ? 1 : 0;
  return {18,
          1,
          0x10,
          0x02,
          static_cast<uint8_t>(dm.hub ? 9 : 0),
          0,
          0,
          64,
          static_cast<uint8_t>(dm.vid & 0xFF),
          static_cast<uint8_t>(dm.vid >> 8),
          static_cast<uint8_t>(dm.pid & 0xFF),
          static_cast<uint8_t>(dm.pid >> 8),
          0x00,
          0x01,
          si,
          static_cast<uint8_t>(si ? 2 : 0),
          static_cast<uint8_t>(si ? 3 : 0),
          1};
}

// One configuration with one interface (mass storage, or a hub) and its endpoints.
std::vector<uint8_t> configDescriptor(const DeviceModel& dm) {
  const uint8_t endpoints = static_cast<uint8_t>(std::max<uint32_t>(dm.openPipes, 1));
  // The total covers the configuration, the interface and the endpoints: with two endpoints 9 + 9
  // + 14 = 32 bytes. It has to match what is appended below, because a host reads the 9-byte
  // header first and then asks for this many bytes.
  const uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * endpoints);
  std::vector<uint8_t> c = {9,
                            2,
                            static_cast<uint8_t>(total & 0xFF),
                            static_cast<uint8_t>(total >> 8),
                            1,
                            1,
                            static_cast<uint8_t>(dm.stringIndexes ? 4 : 0),
                            0x80,
                            50};
  const uint8_t iface[] = {9, 4,         0,
                           0, endpoints, static_cast<uint8_t>(dm.hub ? 9 : 8),
                           6, 0x50,      static_cast<uint8_t>(dm.stringIndexes ? 2 : 0)};
  c.insert(c.end(), std::begin(iface), std::end(iface));
  // Even places are IN endpoints and odd ones OUT: 81h, 03h, 83h, 05h. The configured packet size
  // goes to the second endpoint, and the others have 512. The pipe list in hubRequest() uses the
  // same formulas, and the two must stay in step, since both describe one device.
  for (uint8_t i = 0; i < endpoints; ++i) {
    const uint16_t packet = i == 1 ? dm.packetSize : 512;
    const uint8_t ep[] = {7,
                          5,
                          static_cast<uint8_t>(i % 2 == 0 ? 0x81 + i : 0x02 + i),
                          2,
                          static_cast<uint8_t>(packet & 0xFF),
                          static_cast<uint8_t>(packet >> 8),
                          0};
    c.insert(c.end(), std::begin(ep), std::end(ep));
  }
  return c;
}

// ---- The tree ---------------------------------------------------------------------------------

struct Hub;

// What is attached is a hub, a drive or another device. If a configuration names more than one,
// portModel() takes them in that order.
struct Port {
  uint32_t number = 0;
  int drive = -1;
  std::shared_ptr<Hub> hub;
  nlohmann::json device;  // a device of no drive
};

struct Hub {
  std::string name;
  // Port numbers run from 1 to this count, and requests above it are refused, even for a port
  // listed in ports.
  uint32_t portCount = 4;
  bool unopenable = false;
  int64_t nameLength = -1;  // a faulty length its connection-name answers give (-1: the true one)
  std::vector<Port> ports;
};

struct Controller {
  std::string path;
  std::string driverKey;
  // The step that fails on this controller: "open" in nodeAt(), "driverKey" or "rootHub" in
  // nodeIoControl(). Empty means none.
  std::string fail;
  std::shared_ptr<Hub> root;
};

struct Tree {
  std::vector<Controller> controllers;
  // Counts of interfaces that belong to no simulated drive. A host must be able to skip them.
  uint32_t otherHid = 0;
  uint32_t otherDisks = 0;
};

// machine.json's "usb" object as the file holds it now.
nlohmann::json usbConfig(Machine& m) {
  // Read anew for each tree, so an edit of machine.json shows in the next request. A missing or
  // unusable "usb" object gives an empty one, which leads treeOf() to the default tree.
  nlohmann::json j;
  if (!StateFile(m.stateDir() / "machine.json").read(j) || !j.is_object() || !j.contains("usb") ||
      !j["usb"].is_object())
    return nlohmann::json::object();
  return j["usb"];
}

std::shared_ptr<Hub> hubFrom(const nlohmann::json& j, const std::string& name) {
  auto h = std::make_shared<Hub>();
  h->name = jsonField(j, "name", name);
  h->portCount = jsonField(j, "ports", 4u);
  h->unopenable = jsonField(j, "unopenable", false);
  h->nameLength = jsonField<int64_t>(j, "nameLength", -1);
  if (j.contains("attached") && j["attached"].is_array()) {
    for (const auto& a : j["attached"]) {
      Port p;
      p.number = jsonField(a, "port", 0u);
      // Read only when the key is there, so that drive 0 stays distinct from no drive (-1).
      if (a.contains("drive")) p.drive = static_cast<int>(jsonField(a, "drive", 0u));
      // Hubs nest by recursion. find() tells hubs apart by name and stops at the first match, and
      // the default name depends on the port number alone, so hubs on equal port numbers need a
      // "name" of their own.
      if (a.contains("hub") && a["hub"].is_object())
        p.hub = hubFrom(a["hub"], "USB#VID_05E3&PID_0610#5&" + std::to_string(p.number) + "#" + kHubClass);
      if (a.contains("device") && a["device"].is_object()) p.device = a["device"];
      h->ports.push_back(std::move(p));
    }
  }
  return h;
}

const char kDefaultControllerPath[] =
    "\\\\?\\pci#ven_8086&dev_a36d&subsys_86941043&rev_10#3&11583659&0&a0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const char kDefaultDriverKey[] = "{36fc9e60-c465-11cf-8056-444553540000}\\0000";

Tree treeOf(Machine& m) {
  Tree t;
  const nlohmann::json cfg = usbConfig(m);
  t.otherHid = jsonField(cfg, "otherHidInterfaces", 0u);
  t.otherDisks = jsonField(cfg, "otherUsbDisks", 0u);
  // A configured list replaces the default tree as a whole. An empty array therefore gives a
  // machine without USB controllers, not the default one.
  if (cfg.contains("controllers") && cfg["controllers"].is_array()) {
    uint32_t i = 0;
    for (const auto& c : cfg["controllers"]) {
      Controller hc;
      hc.path = jsonField(c, "path", std::string(kDefaultControllerPath));
      hc.driverKey = jsonField(c, "driverKey", std::string(kDefaultDriverKey));
      hc.fail = jsonField(c, "fail", "");
      hc.root = hubFrom(c, "");
      // The root hub takes its name from "rootHub", which overrides a "name" that hubFrom() may
      // have read from the controller's object. The index in the default keeps several root hubs
      // apart.
      hc.root->name = jsonField(c, "rootHub", "USB#ROOT_HUB30#4&" + std::to_string(i) + "&0&0#" + kHubClass);
      t.controllers.push_back(std::move(hc));
      ++i;
    }
    return t;
  }
  Controller hc;
  hc.path = kDefaultControllerPath;
  hc.driverKey = kDefaultDriverKey;
  hc.root = std::make_shared<Hub>();
  hc.root->name = std::string("USB#ROOT_HUB30#4&2a6f4e4&0&0#") + kHubClass;
  uint32_t port = 0;
  for (Drive* d : m.drives()) {
    // One port per device: the further LUNs are reached through the lowest one. Presence is not
    // checked here, so an absent drive keeps its port and the numbers of the others do not shift.
    if (!isUsbDrive(*d) || &portDrive(m, *d) != d) continue;
    Port p;
    p.number = ++port;
    p.drive = static_cast<int>(d->number());
    hc.root->ports.push_back(p);
  }
  // At least four ports: two devices leave two ports empty, six devices make a hub of six.
  hc.root->portCount = std::max<uint32_t>(4, port);
  t.controllers.push_back(std::move(hc));
  return t;
}

void collectHubs(const std::shared_ptr<Hub>& h, std::vector<std::shared_ptr<Hub>>& out) {
  out.push_back(h);
  for (const Port& p : h->ports)
    if (p.hub) collectHubs(p.hub, out);
}

std::string stripDevicePrefix(const std::string& path) {
  // Both prefixes go, so a path matches in either form.
  if (path.size() > 4 && (path.compare(0, 4, "\\\\.\\") == 0 || path.compare(0, 4, "\\\\?\\") == 0))
    return path.substr(4);
  return path;
}

struct Found {
  NodeKind kind = NodeKind::None;
  // Points into the Tree given to find(), so that tree must live as long as this result.
  const Controller* controller = nullptr;
  std::shared_ptr<Hub> hub;
  int drive = -1;
  bool cdrom = false;
  // Set for the disks without a simulated drive (drive is -1). For the others the number comes
  // from the drive.
  uint32_t diskNumber = 0;
};

// ---- Interfaces -------------------------------------------------------------------------------

std::string interfaceSerial(const Drive& d) {
  const nlohmann::json& u = section(d, "usb");
  // Lets the serial in the interface path differ from the one in the string descriptor. Without
  // the setting both come from serialString().
  if (u.contains("interfaceSerial")) return jsonField(u, "interfaceSerial", "");
  std::string s;
  for (const char16_t c : serialString(d)) s += static_cast<char>(c & 0xFF);
  return s;
}

std::string pathToken(std::string s) {
  for (char& c : s)
    if (c == ' ') c = '_';
  return lower(s);
}

Interface storageInterface(Machine& m, const Drive& d) {
  Interface i;
  i.drive = static_cast<int>(d.number());
  const bool cdrom = sdk::isCdromLun(d);
  // Serial and LUN together tell the LUNs of a device apart: serial AB12 with LUN 1 ends in ab12&1
  // in the path and AB12&1 in the instance id.
  const std::string instance = interfaceSerial(d) + "&" + std::to_string(lunOf(d));
  const std::string device = std::string(cdrom ? "cdrom" : "disk") + "&ven_" + pathToken(d.spec().vendor) + "&prod_" +
                             pathToken(d.spec().product) + "&rev_" + pathToken(d.spec().revision);
  i.path = "\\\\?\\usbstor#" + device + "#" + lower(instance) + "#" + (cdrom ? kCdromClass : kDiskClass);
  i.instanceId = "USBSTOR\\" + upper(device) + "\\" + upper(instance);
  const Drive& port = portDrive(m, d);
  std::string serial;
  for (const char16_t c : serialString(port)) serial += static_cast<char>(c & 0xFF);
  // The parent is the USB device itself, so its ids and serial come from the port's drive and are
  // the same for its LUNs. After a switch the parent id carries the HID product id.
  const uint16_t pid = inHidMode(m, port) ? hidProductId(port) : storageProductId(port);
  i.parentId = "USB\\VID_" + hex4(vendorId(port)) + "&PID_" + hex4(pid) + "\\" + serial;
  return i;
}

Interface otherDisk(uint32_t n) {
  Interface i;
  // find() reads the disk number back from the digits after "OTHER" in the instance id, so the two
  // must change together.
  const std::string serial = "OTHER" + std::to_string(n);
  i.path = "\\\\?\\usbstor#disk&ven_other&prod_disk&rev_1.00#" + lower(serial) + "&0#" + kDiskClass;
  i.instanceId = "USBSTOR\\DISK&VEN_OTHER&PROD_DISK&REV_1.00\\" + serial + "&0";
  i.parentId = "USB\\VID_1234&PID_5678\\" + serial;
  return i;
}

Interface fixedDisk(const Drive& d) {
  Interface i;
  i.drive = static_cast<int>(d.number());
  const std::string device = "disk&ven_" + pathToken(d.spec().vendor.empty() ? "ata" : d.spec().vendor) + "&prod_" +
                             pathToken(d.spec().product);
  const std::string instance = "4&2d8b9c1&0&00000" + std::to_string(d.number());
  i.path = "\\\\?\\scsi#" + device + "#" + instance + "#" + kDiskClass;
  i.instanceId = "SCSI\\" + upper(device) + "\\" + upper(instance);
  i.parentId = "PCI\\VEN_8086&DEV_A352&SUBSYS_86941043&REV_10\\3&11583659&0&B8";
  return i;
}

// Declared ahead because find() matches storage paths against these lists, while the definition
// stands below the public functions it uses.
std::vector<Interface> listInterfaces(Machine& m, const Tree& t, InterfaceClass c, const char*& name);

Found find(Machine& m, const Tree& t, const std::string& path) {
  Found f;
  // Compared without the prefix and in lower case, because Windows device paths do not depend on
  // case.
  const std::string wanted = lower(stripDevicePrefix(path));
  for (const Controller& c : t.controllers) {
    if (lower(stripDevicePrefix(c.path)) == wanted) {
      f.kind = NodeKind::HostController;
      f.controller = &c;
      return f;
    }
    std::vector<std::shared_ptr<Hub>> hubs;
    collectHubs(c.root, hubs);
    for (const auto& h : hubs) {
      if (lower(h->name) == wanted && path.compare(0, 4, "\\\\.\\") == 0) {
        f.kind = NodeKind::Hub;
        f.hub = h;
        return f;
      }
    }
  }
  // Storage paths are checked against the lists as they stand now. A drive that is off the bus is
  // not in them, so its path gives NodeKind::None.
  for (const InterfaceClass ic : {InterfaceClass::Disk, InterfaceClass::Cdrom}) {
    const char* name = "";
    for (const Interface& i : listInterfaces(m, t, ic, name)) {
      if (lower(stripDevicePrefix(i.path)) != wanted) continue;
      f.kind = NodeKind::StorageInterface;
      f.drive = i.drive;
      f.cdrom = ic == InterfaceClass::Cdrom;
      if (i.drive < 0) {
        // One of the other USB disks: its number follows from its serial.
        f.diskNumber = 64 + static_cast<uint32_t>(std::stoul(i.instanceId.substr(i.instanceId.rfind("OTHER") + 5)));
      }
      return f;
    }
  }
  return f;
}

// ---- Requests ---------------------------------------------------------------------------------

void record(Machine& m, uint32_t code, const std::string& via, uint32_t port, const std::vector<uint8_t>& setup,
            uint32_t length, int drive, uint32_t error, uint32_t returned) {
  CommandRecord r;
  r.drive = drive >= 0 ? static_cast<uint32_t>(drive) : UINT32_MAX;
  r.ioctl = code;
  r.note = "USB request";
  r.via = via;
  r.flags = port;
  r.command = setup;
  r.transferLength = length;
  r.error = error;
  r.bytesOut = returned;
  m.log().add(r);
}

void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A name answer: the length word at `offset` holds the whole structure's size with the name and
// its zero; as much of the name as fits is copied.
uint32_t nameAnswer(const std::string& name, uint32_t offset, void* out, uint32_t outLen, uint32_t& returned) {
  // The shortest useful answer holds the length word and one character. The offset is 4 for a
  // controller's names and 8 for a connection name, which has the port number in front.
  if (outLen < offset + 2) return kErrorInsufficientBuffer;
  auto* o = static_cast<uint8_t*>(out);
  // Tells a host with a short buffer how much to bring next time. Five characters at offset 8 need
  // 8 + 2 * 6 = 20 bytes; a 10-byte buffer gets the 20, one character and success.
  const uint32_t whole = offset + 2 * static_cast<uint32_t>(name.size() + 1);
  putLe32(o + offset - 4, whole);
  const uint32_t room = (outLen - offset) / 2;
  for (uint32_t i = 0; i < room && i <= name.size(); ++i)
    putLe16(o + offset + 2 * i, i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
  returned = std::min(outLen, whole);
  if (returned < offset + 2) returned = offset + 2;
  return 0;
}

// No value means that the port looks empty to the host. This takes runtimeMutex through offBus(),
// so the caller must not hold it.
std::optional<DeviceModel> portModel(Machine& m, const Port& p) {
  if (p.hub) {
    DeviceModel dm;
    dm.vid = 0x05E3;
    dm.pid = 0x0610;
    dm.hub = true;
    dm.hubName = p.hub->name;
    dm.openPipes = 1;
    addCommonStrings(dm, "Generic", "USB Hub", u"");
    return dm;
  }
  if (p.drive >= 0) {
    Drive* d = m.drive(static_cast<uint32_t>(p.drive));
    if (!d || !d->present() || offBus(m, *d)) return std::nullopt;
    // The port shows the device's lowest LUN, even when the configuration attached another one of
    // its LUNs.
    return driveModel(m, portDrive(m, *d));
  }
  if (p.device.is_object()) return customModel(p.device);
  return std::nullopt;
}

const Port* portOf(const Hub& h, uint32_t number) {
  for (const Port& p : h.ports)
    if (p.number == number) return &p;
  return nullptr;
}

// Follows the string requests of a drive's port: the sixth of the sequence switches the drive.
void noteStringRequest(Machine& m, const Drive& port, uint8_t index, uint16_t length) {
  std::lock_guard<std::mutex> lock(runtimeMutex);
  PortRuntime& r = runtimeOf(m, port);
  // The length counts as much as the index: a request for string 5 with another length starts the
  // sequence over.
  const bool next = length == kSwitchLength && index == kSwitchSequence[r.step];
  // A 5 in the wrong place counts as a new first step. After 5, 5 a third 5 sets the step to 1,
  // the 6 that follows sets it to 0, and so 5 5 5 6 6 5 5 does not switch.
  r.step = next ? r.step + 1 : (length == kSwitchLength && index == kSwitchSequence[0] ? 1 : 0);
  if (r.step < 6) return;
  // Cleared before the checks below can return, because a step of 6 would index past the end of
  // the sequence at the next request.
  r.step = 0;
  if (!hasHidFunction(port) || inHidMode(m, port)) return;  // firmware without the mode, or in it
  const nlohmann::json& u = section(port, "usb");
  // Starts the absence with the sixth request, but that request still gets its string:
  // hubRequest() built the device model before it called this.
  r.offBus = true;
  r.never = jsonField(u, "neverReturns", false);
  // With the default and a clock at 10000 ms, the drive is back at 12000 ms.
  r.returnsAtMs = Clock::instance().nowMs() + jsonField<uint64_t>(u, "returnMs", 2000);
  // A drive that does not come back has no new mode to record. It stays away until powerCycle()
  // drops its runtime entry.
  if (r.never) return;
  const std::string key = std::to_string(port.number());
  // Written at the moment of the switch, not at the return: offBus hides the drive meanwhile, and
  // when it shows again inHidMode() already reads the new mode.
  modeFile(m).modify([&](nlohmann::json& j) {
    if (!j.is_object()) j = nlohmann::json::object();
    j[key] = true;
    return true;
  });
}

uint32_t hubRequest(Machine& m, const Hub& h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                    uint32_t& returned) {
  auto* o = static_cast<uint8_t*>(out);
  const auto* i = static_cast<const uint8_t*>(in);
  switch (code) {
    case kGetNodeInformation: {
      if (outLen < 76) return kErrorInsufficientBuffer;
      std::memset(o, 0, 76);
      putLe32(o, 0);  // UsbHub
      o[4] = 9;
      o[5] = 0x29;
      o[6] = static_cast<uint8_t>(h.portCount);
      returned = 76;
      return 0;
    }
    case kGetConnectionInformation: {
      if (inLen < kConnectionHeader || outLen < kConnectionHeader) return kErrorInsufficientBuffer;
      // Taken before the output is cleared, so a caller may pass one buffer for input and output.
      // Ports count from 1.
      const uint32_t number = le32(i);
      if (number == 0 || number > h.portCount) return kErrorInvalidParameter;
      std::memset(o, 0, outLen);
      putLe32(o, number);
      const Port* p = portOf(h, number);
      const auto dm = p ? portModel(m, *p) : std::nullopt;
      returned = kConnectionHeader;
      // An empty port is a success, not an error: the host gets the 35-byte header with the port
      // number and the status, and zeros in between.
      if (!dm || dm->status != 1) {
        putLe32(o + 31, dm ? dm->status : 0);
        return 0;
      }
      const auto dd = deviceDescriptor(*dm);
      std::memcpy(o + 4, dd.data(), dd.size());
      o[22] = 1;  // configuration value
      o[24] = dm->hub ? 1 : 0;
      putLe16(o + 25, static_cast<uint16_t>(number + 1));
      putLe32(o + 27, dm->openPipes);
      putLe32(o + 31, 1);
      // Only pipes that fit whole are listed, while the count above names them all: with two
      // pipes, 46 bytes of output hold one (35 + 11) and 57 hold both.
      for (uint32_t k = 0; k < dm->openPipes && returned + kPipeInfo <= outLen; ++k) {
        uint8_t* pipe = o + returned;
        const uint16_t packet = k == 1 ? dm->packetSize : 512;
        const uint8_t ep[] = {7,
                              5,
                              static_cast<uint8_t>(k % 2 == 0 ? 0x81 + k : 0x02 + k),
                              2,
                              static_cast<uint8_t>(packet & 0xFF),
                              static_cast<uint8_t>(packet >> 8),
                              0};
        std::memcpy(pipe, ep, sizeof ep);
        returned += kPipeInfo;
      }
      return 0;
    }
    case kGetConnectionName: {
      if (inLen < 4) return kErrorInsufficientBuffer;
      const uint32_t number = le32(i);
      if (number == 0 || number > h.portCount) return kErrorInvalidParameter;
      if (outLen < 10) return kErrorInsufficientBuffer;
      putLe32(o, number);
      const Port* p = portOf(h, number);
      // A port without a hub answers with an empty name: 10 bytes in total, of which the last two
      // are the closing zero.
      const uint32_t error = nameAnswer(p && p->hub ? p->hub->name : "", 8, out, outLen, returned);
      // Replaces the length word alone. The name and the returned count stay true, so a host that
      // trusts the word is led astray as the configuration asks.
      if (error == 0 && h.nameLength >= 0) putLe32(o + 4, static_cast<uint32_t>(h.nameLength));
      return error;
    }
    case kGetDescriptor: {
      if (inLen < kDescriptorHeader || outLen < kDescriptorHeader) return kErrorInsufficientBuffer;
      const uint32_t number = le32(i);
      if (number == 0 || number > h.portCount) return kErrorInvalidParameter;
      // The setup packet starts at byte 4, so value, language and length stand at bytes 6, 8 and
      // 10, low byte first.
      const uint16_t value = static_cast<uint16_t>(i[6] | i[7] << 8);
      const uint16_t language = static_cast<uint16_t>(i[8] | i[9] << 8);
      const uint16_t length = static_cast<uint16_t>(i[10] | i[11] << 8);
      const Port* p = portOf(h, number);
      const auto dm = p ? portModel(m, *p) : std::nullopt;
      if (!dm || dm->status != 1) return kErrorGenFailure;
      // The hub issues GET_DESCRIPTOR from the value, index and length alone.
      std::vector<uint8_t> desc;
      const uint8_t type = static_cast<uint8_t>(value >> 8);
      const uint8_t index = static_cast<uint8_t>(value & 0xFF);
      if (type == 1 && index == 0) {
        desc = deviceDescriptor(*dm);
      } else if (type == 2 && index == 0) {
        desc = configDescriptor(*dm);
      } else if (type == 3) {
        // Noted before the string is looked up, so a request that fails below still counts in the
        // sequence, or breaks it.
        if (dm->drive) noteStringRequest(m, *dm->drive, index, length);
        const auto it = dm->strings.find(index);
        // String 0 is the language list itself, so it is answered whatever language the host
        // names. The others exist in US English alone.
        if (it == dm->strings.end() || (index != 0 && language != kEnglishUs)) return kErrorGenFailure;
        desc = it->second;
      } else {
        return kErrorGenFailure;  // the device stalls
      }
      // The smallest of what was asked for, what fits and what there is: string 5 has 14 bytes, so
      // a request for 16 with enough room returns 12 + 14 = 26.
      const uint32_t n = std::min<uint32_t>({length, outLen - kDescriptorHeader, static_cast<uint32_t>(desc.size())});
      // The answer repeats the request in front of the descriptor. memmove, because both may be
      // the same buffer.
      std::memmove(o, i, kDescriptorHeader);
      std::memcpy(o + kDescriptorHeader, desc.data(), n);
      returned = kDescriptorHeader + n;
      return 0;
    }
    default:
      return kErrorInvalidFunction;
  }
}

}  // namespace

// ---- Public -----------------------------------------------------------------------------------

uint16_t vendorId(const Drive& d) {
  const nlohmann::json& u = section(d, "usb");
  // The "usb" section comes first, then the "sdk" section of an SDK device, then a fixed id. The
  // product id follows the same order.
  const uint32_t fallback = sdk::isDevice(d) ? jsonField(section(d, "sdk"), "vid", 0x3A91u) : 0x152Du;
  return static_cast<uint16_t>(jsonField(u, "vid", fallback));
}

uint16_t storageProductId(const Drive& d) {
  const nlohmann::json& u = section(d, "usb");
  const uint32_t fallback = sdk::isDevice(d) ? jsonField(section(d, "sdk"), "pid", 0x7020u) : 0x0583u;
  return static_cast<uint16_t>(jsonField(u, "pid", fallback));
}

uint16_t hidProductId(const Drive& d) {
  const uint16_t pid = storageProductId(d);
  // Without a "hidPid" the low 12 bits stay and the top digit becomes E: 7020h turns into E020h.
  return static_cast<uint16_t>(jsonField(section(d, "usb"), "hidPid", static_cast<uint32_t>((pid & 0x0FFF) | 0xE000)));
}

std::u16string serialString(const Drive& d) {
  const nlohmann::json& u = section(d, "usb");
  const std::string fallback =
      sdk::isDevice(d) ? jsonField(section(d, "sdk"), "serial", d.spec().serial) : d.spec().serial;
  return widen(jsonField(u, "serial", fallback));
}

bool inHidMode(Machine& m, const Drive& d) {
  const Drive& port = portDrive(m, d);
  nlohmann::json j;
  const std::string key = std::to_string(port.number());
  // A mode recorded by a switch wins over the configured starting mode. Without either, a device
  // that has a HID function starts in HID mode.
  if (modeFile(m).read(j) && j.is_object() && j.contains(key) && j[key].is_boolean()) return j[key].get<bool>();
  return jsonField(section(port, "usb"), "hidMode", hasHidFunction(port));
}

bool hidPresent(Machine& m, const Drive& d) {
  return d.present() && hasHidFunction(d) && inHidMode(m, d) && !offBus(m, d);
}

void powerCycle(Machine& m, uint32_t drive) {
  Drive* d = m.drive(drive);
  if (!d) return;
  const Drive& port = portDrive(m, *d);
  {
    std::lock_guard<std::mutex> lock(runtimeMutex);
    // Forgets the absence, also one without end, and a half-finished switch sequence.
    runtimes.erase(runtimeKey(m, port));
  }
  const std::string key = std::to_string(port.number());
  // Dropping the recorded mode puts the drive back into its configured starting mode.
  modeFile(m).modify([&](nlohmann::json& j) {
    if (!j.is_object() || !j.contains(key)) return false;
    j.erase(key);
    return true;
  });
}

namespace {

std::vector<Interface> listInterfaces(Machine& m, const Tree& t, InterfaceClass c, const char*& name) {
  std::vector<Interface> out;
  switch (c) {
    case InterfaceClass::HostController:
      name = kControllerClass;
      for (const Controller& hc : t.controllers) {
        Interface i;
        i.path = hc.path;
        i.instanceId = "PCI\\VEN_8086&DEV_A36D&SUBSYS_86941043&REV_10\\3&11583659&0&A0";
        out.push_back(i);
      }
      break;
    case InterfaceClass::Hid:
      name = kHidClass;
      for (uint32_t k = 0; k < t.otherHid; ++k) {
        Interface i;
        char path[160];
        std::snprintf(path, sizeof path, "\\\\?\\hid#vid_046d&pid_c52b&mi_00#7&%x&0&0000#%s", 0x1000 + k, kHidClass);
        i.path = path;
        i.instanceId = "HID\\VID_046D&PID_C52B&MI_00\\7&" + std::to_string(0x1000 + k) + "&0&0000";
        i.parentId = "USB\\VID_046D&PID_C52B&MI_00\\6&1&0&0000";
        out.push_back(i);
      }
      for (Drive* d : m.drives()) {
        // One HID interface per device, on its lowest LUN, whereas the disk and CD-ROM lists below
        // have an entry per LUN.
        if (!hidPresent(m, *d) || &portDrive(m, *d) != d) continue;
        Interface i;
        i.drive = static_cast<int>(d->number());
        char path[200];
        std::snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x&mi_01#8&%08x&0&0000#%s", vendorId(*d),
                      hidProductId(*d), d->number(), kHidClass);
        i.path = path;
        i.instanceId = "HID\\VID_" + hex4(vendorId(*d)) + "&PID_" + hex4(hidProductId(*d)) + "&MI_01\\8&" +
                       std::to_string(d->number()) + "&0&0000";
        i.parentId = "USB\\VID_" + hex4(vendorId(*d)) + "&PID_" + hex4(hidProductId(*d)) + "&MI_01\\7&1&0&0001";
        out.push_back(i);
      }
      break;
    case InterfaceClass::Disk:
    case InterfaceClass::Cdrom: {
      const bool cdrom = c == InterfaceClass::Cdrom;
      name = cdrom ? kCdromClass : kDiskClass;
      // Listed ahead of the machine's own drives, so a host cannot take the first USB disk for one
      // of them.
      if (!cdrom)
        for (uint32_t k = 0; k < t.otherDisks; ++k) out.push_back(otherDisk(k));
      for (Drive* d : m.drives()) {
        if (!d->present() || sdk::isCdromLun(*d) != cdrom) continue;
        // A drive that is not on USB has no switch state to ask about. It appears as a SCSI disk,
        // and not in the CD-ROM list.
        if (!isUsbDrive(*d)) {
          if (!cdrom) out.push_back(fixedDisk(*d));
          continue;
        }
        if (offBus(m, *d)) continue;
        out.push_back(storageInterface(m, *d));
      }
      break;
    }
  }
  return out;
}

}  // namespace

std::vector<Interface> interfaces(Machine& m, InterfaceClass c) {
  const char* name = "";
  std::vector<Interface> out = listInterfaces(m, treeOf(m), c, name);
  CommandRecord r;
  r.drive = UINT32_MAX;
  r.note = std::string("SetupAPI interfaces ") + name;
  // For this log record the length field holds the number of interfaces found.
  r.transferLength = static_cast<uint32_t>(out.size());
  m.log().add(r);
  return out;
}

NodeKind nodeAt(Machine& m, const std::string& path, uint32_t& error) {
  error = 0;
  const Tree t = treeOf(m);
  const Found f = find(m, t, path);
  // The kind is returned along with the error, so the caller can tell a node that refuses to open
  // from a path that leads nowhere.
  if (f.kind == NodeKind::HostController && f.controller->fail == "open") error = kErrorAccessDenied;
  if (f.kind == NodeKind::Hub && f.hub->unopenable) error = kErrorAccessDenied;
  return f.kind;
}

uint32_t nodeIoControl(Machine& m, const std::string& path, uint32_t code, const void* in, uint32_t inLen, void* out,
                       uint32_t outLen, uint32_t& returned) {
  returned = 0;
  const Tree t = treeOf(m);
  // The path is looked up again for each request, so a handle opened earlier stops working once
  // its device has left the bus.
  const Found f = find(m, t, path);
  auto* o = static_cast<uint8_t*>(out);
  // Stays in force for codes that the node found does not handle.
  uint32_t error = kErrorInvalidFunction;
  std::vector<uint8_t> setup;
  uint32_t port = 0, length = 0;
  int drive = -1;
  const auto* i = static_cast<const uint8_t*>(in);
  // Read here for the log and to find the drive behind the port. hubRequest() reads and checks the
  // number itself.
  if (inLen >= 4 && (code == kGetConnectionInformation || code == kGetDescriptor || code == kGetConnectionName))
    port = le32(i);
  if (code == kGetDescriptor && inLen >= kDescriptorHeader) {
    setup.assign(i + 4, i + 12);
    length = static_cast<uint32_t>(i[10] | i[11] << 8);
  }
  switch (f.kind) {
    case NodeKind::HostController:
      if (code == kGetDriverKeyName)
        error = f.controller->fail == "driverKey" ? kErrorGenFailure
                                                  : nameAnswer(f.controller->driverKey, 4, out, outLen, returned);
      else if (code == kGetNodeInformation)
        error = f.controller->fail == "rootHub" ? kErrorGenFailure
                                                : nameAnswer(f.controller->root->name, 4, out, outLen, returned);
      break;
    case NodeKind::Hub:
      if (const Port* p = portOf(*f.hub, port); p && p->drive >= 0) drive = p->drive;
      error = hubRequest(m, *f.hub, code, in, inLen, out, outLen, returned);
      break;
    case NodeKind::StorageInterface:
      if (code != kStorageGetDeviceNumber) break;
      if (outLen < 12) {
        error = kErrorInsufficientBuffer;
        break;
      }
      if (f.drive < 0) {
        // Device type, device number and partition, four bytes each. Type 7 is a disk and 2 a
        // CD-ROM, as in the Windows device types.
        putLe32(o, 7);
        putLe32(o + 4, f.diskNumber);
        putLe32(o + 8, 0);
      } else if (f.cdrom) {
        putLe32(o, 2);
        putLe32(o + 4, static_cast<uint32_t>(sdk::cdromNumber(m, static_cast<uint32_t>(f.drive))));
        // FFFFFFFFh marks a device that cannot be partitioned.
        putLe32(o + 8, UINT32_MAX);
      } else {
        putLe32(o, 7);
        putLe32(o + 4, static_cast<uint32_t>(f.drive));
        putLe32(o + 8, 0);  // the whole disk
      }
      returned = 12;
      error = 0;
      drive = f.drive;
      break;
    case NodeKind::None:
      // Returns ahead of record(), so requests to a vanished node do not appear in the command
      // log.
      return 1167;  // ERROR_DEVICE_NOT_CONNECTED: the node went away under an open handle
  }
  // A failed request reports no bytes, even if a handler had already set a count.
  if (error) returned = 0;
  record(m, code, stripDevicePrefix(path), port, setup, length, drive, error, returned);
  return error;
}

}  // namespace sim::usb
