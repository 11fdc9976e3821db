#include "sim/DiskImage.h"
#include "sim/PartitionTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace sim {

namespace {
void forgetData(const DiskImage* image, uint64_t offset, uint64_t len);
}  // namespace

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
  if (fd_ >= 0) {
    ::close(fd_);
    // The table kept of an image holds the file open too: a drive gone with its image must leave
    // no descriptor that keeps a deleted image's blocks taken (and its cached pages to be freed
    // by whichever look-up comes next).
    forgetPartitionTable(path_);
  }
  fd_ = -1;
  forgetData(this, 0, UINT64_MAX);
}

namespace {

constexpr uint64_t kZeroRun = 65536;  // zero runs this long and aligned become holes
constexpr uint64_t kHoleScanFrom = 1 << 20;  // bytes: a read this long skips the image's holes

// Every piece a zero pass writes comes here whole: words are or-ed a block at a time (which the
// compiler keeps in vector registers) and tested once a block, so a run of zeros costs about one
// read of its bytes, and data is told from zeros within its first block.
bool allZero(const uint8_t* p, uint64_t n) {
  constexpr uint64_t kBlock = 256;
  uint64_t at = 0;
  for (; at + kBlock <= n; at += kBlock) {
    uint64_t words[kBlock / 8];
    std::memcpy(words, p + at, kBlock);
    uint64_t any = 0;
    for (uint64_t w : words) any |= w;
    if (any) return false;
  }
  for (; at < n; ++at)
    if (p[at]) return false;
  return true;
}

bool preadAll(int fd, uint8_t* p, uint64_t offset, uint64_t len) {
  while (len > 0) {
    ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

bool pwriteAll(int fd, const uint8_t* p, uint64_t offset, uint64_t len) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

bool punchHole(int fd, uint64_t offset, uint64_t len) {
  return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(len)) == 0;
}

}  // namespace

namespace {

// The extent of an open image that the file system last named as data (empty when none), by image.
struct DataExtent {
  uint64_t from = 0;
  uint64_t to = 0;
};
std::mutex g_knownDataMutex;
std::unordered_map<const DiskImage*, DataExtent>& knownData() {
  // Never destroyed: an image may be written or closed by a thread still running at exit.
  static auto& extents = *new std::unordered_map<const DiskImage*, DataExtent>;
  return extents;
}

DataExtent knownDataOf(const DiskImage* image) {
  std::lock_guard<std::mutex> lock(g_knownDataMutex);
  const auto it = knownData().find(image);
  return it == knownData().end() ? DataExtent{} : it->second;
}

void keepData(const DiskImage* image, uint64_t from, uint64_t to) {
  std::lock_guard<std::mutex> lock(g_knownDataMutex);
  knownData()[image] = {from, to};
}

// Forgets the kept extent of `image` when it meets [offset, offset + len).
void forgetData(const DiskImage* image, uint64_t offset, uint64_t len) {
  std::lock_guard<std::mutex> lock(g_knownDataMutex);
  const auto it = knownData().find(image);
  if (it != knownData().end() && offset < it->second.to && offset + len > it->second.from) knownData().erase(it);
}

// A run of zeros leaves the holes it meets as they are and writes zeros over the blocks the image
// holds: on the host file systems measured, writing zeros over allocated blocks is several times
// faster than punching them out, and it takes no more of the host's disk than was taken.
// The file system is asked where the data lie at most once for each request that meets a hole;
// the extent of data it names is kept, so that a drive filled before its zero pass is not asked
// again, request after request, what it answered for the whole extent. Keeping what was data
// is safe whoever writes the file meanwhile: zeros written over a block that became a hole since
// cost that block, never a byte. A hole is never kept: another writer may fill it at any time,
// and zeros left unwritten there would leave its bytes on the drive.
bool writeZeros(const DiskImage* image, int fd, uint64_t from, uint64_t to, const uint8_t* zeros) {
  uint64_t at = from;
  while (at < to) {
    const DataExtent known = knownDataOf(image);
    if (at >= known.from && at < known.to) {
      const uint64_t dataEnd = std::min(known.to, to);
      if (!pwriteAll(fd, zeros + (at - from), at, dataEnd - at)) return false;
      at = dataEnd;
      continue;
    }
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // only a hole up to the end of the image
      return pwriteAll(fd, zeros + (at - from), at, to - at);  // holes not told apart
    }
    if (static_cast<uint64_t>(data) >= to) return true;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    const uint64_t dataAt = static_cast<uint64_t>(data);
    if (hole > data) keepData(image, dataAt, static_cast<uint64_t>(hole));
    const uint64_t dataEnd = hole < 0 ? to : std::min<uint64_t>(static_cast<uint64_t>(hole), to);
    if (!pwriteAll(fd, zeros + (dataAt - from), dataAt, dataEnd - dataAt)) return false;
    at = dataEnd;
  }
  return true;
}

}  // namespace

bool DiskImage::read(uint64_t offset, void* buf, uint64_t len) const {
  if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
  auto* p = static_cast<uint8_t*>(buf);
  // A large read asks the file system where the data lie and fills the holes itself. Below a
  // megabyte the two questions cost more than the file system's own zeros (a drive's 64 KiB reads
  // come by the thousand).
  if (len >= kHoleScanFrom) {
    const uint64_t end = offset + len;
    while (offset < end) {
      const off_t data = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
      if (data < 0 && errno != ENXIO) return preadAll(fd_, p, offset, end - offset);
      const uint64_t dataAt = data < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(data), end);
      std::memset(p, 0, dataAt - offset);
      p += dataAt - offset;
      offset = dataAt;
      if (offset >= end) break;
      const off_t hole = ::lseek(fd_, static_cast<off_t>(offset), SEEK_HOLE);
      const uint64_t dataEnd = hole < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(hole), end);
      if (!preadAll(fd_, p, offset, dataEnd - offset)) return false;
      p += dataEnd - offset;
      offset = dataEnd;
    }
    return true;
  }
  return preadAll(fd_, p, offset, len);
}

bool DiskImage::write(uint64_t offset, const void* buf, uint64_t len) {
  if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
  const auto* p = static_cast<const uint8_t*>(buf);
  // Aligned pieces of zeros leave the image's holes as holes, so that zeroing a drive does not fill
  // the host's disk; the rest is written in runs as long as possible.
  const uint64_t end = offset + len;
  uint64_t runStart = offset;  // start of the data not yet written
  uint64_t at = offset;
  while (at < end) {
    const uint64_t pieceEnd = std::min(end, (at / kZeroRun + 1) * kZeroRun);
    const bool whole = at % kZeroRun == 0 && pieceEnd - at == kZeroRun;
    if (whole && allZero(p + (at - offset), kZeroRun)) {
      uint64_t zerosEnd = pieceEnd;
      while (zerosEnd + kZeroRun <= end && allZero(p + (zerosEnd - offset), kZeroRun)) zerosEnd += kZeroRun;
      if (!pwriteAll(fd_, p + (runStart - offset), runStart, at - runStart)) return false;
      if (!writeZeros(this, fd_, at, zerosEnd, p + (at - offset))) return false;
      runStart = zerosEnd;
      at = zerosEnd;
    } else {
      at = pieceEnd;
    }
  }
  return pwriteAll(fd_, p + (runStart - offset), runStart, end - runStart);
}

bool DiskImage::discard(uint64_t offset, uint64_t len) {
  if (fd_ < 0 || offset > size_ || len > size_ - offset) return false;
  if (len == 0) return true;
  forgetData(this, offset, len);
  if (punchHole(fd_, offset, len)) return true;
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
