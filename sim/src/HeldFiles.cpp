/*
 * Records which files each process holds, as one text list per process id in a folder below the
 * state directory. Changes read, edit and replace a list under an exclusive lock on a separate
 * lock file. Queries take no lock: lists are replaced by rename, so a reader finds the old or the
 * new one whole. Lists of processes that no longer run are passed over.
 */
#include "sim/HeldFiles.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "sim/FileLock.h"

namespace sim {

namespace {

std::filesystem::path heldFolder(const std::filesystem::path& stateDir) {
  return stateDir / "held";
}

// Makes paths comparable: links in the existing part are resolved, trailing slashes dropped and
// letters lowered, so /Img/Disk.VHD/ and /img/disk.vhd give one key where no links are involved.
std::string key(const std::filesystem::path& file) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return p;
}

std::vector<std::string> readList(const std::filesystem::path& list) {
  std::vector<std::string> out;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

void writeList(const std::filesystem::path& list, const std::vector<std::string>& entries) {
  std::error_code ec;
  // A process that holds nothing has no list at all.
  if (entries.empty()) {
    std::filesystem::remove(list, ec);
    return;
  }
  std::string text;
  for (const auto& e : entries) text += e + "\n";
  replaceFile(list, text);
}

// Every file held by a running process, as keys.
std::vector<std::string> heldKeys(const std::filesystem::path& stateDir) {
  std::vector<std::string> keys;
  std::error_code ec;
  if (!std::filesystem::is_directory(heldFolder(stateDir), ec)) return keys;
  for (const auto& e : std::filesystem::directory_iterator(heldFolder(stateDir), ec)) {
    const std::string name = e.path().filename().string();
    // Only names made of digits are lists; this passes over .lock and temporary files such as
    // 12.340.0.tmp.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    if (!processAlive(std::stoi(name))) continue;
    for (auto& k : readList(e.path())) keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace

bool processAlive(int pid) {
  // Signal 0 sends nothing and just tests for the process.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  if (!(stat >> pidText >> name >> state)) return false;
  // A zombie still answers kill, although it has ended.
  return state != "Z" && state != "X";
}

void holdFile(const std::filesystem::path& stateDir, int pid, const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(heldFolder(stateDir), ec);
  FileLock lock(heldFolder(stateDir) / ".lock", true);
  const auto list = heldFolder(stateDir) / std::to_string(pid);
  auto entries = readList(list);
  const auto k = key(file);
  // Holds are not counted: holding a file twice adds one entry, and one release removes it.
  if (std::find(entries.begin(), entries.end(), k) == entries.end()) entries.push_back(k);
  writeList(list, entries);
}

void releaseFile(const std::filesystem::path& stateDir, int pid, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_directory(heldFolder(stateDir), ec)) return;
  FileLock lock(heldFolder(stateDir) / ".lock", true);
  const auto list = heldFolder(stateDir) / std::to_string(pid);
  // With an empty file name the entries stay empty, so the whole list goes and the process
  // releases everything.
  std::vector<std::string> entries;
  if (!file.empty()) {
    entries = readList(list);
    entries.erase(std::remove(entries.begin(), entries.end(), key(file)), entries.end());
  }
  writeList(list, entries);
}

bool isHeld(const std::filesystem::path& stateDir, const std::filesystem::path& file) {
  if (stateDir.empty()) return false;
  const auto k = key(file);
  for (const auto& h : heldKeys(stateDir))
    if (h == k) return true;
  return false;
}

bool holdsBelow(const std::filesystem::path& stateDir, const std::filesystem::path& folder) {
  if (stateDir.empty()) return false;
  // The slash keeps /img/a from matching /img/ab; the folder itself does not match either.
  const auto k = key(folder) + "/";
  for (const auto& h : heldKeys(stateDir))
    if (h.rfind(k, 0) == 0) return true;
  return false;
}

}  // namespace sim
