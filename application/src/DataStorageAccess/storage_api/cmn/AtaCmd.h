// One ATA command sent to a SATA drive through IOCTL_ATA_PASS_THROUGH. The request buffer is
// the ATA_PASS_THROUGH_EX, 32 spare bytes, then the data; the registers the drive returns are
// decoded into a CmdError.
#pragma once

#include <cstdint>

#include "cmn/CmdBase.h"
#include "platform/win32.h"

constexpr uint32_t kAtaHeaderSize = 48;  // bytes: the 64-bit ATA_PASS_THROUGH_EX
constexpr uint32_t kAtaExtraSize = 32;   // bytes between the structure and the data, unused
constexpr ULONG kAtaTimeOutSeconds = 30;

// The eight task-file registers in pass-through order: features (error on return), sector
// count, LBA low, LBA mid, LBA high, device, command (status on return), reserved.
using AtaTaskFileBytes = UCHAR[8];

// Both register sets of `cmd`; the previous set stays zero unless the word is a 48-bit one.
void encodeAtaTaskFile(const CmdBase& cmd, AtaTaskFileBytes& current, AtaTaskFileBytes& previous);
// The 48-bit layout: low-order bytes in the current set, high-order bytes in the previous set.
void encodeAtaTaskFile48(AtaTaskFileBytes& current, AtaTaskFileBytes& previous, uint64_t lba, uint16_t count,
                         uint32_t command);

class AtaCmd : public CmdBase {
 public:
  // Sets the fields and sizes, allocates a new zeroed buffer and fills the pass-through
  // structure. A count whose data would not fit a 32-bit transfer leaves the record without a
  // buffer, which send() refuses.
  void initialize(uint64_t lba, uint32_t count, uint32_t command);
  // Fills the structure again from the current fields on the existing buffer; the flags are
  // added to those already there. False only when there is no buffer.
  bool build();
  // One DeviceIoControl with the request buffer as input and output. False when the call fails
  // or the reply does not even hold the returned registers.
  bool send(HANDLE drive);
  // The result of the command from the registers the drive returned.
  CmdError decodeStatus() const;

  ATA_PASS_THROUGH_EX* passThrough() const { return reinterpret_cast<ATA_PASS_THROUGH_EX*>(rawBuffer()); }
  DWORD bytesReturned() const { return bytesReturned_; }

 private:
  DWORD bytesReturned_ = 0;
};
