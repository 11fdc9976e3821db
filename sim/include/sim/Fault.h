// Faults injected into one simulated drive, so that tests can drive the program's error paths.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

struct Fault {
  enum class Kind {
    FailRequest,  // the request fails with `win32Error`
    Garbage,      // the request succeeds but its reply bytes are garbage
    ShortReply,   // the request succeeds but returns only half of its reply (`length` bytes when set)
    AtaError,     // the ATA command completes with `ataStatus` / `ataError` (ERR+ABRT by default)
    IoErrorAt,    // reads or writes touching [offset, offset+length) of the image fail
  };
  Kind kind = Kind::FailRequest;
  uint32_t ioctl = 0;          // control code it applies to; 0 = any
  int opcode = -1;             // ATA command, SCSI operation code or NVMe opcode; -1 = any
  uint32_t win32Error = 1117;  // ERROR_IO_DEVICE
  uint8_t ataStatus = 0x51;    // DRDY | DSC | ERR
  uint8_t ataError = 0x04;     // ABRT
  uint64_t offset = 0;
  uint64_t length = 0;
  int remaining = -1;  // how many times it fires; -1 = every time
  int after = 0;       // how many matching requests pass before it fires
};

class FaultSet {
 public:
  void add(const Fault& f);
  void clear();
  // The first fault of `kind` that matches, counted as fired.
  std::optional<Fault> take(Fault::Kind kind, uint32_t ioctl, int opcode = -1);
  // A read or write of the image at [offset, offset+length) that must fail.
  bool ioErrorAt(uint64_t offset, uint64_t length);

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
};

}  // namespace sim
