// The 7871 class's information and e-fuse commands (USBSCSI7871_ST.h): vendor CDBs in firmware
// mode, command blocks in the burners, each in the running modes that answer it.
#include <cstring>
#include <optional>

#include "USBSCSI7871_ST.h"

namespace {

// Reads drive information and handles e-fuse, security and identity commands by picking a
// transport from the running mode. Methods that build a 16-byte CDB send it through InfoCdb, which
// clears the answer buffer, checks the access mode and passes the command on. In burner modes a
// command block is prepared with StartBlock and sent by InfoBlock. The NT_ methods that depend on
// the mode return ERROR_NOT_SUPPORTED in a mode they do not serve, and a null buffer gives 1
// before anything is sent.
constexpr uint32_t kClearedBytes = 512;
constexpr uint8_t kSubInfoArea = 0x81;
constexpr uint8_t kSubSystemInfo = 0x80;
constexpr uint8_t kSubRmaInfo = 0x8D;
constexpr uint8_t kSubBlockStatus = 0x88;
constexpr uint8_t kSubEfuseTrim = 0x03;
constexpr uint8_t kAreaInfoBlock = 0x01;
constexpr uint8_t kAreaEfuse = 0x90;
constexpr uint32_t kTrimWords = 128;
constexpr uint32_t kTrimBitsPerWord = 32;

}  // namespace

bool USBSCSI7871_ST::ModeIs(std::initializer_list<int> modes) const {
  for (const int m : modes)
    if (RunningMode == static_cast<uint32_t>(m)) return true;
  return false;
}

// Sends one CDB and returns the sender's result, or 255 for an access mode that is not offered.
// The first cleared bytes are zeroed before that check, so stale data is gone from them even when
// nothing is sent; buffer must hold at least that many. Callers pass 0 when the buffer may carry
// data to the drive.
int USBSCSI7871_ST::InfoCdb(uint8_t accessMode, HANDLE handle, char drive, const char* path, const uint8_t* cdb,
                            uint32_t direction, uint32_t length, uint8_t* buffer, uint32_t cleared, bool skipBank,
                            bool withPath, bool whole) {
  if (cleared) std::memset(buffer, 0, cleared);
  if (!AccessModeOffered(accessMode, withPath)) return 255;
  // Declared at method scope so that the mark, when whole is set, lives until the send has
  // returned.
  std::optional<WholeAnswer> mark;
  if (whole) mark.emplace(*this);
  // Only the device-path sender takes the skip (and clears it); raised for another path it would
  // stand until some later command went by the device path and lost its bank switch.
  if (skipBank && accessMode == 2) _skipBankOnce = 1;
  return SendByMode(accessMode, handle, drive, path, cdb, 16, direction, length, buffer, kInfoCdbTimeout, withPath);
}

// The first byte of the block decides the transfer: kOpDataIn reads length bytes into buffer,
// while any other opcode goes out without data and both arguments are ignored. The buffer is not
// cleared here.
int USBSCSI7871_ST::InfoBlock(const uint8_t* block, uint32_t length, uint8_t* buffer) {
  if (block[0] == kOpDataIn) return Nvme3PassVenderCmd(block, buffer, length, kDataIn, kBlockTimeout);
  return Nvme3PassVenderCmd(block, nullptr, 0, kNoTransfer, kBlockTimeout);
}

// Firmware and RDT modes use the CDB, the RMA burner a block. In the burner the access mode,
// handle, drive and path arguments play no part.
int USBSCSI7871_ST::NT_ReadAllInfo(uint8_t accessMode, HANDLE handle, char drive, uint8_t, uint8_t* buffer,
                                   const char* path) {
  if (!buffer) return 1;
  if (ModeIs({kModeFirmware, kModeRdt})) {
    const uint8_t cdb[16] = {0x06, 0x00, 0xB1};
    return InfoCdb(accessMode, handle, drive, path, cdb, kDataIn, kInfoBlockBytes, buffer, kClearedBytes, true, true,
                   true);
  }
  if (ModeIs({kModeRmaBurner})) {
    alignas(8) uint8_t block[kBlockBytes];
    // The transfer length is given to StartBlock in units of four bytes, whereas InfoBlock takes
    // the same length in bytes; the two must agree.
    StartBlock(block, kOpDataIn, kInfoBlockBytes / 4, kSubInfoArea);
    block[49] = kAreaInfoBlock;
    return InfoBlock(block, kInfoBlockBytes, buffer);
  }
  return ERROR_NOT_SUPPORTED;
}

int USBSCSI7871_ST::NT_InquiryPageCode(uint8_t accessMode, HANDLE handle, char drive, uint8_t, uint8_t* buffer,
                                       const char* path) {
  if (!buffer) return 1;
  // A SCSI INQUIRY with the EVPD bit set and page code 0, which asks for the list of supported
  // vital product data pages. The length travels in a single byte, so kInquiryPageBytes may not
  // exceed 255.
  const uint8_t cdb[16] = {0x12, 0x01, 0x00, 0x00, static_cast<uint8_t>(kInquiryPageBytes), 0x00};
  return InfoCdb(accessMode, handle, drive, path, cdb, kDataIn, kInquiryPageBytes, buffer, kInquiryPageBytes, true);
}

int USBSCSI7871_ST::NT_ReadVersionPage_All(uint8_t accessMode, HANDLE handle, char drive, uint8_t, uint8_t* buffer,
                                           const char* path) {
  if (!buffer) return 1;
  const uint8_t cdb[16] = {0x06, 0x05};
  return InfoCdb(accessMode, handle, drive, path, cdb, kDataIn, kVersionPageBytes, buffer, kClearedBytes, false, true,
                 true);
}

int USBSCSI7871_ST::NT_ReadPage_All(uint8_t accessMode, HANDLE handle, char drive, const uint8_t* name,
                                    uint8_t* buffer, const char* path) {
  if (!buffer) return 1;
  uint8_t cdb[16] = {0x06, 0x05};
  // Copies six bytes into CDB bytes 2 to 7 without looking for a terminator, so name must point to
  // at least six. With a null name they stay zero.
  if (name) std::memcpy(cdb + 2, name, 6);
  cdb[8] = 0x80;
  return InfoCdb(accessMode, handle, drive, path, cdb, kDataIn, kVersionPageBytes, buffer, kClearedBytes, true, true,
                 true);
}

// The index goes in CDB byte 4 in firmware and RDT modes, and in block byte 52 in either burner.
int USBSCSI7871_ST::NT_ReadEfuse(uint8_t accessMode, HANDLE handle, char drive, uint8_t index, uint8_t* buffer) {
  if (!buffer) return 1;
  if (ModeIs({kModeFirmware, kModeRdt})) {
    const uint8_t cdb[16] = {0x06, 0x00, 0xFD, 0x16, index};
    return InfoCdb(accessMode, handle, drive, nullptr, cdb, kDataIn, kBlockBytes, buffer, kClearedBytes, false,
                   false, true);
  }
  if (ModeIs({kModeFirmwareBurner, kModeRmaBurner})) {
    alignas(8) uint8_t block[kBlockBytes];
    StartBlock(block, kOpDataIn, kBlockBytes / 4, kSubInfoArea);
    block[49] = kAreaEfuse;
    block[52] = index;
    return InfoBlock(block, kBlockBytes, buffer);
  }
  return ERROR_NOT_SUPPORTED;
}

// Trims one e-fuse bit, in the firmware burner alone. The block carries no data; buffer is tested
// for null but otherwise unused.
int USBSCSI7871_ST::NT_TrimEfuse(uint8_t, HANDLE, char, uint8_t value, uint8_t* buffer) {
  if (!buffer) return 1;
  if (!ModeIs({kModeFirmwareBurner})) return ERROR_NOT_SUPPORTED;
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpNoData, kTrimWords, kSubEfuseTrim);
  // Splits the bit number into a 32-bit word and a bit within it: 77 becomes word 2, bit 13. A
  // one-byte value reaches word 7 at most.
  block[53] = static_cast<uint8_t>(value / kTrimBitsPerWord);
  block[54] = static_cast<uint8_t>(value % kTrimBitsPerWord);
  return InfoBlock(block, 0, nullptr);
}

int USBSCSI7871_ST::NT_ReadIDPage(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  const uint8_t cdb[16] = {0x06, 0x00, 0xFD, 0x13};
  return InfoCdb(accessMode, handle, drive, nullptr, cdb, kDataIn, kAreaBytes, buffer, kClearedBytes, false, false,
                 true);
}

// RDT mode is served by a command block here, although NT_ReadAllInfo uses a CDB for it.
int USBSCSI7871_ST::NT_ReadSystemInfo(uint8_t accessMode, HANDLE handle, char drive, uint8_t, uint8_t* buffer,
                                      const char* path) {
  if (!buffer) return 1;
  if (ModeIs({kModeFirmware})) {
    const uint8_t cdb[16] = {0x06, 0x00, 0x80};
    return InfoCdb(accessMode, handle, drive, path, cdb, kDataIn, kAreaBytes, buffer, kClearedBytes, true, true,
                   true);
  }
  if (ModeIs({kModeRdt, kModeRmaBurner})) {
    alignas(8) uint8_t block[kBlockBytes];
    StartBlock(block, kOpDataIn, kAreaBytes / 4, kSubSystemInfo);
    return InfoBlock(block, kAreaBytes, buffer);
  }
  return ERROR_NOT_SUPPORTED;
}

int USBSCSI7871_ST::NT_ReadRMAInfo(uint8_t, HANDLE, char, uint8_t, uint8_t* buffer) {
  if (!buffer) return 1;
  if (!ModeIs({kModeRmaBurner})) return ERROR_NOT_SUPPORTED;
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataIn, kAreaBytes / 4, kSubRmaInfo);
  return InfoBlock(block, kAreaBytes, buffer);
}

int USBSCSI7871_ST::NT_GetBlockStatus(uint8_t, HANDLE, char, uint8_t index, uint8_t* buffer) {
  if (!buffer) return 1;
  if (!ModeIs({kModeRmaBurner})) return ERROR_NOT_SUPPORTED;
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataIn, kBlockBytes / 4, kSubBlockStatus);
  // The caller's index takes the byte that holds a fixed area code in NT_ReadAllInfo and
  // NT_ReadEfuse.
  block[49] = index;
  return InfoBlock(block, kBlockBytes, buffer);
}

int USBSCSI7871_ST::NT_Secure_Op(uint8_t accessMode, HANDLE handle, char drive, uint8_t op, uint32_t length,
                                 uint8_t* buffer, const char* path) {
  if (!buffer) return 1;
  // Every path moves the caller's length: a fixed 4096 would run past a shorter buffer.
  const uint8_t cdb[16] = {0x06, 0x07, op};
  // op 0 reads from the drive and any other value writes to it. Nothing is cleared beforehand, as
  // that would wipe the data to be sent.
  return InfoCdb(accessMode, handle, drive, path, cdb, op == 0 ? kDataIn : kDataOut, length, buffer, 0, false);
}

int USBSCSI7871_ST::GetWriteProtectStatus(uint8_t accessMode, HANDLE handle, char drive, uint32_t length,
                                          uint8_t* buffer, const char* path) {
  if (!buffer) return 1;
  // Same opcode as NT_Secure_Op with op 0, told apart by the 1 in byte 3. The caller's length must
  // fit the buffer, which is not cleared first.
  const uint8_t cdb[16] = {0x06, 0x07, 0x00, 0x01};
  return InfoCdb(accessMode, handle, drive, path, cdb, kDataIn, length, buffer, 0, false);
}

int USBSCSI7871_ST::USB_CheckLane(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, const char* path) {
  if (!buffer) return 1;
  const uint8_t cdb[16] = {0x06, 0x00, 0xFD, 0x15, 0xF8, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  return InfoCdb(accessMode, handle, drive, path, cdb, kDataIn, 1, buffer, 0, false);
}

int USBSCSI7871_ST::USB_UpdatePSID(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, const char* path) {
  if (!buffer) return 1;
  const uint8_t cdb[16] = {0x06, 0x00, 0xA6};
  // Sends kPsidBytes from buffer to the drive, so the caller must supply at least that many.
  return InfoCdb(accessMode, handle, drive, path, cdb, kDataOut, kPsidBytes, buffer, 0, false);
}

// Sends the reset page without data; the outcome of the command is not passed on to the caller.
void USBSCSI7871_ST::ResetBurner() {
  alignas(8) uint8_t page[kBlockBytes] = {0x06, 0xF6, 0x41};
  Issue512CdbCmd(page, nullptr, 0, kNoTransfer, kEfuseTunnelTimeout);
}

// Reads or trims e-fuses in whichever mode is running. value is the index for a read and the bit
// number for a trim. The two burner modes go through NT_ReadEfuse and NT_TrimEfuse, so a trim in
// the RMA burner returns ERROR_NOT_SUPPORTED. Other modes send a 512-byte command page, with 3 for
// a read or 2 for a write in byte 3, and move kBlockBytes through buffer.
int USBSCSI7871_ST::Trim_Efuse(bool read, uint8_t* buffer, uint8_t value) {
  if (!buffer) return 1;
  if (ModeIs({kModeFirmwareBurner, kModeRmaBurner}))
    return read ? NT_ReadEfuse(1, GetHandle(), 0, value, buffer) : NT_TrimEfuse(1, GetHandle(), 0, value, buffer);
  alignas(8) uint8_t page[kBlockBytes] = {0x06, 0xF6, 0x4A, static_cast<uint8_t>(read ? 3 : 2), value};
  return Issue512CdbCmd(page, buffer, kBlockBytes, read ? kDataIn : kDataOut, kEfuseTunnelTimeout);
}
