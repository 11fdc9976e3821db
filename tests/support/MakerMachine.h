// The maker's USB drive with one NTFS data volume at E:, the machine the vendor command tests of
// the simulator and of the flash-tool library both run on.
#pragma once

#include "sim/MachineBuilder.h"

namespace testsupport {

void makerWithVolume(sim::MachineBuilder& b, sim::DriveSpec drive);
// A small maker drive whose product names the "KLU" model.
sim::DriveSpec makerDrive();

}  // namespace testsupport
