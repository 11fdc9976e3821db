// The controller's NAND sequencer: checks a script as the sequencer does and runs its opcodes
// against the flash of one CE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nand/NandFlash.h"

namespace sim {
namespace nand {

// The script's length (L + 12) when its frame holds inside the `sent` bytes: CAh at 0, CEh at
// L + 2, A0h at L + 3, AEh AFh at L + 10 and L + 11; 0 when it does not.
size_t scriptLength(const std::vector<uint8_t>& sent);

struct RunResult {
  std::vector<uint8_t> output;       // what DB and DA read, in order
  std::vector<uint8_t> errorReport;  // 512 bytes: the last page read's frame error counts
  uint32_t completion = 0;           // 0, or 1 + the index of the opcode that failed
  bool readPage = false;             // a DA ran
};

// `script` holds a frame `scriptLength` accepted; DC takes the pages of `pageData` in turn.
RunResult runScript(Flash& flash, uint32_t ce, const std::vector<uint8_t>& script,
                    const std::vector<uint8_t>& pageData);

}  // namespace nand
}  // namespace sim
