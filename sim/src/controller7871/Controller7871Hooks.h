// Internal: where the 7871 model (sim/Controller7871.h) joins the SCSI pass-through transport, the
// W35 model's tunnel, the stage model and the vendor journal.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/UsbBridgeTarget.h"

namespace sim {
class Drive;

namespace transport {

// Before the SDK device and the stage model: true when the 7871 model took the command (its
// outcome in `x`). Outside firmware and RDT mode it takes every command.
bool controller7871Execute(Drive& d, ScsiExchange& x);
// After a firmware or RDT mode command another model answered: the 7871 fields of its reply.
void controller7871After(Drive& d, ScsiExchange& x);
// The running mode for the journal: 0 for a drive that is not a 7871 drive.
uint8_t controller7871Mode(Drive& d);
// maker::powerCycle: the 7871 controller powers on too.
void controller7871PowerCycle(Drive& d);
// The stage model steps aside from the 7871 drive: its firmware is the W35 model and its ROM
// stage the 7871 boot code.
bool controller7871Drive(const Drive& d);

// The bridge tunnel in boot code and the burners: the 7871 model answers the pending block.
bool controller7871OwnsBlocks(Drive& d);
struct BlockOutcome {
  uint8_t error = 0;        // completion byte 4
  bool failed = false;      // completion byte 15
  uint32_t busyReads = 0;   // completion reads that show the command busy
  bool busyForGood = false;
};
// The data phase (C1 `out`, or C2) of the pending block; `keyed` is the tunnel's key state.
void controller7871DataPhase(Drive& d, const uint8_t* block, bool& keyed, bool out, ScsiExchange& x,
                             BlockOutcome& outcome);

// The burners' own forms of 06 F6 EF/EB, F8 and BF 2/3 (BurnerFlash.cpp): true when `x` was one.
bool burnerFlashCommand(Drive& d, ScsiExchange& x);
// The burners' script path (BurnerFlash.cpp): 51h 'Q', 52h 'R' and D1h; false for another sub-op.
bool burnerScriptBlock(Drive& d, const uint8_t* block, bool out, ScsiExchange& x, BlockOutcome& o);
// A one-page write the burner took, its whole command block at hand (the marker and the seed lie
// past the 16 bytes of the CDB).
void burnerNotePageWrite(Drive& d, const uint8_t* block);
// An 'X' block for a write (byte 49 0): its entries go into the spare of the page the burner's
// next script programs.
void burnerNoteWriteSpare(Drive& d, const std::vector<uint8_t>& entries);
// The burner's RAM forgets its buffers.
void burnerFlashPowerOn(Drive& d);
// The boot of the firmware from the flash's firmware blocks (FirmwareBlocks.cpp): the mode the
// drive runs after it (Firmware, or BootCode when no block checks).
uint8_t bootFirmwareBlocks(Drive& d);
// The completion of the pending block's sub-op as a test scripted it (setCompletionByte).
void controller7871Completion(Drive& d, uint8_t subOp, std::vector<uint8_t>& completion);

// The W35 model's tunnel forgets its key and its pending block (SdkFamilies.cpp).
void sdkTunnelForget(Drive& d);

}  // namespace transport
}  // namespace sim
