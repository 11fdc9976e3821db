/*
 * Tunnels vendor and NVMe admin commands to a drive inside SCSI command blocks, in a long and a
 * short form. A builder fills a zeroed NVMe-style block; Execute or ExecuteShort then sends it in
 * a fixed order: command block, data phase, completion read. A phase that fails ends the command
 * at once with its code. The long form aims this object anew for each phase, while the short form
 * uses a local commander and adds a CRC to its block. The adapter picks the form by its shortForm
 * argument, and small number and time helpers close the code.
 */
#include "transport/NvmeTunnel.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "api/LibraryState.h"
#include "transport/CommandBytes.h"

using cmdbytes::fillBlock;
using cmdbytes::putBe;
using cmdbytes::putLe;

namespace {

// The low two bits of these opcodes follow the NVMe rule for data direction: 00 for none, 01 for
// host to controller, 10 for controller to host.
constexpr uint8_t kNoDataOpcode = 0xD0;
constexpr uint8_t kToDeviceOpcode = 0xD1;
constexpr uint8_t kFromDeviceOpcode = 0xD2;
constexpr uint32_t kTimeout = 20;
constexpr uint32_t kShortNvmeTimeout = 5;
constexpr uint32_t kPollWaitMs = 3000;
// In seconds, unlike kPollWaitMs: Execute hands it to ReadCompletion as the time-out of a single
// read.
constexpr uint32_t kLongPollTimeout = 2000;

}  // namespace

// Bitwise CRC with polynomial 0x1021, start value 0, high bit first and no final inversion. The
// single byte 0x01 enters as 0x0100, reaches 0x8000 after seven shifts and gives 0x1021 on the
// eighth. A length of 0 gives 0.
uint16_t CNvmepassCommand::Crc16(const uint8_t* data, uint32_t length) {
  uint32_t crc = 0;
  for (uint32_t i = 0; i < length; ++i) {
    crc ^= uint32_t(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    // The inner loop lets bits climb above bit 15. They never feed back into the test on 0x8000,
    // so dropping them once per byte is enough.
    crc &= 0xFFFF;
  }
  return static_cast<uint16_t>(crc);
}

// Copies scattered fields of a parameter record into a long block: the opcode to byte 0 and the
// arguments to bytes 44-46 and 49-60. Bytes 40-43 and 48 stay untouched, because the callers put
// the dword count and the sub-command there. The highest index read is 208, so the record must
// hold at least 209 bytes.
void CNvmepassCommand::MapParameterRecord(const uint8_t* r, uint8_t* b) {
  b[0] = r[128];
  const uint16_t v172 = static_cast<uint16_t>(r[172] | (r[173] << 8));
  // The 16-bit value is split into a flag and its low byte: 0x0120 gives 1 and 0x20. The flag says
  // only that the high byte is nonzero, so 0x0320 gives the same pair.
  b[44] = (v172 >> 8) ? 1 : 0;
  b[45] = static_cast<uint8_t>(v172);
  b[46] = r[174];
  // Four fields packed into one byte: the low nibble of r[183] on top, then one bit each from
  // r[182] and r[181], then r[180]. Values 2, 1, 1, 1 in that order give 0x20 | 0x08 | 0x04 | 0x01
  // = 0x2D. r[180] is not masked, so it must stay below 4 to keep clear of the bits above it.
  b[49] = static_cast<uint8_t>(((r[183] << 4) & 0xF0) | ((r[182] << 3) & 0x08) | ((r[181] << 2) & 0x04) | r[180]);
  b[50] = r[185];  // bits 8-15 of the 64-bit value at 184
  b[51] = r[184];
  b[52] = r[192], b[53] = r[193];
  b[54] = r[196], b[55] = r[197];
  b[56] = r[200], b[57] = r[201];
  b[58] = static_cast<uint8_t>((r[205] << 4) & 0xF0);
  b[59] = r[206];
  b[60] = r[208] & 0x0F;
}

// The long form's target: the drive argument (a letter, or in index mode a physical drive
// number), or the caller's handle.
bool CNvmepassCommand::aim(uint8_t drive, HANDLE handle) {
  // Cleared first, so that a target left from an earlier phase cannot make this call report
  // success.
  kind_ = 0;
  // A null handle and INVALID_HANDLE_VALUE both mean that the caller gave none, and the drive
  // argument is used instead.
  if (handle != INVALID_HANDLE_VALUE && handle)
    SetTarget(0, handle, 0);
  else
    SetTarget(drive, nullptr, sdk::state().indexMode);
  return kind_ != 0;
}

// The one way out for the long form. The target is set again on every call, so the phases of one
// command do not depend on what this object was aimed at before.
int CNvmepassCommand::phase(uint8_t drive, HANDLE handle, Command& c, uint8_t* data) {
  aim(drive, handle);
  c.kinds = kKindsAll;
  return Issue(c, data);
}

namespace {

// The long form's CDB: 06 FE, the phase in byte 2, the length in 512-byte sectors in bytes 3-4 and
// in bytes in 5-8, both big-endian. For 4096 bytes that is 00 08 and 00 00 10 00. A length below
// 512 gives a sector count of 0, so only the byte length describes it.
void longCdb(CSCSICommander_Base::Command& c, uint8_t sub, uint8_t direction, uint32_t length, uint32_t timeout) {
  fillBlock(c, {0x06, 0xFE, sub}, direction, length, kKindsAll, timeout);
  putBe(&c.cdb[3], 2, length >> 9);
  putBe(&c.cdb[5], 4, length);
}

// The short form's CDB has the layout of the SCSI security protocol commands: 0xB5 sends and 0xA2
// receives, 0xFE is the protocol, bytes 2-3 carry the phase and bytes 6-9 the length, big-endian.
// A length of 512 is stored as 00 00 02 00.
void shortCdb(CSCSICommander_Base::Command& c, uint8_t opcode, uint8_t sub, uint8_t direction, uint32_t length,
              uint32_t timeout) {
  fillBlock(c, {opcode, 0xFE, 0x00, sub}, direction, length, kKindsAll, timeout);
  putBe(&c.cdb[6], 4, length);
}

}  // namespace

int CNvmepassCommand::SendCommandBlock(uint8_t drive, const uint8_t* block, uint32_t timeoutSeconds, HANDLE handle) {
  // phase takes a writable buffer and the caller's block is const, hence the copy. The block must
  // be a full kLongBlock bytes long, whatever part of it the command uses.
  uint8_t copy[kLongBlock];
  std::memcpy(copy, block, kLongBlock);
  Command c;
  longCdb(c, 0xC0, kDataOut, kLongBlock, timeoutSeconds);
  return phase(drive, handle, c, copy);
}

int CNvmepassCommand::TransferData(uint8_t drive, uint8_t direction, uint8_t* data, uint32_t length,
                                   uint32_t timeoutSeconds, HANDLE handle) {
  Command c;
  if (direction == kDataIn) {
    longCdb(c, 0xC2, kDataIn, length, timeoutSeconds);
    return phase(drive, handle, c, data);
  }
  if (direction == kDataOut) {
    longCdb(c, 0xC1, kDataOut, length, timeoutSeconds);
    return phase(drive, handle, c, data);
  }
  // A command without data still goes through the middle phase, as an outgoing transfer of length
  // 0. The caller's data pointer is not passed on.
  longCdb(c, 0xC1, kDataOut, 0, timeoutSeconds);
  return phase(drive, handle, c, nullptr);
}

int CNvmepassCommand::ReadCompletion(uint8_t drive, uint8_t* completion, uint32_t timeoutSeconds, HANDLE handle) {
  Command c;
  longCdb(c, 0xC3, kDataIn, kCompletionBytes, timeoutSeconds);
  return phase(drive, handle, c, completion);
}

// Runs the three phases of a long command. The result is the first failing phase's code, or else
// byte 4 of the completion. Sub-commands 0x10 and 0x08 take a polling path, since their completion
// can be read while the drive is still busy.
int CNvmepassCommand::Execute(uint8_t drive, const uint8_t* block, uint8_t* data, uint32_t length, uint8_t direction,
                              uint32_t timeoutSeconds, HANDLE handle) {
  uint8_t completion[kCompletionBytes] = {};
  if (const int r = SendCommandBlock(drive, block, timeoutSeconds, handle)) return r;
  if (const int r = TransferData(drive, direction, data, length, timeoutSeconds, handle)) return r;
  const uint8_t sub = block[48];
  if (sub == 0x10 || sub == 0x08) {
    // Poll until the busy byte clears; failed reads count toward a limit, and a completion that
    // stays busy while every read succeeds gives up after a bound.
    const bool firmware = sub == 0x10;
    // Only 0x10 waits before its first completion read; between later reads there is no pause in
    // the loop for either sub-command.
    if (firmware) sdk::Pause(kPollWaitMs);
    // Sub-command 0x08 ignores the caller's time-out for its completion reads and allows each one
    // 2000 seconds.
    const uint32_t timeout = firmware ? timeoutSeconds : kLongPollTimeout;
    const uint32_t maxFailures = firmware ? 3 : 6;
    // The two sub-commands report busy in different completion bytes: 3 for 0x10 and 2 for 0x08.
    const uint32_t busyAt = firmware ? 3 : 2;
    uint32_t failures = 0, busyReads = 0;
    for (;;) {
      // Cleared before each read so that a busy or status byte from the previous round cannot be
      // taken for a new one.
      std::memset(completion, 0, sizeof completion);
      const int r = ReadCompletion(drive, completion, timeout, handle);
      if (r != 0) {
        // The count is never reset by a good read, so it limits the failures of the whole poll and
        // not those in a row. For 0x10 the third failed read ends it, for 0x08 the sixth, and that
        // read's code is returned.
        if (++failures >= maxFailures) return r;
        continue;
      }
      if (completion[busyAt] == 0) return completion[4];
      if (++busyReads >= kMaxBusyReads) return kGaveUp;
    }
  }
  // Every command's completion is judged: its status byte is the command's result.
  if (const int r = ReadCompletion(drive, completion, timeoutSeconds, handle)) return r;
  return completion[4];
}

// The short form's counterpart of phase. It aims a local commander, so this object's own target is
// left as it was, and it always works from the drive argument because it takes no handle.
int CNvmepassCommand::shortPhase(uint8_t drive, Command& c, uint8_t* data) {
  CSCSICommander target;
  target.SetTarget(drive, nullptr, sdk::state().indexMode);
  return target.Issue(c, data);
}

int CNvmepassCommand::SendShortBlock(uint8_t drive, const uint8_t* block, uint32_t timeoutSeconds) {
  uint8_t copy[kShortBlock];
  std::memcpy(copy, block, kShortBlock);
  Command c;
  shortCdb(c, 0xB5, 0xC0, kDataOut, kShortBlock, timeoutSeconds);
  return shortPhase(drive, c, copy);
}

// The short form fills the data phase of a no-data command with 512 zero bytes, under the same
// phase code 0xC1 as real outgoing data. The long form sends a length of 0 there.
int CNvmepassCommand::SendShortNoData(uint8_t drive, uint32_t timeoutSeconds) {
  uint8_t zeros[512] = {};
  Command c;
  shortCdb(c, 0xB5, 0xC1, kDataOut, sizeof zeros, timeoutSeconds);
  return shortPhase(drive, c, zeros);
}

int CNvmepassCommand::SendShortData(uint8_t drive, uint8_t* data, uint32_t length, uint32_t timeoutSeconds) {
  Command c;
  shortCdb(c, 0xB5, 0xC1, kDataOut, length, timeoutSeconds);
  return shortPhase(drive, c, data);
}

int CNvmepassCommand::ReceiveShortData(uint8_t drive, uint8_t* data, uint32_t length, uint32_t timeoutSeconds) {
  Command c;
  shortCdb(c, 0xA2, 0xC2, kDataIn, length, timeoutSeconds);
  return shortPhase(drive, c, data);
}

// Gives 0 for success, the transport's code when the read itself fails, or the device's 15-bit
// NVMe status. With bytes 14-15 as 05 00 the value 0x0005 is shifted to 2, the NVMe code for an
// invalid field; 01 00 has only the phase bit set and gives 0.
int CNvmepassCommand::ReadShortStatus(uint8_t drive, uint32_t timeoutSeconds) {
  uint8_t status[kShortStatusBytes] = {};
  Command c;
  shortCdb(c, 0xA2, 0xC3, kDataIn, kShortStatusBytes, timeoutSeconds);
  if (const int r = shortPhase(drive, c, status)) return r;
  // The status field of the NVMe completion entry (bytes 14-15, above the phase bit): any code
  // but success fails the command.
  return static_cast<int>(((uint32_t(status[15]) << 8 | status[14]) >> 1) & 0x7FFF);
}

// Runs the three short phases in order. Unlike Execute there is no polling: the status is read
// once. A direction other than kNoData and kDataIn is treated as outgoing data.
int CNvmepassCommand::ExecuteShort(uint8_t drive, const uint8_t* block, uint8_t* data, uint32_t length,
                                   uint8_t direction, uint32_t timeoutSeconds) {
  uint8_t copy[kShortBlock];
  std::memcpy(copy, block, kShortBlock);
  if (const int r = SendShortBlock(drive, copy, timeoutSeconds)) return r;
  int r;
  if (direction == kNoData)
    r = SendShortNoData(drive, timeoutSeconds);
  else if (direction == kDataIn)
    r = ReceiveShortData(drive, data, length, timeoutSeconds);
  else
    r = SendShortData(drive, data, length, timeoutSeconds);
  if (r) return r;
  return ReadShortStatus(drive, timeoutSeconds);
}

// --- Builders ---

int CNvmepassCommand::longCommand(uint8_t drive, uint8_t opcode, uint8_t sub, uint8_t parameter, uint32_t dword13,
                                  uint8_t* data, uint32_t length, uint8_t direction, HANDLE handle) {
  // Byte 4n of the block is the start of NVMe dword n, so 40 is dword 10, 48 is dword 12 and 52 is
  // dword 13. Fields that a builder does not set must be zero.
  uint8_t block[kLongBlock] = {};
  block[0] = opcode;
  // The transfer size is given in dwords: 4096 bytes become 1024, stored as 00 04 00 00. The
  // division drops a remainder, so lengths should be multiples of 4.
  putLe(&block[40], 4, length / 4);
  block[48] = sub;
  block[49] = parameter;
  putLe(&block[52], 4, dword13);
  return Execute(drive, block, data, length, direction, kTimeout, handle);
}

// Unlike longCommand, this takes dword 12 whole: its low byte is the sub-command and the next byte
// can hold a parameter. numd is passed apart from length, so the count in the block need not
// follow from the buffer size.
int CNvmepassCommand::shortCommand(uint8_t drive, uint8_t opcode, uint32_t dword12, uint32_t dword13, uint32_t dword14,
                                   uint32_t numd, uint8_t* data, uint32_t length, uint8_t direction, uint32_t timeout) {
  uint8_t block[kShortBlock] = {};
  block[0] = opcode;
  putLe(&block[40], 4, numd);
  putLe(&block[48], 4, dword12);
  putLe(&block[52], 4, dword13);
  putLe(&block[56], 4, dword14);
  // Must be the last field written. The CRC covers the whole block while bytes 60-63 are still
  // zero, so a field changed after this line would no longer match it.
  putLe(&block[60], 4, SwapBytes16(Crc16(block, kShortBlock)));
  return ExecuteShort(drive, block, data, length, direction, timeout);
}

// kDataOut with a length of 0 gives the same empty transfer as TransferData's no-data branch, so
// the null buffer is not read for data.
int CNvmepassCommand::SendKey(uint8_t drive) {
  return longCommand(drive, kNoDataOpcode, 0, 0, kBridgeKey, nullptr, 0, kDataOut);
}
int CNvmepassCommand::SendKeyShort(uint8_t drive) {
  return shortCommand(drive, kNoDataOpcode, 0, kBridgeKey, 0, 0, nullptr, 0, kNoData);
}
int CNvmepassCommand::Read80(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x80, 0, 0, data, length, kDataIn);
}
int CNvmepassCommand::Read80Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0x80, 0, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::ReadB1(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0xB1, 0, 0, data, length, kDataIn);
}
int CNvmepassCommand::ReadB1Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0xB1, 0, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::Write32(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kToDeviceOpcode, 0x32, 0x01, 0, data, length, kDataOut);
}
int CNvmepassCommand::Write32Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kToDeviceOpcode, 0x32, 0, 0, length / 4, data, length, kDataOut);
}
int CNvmepassCommand::Read89(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x89, 0, 0, data, length, kDataIn);
}
int CNvmepassCommand::Read89Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0x89, 0, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::Read19(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x19, 0x02, 0, data, length, kDataIn);
}
// The 2 that the long form puts in byte 49 travels in dword 13 here, at byte 52.
int CNvmepassCommand::Read19Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0x19, 2, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::Read90(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x90, 0, 0, data, length, kDataIn);
}
int CNvmepassCommand::Read90Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0x90, 0, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::SendNoData02(uint8_t drive, uint8_t parameter) {
  return longCommand(drive, kNoDataOpcode, 0x02, parameter, 0, nullptr, 0, kNoData);
}
int CNvmepassCommand::SendNoData02Short(uint8_t drive) {
  return shortCommand(drive, kNoDataOpcode, 0x02, 0, 0, 0, nullptr, 0, kDataIn);
}
int CNvmepassCommand::Read82(uint8_t drive, uint32_t offset, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x82, 0, offset, data, length, kDataIn);
}
// Fills the block by hand because the log id is stored high byte first: 0x1234 becomes 12 34 in
// bytes 52-53, where longCommand would write 34 12. Byte 40 is 1 because the reply is one dword,
// so `data` must have room for 4 bytes.
int CNvmepassCommand::ReadE1(uint8_t drive, uint16_t logId, uint8_t* data) {
  uint8_t block[kLongBlock] = {};
  block[0] = kFromDeviceOpcode;
  block[40] = 1;
  block[48] = 0xE1;
  block[49] = 0x02;
  block[52] = static_cast<uint8_t>(logId >> 8);
  block[53] = static_cast<uint8_t>(logId);
  return Execute(drive, block, data, 4, kDataIn, kTimeout, INVALID_HANDLE_VALUE);
}
int CNvmepassCommand::Read88(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x88, 0x02, 0, data, length, kDataIn);
}
int CNvmepassCommand::Send40(uint8_t drive, const uint8_t* record, uint8_t* data, uint32_t length) {
  uint8_t block[kLongBlock] = {};
  // The record supplies the opcode as well, from its byte 128; this function adds only the dword
  // count and the sub-command.
  MapParameterRecord(record, block);
  putLe(&block[40], 4, length / 4);
  block[48] = 0x40;
  return Execute(drive, block, data, length, kDataOut, kTimeout, INVALID_HANDLE_VALUE);
}
int CNvmepassCommand::Send40Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kToDeviceOpcode, 0x90, 0, 0, length / 4, data, length, kDataOut);
}
// Built like Send40, but the data comes from the device, and the caller's handle, when valid,
// takes the place of the drive argument in all phases.
int CNvmepassCommand::SendC0(uint8_t drive, const uint8_t* record, uint8_t* data, uint32_t length, HANDLE handle) {
  uint8_t block[kLongBlock] = {};
  MapParameterRecord(record, block);
  putLe(&block[40], 4, length / 4);
  block[48] = 0xC0;
  return Execute(drive, block, data, length, kDataIn, kTimeout, handle);
}
int CNvmepassCommand::SendC0Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0xC0, 0, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::Read81(uint8_t drive, uint8_t parameter, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x81, parameter, 0, data, length, kDataIn);
}
int CNvmepassCommand::Read8120Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0x81, 0x20, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::Read8190(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x81, 0x90, 0x02, data, length, kDataIn);
}
int CNvmepassCommand::Read8190Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0x81, 0x90, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::ReadA0(uint8_t drive, uint32_t offset, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0xA0, 0, offset, data, length, kDataIn);
}
int CNvmepassCommand::Read8020(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x80, 0x20, 0, data, length, kDataIn);
}
int CNvmepassCommand::Read8020Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0x80, 0x20, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::Write8020(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0x80, 0x20, 0, data, length, kDataOut);
}
// The byte length goes into dword 14 beside the usual dword count: 4096 bytes give 4096 there and
// 1024 in dword 10.
int CNvmepassCommand::Write8020Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kToDeviceOpcode, 0xC9, 0, length, length / 4, data, length, kDataOut);
}
// Low byte 0xFF of dword 12 marks a standard NVMe admin command, and the byte above it is that
// command's opcode: 0x06 is Identify. The firmware builders below do the same with 0x11 for image
// download and 0x10 for commit.
int CNvmepassCommand::IdentifyShort(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0x06FF, 0, 0, length / 4, data, length, kDataIn, kShortNvmeTimeout);
}
// The offset travels in dwords like the length: a piece starting at byte 4096 has 1024 in dword
// 14. Offset and length should both be multiples of 4, as the divisions drop the rest.
int CNvmepassCommand::DownloadFirmwareShort(uint8_t drive, uint32_t offset, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kToDeviceOpcode, 0x11FF, 0, offset / 4, length / 4, data, length, kDataOut,
                      kShortNvmeTimeout);
}
int CNvmepassCommand::CommitFirmwareShort(uint8_t drive) {
  return shortCommand(drive, kNoDataOpcode, 0x10FF, 0, 0, 0, nullptr, 0, kNoData, kShortNvmeTimeout);
}
int CNvmepassCommand::SendNoData(uint8_t drive, uint8_t subCommand) {
  return longCommand(drive, kNoDataOpcode, subCommand, 0, 0, nullptr, 0, kDataOut);
}
int CNvmepassCommand::SendNoDataShort(uint8_t drive, uint8_t subCommand) {
  return shortCommand(drive, kNoDataOpcode, subCommand, 0, 0, 0, nullptr, 0, kNoData);
}
int CNvmepassCommand::ReadC5(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kFromDeviceOpcode, 0xC5, 0, 0, data, length, kDataIn);
}
int CNvmepassCommand::ReadC5Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0xC5, 0, 0, length / 4, data, length, kDataIn);
}
int CNvmepassCommand::WriteC6(uint8_t drive, uint8_t* data, uint32_t length) {
  return longCommand(drive, kToDeviceOpcode, 0xC6, 0, 0, data, length, kDataOut);
}
int CNvmepassCommand::WriteC6Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kToDeviceOpcode, 0xC6, 0, 0, length / 4, data, length, kDataOut);
}
// The 3-byte address and the 4-byte argument sit back to back in bytes 52-58, across a dword
// boundary, which longCommand cannot express. Address 0x123456 with argument 0x0A is stored as 56
// 34 12 0A 00 00 00.
int CNvmepassCommand::Write12(uint8_t drive, uint32_t address, uint32_t argument, uint8_t* data, uint32_t length) {
  uint8_t block[kLongBlock] = {};
  block[0] = kToDeviceOpcode;
  putLe(&block[40], 4, length / 4);
  block[48] = 0x12;
  putLe(&block[52], 3, address);
  putLe(&block[55], 4, argument);
  return Execute(drive, block, data, length, kDataOut, kTimeout, INVALID_HANDLE_VALUE);
}
int CNvmepassCommand::Write12Short(uint8_t drive, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kToDeviceOpcode, 0x12, 0, 0, 0, data, length, kDataOut);
}
// Sends no data, yet its block carries a dword count of 16. longCommand would derive 0 from the
// empty length, so the block is filled here.
int CNvmepassCommand::Send03(uint8_t drive) {
  uint8_t block[kLongBlock] = {};
  block[0] = kNoDataOpcode;
  block[40] = 0x10;
  block[48] = 0x03;
  block[52] = 0x02, block[53] = 0x04, block[54] = 0x19;
  return Execute(drive, block, nullptr, 0, kDataOut, kTimeout, INVALID_HANDLE_VALUE);
}
int CNvmepassCommand::Send03Short(uint8_t drive) {
  return shortCommand(drive, kNoDataOpcode, 0x81, 0x90, 0, 16, nullptr, 0, kNoData);
}
// The parameter goes into the second byte of dword 12: parameter 0x12 gives 0x12B2, stored as B2
// 12.
int CNvmepassCommand::ReadB2Short(uint8_t drive, uint8_t parameter, uint32_t argument, uint8_t* data, uint32_t length) {
  return shortCommand(drive, kFromDeviceOpcode, 0xB2u | (uint32_t(parameter) << 8), argument, 0, length / 4, data,
                      length, kDataIn);
}

// --- Adapter ---

int CNvmeAdapter::SendKey(uint8_t drive, uint8_t shortForm) {
  return shortForm ? tunnel_.SendKeyShort(drive) : tunnel_.SendKey(drive);
}
int CNvmeAdapter::Read80(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Read80Short(drive, data, length) : tunnel_.Read80(drive, data, length));
}
int CNvmeAdapter::ReadB1(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.ReadB1Short(drive, data, length) : tunnel_.ReadB1(drive, data, length));
}
int CNvmeAdapter::Write32(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Write32Short(drive, data, length) : tunnel_.Write32(drive, data, length));
}
int CNvmeAdapter::Read89(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Read89Short(drive, data, length) : tunnel_.Read89(drive, data, length));
}
int CNvmeAdapter::Read19(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Read19Short(drive, data, length) : tunnel_.Read19(drive, data, length));
}
int CNvmeAdapter::Read90(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Read90Short(drive, data, length) : tunnel_.Read90(drive, data, length));
}
// The long form keeps only the low 8 bits of the parameter; the short form does not send it.
int CNvmeAdapter::SendNoData02(uint8_t drive, uint32_t parameter, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.SendNoData02Short(drive)
                          : tunnel_.SendNoData02(drive, static_cast<uint8_t>(parameter)));
}
// The short forms of these reads request no data: the caller would decode an unfilled buffer.
int CNvmeAdapter::Read82(uint8_t drive, uint32_t offset, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return shortForm ? kFailed : mapped(tunnel_.Read82(drive, offset, data, length));
}
int CNvmeAdapter::ReadE1(uint8_t drive, uint16_t logId, uint8_t* data, uint8_t shortForm) {
  return shortForm ? kFailed : mapped(tunnel_.ReadE1(drive, logId, data));
}
int CNvmeAdapter::Read88(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return shortForm ? kFailed : mapped(tunnel_.Read88(drive, data, length));
}
int CNvmeAdapter::Send40(uint8_t drive, const uint8_t* record, uint32_t length, uint8_t* data, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Send40Short(drive, data, length) : tunnel_.Send40(drive, record, data, length));
}
// The form argument is ignored and the long form always used. The copy reads 224 bytes, so the
// record must be that long although the mapping stops at byte 208.
int CNvmeAdapter::SendC0(uint8_t drive, const uint8_t* record, uint32_t length, uint8_t* data, uint8_t, HANDLE handle) {
  uint8_t copy[224];
  std::memcpy(copy, record, sizeof copy);
  return mapped(tunnel_.SendC0(drive, copy, data, length, handle));
}
int CNvmeAdapter::Read8110(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return shortForm ? kFailed : mapped(tunnel_.Read81(drive, 0x10, data, length));
}
int CNvmeAdapter::Read8126(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return shortForm ? kFailed : mapped(tunnel_.Read81(drive, 0x26, data, length));
}
int CNvmeAdapter::Read8132(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return shortForm ? kFailed : mapped(tunnel_.Read81(drive, 0x32, data, length));
}
int CNvmeAdapter::Read8127(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return shortForm ? kFailed : mapped(tunnel_.Read81(drive, 0x27, data, length));
}
int CNvmeAdapter::Read8111(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return shortForm ? kFailed : mapped(tunnel_.Read81(drive, 0x11, data, length));
}
int CNvmeAdapter::Read8120(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Read8120Short(drive, data, length) : tunnel_.Read81(drive, 0x20, data, length));
}
int CNvmeAdapter::Read8190(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Read8190Short(drive, data, length) : tunnel_.Read8190(drive, data, length));
}
int CNvmeAdapter::ReadA0(uint8_t drive, uint8_t* data, uint32_t length, uint32_t offset, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Read8111Alt(drive, data, length) : tunnel_.ReadA0(drive, offset, data, length));
}
int CNvmeAdapter::Write8020(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Write8020Short(drive, data, length) : tunnel_.Write8020(drive, data, length));
}
// The reverse of the reads above: this command exists only in the short form, so asking for the
// long one fails with nothing sent. The two unnamed arguments have no effect.
int CNvmeAdapter::IdentifyShort(uint8_t drive, uint32_t, uint32_t, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return shortForm ? mapped(tunnel_.IdentifyShort(drive, data, length)) : kFailed;
}
// A chunk of 0 would never end the loop: refused with nothing sent.
int CNvmeAdapter::DownloadFirmwareShort(uint8_t drive, const uint8_t* image, int32_t total, int32_t chunk) {
  // An empty image counts as success, and a negative total comes back unchanged as the result.
  if (total <= 0) return total;
  if (chunk <= 0 || !image) return kFailed;
  int32_t remaining = total;
  uint32_t index = 0;
  while (remaining > 0) {
    const int32_t n = remaining <= chunk ? remaining : chunk;
    // Index times chunk is the right offset because only the last piece can be shorter than
    // `chunk`.
    const uint32_t offset = static_cast<uint32_t>(chunk) * index;
    // The tunnel wants a writable buffer and the image is const, so each piece is copied.
    std::vector<uint8_t> piece(image + offset, image + offset + n);
    if (const int r = tunnel_.DownloadFirmwareShort(drive, offset, piece.data(), static_cast<uint32_t>(n))) return r;
    ++index;
    remaining -= n;
  }
  return 0;
}
int CNvmeAdapter::CommitFirmwareShort(uint8_t drive, uint32_t, uint32_t) {
  return mapped(tunnel_.CommitFirmwareShort(drive));
}
int CNvmeAdapter::SendC4(uint8_t drive, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.SendNoDataShort(drive, 0xC4) : tunnel_.SendNoData(drive, 0xC4));
}
int CNvmeAdapter::SendC7(uint8_t drive, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.SendNoDataShort(drive, 0xC7) : tunnel_.SendNoData(drive, 0xC7));
}
int CNvmeAdapter::ReadC5(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.ReadC5Short(drive, data, length) : tunnel_.ReadC5(drive, data, length));
}
int CNvmeAdapter::WriteC6(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.WriteC6Short(drive, data, length) : tunnel_.WriteC6(drive, data, length));
}
// The address is cut to its low 24 bits, since the block has three bytes for it: 0x01234567 is
// sent as 0x234567. The argument keeps its low 32 bits. The short form carries neither.
int CNvmeAdapter::Write12(uint8_t drive, uint64_t address, uint8_t* data, uint32_t length, uint64_t argument,
                          uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Write12Short(drive, data, length)
                          : tunnel_.Write12(drive, static_cast<uint32_t>(address & 0xFFFFFF),
                                            static_cast<uint32_t>(argument), data, length));
}
int CNvmeAdapter::Send03(uint8_t drive, uint8_t shortForm) {
  return mapped(shortForm ? tunnel_.Send03Short(drive) : tunnel_.Send03(drive));
}

// Bytes 34 12 give 0x1234. At most 8 bytes are used, because a further shift would pass the width
// of the result, and n of 0 or less gives 0. The buffer's size is not known here, so the caller
// must make sure that offset + n lies within it.
uint64_t CNvmeAdapter::ReadLittleEndian(const uint8_t* buffer, uint32_t offset, int32_t n) {
  uint64_t v = 0;
  for (int32_t i = 0; i < n && i < 8; ++i) v += uint64_t(buffer[offset + i]) << (8 * i);
  return v;
}

// Halving search for the highest set bit. For 1000 the shift by 8 leaves 3 and adds 8, the shift
// by 1 leaves 1 and adds 1, and the others do not apply: 9. Zero has no logarithm and gives 0, the
// same as 1.
uint32_t CNvmeAdapter::FloorLog2(uint32_t x) {
  uint32_t r = 0;
  for (uint32_t shift : {16u, 8u, 4u, 2u, 1u}) {
    if (x >> shift) {
      x >>= shift;
      r += shift;
    }
  }
  return r;
}

// Taking the floor of x - 1 and adding 1 keeps exact powers of two from being rounded up: 1024
// gives 9 + 1 = 10, as does 1000, while 1025 gives 11. The early case for 0 and 1 also keeps x - 1
// from wrapping round.
uint8_t CNvmeAdapter::CeilLog2(uint32_t x) {
  return x <= 1 ? 0 : static_cast<uint8_t>(FloorLog2(x - 1) + 1);
}

// The time goes out both as the result and through `out`, which may be null.
int64_t CurrentTime(int64_t* out) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (out) *out = now;
  return now;
}
