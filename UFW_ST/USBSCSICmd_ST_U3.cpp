// The smart-drive platform's commands (byte 0 FFh): the secure session, the device commands
// (query service, settings, configuration, domains, CD lock, hint and data pages, private areas,
// random numbers), the password-guarded pages, and the generic command. Every key, challenge,
// secret and password is the caller's data; none of it is logged here.
#include <cstring>

#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Hi;
using stcmd::Lo;
constexpr uint32_t kPage = 512;
// Equal to the senders' own bound. Wrappers that clear the caller's buffer test it beforehand, so
// that a bad length is refused before any byte is written.
constexpr uint32_t kMaxTransfer = 65536;
// These values go unchanged into the pass-through record as its data direction.
constexpr uint8_t kToDrive = 0, kFromDrive = 1, kNoData = 2;
// From byte 5 these fill a 12-byte block to its end, and they are the bytes the trace masks.
constexpr size_t kPasswordBytes = 7;
// The commands' own data blocks go to the adapter as they lie: keep them on its alignment.
constexpr size_t kDataAlign = 16;

// Lowest byte first: 512 becomes 00 02 00 00. It writes four bytes, so in a 12-byte block `at` may
// start at byte 8 at the latest.
void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Takes byHandle, handle and drive from the calling method by name, so it works only in members
// with exactly these parameters. The free helpers below call stcmd::SendThenPause instead.
#define SEND(cdb, len, dir, length, buffer, timeout) \
  SendByHandle(byHandle, handle, drive, cdb, len, dir, length, buffer, timeout)

// ---- Generic command ----

int USBSCSICmd_ST::NTU32SS_Command(uint8_t accessMode, HANDLE handle, char drive, uint8_t direction, const uint8_t* cdb,
                                   uint8_t* buffer, uint32_t length) {
  DebugPrint("NTU32SS_Command");
  // The path mode is not offered here, which is why a null path can be passed on below.
  if (!AccessModeOffered(accessMode, false)) return 255;
  // The buffer is required even for a command without data. `cdb` must hold 12 bytes, since that
  // many are copied. The direction is left to the sender, which returns 3 for values above 2.
  if (!cdb || !buffer) return 1;
  uint8_t block[12];
  std::memcpy(block, cdb, sizeof block);
  return SendByMode(accessMode, handle, drive, nullptr, block, sizeof block, direction, length, buffer, 10, false);
}

// ---- Secure session ----

int USBSCSICmd_ST::NTU3SS__Set_Current_Cipher_Suite(bool byHandle, HANDLE handle, char drive) {
  const uint8_t cdb[12] = {0xFF, 0x80, 0x00, 0x01};
  return SEND(cdb, 12, kNoData, 0, nullptr, 10);
}

namespace {

// The secure session's reads: the caller's buffer cleared, then `length` bytes in.
int SessionRead(USBSCSICmd_ST& cmd, bool byHandle, HANDLE handle, char drive, uint8_t op, uint8_t* buffer,
                uint32_t length, uint8_t a = 0, uint8_t b = 0) {
  // There is no size parameter, so the caller must provide the full `length` of its command: 128,
  // 64 or 8 bytes. Clearing comes first, so old contents cannot be taken for an answer.
  if (!buffer) return 1;
  std::memset(buffer, 0, length);
  const uint8_t cdb[12] = {0xFF, op, 0x00, a, b};
  return stcmd::SendThenPause(cmd, byHandle, handle, drive, cdb, 12, kFromDrive, length, buffer, 10, false);
}

// The secure session's writes of the caller's material: copied into the work buffer, which goes.
int SessionWrite(USBSCSICmd_ST& cmd, bool byHandle, HANDLE handle, char drive, uint8_t op, uint8_t* work,
                 const uint8_t* first, uint32_t firstLength, const uint8_t* second, uint32_t secondLength) {
  // Everything is checked before the first copy. `work` must hold both parts together and must not
  // overlap them, because they are copied with memcpy. A null second part is accepted only with
  // length 0.
  if (!work || !first || (secondLength && !second)) return 1;
  std::memcpy(work, first, firstLength);
  if (secondLength) std::memcpy(work + firstLength, second, secondLength);
  const uint8_t cdb[12] = {0xFF, op};
  return stcmd::SendThenPause(cmd, byHandle, handle, drive, cdb, 12, kToDrive, firstLength + secondLength, work, 10,
                              false);
}

}  // namespace

int USBSCSICmd_ST::NTU3SS__RSA_Get_Device_Public_Key(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  return SessionRead(*this, byHandle, handle, drive, 0x81, buffer, 128);
}

// The halves are joined in `work` at bytes 0 to 63 and 64 to 127 and sent as one block, so `work`
// needs 128 bytes.
int USBSCSICmd_ST::NTU3SS__RSA_Set_Host_Public_Key(bool byHandle, HANDLE handle, char drive, uint8_t* work,
                                                   const uint8_t* firstHalf, const uint8_t* secondHalf) {
  if (!secondHalf) return 1;
  return SessionWrite(*this, byHandle, handle, drive, 0x82, work, firstHalf, 64, secondHalf, 64);
}

// `work` and `challenge` are 64 bytes each; there is no second part.
int USBSCSICmd_ST::NTU3SS__RSA_Set_Host_Random_Challenge(bool byHandle, HANDLE handle, char drive, uint8_t* work,
                                                         const uint8_t* challenge) {
  return SessionWrite(*this, byHandle, handle, drive, 0x83, work, challenge, 64, nullptr, 0);
}

int USBSCSICmd_ST::NTU3SS__RSA_Verify_Device_Public_Key(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  return SessionRead(*this, byHandle, handle, drive, 0x84, buffer, 64);
}

int USBSCSICmd_ST::NTU3SS__RSA_Get_Device_Random_Challenge(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  return SessionRead(*this, byHandle, handle, drive, 0x85, buffer, 64);
}

// Despite its name this sends data: 64 bytes go to the drive straight from the caller's buffer,
// without a work copy. A null buffer is refused by the sender, because the length is not 0.
int USBSCSICmd_ST::NTU3SS__RSA_Verify_Host_Public_Key(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  const uint8_t cdb[12] = {0xFF, 0x86};
  return SEND(cdb, 12, kToDrive, 64, buffer, 10);
}

// SecretData lists this opcode, so the block appears as "**" in the command trace. A new opcode
// for secret data has to be added there as well.
int USBSCSICmd_ST::NTU3SS__RSA_Set_Host_Secret_Number(bool byHandle, HANDLE handle, char drive, uint8_t* work,
                                                      const uint8_t* secret) {
  return SessionWrite(*this, byHandle, handle, drive, 0x87, work, secret, 64, nullptr, 0);
}

int USBSCSICmd_ST::NTU3SS__RSA_Get_Device_Secret_Number(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  return SessionRead(*this, byHandle, handle, drive, 0x88, buffer, 64);
}

// The one session read that uses bytes 3 and 4 of the command; the others leave them 0. The answer
// takes 8 bytes.
int USBSCSICmd_ST::NTU3SS__Get_Secure_Session_Type(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a,
                                                   uint8_t b) {
  return SessionRead(*this, byHandle, handle, drive, 0x8A, buffer, 8, a, b);
}

// The buffer is passed along but the length is 0, so no data moves and a null pointer is accepted.
int USBSCSICmd_ST::NTU3SS__Start_Secure_Access(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a,
                                               uint8_t b) {
  const uint8_t cdb[12] = {0xFF, 0x8B, 0x00, a, b};
  return SEND(cdb, 12, kNoData, 0, buffer, 10);
}

// ---- Device commands ----

int USBSCSICmd_ST::NTU3_Query_Service(bool byHandle, HANDLE handle, char drive, uint16_t service, uint8_t* buffer,
                                      uint32_t length) {
  // The length is checked before the buffer is cleared, since clearing uses it.
  if (!buffer || length == 0 || length > kMaxTransfer) return 1;
  std::memset(buffer, 0, length);
  // For service 0102h and 512 bytes the block is FF 00 00 02 01 00 02 00 00 02 A2, then a zero.
  // The length fills bytes 5 to 8, and the two fixed bytes follow it.
  uint8_t cdb[12] = {0xFF, 0x00, 0x00, Lo(service), Hi(service)};
  PutLe32(cdb + 5, length);
  cdb[9] = 0x02;
  cdb[10] = 0xA2;
  return SEND(cdb, 12, kFromDrive, length, buffer, 10);
}

int USBSCSICmd_ST::NTU3_Ready_Not_Ready_Pulse(bool byHandle, HANDLE handle, char drive, uint8_t a) {
  const uint8_t cdb[12] = {0xFF, 0x00, 0x01, a};
  return SEND(cdb, 12, kNoData, 0, nullptr, 10);
}

// The buffer must hold 512 bytes; no size is passed that could be checked.
int USBSCSICmd_ST::NTU3_GetSettings(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  const uint8_t cdb[12] = {0xFF, 0x10, 0x01, 0x00};
  return SEND(cdb, 12, kFromDrive, kPage, buffer, 10);
}

int USBSCSICmd_ST::NTU3_SetSettings(bool byHandle, HANDLE handle, char drive, uint8_t mode) {
  alignas(kDataAlign) uint8_t block[kPage] = {};
  // Both assignments depend on the condition, because the comma joins them into one statement. Any
  // mode other than 1 sends 512 zeros.
  if (mode == 1) block[0] = 0x0A, block[1] = 0x80;
  const uint8_t cdb[12] = {0xFF, 0x11, 0x01, 0x00};
  return SEND(cdb, 12, kToDrive, kPage, block, 10);
}

int USBSCSICmd_ST::NTU3_Get_Device_Configuration(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  // Reads into a block of its own, so the caller's buffer changes only when the result is 0. Even
  // CHECK CONDITION leaves it as it was.
  alignas(kDataAlign) uint8_t reply[kPage] = {};
  uint8_t cdb[12] = {0xFF, 0x21, 0x00};
  // The length asked for goes into bytes 3 to 6, here 00 02 00 00.
  PutLe32(cdb + 3, kPage);
  const int result = SEND(cdb, 12, kFromDrive, kPage, reply, 10);
  if (result == 0) std::memcpy(buffer, reply, kPage);
  return result;
}

int USBSCSICmd_ST::NTU3_Domain_Change_Type(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint16_t c) {
  // The 16-bit value goes low byte first: 1234h is sent as 34 12 after `a` and `b`. Unlike most
  // commands here, the arguments travel in the data and not in the block.
  alignas(kDataAlign) uint8_t data[4] = {a, b, Lo(c), Hi(c)};
  const uint8_t cdb[12] = {0xFF, 0x25, 0x00};
  return SEND(cdb, 12, kToDrive, sizeof data, data, 10);
}

int USBSCSICmd_ST::NTU3_Domain_Set_Flags(bool byHandle, HANDLE handle, char drive, uint8_t a, uint16_t flags) {
  // Three bytes in all, with the flags again low byte first.
  alignas(kDataAlign) uint8_t data[3] = {a, Lo(flags), Hi(flags)};
  const uint8_t cdb[12] = {0xFF, 0x26, 0x00};
  return SEND(cdb, 12, kToDrive, sizeof data, data, 10);
}

// This overload sends a 16-byte block with as much data as the caller says, then waits whether or
// not the command succeeded. The other overload sends a 12-byte block with exactly 128 bytes and
// does not wait. They differ only in the order and types of the last two arguments, so a swapped
// call picks the other one.
int USBSCSICmd_ST::NTU3_CD_Lock(bool byHandle, HANDLE handle, char drive, uint8_t lock, uint32_t length,
                                uint8_t* buffer) {
  if (!buffer) return 1;
  const uint8_t cdb[16] = {0xFF, 0x40, 0x00, lock};
  const int result = SEND(cdb, 16, kToDrive, length, buffer, 10);
  // The drive re-presents its CD area after a lock change.
  Sleep(stcmd::kAfterSendMs);
  return result;
}

int USBSCSICmd_ST::NTU3_CD_Lock(bool byHandle, HANDLE handle, char drive, uint8_t lock, uint8_t* buffer,
                                uint16_t size) {
  if (!buffer || size < 128) return 1;
  const uint8_t cdb[12] = {0xFF, 0x40, 0x00, lock};
  return SEND(cdb, 12, kToDrive, 128, buffer, 10);
}

namespace {

// FF 61 00 page-lo page-hi, x LE: one 512-byte data page in.
int DataPageRead(USBSCSICmd_ST& cmd, bool byHandle, HANDLE handle, char drive, uint16_t page, uint32_t x,
                 uint8_t* buffer, uint16_t size, uint32_t timeout) {
  // Page 0123h with x = 10h gives FF 61 00 23 01 10 00 00 00. One page of 512 bytes is read
  // however large `size` is; a smaller buffer is refused before anything is sent.
  if (!buffer || size < kPage) return 1;
  uint8_t cdb[12] = {0xFF, 0x61, 0x00, Lo(page), Hi(page)};
  PutLe32(cdb + 5, x);
  return stcmd::SendThenPause(cmd, byHandle, handle, drive, cdb, 12, kFromDrive, kPage, buffer, timeout, false);
}

}  // namespace

// The same command as NTU3__Read_Page; only the timeout differs, 1000 seconds instead of 10.
int USBSCSICmd_ST::NTU3_GetHint(bool byHandle, HANDLE handle, char drive, uint16_t page, uint32_t x, uint8_t* buffer,
                                uint16_t size) {
  return DataPageRead(*this, byHandle, handle, drive, page, x, buffer, size, 1000);
}

int USBSCSICmd_ST::NTU3__Read_Page(bool byHandle, HANDLE handle, char drive, uint16_t page, uint32_t x, uint8_t* buffer,
                                   uint16_t size) {
  return DataPageRead(*this, byHandle, handle, drive, page, x, buffer, size, 10);
}

int USBSCSICmd_ST::NTU3__Write_Page(bool byHandle, HANDLE handle, char drive, uint16_t page, uint8_t* buffer,
                                    uint16_t size) {
  // Only the first 512 bytes are sent, even from a larger buffer.
  if (!buffer || size < kPage) return 1;
  const uint8_t cdb[12] = {0xFF, 0x60, 0x00, Lo(page), Hi(page)};
  return SEND(cdb, 12, kToDrive, kPage, buffer, 10);
}

int USBSCSICmd_ST::NTU3__Scalable_Read_Page(bool byHandle, HANDLE handle, char drive, uint32_t x, uint32_t y,
                                            uint8_t* buffer, uint32_t length) {
  if (!buffer) return 1;
  uint8_t cdb[12] = {0xFF, 0x06, 0x01, 0xFF};
  // x fills bytes 4 to 7 and y bytes 8 to 11, which uses the block up to its last byte.
  PutLe32(cdb + 4, x);
  PutLe32(cdb + 8, y);
  return SEND(cdb, 12, kFromDrive, length, buffer, 100);
}

int USBSCSICmd_ST::NTU3__Scalable_Write_Page(bool byHandle, HANDLE handle, char drive, uint32_t x, uint16_t y,
                                             uint8_t* buffer, uint32_t length) {
  if (!buffer || length == 0 || length > kMaxTransfer) return 1;
  // The one block of this family with byte 0 06h, and with its fields big-endian.
  uint8_t cdb[12] = {0x06, 0x0B};
  // Highest byte first: x = 00012345h gives 00 01 23 45 in bytes 2 to 5. Byte 6 stays 0, and y
  // follows in bytes 7 and 8. Since byte 0 is 06h, this command is also subject to bank switching,
  // unlike the FFh blocks.
  for (int i = 0; i < 4; ++i) cdb[2 + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
  cdb[7] = Hi(y);
  cdb[8] = Lo(y);
  cdb[9] = 'V';
  cdb[10] = 'W';
  return SEND(cdb, 12, kToDrive, length, buffer, 10);
}

int USBSCSICmd_ST::NTU3_Get_Area_Parameters(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer) {
  constexpr uint32_t kBytes = 32;
  if (!buffer) return 1;
  // Cleared up front and filled only on success, so after a failed command the caller finds zeros.
  // NTU3_Get_Device_Configuration differs here: it leaves the old contents in place.
  std::memset(buffer, 0, kBytes);
  alignas(kDataAlign) uint8_t reply[kBytes] = {};
  const uint8_t cdb[12] = {0xFF, 0xA0, 0x00, a};
  const int result = SEND(cdb, 12, kFromDrive, kBytes, reply, 10);
  if (result == 0) std::memcpy(buffer, reply, kBytes);
  return result;
}

// Sends exactly 20 bytes, with 41h fixed in byte 6. The overload with `kind` can change that byte.
int USBSCSICmd_ST::NTU3_U3PRA__Configure_Private_Area(bool byHandle, HANDLE handle, char drive, uint8_t a,
                                                      uint8_t* buffer, uint16_t size) {
  if (!buffer || size < 20) return 1;
  const uint8_t cdb[12] = {0xFF, 0xA2, 0x00, a, 0x00, 0x00, 0x41, 0xA2};
  return SEND(cdb, 12, kToDrive, 20, buffer, 10);
}

int USBSCSICmd_ST::NTU3_U3PRA__Configure_Private_Area(bool byHandle, HANDLE handle, char drive, uint8_t a,
                                                      uint8_t* buffer, uint16_t size, uint8_t kind) {
  if (!buffer || size < 20) return 1;
  // The three listed kinds get 00h in byte 6. Any other kind gets 41h, which makes the block equal
  // to that of the overload without `kind`.
  const uint8_t k = (kind == 0x1C || kind == 0x1F || kind == 0x21) ? 0x00 : 0x41;
  const uint8_t cdb[12] = {0xFF, 0xA2, 0x00, a, 0x00, 0x00, k, 0xA2};
  return SEND(cdb, 12, kToDrive, 20, buffer, 10);
}

int USBSCSICmd_ST::NTU3_Open(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer, uint16_t size) {
  // Byte 4 of the block is 0 in this short form.
  return NTU3_Open(byHandle, handle, drive, a, buffer, size, 0x00);
}

int USBSCSICmd_ST::NTU3_Open(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer, uint16_t size,
                             uint8_t b) {
  // Exactly 16 bytes are sent, so a larger buffer is accepted but its rest is ignored.
  if (!buffer || size < 16) return 1;
  const uint8_t cdb[12] = {0xFF, 0xA4, 0x00, a, b};
  return SEND(cdb, 12, kToDrive, 16, buffer, 10);
}

int USBSCSICmd_ST::NTU3_Close(bool byHandle, HANDLE handle, char drive, uint8_t a) {
  const uint8_t cdb[12] = {0xFF, 0xA5, 0x00, a};
  // Marked as data out with length 0, so the sender accepts the null buffer.
  return SEND(cdb, 12, kToDrive, 0, nullptr, 10);
}

// `length` says how many bytes are sent, and as a 16-bit value it cannot exceed the senders'
// limit. SecretData covers this opcode, so the trace masks the data.
int USBSCSICmd_ST::NTU3_U3PRA__Configure_2nd_Password(bool byHandle, HANDLE handle, char drive, uint8_t a,
                                                      uint8_t* buffer, uint16_t length) {
  if (!buffer) return 1;
  const uint8_t cdb[12] = {0xFF, 0xA8, 0x00, a};
  return SEND(cdb, 12, kToDrive, length, buffer, 10);
}

int USBSCSICmd_ST::NTU3_U3PRA__Generate_Random_number(bool byHandle, HANDLE handle, char drive, uint8_t* buffer,
                                                      uint16_t size) {
  if (!buffer || size < 64) return 1;
  // Clears all `size` bytes although the drive delivers 64, so anything beyond byte 63 reads as
  // zero.
  std::memset(buffer, 0, size);
  const uint8_t cdb[12] = {0xFF, 0xE2, 0x00};
  return SEND(cdb, 12, kFromDrive, 64, buffer, 10);
}

// ---- Password-guarded pages ----

namespace {

// FF op 00 page-lo page-hi and the caller's 7 password bytes as given.
void GuardedBlock(uint8_t* cdb, uint8_t op, uint16_t page, const uint8_t* password) {
  // Page 0102h with opcode 63h gives FF 63 00 02 01 followed by the password. Exactly seven bytes
  // are read, with no terminator looked for, so a shorter password must be padded by the caller. A
  // null password has to be refused before this call.
  std::memset(cdb, 0, 12);
  cdb[0] = 0xFF;
  cdb[1] = op;
  cdb[3] = Lo(page);
  cdb[4] = Hi(page);
  std::memcpy(cdb + 5, password, kPasswordBytes);
}

}  // namespace

int USBSCSICmd_ST::NTU__Read_Protected_Page(bool byHandle, HANDLE handle, char drive, uint16_t page,
                                            const uint8_t* password, uint8_t* buffer, uint16_t size) {
  if (!buffer || size < kPage || !password) return 1;
  // The whole buffer is cleared, but only its first 512 bytes can receive the page.
  std::memset(buffer, 0, size);
  uint8_t cdb[12];
  GuardedBlock(cdb, 0x63, page, password);
  return SEND(cdb, 12, kFromDrive, kPage, buffer, 10);
}

// The password travels in the command block and the page in the data, so the trace masks bytes 5
// to 11 of the block and shows the start of the page.
int USBSCSICmd_ST::NTU__Write_Protected_Page(bool byHandle, HANDLE handle, char drive, uint16_t page,
                                             const uint8_t* password, uint8_t* buffer, uint16_t size) {
  if (!buffer || size < kPage || !password) return 1;
  uint8_t cdb[12];
  GuardedBlock(cdb, 0x62, page, password);
  return SEND(cdb, 12, kToDrive, kPage, buffer, 10);
}

// The password is in the block itself, so there is no data phase. Opcode 65h sets the one for
// reading and 64h, in the next method, the one for writing.
int USBSCSICmd_ST::NTU__Set_Read_Password(bool byHandle, HANDLE handle, char drive, uint16_t page,
                                          const uint8_t* password) {
  if (!password) return 1;
  uint8_t cdb[12];
  GuardedBlock(cdb, 0x65, page, password);
  return SEND(cdb, 12, kNoData, 0, nullptr, 10);
}

int USBSCSICmd_ST::NTU__Set_Write_Password(bool byHandle, HANDLE handle, char drive, uint16_t page,
                                           const uint8_t* password) {
  if (!password) return 1;
  uint8_t cdb[12];
  GuardedBlock(cdb, 0x64, page, password);
  return SEND(cdb, 12, kNoData, 0, nullptr, 10);
}
