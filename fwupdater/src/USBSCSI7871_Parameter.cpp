// The parameter buffer the burner learns the flash from: geometry, address layout, the page maps
// of 2-D MLC flash and the flash command set by maker.
#include <algorithm>
#include <cstring>

#include "USBSCSI7871.h"

using namespace fwupdater;

namespace {

// Turns a flash record into the byte buffer and, on the way, fills the record's own page maps.
// Dev_ParameterInit clears the buffer and passes it to ParamToBuffer, which writes geometry and
// flags at fixed offsets and calls the helpers for part bits, address layout, page maps and
// commands. Part bits and some flags are ORed in, so the buffer has to be zero beforehand. A
// second pass over the part bits follows a completed build. Command tables are copied whole and
// then patched, so a patch made before its copy would be lost.
constexpr int kCommandSetAt = 144;
constexpr int kCommandSetBytes = 38;
constexpr int kAddressLayoutAt = 96;
// Command sets of TLC parts of makers 0x98/0x45/0x01 changed with burners built after this day.
constexpr int kNewTlcCommandsAfter = 20180912;

using CommandSet = unsigned char[kCommandSetBytes];

// Bytes 144-181 by maker and case; the bytes patched afterwards are 0 here.
constexpr CommandSet kToshibaTlcEarly = {0x00, 0xA2, 0xDF, 0x60, 0x60, 0xD0, 0xD0, 0x80, 0x80, 0x80, 0x85, 0x10, 0x11,
                                         0x15, 0x1A, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x30, 0x3C, 0x32, 0x30, 0x31, 0x3F,
                                         0x00, 0x60, 0x00, 0x00, 0x00, 0x85, 0x85, 0x85, 0x10, 0x15, 0x31, 0x00};
// Index n lands in byte 144 + n: the zeros at 28-30 become bytes 172-174, chosen by burner date,
// and the zero at 36 becomes byte 180, chosen by Design.
constexpr CommandSet kToshibaTlcLate = {0x01, 0xA2, 0xDF, 0x60, 0x60, 0xD0, 0xD0, 0x80, 0x80, 0x80, 0x85, 0x10, 0x11,
                                        0x15, 0x1A, 0x00, 0x60, 0x60, 0x05, 0xE0, 0x30, 0x30, 0x32, 0x30, 0x31, 0x3F,
                                        0x00, 0x60, 0x00, 0x00, 0x00, 0x85, 0x85, 0x85, 0x10, 0x15, 0x00, 0x00};
constexpr CommandSet kToshibaMlc = {0x01, 0xA2, 0xDF, 0x60, 0x60, 0xD0, 0xD0, 0x80, 0x80, 0x80, 0x85, 0x10, 0x11,
                                    0x15, 0x1A, 0x00, 0x60, 0x60, 0x05, 0xE0, 0x30, 0x3C, 0x32, 0x30, 0x31, 0x3F,
                                    0x00, 0x60, 0x60, 0x30, 0x3A, 0x8C, 0x8C, 0x8C, 0x10, 0x15, 0x31, 0x00};
// The zeros at indexes 1 and 2 are bytes 145 and 146, which SetFlashCmd_Buffer fills for each part
// of these makers.
constexpr CommandSet kMicron = {0x00, 0x00, 0x00, 0x60, 0x60, 0xD0, 0xD0, 0x80, 0x80, 0x80, 0x85, 0x10, 0x11,
                                0x15, 0x1A, 0x00, 0x00, 0x00, 0x06, 0xE0, 0x30, 0x31, 0x32, 0x30, 0x31, 0x3F,
                                0x00, 0x00, 0x00, 0x32, 0x35, 0x85, 0x85, 0x85, 0x10, 0x10, 0x31, 0x00};
// Equals kMicron except for indexes 1 and 2, which hold 0xDA, 0xDF here and need no patch.
constexpr CommandSet kYmtc = {0x00, 0xDA, 0xDF, 0x60, 0x60, 0xD0, 0xD0, 0x80, 0x80, 0x80, 0x85, 0x10, 0x11,
                              0x15, 0x1A, 0x00, 0x00, 0x00, 0x06, 0xE0, 0x30, 0x31, 0x32, 0x30, 0x31, 0x3F,
                              0x00, 0x00, 0x00, 0x32, 0x35, 0x85, 0x85, 0x85, 0x10, 0x10, 0x31, 0x00};
constexpr CommandSet kHynixTlcEarly = {0x00, 0xA2, 0xDF, 0x60, 0x60, 0xD0, 0xD1, 0x80, 0x80, 0x80, 0x85, 0x10, 0x11,
                                       0x15, 0x1A, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x30, 0x31, 0x32, 0x33, 0x31, 0x3F,
                                       0x00, 0x60, 0x60, 0x32, 0x35, 0x85, 0x85, 0x85, 0x10, 0x10, 0x31, 0xDA};
constexpr CommandSet kHynix = {0x01, 0xBF, 0xDF, 0x60, 0x60, 0xD0, 0xD0, 0x80, 0x80, 0x80, 0x85, 0x10, 0x11,
                               0x15, 0x1A, 0x00, 0x60, 0x60, 0x05, 0xE0, 0x30, 0x31, 0x32, 0x33, 0x31, 0x3F,
                               0x00, 0x60, 0x60, 0x35, 0x35, 0x85, 0x85, 0x81, 0x10, 0x10, 0x31, 0xDA};
constexpr CommandSet kMakerC8 = {0x00, 0xDA, 0xDF, 0x60, 0x60, 0xD0, 0xD0, 0x80, 0x80, 0x81, 0x85, 0x10, 0x11,
                               0x10, 0xC0, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x30, 0x31, 0x32, 0x30, 0x31, 0x3F,
                               0x00, 0x60, 0x60, 0x35, 0x35, 0x85, 0x85, 0x81, 0x10, 0x10, 0x31, 0x00};
// Differs from kMakerC8 in two places only: indexes 13 and 35 are 0x15 here and 0x10 there.
constexpr CommandSet kSamsung = {0x00, 0xDA, 0xDF, 0x60, 0x60, 0xD0, 0xD0, 0x80, 0x80, 0x81, 0x85, 0x10, 0x11,
                                 0x15, 0xC0, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x30, 0x31, 0x32, 0x30, 0x31, 0x3F,
                                 0x00, 0x60, 0x60, 0x35, 0x35, 0x85, 0x85, 0x81, 0x10, 0x15, 0x31, 0x00};

// ORs the bit in, so bits set earlier in the same byte survive; it cannot clear one.
void setBit(unsigned char* buffer, int byte, int bit) { buffer[byte] |= static_cast<unsigned char>(1 << bit); }

// Writes just the bytes listed, without a bounds check. A six-byte address layout therefore leaves
// bytes 102 and 103 as they were.
void put(unsigned char* at, std::initializer_list<unsigned char> bytes) { std::copy(bytes.begin(), bytes.end(), at); }

// ED3 decides, not CellMode: a record with CellMode 16 takes the TLC branches too once ED3 is set.
bool isTlc(const FH_Paramater* r) { return r->ED3 != 0; }

// Byte 40 bit 5 or 6 by ID byte 4 of a B27-family part; other parts of the family get none.
void b27Bit(const FH_Paramater* r, unsigned char* buffer) {
  if (r->ID[4] == 0xA2) setBit(buffer, 40, 5);
  if (r->ID[4] == 0xE6) setBit(buffer, 40, 6);
}

// The part bits of a Micron TLC part: the first flag set decides.
void micronPartBits(const FH_Paramater* r, unsigned char* b) {
  if (!r->bMicronTlc) return;
  // Order matters where a record has several flags: bB27C stands before bB27Family, so a part with
  // both gets only byte 221 bit 3 here.
  if (r->bN18AClass) setBit(b, 40, 0);
  else if (r->bB27C) setBit(b, 221, 3);
  else if (r->bB17A) setBit(b, 40, 2);
  else if (r->bB16A) setBit(b, 40, 1);
  else if (r->bB05A) setBit(b, 40, 3);
  else if (r->bN18A) setBit(b, 40, 4);
  else if (r->bB27Family) b27Bit(r, b);
  else if (r->bN28) setBit(b, 221, 0);
  else if (r->bB37R) setBit(b, 221, 1);
  else if (r->bB47R) setBit(b, 221, 5);
  else if (r->bB36R) setBit(b, 221, 4);
  else if (r->bQ4128A) setBit(b, 221, 2);
  else if (r->bMicronChecked) setBit(b, 221, 6);
}

// The second chain over the same bytes: it gives a B27-family part that is also B27C its byte-40
// bit besides the B27C bit of the first.
void micronPartBitsAgain(const FH_Paramater* r, unsigned char* b) {
  // Unlike the first chain this one does not ask for bMicronTlc, and it tests bN28 before
  // bB27Family. A part with both of those gets its B27 bit from the first chain and byte 221 bit 0
  // from this one, since the bits add up.
  if (r->bN18AClass) setBit(b, 40, 0);
  else if (r->bB17A) setBit(b, 40, 2);
  else if (r->bB16A) setBit(b, 40, 1);
  else if (r->bB05A) setBit(b, 40, 3);
  else if (r->bN18A) setBit(b, 40, 4);
  else if (r->bN28) setBit(b, 221, 0);
  else if (r->bB27Family) b27Bit(r, b);
  else if (r->bMicronChecked) setBit(b, 221, 6);
}

void addressLayout(const FH_Paramater* r, unsigned char* b) {
  unsigned char* a = b + kAddressLayoutAt;
  const unsigned t = r->MapPageCount;
  // The thresholds lie just above powers of two: 512 pages still take the next row, 513 take this
  // one.
  if (t >= 513) {
    put(a, {0x08, 0x21, 0x82, 0x41, 0xA8, 0x61, 0x28, 0x82});
  } else if (t >= 257) {
    put(a, {0x08, 0x21, 0x81, 0x41, 0x98, 0x61, 0x18, 0x82});
  } else if (t >= 129) {
    put(a, {0x08, 0x21, 0x88, 0x61, 0x08, 0x82});
  } else {
    if (t <= 64) put(a, {0x06, 0x21, 0x68, 0x61, 0xE8, 0x81});
    else put(a, {0x07, 0x21, 0x78, 0x61, 0xF8, 0x81});
    // Raises the small layouts to the one for 129-256 pages. With 64 pages, 06 21 68 61 E8 81
    // becomes 08 21 88 61 08 82; the 65-128 row ends up the same.
    if (isTlc(r)) {
      a[0] = 0x08;
      a[2] = 0x88;
      a[4] = 0x08;
      a[5] = 0x82;
    }
  }
  const unsigned char maker = r->ID[0];
  if ((maker == 0x2C || maker == 0x89) && isTlc(r) && r->Design != 22) {
    // Here the layout goes by map pages times 3, or times 4 for CellMode 16. 768 map pages at
    // CellMode 8 give 2304, which is above 2048 and picks the 0x84 row. At 512 or less no row
    // matches and the layout chosen by MapPageCount stays.
    const unsigned n = t * (r->CellMode == 16 ? 4 : 3);
    if (n > 8192) put(a, {0x08, 0x21, 0x86, 0x41, 0xE8, 0x61, 0x68, 0x82});
    else if (n > 4096) put(a, {0x08, 0x21, 0x85, 0x41, 0xD8, 0x61, 0x58, 0x82});
    else if (n > 2048) put(a, {0x08, 0x21, 0x84, 0x41, 0xC8, 0x61, 0x48, 0x82});
    else if (n > 1024) put(a, {0x08, 0x21, 0x83, 0x41, 0xB8, 0x61, 0x38, 0x82});
    else if (n > 512) put(a, {0x08, 0x21, 0x82, 0x41, 0xA8, 0x61, 0x28, 0x82});
  }
  // Replaces the layout chosen by page count; with neither flag set that layout stands, and bTAS
  // wins over bJGS.
  if (maker == 0x9B) {
    if (r->bTAS) put(a, {0x08, 0x21, 0x84, 0x41, 0xC8, 0x61, 0x48, 0x82});
    else if (r->bJGS) put(a, {0x08, 0x21, 0x83, 0x41, 0xB8, 0x61, 0x38, 0x82});
  }
}

// How far the fast pages of a map may reach below the map page count.
int fastPageLimit(unsigned char map, int pages) {
  switch (map) {
    case 'B':
    case 'I':
      return pages - 1;
    case 'E':
    case 'J':
      return pages - 2;
    case '!':
    case '"':
      return pages - 3;
    case 'a':
      return pages <= 512 ? pages - 5 : pages - 3;
    case 'F':
    case 'H':
      return pages;
    default:
      return pages - 5;
  }
}

// The fast-page bitmap, list and pair table of the record. The maps cover at most kMaxMapPages
// pages: a fast page beyond them is not marked, so nothing is written outside the record.
void pageMaps(FH_Paramater* r) {
  const unsigned char map = r->PageAMap;
  // Without a usable map every page is marked fast. The return comes before the two lists are
  // cleared, so FastPage and PairPage keep their contents.
  if (isTlc(r) || map == 0) {
    std::memset(r->FastPageMap, 0xFF, sizeof r->FastPageMap);
    return;
  }
  // A record built before with another map keeps none of its marks.
  std::memset(r->FastPageMap, 0, sizeof r->FastPageMap);
  std::memset(r->FastPage, 0, sizeof r->FastPage);
  std::memset(r->PairPage, 0, sizeof r->PairPage);
  const int pages = static_cast<int>(std::min<uint32_t>(r->MapPageCount, kMaxMapPages));
  // The limit ends the walk in the loop below. For 256 pages and a map in the default case it is
  // 251, so the first fast page at 251 or above is the last one taken.
  const int limit = fastPageLimit(map, pages);
  // The page is marked and listed before the break is tested, so the one that reaches the limit is
  // still recorded. A negative result is not marked, but it is stored in FastPage as a large
  // unsigned value and the walk goes on.
  for (int i = 0; i < pages; ++i) {
    const int f = USBSCSI7871::GetFastPage(i, map);
    if (f >= 0 && f < kMaxMapPages) r->FastPageMap[f / 8] |= static_cast<unsigned char>(1 << (f % 8));
    r->FastPage[i] = static_cast<uint32_t>(f);
    if (f >= pages || f >= limit) break;
  }
  // Needs the finished bitmap, because only marked pages get a pair; for the others PairPage stays
  // 0.
  for (int p = 0; p < pages; ++p)
    if (r->FastPageMap[p / 8] >> (p % 8) & 1)
      r->PairPage[p] = static_cast<uint16_t>(USBSCSI7871::GetPairPage(p, map, r));
}

unsigned char high(unsigned v) { return static_cast<unsigned char>(v >> 8); }
unsigned char low(unsigned v) { return static_cast<unsigned char>(v); }

// Bytes 5-11 of the buffer, which the second-record switch copies for another record as well.
void geometryBytes(const FH_Paramater* r, unsigned char* at, unsigned char optionC) {
  // Rounds up to whole units of 1024 blocks: 1024 gives 1, 1025 gives 2.
  at[0] = static_cast<unsigned char>((r->Block_Per_Die + 1023) / 1024);
  // Two-byte values go high byte first, so 0x0234 is stored as 0x02, 0x34; bits above 16 are
  // dropped.
  at[1] = high(r->maxBlock());
  at[2] = low(r->maxBlock());
  at[3] = high(r->PagePerBlock);
  at[4] = low(r->PagePerBlock);
  at[5] = low(r->PageSizeK);
  const unsigned char cell = r->CellMode;
  // The two encodings part at CellMode 8: it becomes 3 with optionC 1, but 4 (half the mode)
  // otherwise. Unlisted modes become 1 in the first and 0 in the second.
  if (optionC == 1) at[6] = cell == 8 ? 3 : cell == 4 ? 2 : 1;
  else at[6] = cell == 2 || cell == 4 || cell == 8 || cell == 16 ? cell / 2 : 0;
}

}  // namespace

int USBSCSI7871::Dev_ParameterInit(const char*, unsigned char flag) {
  m_flash.ChannelNumber = 1;
  // Has to precede the build: bits left from an earlier flash would survive the ORs, and bytes the
  // build skips would keep old values.
  std::memset(m_apParameter, 0, sizeof m_apParameter);
  // A build that ended for want of dies leaves the rest of the buffer zero, part bits included.
  if (ParamToBuffer(&m_flash, m_apParameter, nullptr, 0, flag, 0, false, nullptr, 0) == 0)
    micronPartBitsAgain(&m_flash, m_apParameter);
  return 0;
}

int USBSCSI7871::ParamToBuffer(FH_Paramater* r, unsigned char* b, const char*, unsigned char optionA,
                               unsigned char flag, unsigned char optionC, bool secondRecord,
                               const FH_Paramater* second, int) {
  // The record is written to as well as read: this field here, the page maps further down.
  r->Param132 = 6;
  const bool tlc = isTlc(r);
  const bool toggle = r->bToggle == 'T';
  // The low bits hold the cell type and the flags are ORed on top. A TLC toggle part with flag set
  // and both options 0 gives 8 + 0x10 + 0x80 = 0x98.
  if (optionC == 1) b[0] = tlc ? 2 : 1;
  else b[0] = tlc ? 8 : r->CellMode == 8 ? 4 : 1;
  if (toggle) b[0] |= 0x10;
  if (optionA) b[0] |= 0x40;
  if (flag) b[0] |= 0x80;
  b[1] = r->ID[0];
  b[2] = r->FlhNumber;
  b[3] = r->DieNumber;
  // Only bytes 0-3 are filled at this point; the nonzero result tells the caller to skip the
  // second pass over the part bits.
  if (r->DieNumber == 0) return 1;
  b[4] = r->Plane;
  geometryBytes(r, b + 5, optionC);
  b[12] = 50;
  b[13] = low(r->ECC);
  b[14] = r->Design;
  b[15] = r->Param135;
  b[16] = r->MapPageCount <= 64 ? 0x81 : r->MapPageCount <= 128 ? 0x82 : 0x84;
  b[17] = 1;
  b[18] = 0x06;
  b[19] = 0x01;
  // Starts with bit 1 set, which toggle parts lose again at the end. A toggle part with Param46 at
  // 16 and TsbHighGeneration[1] set goes from 2 to 7 and ends at 5.
  b[20] = 2;
  if (r->Param46 == 16) b[20] |= 1;
  if (r->TsbHighGeneration[1]) b[20] |= 4;
  if (toggle) b[20] &= static_cast<unsigned char>(~2);
  b[21] = r->Param97;
  b[22] = 1;
  b[23] = high(r->pageSizeSpare());
  b[24] = low(r->pageSizeSpare());
  b[25] = r->PageSizeExtra;
  b[26] = static_cast<unsigned char>((r->PageSize + 1023) / 1024);
  b[32] = b[33] = b[35] = b[37] = 1;
  micronPartBits(r, b);
  if (r->bBiCS3Variant) b[40] |= 0x80;
  b[47] = 1;
  // Either check is enough to set the bit: one looks at the whole record, the other at the ID
  // bytes alone.
  if (IsSixAdressFlash(r) || isSixAddressFlash(r->ID)) b[59] |= 0x08;
  if (IsAddressCycleRetryReadFlash(r)) b[59] |= 0x10;
  std::memcpy(b + 64, r->ID, 7);
  b[72] = r->Param75[0];
  b[73] = r->Param75[1];
  put(b + 74, {0x11, 0x11, 0x00, 0x83});
  std::memcpy(b + 80, r->CeSelect, 9);
  addressLayout(r, b);
  b[128] = b[129] = 0;
  // The second record fills bytes 193-203 in the same order as bytes 1-11; without it they are not
  // touched.
  if (secondRecord && second) {
    b[193] = second->ID[0];
    b[194] = second->FlhNumber;
    b[195] = second->DieNumber;
    b[196] = second->Plane;
    geometryBytes(second, b + 197, optionC);
  }
  // Fills the record only; nothing of the maps goes into the buffer here.
  pageMaps(r);
  SetFlashCmd_Buffer(r, b, flag);
  return 0;
}

void USBSCSI7871::SetFlashCmd_Buffer(const FH_Paramater* r, unsigned char* b, unsigned char flag) {
  unsigned char* c = b + kCommandSetAt;
  // Overwrites all 38 bytes, so each patch below must follow its copy. A maker without a branch
  // gets no copy, and its command bytes stay as the caller left them.
  const auto use = [c](const CommandSet& set) { std::memcpy(c, set, kCommandSetBytes); };
  const unsigned char maker = r->ID[0];
  const bool tlc = isTlc(r);
  if (maker == 0x98 || maker == 0x45 || maker == 0x01) {
    // Returns before the date patch, because this table already holds its own bytes 172-174.
    if (!tlc) {
      use(kToshibaMlc);
      return;
    }
    if (r->Design < 36) {
      use(kToshibaTlcEarly);
    } else {
      use(kToshibaTlcLate);
      b[180] = r->Design == 36 ? 0x3C : 0x31;
    }
    // A burner dated on the boundary day itself still gets the older bytes.
    if (m_burnerDate > kNewTlcCommandsAfter) put(b + 172, {0x30, 0x32, 0x35});
    else put(b + 172, {0x60, 0x30, 0x30});
  } else if (maker == 0x2C || maker == 0x89) {
    use(kMicron);
    // Each later match overwrites the pair before it, so the last one wins: a TLC part of Design
    // 22 ends with 0x40, 0x43 even if b3D is set.
    put(b + 145, {0xA2, 0xDF});
    if (r->b3D) put(b + 145, {0xDA, 0xDF});
    if (r->bB36R || r->bB37R || r->bB47R || r->bQ4128A || r->bMicronChecked) put(b + 145, {0x3B, 0x3C});
    if (r->Design == 22 && tlc) put(b + 145, {0x40, 0x43});
  } else if (maker == 0x9B) {
    use(kYmtc);
  } else if (maker == 0xAD) {
    use(tlc && r->Design < 23 ? kHynixTlcEarly : kHynix);
    const unsigned char id5 = r->ID[5];
    // Bit 7 of ID byte 5 takes precedence over flag: with it set, flag changes no command byte and
    // shows only in byte 0.
    if (id5 & 0x80) {
      b[153] = 0x81;
      b[155] = 0x10;
      b[158] = 0x22;
      // The mask ignores bit 4, so with b3D set the values 0x80 and 0x90 both give 0x30, while
      // 0x91 gives 0x35.
      b[167] = r->b3D && (id5 & 0xEF) == 0x80 ? 0x30 : 0x35;
      put(b + 176, {0x81, 0x81, 0x23});
    } else if (flag) {
      b[147] = 0x6A;
      b[149] = b[150] = 0xD7;
      b[151] = 0x8A;
      b[155] = 0x17;
      b[159] = 0x0A;
      b[164] = 0x37;
    }
  } else if (maker == 0xC8) {
    use(kMakerC8);
  } else if (maker == 0xEC) {
    use(kSamsung);
  }
}
