// Every request that reaches a simulated device passes the dispatcher, which records it here, so
// that a test can ask what the program sent ("which task files did the scan send?").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct CommandRecord {
  uint32_t drive = 0;
  uint32_t ioctl = 0;
  // What the transport decoded: the CDB, the ATA task file (current then previous registers) or
  // the NVMe command; empty for plain property queries.
  std::vector<uint8_t> command;
  uint32_t bytesIn = 0;
  uint32_t bytesOut = 0;  // bytes returned
  uint32_t error = 0;     // Win32 error of the request, 0 on success
  std::string note;       // short text of the transport ("IDENTIFY DEVICE", "property 1")
  // Pass-through requests as sent: the SCSI DataIn code or the ATA AtaFlags, and whether the
  // request named a data buffer (a pointer, or an offset with a length).
  uint32_t flags = 0;
  bool dataBuffer = false;
  // Direct requests: the address of the data buffer the port driver maps as it is (0 when none),
  // so that a test sees which alignment the program's buffer kept.
  uint64_t dataAddress = 0;
  // SCSI pass-through: the CDB length and the time-out in seconds as the request gave them.
  uint32_t cdbLength = 0;
  uint32_t timeout = 0;
  // ... its DataTransferLength, and the first kDataOutKept bytes of its data out.
  uint32_t transferLength = 0;
  std::vector<uint8_t> dataOut;
  static constexpr size_t kDataOutKept = 64;
  // HID exchanges: the data reports the command report announced.
  uint32_t reportCount = 0;
  // The handle the request came through: "disk N" for the drive itself, "F:" for a volume,
  // "ScsiN:" for a storage adapter.
  std::string via;
};

// Names the handle the requests of this thread come through while the object lives (a volume
// that passes a request down to its drive).
class RequestOrigin {
 public:
  explicit RequestOrigin(std::string via);
  ~RequestOrigin();
  RequestOrigin(const RequestOrigin&) = delete;
  RequestOrigin& operator=(const RequestOrigin&) = delete;
  // The name of the current origin, or empty.
  static const std::string& current();

 private:
  std::string previous_;
};

// Keeps the most recent requests only (`kCapacity` of them), so that a long run (an erase, a
// clone, a million S.M.A.R.T. refreshes) neither grows the memory nor slows every request down.
class CommandLog {
 public:
  static constexpr size_t kCapacity = 65536;
  CommandLog() = default;
  ~CommandLog();
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;
  void add(CommandRecord r);
  std::vector<CommandRecord> all() const;
  std::vector<CommandRecord> forIoctl(uint32_t ioctl) const;
  size_t size() const;
  uint64_t dropped() const;  // records let go to stay within the capacity
  void clear();
  // Called with every record as it is added, on the requesting thread, before the request
  // returns: lets a test act at an exact point of a sequence (set a cancel flag after a given
  // command). Null removes it.
  void setObserver(std::function<void(const CommandRecord&)> observer);

  struct Slot;  // a record as the ring keeps it (sim/src/CommandLog.cpp)

 private:
  template <typename Visit>
  void forEachLocked(Visit visit) const;
  CommandRecord recordAt(size_t slot) const;
  bool mapSlots();

  mutable std::mutex mutex_;
  // A ring of fixed slots once full: the oldest record is at `oldest_`, and a new one takes its
  // place. The slots hold a record's bytes and texts in themselves (sim/src/CommandLog.cpp), so
  // that a request's record asks the allocator for nothing and leaves nothing behind in its heap.
  Slot* slots_ = nullptr;
  void* area_ = nullptr;  // the mapping the slots lie in, and its length in bytes
  size_t mapped_ = 0;
  size_t size_ = 0;
  size_t oldest_ = 0;
  uint64_t dropped_ = 0;
  // Records of a field too long for a slot, whole, by slot.
  std::map<size_t, CommandRecord> spilled_;
  std::function<void(const CommandRecord&)> observer_;
};

}  // namespace sim
