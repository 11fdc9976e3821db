// The older family's division of its flash (sim/SdkDevice.h): the resize command 0D .. 02, the
// hidden-area size 06 0C and the sizes its LUNs report (the W35 drive's too: the division its
// INFO page names, and once its resize 06 07 04 and rebuild set them, theirs:
// sim/src/sdk/SdkFamilies.cpp).
//
// The LUN images are as large as the device's flash; what a LUN reports (READ CAPACITY, the reach
// of its reads and writes) is the controller's size for it. Until the first resize that is its
// image's size; the resize keeps "areaSizes" [first, second] in the controller's section: the
// first partition (the CD-ROM LUN where the device has one, else the public LUN, or the public
// area of a mode 8 LUN) gets the command's size, the other data LUN (the secure LUN, or the
// secure area that a mode 8 LUN shows while unlocked) the rest of the flash outside the hidden
// area. The command also writes the new size into INFO bytes 508-511, records its step count
// ("resizeSteps") and answers 0xB0 in its byte 1 when "resizeRefused" is set or the size leaves
// the other LUN nothing.
//
// A page the host writes changes nothing at once: at the next media change 06 30 or power-on the
// controller takes over the division it names ("presented": mode, first-partition size, hidden
// size), when it differs from the one it shows. The mode's LUN layout (standard, or the alternate
// one of INFO byte 397 = 11 or controller code 0x9372) says which LUNs exist and which is the
// CD-ROM and the secure one; a LUN beyond the layout leaves ("absent": its volumes go, open handles
// fail with ERROR_DEVICE_NOT_CONNECTED), one the layout adds comes back with the data its flash
// held and the drive letter the mount manager remembers for it, or the first free one. The sizes
// follow the page: the first partition gets bytes 508-511 (in a layout of one LUN, 0 means the
// whole flash outside the hidden area) and a second data area the rest. A LUN's data stays where
// it was: a LUN that stays keeps its contents, and its size follows the new division. A page the
// controller cannot divide (a mode without a layout, three LUNs, a hidden area as large as the
// flash, a first partition that leaves the second area nothing) is not taken over.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sdk/SdkDevice.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"
#include "sim/SdkDevice.h"
#include "sim/Volume.h"
#include "sim/VolumeMirror.h"

namespace sim::transport {

namespace {

using sdkdev::fail;
using sdkdev::reply;

constexpr uint8_t kIllegalRequest = 0x05;
constexpr unsigned kNoPassword = 0xA0;
constexpr unsigned kUnlocked = 0xA2;
constexpr uint8_t kRefused = 0xB0;
constexpr size_t kWritePageBytes = 512;
constexpr uint64_t kW35Unit = 0x800000;  // sectors of the W35 public area's size unit

uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

bool isOlder(const nlohmann::json& s) {
  return jsonField(s, "family", std::string("older")) == "older";
}

uint32_t hiddenSize(const std::vector<uint8_t>& info) {
  return info[502] == 'O' && info[503] == 'V' ? be32(info, 504) : 0;
}

// The division a page names.
struct Division {
  uint32_t mode = 0;
  uint32_t first = 0;
  uint32_t hidden = 0;
  bool operator==(const Division& o) const { return mode == o.mode && first == o.first && hidden == o.hidden; }
  nlohmann::json toJson() const { return {{"mode", mode}, {"first", first}, {"hidden", hidden}}; }
};

Division divisionOf(const std::vector<uint8_t>& info) {
  return {info[172], be32(info, 508), hiddenSize(info)};
}

// The LUNs of a mode: how many, and the LUN number of the CD-ROM, secure and public roles (-1:
// none).
struct Layout {
  uint32_t count;
  int cdrom, secure, pub;
};

std::optional<Layout> layoutOf(uint32_t mode, bool alternate) {
  struct Row {
    uint32_t mode;
    Layout standard, other;
  };
  constexpr Layout kNone = {0, -1, -1, -1};
  static const Row kRows[] = {
      {3, {1, -1, -1, 0}, {1, -1, -1, 0}},
      {7, {2, -1, 0, 1}, {2, -1, 0, 1}},
      {8, {1, -1, 0, 0}, {1, -1, 0, 0}},
      {12, {2, -1, 0, 1}, kNone},
      {15, {1, -1, -1, 0}, kNone},
      {17, {2, -1, 1, 0}, {2, -1, 1, 0}},
      {21, {2, 0, 1, -1}, {2, 1, 0, -1}},
      {22, kNone, {2, 0, 1, -1}},
      {24, {2, 0, 1, -1}, kNone},
      {25, kNone, {2, 0, 1, -1}},
      {26, {1, -1, 0, 0}, kNone},
      {27, kNone, {3, 0, 1, 2}},
      {28, kNone, {2, 0, 1, -1}},
      {30, {1, 0, -1, -1}, {1, 0, -1, -1}},
      {31, {3, 0, 1, 2}, {3, 0, 1, 2}},
      {33, kNone, {2, -1, 1, 0}},
      {255, {1, -1, -1, 0}, {1, -1, -1, 0}},
  };
  for (const Row& r : kRows) {
    if (r.mode != mode) continue;
    const Layout& l = alternate ? r.other : r.standard;
    if (l.count == 0) return std::nullopt;
    return l;
  }
  return std::nullopt;
}

bool alternateLayout(const std::vector<uint8_t>& info) {
  return info[397] == 11 || ((uint32_t(info[382]) << 8) | info[383]) == 0x9372;
}

// The letters of the LUN's volumes go with it; what was written through them reaches its image
// first.
void withdraw(Drive& lun) {
  for (const Volume& v : listVolumes(lun.machine()))
    if (v.extents.front().drive == lun.number())
      for (const std::string& mp : v.mountPoints)
        if (mp.size() == 3 && mp[1] == ':') dropLetter(lun.machine(), mp[0], true);
  lun.setPresent(false);
}

// A LUN that appears is mounted under the letter the mount manager keeps for it, or the first free
// one from D: on.
void present(Drive& lun) {
  lun.setPresent(true);
  Machine& m = lun.machine();
  std::vector<VolumeConfig> config = loadVolumeConfig(m.stateDir());
  std::string used;
  VolumeConfig* own = nullptr;
  for (VolumeConfig& v : config) {
    if (v.partitions.size() == 1 && v.partitions[0].drive == lun.number()) own = &v;
    for (const std::string& mp : v.mountPoints)
      if (mp.size() == 3 && mp[1] == ':') used += static_cast<char>(std::toupper(static_cast<unsigned char>(mp[0])));
  }
  if (own && std::any_of(own->mountPoints.begin(), own->mountPoints.end(),
                         [](const std::string& mp) { return mp.size() == 3 && mp[1] == ':'; }))
    return;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    std::error_code ec;
    if (used.find(letter) != std::string::npos || std::filesystem::exists(m.letterFolder(letter), ec)) continue;
    if (!own) {
      config.push_back(VolumeConfig{});
      own = &config.back();
      own->partitions.push_back({lun.number(), 0});
    }
    own->mountPoints.push_back(std::string(1, letter) + ":\\");
    std::string error;
    if (!saveVolumeConfig(m.stateDir(), config, &error))
      std::fprintf(stderr, "qsten2: drive %u: no letter for the LUN: %s\n", lun.number(), error.c_str());
    return;
  }
}

uint64_t totalSectors(Drive& d, const nlohmann::json& s) {
  const nlohmann::json rd = jsonField(s, "rd", nlohmann::json::object());
  return jsonField(rd, "total", d.image().size() / 512);
}

bool hasCdrom(Drive& d) {
  const auto luns = sdkdev::lunsOf(d);
  return std::any_of(luns.begin(), luns.end(), [](Drive* l) { return sdk::isCdromLun(*l); });
}

void resize(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  x.note = "0D 02 resize";
  if (x.direction != ScsiExchange::Direction::In) return fail(x, kIllegalRequest, 0x24);
  const uint8_t* c = x.cdb.data();
  const uint64_t size = c[6] | (uint64_t(c[7]) << 8) | (uint64_t(c[8]) << 16) | (uint64_t(c[9]) << 24);
  std::vector<uint8_t> b(8, 0);
  b[0] = static_cast<uint8_t>(jsonField(s, "passwordState", kNoPassword));
  std::vector<uint8_t> info = sdkdev::infoPageOf(d);
  const uint64_t total = totalSectors(d, s);
  const uint64_t outside = uint64_t(hiddenSize(info)) + size;
  if (jsonField(s, "resizeRefused", false) || size == 0 || outside >= total) {
    b[1] = kRefused;
    return reply(x, b);
  }
  sdkdev::storeSection(d, "areaSizes", {size, total - outside});
  sdkdev::storeSection(d, "resizeSteps", c[11]);
  for (int i = 0; i < 4; ++i) info[508 + i] = static_cast<uint8_t>(size >> (8 * (3 - i)));
  sdkdev::storeSection(d, "infoPage", sdkdev::toHex(info.data(), kWritePageBytes));
  // The command divides the flash itself: there is nothing left to take over.
  sdkdev::storeSection(d, "presented", divisionOf(info).toJson());
  reply(x, b);
}

// A W35 drive of a secure and a public LUN divides its flash as its INFO page says from the
// start: the public LUN presents the page's units of 0x800000 sectors, the secure LUN the rest of
// the flash (every LUN image is as large as the flash). A page that leaves either LUN nothing
// divides nothing.
uint64_t w35FirstSectors(Drive& d, const nlohmann::json& s) {
  const auto luns = sdkdev::lunsOf(d);
  const bool divided = luns.size() == 2 && std::any_of(luns.begin(), luns.end(), [](Drive* l) {
                         return jsonField(sdkdev::lunSection(*l), "secure", false);
                       });
  if (!divided) return 0;
  const uint64_t flash = sdkdev::controllerOf(d).image().size() / 512;
  const uint64_t publicSectors = uint64_t(jsonField(s, "publicUnits", 0u)) * kW35Unit;
  if (publicSectors == 0 || publicSectors >= flash) return 0;
  return jsonField(s, "secure", false) ? flash - publicSectors : publicSectors;
}

}  // namespace

void olderTakeOverLayout(Drive& d) {
  Drive& c = sdkdev::controllerOf(d);
  const nlohmann::json s = sdkdev::lunSection(c);
  if (!isOlder(s) || !s.contains("infoPage")) return;  // the division the device was made with
  const std::vector<uint8_t> info = sdkdev::infoPageOf(c);
  const Division asked = divisionOf(info);
  Division shown = divisionOf(sdkdev::factoryInfoPageOf(c));
  if (s.contains("presented") && s["presented"].is_object()) {
    shown.mode = jsonField(s["presented"], "mode", 0u);
    shown.first = jsonField(s["presented"], "first", 0u);
    shown.hidden = jsonField(s["presented"], "hidden", 0u);
  }
  if (asked == shown) return;
  const std::optional<Layout> layout = layoutOf(asked.mode, alternateLayout(info));
  const uint64_t total = totalSectors(c, s);
  if (!layout || layout->count > 2 || asked.hidden >= total) return;
  const uint64_t room = total - asked.hidden;
  // A secure area beside a CD-ROM or public one (mode 8: both on one LUN) makes two areas.
  const bool twoAreas = layout->secure >= 0 && (layout->cdrom >= 0 || layout->pub >= 0);
  uint64_t first = asked.first;
  if (twoAreas && (first == 0 || first >= room)) return;
  if (!twoAreas && (first == 0 || first > room)) first = room;
  sdkdev::storeSection(c, "mode", asked.mode);
  sdkdev::storeSection(c, "areaSizes", {first, room - first});
  sdkdev::storeSection(c, "presented", asked.toJson());
  for (Drive* lun : sdkdev::allLunsOf(c)) {
    const int k = static_cast<int>(sdkdev::lunNumberOf(*lun));
    const bool shownNow = k < static_cast<int>(layout->count);
    sdkdev::storeLunKey(*lun, "cdrom", k == layout->cdrom ? nlohmann::json(true) : nlohmann::json());
    sdkdev::storeLunKey(*lun, "secure",
                        k == layout->secure && layout->secure != layout->pub ? nlohmann::json(true) : nlohmann::json());
    sdkdev::storeLunKey(*lun, "absent", shownNow ? nlohmann::json() : nlohmann::json(true));
    if (!shownNow && lun->present()) withdraw(*lun);
    if (shownNow && !lun->present()) present(*lun);
  }
}

bool olderPartitionCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  if (!isOlder(s)) return false;
  const uint8_t* c = x.cdb.data();
  if (c[0] == 0x0D && c[4] == 0x00 && c[5] == 0x02) {
    resize(d, s, x);
    return true;
  }
  // Once the host has written a hidden-area size into the INFO page the controller answers it
  // (little-endian, as 06 0C counts); before that, the size the device was made with.
  if (c[0] == 0x06 && c[1] == 0x0C && x.direction == ScsiExchange::Direction::In) {
    const std::vector<uint8_t> info = sdkdev::infoPageOf(d);
    if (info[502] != 'O' || info[503] != 'V') return false;
    x.note = "06 0C hidden size";
    const uint32_t hidden = hiddenSize(info);
    reply(x, {static_cast<uint8_t>(hidden), static_cast<uint8_t>(hidden >> 8), static_cast<uint8_t>(hidden >> 16),
              static_cast<uint8_t>(hidden >> 24)});
    return true;
  }
  return false;
}

uint64_t olderLunSectors(Drive& d, const nlohmann::json& s) {
  const std::string family = jsonField(s, "family", std::string("older"));
  if (family == "w35" && !s.contains("areaSizes")) return w35FirstSectors(d, s);
  if ((family != "older" && family != "w35") || !s.contains("areaSizes") || !s["areaSizes"].is_array() ||
      s["areaSizes"].size() != 2)
    return 0;
  const uint64_t first = s["areaSizes"][0].get<uint64_t>();
  const uint64_t second = s["areaSizes"][1].get<uint64_t>();
  if (hasCdrom(d)) return sdk::isCdromLun(d) ? first : second;
  if (sdkdev::lunsOf(d).size() == 1) return jsonField(s, "passwordState", kNoPassword) == kUnlocked ? second : first;
  return jsonField(s, "secure", false) ? second : first;
}

}  // namespace sim::transport
