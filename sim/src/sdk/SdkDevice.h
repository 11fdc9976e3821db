// Internal: the controller of the maker's SDK devices in its firmware stage, as the SCSI
// pass-through transport reaches it. A drive of kind "maker-usb" whose "sdk" section names a
// family ("older", "w35", "w62") is one; see sim/SdkDevice.h for the section's keys.
#pragma once

#include "transport/UsbBridgeTarget.h"

namespace sim {
class Drive;

namespace transport {

// True when the drive is an SDK device and the command was one of its controller's (the outcome
// is then in `x`); false leaves the command to the bridge's standard commands.
bool sdkDeviceExecute(Drive& d, ScsiExchange& x);
// After any command of an SDK device: keeps its sense for REQUEST SENSE.
void sdkDeviceNoteOutcome(Drive& d, const ScsiExchange& x);

}  // namespace transport
}  // namespace sim
