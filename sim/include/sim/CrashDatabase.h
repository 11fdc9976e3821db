// The crash database of the simulated machine: the folder in which the crash handler keeps the
// reports of a process, shared by the kit's client in that process and by the handler and
// uploader programs. Layout: "settings.json" (the uploads switch), "pending" and "completed"
// with one report per UUID (its metadata "<uuid>.meta", JSON, and its dump "<uuid>.dmp"), and
// "lock", which every writer holds (flock, shared by processes) while it changes the folders.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using CrashUuid = std::array<uint8_t, 16>;

// 8-4-4-4-12 lower-case hexadecimal: the first three groups are the 32- and 16-bit fields in
// the byte order of `bytes` read as big-endian numbers, the rest byte by byte.
std::string crashUuidText(const CrashUuid& bytes);
std::optional<CrashUuid> parseCrashUuid(const std::string& text);
// A new random (version 4) identifier.
CrashUuid newCrashUuid();

struct CrashReportFile {
  std::string uuid;  // the text form
  bool completed = false;
  std::filesystem::path metadataFile;
  std::filesystem::path dumpFile;
  nlohmann::json metadata;  // start annotations, simple annotations, exception, time
  int64_t createdUnix = 0;

  // A field of the metadata, or `def` when it is absent or of another kind: a damaged file is
  // listed with what it holds, and pruned or uploaded as any other.
  template <class T>
  T field(const char* name, const T& def) const {
    const auto it = metadata.find(name);
    if (it == metadata.end()) return def;
    if constexpr (std::is_same_v<T, bool>)
      return it->is_boolean() ? it->template get<bool>() : def;
    else if constexpr (std::is_same_v<T, std::string>)
      return it->is_string() ? it->template get<std::string>() : def;
    else if constexpr (std::is_unsigned_v<T>)
      return it->is_number_unsigned() ? it->template get<T>() : def;
    else
      return it->is_number_integer() ? it->template get<T>() : def;
  }
};

class CrashDatabase {
 public:
  // The database in `folder` (a host folder). With `create`, missing folders (parents too) and
  // a settings file are made. Null when the folder is not a usable database.
  static std::unique_ptr<CrashDatabase> open(const std::filesystem::path& folder, bool create);

  const std::filesystem::path& folder() const { return folder_; }

  // The uploads switch; nullopt when the settings file is missing or unreadable.
  std::optional<bool> uploadsEnabled() const;
  bool setUploadsEnabled(bool enabled);

  // Reports in creation order (oldest first); ones whose files are incomplete are left out.
  std::vector<CrashReportFile> pending() const;
  std::vector<CrashReportFile> completed() const;
  std::optional<CrashReportFile> find(const std::string& uuid) const;

  // A new pending report; its UUID text, or nullopt when it could not be written (nothing of it
  // is left then).
  std::optional<std::string> addPending(const nlohmann::json& metadata, const std::vector<uint8_t>& dump);
  // Moves a pending report to the completed ones.
  bool markCompleted(const std::string& uuid);

  enum class Removal { Removed, NotFound, Failed };
  Removal remove(const std::string& uuid);

 private:
  explicit CrashDatabase(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::vector<CrashReportFile> list(bool completed) const;
  std::filesystem::path folder_;
};

}  // namespace sim
