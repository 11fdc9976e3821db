/*
 * Builds, edits, prints and stores a Windows boot configuration, held in memory as a registry hive
 * tree. Each boot object sits under Objects by its braced guid, with its type under Description
 * and its settings under Elements, keyed by hexadecimal id. newStore and addLoader fill such a
 * tree, and enumerate turns one into text. The system store functions first find the EFI partition
 * on the drive of C:, then carry the hive file between that volume and a temporary host file,
 * where it is read or written.
 */
#include "sim/Bcd.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "sim/Machine.h"
#include "sim/PartitionTable.h"
#include "sim/VolumeFiles.h"

namespace sim::bcd {

namespace {

constexpr uint32_t kRegSz = 1, kRegBinary = 3;
constexpr uint32_t kPartitionDevice = 6;
constexpr const char* kEspType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kStorePath = "EFI\\Microsoft\\Boot\\BCD";

std::string lowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Gives guids one spelling, lower case in braces, so that they can be compared as plain strings:
// "AB" and "{ab}" both become "{ab}". Empty stays empty and so still means no guid.
std::string braced(const std::string& guid) {
  if (guid.empty()) return guid;
  return lowerText(guid.front() == '{' ? guid : "{" + guid + "}");
}

// Eight lower-case hex digits with leading zeros; enumerate parses the key name back with base 16.
std::string elementName(uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", id);
  return buf;
}

// Always eight bytes, lowest first: 30 becomes 1E followed by seven zero bytes.
std::vector<uint8_t> integer(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

HiveKey& object(HiveKey& store, const std::string& guid, uint32_t type) {
  HiveKey& o = store.at("Objects\\" + guid);
  o.at("Description").setDword("Type", type);
  o.at("Elements");
  return o;
}

void element(HiveKey& obj, uint32_t id, uint32_t type, std::vector<uint8_t> data) {
  obj.at("Elements\\" + elementName(id)).set("Element", type, std::move(data));
}

void text(HiveKey& obj, uint32_t id, const std::string& t) {
  element(obj, id, kRegSz, hiveText(t));
}

void guidList(HiveKey& obj, uint32_t id, const std::vector<std::string>& list) {
  obj.at("Elements\\" + elementName(id)).setTexts("Element", list);
}

void bootManager(HiveKey& store, const std::string& efiVolume) {
  HiveKey& m = object(store, kBootManager, kTypeBootManager);
  element(m, kDevice, kRegBinary, partitionDevice(efiVolume));
  text(m, kPath, "\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
  text(m, kDescription, "Windows Boot Manager");
  text(m, kLocale, "en-US");
  guidList(m, kInherit, {kGlobalSettings});
  guidList(m, kToolsDisplayOrder, {kMemoryDiagnostic});
  element(m, kTimeout, kRegBinary, integer(30));
  HiveKey& g = object(store, kGlobalSettings, 0x20100000);
  text(g, kLocale, "en-US");
  HiveKey& l = object(store, kLoaderSettings, 0x20200003);
  guidList(l, kInherit, {kGlobalSettings});
  HiveKey& d = object(store, kMemoryDiagnostic, 0x10200005);
  element(d, kDevice, kRegBinary, partitionDevice(efiVolume));
  text(d, kPath, "\\EFI\\Microsoft\\Boot\\memtest.efi");
  text(d, kDescription, "Windows Memory Diagnostic");
}

// A missing key and a missing value both give empty data, which callers can pass straight on:
// deviceVolume, for one, answers it with an empty guid.
std::vector<uint8_t> elementData(const HiveKey& obj, uint32_t id) {
  const HiveKey* e = obj.find("Elements\\" + elementName(id));
  const HiveValue* v = e ? e->value("Element") : nullptr;
  return v ? v->data : std::vector<uint8_t>{};
}

uint32_t objectType(const HiveKey& obj) {
  const HiveKey* d = obj.find("Description");
  const HiveValue* t = d ? d->value("Type") : nullptr;
  if (!t || t->data.size() < 4) return 0;
  // Lowest byte first, so 05 00 20 10 reads as 0x10200005. The top byte is cast before its shift
  // because a set high bit would not fit a signed int.
  return t->data[0] | t->data[1] << 8 | t->data[2] << 16 | static_cast<uint32_t>(t->data[3]) << 24;
}

// {default} is used only when no current loader is known. Once there is one, a default loader that
// is not the current one is shown by its guid.
std::string alias(const std::string& guid, const std::string& currentGuid, const std::string& defaultGuid) {
  const std::string g = braced(guid);
  if (g == kBootManager) return "{bootmgr}";
  if (g == kGlobalSettings) return "{globalsettings}";
  if (g == kLoaderSettings) return "{bootloadersettings}";
  if (g == kMemoryDiagnostic) return "{memdiag}";
  if (!currentGuid.empty() && g == currentGuid) return "{current}";
  if (currentGuid.empty() && !defaultGuid.empty() && g == defaultGuid) return "{default}";
  return g;
}

// A volume with a letter prints as "partition=C:", one without prints its device name. Data that
// names no volume, or one the machine no longer lists, prints as "unknown".
std::string deviceText(Machine& m, const std::vector<uint8_t>& data) {
  const std::string guid = deviceVolume(data);
  if (guid.empty()) return "unknown";
  for (const auto& v : listVolumes(m)) {
    if (braced(v.guid) != guid) continue;
    if (const char l = v.letter()) return std::string("partition=") + l + ":";
    return "partition=" + volumeDeviceName(m, v.guid);
  }
  return "unknown";
}

}  // namespace

// Lays out 56 bytes: the kind at 16, a length at 24 and the volume's guid at 32 to 47. The length
// of 32 covers offset 24 to the end (56 - 24). deviceVolume reads the same offsets, so the two
// must change together.
std::vector<uint8_t> partitionDevice(const std::string& volumeGuid) {
  std::vector<uint8_t> out(56, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(16, kPartitionDevice);
  put32(24, 32);  // length of what follows the header
  std::array<uint8_t, 16> g{};
  std::string text = volumeGuid;
  text.erase(std::remove(text.begin(), text.end(), '{'), text.end());
  text.erase(std::remove(text.begin(), text.end(), '}'), text.end());
  // A guid that is empty or does not parse leaves these bytes zero, which deviceVolume reports as
  // no volume.
  if (!text.empty() && parseGuid(text, g)) std::copy(g.begin(), g.end(), out.begin() + 32);
  return out;
}

std::string deviceVolume(const std::vector<uint8_t>& data) {
  // The guid ends at byte 48, so shorter data cannot hold one; the padding after it is not
  // required.
  if (data.size() < 48) return {};
  const uint32_t kind = data[16] | data[17] << 8 | data[18] << 16 | static_cast<uint32_t>(data[19]) << 24;
  if (kind != kPartitionDevice) return {};
  std::array<uint8_t, 16> g{};
  std::copy(data.begin() + 32, data.begin() + 48, g.begin());
  if (std::all_of(g.begin(), g.end(), [](uint8_t b) { return b == 0; })) return {};
  return braced(formatGuid(g));
}

// The fresh store has no boot manager yet, so addLoader creates that along with the loader.
HiveKey newStore(const std::string& efiVolumeGuid, const std::string& windowsVolumeGuid,
                 const std::string& loaderGuid) {
  HiveKey store;
  store.name = "NewStoreRoot";
  HiveKey& d = store.at("Description");
  d.setText("KeyName", "BCD00000000");
  d.setDword("System", 1);
  d.setDword("TreatAsSystem", 1);
  addLoader(store, efiVolumeGuid, windowsVolumeGuid, loaderGuid);
  return store;
}

void addLoader(HiveKey& store, const std::string& efiVolumeGuid, const std::string& windowsVolumeGuid,
               const std::string& loaderGuid) {
  // The EFI volume matters only here: a boot manager that already exists keeps its device and
  // other settings.
  if (!hasBootManager(store)) bootManager(store, braced(efiVolumeGuid));
  const std::string loader = braced(loaderGuid);
  // A loader of the same Windows volume is replaced, as bcdboot does for a repaired installation.
  if (HiveKey* objects = &store.at("Objects")) {
    // Matched by the volume the loader starts, not by its guid, so a repair under a new guid does
    // not leave two entries for one Windows.
    objects->keys.erase(std::remove_if(objects->keys.begin(), objects->keys.end(),
                                       [&](const HiveKey& o) {
                                         return objectType(o) == kTypeOsLoader &&
                                                deviceVolume(elementData(o, kOsDevice)) == braced(windowsVolumeGuid);
                                       }),
                        objects->keys.end());
  }
  HiveKey& l = object(store, loader, kTypeOsLoader);
  element(l, kDevice, kRegBinary, partitionDevice(windowsVolumeGuid));
  text(l, kPath, "\\Windows\\system32\\winload.efi");
  text(l, kDescription, "Windows 10");
  text(l, kLocale, "en-US");
  guidList(l, kInherit, {kLoaderSettings});
  element(l, kOsDevice, kRegBinary, partitionDevice(windowsVolumeGuid));
  text(l, kSystemRoot, "\\Windows");
  element(l, kNx, kRegBinary, integer(0));
  element(l, kBootMenuPolicy, kRegBinary, integer(1));

  HiveKey& mgr = store.at(std::string("Objects\\") + kBootManager);
  // The loader added last becomes the default and also goes first in the display order.
  text(mgr, kDefault, loader);
  // Earlier entries follow in their old order, without the new loader itself and without guids
  // whose object is gone. If {a} was just replaced by {c}, an order of {a}, {b} becomes {c}, {b}.
  // This has to run after the removal above, or the replaced loader would still be found.
  std::vector<std::string> order = {loader};
  const HiveKey* e = mgr.find("Elements\\" + elementName(kDisplayOrder));
  if (const HiveValue* v = e ? e->value("Element") : nullptr)
    for (const auto& g : hiveTextsOf(v->data))
      if (braced(g) != loader && store.find("Objects\\" + braced(g))) order.push_back(braced(g));
  guidList(mgr, kDisplayOrder, order);
}

bool hasBootManager(const HiveKey& store) {
  const HiveKey* o = store.find(std::string("Objects\\") + kBootManager);
  return o && objectType(*o) == kTypeBootManager;
}

// Takes out the boot manager object alone and leaves the loaders. A later addLoader then builds a
// new one, whose display order starts with just the loader being added.
void removeBootManager(HiveKey& store) {
  // Uses find, not at, so that a store without Objects is left unchanged. The cast is valid
  // because the store itself is not const.
  HiveKey* objects = const_cast<HiveKey*>(store.find("Objects"));
  if (!objects) return;
  objects->keys.erase(std::remove_if(objects->keys.begin(), objects->keys.end(),
                                     [](const HiveKey& o) { return braced(o.name) == kBootManager; }),
                      objects->keys.end());
}

// Prints the boot manager first, then the loaders in its display order, then the remaining loaders
// as they come in the tree. An empty currentVolume means no loader is shown as {current}.
std::string enumerate(Machine& m, const HiveKey& store, const std::string& currentVolume) {
  const HiveKey* objects = store.find("Objects");
  if (!objects) return "\n";
  std::string defaultGuid, currentGuid;
  std::vector<std::string> order;
  const HiveKey* mgr = store.find(std::string("Objects\\") + kBootManager);
  if (mgr) {
    defaultGuid = braced(hiveTextOf(elementData(*mgr, kDefault)));
    for (const auto& g : hiveTextsOf(elementData(*mgr, kDisplayOrder))) order.push_back(braced(g));
  }
  for (const auto& o : objects->keys) {
    if (objectType(o) != kTypeOsLoader) continue;
    // Loaders the display order leaves out are added at the end, so they are printed as well.
    if (std::find(order.begin(), order.end(), braced(o.name)) == order.end()) order.push_back(braced(o.name));
    if (!currentVolume.empty() && deviceVolume(elementData(o, kOsDevice)) == braced(currentVolume))
      currentGuid = braced(o.name);
  }

  auto line = [](const std::string& name, const std::string& value) {
    std::string l = name;
    // Values start at column 24, and a longer name still gets one space: "toolsdisplayorder" has
    // 17 letters and is followed by 7 spaces.
    l.resize(std::max<size_t>(24, name.size() + 1), ' ');
    return l + value + "\n";
  };
  auto section = [&](const HiveKey& o, const char* title, bool manager) {
    std::string out = std::string("\n") + title + "\n" + std::string(std::string(title).size(), '-') + "\n";
    out += line("identifier", alias(o.name, currentGuid, defaultGuid));
    const HiveKey* elements = o.find("Elements");
    std::vector<std::pair<uint32_t, const HiveValue*>> list;
    if (elements)
      for (const auto& e : elements->keys) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(e.name.c_str(), &end, 16);
        // Keeps keys whose whole name is a hex number and that hold an Element value. The test for
        // an empty name is needed because strtoul also stops at the terminator there.
        if (const HiveValue* v = e.value("Element"); v && end && *end == '\0' && !e.name.empty())
          list.push_back({static_cast<uint32_t>(id), v});
      }
    // Sorting by id makes the order of lines independent of the order of keys in the hive.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, v] : list) {
      auto guidOf = [&](const std::string& g) { return alias(g, currentGuid, defaultGuid); };
      switch (id) {
        case kDevice:
          out += line("device", deviceText(m, v->data));
          break;
        case kOsDevice:
          out += line("osdevice", deviceText(m, v->data));
          break;
        case kPath:
          out += line("path", hiveTextOf(v->data));
          break;
        case kDescription:
          out += line("description", hiveTextOf(v->data));
          break;
        case kLocale:
          out += line("locale", hiveTextOf(v->data));
          break;
        case kSystemRoot:
          out += line("systemroot", hiveTextOf(v->data));
          break;
        case kInherit:
        case kDisplayOrder:
        case kToolsDisplayOrder: {
          const char* name = id == kInherit ? "inherit" : id == kDisplayOrder ? "displayorder" : "toolsdisplayorder";
          const auto guids = hiveTextsOf(v->data);
          // The name stands on the first guid's line only; later ones get a blank name and line up
          // beneath it. An empty list prints nothing.
          for (size_t i = 0; i < guids.size(); ++i) out += line(i ? "" : name, guidOf(guids[i]));
          break;
        }
        case kDefault:
          // One element id has two meanings, told apart by the kind of object it is in.
          out += line(manager ? "default" : "resumeobject", guidOf(hiveTextOf(v->data)));
          break;
        case kTimeout: {
          uint64_t t = 0;
          // Takes at most eight bytes, highest first, to undo integer(): 1E 00 00 00 00 00 00 00
          // gives 30. Empty data gives 0.
          for (size_t i = std::min<size_t>(8, v->data.size()); i-- > 0;) t = t << 8 | v->data[i];
          out += line("timeout", std::to_string(t));
          break;
        }
        case kNx:
          out += line("nx", !v->data.empty() && v->data[0] == 1 ? "OptOut" : "OptIn");
          break;
        case kBootMenuPolicy:
          out += line("bootmenupolicy", !v->data.empty() && v->data[0] == 0 ? "Legacy" : "Standard");
          break;
        default:
          break;
      }
    }
    return out;
  };

  std::string out;
  if (mgr && objectType(*mgr) == kTypeBootManager) out += section(*mgr, "Windows Boot Manager", true);
  // Display order entries with no object, or with one that is not a loader, are passed over.
  for (const auto& g : order)
    if (const HiveKey* o = objects->find(g); o && objectType(*o) == kTypeOsLoader)
      out += section(*o, "Windows Boot Loader", false);
  return out.empty() ? "\n" : out;
}

// Looks on the drive that holds the first extent of C:. A volume qualifies if it has a single
// extent that starts exactly where a partition of the EFI type starts; sector 2048, for example,
// must match byte offset 1048576. No C: or no such partition gives nullopt.
std::optional<Volume> systemEfiVolume(Machine& m) {
  const auto c = findVolumeByLetter(m, 'C');
  if (!c || c->extents.empty()) return std::nullopt;
  const uint32_t drive = c->extents.front().drive;
  for (const auto& v : listVolumes(m)) {
    if (v.extents.size() != 1 || v.extents.front().drive != drive) continue;
    const auto extents = imageExtents(m, v);
    if (extents.empty()) continue;
    PartitionTable table;
    if (!readPartitionTable(extents.front().image, table)) continue;
    for (const auto& p : table.partitions)
      if (p.startSector * 512 == v.extents.front().offset && p.typeGuid == kEspType) return v;
  }
  return std::nullopt;
}

namespace {

// The process id keeps processes that share the state directory apart, and the atomic counter does
// so for threads and repeated calls within one.
std::filesystem::path tempFile(const Machine& m, const char* what) {
  static std::atomic<unsigned> counter{0};
  return m.stateDir() / (std::string(".") + what + "." + std::to_string(::getpid()) + "." + std::to_string(++counter));
}

}  // namespace

bool exportSystemStore(Machine& m, const std::filesystem::path& hostFile, std::string* error) {
  const auto esp = systemEfiVolume(m);
  if (!esp) {
    if (error) *error = "no EFI system partition on the system drive";
    return false;
  }
  return copyFileFromVolume(imageExtents(m, *esp), kStorePath, hostFile, error);
}

bool importSystemStore(Machine& m, const std::filesystem::path& hostFile, std::string* error) {
  const auto esp = systemEfiVolume(m);
  if (!esp) {
    if (error) *error = "no EFI system partition on the system drive";
    return false;
  }
  return copyFileToVolume(imageExtents(m, *esp), kStorePath, hostFile, error);
}

bool readSystemStore(Machine& m, HiveKey& store, std::string* error) {
  const auto file = tempFile(m, "bcd");
  // The hive is read only if the export worked; the temporary file is removed either way.
  const bool ok = exportSystemStore(m, file, error) && readHive(file, store, error);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return ok;
}

bool writeSystemStore(Machine& m, const HiveKey& store, std::string* error) {
  const auto file = tempFile(m, "bcd");
  // A failed export is no error, since the volume may have no store yet. Its message goes here so
  // that the caller sees only errors from the writing.
  std::string ignored;
  exportSystemStore(m, file, &ignored);  // an existing store is changed in place
  // The import runs only after the hive was written, so a failed write leaves the store on the
  // volume as it was.
  const bool ok = writeHive(file, store, error) && importSystemStore(m, file, error);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return ok;
}

// Needs C:, an EFI partition and winload.efi in the Windows folder. Without one of them it returns
// false and leaves error unset.
bool installSystemStore(Machine& m, std::string* error) {
  const auto c = findVolumeByLetter(m, 'C');
  const auto esp = systemEfiVolume(m);
  std::error_code ec;
  if (!c || !esp || !std::filesystem::exists(m.letterFolder('C') / "Windows" / "System32" / "winload.efi", ec))
    return false;
  return writeSystemStore(m, newStore(esp->guid, c->guid, newGuid()), error);
}

std::string newGuid() {
  static std::mutex mutex;
  // The generator is shared by all callers, and drawing from it changes its state.
  std::lock_guard<std::mutex> lock(mutex);
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  std::array<uint8_t, 16> g{};
  for (auto& b : g) b = static_cast<uint8_t>(random());
  // The third group is held low byte first, so its leading digit is in byte 7, not 6: AB becomes
  // 4B.
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4, in the in-memory order
  // Sets the top two bits to 10, the standard variant: FF becomes BF.
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return braced(formatGuid(g));
}

}  // namespace sim::bcd
