/*
 * Keeps, for the whole process, who has locked or opened which simulated drive or volume and which
 * volumes are dismounted, and decides from that whether a raw write may touch a mounted volume.
 * State lives in maps under one mutex, indexed by strings that the key functions build.
 * guardedRanges lists the parts of a drive that mounted volumes occupy, and writeBlockedByVolume
 * checks a write against that list and the current locks.
 */
#include "sim/DeviceLocks.h"

#include "sim/Machine.h"
#include "sim/Volume.h"

namespace sim {

DeviceLocks& DeviceLocks::instance() {
  static DeviceLocks locks;
  return locks;
}

// The state folder is part of the key, so that drives of the same number on two machines in one
// process do not share a lock.
std::string DeviceLocks::driveKey(const Machine& m, uint32_t drive) {
  return m.stateDir().string() + "|drive" + std::to_string(drive);
}

std::string DeviceLocks::volumeKey(const Machine& m, const std::string& guid) {
  return m.stateDir().string() + "|" + guid;
}

// Succeeds only when no other owner holds the key and no handle but the owner's is open on it;
// locking again as the same owner succeeds.
bool DeviceLocks::lock(const std::string& key, const void* owner) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto& holder = holders_[key];
  if (holder && holder != owner) return false;
  if (const auto open = open_.find(key); open != open_.end())
    for (const void* handle : open->second)
      if (handle != owner) {
        // The lookup above inserted an empty holder, and locked() tests only for the key's
        // presence, so leaving it would make a refused lock look held.
        if (!holder) holders_.erase(key);
        return false;
      }
  holder = owner;
  return true;
}

void DeviceLocks::opened(const std::string& key, const void* handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  open_[key].insert(handle);
}

void DeviceLocks::closed(const std::string& key, const void* handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = open_.find(key);
  if (it == open_.end()) return;
  // Erasing by iterator removes a single entry, and a handle that was not recorded is ignored.
  if (const auto one = it->second.find(handle); one != it->second.end()) it->second.erase(one);
  if (it->second.empty()) open_.erase(it);
}

bool DeviceLocks::unlock(const std::string& key, const void* owner) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = holders_.find(key);
  if (it == holders_.end() || it->second != owner) return false;
  holders_.erase(it);
  return true;
}

bool DeviceLocks::locked(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return holders_.count(key) != 0;
}

bool DeviceLocks::lockedByOther(const std::string& key, const void* owner) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = holders_.find(key);
  return it != holders_.end() && it->second != owner;
}

// Each drive key remembers the volumes dismounted on it, so that mediaChanged, given the same key,
// can make them count as mounted again.
void DeviceLocks::dismount(const std::string& key, const std::vector<std::string>& drives) {
  std::lock_guard<std::mutex> guard(mutex_);
  dismounted_[key] = true;
  for (const std::string& drive : drives) dismountedOn_[drive].insert(key);
}

void DeviceLocks::mediaChanged(const std::string& driveKey) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto it = dismountedOn_.find(driveKey);
  if (it == dismountedOn_.end()) return;
  for (const std::string& volume : it->second) dismounted_.erase(volume);
  dismountedOn_.erase(it);
}

bool DeviceLocks::dismounted(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = dismounted_.find(key);
  return it != dismounted_.end() && it->second;
}

std::vector<GuardedRange> guardedRanges(Machine& m, uint32_t drive) {
  std::vector<GuardedRange> out;
  for (const Volume& v : listVolumes(m)) {
    bool onDrive = false;
    for (const VolumeExtent& e : v.extents) onDrive = onDrive || e.drive == drive;
    // A volume that no mount point names has not been mounted by anything yet.
    FileSystemInfo fs;
    // The file system is read last, only for volumes that have an extent on this drive and a mount
    // point.
    if (!onDrive || v.mountPoints.empty() || !readFileSystem(m, v, fs)) continue;
    for (const VolumeExtent& e : v.extents)
      if (e.drive == drive) out.push_back({e.offset, e.length, DeviceLocks::volumeKey(m, v.guid), v.mountPoints});
  }
  return out;
}

bool writeBlockedByVolume(const std::vector<GuardedRange>& ranges, uint64_t offset, uint64_t length) {
  const DeviceLocks& locks = DeviceLocks::instance();
  for (const GuardedRange& r : ranges) {
    // Ranges are half-open: with a volume at 1000 of length 500, a write of 100 at 900 or one
    // starting at 1500 passes, while 101 bytes at 900 overlap it.
    if (offset >= r.offset + r.length || r.offset >= offset + length) continue;
    if (!locks.locked(r.volumeKey) && !locks.dismounted(r.volumeKey)) return true;
  }
  return false;
}

}  // namespace sim
