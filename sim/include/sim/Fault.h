// Faults injected into one simulated drive, so that tests can drive the program's error paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

struct Fault {
  enum class Kind {
    FailRequest,  // the request fails with `win32Error`
    Garbage,      // the request succeeds but its reply bytes are garbage (`dataOnly`: only its data)
    ShortReply,   // the request succeeds but returns only half of its reply (`length` bytes when set);
                  // on direct SCSI pass-through, half of the data moves
    AtaError,     // the ATA command completes with `ataStatus` / `ataError` (ERR+ABRT by default)
    IoErrorAt,    // reads or writes touching [offset, offset+length) of the image fail (writes with
                  // `win32Error`)
    Delay,        // the request answers `delayMs` later on the machine's clock
    NvmeStatus,   // the NVMe command completes with `nvmeSct` / `nvmeSc` (after it ran)
    ShortRead,    // a raw read that covers byte `offset` stops before it (0 bytes when it starts there)
    SeekFail,     // moving a handle's position into [offset, offset+length) fails with `win32Error`
    ShortWrite,   // a raw write that covers byte `offset` stops before it and still succeeds
    CheckCondition,  // a SCSI command ends with CHECK CONDITION and `senseKey` / `asc` / `ascq`
                     // (fixed format) without running
    FailOpen,        // an open of the drive's paths (\\.\PhysicalDriveN, its volume letters) made
                     // with the access mask in `ioctl` (0: any mask) fails with `win32Error`
    CommandBlock,    // a command block of the 7871 drive's boot code or burners (`opcode`
                     // 0x78710000 | sub-op) completes with byte 15 set (`blockFailed`), with the
                     // error code `blockError` in byte 4, or is acknowledged and ignored
                     // (`blockIgnored`); a CDB tunnelled in one (`opcode` its first three bytes,
                     // 0x06F64A; `cdbPrefix` against the tunnelled CDB) runs, then completes with
                     // CHECK CONDITION `senseKey` / `asc` / `ascq` and fails the block carrying it
  };
  Kind kind = Kind::FailRequest;
  uint32_t ioctl = 0;          // control code it applies to (FailOpen: the access mask); 0 = any
  // ATA command, SCSI operation code, NVMe opcode or property id; -1 = any. A vendor SCSI block
  // (first byte 06h, FFh, CBh, F3h, 0Dh or 0Eh) is also named by its first two or three CDB bytes,
  // (b0 << 8) | b1 or (b0 << 16) | (b1 << 8) | b2 (0x06F6EF: 06 F6 EF only).
  int opcode = -1;
  uint32_t win32Error = 1117;  // ERROR_IO_DEVICE
  uint8_t ataStatus = 0x51;    // DRDY | DSC | ERR
  uint8_t ataError = 0x04;     // ABRT
  uint64_t offset = 0;
  uint64_t length = 0;
  int remaining = -1;  // how many times it fires; -1 = every time
  int after = 0;       // how many matching requests pass before it fires (each request counts once)
  // Garbage: only the data the command moved is garbled; the transport's header (status, lengths,
  // registers) stays as the device answered, so that the program's own integrity checks are tried.
  // With `length` set, only [offset, offset + length) of the data (or reply) is garbled.
  bool dataOnly = false;
  bool exactLength = false;  // ShortReply: exactly `length` bytes come back, even 0
  uint64_t delayMs = 0;      // Delay
  uint8_t nvmeSct = 0;       // NvmeStatus: generic
  uint8_t nvmeSc = 0x06;     // internal error
  uint8_t senseKey = 0x05;   // CheckCondition: ILLEGAL REQUEST,
  uint8_t asc = 0x20;        // INVALID COMMAND OPERATION CODE
  uint8_t ascq = 0x00;
  bool blockFailed = false;   // CommandBlock
  uint8_t blockError = 0;     // CommandBlock
  bool blockIgnored = false;  // CommandBlock
  // The request's command (a SCSI CDB) must begin with these bytes: vendor commands share one
  // operation code, 06h, and differ in the bytes after it. Empty: any.
  std::vector<uint8_t> cdbPrefix{};
};

class FaultSet {
 public:
  void add(const Fault& f);
  void clear();
  // A number for one request, so that a fault looked at several times while the request passes
  // the drive and its transport counts it once against `after`.
  uint64_t beginRequest() { return ++requests_; }
  // The first fault of `kind` that matches, counted as fired. A fault matches an opcode of the
  // list; one without an opcode matches any request. `request` 0 counts every call.
  // A fault with a CDB prefix matches only a request whose `command` (its CDB) begins with it.
  std::optional<Fault> take(Fault::Kind kind, uint32_t ioctl, int opcode = -1, uint64_t request = 0,
                            const std::vector<uint8_t>* command = nullptr);
  std::optional<Fault> take(Fault::Kind kind, uint32_t ioctl, const std::vector<int>& opcodes, uint64_t request,
                            const std::vector<uint8_t>* command = nullptr);
  // A read or write of the image at [offset, offset+length) that must fail.
  // `first`, when given, receives the first failing byte of the range, `error` the fault's
  // `win32Error`.
  bool ioErrorAt(uint64_t offset, uint64_t length, uint64_t* first = nullptr, uint32_t* error = nullptr);
  // The first fault of `kind` (ShortRead, SeekFail) whose place lies in [offset, offset+length).
  std::optional<Fault> takeAt(Fault::Kind kind, uint64_t offset, uint64_t length);
  // True while a fault of `kind` is set, whatever it would match; nothing is counted.
  bool has(Fault::Kind kind);

 private:
  std::optional<Fault> take(Fault::Kind kind, uint32_t ioctl, const int* opcodes, size_t opcodeCount,
                            uint64_t request, const std::vector<uint8_t>* command);

  struct Entry {
    Fault fault;
    uint64_t passedRequest = 0;  // the request that was last counted against `after`
  };
  std::mutex mutex_;
  std::vector<Entry> faults_;
  std::atomic<uint64_t> requests_{0};
};

}  // namespace sim
