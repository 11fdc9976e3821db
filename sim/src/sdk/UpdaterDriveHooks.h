// Internal: where the updater's side of the W35 drive, the W62 bridge and the power tower
// (sim/UpdaterDrives.h) joins the SCSI pass-through transport and the SDK families' tunnel.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/UsbBridgeTarget.h"

namespace sim {
class Drive;

namespace transport {

// Before the 7871 model: true when the command was the power tower's, a WRITE BUFFER of a drive
// that downloads firmware, or the W35's direct system page (its outcome in `x`).
bool updaterDriveExecute(Drive& d, ScsiExchange& x);
// After the other models answered: the updater's fields of their replies (the page list, the
// USB4 bridge's INQUIRY).
void updaterDriveAfter(Drive& d, ScsiExchange& x);

// The tunnel's sub-commands of this side, past the key: true when `command` (the long form's
// sub-op, the short form's standard command word) was one, its NVMe status in `status`.
bool updaterTunnelCommand(Drive& d, const nlohmann::json& s, const uint8_t* block, uint8_t opcode, uint32_t command,
                          bool out, ScsiExchange& x, uint16_t& status);
// A firmware commit of an image that is not the secure update's information block.
uint16_t updaterCommitImage(Drive& d, const nlohmann::json& s, const std::vector<uint8_t>& image, uint32_t dword13);
// The system page's fields of this side: W35 byte 0 the CE count; W62 byte 148 the firmware state.
void updaterSystemPage(Drive& d, const nlohmann::json& s, std::vector<uint8_t>& page);

}  // namespace transport
}  // namespace sim
