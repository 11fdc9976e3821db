/*
 * Keeps service records as a JSON array in one state file and finds or changes them by name,
 * ignoring case. Reads and changes alike go through decode, which turns a null document into the
 * built-in defaults. A change decodes the whole list, edits it in memory and encodes it again
 * inside StateFile::modify, so the first change to a null document also stores the defaults it did
 * not touch.
 */
#include "sim/Services.h"

#include <strings.h>

#include <algorithm>

#include "sim/StateFile.h"

namespace sim {

namespace {

using nlohmann::json;

json toJson(const ServiceRecord& r) {
  return {{"name", r.name},
          {"displayName", r.displayName},
          {"state", static_cast<uint32_t>(r.state)},
          {"startType", static_cast<uint32_t>(r.startType)},
          {"delayedAutoStart", r.delayedAutoStart},
          {"type", r.type},
          {"startError", r.startError},
          {"startsAfter", r.startsAfter}};
}

// Needs a string name; the other fields fall back to defaults when absent. A field present with
// the wrong type makes value() throw, and the record is then given up as a whole rather than half
// filled.
std::optional<ServiceRecord> fromJson(const json& j) {
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return std::nullopt;
  ServiceRecord r;
  try {
    r.name = j["name"].get<std::string>();
    r.displayName = j.value("displayName", r.name);
    r.state = static_cast<ServiceState>(j.value("state", 1u));
    r.startType = static_cast<ServiceStart>(j.value("startType", 3u));
    r.delayedAutoStart = j.value("delayedAutoStart", false);
    r.type = j.value("type", 0x20u);
    r.startError = j.value("startError", 0u);
    r.startsAfter = j.value("startsAfter", 0u);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return r;
}

// The size test comes first because strncasecmp looks at only a.size() characters: without it
// "VSS" would match "VSSX".
bool same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Null means nothing was stored yet and gives the defaults, while an empty array stays empty.
// Entries that fromJson refuses are left out, so the next encode does not write them back.
std::vector<ServiceRecord> decode(const json& j) {
  if (j.is_null()) return Services::defaults();
  std::vector<ServiceRecord> out;
  if (j.is_array())
    for (const auto& e : j)
      if (auto r = fromJson(e)) out.push_back(*r);
  return out;
}

json encode(const std::vector<ServiceRecord>& all) {
  json j = json::array();
  for (const auto& r : all) j.push_back(toJson(r));
  return j;
}

}  // namespace

std::vector<ServiceRecord> Services::defaults() {
  auto rec = [](const char* name, const char* display, ServiceState st, ServiceStart start) {
    ServiceRecord r;
    r.name = name;
    r.displayName = display;
    r.state = st;
    r.startType = start;
    return r;
  };
  return {rec("Winmgmt", "Windows Management Instrumentation", ServiceState::Running, ServiceStart::Auto),
          rec("Schedule", "Task Scheduler", ServiceState::Running, ServiceStart::Auto),
          rec("defragsvc", "Optimize drives", ServiceState::Stopped, ServiceStart::Demand),
          rec("VSS", "Volume Shadow Copy", ServiceState::Stopped, ServiceStart::Demand)};
}

std::vector<ServiceRecord> Services::list() const {
  json j;
  if (!StateFile(path()).read(j)) return {};
  return decode(j);
}

std::optional<ServiceRecord> Services::find(const std::string& name) const {
  for (auto& r : list())
    if (same(r.name, name)) return r;
  return std::nullopt;
}

// Runs change on each record whose name matches. With no match the document is left alone and the
// result is false.
bool Services::update(const std::string& name, const std::function<void(ServiceRecord&)>& change) const {
  bool found = false;
  const bool written = StateFile(path()).modify([&](json& j) {
    auto all = decode(j);
    for (auto& r : all)
      if (same(r.name, name)) {
        change(r);
        found = true;
      }
    if (found) j = encode(all);
    return found;
  });
  return written && found;
}

// Overwrites matching records in place, which keeps their position and takes over the new spelling
// of the name; otherwise appends.
bool Services::put(const ServiceRecord& record) const {
  return StateFile(path()).modify([&](json& j) {
    auto all = decode(j);
    bool replaced = false;
    for (auto& r : all)
      if (same(r.name, record.name)) r = record, replaced = true;
    if (!replaced) all.push_back(record);
    j = encode(all);
    return true;
  });
}

bool Services::remove(const std::string& name) const {
  bool found = false;
  const bool written = StateFile(path()).modify([&](json& j) {
    auto all = decode(j);
    const size_t before = all.size();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const ServiceRecord& r) { return same(r.name, name); }),
              all.end());
    found = all.size() != before;
    // Removing the last record stores an empty array, not null, so the defaults do not come back.
    if (found) j = encode(all);
    return found;
  });
  return written && found;
}

}  // namespace sim
