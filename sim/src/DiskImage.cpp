#include "sim/DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace sim {

DiskImage::~DiskImage() {
  close();
}

bool DiskImage::create(const std::filesystem::path& path, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && static_cast<uint64_t>(st.st_size) != size) ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

bool DiskImage::open(const std::filesystem::path& path, uint64_t size, std::string* error) {
  close();
  auto fail = [&](const std::string& why) {
    if (error) *error = "image " + path.filename().string() + " " + why;
    return false;
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(errno == ENOENT ? "is missing" : std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("is not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) != size) {
    ::close(fd);
    return fail("has " + std::to_string(st.st_size) + " bytes where the drive has " + std::to_string(size));
  }
  fd_ = fd;
  size_ = size;
  path_ = path;
  return true;
}

void DiskImage::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool DiskImage::read(uint64_t offset, void* buf, uint64_t len) const {
  if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

bool DiskImage::write(uint64_t offset, const void* buf, uint64_t len) {
  if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
  auto* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fd_, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

bool DiskImage::discard(uint64_t offset, uint64_t len) {
  if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
  if (len == 0) return true;
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(len)) ==
      0)
    return true;
  // File systems without hole punching get zeros written instead.
  static const uint8_t zeros[65536] = {};
  while (len > 0) {
    uint64_t n = len < sizeof(zeros) ? len : sizeof(zeros);
    if (!write(offset, zeros, n)) return false;
    offset += n;
    len -= n;
  }
  return true;
}

bool DiskImage::flush() {
  return fd_ >= 0 && ::fsync(fd_) == 0;
}

}  // namespace sim
