// The setup programs' payload "data.zip" in the layout of the installed folder, and a snapshot of
// what a machine shows a user (letter folders, registry, scheduled tasks, taskbar pins), which
// tests compare before and after an installation and a removal.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ZipArchive.h"
#include "sim/Desktop.h"
#include "sim/Machine.h"

namespace testsupport {

struct PayloadOptions {
  bool mainProgram = true;          // "Qsten2.exe"
  uint64_t extraBytes = 0;          // one more file of that size ("resources\data.bin"), to make it large
  std::string version = "2.0.131";  // written into "version.txt", so an update's files can be told apart
};

inline std::vector<ZipEntry> payloadEntries(const PayloadOptions& o = {}) {
  std::vector<ZipEntry> e;
  if (o.mainProgram) e.push_back({"Qsten2.exe", "MZ main program " + o.version});
  e.push_back({"Uninstall.exe", "MZ uninstaller " + o.version});
  e.push_back({"Qt5Core.dll", std::string(4096, 'q')});
  e.push_back({"msvcp140.dll", std::string(2048, 'm')});
  e.push_back({"vcruntime140.dll", std::string(1024, 'v')});
  e.push_back({"platforms/", "", ZipEntry::Kind::Folder});
  e.push_back({"platforms/qwindows.dll", std::string(3000, 'w')});
  e.push_back({"version.txt", o.version});
  if (o.extraBytes) {
    e.push_back({"resources/", "", ZipEntry::Kind::Folder});
    e.push_back({"resources/data.bin", std::string(o.extraBytes, 'd')});
  }
  return e;
}

inline bool writePayload(const std::filesystem::path& file, const PayloadOptions& o = {}) {
  return writeZip(file, payloadEntries(o));
}

// The machine's tar fails writing the payload's entry `entry` after `afterBytes` of it, as on a
// full disk.
inline void failTarAt(const std::filesystem::path& stateDir, int entry, uint64_t afterBytes = 10) {
  sim::modifyDesktop(stateDir, [&](sim::Desktop& d) {
    d.tarFailEntry = entry;
    d.tarFailAfterBytes = afterBytes;
  });
}

// Letter folders as relative path → content (folders end in "/"), the registry file, the task
// store and the taskbar pins. Case of names is kept: a snapshot compares as Windows shows names.
struct MachineSnapshot {
  std::map<std::string, std::string> files;
  std::string registry;
  std::string tasks;
  std::vector<std::string> pinned;

  bool operator==(const MachineSnapshot& o) const {
    return files == o.files && registry == o.registry && tasks == o.tasks && pinned == o.pinned;
  }
};

inline std::string readFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Folders named after an installation folder with a suffix (".new", ".old-2", ...) and their files:
// suffix -> relative path -> text.
using FoldersBeside = std::map<std::string, std::map<std::string, std::string>>;

inline void plantFoldersBeside(const std::filesystem::path& installed, const FoldersBeside& folders) {
  for (const auto& [suffix, files] : folders) {
    const std::filesystem::path folder = installed.string() + suffix;
    std::filesystem::create_directories(folder);
    for (const auto& [name, text] : files) std::ofstream(folder / name, std::ios::binary) << text;
  }
}

// Every folder beside the installation folder (the folder itself left out), as plantFoldersBeside
// takes them.
inline FoldersBeside foldersBeside(const std::filesystem::path& installed) {
  namespace fs = std::filesystem;
  FoldersBeside found;
  for (const auto& e : fs::directory_iterator(installed.parent_path())) {
    if (e.path() == installed) continue;
    auto& files = found[e.path().filename().string().substr(installed.filename().string().size())];
    for (const auto& f : fs::recursive_directory_iterator(e.path()))
      if (!f.is_directory()) files[fs::relative(f.path(), e.path()).string()] = readFileText(f.path());
  }
  return found;
}

inline MachineSnapshot snapshot(const sim::Machine& m) {
  namespace fs = std::filesystem;
  MachineSnapshot s;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(m.hostRoot(), ec)) {
    const std::string rel = e.path().lexically_relative(m.hostRoot()).generic_string();
    if (e.is_directory())
      s.files[rel + "/"] = "";
    else
      s.files[rel] = readFileText(e.path());
  }
  s.registry = readFileText(m.stateDir() / "registry.json");
  s.tasks = readFileText(m.stateDir() / "tasks.json");
  s.pinned = sim::readDesktop(m.stateDir()).pinned;
  return s;
}

// What differs, one line a path, for a test's failure message.
inline std::string difference(const MachineSnapshot& a, const MachineSnapshot& b) {
  std::string out;
  for (const auto& [k, v] : a.files)
    if (!b.files.count(k))
      out += "only before: " + k + "\n";
    else if (b.files.at(k) != v)
      out += "changed: " + k + "\n";
  for (const auto& [k, v] : b.files)
    if (!a.files.count(k)) out += "only after: " + k + "\n";
  if (a.registry != b.registry) out += "registry differs\n";
  if (a.tasks != b.tasks) out += "tasks differ\n";
  if (a.pinned != b.pinned) out += "pins differ\n";
  return out;
}

}  // namespace testsupport
