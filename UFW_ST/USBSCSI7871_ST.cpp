/*
 * Carries vendor command blocks to the drive inside SCSI commands 06 FE: one submits the block,
 * one moves the data and one reads the completion. Nvme3PassVenderCmd runs these phases in order,
 * and the seed, ECC and tunnel commands go through it. NT_CustomCmd_Phy picks the route of a
 * custom CDB by RunningMode: sent directly in firmware and RDT mode, otherwise wrapped by
 * Issue512CdbCmd. Get_Running_Mode_7871 therefore has to run before custom commands, and again
 * once the drive runs other code. Dev_ParameterInit builds the parameter page that
 * Dev_GetApParameter hands out.
 */
#include "USBSCSI7871_ST.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

#include "MyFlashInfo.h"
#include "ParamToBuffer.h"
#include "UFWCheck.h"
#include "UFWPort.h"
#include "VendorGuardValues.h"

namespace {

constexpr uint8_t kSubEccMode = 0x50;  // 'P'
constexpr uint8_t kSubSeed = 0x56;     // 'V'
// Counted in four-byte words: 128 x 4 = 512 bytes of payload.
constexpr uint32_t kZeroDataWords = 128;
constexpr uint32_t kSenderType = 0x01000000;  // the plain CDBs go out as kind 01h
constexpr int kNameBytes = 64;
constexpr uint32_t kInquiryAllocation = 255;
// In the standard UNMAP layout, an 8-byte header and 16-byte descriptors, 255 bytes leave room for
// (255 - 8) / 16 = 15 whole descriptors.
constexpr uint32_t kMaxTrimBytes = 255;
constexpr const char* kParamSettingsName = "test.inifile";

// Completion block bytes.
constexpr int kEraseBusyByte = 2;
constexpr int kPreformatBusyByte = 3;
constexpr int kErrorByte = 4;
constexpr int kFailedByte = 15;

// The 06 F6 commands the boot code and the burners take (CDB byte 2).
constexpr uint8_t kSupportedBootCdbTable[39] = {0x00, 0x01, 0x09, 0x0D, 0x13, 0x14, 0x15, 0x17, 0x20, 0x40,
                                                0x41, 0x43, 0x44, 0x81, 0x99, 0xA1, 0xA2, 0xA3, 0xA5, 0xA8,
                                                0xAA, 0xAC, 0xAD, 0xAF, 0xBB, 0xBC, 0xBD, 0xBF, 0xCE, 0xD0,
                                                0xEC, 0xEE, 0xEB, 0xEF, 0xF8, 0xFC, 0xFE, 0xFB, 0xFF};

struct ErrorLine {
  uint8_t code;
  const char* line;
};

constexpr ErrorLine kPreformatErrors[] = {
    {0xE0, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_NOT_ENOUGH_TOTALUNIT\n"},
    {0xE1, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_NOT_ENOUGH_FREEBLK\n"},
    {0xE2, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_SPEED_TOO_HIGH_IN_W35\n"},
    {0xF0, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_INFO_BLOCK_ERROR\n"},
    {0xF1, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_NOT_ENOUGH_UNIT\n"},
    {0xF2, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_NOT_ENOUGH_D1UNIT\n"},
    {0xF3, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_OV_2ND_READ_DBT_HEADER_FAIL\n"},
    {0xF4, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_OV_BLK_LOST\n"},
    {0xF5, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_OV_BLK_CHOOSE_THE_SAME\n"},
    {0xF6, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_READ_FAIL_TOO_MUCH\n"},
    {0xF7, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_VRLC_RDT_INHERIT\n"},
    {0xF8, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_CHECK_VRLC_VERSION\n"},
    {0xF9, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_VRLC_FW_INHERIT\n"},
    {0xFA, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_VRLC_TWO_SIDE_UECC\n"},
    {0xFB, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_VRLC_TABLE_E3D_NOT_MATCH\n"},
    {0xFC, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_VRLC_TABLE_PROGRAM_FAIL\n"},
    {0xFD, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_MPPR_NOT_MATCH\n"},
    {0xFE, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_TCG_AES_EN_XZIP_MODE_FAIL\n"},
    {0xFF, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_XZIP_MODE_FAIL\n"},
};
constexpr uint8_t kEraseNamedError = 0xF0;  // the only code an erase names

const char* PreformatErrorLine(uint8_t code) {
  for (const ErrorLine& e : kPreformatErrors)
    if (e.code == code) return e.line;
  return nullptr;
}

bool IsMicronOrIntel(uint8_t maker) {
  return maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL;
}

}  // namespace

void USBSCSI7871_ST::PutU32(uint8_t* p, uint32_t v) {
  // Lowest byte first whatever the host's byte order: 0x00001200 is stored as 00 12 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void USBSCSI7871_ST::StartBlock(uint8_t* block, uint8_t opcode, uint32_t words, uint8_t sub) {
  // The whole block is cleared first, so a caller has to write its own parameters, from byte 49
  // on, after this call.
  std::memset(block, 0, kBlockBytes);
  block[0] = opcode;
  PutU32(block + 40, words);
  block[48] = sub;
}

USBSCSI7871_ST::USBSCSI7871_ST(const UFWDeviceDesc* desc, const char* logDir) : PCIESCSI7853_ST(desc, logDir) {
  InitMembers7871(desc);
}

USBSCSI7871_ST::USBSCSI7871_ST(const UFWDeviceDesc* desc, FILE* sharedLog) : PCIESCSI7853_ST(desc, sharedLog) {
  InitMembers7871(desc);
}

USBSCSI7871_ST::~USBSCSI7871_ST() {
  delete[] HynixTable;
  HynixTable = nullptr;
  delete[] CodeBuffer;
  CodeBuffer = nullptr;
  // The copies are freed before the array that holds their addresses. PageCopyCount has to match
  // that array: each entry below it must be an owned page or null.
  if (PageCopies) {
    for (uint32_t i = 0; i < PageCopyCount; ++i) delete[] PageCopies[i];
    delete[] PageCopies;
    PageCopies = nullptr;
  }
}

void USBSCSI7871_ST::InitMembers7871(const UFWDeviceDesc* desc) {
  std::memcpy(SeedTable, vendorguard::kSeedTable7871, sizeof SeedTable);
  std::memset(CodeWriteSettings, 0, sizeof CodeWriteSettings);
  std::memset(ApParamCopy, 0, sizeof ApParamCopy);
  UseApParamCopy = 0;
  SparePByteEven = 18;
  SparePByteOdd = 19;
  UseSeedTable = 0;
  std::memset(IdPage, 0, sizeof IdPage);
  IdPageCursor[0] = IdPageCursor[1] = IdPage;
  // The code-pointer image is rebuilt whole before each use; it is not cleared here.
  std::memset(CodePointerPage, 0, sizeof CodePointerPage);
  CodePointerCursor[0] = CodePointerCursor[1] = CodePointerPage;
  std::memset(PadPage, 0, sizeof PadPage);
  // Until Get_Running_Mode_7871 stores a mode, custom commands are checked against the boot
  // command table and take the tunnel.
  RunningMode = kModeReadFailed;
  CodeBuffer = nullptr;
  CodePageCount = 0;
  HynixTable = nullptr;
  HynixTableLength = 0;
  PageCopies = nullptr;
  PageCopyCount = 0;
  std::memset(ApParameter, 0, sizeof ApParameter);
  // Only the pointer is kept here, so the descriptor has to stay valid for as long as this member
  // is used.
  DeviceDesc = desc;
}

// ---- Replaced slots ----

void USBSCSI7871_ST::Log(int level, const char* format, ...) {
  char text[kMessageChars];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The text is already formatted, so it goes on as an argument of "%s"; passed as the format
  // itself, a percent sign in it would be interpreted a second time. Text longer than the buffer
  // is cut.
  UFWLoger::Log(level, "%s", text);
}

int USBSCSI7871_ST::Dev_GetFlashID(uint8_t* buffer) {
  return NT_GetFlashExtendID(true, GetHandle(), 0, buffer, 0, 0, 0);
}

int USBSCSI7871_ST::SendZeroDataBlock(const uint8_t* block) {
  // The parameters travel in the block itself, but these blocks announce 128 words of data, so a
  // payload of zeros has to follow them.
  alignas(8) uint8_t zeros[kBlockBytes] = {};
  return Nvme3PassVenderCmd(block, zeros, kBlockBytes, kDataOut, kBlockTimeout);
}

int USBSCSI7871_ST::Dev_SetEccMode(uint8_t mode) {
  _fhRef = GetFH();
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, kZeroDataWords, kSubEccMode);
  block[49] = mode;
  return SendZeroDataBlock(block);
}

int USBSCSI7871_ST::Dev_SetFWSeed(uint32_t seedA, uint32_t seedB) {
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, kZeroDataWords, kSubSeed);
  // Only the low 16 bits of each seed are sent, low byte first: seedA 0x1234 puts 34 in byte 49
  // and 12 in byte 50.
  block[49] = static_cast<uint8_t>(seedA);
  block[50] = static_cast<uint8_t>(seedA >> 8);
  block[51] = static_cast<uint8_t>(seedB);
  block[52] = static_cast<uint8_t>(seedB >> 8);
  return SendZeroDataBlock(block);
}

uint32_t USBSCSI7871_ST::MapModeCode(uint32_t mode) {
  static constexpr uint32_t kClockIndex[4] = {2, 3, 5, 8};
  if (mode < 4) return kClockIndex[mode];
  UFW_FAIL("0");
  return 0;
}

void USBSCSI7871_ST::CodeWriteHook() {}

uint32_t USBSCSI7871_ST::GetFixedCode() {
  return kFixedCode;
}

int USBSCSI7871_ST::GetBurnerFileNames(FH_Paramater* fh, char* burnerName, char* firmwareName) {
  if (!fh) return 0;
  const uint8_t maker = fh->maker();
  const bool toshibaOrSandisk = maker == FH_MAKER_TOSHIBA || maker == FH_MAKER_SANDISK;
  // The Micron names are the starting values and survive only for Micron or Intel flash that no
  // earlier branch claims. The order of the tests matters: bYMTC and bTSB_EB win whatever the
  // maker byte says. Without a flash record the function also returns 0, but both name buffers
  // stay as they were; each buffer given must hold kNameBytes characters.
  const char* burner = "B7871_MICRON.bin";
  const char* firmware = "B7871_FW_MICRON.bin";
  if (fh->bYMTC) {
    burner = "B7871_YMTC.bin";
    firmware = "B7871_FW_YMTC.bin";
  } else if (fh->bTSB_EB || (toshibaOrSandisk && (fh->bBiCS4 || fh->bTSB3D_G1 || fh->isBics3) && fh->ED3())) {
    burner = "B7871_TSB.bin";
    firmware = "B7871_FW_TSB.bin";
  } else if (toshibaOrSandisk && fh->Design() == 0x15 && !fh->ED3()) {
    burner = "B7871.bin";
    firmware = "B7871_FW.bin";
  } else if (!IsMicronOrIntel(maker) && (fh->bHynix3D_90 || fh->bHynixV5 || fh->bHynixV6)) {
    burner = "B7871_HYNIX.bin";
    firmware = "B7871_FW_HYNIX.bin";
  } else if (!IsMicronOrIntel(maker)) {
    burner = "B7871.bin";
    firmware = "B7871_FW.bin";
  }
  if (burnerName) std::snprintf(burnerName, kNameBytes, "%s", burner);
  if (firmwareName) std::snprintf(firmwareName, kNameBytes, "%s", firmware);
  return 0;
}

// ---- Added operations ----

int USBSCSI7871_ST::Dev_SetFWSeedTable(int pageIndex, const uint8_t* table) {
  if (!UFW_CHECK(table != nullptr) || !UFW_CHECK(pageIndex >= 0)) return 1;
  // Eight words: pages past the table's 128 wrap round to its start.
  const int word = (pageIndex / 16) % 8;
  // The page index wraps at 256 while the table word wraps at 128 pages. Page 300 sends index 300
  // % 256 = 44 and word (300 / 16) % 8 = 2, which is table bytes 8 to 11.
  const int16_t index = static_cast<int16_t>(pageIndex % 256);
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, kZeroDataWords, kSubSeed);
  block[49] = static_cast<uint8_t>(index);
  block[50] = static_cast<uint8_t>(static_cast<uint16_t>(index) >> 8);
  std::memcpy(block + 51, table + 4 * word, 4);
  // Dev_SetFWSeed uses the same sub-command and leaves this byte 0.
  block[55] = 1;
  return SendZeroDataBlock(block);
}

int USBSCSI7871_ST::NT_GetDriveCapacity(uint8_t, HANDLE, uint8_t, uint8_t* buffer) {
  if (!buffer) return 1;
  std::memset(buffer, 0, 12);
  const uint8_t cdb[16] = {0x25};
  // The transfer asks for kBlockBytes, so the buffer must hold that many bytes, not just the 12
  // cleared above. The drive and handle arguments are not used; the command goes out through
  // SendCmd.
  return SendCmd(cdb, true, buffer, kBlockBytes, kBlockTimeout);
}

int USBSCSI7871_ST::NT_GetDriveCapacity_4T(uint8_t, HANDLE, uint8_t, uint8_t* buffer) {
  if (!buffer) return 1;
  std::memset(buffer, 0, 12);
  uint8_t cdb[16] = {0x9E, 0x10};
  // The allocation length of READ CAPACITY (16) ends in this byte. Twelve bytes cover the 8-byte
  // last block address and the 4-byte block size.
  cdb[13] = 12;
  return SendCmd(cdb, true, buffer, kBlockBytes, kBlockTimeout);
}

uint8_t* USBSCSI7871_ST::Dev_GetApParameter() {
  return ApParameter;
}

int USBSCSI7871_ST::Dev_ParameterInit(const char*, uint8_t) {
  FH_Paramater* fh = GetFH();
  if (!UFW_CHECK(fh != nullptr)) return 1;
  // This writes through to the flash record itself, so the channel count of 1 is what
  // ParamToBuffer sees and what later users of the record find.
  fh->ChannelNumber() = 1;
  // This has to come before the changes below: the generation bits are ORed into the page, and
  // bytes 128, 129 and 220 are set over whatever it holds.
  ParamToBuffer(MyFlashInfo::Instance(), fh, ApParameter, kParamSettingsName);
  if (fh->bMicron3DTLC) {
    // The first generation flag set, in this order, marks its bit.
    if (fh->bMicronAA) {
      ApParameter[40] |= 0x01;
    } else if (fh->bB17A) {
      ApParameter[40] |= 0x04;
    } else if (fh->isB16) {
      ApParameter[40] |= 0x02;
    } else if (fh->bB05A) {
      ApParameter[40] |= 0x08;
    } else if (fh->bN18A) {
      ApParameter[40] |= 0x10;
    } else if (fh->bN28A) {
      ApParameter[221] |= 0x01;
    } else if (fh->bB27) {
      // Here the fifth ID byte decides between two bits; a B27 part with any other value gets
      // neither.
      if (fh->id[4] == 0xA2) ApParameter[40] |= 0x20;
      if (fh->id[4] == 0xE6) ApParameter[40] |= 0x40;
    } else if (fh->bN48R) {
      ApParameter[221] |= 0x40;
    }
  }
  ApParameter[129] = fh->ApParamByte128;
  ApParameter[128] = fh->ApParamByte128;
  if (fh->bHynixV6 && fh->id[1] == 0x7E) {
    alignas(8) uint8_t page[kBlockBytes] = {};
    // A failed query returns 1 with ApParameter already filled apart from byte 220, so the page
    // must not be taken as complete after a failure.
    if (ST_F6Cmd47(page) != 0) return 1;
    if (page[0]) ApParameter[220] = 1;
  }
  return 0;
}

int USBSCSI7871_ST::NT_trim(uint8_t, HANDLE, uint8_t, uint32_t length, uint8_t* list) {
  if (!list) return 1;
  // The CDB carries the list's length in one byte: a longer list would go out cut short.
  if (length > kMaxTrimBytes) return 1;
  uint8_t cdb[16] = {0x42};
  cdb[8] = static_cast<uint8_t>(length);
  return SendCmd(cdb, false, list, length, kBlockTimeout);
}

// ---- The transport ----

void USBSCSI7871_ST::BuildBridgeCdb(uint8_t* cdb, uint8_t phase, uint32_t length) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0x06;
  cdb[1] = 0xFE;
  cdb[2] = phase;
  // The length is sent twice, high byte first: bytes 3 and 4 count whole 512-byte units, bytes 5
  // to 8 give the exact bytes. For 4096 that is 00 08 and 00 00 10 00. A length of 1000 gives one
  // unit, and only the byte count shows the rest.
  cdb[3] = static_cast<uint8_t>(length >> 17);
  cdb[4] = static_cast<uint8_t>(length >> 9);
  cdb[5] = static_cast<uint8_t>(length >> 24);
  cdb[6] = static_cast<uint8_t>(length >> 16);
  cdb[7] = static_cast<uint8_t>(length >> 8);
  cdb[8] = static_cast<uint8_t>(length);
}

int USBSCSI7871_ST::SCSISendSQ(const uint8_t* block, int timeout) {
  uint8_t cdb[16];
  BuildBridgeCdb(cdb, kPhaseSubmit, kBlockBytes);
  alignas(8) uint8_t copy[kBlockBytes];
  // The request takes a writable buffer, so an aligned copy is sent and the caller's block stays
  // constant.
  std::memcpy(copy, block, kBlockBytes);
  return SendCmd(cdb, false, copy, kBlockBytes, timeout);
}

int USBSCSI7871_ST::SendWholeCmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout) {
  int result = 0;
  // A failed command is sent once more, with its data, after a pause of one second. The second
  // failure pauses too, so a dead drive costs two seconds on top of both timeouts. The last error
  // is cleared after each failure; callers have to judge by the returned result, which is that of
  // the last attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    result = ufwcore::DirectScsiRequest(GetHandle(), cdb, dataIn, buffer, length, timeout, GetDeviceType(), 16, true);
    if (result == 0) break;
    Sleep(1000);
    Log(1, "!!!!!!!!!!!!!!!!!!!!!!!!!Received return command fail res:%d  cdb[0x03]:%x !!!!!!!!!!!!!!!!!!\n", result,
        cdb[2]);
    SetLastError(0);
  }
  return result;
}

int USBSCSI7871_ST::SCSIWriteReadData(bool in, uint8_t* data, uint32_t length, int timeout) {
  uint8_t cdb[16];
  BuildBridgeCdb(cdb, in ? kPhaseDataIn : kPhaseDataOut, length);
  // The phase tells the drive its length: a data-in phase that answers less is no answer.
  return SendWholeCmd(cdb, in, data, length, timeout);
}

int USBSCSI7871_ST::ReadCompletion(uint8_t* completion, int timeout) {
  uint8_t cdb[16];
  BuildBridgeCdb(cdb, kPhaseCompletion, kBlockBytes);
  // A completion cut short would leave its failure byte as the buffer had it.
  return SendWholeCmd(cdb, true, completion, kBlockBytes, timeout);
}

int USBSCSI7871_ST::SCSIReadCQ(uint8_t* completion, int timeout) {
  // A transport error is passed on unchanged, while a command the drive itself reports as failed
  // becomes 1. The completion block is worth reading only when the transfer succeeded.
  const int result = ReadCompletion(completion, timeout);
  if (result != 0) return result;
  return completion[kFailedByte] ? 1 : 0;
}

int USBSCSI7871_ST::PollCompletion(bool preformat, uint8_t* completion) {
  const char* name = preformat ? "preformat" : "erase";
  const int busyByte = preformat ? kPreformatBusyByte : kEraseBusyByte;
  // The deadline runs from here and is checked before each pass except the first, so at least one
  // completion is read, and the call can overrun the deadline by one read and its pause.
  const uint64_t start = GetTickCount64();
  int failures = 0;
  for (bool first = true;; first = false) {
    if (!first && GetTickCount64() - start > kPollDeadlineMs) {
      Log(1, preformat ? "!!!!!!!!!!!!!!!!!!!!!checkPreformat timeout\n" : "!!!!!!!!!!!!!!!!!!!!!checkErase timeout\n");
      return ERROR_TIMEOUT;
    }
    // A failed read leaves nothing to judge: its zeros must not read as the drive's report.
    std::memset(completion, 0, kBlockBytes);
    const int result = ReadCompletion(completion, kPollReadTimeout);
    const bool read = result == 0;
    const bool last = read && completion[busyByte] == 0;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", now.wHour, now.wMinute, now.wSecond);
    Log(1, "[%s] %s status: %d ,error code: %d \n", stamp, name, completion[kPreformatBusyByte],
        completion[kErrorByte]);
    const uint8_t error = completion[kErrorByte];
    // An error code seen while the drive is still busy is only logged; polling goes on, and the
    // code in the final completion decides the result.
    if (error) {
      const char* line =
          preformat ? PreformatErrorLine(error) : (error == kEraseNamedError ? PreformatErrorLine(error) : nullptr);
      if (line) Log(1, "%s", line);
    }
    Sleep(kPollPassMs);
    if (!read) {
      // Failed reads are counted over the whole poll and a good read does not reset the count.
      // Once it exceeds kPollFailuresAllowed, the error of the latest read is returned.
      ++failures;
      Log(1, preformat ? "!!!!!!!!!!!!!!!!!!!!!checkPreformat %d\n" : "!!!!!!!!!!!!!!!!!!!!!checkErase %d\n", failures);
      if (failures > kPollFailuresAllowed) return result;
    }
    // The drive has finished, and its error code is the result: 0 means success. This is reached
    // only after a successful read, because a failed one leaves last false.
    if (last) return error;
  }
}

int USBSCSI7871_ST::Nvme3PassVenderCmd(const uint8_t* block, uint8_t* data, uint32_t length, int direction,
                                       int timeout) {
  if (!UFW_CHECK(block != nullptr)) return 1;
  alignas(8) uint8_t completion[kBlockBytes] = {};
  // A block the drive never took has no data phase and no completion.
  const int submitted = SCSISendSQ(block, timeout);
  if (submitted != 0) return submitted;
  // The data phase is sent even when there is nothing to move; kNoTransfer then sends a data-out
  // phase of length 0. If this phase fails, the completion is not read.
  int result = 0;
  if (direction == kNoTransfer)
    result = SCSIWriteReadData(false, nullptr, 0, timeout);
  else if (direction == kDataIn)
    result = SCSIWriteReadData(true, data, length, timeout);
  else
    result = SCSIWriteReadData(false, data, length, timeout);
  if (result != 0) return result;
  const uint8_t sub = block[48];
  // Preformat and erase keep working after the data phase, so their completion is read again and
  // again until the busy byte clears. Other commands get a single read.
  if (sub == kSubPreformat) return PollCompletion(true, completion);
  if (sub == kSubErase) return PollCompletion(false, completion);
  if (RunningMode == static_cast<uint32_t>(kModeBurner) && sub == kSubJump) {
    // The burner starts the code it jumps to without answering the completion.
    Log(1, "!!!!!!!!!!!!!!!!!!!!! Don't transfer C3 command\n");
    return 0;
  }
  return SCSIReadCQ(completion, timeout);
}

int USBSCSI7871_ST::BuildNvmeVendor(uint8_t* block, uint32_t length, int direction) {
  std::memset(block, 0, kBlockBytes);
  block[48] = kSubCdbTunnel;
  switch (direction) {
    case kNoTransfer:
      block[0] = kOpNoData;
      break;
    case kDataOut:
      block[0] = kOpDataOut;
      break;
    case kDataIn:
      block[0] = kOpDataIn;
      break;
    default:
      UFW_FAIL("0");
      break;
  }
  // The length goes in as four-byte words at 40 and as bytes at 52: 4608 is stored as 1152 and
  // 4608. The division drops a remainder, so a length that is not a multiple of 4 is exact only at
  // 52.
  PutU32(block + 40, length / 4);
  PutU32(block + 52, length);
  return 0;
}

int USBSCSI7871_ST::Issue512CdbCmd(const uint8_t* cdbBlock, uint8_t* data, int32_t length, int32_t direction,
                                   uint32_t timeout) {
  // A command that never left must not read as done.
  if (direction != kDataOut && direction != kDataIn && direction != kNoTransfer) {
    UFW_FAIL("0");
    return -2;
  }
  if (!UFW_CHECK(cdbBlock != nullptr) || !UFW_CHECK(length >= 0) || (length > 0 && !UFW_CHECK(data != nullptr)))
    return -2;
  // A read of no bytes needs no second command; sending the CDB block is enough.
  if (direction == kDataIn && length == 0) direction = kNoTransfer;
  const int to = static_cast<int>(timeout);
  alignas(8) uint8_t block[kBlockBytes];
  // Each send is judged alone: a negated SCSI status and a system error can add up to 0.
  bool failed = false;
  if (direction == kDataOut) {
    // For data-out, the CDB block and the data travel as one transfer with the CDB block in front,
    // so the announced length covers both.
    const uint32_t total = static_cast<uint32_t>(length) + kBlockBytes;
    std::unique_ptr<uint8_t[]> transfer(new (std::nothrow) uint8_t[total]());
    if (!transfer) return -2;
    std::memcpy(transfer.get(), cdbBlock, kBlockBytes);
    if (length > 0) std::memcpy(transfer.get() + kBlockBytes, data, static_cast<size_t>(length));
    BuildNvmeVendor(block, total, kDataOut);
    failed = Nvme3PassVenderCmd(block, transfer.get(), total, kDataOut, to) != 0;
  } else {
    alignas(8) uint8_t copy[kBlockBytes];
    std::memcpy(copy, cdbBlock, kBlockBytes);
    // For the other directions the CDB block goes out alone as a data-out command. A read then
    // fetches its answer with a second command of the exact length, which is sent even if the
    // first one failed; a failure of either gives -2.
    BuildNvmeVendor(block, kBlockBytes, kDataOut);
    failed = Nvme3PassVenderCmd(block, copy, kBlockBytes, kDataOut, to) != 0;
    if (direction == kDataIn) {
      BuildNvmeVendor(block, static_cast<uint32_t>(length), kDataIn);
      if (Nvme3PassVenderCmd(block, data, static_cast<uint32_t>(length), kDataIn, to) != 0) failed = true;
    }
  }
  return failed ? -2 : 0;
}

bool USBSCSI7871_ST::CheckSupportCmd(const uint8_t* cdb) const {
  if (RunningMode == static_cast<uint32_t>(kModeFirmware) || RunningMode == static_cast<uint32_t>(kModeRdt))
    return true;
  // Outside firmware and RDT mode only 06 F6 commands whose third byte is in the table pass: 06 F6
  // 40 does, 06 F6 47 does not.
  if (cdb[0] != 0x06 || cdb[1] != 0xF6) return false;
  return std::find(std::begin(kSupportedBootCdbTable), std::end(kSupportedBootCdbTable), cdb[2]) !=
         std::end(kSupportedBootCdbTable);
}

int USBSCSI7871_ST::NT_CustomCmd_Phy(HANDLE, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                                     uint8_t* buffer, uint32_t timeout, uint32_t longBlock) {
  // The mark of a fixed-length answer covers this call alone, whichever way it goes out.
  const bool whole = std::exchange(_wholeAnswerOnce, 0u) != 0;
  if (!UFW_CHECK(cdb != nullptr)) return 1;
  // Both settings are read on every call, so a changed ini file takes effect with the next
  // command. CheckSupportCmd7871 set to 0 lets commands outside the table through; CDBDebug other
  // than 0 logs failed ones.
  const UINT cdbDebug = GetPrivateProfileIntA("Sorting", "CDBDebug", 0, _iniPath);
  const UINT checkSupport = GetPrivateProfileIntA("Sorting", "CheckSupportCmd7871", 1, _iniPath);
  // The drive always gets 16 bytes; a shorter CDB is not read past its end.
  alignas(8) uint8_t block[kBlockBytes] = {};
  // With longBlock set, kBlockBytes are read from cdb whatever cdbLength says, so the caller must
  // supply a full block. Otherwise at most 16 bytes are taken and the rest stays zero.
  std::memcpy(block, cdb, longBlock ? kBlockBytes : std::min<uint32_t>(cdbLength, 16));
  if (!CheckSupportCmd(block) && checkSupport != 0) {
    outputInfo("CDB [0x%x 0x%x 0x%x 0x%x] not support.", block[0], block[1], block[2], block[3]);
    return ERROR_NOT_SUPPORTED;
  }
  int result = 0;
  // The direct route treats any direction other than 0 as data-in, while the tunnel accepts only
  // its three named values. Failures differ as well: the tunnel reports -2, the direct route the
  // code of the request.
  if (RunningMode == static_cast<uint32_t>(kModeFirmware) || RunningMode == static_cast<uint32_t>(kModeRdt))
    result = whole ? SendWholeCmd(block, direction != 0, buffer, length, static_cast<int>(timeout))
                   : SendCmd(block, direction != 0, buffer, length, static_cast<int>(timeout));
  else
    result = Issue512CdbCmd(block, buffer, static_cast<int32_t>(length), static_cast<int32_t>(direction), timeout);
  if (cdbDebug != 0 && result != 0 && _logSink) {
    _logSink->LogText("[CDB]%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X, rtn=%d", block[0],
                      block[1], block[2], block[3], block[4], block[5], block[6], block[7], block[8], block[9],
                      block[10], block[11], block[12], block[13], block[14], block[15], result);
  }
  return result;
}

int USBSCSI7871_ST::NT_CustomCmd(char drive, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                                 uint8_t* buffer, uint32_t timeout) {
  HANDLE volume = USBSCSICmd::MyCreateHandle(static_cast<uint8_t>(drive), false, false);
  // This value stands when the volume cannot be opened, in which case no command is sent.
  int result = 1;
  if (volume != INVALID_HANDLE_VALUE)
    result = NT_CustomCmd_Phy(volume, cdb, cdbLength, direction, length, buffer, timeout, 0);
  MyCloseHandle(&volume);
  return result;
}

int USBSCSI7871_ST::Get_Running_Mode_7871() {
  const HANDLE handle = GetHandle();
  if (handle == INVALID_HANDLE_VALUE) return -1;
  alignas(8) uint8_t inquiry[kInquiryBufferBytes] = {};
  // Neither a missing handle nor a failed inquiry changes RunningMode, so the mode found earlier
  // keeps steering the custom commands. An answer that is not recognised does replace it, with
  // kModeNotSupported.
  if (Inquiry(handle, inquiry, false, static_cast<uint8_t>(kInquiryAllocation)) != 0) return kModeReadFailed;
  int mode = kModeNotSupported;
  // The tests run from the product text, which starts at byte 16 of an inquiry answer, to the
  // single mark in byte 127, and the first match wins. The allocation of 255 bytes is what brings
  // byte 127 into the answer.
  if (std::memcmp(inquiry + 16, "7871 PRAM", 9) == 0)
    mode = kModeBootCode;
  else if (std::memcmp(inquiry + 16, "7871 SQLC", 9) == 0)
    mode = kModeBurner;
  else if (std::memcmp(inquiry + 20, "RDT", 3) == 0)
    mode = kModeRdt;
  else if (inquiry[127] == 0xBA)
    mode = kModeFirmware;
  else if (inquiry[127] == 0xBB)
    mode = kModeFirmwareBurner;
  else if (inquiry[127] == 0xBC)
    mode = kModeRmaBurner;
  RunningMode = static_cast<uint32_t>(mode);
  return mode;
}

namespace {

int SendPlain(USBSCSI7871_ST& cmd, std::initializer_list<uint8_t> head) {
  uint8_t cdb[16] = {};
  // The bytes after the given head stay zero, and the drive gets all 16. The head must not be
  // longer than that, as the copy has no bound of its own.
  std::copy(head.begin(), head.end(), cdb);
  return cmd.MyIssueSCSICmdHandle(cmd.GetHandle(), cdb, true, nullptr, 0, USBSCSI7871_ST::kSimpleCmdTimeout,
                                  kSenderType, 16);
}

}  // namespace

int USBSCSI7871_ST::ST_Relink(uint8_t n) {
  return SendPlain(*this, {0x06, 0x00, 0xCD, n});
}

int USBSCSI7871_ST::SyncCache() {
  // SYNCHRONIZE CACHE with address and block count both zero covers the whole medium.
  return SendPlain(*this, {0x35});
}

int USBSCSI7871_ST::ST_Cmd31(uint8_t n) {
  return SendPlain(*this, {0x06, 0x31, 0x00, n});
}

int USBSCSI7871_ST::ST_F6Cmd47(uint8_t* buffer) {
  alignas(8) uint8_t page[kBlockBytes] = {0x06, 0xF6, 0x47};
  // This calls the tunnel directly, so the command table and the route choice of NT_CustomCmd_Phy
  // do not apply. The buffer must hold kBlockBytes.
  return Issue512CdbCmd(page, buffer, kBlockBytes, kDataIn, kF6Cmd47Timeout);
}
