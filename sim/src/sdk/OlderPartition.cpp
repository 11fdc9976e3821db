// The older family's division of its flash (sim/SdkDevice.h): the resize command 0D .. 02, the
// hidden-area size 06 0C and the sizes its LUNs report (the W35 drive's too, once its resize
// 06 07 04 and rebuild set them: sim/src/sdk/SdkFamilies.cpp).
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
#include <algorithm>
#include <string>
#include <vector>

#include "sdk/SdkDevice.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/SdkDevice.h"

namespace sim::transport {

namespace {

using sdkdev::fail;
using sdkdev::reply;

constexpr uint8_t kIllegalRequest = 0x05;
constexpr unsigned kNoPassword = 0xA0;
constexpr unsigned kUnlocked = 0xA2;
constexpr uint8_t kRefused = 0xB0;
constexpr size_t kWritePageBytes = 512;

uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

bool isOlder(const nlohmann::json& s) {
  return jsonField(s, "family", std::string("older")) == "older";
}

uint32_t hiddenSize(const std::vector<uint8_t>& info) {
  return info[502] == 'O' && info[503] == 'V' ? be32(info, 504) : 0;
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
  reply(x, b);
}

}  // namespace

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
