/*
 * Describes the test machine in two halves, a drive spec and a volume on it; the layout and the
 * volume both refer to drive 0, so the drive passed in has to be that one.
 */
#include "MakerMachine.h"

#include "TestMachine.h"

namespace testsupport {

void makerWithVolume(sim::MachineBuilder& b, sim::DriveSpec drive) {
  b.addDrive(drive);
  b.withLayout(0, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 2048, 40960}});
  sim::VolumeSpec data;
  data.partitions = {{0, 1}};
  data.fileSystem = "NTFS";
  data.mountPoints = {"E:\\"};
  b.withVolume(data);
}

sim::DriveSpec makerDrive() {
  sim::DriveSpec d = small(sim::presets::makerUsbDrive(0));
  d.product = "KLU  HV T 1TB";
  return d;
}

}  // namespace testsupport
