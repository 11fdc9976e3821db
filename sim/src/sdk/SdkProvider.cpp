// The machine side of the controller SDK stand-in: the maker's USB drives at their letters.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "sim/ControllerSdk.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"
#include "sim/StateFile.h"
#include "sim/Volume.h"

namespace sim {

namespace {

constexpr uint32_t kNoDevice = 34;
constexpr uint32_t kReadFailed = 19;

const nlohmann::json& sdkSection(const Drive& d) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto it = d.spec().sections.find("sdk");
  return it != d.spec().sections.end() && it->is_object() ? *it : empty;
}

// The SDK talks to the device, so it sees what the device holds now: a flash by another process
// (the maker's helper program) is in machine.json, not in this process's view of the drive.
nlohmann::json currentSdkSection(const Machine& m, const Drive& d) {
  nlohmann::json j;
  if (StateFile(m.stateDir() / "machine.json").read(j) && j.is_object() && j.contains("drives") &&
      j["drives"].is_array()) {
    for (const auto& e : j["drives"]) {
      if (!e.is_object() || !e.contains("number") || e["number"] != d.number()) continue;
      if (e.contains("sections") && e["sections"].is_object() && e["sections"].contains("sdk") &&
          e["sections"]["sdk"].is_object())
        return e["sections"]["sdk"];
      break;
    }
  }
  return sdkSection(d);
}

bool served(const Drive& d) {
  return d.present() && d.spec().kind == "maker-usb" && jsonField(sdkSection(d), "serve", true);
}

uint32_t deviceCount() {
  auto m = Machine::current();
  if (!m) return 0;
  uint32_t n = 0;
  for (Drive* d : m->drives())
    if (served(*d)) ++n;
  return n;
}

uint32_t firmwareFromMachine(char letter, char* firmware) {
  auto m = Machine::current();
  if (!m) return kNoDevice;
  const auto volume = findVolumeByLetter(*m, letter);
  if (!volume || volume->extents.empty()) return kNoDevice;
  Drive* d = m->drive(volume->extents.front().drive);
  if (!d || !served(*d)) return kNoDevice;
  const nlohmann::json sdk = currentSdkSection(*m, *d);
  const uint32_t error = jsonField(sdk, "error", 0u);
  if (error) return error;
  const std::string text = jsonField(sdk, "firmware", "MF" + d->spec().revision + "0001");
  const size_t n = std::min<size_t>(text.size(), 10);
  std::memcpy(firmware, text.data(), n);
  firmware[n] = 0;
  return 0;
}

// A bad "sdk" section reads as a device that cannot be read; nothing throws into the SDK.
uint32_t firmwareAt(char letter, char* firmware) {
  try {
    return firmwareFromMachine(letter, firmware);
  } catch (const std::exception&) {
    return kReadFailed;
  }
}

uint32_t countServed() {
  try {
    return deviceCount();
  } catch (const std::exception&) {
    return 0;
  }
}

const QK27SimProvider kProvider = {&countServed, &firmwareAt};

}  // namespace

void installControllerSdkProvider() {
  QK27Sim_SetProvider(&kProvider);
}

}  // namespace sim
