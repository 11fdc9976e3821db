// The SDK device's controller: its pages built from the drive's "sdk" section (sim/SdkDevice.h),
// the page read 06 05, the page write 06 06 01, the login-counter block 06 06 00, the INQUIRY
// with the controller's firmware tag, the standard commands of its LUNs (512-byte blocks, 2048 on
// a CD-ROM LUN), the per-LUN write protection and the answers a test scripts.
//
// Write protection of a LUN: "writeProtect" in the LUN's own section lasts (06 31 lun on);
// "writeProtectUntil" holds the LUN's count of absences when 06 31 lun 01 01 protected it, so it
// lapses at the next power cycle; 06 3F lun clears both. A W35 drive's 06 31 00 on protects every
// LUN of the device ("w35Protect", status byte 6). MODE SENSE's header bit 7 of byte 3, RD byte 11
// (bit 4 + k for the LUN numbered k, 0 to 3) and a write ending in DATA PROTECT show it.
#include "sdk/SdkDevice.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "sim/DeviceLocks.h"
#include "sim/DescriptionHold.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/MakerController.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/SdkDevice.h"
#include "sim/StateFile.h"

namespace sim::transport {

namespace {

constexpr size_t kPageBytes = 528;
constexpr size_t kWritePageBytes = 512;
constexpr size_t kStringPageBytes = 6144;
constexpr size_t kWePageBytes = 8192;
constexpr uint8_t kVendorCommand = 0x06;
constexpr uint8_t kReadPage = 0x05;
constexpr uint8_t kWritePage = 0x06;
constexpr uint8_t kClearSectors = 0x86;
constexpr uint8_t kVendorSectorOp = 0xFF;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRezeroUnit = 0x01;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kSynchronizeCache = 0x35;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kServiceIn16 = 0x9E;
constexpr uint8_t kReadCapacity16 = 0x10;  // service action of 9Eh
constexpr uint8_t kNotReady = 0x02;
constexpr uint8_t kMediumError = 0x03;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kDataProtect = 0x07;

// The keys that belong to one LUN; every other key of the section is the controller's.
const char* const kLunKeys[] = {"lun",     "cdrom",  "noMedium",     "writeProtect", "writeProtectUntil",
                                "answers", "secure", "mediaChanges", "absent"};

// Sections of several drives (the LUNs of one device) are read and written together.
std::mutex& sectionMutex() {
  static std::mutex m;
  return m;
}

// The sense of the last command of each LUN that ended in CHECK CONDITION, for REQUEST SENSE.
std::mutex senseMutex;
std::map<const Drive*, std::vector<uint8_t>> lastSense;

const nlohmann::json* sectionOf(const Drive& d) {
  const auto it = d.spec().sections.find("sdk");
  return it == d.spec().sections.end() || !it->is_object() ? nullptr : &*it;
}

// The device's LUNs are looked at from each other's requests and from the volume list, while
// each LUN's own requests may be rewriting its section: a field is read under the drive's lock
// for its description. Empty when the section or the field of that type is missing.
template <class T, bool (nlohmann::json::*isType)() const noexcept>
std::optional<T> sectionField(const Drive& d, const char* key) {
  std::optional<T> value;
  d.readSection("sdk", [&](const nlohmann::json* s) {
    if (s && s->is_object() && s->contains(key) && ((*s)[key].*isType)()) value = (*s)[key].get<T>();
  });
  return value;
}

std::string deviceName(const Drive& d) {
  return sectionField<std::string, &nlohmann::json::is_string>(d, "device")
      .value_or("drive " + std::to_string(d.number()));  // a device of one LUN
}

uint32_t lunOf(const Drive& d) {
  return sectionField<uint32_t, &nlohmann::json::is_number_unsigned>(d, "lun").value_or(0);
}

// The LUN whose section holds the controller's fields and state: the lowest of the device.
Drive& controllerDrive(Drive& d) {
  const std::string name = deviceName(d);
  Drive* best = &d;
  for (Drive* o : d.machine().drives()) {
    if (o == &d || !sdk::isDevice(*o) || deviceName(*o) != name) continue;
    if (std::make_pair(lunOf(*o), o->number()) < std::make_pair(lunOf(*best), best->number())) best = o;
  }
  return *best;
}

// The section as the device holds it now: another process (a stand-in program) may have
// changed it in machine.json since this process read it. The reference holds until the section
// is next edited; the caller holds sectionMutex(), under which the device's sections change.
const nlohmann::json& sectionNow(Drive& d) {
  static const nlohmann::json& none = *new nlohmann::json;
  const auto& sections = static_cast<const Drive&>(d).spec().sections;
  // A held description: no other process uses the machine, and the file is older than this view.
  if (descriptionHeld(d.machine()) && sections.contains("sdk")) return sections["sdk"];
  // Read again only when the file changed since this process last read it for this drive.
  // Requests of different drives run at once, each under its own drive's lock only.
  static std::mutex seenMutex;
  static std::map<const Drive*, std::pair<int64_t, int64_t>> seen;  // modified (ns), size (bytes)
  // Both of the file's marks from one look-up: one comes at every command of the device.
  struct stat st {};
  const bool stamped = ::stat((d.machine().stateDir() / "machine.json").c_str(), &st) == 0;
  const auto stamp = std::make_pair(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                    int64_t(st.st_size));
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    const auto it = seen.find(&d);
    if (stamped && it != seen.end() && it->second == stamp && sections.contains("sdk")) return sections["sdk"];
    if (stamped) seen[&d] = stamp;
  }
  nlohmann::json j;
  if (StateFile(d.machine().stateDir() / "machine.json").read(j) && j.is_object() && j.contains("drives") &&
      j["drives"].is_array()) {
    for (const auto& e : j["drives"]) {
      if (!e.is_object() || !e.contains("number") || e["number"] != d.number()) continue;
      if (e.contains("sections") && e["sections"].is_object() && e["sections"].contains("sdk") &&
          e["sections"]["sdk"].is_object())
        d.editSection("sdk", [&](nlohmann::json& sdk) { sdk = e["sections"]["sdk"]; });
      break;
    }
  }
  return sections.contains("sdk") ? sections["sdk"] : none;
}

nlohmann::json currentSection(Drive& d) {
  return sectionNow(d);
}

// The controller's section with this LUN's own keys, built from the two sections as they are.
nlohmann::json mergedSection(const nlohmann::json& controller, const nlohmann::json& own) {
  nlohmann::json s = controller;
  for (const char* key : kLunKeys) {
    s.erase(key);
    if (own.contains(key)) s[key] = own[key];
  }
  return s;
}

// The controller's section with this LUN's own keys. Every command reads it, and a section may
// carry large scripted pages: the view is built again only when either section differs from the
// ones it was built from, and shared, unchanged, by the requests that read it.
std::shared_ptr<const nlohmann::json> lunView(Drive& d) {
  // The view of a LUN that is its own controller is its section as it was: kept once.
  struct Built {
    bool ownController = false;
    nlohmann::json own, controller;  // of another controller only
    std::shared_ptr<const nlohmann::json> view;
  };
  // By drive; a drive of an ended machine whose address comes again finds sections that differ,
  // or the same sections, whose view is the same. A few dozen drives at most are kept. Never
  // destroyed: a thread still running at exit may ask.
  static auto& built = *new std::map<const Drive*, Built>;
  constexpr size_t kMostKept = 64;
  std::lock_guard<std::mutex> lock(sectionMutex());
  Drive& c = controllerDrive(d);
  const nlohmann::json& own = sectionNow(d);
  const bool ownController = &c == &d;
  const nlohmann::json& controller = ownController ? own : sectionNow(c);
  auto it = built.find(&d);
  if (it != built.end() && it->second.ownController == ownController &&
      (ownController ? sdkdev::sameJson(*it->second.view, own)
                     : sdkdev::sameJson(it->second.own, own) && sdkdev::sameJson(it->second.controller, controller)))
    return it->second.view;
  Built b;
  b.view = std::make_shared<const nlohmann::json>(ownController ? own : mergedSection(controller, own));
  b.ownController = ownController;
  if (!ownController) {
    b.own = own;
    b.controller = controller;
  }
  if (it != built.end()) {
    it->second = std::move(b);
    return it->second.view;
  }
  if (built.size() >= kMostKept) built.clear();
  return built.emplace(&d, std::move(b)).first->second.view;
}

nlohmann::json lunSection(Drive& d) {
  return *lunView(d);
}

// Keeps a key in the LUN's own section (machine.json); a null value removes it.
void storeLunKey(Drive& lun, const std::string& key, const nlohmann::json& value) {
  std::unique_lock<std::mutex> lock(sectionMutex());
  lun.editSection("sdk", [&](nlohmann::json& own) {
    if (value.is_null())
      own.erase(key);
    else
      own[key] = value;
  });
  lock.unlock();
  lun.machine().save(lun);
}

std::string familyOf(const nlohmann::json& s);

// The LUN refuses writes: lasting, temporary (until the LUN next leaves) or, on a W35 drive, the
// device's own switch.
bool lunProtected(const Drive& d, const nlohmann::json& s) {
  if (jsonField(s, "writeProtect", false)) return true;
  if (s.contains("writeProtectUntil") && s["writeProtectUntil"].is_number_unsigned() &&
      s["writeProtectUntil"].get<uint64_t>() == d.absences())
    return true;
  return familyOf(s) == "w35" && jsonField(s, "w35Protect", 0u) != 0;
}

void fail(ScsiExchange& x, uint8_t key, uint8_t asc) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  x.status = kScsiStatusCheckCondition;
  x.sense = std::move(s);
  x.transferred = 0;
}

void reply(ScsiExchange& x, const std::vector<uint8_t>& bytes) {
  const size_t n = std::min(bytes.size(), x.data.size());
  if (n) std::memcpy(x.data.data(), bytes.data(), n);
  x.transferred = static_cast<uint32_t>(n);
}

std::string familyOf(const nlohmann::json& s) {
  return jsonField(s, "family", std::string("older"));
}

uint32_t defaultControllerCode(const std::string& family) {
  return family == "w35" ? 0x7871 : family == "w62" ? 0x9452 : 0x9383;
}

void putLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putLe32(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putPadded(uint8_t* p, size_t width, const std::string& text, uint8_t pad) {
  for (size_t i = 0; i < width; ++i) p[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : pad;
}

// A USB string descriptor's place in the page: length 2n + 2, type 3, n bytes of text.
void putDescriptor(uint8_t* p, const std::string& text, size_t maxChars) {
  const size_t n = std::min(text.size(), maxChars);
  p[0] = static_cast<uint8_t>(2 * n + 2);
  p[1] = 0x03;
  std::memcpy(p + 2, text.data(), n);
}

// The serial descriptor: characters 0-11 in the even bytes from 98, 12-23 in the odd ones,
// 24-49 one byte each from 122.
void putSerial(uint8_t* page, const std::string& serial) {
  const size_t n = std::min<size_t>(serial.size(), 50);
  page[96] = static_cast<uint8_t>(2 * n + 2);
  page[97] = 0x03;
  for (size_t k = 0; k < n; ++k) {
    const uint8_t c = static_cast<uint8_t>(serial[k]);
    if (k < 12)
      page[98 + 2 * k] = c;
    else if (k < 24)
      page[99 + 2 * (k - 12)] = c;
    else
      page[98 + k] = c;
  }
}

// "01.02.0A.B": three hexadecimal bytes and the suffix character.
bool parseFirmware(const std::string& text, uint8_t bytes[3], uint8_t& suffix) {
  unsigned a = 0, b = 0, c = 0;
  char s = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%2x.%2x.%2x.%c%n", &a, &b, &c, &s, &used) != 4 ||
      static_cast<size_t>(used) != text.size())
    return false;
  bytes[0] = static_cast<uint8_t>(a);
  bytes[1] = static_cast<uint8_t>(b);
  bytes[2] = static_cast<uint8_t>(c);
  suffix = static_cast<uint8_t>(s);
  return true;
}

// Hexadecimal digits, spaces between bytes allowed; throws on anything else.
std::vector<uint8_t> fromHex(const std::string& hex) {
  // One pass by table, as large pages are read at every command that answers with them: a digit's
  // value, 16 for the space between bytes, 17 for anything else.
  static const auto values = [] {
    std::array<uint8_t, 256> t{};
    t.fill(17);
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) t['a' + i] = t['A' + i] = static_cast<uint8_t>(10 + i);
    t[' '] = 16;
    return t;
  }();
  std::vector<uint8_t> out;
  // Pages are written without spaces: two digits a byte, straight into the bytes, until a space
  // or anything else; the rest goes by the digit.
  size_t at = 0;
  if (hex.size() % 2 == 0) {
    out.resize(hex.size() / 2);
    const auto* text = reinterpret_cast<const uint8_t*>(hex.data());
    size_t n = 0;
    for (; at < hex.size(); at += 2, ++n) {
      const uint8_t high = values[text[at]];
      const uint8_t low = values[text[at + 1]];
      if ((high | low) >= 16) break;
      out[n] = static_cast<uint8_t>(high << 4 | low);
    }
    out.resize(n);
  } else {
    out.reserve(hex.size() / 2);
  }
  int high = -1;
  bool bad = false;
  for (; at < hex.size(); ++at) {
    const uint8_t v = values[static_cast<uint8_t>(hex[at])];
    if (v == 16) continue;
    if (v == 17) {
      bad = true;
      break;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (bad || high >= 0) {
    std::string shown = hex;
    shown.erase(std::remove(shown.begin(), shown.end(), ' '), shown.end());
    throw std::runtime_error("not hexadecimal: " + shown);
  }
  return out;
}

std::string toHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0x0F];
  }
  return s;
}

void applyPatches(const nlohmann::json& s, const char* page, std::vector<uint8_t>& bytes) {
  if (!s.contains("patches") || !s["patches"].is_object() || !s["patches"].contains(page)) return;
  for (const auto& [offset, value] : s["patches"][page].items()) {
    const size_t at = std::stoul(offset);
    if (at < bytes.size() && value.is_number_unsigned()) bytes[at] = static_cast<uint8_t>(value.get<unsigned>());
  }
}

// The INFO page; `lun` >= 0 gives the default page as read through that LUN.
std::vector<uint8_t> infoPage(const Drive& d, const nlohmann::json& s, int lun) {
  std::vector<uint8_t> p(kPageBytes, 0);
  const DriveSpec& spec = d.spec();
  const std::string family = familyOf(s);
  putLe16(&p[8], jsonField(s, "vid", 0x3A91u));
  putLe16(&p[10], jsonField(s, "pid", 0x7020u));
  p[16] = 1;
  std::string manufacturer = jsonField(s, "manufacturer", spec.vendor);
  std::string productName = jsonField(s, "productName", spec.product);
  std::string serial = jsonField(s, "serial", spec.serial);
  sdkFamilyUsbStrings(s, manufacturer, productName, serial);
  putDescriptor(&p[44], manufacturer, 24);
  putDescriptor(&p[70], productName, 24);
  putSerial(p.data(), serial);
  uint8_t fw[3] = {0x01, 0x00, 0x00};
  uint8_t suffix = 'A';
  parseFirmware(jsonField(s, "firmware", std::string()), fw, suffix);
  std::memcpy(&p[148], fw, 3);
  const std::vector<unsigned> date = jsonField(s, "firmwareDate", std::vector<unsigned>{24, 6, 18});
  for (size_t i = 0; i < 3 && i < date.size(); ++i) p[151 + i] = static_cast<uint8_t>(date[i]);
  putBe16(&p[154], jsonField(s, "firmwareCode", 0xFF02u));
  putPadded(&p[156], 16, spec.product, ' ');
  p[172] = static_cast<uint8_t>(jsonField(s, "mode", 3u));
  p[173] = 1;
  putPadded(&p[176], 8, spec.vendor, ' ');
  putPadded(&p[184], 4, spec.revision, ' ');
  putLe16(&p[204], jsonField(s, "vid", 0x3A91u));
  p[245] = static_cast<uint8_t>(jsonField(s, "linkCode", 0x20u));
  putBe16(&p[382], jsonField(s, "controllerCode", defaultControllerCode(family)));
  p[396] = static_cast<uint8_t>(jsonField(s, "geometry", 0x21u));
  p[397] = jsonField(s, "layoutVariant", 0u) ? 11 : 0;
  p[500] = suffix;
  if (family == "w35") {
    p[496] = 0x17;
    putLe16(&p[497], jsonField(s, "publicUnits", 0u));
  }
  // The factory's page (the section's patches); what the host wrote last stands in for its first
  // 512 bytes, but the firmware version is the firmware's own (an update rewrites it).
  if (lun < 0) {
    nandIntoPage(s, "INFO", p);
    applyPatches(s, "INFO", p);
  }
  if (const std::string written = jsonField(s, "infoPage", std::string()); written.size() == 2 * kWritePageBytes) {
    const std::vector<uint8_t> w = fromHex(written);
    std::memcpy(p.data(), w.data(), kWritePageBytes);
    if (s.contains("firmware")) {
      std::memcpy(&p[148], fw, 3);
      p[500] = suffix;
    }
  }
  if (lun >= 0) {
    p[174] = static_cast<uint8_t>(jsonField(s, "loginCounter", 0u));
    olderHintIntoPage(s, p, 213);
    p[385] = static_cast<uint8_t>(lun);
    nandIntoPage(s, "DEFAULT", p);
    applyPatches(s, "DEFAULT", p);
  }
  return p;
}

Drive* lunNumbered(Drive& d, uint32_t lun);

std::vector<uint8_t> rdPage(Drive& d, const nlohmann::json& s) {
  std::vector<uint8_t> p(kPageBytes, 0);
  const nlohmann::json rd = jsonField(s, "rd", nlohmann::json::object());
  const uint32_t layout = jsonField(rd, "layout", 0xA5u);
  const uint32_t unit = jsonField(rd, "unitSize", 2048u);
  p[0] = static_cast<uint8_t>(layout);
  p[1] = 1;
  if (layout == 0xA5) {
    putLe16(&p[4], unit);
    p[16] = 'S';
    p[17] = 'W';
    p[18] = 2;
  } else {
    putLe32(&p[276], jsonField(rd, "blockCount", static_cast<uint32_t>(d.image().size() / 512 / unit)));
    putLe32(&p[283], unit);
  }
  p[261] = static_cast<uint8_t>(jsonField(rd, "b261", 100u));
  p[302] = static_cast<uint8_t>(jsonField(rd, "b302", 0u));
  putLe64(&p[303], jsonField(rd, "total", d.image().size() / 512));
  for (uint32_t k = 0; k < 4; ++k) {
    Drive* lun = lunNumbered(d, k);
    if (lun && lunProtected(*lun, *lunView(*lun))) p[11] |= static_cast<uint8_t>(0x10 << k);
  }
  if (jsonField(s, "partitionFlag", false)) p[11] |= 0x08;
  nandIntoPage(s, "RD", p);
  applyPatches(s, "RD", p);
  return p;
}

std::vector<uint8_t> diPage(const nlohmann::json& s) {
  std::vector<uint8_t> p(kPageBytes, 0);
  const uint32_t dies = std::min(jsonField(s, "dies", 2u), 200u);
  putLe16(&p[0], dies);
  for (uint32_t i = 1; i <= dies; ++i) putLe16(&p[2 + 2 * i], 1000 + i);
  nandIntoPage(s, "DI", p);
  applyPatches(s, "DI", p);
  return p;
}

std::vector<uint8_t> wePage(const nlohmann::json& s) {
  std::vector<uint8_t> p(kWePageBytes, 0);
  const uint32_t count = jsonField(s, "eraseCount", 12u);
  for (size_t i = 0; i < kWePageBytes / 2; ++i) putBe16(&p[2 * i], count);
  applyPatches(s, "WE", p);
  return p;
}

void readPage(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  if (x.direction != ScsiExchange::Direction::In) return fail(x, kIllegalRequest, 0x24);
  const uint8_t* name = &x.cdb[2];
  static const uint8_t kNone[4] = {0, 0, 0, 0};
  // The controller's pages: every LUN reads them alike but for the LUN the default page names.
  Drive& c = controllerDrive(d);
  if (std::memcmp(name, kNone, 4) == 0) {
    x.note = "06 05 default page";
    return reply(x, infoPage(c, s, static_cast<int>(jsonField(s, "lun", 0u))));
  }
  if (std::memcmp(name, "INFO", 4) == 0) {
    x.note = "06 05 INFO";
    return reply(x, infoPage(c, s, -1));
  }
  if (name[0] == 'R' && name[1] == 'D') {
    x.note = "06 05 RD";
    return reply(x, rdPage(c, s));
  }
  if (name[0] == 'D' && name[1] == 'I') {
    x.note = "06 05 DI";
    return reply(x, diPage(s));
  }
  if (name[0] == 'W' && name[1] == 'E') {
    x.note = "06 05 WE";
    return reply(x, wePage(s));
  }
  x.note = "06 05 unknown page";
  fail(x, kIllegalRequest, 0x24);
}

// Controller state goes to the section of the device's controller LUN.
void storeSection(Drive& d, const std::string& key, const nlohmann::json& value) {
  std::unique_lock<std::mutex> lock(sectionMutex());
  Drive& c = controllerDrive(d);
  c.editSection("sdk", [&](nlohmann::json& sdk) { sdk[key] = value; });
  lock.unlock();
  d.machine().save(c);
}

void writePage(Drive& d, ScsiExchange& x) {
  if (x.direction != ScsiExchange::Direction::Out) return fail(x, kIllegalRequest, 0x24);
  if (x.cdb[2] == 0x01 && x.data.size() == kWritePageBytes) {
    x.note = "06 06 01 INFO";
    storeSection(d, "infoPage", toHex(x.data.data(), kWritePageBytes));
    storeSection(d, "infoPagePowerOn", controllerDrive(d).absences());
  } else if (x.cdb[2] == 0x01 && x.data.size() == kStringPageBytes) {
    x.note = "06 06 01 string page";
    storeSection(d, "stringPage", toHex(x.data.data(), kStringPageBytes));
  } else if (x.cdb[2] == 0x00 && x.data.size() == kWritePageBytes) {
    x.note = "06 06 00 login counter";
    storeSection(d, "loginCounter", x.data[0]);
  } else {
    x.note = "06 06 refused";
    return fail(x, kIllegalRequest, 0x24);
  }
  x.transferred = static_cast<uint32_t>(x.data.size());
}

// INQUIRY as the bridge answers it, with the controller's firmware tag where the section puts it.
// INQUIRY's unit serial number page 80h (and the list of pages, 00h).
void inquiryVpd(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(sdk::isCdromLun(d) ? 0x05 : 0x00), x.cdb[2], 0, 0};
  if (x.cdb[2] == 0x00) {
    b.insert(b.end(), {0x00, 0x80});
  } else if (x.cdb[2] == 0x80) {
    const std::string serial = jsonField(s, "serial", controllerDrive(d).spec().serial);
    b.insert(b.end(), serial.begin(), serial.end());
  } else {
    return fail(x, kIllegalRequest, 0x24);
  }
  b[3] = static_cast<uint8_t>(b.size() - 4);
  x.note = "INQUIRY page " + std::to_string(x.cdb[2]);
  const size_t allocation = (size_t(x.cdb[3]) << 8) | x.cdb[4];
  b.resize(std::min(b.size(), allocation));
  reply(x, b);
}

// The older family's controller takes its INQUIRY texts from the INFO page when it powers on: a
// page the host wrote shows from the next power cycle.
void olderInquiryTexts(Drive& d, const nlohmann::json& s, std::string& vendor, std::string& product,
                       std::string& revision) {
  const std::string written = jsonField(s, "infoPage", std::string());
  if (familyOf(s) != "older" || written.size() != 2 * kWritePageBytes || !s.contains("infoPagePowerOn") ||
      jsonField(s, "infoPagePowerOn", 0ull) >= controllerDrive(d).absences())
    return;
  const std::vector<uint8_t> p = fromHex(written);
  const auto text = [&](size_t at, size_t n) {
    std::string t(reinterpret_cast<const char*>(&p[at]), n);
    std::replace(t.begin(), t.end(), '\0', ' ');
    return t;
  };
  vendor = text(176, 8);
  product = text(156, 16);
  revision = text(184, 4);
}

void inquiry(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  if (x.cdb[1] & 0x01) return inquiryVpd(d, s, x);
  uint8_t b[44] = {};  // the standard reply and the firmware tag after it
  const DriveSpec& spec = d.spec();
  b[0] = sdk::isCdromLun(d) ? 0x05 : 0x00;
  b[1] = spec.removable ? 0x80 : 0x00;
  b[2] = 0x06;
  b[3] = 0x02;
  // The W62 bridges differ in their header (sim/W62Bridge.h).
  if (s.contains("inquiryHeader")) {
    const uint32_t header = jsonField(s, "inquiryHeader", 0u);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(header >> (8 * i));
  }
  b[4] = sizeof(b) - 5;
  std::string vendor = spec.vendor, product = spec.product, revision = spec.revision;
  if (!sdkFamilyInquiryTexts(d, s, vendor, product, revision)) olderInquiryTexts(d, s, vendor, product, revision);
  putPadded(&b[8], 8, vendor, ' ');
  putPadded(&b[16], 16, product, ' ');
  putPadded(&b[32], 4, revision, ' ');
  const std::string tag = jsonField(s, "inquiryTag", std::string("OVMP1100"));
  const uint32_t at = jsonField(s, "inquiryTagAt", 36u);
  if (jsonField(s, "serve", true)) {
    if (at == 36)
      putPadded(&b[36], 8, tag, ' ');
    else if (at == 32)
      std::memcpy(&b[32], "OVMP", 4);
  }
  const size_t allocation = (size_t(x.cdb[3]) << 8) | x.cdb[4];
  x.note = "INQUIRY";
  reply(x, std::vector<uint8_t>(b, b + std::min(sizeof(b), allocation)));
}

uint64_t be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void putBe(uint8_t* p, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// The LUN's blocks: its image's, or fewer where the controller's division gives it less.
uint64_t lunBlocks(Drive& d, const nlohmann::json& s) {
  const uint32_t block = sdk::blockBytes(d);
  const uint64_t image = d.image().size() / block;
  const uint64_t sectors = olderLunSectors(d, s);
  return sectors ? std::min<uint64_t>(image, sectors * 512 / block) : image;
}

// READ CAPACITY (10) and (16) in the LUN's own blocks.
void readCapacity(Drive& d, const nlohmann::json& s, ScsiExchange& x, bool sixteen) {
  if (x.direction != ScsiExchange::Direction::In) return fail(x, kIllegalRequest, 0x24);
  x.note = sixteen ? "READ CAPACITY(16)" : "READ CAPACITY(10)";
  // A LUN without a medium has no capacity to give, as a real one answers.
  if (sdkFamilyMediumHidden(d, s)) return fail(x, kNotReady, 0x3A);
  const uint32_t block = sdk::blockBytes(d);
  const uint64_t blocks = lunBlocks(d, s);
  const uint64_t last = blocks ? blocks - 1 : 0;
  std::vector<uint8_t> b(sixteen ? 32 : 8, 0);
  if (sixteen) {
    putBe(&b[0], 8, last);
    putBe(&b[8], 4, block);
  } else {
    putBe(&b[0], 4, std::min<uint64_t>(last, 0xFFFFFFFFull));
    putBe(&b[4], 4, block);
  }
  if (sixteen) b.resize(std::min<size_t>(b.size(), be(&x.cdb[10], 4)));
  x.note = sixteen ? "READ CAPACITY(16)" : "READ CAPACITY(10)";
  reply(x, b);
}

// The write cache of a device whose section holds "writeCache": true. A write is answered once
// the controller holds it, and what the host reads back is what it wrote; it reaches the flash
// only with a SYNCHRONIZE CACHE the LUN accepts. Until then the old contents of every range
// written are kept here (by image, in the order written), so that a power loss
// (sdk::powerLoss) puts them back. A LUN that leaves at its controller's own doing (a media
// change, a resize) keeps its cache: the controller keeps its power.
std::mutex cacheMutex;
std::map<std::string, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>>& unflushedWrites() {
  static auto* kept = new std::map<std::string, std::vector<std::pair<uint64_t, std::vector<uint8_t>>>>();
  return *kept;
}

// Before a write of `bytes` at `offset` reaches the image of `d`: the range's old contents are
// kept while the device caches writes. False when they cannot be read (the write must fail).
bool holdInCache(Drive& d, const nlohmann::json& s, uint64_t offset, uint64_t bytes) {
  if (!jsonField(s, "writeCache", false) || bytes == 0) return true;
  std::vector<uint8_t> old(bytes);
  if (!d.image().read(offset, old.data(), bytes)) return false;
  std::lock_guard<std::mutex> lock(cacheMutex);
  unflushedWrites()[d.image().path().string()].emplace_back(offset, std::move(old));
  return true;
}

void flushCache(Drive& d) {
  std::lock_guard<std::mutex> lock(cacheMutex);
  unflushedWrites().erase(d.image().path().string());
}

// READ and WRITE (10) and (16) on the LUN's image (during a W35 rebuild the secure LUN's); the
// controller's marker bytes 4Fh and 56h (bytes 6 and 9 of the ten-byte forms) change nothing.
void readWrite(Drive& lun, const nlohmann::json& own, ScsiExchange& x, bool sixteen, bool write) {
  Drive* rebuilt = sdkFamilyRebuildTarget(lun, own);
  Drive& d = rebuilt ? *rebuilt : lun;
  const auto rebuiltView = rebuilt ? lunView(*rebuilt) : nullptr;
  const nlohmann::json& s = rebuilt ? *rebuiltView : own;
  const uint64_t lba = sixteen ? be(&x.cdb[2], 8) : be(&x.cdb[2], 4);
  const uint64_t blocks = sixteen ? be(&x.cdb[10], 4) : be(&x.cdb[7], 2);
  const uint32_t block = sdk::blockBytes(d);
  const uint64_t total = lunBlocks(d, s);
  const uint64_t bytes = blocks * block;
  x.note = std::string(write ? "WRITE" : "READ") + (sixteen ? "(16)" : "(10)");
  if (!rebuilt && sdkFamilyMediumHidden(d, s)) return fail(x, kNotReady, 0x3A);
  const auto wanted = write ? ScsiExchange::Direction::Out : ScsiExchange::Direction::In;
  if (bytes != x.data.size() || (bytes && x.direction != wanted)) return fail(x, kIllegalRequest, 0x24);
  if (lba > total || blocks > total - lba) return fail(x, kIllegalRequest, 0x21);
  if (bytes == 0) return;
  if (write && (d.spec().readOnly || lunProtected(d, s))) return fail(x, kDataProtect, 0x27);
  const uint64_t offset = lba * block;
  const bool done = !d.faults().ioErrorAt(offset, bytes) &&
                    (write ? holdInCache(d, s, offset, bytes) && d.image().write(offset, x.data.data(), bytes)
                           : d.image().read(offset, x.data.data(), bytes));
  if (!done) return fail(x, kMediumError, write ? 0x0C : 0x11);
  x.transferred = static_cast<uint32_t>(bytes);
}

// MODE SENSE(10): the header alone, its device-specific byte telling the write protection.
void modeSense(const Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  std::vector<uint8_t> b(8, 0);
  b[1] = 6;  // mode data length: the rest of the header
  if (lunProtected(d, s)) b[3] = 0x80;
  b.resize(std::min<size_t>(b.size(), be(&x.cdb[7], 2)));
  x.note = "MODE SENSE(10)";
  reply(x, b);
}

void requestSense(Drive& d, ScsiExchange& x) {
  std::vector<uint8_t> b(18, 0);
  b[0] = 0x70;
  b[7] = 10;
  {
    std::lock_guard<std::mutex> lock(senseMutex);
    const auto it = lastSense.find(&d);
    if (it != lastSense.end()) {
      std::copy_n(it->second.begin(), std::min(it->second.size(), b.size()), b.begin());
      lastSense.erase(it);
    }
  }
  b.resize(std::min<size_t>(b.size(), x.cdb[4]));
  x.note = "REQUEST SENSE";
  reply(x, b);
}

// A scripted answer of this LUN whose CDB prefix the command begins with: true when it answered.
// The answers are read where they are kept; only one that counts down is copied to be rewritten.
bool scriptedAnswer(Drive& d, ScsiExchange& x) {
  std::unique_lock<std::mutex> lock(sectionMutex());
  const nlohmann::json& own = sectionNow(d);
  if (!own.is_object() || !own.contains("answers") || !own["answers"].is_array()) return false;
  const nlohmann::json& kept = own["answers"];
  for (size_t i = 0; i < kept.size(); ++i) {
    const nlohmann::json& a = kept[i];
    const std::vector<uint8_t> prefix = fromHex(jsonField(a, "cdb", std::string()));
    if (prefix.size() > x.cdb.size() || !std::equal(prefix.begin(), prefix.end(), x.cdb.begin())) continue;
    const auto rewrite = [&](const std::function<void(nlohmann::json&)>& change) {
      nlohmann::json answers = kept;
      change(answers);
      d.editSection("sdk", [&](nlohmann::json& sdk) { sdk["answers"] = std::move(answers); });
      lock.unlock();
      d.machine().save(d);
    };
    if (const uint32_t after = jsonField(a, "after", 0u)) {
      // The first `after` matching requests go on as if the answer were not there.
      rewrite([&](nlohmann::json& answers) { answers[i]["after"] = after - 1; });
      return false;
    }
    const nlohmann::json* answer = &a;
    nlohmann::json counted;  // the answer, kept while a count-down rewrites the list it is in
    if (a.contains("count")) {
      const uint32_t left = jsonField(a, "count", 0u);
      if (left == 0) continue;
      counted = a;
      answer = &counted;
      rewrite([&](nlohmann::json& answers) {
        if (left == 1)
          answers.erase(i);
        else
          answers[i]["count"] = left - 1;
      });
    }
    x.note = "scripted " + jsonField(*answer, "cdb", std::string());
    if (const uint32_t error = jsonField(*answer, "win32Error", 0u)) {
      x.win32Error = error;
      return true;
    }
    x.status = static_cast<uint8_t>(jsonField(*answer, "status", 0u));
    x.sense = fromHex(jsonField(*answer, "sense", std::string()));
    const std::vector<uint8_t> data = fromHex(jsonField(*answer, "data", std::string()));
    x.transferred = 0;
    if (x.direction == ScsiExchange::Direction::In) reply(x, data);
    if (x.direction == ScsiExchange::Direction::Out) x.transferred = static_cast<uint32_t>(x.data.size());
    return true;
  }
  return false;
}

// The LUN of this device whose number the command names.
Drive* lunNumbered(Drive& d, uint32_t lun) {
  const std::string name = deviceName(d);
  for (Drive* o : d.machine().drives())
    if (o->present() && sdk::isDevice(*o) && deviceName(*o) == name && lunOf(*o) == lun) return o;
  return nullptr;
}

// The vendor sector write FF 05 01: one 512-byte sector to the LUN of byte 3 at the
// little-endian LBA of bytes 4-7.
void vendorSectorWrite(Drive& d, ScsiExchange& x) {
  x.note = "FF 05 01 sector write";
  Drive* target = lunNumbered(d, x.cdb[3]);
  if (!target) return fail(x, kIllegalRequest, 0x25);
  if (x.direction != ScsiExchange::Direction::Out || x.data.size() != 512) return fail(x, kIllegalRequest, 0x24);
  const uint64_t lba = x.cdb[4] | (uint64_t(x.cdb[5]) << 8) | (uint64_t(x.cdb[6]) << 16) | (uint64_t(x.cdb[7]) << 24);
  const auto ts = lunView(*target);
  if (target->spec().readOnly || lunProtected(*target, *ts)) return fail(x, kDataProtect, 0x27);
  if (lba >= target->image().size() / 512) return fail(x, kIllegalRequest, 0x21);
  if (target->faults().ioErrorAt(lba * 512, 512) || !holdInCache(*target, *ts, lba * 512, 512) ||
      !target->image().write(lba * 512, x.data.data(), 512))
    return fail(x, kMediumError, 0x0C);
  x.transferred = 512;
}

// The clear command 06 86: the 16-bit count of bytes 6-7 from the first sector of bytes 2-5
// (both least significant byte first) read as zero afterwards on the LUN of byte 10.
void clearSectors(Drive& d, ScsiExchange& x) {
  x.note = "06 86 clear";
  Drive* target = lunNumbered(d, x.cdb[10]);
  if (!target) return fail(x, kIllegalRequest, 0x25);
  const uint64_t first = x.cdb[2] | (uint64_t(x.cdb[3]) << 8) | (uint64_t(x.cdb[4]) << 16) | (uint64_t(x.cdb[5]) << 24);
  const uint64_t count = x.cdb[6] | (uint64_t(x.cdb[7]) << 8);
  const auto ts = lunView(*target);
  if (target->spec().readOnly || lunProtected(*target, *ts)) return fail(x, kDataProtect, 0x27);
  const uint64_t total = target->image().size() / 512;
  if (first > total || count > total - first) return fail(x, kIllegalRequest, 0x21);
  if (count &&
      (!holdInCache(*target, *ts, first * 512, count * 512) || !target->image().discard(first * 512, count * 512)))
    return fail(x, kMediumError, 0x0C);
}

// 06 31 lun on (01: until the LUN's next power cycle) and 06 3F lun, without data.
void lunWriteProtect(Drive& d, ScsiExchange& x) {
  const bool clear = x.cdb[1] == 0x3F;
  char note[40];
  std::snprintf(note, sizeof note, clear ? "06 3F %02X clear write protect" : "06 31 %02X %02X write protect", x.cdb[2],
                x.cdb[3]);
  x.note = note;
  if (x.direction != ScsiExchange::Direction::None || !x.data.empty()) return fail(x, kIllegalRequest, 0x24);
  Drive* target = lunNumbered(d, x.cdb[2]);
  if (!target) return fail(x, kIllegalRequest, 0x25);
  if (!clear && x.cdb[3] > 1) return fail(x, kIllegalRequest, 0x24);
  const bool on = !clear && x.cdb[3] == 1;
  if (!clear && x.cdb[4] == 0x01) {
    x.note += " temporarily";
    storeLunKey(*target, "writeProtectUntil", on ? nlohmann::json(target->absences()) : nlohmann::json());
    return;
  }
  storeLunKey(*target, "writeProtect", on ? nlohmann::json(true) : nlohmann::json());
  storeLunKey(*target, "writeProtectUntil", nlohmann::json());
}

// The standard commands of a LUN; false for any other command.
bool standardCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  switch (x.cdb[0]) {
    case kTestUnitReady:
      // A LUN without a medium (an ejected CD-ROM LUN, a secure area not yet unlocked).
      x.note = "TEST UNIT READY";
      if (jsonField(s, "noMedium", false) || sdkFamilyMediumHidden(d, s)) fail(x, kNotReady, 0x3A);
      return true;
    case kRezeroUnit:
      x.note = "REZERO UNIT";
      return true;
    case kSynchronizeCache:
      x.note = "SYNCHRONIZE CACHE";
      if (!d.image().flush()) {
        fail(x, kMediumError, 0x0C);
        return true;
      }
      // During a W35 rebuild the LUN's writes go to the secure LUN: its cache goes with them.
      if (Drive* rebuilt = sdkFamilyRebuildTarget(d, s)) flushCache(*rebuilt);
      flushCache(d);
      return true;
    case kRequestSense:
      requestSense(d, x);
      return true;
    case kInquiry:
      inquiry(d, s, x);
      return true;
    case kReadCapacity10:
      readCapacity(d, s, x, false);
      return true;
    case kServiceIn16:
      if ((x.cdb[1] & 0x1F) != kReadCapacity16) return false;
      readCapacity(d, s, x, true);
      return true;
    case kRead10:
    case kWrite10:
      readWrite(d, s, x, false, x.cdb[0] == kWrite10);
      return true;
    case kRead16:
    case kWrite16:
      readWrite(d, s, x, true, x.cdb[0] == kWrite16);
      return true;
    case kModeSense10:
      modeSense(d, s, x);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool sdkDeviceExecute(Drive& d, ScsiExchange& x) {
  if (!sdk::isDevice(d)) return false;
  x.status = kScsiStatusGood;
  x.sense.clear();
  x.transferred = 0;
  try {
    if (scriptedAnswer(d, x)) return true;
    // These are the controller firmware's commands; its boot ROM and ISP code answer as the maker
    // controller's model says, and so do the vendor blocks the firmware shares with them.
    if (maker::stage(d) != maker::Stage::Firmware) return false;
    const auto view = lunView(d);
    const nlohmann::json& s = *view;
    if (nandHealthCommand(d, s, x)) return true;
    if (sdkFamilyExecute(d, s, x)) return true;
    if (olderPasswordCommand(d, s, x)) return true;
    if (olderPartitionCommand(d, s, x)) return true;
    if (olderStorageCommand(d, s, x)) return true;
    if (x.cdb[0] == kVendorSectorOp && x.cdb[1] == 0x05 && x.cdb[2] == 0x01) {
      vendorSectorWrite(d, x);
      return true;
    }
    if (x.cdb[0] == kVendorCommand && x.cdb[1] == 0x30 && x.direction == ScsiExchange::Direction::None &&
        std::all_of(x.cdb.begin() + 2, x.cdb.end(), [](uint8_t b) { return b == 0; }) && familyOf(s) == "older") {
      // The host is told its medium changed; a LUN unlocked since is shown from now on.
      x.note = "06 30 media change";
      olderMediaChanged(d, s);
      olderTakeOverLayout(d);
      // Counted per LUN, so that a test sees which LUN the host signalled.
      storeLunKey(d, "mediaChanges", jsonField(currentSection(d), "mediaChanges", 0u) + 1);
      // The host mounts what the LUN now holds: a volume dismounted on it is mounted afresh.
      DeviceLocks::instance().mediaChanged(DeviceLocks::driveKey(d.machine(), d.number()));
      return true;
    }
    if (x.cdb[0] == kVendorCommand && (x.cdb[1] == 0x31 || x.cdb[1] == 0x3F) &&
        x.direction == ScsiExchange::Direction::None && familyOf(s) == "older") {
      lunWriteProtect(d, x);
      return true;
    }
    if (x.cdb[0] == kVendorCommand && x.cdb[1] == kClearSectors) {
      clearSectors(d, x);
      return true;
    }
    const bool pageCommand = x.cdb[0] == kVendorCommand && (x.cdb[1] == kReadPage || x.cdb[1] == kWritePage);
    if (!pageCommand) return standardCommand(d, s, x);
    if (x.cdb[1] == kReadPage)
      readPage(d, s, x);
    else
      writePage(d, x);
  } catch (const std::exception&) {
    // A section the model cannot read: the controller fails the command as a hardware error.
    fail(x, 0x04, 0x44);
  }
  return true;
}

namespace sdkdev {
bool sameJson(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto i = a.begin(), k = b.begin(); i != a.end(); ++i, ++k)
      if (i.key() != k.key() || !sameJson(*i, *k)) return false;
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}
void fail(ScsiExchange& x, uint8_t key, uint8_t asc) {
  transport::fail(x, key, asc);
}
void reply(ScsiExchange& x, const std::vector<uint8_t>& bytes) {
  transport::reply(x, bytes);
}
std::vector<uint8_t> fromHex(std::string hex) {
  return transport::fromHex(std::move(hex));
}
std::string toHex(const uint8_t* p, size_t n) {
  return transport::toHex(p, n);
}
nlohmann::json lunSection(Drive& d) {
  return transport::lunSection(d);
}
void storeSection(Drive& d, const std::string& key, const nlohmann::json& value) {
  transport::storeSection(d, key, value);
}
void applyPatches(const nlohmann::json& s, const char* page, std::vector<uint8_t>& bytes) {
  transport::applyPatches(s, page, bytes);
}
Drive* lunNumbered(Drive& d, uint32_t lun) {
  return transport::lunNumbered(d, lun);
}
bool lunWriteProtected(const Drive& d, const nlohmann::json& s) {
  return transport::lunProtected(d, s);
}
std::vector<uint8_t> infoPageOf(Drive& d) {
  return infoPage(controllerDrive(d), lunSection(d), -1);
}
std::vector<uint8_t> factoryInfoPageOf(Drive& d) {
  nlohmann::json s = lunSection(d);
  s.erase("infoPage");
  return infoPage(controllerDrive(d), s, -1);
}
std::vector<Drive*> allLunsOf(Drive& d) {
  std::vector<Drive*> out;
  const std::string name = deviceName(d);
  for (Drive* o : d.machine().drives())
    if (sdk::isDevice(*o) && deviceName(*o) == name) out.push_back(o);
  return out;
}
uint32_t lunNumberOf(const Drive& d) {
  return lunOf(d);
}
Drive& controllerOf(Drive& d) {
  std::lock_guard<std::mutex> lock(sectionMutex());
  return controllerDrive(d);
}
void storeLunKey(Drive& lun, const std::string& key, const nlohmann::json& value) {
  transport::storeLunKey(lun, key, value);
}
std::vector<Drive*> lunsOf(Drive& d) {
  std::vector<Drive*> out;
  const std::string name = deviceName(d);
  for (Drive* o : d.machine().drives())
    if (o->present() && sdk::isDevice(*o) && deviceName(*o) == name) out.push_back(o);
  return out;
}
}  // namespace sdkdev

void sdkDeviceNoteOutcome(Drive& d, const ScsiExchange& x) {
  if (!sdk::isDevice(d) || x.cdb[0] == kRequestSense) return;
  std::lock_guard<std::mutex> lock(senseMutex);
  if (x.status == kScsiStatusCheckCondition)
    lastSense[&d] = x.sense;
  else
    lastSense.erase(&d);
}

}  // namespace sim::transport

namespace sim {

namespace sdk {

bool mediumHidden(Drive& d) {
  return isDevice(d) && transport::sdkFamilyMediumHidden(d, *transport::lunView(d));
}

uint64_t powerLoss(Drive& d) {
  if (!isDevice(d)) return 0;
  uint64_t lost = 0;
  const std::vector<Drive*> luns = transport::sdkdev::allLunsOf(d);
  for (Drive* lun : luns) {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> unflushed;
    {
      std::lock_guard<std::mutex> lock(transport::cacheMutex);
      auto& all = transport::unflushedWrites();
      const auto it = all.find(lun->image().path().string());
      if (it == all.end()) continue;
      unflushed = std::move(it->second);
      all.erase(it);
    }
    for (auto w = unflushed.rbegin(); w != unflushed.rend(); ++w) {
      lun->image().write(w->first, w->second.data(), w->second.size());
      lost += w->second.size();
    }
  }
  // Every LUN the device shows goes and comes back; the controller's last, since its power-on
  // decides which LUNs its division shows.
  Drive& controller = transport::sdkdev::controllerOf(d);
  std::vector<Drive*> shown;
  for (Drive* lun : luns)
    if (lun->present()) shown.push_back(lun);
  for (Drive* lun : shown) lun->setPresent(false);
  for (Drive* lun : shown)
    if (lun != &controller) lun->setPresent(true);
  if (std::find(shown.begin(), shown.end(), &controller) != shown.end()) controller.setPresent(true);
  return lost;
}

void poweredOn(Drive& d) {
  if (!isDevice(d) || &transport::sdkdev::controllerOf(d) != &d) return;
  try {
    transport::olderTakeOverLayout(d);
    transport::olderPasswordPoweredOn(d);
  } catch (const std::exception& e) {
    // A section the model cannot read: the controller keeps the LUNs it had.
    std::fprintf(stderr, "qsten2: drive %u: the controller kept its LUNs: %s\n", d.number(), e.what());
  }
}

bool isDevice(const Drive& d) {
  if (d.spec().kind != "maker-usb") return false;
  const std::string family =
      transport::sectionField<std::string, &nlohmann::json::is_string>(d, "family").value_or("");
  return family == "older" || family == "w35" || family == "w62";
}

bool isCdromLun(const Drive& d) {
  return isDevice(d) && transport::sectionField<bool, &nlohmann::json::is_boolean>(d, "cdrom").value_or(false);
}

uint32_t blockBytes(const Drive& d) {
  if (isCdromLun(d)) return 2048;
  const nlohmann::json* s = isDevice(d) ? transport::sectionOf(d) : nullptr;
  return s ? jsonField(*s, "blockBytes", 512u) : 512u;
}

int cdromNumber(Machine& m, uint32_t drive) {
  int n = 0;
  for (Drive* d : m.drives()) {
    if (!d->present() || !isCdromLun(*d)) continue;
    if (d->number() == drive) return n;
    ++n;
  }
  return -1;
}

Drive* cdromDrive(Machine& m, uint32_t number) {
  for (Drive* d : m.drives())
    if (isCdromLun(*d) && cdromNumber(m, d->number()) == static_cast<int>(number)) return d;
  return nullptr;
}

}  // namespace sdk

namespace presets {

std::vector<DriveSpec> sdkOlderDevice(uint32_t first, uint32_t mode, const std::string& device) {
  struct Lun {
    bool cdrom;
    uint64_t bytes;
  };
  std::vector<Lun> luns;
  constexpr uint64_t kMiB = 1024 * 1024;
  if (mode == 21 || mode == 7) {
    luns.push_back({mode == 21, 64 * kMiB});
    luns.push_back({false, 192 * kMiB});
  } else {
    luns.push_back({false, 256 * kMiB});
  }
  std::vector<DriveSpec> out;
  for (size_t i = 0; i < luns.size(); ++i) {
    DriveSpec s = makerUsbDrive(first + static_cast<uint32_t>(i));
    s.capacityBytes = luns[i].bytes;
    s.product = luns[i].cdrom ? "Pocket SSD CD" : "Pocket SSD P30";
    nlohmann::json sdk = {{"family", "older"}, {"device", device}, {"lun", i}};
    if (luns[i].cdrom) sdk["cdrom"] = true;
    if (i == 0) {
      sdk["mode"] = mode;
      sdk["firmware"] = "01.10.03.A";
      sdk["firmwareDate"] = {24, 3, 12};
      sdk["manufacturer"] = "Velmora";
      sdk["productName"] = "Pocket SSD P30";
    }
    s.sections["sdk"] = sdk;
    out.push_back(s);
  }
  return out;
}

}  // namespace presets

}  // namespace sim
