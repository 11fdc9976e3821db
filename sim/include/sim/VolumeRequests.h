// Requests that reach a drive without passing its dispatcher: those the volume layer serves
// itself (a volume's open, its lock, dismount and own control codes, its file-system queries),
// whose note begins with "volume ", and the raw reads and writes of the drive's medium, "raw
// read" and "raw write", whose command is the READ(16) or WRITE(16) the disk driver sends for
// them. They have a log and faults of their own, apart from the drive's: what other views count
// as the commands a drive was sent stays as it is, and a fault meant for the drive's commands
// never fires on them.
#pragma once

#include <cstdint>
#include <string>

#include "sim/CommandLog.h"
#include "sim/Fault.h"

namespace sim {

class Machine;

// The machine's log of such requests (a raw transfer's record goes in when it ends).
CommandLog& volumeLevelLog(const Machine& m);
// The faults of the volume layer's own requests of `drive`'s volumes (FailRequest, with the
// control code in `ioctl` and 0 for a file-system query; FailOpen with the access mask). The raw
// transfers fail as the drive's own faults say (IoErrorAt, ShortRead, ShortWrite).
FaultSet& volumeLevelFaults(const Machine& m, uint32_t drive);
// Lets go of the machine's log and faults (when it ends).
void forgetVolumeLevel(const Machine& m);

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
