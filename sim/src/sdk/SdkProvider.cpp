// The machine side of the controller SDK stand-in: the maker's USB drives at their letters.
#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/ControllerSdk.h"
#include "sim/Machine.h"
#include "sim/Volume.h"

namespace sim {

namespace {

constexpr uint32_t kNoDevice = 34;

const nlohmann::json& sdkSection(const Drive& d) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto it = d.spec().sections.find("sdk");
  return it != d.spec().sections.end() && it->is_object() ? *it : empty;
}

bool served(const Drive& d) {
  return d.present() && d.spec().kind == "maker-usb" && sdkSection(d).value("serve", true);
}

uint32_t deviceCount() {
  auto m = Machine::current();
  if (!m) return 0;
  uint32_t n = 0;
  for (Drive* d : m->drives())
    if (served(*d)) ++n;
  return n;
}

uint32_t firmwareAt(char letter, char* firmware) {
  auto m = Machine::current();
  if (!m) return kNoDevice;
  const auto volume = findVolumeByLetter(*m, letter);
  if (!volume || volume->extents.empty()) return kNoDevice;
  Drive* d = m->drive(volume->extents.front().drive);
  if (!d || !served(*d)) return kNoDevice;
  const nlohmann::json& sdk = sdkSection(*d);
  const uint32_t error = sdk.value("error", 0u);
  if (error) return error;
  const std::string text = sdk.value("firmware", "MF" + d->spec().revision + "0001");
  const size_t n = std::min<size_t>(text.size(), 10);
  std::memcpy(firmware, text.data(), n);
  firmware[n] = 0;
  return 0;
}

const QK27SimProvider kProvider = {&deviceCount, &firmwareAt};

}  // namespace

void installControllerSdkProvider() {
  QK27Sim_SetProvider(&kProvider);
}

}  // namespace sim
