/*
 * Converts the description of a simulated machine's firmware, operating system, security library,
 * memory and monitors to JSON and back. Both directions spell out the same keys, so a key renamed
 * in one alone silently falls back to its default on reading. Reading starts from a default object
 * and overwrites what the document holds, and a list that is present replaces the default list as
 * a whole. Monitors are also checked for sound geometry, and a bad one throws.
 */
#include "sim/SystemBoard.h"

#include <stdexcept>

namespace sim {

nlohmann::json SystemBoard::toJson() const {
  nlohmann::json j;
  j["uefi"] = uefi;
  j["firmwareVariablesReadable"] = firmwareVariablesReadable;
  j["biosManufacturer"] = biosManufacturer;
  j["biosVersion"] = biosVersion;
  j["processors"] = processors;
  j["boardManufacturer"] = boardManufacturer;
  j["boardProduct"] = boardProduct;
  j["osMajorVersion"] = osMajorVersion;
  j["osMinorVersion"] = osMinorVersion;
  j["osBuildNumber"] = osBuildNumber;
  j["osProductType"] = osProductType;
  j["osServicePack"] = osServicePack;
  j["osVersionReadable"] = osVersionReadable;
  j["administrator"] = administrator;
  j["securityLibraryLoads"] = securityLibraryLoads;
  j["securityFunctionsMissing"] = securityFunctionsMissing;
  j["securityCallsFailing"] = securityCallsFailing;
  // Set to an array first so that no modules are written as an empty list rather than left out,
  // which would bring the defaults back on reading.
  j["memory"] = nlohmann::json::array();
  for (const auto& m : memory)
    j["memory"].push_back({{"manufacturer", m.manufacturer},
                           {"partNumber", m.partNumber},
                           {"capacityBytes", m.capacityBytes},
                           {"configuredClockSpeed", m.configuredClockSpeed}});
  j["monitors"] = nlohmann::json::array();
  for (const auto& m : monitors)
    j["monitors"].push_back({{"rect", {m.left, m.top, m.right, m.bottom}},
                             {"work", {m.workLeft, m.workTop, m.workRight, m.workBottom}},
                             {"dpi", m.dpi}});
  return j;
}

SystemBoard SystemBoard::fromJson(const nlohmann::json& j) {
  SystemBoard s;
  // Anything but an object yields the defaults, since value() would throw on it.
  if (!j.is_object()) return s;
  // The default stands in only for a missing key; a value of an unconvertible type throws.
  s.uefi = j.value("uefi", s.uefi);
  s.firmwareVariablesReadable = j.value("firmwareVariablesReadable", s.firmwareVariablesReadable);
  s.biosManufacturer = j.value("biosManufacturer", s.biosManufacturer);
  s.biosVersion = j.value("biosVersion", s.biosVersion);
  s.processors = j.value("processors", s.processors);
  s.boardManufacturer = j.value("boardManufacturer", s.boardManufacturer);
  s.boardProduct = j.value("boardProduct", s.boardProduct);
  s.osMajorVersion = j.value("osMajorVersion", s.osMajorVersion);
  s.osMinorVersion = j.value("osMinorVersion", s.osMinorVersion);
  s.osBuildNumber = j.value("osBuildNumber", s.osBuildNumber);
  s.osProductType = j.value("osProductType", s.osProductType);
  s.osServicePack = j.value("osServicePack", s.osServicePack);
  s.osVersionReadable = j.value("osVersionReadable", s.osVersionReadable);
  s.administrator = j.value("administrator", s.administrator);
  s.securityLibraryLoads = j.value("securityLibraryLoads", s.securityLibraryLoads);
  s.securityFunctionsMissing = j.value("securityFunctionsMissing", s.securityFunctionsMissing);
  s.securityCallsFailing = j.value("securityCallsFailing", s.securityCallsFailing);
  if (j.contains("memory")) {
    // Clearing first lets an empty list mean no modules at all.
    s.memory.clear();
    for (const auto& mj : j.at("memory")) {
      MemoryModule m;
      // Missing keys of a module become empty or zero, not the values of a default module.
      m.manufacturer = mj.value("manufacturer", std::string());
      m.partNumber = mj.value("partNumber", std::string());
      m.capacityBytes = mj.value("capacityBytes", uint64_t{0});
      m.configuredClockSpeed = mj.value("configuredClockSpeed", uint32_t{0});
      s.memory.push_back(std::move(m));
    }
  }
  if (j.contains("monitors")) {
    // A display needs at least one monitor whose rectangles are not empty and whose work area
    // lies inside it; anything else is refused rather than guessed.
    s.monitors.clear();
    for (const auto& mj : j.at("monitors")) {
      // The rectangle is required, and at() throws without it. A missing work area takes the whole
      // rectangle.
      const auto rect = mj.at("rect").get<std::vector<int32_t>>();
      const auto work = mj.value("work", rect);
      // Must come before the elements are indexed below.
      if (rect.size() != 4 || work.size() != 4) throw std::runtime_error("a monitor's rect and work take four numbers");
      Monitor m{rect[0], rect[1], rect[2], rect[3], work[0], work[1], work[2], work[3], mj.value("dpi", 96u)};
      // With a rect of 0, 0, 1920, 1080, a work bottom of 1040 passes and 1100 throws. Negative
      // coordinates are allowed.
      if (m.right <= m.left || m.bottom <= m.top || m.workLeft < m.left || m.workTop < m.top || m.workRight > m.right ||
          m.workBottom > m.bottom || m.workRight <= m.workLeft || m.workBottom <= m.workTop || m.dpi == 0)
        throw std::runtime_error("a monitor's work area must lie inside its rectangle, both not empty");
      s.monitors.push_back(m);
    }
    // An empty list is refused, while a missing key keeps the default monitors.
    if (s.monitors.empty()) throw std::runtime_error("a display needs one monitor");
  }
  return s;
}

}  // namespace sim
