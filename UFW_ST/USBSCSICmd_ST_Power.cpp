// Power switching (the CB F0 outputs and the flash supply) and small pass-through utilities: the
// 2048-byte-sector vendor transfer with its own repeats, a 4-byte reversal and a bit setter.
#include "UFWPort.h"
#include "USBSCSICmd_ST_Internal.h"

namespace {

constexpr uint32_t kCdSector = 2048;
constexpr uint64_t kDataLimit = 65536;
// Counts the repeats after the first attempt, so one request goes out at most eleven times, with
// ten pauses of 100 ms between them.
constexpr int kCdRepeats = 10;
constexpr DWORD kCdPauseMs = 100;
constexpr DWORD kRecordBytes = 96;

}  // namespace

// The three bytes a, b and c go into CDB bytes 3 to 5 as given, with no range check. SendByHandle
// takes a bool, so accessMode 1 and 2 act alike here.
int USBSCSICmd_ST::TPowerOnOff(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c) {
  DebugPrint("TPowerOnOff");
  const uint8_t cdb[16] = {0xCB, 0xF0, 0x63, a, b, c};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, 15);
}

int USBSCSICmd_ST::TPowerResetAll(uint8_t accessMode, HANDLE handle, char drive) {
  DebugPrint("TPowerResetAll");
  const uint8_t cdb[16] = {0xCB, 0xF0, 0x60};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 2, 0, nullptr, 15);
}

// Any nonzero value of on is reduced to 1 before it is sent, so 0x80 and 1 give the same command.
int USBSCSICmd_ST::TurnFlashPower(uint8_t accessMode, HANDLE handle, char drive, uint8_t on) {
  DebugPrint("TurnFlashPower");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x08, static_cast<uint8_t>(on ? 0x01 : 0x00)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

// Sends the same leading bytes as TurnFlashPower, but in a 12-byte CDB and with a timeout of 64
// instead of 5.
int USBSCSICmd_ST::ST_TurnFlashPower(uint8_t accessMode, HANDLE handle, char drive, uint8_t on) {
  DebugPrint("ST_TurnFlashPower");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x08, static_cast<uint8_t>(on ? 0x01 : 0x00)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 12, 1, 0, nullptr, 64);
}

// A nonzero read turns this into a read, whatever the name says. A count of 0 succeeds without
// touching the drive. After that, a positive result is an argument error or a Windows error code,
// and a negative one is the SCSI status negated.
int USBSCSICmd_ST::U32l_SCSI_Write_CD_H(HANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                        uint8_t lun) {
  DebugPrint("U32l_SCSI_Write_CD_H");
  if (!buffer) return 1;
  if (handle == INVALID_HANDLE_VALUE) return 2;
  if (count == 0) return 0;
  // The data phase of one request holds at most 65536 bytes (32 sectors).
  const uint64_t bytes = uint64_t(count) * kCdSector;
  // The product is kept in 64 bits so that a huge count cannot wrap below the limit: 0x200000
  // sectors make 2^32 bytes, which 32 bits would hold as 0. 32 sectors pass, 33 (67584 bytes) are
  // refused.
  if (bytes > kDataLimit) return 1;
  alignas(8) uint8_t record[kRecordBytes];
  BOOL sent = FALSE;
  ufwcore::AlignedTransfer aligned(handle, buffer, static_cast<uint32_t>(bytes), read != 0, this);
  if (aligned.failed()) return ERROR_NOT_ENOUGH_MEMORY;
  for (int repeat = 0;; ++repeat) {
    const uint8_t cdb[12] = {0xF3,
                             0x00,
                             0x42,
                             lun,
                             static_cast<uint8_t>(lba >> 24),
                             static_cast<uint8_t>(lba >> 16),
                             static_cast<uint8_t>(lba >> 8),
                             static_cast<uint8_t>(lba),
                             static_cast<uint8_t>(count >> 24),
                             static_cast<uint8_t>(count >> 16),
                             static_cast<uint8_t>(count >> 8),
                             static_cast<uint8_t>(count)};
    // Rebuilt on each pass because DeviceIoControl uses the same record for input and output, so
    // the previous attempt has written over it.
    SCSIPtBuilder(record, 12, cdb, read ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT, static_cast<uint32_t>(bytes), 10,
                  aligned.data());
    DWORD returned = 0;
    sent = DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, record, kRecordBytes, record, kRecordBytes,
                           &returned, nullptr);
    if (sent) {
      // A nonzero result from the length check ends the call at once: no repeat follows and
      // finish() is not reached.
      if (const int shortAnswer = ufwcore::ShortAnswer(read != 0, static_cast<uint32_t>(bytes), record))
        return shortAnswer;
      aligned.finish();
    }
    const uint8_t status = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(record)->ScsiStatus;
    // Status 0 ends the loop even if DeviceIoControl failed. Leaving here also means that no Sleep
    // comes between that failure and GetLastError below, which could otherwise report a different
    // error.
    if (status == 0 || repeat >= kCdRepeats) break;
    Sleep(kCdPauseMs);
  }
  if (!sent) return static_cast<int>(GetLastError());
  return -static_cast<int>(reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(record)->ScsiStatus);
}

int USBSCSICmd_ST::ReverseBytes4(const uint8_t* source, uint8_t* destination) {
  if (!source || !destination) return 1;
  // All four bytes are copied out first, so source and destination may be the same or overlap: 01
  // 02 03 04 becomes 04 03 02 01 even in place.
  const uint8_t s[4] = {source[0], source[1], source[2], source[3]};
  for (int i = 0; i < 4; ++i) destination[i] = s[3 - i];
  return 0;
}

// Bit 13 lands in byte 1 with mask 0x20; bits already set stay set. There is no length to check
// against, so the caller's map must hold at least n / 8 + 1 bytes.
int USBSCSICmd_ST::SetBitInBitmap(uint8_t* bytes, uint32_t n) {
  if (!bytes) return 1;
  bytes[n / 8] = static_cast<uint8_t>(bytes[n / 8] | (1u << (n % 8)));
  return 0;
}
