#include "cmn/ScsiCmd.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kAtaPassThrough16 = 0x85;
constexpr uint8_t kAtaPassThrough12 = 0xA1;
constexpr uint8_t kProtoNonData = 3;
constexpr uint8_t kProtoPioIn = 4;
constexpr uint8_t kProtoPioOut = 5;
constexpr uint8_t kProtoDma = 6;
constexpr uint8_t kBlocksInCount = 0x06;   // BYT_BLOK, T_LENGTH = count field
constexpr uint8_t kFromDevice = 0x08;      // T_DIR
constexpr uint8_t kCheckCondition = 0x20;  // CK_COND: return the ATA registers
constexpr uint8_t kDeviceLba = 0x40;
constexpr uint8_t kSmartLbaMid = 0x4F;
constexpr uint8_t kSmartLbaHigh = 0xC2;

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusConditionMet = 0x04;

bool usesLbaMode(uint32_t command) {
  return command == CMD_READ_DMA || command == CMD_READ_SECTOR || command == CMD_WRITE_SECTOR ||
         command == CMD_WRITE_DMA;
}
bool isSmartRead(uint32_t command) {
  return command == CMD_SMART_READ_DATA || command == CMD_SMART_READ_THRESHOLD;
}

uint8_t satProtocol(const CmdBase& cmd) {
  if (!cmd.hasData()) return kProtoNonData;
  if (cmd.isDma()) return kProtoDma;
  return cmd.isDataIn() ? kProtoPioIn : kProtoPioOut;
}

uint8_t satFlags(const CmdBase& cmd) {
  if (!cmd.hasData()) return kCheckCondition;
  return static_cast<uint8_t>(kBlocksInCount | (cmd.isDataIn() ? kFromDevice : 0));
}

uint8_t lbaModeBit(const CmdBase& cmd) {
  return usesLbaMode(cmd.command) ? kDeviceLba : 0;
}

// SAT fixed-format sense: "ATA PASS THROUGH INFORMATION AVAILABLE", or an ATA error reported as
// ABORTED COMMAND, with the ATA STATUS in the second byte of the INFORMATION field.
CmdError decodeSatFixedSense(const uint8_t* sense, size_t length) {
  constexpr uint8_t kRecoveredError = 0x01;
  constexpr uint8_t kAbortedCommand = 0x0B;
  if (length > 13 && (sense[2] & 0x0F) == kRecoveredError && sense[12] == 0x00 && sense[13] == 0x1D)
    return (sense[4] & 0x01) ? CMD_ERROR_ABORT : CMD_ERROR_NONE;
  if (length > 13 && (sense[2] & 0x0F) == kAbortedCommand && sense[12] == 0x00 &&
      (sense[13] == 0x00 || sense[13] == 0x1D) && (sense[4] & 0x01))
    return CMD_ERROR_ABORT;
  return decodeFixedSense(sense, length);
}

}  // namespace

void encodeSatPassThrough16NoDevice(const CmdBase& cmd, uint8_t* cdb) {
  cdb[0] = kAtaPassThrough16;
  cdb[1] = static_cast<uint8_t>(satProtocol(cmd) << 1);
  cdb[2] = satFlags(cmd);
  cdb[4] = cmd.feature();
  cdb[6] = static_cast<uint8_t>(cmd.count);
  cdb[8] = cmd.lba.byte(0);
  cdb[10] = cmd.lba.byte(1);
  cdb[12] = cmd.lba.byte(2);
  cdb[13] = lbaModeBit(cmd);
  cdb[14] = cmd.opcode();
  if (isSmartRead(cmd.command)) {
    cdb[10] = kSmartLbaMid;
    cdb[12] = kSmartLbaHigh;
  }
}

void encodeSatPassThrough16(const CmdBase& cmd, uint8_t* cdb) {
  encodeSatPassThrough16NoDevice(cmd, cdb);
  cdb[13] = static_cast<uint8_t>(cdb[13] | (cmd.lba.byte(3) & 0x0F));
}

void encodeSatPassThrough12(const CmdBase& cmd, uint8_t* cdb) {
  cdb[0] = kAtaPassThrough12;
  cdb[1] = static_cast<uint8_t>(satProtocol(cmd) << 1);
  cdb[2] = satFlags(cmd);
  cdb[3] = cmd.feature();
  cdb[4] = static_cast<uint8_t>(cmd.count);
  cdb[5] = cmd.lba.byte(0);
  cdb[6] = cmd.lba.byte(1);
  cdb[7] = cmd.lba.byte(2);
  // The 28-bit address keeps bits 27..24 in the device byte, as the 16-byte form does; without
  // them a sector beyond 8 GiB would be a sector near the start of the disk.
  cdb[8] = static_cast<uint8_t>(lbaModeBit(cmd) | (cmd.lba.byte(3) & 0x0F));
  cdb[9] = cmd.opcode();
  if (isSmartRead(cmd.command)) {
    cdb[6] = kSmartLbaMid;
    cdb[7] = kSmartLbaHigh;
  }
}

void encodeCdb10(const CmdBase& cmd, uint8_t* cdb) {
  cdb[0] = cmd.opcode();
  cdb[2] = cmd.lba.byte(3);
  cdb[3] = cmd.lba.byte(2);
  cdb[4] = cmd.lba.byte(1);
  cdb[5] = cmd.lba.byte(0);
  cdb[7] = 0;
  cdb[8] = static_cast<uint8_t>(cmd.count);
}

void encodeScsiCdb(const CmdBase& cmd, uint8_t* cdb) {
  if (cmd.command == SCSI_READ_10 || cmd.command == SCSI_WRITE_10) return encodeCdb10(cmd, cdb);
  cdb[0] = cmd.opcode();
}

void ScsiCmd::initialize(uint64_t lbaValue, uint32_t sectors, uint32_t commandWord, bool sat) {
  satMode = sat;
  bytesReturned_ = 0;
  if (prepare(lbaValue, sectors, commandWord, kScsiHeaderSize, kScsiExtraSize)) build();
}

bool ScsiCmd::build() {
  SCSI_PASS_THROUGH* spt = passThrough();
  if (!spt) return false;
  spt->Length = sizeof(SCSI_PASS_THROUGH);
  spt->ScsiStatus = 0;
  spt->PathId = 0;
  spt->TargetId = 0;
  spt->Lun = 0;
  spt->CdbLength = sizeof(spt->Cdb);  // a ten-byte CDB goes with six zero bytes after it
  spt->SenseInfoLength = kSenseAreaSize;
  spt->DataIn = isDataIn() ? SCSI_IOCTL_DATA_IN : isDataOut() ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_UNSPECIFIED;
  spt->DataTransferLength = dataSize;
  spt->TimeOutValue = kScsiTimeOutSeconds;
  spt->DataBufferOffset = headerSize + extraSize;
  spt->SenseInfoOffset = kScsiSenseOffset;
  uint8_t cdb[sizeof(spt->Cdb)] = {};
  if (satMode)
    encodeSatPassThrough16(*this, cdb);
  else
    encodeScsiCdb(*this, cdb);
  for (size_t i = 0; i < sizeof(cdb); ++i) spt->Cdb[i] = static_cast<UCHAR>(spt->Cdb[i] | cdb[i]);
  return true;
}

bool ScsiCmd::send(HANDLE drive) {
  // Without the structure there is no status and no sense length, only what we sent.
  return exchange(drive, IOCTL_SCSI_PASS_THROUGH, sizeof(SCSI_PASS_THROUGH), bytesReturned_);
}

CmdError ScsiCmd::decodeSense() const {
  const SCSI_PASS_THROUGH* spt = passThrough();
  if (!spt) return CMD_ERROR_IOCTL;
  const uint8_t* sense = senseArea();
  // Only the bytes the driver says it returned are sense data.
  const size_t length = std::min<size_t>(spt->SenseInfoLength, kSenseAreaSize);
  const uint8_t responseCode = length ? static_cast<uint8_t>(sense[0] & 0x7F) : 0;
  CmdError result = CMD_ERROR_NONE;
  if (responseCode == 0)
    // CHECK CONDITION (or BUSY...) without sense data still says the command did not complete.
    result = spt->ScsiStatus != kStatusGood && spt->ScsiStatus != kStatusConditionMet ? CMD_ERROR_UNKN : CMD_ERROR_NONE;
  else if (!satMode)
    result = decodeFixedSense(sense, length);
  else if (responseCode == 0x72 || responseCode == 0x73)
    result = decodeDescriptorSense(sense, length);
  else if (responseCode == 0x70 || responseCode == 0x71)
    // A bridge may refuse a SAT command with fixed-format sense; that is a failure too.
    result = decodeSatFixedSense(sense, length);
  else
    result = CMD_ERROR_UNKN;
  if (result != CMD_ERROR_NONE) return result;
  // A read whose data did not all come back leaves part of the data area empty.
  if (isDataIn() && (spt->DataTransferLength < dataSize || bytesReturned_ < bufferSize())) return CMD_ERROR_UNKN;
  return CMD_ERROR_NONE;
}
