#include "sim/FileWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace sim {

namespace {

// A watched file: its bytes, size, times, links, or the file itself going away.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// A watched file's folder: a file created, deleted or renamed under a watched name, or the folder
// itself moved or deleted. Writes to other files of the folder are no concern.
constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileWatch::~FileWatch() {
  close();
}

FileWatch::FileWatch(FileWatch&& other) noexcept {
  *this = std::move(other);
}

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    changed_ = other.changed_;
    moved_ = other.moved_;
    folders_ = std::move(other.folders_);
    names_ = std::move(other.names_);
    nameFolders_ = std::move(other.nameFolders_);
    other.fd_ = -1;
    other.changed_ = true;
  }
  return *this;
}

void FileWatch::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  changed_ = moved_ = true;
  folders_.clear();
  names_.clear();
  nameFolders_.clear();
}

bool FileWatch::set(const std::vector<std::string>& files, const std::vector<int>& descriptors) {
  close();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  for (const std::string& file : files) {
    const int folder = ::inotify_add_watch(fd_, folderOf(file).c_str(), kFolderEvents);
    // A file that is not there yet is noted when it comes, through its folder.
    if (folder < 0 || (::inotify_add_watch(fd_, file.c_str(), kFileEvents) < 0 && errno != ENOENT)) {
      close();
      return false;
    }
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
    names_.push_back(file.substr(file.find_last_of('/') + 1));
    nameFolders_.push_back(folder);
  }
  // The link of an open file leads to that very file, whatever its name now stands for.
  for (const int descriptor : descriptors)
    if (::inotify_add_watch(fd_, ("/proc/self/fd/" + std::to_string(descriptor)).c_str(), kFileEvents) < 0) {
      close();
      return false;
    }
  changed_ = moved_ = false;
  return true;
}

bool FileWatch::renew() {
  if (fd_ < 0 || moved_) return false;
  changed_ = false;
  return true;
}

bool FileWatch::unchanged() {
  if (fd_ < 0 || changed_) return false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) changed_ = moved_ = true;  // the notes cannot be read: nothing can be trusted
      break;
    }
    if (n == 0) {
      changed_ = moved_ = true;
      break;
    }
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      const char* name = buf + at + sizeof(inotify_event);
      at += ssize_t(sizeof(inotify_event)) + ssize_t(e.len);
      const bool folder = std::find(folders_.begin(), folders_.end(), e.wd) != folders_.end();
      if (folder && e.len && !(e.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_Q_OVERFLOW))) {
        // Another file of the folder: only the watched names count.
        const std::string_view got(name, ::strnlen(name, e.len));
        bool watched = false;
        for (size_t i = 0; i < names_.size() && !watched; ++i) watched = nameFolders_[i] == e.wd && got == names_[i];
        if (!watched) continue;
      }
      changed_ = true;
      // Bytes, length, times, mode or links of a watched file: the same files stay watched.
      if (folder || !(e.mask & (IN_MODIFY | IN_ATTRIB)) || (e.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)))
        moved_ = true;
    }
  }
  return !changed_;
}

}  // namespace sim
