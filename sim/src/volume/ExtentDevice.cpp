/*
 * Presents byte ranges in several image files as one flat device. The constructor opens an image
 * per extent and lays the parts end to end; reads, writes and discards go through forRange, which
 * splits a request at part borders and passes each piece to a lambda with its image offset. One
 * failed open clears ok_, after which forRange refuses requests.
 */
#include "volume/ExtentDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sim::volume {

ExtentDevice::ExtentDevice(const std::vector<ImageExtent>& extents, bool writable) {
  ok_ = !extents.empty();
  for (const auto& e : extents) {
    Part p;
    p.fd = ::open(e.image.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    p.imageOffset = e.offset;
    // The running total is the part's start: lengths 100 and 50 give starts 0 and 100.
    p.start = size_;
    p.length = e.length;
    if (p.fd < 0) ok_ = false;
    parts_.push_back(p);
    size_ += e.length;
  }
}

ExtentDevice::~ExtentDevice() {
  for (auto& p : parts_)
    if (p.fd >= 0) ::close(p.fd);
}

template <typename Fn>
bool ExtentDevice::forRange(uint64_t offset, uint64_t len, Fn&& fn) const {
  // Subtracting after the offset check avoids the wrap that offset + len could hit.
  if (!ok_ || offset > size_ || len > size_ - offset) return false;
  for (const auto& p : parts_) {
    if (len == 0) break;
    if (offset >= p.start + p.length) continue;
    // Cannot wrap, as offset has already moved past earlier parts. With lengths 100 and 50, 20
    // bytes at 90 become 10 at 90 in the first part and 10 at 0 in the second.
    const uint64_t inPart = offset - p.start;
    const uint64_t n = std::min(len, p.length - inPart);
    if (!fn(p, p.imageOffset + inPart, n)) return false;
    offset += n;
    len -= n;
  }
  return len == 0;
}

bool ExtentDevice::read(uint64_t offset, void* buf, uint64_t len) const {
  auto* out = static_cast<uint8_t*>(buf);
  return forRange(offset, len, [&out](const Part& p, uint64_t at, uint64_t n) {
    while (n > 0) {
      const ssize_t r = ::pread(p.fd, out, n, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      // Zero means the image ends before the extent does; a short count just loops again.
      if (r <= 0) return false;
      out += r;
      at += static_cast<uint64_t>(r);
      n -= static_cast<uint64_t>(r);
    }
    return true;
  });
}

bool ExtentDevice::write(uint64_t offset, const void* buf, uint64_t len) {
  const auto* in = static_cast<const uint8_t*>(buf);
  return forRange(offset, len, [&in](const Part& p, uint64_t at, uint64_t n) {
    while (n > 0) {
      const ssize_t r = ::pwrite(p.fd, in, n, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      in += r;
      at += static_cast<uint64_t>(r);
      n -= static_cast<uint64_t>(r);
    }
    return true;
  });
}

bool ExtentDevice::discard() {
  return forRange(0, size_, [](const Part& p, uint64_t at, uint64_t n) {
    if (::fallocate(p.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(n)) ==
        0)
      return true;
    // Host file systems without holes get zeros written.
    static const uint8_t zeros[1 << 16] = {};
    while (n > 0) {
      const uint64_t k = std::min<uint64_t>(n, sizeof zeros);
      if (::pwrite(p.fd, zeros, k, static_cast<off_t>(at)) != static_cast<ssize_t>(k)) return false;
      at += k;
      n -= k;
    }
    return true;
  });
}

bool ExtentDevice::nextData(const Part& p, uint64_t from, uint64_t* begin, uint64_t* end, bool* failed) {
  const auto limit = static_cast<off_t>(p.imageOffset + p.length);
  const off_t data = ::lseek(p.fd, static_cast<off_t>(p.imageOffset + from), SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return false;  // only a hole up to the end of the image
    // No hole support: the rest of the part is data.
    if (errno != EINVAL) {
      *failed = true;
      return false;
    }
    *begin = from;
    *end = p.length;
    return true;
  }
  // Data from here on lies in the image but outside this part.
  if (data >= limit) return false;
  // The end of a file counts as a hole, so data running up to it still gets an end.
  off_t hole = ::lseek(p.fd, data, SEEK_HOLE);
  if (hole < 0) {
    *failed = true;
    return false;
  }
  *begin = static_cast<uint64_t>(data) - p.imageOffset;
  *end = static_cast<uint64_t>(std::min(hole, limit)) - p.imageOffset;
  return true;
}

bool ExtentDevice::sync() {
  // A failure is remembered but does not stop the loop, so the remaining parts are still flushed.
  bool good = ok_;
  for (auto& p : parts_)
    if (p.fd >= 0 && ::fdatasync(p.fd) != 0) good = false;
  return good;
}

}  // namespace sim::volume
