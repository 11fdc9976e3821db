/*
 * Sends SCSI and vendor commands to one drive: a target is stored first, then each command method
 * fills a 16-byte block and passes it to Issue. Issue gives the stored target to a fresh transport
 * if the command's mask allows that kind, sends once and clears the block. Methods that go through
 * IssueCopied receive into a temporary buffer, so the caller's memory changes only on success; the
 * others let the transport use the caller's buffer directly. The target fields are the only state
 * kept between calls, and until one of the target setters has succeeded, commands return 1 with
 * nothing sent.
 */
#include "transport/ScsiCommander.h"

#include "security/KeyMaterial.h"
#include "transport/CommandBytes.h"

#include <cctype>
#include <cstring>
#include <vector>

// Neither array has a terminating zero, so they must be copied by size and never passed to string
// functions.
const char kSignatureWord[6] = {'V', 'L', 'M', 'Q', 'K', 'S'};
const char kSignatureShort[3] = {'V', 'L', 'M'};

using cmdbytes::fillBlock;
using cmdbytes::fitLength;
using cmdbytes::putBe;
using cmdbytes::putLe;

namespace {

constexpr uint8_t kMarkerO = 0x4F;  // "OV": the controller's marker bytes of READ(10) and WRITE(10)
constexpr uint8_t kMarkerV = 0x56;
constexpr uint32_t kSector = 512;
constexpr uint32_t kMaxCount16 = 0xFFFF;

}  // namespace

CSCSICommander_Base::CSCSICommander_Base() = default;

// The result of SetTarget is dropped here. If the arguments name no target, kind_ stays 0,
// CopyTargetTo falls to its default case and later commands return 1.
CSCSICommander_Base::CSCSICommander_Base(uint8_t letter, HANDLE handle, uint32_t byNumber) {
  SetTarget(letter, handle, byNumber);
}

CSCSICommander_Base::CSCSICommander_Base(const char* path, int32_t length, uint8_t mode) {
  SetHidTarget(path, length, mode);
}

CSCSICommander_Base::CSCSICommander_Base(uint32_t diskNumber) {
  SetDiskNumberTarget(diskNumber);
}

CSCSICommander_Base::~CSCSICommander_Base() = default;

int CSCSICommander_Base::VendorCommand(uint32_t, uint32_t, uint8_t, uint32_t) {
  return 255;
}

// The first match wins: a handle, then a drive number, then a letter. With `byNumber` set,
// `letter` is stored unchecked because it is a number and not a character. When nothing matches,
// the previous target stays in force and 1 is returned.
int CSCSICommander_Base::SetTarget(uint8_t letter, HANDLE handle, uint32_t byNumber) {
  if (handle) {
    kind_ = 2;
    handle_ = handle;
  } else if (byNumber) {
    kind_ = 5;
    letter_ = letter;
  } else if (std::isalpha(letter)) {
    kind_ = 1;
    letter_ = letter;
  } else {
    return 1;
  }
  return 0;
}

// Copies the path up to its terminator, at most `length` bytes: a caller's length may be the
// size of a buffer (2048) the path itself does not fill.
void CSCSICommander_Base::SetHidPath(const char* path, int32_t length) {
  if (!path || length <= 0) return;
  size_t n = strnlen(path, static_cast<size_t>(length));
  // A longer path is cut to 2047 bytes, which leaves room for the terminator.
  if (n > sizeof devicePath_ - 1) n = sizeof devicePath_ - 1;
  std::memcpy(devicePath_, path, n);
  devicePath_[n] = 0;
}

int CSCSICommander_Base::SetHidTarget(const char* path, int32_t length, uint8_t mode) {
  if (!path || length <= 0) return 1;
  SetHidPath(path, length);
  kind_ = 3;
  reportMode_ = mode;
  return 0;
}

int CSCSICommander_Base::SetDiskNumberTarget(uint32_t diskNumber) {
  kind_ = 4;
  diskNumber_ = diskNumber;
  return 0;
}

// Changes only the kind; the letter, handle, path and disk number stay as they were stored. The
// matching field must therefore have been set before, and kind 0 (no target) cannot be chosen
// again.
int CSCSICommander_Base::SetTargetKind(uint8_t kind) {
  if (kind < 1 || kind > 5) return 1;
  kind_ = kind;
  return 0;
}

int CSCSICommander_Base::CopyTargetTo(CSCSITransport* transport, uint32_t mask) const {
  if (!transport) return 2;
  switch (kind_) {
    case 1:
      if (!(mask & kKindsLetter)) return 1;
      transport->SetTarget(letter_, nullptr, 0);
      return 0;
    case 2:
      if (!(mask & kKindsHandle)) return 1;
      transport->SetTarget(0, handle_, 0);
      return 0;
    case 3:
      if (!(mask & kKindsHid)) return 1;
      transport->SetHidTarget(devicePath_, sizeof devicePath_, reportMode_);
      return 0;
    case 4:
      if (!(mask & kKindsDiskNumber)) return 1;
      transport->SetDiskNumberTarget(diskNumber_);
      return 0;
    case 5:
      // Kinds 1 and 5 share one mask bit, since both reach the drive through letter_. Only the
      // last argument, 1 here and 0 for kind 1, tells the transport that the value is a drive
      // number.
      if (!(mask & kKindsLetter)) return 1;
      transport->SetTarget(letter_, nullptr, 1);
      return 0;
    default:
      return 1;
  }
}

HANDLE CSCSICommander_Base::OpenVolume(uint8_t letter) const {
  CSCSITransport t;  // kind unset: always the volume name of the letter
  return t.Open(letter);
}

void CSCSICommander_Base::CloseVolumeHandle(HANDLE handle) const {
  CSCSITransport t;
  t.Close(handle);
}

int CSCSICommander_Base::LockVolume(HANDLE handle) const {
  CSCSITransport t;
  return t.LockVolume(handle);
}

int CSCSICommander_Base::UnlockVolume(HANDLE handle) const {
  CSCSITransport t;
  return t.UnlockVolume(handle);
}

int CSCSICommander_Base::DismountVolume(HANDLE handle) const {
  CSCSITransport t;
  return t.DismountVolume(handle);
}

// Only a handle target has a handle of its own to lock. Other kinds report 0 with nothing done, so
// 0 does not prove that a lock is held; the unlock and dismount methods behave the same way.
int CSCSICommander_Base::LockOwnVolume() const {
  return kind_ == 2 ? LockVolume(handle_) : 0;
}

int CSCSICommander_Base::UnlockOwnVolume() const {
  return kind_ == 2 ? UnlockVolume(handle_) : 0;
}

int CSCSICommander_Base::DismountOwnVolume() const {
  return kind_ == 2 ? DismountVolume(handle_) : 0;
}

// `data` must have room for c.length bytes, because the transport works on it directly. A refused
// target keeps the initial result of 1, and the drive sees nothing.
int CSCSICommander_Base::Issue(Command& c, uint8_t* data) const {
  int result = 1;
  {
    CSCSITransport t;
    if (CopyTargetTo(&t, c.kinds) == 0) {
      result = t.Send(c.cdb, c.direction, data, c.length, c.timeout, 16);
      // A device that answered short left the rest of the buffer as it was: never an answer.
      const uint32_t least = c.least < c.length ? c.least : c.length;
      // The default kWholeLength is cut down to c.length, so READ CAPACITY(10) must bring all 8
      // bytes, while a command with `least` 12 accepts 12 bytes and rejects 11. With a length of 0
      // the minimum is 0 too, so commands without data cannot fail here.
      if (result == 0 && c.direction == kDataIn && t.Transferred() < least) result = CSCSITransport::kDataInShort;
    }
  }
  // After this the block is all zero, so a Command must be filled again before it is issued a
  // second time. The length and the other fields survive, which IssueCopied relies on after the
  // call.
  std::memset(c.cdb, 0, sizeof c.cdb);
  return result;
}

// On failure `out` is left exactly as the caller had it. `copy` is limited to c.length, so the
// copy cannot read past the temporary buffer.
int CSCSICommander_Base::IssueCopied(Command& c, uint8_t* out, uint32_t copy) const {
  std::vector<uint8_t> local(c.length, 0);
  const int result = Issue(c, local.empty() ? nullptr : local.data());
  if (result == 0 && out && copy) std::memcpy(out, local.data(), copy < c.length ? copy : c.length);
  // The copy may have held a hint or a key: a plain fill before the free could be dropped.
  keymaterial::Wipe(local.data(), static_cast<uint32_t>(local.size()));
  return result;
}

// --- Standard commands ---

int CSCSICommander_Base::TestUnitReady(uint8_t* sense) {
  // The opcode of TEST UNIT READY is 0, so the zeroed block is already the complete command.
  Command c;
  c.kinds = kKindsNoHid;
  // No data phase: the transport hands the sense back through the buffer.
  return Issue(c, sense);
}

int CSCSICommander_Base::Inquiry(uint8_t* out) {
  if (!out) return 1;
  Command c;
  c.cdb[0] = 0x12;
  // The device is told 0x2C, or 44 bytes, but 256 bytes are copied out, so `out` must hold 256.
  c.cdb[4] = 0x2C;
  c.direction = kDataIn;
  c.length = 256;
  c.least = 0;  // answered as long as the device's data is; the transport zeroes the rest
  c.kinds = kKindsNoHid;
  return IssueCopied(c, out, 256);
}

int CSCSICommander_Base::InquirySerialNumber(uint8_t* out, uint32_t size) {
  if (!out || size < 255) return 1;
  Command c;
  c.cdb[0] = 0x12;
  // This bit selects the vital product data pages, and byte 2 then picks page 0x80, the unit
  // serial number. The allocation length in byte 4 is a single byte, hence the limit of 255.
  c.cdb[1] = 0x01;
  c.cdb[2] = 0x80;
  c.cdb[4] = 0xFF;
  c.direction = kDataIn;
  c.length = 255;
  c.least = 4;  // the page's header; the serial is as long as the device makes it
  c.kinds = kKindsNoHid;
  return IssueCopied(c, out, 255);
}

int CSCSICommander_Base::ReadCapacity10(uint8_t* out) {
  Command c;
  c.cdb[0] = 0x25;
  c.direction = kDataIn;
  c.length = 8;
  c.timeout = 20;
  c.kinds = kKindsNoDiskNumber;
  return Issue(c, out);
}

int CSCSICommander_Base::QueryCapacity16(uint8_t* out) {
  Command c;
  c.cdb[0] = 0x9E;
  c.cdb[1] = 0x10;
  // The allocation length is the big-endian field in bytes 10-13, so 12 goes in its last byte. It
  // covers the 8-byte last LBA and the 4-byte block size, but the buffer must still hold the full
  // 32 bytes.
  c.cdb[13] = 0x0C;
  c.direction = kDataIn;
  c.length = 32;
  c.least = 12;  // the allocation length the device is told
  c.timeout = 20;
  c.kinds = kKindsNoDiskNumber;
  return Issue(c, out);
}

int CSCSICommander_Base::ReadCapacity16(uint8_t* out) {
  if (!out) return 1;
  Command c;
  c.cdb[0] = 0x9E;
  c.cdb[1] = 0x10;
  c.cdb[13] = 0x0C;
  c.direction = kDataIn;
  // The same block as QueryCapacity16 with a larger transfer, so `out` must hold 512 bytes here.
  c.length = 512;
  c.least = 12;  // the allocation length the device is told
  return Issue(c, out);
}

namespace {

// READ(10) or WRITE(10): the LBA, the 16-bit count and, when `marked`, the controller's markers.
void fill10(CSCSICommander_Base::Command& c, uint8_t opcode, uint32_t lba, uint32_t count, bool marked) {
  c.cdb[0] = opcode;
  putBe(&c.cdb[2], 4, lba);
  putBe(&c.cdb[7], 2, count);
  if (marked) {
    c.cdb[6] = kMarkerO;
    c.cdb[9] = kMarkerV;
  }
}

void fill16(CSCSICommander_Base::Command& c, uint8_t opcode, uint64_t lba, uint32_t count) {
  c.cdb[0] = opcode;
  putBe(&c.cdb[2], 8, lba);
  putBe(&c.cdb[10], 4, count);
}

}  // namespace

// The count field of the ten-byte forms is 16 bits wide: a larger count would move fewer
// sectors than the buffer holds, so it is refused with nothing sent; so is a data length that
// does not fit 32 bits.
int CSCSICommander_Base::Read10(uint32_t lba, uint32_t count, uint8_t* data) {
  // The mask stays at kKindsAll, so Issue would let a HID target through; it has to be refused
  // here.
  if (!data || kind_ == 3 || count > kMaxCount16) return 1;
  Command c;
  fill10(c, 0x28, lba, count, true);
  c.direction = kDataIn;
  // The count is at most 65535, so the product is at most 33,553,920 and cannot overflow.
  c.length = count * kSector;
  return Issue(c, data);
}

int CSCSICommander_Base::Write10(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) {
  Command c;
  // The block carries `count` while the buffer length also includes `blockFactor`: 10 blocks with
  // factor 4 send 20480 bytes. The product is formed in 64 bits because 65535 x 255 x 512 exceeds
  // 32 bits. fitLength also stores the length in c.length, which nothing else here sets.
  if (!data || kind_ == 3 || count > kMaxCount16 || !fitLength(uint64_t(count) * blockFactor * kSector, c.length))
    return 1;
  fill10(c, 0x2A, lba, count, true);
  c.direction = kDataOut;
  c.timeout = 120;
  return Issue(c, const_cast<uint8_t*>(data));
}

int CSCSICommander_Base::Read16(uint64_t lba, uint32_t count, uint8_t* data) {
  Command c;
  // The count field is 32 bits wide, so the byte length is the real limit: 8,388,607 sectors still
  // fit, while one more makes exactly 2^32 bytes and is refused.
  if (!data || kind_ == 3 || !fitLength(uint64_t(count) * kSector, c.length)) return 1;
  fill16(c, 0x88, lba, count);
  c.direction = kDataIn;
  return Issue(c, data);
}

int CSCSICommander_Base::ReadSectorsAt(uint64_t lba, uint32_t count, uint8_t* data) {
  // With LBA 0xFFFFFFFF, a count of 1 still goes to Read10 and a count of 2 goes to Read16. Below
  // the boundary the limit of Read10 applies, so more than 65535 sectors return 1 and do not
  // switch to Read16.
  if (lba + count <= 0x100000000ull) return Read10(static_cast<uint32_t>(lba), count, data);
  return Read16(lba, count, data);
}

int CSCSICommander_Base::Write16(uint64_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) {
  Command c;
  if (!data || kind_ == 3 || !fitLength(uint64_t(count) * blockFactor * kSector, c.length)) return 1;
  fill16(c, 0x8A, lba, count);
  c.direction = kDataOut;
  c.timeout = 120;
  return Issue(c, const_cast<uint8_t*>(data));
}

// Read10 without the controller's markers. A HID target is not refused here and goes on to the
// transport.
int CSCSICommander_Base::Read10Sectors(uint32_t lba, uint32_t count, uint8_t* data) {
  if (!data || count > kMaxCount16) return 1;
  Command c;
  fill10(c, 0x28, lba, count, false);
  c.direction = kDataIn;
  c.length = count * kSector;
  return Issue(c, data);
}

int CSCSICommander_Base::Write10Sectors(uint32_t lba, uint32_t count, const uint8_t* data) {
  if (!data || count > kMaxCount16) return 1;
  Command c;
  fill10(c, 0x2A, lba, count, false);
  c.direction = kDataOut;
  c.length = count * kSector;
  return Issue(c, const_cast<uint8_t*>(data));
}

// A HID target gets 1 with nothing sent, as READ(10) does: nothing would be moved otherwise.
int CSCSICommander_Base::ReadCdromBlocks(uint8_t, uint32_t lba, uint32_t count, uint8_t* data) {
  Command c;
  // Blocks are 2048 bytes, so 16 blocks need a 32768-byte buffer, and the LBA sent counts blocks
  // of that size. The LUN argument is ignored.
  if (!data || kind_ == 3 || count > kMaxCount16 || !fitLength(uint64_t(count) * 2048, c.length)) return 1;
  fill10(c, 0x28, lba, count, true);
  c.direction = kDataIn;
  c.timeout = 20;
  return Issue(c, data);
}

// The allocation length (bytes 7-8) asks for the 8-byte header: with 0 a drive returns nothing
// and the write-protect bit would always read clear.
int CSCSICommander_Base::ModeSense10(uint8_t* out, uint32_t size, uint8_t) {
  if (!out || size < 8) return 1;
  Command c;
  c.cdb[0] = 0x5A;
  c.cdb[8] = 8;
  c.direction = kDataIn;
  c.length = 8;
  return Issue(c, out);
}

int CSCSICommander_Base::RequestSense(uint8_t* out, uint32_t size, uint8_t b) {
  if (!out || size < 18) return 1;
  Command c;
  c.cdb[0] = 0x03;
  c.cdb[2] = b;
  c.cdb[4] = 0x12;
  c.direction = kDataIn;
  c.length = 18;
  return Issue(c, out);
}

// A zero LBA and a zero block count ask the device to flush its whole cache. The direction is
// data-in, but with length 0 no buffer is needed and the check for a short answer cannot fail.
int CSCSICommander_Base::SynchronizeCache() {
  Command c;
  c.cdb[0] = 0x35;
  c.direction = kDataIn;
  return Issue(c, nullptr);
}

int CSCSICommander_Base::RezeroUnit() {
  Command c;
  c.cdb[0] = 0x01;
  c.direction = kDataIn;
  return Issue(c, nullptr);
}

// Only the opcode is set; the other 15 bytes go out as zero.
int CSCSICommander_Base::SendRawCdb(uint32_t length, uint8_t opcode, const uint8_t* data) {
  if (!data) return 1;
  Command c;
  c.cdb[0] = opcode;
  c.direction = kDataOut;
  c.length = length;
  return Issue(c, const_cast<uint8_t*>(data));
}

int CSCSICommander_Base::SendCdb(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length,
                                 uint32_t timeout) {
  if (!cdb) return 1;
  Command c;
  // Sixteen bytes are always read from `cdb`, so a shorter command must be padded by the caller.
  // `least` keeps its default, so a data-in answer must fill the whole `length` or the call fails.
  std::memcpy(c.cdb, cdb, sizeof c.cdb);
  c.direction = direction;
  c.length = length;
  c.timeout = timeout;
  return Issue(c, data);
}

// --- Pages and identity tables ---

int CSCSICommander_Base::ReadInfoPage(const char* name, uint8_t* out) {
  if (!out) return 1;
  Command c;
  c.direction = kDataIn;
  if (kind_ == 3) {
    c.length = 512;  // the HID road reads the page's first 512 bytes through an all-zero block
  } else {
    c.cdb[0] = 0x06;
    c.cdb[1] = 0x05;
    // At most four characters are used, so a four-character name needs no terminator. A shorter or
    // null name leaves the remaining bytes zero.
    if (name) std::memcpy(&c.cdb[2], name, strnlen(name, 4));
    c.length = 528;
  }
  const uint32_t length = c.length;
  return IssueCopied(c, out, length);
}

// The same block as ReadInfoPage with the name "DI", but with no separate HID form and straight
// into `out`, which a failed read may leave partly written.
int CSCSICommander_Base::ReadDiPage(uint8_t* out) {
  if (!out) return 1;
  Command c;
  c.cdb[0] = 0x06;
  c.cdb[1] = 0x05;
  c.cdb[2] = 0x44;
  c.cdb[3] = 0x49;
  c.direction = kDataIn;
  c.length = 528;
  return Issue(c, out);
}

int CSCSICommander_Base::ReadWePage(uint8_t index, uint8_t* out, uint32_t size) {
  if (!out) return 1;
  // Here 2 means the buffer is too small, while 1 stands for a null pointer or a refused target.
  if (size < 8192) return 2;
  Command c;
  c.cdb[0] = 0x06;
  c.cdb[1] = 0x05;
  c.cdb[2] = 0x57;
  c.cdb[3] = 0x45;
  c.cdb[4] = index;
  c.direction = kDataIn;
  c.length = 8192;
  c.kinds = kKindsNoHid;
  return IssueCopied(c, out, 8192);
}

int CSCSICommander_Base::WriteInfoPage(const uint8_t* data) {
  Command c;
  // A HID target gets an all-zero block, as in ReadInfoPage.
  if (kind_ != 3) {
    c.cdb[0] = 0x06;
    c.cdb[1] = 0x06;
    c.cdb[2] = 0x01;
  }
  c.direction = kDataOut;
  c.length = 512;
  return Issue(c, const_cast<uint8_t*>(data));
}

int CSCSICommander_Base::WriteStringPage(const uint8_t* data) {
  if (!data) return 1;
  Command c;
  c.cdb[0] = 0x06;
  c.cdb[1] = 0x06;
  c.cdb[2] = 0x01;
  c.direction = kDataOut;
  // The block is the same as in WriteInfoPage; only the length differs, so `data` must supply all
  // 6144 bytes.
  c.length = 6144;
  return Issue(c, const_cast<uint8_t*>(data));
}

int CSCSICommander_Base::ReadStringTable(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x00, 0xB1}, kDataIn, 6144);
  return Issue(c, out);
}

int CSCSICommander_Base::ReadStringTableLong(uint8_t* out) {
  if (!out) return 1;
  Command c;
  // The same block as ReadStringTable. The device must deliver all 8192 bytes, since `least` is
  // not lowered for a shorter table.
  fillBlock(c, {0x06, 0x00, 0xB1}, kDataIn, 8192);
  return Issue(c, out);
}

int CSCSICommander_Base::ReadFlashInfo90(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x00, 0x90, 0x00}, kDataIn, 512, kKindsNoHid);
  return IssueCopied(c, out, 512);
}

int CSCSICommander_Base::ReadHealthPage(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x00, 0x89, 0x02}, kDataIn, 4096, kKindsNoHid);
  return IssueCopied(c, out, 4096);
}

int CSCSICommander_Base::ReadAdvancedInfo(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0xC6, 0x00, 0x80, 0x00}, kDataIn, 4096, kKindsNoHid);
  return IssueCopied(c, out, 4096);
}

int CSCSICommander_Base::ReadVendor0080(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x00, 0x80}, kDataIn, 4096);
  return Issue(c, out);
}

int CSCSICommander_Base::ReadVendor0600(uint8_t* out, uint32_t size) {
  if (!out) return 1;
  if (size < 8) return 2;
  Command c;
  fillBlock(c, {0x06, 0x00}, kDataIn, 8, kKindsNoHid);
  return IssueCopied(c, out, 8);
}

int CSCSICommander_Base::ReadVendorE602(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0xE6, 0x02}, kDataIn, 512, kKindsNoHid);
  return IssueCopied(c, out, 512);
}

// --- Flash and tables ---

int CSCSICommander_Base::ReadFlashPage(uint8_t ce, uint16_t block, uint16_t page, uint8_t* out, uint8_t pageHighFirst) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x03, 0x00, 0x00, ce}, kDataIn, 528);
  // The block number always goes high byte first; only the page order varies. Page 0x0145 becomes
  // 01 45 with `pageHighFirst` set and 45 01 without it.
  putBe(&c.cdb[5], 2, block);
  if (pageHighFirst)
    putBe(&c.cdb[7], 2, page);
  else
    putLe(&c.cdb[7], 2, page);
  c.cdb[9] = 0x81;
  return Issue(c, out);
}

int CSCSICommander_Base::ReadFlashId(uint8_t tagged, uint8_t* out) {
  if (!out) return 1;
  int result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Built anew for each attempt because Issue clears the block. The second attempt runs only
    // after a failure, and its result is then the one returned.
    Command c;
    fillBlock(c, {0x06, 0x56, 0x00, 0x00, static_cast<uint8_t>(tagged ? 0x5A : 0x00)}, kDataIn, 512, kKindsNoHid);
    result = IssueCopied(c, out, 512);
    if (result == 0) break;
  }
  return result;
}

int CSCSICommander_Base::ReadParameterA0(uint8_t* out, uint32_t size) {
  if (!out) return 1;
  if (size < 8) return 2;
  Command c;
  fillBlock(c, {0x06, 0xA0, 0x00, 0x00, 0x00, 0x01}, kDataIn, 8, kKindsNoHid);
  return IssueCopied(c, out, 8);
}

int CSCSICommander_Base::ReadVendor55(uint8_t* out, uint8_t tagged, uint8_t sel, uint32_t value) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x55, sel}, kDataIn, 2048);
  putBe(&c.cdb[3], 2, value);
  if (tagged) c.cdb[5] = 0xA3;
  return Issue(c, out);
}

// --- Vendor sector transfers ---

int CSCSICommander_Base::sectorLoop(uint8_t opcode, uint8_t lun, uint32_t lba, uint64_t sectors, uint8_t* data,
                                    uint8_t direction, uint32_t timeout) {
  for (uint64_t i = 0; i < sectors; ++i) {
    Command c;
    fillBlock(c, {0xFF, opcode, 0x01, lun}, direction, kSector, kKindsAll, timeout);
    // These vendor commands take the address low byte first, unlike READ(10). For i = 3 the
    // command addresses lba + 3 and uses the buffer from byte 1536.
    putLe(&c.cdb[4], 4, lba + i);
    if (const int result = Issue(c, data + i * kSector)) return result;
  }
  return 0;
}

int CSCSICommander_Base::VendorReadSectors(uint32_t lba, uint32_t count, uint8_t* data, uint8_t lun) {
  if (!data) return 1;
  return sectorLoop(0x06, lun, lba, count, data, kDataIn, 10);
}

int CSCSICommander_Base::VendorWriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t lun,
                                            uint8_t blockFactor) {
  if (!data) return 1;
  // The product is the number of 512-byte sectors, formed in 64 bits so that a large count cannot
  // wrap. `data` must hold that many sectors.
  return sectorLoop(0x05, lun, lba, uint64_t(count) * blockFactor, const_cast<uint8_t*>(data), kDataOut, 10);
}

int CSCSICommander_Base::VendorReadCdromBlocks(uint8_t lun, uint32_t lba, uint32_t count, uint8_t* data) {
  if (!data) return 1;
  // Each 2048-byte block takes four commands, so a count of 2 issues 8 and fills 4096 bytes. `lba`
  // is not scaled: it addresses 512-byte sectors.
  return sectorLoop(0x06, lun, lba, uint64_t(count) * 4, data, kDataIn, 20);
}

// --- Parameters and controls ---

int CSCSICommander_Base::SendVendor1D() {
  Command c;
  fillBlock(c, {0x06, 0x1D, 0x00, 0x00, 0x41, 0x57}, kNoData, 0, kKindsNoHid);
  return Issue(c, nullptr);
}

int CSCSICommander_Base::SendVendorB3(uint8_t a) {
  Command c;
  fillBlock(c, {0x06, 0xB3, a, 0xFF}, kDataIn, 0, kKindsNoHid);
  return Issue(c, nullptr);
}

int CSCSICommander_Base::SendVendorB7(uint8_t mode) {
  Command c;
  fillBlock(c, {0x06, 0xB7}, kNoData, 0, kKindsNoHid, 60);
  // Modes other than 1 and 2 are not refused; the command still goes out with 0 in this byte.
  c.cdb[9] = mode == 1 ? 11 : mode == 2 ? 13 : 0;
  return Issue(c, nullptr);
}

// The order of the steps matters because later fields overwrite earlier ones. The long signature
// fills bytes 3-8, and a nonzero `p` or `q` then replaces bytes 6-8, leaving only its first three
// characters. If both are given, `q` wins. A value of 0 means not given, so it cannot be sent as a
// setting.
int CSCSICommander_Base::SetParameter35(uint8_t a, uint16_t p, uint8_t marked, uint16_t q, uint16_t r,
                                        uint8_t shortForm) {
  Command c;
  fillBlock(c, {0x06, 0x35, a}, kNoData, 0, kKindsNoHid, 60);
  if (shortForm)
    std::memcpy(&c.cdb[3], kSignatureShort, sizeof kSignatureShort);
  else
    std::memcpy(&c.cdb[3], kSignatureWord, sizeof kSignatureWord);
  if (p) {
    c.cdb[6] = 0xC6;
    putBe(&c.cdb[7], 2, p);
  }
  if (q) {
    c.cdb[6] = 0xC6;
    putBe(&c.cdb[7], 2, q);
  }
  if (marked) {
    c.cdb[9] = 0xC6;
    c.cdb[10] = 0xAD;
  }
  if (r) {
    c.cdb[11] = 0xC6;
    putBe(&c.cdb[12], 2, r);
  }
  return Issue(c, nullptr);
}

// Turns scattered little-endian words of a source page into one big-endian list, with the entry
// count in byte 1 and the entries from byte 2. Both buffers must be 512 bytes long. The count is
// one byte, so the last possible entry, i = 254, ends exactly at byte 511.
void CSCSICommander_Base::BuildParameterBlock(const uint8_t* source, uint8_t* block) {
  std::memset(block, 0, 512);
  if (source[13] != 0xAD && source[13] != 0xDD) return;
  const uint32_t n = source[35];
  block[0] = 0;
  block[1] = static_cast<uint8_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    // The source words lie in three runs: offsets 31 and 33, then 54, 56 and 58 for i = 2 to 4,
    // then from 120 for i = 5. Entry i = 200 reads the last two bytes of the page, and later
    // entries stay zero.
    uint32_t at;
    if (i == 0)
      at = 31;
    else if (i == 1)
      at = 33;
    else if (i < 5)
      at = 2 * i + 50;
    else
      at = 2 * i + 110;
    // Values past the source page's 512 bytes (n above 199) are not read.
    const uint16_t value = at + 1 < 512 ? static_cast<uint16_t>(source[at] | (source[at + 1] << 8)) : 0;
    // Source bytes 34 12 are the value 0x1234 and are stored as 12 34. A zero value needs no write
    // because the block was cleared at the start.
    if (value) putBe(&block[2 * i + 2], 2, value);
  }
}

int CSCSICommander_Base::WriteParameter09(const uint8_t* source, uint8_t b, uint8_t shortForm) {
  if (!source) return 1;
  uint8_t block[512];
  // If the source's zone byte does not match, the block is all zero, and it is still sent.
  BuildParameterBlock(source, block);
  Command c;
  // The timeout of 1200 seconds lets the device work for up to 20 minutes, far beyond the default
  // of 10 seconds.
  fillBlock(c, {0x06, 0x09, b}, kDataOut, 512, kKindsAll, 1200);
  std::memcpy(&c.cdb[3], shortForm ? kSignatureShort : kSignatureWord, 3);
  c.cdb[6] = 0x48;
  c.cdb[7] = 0x56;
  const int result = Issue(c, block);
  std::memset(block, 0, sizeof block);
  return result;
}
