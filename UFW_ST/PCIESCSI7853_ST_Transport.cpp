// The 7853 CDB senders (every CDB travels in a command page behind the access key), the class's
// replacements of the inquiry, the bad-block scan and the mode switch, the info-page and
// scan-window commands, and the operations the controller does not take, which answer a constant.
#include <algorithm>
#include <cstring>

#include "PCIESCSI7853_ST.h"
#include "UFWCheck.h"
#include "platform/win32.h"

namespace {

constexpr int kScanBadBlockTimeout = 30;  // seconds
// Reply sizes are fixed by the command and not by the caller: the buffer given to ST_ScanBadBlock
// must hold 4096 bytes whatever length is passed.
constexpr uint32_t kScanBadBlockBytes = 4096;
constexpr uint32_t kInfoPagesBytes = 12288;
constexpr uint32_t kScanResultBytes = 3072;
constexpr uint32_t kScanWindowBytes = 65536;
constexpr uint32_t kCdbBytes = 16;

// The vendor sub-operations the firmware takes in a command page, in the firmware's own order.
constexpr uint8_t kSupportedSubOps[] = {0x00, 0x01, 0x09, 0x0D, 0x13, 0x14, 0x17, 0x40, 0x43, 0x44, 0x81, 0xA1,
                                        0xA2, 0xA3, 0xA5, 0xA8, 0xAA, 0xAC, 0xAD, 0xAF, 0xBB, 0xBC, 0xBD, 0xBF,
                                        0xCE, 0xD0, 0xEC, 0xEE, 0xEB, 0xEF, 0xFC, 0xFE, 0xFB, 0xFF};
// Stops the build when an entry is added or lost by accident; an intended change has to alter the
// number too.
static_assert(sizeof kSupportedSubOps == 34, "the firmware's list of page sub-operations");

}  // namespace

// Looks at the first three bytes only: 06 F6 14 (hex) passes, 06 F6 15 does not. The pointer must
// give three readable bytes, which is why NT_CustomCmd_Phy hands in its zero-filled page and not
// the caller's CDB.
bool PCIESCSI7853_ST::IsSupportedCdb(const uint8_t* cdb) {
  if (!cdb || cdb[0] != 0x06 || cdb[1] != 0xF6) return false;
  return std::find(std::begin(kSupportedSubOps), std::end(kSupportedSubOps), cdb[2]) != std::end(kSupportedSubOps);
}

// Returns 1 for a missing CDB, -1 when the access key is not taken, and otherwise what
// Issue512CdbCmd answers. The handle argument is ignored.
int PCIESCSI7853_ST::NT_CustomCmd_Phy(HANDLE, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction,
                                      uint32_t length, uint8_t* buffer, uint32_t timeout, uint32_t longBlock) {
  if (!UFW_CHECK(cdb != nullptr)) return 1;
  // Read on each call, so an edit of the file counts from the next command on. The default -1
  // means no such setting, and the caller's timeout stands.
  const int userTimeout = static_cast<int>(GetPrivateProfileIntA("Sorting", "UserIOTimeOut", -1, _iniPath));
  if (userTimeout != -1) timeout = static_cast<uint32_t>(userTimeout);
  // A short CDB is not read past its end; the page carries zeros behind it.
  alignas(8) uint8_t page[kPageBytes] = {};
  // With longBlock set, cdbLength is ignored and `cdb` must point at a full kPageBytes; otherwise
  // at most 16 bytes are taken.
  std::memcpy(page, cdb, longBlock ? kPageBytes : std::min<uint32_t>(cdbLength, kCdbBytes));
  // The firmware may still know a CDB the list lacks: it is reported and sent all the same.
  if (!IsSupportedCdb(page)) {
    outputInfo("CDB [0x%x 0x%x 0x%x 0x%x] not support.", page[0], page[1], page[2], page[3]);
    UFW_FAIL("0");
  }
  // The key goes out right before the command page; if it fails, the command is not sent.
  if (SetAPKey() != 0) return -1;
  return Issue512CdbCmd(page, buffer, static_cast<int32_t>(length), static_cast<int32_t>(direction), timeout);
}

// The plain variant of NT_CustomCmd_Phy: the same key and page, but no timeout from the ini file,
// no long block and no look at the list of sub-operations.
int PCIESCSI7853_ST::NT_CustomCmd(char, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                                  uint8_t* buffer, uint32_t timeout) {
  if (!UFW_CHECK(cdb != nullptr)) return 1;
  alignas(8) uint8_t page[kPageBytes] = {};
  std::memcpy(page, cdb, std::min<uint32_t>(cdbLength, kCdbBytes));
  if (SetAPKey() != 0) return -1;
  return Issue512CdbCmd(page, buffer, static_cast<int32_t>(length), static_cast<int32_t>(direction), timeout);
}

int PCIESCSI7853_ST::NT_Inquiry_All(uint8_t, HANDLE handle, char, uint8_t* buffer, const char*) {
  if (!buffer) return 1;
  return _static_Inquiry(handle, buffer, true, 0);
}

int PCIESCSI7853_ST::ST_ScanBadBlock(uint8_t, HANDLE, char, uint8_t ce, uint8_t* buffer, int32_t, uint32_t first,
                                     uint32_t last) {
  alignas(8) uint8_t page[kPageBytes] = {0x06, 0xF6, 0x14};
  // The caller's CE number is translated by GetCE before it goes into the page.
  page[3] = static_cast<uint8_t>(GetCE(ce));
  // Both block numbers travel low byte first in 16 bits: 0x0123 becomes 23 01 (hex).
  page[4] = static_cast<uint8_t>(first);
  page[5] = static_cast<uint8_t>(first >> 8);
  page[6] = static_cast<uint8_t>(last);
  page[7] = static_cast<uint8_t>(last >> 8);
  return Issue512CdbCmd(page, buffer, kScanBadBlockBytes, kPageOutDataIn, kScanBadBlockTimeout);
}

int PCIESCSI7853_ST::ST_HynixTLC16ModeSwitch(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode) {
  // The qualified call goes straight to the base version, without virtual dispatch back into this
  // override.
  return USBSCSICmd_ST::ST_HynixTLC16ModeSwitch(accessMode, handle, drive, mode);
}

int PCIESCSI7853_ST::ST_SendInfoPages(uint8_t* buffer) {
  alignas(8) const uint8_t page[kPageBytes] = {0x06, 0xF6, 0x17};
  // Data goes to the drive here: `buffer` must hold 12288 readable bytes.
  return Issue512CdbCmd(page, buffer, kInfoPagesBytes, kPageAndDataOut, _stTimeout);
}

int PCIESCSI7853_ST::ST_ScanWindows(uint8_t* buffer, int kind, uint8_t resultOnly, uint8_t firstFlag,
                                    uint8_t secondFlag) {
  alignas(8) uint8_t page[kPageBytes] = {0x06, 0xF6, 0x81};
  // resultOnly wins over the two flags, and these count only when both are set: 1 and 1 give 1 <<
  // 2 | 1 << 1 = 0x06.
  if (resultOnly)
    page[3] = 0x01;
  else if (firstFlag && secondFlag)
    page[3] = static_cast<uint8_t>(secondFlag << 2 | firstFlag << 1);
  // OR keeps the bits chosen above: both flags at 1 with kind 2 send 0x26. A kind other than 1 or
  // 2 adds nothing.
  if (kind == 1) page[3] |= 0x10;
  if (kind == 2) page[3] |= 0x20;
  // The caller's buffer must match: 3072 bytes for the result alone, 65536 for a full scan.
  const uint32_t length = resultOnly ? kScanResultBytes : kScanWindowBytes;
  const int result = Issue512CdbCmd(page, buffer, static_cast<int32_t>(length), kPageOutDataIn, _stTimeout);
  // The members change only after a command that worked, so a failed one leaves the values of the
  // last good scan.
  if (result == 0) {
    std::memcpy(&_scanWindowWord, buffer + 256, sizeof _scanWindowWord);
    std::memcpy(_scanWindowMid, buffer + 512, sizeof _scanWindowMid);
    std::memcpy(_scanWindowTail, buffer + 1024, sizeof _scanWindowTail);
  }
  return result;
}

// ---- Operations the controller does not take ----

int PCIESCSI7853_ST::NT_ReadPage_All(uint8_t, HANDLE, char, const uint8_t*, uint8_t*, const char*) {
  // Answers 0 with the buffer untouched, so a 0 from here is no sign that a page was read.
  return 0;
}
int PCIESCSI7853_ST::NT_JumpISPMode(bool, HANDLE, char) {
  return 0;
}
int PCIESCSI7853_ST::ST_HynixCheckWritePortect(uint8_t, HANDLE, char) {
  return 0;
}
int PCIESCSI7853_ST::ST_CheckDRY_DQS(uint8_t, HANDLE, char, uint8_t, uint8_t, uint32_t) {
  return 0;
}
int PCIESCSI7853_ST::ST_DumpSRAM(uint8_t, HANDLE, char, uint8_t, uint8_t*) {
  // The caller's buffer is not filled; it has to be initialised beforehand if it is used
  // afterwards.
  return 0;
}
int PCIESCSI7853_ST::ST_WriteSRAM(uint8_t, HANDLE, char, uint8_t, uint8_t*) {
  return 0;
}
int PCIESCSI7853_ST::ST_SetQuickFindIBBuf(uint8_t, HANDLE, char, uint8_t*) {
  return 0;
}
int PCIESCSI7853_ST::ST_QuickFindIB(uint8_t, HANDLE, char, uint8_t, uint32_t, uint32_t, uint8_t*, int32_t, int32_t,
                                    uint8_t, uint8_t) {
  // The one operation of this group that answers -1, so a caller does not go on as if the search
  // had run.
  return -1;
}
int PCIESCSI7853_ST::ST_GetCodeVersionDate(bool, HANDLE, char, uint8_t*) {
  // The date buffer keeps its old contents in spite of the 0.
  return 0;
}
int PCIESCSI7853_ST::ST_GetSRAM_GWK(uint8_t, HANDLE, char, uint8_t*) {
  return 0;
}
int PCIESCSI7853_ST::ST_FWInit(uint8_t, HANDLE, char) {
  return 0;
}
int PCIESCSI7853_ST::ST_CheckU3Port(uint8_t, HANDLE, char, uint8_t*) {
  return 0;
}
int PCIESCSI7853_ST::ST_SetDegree(uint8_t, HANDLE, char, uint8_t, int16_t) {
  // The temperature is dropped: nothing is sent to the drive.
  return 0;
}
int PCIESCSI7853_ST::ST_APGetSetFeature(uint8_t, HANDLE, char, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t,
                                        uint8_t*) {
  // Neither sets nor gets: for a get, the buffer stays as the caller left it.
  return 0;
}
int PCIESCSI7853_ST::ST_SetReserved(uint8_t, HANDLE, char) {
  return 0;
}
