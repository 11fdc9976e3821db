// schtasks: the machine's Task Scheduler tasks (sim/Tasks.h) as Windows' schtasks creates,
// deletes, changes and lists them. Switches in any case: /create (/tn /tr /sc DAILY|WEEKLY|
// MONTHLY|ONLOGON|ONSTART, /st, /d, /rl, /ru, /f), /delete (/tn, /f), /query (/tn, /xml),
// /change (/tn, /enable | /disable). Every error ends with errorlevel 1, as schtasks does.
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

#include "StandIn.h"
#include "sim/StandIns.h"
#include "sim/Tasks.h"

namespace standin {

namespace {

constexpr int kError = 1;
// Shared by delete, change and query for a name without a task.
const char* const kNotFound = "ERROR: The system cannot find the file specified.\n";

// The keys are switches in lower case with their slash; the values keep the case in which they
// were typed.
struct Options {
  std::string command;                        // "create", "delete", "query", "change"
  std::map<std::string, std::string> values;  // "/tn" -> value
  std::map<std::string, bool> flags;          // "/f", "/xml", "/enable", ...
};

// Sorts the arguments into command, values and flags without judging whether they fit together;
// that is left to the commands. On a mistake it returns nothing and puts the complete message in
// error.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  static const char* const kValued[] = {"/tn", "/tr", "/sc", "/st", "/sd", "/d", "/rl", "/ru", "/rp", "/mo", "/fo"};
  static const char* const kFlags[] = {"/f", "/xml", "/enable", "/disable", "/v", "/nh"};
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string a = lower(args[i]);
    if (a == "/create" || a == "/delete" || a == "/query" || a == "/change") {
      // A second command is refused, even when it repeats the first.
      if (!o.command.empty()) {
        error = "ERROR: Invalid syntax.\n";
        return std::nullopt;
      }
      o.command = a.substr(1);
      continue;
    }
    bool known = false;
    for (const char* v : kValued)
      if (a == v) {
        // A valued switch at the very end has nothing to take.
        if (i + 1 >= args.size()) {
          error = "ERROR: Invalid syntax. Value expected for '" + args[i] + "'.\n";
          return std::nullopt;
        }
        // Takes the next word whatever it looks like, so "/tn /f" names the task "/f" and sets no
        // flag. A repeated switch keeps its last value.
        o.values[a] = args[++i];
        known = true;
      }
    for (const char* f : kFlags)
      if (a == f) o.flags[a] = known = true;
    if (!known) {
      error = "ERROR: Invalid argument/option - '" + args[i] + "'.\nType \"SCHTASKS /?\" for usage.\n";
      return std::nullopt;
    }
  }
  // Without a command schtasks lists the tasks.
  if (o.command.empty()) o.command = "query";
  return o;
}

// Today's local date with the given time and zero seconds, in the form that nextRun reads back,
// such as "2024-05-06T07:30:00".
std::string today(int hour, int minute) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 0;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
  return text;
}

// "MON,WED" or "*" to the days-of-week mask; 0 when a day is not one of schtasks' names.
uint16_t weekdays(const std::string& list) {
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  // Seven set bits, one per day.
  if (list == "*") return 0x7F;
  uint16_t mask = 0;
  size_t start = 0;
  // For "mon,wed" the first round sets bit 1 and the second bit 3, which gives 2 + 8 = 10. The
  // "<=" lets an empty list or a trailing comma yield an empty day, which matches no name and
  // returns 0.
  while (start <= list.size()) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string day = lower(list.substr(start, end - start));
    bool found = false;
    // Sunday is bit 0, the same numbering as tm_wday, which create and nextRun use with this mask.
    for (int d = 0; d < 7; ++d)
      if (day == kDays[d]) mask |= static_cast<uint16_t>(1u << d), found = true;
    if (!found) return 0;
    start = end + 1;
  }
  return mask;
}

int syntax(const std::string& what) {
  print("ERROR: Invalid syntax. " + what + "\nType \"SCHTASKS /CREATE /?\" for usage.\n");
  return kError;
}

// Only the first letter counts. An empty answer or an input that has ended means no, so a run
// without input changes nothing.
bool confirmed(Context& ctx, const std::string& question) {
  print(question);
  std::string answer;
  return ctx.readLine(answer) && !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Checks all the input before it asks or stores anything: a wrong switch gives a syntax error
// without the question about replacing a task.
int create(Context& ctx, const Options& o, const sim::TaskStore& store) {
  // A missing switch reads as an empty string, so "/tn" with an empty value is treated like no
  // "/tn".
  const auto get = [&](const char* k) { return o.values.count(k) ? o.values.at(k) : std::string(); };
  const std::string name = get("/tn"), run = get("/tr"), schedule = lower(get("/sc"));
  if (schedule.empty()) return syntax("Mandatory option '/sc' is missing.");
  if (name.empty()) return syntax("Mandatory option '/tn' is missing.");
  if (run.empty()) return syntax("Mandatory option '/tr' is missing.");

  sim::TaskRecord task;
  task.path = sim::taskPath(name);
  task.author = "QSTEN2-PC\\User";
  task.userId = get("/ru").empty() ? "QSTEN2-PC\\User" : get("/ru");
  const std::string level = lower(get("/rl"));
  if (!level.empty() && level != "highest" && level != "limited") return syntax("Invalid value for '/rl'.");
  task.runLevel = level == "highest" ? 1 : 0;
  task.logonType = 3;  // interactive token
  // The program and its arguments, split as the Task Scheduler keeps them.
  const std::string program = sim::programOf(run);
  // Relies on the program standing literally in the command. For "C:\App\a.exe" in quotes,
  // followed by /q, the program starts at 1 and is 12 long, so rest is 13; the closing quote moves
  // it to 14.
  size_t rest = run.find(program) + program.size();
  if (rest < run.size() && run[rest] == '"') ++rest;
  // Skips the blanks before the arguments. Without arguments the search finds nothing, and the
  // minimum turns that into the end of the text, which gives an empty string instead of an
  // exception.
  task.actions.push_back({program, run.substr(std::min(run.size(), run.find_first_not_of(' ', rest)))});

  sim::TaskTrigger trigger;
  trigger.id = "TimeTrigger";
  int hour = 0, minute = 0;
  const std::string st = get("/st");
  // Both numbers must be read, so "7" alone is refused, while "7:05" passes without a leading
  // zero. "24:00" is refused as well.
  if (!st.empty() && (std::sscanf(st.c_str(), "%d:%d", &hour, &minute) != 2 || hour > 23 || minute > 59))
    return syntax("Invalid start time.");
  // Without /st the current hour and minute are used. As today() sets the seconds to zero, that
  // start lies at or before the present moment.
  if (st.empty()) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    hour = t.tm_hour;
    minute = t.tm_min;
  }
  if (schedule == "daily") {
    trigger.kind = sim::TaskTrigger::Kind::Daily;
    trigger.startBoundary = today(hour, minute);
    trigger.daysInterval = 1;
  } else if (schedule == "weekly") {
    trigger.kind = sim::TaskTrigger::Kind::Weekly;
    trigger.startBoundary = today(hour, minute);
    trigger.weeksInterval = 1;
    // Without /d the task runs on the weekday on which it is created.
    if (get("/d").empty()) {
      const std::time_t now = std::time(nullptr);
      std::tm t{};
      localtime_r(&now, &t);
      trigger.daysOfWeek = static_cast<uint16_t>(1u << t.tm_wday);
    } else {
      trigger.daysOfWeek = weekdays(get("/d"));
      if (!trigger.daysOfWeek) return syntax("Invalid value for '/d'.");
    }
  } else if (schedule == "onlogon") {
    // Logon and start-up triggers get no start time, so nextRun shows "N/A" for them.
    trigger.kind = sim::TaskTrigger::Kind::Logon;
    trigger.id = "LogonTrigger";
  } else if (schedule == "onstart") {
    trigger.kind = sim::TaskTrigger::Kind::Boot;
    trigger.id = "BootTrigger";
  } else {
    return syntax("Invalid value for '/sc'.");
  }
  task.triggers.push_back(trigger);

  // The question comes only for an existing task without /f. Refusing it leaves the store as it
  // was and still returns 0, since declining is no error.
  if (store.find(name) && !o.flags.count("/f") &&
      !confirmed(ctx, "WARNING: The task name \"" + name + "\" already exists. Do you want to replace it (Y/N)? "))
    return 0;
  // Asked after the question and before the write, so a simulated refusal stores nothing.
  if (store.fault("register")) {
    print("ERROR: Access is denied.\n");
    return kError;
  }
  if (!store.put(task)) {
    print("ERROR: The task image is corrupt or has been tampered with.\n");
    return kError;
  }
  print("SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\n");
  return 0;
}

// A missing task is reported before the question is asked, and a refusal returns 0 with the task
// kept.
int remove(Context& ctx, const Options& o, const sim::TaskStore& store) {
  if (!o.values.count("/tn")) return syntax("Mandatory option '/tn' is missing.");
  const std::string name = o.values.at("/tn");
  if (!store.find(name)) {
    print(kNotFound);
    return kError;
  }
  if (!o.flags.count("/f") &&
      !confirmed(ctx, "WARNING: Are you sure you want to remove the task \"" + name + "\" (Y/N)? "))
    return 0;
  // A simulated fault short-circuits the test, so the task is not removed in that case. Both
  // causes give the same message.
  if (store.fault("delete") || !store.remove(name)) {
    print("ERROR: Access is denied.\n");
    return kError;
  }
  print("SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\n");
  return 0;
}

int change(const Options& o, const sim::TaskStore& store) {
  if (!o.values.count("/tn")) return syntax("Mandatory option '/tn' is missing.");
  const bool enable = o.flags.count("/enable") > 0, disable = o.flags.count("/disable") > 0;
  // Equal means that neither or both were given; exactly one is needed.
  if (enable == disable) return syntax("Either /enable or /disable is expected.");
  const std::string name = o.values.at("/tn");
  // A false result is reported as a task that was not found.
  if (!store.setEnabled(name, enable)) {
    print(kNotFound);
    return kError;
  }
  print("SUCCESS: The parameters of scheduled task \"" + name + "\" have been changed.\n");
  return 0;
}

// The next start of a daily or weekly task from now, as schtasks shows it; "N/A" otherwise.
std::string nextRun(const sim::TaskRecord& t) {
  // The first trigger alone decides; a disabled task has no next start.
  if (!t.enabled || t.triggers.empty()) return "N/A";
  const auto& g = t.triggers[0];
  std::tm start{};
  if (g.startBoundary.empty() ||
      (g.kind != sim::TaskTrigger::Kind::Daily && g.kind != sim::TaskTrigger::Kind::Weekly) ||
      std::sscanf(g.startBoundary.c_str(), "%d-%d-%dT%d:%d:%d", &start.tm_year, &start.tm_mon, &start.tm_mday,
                  &start.tm_hour, &start.tm_min, &start.tm_sec) != 6)
    return "N/A";
  // sscanf stored calendar numbers, but tm counts years from 1900 and months from 0: 2024-05
  // becomes 124 and 4.
  start.tm_year -= 1900;
  start.tm_mon -= 1;
  // Lets mktime find out whether daylight saving time applies on that date.
  start.tm_isdst = -1;
  const std::time_t now = std::time(nullptr);
  // Besides the time, mktime fills in tm_wday, which the weekly test in the loop needs.
  std::time_t when = std::mktime(&start);
  for (int day = 0; day < 8 && (when <= now ||
                                (g.kind == sim::TaskTrigger::Kind::Weekly && !(g.daysOfWeek & (1u << start.tm_wday))));
       ++day) {
    // The day may run past the end of the month; mktime turns 32 January into 1 February and sets
    // the weekday anew.
    start.tm_mday += 1;
    when = std::mktime(&start);
  }
  char text[64];
  // Twelve-hour clock: hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM.
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%02d:%02d %s", start.tm_mon + 1, start.tm_mday, start.tm_year + 1900,
                start.tm_hour % 12 ? start.tm_hour % 12 : 12, start.tm_min, start.tm_sec,
                start.tm_hour < 12 ? "AM" : "PM");
  return text;
}

// Text that is already wide enough stays whole, so a long task name moves the columns after it to
// the right instead of being cut.
std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// One named task and the whole list go through the same output; an unknown name is an error, while
// an empty store prints nothing and returns 0.
int query(const Options& o, const sim::TaskStore& store) {
  std::vector<sim::TaskRecord> tasks;
  if (o.values.count("/tn")) {
    const auto t = store.find(o.values.at("/tn"));
    if (!t) {
      print(kNotFound);
      return kError;
    }
    tasks.push_back(*t);
  } else {
    tasks = store.list();
  }
  if (o.flags.count("/xml")) {
    for (const auto& t : tasks) print(sim::taskXml(t));
    return 0;
  }
  // The starting value equals no folder, so the first task prints a heading.
  std::string out, folder = "?";
  for (const auto& t : tasks) {
    // "\A\B" is cut at 2 into folder "\A" and name "B"; "\B" is cut at 0, and its folder is the
    // root "\".
    const size_t cut = t.path.find_last_of('\\');
    const std::string here = cut == 0 ? "\\" : t.path.substr(0, cut);
    // The heading comes whenever the folder changes from one task to the next, so tasks of a
    // folder share one heading only if the store lists them together.
    if (here != folder) {
      folder = here;
      out += "\nFolder: " + folder + "\n" + pad("TaskName", 40) + " " + pad("Next Run Time", 22) + " " +
             pad("Status", 15) + "\n" + std::string(40, '=') + " " + std::string(22, '=') + " " + std::string(15, '=') +
             "\n";
    }
    out += pad(t.path.substr(cut + 1), 40) + " " + pad(nextRun(t), 22) + " " +
           pad(t.enabled ? "Ready" : "Disabled", 15) + "\n";
  }
  print(out);
  return 0;
}

}  // namespace

// Parses first and opens the store only for valid arguments. What is neither create, delete nor
// change is a query, including a call without a command.
int schtasksMain(Context& ctx) {
  std::string error;
  const auto options = parse(ctx.args, error);
  if (!options) {
    print(error);
    return kError;
  }
  const sim::TaskStore store(ctx.stateDir);
  if (options->command == "create") return create(ctx, *options, store);
  if (options->command == "delete") return remove(ctx, *options, store);
  if (options->command == "change") return change(*options, store);
  return query(*options, store);
}

}  // namespace standin
