/*
 * Runs the maintenance commands of the W62 drives and turns their replies into records for the
 * caller: logs, block mapping, security state, identity flag, ISP jump and block transfers. The
 * log 26 and sector reads open the drive through openOnly and turn thrown ints into results
 * themselves; the other entry points run a lambda in W62RunFlow, which supplies the adapter and
 * the short-form flag. The directory, log 10 and log 32 take two steps: a query gives the size,
 * which is checked before it decides the allocation, and the read then fills that many bytes for
 * decoding.
 */
#include "features/W62Maintenance.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/LibraryState.h"
#include "api/UdvResult.h"
#include "device/DeviceSession.h"
#include "features/ScsiFunction.h"
#include "features/W62Device.h"
#include "transport/NvmeTunnel.h"

namespace w62detail {

// The volume lock of the ISP jump and the drive-log dump: a volume that cannot be opened is 50
// (the lock raises it); a lock that fails is only printed.
VolumeLock::~VolumeLock() {
  // The handle has to hold INVALID_HANDLE_VALUE until take() fills it, or this would unlock
  // something never locked.
  if (handle != INVALID_HANDLE_VALUE) UnlockVolume(handle);
}

int VolumeLock::take(CSCSIFunction& f, const DeviceRecord& record) {
  int r;
  try {
    // Failures to open arrive as thrown ints. Only kVolumeOpenFailed is translated; another number
    // goes back to the caller as it was raised.
    r = LockAndDismountVolume(record.lunLetters[0], &handle);
  } catch (int raised) {
    return raised == CDeviceSession::kVolumeOpenFailed ? static_cast<int>(UDV_ERR_VOLUME_BUSY) : raised;
  }
  std::printf("Lock Volune %d\n", r);
  // The session moves to the locking handle only after a lock that succeeded, since Windows gives
  // access to a locked volume through that handle alone. A session on a HID path keeps its target.
  if (r == 0 && f.session().GetTargetKind() != kTargetHidPath) f.session().SetTarget(0, handle, 0);
  return 0;
}

}  // namespace w62detail

namespace {

using w62detail::VolumeLock;

constexpr uint32_t kSystemBytes = 4096;
constexpr uint32_t kIdentityBytes = 8192;
constexpr uint32_t kP19Bytes = 4096;
constexpr uint32_t kFlashIdBytes = 512;

// System page fields.
constexpr uint32_t kCeCount = 0;
// Offsets into the system page. The die and CE counts pick the mapping layout, and the two
// security bytes decide whether the 0x19 page is read at all.
constexpr uint32_t kDiesPerCe = 14;
constexpr uint32_t kSecurityLevel = 377;
constexpr uint32_t kProtectState = 378;
// The 0x19 page's security state, below this.
constexpr uint32_t kSecurityState = 1024;
// Serves twice: as the first value refused from the 0x19 page, and as the answer when both
// security bytes of the system page are 0. A 12 can therefore only mean the second case.
constexpr uint8_t kSecurityStateLimit = 12;
// Identity page flag byte and its set value.
constexpr uint32_t kIdentityFlag = 5285;
constexpr uint8_t kIdentityFlagSet = 0x33;
// Flash-id byte 5 of a drive with the 0x26 log.
constexpr uint8_t kLog26Marker = 0xE6;

// Each id must stay with its read, since the size it reports sets the length of that read: the
// directory goes with Read88, log 10 with Read8110 and log 32 with Read8132.
constexpr uint16_t kLogDirectoryId = 0x0288;
constexpr uint16_t kLog10Id = 0x1081;
constexpr uint16_t kLog32Id = 0x3281;

// These logs have a fixed length and are read without a size query.
constexpr uint32_t kLog26Bytes = 30720;
constexpr uint32_t kLog27Bytes = 8192;
constexpr uint32_t kLog11Bytes = 33792;
constexpr uint32_t kOffsetTableBytes = 1024;
// (33792 - 1024) / 4 = 8192 words follow the offset table. The mapping dump limits its word index
// to this, so its last read ends at the end of the reply.
constexpr uint32_t kLog11Words = (kLog11Bytes - kOffsetTableBytes) / 4;

constexpr uint32_t kChunkBytes = 65536;
// The upper bound of one sector read, 1024 * 512 = 524288 bytes; the adapter's own limit may lower
// it.
constexpr uint32_t kSectorChunk = 1024;
constexpr uint32_t kSector = 512;

// The three bridges' INQUIRY header words (bytes 0-3, little-endian).
constexpr uint32_t kHeaderWords[] = {0x02068000, 0x12060000, 0x02008000};
constexpr uint32_t kChunkedCopyBridge = 0x02008000;

// Typed int so that it can stand beside `return 0` in a lambda whose return type is deduced. The
// lambdas cast the raw error constants for the same reason.
constexpr int kFailed = UDV_ERR_COMMAND_FAILED;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(CNvmeAdapter::ReadLittleEndian(p, 0, 4));
}
uint32_t le16(const uint8_t* p) {
  return static_cast<uint32_t>(CNvmeAdapter::ReadLittleEndian(p, 0, 2));
}

// On 0 the page holds 4096 bytes, so callers may index it at any field offset without a further
// check.
int readSystem(uint8_t drive, CNvmeAdapter& a, uint8_t sf, std::vector<uint8_t>& page) {
  page.assign(kSystemBytes, 0);
  return a.Read80(drive, page.data(), kSystemBytes, sf) == 0 ? 0 : kFailed;
}

// The largest log of these drives, in 512-byte units: the 32640 four-byte entries of a full log
// table fill 255 of them.
constexpr uint32_t kLargestLogUnits = 255;
static_assert(kLargestLogUnits * 512 == kW62LogEntries * 4, "a full table of four-byte entries");

// The size a 0xE1 query reports, in bytes: 21 when the query fails or the size is more than any
// of these logs holds (the size decides an allocation).
int logSize(uint8_t drive, CNvmeAdapter& a, uint8_t sf, uint16_t logId, uint32_t& size) {
  uint8_t reply[512] = {};
  if (a.ReadE1(drive, logId, reply, sf) != 0) return kFailed;
  const uint32_t units = le32(reply);
  // Tested before the multiplication, which therefore cannot overflow: 255 units give 130560 bytes
  // at most. A size of 0 passes and is handled by readLog.
  if (units > kLargestLogUnits) return kFailed;
  size = units * 512;
  return 0;
}

using LogRead = int (CNvmeAdapter::*)(uint8_t, uint8_t*, uint32_t, uint8_t);

// Reads a log of `size` bytes into `data` (its first 8 bytes all ones first). A size of 0 reads
// nothing: the allocation would be shorter than those 8 bytes.
int readLog(uint8_t drive, CNvmeAdapter& a, uint8_t sf, LogRead read, uint32_t size, std::vector<uint8_t>& data) {
  data.assign(size, 0);
  if (size == 0) return 0;
  std::memset(data.data(), 0xFF, size < 8 ? size : 8);
  // The member pointer selects the command, so the fill and the error mapping are the same for
  // each log.
  return (a.*read)(drive, data.data(), size, sf) == 0 ? 0 : kFailed;
}

// Opens the drive as the W62 bodies without the tunnel key do: the drive check, the opening
// and the session aimed at the drive argument.
int openOnly(uint8_t drive, CSCSIFunction& f, DeviceRecord** record) {
  // An int thrown during the opening passes through here, which is why both callers wrap the call
  // in a try block.
  if (!sdk::state().indexMode && !sdk::IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  uint8_t d = drive;
  if (const int r = OpenDeviceW62(d, f, record)) return r;
  if (f.session().GetTargetKind() != kTargetHidPath) f.session().SetTarget(drive, nullptr, sdk::state().indexMode);
  return 0;
}

}  // namespace

int W62_JumpISP(uint8_t drive, uint32_t mode) {
  if (static_cast<int32_t>(mode) > 5) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction& f, DeviceRecord& record, CNvmeAdapter& a, uint8_t sf) {
    // Lives to the end of the body, so the jump is sent under the lock and the volume is released
    // after it, also when the command fails.
    VolumeLock lock;
    if (const int r = lock.take(f, record)) return r;
    const int r = a.SendNoData02(drive, mode, sf);
    std::printf("W62_JumpISP %d\n", r);
    // A jump the controller never answered may have been refused as well as taken: it is no
    // success the caller can build on.
    return r == 0 ? 0 : kFailed;
  });
}

int W62_ReadCounters(uint8_t drive, uint64_t offset, uint64_t* out) {
  // `out` needs room for three values. It is written only after the read has succeeded.
  if (offset > 0xFFFFFFFFull || !out) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    uint8_t reply[16] = {};
    // The offset is given in bytes and sent in units of 8: 4096 becomes 512, and so does 4100,
    // because the remainder is dropped.
    if (a.Read82(drive, static_cast<uint32_t>(offset / 8), reply, sizeof reply, sf) != 0) return kFailed;
    out[0] = le32(reply);
    out[1] = le32(reply + 4);
    out[2] = reply[8];
    return 0;
  });
}

int W62_ReadLogDirectory(uint8_t drive, W62LogDirectoryEntry* table) {
  if (!table) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    uint32_t size = 0;
    if (const int r = logSize(drive, a, sf, kLogDirectoryId, size)) return r;
    std::vector<uint8_t> data;
    if (const int r = readLog(drive, a, sf, &CNvmeAdapter::Read88, size, data)) return r;
    // Done after the read, so a failed one leaves the caller's table as it was. Entries beyond the
    // end of the log stay all ones, and an empty log leaves the whole table so.
    std::memset(table, 0xFF, sizeof(W62LogDirectoryEntry) * kW62LogEntries);
    // Only whole four-byte entries are decoded, and never more than the table holds.
    for (uint32_t at = 0; at + 4 <= size && at / 4 < kW62LogEntries; at += 4) {
      const uint8_t* g = &data[at];
      W62LogDirectoryEntry& e = table[at / 4];
      // The bytes 34 12 05 21 (hexadecimal) give 2, 0x1234, 5 and 0x21: word 0 is bits 4-5 of the
      // last byte, which word 3 also carries whole.
      e.word[0] = (g[3] >> 4) & 3;
      e.word[1] = g[0] | (uint32_t(g[1]) << 8);
      e.word[2] = g[2];
      e.word[3] = g[3];
      // The end marker is tested after decoding, so it appears in the table as 3, 0xFFFF, 0xFF and
      // 0xFF, not as the plain fill of the entries after it.
      if (le32(g) == 0xFFFFFFFF) break;
    }
    return 0;
  });
}

// The record goes out as the caller built it; W62_SendParameterBlock, by contrast, sets fixed
// fields itself.
int W62_SendCommand40(uint8_t drive, const uint8_t* record, uint32_t length, uint8_t* data) {
  if (!record) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    return a.Send40(drive, record, length, data, sf) == 0 ? 0 : kFailed;
  });
}

int W62_SendParameterBlock(uint8_t drive, uint8_t* r, uint32_t length, uint8_t* buffer) {
  if (!r) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> system;
    // This read must succeed before the block is touched, so a failure here leaves the caller's
    // bytes unchanged.
    if (const int e = readSystem(drive, a, sf, system)) return e;
    // The fixed fields are written into the caller's own block, which must reach byte 211 at
    // least. Bytes 168-171, 196-203 and 206, where the drive-log dump puts length, page, block and
    // CE, stay as the caller set them.
    r[128] = 0xD2;
    r[172] = r[173] = 0;
    r[174] = 1;
    r[179] = 0xC0;
    r[180] = 2;
    r[181] = r[182] = 0;
    // The mode is fixed at 12 here, while the drive-log dump takes it from the system page. Bytes
    // 208-211 hold the same number shifted right by 4, which is 0.
    r[183] = 12;
    std::memset(&r[184], 0, 12);  // 184-191 and 192-195
    r[204] = 0;
    std::memset(&r[208], 0, 4);  // 12 >> 4
    return a.SendC0(drive, r, length, buffer, sf, INVALID_HANDLE_VALUE) == 0 ? 0 : kFailed;
  });
}

namespace {

// The common body of logs 10 and 32; `step` is the length of one entry in the log. The size goes
// to the caller in bytes, not entries, and as soon as the query succeeds, so it is set even if the
// read then fails. The table is touched only after the read.
template <typename Entry, typename Decode>
int readEntryLog(uint8_t drive, Entry* table, uint32_t* sizeOut, uint16_t logId, LogRead read, uint32_t step,
                 Decode&& decode) {
  if (!table || !sizeOut) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    uint32_t size = 0;
    if (const int r = logSize(drive, a, sf, logId, size)) return r;
    *sizeOut = size;
    std::vector<uint8_t> data;
    if (const int r = readLog(drive, a, sf, read, size, data)) return r;
    std::memset(table, 0xFF, sizeof(Entry) * kW62LogEntries);
    // Entry n is decoded only when all its bytes lie inside the log: 512 bytes give 512 entries at
    // step 1 and 128 at step 4. The table's length is the second limit, so a one-byte log of
    // 130560 bytes stops at 32640 entries.
    for (uint32_t n = 0; uint64_t(n + 1) * step <= size && n < kW62LogEntries; ++n) decode(&data[n * step], table[n]);
    return 0;
  });
}

}  // namespace

// One byte makes one entry. 0xA3 gives 3 from the low four bits, then 1, 0 and 1 from bits 5, 6
// and 7; bit 4 is not reported.
int W62_ReadLog10(uint8_t drive, W62Log10Entry* table, uint32_t* size) {
  return readEntryLog(drive, table, size, kLog10Id, &CNvmeAdapter::Read8110, 1, [](const uint8_t* b, W62Log10Entry& e) {
    e.word[0] = b[0] & 0x0F;
    e.word[1] = (b[0] >> 5) & 1;
    e.word[2] = (b[0] >> 6) & 1;
    e.word[3] = (b[0] >> 7) & 1;
  });
}

// Four bytes make one entry. A first byte of 5 gives 1, 0, 1, 0 and the last byte becomes word 4;
// the two bytes between are not reported.
int W62_ReadLog32(uint8_t drive, W62Log32Entry* table, uint32_t* size) {
  return readEntryLog(drive, table, size, kLog32Id, &CNvmeAdapter::Read8132, 4, [](const uint8_t* g, W62Log32Entry& e) {
    for (int bit = 0; bit < 4; ++bit) e.word[bit] = (g[0] >> bit) & 1;
    e.word[4] = g[3];
  });
}

int W62_ReadLog26(uint8_t drive, uint8_t* area, W62Log26Record* records) {
  if (!area || !records) return UDV_ERR_INVALID_PARAMETER;
  try {
    CSCSIFunction f;
    DeviceRecord* record = nullptr;
    if (const int r = openOnly(drive, f, &record)) return r;
    uint8_t flashIds[kFlashIdBytes] = {};
    // The flash-id table is asked first: a drive without the marker is answered as not supported
    // before this function sends the key or the log command.
    if (W62_ReadTable90(drive, flashIds) != 0) return kFailed;
    if (flashIds[5] != kLog26Marker) return UDV_ERR_NOT_SUPPORTED;
    CNvmeAdapter a;
    const uint8_t sf = record->bridge;
    if (a.SendKey(drive, sf) != 0) return kFailed;
    std::vector<uint8_t> log(kLog26Bytes, 0xFF);
    if (a.Read8126(drive, log.data(), kLog26Bytes, sf) != 0) return kFailed;
    uint32_t count = 0;
    // The two-byte words from 258 on are ascending offsets, and the first one followed by a
    // smaller one is the number of data words. For 0, 40, 90, 0 the area receives 0, 40 and 90,
    // and the count is 90. Equal neighbours do not end the list. If no word drops, the count stays
    // 0 and no record is written.
    for (uint32_t k = 0, o = 258; o < 516; ++k, o += 2) {
      const uint32_t lower = le16(&log[o]), upper = le16(&log[o + 2]);
      std::memcpy(&area[512 + 4 * k], &lower, 4);
      if (upper < lower) {
        count = lower;
        break;
      }
    }
    // The words that the log's bytes hold, and the caller's areas are sized for.
    if (count > kW62Log26Words) count = kW62Log26Words;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t w = le32(&log[516 + 4 * i]);
      // The area keeps each word in an eight-byte slot, so it is widened first and the upper half
      // is 0.
      const uint64_t wide = w;
      std::memcpy(&area[1024 + 8 * i], &wide, 8);
      W62Log26Record& e = records[i];
      // 0x85321234 splits into 0x1234 from the low 13 bits, then 2, 3 and 5, with `last` 1 from
      // the top bit. Bits 13-15 and 29-30 are left out of the record but remain in the area's
      // copy.
      e.word[0] = w & 0x1FFF;
      e.word[1] = (w >> 16) & 0x0F;
      e.word[2] = (w >> 20) & 0x0F;
      e.word[3] = (w >> 24) & 0x1F;
      e.last = static_cast<uint8_t>(w >> 31);
    }
    return 0;
  } catch (int raised) {
    return raised;
  }
}

namespace {

// `layout` tells putMapping where the bit fields of a word lie; `divisor` reduces a block value to
// the third member of a virtual block.
struct Layout {
  uint32_t layout;
  uint32_t divisor;
};

// The layout and divisor of a die and CE combination; a divisor of 0 for one outside the table.
Layout mappingLayout(uint32_t dies, uint32_t ces) {
  // Four dies match with any CE count, while one or two dies need the exact pair: 2 dies with 8
  // CEs fall through to a divisor of 0, which the caller refuses before it divides.
  if (dies == 1 && ces == 8) return {1, 1};
  if (dies == 1 && ces == 16) return {2, 1};
  if (dies == 2 && ces == 16) return {4, 2};
  if (dies == 4) return {8, 4};
  return {0, 0};
}

// Writes 44 bytes at e: k, v and the low 12 bits as eight bytes each, then the next 12 bits and
// four fields as four bytes each. memcpy is used because e need not be aligned for these types.
void putMapping(uint8_t* e, uint64_t k, uint64_t v, uint32_t w, uint32_t layout) {
  const uint64_t low = w & 0xFFF;
  const uint32_t next = (w >> 12) & 0xFFF;
  // A field that the layout does not define stays 0. In layout 2, a word whose top byte is 0x19
  // gives 2 from bits 26-27, 1 from bits 24-25 and 1 from bits 28-29.
  uint32_t fields[4] = {};
  if (layout == 1) fields[0] = (w >> 25) & 3, fields[1] = (w >> 24) & 1, fields[2] = (w >> 27) & 3;
  if (layout == 2 || layout == 4) fields[0] = (w >> 26) & 3, fields[1] = (w >> 24) & 3, fields[2] = (w >> 28) & 3;
  if (layout == 4) fields[3] = (w >> 30) & 1;
  std::memcpy(e, &k, 8);
  std::memcpy(e + 8, &v, 8);
  std::memcpy(e + 16, &low, 8);
  std::memcpy(e + 24, &next, 4);
  std::memcpy(e + 28, fields, 16);
}

}  // namespace

int W62_DumpL2PBVBMapping(uint8_t drive, uint8_t* mapping, W62VirtualBlock* virtualBlocks) {
  if (!mapping || !virtualBlocks) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> system;
    if (const int r = readSystem(drive, a, sf, system)) return r;
    const Layout l = mappingLayout(system[kDiesPerCe], system[kCeCount]);
    // Must come before the loop below, which divides by it.
    if (l.divisor == 0) return kFailed;
    // 8192 bytes hold 4096 two-byte values, so kW62VirtualBlocks must not exceed 4096.
    std::vector<uint8_t> values(kLog27Bytes, 0xFF);
    if (a.Read8127(drive, values.data(), kLog27Bytes, sf) != 0) return kFailed;
    for (uint32_t k = 0; k < kW62VirtualBlocks; ++k) {
      // Only the low 12 bits count: 0xF010 gives 16, and with a divisor of 4 the third member is
      // 4.
      const uint32_t v = le16(&values[2 * k]) & 0xFFF;
      virtualBlocks[k] = {k, v, v / l.divisor};
    }
    std::vector<uint8_t> reply(kLog11Bytes, 0xFF);
    if (a.Read8111(drive, reply.data(), kLog11Bytes, sf) != 0) return kFailed;
    std::vector<uint32_t> offsets;
    for (uint32_t at = 0; at < kOffsetTableBytes; at += 2) {
      const uint32_t t = le16(&reply[at]);
      // A 0 in first place is a real offset; a later one ends the list. The words 0, 3, 5, 0 leave
      // the offsets 0, 3 and 5.
      if (t == 0 && at != 0) break;
      offsets.push_back(t);
    }
    // Word ranges between ascending offsets, inside the reply; t(n) counts as 0.
    std::vector<uint32_t> words;
    for (size_t j = 0; j < offsets.size(); ++j) {
      const uint32_t from = offsets[j];
      // The last offset only closes the range before it, as its own end is 0 and the loop does not
      // run. The offsets 0, 3 and 5 collect words 0-2 and then 3-4. A pair that descends adds
      // nothing either.
      uint32_t to = j + 1 < offsets.size() ? offsets[j + 1] : 0;
      if (to > kLog11Words) to = kLog11Words;
      for (uint32_t i = from; i < to; ++i) words.push_back(le32(&reply[kOffsetTableBytes + 4 * i]));
    }
    uint32_t count = 0;
    // Entries come out in the order of the virtual blocks, and within one block in the order of
    // the reply. A word is written once for each virtual block with its value, so there can be
    // more entries than words.
    for (uint32_t k = 0; k < kW62VirtualBlocks; ++k) {
      const uint64_t v = virtualBlocks[k].value;
      for (const uint32_t w : words) {
        if ((w & 0xFFF) != v) continue;
        // The caller's area is full: the call fails, but the entries already written stay. After a
        // success, the slots beyond the last entry keep what the caller had there.
        if (count == kW62MappingEntries) return kFailed;
        putMapping(&mapping[uint64_t(count) * kW62MappingEntryBytes], k, v, w, l.layout);
        ++count;
        if (l.layout == 2) {
          // The first number is the other two joined: for a top byte of 0x19 it is 9, made of CE 2
          // and CH 1.
          std::printf("L2PBVBMapping GCE %x\n", (w >> 24) & 0x0F);
          std::printf("L2PBVBMapping CE %x\n", (w >> 26) & 3);
          std::printf("L2PBVBMapping CH %x\n", (w >> 24) & 3);
        }
      }
    }
    return 0;
  });
}

int W62_ReadSecurityState(uint8_t drive, uint32_t* out) {
  if (!out) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> system;
    if (const int r = readSystem(drive, a, sf, system)) return r;
    // With both bytes 0 the answer is given without reading the 0x19 page.
    if (system[kSecurityLevel] == 0 && system[kProtectState] == 0) {
      *out = kSecurityStateLimit;
      return 0;
    }
    std::vector<uint8_t> p19(kP19Bytes, 0);
    if (a.Read19(drive, p19.data(), kP19Bytes, sf) != 0) return kFailed;
    // Only 0-11 is passed on; a larger byte would be confused with the answer given above.
    if (p19[kSecurityState] >= kSecurityStateLimit) return kFailed;
    *out = p19[kSecurityState];
    return 0;
  });
}

int W62_Inquiry(uint8_t drive, uint32_t* out) {
  if (!out) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter&, uint8_t) {
    // A separate commander is aimed at the drive argument here; the flow's adapter is not used.
    CSCSICommander c;
    c.SetTarget(drive, nullptr, sdk::state().indexMode);
    uint8_t inquiry[256] = {};
    c.Inquiry(inquiry);
    // The header bytes 00 80 06 02 make 0x02068000. A buffer the command left untouched reads as
    // 0, which matches no known word and ends as a failure.
    const uint32_t word = le32(inquiry);
    for (const uint32_t known : kHeaderWords) {
      if (word != known) continue;
      *out = word;
      return 0;
    }
    return kFailed;
  });
}

int W62_SendC7(uint8_t drive) {
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    return a.SendC7(drive, sf) == 0 ? 0 : kFailed;
  });
}

int W62_Send03(uint8_t drive) {
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    return a.Send03(drive, sf) == 0 ? 0 : kFailed;
  });
}

int W62_ReadSystemTable(uint8_t drive, uint32_t* out) {
  if (!out) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> table(kSystemBytes, 0);
    std::memset(table.data(), 0xFF, 8);
    if (a.Read8190(drive, table.data(), kSystemBytes, sf) != 0) return kFailed;
    // Byte 19 is the top byte of the fifth four-byte word, so its bits 0-2 are printed as b24 to
    // b26 of that word.
    const uint8_t b = table[19];
    std::printf("W62_systemTableBuf[B4*4+3]: %d\n", b);
    std::printf("W62_systemTableBuf[b24]: %d\n", b & 1);
    std::printf("W62_systemTableBuf[b25]: %d\n", (b >> 1) & 1);
    std::printf("W62_systemTableBuf[b26]: %d\n", (b >> 2) & 1);
    // Only three patterns are accepted: no bit, bit 0 alone, and bits 0 and 1 together, reported
    // as 0, 1 and 2. Any other value fails, such as 2 or 5, and `out` keeps its old content.
    switch (b) {
      case 0:
        *out = 0;
        return 0;
      case 1:
        *out = 1;
        return 0;
      case 3:
        *out = 2;
        return 0;
      default:
        return kFailed;
    }
  });
}

// Gives the flag byte as it stands, without comparing it: a flag set by W62_WriteIdentity comes
// back as 0x33, not as 1.
int W62_ReadIdentity(uint8_t drive, uint32_t* out) {
  if (!out) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> page(kIdentityBytes, 0);
    if (a.ReadB1(drive, page.data(), kIdentityBytes, sf) != 0) return kFailed;
    *out = page[kIdentityFlag];
    return 0;
  });
}

int W62_WriteIdentity(uint8_t drive, uint8_t flag) {
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> page(kIdentityBytes, 0);
    // The write replaces the whole page, so the current one is read first and a single byte is
    // changed; if this read fails, nothing is written.
    if (a.ReadB1(drive, page.data(), kIdentityBytes, sf) != 0) return kFailed;
    // Any flag other than 0 stores the same set value.
    const uint8_t want = flag ? kIdentityFlagSet : 0;
    page[kIdentityFlag] = want;
    if (a.Write32(drive, page.data(), kIdentityBytes, sf) == 0) return 0;
    // A write whose completion was lost may have reached the flash: the page read back tells.
    std::vector<uint8_t> now(kIdentityBytes, 0);
    // The whole page is compared, not just the flag, so a page that was only partly written does
    // not pass for a success.
    if (a.ReadB1(drive, now.data(), kIdentityBytes, sf) == 0 && now == page) return 0;
    return static_cast<int>(UDV_ERR_SET_STRING);
  });
}

int W62_CommandA0(uint8_t drive, uint8_t* out, uint64_t offset) {
  if (!out) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction&, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    std::vector<uint8_t> reply(4096, 0);
    if (a.ReadA0(drive, reply.data(), 4096, static_cast<uint32_t>(offset), sf) != 0) return kFailed;
    // A full 4096-byte reply is read, but the caller receives, and needs room for, only its first
    // 8 bytes.
    std::memcpy(out, reply.data(), 8);
    return 0;
  });
}

int W62_ChunkedCopy(uint8_t drive, uint32_t total, const uint8_t* source) {
  // A null source is accepted with a total of 0: the bridge is still checked, then no chunk is
  // sent.
  if (!source && total) return UDV_ERR_INVALID_PARAMETER;
  return W62RunFlow(drive, [&](CSCSIFunction& f, DeviceRecord&, CNvmeAdapter& a, uint8_t sf) {
    uint8_t inquiry[256] = {};
    f.session().commander.Inquiry(inquiry);
    // Only one of the known bridges takes this transfer; with another header word nothing is sent.
    if (le32(inquiry) != kChunkedCopyBridge) return static_cast<int>(UDV_ERR_TIMEOUT);
    // One buffer for every chunk: a short last chunk keeps the previous chunk's bytes after it,
    // and every chunk goes out whole; the drive takes the total from the argument.
    std::vector<uint8_t> chunk(kChunkBytes, 0);
    // Rounds up: 65537 bytes make 2 chunks and 0 bytes make none.
    const size_t chunks = (size_t(total) + kChunkBytes - 1) / kChunkBytes;
    for (size_t i = 0; i < chunks; ++i) {
      const size_t offset = i * kChunkBytes;
      // For a total of 150000 the sizes are 65536, 65536 and 18928, so the copy never reads past
      // the end of the source.
      const size_t size = total - offset < kChunkBytes ? total - offset : kChunkBytes;
      std::memcpy(chunk.data(), source + offset, size);
      std::printf("Chunk %zu copied, size: %zu\n", i, size);
      // The first failed chunk ends the transfer; the ones before it have already been sent.
      if (a.Write12(drive, offset, chunk.data(), kChunkBytes, total, sf) != 0) return kFailed;
    }
    return 0;
  });
}

namespace {

// What a bulk-only USB adapter moves in one command: the size an adapter that does not answer
// is taken to have.
constexpr uint32_t kUnansweredAdapterSectors = 128;

// The sectors one command may move through the drive's adapter (its maximum transfer, as the
// system reports it), at most `most`.
uint32_t adapterSectors(uint8_t drive, uint32_t most) {
  char name[32];
  // In index mode the argument is a physical drive number, otherwise a drive letter.
  if (sdk::state().indexMode)
    std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%d", drive);
  else
    std::snprintf(name, sizeof name, "\\\\.\\%1c:", drive);
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  uint32_t sectors = 0;
  if (h != INVALID_HANDLE_VALUE) {
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ADAPTER_DESCRIPTOR adapter = {};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter, sizeof adapter,
                                    &returned, nullptr);
    CloseHandle(h);
    // A reply that stops before the field did not answer.
    if (ok && returned >= offsetof(STORAGE_ADAPTER_DESCRIPTOR, MaximumTransferLength) + sizeof(DWORD))
      sectors = adapter.MaximumTransferLength / kSector;
  }
  // Covers an adapter that could not be opened or asked, and one that reports less than a sector.
  // A result of 0 would keep the caller's read loop from ever advancing.
  if (sectors == 0) sectors = kUnansweredAdapterSectors;
  return sectors < most ? sectors : most;
}

}  // namespace

int W62_ReadSectorTargetPartition(uint8_t drive, uint32_t lba, uint32_t count, uint8_t* buffer) {
  // A null buffer is accepted when there is nothing to read.
  if (!buffer && count) return UDV_ERR_INVALID_PARAMETER;
  try {
    CSCSIFunction f;
    DeviceRecord* record = nullptr;
    if (const int r = openOnly(drive, f, &record)) return r;
    // A read larger than the adapter moves in one command is refused by it: the chunks are cut
    // to what it takes.
    const uint32_t chunk = count ? adapterSectors(drive, kSectorChunk) : kSectorChunk;
    for (uint32_t done = 0; done < count;) {
      // With a chunk of 1024, a count of 2500 is read as 1024, 1024 and 452 sectors.
      const uint32_t n = count - done < chunk ? count - done : chunk;
      // Both positions are computed in 64 bits: lba + done may pass 32 bits, and the byte offset
      // does so from 8388608 sectors on. After a failure the buffer keeps the chunks read before
      // it.
      if (f.session().commander.ReadSectorsAt(uint64_t{lba} + done, n, buffer + uint64_t(done) * kSector) != 0)
        return UDV_ERR_WRITE_FAILED;
      done += n;
    }
    return 0;
  } catch (int raised) {
    return raised;
  }
}
