// Answers that come back shorter than the length the drive was told.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/Fault.h"

namespace testsupport {

// The data-in answer of the requests named by `opcode` (and the CDB's first bytes `prefix`) cut to
// exactly `delivered` bytes, every time it is sent; the command still ends GOOD.
inline sim::Fault cutTo(int opcode, uint64_t delivered, std::vector<uint8_t> prefix = {}) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::ShortReply;
  f.opcode = opcode;
  f.exactLength = true;
  f.length = delivered;
  f.cdbPrefix = std::move(prefix);
  return f;
}

}  // namespace testsupport
