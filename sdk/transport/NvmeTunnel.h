// NVMe admin commands tunnelled through vendor SCSI commands to a USB-to-NVMe bridge: the long
// form (a 512-byte block under 06 FE C0-C3, with a completion block that some sub-commands poll)
// and the short form (a 64-byte block with a CRC-16 under SECURITY PROTOCOL OUT/IN, protocol FEh).
#pragma once

#include <cstdint>

#include "transport/ScsiCommander.h"

// The bridge's access key of the key command (command dword 13). The simulated bridge checks the
// same value; it is never printed.
constexpr uint32_t kBridgeKey = 0x6B3D91A7;

class CNvmepassCommand : public CSCSICommander_Base {
 public:
  static constexpr uint32_t kLongBlock = 512;
  static constexpr uint32_t kShortBlock = 64;
  static constexpr uint32_t kCompletionBytes = 512;
  static constexpr uint32_t kShortStatusBytes = 16;
  // The polls of 0x10 and 0x08 give up after this many successful reads with the busy byte set.
  static constexpr uint32_t kMaxBusyReads = 1000;
  static constexpr int kGaveUp = 93;

  CNvmepassCommand() = default;

  static uint16_t Crc16(const uint8_t* data, uint32_t length);
  static uint16_t SwapBytes16(uint16_t value) { return static_cast<uint16_t>((value << 8) | (value >> 8)); }

  // Long form: command block, data, completion.
  int Execute(uint8_t drive, const uint8_t* block, uint8_t* data, uint32_t length, uint8_t direction,
              uint32_t timeoutSeconds, HANDLE handle);
  int SendCommandBlock(uint8_t drive, const uint8_t* block, uint32_t timeoutSeconds, HANDLE handle);
  int TransferData(uint8_t drive, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeoutSeconds,
                   HANDLE handle);
  int ReadCompletion(uint8_t drive, uint8_t* completion, uint32_t timeoutSeconds, HANDLE handle);
  // Short form: block, data (512 zero bytes for none), 16 status bytes whose status field is
  // the command's result. Long form: the completion's status byte is the command's result.
  int ExecuteShort(uint8_t drive, const uint8_t* block, uint8_t* data, uint32_t length, uint8_t direction,
                   uint32_t timeoutSeconds);
  int SendShortBlock(uint8_t drive, const uint8_t* block, uint32_t timeoutSeconds);
  int SendShortNoData(uint8_t drive, uint32_t timeoutSeconds);
  int SendShortData(uint8_t drive, uint8_t* data, uint32_t length, uint32_t timeoutSeconds);
  int ReceiveShortData(uint8_t drive, uint8_t* data, uint32_t length, uint32_t timeoutSeconds);
  int ReadShortStatus(uint8_t drive, uint32_t timeoutSeconds);

  // Builders, one per command and form.
  int SendKey(uint8_t drive);
  int SendKeyShort(uint8_t drive);
  int Read80(uint8_t drive, uint8_t* data, uint32_t length);
  int Read80Short(uint8_t drive, uint8_t* data, uint32_t length);
  int ReadB1(uint8_t drive, uint8_t* data, uint32_t length);
  int ReadB1Short(uint8_t drive, uint8_t* data, uint32_t length);
  int Write32(uint8_t drive, uint8_t* data, uint32_t length);
  int Write32Short(uint8_t drive, uint8_t* data, uint32_t length);
  int Read89(uint8_t drive, uint8_t* data, uint32_t length);
  int Read89Short(uint8_t drive, uint8_t* data, uint32_t length);
  int Read19(uint8_t drive, uint8_t* data, uint32_t length);
  int Read19Short(uint8_t drive, uint8_t* data, uint32_t length);
  int Read90(uint8_t drive, uint8_t* data, uint32_t length);
  int Read90Short(uint8_t drive, uint8_t* data, uint32_t length);
  int SendNoData02(uint8_t drive, uint8_t parameter);
  int SendNoData02Short(uint8_t drive);
  int Read82(uint8_t drive, uint32_t offset, uint8_t* data, uint32_t length);
  int ReadE1(uint8_t drive, uint16_t logId, uint8_t* data);
  int Read88(uint8_t drive, uint8_t* data, uint32_t length);
  int Send40(uint8_t drive, const uint8_t* record, uint8_t* data, uint32_t length);
  int Send40Short(uint8_t drive, uint8_t* data, uint32_t length);
  int SendC0(uint8_t drive, const uint8_t* record, uint8_t* data, uint32_t length, HANDLE handle);
  int SendC0Short(uint8_t drive, uint8_t* data, uint32_t length);
  int Read81(uint8_t drive, uint8_t parameter, uint8_t* data, uint32_t length);
  int Read8111Alt(uint8_t drive, uint8_t* data, uint32_t length) { return Read81(drive, 0x11, data, length); }
  int Read8120Short(uint8_t drive, uint8_t* data, uint32_t length);
  int Read8190(uint8_t drive, uint8_t* data, uint32_t length);
  int Read8190Short(uint8_t drive, uint8_t* data, uint32_t length);
  int ReadA0(uint8_t drive, uint32_t offset, uint8_t* data, uint32_t length);
  int Read8020(uint8_t drive, uint8_t* data, uint32_t length);
  int Read8020Short(uint8_t drive, uint8_t* data, uint32_t length);
  int Write8020(uint8_t drive, uint8_t* data, uint32_t length);
  int Write8020Short(uint8_t drive, uint8_t* data, uint32_t length);
  int IdentifyShort(uint8_t drive, uint8_t* data, uint32_t length);
  int DownloadFirmwareShort(uint8_t drive, uint32_t offset, uint8_t* data, uint32_t length);
  int CommitFirmwareShort(uint8_t drive);
  int SendNoData(uint8_t drive, uint8_t subCommand);  // 0xC4, 0xC7
  int SendNoDataShort(uint8_t drive, uint8_t subCommand);
  int ReadC5(uint8_t drive, uint8_t* data, uint32_t length);
  int ReadC5Short(uint8_t drive, uint8_t* data, uint32_t length);
  int WriteC6(uint8_t drive, uint8_t* data, uint32_t length);
  int WriteC6Short(uint8_t drive, uint8_t* data, uint32_t length);
  int Write12(uint8_t drive, uint32_t address, uint32_t argument, uint8_t* data, uint32_t length);
  int Write12Short(uint8_t drive, uint8_t* data, uint32_t length);
  int Send03(uint8_t drive);
  int Send03Short(uint8_t drive);
  int ReadB2Short(uint8_t drive, uint8_t parameter, uint32_t argument, uint8_t* data, uint32_t length);

  // The long-form fields of the 224-byte parameter record in a block.
  static void MapParameterRecord(const uint8_t* record, uint8_t* block);

 private:
  bool aim(uint8_t drive, HANDLE handle);
  int phase(uint8_t drive, HANDLE handle, Command& c, uint8_t* data);
  int shortPhase(uint8_t drive, Command& c, uint8_t* data);
  int longCommand(uint8_t drive, uint8_t opcode, uint8_t sub, uint8_t parameter, uint32_t dword13, uint8_t* data,
                  uint32_t length, uint8_t direction, HANDLE handle = INVALID_HANDLE_VALUE);
  int shortCommand(uint8_t drive, uint8_t opcode, uint32_t dword12, uint32_t dword13, uint32_t dword14, uint32_t numd,
                   uint8_t* data, uint32_t length, uint8_t direction, uint32_t timeout = 20);
};

// The adapter the scan, the W62 flows and the device-security services issue tunnel commands
// through: the short or long form by the caller's flag, and 0 or 21 for the result.
class CNvmeAdapter {
 public:
  static constexpr int kFailed = 21;

  int SendKey(uint8_t drive, uint8_t shortForm);
  int Read80(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int ReadB1(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Write32(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Read89(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Read19(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Read90(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int SendNoData02(uint8_t drive, uint32_t parameter, uint8_t shortForm);
  int Read82(uint8_t drive, uint32_t offset, uint8_t* data, uint32_t length, uint8_t shortForm);
  int ReadE1(uint8_t drive, uint16_t logId, uint8_t* data, uint8_t shortForm);
  int Read88(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Send40(uint8_t drive, const uint8_t* record, uint32_t length, uint8_t* data, uint8_t shortForm);
  int SendC0(uint8_t drive, const uint8_t* record, uint32_t length, uint8_t* data, uint8_t shortForm, HANDLE handle);
  int Read8110(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Read8126(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Read8132(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Read8127(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Read8111(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Read8120(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Read8190(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int ReadA0(uint8_t drive, uint8_t* data, uint32_t length, uint32_t offset, uint8_t shortForm);
  int Write8020(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int IdentifyShort(uint8_t drive, uint32_t, uint32_t, uint8_t* data, uint32_t length, uint8_t shortForm);
  int DownloadFirmwareShort(uint8_t drive, const uint8_t* image, int32_t total, int32_t chunk);
  int CommitFirmwareShort(uint8_t drive, uint32_t, uint32_t);
  int SendC4(uint8_t drive, uint8_t shortForm);
  int SendC7(uint8_t drive, uint8_t shortForm);
  int ReadC5(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int WriteC6(uint8_t drive, uint8_t* data, uint32_t length, uint8_t shortForm);
  int Write12(uint8_t drive, uint64_t address, uint8_t* data, uint32_t length, uint64_t argument, uint8_t shortForm);
  int Send03(uint8_t drive, uint8_t shortForm);

  static uint64_t ReadLittleEndian(const uint8_t* buffer, uint32_t offset, int32_t n);
  static uint32_t FloorLog2(uint32_t x);
  static uint8_t CeilLog2(uint32_t x);

  CNvmepassCommand& tunnel() { return tunnel_; }

 private:
  static int mapped(int result) { return result == 0 ? 0 : kFailed; }
  CNvmepassCommand tunnel_;
};

// The current calendar time in seconds since 1970, also stored through `out` when given.
int64_t CurrentTime(int64_t* out);
