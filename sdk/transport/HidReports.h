// Internal: what the HID exchange and the large HID blocks share: the report lengths the device
// gives and the fields of their command reports.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/win32.h"

namespace hidreports {

inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The command report of `mode` in the first 65 bytes of `r` (zeroed by the caller): little-endian
// length and report count, the layout's tag, the direction byte and CDB bytes 0-11. The large
// blocks leave mode 1's opcode out (CDB bytes 1-2 at 1-2, 3-11 at 17-25).
inline void buildCommandReport(uint8_t* r, uint8_t mode, const uint8_t* cdb, uint32_t length, uint32_t count, bool in,
                               bool opcodeLeftOut) {
  putLe32(r + 3, length);
  putLe32(r + 7, count);
  std::memcpy(r + 11, mode == 1 ? "TORM" : "OVMP", 4);
  r[15] = in ? 1 : 0;
  if (mode == 1) {
    const uint8_t* from = opcodeLeftOut ? cdb + 1 : cdb;
    r[1] = from[0];
    r[2] = from[1];
    std::memcpy(r + 17, from + 2, opcodeLeftOut ? 9 : 10);
  } else {
    std::memcpy(r + 17, cdb, 10);
    r[27] = cdb[10];
    r[28] = cdb[11];
  }
}

// The input and output report lengths from the device's capabilities; false when they cannot be
// read or are lengths the transport cannot carry: an output report too short for the command
// report, an input report too short for the status byte, or either longer than `maxLength`.
inline bool reportLengths(HANDLE device, uint32_t minIn, uint32_t minOut, uint32_t maxLength, uint32_t& in,
                          uint32_t& out) {
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  HIDP_CAPS caps = {};
  if (!HidD_GetPreparsedData(device, &preparsed)) return false;
  const bool read = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
  HidD_FreePreparsedData(preparsed);
  in = caps.InputReportByteLength;
  out = caps.OutputReportByteLength;
  return read && in >= minIn && in <= maxLength && out >= minOut && out <= maxLength;
}

enum class Io { Done, Failed, TimedOut };

// One overlapped read or write, waited for `timeoutMs` on `event`. A request still pending at
// the time-out is cancelled and its end waited for; one that completed meanwhile counts as done.
inline Io overlappedIo(HANDLE device, HANDLE event, bool write, void* buffer, DWORD length, DWORD timeoutMs, DWORD& bytes,
                DWORD& error) {
  OVERLAPPED ov = {};
  ov.hEvent = event;
  bytes = 0;
  const BOOL ok =
      write ? WriteFile(device, buffer, length, &bytes, &ov) : ReadFile(device, buffer, length, &bytes, &ov);
  if (ok) {
    ResetEvent(event);  // the completion is taken here; no later wait may find it
    return Io::Done;
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    error = GetLastError();
    return Io::Failed;
  }
  if (WaitForSingleObject(event, timeoutMs) != WAIT_OBJECT_0) {
    CancelIoEx(device, &ov);
    if (GetOverlappedResult(device, &ov, &bytes, TRUE)) return Io::Done;
    bytes = 0;
    return Io::TimedOut;
  }
  if (!GetOverlappedResult(device, &ov, &bytes, FALSE)) {
    error = GetLastError();
    return Io::Failed;
  }
  return Io::Done;
}

}  // namespace hidreports
