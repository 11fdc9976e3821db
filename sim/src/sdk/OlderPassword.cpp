// The older family's password state (sim/SdkDevice.h): the login block 0E 00 00, the set block
// 0E 00 01, the status 0D .. 08 and the clearing status request 0D .. 01.
//
// The controller keeps "passwordState" (status byte 0: 0xA0 no password, 0xA1 set and locked,
// 0xA2 set and unlocked, 0xA3 none in effect), "checkResult" (status byte 1: 0, 0xB0 after a wrong
// password, 0xC0 while "lockedOut" is set, which refuses every password attempt), the "password"
// and "hint" (16 and 32 bytes, hexadecimal, as the set block carried them; the hint shows at
// default-page bytes 213-244) and "mediaChangePending". A locked secure LUN ("secure" in its own
// section) has no medium; after a login the controllers that re-present their LUNs only on the
// host's media-change signal keep it hidden until 06 30. A password in force locks the area again
// at every power-on.
#include <algorithm>
#include <string>
#include <vector>

#include "sdk/SdkDevice.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"

namespace sim::transport {

namespace {

using sdkdev::fail;
using sdkdev::reply;

constexpr uint8_t kIllegalRequest = 0x05;
constexpr unsigned kNoPassword = 0xA0;
constexpr unsigned kLocked = 0xA1;
constexpr unsigned kUnlocked = 0xA2;
constexpr unsigned kCheckWrong = 0xB0;
constexpr unsigned kCheckLockedOut = 0xC0;
constexpr size_t kBlockBytes = 512;
constexpr size_t kPasswordBytes = 16;
constexpr size_t kHintBytes = 32;
constexpr uint8_t kLocksWithoutPassword = 0x66;
constexpr unsigned kSharedLunMode = 8;
// Controllers that show a LUN they unlocked only after the host signals a media change.
constexpr unsigned kReplugControllers[] = {0x9436, 0x9427, 0x9523, 0x9503};

bool isOlder(const nlohmann::json& s) {
  return jsonField(s, "family", std::string("older")) == "older";
}

unsigned stateOf(const nlohmann::json& s) {
  return jsonField(s, "passwordState", kNoPassword);
}

// 0xA0 and 0xA3 alike: no password in effect.
bool passwordInEffect(unsigned state) {
  return state == kLocked || state == kUnlocked;
}

std::string field(const std::vector<uint8_t>& data, size_t at, size_t n) {
  std::vector<uint8_t> b(n, 0);
  for (size_t i = 0; i < n && at + i < data.size(); ++i) b[i] = data[at + i];
  return sdkdev::toHex(b.data(), b.size());
}

bool empty(const std::vector<uint8_t>& data, size_t at, size_t n) {
  return std::all_of(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n),
                     [](uint8_t b) { return b == 0; });
}

void store(Drive& d, unsigned state, unsigned check) {
  sdkdev::storeSection(d, "passwordState", state);
  sdkdev::storeSection(d, "checkResult", check);
}

void forget(Drive& d) {
  sdkdev::storeSection(d, "password", "");
  sdkdev::storeSection(d, "hint", "");
}

bool replugController(const nlohmann::json& s) {
  const unsigned code = jsonField(s, "controllerCode", 0x9383u);
  return std::find(std::begin(kReplugControllers), std::end(kReplugControllers), code) != std::end(kReplugControllers);
}

// 0E 00 00: the right password unlocks a locked drive and locks an unlocked one.
void login(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  x.note = "0E 00 00 login";
  if (x.direction != ScsiExchange::Direction::Out || x.data.size() != kBlockBytes)
    return fail(x, kIllegalRequest, 0x24);
  const unsigned state = stateOf(s);
  if (!passwordInEffect(state)) return fail(x, kIllegalRequest, 0x24);
  x.transferred = kBlockBytes;
  if (jsonField(s, "lockedOut", false)) return store(d, state, kCheckLockedOut);
  const bool right = field(x.data, 0, kPasswordBytes) == jsonField(s, "password", std::string());
  if (state == kLocked) {
    if (!right) return store(d, state, kCheckWrong);
    store(d, kUnlocked, 0);
    sdkdev::storeSection(d, "loginCounter", 0);
    if (replugController(s)) sdkdev::storeSection(d, "mediaChangePending", true);
    return;
  }
  // Locking needs no password where the drive says so (RD byte 302) and in the shared-LUN mode.
  const nlohmann::json rd = jsonField(s, "rd", nlohmann::json::object());
  const bool free = jsonField(rd, "b302", 0u) == kLocksWithoutPassword || jsonField(s, "mode", 3u) == kSharedLunMode;
  if (!right && !(free && empty(x.data, 0, kPasswordBytes))) return store(d, state, kCheckWrong);
  store(d, kLocked, 0);
  sdkdev::storeSection(d, "mediaChangePending", false);
}

// 0E 00 01: old empty and new given sets, both given changes, old given and new empty removes.
void setBlock(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  x.note = "0E 00 01 set";
  if (x.direction != ScsiExchange::Direction::Out || x.data.size() != kBlockBytes)
    return fail(x, kIllegalRequest, 0x24);
  const bool oldGiven = !empty(x.data, 0, kPasswordBytes);
  const bool newGiven = !empty(x.data, kPasswordBytes, kPasswordBytes);
  if (!oldGiven && !newGiven) return fail(x, kIllegalRequest, 0x24);
  x.transferred = kBlockBytes;
  const unsigned state = stateOf(s);
  if (jsonField(s, "lockedOut", false)) return store(d, state, kCheckLockedOut);
  if (!oldGiven) {
    if (passwordInEffect(state)) return store(d, state, kCheckWrong);
    sdkdev::storeSection(d, "password", field(x.data, kPasswordBytes, kPasswordBytes));
    sdkdev::storeSection(d, "hint", field(x.data, 2 * kPasswordBytes, kHintBytes));
    return store(d, kUnlocked, 0);
  }
  if (!passwordInEffect(state) || field(x.data, 0, kPasswordBytes) != jsonField(s, "password", std::string()))
    return store(d, state, kCheckWrong);
  if (newGiven) {
    sdkdev::storeSection(d, "password", field(x.data, kPasswordBytes, kPasswordBytes));
    sdkdev::storeSection(d, "hint", field(x.data, 2 * kPasswordBytes, kHintBytes));
    return store(d, state, 0);
  }
  forget(d);
  sdkdev::storeSection(d, "mediaChangePending", false);
  store(d, kNoPassword, 0);
}

void status(const nlohmann::json& s, ScsiExchange& x, unsigned state, unsigned check) {
  if (x.direction != ScsiExchange::Direction::In) return fail(x, kIllegalRequest, 0x24);
  std::vector<uint8_t> b(8, 0);
  b[0] = static_cast<uint8_t>(state);
  b[1] = static_cast<uint8_t>(jsonField(s, "lockedOut", false) ? kCheckLockedOut : check);
  reply(x, b);
}

}  // namespace

bool olderPasswordCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x) {
  if (!isOlder(s)) return false;
  const uint8_t* c = x.cdb.data();
  if (c[0] == 0x0E && c[1] == 0x00 && c[2] == 0x00) {
    login(d, s, x);
    return true;
  }
  if (c[0] == 0x0E && c[1] == 0x00 && c[2] == 0x01) {
    setBlock(d, s, x);
    return true;
  }
  if (c[0] == 0x0D && c[4] == 0x08 && c[5] == 0x00) {
    x.note = "0D status";
    status(s, x, stateOf(s), jsonField(s, "checkResult", 0u));
    return true;
  }
  if (c[0] == 0x0D && c[4] == 0x00 && c[5] == 0x01) {
    // The request that reports the status clears the password first, unless the drive refuses
    // password requests altogether.
    x.note = "0D 01 clear";
    if (x.direction != ScsiExchange::Direction::In) {
      fail(x, kIllegalRequest, 0x24);
      return true;
    }
    if (!jsonField(s, "lockedOut", false)) {
      forget(d);
      sdkdev::storeSection(d, "mediaChangePending", false);
      store(d, kNoPassword, 0);
      status(s, x, kNoPassword, 0);
    } else {
      status(s, x, stateOf(s), kCheckLockedOut);
    }
    return true;
  }
  return false;
}

void olderMediaChanged(Drive& d, const nlohmann::json& s) {
  if (isOlder(s) && jsonField(s, "mediaChangePending", false)) sdkdev::storeSection(d, "mediaChangePending", false);
}

void olderPasswordPoweredOn(Drive& d) {
  const nlohmann::json s = sdkdev::lunSection(d);
  if (!isOlder(s) || stateOf(s) != kUnlocked) return;
  store(d, kLocked, jsonField(s, "checkResult", 0u));
  sdkdev::storeSection(d, "mediaChangePending", false);
}

bool olderSecureHidden(const nlohmann::json& s) {
  return isOlder(s) && jsonField(s, "secure", false) &&
         (stateOf(s) == kLocked || jsonField(s, "mediaChangePending", false));
}

void olderHintIntoPage(const nlohmann::json& s, std::vector<uint8_t>& page, size_t at) {
  if (!isOlder(s)) return;
  const std::string hint = jsonField(s, "hint", std::string());
  if (hint.size() != 2 * kHintBytes || at + kHintBytes > page.size()) return;
  const std::vector<uint8_t> b = sdkdev::fromHex(hint);
  std::copy(b.begin(), b.end(), page.begin() + static_cast<long>(at));
}

}  // namespace sim::transport
