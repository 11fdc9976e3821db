// The flash and device information reads, and the commands' own SCSI pass-through.
#include <cstring>

#include "USBSCSICmd_ST.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr DWORD kIdRetryPauseMs = 3000;

}  // namespace

int USBSCSICmd_ST::NT_GetFlashExtendID(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t z, uint8_t b2,
                                       uint8_t b3) {
  DebugPrint("NT_GetFlashExtendID");
  if (_altFlashIdPath) return ReadFlashIdByBridge(byHandle, handle, drive, buffer);
  if (!buffer) return 1;
  std::memset(buffer, 0, kSector);
  if (_flashIdOverride[0] && _flashIdOverride[1] && _flashIdOverride[2]) {
    std::memcpy(buffer, _flashIdOverride, sizeof _flashIdOverride);
    return 0;
  }
  const uint8_t cdb[16] = {0x06, 0x56, b2, b3, static_cast<uint8_t>(z ? 0x5A : 0x00)};
  int result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The ID page is answered in any bank; the sender clears the flag, so a second send goes out
    // with the normal bank handling.
    if (attempt == 0) _skipBankOnce = 1;
    result = SendByHandle(byHandle, handle, drive, cdb, 16, 1, kSector, buffer, 5);
    if (ST_CheckResult(result) || attempt == 1) break;
    Sleep(kIdRetryPauseMs);
  }
  return result;
}
