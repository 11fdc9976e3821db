// Internal: the JMS583 bridge's own SCSI commands (sim/Jms583Bridge.h), ahead of the common
// SCSI target.
#pragma once

#include <cstdint>

#include "transport/Transport.h"
#include "transport/UsbBridgeTarget.h"

namespace sim::transport {

// The fault id of a bridge step (0xA100 | CDB byte 1 for A1h), or -1 when the drive has no
// JMS583 bridge or the CDB is no A1h.
int jms583StepId(Drive& d, const ScsiExchange& x);

// True when the CDB is one the bridge answers itself (the outcome is then in `x`).
bool jms583Execute(Drive& d, IoRequest& r, ScsiExchange& x);

}  // namespace sim::transport
