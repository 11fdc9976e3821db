// The Task Scheduler's tasks of the simulated machine (tasks.json in the state folder), shared by
// the Task Scheduler stand-in of the platform layer and the schtasks stand-in program. A task is
// kept as its parts; its XML is made from them as the Task Scheduler writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct TaskTrigger {
  enum class Kind { Time, Daily, Weekly, Monthly, Logon, Boot };
  Kind kind = Kind::Time;
  std::string id;
  std::string startBoundary;  // "2026-12-13T01:00:00", empty when unset
  bool enabled = true;
  int16_t daysInterval = 0;   // daily; 0: unset (the Task Scheduler's default of 1)
  int16_t weeksInterval = 0;  // weekly; 0: unset
  uint16_t daysOfWeek = 0;    // weekly; bit 0 Sunday ... bit 6 Saturday
  uint32_t daysOfMonth = 0;   // monthly; bit 0 day 1 ... bit 30 day 31, bit 31 the last day
  uint16_t monthsOfYear = 0;  // monthly; bit 0 January ... bit 11 December; 0: unset
};

struct TaskAction {
  std::string command;
  std::string arguments;
};

struct TaskRecord {
  std::string path;  // "\Folder\Name", as the Task Scheduler names it
  std::string author;
  std::vector<TaskTrigger> triggers;
  std::vector<TaskAction> actions;
  std::string userId;
  std::string groupId;
  int runLevel = 0;   // 0 least privilege, 1 highest
  int logonType = 0;  // TASK_LOGON_TYPE
  bool startWhenAvailable = false;
  bool enabled = true;
};

// "Qsten2Task\Optimize" and "\qsten2task\optimize\" name the same task as "\Qsten2Task\Optimize".
std::string taskPath(const std::string& name);
// The task's XML as Windows writes it (RegistrationInfo, Triggers, Principals, Settings,
// Actions; declared UTF-16, returned here as UTF-8).
std::string taskXml(const TaskRecord& task);

class TaskStore {
 public:
  explicit TaskStore(std::filesystem::path stateDir) : dir_(std::move(stateDir)) {}

  std::vector<TaskRecord> list() const;
  std::optional<TaskRecord> find(const std::string& name) const;
  // Adds or replaces the task of that path.
  bool put(const TaskRecord& task) const;
  bool remove(const std::string& name) const;  // false when there was none
  bool setEnabled(const std::string& name, bool enabled) const;

  // Faults for tests: the Task Scheduler call `operation` ("connect", "register", "delete",
  // "getTask") answers `hr` instead of doing its work; 0 clears it.
  void setFault(const std::string& operation, int32_t hr) const;
  int32_t fault(const std::string& operation) const;

  std::filesystem::path path() const { return dir_ / "tasks.json"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace sim
