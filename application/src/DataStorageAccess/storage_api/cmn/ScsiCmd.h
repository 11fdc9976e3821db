// One command sent through the buffered SCSI pass-through (IOCTL_SCSI_PASS_THROUGH). In SAT mode
// the command word is an ATA command wrapped in SAT ATA PASS-THROUGH(16) for a USB bridge that
// translates it; otherwise its opcode is a SCSI operation code. The request buffer is the
// SCSI_PASS_THROUGH, a 64-byte sense area inside the 128 header bytes, then the data.
#pragma once

#include <cstdint>

#include "cmn/CmdBase.h"
#include "platform/win32.h"

constexpr uint32_t kScsiHeaderSize = 128;  // bytes: the structure and the sense area
constexpr uint32_t kScsiExtraSize = 0;     // bytes between the header and the data
constexpr uint32_t kScsiSenseOffset = 60;  // bytes from the buffer's start
constexpr ULONG kScsiTimeOutSeconds = 30;
static_assert(kScsiSenseOffset + kSenseAreaSize <= kScsiHeaderSize, "sense area inside the header");

// CDB encoders; each writes into a zeroed CDB of the form's length.
// SAT ATA PASS-THROUGH(16): the record's task file, with LBA bits 27..24 in the device byte.
void encodeSatPassThrough16(const CmdBase& cmd, uint8_t* cdb);
// The same with a device byte that carries only the LBA-mode bit.
void encodeSatPassThrough16NoDevice(const CmdBase& cmd, uint8_t* cdb);
// SAT ATA PASS-THROUGH(12).
void encodeSatPassThrough12(const CmdBase& cmd, uint8_t* cdb);
// The opcode; READ(10) and WRITE(10) also get their address and block count.
void encodeScsiCdb(const CmdBase& cmd, uint8_t* cdb);
// The ten-byte READ/WRITE layout for any command word: big-endian LBA, count's low byte.
void encodeCdb10(const CmdBase& cmd, uint8_t* cdb);

class ScsiCmd : public CmdBase {
 public:
  // Sets the fields and sizes, allocates a new zeroed buffer and fills the pass-through
  // structure and its CDB. A count whose data would not fit a 32-bit transfer leaves the record
  // without a buffer, which send() refuses.
  void initialize(uint64_t lba, uint32_t count, uint32_t command, bool sat);
  void initializeSat(uint64_t lba, uint32_t count, uint32_t command) { initialize(lba, count, command, true); }
  void initializeScsi(uint64_t lba, uint32_t count, uint32_t command) { initialize(lba, count, command, false); }
  // Fills the structure again from the current fields on the existing buffer, the CDB bytes
  // added to those already there. False only when there is no buffer.
  bool build();
  // One DeviceIoControl with the request buffer as input and output. False when the call fails
  // or the reply does not even hold the structure.
  bool send(HANDLE drive);
  // The result from the returned sense data (and, where a bridge gives none, the SCSI status).
  CmdError decodeSense() const;

  SCSI_PASS_THROUGH* passThrough() const { return reinterpret_cast<SCSI_PASS_THROUGH*>(rawBuffer()); }
  const uint8_t* senseArea() const { return rawBuffer() ? rawBuffer() + kScsiSenseOffset : nullptr; }
  DWORD bytesReturned() const { return bytesReturned_; }

  bool satMode = false;

 private:
  DWORD bytesReturned_ = 0;
};
