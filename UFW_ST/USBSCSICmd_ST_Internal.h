// Small helpers the command families of the vendor command set share.
#pragma once

#include <cstdint>
#include <cstring>

#include "MemManager.h"
#include "USBSCSICmd_ST.h"

namespace stcmd {

inline uint8_t Hi(uint16_t v) {
  return static_cast<uint8_t>(v >> 8);
}
inline uint8_t Lo(uint16_t v) {
  return static_cast<uint8_t>(v);
}

// A 32-bit field of a vendor block, least significant byte first.
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low 16 bits of `v`, least significant byte first.
inline void PutU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The pages of a word line as the ID pages count them: 1, 2, 3, 4 for 2, 4, 8, 16 cell levels,
// 1 for any other count.
inline uint32_t BitsPerCell(uint8_t levels) {
  switch (levels) {
    case 4:
      return 2;
    case 8:
      return 3;
    case 16:
      return 4;
    default:
      return 1;
  }
}

// Sends `tries` times at most; after every try the drive did not end (0 or CHECK CONDITION) the
// pause follows, the last one's too.
template <typename Send>
int Tries(int tries, DWORD pauseMs, Send send) {
  int result = 0;
  for (int t = 0; t < tries; ++t) {
    result = send();
    if (USBSCSICmd_ST::ST_CheckResult(result)) break;
    Sleep(pauseMs);
  }
  return result;
}

// The pause the drive gets after the commands that switch its code or stage, also after a failed
// send: it may be busy re-arranging itself when the answer has come.
constexpr DWORD kAfterSendMs = 80;

// Sends by handle or letter; with `pause` the drive then gets kAfterSendMs.
inline int SendThenPause(USBSCSICmd_ST& cmd, bool byHandle, HANDLE handle, char drive, const uint8_t* cdb,
                         uint8_t cdbLength, uint32_t direction, uint32_t length, uint8_t* buffer, uint32_t timeout,
                         bool pause) {
  const int result = byHandle ? cmd.NT_CustomCmd_Phy(handle, cdb, cdbLength, direction, length, buffer, timeout)
                              : cmd.NT_CustomCmd(drive, cdb, cdbLength, direction, length, buffer, timeout);
  if (pause) Sleep(kAfterSendMs);
  return result;
}

// The reads that refuse a missing buffer with 1 and clear its first `cleared` bytes before the
// send; with `pause` the drive then gets kAfterSendMs.
inline int ClearedRead(USBSCSICmd_ST& cmd, bool byHandle, HANDLE handle, char drive, const uint8_t* cdb,
                       uint8_t cdbLength, uint32_t length, uint8_t* buffer, uint32_t cleared, uint32_t timeout,
                       bool pause = false) {
  if (!buffer) return 1;
  std::memset(buffer, 0, cleared);
  return SendThenPause(cmd, byHandle, handle, drive, cdb, cdbLength, 1, length, buffer, timeout, pause);
}

// The data phase of an untagged page write (06 F6 EF and its forms): the read-back form (mode bit
// 7) reads `length` bytes, several pages move no data, one page sends `length` bytes.
struct PagePhase {
  uint32_t direction;
  uint32_t length;
};
inline PagePhase UntaggedPagePhase(uint8_t mode, uint16_t count, uint32_t length) {
  if (mode & 0x80) return {1, length};
  if (count != 1) return {1, 0};
  return {0, length};
}

// The mode byte of the direct commands as the sequencer forms read it.
struct SqlMode {
  explicit SqlMode(uint8_t mode);
  uint8_t planes;  // 1; 2 with bit 1; 4 with bits 1 and 6
  uint8_t cache;   // bit 5
  uint8_t kind;    // bit 0
  bool checked;    // bit 7
};

// `pages` pages of `pageLength` bytes, not cleared: false when the image cannot be made.
bool AllocateImage(CharMemMgr& image, uint64_t pageLength, uint64_t pages);

}  // namespace stcmd
