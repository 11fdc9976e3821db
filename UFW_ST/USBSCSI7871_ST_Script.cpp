// The 7871's sequencer phases as command blocks, the clock and AC timing tables the inherited
// parameter builder reads, and the flash timing fields of the sequencer code page.
#include <cstring>

#include "USBSCSI7871_ST.h"
#include "UFWCheck.h"
#include "FH_Paramater.h"

namespace {

constexpr uint8_t kSubDataOut = 0x51;  // 'Q'
constexpr uint8_t kSubScript = 0x52;   // 'R'
constexpr uint8_t kSubBufferRead = 0xD1;
constexpr uint32_t kScriptWords = 128;
constexpr size_t kScriptCeAt = 58;

constexpr uint32_t kFlashClockMHz[16] = {20, 66, 80, 200, 266, 333, 400, 444, 533, 600, 667, 700, 800, 933, 1200, 1400};

struct AcRow {
  bool (*matches)(int clock);
  uint32_t adl, whr, whr2;
};

// In the order they are tried: the first row that takes the clock gives its values. The (30, 6, 30)
// row of 266 MHz stands behind the 200/266 row and is never reached; it is kept where it stands.
constexpr AcRow kAcRows[] = {
    {[](int c) { return c == 40; }, 6, 0, 0},
    {[](int c) { return c <= 100 || c == 133; }, 11, 0, 11},
    {[](int c) { return c == 166; }, 15, 0, 15},
    {[](int c) { return c == 200 || c == 266; }, 24, 4, 24},
    {[](int c) { return c == 266; }, 30, 6, 30},
    {[](int c) { return c == 300 || c == 333; }, 41, 11, 41},
    {[](int c) { return c == 350; }, 43, 11, 43},
    {[](int c) { return c == 400; }, 51, 14, 50},
    {[](int c) { return c == 466; }, 60, 18, 60},
    {[](int c) { return c == 600; }, 81, 27, 81},
    {[](int c) { return c == 700; }, 131, 40, 130},
};

void putU16Twice(uint8_t* page, size_t at, uint16_t value) {
  for (size_t i : {at, at + 2}) {
    page[i] = static_cast<uint8_t>(value);
    page[i + 1] = static_cast<uint8_t>(value >> 8);
  }
}

void putByteTwice(uint8_t* page, size_t at, uint8_t value) {
  page[at] = page[at + 1] = value;
}

}  // namespace

int USBSCSI7871_ST::Dev_WriteDDR(const uint8_t* data, int32_t length, uint32_t) {
  if (!UFW_CHECK(length >= 0)) return 1;
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, static_cast<uint32_t>(length) / 4, kSubDataOut);
  PutU32(block + 52, static_cast<uint32_t>(length));
  return Nvme3PassVenderCmd(block, const_cast<uint8_t*>(data), static_cast<uint32_t>(length), kDataOut,
                            kBlockTimeout);
}

int USBSCSI7871_ST::Dev_TriggerDDR(uint32_t ce, const uint8_t* script, uint32_t scriptLength, int32_t, uint8_t) {
  const int padded =
      StageDummyBuf(script, scriptLength >= kDummyBytes ? static_cast<int32_t>(kDummyBytes) : int32_t(scriptLength));
  if (padded < 0) return 1;
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, kScriptWords, kSubScript);
  PutU32(block + 52, static_cast<uint32_t>(padded));
  block[kScriptCeAt] = static_cast<uint8_t>(ce);
  return Nvme3PassVenderCmd(block, _dummyBuf, static_cast<uint32_t>(padded), kDataOut, kBlockTimeout);
}

int USBSCSI7871_ST::Dev_ReadDDR(uint8_t* data, int32_t length, uint8_t selector) {
  if (!UFW_CHECK(length >= 0)) return 1;
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataIn, static_cast<uint32_t>(length) / 4, kSubBufferRead);
  block[49] = selector;
  PutU32(block + 52, static_cast<uint32_t>(length));
  return Nvme3PassVenderCmd(block, data, static_cast<uint32_t>(length), kDataIn, kBlockTimeout);
}

int USBSCSI7871_ST::ISP_WriteData(const uint8_t* data, uint32_t length, uint8_t selector) {
  return Dev_WriteDDR(data, static_cast<int32_t>(length), selector);
}

int USBSCSI7871_ST::ISP_ReadData(uint8_t* buffer, uint32_t length, uint8_t selector) {
  return Dev_ReadDDR(buffer, static_cast<int32_t>(length), selector);
}

uint32_t USBSCSI7871_ST::LookupTableValue(uint32_t index) {
  return index < sizeof kFlashClockMHz / sizeof kFlashClockMHz[0] ? kFlashClockMHz[index] : 0;
}

int USBSCSI7871_ST::GetACTimingTable(int clockMHz, uint32_t* tADL, uint32_t* tWHR, uint32_t* tWHR2) {
  if (!UFW_CHECK(tADL != nullptr && tWHR != nullptr && tWHR2 != nullptr)) return 0;
  for (const AcRow& row : kAcRows) {
    if (!row.matches(clockMHz)) continue;
    *tADL = row.adl;
    *tWHR = row.whr;
    *tWHR2 = row.whr2;
    return 0;
  }
  outputInfo("GetACTimingTable:can't get table for flash clk %d Mhz", clockMHz);
  return 0;
}

int USBSCSI7871_ST::FillTimingParams(uint8_t* page, const uint8_t* source) {
  const FH_Paramater* fh = GetFH();
  if (!UFW_CHECK(page != nullptr && source != nullptr && fh != nullptr)) return 0;
  const uint8_t maker = fh->maker();
  const uint8_t* s = source;
  if (maker != FH_MAKER_TOSHIBA && !fh->bN48R) {
    const uint8_t group = static_cast<uint8_t>(((s[11] & 7) << 5) | ((s[10] & 1) << 4));
    putU16Twice(page, 1946, s[15]);
    putU16Twice(page, 1954, s[19]);
    putU16Twice(page, 1962, static_cast<uint16_t>(group | (s[20] & 15)));
    putU16Twice(page, 1970, static_cast<uint16_t>(group | (s[21] & 15)));
    putByteTwice(page, 2010, static_cast<uint8_t>(s[13] * 4));
    putByteTwice(page, 2014, static_cast<uint8_t>(s[14] * 4));
    putByteTwice(page, 2018, static_cast<uint8_t>(s[24] * 4));
    putByteTwice(page, 2022, static_cast<uint8_t>(s[23] * 4));
    putByteTwice(page, 2026, static_cast<uint8_t>(s[22] * 4));
    if (maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL)
      page[2030] = static_cast<uint8_t>(((s[6] & 15) << 1) | (s[5] & 1));
    else
      page[2030] = static_cast<uint8_t>(((s[6] & 7) << 5) | ((s[5] & 1) << 4) | ((s[4] & 7) << 1) | (s[3] & 1));
    const uint32_t n = maker == FH_MAKER_HYNIX ? s[9] * 2u + 2u : s[9];
    page[2031] = static_cast<uint8_t>(((n & 31) << 1) | (s[8] & 1));
    page[2032] = s[1];
    page[2033] = 0;
    page[2034] = s[2];
    page[2035] = 0;
    page[2036] = s[38];
    page[2037] = s[39];
    return 0;
  }
  std::memcpy(page + 119, s + 3, 4);
  std::memcpy(page + 124, s + 8, 2);
  page[126] = s[10] & 1;
  page[127] = s[11] & 7;
  std::memcpy(page + 129, s + 13, 3);
  putByteTwice(page, 132, s[19] & 15);
  putByteTwice(page, 134, s[20] & 15);
  putByteTwice(page, 136, s[21] & 15);
  std::memcpy(page + 138, s + 22, 3);
  return 0;
}
