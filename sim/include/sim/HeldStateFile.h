// A small state file looked at before every request of a kind, held open between the looks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace sim {

// A small state file looked at before every request of a kind (the machine description before
// each write): its stamp comes from a descriptor kept open on the file, which costs no walk of its
// path. Whatever moves the name to another file (a file renamed over it, the file deleted or
// renamed away) changes the change time of the file held, so a stamp that stayed the same says
// the name still leads to it; when the stamp moved, the name is opened again and the file it
// leads to now is the one read. A state folder moved away as a whole takes the held file with
// it, as it does the drives' open images.
class HeldStateFile {
 public:
  explicit HeldStateFile(std::string path) : path_(std::move(path)) {}
  ~HeldStateFile() { drop(); }
  HeldStateFile(const HeldStateFile&) = delete;
  HeldStateFile& operator=(const HeldStateFile&) = delete;

  // The stamp of the file held, in `st`, without a look-up of the name; false when none is held
  // yet or the file held has lost its last name.
  bool lookHeld(struct stat& st) const {
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
  }
  // Opens the file its name leads to now, in place of the one held, with its stamp in `st`;
  // false (nothing held) when there is none.
  bool lookByName(struct stat& st) {
    drop();
    int fd;
    do fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }
  // The whole of the file held, read from its start; false when it cannot be read.
  bool read(std::string& text) const {
    text.clear();
    if (fd_ < 0) return false;
    char buf[16384];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

}  // namespace sim
