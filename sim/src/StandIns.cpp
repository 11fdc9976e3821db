#include "sim/StandIns.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim/StateFile.h"

extern char** environ;

#ifndef QSTEN2_STANDIN_DIR
#define QSTEN2_STANDIN_DIR ""
#endif

namespace sim {

std::filesystem::path standInFolder() {
  // The environment variable wins over the folder set at build time, but only when it is not
  // empty. startStandIn passes it on, so nested starts use the same folder.
  if (const char* dir = std::getenv("QSTEN2_TOOL_DIR"); dir && *dir) return dir;
  return QSTEN2_STANDIN_DIR;
}

// Gives the key used for both file lookup and faults: "C:\Windows\System32\VSSADMIN.EXE" becomes
// "vssadmin". Lowercasing comes before the suffix test so that ".EXE" is cut too; a name that is
// just ".exe" stays.
std::string standInName(const std::string& windowsProgram) {
  std::string name = windowsProgram;
  const size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

std::optional<std::filesystem::path> findStandIn(const std::string& windowsProgram) {
  const std::string name = standInName(windowsProgram);
  // Only plain names reach the folder: no way out of it through "..", and no host path.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\"*?<>|:") != std::string::npos)
    return std::nullopt;
  const auto link = standInFolder() / name;
  // With an empty folder, link would be a bare name looked up in the current directory, hence the
  // separate test.
  if (standInFolder().empty() || ::access(link.c_str(), X_OK) != 0) return std::nullopt;
  return link;
}

// Splits in the manner of the Microsoft C runtime: blanks separate arguments only outside quotes,
// and backslashes are special only in front of a quote. A quote left open runs to the end of the
// line.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          // Each pair of backslashes before a quote gives one. Three and a quote give one
          // backslash and a literal quote; two and a quote give one backslash and leave the quote
          // for the next round, where it opens or closes quoting.
          arg.append(slashes / 2, '\\');
          if (slashes % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        // A doubled quote inside quotes is a literal quote, and quoting goes on.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    // Stored even when empty, so "" on the command line arrives as an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

std::string programOf(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return {};
  // The program name ends at the closing quote or the first blank; backslashes are path
  // separators here, not escapes.
  if (line[i] == '"') {
    const size_t end = line.find('"', i + 1);
    // Without a closing quote the rest of the line is the name, blanks included.
    return line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
  }
  const size_t end = line.find_first_of(" \t", i);
  return line.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

// ---- journal ----------------------------------------------------------------------------------

void StandInJournal::record(const std::filesystem::path& stateDir, const StandInRun& run) {
  StateFile(path(stateDir))
      .append({{"tool", run.tool},
               {"args", run.args},
               {"commandLine", run.commandLine},
               {"cwd", run.cwd},
               {"program", run.program},
               {"pid", run.pid}});
}

// Adds text to a run already recorded, tied to it only by pid. runs() picks up the fields "input",
// "script" and "deleted" and passes over others.
void StandInJournal::recordText(const std::filesystem::path& stateDir, int pid, const std::string& field,
                                const std::string& text) {
  StateFile(path(stateDir)).append({{"pid", pid}, {field, text}});
}

// Rebuilds the runs in the order they were recorded, merging later text lines into them. An empty
// tool returns them all; otherwise the name must match exactly.
std::vector<StandInRun> StandInJournal::runs(const std::filesystem::path& stateDir, const std::string& tool) {
  std::vector<StandInRun> all;
  for (const auto& j : StateFile(path(stateDir)).lines()) {
    if (!j.is_object()) continue;
    const int pid = j.value("pid", 0);
    if (j.contains("tool")) {
      StandInRun r;
      r.tool = j.value("tool", "");
      if (j.contains("args") && j["args"].is_array())
        for (const auto& a : j["args"])
          if (a.is_string()) r.args.push_back(a.get<std::string>());
      r.commandLine = j.value("commandLine", "");
      r.cwd = j.value("cwd", "");
      r.program = j.value("program", "");
      r.pid = pid;
      all.push_back(std::move(r));
      continue;
    }
    // Text of a run recorded while it ran: the latest run of that process.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->pid != pid) continue;
      // Input pieces are joined in order, a later script replaces an earlier one, and deleted
      // entries add up to a list.
      if (j.contains("input")) it->input += j.value("input", "");
      if (j.contains("script")) it->script = j.value("script", "");
      if (j.contains("deleted")) it->deleted.push_back(j.value("deleted", ""));
      break;
    }
  }
  // Filtered only now, since text lines do not name their tool and need the full list to find
  // their run.
  if (tool.empty()) return all;
  std::vector<StandInRun> some;
  for (auto& r : all)
    if (r.tool == tool) some.push_back(std::move(r));
  return some;
}

void StandInJournal::clear(const std::filesystem::path& stateDir) {
  std::error_code ec;
  std::filesystem::remove(path(stateDir), ec);
}

// ---- faults -----------------------------------------------------------------------------------

namespace {

std::filesystem::path faultFile(const std::filesystem::path& stateDir) {
  return stateDir / "toolfaults.json";
}

// These words are stored in the fault file and compared on lookup, so changing one makes faults
// already stored under it unreachable.
const char* kindName(StandInFault::Kind k) {
  switch (k) {
    case StandInFault::Kind::ExitCode:
      return "exitCode";
    case StandInFault::Kind::Hang:
      return "hang";
    case StandInFault::Kind::NoStart:
      return "noStart";
    case StandInFault::Kind::JobRefused:
      return "jobRefused";
    case StandInFault::Kind::Crash:
      return "crash";
    case StandInFault::Kind::Damage:
      return "damage";
    case StandInFault::Kind::Ignore:
      return "ignore";
    case StandInFault::Kind::FailAfterWork:
      return "failAfterWork";
    case StandInFault::Kind::JobHeld:
      return "jobHeld";
  }
  return "";
}

}  // namespace

void addStandInFault(const std::filesystem::path& stateDir, const StandInFault& f) {
  StateFile(faultFile(stateDir)).modify([&](nlohmann::json& j) {
    if (!j.is_array()) j = nlohmann::json::array();
    // Stored in the form standInName gives, because lookups compare against that form.
    j.push_back({{"tool", standInName(f.tool)},
                 {"kind", kindName(f.kind)},
                 {"exitCode", f.exitCode},
                 {"error", f.error},
                 {"times", f.times},
                 {"args", f.args},
                 {"skip", f.skip}});
    return true;
  });
}

void clearStandInFaults(const std::filesystem::path& stateDir) {
  std::error_code ec;
  std::filesystem::remove(faultFile(stateDir), ec);
}

// Only looks: skip and times are not counted down, and the arguments of the fault play no part.
bool hasStandInFault(const std::filesystem::path& stateDir, const std::string& tool, StandInFault::Kind kind) {
  std::error_code ec;
  if (!std::filesystem::exists(faultFile(stateDir), ec)) return false;
  bool found = false;
  StateFile(faultFile(stateDir)).modify([&](nlohmann::json& j) {
    if (!j.is_array()) return false;
    for (const auto& e : j)
      if (e.is_object() && e.value("tool", "") == standInName(tool) && e.value("kind", "") == kindName(kind))
        found = true;
    return false;
  });
  return found;
}

// Returns the first fault, in the order added, that fits tool, kind and arguments and has no skips
// left, and uses up one of its times. With skip 2 and times 1, the first two fitting calls lower
// skip to 1 and 0, and the third gets the fault and removes it.
std::optional<StandInFault> takeStandInFault(const std::filesystem::path& stateDir, const std::string& tool,
                                             StandInFault::Kind kind, const std::vector<std::string>& args) {
  std::error_code ec;
  if (!std::filesystem::exists(faultFile(stateDir), ec)) return std::nullopt;  // the usual case: no lock
  std::optional<StandInFault> hit;
  // The callback returns true exactly when it changed j.
  StateFile(faultFile(stateDir)).modify([&](nlohmann::json& j) {
    if (!j.is_array()) return false;
    bool passed = false;
    for (size_t i = 0; i < j.size(); ++i) {
      auto& e = j[i];
      if (!e.is_object() || e.value("tool", "") != standInName(tool) || e.value("kind", "") != kindName(kind)) continue;
      StandInFault f;
      f.tool = e.value("tool", "");
      f.kind = kind;
      f.exitCode = e.value("exitCode", 1);
      f.error = e.value("error", 2u);
      f.times = e.value("times", -1);
      if (e.contains("args") && e["args"].is_array())
        for (const auto& a : e["args"])
          if (a.is_string()) f.args.push_back(a.get<std::string>());
      // The fault's arguments must match the first arguments of the call, ignoring case; extra
      // ones in the call do not matter. A fault without arguments fits any call.
      if (f.args.size() > args.size()) continue;
      bool applies = true;
      for (size_t w = 0; w < f.args.size() && applies; ++w) {
        const std::string& want = f.args[w];
        const std::string& got = args[w];
        applies = want.size() == got.size() && std::equal(want.begin(), want.end(), got.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                  });
      }
      if (!applies) continue;
      if (const int skip = e.value("skip", 0); skip > 0) {
        e["skip"] = skip - 1;
        // Remembers that a skip count was lowered, so the change is reported even if no fault
        // applies. The search goes on, so one call can lower several entries.
        passed = true;
        continue;
      }
      hit = f;
      // A negative count never runs out and leaves the entry as it is, so only skips lowered on
      // the way count as a change.
      if (f.times < 0) return passed;
      // A count of 3 becomes 2, while 1 removes the entry. Erasing ends the life of what e refers
      // to, which is why hit was copied before and the callback returns right after.
      if (f.times <= 1)
        j.erase(i);
      else
        e["times"] = f.times - 1;
      return true;
    }
    return passed;
  });
  return hit;
}

// ---- exit codes -------------------------------------------------------------------------------

namespace {
std::filesystem::path exitCodeFile(const std::filesystem::path& stateDir, int pid) {
  return stateDir / "exitcodes" / std::to_string(pid);
}
}  // namespace

namespace {
std::filesystem::path hungFile(const std::filesystem::path& stateDir, int pid) {
  return stateDir / "hung" / std::to_string(pid);
}
}  // namespace

// The mark is the file's existence; standInHung does not read it.
void markStandInHung(const std::filesystem::path& stateDir, int pid) {
  std::error_code ec;
  std::filesystem::create_directories(hungFile(stateDir, pid).parent_path(), ec);
  std::ofstream(hungFile(stateDir, pid)) << "";
}

bool standInHung(const std::filesystem::path& stateDir, int pid) {
  std::error_code ec;
  // An empty state folder would turn the path into one relative to the current directory, so it
  // counts as not hung.
  return !stateDir.empty() && std::filesystem::exists(hungFile(stateDir, pid), ec);
}

void clearStandInHung(const std::filesystem::path& stateDir, int pid) {
  std::error_code ec;
  if (!stateDir.empty()) std::filesystem::remove(hungFile(stateDir, pid), ec);
}

// Leaves the full 32-bit code as decimal text for windowsExitCode, because a host exit status
// passes on only 8 bits: 259 would arrive as 3.
void leaveExitCode(const std::filesystem::path& stateDir, int pid, uint32_t code) {
  std::error_code ec;
  std::filesystem::create_directories(stateDir / "exitcodes", ec);
  std::ofstream(exitCodeFile(stateDir, pid)) << code;
}

// Any host code other than kWideExitCode is taken as it stands. For that one the file holds the
// real code; without a file the host code is kept, which also covers a program that really ended
// with that number.
uint32_t windowsExitCode(const std::filesystem::path& stateDir, int pid, int hostCode) {
  if (hostCode != kWideExitCode || stateDir.empty()) return static_cast<uint32_t>(hostCode);
  const auto file = exitCodeFile(stateDir, pid);
  uint32_t code = static_cast<uint32_t>(hostCode);
  if (std::ifstream in{file}; in) in >> code;
  std::error_code ec;
  // Removed after reading, so a later process with the same id does not inherit the code.
  std::filesystem::remove(file, ec);
  return code;
}

// ---- starting ---------------------------------------------------------------------------------

int startStandIn(const StandInStart& s, pid_t& pid) {
  std::vector<std::string> env;
  const char* hostPath = std::getenv("QSTEN2_HOST_PATH");
  if (!hostPath) hostPath = std::getenv("PATH");
  // Inherited values of these are dropped, since fresh ones are appended below and a second entry
  // would leave it open which one the child sees.
  static const char* const kReplaced[] = {"PATH=",           "QSTEN2_HOST_PATH=", "QSTEN2_MACHINE=",
                                          "QSTEN2_CMDLINE=", "QSTEN2_TOOL_DIR=",  "QSTEN2_CURRENT_MACHINE=",
                                          "QSTEN2_PROGRAM="};
  // Accepts "NAME=value" as well as a bare "NAME" and ignores case, as Windows does for variable
  // names. The test for '=' keeps "TEMP" from matching "TEMPDIR=x".
  const auto named = [](const char* entry, const std::string& name) {
    const size_t n = name.find('=') == std::string::npos ? name.size() : name.find('=');
    return strncasecmp(entry, name.c_str(), n) == 0 && entry[n] == '=';
  };
  for (char** e = environ; e && *e; ++e) {
    bool replaced = false;
    for (const char* r : kReplaced) replaced = replaced || std::strncmp(*e, r, std::strlen(r)) == 0;
    for (const auto& v : s.environment) replaced = replaced || named(*e, v);
    for (const auto& v : s.removedEnvironment) replaced = replaced || named(*e, v);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), s.environment.begin(), s.environment.end());
  env.push_back("PATH=" + standInFolder().string());
  env.push_back(std::string("QSTEN2_HOST_PATH=") + (hostPath ? hostPath : ""));
  env.push_back("QSTEN2_TOOL_DIR=" + standInFolder().string());
  env.push_back("QSTEN2_MACHINE=" + s.stateDir.string());
  env.push_back("QSTEN2_CURRENT_MACHINE=" + s.stateDir.string());
  env.push_back("QSTEN2_CMDLINE=" + s.commandLine);
  env.push_back("QSTEN2_PROGRAM=" + s.windowsProgram);
  std::vector<char*> envp;
  // The pointers reach into the strings of env, which must not grow or change until the spawn is
  // done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = splitCommandLine(s.commandLine);
  // Ensures there is an args[0] to overwrite, even for an empty command line.
  if (args.empty()) args.emplace_back();
  args[0] = standInName(s.program.filename().string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {s.stdinFd, s.stdoutFd, s.stderrFd};
  for (int target = 0; target < 3; ++target) {
    // A negative descriptor means none was given. The null device keeps the child from using the
    // parent's stream instead.
    if (fds[target] < 0)
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
  }
  // A descriptor duplicated onto itself loses its close-on-exec flag and nothing else.
  for (const int fd : s.inheritedFds)
    if (fd > 2) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  // Takes effect in the child only; the caller's current directory does not change.
  if (!s.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, s.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // posix_spawn heeds an attribute only if its flag is set, so the signal settings below depend on
  // these two.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (s.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own process id.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  // The host's broken-pipe signal is ignored by the layer (Windows has none); a stand-in gets the
  // usual defaults back.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  // An empty mask, so the child does not inherit signals blocked in the calling thread.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  const int rc = ::posix_spawn(&pid, s.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace sim
