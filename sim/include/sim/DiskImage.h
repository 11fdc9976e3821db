// The backing store of a simulated drive: a sparse file of the drive's capacity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace sim {

class DiskImage {
 public:
  DiskImage() = default;
  ~DiskImage();
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;

  // Makes the image at `path` a file of `size` bytes: a new one is a hole of that size, an
  // existing one keeps what was written to it. For building a machine.
  static bool create(const std::filesystem::path& path, uint64_t size);
  // Opens the existing image at `path`, which must be a regular file of exactly `size` bytes;
  // otherwise false with the reason in `error`, and no file is changed.
  bool open(const std::filesystem::path& path, uint64_t size, std::string* error = nullptr);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  // The open file the image reads and writes (-1 when closed), which a file put in its place
  // under the same name does not replace; for a watch on its changes.
  int descriptor() const { return fd_; }

  // Whole-range reads and writes; false when the range leaves the image or the host fails.
  bool read(uint64_t offset, void* buf, uint64_t len) const;
  bool write(uint64_t offset, const void* buf, uint64_t len);
  // Returns the range to zeros (and to holes in the sparse file), as an erase or TRIM would.
  bool discard(uint64_t offset, uint64_t len);
  bool flush();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::filesystem::path path_;
};

}  // namespace sim
