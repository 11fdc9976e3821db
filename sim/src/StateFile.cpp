/*
 * Keeps JSON state in a file, either as one document that is read or rewritten whole, or as a log
 * with one value per line. Each method first takes a lock on a neighbouring ".lock" file and
 * leaves the data alone when the lock is not held.
 */
#include "sim/StateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

std::filesystem::path lockPath(const std::filesystem::path& p) {
  return p.string() + ".lock";
}

// A missing or empty file loads as null and counts as success; one that cannot be opened or parsed
// returns false.
bool load(const std::filesystem::path& p, nlohmann::json& out) {
  out = nullptr;
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return !ec;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) return true;
  try {
    out = nlohmann::json::parse(text.str());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool StateFile::read(nlohmann::json& out) const {
  FileLock lock(lockPath(path_), false);
  return lock.held() && load(path_, out);
}

bool StateFile::modify(const std::function<bool(nlohmann::json&)>& fn) const {
  FileLock lock(lockPath(path_), true);
  if (!lock.held()) return false;
  nlohmann::json j;
  if (!load(path_, j)) return false;
  // A callback that returns false has nothing to save: the file stays untouched and the call still
  // succeeds.
  if (!fn(j)) return true;
  return replaceFile(path_, j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n");
}

bool StateFile::append(const nlohmann::json& line) const {
  FileLock lock(lockPath(path_), true);
  if (!lock.held()) return false;
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  // Indent -1 keeps the value on one line, which lines() relies on.
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  out.flush();
  return static_cast<bool>(out);
}

std::vector<nlohmann::json> StateFile::lines() const {
  std::vector<nlohmann::json> out;
  FileLock lock(lockPath(path_), false);
  if (!lock.held()) return out;
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A line that does not parse is skipped and the rest still load.
    try {
      out.push_back(nlohmann::json::parse(line));
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace sim
