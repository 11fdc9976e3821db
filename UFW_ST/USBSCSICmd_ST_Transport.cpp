// The senders of the vendor command set, the trace of the last five commands with its failure
// report, and the command banks of firmware that keeps its vendor handlers in loadable banks.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "UFWCheck.h"
#include "UFWPort.h"
#include "USBSCSICmd_ST.h"

namespace {

// The senders' bound on one data phase. ArgumentsRefused compares with "greater than", so exactly
// 65536 bytes pass and 65537 are refused.
constexpr uint32_t kMaxDataBytes = 65536;
constexpr int kRecordBytes = 96;  // the direct pass-through record with its sense area
// The header ends at 56 and the sense area starts at 60. The 24 bytes asked for end at 84, inside
// the 96-byte record.
constexpr int kSenseOffset = 60;
constexpr int kSenseAsked = 24;
constexpr uint32_t kSenderType = 0x01000000;  // what the senders hand the transport as device type
// The senders return a SCSI status negated, so CHECK CONDITION (02h) arrives as -2. The drive has
// answered in that case, so it leads to neither a retry nor a failure report on its own.
constexpr int kStatusCheckCondition = -2;
// Three minutes, 180000 ms. NT_CustomCmd_Phy fails a command that took longer, unless
// _longCmdAllowed is set.
constexpr uint64_t kLongCommandMs = 180 * 1000;
constexpr uint32_t kBankCodeTimeout = 15;  // seconds
// 200 x 1024 bytes. LoadBankFile refuses a larger file before it reads any of it into the image.
constexpr long kMaxBankFileBytes = 204800;
constexpr int kNoBankError = 4377;  // reported to the sink for a command in no bank
// A command marked this way runs whichever bank is loaded, so SwitchBankFor lets it through
// without loading code.
constexpr uint32_t kEveryBank = 0x99;
// A table cell with this value makes SwitchBankFor refuse the command. BuildBankTable turns the
// same value in an image entry into kEveryBank, so the image's entries never put it into the
// table.
constexpr uint32_t kNoBank = 0xFF;
constexpr uint32_t kIspBank = 8;
constexpr char kMpMark[] = "this is mp mark";

static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56, "the record's header is 56 bytes");
// These offsets hold only with 8-byte pointers, so a 32-bit build stops at these checks instead of
// sending a record laid out differently.
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24, "the buffer address sits at 24");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36, "the CDB sits at 36");

// Any value but 0 and 1 gives a blank. NT_CustomCmd_Phy logs a command before it checks the
// direction, so out-of-range values do come here.
const char* DirectionText(uint32_t direction) {
  return direction == 1 ? "DATA IN" : direction == 0 ? "DATA OUT" : " ";
}

// Secrets the host hands the drive: the password bytes of the FF 62 to FF 65 blocks, and the data
// of FF 87 (the host's secret number), FF A8 (the second password) and 0E 00 blocks. Lines written
// from a command show them as "**".
bool SecretCdbByte(const uint8_t* cdb, int i) {
  // Bytes 5 to 11 are the place where GuardedBlock puts the seven password bytes. The opcode and
  // page bytes before them stay readable. Moving the password in that block means moving this
  // range too.
  return cdb[0] == 0xFF && cdb[1] >= 0x62 && cdb[1] <= 0x65 && i >= 5 && i <= 11;
}
// Decided by the command alone and for the whole data block, which is why HexLine needs the CDB
// even when it prints data.
bool SecretData(const uint8_t* cdb) {
  return (cdb[0] == 0xFF && (cdb[1] == 0x87 || cdb[1] == 0xA8)) || (cdb[0] == 0x0E && cdb[1] == 0x00);
}

// Sixteen bytes as "%02X" separated by blanks; a masked byte as "**".
void HexLine(char* out, size_t size, const uint8_t* bytes, const uint8_t* cdb, bool data) {
  // Sixteen pairs and fifteen blanks make 47 characters, so `out` must hold at least 48 bytes with
  // the terminator. snprintf returns the length it wanted, not what fitted, so with a smaller
  // buffer `used` would run past `size`.
  size_t used = 0;
  for (int i = 0; i < 16; ++i) {
    const bool hide = data ? SecretData(cdb) : SecretCdbByte(cdb, i);
    const int n = hide ? std::snprintf(out + used, size - used, i ? " **" : "**")
                       : std::snprintf(out + used, size - used, i ? " %02X" : "%02X", bytes[i]);
    used += static_cast<size_t>(n);
  }
}

int SendToDrive(HANDLE handle, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, uint32_t timeout,
                uint32_t type, uint8_t cdbLength, bool whole = false) {
  return ufwcore::DirectScsiRequest(handle, cdb, dataIn, buffer, length, static_cast<int>(timeout), type, cdbLength,
                                    whole);
}

}  // namespace

// ---- Checks and records ----

bool USBSCSICmd_ST::ST_CheckResult(int result) {
  // CHECK CONDITION passes along with 0, so a caller who needs to tell the two apart must look at
  // the result itself.
  return result == 0 || result == kStatusCheckCondition;
}

// Fills a 96-byte pass-through record, or returns 1 and leaves it untouched. Only the address of
// `buffer` is stored, so the buffer must stay valid until the request has completed. The callers
// here ignore the return value because ArgumentsRefused has already checked the same conditions.
int USBSCSICmd_ST::SCSIPtBuilder(uint8_t* record, uint8_t cdbLength, const uint8_t* cdb, uint8_t dataIn,
                                 uint32_t length, uint32_t timeout, void* buffer) {
  if (!record || !cdb || cdbLength > 16) return 1;
  // Clears the sense area behind the header as well, so no bytes of an earlier use remain there.
  std::memset(record, 0, kRecordBytes);
  SCSI_PASS_THROUGH_DIRECT spt{};
  spt.Length = sizeof spt;
  spt.TargetId = 1;
  spt.CdbLength = cdbLength;
  spt.SenseInfoLength = kSenseAsked;
  // The direction goes in unchanged: 0 is data out, 1 is data in and 2 is unspecified. That is why
  // the senders refuse anything above 2.
  spt.DataIn = dataIn;
  spt.DataTransferLength = length;
  spt.TimeOutValue = timeout;
  spt.DataBuffer = buffer;
  // Counted from the start of the record, not from the end of the header.
  spt.SenseInfoOffset = kSenseOffset;
  std::memcpy(spt.Cdb, cdb, cdbLength);
  std::memcpy(record, &spt, sizeof spt);
  return 0;
}

namespace {

// The limit of 16 protects the callers' 16-byte block copies. A length without a buffer is
// refused, while a null buffer with length 0 is fine for commands without data.
bool ArgumentsRefused(const uint8_t* cdb, uint8_t cdbLength, uint32_t length, const uint8_t* buffer) {
  return cdbLength > 16 || !cdb || (length && !buffer) || length > kMaxDataBytes;
}

}  // namespace

// ---- Senders ----

int USBSCSICmd_ST::NT_CustomCmd(const char*, const uint8_t*, uint8_t, uint32_t, uint32_t, uint8_t*, uint32_t) {
  return 0;
}

int USBSCSICmd_ST::NT_CustomCmd(char, const uint8_t*, uint8_t) {
  return 0;
}

// The main sender: checks the arguments, loads the bank the command needs, records the command in
// the trace, sends it and judges the outcome. Returns 1 for refused arguments or a bank that could
// not be set, 2 for a refused handle or a command that ran too long, and 3 for a bad direction.
// Otherwise the transport's result comes back.
int USBSCSICmd_ST::NT_CustomCmd_Phy(HANDLE handle, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction,
                                    uint32_t length, uint8_t* buffer, uint32_t timeout, uint32_t) {
  // The skip covers exactly this call, whether it sends or is refused first: left set, it would
  // let the next command go out without the bank it needs.
  const bool skipBank = std::exchange(_skipBankOnce, 0u) != 0;
  const bool whole = std::exchange(_wholeAnswerOnce, 0u) != 0;
  if (ArgumentsRefused(cdb, cdbLength, length, buffer)) return 1;
  if (handle == INVALID_HANDLE_VALUE && _refuseInvalidHandle) return 2;
  // A shorter command is padded with zeros here because the bank lookup, the log line and the
  // trace read fixed positions up to byte 15. The drive still gets the caller's own block and
  // length.
  uint8_t block[16] = {};
  std::memcpy(block, cdb, cdbLength);
  if (_logEveryCdb && _logSink) {
    char hex[64];
    HexLine(hex, sizeof hex, block, block, false);
    _logSink->LogText("CDB=[%s], %s, size=%d", hex, DirectionText(direction), static_cast<int>(length));
  }
  if (SwitchBankFor(handle, block, direction, length, skipBank, false, true) != 0) return 1;
  if (direction > 2) return 3;

  // The slot is taken before the command goes out, so a failure report starts with the command
  // that failed.
  _traceIndex = (_traceIndex + 1) % kTraceSlots;
  uint8_t* slotCdb = _traceCdb[_traceIndex];
  uint8_t* slotData = _traceData[_traceIndex];
  if (_cmdBlockMode == 0) {
    std::memcpy(slotCdb, block, sizeof block);
  } else if (buffer && length >= 16) {
    std::memcpy(slotCdb, buffer, 16);
  }
  if (direction == 1) {
    // Clearing first means that what the caller left in the buffer cannot pass for the drive's
    // answer.
    if (buffer) std::memset(buffer, 0, length);
    std::memset(slotData, 0, sizeof _traceData[0]);
    if (buffer) std::memcpy(slotData, buffer, std::min<uint32_t>(length, sizeof _traceData[0]));
  } else if (direction == 0 && buffer) {
    // In the other mode the trace takes the data from byte 512 on. The length test keeps the
    // subtraction from wrapping: 2048 bytes give at most 1536 to copy, and 512 or fewer give none.
    if (_cmdBlockMode == 0)
      std::memcpy(slotData, buffer, std::min<uint32_t>(length, sizeof _traceData[0]));
    else if (length > 512)
      std::memcpy(slotData, buffer + 512, std::min<uint32_t>(length - 512, sizeof _traceData[0]));
  }

  // The time covers both attempts and the pause between them, not just the last one.
  const uint64_t start = GetTickCount64();
  if (GetHandle() == INVALID_HANDLE_VALUE && _skipIoOnInvalidHandle) {
    outputInfo("skip device I/O CTL!");
    return 2;
  }
  int result = SendToDrive(handle, cdb, direction == 1, buffer, length, timeout, kSenderType, cdbLength, whole);
  // At most one more attempt, and only with _retryOn. CHECK CONDITION is left out because the
  // drive did receive and answer the command.
  if (result != 0 && result != kStatusCheckCondition && _retryOn) {
    Sleep(100);
    result = SendToDrive(handle, cdb, direction == 1, buffer, length, timeout, kSenderType, cdbLength, whole);
  }
  const uint64_t elapsed = GetTickCount64() - start;
  DWORD lastError = 0;
  bool errorTaken = false;
  if (result != 0 && result != kStatusCheckCondition) {
    // Read before the report is written, since logging may change the thread's error code. It is
    // then reset so that a later failure does not show this one.
    lastError = GetLastError();
    SetLastError(0);
    errorTaken = true;
  }
  // Exactly 180000 ms still passes.
  const bool tooLong = elapsed > kLongCommandMs && !_longCmdAllowed;
  // A slow command is reported even when it succeeded, and then the error code in the report is 0.
  if (tooLong || errorTaken) WriteFailureReport(static_cast<double>(elapsed), lastError, result);
  // The time limit outranks the result: a command that succeeded after more than three minutes
  // still returns 2.
  if (tooLong) return 2;
  _cmdBusy = false;
  return result;
}

// Writes one summary line, then two lines for each slot from the newest down to slot 0. With
// _traceIndex at 2 that is slots 2, 1 and 0. Nothing is written without a sink.
void USBSCSICmd_ST::WriteFailureReport(double elapsedMs, DWORD lastError, int result) {
  if (!_logSink) return;
  _logSink->LogText(">>> %f,%d,%d,%d,%d", elapsedMs, _longCmdAllowed ? 1 : 0, 0, static_cast<int>(lastError), result);
  _logSink->LogText("NT_CustomCmd_Phy:Print Last %d command", _traceIndex + 1);
  for (int slot = _traceIndex; slot >= 0; --slot) {
    char hex[64];
    HexLine(hex, sizeof hex, _traceCdb[slot], _traceCdb[slot], false);
    _logSink->LogText("TO CDB=[%s]", hex);
    // Masked by the command stored in the same slot, so the data of an FF 87 block comes out as
    // sixteen "**".
    HexLine(hex, sizeof hex, _traceData[slot], _traceCdb[slot], true);
    _logSink->LogText("TO BUF=[%s]", hex);
  }
}

// Opens the drive by its letter for this one command and closes it again. Everything else, from
// the checks to the trace, happens in NT_CustomCmd_Phy.
int USBSCSICmd_ST::NT_CustomCmd(char drive, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                                uint8_t* buffer, uint32_t timeout) {
  HANDLE h = USBSCSICmd::MyCreateHandle(static_cast<uint8_t>(drive), false, false);
  if (h == INVALID_HANDLE_VALUE) {
    // NT_CustomCmd_Phy normally uses up both one-time marks, but it is not reached on this path.
    // Left set, they would apply to the next, unrelated command.
    _skipBankOnce = 0;
    _wholeAnswerOnce = 0;
    return 1;
  }
  const int result = NT_CustomCmd_Phy(h, cdb, cdbLength, direction, length, buffer, timeout);
  CloseHandle(h);
  return result;
}

// The plain route: no argument check, no bank switch and no trace. SwitchBankFor loads banks
// through it, so loading a bank cannot start another switch. The given block length is ignored and
// 16 is used, so `cdb` must point to 16 bytes.
int USBSCSICmd_ST::NT_CustomCmd(HANDLE handle, const uint8_t* cdb, uint8_t, uint32_t direction, uint32_t length,
                                uint8_t* buffer, uint32_t timeout) {
  const bool whole = std::exchange(_wholeAnswerOnce, 0u) != 0;
  return SendToDrive(handle, cdb, direction == 1, buffer, length, timeout, kSenderType, 16, whole);
}

// Tries twice and takes only 0 as success, so CHECK CONDITION is repeated here too. The one-second
// pause follows each failure, including the second, so a failing call lasts at least two seconds.
int USBSCSICmd_ST::SendCmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout) {
  int result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    result = _static_MyIssueSCSICmdHandle(GetHandle(), cdb, dataIn, buffer, length, timeout, GetDeviceType(), 16);
    if (result == 0) break;
    Sleep(1000);
    if (cdb[2] == 0xC1 || cdb[2] == 0xC2)
      Log(1, "!!!!!!!!!!!!!!!!!!!!!!!!!Received C1/C2 command fail res:%d  cdb[0x03]:%x !!!!!!!!!!!!!!!!!!\n", result,
          cdb[2]);
    Log(1, "!!!!!!!!!!!!!!!!!!!!!!!!!Received return command fail res:%d  cdb[0x03]:%x !!!!!!!!!!!!!!!!!!\n", result,
        cdb[2]);
    SetLastError(0);
  }
  return result;
}

int USBSCSICmd_ST::NT_CustomCmd_in_out_Phy(HANDLE handle, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction,
                                           uint32_t length, uint8_t* buffer, uint32_t timeout) {
  // The mark of a fixed-length answer covers this call alone, however it ends.
  const bool whole = std::exchange(_wholeAnswerOnce, 0u) != 0;
  if (ArgumentsRefused(cdb, cdbLength, length, buffer)) return 1;
  if (handle == INVALID_HANDLE_VALUE) return 2;
  if (direction > 2) return 3;
  // Aligned to 8 because the answer is later read through a pointer to the record type, which
  // contains an 8-byte address.
  alignas(8) uint8_t request[kRecordBytes];
  alignas(8) uint8_t answer[kRecordBytes];
  alignas(8) uint8_t scratch[512] = {};
  if (direction == 1 && buffer) std::memset(buffer, 0, length);
  ufwcore::AlignedTransfer aligned(handle, buffer, length, direction == 1, this);
  if (aligned.failed()) return ERROR_NOT_ENOUGH_MEMORY;
  SCSIPtBuilder(request, cdbLength, cdb, static_cast<uint8_t>(direction), length, timeout, aligned.data());
  SCSIPtBuilder(answer, cdbLength, cdb, SCSI_IOCTL_DATA_IN, sizeof scratch, timeout, scratch);
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, request, kRecordBytes, answer, kRecordBytes, &returned,
                       nullptr))
    return static_cast<int>(GetLastError());
  // The driver's status comes back in the answer record; the request keeps the 0 it was sent with.
  // An answer record that did not come back whole holds no status to read.
  if (returned < sizeof(SCSI_PASS_THROUGH_DIRECT)) {
    if (direction == 1 && buffer) std::memset(buffer, 0, length);
    return ERROR_INVALID_DATA;
  }
  if (const int shortAnswer = whole ? ufwcore::ShortAnswer(direction == 1, length, answer) : 0) {
    if (buffer) std::memset(buffer, 0, length);
    return shortAnswer;
  }
  aligned.finish();
  // Negated to keep a SCSI status apart from the positive Win32 errors and refusal codes above:
  // BUSY (08h) returns -8.
  return -static_cast<int>(reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(answer)->ScsiStatus);
}

// The caller owns the returned handle and must close it. A path of 1023 characters still fits with
// its terminator; 1024 is refused, so a name is never cut short and opened as something else.
HANDLE USBSCSICmd_ST::ST_CreateHandle(const char* path) {
  char name[1024];
  if (!path || std::strlen(path) >= sizeof name) return INVALID_HANDLE_VALUE;
  std::snprintf(name, sizeof name, "%s", path);
  // Each mask adds bits to the one before, so the narrowest access the system grants is the one
  // used.
  static constexpr DWORD kMasks[] = {0xC0000000, 0xE0000000, 0xF0000000, 0xF2000000};
  for (DWORD mask : kMasks) {
    HANDLE h = CreateFileA(name, mask, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_NO_BUFFERING, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
  }
  return INVALID_HANDLE_VALUE;
}

// Opens the path for one command and closes it again. Unlike NT_CustomCmd_Phy, it asks
// SwitchBankFor to check the drive's bank whatever the table says, and not to report a refused
// command to the sink. It neither traces nor retries.
int USBSCSICmd_ST::ST_CustomCmd(const char* path, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction,
                                uint32_t length, uint8_t* buffer, uint32_t timeout) {
  const bool skipBank = std::exchange(_skipBankOnce, 0u) != 0;
  const bool whole = std::exchange(_wholeAnswerOnce, 0u) != 0;
  if (ArgumentsRefused(cdb, cdbLength, length, buffer)) return 1;
  // A path that does not fit the name buffer is refused before anything is opened.
  if (!path || std::strlen(path) >= 1024) return 1;
  HANDLE h = ST_CreateHandle(path);
  if (h == INVALID_HANDLE_VALUE && _refuseInvalidHandle) return 2;
  uint8_t block[16] = {};
  std::memcpy(block, cdb, cdbLength);
  // This value stands when the bank switch fails, which gives the same code as refused arguments.
  int result = 1;
  if (SwitchBankFor(h, block, direction, length, skipBank, true, false) == 0) {
    alignas(8) uint8_t record[kRecordBytes];
    if (direction > 2) {
      result = 3;
    } else {
      if (direction == 1 && buffer) std::memset(buffer, 0, length);
      ufwcore::AlignedTransfer aligned(h, buffer, length, direction == 1);
      SCSIPtBuilder(record, cdbLength, cdb, static_cast<uint8_t>(direction), length, timeout, aligned.data());
      DWORD returned = 0;
      if (aligned.failed()) {
        // One record serves as request and answer here, so the status read afterwards is the one
        // the driver wrote over it.
        result = ERROR_NOT_ENOUGH_MEMORY;
      } else if (MyDeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, record, kRecordBytes, record, kRecordBytes,
                                   &returned, nullptr)) {
        const int shortAnswer = whole ? ufwcore::ShortAnswer(direction == 1, length, record) : 0;
        if (shortAnswer == 0) aligned.finish();
        result = shortAnswer ? shortAnswer
                             : -static_cast<int>(reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(record)->ScsiStatus);
      } else {
        result = static_cast<int>(MyGetLastError());
      }
    }
  }
  // Once the path has been opened, success and failure alike come through here. A new early return
  // above would leak the handle.
  MyCloseHandle(&h);
  return result;
}

// ---- The wrappers' addressing ----

int USBSCSICmd_ST::SendByHandle(bool byHandle, HANDLE handle, char drive, const uint8_t* cdb, uint8_t cdbLength,
                                uint32_t direction, uint32_t length, uint8_t* buffer, uint32_t timeout) {
  // Only one of `handle` and `drive` is used; the other may hold anything.
  if (byHandle) return NT_CustomCmd_Phy(handle, cdb, cdbLength, direction, length, buffer, timeout);
  return NT_CustomCmd(drive, cdb, cdbLength, direction, length, buffer, timeout);
}

int USBSCSICmd_ST::SendByMode(uint8_t accessMode, HANDLE handle, char drive, const char* path, const uint8_t* cdb,
                              uint8_t cdbLength, uint32_t direction, uint32_t length, uint8_t* buffer, uint32_t timeout,
                              bool withPath) {
  // Must come first: everything that is not 0 or 1 falls through to the path sender below.
  if (!AccessModeOffered(accessMode, withPath)) return 255;
  if (accessMode == 0) return NT_CustomCmd(drive, cdb, cdbLength, direction, length, buffer, timeout);
  if (accessMode == 1) return NT_CustomCmd_Phy(handle, cdb, cdbLength, direction, length, buffer, timeout);
  return ST_CustomCmd(path, cdb, cdbLength, direction, length, buffer, timeout);
}

int USBSCSICmd_ST::SendOwnHandle(const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                                 uint8_t* buffer, uint32_t timeout) {
  return NT_CustomCmd_Phy(GetHandle(), cdb, cdbLength, direction, length, buffer, timeout);
}

// Standard INQUIRY (12h) with the allocation length in byte 4. The buffer must hold 44 bytes, and
// it is cleared before sending, so an inquiry refused on the way leaves zeros.
int USBSCSICmd_ST::NT_Inquiry_All(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, const char* path) {
  if (!AccessModeOffered(accessMode, true)) return 255;
  DebugPrint("NT_Inquiry_All");
  if (!buffer) return 1;
  constexpr uint32_t kBytes = 44;
  std::memset(buffer, 0, kBytes);
  const uint8_t cdb[12] = {0x12, 0x00, 0x00, 0x00, kBytes};
  return SendByMode(accessMode, handle, drive, path, cdb, sizeof cdb, 1, kBytes, buffer, 10);
}

int USBSCSICmd_ST::ST_GetCodeVersionDate(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_GetCodeVersionDate");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x00};
  return SendByHandle(byHandle, handle, drive, cdb, sizeof cdb, 1, 32, buffer, 5);
}

// ---- Command banks ----

namespace {

// Opens the drive by its letter when no handle is used; `opened` says whether to close it.
HANDLE BankHandle(bool byHandle, HANDLE handle, char drive, bool& opened) {
  opened = !byHandle;
  if (byHandle) return handle;
  return UFWInterface::_static_MyCreateHandle(static_cast<uint8_t>(drive), false, false);
}

}  // namespace

// Sends one bank's code, so `code` must hold _bankSizeKB x 1024 bytes. A size of 40 puts 28h into
// byte 3 and sends 40960 bytes. _curBank is not changed here; SwitchBankFor sets it once this
// succeeds.
int USBSCSICmd_ST::ST_BankSwitch(bool byHandle, HANDLE handle, char drive, const uint8_t* code) {
  if (!UFW_CHECK(_bankSizeKB != 0)) return 1;
  bool opened = false;
  HANDLE h = BankHandle(byHandle, handle, drive, opened);
  if (h == INVALID_HANDLE_VALUE && _refuseInvalidHandle) return 2;
  const uint8_t cdb[16] = {0x06, 0xF6, 0x54, static_cast<uint8_t>(_bankSizeKB)};
  // Data out: the transport only reads the bank's code.
  const int result =
      NT_CustomCmd(h, cdb, sizeof cdb, 0, _bankSizeKB * 1024, const_cast<uint8_t*>(code), kBankCodeTimeout);
  // Only a handle opened here is closed; one passed in stays the caller's.
  if (opened) CloseHandleRaw(&h);
  return result;
}

int USBSCSICmd_ST::ST_BankBufCheck(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (!UFW_CHECK(_bankSizeKB != 0)) return 1;
  bool opened = false;
  HANDLE h = BankHandle(byHandle, handle, drive, opened);
  if (h == INVALID_HANDLE_VALUE && _refuseInvalidHandle) return 2;
  const uint8_t cdb[16] = {0x06, 0xF6, 0x53, static_cast<uint8_t>(_bankSizeKB)};
  // The bank size in the CDB tells the drive the length; the loaded bank comes in byte 4.
  const WholeAnswer whole(*this);
  const int result = NT_CustomCmd(h, cdb, sizeof cdb, 1, _bankSizeKB * 1024, buffer, kBankCodeTimeout);
  if (opened) CloseHandleRaw(&h);
  return result;
}

int USBSCSICmd_ST::ST_BankCheck(bool byHandle, HANDLE handle, char drive) {
  // At least one byte, so the pointer is valid even with a bank size of 0, which ST_BankBufCheck
  // then refuses. Byte 4 is read only after a success, when the reply has at least 1024 bytes. On
  // failure _curBank keeps its old value.
  std::vector<uint8_t> reply(std::max<size_t>(_bankSizeKB * 1024u, 1));
  if (ST_BankBufCheck(byHandle, handle, drive, reply.data()) != 0) return 1;
  _curBank = reply[4];
  return 0;
}

// Returns 0 for a usable image, -1 when the file is missing, too large, empty or unreadable, and 1
// when it does not begin with "Bt".
int USBSCSICmd_ST::LoadBankFile(const char* path) {
  std::memset(_bankImage, 0, kBankImageBytes);
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (size < 0 || size > kMaxBankFileBytes) {
    std::fclose(f);
    return -1;
  }
  const size_t read = std::fread(_bankImage, 1, static_cast<size_t>(size), f);
  std::fclose(f);
  if (read == 0) return -1;
  if (_bankImage[0] == 'B' && _bankImage[1] == 't') {
    size_t usable = read;
    // The length test comes first so that a file under 512 bytes is not compared at an address
    // before the image.
    if (usable >= 512 && std::memcmp(_bankImage + usable - 512, kMpMark, sizeof kMpMark - 1) == 0) usable -= 512;
    return usable == 0 ? 1 : 0;
  }
  std::memset(_bankImage, 0, 8);
  return 1;
}

// Byte 64 holds the number of entries, and each entry has three bytes from 65 on: command, bank,
// column. Entry 2, for example, lies at 71 to 73. Cells that no entry names keep their old value.
int USBSCSICmd_ST::BuildBankTable() {
  const uint32_t count = _bankImage[64];
  if (!UFW_CHECK(count != 0)) return 1;
  // Entries fill at most byte 64 + 3 x 255 of the image. A column past the ten of a record would
  // write past it: the whole table is refused before anything changes.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t column = _bankImage[67 + 3 * i];
    if (column >= kBankRecordBytes && column != 0xFF) return 1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t command = _bankImage[65 + 3 * i];
    uint8_t bank = _bankImage[66 + 3 * i];
    const uint8_t column = _bankImage[67 + 3 * i];
    if (bank == kNoBank) bank = kEveryBank;
    // Column FFh fills the whole row, and later entries overwrite earlier ones. The entries 10 03
    // FF and then 10 05 01 give command 10h bank 3 everywhere except column 1, which gets bank 5.
    if (column == 0xFF)
      std::memset(_bankTable[command], bank, kBankRecordBytes);
    else
      _bankTable[command][column] = bank;
  }
  return 0;
}

// Some values of byte 1 always belong to one fixed bank. For the others byte 2 picks the table row
// and the flash type picks the column, with column 0 as the default. The later tests override the
// earlier ones, so their order matters.
uint32_t USBSCSICmd_ST::GetCmdBank(const uint8_t* cdb) {
  switch (cdb[1]) {
    case 0xE6:
    case 0xE7:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD:
    case 0xFE:
    case 0xFF:
      return kIspBank;
    default:
      break;
  }
  const uint8_t* record = _bankTable[cdb[2]];
  uint32_t bank = record[0];
  const FH_Paramater* fh = _fhRef;
  if (!fh) return bank;
  const uint8_t maker = fh->id[0];
  const bool micron = maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL;
  if (fh->ED3() && fh->b3D() && (maker == FH_MAKER_TOSHIBA || maker == FH_MAKER_SANDISK || maker == FH_MAKER_HYNIX))
    bank = record[1];
  if (!fh->bMicron3DTLC && fh->ED3() && micron) bank = record[2];
  if (micron && fh->bMicron3DTLC) {
    // Column 4 counts only for these flash types, and only if it was filled; otherwise column 3
    // applies. With 5 in column 3, an FFh in column 4 gives bank 5, while a 6 there gives bank 6.
    const bool ownColumn = fh->bN18A || fh->bB27A || fh->bB27B || fh->bB27C;
    bank = ownColumn && record[4] != 0xFF ? record[4] : record[3];
  }
  if (maker == FH_MAKER_YMTC) bank = record[5];
  return bank;
}

bool USBSCSICmd_ST::BankFits(uint32_t bank) const {
  if (_bankSizeKB == 0) return false;
  // Computed in 64 bits so that large values cannot wrap and pass. With base 64 and size 64, bank
  // 1 starts at 128 x 1024 + 512 = 131584 and ends at 197120, which must lie within the image.
  const uint64_t start = (static_cast<uint64_t>(_bankBaseKB) + uint64_t{bank} * _bankSizeKB) * 1024 + 512;
  return start + uint64_t{_bankSizeKB} * 1024 <= kBankImageBytes;
}

int USBSCSICmd_ST::SwitchBankFor(HANDLE handle, const uint8_t* cdb, uint32_t direction, uint32_t length, bool skip,
                                 bool checkAlways, bool reportRefusal) {
  // Only blocks with byte 0 06h use banks; the FFh family goes out unchanged. A result of 0 means
  // the command may be sent, and 1 means it must not be.
  if (!_bankSwitchOn || cdb[0] != 0x06 || !_bankImage || skip) return 0;
  const uint32_t bank = GetCmdBank(cdb);
  if (!UFW_CHECK(bank != 0xFFFFFFFFu)) return 1;
  if (bank == kNoBank) {
    if (reportRefusal && _logSink) {
      char hex[64];
      HexLine(hex, sizeof hex, cdb, cdb, false);
      _logSink->LogText("[Command Bank 0xff] CDB=[%s], %s, size=%d", hex, DirectionText(direction),
                        static_cast<int>(length));
      _logSink->ReportError(kNoBankError, -1, 0);
    }
    return 1;
  }
  // Asks the drive which bank it holds, normally only when a load seems due. That can change
  // _curBank, so the comparison below has to come after it.
  if (_bankCheckOn && (checkAlways || (bank != _curBank && bank != kIspBank && bank != kEveryBank)))
    ST_BankCheck(true, handle, 0);
  if (bank == _curBank || bank == kEveryBank) return 0;
  // The bank's code must lie inside the image: its layout came from a file.
  if (!BankFits(bank)) return 1;
  const size_t bytes = size_t{_bankSizeKB} * 1024;
  // The same offset as in BankFits. The two formulas must change together, or the check no longer
  // covers the bytes copied here.
  std::vector<uint8_t> code(_bankImage + (size_t{_bankBaseKB} + size_t{bank} * _bankSizeKB) * 1024 + 512,
                            _bankImage + (size_t{_bankBaseKB} + size_t{bank} * _bankSizeKB) * 1024 + 512 + bytes);
  if (ST_BankSwitch(true, handle, 0, code.data()) != 0) return 1;
  // Set only after the load succeeded. After a failure the next command finds the banks still
  // different and tries again.
  _curBank = bank;
  return 0;
}

// Copies the layout and builds the table from it, returning 1 for a broken image. `image` must
// hold kBankImageBytes bytes, since all of them are copied whatever the layout says.
int USBSCSICmd_ST::AdoptBankImage(const uint8_t* image) {
  if (!image) return 1;
  const uint8_t size = image[32];
  const uint8_t layout = image[16];
  // A layout whose size is 0, whose base lies before bank 0 or that names no command is broken.
  if (size == 0 || layout < size || image[64] == 0) return 1;
  std::memcpy(_bankImage, image, kBankImageBytes);
  _bankSizeKB = size;
  // Byte 16 counts one bank more than the base. A layout of 128 with size 64 gives base 64. The
  // check above keeps this from going below zero.
  _bankBaseKB = static_cast<uint32_t>(layout - size);
  if (BuildBankTable() != 0) return 1;
  if (!BankFits(kIspBank)) return 1;
  // Goes through the whole table, so a bank outside the image is found now and not when some
  // command first needs it.
  for (int c = 0; c < kBankCount; ++c)
    for (int k = 0; k < kBankRecordBytes; ++k) {
      const uint8_t b = _bankTable[c][k];
      if (b != kEveryBank && b != kNoBank && !BankFits(b)) return 1;
    }
  return 0;
}

int USBSCSICmd_ST::InitCommandBanks(uint8_t accessMode, HANDLE handle, char drive, FH_Paramater* fh,
                                    const uint8_t* image) {
  // The version command below starts with 06h and would otherwise go through bank selection with
  // an earlier table.
  _bankSwitchOn = false;
  // Only the pointer is kept and GetCmdBank reads through it for later commands, so the object
  // must outlive bank switching.
  _fhRef = fh;
  alignas(8) uint8_t inquiry[44] = {};
  // The result is not looked at: the buffer starts as zeros, so without an answer the family mark
  // is not found and the drive counts as one without banks. That also happens in the path mode,
  // because the null path is refused.
  NT_Inquiry_All(accessMode, handle, drive, inquiry, nullptr);
  const bool byHandle = accessMode == 1;
  alignas(8) uint8_t version[32] = {};
  // "HV T" marks the firmware family; a 'z' in its code version says it keeps banks.
  bool hasBanks = false;
  if (std::memcmp(inquiry + 21, "HV T", 4) == 0) {
    ST_GetCodeVersionDate(byHandle, handle, drive, version);
    hasBanks = version[12] == 'z';
  }
  if (hasBanks) {
    if (AdoptBankImage(image) != 0) return 1;
    _bankSwitchOn = true;
    // Learns which bank the drive holds now, so a first command that belongs to it needs no load.
    ST_BankCheck(byHandle, handle, drive);
    return 0;
  }
  _bankSwitchOn = false;
  _fhRef = nullptr;
  return 0;
}
