// The controller SDK's four exports over the simulated machine (see sim/ControllerSdk.h).
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "sim/ControllerSdk.h"

namespace {

// Result codes of the SDK's interface.
constexpr uint32_t kDone = 0;
constexpr uint32_t kBadArgument = 20;
constexpr uint32_t kNoDevice = 34;
constexpr uint32_t kNotInitialised = 75;
constexpr uint32_t kAlreadyInitialised = 76;
constexpr uint32_t kNotOpen = 77;

constexpr uint32_t kTokenSize = 19;
constexpr uint32_t kInfoSize = 309;
constexpr uint32_t kFirmwareOffset = 224;
constexpr uint32_t kVersion = 0x00020417;

// The four SDK calls and the QK27Sim_ controls share this one state, and each function locks the
// mutex before touching it.
struct State {
  std::mutex mutex;
  const QK27SimProvider* provider = nullptr;
  bool initialised = false;
  bool lettersOnly = true;
  // Both arrays are indexed by call number. A failTimes of 0 means no forced failure, a positive
  // value is the number still to come, and a negative one never runs out.
  uint32_t failCode[QK27SIM_CALLS] = {};
  int failTimes[QK27SIM_CALLS] = {};
  int calls[QK27SIM_CALLS] = {};
  std::string asked;
};

State& state() {
  static State s;
  return s;
}

// Copies the bytes because tokens of 19 bytes put later size fields at unaligned addresses.
uint32_t readU32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Counts the call; true with `code` when a failure was asked for it.
bool forcedFailure(State& s, int call, uint32_t& code) {
  // Counted before any check, so refused and forced-to-fail calls are in the total too.
  ++s.calls[call];
  if (s.failTimes[call] == 0) return false;
  // With times = 2 the next two calls fail and the third goes through; a negative count is not
  // lowered and so keeps failing.
  if (s.failTimes[call] > 0) --s.failTimes[call];
  code = s.failCode[call];
  return true;
}

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

extern "C" {

uint32_t UDV_InitAPI(uint32_t* version) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = 0;
  if (forcedFailure(s, QK27SIM_INIT, code)) return code;
  if (s.initialised) return kAlreadyInitialised;
  if (!version) return kBadArgument;
  *version = kVersion;
  s.initialised = true;
  return kDone;
}

uint32_t UDV_ListTokens(uint8_t* tokens, uint32_t* count, uint32_t*, uint32_t*, int32_t, uint8_t flag) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = 0;
  if (forcedFailure(s, QK27SIM_LIST, code)) return code;
  if (!s.initialised) return kNotInitialised;
  if (!tokens || !count) return kBadArgument;
  // The caller must write the token size into the first four bytes of each entry it offers: for a
  // count of 3, at offsets 0, 19 and 38.
  for (uint32_t i = 0; i < *count; ++i)
    if (readU32(tokens + size_t(i) * kTokenSize) != kTokenSize) return kBadArgument;
  const uint32_t found = s.provider ? s.provider->deviceCount() : 0;
  // Too little room is refused before anything is written, so tokens and count stay as they came.
  if (found > *count) return kBadArgument;
  for (uint32_t i = 0; i < found; ++i) {
    uint8_t* t = tokens + size_t(i) * kTokenSize;
    // The size field is kept, the rest cleared, and byte 4 then numbers the devices from 1.
    std::memset(t + 4, 0, kTokenSize - 4);
    t[4] = static_cast<uint8_t>(i + 1);
  }
  *count = found;
  s.lettersOnly = flag == 0;
  return kDone;
}

uint32_t UDV_GetDeviceInfo(char driveLetter, uint8_t* info) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = 0;
  // Noted ahead of the checks, so letters whose query fails are recorded as well, up to 63 of
  // them.
  if (s.asked.size() < 63) s.asked += driveLetter;
  if (forcedFailure(s, QK27SIM_GET_INFO, code)) return code;
  if (!s.initialised) return kNotInitialised;
  if (!info || readU32(info) != kInfoSize || (s.lettersOnly && !isLetter(driveLetter))) return kBadArgument;
  std::memset(info + 4, 0, kInfoSize - 4);
  char firmware[11] = {};
  const uint32_t found = s.provider ? s.provider->firmwareAt(driveLetter, firmware) : kNoDevice;
  if (found != kDone) return found;
  // Ends the text whatever the provider wrote, so strlen below stays within the 11 bytes.
  firmware[10] = 0;
  std::memcpy(info + kFirmwareOffset, firmware, std::strlen(firmware) + 1);
  return kDone;
}

uint32_t UDV_CloseAPI() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint32_t code = 0;
  if (forcedFailure(s, QK27SIM_CLOSE, code)) return code;
  if (!s.initialised) return kNotOpen;
  s.initialised = false;
  return kDone;
}

void QK27Sim_SetProvider(const QK27SimProvider* provider) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only the pointer is kept, so the provider must outlive its use here. Null makes listings empty
  // and device queries answer kNoDevice.
  s.provider = provider;
}

void QK27Sim_Fail(int call, uint32_t code, int times) {
  if (call < 0 || call >= QK27SIM_CALLS) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failCode[call] = code;
  s.failTimes[call] = times;
}

// The provider is left in place, so the same simulated devices answer after a reset.
void QK27Sim_Reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.initialised = false;
  s.lettersOnly = true;
  for (int i = 0; i < QK27SIM_CALLS; ++i) s.failCode[i] = 0, s.failTimes[i] = 0, s.calls[i] = 0;
  s.asked.clear();
}

int QK27Sim_Calls(int call) {
  if (call < 0 || call >= QK27SIM_CALLS) return 0;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls[call];
}

const char* QK27Sim_AskedLetters() {
  // The text lives as long as the state; tests read it between calls.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.asked.c_str();
}

}  // extern "C"
