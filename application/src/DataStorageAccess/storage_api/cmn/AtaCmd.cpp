#include "cmn/AtaCmd.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kStatusErr = 0x01;
constexpr uint8_t kErrorAbrt = 0x04;
constexpr uint8_t kErrorIdnf = 0x10;
constexpr uint8_t kErrorUnc = 0x40;
constexpr uint8_t kErrorIcrc = 0x80;

constexpr uint8_t kDeviceLba = 0x40;    // device register: LBA addressing
constexpr uint8_t kDevice48Bit = 0xE0;  // device register of the 48-bit layout
constexpr uint8_t kSmartLbaMid = 0x4F;  // S.M.A.R.T. signature in LBA mid / high
constexpr uint8_t kSmartLbaHigh = 0xC2;

enum Register { kFeatures = 0, kCount, kLbaLow, kLbaMid, kLbaHigh, kDevice, kCommand, kReserved };

// Where the layer's assertion reports say this decoder lives.
constexpr const char* kAssertUnit = "application\\src\\DataStorageAccess\\storage_api\\cmn\\AtaCmd.cpp";
constexpr int kAssertLine = 84;

void printAssertion(const char* expression, const char* file, int line) {
  char text[512];
  std::snprintf(text, sizeof text, "expr(%s)\n         file(%s)\n         line(%d)", expression, file, line);
  std::printf("[assert] %s\n", text);
  std::fflush(stdout);
}

bool usesLbaMode(uint32_t command) {
  return command == CMD_READ_DMA || command == CMD_READ_SECTOR || command == CMD_WRITE_SECTOR ||
         command == CMD_WRITE_DMA;
}

// An ERR status whose error register names none of the bits a rule knows is still a failed
// command: the drive said so, even if not why.
CmdError errorFrom(uint8_t error, bool addressErrors) {
  if (error & kErrorAbrt) return CMD_ERROR_ABORT;
  if (addressErrors && (error & kErrorIdnf)) return CMD_ERROR_IDNF;
  if (addressErrors && (error & kErrorUnc)) return CMD_ERROR_UNC;
  if (error & kErrorIcrc) return CMD_ERROR_ICRC;
  return CMD_ERROR_UNKN;
}

}  // namespace

void encodeAtaTaskFile48(AtaTaskFileBytes& current, AtaTaskFileBytes& previous, uint64_t lba, uint16_t count,
                         uint32_t command) {
  const uint8_t opcode = static_cast<uint8_t>(command);
  current[kFeatures] = static_cast<uint8_t>(command >> 8);
  current[kCount] = static_cast<uint8_t>(count);
  current[kLbaLow] = static_cast<uint8_t>(lba);
  current[kLbaMid] = static_cast<uint8_t>(lba >> 8);
  current[kLbaHigh] = static_cast<uint8_t>(lba >> 16);
  current[kDevice] = kDevice48Bit;
  current[kCommand] = opcode;
  current[kReserved] = 0;
  previous[kFeatures] = 0;
  previous[kCount] = static_cast<uint8_t>(count >> 8);
  previous[kLbaLow] = static_cast<uint8_t>(lba >> 24);
  previous[kLbaMid] = static_cast<uint8_t>(lba >> 32);
  previous[kLbaHigh] = static_cast<uint8_t>(lba >> 40);
  previous[kDevice] = kDevice48Bit;
  previous[kCommand] = opcode;
  previous[kReserved] = 0;
}

void encodeAtaTaskFile(const CmdBase& cmd, AtaTaskFileBytes& current, AtaTaskFileBytes& previous) {
  if (cmd.command == CMD_READ_SECTOR_48B || cmd.command == CMD_READ_DMA_48B) {
    encodeAtaTaskFile48(current, previous, cmd.lbaValue(), static_cast<uint16_t>(cmd.count), cmd.command);
    return;
  }
  std::memset(previous, 0, sizeof(AtaTaskFileBytes));
  current[kFeatures] = cmd.feature();
  current[kCount] = static_cast<uint8_t>(cmd.count);
  current[kLbaLow] = cmd.lba.byte(0);
  current[kLbaMid] = cmd.lba.byte(1);
  current[kLbaHigh] = cmd.lba.byte(2);
  current[kDevice] = 0;
  current[kCommand] = cmd.opcode();
  current[kReserved] = 0;
  // A 28-bit LBA keeps its bits 27..24 in the device register; without them every address
  // beyond 8 GiB would wrap to a sector near the start of the disk.
  if (usesLbaMode(cmd.command)) current[kDevice] = static_cast<uint8_t>(kDeviceLba | (cmd.lba.byte(3) & 0x0F));
  if (cmd.command == CMD_SMART_READ_DATA || cmd.command == CMD_SMART_READ_THRESHOLD) {
    current[kLbaMid] |= kSmartLbaMid;
    current[kLbaHigh] |= kSmartLbaHigh;
  }
}

void AtaCmd::initialize(uint64_t lbaValue, uint32_t sectors, uint32_t commandWord) {
  bytesReturned_ = 0;
  if (prepare(lbaValue, sectors, commandWord, kAtaHeaderSize, kAtaExtraSize)) build();
}

bool AtaCmd::build() {
  ATA_PASS_THROUGH_EX* apt = passThrough();
  if (!apt) return false;
  USHORT flags = ATA_FLAGS_DRDY_REQUIRED;
  if (isDma()) flags |= ATA_FLAGS_USE_DMA;
  if (isDataIn()) flags |= ATA_FLAGS_DATA_IN;
  if (isDataOut()) flags |= ATA_FLAGS_DATA_OUT;
  if (is48Bit()) flags |= ATA_FLAGS_48BIT_COMMAND | ATA_FLAGS_NO_MULTIPLE;
  apt->Length = static_cast<USHORT>(headerSize);
  apt->AtaFlags = static_cast<USHORT>(apt->AtaFlags | flags);
  apt->PathId = 0;
  apt->TargetId = 0;
  apt->Lun = 0;
  apt->DataTransferLength = dataSize;
  apt->TimeOutValue = kAtaTimeOutSeconds;
  apt->DataBufferOffset = headerSize + extraSize;
  encodeAtaTaskFile(*this, apt->CurrentTaskFile, apt->PreviousTaskFile);
  return true;
}

bool AtaCmd::send(HANDLE drive) {
  // Without the structure there are no returned registers, only the ones we sent.
  return exchange(drive, IOCTL_ATA_PASS_THROUGH, headerSize, bytesReturned_);
}

CmdError AtaCmd::decodeStatus() const {
  const ATA_PASS_THROUGH_EX* apt = passThrough();
  if (!apt) return CMD_ERROR_IOCTL;
  const uint8_t status = apt->CurrentTaskFile[kCommand];
  const uint8_t error = apt->CurrentTaskFile[kFeatures];
  if (!(status & kStatusErr)) {
    // A drive that reports success but whose data did not all come back leaves the caller
    // with a partly empty data area; that must not pass for the drive's answer.
    if (isDataIn() && bytesReturned_ < bufferSize()) return CMD_ERROR_IOCTL;
    return CMD_ERROR_NONE;
  }
  if (status == opcode()) return CMD_ERROR_EXEC;
  switch (command) {
    // An aborted IDENTIFY transfers no data, so it fails like the S.M.A.R.T. reads do.
    case CMD_IDENTIFY_DEVICE:
    case CMD_SMART_READ_DATA:
    case CMD_SMART_READ_THRESHOLD:
      return errorFrom(error, true);
    case CMD_ERASE_PREPARE:
    case CMD_FREEZE_LOCK:
    case CMD_SET_PASSWORD:
    case CMD_UNLOCK:
    case CMD_ERASE_UNIT:
    case CMD_DISABLE_PASSWORD:
      return errorFrom(error, false);
    default:
      // No rule of its own: say so, then still report the failure the drive gave.
      printAssertion("0", kAssertUnit, kAssertLine);
      return errorFrom(error, true);
  }
}
