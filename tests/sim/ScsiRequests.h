// SCSI pass-through requests as the program lays them out, for the tests of the simulated
// bridge: the structure, a sense area at byte 60 and the data at byte 128.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/win/scsi.h"
#include "platform/win32.h"

namespace scsitest {

constexpr size_t kSenseOffset = 60;
constexpr size_t kDataOffset = 128;

struct Reply {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD returned = 0;
  SCSI_PASS_THROUGH spt{};
  std::vector<uint8_t> sense;  // the SenseInfoLength bytes the driver returned
  std::vector<uint8_t> data;   // the data area after the call
};

enum class Dir { None, In, Out };

// One buffered request laid out as the program lays it out: structure, sense area, data.
inline Reply sendBuffered(HANDLE h, std::vector<uint8_t> cdb, Dir dir, uint32_t length,
                          const std::vector<uint8_t>& out = {}, uint8_t senseLength = 32, uint32_t timeout = 30) {
  std::vector<uint8_t> buf(kDataOffset + length, 0);
  SCSI_PASS_THROUGH spt{};
  spt.Length = sizeof(spt);
  spt.CdbLength = static_cast<UCHAR>(cdb.size());
  spt.SenseInfoLength = senseLength;
  spt.DataIn = dir == Dir::In    ? SCSI_IOCTL_DATA_IN
               : dir == Dir::Out ? SCSI_IOCTL_DATA_OUT
                                 : SCSI_IOCTL_DATA_UNSPECIFIED;
  spt.DataTransferLength = length;
  spt.TimeOutValue = timeout;
  spt.DataBufferOffset = kDataOffset;
  spt.SenseInfoOffset = kSenseOffset;
  std::memcpy(spt.Cdb, cdb.data(), cdb.size());
  std::memcpy(buf.data(), &spt, sizeof(spt));
  if (dir == Dir::Out && !out.empty())
    std::memcpy(buf.data() + kDataOffset, out.data(), std::min<size_t>(out.size(), length));
  const DWORD inSize = kDataOffset + (dir == Dir::Out ? length : 0);
  Reply r;
  r.ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buf.data(), inSize, buf.data(), static_cast<DWORD>(buf.size()),
                         &r.returned, nullptr);
  r.error = r.ok ? 0 : GetLastError();
  std::memcpy(&r.spt, buf.data(), sizeof(r.spt));
  r.sense.assign(buf.begin() + kSenseOffset, buf.begin() + kSenseOffset + r.spt.SenseInfoLength);
  r.data.assign(buf.begin() + kDataOffset, buf.end());
  return r;
}

// A 16-byte CDB that starts with `head` and is zero after it.
inline std::vector<uint8_t> cdb16(std::initializer_list<uint8_t> head) {
  std::vector<uint8_t> c(16, 0);
  std::copy(head.begin(), head.end(), c.begin());
  return c;
}

// The maker bridge's command of one tunnel phase (06 FE) for `length` bytes.
inline std::vector<uint8_t> bridgeCdb(uint8_t phase, uint32_t length) {
  return cdb16({0x06, 0xFE, phase, uint8_t(length >> 17), uint8_t(length >> 9), uint8_t(length >> 24),
                uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
}

inline std::vector<uint8_t> sat16(uint8_t protocol, uint8_t flags, uint8_t features, uint8_t count, uint8_t lbaLow,
                                  uint8_t lbaMid, uint8_t lbaHigh, uint8_t device, uint8_t command) {
  return {0x85, uint8_t(protocol << 1), flags, 0, features, 0, count, 0, lbaLow, 0, lbaMid, 0, lbaHigh, device, command,
          0};
}
inline std::vector<uint8_t> sat12(uint8_t protocol, uint8_t flags, uint8_t features, uint8_t count, uint8_t lbaLow,
                                  uint8_t lbaMid, uint8_t lbaHigh, uint8_t device, uint8_t command) {
  return {0xA1, uint8_t(protocol << 1), flags, features, count, lbaLow, lbaMid, lbaHigh, device, command, 0, 0};
}

// PIO data-in of one block, length in the count field: T_DIR | BYT_BLOK | T_LENGTH = 0Eh.
constexpr uint8_t kPioIn = 4;
constexpr uint8_t kPioOut = 5;
constexpr uint8_t kNonData = 3;
constexpr uint8_t kInBlocks = 0x0E;
constexpr uint8_t kOutBlocks = 0x06;
constexpr uint8_t kCkCond = 0x20;

inline std::string ataString(const uint8_t* p, size_t bytes) {
  std::string s;
  for (size_t i = 0; i < bytes; i += 2) {
    s += static_cast<char>(p[i + 1]);
    s += static_cast<char>(p[i]);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

inline uint8_t sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

}  // namespace scsitest
