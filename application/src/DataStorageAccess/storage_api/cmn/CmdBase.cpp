/*
 * Holds the work the ATA and SCSI records share: address arithmetic, sense decoding, filling write
 * data, and allocating and sending the request buffer. prepare() sets the fields and sizes before
 * it allocates, because the buffer's size is the sum of headerSize, extraSize and dataSize.
 * exchange() then sends that buffer and takes the reply into the same memory, so a reply
 * overwrites the request. The fill methods need an allocated buffer and do nothing without one.
 */
#include "cmn/CmdBase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/win32.h"

Lba64 Lba64::operator+(const Lba64& other) const {
  Lba64 sum;
  sum.low = low + other.low;
  // A 32-bit sum that wrapped is smaller than its operands, which reveals the carry: low
  // 0xFFFFFFFF plus 1 gives low 0, and high grows by 1.
  sum.high = high + other.high + ((sum.low < low || sum.low < other.low) ? 1 : 0);
  return sum;
}

Lba64 Lba64::operator+(uint32_t sectors) const {
  return *this + Lba64(sectors, 0);
}

CmdError decodeFixedSense(const uint8_t* sense, size_t length) {
  if (!sense || length == 0) return CMD_ERROR_NONE;
  // Bit 7 is not part of the response code, so 0xF0 counts as 0x70.
  if ((sense[0] & 0x7F) == 0) return CMD_ERROR_NONE;
  // A response code without the sense key byte says something went wrong but not what.
  if (length < 3) return CMD_ERROR_UNKN;
  return (sense[2] & 0x0F) != 0 ? CMD_ERROR_UNKN : CMD_ERROR_NONE;
}

CmdError decodeDescriptorSense(const uint8_t* sense, size_t length) {
  constexpr size_t kDescriptor = 8;  // first descriptor follows the 8-byte header
  constexpr uint8_t kAtaStatusReturn = 0x09;
  constexpr uint8_t kAtaStatusReturnLength = 0x0C;
  constexpr size_t kStatusByte = 21;  // STATUS of the ATA Status Return descriptor
  if (!sense || length == 0) return CMD_ERROR_NONE;
  if (sense[0] != 0x72 && sense[0] != 0x73) return CMD_ERROR_NONE;
  if (length <= kStatusByte) return CMD_ERROR_UNKN;
  if (sense[kDescriptor] != kAtaStatusReturn || sense[kDescriptor + 1] != kAtaStatusReturnLength) return CMD_ERROR_UNKN;
  return (sense[kStatusByte] & 0x01) ? CMD_ERROR_ABORT : CMD_ERROR_NONE;
}

void CmdBase::allocateBuffer() {
  buffer.reset();
  const uint32_t size = bufferSize();
  if (size != 0) buffer.reset(new uint8_t[size]());
}

uint32_t CmdBase::fillableSectors() const {
  if (!buffer) return 0;
  return std::min(count, dataSize / kSectorSize);
}

void CmdBase::fillPattern(const uint8_t* pattern, uint32_t patternLength, uint32_t stampCount) {
  const uint32_t sectors = fillableSectors();
  if (sectors == 0) return;
  if (pattern && patternLength != 0) {
    uint8_t* out = data();
    const size_t total = static_cast<size_t>(sectors) * kSectorSize;
    for (size_t done = 0; done < total;) {
      // The last copy is cut to fit: a 300-byte pattern over one sector is copied as 300 bytes,
      // then 212.
      const size_t n = std::min<size_t>(patternLength, total - done);
      std::memcpy(out + done, pattern, n);
      done += n;
    }
  }
  // Must come after the tiling, which would overwrite the stamps.
  stampSectors(stampCount);
}

void CmdBase::fillRandom(uint32_t stampCount) {
  std::vector<uint8_t> pattern(static_cast<size_t>(std::rand() % 512) + 1);
  for (auto& b : pattern) b = static_cast<uint8_t>(std::rand() % 256);
  fillPattern(pattern.data(), static_cast<uint32_t>(pattern.size()), stampCount);
}

void CmdBase::stampSectors(uint32_t stampCount) {
  const uint32_t sectors = fillableSectors();
  // 5 + 8 + 1 + 2 + 5 + up to 10 digits + 7 characters: well inside one sector.
  char text[64];
  for (uint32_t i = 0; i < sectors; ++i) {
    const int n = std::snprintf(text, sizeof text, "#LBA:%08xh  #CNT:%04u       ", lba.low + i, stampCount);
    // `n` leaves out the terminating zero, so the data right after the stamp stays as it was.
    std::memcpy(data() + static_cast<size_t>(i) * kSectorSize, text, static_cast<size_t>(n));
  }
}

void CmdBase::clear() {
  lba = Lba64();
  count = 0;
  command = SCSI_INVALID_COMMAND;
}

void CmdBase::releaseBuffer() {
  buffer.reset();
}

bool CmdBase::prepare(uint64_t lbaValue, uint32_t sectors, uint32_t commandWord, uint32_t header, uint32_t extra) {
  lba = Lba64(lbaValue);
  count = sectors;
  command = commandWord;
  headerSize = header;
  extraSize = extra;
  const uint64_t bytes = uint64_t(sectors) * kSectorSize;
  // The limit covers the whole buffer, not just the data: with 80 bytes of header and extra,
  // 8388607 sectors fit and 8388608 (4 GiB) are refused.
  if (bytes > std::numeric_limits<uint32_t>::max() - headerSize - extraSize) {
    dataSize = 0;
    releaseBuffer();
    return false;
  }
  dataSize = static_cast<uint32_t>(bytes);
  allocateBuffer();
  return true;
}

bool CmdBase::exchange(HANDLE drive, DWORD ioctl, DWORD minimumReply, DWORD& returned) {
  returned = 0;
  if (!rawBuffer()) return false;
  const DWORD inSize = headerSize + extraSize + (isDataOut() ? dataSize : 0);
  DWORD n = 0;
  if (!DeviceIoControl(drive, ioctl, rawBuffer(), inSize, rawBuffer(), bufferSize(), &n, nullptr)) return false;
  returned = n;
  // Without the structure there is nothing the driver returned, only what we sent.
  if (n < minimumReply) {
    // The call itself succeeded, so without this GetLastError() would not explain the false
    // result.
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  return true;
}
