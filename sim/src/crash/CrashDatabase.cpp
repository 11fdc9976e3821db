/*
 * Stores crash reports as pairs of files, a .dmp with the dump and a .meta with JSON, both named
 * by UUID and kept in a pending or a completed folder. A report begins in addPending, moves with
 * markCompleted and ends with remove; list is the reading side, on which find, pending and
 * completed are built. A report counts as present when its .meta and .dmp stand in the same
 * folder, so the order of writes, renames and deletions decides what a reader sees. The methods
 * take a lock file in the database folder around their work, and a settings file beside it holds
 * the upload switch.
 */
#include "sim/CrashDatabase.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "sim/FileLock.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettings = "settings.json";
constexpr const char* kLock = "lock";

fs::path lockFile(const fs::path& folder) {
  return folder / kLock;
}

// fclose flushes what stdio still buffers, so its result counts as much as that of fwrite. It
// stands first in the return expression so that the file is closed even after a short write.
bool writeWhole(const fs::path& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::optional<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string crashUuidText(const CrashUuid& b) {
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Takes 36 characters with dashes at 8, 13, 18 and 23 and hex digits of either case elsewhere. A
// text that passes holds no path separator, which the methods building file names from a caller's
// UUID rely on.
std::optional<CrashUuid> parseCrashUuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  CrashUuid out{};
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The groups between dashes have even lengths, so a pair starts at 34 at the latest and i + 1
    // stays inside the text. "a7" gives 10 and 7, hence 0xA7.
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

CrashUuid newCrashUuid() {
  std::random_device rd;
  CrashUuid u{};
  for (auto& b : u) b = static_cast<uint8_t>(rd());
  // Sets the version 4 and variant bits of a random UUID: 0xB7 in byte 6 becomes 0x47, and 0xFF in
  // byte 8 becomes 0xBF.
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

// Without create, both folders must exist already, while a lacking settings file is accepted and
// shows up later as nullopt from uploadsEnabled.
std::unique_ptr<CrashDatabase> CrashDatabase::open(const fs::path& folder, bool create) {
  if (folder.empty()) return nullptr;
  std::error_code ec;
  if (create) {
    for (const char* sub : {"pending", "completed"}) {
      fs::create_directories(folder / sub, ec);
      if (ec && !fs::is_directory(folder / sub)) return nullptr;
    }
  }
  if (!fs::is_directory(folder / "pending", ec) || !fs::is_directory(folder / "completed", ec)) return nullptr;
  std::unique_ptr<CrashDatabase> db(new CrashDatabase(folder));
  if (create && !fs::exists(folder / kSettings, ec)) {
    FileLock lock(lockFile(folder), true);
    if (!lock.held()) return nullptr;
    // Checked again under the lock: another process may have written the settings since the first
    // check, and its choice must not be reset to false.
    if (!fs::exists(folder / kSettings, ec) &&
        !replaceFile(folder / kSettings, nlohmann::json{{"uploadsEnabled", false}}.dump() + "\n"))
      return nullptr;
  }
  return db;
}

std::optional<bool> CrashDatabase::uploadsEnabled() const {
  FileLock lock(lockFile(folder_), false);
  const auto text = readWhole(folder_ / kSettings);
  if (!text) return std::nullopt;
  // With exceptions switched off, bad JSON yields a discarded value, which is not an object and so
  // ends in nullopt.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("uploadsEnabled") || !j["uploadsEnabled"].is_boolean()) return std::nullopt;
  return j["uploadsEnabled"].get<bool>();
}

bool CrashDatabase::setUploadsEnabled(bool enabled) {
  FileLock lock(lockFile(folder_), true);
  if (!lock.held()) return false;
  return replaceFile(folder_ / kSettings, nlohmann::json{{"uploadsEnabled", enabled}}.dump() + "\n");
}

// Leaves out entries that are incomplete or unreadable instead of failing, so one damaged report
// does not hide the others.
std::vector<CrashReportFile> CrashDatabase::list(bool completed) const {
  FileLock lock(lockFile(folder_), false);
  std::vector<CrashReportFile> out;
  const fs::path dir = folder_ / (completed ? "completed" : "pending");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // A file still being written by addPending ends in .meta.tmp; its extension is .tmp, so it is
    // passed over here.
    if (e.path().extension() != ".meta") continue;
    const std::string uuid = e.path().stem().string();
    if (!parseCrashUuid(uuid)) continue;
    CrashReportFile r;
    r.uuid = uuid;
    r.completed = completed;
    r.metadataFile = e.path();
    r.dumpFile = dir / (uuid + ".dmp");
    const auto text = readWhole(r.metadataFile);
    if (!text || !fs::is_regular_file(r.dumpFile, ec)) continue;
    r.metadata = nlohmann::json::parse(*text, nullptr, false);
    if (!r.metadata.is_object()) continue;
    r.createdUnix = r.field("created", int64_t{0});
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const CrashReportFile& a, const CrashReportFile& b) {
    const auto sa = a.field("sequence", uint64_t{0}), sb = b.field("sequence", uint64_t{0});
    // Creation time decides first, the sequence within one second, and the UUID last, which keeps
    // the order the same from call to call.
    return a.createdUnix != b.createdUnix ? a.createdUnix < b.createdUnix : sa != sb ? sa < sb : a.uuid < b.uuid;
  });
  return out;
}

std::vector<CrashReportFile> CrashDatabase::pending() const {
  return list(false);
}
std::vector<CrashReportFile> CrashDatabase::completed() const {
  return list(true);
}

std::optional<CrashReportFile> CrashDatabase::find(const std::string& uuid) const {
  // Pending is searched first: a report that markCompleted moves between the two listings then
  // still turns up in the second.
  for (bool done : {false, true})
    for (auto& r : list(done))
      if (r.uuid == uuid) return r;
  return std::nullopt;
}

std::optional<std::string> CrashDatabase::addPending(const nlohmann::json& metadata, const std::vector<uint8_t>& dump) {
  FileLock lock(lockFile(folder_), true);
  if (!lock.held()) return std::nullopt;
  const std::string uuid = crashUuidText(newCrashUuid());
  const fs::path dir = folder_ / "pending";
  nlohmann::json meta = metadata;
  // Metadata that is no object is replaced by an empty one, since the keys below need an object.
  // The uuid and sequence overwrite the caller's values, while a caller's created stays.
  if (!meta.is_object()) meta = nlohmann::json::object();
  meta["uuid"] = uuid;
  if (!meta.contains("created")) meta["created"] = static_cast<int64_t>(std::time(nullptr));
  // Reports written within one second keep their order.
  static uint64_t counter = 0;
  // The seconds fill the bits from 20 up and the counter the lower 20: the third call, at second
  // 100, gives 100 * 1048576 + 3 = 104857603.
  meta["sequence"] = (static_cast<uint64_t>(std::time(nullptr)) << 20) + (++counter & 0xFFFFF);
  const std::string text = meta.dump(2) + "\n";
  const fs::path dumpFile = dir / (uuid + ".dmp");
  const fs::path metaFile = dir / (uuid + ".meta");
  const fs::path metaTemp = dir / (uuid + ".meta.tmp");
  std::error_code ec;
  // The dump first and the metadata last, renamed into place: a report is listed whole or not.
  if (!writeWhole(dumpFile, dump.data(), dump.size()) || !writeWhole(metaTemp, text.data(), text.size())) {
    fs::remove(dumpFile, ec);
    fs::remove(metaTemp, ec);
    return std::nullopt;
  }
  fs::rename(metaTemp, metaFile, ec);
  if (ec) {
    fs::remove(dumpFile, ec);
    fs::remove(metaTemp, ec);
    return std::nullopt;
  }
  return uuid;
}

bool CrashDatabase::markCompleted(const std::string& uuid) {
  if (!parseCrashUuid(uuid)) return false;
  FileLock lock(lockFile(folder_), true);
  if (!lock.held()) return false;
  const fs::path from = folder_ / "pending", to = folder_ / "completed";
  std::error_code ec;
  if (!fs::exists(from / (uuid + ".meta"), ec)) return false;
  // Between the two renames neither folder lists the report, because list wants both files
  // together.
  fs::rename(from / (uuid + ".dmp"), to / (uuid + ".dmp"), ec);
  if (ec) return false;
  fs::rename(from / (uuid + ".meta"), to / (uuid + ".meta"), ec);
  if (ec) {
    // Puts the dump back beside its metadata, so that the report is listed as pending again.
    fs::rename(to / (uuid + ".dmp"), from / (uuid + ".dmp"), ec);
    return false;
  }
  return true;
}

CrashDatabase::Removal CrashDatabase::remove(const std::string& uuid) {
  if (!parseCrashUuid(uuid)) return Removal::NotFound;
  FileLock lock(lockFile(folder_), true);
  if (!lock.held()) return Removal::Failed;
  std::error_code ec;
  for (const char* sub : {"pending", "completed"}) {
    const fs::path meta = folder_ / sub / (uuid + ".meta");
    if (!fs::exists(meta, ec)) continue;
    // The metadata goes first: without it the report is no longer listed.
    if (!fs::remove(meta, ec) || ec) return Removal::Failed;
    // The outcome no longer depends on this call: with the metadata gone the report is already
    // unlisted.
    fs::remove(folder_ / sub / (uuid + ".dmp"), ec);
    return Removal::Removed;
  }
  return Removal::NotFound;
}

}  // namespace sim
