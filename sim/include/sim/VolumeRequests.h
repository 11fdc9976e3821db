// Requests that reach a drive without a control code of its own, as the machine's log records
// them: those the volume layer serves itself (a volume's open, its lock, dismount and own control
// codes, its file-system queries), whose note begins with "volume ", and the raw reads and writes
// of the drive's medium, "raw read" and "raw write", whose command is the READ(16) or WRITE(16)
// the disk driver sends for them.
#pragma once

#include <cstdint>
#include <string>

#include "sim/CommandLog.h"

namespace sim {

// The name (a fault's opcode) of the volume layer's own requests: a fault that names it fires
// only on them, one without an opcode on them as on the drive's commands.
constexpr int kVolumeRequest = 0x564F4C;  // "VOL"

enum class Served { Drive, Volume, RawRead, RawWrite };

inline Served servedBy(const CommandRecord& r) {
  if (r.ioctl == 0 && r.note == "raw read") return Served::RawRead;
  if (r.ioctl == 0 && r.note == "raw write") return Served::RawWrite;
  if (r.note.rfind("volume ", 0) == 0) return Served::Volume;
  return Served::Drive;
}

// The byte offset of a raw transfer's record (its command's block address, 512-byte blocks).
inline uint64_t rawOffset(const CommandRecord& r) {
  uint64_t block = 0;
  for (size_t i = 2; i < 10 && i < r.command.size(); ++i) block = (block << 8) | r.command[i];
  return block * 512;
}

}  // namespace sim
