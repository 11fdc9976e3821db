// Internal: the requests a volume handle passes down to the drive it lies on, as the volume
// stack does on Windows.
#pragma once

#include <cstdint>

#include "sim/Machine.h"
#include "sim/Volume.h"

namespace platform {

// True for the codes a volume passes down (SCSI pass-through in both forms, the SCSI address,
// the storage property query).
bool passedDownByVolume(uint32_t code);
// A volume spanning drives refuses them (ERROR_INVALID_FUNCTION). A pass-through WRITE(10) or
// WRITE(16) to sectors of a mounted volume with a file system is refused (ERROR_ACCESS_DENIED)
// unless that volume is locked or dismounted, as raw writes through a drive handle are.
uint32_t volumePassDown(sim::Machine& m, const sim::Volume& v, uint32_t code, const void* in, uint32_t inLen, void* out,
                        uint32_t outLen, uint32_t& returned);

}  // namespace platform
