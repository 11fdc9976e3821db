// A JSON file of a machine's state folder that several processes share (the stand-in programs
// run as child processes of the program): every access reads the file again under a lock file
// beside it, and a change replaces the file whole, so a reader never sees half a write.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/FileLock.h"

namespace sim {

class StateFile {
 public:
  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The content under the shared lock; null when the file does not exist. False when it cannot
  // be read or is not JSON.
  bool read(nlohmann::json& out) const;
  // Runs `fn` on the content (null when absent) under the exclusive lock and writes it back when
  // `fn` returns true. A file that cannot be read is never overwritten.
  bool modify(const std::function<bool(nlohmann::json&)>& fn) const;

  // Journal files: one JSON value per line, appended under the exclusive lock.
  bool append(const nlohmann::json& line) const;
  std::vector<nlohmann::json> lines() const;  // unreadable lines are skipped

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sim
