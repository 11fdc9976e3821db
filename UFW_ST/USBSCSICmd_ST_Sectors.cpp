// Sector reads and writes: the single transfers with their own pass-through record and retry
// loop, the verifying wrappers over them, and the block, SRAM and quick-write commands that go
// through the ordinary senders.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "UFWPort.h"
#include "USBSCSICmd_ST.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr size_t kRecordBytes = 96;  // the direct record with its sense area
constexpr DWORD kRetryPauseMs = 100;
constexpr int kStatusRetries = 10;       // more sends while the drive does not answer GOOD
constexpr int kHandleRetries = 2;        // more sends of the caller-timed transfer
constexpr int kFastTimeoutRetries = 10;  // uncounted sends after a quick semaphore time-out
constexpr uint32_t kPieceSectors = 128;  // 64 KiB: what one write piece and the compare area hold
constexpr uint32_t kShortCountMax = 0xFFFF;
constexpr uint64_t kShortLbaEnd = 1ull << 32;  // the short address carries LBA bits 31-0 only
constexpr uint32_t kSramCountMax = 0xFF;

enum class LongForm { Sixteen, Twelve };

// One transfer as its CDB carries it.
struct SectorForm {
  uint64_t lba;
  uint32_t count;
  bool read;
  bool vendor;
  uint8_t vendorArg;
  int32_t subcode;
  bool big;
  LongForm longForm;
};

// The form is chosen first and the address written over it, so the long forms overwrite what
// the short ones placed (byte 1 of the vendor form stays).
void BuildSectorCdb(const SectorForm& f, uint8_t* cdb) {
  std::memset(cdb, 0, 16);
  if (f.subcode || f.vendor) {
    cdb[0] = 0x06;
    cdb[1] = f.read ? 0x0A : 0x0B;
    if (f.subcode) cdb[6] = static_cast<uint8_t>(f.subcode);
    cdb[9] = 'V';
    cdb[10] = f.read ? 'R' : 'W';
    cdb[11] = f.vendorArg;
  } else {
    cdb[0] = f.read ? 0x28 : 0x2A;
    cdb[6] = 'O';
    cdb[9] = 'V';
  }
  if (!f.big) {
    for (int i = 0; i < 4; ++i) cdb[2 + i] = static_cast<uint8_t>(f.lba >> (8 * (3 - i)));
    cdb[7] = static_cast<uint8_t>(f.count >> 8);
    cdb[8] = static_cast<uint8_t>(f.count);
  } else if (f.longForm == LongForm::Sixteen) {
    cdb[0] = f.read ? 0x88 : 0x8A;
    for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(f.lba >> (8 * (7 - i)));
    for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<uint8_t>(f.count >> (8 * (3 - i)));
  } else {
    cdb[0] = f.read ? 0xA8 : 0xAA;
    for (int i = 0; i < 4; ++i) cdb[2 + i] = static_cast<uint8_t>(f.lba >> (8 * (3 - i)));
    for (int i = 0; i < 4; ++i) cdb[6 + i] = static_cast<uint8_t>(f.count >> (8 * (3 - i)));
    cdb[10] = 'O';
    cdb[11] = 'V';
  }
}

// What the CDB cannot carry: a byte length past 32 bits (the record's transfer length), or, in
// the short address, a count past 16 bits or sectors past LBA FFFFFFFFh. The drive would move
// other sectors, or fewer, than the host expects.
bool FormRefused(const SectorForm& f) {
  if (uint64_t(f.count) * kSector > 0xFFFFFFFFull) return true;
  return !f.big && (f.count > kShortCountMax || f.lba + f.count > kShortLbaEnd);
}

struct SentRecord {
  BOOL sent = FALSE;
  DWORD error = 0;
  uint8_t status = 0;
  int Result() const { return sent ? -static_cast<int>(status) : static_cast<int>(error); }
};

SentRecord SendSectorCdb(const UFWInterface& sender, HANDLE handle, const SectorForm& f, uint8_t cdbLength,
                         uint8_t* buffer, uint32_t timeout) {
  uint8_t cdb[16];
  BuildSectorCdb(f, cdb);
  alignas(8) uint8_t record[kRecordBytes];
  SentRecord r;
  ufwcore::AlignedTransfer aligned(handle, buffer, f.count * kSector, f.read, &sender);
  if (aligned.failed()) {
    r.error = ERROR_NOT_ENOUGH_MEMORY;
    return r;
  }
  USBSCSICmd_ST::SCSIPtBuilder(record, cdbLength, cdb, f.read ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT,
                               f.count * kSector, timeout, aligned.data());
  DWORD returned = 0;
  r.sent = DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, record, sizeof record, record, sizeof record,
                           &returned, nullptr);
  if (!r.sent) {
    r.error = GetLastError();
  } else if (const int shortAnswer = ufwcore::ShortAnswer(f.read, f.count * kSector, record)) {
    r.sent = FALSE;
    r.error = static_cast<DWORD>(shortAnswer);
  } else {
    aligned.finish();
  }
  // A failed request leaves the status as the record was built: 0.
  r.status = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(record)->ScsiStatus;
  return r;
}

// Sends until the drive answers GOOD, a request fails, or ten more sends were made.
int SendWithStatusRetries(const UFWInterface& sender, HANDLE handle, const SectorForm& f, uint8_t cdbLength,
                          uint8_t* buffer, uint32_t timeout) {
  SentRecord r;
  for (int attempt = 0;; ++attempt) {
    r = SendSectorCdb(sender, handle, f, cdbLength, buffer, timeout);
    if (r.status == 0 || attempt >= kStatusRetries) break;
    Sleep(kRetryPauseMs);
  }
  return r.Result();
}

// The scratch copy of the read-back: empty when it cannot be made.
bool MakeScratch(std::vector<uint8_t>& scratch, uint64_t bytes) {
  try {
    scratch.assign(bytes, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace

// ---- Single transfers ----

int USBSCSICmd_ST::NT_readwrite_sectors_l(char drive, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                          uint8_t vendor, uint8_t vendorArg, uint8_t big) {
  DebugPrint("NT_readwrite_sectors_l");
  if (!buffer) return 1;
  const SectorForm f{lba, count, read != 0, vendor != 0, vendorArg, 0, big != 0, LongForm::Sixteen};
  if (FormRefused(f)) return 1;
  HANDLE h = MyCreateHandle(drive);
  if (h == INVALID_HANDLE_VALUE) return 2;
  const int result = SendWithStatusRetries(*this, h, f, 16, buffer, 60);
  MyCloseHandle(&h);
  return result;
}

int USBSCSICmd_ST::NT_readwrite_sectors_Hl(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                           uint8_t vendor, uint8_t vendorArg, uint8_t big, uint32_t timeout) {
  DebugPrint("NT_readwrite_sectors_Hl");
  if (!buffer) return 1;
  const SectorForm f{lba, count, read != 0, vendor != 0, vendorArg, 0, big != 0, LongForm::Sixteen};
  if (FormRefused(f)) return 1;
  if (handle == INVALID_HANDLE_VALUE) return 2;
  return SendWithStatusRetries(*this, handle, f, 16, buffer, timeout);
}

int USBSCSICmd_ST::NT_readwrite_sectors(char drive, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                        uint8_t vendor, uint8_t vendorArg, int32_t subcode, uint8_t big) {
  DebugPrint("NT_readwrite_sectors");
  if (!buffer) return 1;
  const SectorForm f{lba, count, read != 0, vendor != 0, vendorArg, subcode, big != 0, LongForm::Sixteen};
  if (FormRefused(f)) return 1;
  HANDLE h = MyCreateHandle(drive);
  if (h == INVALID_HANDLE_VALUE) return 2;
  const int result = SendWithStatusRetries(*this, h, f, big ? 16 : 12, buffer, 10);
  MyCloseHandle(&h);
  return result;
}

int USBSCSICmd_ST::NT_readwrite_sectors_H(HANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                          uint8_t vendor, uint8_t vendorArg, int32_t subcode, uint8_t big,
                                          int32_t timeout) {
  DebugPrint("NT_readwrite_sectors_H");
  if (!buffer) return 1;
  if (handle == INVALID_HANDLE_VALUE) return 2;
  const SectorForm f{lba, count, read != 0, vendor != 0, vendorArg, subcode, big != 0, LongForm::Twelve};
  if (FormRefused(f)) return 1;
  SentRecord r;
  int attempt = 0;
  int fastTimeouts = 0;
  for (;;) {
    SetLastError(0);
    const ULONGLONG start = GetTickCount64();
    r = SendSectorCdb(*this, handle, f, 16, buffer, static_cast<uint32_t>(timeout));
    const double elapsedSeconds = static_cast<double>(GetTickCount64() - start) / 1000.0;
    // A time-out that came back long before the drive's time was up is the port giving up on a
    // busy semaphore, not the drive: it does not count as an attempt. A drive that keeps doing
    // so is answered with its error rather than retried for ever.
    if (r.error == ERROR_SEM_TIMEOUT && timeout / 2 > elapsedSeconds) {
      if (fastTimeouts >= kFastTimeoutRetries) break;
      ++fastTimeouts;
      SetLastError(0);
      Sleep(kRetryPauseMs);
      continue;
    }
    if ((r.error == 0 || attempt >= kHandleRetries) && r.status == 0) break;
    SetLastError(0);
    if (attempt >= kHandleRetries) break;
    ++attempt;
    Sleep(kRetryPauseMs);
  }
  return r.Result();
}

// ---- Verifying wrappers ----

int USBSCSICmd_ST::NT_readwrite_sectors_verify(char drive, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                               uint8_t vendor, uint8_t vendorArg, uint8_t big) {
  DebugPrint("NT_readwrite_sectors_verify");
  const int passes = std::max(_rwVerifyCount, 1);
  const bool verify = !read && _rwVerifyCount > 1;
  const uint64_t bytes = uint64_t(count) * kSector;
  std::vector<uint8_t> scratch;
  // The transfer itself refuses what its CDB cannot carry; no scratch copy is made for it.
  if (verify && buffer && bytes <= 0xFFFFFFFFull && !MakeScratch(scratch, bytes)) return ERROR_NOT_ENOUGH_MEMORY;
  int result = 0;
  for (int pass = 0; pass < passes; ++pass) {
    result = NT_readwrite_sectors_l(drive, lba, count, buffer, read, vendor, vendorArg, big);
    if (!verify || result == 1 || bytes == 0) continue;
    result = NT_readwrite_sectors_l(drive, lba, count, scratch.data(), 1, vendor, vendorArg, big);
    if (std::memcmp(scratch.data(), buffer, bytes) == 0) break;
    result = 1;
  }
  return result;
}

int USBSCSICmd_ST::NT_readwrite_sectors_Hverify(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer,
                                                uint8_t read, uint8_t vendor, uint8_t vendorArg, uint8_t big,
                                                uint32_t timeout) {
  DebugPrint("NT_readwrite_sectors_Hverify");
  std::vector<uint8_t> scratch;
  return VerifiedPieces(handle, lba, count, buffer, read, vendor, vendorArg, big, timeout, scratch);
}

int USBSCSICmd_ST::VerifiedPieces(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                  uint8_t vendor, uint8_t vendorArg, uint8_t big, uint32_t timeout,
                                  std::vector<uint8_t>& scratch) {
  const uint32_t piece = (count < kPieceSectors || read) ? count : kPieceSectors;
  const int passes = std::max(_rwVerifyCount, 1);
  const bool verify = !read && _rwVerifyCount > 1;
  const uint64_t area = uint64_t(piece) * kSector;
  if (verify && buffer && count && scratch.size() < area && !MakeScratch(scratch, area)) return ERROR_NOT_ENOUGH_MEMORY;
  int result = 0;
  for (uint64_t done = 0; done < count;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, count - done));
    uint8_t* at = buffer ? buffer + done * kSector : nullptr;
    for (int pass = 0; pass < passes; ++pass) {
      result = NT_readwrite_sectors_Hl(handle, lba + done, n, at, read, vendor, vendorArg, big, timeout);
      if (result != 0 || read || !verify) break;
      result = NT_readwrite_sectors_Hl(handle, lba + done, n, scratch.data(), 1, vendor, vendorArg, big, timeout);
      // The area is made once for a run of pieces: after a failed read-back it compares as a fresh
      // one would, so what an earlier piece left there does not end the passes.
      if (result != 0) std::memset(scratch.data(), 0, uint64_t(n) * kSector);
      if (std::memcmp(scratch.data(), at, uint64_t(n) * kSector) == 0) break;
      result = 1;
    }
    if (result != 0) break;
    done += n;
  }
  return result;
}

namespace {

// Write, read back into a 64 KiB area, compare.
template <typename Transfer>
int WriteAndCompare(uint32_t count, uint8_t* buffer, uint8_t read, Transfer transfer) {
  if (read == 1) return 1;
  if (count > kPieceSectors) return 2;
  std::vector<uint8_t> scratch(kPieceSectors * kSector, 0);
  if (transfer(buffer, read) != 0) return 16;
  if (transfer(scratch.data(), 1) != 0) return 17;
  if (count && std::memcmp(scratch.data(), buffer, count * kSector) != 0) return 18;
  return 0;
}

}  // namespace

int USBSCSICmd_ST::NT_write_verify_sectors(char drive, uint32_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                           uint8_t vendor, uint8_t vendorArg, HANDLE handle, uint8_t big) {
  DebugPrint("NT_write_verify_sectors");
  return WriteAndCompare(count, buffer, read, [&](uint8_t* data, uint8_t readFlag) {
    return handle ? NT_readwrite_sectors_Hverify(handle, lba, count, data, readFlag, vendor, vendorArg, big)
                  : NT_readwrite_sectors_verify(drive, lba, count, data, readFlag, vendor, vendorArg, big);
  });
}

int USBSCSICmd_ST::NT_write_verify_sectors_ex(char drive, uint32_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                              uint8_t vendor, uint8_t vendorArg, HANDLE handle, int32_t subcode,
                                              uint8_t big) {
  DebugPrint("NT_write_verify_sectors_ex");
  return WriteAndCompare(count, buffer, read, [&](uint8_t* data, uint8_t readFlag) {
    return handle ? NT_readwrite_sectors_H(handle, lba, count, data, readFlag, vendor, vendorArg, subcode, big, 10)
                  : NT_readwrite_sectors(drive, lba, count, data, readFlag, vendor, vendorArg, subcode, big);
  });
}

// ---- Block, SRAM and quick-write commands ----

namespace {

void BlockCdb(uint8_t* cdb, bool read, bool vendor, uint8_t vendorArg, uint32_t block, uint32_t blocks) {
  std::memset(cdb, 0, 12);
  if (vendor) {
    cdb[0] = 0x06;
    cdb[1] = read ? 0x0A : 0x0B;
    cdb[9] = 'V';
    cdb[10] = read ? 'R' : 'W';
    cdb[11] = vendorArg;
  } else {
    cdb[0] = read ? 0x28 : 0x2A;
    cdb[6] = 'O';
    cdb[9] = 'V';
  }
  for (int i = 0; i < 4; ++i) cdb[2 + i] = static_cast<uint8_t>(block >> (8 * (3 - i)));
  cdb[7] = static_cast<uint8_t>(blocks >> 8);
  cdb[8] = static_cast<uint8_t>(blocks);
}

}  // namespace

int USBSCSICmd_ST::NT_read_sec2blks(bool byHandle, HANDLE handle, char drive, int32_t first, int32_t count,
                                    uint8_t* buffer, uint8_t perBlock, uint8_t vendor, uint8_t vendorArg) {
  DebugPrint("NT_read_sec2blks");
  if (!buffer) return 1;
  // A negative count would clear a huge area.
  if (first < 0 || count < 0) return 1;
  const uint64_t bytes = uint64_t(count) * kSector;
  std::memset(buffer, 0, bytes);
  if (perBlock == 0 || first % perBlock || count % perBlock) return 1;
  if (bytes > 0xFFFFFFFFull) return 1;
  uint8_t cdb[12];
  BlockCdb(cdb, true, vendor != 0, vendorArg, static_cast<uint32_t>(first / perBlock),
           static_cast<uint32_t>(count / perBlock));
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, static_cast<uint32_t>(bytes), buffer, 10);
}

int USBSCSICmd_ST::NT_write_blks(uint8_t accessMode, HANDLE handle, char drive, uint32_t block, uint32_t blockCount,
                                 uint8_t* buffer, uint8_t perBlock, int32_t vendor, uint8_t vendorArg) {
  DebugPrint("NT_write_blks");
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  const uint64_t bytes = uint64_t(blockCount) * perBlock * kSector;
  if (bytes > 0xFFFFFFFFull) return 1;
  uint8_t cdb[12];
  BlockCdb(cdb, false, vendor != 0, vendorArg, block, blockCount);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, static_cast<uint32_t>(bytes), buffer, 10, false);
}

int USBSCSICmd_ST::NT_sRAM_readwrite_sectors(bool byHandle, HANDLE handle, char drive, uint32_t address, uint32_t count,
                                             uint8_t* buffer, uint8_t read) {
  DebugPrint("NT_sRAM_readwrite_sectors");
  if (!buffer) return 1;
  if (handle == INVALID_HANDLE_VALUE) return 2;
  // The CDB carries one count byte: a larger count would move fewer sectors than the data phase.
  if (count > kSramCountMax) return 1;
  const uint8_t cdb[12] = {0x06,
                           static_cast<uint8_t>(read ? 0x21 : 0x20),
                           0x00,
                           0x00,
                           static_cast<uint8_t>(address),
                           static_cast<uint8_t>(address >> 8),
                           0x00,
                           0x00,
                           static_cast<uint8_t>(count)};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, read ? 1 : 0, count * kSector, buffer, 10);
}

int USBSCSICmd_ST::NT_QuickWrite30(bool byHandle, HANDLE handle, char drive, uint32_t lba, uint32_t count,
                                   uint16_t argument) {
  DebugPrint("NT_QuickWrite30");
  const uint8_t cdb[12] = {0x06,
                           0x86,
                           static_cast<uint8_t>(lba >> 24),
                           static_cast<uint8_t>(lba >> 16),
                           static_cast<uint8_t>(lba >> 8),
                           static_cast<uint8_t>(lba),
                           static_cast<uint8_t>(count >> 8),
                           static_cast<uint8_t>(count),
                           static_cast<uint8_t>(argument >> 8),
                           static_cast<uint8_t>(argument)};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, 0, nullptr, 300);
}

// ---- Sector ranges ----

// Byte offsets and sector numbers are kept in 64 bits: a run may pass 4 GiB of data or sector
// FFFFFFFFh, whose successors need the long address.
int USBSCSICmd_ST::MoveSectorRange(char drive, HANDLE handle, uint8_t* buffer, uint32_t first, uint32_t count,
                                   uint8_t read) {
  std::vector<uint8_t> scratch;
  for (uint64_t done = 0; done < count;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPieceSectors, count - done));
    const uint64_t lba = uint64_t(first) + done;
    const uint8_t big = lba + n > kShortLbaEnd ? 1 : 0;
    uint8_t* at = buffer ? buffer + done * kSector : nullptr;
    const int result = handle ? VerifiedPieces(handle, lba, n, at, read, 1, 0, big, 10, scratch)
                              : NT_readwrite_sectors_verify(drive, lba, n, at, read, 1, 0, big);
    if (result != 0) return 2;
    done += n;
  }
  return 0;
}

int USBSCSICmd_ST::NT_DevReadSectors(char drive, HANDLE handle, uint8_t* buffer, uint32_t first, uint32_t count) {
  DebugPrint("NT_DevReadSectors");
  return MoveSectorRange(drive, handle, buffer, first, count, 1);
}

int USBSCSICmd_ST::NT_DevWriteSectors(char drive, HANDLE handle, uint8_t* buffer, uint32_t first, uint32_t count) {
  DebugPrint("NT_DevWriteSectors");
  return MoveSectorRange(drive, handle, buffer, first, count, 0);
}
