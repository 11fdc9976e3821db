// The 7853 device operations: one vendor command each for a parameter, the ECC mode, the
// scrambler seeds, the spare marks and the DDR staging buffer; the script path built on the
// three DDR commands; the ECC mode of a page size; the clock tables; the driving settings; and
// the operations that answer a constant.
#include <algorithm>
#include <cstring>

#include "PCIESCSI7853_ST.h"
#include "USBSCSICmd_ST_Internal.h"
#include "UFWCheck.h"
#include "platform/win32.h"

namespace {

// These opcodes give the direction of the transfer; the operation itself is the first byte of the
// parameter block, a letter such as 'Q' or 'R' in most commands here.
constexpr uint8_t kOpDataOut = 0xD1;
constexpr uint8_t kOpDataIn = 0xD2;
// Goes into the block as a sub-operation, behind the opcode kOpDataIn. It equals kOpDataOut in
// value only, so the two must not be merged.
constexpr uint8_t kSubDdrRead = 0xD1;
constexpr uint32_t kParamBytes = 16;
constexpr uint32_t kReportBytes = 512;
// Dev_ReadDDR selector for the report of a finished script; selector 0 is what _Dev_IssueIOCmd
// uses to fetch the data itself.
constexpr uint8_t kReportSelector = 2;
constexpr uint32_t kFrameBytes = 4096;
constexpr int32_t kFrameOverhead = 4112;

// One buffer serves every object. TransferTable rebuilds it before each send, so its contents hold
// only until the next call.
alignas(8) uint8_t gSpareMarks[PCIESCSI7853_ST::kSpareMarkBytes];

using stcmd::PutU32;

// V = (frame size - 4112) / 2, truncating toward zero.
int ModeOfFrame(int32_t frameBytes) {
  // The thresholds fall from line to line but the codes do not run in that order: 7 and 8 stand
  // above 0. An 18592-byte page of four frames has 4648 bytes per frame, so v = 536 / 2 = 268 and
  // the mode is 0. A frame below 4112 bytes gives a negative v and ends at mode 6.
  const int32_t v = (frameBytes - kFrameOverhead) / 2;
  if (v >= 305) return 7;
  if (v >= 289) return 8;
  if (v >= 257) return 0;
  if (v >= 241) return 1;
  if (v >= 225) return 2;
  if (v >= 209) return 3;
  if (v >= 177) return 4;
  if (v >= 145) return 5;
  return 6;
}

// LookupTableValue indexes this list, so a position here is the clock index that goes into the ID
// page. The closing 0 reads the same as an index outside the table.
const uint32_t kClockMHz[PCIESCSI7853_ST::kClockEntries] = {10, 33, 40, 200, 332, 400, 533, 667, 800, 1066, 1200, 0};

// Rows have different lengths and are filled up with -1, so a reader stops at the first -1 or at
// the row's end; the first row uses all 32 columns.
const int32_t kBitGroups[PCIESCSI7853_ST::kBitGroupRows][PCIESCSI7853_ST::kBitGroupColumns] = {
    {0, 1, 2, 4, 8, 16, 32, 64, 128, 3, 6, 12, 24, 48, 96, 192, 256, 5, 10, 20, 40, 80, 160, 320, 384, 7, 14, 28, 56,
     112, 224, 448},
    {0,  1,  2,   4,  8,  16, 32, 64, 3,  6,   12,  24, 48, 96, 128, 5,
     10, 20, 40, 80, 160, 192, 7,  14, 28, 56, 112, 224, -1, -1, -1,  -1},
    {0, 1,  2,  4,  8,  16, 32, 3,  6,  12, 24, 48, 64, 5,  10, 20,
     40, 80, 96, 7, 14, 28, 56, 112, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 2, 4, 8, 16, 3, 6, 12, 24, 32, 5, 10, 20, 40, 48, 7, 14, 28, 56, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 2, 4, 8, 3, 6, 12, 16, 5, 10, 20, 24, 48, 7, 14, 28, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 2, 4, 8, 3, 6, 12, 16, 5, 10, 20, 24, 48, 7, 14, 28, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
};

// The 512-byte test pattern, built once.
struct TestPattern {
  uint8_t bytes[PCIESCSI7853_ST::kTestPatternBytes];
  // The parts add up to 96 + 192 + 1 + 192 = 481 bytes, and the last 31 repeat the start. Changing
  // the length of a run moves everything behind it and changes the size of that tail.
  TestPattern() {
    static const uint8_t bits[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
    size_t at = 0;
    for (uint8_t b : bits) {
      const uint8_t n = static_cast<uint8_t>(~b);
      // For b = 0x80 the run is three pairs of 00 FF and then three pairs of 7F 80: a single set
      // bit against its complement.
      const uint8_t run[12] = {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, n, b, n, b, n, b};
      std::memcpy(bytes + at, run, sizeof run);
      at += sizeof run;
    }
    // The position is captured by reference, so each call goes on where the previous one ended.
    auto sequence = [this, &at] {
      for (uint8_t b : bits) {
        const uint8_t n = static_cast<uint8_t>(~b);
        const uint8_t run[24] = {b,    0xFF, 0xFF, b,    0x00, n, n, 0x00, b, 0xFF, n, 0x00,
                                 0xFF, b,    0x00, n,    b,    0xFF, 0x00, n, 0xFF, b, n, 0x00};
        std::memcpy(bytes + at, run, sizeof run);
        at += sizeof run;
      }
    };
    sequence();
    // This single byte puts the second sequence at odd offset 289, while the first began at even
    // offset 96, so each value meets the other byte position of a 16-bit word.
    bytes[at++] = 0x00;
    sequence();
    // Source and target do not overlap: 31 bytes are read from offset 0 and written at 481.
    std::memcpy(bytes + at, bytes, sizeof bytes - at);
  }
};

}  // namespace

// ---- The vendor commands ----

namespace {

// One parameter command: 16 zero bytes out behind a block of the sub-operation and its value.
int SendParameter(PCIESCSI7853_ST& cmd, uint8_t* block, bool quiet) {
  // The command carries its value in the block, yet still has a data phase, which these zeros
  // fill.
  uint8_t zeros[kParamBytes] = {};
  const int r = cmd.MyIssueNVMeCmd(block, kOpDataOut, PCIESCSI7853_ST::kToDrive, zeros, kParamBytes,
                                   PCIESCSI7853_ST::kVendorTimeout, quiet);
  // Any failure becomes -1 here, whereas the DDR and spare commands hand back the code of
  // MyIssueNVMeCmd unchanged.
  return r == 0 ? 0 : -1;
}

int SendByte(PCIESCSI7853_ST& cmd, uint8_t sub, uint32_t value) {
  // Only the low byte of the value travels: 0x1FF is sent as 0xFF. The initializer zeroes the rest
  // of the block.
  uint8_t block[UFW_NVME_PARAM_BYTES] = {sub, static_cast<uint8_t>(value)};
  return SendParameter(cmd, block, false);
}

}  // namespace

int PCIESCSI7853_ST::Dev_SetParamT(uint32_t value) {
  return SendByte(*this, 'T', value);
}

int PCIESCSI7853_ST::Dev_SetParamS(uint32_t value) {
  return SendByte(*this, 'S', value);
}

int PCIESCSI7853_ST::Dev_SetParamU(uint32_t value) {
  return SendByte(*this, 'U', value);
}

int PCIESCSI7853_ST::Dev_SetEccMode(uint8_t mode) {
  return SendByte(*this, 'P', mode);
}

int PCIESCSI7853_ST::Dev_SetFWSeed(uint32_t seedA, uint32_t seedB) {
  TraceToFile("PCIESCSI7853_ST::Dev_SetFWSeed\n");
  // Each seed is cut to 16 bits and laid out low byte first: seedA 0x12345 gives 0x45, 0x23 in
  // bytes 1 and 2. seedB follows in bytes 3 and 4.
  uint8_t block[UFW_NVME_PARAM_BYTES] = {'V',
                                         static_cast<uint8_t>(seedA),
                                         static_cast<uint8_t>(seedA >> 8),
                                         static_cast<uint8_t>(seedB),
                                         static_cast<uint8_t>(seedB >> 8)};
  return SendParameter(*this, block, true);
}

// The selector byte is inverted against the argument: a nonzero firstHalf sends 0, zero sends 1.
// The key step comes first, and its failure code is returned without sending anything.
int PCIESCSI7853_ST::SetSpareData(uint8_t* data, int32_t length, uint8_t firstHalf) {
  if (const int k = SetAPKey()) return k;
  uint8_t block[UFW_NVME_PARAM_BYTES] = {'X', static_cast<uint8_t>(firstHalf ? 0 : 1)};
  PutU32(block + 4, static_cast<uint32_t>(length));
  return MyIssueNVMeCmd(block, kOpDataOut, kToDrive, data, static_cast<uint32_t>(length), kVendorTimeout, false);
}

// The last argument is ignored, so a selector handed down by ISP_WriteData has no effect on this
// controller.
int PCIESCSI7853_ST::Dev_WriteDDR(const uint8_t* data, int32_t length, uint32_t) {
  if (const int k = SetAPKey()) return k;
  uint8_t block[UFW_NVME_PARAM_BYTES] = {'Q'};
  PutU32(block + 4, static_cast<uint32_t>(length));
  // The const is cast away only because the shared issue call takes one pointer type for both
  // directions; here the data goes to the drive.
  return MyIssueNVMeCmd(block, kOpDataOut, kToDrive, const_cast<uint8_t*>(data), static_cast<uint32_t>(length),
                        kVendorTimeout, false);
}

int PCIESCSI7853_ST::StageDummyBuf(const uint8_t* data, int32_t length) {
  // A longer script would run past the staging buffer.
  if (length < 0 || static_cast<uint32_t>(length) >= kDummyBytes) {
    UFW_FAIL("len<sizeof(_dummyBuf)");
    return -1;
  }
  if (length > 0 && !UFW_CHECK(data != nullptr)) return -1;
  // Clearing first makes the padding behind the script zero, so nothing of an earlier, longer
  // script is sent with it.
  std::memset(_dummyBuf, 0, sizeof _dummyBuf);
  if (length > 0) std::memcpy(_dummyBuf, data, static_cast<size_t>(length));
  // The result is the length to send, rounded up to whole pages: one byte past a page boundary
  // costs a full further page, and an empty script stays 0.
  return static_cast<int>((static_cast<uint32_t>(length) + kPageBytes - 1) / kPageBytes * kPageBytes);
}

// Stages the script in _dummyBuf, then sends the padded copy. A staging failure returns 1 before
// the key step or any transfer; later failures return their own codes.
int PCIESCSI7853_ST::Dev_TriggerDDR(uint32_t ce, const uint8_t* script, uint32_t scriptLength, int32_t dataLength,
                                    uint8_t ceGroup) {
  const int staged =
      StageDummyBuf(script, scriptLength >= kDummyBytes ? static_cast<int32_t>(kDummyBytes) : int32_t(scriptLength));
  if (staged < 0) return 1;
  if (const int k = SetAPKey()) return k;
  uint8_t block[UFW_NVME_PARAM_BYTES] = {'R'};
  PutU32(block + 4, static_cast<uint32_t>(staged));
  // Whole KiB only: 18592 bytes are sent as 18, and anything below 1024 as 0.
  block[8] = static_cast<uint8_t>(dataLength / 1024);
  // Flattens group and chip enable into one number: with a stride of 8, group 1 and ce 3 give 11.
  block[10] = static_cast<uint8_t>(uint32_t(ceGroup) * CeStride + ce);
  return MyIssueNVMeCmd(block, kOpDataOut, kToDrive, _dummyBuf, static_cast<uint32_t>(staged), kVendorTimeout, false);
}

int PCIESCSI7853_ST::Dev_ReadDDR(uint8_t* data, int32_t length, uint8_t selector) {
  if (const int k = SetAPKey()) return k;
  uint8_t block[UFW_NVME_PARAM_BYTES] = {kSubDdrRead, selector};
  PutU32(block + 4, static_cast<uint32_t>(length));
  return MyIssueNVMeCmd(block, kOpDataIn, kFromDrive, data, static_cast<uint32_t>(length), kVendorTimeout, false);
}

// ---- Forwarding slots ----

// Through the phase slots, so that a controller with its own phase commands serves these too.
int PCIESCSI7853_ST::Dev_ReadBuffer(uint8_t selector, uint8_t* buffer, uint32_t length) {
  return ISP_ReadData(buffer, length, selector);
}

// The caller's selector is dropped and 0 passed on.
int PCIESCSI7853_ST::Dev_WriteBuffer(uint8_t, uint8_t* buffer, uint32_t length) {
  return ISP_WriteData(buffer, length, 0);
}

int PCIESCSI7853_ST::ISP_WriteData(const uint8_t* data, uint32_t length, uint8_t selector) {
  return Dev_WriteDDR(data, static_cast<int32_t>(length), selector);
}

// The data length goes out as 0 here. _Dev_IssueIOCmd has a length to announce, so it calls
// Dev_TriggerDDR directly instead of using this slot.
int PCIESCSI7853_ST::ISP_WriteScript(uint8_t selector, const uint8_t* script, uint32_t length) {
  return Dev_TriggerDDR(selector, script, length, 0, static_cast<uint8_t>(CeGroup));
}

int PCIESCSI7853_ST::ISP_ReadData(uint8_t* buffer, uint32_t length, uint8_t selector) {
  return Dev_ReadDDR(buffer, static_cast<int32_t>(length), selector);
}

// ---- The script path ----

int PCIESCSI7853_ST::_Dev_IssueIOCmd(const uint8_t* script, uint32_t scriptLength, uint8_t mode, uint8_t selector,
                                     uint8_t* data, uint32_t dataLength) {
  const uint8_t flags = mode & 0xF0;
  const uint8_t step = mode & 0x0F;
  // With a flag set neither the script nor the report is used, so their limits need no check.
  if (flags == 0) {
    // Refused before any phase: a half-run script would leave the DDR buffer changed for nothing.
    if (scriptLength >= kDummyBytes) {
      Log(1, "_Dev_IssueIOCmd: a script of %u bytes does not fit the staging buffer\n", scriptLength);
      return 2;
    }
    // The report is 512 bytes: a longer copy would read past it.
    if (step == 3 && (dataLength > kReportBytes || (dataLength > 0 && !data))) {
      Log(1, "_Dev_IssueIOCmd: %u report bytes asked for, the report has %u\n", dataLength, kReportBytes);
      return 3;
    }
  }
  // Only the low two bits are tested, so steps 5, 9 and 13 write first just as step 1 does.
  if ((step & 3) == 1 && ISP_WriteData(data, dataLength, selector) != 0) {
    Log(1, "Write DDR fail \n");
    return 1;
  }
  if (flags != 0) return 0;
  if (Dev_TriggerDDR(selector, script, scriptLength, static_cast<int32_t>(dataLength),
                     static_cast<uint8_t>(CeGroup)) != 0) {
    Log(1, "Trigger DDR fail \n");
    return 2;
  }
  if (step == 2 && ISP_ReadData(data, dataLength, 0) != 0) {
    Log(1, "Read DDR fail \n");
    return 3;
  }
  if (step == 3) {
    // The whole report is always read into a local buffer, so a caller may ask for fewer than 512
    // bytes and still get a complete transfer.
    alignas(8) uint8_t report[kReportBytes] = {};
    if (ISP_ReadData(report, kReportBytes, kReportSelector) != 0) {
      Log(1, "Read DDR fail \n");
      return 3;
    }
    // The length test keeps a null data pointer, allowed when no bytes are asked for, away from
    // memcpy.
    if (dataLength > 0) std::memcpy(data, report, dataLength);
  }
  return 0;
}

// ---- ECC mode, the prepared access and the spare marks ----

int PCIESCSI7853_ST::EccModeBySize(int32_t pageBytes) {
  const int32_t frames = pageBytes / static_cast<int32_t>(kFrameBytes);
  if (frames <= 0) return -1;
  return ModeOfFrame(pageBytes / frames);
}

int PCIESCSI7853_ST::Dev_SetEccModeBySize(uint32_t pageBytes) {
  // Frames come from the nominal page size in KiB, not from the argument: 16 gives 4. The check
  // below also guards the division by this count.
  const int32_t frames = _FH->PageSizeK / 4;
  if (frames <= 0) {
    Log(1, "Dev_SetEccModeBySize: a %u KiB page has no whole frame\n", _FH->PageSizeK);
    return -1;
  }
  return Dev_SetEccMode(static_cast<uint8_t>(ModeOfFrame(static_cast<int32_t>(pageBytes) / frames)));
}

// Sets ECC mode, seeds and spare marks in that order and stops at the first failure, so a nonzero
// result can leave the earlier settings already changed. An eccMode of -1 derives the mode from
// the flash page size.
int PCIESCSI7853_ST::Dev_PrepareAccess(uint32_t seed, uint32_t page, uint32_t half, int32_t eccMode, uint8_t type) {
  const int ecc = eccMode == -1 ? Dev_SetEccModeBySize(_FH->PageSize) : Dev_SetEccMode(static_cast<uint8_t>(eccMode));
  if (ecc != 0) return ecc;
  // The page goes in as the first seed and the seed argument as the second, the reverse of this
  // method's own parameter order.
  if (const int r = Dev_SetFWSeed(page, seed)) return r;
  return TransferTable(type, static_cast<uint8_t>(half));
}

uint8_t* PCIESCSI7853_ST::SpareMarkBuffer() {
  return gSpareMarks;
}

// Writes count records into each of the two halves. With fewer than four, the remaining records of
// a half keep what the buffer held before.
void PCIESCSI7853_ST::PrepareSpareBuf(uint8_t* buffer, uint8_t type, uint8_t count, uint8_t index, int32_t size) {
  if (!buffer || size != static_cast<int32_t>(kSpareMarkBytes)) {
    UFW_FAIL("size==256");
    return;
  }
  // A half holds four records: more would run into the other half and past the buffer.
  if (count > kSpareRecordsPerHalf) {
    UFW_FAIL("count<=4");
    return;
  }
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t e = 0; e < count; ++e) {
      uint8_t* r = buffer + (h * kSpareRecordsPerHalf + e) * kSpareRecordBytes;
      std::memset(r, 0, kSpareRecordBytes);
      r[0] = 0xCB;
      r[1] = r[2] = r[3] = 0xFF;
      r[4] = (type == 'I' || type == 'P') ? 0x01 : 0x00;
      // Only type 'C' carries the index; 'I' and 'P' have fixed values, and any other type gets 0.
      r[5] = type == 'C' ? index : type == 'I' ? 0x48 : type == 'P' ? 0x19 : 0x00;
      r[6] = type;
      r[7] = r[8] = r[9] = 0xFF;
      r[10] = h ? 0x07 : 0x00;
      // Steps by 8 per record: A1, A9, B1, B9 in the first half and E1, E9, F1, F9 in the second.
      // Bytes 11 and 12 stay zero from the memset.
      r[13] = static_cast<uint8_t>((h ? 0xE1 : 0xA1) + 8 * e);
      r[14] = 0x01;
      r[15] = 0x11;
    }
  }
}

// Builds both halves but sends one. A nonzero half means the first, the same sense SetSpareData
// gives its argument, so the address and the selector byte agree.
int PCIESCSI7853_ST::TransferTable(uint8_t type, uint8_t half) {
  uint8_t* marks = SpareMarkBuffer();
  PrepareSpareBuf(marks, type, static_cast<uint8_t>(_FH->PageSizeK == 8 ? 2 : 4), 0, kSpareMarkBytes);
  return SetSpareData(half ? marks : marks + kSpareHalfBytes, kSpareHalfBytes, half);
}

// ---- Clock tables and the driving settings ----

uint32_t PCIESCSI7853_ST::MapModeCode(uint32_t mode) {
  static const uint32_t codes[4] = {2, 3, 5, 8};
  if (mode < 4) return codes[mode];
  UFW_FAIL("0");
  return 0;
}

uint32_t PCIESCSI7853_ST::LookupTableValue(uint32_t index) {
  return index < kClockEntries ? kClockMHz[index] : 0;
}

int PCIESCSI7853_ST::GetClockIndex(uint32_t clockMHz) {
  static const uint32_t clocks[] = {10, 30, 40, 200, 332, 400, 533, 677, 800};
  for (uint32_t i = 0; i < sizeof clocks / sizeof clocks[0]; ++i)
    if (clocks[i] == clockMHz) return static_cast<int>(i);
  return -1;
}

void PCIESCSI7853_ST::LoadFlashDrivingSettings() {
  const char* ini = GetIniPath();
  FlashDriving = GetPrivateProfileIntA("R53", "FlashDriving", 2, ini);
  FlashODT = GetPrivateProfileIntA("R53", "FlashODT", 4, ini);
  ControlDriving = GetPrivateProfileIntA("R53", "ControlDriving", 4, ini);
  ControlODT = GetPrivateProfileIntA("R53", "ControlODT", 3, ini);
  // These two flash rules come after the ini reads on purpose of order: they win over whatever the
  // file says.
  if (_FH->bN28A) FlashDriving = 1;
  if (_FH->bYMTC && _FH->DieNumber == 1) FlashODT = 0;
}

float PCIESCSI7853_ST::ComputeTapWindow(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  // A clock outside the table reads 0 MHz: no window time then, rather than a division by zero.
  if (d == 0) return 0.0f;
  // With d = 400, c = 6, a = 10 and b = 30: 1000000 / 200 = 5000, a quarter is 1250, divided by 32
  // is 39.0625, times 20 gives 781.25. The result is negative when b is below a.
  float t = 1000000.0f;
  t /= static_cast<float>(d) / 2.0f;
  t /= 4.0f;
  t /= static_cast<float>(26 + c);
  return t * static_cast<float>(static_cast<int32_t>(b) - static_cast<int32_t>(a));
}

// Hands out the table as one flat run: the cell is at row * kBitGroupColumns + column.
const int32_t* PCIESCSI7853_ST::GetBitGroupTable() {
  return &kBitGroups[0][0];
}

int PCIESCSI7853_ST::FillTestPattern(uint8_t* buffer, uint32_t length) {
  if (!buffer || length == 0) return 1;
  // Built on the first call and shared by all later ones.
  static const TestPattern pattern;
  // The pattern restarts every 512 bytes and the last piece is cut: 700 bytes take one full copy
  // and 188 bytes of the next.
  for (uint32_t at = 0; at < length; at += kTestPatternBytes)
    std::memcpy(buffer + at, pattern.bytes, std::min(kTestPatternBytes, length - at));
  return 0;
}

// The offset applies to the destination alone, which must therefore hold kCopyOffset + kCopyBytes;
// the source is read from its start. The two ranges must not overlap.
void PCIESCSI7853_ST::CopyBuffer24K(uint32_t, uint8_t* destination, const uint8_t* source) {
  if (!UFW_CHECK(destination != nullptr && source != nullptr)) return;
  std::memcpy(destination + kCopyOffset, source, kCopyBytes);
}

// ---- Constant operations ----

int PCIESCSI7853_ST::Dev_QueryValue(uint8_t, uint32_t*) {
  return 0;
}

// Nothing is sent to the drive; the 0 only lets a common caller go on.
int PCIESCSI7853_ST::Dev_SetParam4(uint8_t) {
  return 0;
}

bool PCIESCSI7853_ST::HasCommandSupport() {
  return false;
}

uint32_t PCIESCSI7853_ST::GetVariantCode() {
  return 2;
}
