// The end check of a firmware update that a 7871-class drive's version text decides, as both
// updaters make it. The drive names the version it runs in eight characters, an image's version
// holds up to ten: only a text that was not the package's before the update and is now shows the
// package's image running. A package the text cannot tell from the running image is refused
// before anything changes, and a version that does not read (or reads short) is no proof.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Fault.h"

namespace testsupport {

// How such an update ends.
enum class VersionEnd {
  Runs,           // the package's image runs: success
  Indistinct,     // the texts cannot tell the two images apart: refused, nothing written
  UnreadBefore,   // the version before the update does not read: refused, nothing written
  Unproven,       // the flash was written and the new image runs, but its version did not read
};

struct VersionEndRow {
  const char* name;
  const char* old;      // the version the drive runs before
  const char* package;  // the package's
  std::vector<sim::Fault> faults;
  VersionEnd end;

  bool written() const { return end == VersionEnd::Runs || end == VersionEnd::Unproven; }
  // The version the drive runs after a power cycle.
  const char* runs() const { return written() ? package : old; }
};

// Both updaters' rows: the texts that must and must not count, and the version page read (vendor
// 06 00 80) failing or answering short before and after the update.
inline std::vector<VersionEndRow> versionEndRows() {
  sim::Fault endReadFails;  // ERROR_IO_DEVICE
  endReadFails.opcode = 0x060080;
  endReadFails.after = 1;  // the read before the update passes
  sim::Fault endReadShort = endReadFails;
  endReadShort.kind = sim::Fault::Kind::ShortReply;
  endReadShort.exactLength = true;
  endReadShort.length = 410;  // the version's text starts at byte 410
  sim::Fault firstReadFails = endReadFails;
  firstReadFails.after = 0;
  return {
      {"a text that differs", "KLU1B05", "KLU1B06", {}, VersionEnd::Runs},
      {"the package's text longer than the old", "KLU1B0", "KLU1B05_02", {}, VersionEnd::Runs},
      {"texts alike in eight characters", "KLU1B05_01", "KLU1B05_02", {}, VersionEnd::Indistinct},
      {"the same version", "KLU1B05", "KLU1B05", {}, VersionEnd::Indistinct},
      {"the version before the update does not read", "KLU1B05", "KLU1B06", {firstReadFails},
       VersionEnd::UnreadBefore},
      {"the version after the update does not read", "KLU1B05", "KLU1B06", {endReadFails}, VersionEnd::Unproven},
      {"the version after the update reads short", "KLU1B05", "KLU1B06", {endReadShort}, VersionEnd::Unproven},
  };
}

}  // namespace testsupport
