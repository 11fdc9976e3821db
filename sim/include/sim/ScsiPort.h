// A SCSI port of the simulated machine, as "\\.\ScsiN:" opens it: the adapter behind the drives
// whose SCSI address (IOCTL_SCSI_GET_ADDRESS) has port number N. Requests to the port reach its
// miniport, which picks the drive a request names.
#pragma once

#include <cstdint>

namespace sim {

class Machine;

// True when at least one present drive sits on the port.
bool scsiPortExists(Machine& m, uint32_t port);

// A device request on the port. IOCTL_SCSI_MINIPORT goes to the drive that the miniport record
// names (path, target and LUN after its SRB_IO_CONTROL header); other requests are not ones a
// port answers. Returns a Win32 error code, as Drive::deviceIoControl does.
uint32_t scsiPortIoControl(Machine& m, uint32_t port, uint32_t code, const void* in, uint32_t inLen, void* out,
                           uint32_t outLen, uint32_t& returned);

}  // namespace sim
