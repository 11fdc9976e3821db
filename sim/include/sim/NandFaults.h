// What the simulated NAND flash behind a maker controller refused, as tests see it.
//
// The flash is as strict as a chip (its settings are those of sim/NandSequencer.h, and):
//   "rowCycles"        3 or 4 (default 3): the row cycles of an erase (60h), and with two column
//                      cycles before them of a program (80h, 81h) and a read (00h)
//   "strictProgramOrder"  true: a page programmed again without an erase and without a TLC pass
//                      prefix (09h, 0Dh), or a native page programmed when a page two word lines
//                      (linear addressing: two pages) above it in its block already is, reads
//                      back corrupted (default false: a second program keeps the AND of both)
// A row's LUN lies above the block bits of a power-of-two field (ceil(log2 blocksPerDie) bits),
// as a chip decodes it. Refused, with FAIL in the status, nothing done and an entry here: a
// confirm (10h, 11h, 15h, 1Ah; 30h, 31h, 32h; D0h, D1h) whose setup command (80h/81h, 00h, 60h)
// or address-cycle count does not match; a row whose block field passes the die's blocks or whose
// LUN passes the last; a plane group with two blocks of one plane or of two dies; SET/GET
// FEATURES by LUN of a LUN the chip does not have. A CE past "ces" has no chip: the script's first
// wait or data transfer on it stops the script, and the completion word names that opcode. A
// random cache read (00h <row> 31h) brings the page read before and reads the row it names for
// the next one. Read offsets set by LUN (D5h) change that LUN's reads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class Drive;

namespace nand {

// The CE's refusals and the pages it corrupted, oldest first; power cycles keep them.
std::vector<std::string> faults(Drive& d, uint32_t ce);
void clearFaults(Drive& d, uint32_t ce);

}  // namespace nand
}  // namespace sim
