// The SDK device's controller: its pages built from the drive's "sdk" section (sim/SdkDevice.h),
// the page read 06 05, the page write 06 06 01, the login-counter block 06 06 00, and the INQUIRY
// with the controller's firmware tag. Its other standard commands are the bridge's.
#include "sdk/SdkDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/MakerController.h"
#include "sim/Machine.h"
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
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kIllegalRequest = 0x05;

bool isSdkDevice(const Drive& d) {
  if (d.spec().kind != "maker-usb") return false;
  const auto it = d.spec().sections.find("sdk");
  if (it == d.spec().sections.end() || !it->is_object()) return false;
  const std::string family = jsonField(*it, "family", std::string());
  return family == "older" || family == "w35" || family == "w62";
}

// The section as the device holds it now: another process (a stand-in program) may have
// changed it in machine.json since this process read it.
nlohmann::json currentSection(Drive& d) {
  nlohmann::json j;
  if (StateFile(d.machine().stateDir() / "machine.json").read(j) && j.is_object() && j.contains("drives") &&
      j["drives"].is_array()) {
    for (const auto& e : j["drives"]) {
      if (!e.is_object() || !e.contains("number") || e["number"] != d.number()) continue;
      if (e.contains("sections") && e["sections"].is_object() && e["sections"].contains("sdk") &&
          e["sections"]["sdk"].is_object())
        d.spec().sections["sdk"] = e["sections"]["sdk"];
      break;
    }
  }
  return d.spec().sections["sdk"];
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
  std::memcpy(x.data.data(), bytes.data(), n);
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

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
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
  putDescriptor(&p[44], jsonField(s, "manufacturer", spec.vendor), 24);
  putDescriptor(&p[70], jsonField(s, "productName", spec.product), 24);
  putSerial(p.data(), jsonField(s, "serial", spec.serial));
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
  // What the host wrote last stands in for the first 512 bytes, but the firmware version is the
  // firmware's own (an update rewrites it).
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
    p[385] = static_cast<uint8_t>(lun);
    applyPatches(s, "DEFAULT", p);
  } else {
    applyPatches(s, "INFO", p);
  }
  return p;
}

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
  applyPatches(s, "RD", p);
  return p;
}

std::vector<uint8_t> diPage(const nlohmann::json& s) {
  std::vector<uint8_t> p(kPageBytes, 0);
  const uint32_t dies = std::min(jsonField(s, "dies", 2u), 200u);
  putLe16(&p[0], dies);
  for (uint32_t i = 1; i <= dies; ++i) putLe16(&p[2 + 2 * i], 1000 + i);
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
  if (std::memcmp(name, kNone, 4) == 0) {
    x.note = "06 05 default page";
    return reply(x, infoPage(d, s, static_cast<int>(jsonField(s, "lun", 0u))));
  }
  if (std::memcmp(name, "INFO", 4) == 0) {
    x.note = "06 05 INFO";
    return reply(x, infoPage(d, s, -1));
  }
  if (name[0] == 'R' && name[1] == 'D') {
    x.note = "06 05 RD";
    return reply(x, rdPage(d, s));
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

void storeSection(Drive& d, const std::string& key, const nlohmann::json& value) {
  d.spec().sections["sdk"][key] = value;
  d.machine().save(d);
}

void writePage(Drive& d, ScsiExchange& x) {
  if (x.direction != ScsiExchange::Direction::Out) return fail(x, kIllegalRequest, 0x24);
  if (x.cdb[2] == 0x01 && x.data.size() == kWritePageBytes) {
    x.note = "06 06 01 INFO";
    storeSection(d, "infoPage", toHex(x.data.data(), kWritePageBytes));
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
void inquiry(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  if (x.cdb[1] & 0x01) return;  // vital product data: the bridge's (not handled here)
  uint8_t b[44] = {};
  const DriveSpec& spec = d.spec();
  b[0] = 0x00;
  b[1] = spec.removable ? 0x80 : 0x00;
  b[2] = 0x06;
  b[3] = 0x02;
  b[4] = sizeof(b) - 5;
  putPadded(&b[8], 8, spec.vendor, ' ');
  putPadded(&b[16], 16, spec.product, ' ');
  putPadded(&b[32], 4, spec.revision, ' ');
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

}  // namespace

bool sdkDeviceExecute(Drive& d, ScsiExchange& x) {
  if (!isSdkDevice(d)) return false;
  // These are the controller firmware's commands; its boot ROM and ISP code answer as the maker
  // controller's model says, and so do the vendor blocks the firmware shares with them.
  if (maker::stage(d) != maker::Stage::Firmware) return false;
  const uint8_t op = x.cdb[0];
  if (op == kTestUnitReady) {
    // A LUN without a medium (an ejected CD-ROM LUN, a secure area not yet unlocked).
    bool noMedium = false;
    try {
      noMedium = jsonField(currentSection(d), "noMedium", false);
    } catch (const std::exception&) {
      // An unreadable section leaves the medium present; the page commands report it.
    }
    if (!noMedium) return false;
    x.note = "TEST UNIT READY";
    fail(x, 0x02, 0x3A);
    return true;
  }
  const bool inquiryData = op == kInquiry && !(x.cdb[1] & 0x01);
  const bool pageCommand = op == kVendorCommand && (x.cdb[1] == kReadPage || x.cdb[1] == kWritePage);
  if (!inquiryData && !pageCommand) return false;
  x.status = kScsiStatusGood;
  x.sense.clear();
  x.transferred = 0;
  nlohmann::json s;
  try {
    s = currentSection(d);
    if (op == kInquiry) {
      inquiry(d, s, x);
    } else if (x.cdb[1] == kReadPage) {
      readPage(d, s, x);
    } else {
      writePage(d, x);
    }
  } catch (const std::exception&) {
    // A section the model cannot read: the controller fails the command as a hardware error.
    fail(x, 0x04, 0x44);
  }
  return true;
}

}  // namespace sim::transport
