// The drive's challenge blocks and their answers (the firmware authentication and the handshake
// before a guarded info-block write), the short status and control exchanges, and the info block
// writes.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "USBSCSICmd_ST.h"
#include "VendorGuardValues.h"

namespace {

constexpr uint32_t kChallengeBytes = 512;
constexpr DWORD kAfterSendMs = 80;

// 512 bytes of the C library generator, seeded from the current time.
void FillRandom(uint8_t* block) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (uint32_t i = 0; i < kChallengeBytes; ++i) block[i] = static_cast<uint8_t>(std::rand());
}

void PutWord(uint8_t* block, uint16_t lowAt, uint16_t highAt, uint16_t word) {
  block[lowAt] = static_cast<uint8_t>(word);
  block[highAt] = static_cast<uint8_t>(word >> 8);
}

// A random byte of the finger-switch commands: the generator's value scaled to 0-255 (on a run
// time whose generator tops at 32767 this is rand() x 255 / 32767).
uint8_t RandomByte() {
  return static_cast<uint8_t>(static_cast<uint64_t>(std::rand()) * 255 / RAND_MAX);
}

const vendorguard::AuthVariant* VariantFor(int32_t code) {
  switch (code) {
    case 98:
      return &vendorguard::kAuthVariantA;
    case 103:
    case 105:
    case 107:
      return &vendorguard::kAuthVariantB;
    case 104:
      return &vendorguard::kAuthVariantC;
    default:
      return nullptr;
  }
}

}  // namespace

// ---- Challenge blocks ----

int USBSCSICmd_ST::NT_GetWriteInfoBlockRand(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  std::memset(buffer, 0, kChallengeBytes);
  const uint8_t cdb[12] = {0x06, 0x64, 0x00};
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, kChallengeBytes, buffer, 10, false);
}

int USBSCSICmd_ST::NT_GetFWAuthentication(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  std::memset(buffer, 0, kChallengeBytes);
  const uint8_t cdb[12] = {0x06, 0x64, 0x01};
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, kChallengeBytes, buffer, 10, false);
}

int USBSCSICmd_ST::NT_SetWriteInfoBlockRand(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  const uint8_t cdb[12] = {0x06, 0x65, 0x00};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, kChallengeBytes, buffer, 10, false);
}

int USBSCSICmd_ST::NT_SetFWAuthentication(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  const uint8_t cdb[12] = {0x06, 0x65, 0x01};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, kChallengeBytes, buffer, 10, false);
}

int USBSCSICmd_ST::PreWriteInfoBlock(uint8_t accessMode, HANDLE handle, char drive) {
  alignas(8) uint8_t block[kChallengeBytes];
  if (NT_GetWriteInfoBlockRand(accessMode, handle, drive, block) != 0) return 1;
  uint16_t even = 0, odd = 0;
  for (uint32_t i = 0; i < kChallengeBytes; i += 2) {
    even = static_cast<uint16_t>(even + block[i]);
    odd = static_cast<uint16_t>(odd + block[i + 1]);
  }
  even ^= vendorguard::kPreWriteMask[0];
  odd ^= vendorguard::kPreWriteMask[1];
  FillRandom(block);
  const uint16_t* at = vendorguard::kPreWritePosition;
  PutWord(block, at[0], at[1], even);
  PutWord(block, at[2], at[3], odd);
  return NT_SetWriteInfoBlockRand(accessMode, handle, drive, block) != 0 ? 1 : 0;
}

int USBSCSICmd_ST::NT_FWAuthentication(uint8_t accessMode, HANDLE handle, char drive, int32_t variant) {
  alignas(8) uint8_t block[kChallengeBytes] = {};
  if (NT_GetFWAuthentication(accessMode, handle, drive, block) != 0) return 1;
  if (const vendorguard::AuthVariant* v = VariantFor(variant)) {
    const uint16_t first = vendorguard::CheckWord(block, v->start[0], v->mask[0]);
    const uint16_t second = vendorguard::CheckWord(block, v->start[1], v->mask[1]);
    FillRandom(block);
    PutWord(block, v->position[0], v->position[1], first);
    PutWord(block, v->position[2], v->position[3], second);
  }
  return NT_SetFWAuthentication(accessMode, handle, drive, block) != 0 ? 1 : 0;
}

// ---- Status and control ----

namespace {

// Reply byte 0 of an 8-byte read as the caller's 32-bit result (0 after a failure).
int ReadStatusByte(USBSCSICmd_ST& cmd, bool byHandle, HANDLE handle, char drive, const uint8_t* cdb, uint32_t timeout,
                   uint32_t* result) {
  *result = 0;
  alignas(8) uint8_t reply[8] = {};
  const USBSCSICmd_ST::WholeAnswer whole(cmd);
  const int r = byHandle ? cmd.NT_CustomCmd_Phy(handle, cdb, 16, 1, sizeof reply, reply, timeout)
                         : cmd.NT_CustomCmd(drive, cdb, 16, 1, sizeof reply, reply, timeout);
  *result = reply[0];
  Sleep(kAfterSendMs);
  return r;
}

}  // namespace

int USBSCSICmd_ST::NT_GetCommandSequence(bool byHandle, HANDLE handle, char drive, uint32_t* sequence) {
  if (!sequence) return 1;
  const uint8_t cdb[16] = {0x06, 0x2F};
  _skipBankOnce = 1;
  return ReadStatusByte(*this, byHandle, handle, drive, cdb, 30, sequence);
}

int USBSCSICmd_ST::NT_GetISPStatus(bool byHandle, HANDLE handle, char drive, uint32_t* status) {
  if (!status) return 1;
  const uint8_t cdb[16] = {0x06, 0xB0, 0x00, 0x00, 0x08};
  _skipBankOnce = 1;
  return ReadStatusByte(*this, byHandle, handle, drive, cdb, 2, status);
}

int USBSCSICmd_ST::NT_GetISPStatus30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  buffer[0] = 0;
  alignas(8) uint8_t reply[64] = {};
  const uint8_t cdb[16] = {0x06, 0xB0, 0x00, 0x00, 0x40};
  const WholeAnswer whole(*this);
  const int result = SendByHandle(byHandle, handle, drive, cdb, 16, 1, sizeof reply, reply, 30);
  std::memcpy(buffer, reply, sizeof reply);
  Sleep(kAfterSendMs);
  return result;
}

int USBSCSICmd_ST::NT_GetFW_CodeAddr(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  std::memset(buffer, 0, 8);
  const uint8_t cdb[16] = {0x06, 0xDD};
  const WholeAnswer whole(*this);
  const int result = SendByHandle(byHandle, handle, drive, cdb, 16, 1, 8, buffer, 10);
  Sleep(kAfterSendMs);
  return result;
}

int USBSCSICmd_ST::NT_Flushcommand(uint8_t accessMode, HANDLE handle, char drive) {
  const uint8_t cdb[12] = {0x06, 0x40};
  return SendPassThrough(accessMode, handle, drive, cdb, 12, 1, 0, nullptr, 100, 0);
}

int USBSCSICmd_ST::NT_FingerSwitch_Start(bool byHandle, HANDLE handle, char drive) {
  uint8_t cdb[16] = {0x06, 0xF2, 0xD0};
  cdb[3] = RandomByte();
  cdb[4] = RandomByte();
  cdb[5] = vendorguard::kFingerStart[0];
  cdb[6] = vendorguard::kFingerStart[1];
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_FingerSwitch_Process(bool byHandle, HANDLE handle, char drive) {
  uint8_t cdb[16] = {0x06, 0xF2, 0xA1, 0x01};
  cdb[4] = RandomByte();
  cdb[5] = RandomByte();
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_FingerSwitch_Result(bool byHandle, HANDLE handle, char drive) {
  uint8_t cdb[16] = {0x06, 0xF2, 0xA3};
  std::memcpy(cdb + 3, vendorguard::kFingerResult, sizeof vendorguard::kFingerResult);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

// ---- Info block writes ----

namespace {

constexpr uint32_t kInfoBlockBytes = 6144;
constexpr int32_t kUnguardedKind = 0x8022;

}  // namespace

int USBSCSICmd_ST::NT_WriteInfoBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_WriteInfoBlock");
  if (!buffer) return 1;
  const uint8_t cdb[12] = {0x06, 0x06, 0x01};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, kInfoBlockBytes, buffer, 30, false);
}

int USBSCSICmd_ST::NT_WriteInfoBlock_23(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (buffer[8] == 0x51 && buffer[9] == 0x09 && PreWriteInfoBlock(accessMode, handle, drive) != 0) return 1;
  const uint8_t cdb[12] = {0x06, 0x06, 0x04};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, 1024, buffer, 10, false);
}

int USBSCSICmd_ST::NT_WriteInfoBlock_23_K(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer,
                                          int32_t kind) {
  if (!buffer) return 1;
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (kind != kUnguardedKind && PreWriteInfoBlock(accessMode, handle, drive) != 0) return 1;
  const uint8_t cdb[12] = {0x06, 0x06, 0x04};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, 1024, buffer, 10, false);
}

int USBSCSICmd_ST::NT_WriteInfoBlock_K(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (PreWriteInfoBlock(accessMode, handle, drive) != 0) return 1;
  const uint8_t cdb[12] = {0x06, 0x06, 0x01};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, 512, buffer, 30, false);
}

int USBSCSICmd_ST::NT_WriteTempInfoBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  const uint8_t cdb[12] = {0x06, 0x06, 0x03};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, 512, buffer, 10, false);
}

int USBSCSICmd_ST::NT_U3_WriteInfoBlock(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  const uint8_t cdb[12] = {0x06, 0x06, 0x02};
  const int result = SendByHandle(byHandle, handle, drive, cdb, 12, 0, 1024, buffer, 10);
  Sleep(10);
  return result;
}
