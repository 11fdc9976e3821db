/*
 * Stores scheduled tasks as JSON in one state file and renders a task as Task Scheduler XML. Reads
 * go from StateFile through decode to records. Changes run inside StateFile::modify, where the
 * callback decodes the list, edits it and encodes it back under one lock. Task names pass through
 * taskPath before lookup or storage and are compared without regard to case. The same file also
 * holds a table of fault codes by operation, which encode leaves in place.
 */
#include "sim/Tasks.h"

#include <strings.h>

#include <algorithm>

#include "sim/StateFile.h"

namespace sim {

namespace {

using nlohmann::json;

const char* kindName(TaskTrigger::Kind k) {
  switch (k) {
    case TaskTrigger::Kind::Time:
      return "time";
    case TaskTrigger::Kind::Daily:
      return "daily";
    case TaskTrigger::Kind::Weekly:
      return "weekly";
    case TaskTrigger::Kind::Monthly:
      return "monthly";
    case TaskTrigger::Kind::Logon:
      return "logon";
    case TaskTrigger::Kind::Boot:
      return "boot";
  }
  return "time";
}

// Searches by kindName so that the spelling lives in one place; a new kind has to be added there
// and to this list. An unknown string reads as Time.
TaskTrigger::Kind kindOf(const std::string& s) {
  for (auto k : {TaskTrigger::Kind::Time, TaskTrigger::Kind::Daily, TaskTrigger::Kind::Weekly,
                 TaskTrigger::Kind::Monthly, TaskTrigger::Kind::Logon, TaskTrigger::Kind::Boot})
    if (s == kindName(k)) return k;
  return TaskTrigger::Kind::Time;
}

json toJson(const TaskRecord& t) {
  json triggers = json::array();
  for (const auto& g : t.triggers)
    triggers.push_back({{"kind", kindName(g.kind)},
                        {"id", g.id},
                        {"startBoundary", g.startBoundary},
                        {"enabled", g.enabled},
                        {"daysInterval", g.daysInterval},
                        {"weeksInterval", g.weeksInterval},
                        {"daysOfWeek", g.daysOfWeek},
                        {"daysOfMonth", g.daysOfMonth},
                        {"monthsOfYear", g.monthsOfYear}});
  json actions = json::array();
  for (const auto& a : t.actions) actions.push_back({{"command", a.command}, {"arguments", a.arguments}});
  return {{"path", t.path},         {"author", t.author},       {"triggers", triggers},
          {"actions", actions},     {"userId", t.userId},       {"groupId", t.groupId},
          {"runLevel", t.runLevel}, {"logonType", t.logonType}, {"startWhenAvailable", t.startWhenAvailable},
          {"enabled", t.enabled}};
}

// Only path is required. The other fields fall back to a default when their key is missing, but a
// string where a number belongs throws and drops the whole record.
std::optional<TaskRecord> fromJson(const json& j) {
  try {
    TaskRecord t;
    t.path = j.at("path").get<std::string>();
    t.author = j.value("author", "");
    for (const auto& g : j.value("triggers", json::array())) {
      TaskTrigger tr;
      tr.kind = kindOf(g.value("kind", "time"));
      tr.id = g.value("id", "");
      tr.startBoundary = g.value("startBoundary", "");
      tr.enabled = g.value("enabled", true);
      // The type of the default decides what value() converts to, hence the casts here and below.
      tr.daysInterval = g.value("daysInterval", static_cast<int16_t>(0));
      tr.weeksInterval = g.value("weeksInterval", static_cast<int16_t>(0));
      tr.daysOfWeek = g.value("daysOfWeek", static_cast<uint16_t>(0));
      tr.daysOfMonth = g.value("daysOfMonth", 0u);
      tr.monthsOfYear = g.value("monthsOfYear", static_cast<uint16_t>(0));
      t.triggers.push_back(tr);
    }
    for (const auto& a : j.value("actions", json::array()))
      t.actions.push_back({a.value("command", ""), a.value("arguments", "")});
    t.userId = j.value("userId", "");
    t.groupId = j.value("groupId", "");
    t.runLevel = j.value("runLevel", 0);
    t.logonType = j.value("logonType", 0);
    t.startWhenAvailable = j.value("startWhenAvailable", false);
    t.enabled = j.value("enabled", true);
    return t;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<TaskRecord> decode(const json& j) {
  std::vector<TaskRecord> out;
  // On a const value operator[] needs the key to exist, so contains() has to come first. The null
  // document of a missing file gives an empty list.
  if (j.is_object() && j.contains("tasks") && j["tasks"].is_array())
    for (const auto& e : j["tasks"])
      if (auto t = fromJson(e)) out.push_back(*t);
  return out;
}

// Replaces only the "tasks" key, so codes stored by setFault survive. The null document seen on a
// first write is turned into an object first.
void encode(json& j, const std::vector<TaskRecord>& all) {
  if (!j.is_object()) j = json::object();
  j["tasks"] = json::array();
  for (const auto& t : all) j["tasks"].push_back(toJson(t));
}

// Lengths are compared first, so a path does not match a longer one that merely begins with it.
bool samePath(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Walks the input and not the output, so an ampersand it has just written is not escaped a second
// time.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string boolText(bool b) {
  return b ? "true" : "false";
}

// The three calendar kinds share one element name and differ in the schedule block inside it;
// Time, Logon and Boot triggers get no such block.
void triggerXml(std::string& x, const TaskTrigger& t) {
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  const bool calendar =
      t.kind == TaskTrigger::Kind::Daily || t.kind == TaskTrigger::Kind::Weekly || t.kind == TaskTrigger::Kind::Monthly;
  const char* element = calendar                             ? "CalendarTrigger"
                        : t.kind == TaskTrigger::Kind::Logon ? "LogonTrigger"
                        : t.kind == TaskTrigger::Kind::Boot  ? "BootTrigger"
                                                             : "TimeTrigger";
  x += std::string("    <") + element + (t.id.empty() ? "" : " id=\"" + escape(t.id) + "\"") + ">\n";
  if (!t.startBoundary.empty()) x += "      <StartBoundary>" + escape(t.startBoundary) + "</StartBoundary>\n";
  x += "      <Enabled>" + boolText(t.enabled) + "</Enabled>\n";
  if (t.kind == TaskTrigger::Kind::Daily) {
    // An interval of 0, which is what a missing key loads as, is written as 1; the weekly branch
    // does the same.
    x += "      <ScheduleByDay>\n        <DaysInterval>" + std::to_string(t.daysInterval ? t.daysInterval : 1) +
         "</DaysInterval>\n      </ScheduleByDay>\n";
  } else if (t.kind == TaskTrigger::Kind::Weekly) {
    x += "      <ScheduleByWeek>\n        <DaysOfWeek>\n";
    // Bit 0 is Sunday, so a mask of 0x22 has bits 1 and 5 set and gives Monday and Friday.
    for (int d = 0; d < 7; ++d)
      if (t.daysOfWeek & (1u << d)) x += std::string("          <") + kDays[d] + " />\n";
    x += "        </DaysOfWeek>\n        <WeeksInterval>" + std::to_string(t.weeksInterval ? t.weeksInterval : 1) +
         "</WeeksInterval>\n      </ScheduleByWeek>\n";
  } else if (t.kind == TaskTrigger::Kind::Monthly) {
    x += "      <ScheduleByMonth>\n        <DaysOfMonth>\n";
    // Bits 0 to 30 stand for days 1 to 31 and bit 31 for the last day of the month, so 0x80000001
    // gives day 1 and then Last.
    for (int d = 0; d < 31; ++d)
      if (t.daysOfMonth & (1u << d)) x += "          <Day>" + std::to_string(d + 1) + "</Day>\n";
    if (t.daysOfMonth & 0x80000000u) x += "          <Day>Last</Day>\n";
    x += "        </DaysOfMonth>\n        <Months>\n";
    // An empty month mask means every month: 0xFFF sets all twelve bits.
    const uint16_t months = t.monthsOfYear ? t.monthsOfYear : 0xFFF;
    for (int m = 0; m < 12; ++m)
      if (months & (1u << m)) x += std::string("          <") + kMonths[m] + " />\n";
    x += "        </Months>\n      </ScheduleByMonth>\n";
  }
  x += std::string("    </") + element + ">\n";
}

}  // namespace

// Turns slashes into backslashes, drops trailing ones and makes sure of a leading one, so
// "Maker/Update/" becomes "\Maker\Update". An empty name, or one made of slashes alone, becomes
// the root "\".
std::string taskPath(const std::string& name) {
  std::string p;
  for (char c : name) p += c == '/' ? '\\' : c;
  while (p.size() > 1 && p.back() == '\\') p.pop_back();
  if (p.empty() || p[0] != '\\') p.insert(0, "\\");
  return p;
}

// Appends the elements in document order, with text from the record passed through escape. In the
// Settings block only StartWhenAvailable and Enabled follow the record; the other settings are
// fixed text.
std::string taskXml(const TaskRecord& t) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo>\n";
  if (!t.author.empty()) x += "    <Author>" + escape(t.author) + "</Author>\n";
  x += "    <URI>" + escape(t.path) + "</URI>\n  </RegistrationInfo>\n";
  x += "  <Triggers>\n";
  for (const auto& g : t.triggers) triggerXml(x, g);
  x += "  </Triggers>\n  <Principals>\n    <Principal id=\"Author\">\n";
  // The Task Scheduler keeps the well-known local system account by its SID.
  const auto sid = [](const std::string& who) { return strcasecmp(who.c_str(), "SYSTEM") == 0 ? "S-1-5-18" : who; };
  if (!t.userId.empty()) x += "      <UserId>" + escape(sid(t.userId)) + "</UserId>\n";
  if (!t.groupId.empty()) x += "      <GroupId>" + escape(sid(t.groupId)) + "</GroupId>\n";
  x += std::string("      <RunLevel>") + (t.runLevel == 1 ? "HighestAvailable" : "LeastPrivilege") + "</RunLevel>\n";
  x += "    </Principal>\n  </Principals>\n  <Settings>\n";
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>\n";
  x += "    <AllowHardTerminate>true</AllowHardTerminate>\n";
  x += "    <StartWhenAvailable>" + boolText(t.startWhenAvailable) + "</StartWhenAvailable>\n";
  x += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n";
  x += "    <IdleSettings>\n      <StopOnIdleEnd>true</StopOnIdleEnd>\n      <RestartOnIdle>false</RestartOnIdle>\n"
       "    </IdleSettings>\n";
  x += "    <AllowStartOnDemand>true</AllowStartOnDemand>\n";
  x += "    <Enabled>" + boolText(t.enabled) + "</Enabled>\n";
  x += "    <Hidden>false</Hidden>\n    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n    <WakeToRun>false</WakeToRun>\n";
  x += "    <ExecutionTimeLimit>PT72H</ExecutionTimeLimit>\n    <Priority>7</Priority>\n  </Settings>\n";
  // Context refers to the Principal by its id, so this text and the id written above must stay the
  // same.
  x += "  <Actions Context=\"Author\">\n";
  for (const auto& a : t.actions) {
    x += "    <Exec>\n      <Command>" + escape(a.command) + "</Command>\n";
    if (!a.arguments.empty()) x += "      <Arguments>" + escape(a.arguments) + "</Arguments>\n";
    x += "    </Exec>\n";
  }
  x += "  </Actions>\n</Task>\n";
  return x;
}

// A file that cannot be locked, opened or parsed yields an empty list, the same as a store without
// tasks.
std::vector<TaskRecord> TaskStore::list() const {
  json j;
  if (!StateFile(path()).read(j)) return {};
  return decode(j);
}

// Normalises the name as put does, so either kind of slash finds the same task.
std::optional<TaskRecord> TaskStore::find(const std::string& name) const {
  const std::string p = taskPath(name);
  for (auto& t : list())
    if (samePath(t.path, p)) return t;
  return std::nullopt;
}

// Replaces the whole record that has the same path, or adds a new one. Search and change share one
// modify call, so no other holder of the lock can alter the list between them.
bool TaskStore::put(const TaskRecord& task) const {
  TaskRecord t = task;
  t.path = taskPath(task.path);
  return StateFile(path()).modify([&](json& j) {
    auto all = decode(j);
    auto it = std::find_if(all.begin(), all.end(), [&](const TaskRecord& r) { return samePath(r.path, t.path); });
    if (it != all.end())
      *it = t;
    else
      all.push_back(t);
    encode(j, all);
    return true;
  });
}

// The callback returns found, so modify skips the write when nothing matched. If the file cannot
// be locked or loaded the callback does not run and the result is false.
bool TaskStore::remove(const std::string& name) const {
  const std::string p = taskPath(name);
  bool found = false;
  StateFile(path()).modify([&](json& j) {
    auto all = decode(j);
    const size_t before = all.size();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const TaskRecord& r) { return samePath(r.path, p); }),
              all.end());
    found = all.size() != before;
    if (found) encode(j, all);
    return found;
  });
  return found;
}

// Changes one flag in the stored record and keeps its other fields; without a match the file is
// not rewritten.
bool TaskStore::setEnabled(const std::string& name, bool enabled) const {
  const std::string p = taskPath(name);
  bool found = false;
  StateFile(path()).modify([&](json& j) {
    auto all = decode(j);
    for (auto& r : all)
      if (samePath(r.path, p)) r.enabled = enabled, found = true;
    if (found) encode(j, all);
    return found;
  });
  return found;
}

// Code 0 erases the entry, which fits fault() returning 0 for an operation that has none. Other
// codes stay until replaced or erased.
void TaskStore::setFault(const std::string& operation, int32_t hr) const {
  StateFile(path()).modify([&](json& j) {
    if (!j.is_object()) j = json::object();
    if (hr)
      j["faults"][operation] = hr;
    else if (j.contains("faults"))
      j["faults"].erase(operation);
    return true;
  });
}

// Looking up a code does not use it up. A file that cannot be read also reports 0.
int32_t TaskStore::fault(const std::string& operation) const {
  json j;
  if (!StateFile(path()).read(j) || !j.is_object() || !j.contains("faults")) return 0;
  return j["faults"].value(operation, 0);
}

}  // namespace sim
