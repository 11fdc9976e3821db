// The controller's own vendor command set: passwords, hidden area, write protection, health
// tables, the W35 family's commands and the second set with its FF and 06 F2 forms.
#include <algorithm>
#include <cstring>
#include <vector>

#include "security/KeyMaterial.h"
#include "transport/CommandBytes.h"
#include "transport/ScsiCommander.h"

using cmdbytes::fillBlock;
using cmdbytes::putBe;
using cmdbytes::putLe;

namespace {

constexpr uint32_t kSector = 512;
// Largest count that the two count bytes of a CDB can hold. At 512 bytes a sector it gives
// 33,553,920 bytes, so the length computed from it fits in 32 bits.
constexpr uint32_t kMaxCount16 = 0xFFFF;
// One unit of the F2 A2 reply: 1124 is two groups of 528 and 68 bytes over.
constexpr uint32_t kF2A2Unit = 1124;
// A group is 512 bytes followed by its own 16, the order RegroupF2A2 restores.
constexpr uint32_t kF2A2Group = 528;

// Copies at most `width` bytes of a caller's field into a data block.
void putField(uint8_t* block, const uint8_t* bytes, uint32_t length, uint32_t width) {
  // A longer input is cut to the field, and a shorter one leaves the rest of the block as it was,
  // which is why callers start from a zeroed block. A null pointer or zero length writes nothing.
  if (bytes && length) std::memcpy(block, bytes, std::min(length, width));
}

}  // namespace

// The numbers go in least significant byte first, unlike the hidden-area commands. `count` and `d`
// have two bytes each, so only their low 16 bits have room.
int CSCSICommander_QK27::VendorCommand(uint32_t first, uint32_t count, uint8_t lun, uint32_t d) {
  Command c;
  fillBlock(c, {0x06, 0x86}, kNoData, 0, kKindsAll, 50);
  putLe(&c.cdb[2], 4, first);
  putLe(&c.cdb[6], 2, count);
  putLe(&c.cdb[8], 2, d);
  c.cdb[10] = lun;
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::SynchronizeCache() {
  // The class name is required: an unqualified call would call this method again without end.
  return CSCSICommander_Base::SynchronizeCache();
}

int CSCSICommander_QK27::WriteSectorsW35() {
  std::vector<uint8_t> zeros(4096, 0);
  Command c;
  // This is the standard WRITE(10) at LBA 0 with a block count of 8 in bytes 7 and 8. Eight blocks
  // of 512 bytes match the 4096 zeros, so whatever stood at the start of the medium is
  // overwritten.
  fillBlock(c, {0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}, kDataOut, 4096);
  return Issue(c, zeros.data());
}

int CSCSICommander_QK27::WriteLoginCounter(uint8_t count) {
  // Only byte 0 carries the value; the other 511 bytes go out as zeros to fill the sector.
  uint8_t block[512] = {};
  block[0] = count;
  Command c;
  fillBlock(c, {0x06, 0x06, 0x00}, kDataOut, 512);
  return Issue(c, block);
}

// --- Health and tables ---

int CSCSICommander_QK27::ReadExtendedHealth(uint8_t* out, uint32_t size) {
  if (!out || size < 512) return 1;
  int result = 0;
  // A failed read is tried once more with a newly built command, and the caller gets the result of
  // the last attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Command c;
    fillBlock(c, {0x06, 0xA5}, kDataIn, 512, kKindsNoHid);
    result = IssueCopied(c, out, 512);
    if (result == 0) break;
  }
  return result;
}

// There is no size argument, so `out` must have room for 512 bytes.
int CSCSICommander_QK27::ReadEraseCount(uint8_t* out, uint16_t block, uint8_t arg) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x85}, kDataIn, 512);
  putLe(&c.cdb[2], 2, block);
  c.cdb[4] = arg;
  return IssueCopied(c, out, 512);
}

// Uses the same 06 85 opcode as ReadEraseCount, but the caller supplies bytes 2 to 5 raw and the
// reply is 14336 bytes. A 16-bit value has to be split low byte first to match the other method:
// block 0x0102 is a = 0x02, b = 0x01.
int CSCSICommander_QK27::ReadEraseCountRange(uint8_t a, uint8_t b, uint8_t cc, uint8_t d, uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x85, a, b, cc, d}, kDataIn, 14336, kKindsAll, 60);
  return IssueCopied(c, out, 14336);
}

int CSCSICommander_QK27::ReadBadBlockTable(uint8_t* out, uint32_t size, uint32_t index) {
  if (!out || size < 16384) return 1;
  Command c;
  fillBlock(c, {0x06, 0x95, 0x02, static_cast<uint8_t>(index)}, kDataIn, 16384);
  // Index 0 leaves byte 4 alone; any other index needs this value beside it.
  if (index) c.cdb[4] = 0xFA;
  return IssueCopied(c, out, 16384);
}

// The three ReadTable95 methods check no size, so `out` must hold the full reply: 5120 bytes here,
// 16384 for ReadTable95Block and 32768 for ReadTable95Long.
int CSCSICommander_QK27::ReadTable95(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x95}, kDataIn, 5120, kKindsAll, 60);
  return IssueCopied(c, out, 5120);
}

int CSCSICommander_QK27::ReadTable95Block(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x95}, kDataIn, 16384, kKindsAll, 60);
  return IssueCopied(c, out, 16384);
}

int CSCSICommander_QK27::ReadTable95Long(uint8_t* out) {
  if (!out) return 1;
  Command c;
  // The longest of the three replies, requested with 02 01 in bytes 2 and 3 and with a far larger
  // timeout than its siblings.
  fillBlock(c, {0x06, 0x95, 0x02, 0x01}, kDataIn, 32768, kKindsAll, 9999);
  return IssueCopied(c, out, 32768);
}

int CSCSICommander_QK27::ReadTable94(uint8_t* out, uint32_t size, uint8_t second) {
  if (!out || size < 16384) return 1;
  Command c;
  // `second` is only a switch: 0 sends 01 in byte 2 and any other value sends 02.
  fillBlock(c, {0x06, 0x94, static_cast<uint8_t>(second ? 0x02 : 0x01)}, kDataIn, 16384);
  return IssueCopied(c, out, 16384);
}

int CSCSICommander_QK27::ReadVendorB5(uint8_t* out, uint32_t size) {
  // The whole 1088-byte reply goes to `out`, so a smaller buffer is refused before anything is
  // sent.
  if (!out || size < 1088) return 1;
  Command c;
  fillBlock(c, {0x06, 0xB5}, kDataIn, 1088, kKindsNoHid);
  return IssueCopied(c, out, 1088);
}

int CSCSICommander_QK27::ReadVendor03(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x03}, kDataIn, 512, kKindsNoHid);
  return IssueCopied(c, out, 512);
}

// --- Hidden area ---

int CSCSICommander_QK27::GetHiddenAreaSize(uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillBlock(c, {0x06, 0x0C}, kDataIn, 4);
  // Every failure becomes 1, so callers cannot tell a system error from a SCSI status. The four
  // bytes are handed over as received, without a byte-order conversion.
  return IssueCopied(c, out, 4) == 0 ? 0 : 1;
}

namespace {

// 06 0A and 06 0B: the LBA most significant byte first, the 16-bit count and the marker pair.
void fillHidden(CSCSICommander_Base::Command& c, uint8_t opcode, uint32_t lba, uint32_t count, uint8_t marker) {
  // Writes only CDB bytes; the caller must still set direction and length. Byte 6 is left between
  // the LBA and the count, as in READ(10): LBA 0x00012345 with count 8 gives 00 01 23 45 in bytes
  // 2 to 5 and 00 08 in bytes 7 and 8.
  c.cdb[0] = 0x06;
  c.cdb[1] = opcode;
  putBe(&c.cdb[2], 4, lba);
  putBe(&c.cdb[7], 2, count);
  c.cdb[9] = 0x56;
  c.cdb[10] = marker;
}

}  // namespace

// A HID target gets 1 with nothing sent: the HID road does not carry these transfers.
int CSCSICommander_QK27::ReadHiddenSectors(uint8_t* out, uint32_t lba, uint32_t count) {
  // The count is checked before it is multiplied and stored in two bytes; a larger one would ask
  // for a transfer length that the CDB does not state.
  if (!out || kind_ == 3 || count > kMaxCount16) return 1;
  Command c;
  fillHidden(c, 0x0A, lba, count, 0x52);
  c.direction = kDataIn;
  c.length = count * kSector;
  return Issue(c, out);
}

int CSCSICommander_QK27::WriteHiddenSectors(const uint8_t* data, uint32_t lba, uint32_t count) {
  if (!data || kind_ == 3 || count > kMaxCount16) return 1;
  Command c;
  fillHidden(c, 0x0B, lba, count, 0x57);
  c.direction = kDataOut;
  c.length = count * kSector;
  // The cast only meets Issue's signature, which takes one writable pointer type for both
  // directions.
  return Issue(c, const_cast<uint8_t*>(data));
}

// Reads one sector through either of two layouts that differ in place and byte order. LBA 1 is 01
// 00 00 00 in bytes 4 to 7 of the FF form, but 00 00 00 01 in bytes 2 to 5 of the 06 form.
int CSCSICommander_QK27::ReadHiddenSector(uint8_t vendorForm, uint8_t* out, uint32_t lba) {
  if (!out) return 1;
  Command c;
  if (vendorForm) {
    fillBlock(c, {0xFF, 0x06, 0x01, 0xFF}, kDataIn, 512);
    putLe(&c.cdb[4], 4, lba);
  } else {
    fillHidden(c, 0x0A, lba, 1, 0x52);
    c.direction = kDataIn;
    c.length = 512;
  }
  return IssueCopied(c, out, 512);
}

// Mirrors the two layouts of ReadHiddenSector. There is no size argument, so `data` must supply a
// full 512 bytes.
int CSCSICommander_QK27::WriteHiddenSector(uint8_t vendorForm, const uint8_t* data, uint32_t lba) {
  if (!data) return 1;
  Command c;
  if (vendorForm) {
    fillBlock(c, {0xFF, 0x05, 0x01, 0xFF}, kDataOut, 512);
    putLe(&c.cdb[4], 4, lba);
  } else {
    fillHidden(c, 0x0B, lba, 1, 0x52);
    c.direction = kDataOut;
    c.length = 512;
  }
  return Issue(c, const_cast<uint8_t*>(data));
}

// Places the LBA and count where the hidden-area commands do, but with its own value in byte 9.
// `x` is sent only when `tagged` is set; otherwise it is ignored.
int CSCSICommander_QK27::VendorWrite02(const uint8_t* data, uint32_t lba, uint32_t count, uint8_t tagged, uint8_t x) {
  if (!data || count > kMaxCount16) return 1;
  Command c;
  fillBlock(c, {0x06, 0x02}, kDataOut, count * kSector);
  putBe(&c.cdb[2], 4, lba);
  putBe(&c.cdb[7], 2, count);
  c.cdb[9] = 0x53;
  if (tagged) {
    c.cdb[10] = 0x57;
    c.cdb[11] = x;
  }
  return Issue(c, const_cast<uint8_t*>(data));
}

// --- Passwords and partitions of the older family ---

int CSCSICommander_QK27::Login(const uint8_t* password, uint32_t length, uint8_t untagged) {
  if (!password) return 1;
  uint8_t block[512] = {};
  // A password shorter than the block is followed by zeros, and one longer than 512 bytes is cut.
  putField(block, password, length, sizeof block);
  Command c;
  fillBlock(c, {0x0E, 0x00, 0x00}, kDataOut, 512);
  // The flag is inverted: 0 adds the marker bytes and any other value leaves them out.
  if (!untagged) {
    c.cdb[3] = 0x55;
    c.cdb[4] = 0xAA;
  }
  // The result is kept in a variable so that the password copy can be wiped after sending, whether
  // or not the command succeeded.
  const int result = Issue(c, block);
  keymaterial::Wipe(block, sizeof block);
  return result;
}

// Each field keeps to its place in the block (old at 0, new at 16, hint from 32), so a long
// argument cannot run into the next field or past the block.
int CSCSICommander_QK27::SetPasswordBlock(const uint8_t* oldPassword, uint32_t oldLength, const uint8_t* newPassword,
                                          uint32_t newLength, const uint8_t* hint, uint32_t hintLength,
                                          uint8_t untagged) {
  uint8_t block[512] = {};
  // A 20-byte password therefore sends its first 16 bytes only. A null argument leaves its field
  // as zeros, and the hint can use the remaining 480 bytes.
  putField(block, oldPassword, oldLength, 16);
  putField(block + 16, newPassword, newLength, 16);
  putField(block + 32, hint, hintLength, sizeof block - 32);
  Command c;
  fillBlock(c, {0x0E, 0x00, 0x01}, kDataOut, 512, kKindsAll, 60);
  if (!untagged) {
    c.cdb[3] = 0x55;
    c.cdb[4] = 0xAA;
  }
  const int result = Issue(c, block);
  keymaterial::Wipe(block, sizeof block);
  return result;
}

// Only the first two of the eight reply bytes are used. Either pointer may be null, and on failure
// neither output is written.
int CSCSICommander_QK27::GetPasswordStatus(uint8_t* outA, uint8_t* outB) {
  uint8_t reply[8] = {};
  Command c;
  fillBlock(c, {0x0D, 0x00, 0x00, 0x00, 0x08, 0x00}, kDataIn, 8, kKindsAll, 60);
  const int result = IssueCopied(c, reply, 8);
  if (result == 0) {
    if (outA) *outA = reply[0];
    if (outB) *outB = reply[1];
  }
  return result;
}

int CSCSICommander_QK27::GetPasswordStatusA5(uint8_t* outA, uint8_t* outB, uint8_t tagged, uint8_t value) {
  uint8_t reply[8] = {};
  Command c;
  fillBlock(c, {0x0D, 0x00, 0x00, 0x00, 0x00, 0x01}, kDataIn, 8, kKindsAll, 60);
  if (tagged) {
    c.cdb[10] = 0xA5;
    c.cdb[11] = value;
  }
  const int result = IssueCopied(c, reply, 8);
  // Unlike GetPasswordStatus, the outputs are written whatever the result was, so a caller must
  // check the return value before it relies on them.
  if (outA) *outA = reply[0];
  if (outB) *outB = reply[1];
  return result;
}

// Shares opcode 0D with the status queries; the 02 in byte 5 selects this operation. The size
// fills bytes 6 to 9, so it does not collide with the optional tag in bytes 10 and 11.
int CSCSICommander_QK27::ResizePartition(uint32_t size, uint8_t* outA, uint8_t* outB, uint8_t tagged, uint8_t value) {
  uint8_t reply[8] = {};
  Command c;
  fillBlock(c, {0x0D, 0x00, 0x00, 0x00, 0x00, 0x02}, kDataIn, 8, kKindsAll, 180);
  putLe(&c.cdb[6], 4, size);
  if (tagged) {
    c.cdb[10] = 0xA5;
    c.cdb[11] = value;
  }
  const int result = IssueCopied(c, reply, 8);
  if (result == 0) {
    if (outA) *outA = reply[0];
    if (outB) *outB = reply[1];
  }
  return result;
}

// --- Write protection and media ---

int CSCSICommander_QK27::SetLunWriteProtect(uint8_t lun, uint8_t on) {
  Command c;
  fillBlock(c, {0x06, 0x31, lun, on}, kNoData, 0);
  return Issue(c, nullptr);
}

// Differs from SetLunWriteProtect only by the 01 in byte 4. Both pass `on` through as given,
// without reducing it to 0 or 1.
int CSCSICommander_QK27::SetLunWriteProtectTemporarily(uint8_t lun, uint8_t on) {
  Command c;
  fillBlock(c, {0x06, 0x31, lun, on, 0x01}, kNoData, 0);
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::ClearLunWriteProtect(uint8_t lun) {
  Command c;
  fillBlock(c, {0x06, 0x3F, lun}, kNoData, 0);
  return Issue(c, nullptr);
}

// Sends the same bytes as SetLunWriteProtect does for LUN 0.
int CSCSICommander_QK27::SetWriteProtectW35(uint8_t on) {
  Command c;
  fillBlock(c, {0x06, 0x31, 0x00, on}, kNoData, 0);
  return Issue(c, nullptr);
}

// The argument is ignored; the command has no field for it.
int CSCSICommander_QK27::SignalMediaChange(uint8_t) {
  Command c;
  fillBlock(c, {0x06, 0x30}, kNoData, 0);
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::SetWriteProtectWP(uint8_t on) {
  Command c;
  fillBlock(c, {0x06, 0x30, static_cast<uint8_t>(on ? 0x01 : 0x00)}, kNoData, 0);
  // These two bytes tell the command apart from SignalMediaChange, which also starts with 06 30.
  // With `on` at 0 the rest of the block would not differ from it.
  c.cdb[8] = 0x57;
  c.cdb[9] = 0x50;
  return Issue(c, nullptr);
}

// --- The W35 family ---

int CSCSICommander_QK27::GetStatusW35(uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out3, uint8_t* out4,
                                      uint8_t* out5, uint8_t* out6, uint8_t* out7) {
  uint8_t reply[8] = {};
  Command c;
  fillBlock(c, {0x06, 0x07, 0x00}, kDataIn, 8, kKindsAll, 60);
  const int result = IssueCopied(c, reply, 8);
  // The outputs are touched only on success, and a null pointer skips its byte, so a caller can
  // ask for just the ones it needs.
  if (result == 0) {
    uint8_t* outs[8] = {out0, out1, out2, out3, out4, out5, out6, out7};
    for (int i = 0; i < 8; ++i)
      if (outs[i]) *outs[i] = reply[i];
  }
  return result;
}

// The field is 16 bytes wide, far less than the 512 of Login, so longer passwords are cut at 16.
// The last argument is ignored.
int CSCSICommander_QK27::LoginW35(const uint8_t* password, uint32_t length, uint8_t) {
  if (!password) return 1;
  uint8_t block[16] = {};
  putField(block, password, length, sizeof block);
  Command c;
  fillBlock(c, {0x06, 0x07, 0x01}, kDataOut, 16);
  const int result = Issue(c, block);
  keymaterial::Wipe(block, sizeof block);
  return result;
}

int CSCSICommander_QK27::DisablePasswordW35() {
  Command c;
  // Marked as data-in although nothing is transferred. Length 0 is what makes the null buffer
  // acceptable to the pass-through road; several W35 commands below do the same.
  fillBlock(c, {0x06, 0x07, 0x02}, kDataIn, 0, kKindsAll, 60);
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::SetPasswordW35(const uint8_t* first, uint32_t firstLength, const uint8_t* second,
                                        uint32_t secondLength) {
  uint8_t block[48] = {};
  // The two fields fill the block exactly: 16 bytes at offset 0 and 32 at offset 16 make 48.
  // Longer inputs are cut, so the first cannot run into the second.
  putField(block, first, firstLength, 16);
  putField(block + 16, second, secondLength, 32);
  Command c;
  fillBlock(c, {0x06, 0x07, 0x03}, kDataOut, 48, kKindsAll, 60);
  const int result = Issue(c, block);
  keymaterial::Wipe(block, sizeof block);
  return result;
}

int CSCSICommander_QK27::W35Command0704(uint64_t sectors) {
  Command c;
  fillBlock(c, {0x06, 0x07, 0x04}, kDataIn, 0, kKindsAll, 60);
  // Sends the upper half of the byte size, which is the size in whole units of 4 GiB, rounded
  // down. 16,777,216 sectors are 8 GiB, so bytes 3 and 4 become 00 02; anything below 4 GiB gives
  // 0.
  putBe(&c.cdb[3], 2, (sectors * 512) >> 32);
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::W35Command0705() {
  Command c;
  fillBlock(c, {0x06, 0x07, 0x05, 0x00}, kDataIn, 0, kKindsAll, 60);
  return Issue(c, nullptr);
}

// The 01 in byte 3 separates this from W35Command0705, which sends 00 there.
int CSCSICommander_QK27::W35Command070501() {
  Command c;
  fillBlock(c, {0x06, 0x07, 0x05, 0x01}, kDataIn, 0);
  return Issue(c, nullptr);
}

// The size argument is ignored, so `out` must hold 32 bytes. It is written after a failure too,
// and only the return value tells whether the content counts.
int CSCSICommander_QK27::ReadPasswordHintW35(uint8_t* out, uint32_t) {
  uint8_t reply[32] = {};
  Command c;
  fillBlock(c, {0x06, 0x07, 0x06}, kDataIn, 32, kKindsAll, 60);
  const int result = IssueCopied(c, reply, 32);
  if (out) std::memcpy(out, reply, sizeof reply);
  keymaterial::Wipe(reply, sizeof reply);
  return result;
}

int CSCSICommander_QK27::W35Command0708() {
  Command c;
  fillBlock(c, {0x06, 0x07, 0x08, 0x00}, kDataIn, 0, kKindsAll, 60);
  return Issue(c, nullptr);
}

// Byte 3 is the one difference from W35Command0708.
int CSCSICommander_QK27::W35Command070801() {
  Command c;
  fillBlock(c, {0x06, 0x07, 0x08, 0x01}, kDataIn, 0, kKindsAll, 60);
  return Issue(c, nullptr);
}

// Attach and detach are one command whose byte 3 is 01 or 00; no data goes with either.
int CSCSICommander_QK27::AttachMediaW35() {
  Command c;
  fillBlock(c, {0x06, 0xB3, 0x06, 0x01}, kDataOut, 0);
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::DetachMediaW35() {
  Command c;
  fillBlock(c, {0x06, 0xB3, 0x06, 0x00}, kDataOut, 0);
  return Issue(c, nullptr);
}

// --- Parameters ---

int CSCSICommander_QK27::SetLunParameterVL(uint8_t a, uint8_t b) {
  // Note the order in the CDB: `b` goes into byte 2 and `a` into byte 3, so a = 3, b = 1 is sent
  // as 06 01 01 03.
  if (a > 3 || b > 2) return 1;
  Command c;
  fillBlock(c, {0x06, 0x01, b, a}, kDataIn, 0, kKindsAll, 30);
  c.cdb[9] = 0x56;
  c.cdb[10] = 0x4C;
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::ReadLunParameterVL(uint8_t* out, uint32_t size) {
  if (!out || size < 3) return 1;
  Command c;
  // The 05 in byte 2 lies outside the 0 to 2 that SetLunParameterVL accepts, so a set cannot turn
  // into this read. The device is asked for 512 bytes, but only the first 3 are meant for `out`,
  // which is why a size of 3 is enough.
  fillBlock(c, {0x06, 0x01, 0x05}, kDataIn, 512);
  c.cdb[9] = 0x56;
  c.cdb[10] = 0x4C;
  return IssueCopied(c, out, 3);
}

// --- The second set ---

namespace {

// FF form when `form` is not 0, else the 06 form.
void fillForm(CSCSICommander_Base::Command& c, uint8_t form, std::initializer_list<uint8_t> ffForm,
              std::initializer_list<uint8_t> sixForm, uint8_t direction, uint32_t length, uint32_t timeout) {
  // From F2 A3 to F2 AA the second byte of the FF form is the last digit of the 06 form plus one:
  // A3 pairs with 04 and AA with 0B. A1 and A2 do not follow this, so both lists are always
  // written out.
  fillBlock(c, form ? ffForm : sixForm, direction, length, kKindsAll, timeout);
}

}  // namespace

// `k` decides how `pair` is used: nonzero sends it in bytes 5 and 6, while zero sends 01 in byte 3
// and changes the caller's pair instead.
int CSCSICommander_QK27::VendorF2A1(uint8_t form, uint32_t k, uint32_t m, uint8_t* pair) {
  if (!pair) return 1;
  Command c;
  fillForm(c, form, {0xFF, 0x03, 0x02}, {0x06, 0xF2, 0xA1}, kNoData, 0, 10);
  if (k == 0) c.cdb[3] = 1;
  if (m) c.cdb[4] = 0xA1;
  if (k) {
    c.cdb[5] = pair[0];
    c.cdb[6] = pair[1];
  } else {
    // Both sums wrap at 256: F0 10 becomes 13 85 when `m` is 0, and 13 29 otherwise. The change is
    // made before sending and stays even if the command fails, so a repeated call adds the amounts
    // again.
    pair[0] = static_cast<uint8_t>(pair[0] + 0x23);
    pair[1] = static_cast<uint8_t>(pair[1] + (m ? 25 : 0x75));
  }
  return Issue(c, nullptr);
}

// The reply holds all 512-byte parts first, then the leftover bytes, then all 16-byte parts; this
// interleaves them into groups of 528. A total of 2248 gives m = 4 and 136 bytes over: the 16-byte
// parts start at 2184, and the leftover runs from 2048 to 2183. `out` needs `total` bytes and must
// not overlap `reply`.
void CSCSICommander_QK27::RegroupF2A2(const uint8_t* reply, uint32_t total, uint8_t* out) {
  const uint32_t m = total / kF2A2Group;
  for (uint32_t j = 0; j < m; ++j) {
    std::memcpy(out + kF2A2Group * j, reply + 512 * j, 512);
    std::memcpy(out + kF2A2Group * j + 512, reply + total - 16 * (m - j), 16);
  }
  std::memcpy(out + kF2A2Group * m, reply + 512 * m, total % kF2A2Group);
}

int CSCSICommander_QK27::VendorF2A2(uint8_t form, uint8_t* out, uint8_t count) {
  if (!out) return 1;
  const uint32_t total = uint32_t(count) * kF2A2Unit;
  Command c;
  // The FF form transfers whole sectors, so 2248 bytes are rounded up to 2560. The regrouping
  // still works from `total` and so ignores the padding.
  const uint32_t length = form ? (total + 511) / 512 * 512 : total;
  fillForm(c, form, {0xFF, 0x01, 0xFF}, {0x06, 0xF2, 0xA2}, kDataIn, length, 3);
  if (!form && count == 1) c.cdb[3] = 1;
  c.cdb[6] = count;
  // With a count of 0 the vector still gets one byte, but Issue is given length 0 and a null
  // buffer, and nothing is copied afterwards.
  std::vector<uint8_t> reply(length ? length : 1, 0);
  const int result = Issue(c, length ? reply.data() : nullptr);
  if (result == 0) {
    // A single unit in the 06 form is copied as it arrives; every other case is regrouped.
    if (!form && count == 1)
      std::memcpy(out, reply.data(), total);
    else
      RegroupF2A2(reply.data(), total, out);
  }
  return result;
}

// 1 or 0: the flag bit of the reply; any failure gives 2, so that no failure reads as a set flag.
int CSCSICommander_QK27::VendorA0Flag(uint8_t form) {
  uint8_t reply[32] = {};
  Command c;
  fillForm(c, form, {0xFF, 0xA0, 0x00, 0x00}, {0x06, 0xA0}, kDataIn, 32, 10);
  if (IssueCopied(c, reply, 32) != 0) return 2;
  // The flag is bit 0 of byte 30 in the FF reply, but of byte 3 in the 06 reply.
  return (form ? reply[30] : reply[3]) & 0x01;
}

int CSCSICommander_QK27::VendorF2A3(uint8_t form, const uint8_t* nine) {
  if (!nine) return 1;
  Command c;
  fillForm(c, form, {0xFF, 0x04, 0x02}, {0x06, 0xF2, 0xA3}, kNoData, 0, 2);
  // The nine bytes fill CDB bytes 3 to 11 in both forms, so the caller must supply all nine.
  std::memcpy(&c.cdb[3], nine, 9);
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::VendorF2A4(uint8_t form) {
  Command c;
  // Byte 2 matters in the FF form: WriteHiddenSector also begins with FF 05, but has 01 there.
  fillForm(c, form, {0xFF, 0x05, 0x02}, {0x06, 0xF2, 0xA4}, kNoData, 0, 2);
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::VendorF2A5(uint8_t form, uint8_t b, const uint8_t* sixteen) {
  if (!sixteen) return 1;
  uint8_t data[16];
  // A local copy gives Issue the writable buffer it takes without casting away the caller's const.
  std::memcpy(data, sixteen, sizeof data);
  Command c;
  fillForm(c, form, {0xFF, 0x06, 0x02}, {0x06, 0xF2, 0xA5}, kDataOut, 16, 2);
  c.cdb[3] = b;
  return Issue(c, data);
}

int CSCSICommander_QK27::VendorF2A6(uint8_t form, uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillForm(c, form, {0xFF, 0x07, 0x02}, {0x06, 0xF2, 0xA6}, kDataIn, 16, 10);
  return IssueCopied(c, out, 16);
}

int CSCSICommander_QK27::VendorF2A7(uint8_t form, uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillForm(c, form, {0xFF, 0x08, 0x02}, {0x06, 0xF2, 0xA7}, kDataIn, 16, 10);
  return IssueCopied(c, out, 16);
}

int CSCSICommander_QK27::VendorF2A8(uint8_t form, const uint8_t* sixteen) {
  if (!sixteen) return 1;
  // The 16 bytes are sent at the start of a zero-filled sector, unlike VendorF2A5, which sends
  // just the 16.
  uint8_t data[512] = {};
  std::memcpy(data, sixteen, 16);
  Command c;
  fillForm(c, form, {0xFF, 0x09, 0x02}, {0x06, 0xF2, 0xA8}, kDataOut, 512, 10);
  return Issue(c, data);
}

int CSCSICommander_QK27::VendorF2A9(uint8_t form, uint8_t* out) {
  if (!out) return 1;
  Command c;
  fillForm(c, form, {0xFF, 0x0A, 0x02}, {0x06, 0xF2, 0xA9}, kDataIn, 8, 10);
  return IssueCopied(c, out, 8);
}

int CSCSICommander_QK27::VendorF2AA(uint8_t form, uint8_t b, uint8_t mode) {
  Command c;
  fillForm(c, form, {0xFF, 0x0B, 0x02}, {0x06, 0xF2, 0xAA}, kNoData, 0, 2);
  c.cdb[3] = b;
  // Mode 1 is sent as 2, and every other mode, 2 included, is sent as 0.
  c.cdb[4] = mode == 1 ? 2 : 0;
  return Issue(c, nullptr);
}

int CSCSICommander_QK27::Vendor31Block(uint8_t form, const uint8_t* sixteen, uint8_t x, uint8_t y) {
  if (!sixteen) return 1;
  uint8_t data[512] = {};
  std::memcpy(data, sixteen, 16);
  Command c;
  // The FF form needs an extra selector byte, so `x` and `y` move from bytes 2 and 3 to 3 and 4.
  // The 06 form starts like SetLunWriteProtect and differs from it by carrying 512 bytes of data.
  if (form)
    fillBlock(c, {0xFF, 0x0C, 0x02, x, y}, kDataOut, 512);
  else
    fillBlock(c, {0x06, 0x31, x, y}, kDataOut, 512);
  return Issue(c, data);
}

int CSCSICommander_QK27::VendorF200(uint8_t form) {
  Command c;
  // The 06 form stops after F2, with none of the A1 to AA codes in byte 2.
  fillForm(c, form, {0xFF, 0x0D, 0x02}, {0x06, 0xF2}, kNoData, 0, 2);
  return Issue(c, nullptr);
}
