// Locks and dismounts of the simulated drives and volumes. Windows keeps them per device while
// the system runs; here they last for the life of the process and are keyed by the machine's
// state folder, so that two machines of one test never share them.
//
// A lock has one holder at a time (the handle that took it); it ends with an unlock or when that
// handle closes. As on Windows, a volume's lock is refused while any other handle is open on it
// (its device opened again, or a file on it): the handles say when they open and close. A dismounted volume stays so
// until its medium changes (a drive's media change mounts the volumes that lay on it afresh) or the process ends: the
// simulated file systems are read afresh on every access, so a remount changes nothing the program could see but the
// write rule below.
//
// Writes through a drive handle to sectors of a mounted volume (one with a mount point and a file
// system) are refused with ERROR_ACCESS_DENIED unless the volume is locked or dismounted, as
// Windows refuses them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Machine;

class DeviceLocks {
 public:
  static DeviceLocks& instance();

  static std::string driveKey(const Machine& m, uint32_t drive);
  static std::string volumeKey(const Machine& m, const std::string& guid);

  // True when `owner` holds the lock now (it may already have held it); false while another
  // holds it or another handle is open on the device.
  bool lock(const std::string& key, const void* owner);
  void opened(const std::string& key, const void* handle);
  void closed(const std::string& key, const void* handle);
  // True when `owner` held it.
  bool unlock(const std::string& key, const void* owner);
  bool locked(const std::string& key) const;
  // Locked by a holder other than `owner`.
  bool lockedByOther(const std::string& key, const void* owner) const;

  // `drives` are the drive keys the volume lies on: a media change of one of them mounts it again.
  void dismount(const std::string& key, const std::vector<std::string>& drives = {});
  bool dismounted(const std::string& key) const;
  // The drive told its host that its medium changed: the volumes dismounted on it are mounted
  // afresh. Keyed by drive so that the drive's own command handler needs no volume listing.
  void mediaChanged(const std::string& driveKey);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, const void*> holders_;
  std::map<std::string, bool> dismounted_;
  std::map<std::string, std::set<std::string>> dismountedOn_;  // drive key -> volume keys
  std::map<std::string, std::multiset<const void*>> open_;
};

// Byte ranges of one drive that belong to mounted volumes, each with its volume's lock key: what
// the write rule guards.
struct GuardedRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string volumeKey;
  std::vector<std::string> mountPoints;  // of its volume
};
std::vector<GuardedRange> guardedRanges(Machine& m, uint32_t drive);
// True when a write to [offset, offset + length) touches a guarded range whose volume is neither
// locked nor dismounted.
bool writeBlockedByVolume(const std::vector<GuardedRange>& ranges, uint64_t offset, uint64_t length);

}  // namespace sim
