// Helpers of the formatter suites: a format target that sends the command blocks of the
// controller's command set to a simulated SDK device by physical drive number, a machine with
// one such device of a chosen size (a sparse image), and the independent tools that check what
// the formatters wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "format/FormatRandom.h"
#include "format/FormatTarget.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "transport/ScsiTransport.h"

namespace formattest {

constexpr uint32_t kDrive = 1;  // the SDK device's physical drive number

// The SDK device alone on the machine, `sectors` of 512 bytes, LUN `lun`; `variant` sets its
// layout-variant byte; `rd` is its "rd" section (its alignment unit).
inline testsupport::ScopedMachine sdkMachine(uint64_t sectors, nlohmann::json rd = nlohmann::json::object(),
                                             uint32_t lun = 0) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    sim::DriveSpec d = sim::presets::makerUsbDrive(kDrive);
    d.capacityBytes = sectors * 512;
    d.sections["sdk"] = {{"family", "older"}, {"lun", lun}, {"rd", rd}};
    b.addDrive(d);
  });
}

// Command blocks of the controller's command set, sent to the physical drive.
class SimFormatTarget : public CFormatTarget {
 public:
  uint8_t layoutVariant = 0;

  uint8_t GetTargetKind() const override { return 5; }
  uint8_t GetLayoutVariant() const override { return layoutVariant; }

  int Write10(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) override {
    if (!data || count > 0xFFFF) return 1;
    uint8_t cdb[16] = {0x2A,         0,    uint8_t(lba >> 24),  uint8_t(lba >> 16), uint8_t(lba >> 8),
                       uint8_t(lba), 0x4F, uint8_t(count >> 8), uint8_t(count),     0x56};
    return send(cdb, 0, const_cast<uint8_t*>(data), count * blockFactor * 512, 120);
  }
  int Write16(uint64_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) override {
    if (!data) return 1;
    uint8_t cdb[16] = {0x8A};
    for (int i = 0; i < 8; ++i) cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) cdb[10 + i] = uint8_t(count >> (24 - 8 * i));
    return send(cdb, 0, const_cast<uint8_t*>(data), count * blockFactor * 512, 120);
  }
  int VendorWriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t lun, uint8_t blockFactor) override {
    if (!data) return 1;
    for (uint32_t i = 0; i < count * blockFactor; ++i) {
      const uint32_t at = lba + i;
      uint8_t cdb[16] = {0xFF, 0x05, 0x01, lun, uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), uint8_t(at >> 24)};
      if (const int r = send(cdb, 0, const_cast<uint8_t*>(data) + size_t(i) * 512, 512, 10)) return r;
    }
    return 0;
  }
  int ReadInfoPage(const char* name, uint8_t* out) override {
    if (!out) return 1;
    uint8_t cdb[16] = {0x06, 0x05};
    if (name) std::memcpy(&cdb[2], name, std::min<size_t>(std::strlen(name), 4));
    uint8_t page[528] = {};
    const int r = send(cdb, 1, page, sizeof page, 10);
    if (r == 0) std::memcpy(out, page, sizeof page);
    return r;
  }
  int VendorCommand(uint32_t a, uint32_t b, uint8_t c, uint32_t d) override {
    uint8_t cdb[16] = {0x06,
                       0x86,
                       uint8_t(a),
                       uint8_t(a >> 8),
                       uint8_t(a >> 16),
                       uint8_t(a >> 24),
                       uint8_t(b),
                       uint8_t(b >> 8),
                       uint8_t(d),
                       uint8_t(d >> 8),
                       c};
    return send(cdb, 2, nullptr, 0, 50);
  }

 private:
  int send(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeout) {
    CSCSITransport t;
    t.SetTarget(static_cast<uint8_t>(kDrive), nullptr, 1);
    return t.Send(cdb, direction, data, length, timeout, 16);
  }
};

// Sectors of the drive's image.
inline std::vector<uint8_t> readSectors(sim::Machine& m, uint64_t lba, uint32_t count) {
  std::vector<uint8_t> b(size_t(count) * 512);
  if (!m.drive(kDrive)->image().read(lba * 512, b.data(), b.size())) b.clear();
  return b;
}

inline uint32_t le16(const uint8_t* p) {
  return p[0] | (uint32_t(p[1]) << 8);
}
inline uint32_t le32(const uint8_t* p) {
  return le16(p) | (le16(p + 2) << 16);
}
inline uint64_t le64(const uint8_t* p) {
  return le32(p) | (uint64_t(le32(p + 4)) << 32);
}

// Copies `sectors` sectors of the image from `first` into a sparse file of their own (for the
// tools that take no offset), copying only the image's data extents.
inline bool extractVolume(const std::filesystem::path& image, uint64_t first, uint64_t sectors,
                          const std::filesystem::path& out) {
  const int in = ::open(image.c_str(), O_RDONLY);
  const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && to >= 0 && ::ftruncate(to, static_cast<off_t>(sectors * 512)) == 0;
  const off_t begin = static_cast<off_t>(first * 512);
  const off_t end = static_cast<off_t>((first + sectors) * 512);
  off_t at = begin;
  std::vector<char> buf(1 << 20);
  while (ok && at < end) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t p = data; ok && p < hole;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
      ok = ::pread(in, buf.data(), n, p) == static_cast<ssize_t>(n) &&
           ::pwrite(to, buf.data(), n, p - begin) == static_cast<ssize_t>(n);
      p += static_cast<off_t>(n);
    }
    at = hole;
  }
  if (in >= 0) ::close(in);
  if (to >= 0) ::close(to);
  return ok;
}

// Runs a command line; its exit code, its output (standard output and error) in `output`.
inline int run(const std::string& command, std::string* output = nullptr) {
  // The suites run with the layer's own PATH; the tools are the host's.
  const std::string line = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; " + command + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The formatters' draws from a fixed sequence while it lives, so that what they write can be
// compared byte by byte: draw n is valueOf(n).
class FixedDraws {
 public:
  FixedDraws() {
    next().store(0);
    sdk::SetDrawSource(draw);
  }
  ~FixedDraws() { sdk::SetDrawSource(nullptr); }
  FixedDraws(const FixedDraws&) = delete;
  FixedDraws& operator=(const FixedDraws&) = delete;
  static uint32_t valueOf(uint32_t n) { return (n * 977 + 13) & 0x7FFF; }
  // A draw scaled to a byte, as the volume serials take them.
  static uint8_t byteOf(uint32_t n) { return static_cast<uint8_t>(valueOf(n) * 255 / 32767); }

 private:
  static std::atomic<uint32_t>& next() {
    static std::atomic<uint32_t> n{0};
    return n;
  }
  static uint32_t draw() { return valueOf(next()++); }
};

}  // namespace formattest
