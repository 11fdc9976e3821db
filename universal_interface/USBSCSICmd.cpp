/*
 * Drives a USB flash controller with SCSI pass-through requests, from the first INQUIRY to running
 * sequencer scripts. Most command blocks built here leave through MyIssueSCSICmdHandle, where the
 * record and replay wrapper sees them; the ATA, NVMe and bridge transports run shared bodies over
 * a port that calls back into this object, so an overridden slot affects the whole family.
 * Bring-up has a fixed order: identify the flash, return to ROM code, install and verify the ISP
 * code, jump to it, then send flash parameters and fetch the buffer indexes. Sequencer scripts
 * depend on the parameter record and indexes left by those steps.
 */
#include "USBSCSICmd.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "MyFlashInfo.h"
#include "UFWCheck.h"
#include "UFWPort.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kScsiPassThroughDirect = 0x4D014;
constexpr uint32_t kVerifySectors = 16;  // read back at most 8192 bytes a request
constexpr int kVendorTimeout = 20;       // seconds
constexpr int kJumpRomTimeout = 10;
constexpr int kProgramTimeout = 10;
constexpr int kIspJumpTimeout = 30;
constexpr int kInquiryTimeout = 1;
constexpr uint32_t kInquiryMoves = 44;  // bytes an INQUIRY asks into
constexpr uint8_t kHeaderStatus = 0x55;
constexpr uint8_t kBodyStatus = 0xA5;
// Closes a sequencer script. Byte 1 of the script locates it: with script[1] equal to 3 the mark
// stands at index 5, so the script needs at least 6 bytes.
constexpr uint8_t kScriptEnd = 0xCE;

// The members: SCSI through slot 24, the bridge steps through slots 32 to 36.
class MemberPort final : public UFWPort {
 public:
  // Keeps only a reference: a port is made on the stack for one call and must not outlive the
  // command object.
  explicit MemberPort(USBSCSICmd& cmd) : c_(cmd) {}
  const char* Name(const char*, const char* memberName) const override { return memberName; }
  bool Member() const override { return true; }
  const UFWInterface* Sender() const override { return &c_; }
  int Scsi(HANDLE h, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout, uint32_t type,
           uint8_t cdbLength, bool whole) override {
    // The slot sends; the mark is for its next request alone, even when an override of the slot
    // never reaches the body that takes it.
    c_.SetScsiWholeOnce(whole);
    const int result = c_.MyIssueSCSICmdHandle(h, cdb, dataIn, buffer, length, timeout, type, cdbLength);
    c_.SetScsiWholeOnce(false);
    return result;
  }
  int Inquiry(HANDLE h, uint8_t* buffer, bool extended, uint8_t allocation) override {
    return c_.Inquiry(h, buffer, extended, allocation);
  }
  int Ata(HANDLE h, const uint8_t* previous, uint8_t* current, uint8_t* returned, int direction, uint8_t* buffer,
          uint32_t length, bool direct, bool is48Bit, int timeout, bool dma, uint32_t type) override {
    return c_.MyIssueATACmdHandle(h, previous, current, returned, direction, buffer, length, direct, is48Bit, timeout,
                                  dma, type);
  }
  HANDLE Open(uint8_t driveNumber) override { return c_.MyCreateHandle(driveNumber, true, false); }
  int Flow(HANDLE h, const uint8_t* command, int bridgeDirection, uint8_t unused, uint8_t bridgeFlag, int timeout,
           uint8_t* buffer, uint32_t length) override {
    return c_.JMS583_Bridge_Flow(h, command, bridgeDirection, unused, bridgeFlag, timeout, buffer, length);
  }
  int SendSQ(HANDLE h, int timeout, uint8_t flag, uint8_t* submission) override {
    return c_.NvmeBridge_SendSQ(h, timeout, flag, submission);
  }
  int Trigger(HANDLE h, int timeout, uint8_t flag) override { return c_.NvmeBridge_Trigger(h, timeout, flag); }
  int ReadData(HANDLE h, int timeout, uint8_t flag, uint8_t* buffer, uint32_t length) override {
    return c_.NvmeBridge_ReadData(h, timeout, flag, buffer, length);
  }
  int WriteData(HANDLE h, int timeout, uint8_t flag, uint8_t* buffer, uint32_t length) override {
    return c_.NvmeBridge_WriteData(h, timeout, flag, buffer, length);
  }
  int ReadCQ(HANDLE h, int timeout, uint8_t flag, uint8_t* completion) override {
    return c_.NvmeBridge_ReadCQ(h, timeout, flag, completion);
  }
  int I2cWrite(HANDLE h, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) override {
    return c_.Bridge_I2c_Write(h, device, reg, buffer, length);
  }
  int I2cRead(HANDLE h, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) override {
    return c_.Bridge_I2c_READ(h, device, reg, buffer, length);
  }
  int Power(HANDLE h, uint8_t kind, int timeout, uint8_t* reply) override {
    return c_.NvmeBridge_Power(h, kind, timeout, reply);
  }
  int Version(HANDLE h, uint8_t* buffer) override { return c_.BridgeGetVersion(h, buffer); }

 private:
  USBSCSICmd& c_;
};

// High byte first: 0x0123 is stored as 01 23. Bits above 16 are dropped, so callers have to bound
// their sector numbers beforehand.
void be16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// Compares exactly the characters of the text, because INQUIRY fields carry no terminator. The
// buffer must reach offset plus text length, 27 bytes for a six-letter text at 21.
bool stageIs(const uint8_t* inquiry, int at, const char* text) {
  return std::memcmp(inquiry + at, text, std::strlen(text)) == 0;
}

}  // namespace

USBSCSICmd::USBSCSICmd(const UFWDeviceDesc* desc, const char* logDir) : UFWFlashCmd(desc, logDir) {
  Init();
}

USBSCSICmd::USBSCSICmd(const UFWDeviceDesc* desc, FILE* sharedLog) : UFWFlashCmd(desc, sharedLog) {
  Init();
}

USBSCSICmd::~USBSCSICmd() = default;

// Runs in both constructors, once the base class has allocated the parameter record. Page size and
// frame count therefore read 0 until an identification fills them. The memset holds only while
// FH_Paramater is plain data: a member with its own constructor would be overwritten.
void USBSCSICmd::Init() {
  std::memset(_flashParamBlock, 0, sizeof _flashParamBlock);
  SetDeviceTypeCode(kDeviceType);
  std::memset(_FH.get(), 0, sizeof(FH_Paramater));
}

// Sixteen bytes take 47 characters and a terminator. The loop stops when fewer than 4 bytes
// remain, the room a space, two digits and the terminator need, so a small buffer shortens the
// text instead of overflowing. The size must be at least 1.
void USBSCSICmd::CdbText(const uint8_t* cdb, char* text, size_t size) {
  size_t at = 0;
  text[0] = 0;
  for (int i = 0; i < 16 && at + 4 <= size; ++i)
    at += static_cast<size_t>(std::snprintf(text + at, size - at, i ? " %02X" : "%02X", cdb[i]));
}

// The line holds 64 bytes, of which 36 go to the INQUIRY text and one to the terminator, so a
// title may have at most 27 characters. Characters above 0x7A are shown as dots too. The result is
// logged through "%s", which keeps a percent sign sent by the drive from acting as a format.
void USBSCSICmd::LogInquiry(const char* title, const uint8_t* inquiry) {
  // The 36 standard bytes, each shown as itself when printable.
  char line[64];
  const size_t n = std::strlen(title);
  std::memcpy(line, title, n);
  for (int i = 0; i < 36; ++i) {
    const uint8_t c = inquiry[i];
    line[n + i] = c >= 0x20 && c <= 0x7A ? static_cast<char>(c) : '.';
  }
  line[n + 36] = 0;
  Log(1, "%s\n", line);
}

// ---- Member transports ----

int USBSCSICmd::MyIssueSCSICmdHandle(HANDLE handle, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length,
                                     int timeout, uint32_t type, uint8_t cdbLength) {
  // Clears the thread's error code so that one left by an earlier call is not taken for this
  // request's.
  SetLastError(0);
  // Reads and clears the mark in one step: it applies to this request and cannot leak into the
  // next.
  const bool whole = std::exchange(_scsiWholeOnce, false);
  return ufwcore::ScsiRequest(
      handle, cdb, dataIn, buffer, length, timeout, type, cdbLength,
      [this](HANDLE h, void* block, DWORD size, DWORD* returned) {
        // The same block is input and output, since the pass-through writes the SCSI status and
        // the moved length back into it. Going through LogDeviceIoControl lets the request be
        // recorded or replayed.
        return LogDeviceIoControl(h, kScsiPassThroughDirect, block, size, block, size, returned);
      },
      whole);
}

// Sends on the object's own handle with a fixed block length of 16, so the caller's array must
// have all 16 bytes. The commands below rely on array initialisation to zero the bytes they do not
// name.
int USBSCSICmd::MyIssueSCSICmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout) {
  return MyIssueSCSICmdHandle(GetHandle(), cdb, dataIn, buffer, length, timeout, GetDeviceType(), 16);
}

int USBSCSICmd::MyIssueATACmd(const uint8_t* previous, uint8_t* current, uint8_t* returned, int direction,
                              uint8_t* buffer, uint32_t length, bool direct, bool is48Bit, int timeout, bool dma) {
  return MyIssueATACmdHandle(GetHandle(), previous, current, returned, direction, buffer, length, direct, is48Bit,
                             timeout, dma, GetDeviceType());
}

int USBSCSICmd::MyIssueNVMeCmd(const uint8_t* param, uint8_t opcode, int direction, uint8_t* buffer, uint32_t length,
                               int timeout, bool quiet) {
  return MyIssueNVMeCmdHandle(GetHandle(), param, opcode, direction, buffer, length, timeout, quiet, GetDeviceType());
}

// Like the transports below, this makes a port for the one call; the command object is the only
// state shared between calls.
int USBSCSICmd::IdentifyATA(HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t type) {
  MemberPort port(*this);
  return ufwcore::IdentifyAta(port, handle, buffer, length, type);
}

int USBSCSICmd::MyIssueATACmdHandle(HANDLE handle, const uint8_t* previous, uint8_t* current, uint8_t* returned,
                                    int direction, uint8_t* buffer, uint32_t length, bool direct, bool is48Bit,
                                    int timeout, bool dma, uint32_t type) {
  MemberPort port(*this);
  return ufwcore::AtaRequest(port, handle, previous, current, returned, direction, buffer, length, direct, is48Bit,
                             timeout, dma, type);
}

int USBSCSICmd::MyIssueNVMeCmdHandle(HANDLE handle, const uint8_t* param, uint8_t opcode, int direction,
                                     uint8_t* buffer, uint32_t length, int timeout, bool quiet, uint32_t type) {
  MemberPort port(*this);
  return ufwcore::NvmeRequest(port, handle, param, opcode, direction, buffer, length, timeout, quiet, type);
}

int USBSCSICmd::JMS583_Bridge_Flow(HANDLE handle, const uint8_t* command, int bridgeDirection, uint8_t,
                                   uint8_t bridgeFlag, int timeout, uint8_t* buffer, uint32_t length) {
  MemberPort port(*this);
  return ufwcore::BridgeFlow(port, handle, command, bridgeDirection, bridgeFlag, timeout, buffer, length);
}

// The bridge steps differ in their step number: 0x00 submission, 0x01 trigger, 0x02 data in, 0x03
// data out, 0x0F completion. Submission and completion each move a full 512-byte sector, so their
// buffers must be that large even though the queue entries are smaller.
int USBSCSICmd::NvmeBridge_SendSQ(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* submission) {
  MemberPort port(*this);
  return ufwcore::FlowStep(port, handle, 0x00, bridgeFlag, false, submission, kSector, timeout);
}

int USBSCSICmd::NvmeBridge_ReadCQ(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* completion) {
  MemberPort port(*this);
  return ufwcore::FlowStep(port, handle, 0x0F, bridgeFlag, true, completion, kSector, timeout);
}

// Moves no data, hence the null buffer with length 0.
int USBSCSICmd::NvmeBridge_Trigger(HANDLE handle, int timeout, uint8_t bridgeFlag) {
  MemberPort port(*this);
  return ufwcore::FlowStep(port, handle, 0x01, bridgeFlag, true, nullptr, 0, timeout);
}

int USBSCSICmd::NvmeBridge_ReadData(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* buffer, uint32_t length) {
  MemberPort port(*this);
  return ufwcore::FlowStep(port, handle, 0x02, bridgeFlag, true, buffer, length, timeout);
}

int USBSCSICmd::NvmeBridge_WriteData(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* buffer, uint32_t length) {
  MemberPort port(*this);
  return ufwcore::FlowStep(port, handle, 0x03, bridgeFlag, false, buffer, length, timeout);
}

int USBSCSICmd::JMS583_BridgeReset(uint8_t driveNumber, bool i2cMode) {
  MemberPort port(*this);
  return ufwcore::BridgeReset(port, driveNumber, i2cMode);
}

int USBSCSICmd::Inquiry(HANDLE handle, uint8_t* buffer, bool extended, uint8_t allocation) {
  MemberPort port(*this);
  return ufwcore::Inquiry(port, handle, buffer, extended, allocation);
}

// Kept as a member around the class-level open because MemberPort opens drives through it, so a
// class that replaces it also changes the shared bodies' opens.
HANDLE USBSCSICmd::MyCreateHandle(uint8_t numberOrLetter, bool physical, bool scsiPort) {
  return _static_MyCreateHandle(numberOrLetter, physical, scsiPort);
}

int USBSCSICmd::Bridge_I2c_Write(HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) {
  MemberPort port(*this);
  return ufwcore::I2cWrite(port, handle, device, reg, buffer, length);
}

int USBSCSICmd::Bridge_I2c_READ(HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) {
  MemberPort port(*this);
  return ufwcore::I2cRead(port, handle, device, reg, buffer, length);
}

int USBSCSICmd::NvmeBridge_Power(HANDLE handle, uint8_t kind, int timeout, uint8_t* reply) {
  MemberPort port(*this);
  return ufwcore::BridgePower(port, handle, kind, timeout, reply);
}

int USBSCSICmd::BridgeGetVersion(HANDLE handle, uint8_t* buffer) {
  MemberPort port(*this);
  return ufwcore::BridgeVersion(port, handle, buffer);
}

// Leaves the buffer as the caller passed it.
void USBSCSICmd::PrepareSpareBuf(uint8_t*, uint8_t, uint8_t, uint8_t, int32_t) {}

// ---- Buffers and parameters ----

int USBSCSICmd::Dev_ReadBuffer(uint8_t index, uint8_t* buffer, uint32_t length) {
  // The block counts sectors in one byte: a longer length would wrap and move less than asked.
  if (!UFW_CHECK(length % kSector == 0 && length / kSector <= 0xFF)) return -1;
  // Byte 3 is the sector count: 4096 bytes give 8, and the largest transfer is 255 sectors or
  // 130560 bytes.
  const uint8_t cdb[16] = {0x06, 0xFD, index, static_cast<uint8_t>(length / kSector)};
  return MyIssueSCSICmd(cdb, true, length ? buffer : nullptr, length, kVendorTimeout);
}

// Counterpart of Dev_ReadBuffer with 0xFC in place of 0xFD. The same limits apply, and a length
// that breaks them returns -1 with nothing sent.
int USBSCSICmd::Dev_WriteBuffer(uint8_t index, uint8_t* buffer, uint32_t length) {
  if (!UFW_CHECK(length % kSector == 0 && length / kSector <= 0xFF)) return -1;
  const uint8_t cdb[16] = {0x06, 0xFC, index, static_cast<uint8_t>(length / kSector)};
  return MyIssueSCSICmd(cdb, false, buffer, length, kVendorTimeout);
}

// Only the low byte travels: 0x1FF is sent as 0xFF. In this family byte 2 is 0x02 and byte 3
// selects the setting: 0x00 here, 0x01 for the ECC mode, 0x02 for Dev_SetParamS and 0x04 for
// Dev_SetParam4.
int USBSCSICmd::Dev_SetParamT(uint32_t value) {
  const uint8_t cdb[16] = {0x06, 0xE6, 0x02, 0x00, static_cast<uint8_t>(value)};
  return MyIssueSCSICmd(cdb, false, nullptr, 0, kVendorTimeout);
}

// Mode 2 is sent without a data phase and leaves the caller's value alone. Other modes read four
// bytes, lowest first: 10 27 00 00 gives 10000.
int USBSCSICmd::Dev_QueryValue(uint8_t mode, uint32_t* value) {
  const uint8_t cdb[16] = {0x06, 0xE6, 0x09, mode};
  if (mode == 2) return MyIssueSCSICmd(cdb, false, nullptr, 0, kVendorTimeout);
  // Zeroed so that bytes the drive does not send count as 0; aligned because the direct
  // pass-through can refuse a buffer off the adapter's boundary.
  alignas(8) uint8_t reply[4] = {};
  const int r = MyIssueSCSICmd(cdb, true, reply, sizeof reply, kVendorTimeout);
  // A null pointer is allowed when only the result matters. The value is stored whatever the
  // result, so test the result before using it.
  if (value)
    *value = uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 24;
  return r;
}

// Here the value sits in byte 6 behind two fixed bytes, not in byte 4 as in the sibling commands.
int USBSCSICmd::Dev_SetParamS(uint32_t value) {
  const uint8_t cdb[16] = {0x06, 0xE6, 0x02, 0x02, 0x01, 0x00, static_cast<uint8_t>(value)};
  return MyIssueSCSICmd(cdb, false, nullptr, 0, kVendorTimeout);
}

int USBSCSICmd::Dev_SetEccMode(uint8_t mode) {
  const uint8_t cdb[16] = {0x06, 0xE6, 0x02, 0x01, mode};
  return MyIssueSCSICmd(cdb, false, nullptr, 0, kVendorTimeout);
}

int USBSCSICmd::Dev_SetParam4(uint8_t value) {
  const uint8_t cdb[16] = {0x06, 0xE6, 0x02, 0x04, value};
  return MyIssueSCSICmd(cdb, false, nullptr, 0, kVendorTimeout);
}

// ---- Sequencer scripts ----

void USBSCSICmd::SequencerPhaseFailed(const char* phase, const uint8_t* cdb, int result, const uint8_t* script,
                                      uint32_t scriptLength) {
  // Logs the phase, its command block and the whole script, then flushes, so the dump is in the
  // log file before UFW_FAIL runs.
  char text[64];
  CdbText(cdb, text, sizeof text);
  Log(1, "%s _Dev_IssueIOCmd %s ret=%d\n", phase, text, result);
  LogBuffer(script, static_cast<int>(scriptLength), true);
  FlushLog();
  UFW_FAIL("sequencer phase failed");
}

// Runs one sequencer script. The low half of mode picks the data phase: 1 loads the data buffer
// before the trigger, 2 reads it back afterwards, 3 fetches the frame bytes from the ECC buffer,
// and 0 moves only the script. Any bit in the high half suppresses the script, so 0x11 loads data
// and stops. A refused length returns -1; otherwise the result is that of the last request made.
int USBSCSICmd::_Dev_IssueIOCmd(const uint8_t* script, uint32_t scriptLength, uint8_t mode, uint8_t option,
                                uint8_t* buffer, uint32_t length) {
  const uint8_t flags = mode & 0xF0;
  mode &= 0x0F;
  // Checked before anything moves: the script must fit its 512-byte block, and the SRAM block's
  // frame bytes must fit the caller's buffer.
  if (flags == 0 && scriptLength > kSector) {
    Log(1, "### Err: sequencer script too long (%u)\n", scriptLength);
    return -1;
  }
  if (flags == 0 && mode == 3 && length < _FH->PageFrameCnt) {
    Log(1, "### Err: buffer below the page's frames (%u < %u)\n", length, _FH->PageFrameCnt);
    return -1;
  }
  // A script too short to hold its end-mark index or the mark is reported, and still sent.
  if (flags == 0 &&
      (scriptLength < 2 || uint32_t(script[1]) + 2 >= scriptLength || script[script[1] + 2] != kScriptEnd))
    UFW_FAIL("script[script[1] + 2] == 0xCE");

  int r = 0;
  if ((mode & 3) == 1) {
    // Serves the failure text only. Dev_WriteBuffer builds its own block, and the two must stay
    // alike for the log to show what was sent.
    const uint8_t cdb[16] = {0x06, 0xFC, _dataBufferAddr, static_cast<uint8_t>(length / kSector)};
    r = Dev_WriteBuffer(_dataBufferAddr, buffer, length);
    if (r != 0) {
      // The script would program whatever the buffer held before: stale data reported as written.
      SequencerPhaseFailed("write", cdb, r, script, scriptLength);
      return r;
    }
  }
  if (flags != 0) return r;

  // The trigger always moves a full sector, so a shorter script is followed by zeros and not by
  // leftover stack bytes. The length check above keeps the copy inside the block.
  alignas(8) uint8_t block[kSector] = {};
  std::memcpy(block, script, scriptLength);
  // In mode 3 the count is the page size in K from the flash record; otherwise it is the caller's
  // data in sectors, 16384 bytes giving 32.
  const uint8_t count = static_cast<uint8_t>(mode == 3 ? _FH->PageSizeK : length / kSector);
  const uint8_t trigger[16] = {0x06, 0xFE, 0x00, 0x01, 0x00, count, option, mode};
  r = MyIssueSCSICmd(trigger, false, block, kSector, kVendorTimeout);
  if (r != 0) SequencerPhaseFailed("trigger", trigger, r, script, scriptLength);

  // The data lies in the controller's buffer only after the script has run, so this read has to
  // follow the trigger.
  if (mode == 2) return Dev_ReadBuffer(_dataBufferAddr, buffer, length);
  if (mode == 3) {
    // Dev_ReadBuffer moves whole sectors, so a full one is fetched although just the frame bytes
    // are wanted. PageFrameCnt is a byte, at most 255, which keeps the copy below within this
    // block.
    alignas(8) uint8_t sram[kSector] = {};
    const uint8_t cdb[16] = {0x06, 0xFD, _eccBufferAddr, 1};
    r = Dev_ReadBuffer(_eccBufferAddr, sram, kSector);
    if (r != 0) SequencerPhaseFailed("get SRAM", cdb, r, script, scriptLength);
    std::memcpy(buffer, sram, _FH->PageFrameCnt);
  }
  return r;
}

// ---- Flash IDs ----

int USBSCSICmd::USB_GetFlashID(uint8_t* buffer, uint8_t ceMode, uint8_t b) {
  const uint8_t cdb[16] = {0x06, 0x56, ceMode, b};
  const int r = MyIssueSCSICmd(cdb, true, buffer, kFlashIdBytes, kVendorTimeout);
  Log(1, "%s ret=%d\n", "USBSCSICmd::USB_GetFlashID", r);
  return r;
}

int USBSCSICmd::Dev_GetFlashID(uint8_t* buffer) {
  return USB_GetFlashID(buffer, 0, 0);
}

// Works out how the chip enables are wired. The IDs are read in mode 0, the first plausible entry
// gives the device byte, and a mask marks the entries that carry the same one; known masks then
// select a CE mode. Entries are 16 bytes apart, one for each of eight chip enables.
int USBSCSICmd::USB_ReArrangeCE() {
  // Stays in place when no entry is plausible. The masked bytes compared with it have bits 4 and 5
  // clear while 0x55 has bit 4 set, so nothing matches, the mask stays 0 and the mode is 0.
  uint8_t device = 0x55;
  uint8_t maker = 0xAA;
  alignas(8) uint8_t ids[kFlashIdBytes] = {};
  USB_GetFlashID(ids, 0, 0);
  for (int n = 0; n < 8; ++n) {
    const uint8_t* e = ids + 16 * n;
    // Skips entries whose first byte is 00 or FF, and those whose first two bytes are equal.
    if (e[0] != 0 && e[0] != 0xFF && e[1] != e[0]) {
      maker = e[0];
      // Clears bits 4 and 5, so device bytes that differ only there count as the same part: 0xDE
      // and 0xEE both become 0xCE.
      device = e[1] & 0xCF;
      break;
    }
  }
  (void)maker;  // kept by the controller, not compared here
  unsigned mask = 0;
  for (int n = 0; n < 8; ++n) {
    const uint8_t* e = ids + 16 * n;
    Log(1, "   ID-%d: %02X-%02X...\n", n, e[0], e[1]);
    if ((e[1] & 0xCF) == device) mask |= 1u << n;
  }
  // The mask must match exactly. Chip enables 0 and 4 give 0x11 and mode 2; 0 and 2 give 0x05 and
  // mode 4; 0, 1, 4 and 5 give 0x33 and mode 6. Other patterns, including a single chip, use mode
  // 0.
  const int mode = mask == 0x11 ? 2 : (mask == 0x05 || mask == 0x55) ? 4 : mask == 0x33 ? 6 : 0;
  // Sent to give the controller the chosen mode; the IDs it returns are not examined.
  USB_GetFlashID(ids, static_cast<uint8_t>(mode), 0);
  Log(1, " %s  - New CE Mode_3 = %02X\n", "USBSCSICmd::USB_ReArrangeCE", mode);
  return mode;
}

// ---- ROM and ISP code ----

int USBSCSICmd::USB_Inquiry(uint8_t* buffer, bool extended) {
  // Clears the whole buffer, which must have kInquiryBufferBytes, so that a short answer leaves
  // zeros and no text of an earlier stage.
  std::memset(buffer, 0, kInquiryBufferBytes);
  const uint8_t cdb[16] = {0x12, 0, 0, 0, static_cast<uint8_t>(extended ? 68 : 36)};
  int r = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Pauses only between attempts, so a drive that answers at once costs no delay.
    if (attempt) Sleep(200);
    // The transfer length is 44 in both forms; only the allocation length in the command block
    // changes, 36 or 68.
    r = MyIssueSCSICmd(cdb, true, buffer, kInquiryMoves, kInquiryTimeout);
    if (r == 0) break;
  }
  return r;
}

// Success means no more than that the command was taken. USB_JumpBackISP therefore waits and looks
// at the INQUIRY text to see which code is running.
int USBSCSICmd::USB_JumpROM() {
  const uint8_t cdb[16] = {0x06, 0xB3, 0x02, 0x00, 0x08};
  return MyIssueSCSICmd(cdb, false, nullptr, 0, kJumpRomTimeout);
}

// Offset and length are in bytes but travel as 16-bit sector numbers, so both should be multiples
// of 512: 51200 bytes put 00 64 into bytes 7 and 8. Bit 0x10 of mode turns the request into a
// read. The install uses mode 3 for the header and mode 2 for the body.
int USBSCSICmd::USB_ISPProgram(uint32_t offset, uint32_t length, bool b2, uint8_t mode, uint8_t* buffer) {
  uint8_t cdb[16] = {0x06, static_cast<uint8_t>(b2 ? 0xB2 : 0xB1), mode};
  be16(cdb + 3, offset / kSector);
  be16(cdb + 7, length / kSector);
  return MyIssueSCSICmd(cdb, (mode & 0x10) != 0, buffer, length, kProgramTimeout);
}

int USBSCSICmd::USB_ISPStatus(uint8_t* buffer) {
  const uint8_t cdb[16] = {0x06, 0xB0, 0x00, 0x00, 0x08, 0x00};
  return MyIssueSCSICmd(cdb, true, buffer, 8, kVendorTimeout);
}

// Reads installed code back; sector 32 with count 16 fetches 8192 bytes, which the buffer must
// hold. It calls ScsiRequest directly to demand a complete answer, so an override of
// MyIssueSCSICmdHandle does not see these reads, though recording and replay still do.
int USBSCSICmd::USB_ISPReadBack(uint16_t sector, uint16_t count, uint8_t* buffer) {
  uint8_t cdb[16] = {0x06, 0x21, 0x10};
  be16(cdb + 3, sector);
  be16(cdb + 7, count);
  const uint32_t length = uint32_t(count) * kSector;
  int r = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) Sleep(200);
    // The drive's answer has the length the block asks for: one that comes short fails, and
    // nothing of an earlier read is left in the buffer to be compared as this one's.
    std::memset(buffer, 0, length);
    SetLastError(0);
    r = ufwcore::ScsiRequest(GetHandle(), cdb, true, buffer, length, kVendorTimeout, GetDeviceType(), 16,
                             [this](HANDLE h, void* block, DWORD size, DWORD* returned) {
                               return LogDeviceIoControl(h, kScsiPassThroughDirect, block, size, block, size,
                                                         returned);
                             },
                             true);
    if (r == 0) break;
  }
  return r;
}

// Bit 2 is always added, so mode 0 sends 4 and mode 1 sends 5. With mode 0 the request's result is
// dropped and 0 returned; the caller has to find out by INQUIRY whether the new code runs.
int USBSCSICmd::USB_ISPJump(uint8_t mode) {
  const uint8_t cdb[16] = {0x06, 0xB3, static_cast<uint8_t>(mode | 4), 0xFF};
  const int r = MyIssueSCSICmd(cdb, false, nullptr, 0, kIspJumpTimeout);
  Sleep(100);
  return mode ? r : 0;
}

int USBSCSICmd::USB_GetISPVersion(uint8_t* buffer) {
  const uint8_t cdb[16] = {0x06, 0xE6, 0x00};
  return MyIssueSCSICmd(cdb, true, buffer, 32, kVendorTimeout);
}

int USBSCSICmd::USB_SetFlashParameter(uint8_t* block) {
  // Dumped before sending, so the log shows the parameters even when the drive refuses them.
  LogBuffer(block, static_cast<int>(kSector), true);
  const uint8_t cdb[16] = {0x06, 0xE6, 0x01};
  return MyIssueSCSICmd(cdb, false, block, kSector, kVendorTimeout);
}

// Brings the drive to its ROM code, or with jump false just waits for it. Each of five rounds asks
// by INQUIRY which code is running, and a jump is confirmed only by the next round's answer:
// typically round 0 jumps and round 1 finds "PRAM". Returns 0 once the ROM code answers, else 2.
// The pauses alone can add up to 7.5 seconds.
int USBSCSICmd::USB_JumpBackISP(bool jump, bool quiet) {
  Log(1, "+ Jump ISP:");
  for (int round = 0; round < 5; ++round) {
    alignas(8) uint8_t inquiry[kInquiryBufferBytes];
    if (USB_Inquiry(inquiry, false) == 0) {
      if (!quiet) LogInquiry("   - INQ:", inquiry);
      // Byte 21 lies within the product text of a standard INQUIRY answer, bytes 16 to 31.
      if (stageIs(inquiry, 21, "PRAM")) {
        if (!quiet) Log(1, "   - Stage: ROM code.");
        return 0;
      }
      if (jump) {
        if (!quiet) Log(1, "   * Jump ROM.\n");
        USB_JumpROM();
        Sleep(1000);
      }
    } else if (!quiet) {
      Log(1, "   ### INQ failed ###\n");
    }
    Sleep(500);
  }
  Log(1, "### Err: Check USB_JumpBackISP process fail.\n");
  return 2;
}

bool USBSCSICmd::USB_ISPInstall(const char* path, bool quiet) {
  Log(1, "+ Install ISP : %s\n", path ? path : "");
  FILE* f = nullptr;
  if (!path || fopen_s(&f, path, "rb") != 0 || !f) {
    Log(1, "### Err: ISP file not found\n");
    return false;
  }
  // Owns the file from here on, so every return below closes it.
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, &std::fclose);
  // Stays -1 when the seek fails, and the size test below then refuses the file along with those
  // that hold no body.
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::rewind(f);
  if (size <= static_cast<long>(kSector)) {
    Log(1, "### Err: ISP file too small(len=%d)\n", static_cast<int>(size));
    return false;
  }
  // The program and read-back blocks address the body in 16-bit sector numbers: a longer body
  // would wrap them, so it is refused before it is read.
  if (uint64_t(size) - kSector > uint64_t(kMaxBodySectors) * kSector) {
    Log(1, "### Err: ISP file too large(len=%ld)\n", size);
    return false;
  }
  std::vector<uint8_t> image(static_cast<size_t>(size));
  const size_t got = std::fread(image.data(), 1, image.size(), f);
  if (got != image.size()) {
    Log(1, "### Err: Burner ISP read fail (%d <> %d)\n", static_cast<int>(got), static_cast<int>(size));
    return false;
  }
  return USB_ISPInstallFromBuffer(image.data(), static_cast<uint32_t>(image.size()), quiet);
}

// Installs an image whose first 512 bytes are the header and whose remainder is the body. Each of
// up to three attempts starts again from the ROM code: header, status, body, status, then a
// read-back compared with what was sent. Only after a full match does the drive jump to the new
// code.
bool USBSCSICmd::USB_ISPInstallFromBuffer(const uint8_t* image, uint32_t length, bool quiet) {
  Log(1, "+ Install ISP :\n");
  if (length <= kSector) {
    Log(1, "### Err: ISP file too small(len=%d)\n", static_cast<int>(length));
    return false;
  }
  // Rounds the body up to whole sectors: an image of 1536 bytes has a 1024-byte body and gives 2,
  // one of 1537 bytes gives 3.
  const uint32_t sectors = (length - kSector + kSector - 1) / kSector;
  if (sectors > kMaxBodySectors) {
    Log(1, "### Err: ISP file too large(len=%u)\n", length);
    return false;
  }
  std::unique_ptr<uint8_t[]> readBack(new (std::nothrow) uint8_t[kVerifySectors * kSector]);
  // The body goes out and is compared as whole sectors, the last one padded with zeros.
  std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[size_t(sectors) * kSector]());
  if (!readBack || !body) {
    Log(1, "### Err: ISP allocate buffer fail.\n");
    return false;
  }
  std::memcpy(body.get(), image + kSector, length - kSector);
  // The program request takes a non-const buffer while the image is const, so the header is sent
  // from a copy.
  std::vector<uint8_t> header(image, image + kSector);

  bool installed = false;
  for (int attempt = 0; attempt < 3 && !installed; ++attempt) {
    // A return inside the lambda ends this attempt only; the loop outside decides about another.
    installed = [&] {
      if (USB_JumpBackISP(true, quiet) != 0) {
        Log(1, "### Err: Can't jump to ROM code\n");
        return false;
      }
      Sleep(1000);
      Log(1, "Install ISP Header (512B) loop=%d\n", attempt);
      if (USB_ISPProgram(0, kSector, false, 3, header.data()) != 0) {
        Log(1, "### Err: Install Header fail\n");
        return false;
      }
      alignas(8) uint8_t status[8] = {};
      if (USB_ISPStatus(status) != 0) {
        Log(1, "### Err: Check Header Status fail\n");
        return false;
      }
      // A different header status is logged and the attempt continues; the body status and the
      // read-back below decide whether it succeeds.
      if (status[0] != kHeaderStatus) Log(1, "### Err: Install Header Status(%02X) fail", status[0]);
      Log(1, "Install ISP Body loop=%d\n", attempt);
      if (USB_ISPProgram(0, sectors * kSector, false, 2, body.get()) != 0) {
        Log(1, "### Err: Install Body fail\n");
        return false;
      }
      // Cleared so that the header's status cannot pass for the body's.
      std::memset(status, 0, sizeof status);
      if (USB_ISPStatus(status) != 0) {
        Log(1, "### Err: Check Body Status fail\n");
        return false;
      }
      if (status[0] != kBodyStatus) {
        Log(1, "### Err: Install Body Status(%02X) fail\n", status[0]);
        return false;
      }
      // Compares in batches that fit the read-back buffer: 100 sectors are read as six batches of
      // 16 and one of 4. The zero padding of the last sector is compared as well.
      for (uint32_t s = 0; s < sectors; s += kVerifySectors) {
        const uint32_t count = std::min(kVerifySectors, sectors - s);
        if (USB_ISPReadBack(static_cast<uint16_t>(s), static_cast<uint16_t>(count), readBack.get()) != 0) return false;
        if (std::memcmp(readBack.get(), body.get() + size_t(s) * kSector, size_t(count) * kSector) != 0) {
          // The number logged is the first sector of the batch, not the exact place of the
          // difference.
          Log(1, "### Err: ISP code compare fail (%d)\n", static_cast<int>(s));
          return false;
        }
      }
      return true;
    }();
    if (!installed) {
      Log(1, "+ Install ISP fail, retry-%d.\n", attempt + 1);
      Sleep(1000);
      Sleep(100);
    }
  }
  readBack.reset();
  if (!installed) {
    Log(1, "ERR_LOADSMARTISP\n");
    return false;
  }
  Log(1, "   - SmartTest ISP Code Installed.\n");
  USB_ISPJump(0);
  if (!quiet) Log(1, "   - ISP JUMP OK.\n");
  Sleep(1000);
  alignas(8) uint8_t inquiry[kInquiryBufferBytes];
  // Informational only: the install counts as done even if this INQUIRY fails. Dev_InitDrive makes
  // its own check of the running code afterwards.
  if (USB_Inquiry(inquiry, false) != 0)
    Log(1, "*** INQUIRY Failed ***\n");
  else
    LogInquiry("- INQ:", inquiry);
  return true;
}

// Needs the ISP code running and the parameter record filled by InitFlashInfoBuf, because the
// parameter block is built from that record. False means no usable sequencer was set up by this
// call.
bool USBSCSICmd::USB_SetupSmartISP() {
  alignas(8) uint8_t version[32] = {};
  if (USB_GetISPVersion(version) != 0) {
    Log(1, "### Err: Cannot get ISP version.\n");
    return false;
  }
  // The drive does not terminate the text when it fills all 32 bytes.
  Log(1, "+ Smart Test ISP Version : %.32s\n", reinterpret_cast<const char*>(version));
  USB_ReArrangeCE();
  // Clears what an earlier set-up left before the defaults are written.
  std::memset(_flashParamBlock, 0, sizeof _flashParamBlock);
  ParamToBufferDefault(MyFlashInfo::Instance(), _FH.get(), _flashParamBlock);
  // The ISP code drives the flash by the parameter block and moves data through the two buffers
  // it names: without either, the drive is not ready for a sequencer.
  if (USB_SetFlashParameter(_flashParamBlock) != 0) {
    Log(1, "### Err: Cannot set the flash parameters.\n");
    return false;
  }
  Sleep(200);
  alignas(8) uint8_t indexes[6] = {};
  const uint8_t cdb[16] = {0x06, 0xFA};
  // The two indexes close the ISP code's six-byte answer: one that comes short names none.
  SetScsiWholeOnce(true);
  // The mark set above covers one request, so no other may be sent between it and this one.
  if (MyIssueSCSICmd(cdb, true, indexes, sizeof indexes, kVendorTimeout) != 0) {
    Log(1, "### Err: Cannot get the buffer indexes.\n");
    return false;
  }
  SetBufferAddrs(indexes[4], indexes[5]);
  // The old sequencer goes before the new one is made.
  SetSQLCmd(nullptr);
  // The sequencer receives the buffer indexes as arguments when it is made, so SetBufferAddrs has
  // to come first. SetSQLCmd takes ownership; a null result makes the set-up fail below.
  SetSQLCmd(CreateSQLCmd(this, _FH.get(), _eccBufferAddr, _dataBufferAddr));
  Log(1, "_eccBufferAddr=%02X _dataBufferAddr=%02X\n", _eccBufferAddr, _dataBufferAddr);
  return GetSQLCmd() != nullptr;
}

// Full bring-up of a drive: 0 when the ISP code runs and a sequencer exists, otherwise 1.
int USBSCSICmd::Dev_InitDrive(const char* burnerPath) {
  // Comes first because the set-up at the end builds its parameter block from this record. Divisor
  // 1 makes the frame count equal to the page size in K, 16 for a 16K page.
  InitFlashInfoBuf(nullptr, nullptr, 0, 1);
  // Running out of attempts here is not final: each install attempt jumps to the ROM code again
  // and fails by itself if that does not work.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (USB_JumpBackISP(true, false) == 0) break;
    Log(1, "### Err: Can't jump to ROM code\n");
    Sleep(1000);
  }
  Log(2, "\n");
  // The second call runs only if the first failed. With three attempts in each, an image that can
  // be read is tried up to six times.
  if (!USB_ISPInstall(burnerPath, false) && !USB_ISPInstall(burnerPath, false)) {
    SLog("USB_ISPInstall fail\n");
    return 1;
  }
  // The ISP code shows "SORTER" at the same offset where the ROM code shows "PRAM", so a drive
  // still in its ROM code is turned away here.
  alignas(8) uint8_t inquiry[kInquiryBufferBytes];
  // Without the ISP code's own answer the drive is not ready: no sequencer, no buffer indexes.
  if (USB_Inquiry(inquiry, true) != 0 || !stageIs(inquiry, 21, "SORTER")) {
    SLog("ISP code does not answer\n");
    return 1;
  }
  if (!USB_SetupSmartISP()) {
    SLog("ISP code set-up fail\n");
    return 1;
  }
  return 0;
}
