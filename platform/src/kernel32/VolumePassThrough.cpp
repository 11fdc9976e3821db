#include "kernel32/VolumePassThrough.h"

#include <algorithm>
#include <cstring>

#include "platform/win32.h"
#include "sim/CommandLog.h"
#include "sim/DeviceLocks.h"
#include "sim/Drive.h"
#include "sim/SdkDevice.h"

namespace platform {

namespace {

constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kWrite16 = 0x8A;

uint64_t be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The byte range a pass-through write CDB names (in the LUN's blocks), or false for any other
// command.
bool writeRange(const void* in, uint32_t inLen, uint64_t block, uint64_t& offset, uint64_t& length) {
  if (!in || inLen < sizeof(SCSI_PASS_THROUGH)) return false;
  SCSI_PASS_THROUGH spt;
  std::memcpy(&spt, in, sizeof spt);
  const uint8_t* cdb = spt.Cdb;
  if (cdb[0] == kWrite10 && spt.CdbLength >= 10) {
    offset = be(cdb + 2, 4) * block;
    length = be(cdb + 7, 2) * block;
    return true;
  }
  if (cdb[0] == kWrite16 && spt.CdbLength >= 16) {
    offset = be(cdb + 2, 8) * block;
    length = be(cdb + 10, 4) * block;
    return true;
  }
  return false;
}

// A volume the request comes through keeps its letter's place while it is locked or dismounted,
// also when a file system or partition table just written there makes the drive look like holding
// another volume at that letter: Windows mounts what is there only after the volume is given back.
std::vector<sim::GuardedRange> guardedAgainst(sim::Machine& m, const sim::Volume& v, uint32_t drive) {
  std::vector<sim::GuardedRange> ranges = sim::guardedRanges(m, drive);
  const std::string key = sim::DeviceLocks::volumeKey(m, v.guid);
  const sim::DeviceLocks& locks = sim::DeviceLocks::instance();
  if (v.mountPoints.empty() || (!locks.locked(key) && !locks.dismounted(key))) return ranges;
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                              [&](const sim::GuardedRange& r) { return r.mountPoints == v.mountPoints; }),
               ranges.end());
  return ranges;
}

}  // namespace

bool passedDownByVolume(uint32_t code) {
  return code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT || code == IOCTL_SCSI_GET_ADDRESS ||
         code == IOCTL_STORAGE_QUERY_PROPERTY || code == IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER;
}

uint32_t volumePassDown(sim::Machine& m, const sim::Volume& v, uint32_t code, const void* in, uint32_t inLen, void* out,
                        uint32_t outLen, uint32_t& returned) {
  if (v.extents.size() != 1) return ERROR_INVALID_FUNCTION;
  sim::Drive* d = m.drive(v.extents.front().drive);
  if (!d) return ERROR_DEVICE_NOT_CONNECTED;
  uint64_t offset = 0;
  uint64_t length = 0;
  if ((code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) &&
      writeRange(in, inLen, sim::sdk::blockBytes(*d), offset, length) && length > 0 &&
      sim::writeBlockedByVolume(guardedAgainst(m, v, d->number()), offset, length))
    return ERROR_ACCESS_DENIED;
  const char letter = v.letter();
  sim::RequestOrigin origin(letter ? std::string(1, letter) + ":" : v.name());
  return d->deviceIoControl(code, in, inLen, out, outLen, returned);
}

}  // namespace platform
