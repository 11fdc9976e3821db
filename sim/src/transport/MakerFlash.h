// Internal: the maker controller's firmware flash commands and its NAND sequencer, for another
// controller model of the maker (sim/Controller7853.h) that reaches the same handlers through
// its own transport. They run on the drive's NAND array (the flash settings of
// sim/NandSequencer.h), which the test calls of sim/NandSequencer.h see.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "nand/NandFlash.h"
#include "nand/Sequencer.h"
#include "transport/UsbBridgeTarget.h"

namespace sim {
class Drive;

namespace transport {

// The flash-ID page 06 56, the direct page commands of 06 F6 on the array and its parameter
// block BBh, LDPC setting 15h, read-retry tables BFh and TLC mode 20h, as sim/MakerController.h
// describes them. False when the CDB is none of them (`x` untouched).
bool makerFlashCommand(Drive& d, ScsiExchange& x);

// Runs a sequencer script (the bytes sent; its frame checked first) on the CE with the page data
// DC takes, and keeps it in the script journal. False, and nothing run, when the frame does not
// hold.
bool makerFlashScript(Drive& d, uint8_t ce, const std::vector<uint8_t>& sent, const std::vector<uint8_t>& pageData,
                      nand::RunResult& result);

// Runs `f` on the drive's NAND array under the controller's lock.
void withMakerFlash(Drive& d, const std::function<void(nand::Flash&)>& f);

// The drive's flash, as its settings describe it.
nand::Config makerFlashConfig(const Drive& d);

// A power cycle of the flash behind the controller: its registers, and what the firmware
// handlers keep in RAM (the parameter block, the tables).
void makerFlashPowerCycle(Drive& d);

}  // namespace transport
}  // namespace sim
