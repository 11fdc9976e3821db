/*
 * Keeps a list of planned command failures in a JSON file in the state directory. Faults are added
 * to the list, and a tool passes in its command line to take the first one that applies, which
 * also counts down that entry's skips and uses. Adding and taking read the whole list and write it
 * back under one lock file, so that concurrent changes are not lost.
 */
#include "sim/CommandFaults.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/FileLock.h"

namespace sim {

namespace {

std::filesystem::path faultFile(const std::filesystem::path& stateDir) {
  return stateDir / "commandfaults.json";
}

std::filesystem::path lockFile(const std::filesystem::path& stateDir) {
  return stateDir / "commandfaults.lock";
}

// Splits at white space and lowers case, so neither spacing nor case affects a match.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(w);
  }
  return out;
}

// A missing file, broken JSON or anything but an array counts as an empty list.
nlohmann::json load(const std::filesystem::path& stateDir) {
  std::ifstream in(faultFile(stateDir));
  if (!in) return nlohmann::json::array();
  try {
    auto j = nlohmann::json::parse(in);
    return j.is_array() ? j : nlohmann::json::array();
  } catch (const std::exception&) {
    return nlohmann::json::array();
  }
}

}  // namespace

void addCommandFault(const std::filesystem::path& stateDir, const CommandFault& fault) {
  FileLock lock(lockFile(stateDir), true);
  auto all = load(stateDir);
  all.push_back({{"tool", fault.tool},
                 {"command", fault.command},
                 {"kind", fault.kind == CommandFault::Kind::Fail ? "fail" : "noEffect"},
                 {"times", fault.times},
                 {"code", fault.code},
                 {"skip", fault.skip}});
  replaceFile(faultFile(stateDir), all.dump());
}

void clearCommandFaults(const std::filesystem::path& stateDir) {
  FileLock lock(lockFile(stateDir), true);
  std::error_code ec;
  std::filesystem::remove(faultFile(stateDir), ec);
}

std::optional<CommandFault> takeCommandFault(const std::filesystem::path& stateDir, const std::string& tool,
                                             const std::string& line) {
  std::error_code ec;
  // With no faults planned, a command goes on without taking the lock.
  if (!std::filesystem::exists(faultFile(stateDir), ec)) return std::nullopt;
  FileLock lock(lockFile(stateDir), true);
  auto all = load(stateDir);
  const auto said = words(line);
  bool passed = false;
  for (size_t i = 0; i < all.size(); ++i) {
    auto& f = all[i];
    if (f.value("tool", "") != tool) continue;
    const auto want = words(f.value("command", ""));
    // The fault's words must begin the line: "list disk" matches "LIST  DISK 1" but not "list". A
    // fault without words never matches.
    if (want.empty() || want.size() > said.size() || !std::equal(want.begin(), want.end(), said.begin())) continue;
    // A skip is used up and the search goes on, so a later entry can still apply to this same
    // command.
    if (const int skip = f.value("skip", 0); skip > 0) {
      f["skip"] = skip - 1;
      passed = true;
      continue;
    }
    CommandFault out;
    out.tool = tool;
    out.command = f.value("command", "");
    out.kind = f.value("kind", "fail") == "noEffect" ? CommandFault::Kind::NoEffect : CommandFault::Kind::Fail;
    out.times = f.value("times", -1);
    out.code = f.value("code", 0u);
    // Only positive counts run down, and the entry goes with its last use. Zero or a negative
    // number stays in the list and keeps applying.
    if (out.times > 0) {
      if (out.times == 1)
        all.erase(all.begin() + static_cast<long>(i));
      else
        f["times"] = out.times - 1;
      passed = true;
    }
    if (passed) replaceFile(faultFile(stateDir), all.dump());
    return out;
  }
  if (passed) replaceFile(faultFile(stateDir), all.dump());
  return std::nullopt;
}

}  // namespace sim
