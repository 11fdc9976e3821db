// Internal: the bytes of a volume as one device over its extents in the image files, for the
// file-system readers and writers.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Volume.h"

namespace sim::volume {

class ExtentDevice {
 public:
  ExtentDevice(const std::vector<ImageExtent>& extents, bool writable);
  ~ExtentDevice();
  ExtentDevice(const ExtentDevice&) = delete;
  ExtentDevice& operator=(const ExtentDevice&) = delete;

  // False when an image could not be opened or no extent was given.
  bool ok() const { return ok_; }
  uint64_t size() const { return size_; }
  // Whole ranges only: false when the range leaves the volume or the host fails.
  bool read(uint64_t offset, void* buf, uint64_t len) const;
  bool write(uint64_t offset, const void* buf, uint64_t len);
  // Returns the whole volume to zeros (holes in the sparse images).
  bool discard();
  bool sync();
  // Calls fn(offset, length) for each range of the volume that may hold data, in order; the
  // holes of the sparse images between them read as zeros. The whole volume where the host
  // cannot tell holes apart. False when fn or the host fails.
  template <typename Fn>
  bool forEachDataRange(Fn&& fn) const;

 private:
  struct Part {
    int fd = -1;
    uint64_t imageOffset = 0;
    uint64_t start = 0;  // offset of the part inside the volume
    uint64_t length = 0;
  };
  template <typename Fn>
  bool forRange(uint64_t offset, uint64_t len, Fn&& fn) const;
  // The first range of data in part `p` at or after `from` (relative to the part), as
  // [*begin, *end); false at the end of the part's data.
  static bool nextData(const Part& p, uint64_t from, uint64_t* begin, uint64_t* end, bool* failed);

  std::vector<Part> parts_;
  uint64_t size_ = 0;
  bool ok_ = false;
};

template <typename Fn>
bool ExtentDevice::forEachDataRange(Fn&& fn) const {
  if (!ok_) return false;
  for (const auto& p : parts_) {
    uint64_t at = 0, begin = 0, end = 0;
    bool failed = false;
    while (at < p.length && nextData(p, at, &begin, &end, &failed)) {
      if (!fn(p.start + begin, end - begin)) return false;
      at = end;
    }
    if (failed) return false;
  }
  return true;
}

}  // namespace sim::volume
