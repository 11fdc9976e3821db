// The commands of the two newer controller families of the SDK devices (sim/SdkDevice.h):
//
// W35 ("family": "w35", controller 0x7871, INFO byte 496 = 0x17): the status block 06 07 00, the
// 6144-byte identity table 06 00 B1 (written back with 06 06 01), the statistics table 06 00 89 02,
// the flash information 06 00 90, the advanced information C6 00 80, and hide and show of the
// secure LUN 06 B3 06 00 / 06 B3 06 01, after which the drive shows the table's texts.
//
// W62 bridge ("family": "w62") and the W35 drive alike: the NVMe tunnel in its long form (06 FE C0
// block, C1 data out, C2 data in, C3 completion) and, on the W62 bridge, its short form (B5 FE 00 C0
// block with its CRC-16, B5 FE 00 C1, A2 FE 00 C2, A2 FE 00 C3 status); vendor sub-commands are
// refused until the key command since the drive was found. Pages: 0x80 system (4096, with the
// security fields of sim/W62Security.h), 0xB1 identity (8192, W35: the 6144-byte table) and its
// write-back 0x32, 0x89 health and 0x19 (4096 each), 0x90 the flash-id table (512).
//
// The W62 secure update (sim/W62Security.h): 0xC4 (no data), 0xC5 (1024 bytes in), 0xC6 (512
// bytes out); in the short form the standard NVMe commands Identify Controller (sub-command word
// 06FFh, 4096 bytes, byte 319 the firmware update granularity), Firmware Image Download (11FFh,
// command dword 14 the offset in dwords) and Firmware Commit (10FFh), whose image, when it is
// the secure update's information block, goes to the drive's secure side; and, outside the
// tunnel, the raw command 99h with the information block in 4096 bytes. A command the drive
// refuses ends its data phase in CHECK CONDITION and leaves its status in the completion (long
// form byte 4; short form bytes 14-15, the status field of an NVMe completion entry). A power
// cycle forgets the secure update.
//
// Keys of the "sdk" section (besides those of sim/SdkDevice.h):
//   "status"        W35 status block, 8 numbers (password state, last check, failed logins,
//                   secure LUN unlocked, rebuild state, refusal flag, ...); the password commands
//                   06 07 01 (login; from 6 failed logins on the last check is 0xFF), 06 07 02
//                   (disable, while unlocked), 06 07 03 (set; a password in force only while
//                   unlocked), 06 07 06 (the hint), 06 07 08 / 06 07 05 / 06 07 05 01 / 06 07 08 01
//                   (the rebuild: 06 07 05 clears the password and zeroes the secure LUN's first 8
//                   sectors; refused with the refusal flag; the rebuild state, byte 4, reads 2
//                   after "rebuildAfter" (1) status reads, never with "rebuildNever") change it;
//                   06 07 04 sets the public LUN's size in units of 0x800000 sectors (bytes 3-4),
//                   which the LUNs report ("areaSizes", sim/src/sdk/OlderPartition.cpp) once the
//                   rebuild is done. The show command is refused
//                   while a password locks the secure LUN; hiding locks it.
//   "statistics"    W35: [[id, value], ...] in table order
//   "flashInfo"     W35: 06 00 90 bytes 76-79 (big-endian)
//   "firmware"      W35 and W62: the eight-character firmware text (advanced information and
//                   system page 410-417; W62 byte 411 'L' marks the 0x9452 controller)
//   "publicUnits"   W35: INFO 497-498
//   "secure"        true: this LUN is the secure LUN that hiding takes the medium from
//   "productInfo", "vendorInfo", "modelNumber", "pciVid", "ssvid"   identity texts and ids
//   "usbLink"       W62: system page 2724-2725
//   "system"        W62: {"ce", "channels", "count2", "flashType", "pagesPerBlock", "blocksPerCe",
//                   "diesPerCe", "planes"}
//   "flashId"       W62: entry 0 of the flash-id table, 8 numbers
//   "tunnelFail"    sub-commands (0 the key; 0x06FF, 0x11FF, 0x10FF the standard NVMe commands of
//                   the short form) whose data phase fails
//   "fwug"          W62: Identify Controller byte 319 (1)
//   "script"        sub-commands the test answers: {"<sub-command, decimal>": {"data": hex (data
//                   in, zero-padded), "status": completion status, "busyReads": completion reads
//                   that show it busy (long form: byte 2 for 0x08, byte 3 otherwise)}}
//   "patches"       also "SYSTEM", "IDENTITY", "HEALTH", "P19", "FLASHID", "STATS", "ADVANCED",
//                   "NVME_IDENTIFY"
// State: "stringPage" the identity table written last (W35 6144, W62 8192 bytes, hexadecimal; the
// W62 bridge shows its texts in INQUIRY from the next power-on, "stringPagePowerOn");
// "appliedTable" the table the W35 drive showed at its last hide or show; "secureHidden";
// "w35Protect" the W35 drive's write protection (06 31 00 on; every LUN, status byte 6).
// "password", "hint" (16 and 32 bytes, hexadecimal) and "rebuilding" of the W35 drive.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "controller7871/Controller7871Hooks.h"
#include "sdk/SdkDevice.h"
#include "sdk/UpdaterDriveHooks.h"
#include "sim/Controller7871.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"
#include "sim/W62Security.h"

namespace sim::transport {

namespace {

using sdkdev::fail;
using sdkdev::reply;

constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kMediumError = 0x03;
constexpr uint8_t kAbortedCommand = 0x0B;
constexpr uint32_t kTunnelKey = c7871::kAccessKey;  // the maker's tunnel access key
constexpr size_t kW35TableBytes = 6144;
constexpr size_t kW62IdentityBytes = 8192;
constexpr size_t kPage4k = 4096;
constexpr uint8_t kRawSecureInfo = 0x99;

std::string familyOf(const nlohmann::json& s) {
  return jsonField(s, "family", std::string("older"));
}

void putLe(uint8_t* p, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void putText(uint8_t* p, size_t width, const std::string& text, uint8_t pad) {
  for (size_t i = 0; i < width; ++i) p[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : pad;
}
std::string textAt(const std::vector<uint8_t>& t, size_t at, size_t n) {
  std::string s(reinterpret_cast<const char*>(&t[at]), n);
  const size_t end = s.find('\0');
  return end == std::string::npos ? s : s.substr(0, end);
}

const DriveSpec& controllerSpec(Drive& d) {
  return d.spec();
}

// --- W35 identity table ---

std::vector<uint8_t> storedTable(const nlohmann::json& s, const char* key, size_t bytes) {
  const std::string hex = jsonField(s, key, std::string());
  if (hex.size() != 2 * bytes) return {};
  return sdkdev::fromHex(hex);
}

std::vector<uint8_t> w35Table(Drive& d, const nlohmann::json& s) {
  std::vector<uint8_t> t = storedTable(s, "stringPage", kW35TableBytes);
  if (!t.empty()) return t;
  t.assign(kW35TableBytes, 0);
  const DriveSpec& spec = controllerSpec(d);
  const std::string serial = jsonField(s, "serial", spec.serial);
  const std::string vendorName = jsonField(s, "manufacturer", spec.vendor);
  const std::string production = jsonField(s, "productName", spec.product);
  putText(&t[6], 20, serial.substr(0, std::min<size_t>(serial.size(), 20)), 0);
  putText(&t[34], 24, production, 0);
  putLe(&t[1032], 2, jsonField(s, "vid", 0x3A91u));
  putLe(&t[1034], 2, jsonField(s, "pid", 0x7020u));
  const size_t vn = std::min<size_t>(vendorName.size(), 24);
  t[1068] = static_cast<uint8_t>(vn);
  putText(&t[1070], 24, vendorName.substr(0, vn), 0);
  const size_t pn = std::min<size_t>(production.size(), 24);
  t[1094] = static_cast<uint8_t>(2 * pn + 2);
  t[1095] = 3;
  putText(&t[1096], 24, production.substr(0, pn), 0);
  const size_t sn = std::min<size_t>(serial.size(), 50);
  t[1120] = static_cast<uint8_t>(sn);
  putText(&t[1122], 50, serial.substr(0, sn), 0);
  putText(&t[1180], 16, jsonField(s, "productInfo", spec.product), ' ');
  t[1196] = static_cast<uint8_t>(jsonField(s, "mode", 3u));
  putText(&t[1200], 8, jsonField(s, "vendorInfo", spec.vendor), ' ');
  putText(&t[1208], 4, jsonField(s, "revision", spec.revision), ' ');
  sdkdev::applyPatches(s, "IDENTITY", t);
  // The drive's sector count, unless the section set those bytes.
  if (std::all_of(&t[76], &t[84], [](uint8_t b) { return b == 0; })) putLe(&t[76], 8, d.image().size() / 512);
  return t;
}

std::vector<uint8_t> w35Statistics(const nlohmann::json& s) {
  std::vector<uint8_t> t(kPage4k, 0);
  const nlohmann::json list = jsonField(s, "statistics", nlohmann::json::array());
  size_t i = 0;
  for (const auto& e : list) {
    if (i >= kPage4k / 16 || !e.is_array() || e.size() != 2) break;
    putLe(&t[16 * i + 2], 2, e[0].get<uint32_t>());
    putLe(&t[16 * i + 8], 8, e[1].get<uint64_t>());
    ++i;
  }
  sdkdev::applyPatches(s, "STATS", t);
  return t;
}

std::vector<uint8_t> withFirmwareText(Drive& d, const nlohmann::json& s, size_t bytes, const char* patches) {
  std::vector<uint8_t> p(bytes, 0);
  putText(&p[410], 8, jsonField(s, "firmware", std::string("W35A0102")), ' ');
  updaterSystemPage(d, s, p);
  sdkdev::applyPatches(s, patches, p);
  return p;
}

// The system page as the tunnel's 0x80 reads it: the page the host wrote last, else the drive's.
std::vector<uint8_t> w35SystemPage(Drive& d, const nlohmann::json& s) {
  std::vector<uint8_t> page = storedTable(s, "systemPage", kPage4k);
  return page.empty() ? withFirmwareText(d, s, kPage4k, "SYSTEM") : page;
}

// --- W35 password state ---
//
// The status block lives in "status"; the password and hint the host set in "password" and
// "hint" (the drive keeps them as its protocol hands them over); "rebuilding" between 06 07 08
// and 06 07 08 01.

constexpr size_t kStatusBytes = 8;
constexpr uint8_t kPasswordSet = 0;
constexpr uint8_t kLastCheck = 1;
constexpr uint8_t kFailedLogins = 2;
constexpr uint8_t kUnlocked = 3;
constexpr uint8_t kRebuildState = 4;
constexpr uint8_t kRefusal = 6;
constexpr unsigned kLoginLimit = 6;
constexpr unsigned kLockedOut = 0xFF;
constexpr uint32_t kRebuildZeroSectors = 8;
constexpr uint64_t kResizeUnit = 0x800000;

std::vector<unsigned> w35Status(const nlohmann::json& s) {
  std::vector<unsigned> st = jsonField(s, "status", std::vector<unsigned>{});
  st.resize(kStatusBytes, 0);
  return st;
}

Drive* secureLunOf(Drive& d) {
  for (Drive* o : sdkdev::lunsOf(d))
    if (jsonField(sdkdev::lunSection(*o), "secure", false)) return o;
  return nullptr;
}

void hideOrShow(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  const bool show = x.cdb[3] == 0x01;
  x.note = show ? "06 B3 06 01 show" : "06 B3 06 00 hide";
  std::vector<unsigned> st = w35Status(s);
  // A password guards the secure LUN until a login unlocked it.
  if (show && st[kPasswordSet] == 1 && st[kUnlocked] != 1) return fail(x, kIllegalRequest, 0x20);
  st[kUnlocked] = show ? 1 : 0;
  sdkdev::storeSection(d, "status", st);
  // The drive comes back with the texts of the table it holds now.
  const std::vector<uint8_t> t = w35Table(d, s);
  sdkdev::storeSection(d, "appliedTable", sdkdev::toHex(t.data(), t.size()));
  sdkdev::storeSection(d, "secureHidden", !show);
}

std::string paddedHex(const std::vector<uint8_t>& data, size_t at, size_t n) {
  std::vector<uint8_t> b(n, 0);
  for (size_t i = 0; i < n && at + i < data.size(); ++i) b[i] = data[at + i];
  return sdkdev::toHex(b.data(), b.size());
}

// The W35 password commands 06 07 01 to 06 07 08; false for any other 06 07 block.
bool w35PasswordCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  std::vector<unsigned> st = w35Status(s);
  const bool out = x.direction == ScsiExchange::Direction::Out;
  switch (c[2]) {
    case 0x01: {
      x.note = "06 07 01 login";
      if (!out || x.data.size() != 16 || st[kPasswordSet] != 1) return fail(x, kIllegalRequest, 0x24), true;
      x.transferred = 16;
      if (st[kFailedLogins] >= kLoginLimit) {
        st[kLastCheck] = kLockedOut;
      } else if (paddedHex(x.data, 0, 16) == jsonField(s, "password", std::string())) {
        st[kLastCheck] = 0;
        st[kFailedLogins] = 0;
        st[kUnlocked] = 1;
      } else {
        st[kLastCheck] = 1;
        ++st[kFailedLogins];
      }
      break;
    }
    case 0x02:
      x.note = "06 07 02 disable";
      if (st[kPasswordSet] != 1 || st[kUnlocked] != 1) return fail(x, kIllegalRequest, 0x20), true;
      st[kPasswordSet] = 0;
      st[kLastCheck] = 0;
      sdkdev::storeSection(d, "password", "");
      sdkdev::storeSection(d, "hint", "");
      break;
    case 0x03:
      x.note = "06 07 03 set";
      if (!out || x.data.size() != 48) return fail(x, kIllegalRequest, 0x24), true;
      // A password in force changes only while the secure LUN is unlocked.
      if (st[kPasswordSet] == 1 && st[kUnlocked] != 1) return fail(x, kIllegalRequest, 0x20), true;
      x.transferred = 48;
      st[kPasswordSet] = 1;
      st[kLastCheck] = 0;
      st[kFailedLogins] = 0;
      sdkdev::storeSection(d, "password", paddedHex(x.data, 0, 16));
      sdkdev::storeSection(d, "hint", paddedHex(x.data, 16, 32));
      break;
    case 0x05:
      x.note = c[3] == 0x01 ? "06 07 05 01 rebuilt" : "06 07 05 clear";
      if (st[kRefusal] || !jsonField(s, "rebuilding", false)) return fail(x, kIllegalRequest, 0x20), true;
      if (c[3] == 0x01) {
        st[kRebuildState] = 2;
        break;
      }
      // The password goes with the secure area's first sectors; the drive reports the rebuild
      // done after "rebuildAfter" status reads (never with "rebuildNever").
      st[kPasswordSet] = 0;
      st[kLastCheck] = 0;
      st[kFailedLogins] = 0;
      st[kRebuildState] = 0;
      sdkdev::storeSection(d, "rebuildCountdown", jsonField(s, "rebuildAfter", 1u));
      sdkdev::storeSection(d, "password", "");
      sdkdev::storeSection(d, "hint", "");
      if (Drive* secure = secureLunOf(d)) {
        const std::vector<uint8_t> zeros(kRebuildZeroSectors * 512, 0);
        if (!secure->image().write(0, zeros.data(), zeros.size())) return fail(x, kMediumError, 0x0C), true;
      }
      break;
    case 0x04: {
      // The public LUN's new size in units of 0x800000 sectors; the LUNs report it once the
      // secure area is rebuilt.
      x.note = "06 07 04 resize";
      if (st[kRefusal]) return fail(x, kIllegalRequest, 0x20), true;
      const uint64_t units = (uint64_t(c[3]) << 8) | c[4];
      const nlohmann::json rd = jsonField(s, "rd", nlohmann::json::object());
      const uint64_t total = jsonField(rd, "total", d.image().size() / 512);
      if (units == 0 || units * kResizeUnit >= total) return fail(x, kIllegalRequest, 0x24), true;
      sdkdev::storeSection(d, "pendingSizes", {units * kResizeUnit, total - units * kResizeUnit});
      sdkdev::storeSection(d, "publicUnits", units);
      return true;
    }
    case 0x06: {
      x.note = "06 07 06 hint";
      const std::string hint = jsonField(s, "hint", std::string());
      reply(x, hint.size() == 64 ? sdkdev::fromHex(hint) : std::vector<uint8_t>(32, 0));
      return true;
    }
    case 0x08:
      x.note = c[3] == 0x01 ? "06 07 08 01 rebuild end" : "06 07 08 rebuild";
      if (st[kRefusal]) return fail(x, kIllegalRequest, 0x20), true;
      sdkdev::storeSection(d, "rebuilding", c[3] != 0x01);
      break;
    default:
      return false;
  }
  sdkdev::storeSection(d, "status", st);
  return true;
}

bool w35Command(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  const bool in = x.direction == ScsiExchange::Direction::In;
  if (c[0] == 0x06 && c[1] == 0x07 && c[2] == 0x00) {
    x.note = "06 07 00 status";
    std::vector<uint8_t> b(8, 0);
    std::vector<unsigned> st = jsonField(s, "status", std::vector<unsigned>{});
    if (const uint32_t left = jsonField(s, "rebuildCountdown", 0u); left && !jsonField(s, "rebuildNever", false)) {
      sdkdev::storeSection(d, "rebuildCountdown", left - 1);
      if (left == 1) {
        st.resize(kStatusBytes, 0);
        st[kRebuildState] = 2;
        sdkdev::storeSection(d, "status", st);
        if (s.contains("pendingSizes")) sdkdev::storeSection(d, "areaSizes", s["pendingSizes"]);
      }
    }
    for (size_t i = 0; i < 8 && i < st.size(); ++i) b[i] = static_cast<uint8_t>(st[i]);
    if (s.contains("w35Protect")) b[6] = static_cast<uint8_t>(jsonField(s, "w35Protect", 0u));
    reply(x, b);
    return true;
  }
  if (c[0] == 0x06 && c[1] == 0x31 && c[2] == 0x00 && x.direction == ScsiExchange::Direction::None) {
    // The drive's write protection, shown as the status block's refusal flag.
    x.note = c[3] ? "06 31 00 01 write protect" : "06 31 00 00 write protect";
    if (c[3] > 1) {
      fail(x, kIllegalRequest, 0x24);
      return true;
    }
    sdkdev::storeSection(d, "w35Protect", c[3]);
    return true;
  }
  if (c[0] == 0x06 && c[1] == 0x07 && w35PasswordCommand(d, s, x)) return true;
  if (c[0] == 0x06 && c[1] == 0x00 && c[2] == 0xB1 && in) {
    x.note = "06 00 B1 identity table";
    reply(x, w35Table(d, s));
    return true;
  }
  if (c[0] == 0x06 && c[1] == 0x00 && c[2] == 0x89 && c[3] == 0x02 && in) {
    x.note = "06 00 89 02 statistics";
    reply(x, w35Statistics(s));
    return true;
  }
  if (c[0] == 0x06 && c[1] == 0x00 && c[2] == 0x90 && in) {
    x.note = "06 00 90 flash information";
    std::vector<uint8_t> b(512, 0);
    const uint32_t v = jsonField(s, "flashInfo", 0u);
    for (int i = 0; i < 4; ++i) b[76 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    sdkdev::applyPatches(s, "FLASHINFO", b);
    reply(x, b);
    return true;
  }
  if (c[0] == 0xC6 && c[1] == 0x00 && c[2] == 0x80 && in) {
    x.note = "C6 00 80 advanced information";
    reply(x, withFirmwareText(d, s, kPage4k, "ADVANCED"));
    return true;
  }
  if (c[0] == 0x06 && c[1] == 0xB3 && c[2] == 0x06 && (c[3] == 0x00 || c[3] == 0x01)) {
    hideOrShow(d, s, x);
    return true;
  }
  return false;
}

// --- W62 bridge pages ---

std::vector<uint8_t> w62Identity(Drive& d, const nlohmann::json& s) {
  std::vector<uint8_t> t = storedTable(s, "stringPage", kW62IdentityBytes);
  if (!t.empty()) return t;
  t.assign(kW62IdentityBytes, 0);
  const DriveSpec& spec = controllerSpec(d);
  putText(&t[34], 40, jsonField(s, "modelNumber", std::string("Velmora NVMe SSD")), ' ');
  putLe(&t[1024], 2, jsonField(s, "pciVid", 0x1E4Bu));
  putLe(&t[1026], 2, jsonField(s, "ssvid", 0x1E4Bu));
  putLe(&t[5128], 2, jsonField(s, "vid", 0x3A91u));
  putLe(&t[5130], 2, jsonField(s, "pid", 0x7062u));
  const std::string production = jsonField(s, "productName", spec.product);
  const std::string serial = jsonField(s, "serial", spec.serial);
  t[5135] = static_cast<uint8_t>(std::min<size_t>(production.size(), 24));
  t[5136] = static_cast<uint8_t>(std::min<size_t>(serial.size(), 50));
  putText(&t[5138], 24, jsonField(s, "manufacturer", std::string("Velmora")), ' ');
  putText(&t[5162], 24, production, ' ');
  putText(&t[5186], 50, serial.substr(0, std::min<size_t>(serial.size(), 50)), 0);
  putText(&t[5244], 16, jsonField(s, "productInfo", spec.product), ' ');
  putText(&t[5260], 8, jsonField(s, "vendorInfo", spec.vendor), ' ');
  putText(&t[5268], 4, jsonField(s, "revision", spec.revision), ' ');
  t[5290] = static_cast<uint8_t>(jsonField(s, "mode", 3u));
  putText(&t[5358], 24, production, ' ');
  sdkdev::applyPatches(s, "IDENTITY", t);
  return t;
}

std::vector<uint8_t> w62System(Drive& d, const nlohmann::json& s) {
  std::vector<uint8_t> p(kPage4k, 0);
  const nlohmann::json sys = jsonField(s, "system", nlohmann::json::object());
  p[0] = static_cast<uint8_t>(jsonField(sys, "ce", 4u));
  p[1] = static_cast<uint8_t>(jsonField(sys, "channels", 2u));
  p[2] = static_cast<uint8_t>(jsonField(sys, "count2", 1u));
  p[6] = static_cast<uint8_t>(jsonField(sys, "flashType", 3u));
  putLe(&p[8], 2, jsonField(sys, "pagesPerBlock", 1152u));
  putLe(&p[10], 2, jsonField(sys, "blocksPerCe", 2048u));
  p[14] = static_cast<uint8_t>(jsonField(sys, "diesPerCe", 2u));
  p[15] = static_cast<uint8_t>(jsonField(sys, "planes", 4u));
  putText(&p[402], 4, "9452", ' ');
  putText(&p[410], 8, jsonField(s, "firmware", std::string("WL0A0102")), ' ');
  putText(&p[502], 6, "241118", ' ');
  putLe(&p[2724], 2, jsonField(s, "usbLink", 0x1A5Bu));
  w62::fillSecuritySystemInfo(d, p.data(), p.size());
  updaterSystemPage(d, s, p);
  sdkdev::applyPatches(s, "SYSTEM", p);
  return p;
}

std::vector<uint8_t> w62FlashIds(const nlohmann::json& s) {
  std::vector<uint8_t> p(512, 0);
  const std::vector<unsigned> id = jsonField(s, "flashId", std::vector<unsigned>{0x98, 0x3C, 0x98, 0xB3, 0x76});
  for (size_t i = 0; i < 8 && i < id.size(); ++i) p[i] = static_cast<uint8_t>(id[i]);
  sdkdev::applyPatches(s, "FLASHID", p);
  return p;
}

std::vector<uint8_t> plainPage(const nlohmann::json& s, const char* patches) {
  std::vector<uint8_t> p(kPage4k, 0);
  sdkdev::applyPatches(s, patches, p);
  return p;
}

// --- The tunnel ---

struct Pending {
  bool shortForm = false;
  uint8_t opcode = 0;
  uint32_t sub = 0;
  uint32_t dword13 = 0;
  uint32_t dword14 = 0;
  uint32_t bytes = 0;  // NUMD x 4
  std::array<uint8_t, 512> block{};
};

struct TunnelState {
  bool keyed = false;
  bool pending = false;
  Pending p;
  uint16_t status = 0;         // of the last command, for its completion
  bool failed = false;         // 7871 boot code and burners: completion byte 15
  bool busyForGood = false;
  uint32_t busyReads = 0;      // completion reads still to show the command busy
  std::vector<uint8_t> image;  // the firmware image downloaded since the last commit
};

std::mutex tunnelMutex;
std::map<std::string, TunnelState> tunnels;

// Each power-on of the drive (it left and came back) starts without the key.
TunnelState& tunnelOf(Drive& d) {
  return tunnels[d.machine().stateDir().string() + "#" + std::to_string(d.number()) + "#" +
                 std::to_string(d.absences())];
}

uint16_t crc16(const uint8_t* data, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    crc &= 0xFFFF;
  }
  return static_cast<uint16_t>(crc);
}

// The standard NVMe commands of the short form: FFh in the sub-command byte, the opcode above it.
constexpr uint32_t kNvmeIdentify = 0x06FF;
constexpr uint32_t kNvmeFirmwareCommit = 0x10FF;
constexpr uint32_t kNvmeFirmwareDownload = 0x11FF;
constexpr size_t kMaxImageBytes = 1u << 24;

// A command the drive refused: its data phase ends in CHECK CONDITION and the completion carries
// the status.
void refused(ScsiExchange& x, TunnelState& t, uint16_t status) {
  t.status = status;
  if (status == w62::kSecureOk) return;
  if (status == w62::kSecureSequenceError) return fail(x, kIllegalRequest, 0x2C);
  if (status == w62::kSecureInternalError) return fail(x, kAbortedCommand, 0x44);
  fail(x, kIllegalRequest, 0x26);
}

// Identify Controller as the NVMe controller behind the bridge answers it; byte 319 is the
// firmware update granularity in 4096-byte units ("fwug" of the section).
std::vector<uint8_t> w62IdentifyController(Drive& d, const nlohmann::json& s) {
  std::vector<uint8_t> p(kPage4k, 0);
  putLe(&p[0], 2, jsonField(s, "pciVid", 0x1E4Bu));
  putLe(&p[2], 2, jsonField(s, "ssvid", 0x1E4Bu));
  putText(&p[4], 20, d.spec().serial, ' ');
  putText(&p[24], 40, jsonField(s, "modelNumber", std::string("Velmora NVMe SSD")), ' ');
  putText(&p[64], 8, jsonField(s, "firmware", std::string("WL0A0102")), ' ');
  putLe(&p[256], 2, 0x0004);  // firmware download and commit
  p[260] = 0x02;              // firmware slots: one, slot 1 writable
  p[319] = static_cast<uint8_t>(jsonField(s, "fwug", 1u));
  sdkdev::applyPatches(s, "NVME_IDENTIFY", p);
  return p;
}

// The drive's answer to a firmware commit: an information block of the secure update goes to the
// drive's secure side; anything else must be a firmware image, which this bridge never takes.
uint16_t commitImage(Drive& d, const nlohmann::json& s, TunnelState& t) {
  std::vector<uint8_t> image;
  image.swap(t.image);
  if (w62::isSecureInfoBlock(image.data(), image.size()))
    return w62::takeSecureInfoBlock(d, image.data(), image.size());
  return updaterCommitImage(d, s, image, t.p.dword13);
}

uint16_t downloadPiece(TunnelState& t, uint32_t dword14, const std::vector<uint8_t>& data) {
  const uint64_t offset = uint64_t(dword14) * 4;
  if (offset + data.size() > kMaxImageBytes) return w62::kSecureInvalidField;
  // A piece at offset 0 starts a new image.
  if (offset == 0) t.image.clear();
  if (t.image.size() < offset + data.size()) t.image.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), t.image.begin() + static_cast<ptrdiff_t>(offset));
  return w62::kSecureOk;
}

// A sub-command the test scripts ("script": {"<sub-command>": {"data": hex, "status": n,
// "busyReads": n}}): its data in (zero-padded), its data out taken, its completion.
bool scriptedSubCommand(const nlohmann::json& s, TunnelState& t, ScsiExchange& x, bool out, uint32_t command) {
  // Read in place: a script holds every page the test gives, and each data phase asks it.
  if (!s.is_object()) throw BadField("script", s, "inside an object");
  static const nlohmann::json& none = *new nlohmann::json(nlohmann::json::object());  // outlives late threads
  const auto found = s.find("script");
  const nlohmann::json& script = found == s.end() ? none : *found;
  const std::string name = std::to_string(command);
  if (!script.is_object() || !script.contains(name) || !script[name].is_object()) return false;
  const nlohmann::json& a = script[name];
  x.note += " scripted " + name;
  t.status = static_cast<uint16_t>(jsonField(a, "status", 0u));
  t.busyReads = jsonField(a, "busyReads", 0u);
  if (out) {
    x.transferred = static_cast<uint32_t>(x.data.size());
    return true;
  }
  std::vector<uint8_t> data = sdkdev::fromHex(jsonField(a, "data", std::string()));
  data.resize(x.data.size(), 0);
  reply(x, data);
  return true;
}

bool failing(const nlohmann::json& s, uint32_t sub) {
  const std::vector<unsigned> subs = jsonField(s, "tunnelFail", std::vector<unsigned>{});
  return std::find(subs.begin(), subs.end(), sub) != subs.end();
}

// The data phase of the pending command: its page in, or its page out.
void dataPhase(Drive& d, const nlohmann::json& s, TunnelState& t, ScsiExchange& x, bool out) {
  const Pending& p = t.p;
  const bool w35 = familyOf(s) == "w35";
  const uint32_t sub = p.sub & 0xFF;
  const bool key = p.opcode == 0xD0 && sub == 0 && p.dword13 == kTunnelKey;
  const bool standard = p.shortForm && sub == 0xFF;
  const uint32_t command = standard ? (p.sub & 0xFFFF) : sub;
  if (failing(s, key ? 0 : command)) return fail(x, kAbortedCommand, 0x44);
  // The 0x81 reads fail one parameter at a time too (parameter << 8 | 0x81).
  const uint32_t parameter = p.shortForm ? p.dword13 & 0xFF : p.block[49];
  if (!standard && sub == 0x81 && failing(s, (parameter << 8) | sub)) return fail(x, kAbortedCommand, 0x44);
  if (w35 && controller7871OwnsBlocks(d)) {
    // A test's scripted answer stands in for the sub-op; the 7871 boot code and burners answer the
    // other blocks themselves.
    if (!key && scriptedSubCommand(s, t, x, out, command)) return;
    BlockOutcome o;
    controller7871DataPhase(d, p.block.data(), t.keyed, out, x, o);
    t.status = o.error;
    t.failed = o.failed;
    t.busyReads = o.busyReads;
    t.busyForGood = o.busyForGood;
    return;
  }
  if (key) {
    t.keyed = true;
    x.note += " key";
    return;
  }
  if (!t.keyed) return fail(x, kIllegalRequest, 0x24);
  if (scriptedSubCommand(s, t, x, out, command)) return;
  if (uint16_t status = 0; updaterTunnelCommand(d, s, p.block.data(), p.opcode, command, out, x, status))
    return refused(x, t, status);
  if (!w35 && !standard && w62MaintenanceCommand(d, s, p.block.data(), p.shortForm, out, x)) return;
  char note[40];
  std::snprintf(note, sizeof note, standard ? " NVMe 0x%04X" : " 0x%02X", command);
  if (p.opcode == 0xD0) {
    if (command == 0xC4) {
      x.note += " 0xC4 handshake";
      return refused(x, t, w62::startSecureHandshake(d));
    }
    if (standard && command == kNvmeFirmwareCommit) {
      x.note += " firmware commit";
      return refused(x, t, commitImage(d, s, t));
    }
    x.note += note;
    return fail(x, kIllegalRequest, 0x24);
  }
  if (out && p.opcode == 0xD1 && command == 0xC6) {
    x.note += " 0xC6 reply";
    x.transferred = static_cast<uint32_t>(x.data.size());
    return refused(x, t, w62::takeSecureReply(d, x.data.data(), x.data.size()));
  }
  if (out && p.opcode == 0xD1 && standard && command == kNvmeFirmwareDownload) {
    x.note += " firmware download";
    x.transferred = static_cast<uint32_t>(x.data.size());
    return refused(x, t, downloadPiece(t, p.dword14, x.data));
  }
  if (!out && p.opcode == 0xD2 && command == 0xC5) {
    x.note += " 0xC5 read";
    std::vector<uint8_t> buffer(x.data.size(), 0);
    const uint16_t status = w62::readSecureBuffer(d, buffer.data(), buffer.size());
    if (status != w62::kSecureOk) return refused(x, t, status);
    return reply(x, buffer);
  }
  if (!out && p.opcode == 0xD2 && standard && command == kNvmeIdentify) {
    x.note += " Identify";
    return reply(x, w62IdentifyController(d, s));
  }
  if (standard) {
    x.note += note;
    return fail(x, kIllegalRequest, 0x24);
  }
  if (out) {
    if (p.opcode != 0xD1 || sub != 0x32) return fail(x, kIllegalRequest, 0x24);
    const size_t bytes = w35 ? kPage4k : kW62IdentityBytes;
    if (x.data.size() != bytes) return fail(x, kIllegalRequest, 0x24);
    x.note += " 0x32 write";
    sdkdev::storeSection(d, w35 ? "systemPage" : "stringPage", sdkdev::toHex(x.data.data(), bytes));
    if (!w35) sdkdev::storeSection(d, "stringPagePowerOn", d.absences());
    x.transferred = static_cast<uint32_t>(bytes);
    return;
  }
  if (p.opcode != 0xD2) return fail(x, kIllegalRequest, 0x24);
  std::vector<uint8_t> page;
  switch (sub) {
    case 0x80:
      if (w35) {
        page = w35SystemPage(d, s);
      } else {
        page = w62System(d, s);
      }
      break;
    case 0xB1:
      if (!w35) page = w62Identity(d, s);
      break;
    case 0x89:
      if (!w35) page = plainPage(s, "HEALTH");
      break;
    case 0x19:
      if (!w35) page = plainPage(s, "P19");
      break;
    case 0x90:
      if (!w35) page = w62FlashIds(s);
      break;
    default:
      break;
  }
  if (page.empty()) return fail(x, kIllegalRequest, 0x24);
  x.note += note;
  x.note += " read";
  reply(x, page);
}

bool tunnelCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  const bool longForm = c[0] == 0x06 && c[1] == 0xFE && c[2] >= 0xC0 && c[2] <= 0xC3;
  const bool shortForm = familyOf(s) == "w62" && (c[0] == 0xB5 || c[0] == 0xA2) && c[1] == 0xFE && c[2] == 0x00 &&
                         c[3] >= 0xC0 && c[3] <= 0xC3;
  if (!longForm && !shortForm) return false;
  const uint8_t phase = longForm ? c[2] : c[3];
  const uint32_t length = longForm ? static_cast<uint32_t>((c[5] << 24) | (c[6] << 16) | (c[7] << 8) | c[8])
                                   : static_cast<uint32_t>((c[6] << 24) | (c[7] << 16) | (c[8] << 8) | c[9]);
  x.note = longForm ? "tunnel" : "tunnel (short)";
  if (length != x.data.size()) {
    fail(x, kIllegalRequest, 0x24);
    return true;
  }
  std::lock_guard<std::mutex> lock(tunnelMutex);
  TunnelState& t = tunnelOf(d);
  switch (phase) {
    case 0xC0: {
      const size_t blockBytes = longForm ? 512 : 64;
      if (x.direction != ScsiExchange::Direction::Out || x.data.size() != blockBytes) {
        fail(x, kIllegalRequest, 0x24);
        return true;
      }
      const uint8_t* b = x.data.data();
      if (shortForm && le(&b[60], 4) != 0) {
        std::vector<uint8_t> copy(b, b + 64);
        std::memset(&copy[60], 0, 4);
        const uint16_t crc = crc16(copy.data(), copy.size());
        if (le(&b[60], 4) != static_cast<uint32_t>(((crc << 8) | (crc >> 8)) & 0xFFFF)) {
          fail(x, kAbortedCommand, 0x47);
          return true;
        }
      }
      t.pending = true;
      t.p.shortForm = shortForm;
      t.p.opcode = b[0];
      t.p.bytes = le(&b[40], 4) * 4;
      t.p.sub = longForm ? b[48] : le(&b[48], 4);
      t.p.dword13 = le(&b[52], 4);
      t.p.dword14 = le(&b[56], 4);
      t.p.block.fill(0);
      std::copy(b, b + blockBytes, t.p.block.begin());
      t.status = 0;
      t.failed = false;
      t.busyReads = 0;
      t.busyForGood = false;
      x.note += " block";
      x.transferred = static_cast<uint32_t>(blockBytes);
      return true;
    }
    case 0xC1:
    case 0xC2: {
      const bool out = phase == 0xC1;
      const bool owns = longForm && familyOf(s) == "w35" && controller7871OwnsBlocks(d);
      // The 7871 boot code and burners move data only the way the block's opcode says.
      const bool wrongWay = owns && (t.p.opcode == 0xD2 ? out : !out);
      if (!t.pending || wrongWay) {
        fail(x, kIllegalRequest, 0x2C);
        return true;
      }
      // There the length field is the data length / 4 rounded down: a last chunk of a few bytes
      // has its quarter in it.
      const bool quarter = owns && x.data.size() % 4 != 0 && x.data.size() / 4 == t.p.bytes / 4;
      // Without data (the long form's zero length, the short form's 512 zero bytes) nothing is
      // moved; a no-data command's NUMD is no transfer length (0x03 carries 16 there).
      const bool none = (t.p.bytes == 0 || t.p.opcode == 0xD0) && (x.data.empty() || (shortForm && out));
      if (!none && !quarter && t.p.bytes != x.data.size()) {
        fail(x, kIllegalRequest, 0x24);
        return true;
      }
      if (none && t.p.opcode == 0xD0) {
        dataPhase(d, s, t, x, out);
        if (out) x.transferred = static_cast<uint32_t>(x.data.size());
        return true;
      }
      dataPhase(d, s, t, x, out);
      return true;
    }
    default: {
      x.note += " completion";
      const bool owns = longForm && familyOf(s) == "w35" && controller7871OwnsBlocks(d);
      if ((t.busyReads > 0 || t.busyForGood) && longForm) {
        // Sub-command 0x08 shows busy in byte 2, 0x10 in byte 3.
        if (!t.busyForGood) --t.busyReads;
        std::vector<uint8_t> c(x.data.size(), 0);
        if (c.size() > 4) c[(t.p.sub & 0xFF) == 0x08 ? 2 : 3] = 1;
        if (owns && c.size() > 4) c[4] = static_cast<uint8_t>(t.status);
        if (owns) controller7871Completion(d, static_cast<uint8_t>(t.p.sub & 0xFF), c);
        reply(x, c);
        return true;
      }
      t.pending = false;
      // The status of the last command: long form byte 4, short form the status field of an
      // NVMe completion entry (bytes 14-15, above the phase bit).
      std::vector<uint8_t> c(x.data.size(), 0);
      if (longForm && c.size() > 4) c[4] = static_cast<uint8_t>(t.status);
      if (owns && c.size() > 15) c[15] = t.failed ? 1 : 0;
      if (shortForm && c.size() >= 16) putLe(&c[14], 2, uint32_t(t.status) << 1);
      if (owns) controller7871Completion(d, static_cast<uint8_t>(t.p.sub & 0xFF), c);
      reply(x, c);
      if (familyOf(s) == "w62") w62AfterCompletion(d, s, t.p.block.data());
      return true;
    }
  }
}

// Nothing of the secure update survives a power cycle of the drive.
void noticePowerCycle(Drive& d) {
  static std::mutex m;
  static std::map<std::string, uint64_t> seen;
  std::lock_guard<std::mutex> lock(m);
  const std::string key = d.machine().stateDir().string() + "#" + std::to_string(d.number());
  const auto it = seen.find(key);
  if (it != seen.end() && it->second == d.absences()) return;
  seen[key] = d.absences();
  w62::resetSecureState(d);
}

// The raw 0x99 command of a bridge without the short form: the secure update's information block
// in 4096 bytes, outside the tunnel.
void rawSecureInfo(Drive& d, ScsiExchange& x) {
  x.note = "0x99 secure information";
  if (x.direction != ScsiExchange::Direction::Out || x.data.size() != kPage4k) return fail(x, kIllegalRequest, 0x24);
  x.transferred = static_cast<uint32_t>(x.data.size());
  w62NoteRaw99(d, x.data);
  const uint16_t status = w62::takeSecureInfoBlock(d, x.data.data(), x.data.size());
  if (status != w62::kSecureOk) fail(x, kIllegalRequest, 0x26);
}

}  // namespace

bool sdkFamilyExecute(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  const std::string family = familyOf(s);
  if (family != "w35" && family != "w62") return false;
  if (family == "w62") {
    noticePowerCycle(d);
    if (!x.cdb.empty() && x.cdb[0] == kRawSecureInfo) {
      rawSecureInfo(d, x);
      return true;
    }
  }
  if (tunnelCommand(d, s, x)) return true;
  return family == "w35" && w35Command(d, s, x);
}

void sdkTunnelForget(Drive& d) {
  std::lock_guard<std::mutex> lock(tunnelMutex);
  TunnelState& t = tunnelOf(d);
  t.keyed = false;
  t.pending = false;
}

std::vector<uint8_t> sdkFamilySystemPage(Drive& d) {
  return w35SystemPage(d, sdkdev::lunSection(d));
}

std::vector<uint8_t> sdkFamilyInfoBlock(Drive& d) {
  return w35Table(d, sdkdev::lunSection(d));
}

bool sdkFamilyInquiryTexts(Drive& d, const nlohmann::json& s, std::string& vendor, std::string& product,
                           std::string& revision) {
  const std::string family = familyOf(s);
  if (family == "w62") {
    // The bridge reads its identity page when it powers on: a page written since shows after the
    // next power cycle.
    const std::vector<uint8_t> t = storedTable(s, "stringPage", kW62IdentityBytes);
    if (t.empty() || jsonField(s, "stringPagePowerOn", 0ull) >= d.absences()) return false;
    vendor = textAt(t, 5260, 8);
    product = textAt(t, 5244, 16);
    revision = textAt(t, 5268, 4);
    return true;
  }
  if (family != "w35") return false;
  const std::vector<uint8_t> t = storedTable(s, "appliedTable", kW35TableBytes);
  if (t.empty()) return false;
  vendor = textAt(t, 1200, 8);
  product = textAt(t, 1180, 16);
  revision = textAt(t, 1208, 4);
  return true;
}

bool sdkFamilyUsbStrings(const nlohmann::json& s, std::string& manufacturer, std::string& product,
                         std::string& serial) {
  if (familyOf(s) != "w35") return false;
  const std::vector<uint8_t> t = storedTable(s, "appliedTable", kW35TableBytes);
  if (t.empty()) return false;
  manufacturer = textAt(t, 1070, std::min<size_t>(t[1068], 24));
  product = textAt(t, 1096, t[1094] >= 2 ? std::min<size_t>((t[1094] - 2) / 2, 24) : 0);
  serial = textAt(t, 1122, std::min<size_t>(t[1120], 50));
  return true;
}

bool sdkFamilyMediumHidden(Drive&, const nlohmann::json& s) {
  if (olderSecureHidden(s)) return true;
  return familyOf(s) == "w35" && jsonField(s, "secure", false) && jsonField(s, "secureHidden", false);
}


Drive* sdkFamilyRebuildTarget(Drive& d, const nlohmann::json& s) {
  if (familyOf(s) != "w35" || !jsonField(s, "rebuilding", false) || jsonField(s, "secure", false)) return nullptr;
  return secureLunOf(d);
}

}  // namespace sim::transport
