// A lock on a file of the machine's state folder, shared by every process of the machine. flock
// also orders the threads of one process, as each takes its own open file. Writers of a state
// file take it exclusively, write a temporary file of their own and rename it over the file, so
// a reader never sees half a write.
#pragma once

#include <filesystem>
#include <string>

namespace sim {

class FileLock {
 public:
  FileLock(const std::filesystem::path& path, bool exclusive);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes `text` to `target` through a temporary file beside it and a rename. The caller holds the
// file's exclusive lock; temporary files of the same target found then were left by a writer that
// died while it held the lock, and are removed.
bool replaceFile(const std::filesystem::path& target, const std::string& text);

}  // namespace sim
