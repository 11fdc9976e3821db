/*
 * Turns the pages and SCSI replies of a drive into sizes, protection flags and password hints, and
 * writes a few page fields back. Most routines fetch a page into a stack buffer through readPage
 * and decode fixed offsets from it, while others decode a page the caller already holds. Setters
 * change fields in a full INFO page and send the whole page back. Zero means success throughout,
 * but the meaning of a nonzero code differs from routine to routine.
 */
#include "features/ScsiFunction.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/InfoPages.h"
#include "security/KeyMaterial.h"

namespace {

using Page = uint8_t[page::kPageBytes];

// The buffer is cleared first, so bytes the command does not fill read as zero and not as old
// stack contents. A null name asks for the default page. The commander's code is returned as it
// is, and callers either pass it on or map it to their own.
int readPage(CSCSIFunction& f, const char* name, uint8_t* out) {
  std::memset(out, 0, page::kPageBytes);
  return f.session().commander.ReadInfoPage(name, out);
}

// The layout byte decides how wide the size is. Under 0xA5 it is a 16-bit word, extended by two
// upper bytes only when the 0xAA marker is present: a word of 0x0800 followed by 0x01, 0x00 gives
// 0x00010800. Under 0xB5 it is a plain 32-bit value. Other layouts return 3 and leave the output
// untouched.
int unitSizeOf(const uint8_t* rd, uint32_t* out) {
  if (rd[page::kRdLayout] == 0xA5) {
    uint32_t unit = page::le16(rd, page::kRdUnitSize);
    if (rd[page::kRdUnitHighMarker] == 0xAA)
      unit |= (uint32_t(rd[page::kRdUnitHighMarker + 1]) << 16) | (uint32_t(rd[page::kRdUnitHighMarker + 2]) << 24);
    *out = unit;
    return 0;
  }
  if (rd[page::kRdLayout] == 0xB5) {
    *out = page::le32(rd, page::kRdUnitSize32);
    return 0;
  }
  return 3;
}

// Stores the high byte first, the order page::be32 reads back: 0x00012000 becomes 00 01 20 00.
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

CSCSIFunction::CSCSIFunction(uint8_t letterOrNumber, HANDLE handle, uint8_t indexMode) {
  InitSessions();
  first_.SetTarget(letterOrNumber, handle, indexMode);
}

CSCSIFunction::CSCSIFunction(const char* path, int32_t length) {
  InitSessions();
  first_.SetPathTarget(path, length);
}

CSCSIFunction::CSCSIFunction(uint32_t diskNumber) {
  InitSessions();
  first_.SetDiskNumberTarget(diskNumber);
}

// The first argument is ignored and only the low byte of the opcode is sent. The command goes
// through first_ directly, and each failure comes back as 1.
int CSCSIFunction::SendRawCommand(uint8_t, uint32_t length, uint32_t opcode, const uint8_t* data) {
  if (!data) return 1;
  return first_.commander.SendRawCdb(length, static_cast<uint8_t>(opcode), data) == 0 ? 0 : 1;
}

// Accepts printable ASCII without the space: 0x20, 0x7F and bytes from 0x80 up give 4, while an
// empty password gives 2.
int CheckPasswordCharacters(const uint8_t* password, uint32_t length) {
  if (!password) return 1;
  if (length == 0) return 2;
  std::vector<uint8_t> copy(password, password + length);
  int result = 0;
  for (uint8_t b : copy) {
    if (b < 0x21 || b > 0x7E) {
      result = 4;
      // Leaves the loop and not the function, so that the copy is still wiped below.
      break;
    }
  }
  keymaterial::Wipe(copy.data(), static_cast<uint32_t>(copy.size()));
  return result;
}

int GetWriteProtectFromModeSense(CSCSIFunction& f, uint8_t* out, uint8_t) {
  uint8_t reply[8] = {};
  if (const int r = f.session().commander.ModeSense10(reply, sizeof reply, 0)) return r;
  // Byte 3 of the MODE SENSE(10) header is the device-specific parameter, whose top bit is write
  // protect on block devices: 0x90 gives 1.
  if (out) *out = (reply[3] >> 7) & 1;
  return 0;
}

int GetLunWriteProtect(CSCSIFunction& f, uint8_t* out, uint8_t lun) {
  Page rd;
  if (const int r = readPage(f, "RD", rd)) return r;
  const uint8_t flags = rd[page::kRdFlags];
  // LUNs 1 to 4 map to bits 4 to 7. With flags 0x20, LUN 2 gives 1 and LUN 1 gives 0; a number
  // outside that range gets the whole byte, 0x20.
  if (out) *out = lun >= 1 && lun <= 4 ? (flags >> (3 + lun)) & 1 : flags;
  return 0;
}

int GetPartitionFlag(CSCSIFunction& f, uint8_t* out) {
  Page rd;
  if (readPage(f, "RD", rd) != 0) return 1;
  if (out) *out = (rd[page::kRdFlags] >> 3) & 1;
  return 0;
}

// The copy is filled before the layout is judged, so on a return of 3 it still holds the page that
// was read. A return of 2 means the read failed.
int GetUnitSize(CSCSIFunction& f, uint32_t* out, uint8_t* copy, uint32_t copyLength) {
  if (copy && copyLength < page::kPageBytes) return 1;
  Page rd;
  if (readPage(f, "RD", rd) != 0) return 2;
  if (copy) std::memcpy(copy, rd, page::kPageBytes);
  uint32_t unit = 0;
  if (const int r = unitSizeOf(rd, &unit)) return r;
  if (out) *out = unit;
  return 0;
}

int GetUnitSizeFromPage(const uint8_t* rd, uint32_t length, uint32_t* out) {
  if (!rd || length > page::kPageBytes) return 1;
  // A short page is padded with zeros, so a page cut off before its layout byte is refused with 3.
  Page p = {};
  std::memcpy(p, rd, length);
  uint32_t unit = 0;
  if (const int r = unitSizeOf(p, &unit)) return r;
  if (out) *out = unit;
  return 0;
}

// A page passed in rdCopy must be a full kPageBytes long. It spares only the first RD read: the
// INFO page is still fetched from the drive, and so is the unit size under layout 0xA5.
int GetTotalCapacity(CSCSIFunction& f, uint32_t* out, const uint8_t* rdCopy) {
  Page rd;
  if (rdCopy)
    std::memcpy(rd, rdCopy, page::kPageBytes);
  else if (readPage(f, "RD", rd) != 0)
    return 1;
  const uint8_t layout = rd[page::kRdLayout];
  if (layout != 0xA5 && layout != 0xB5) return 2;
  uint32_t total = 0;
  if (layout == 0xB5) {
    total = page::le32(rd, page::kRdBlockCount) * page::le32(rd, page::kRdUnitSize32);
  } else {
    if (rd[page::kRdSignature] != 'S' || rd[page::kRdSignature + 1] != 'W' || rd[page::kRdVersion] != 2) return 3;
    const bool zones = rd[page::kRdZoneLayout] == 0xAD || rd[page::kRdZoneLayout] == 0xDD;
    const uint32_t count = rd[page::kRdZoneCount];
    // A zone table holds 16 zones: a larger count is a page this library cannot use.
    if (zones && count > page::kRdMaxZones) return 2;
    uint32_t unit = 0;
    if (GetUnitSize(f, &unit, nullptr, 0) != 0) return 1;
    if (!zones) {
      total = unit * page::le16(rd, page::kRdEntriesPerUnit) * count;
    } else {
      // The first two zones have offsets of their own; rdZone serves from index 2. Three zones of
      // 100, 200 and 50 with a unit of 2048 give 350 * 2048 = 716800.
      uint32_t sum = page::le16(rd, page::kRdZone0);
      if (count >= 2) sum += page::le16(rd, page::kRdZone1);
      for (uint32_t i = 2; i < count; ++i) sum += page::le16(rd, page::rdZone(i));
      total = sum * unit;
    }
  }
  Page info;
  if (readPage(f, "INFO", info) != 0) return 1;
  if (info[page::kFamily] != page::kW35Family && info[page::kExtraArea] == page::kExtraAreaMark) {
    uint8_t hidden[4] = {};
    if (f.session().commander.GetHiddenAreaSize(hidden) != 0) return 1;
    // Replaces the figure worked out above instead of adding to it. The two parts differ in byte
    // order: the page field is little-endian, the command's reply big-endian.
    total = page::le32(info, page::kExtraCapacity) + page::be32(hidden, 0);
  }
  if (out) *out = total;
  return 0;
}

int GetPublicSize(const uint8_t* info, uint32_t* out) {
  if (out) *out = page::be32(info, page::kFirstPartitionSize);
  return 0;
}

int GetPublicSizeFromPage(const uint8_t* info, uint32_t* out) {
  uint32_t size = page::be32(info, page::kFirstPartitionSize);
  if (info[page::kMode] == 14) size /= 2;
  if (out) *out = size;
  return 0;
}

// A page without the marker yields size 0 and still returns success.
int GetHiddenAreaSizeFromPage(const uint8_t* info, uint32_t* out) {
  const bool marked = info[page::kHiddenMarker] == 'O' && info[page::kHiddenMarker + 1] == 'V';
  if (out) *out = marked ? page::be32(info, page::kHiddenSize) : 0;
  return 0;
}

int ReadHiddenAreaSizeField(CSCSIFunction& f, uint32_t* out) {
  Page info;
  if (readPage(f, "INFO", info) != 0) return 1;
  return GetHiddenAreaSizeFromPage(info, out);
}

int SetHiddenAreaSize(CSCSIFunction& f, uint32_t size, const uint8_t* infoCopy) {
  Page info;
  if (infoCopy)
    std::memcpy(info, infoCopy, page::kPageBytes);
  else if (readPage(f, "INFO", info) != 0)
    return 1;
  // The marker has to be written with the size, because GetHiddenAreaSizeFromPage reports 0
  // without it. The whole page is sent, so the other fields of infoCopy are written back too.
  info[page::kHiddenMarker] = 'O';
  info[page::kHiddenMarker + 1] = 'V';
  putBe32(&info[page::kHiddenSize], size);
  return f.session().commander.WriteInfoPage(info) == 0 ? 0 : 2;
}

// One record for the whole process, shared by all CSCSIFunction objects; it describes the last
// drive whose hint was asked for.
HintPath& hintPath() {
  static HintPath path;
  return path;
}

// The path follows the INFO page of the drive asked now: once a W35 drive was asked, an older
// drive's hint must still come from its default page (it has no W35 hint command).
int GetPasswordHint(CSCSIFunction& f, uint8_t* hint, uint32_t length) {
  Page info;
  if (readPage(f, "INFO", info) != 0) return 1;
  const bool w35 = info[page::kFamily] == page::kW35Family;
  hintPath().older = w35 ? 0 : 1;
  hintPath().w35 = w35 ? 1 : 0;
  // Tested after the path is recorded, so a call without a buffer returns 1 but still updates
  // hintPath().
  if (!hint || length == 0) return 1;
  return w35 ? HintFromW35Command(f, hint, length) : HintFromDefaultPage(f, hint, length);
}

// The copies of the hint on the stack are wiped on the way out: only the caller's buffer keeps
// it. One function per road, so that each road's wipe is seen in the object code on its own.
int HintFromW35Command(CSCSIFunction& f, uint8_t* hint, uint32_t length) {
  uint8_t reply[32] = {};
  const int r = f.session().commander.ReadPasswordHintW35(reply, sizeof reply);
  // Copied whatever the command returned, so the caller must check the result before using the
  // hint. At most 32 bytes are written and no terminator is added.
  std::memcpy(hint, reply, length < sizeof reply ? length : sizeof reply);
  keymaterial::Wipe(reply, sizeof reply);
  return r;
}

int HintFromDefaultPage(CSCSIFunction& f, uint8_t* hint, uint32_t length) {
  Page defaults;
  const int r = readPage(f, nullptr, defaults);
  if (r == 0) std::memcpy(hint, defaults + page::kPasswordHint, length < 32 ? length : 32);
  keymaterial::Wipe(defaults, sizeof defaults);
  return r == 0 ? 0 : 2;
}

// Case is ignored and the first match wins: 'e' in the list D, E, F gives index 1. A letter not
// found returns 3, as a null list does.
int GetLunIndexOfLetter(uint8_t letter, uint32_t* out, const uint8_t* letters, uint32_t count) {
  if (!letters) return 3;
  const int wanted = std::toupper(letter);
  for (uint32_t i = 0; i < count; ++i) {
    if (std::toupper(letters[i]) == wanted) {
      if (out) *out = i;
      return 0;
    }
  }
  return 3;
}

int GetControllerFamilyWord(const uint8_t* info, uint32_t* out) {
  if (out) *out = page::le16(info, page::kW35AreaSize);
  return 0;
}

int GetRdPageValue64(CSCSIFunction& f, uint64_t* out, void*) {
  Page rd;
  if (readPage(f, "RD", rd) != 0) return 1;
  uint64_t v = 0;
  // Runs from the highest byte down because the field is little-endian: bytes 00 08 followed by
  // zeros give 2048.
  for (int i = 7; i >= 0; --i) v = (v << 8) | rd[page::kRdTotal + i];
  // A count of 512-byte sectors whose bytes a 64-bit size cannot hold is no drive's total (an
  // unwritten page reads all ones): every size taken from it would be as wrong.
  if (v > UINT64_MAX / 512) return 1;
  if (out) *out = v;
  return 0;
}

namespace {

// A logical block no LUN has: none at all, one that holds no whole 512-byte sectors, or one past
// 64 KiB (what a reply of all zeros or all ones says).
bool blockLengthNoLunHas(uint32_t block) {
  return block == 0 || block % 512 != 0 || block > 0x10000;
}

}  // namespace

int GetCapacityLastLba(CSCSIFunction& f, uint64_t* out, uint32_t* blockOut) {
  uint8_t reply[512] = {};
  if (f.session().commander.ReadCapacity16(reply) != 0) return 1;
  const uint32_t block = page::be32(reply, 8);
  if (blockLengthNoLunHas(block)) return 2;
  uint64_t v = 0;
  // Takes the low 40 bits of the last block's address, which is one less than the block count. The
  // byte comparison in CheckLastLbaWithinCapacity10 relies on that bound.
  for (int i = 3; i <= 7; ++i) v = (v << 8) | reply[i];
  if (out) *out = v;
  if (blockOut) *blockOut = block;
  return 0;
}

// Returns 2 when the long form claims more bytes than the short one. A last block of 999 at 4096
// bytes against 7999 at 512 is 4096000 on both sides, so it passes.
int CheckLastLbaWithinCapacity10(CSCSIFunction& f, uint64_t last, uint32_t block) {
  uint8_t reply[8] = {};
  if (f.session().commander.ReadCapacity10(reply) != 0) return 1;
  const uint64_t last10 = page::be32(reply, 0);
  const uint32_t block10 = page::be32(reply, 4);
  if (blockLengthNoLunHas(block10)) return 2;
  // All ones: the LUN has more blocks than the short form counts, and bounds nothing.
  if (last10 == 0xFFFFFFFFu) return 0;
  // Compared in bytes, so that two block lengths of one LUN cannot hide a larger size (a 40-bit
  // block count of at most 64 KiB each stays far within 64 bits).
  return (last + 1) * block > (last10 + 1) * block10 ? 2 : 0;
}

int SetWriteProtectSwitch(CSCSIFunction& f, uint8_t on) {
  return f.session().commander.SetWriteProtectWP(on);
}

int ReadFirstPartitionSize(CSCSIFunction& f, uint32_t* out) {
  Page p;
  if (const int r = readPage(f, nullptr, p)) return r;
  if (out) *out = page::be32(p, page::kFirstPartitionSize);
  return 0;
}

int ReadFirstPartitionSizeHalved(CSCSIFunction& f, uint32_t* out) {
  Page p;
  if (const int r = readPage(f, nullptr, p)) return r;
  const uint32_t size = page::be32(p, page::kFirstPartitionSize);
  if (out) *out = p[page::kMode] == 14 ? size / 2 : size;
  return 0;
}

// Unlike the halving variant above, it refuses modes other than 13 and 14 with 3 and leaves the
// output alone.
int ReadFirstPartitionSizeStrict(CSCSIFunction& f, uint32_t* out) {
  Page p;
  if (const int r = readPage(f, nullptr, p)) return r;
  const uint32_t size = page::be32(p, page::kFirstPartitionSize);
  if (p[page::kMode] != 13 && p[page::kMode] != 14) return 3;
  if (out) *out = p[page::kMode] == 14 ? size / 2 : size;
  return 0;
}

namespace {

// Hands over the four bytes in page order without converting them. With a null output it serves as
// a test for the tag.
int readTagged(CSCSIFunction& f, uint32_t tagAt, char second, uint32_t valueAt, uint8_t* out) {
  Page info;
  if (const int r = readPage(f, "INFO", info)) return r;
  if (info[tagAt] != 'C' || info[tagAt + 1] != second) return 3;
  if (out) std::memcpy(out, info + valueAt, 4);
  return 0;
}

// The format, signature and mode must all match before anything is changed; otherwise it returns 3
// and writes nothing.
int writeFirstPartition(CSCSIFunction& f, uint32_t size, uint8_t modeA, uint8_t modeB) {
  Page info;
  if (readPage(f, "INFO", info) != 0) return 1;
  if (info[page::kFormat] != 18 || std::memcmp(info + page::kSignature, kSignatureWord, sizeof kSignatureWord) != 0 ||
      (info[page::kMode] != modeA && info[page::kMode] != modeB))
    return 3;
  // Rounds up to a multiple of 2048: 2049 becomes 4096, while 2048 and 0 stay as they are.
  const uint64_t rounded = (uint64_t(size) + 2047) / 2048 * 2048;
  putBe32(&info[page::kFirstPartitionSize], static_cast<uint32_t>(rounded));
  return f.session().commander.WriteInfoPage(info) == 0 ? 0 : 2;
}

}  // namespace

int ReadTaggedSizeC0(CSCSIFunction& f, uint8_t* out) {
  return readTagged(f, page::kCdromMarker, '0', page::kCdromSize, out);
}

int ReadTaggedSizeC1(CSCSIFunction& f, uint8_t* out) {
  return readTagged(f, page::kFamily, '1', page::kSecondSize, out);
}

int WriteFirstPartitionSize1321(CSCSIFunction& f, uint32_t size) {
  return writeFirstPartition(f, size, 13, 21);
}

int WriteFirstPartitionSize78(CSCSIFunction& f, uint32_t size) {
  return writeFirstPartition(f, size, 7, 8);
}
