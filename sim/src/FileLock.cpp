/*
 * Holds an advisory file lock for the life of an object, and replaces a file's content in one step
 * by renaming a finished temporary file over it.
 */
#include "sim/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sim {

FileLock::FileLock(const std::filesystem::path& path, bool exclusive) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  int rc;
  // flock waits until the lock is free; a signal can interrupt the wait, which then starts again.
  do rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  // Closing the descriptor also drops the lock.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool replaceFile(const std::filesystem::path& target, const std::string& text) {
  namespace fs = std::filesystem;
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  // Sweeps temporary files left by earlier calls for this target. Replacements of one target must
  // not overlap, as the sweep would take the other's file too.
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  static std::atomic<unsigned> serial{0};
  // The same folder keeps the rename within one file system; process id and serial keep names
  // apart.
  const fs::path tmp =
      target.parent_path() / (prefix + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = writeAll(fd, text);
  const bool closed = ::close(fd) == 0;
  // The rename runs only after a complete write and a close without error, so a failure leaves the
  // target as it was.
  if (!written || !closed || (fs::rename(tmp, target, ec), ec)) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  }
  return true;
}

}  // namespace sim
