/*
 * Loads and saves the simulated desktop's settings as one JSON object, desktop.json in a state
 * folder. Reading turns the object into a Desktop, whose own initial values stand in for whatever
 * is absent. A change runs as one read-modify-write inside StateFile's callback: parse, let the
 * caller edit the struct, write all of it back.
 */
#include "sim/Desktop.h"

#include <nlohmann/json.hpp>

#include "sim/StateFile.h"

namespace sim {

namespace {

std::filesystem::path file(const std::filesystem::path& stateDir) {
  return stateDir / "desktop.json";
}

// Starts from a default Desktop and overrides only what the JSON holds, so an empty or partial
// object is valid. List elements of the wrong type are skipped one by one, whereas value() throws
// when a key is present with a type that does not convert.
Desktop fromJson(const nlohmann::json& j) {
  Desktop d;
  if (!j.is_object()) return d;
  if (j.contains("pinned") && j["pinned"].is_array())
    for (const auto& p : j["pinned"])
      if (p.is_string()) d.pinned.push_back(p.get<std::string>());
  d.unpinVerb = j.value("unpinVerb", d.unpinVerb);
  d.windowsVersion = j.value("windowsVersion", d.windowsVersion);
  d.windowsBuild = j.value("windowsBuild", d.windowsBuild);
  d.systeminfoLines = j.value("systeminfoLines", d.systeminfoLines);
  d.tarPaceMs = j.value("tarPaceMs", d.tarPaceMs);
  d.tarFailEntry = j.value("tarFailEntry", d.tarFailEntry);
  d.tarFailAfterBytes = j.value("tarFailAfterBytes", d.tarFailAfterBytes);
  d.shellLinkFault = j.value("shellLinkFault", d.shellLinkFault);
  d.knownFoldersFail = j.value("knownFoldersFail", d.knownFoldersFail);
  // Negative and fractional numbers are not unsigned in the parsed JSON, so such entries are
  // dropped rather than wrapped into huge sizes.
  if (j.contains("freeBytes") && j["freeBytes"].is_object())
    for (const auto& [k, v] : j["freeBytes"].items())
      if (v.is_number_unsigned()) d.freeBytes[k] = v.get<uint64_t>();
  d.freeSpaceFails = j.value("freeSpaceFails", d.freeSpaceFails);
  if (j.contains("registryDenied") && j["registryDenied"].is_array())
    for (const auto& k : j["registryDenied"])
      if (k.is_string()) d.registryDenied.push_back(k.get<std::string>());
  if (j.contains("registryReadDenied") && j["registryReadDenied"].is_array())
    for (const auto& k : j["registryReadDenied"])
      if (k.is_string()) d.registryReadDenied.push_back(k.get<std::string>());
  return d;
}

nlohmann::json toJson(const Desktop& d) {
  return {{"pinned", d.pinned},
          {"unpinVerb", d.unpinVerb},
          {"windowsVersion", d.windowsVersion},
          {"windowsBuild", d.windowsBuild},
          {"systeminfoLines", d.systeminfoLines},
          {"tarPaceMs", d.tarPaceMs},
          {"tarFailEntry", d.tarFailEntry},
          {"tarFailAfterBytes", d.tarFailAfterBytes},
          {"shellLinkFault", d.shellLinkFault},
          {"knownFoldersFail", d.knownFoldersFail},
          {"freeBytes", d.freeBytes},
          {"freeSpaceFails", d.freeSpaceFails},
          {"registryDenied", d.registryDenied},
          {"registryReadDenied", d.registryReadDenied}};
}

}  // namespace

Desktop readDesktop(const std::filesystem::path& stateDir) {
  nlohmann::json j;
  // An empty folder would make the path a bare desktop.json, resolved against the working
  // directory.
  if (stateDir.empty() || !StateFile(file(stateDir)).read(j)) return {};
  return fromJson(j);
}

bool modifyDesktop(const std::filesystem::path& stateDir, const std::function<void(Desktop&)>& change) {
  return StateFile(file(stateDir)).modify([&](nlohmann::json& j) {
    Desktop d = fromJson(j);
    change(d);
    // Replaces the whole object, so a key that toJson does not list is lost at the first change; a
    // new field must be added to both converters.
    j = toJson(d);
    return true;
  });
}

}  // namespace sim
