// The write-protect exports: the lasting and the temporary protection of the LUN a drive letter
// shows, and the two readers (the protection as the drive reports it for a letter, and the
// per-LUN bits of the RD page). The library keeps no protection state: every read asks the drive.
#include <cstdio>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/UdvExports.h"
#include "device/Discovery.h"
#include "device/InfoPages.h"

namespace {

constexpr uint32_t kMediaChangePauseMs = 4000;
constexpr uint32_t kReadyRetries = 30;
constexpr uint32_t kReadyDelayMs = 300;

bool isCdromLetter(uint8_t drive) {
  char root[4] = {static_cast<char>(drive), ':', '\\', 0};
  return GetDriveTypeA(root) == DRIVE_CDROM;
}

// The LUN behind `letter`: by the record's letters on a HID target, else the default page's.
int lunOfDrive(CDeviceSession& session, uint8_t letter, const uint8_t* defaultPage, uint8_t* lun) {
  if (session.GetTargetKind() == kTargetHidPath) {
    uint32_t index = 0;
    if (GetLunIndexOfLetter(letter, &index, session.record.lunLetters, session.record.lunCount) != 0)
      return UDV_ERR_NO_DEVICE;
    *lun = static_cast<uint8_t>(index);
    return 0;
  }
  return session.GetLunOfDrive(lun, defaultPage) != 0 ? UDV_ERR_COMMAND_FAILED : 0;
}

void retarget(CDeviceSession& session, uint8_t letter, HANDLE handle) {
  if (session.GetTargetKind() == kTargetHidPath) return;
  session.SetTarget(letter, handle, handle ? 0 : sdk::state().indexMode);
}

enum class Setter { Lasting, Temporary };

// The shared flow of both setters. The temporary form and a family without the command answer
// "not supported" before anything is locked or sent: reporting success would leave the caller
// believing a LUN protected (or writable) that nothing changed.
UDV_RESULT setWriteProtect(CSCSIFunction& function, uint8_t drive, uint8_t on, uint8_t noLock, uint8_t mediaChange,
                           Setter kind) {
  sdk::LibraryState& s = sdk::state();
  CDeviceSession& session = function.session();
  uint8_t info[page::kPageBytes] = {};
  uint8_t defaultPage[page::kPageBytes] = {};
  DeviceRecord* record = nullptr;
  uint8_t opened = drive;
  if (const int r = OpenDevice(opened, function, info, defaultPage, 1, nullptr, &record)) return r;
  const bool older = s.olderFamily != 0;
  const bool w35 = !older && s.w35Family != 0;
  if (!older && !(w35 && kind == Setter::Lasting)) return UDV_ERR_NOT_SUPPORTED;

  uint32_t count = 0;
  int32_t cdrom = -1, secure = -1, publicLun = -1;
  if (GetLunLayout(&session, info[page::kMode], 0, &count, &cdrom, &secure, &publicLun) != 0) return UDV_ERR_NO_DEVICE;
  if (isCdromLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  uint8_t lun = 0;
  if (const int r = lunOfDrive(session, drive, defaultPage, &lun)) return static_cast<UDV_RESULT>(r);

  const bool lockWanted = noLock == 0 && !s.hidMode;
  HANDLE held = nullptr;
  int result = 0;
  if (lockWanted) {
    const uint8_t letter = lun < DeviceRecord::kMaxLuns ? session.record.lunLetters[lun] : drive;
    try {
      result = LockAndDismountVolume(letter, &held);
    } catch (int raised) {
      result = raised;
    }
    if (result != 0) held = nullptr;
  }
  if (result == 0) {
    if (held) retarget(session, 0, held);
    int command = 0;
    if (kind == Setter::Temporary)
      command = session.commander.SetLunWriteProtectTemporarily(lun, on);
    else if (older)
      command = session.commander.SetLunWriteProtect(lun, on);
    else
      command = session.commander.SetWriteProtectW35(on);
    if (command != 0) {
      result = UDV_ERR_SET_STRING;
    } else if (mediaChange) {
      if (older) session.commander.SignalMediaChange(lun);
      sdk::Pause(kMediaChangePauseMs);
    }
  }
  if (held) {
    UnlockVolume(held);
    // The handle is gone with the lock: later commands go by the letter again.
    retarget(session, drive, nullptr);
  }

  if (w35) {
    uint8_t shown = 0xFF;
    if (session.commander.GetStatusW35(nullptr, nullptr, nullptr, &shown, nullptr, nullptr, nullptr, nullptr) != 0)
      return UDV_ERR_COMMAND_FAILED;
    if (shown == 0 || shown == 1) {
      session.commander.SynchronizeCache();
      if (shown == 0 && session.commander.DetachMediaW35() != 0) return UDV_ERR_MEDIA_DETACH;
      if (shown == 1 && session.commander.AttachMediaW35() != 0) return UDV_ERR_LOGIN_REJECTED;
      session.WaitReady(0, nullptr, 0, kReadyRetries, kReadyDelayMs);
    }
  }
  return static_cast<UDV_RESULT>(sdk::VolumeResult(result));
}

// Steps the readers share: the opening, the layout, the letter whose LUN is read (a CD-ROM
// letter stands for the data LUN behind it) and the session aimed at it.
UDV_RESULT openForReading(CSCSIFunction& function, uint8_t drive, uint8_t* lunOut) {
  CDeviceSession& session = function.session();
  DeviceRecord* record = nullptr;
  uint8_t opened = drive;
  if (const int r = OpenDevice(opened, function, nullptr, nullptr, 1, nullptr, &record)) return r;
  uint32_t count = 0;
  int32_t cdrom = -1, secure = -1, publicLun = -1;
  if (GetLunLayout(&session, session.record.mode, 0, &count, &cdrom, &secure, &publicLun) != 0)
    return UDV_ERR_NO_DEVICE;
  uint8_t target = drive;
  if (isCdromLetter(drive)) {
    const uint32_t mode = session.record.mode;
    if (mode != 21 && mode != 28) return UDV_ERR_NO_DEVICE;
    const int32_t dataLun = secure >= 0 ? secure : publicLun;
    if (dataLun < 0) return UDV_ERR_NO_DEVICE;
    if (session.GetTargetKind() != kTargetHidPath) {
      uint8_t letter = 0;
      uint32_t type = 0;
      const int r =
          ScanVolumesForDevice(session, drive, static_cast<uint8_t>(dataLun), &letter, &type, BuiltInFilters());
      if (r == 1) return UDV_ERR_NOT_READY;
      if (r != 0) return UDV_ERR_INVALID_PARAMETER;
      if (type != DRIVE_REMOVABLE) return UDV_ERR_NO_DEVICE;
      target = letter;
    } else if (static_cast<uint32_t>(dataLun) < DeviceRecord::kMaxLuns) {
      target = session.record.lunLetters[dataLun];
    }
  }
  retarget(session, target, nullptr);
  uint8_t lun = 0;
  if (const int r = lunOfDrive(session, target, nullptr, &lun)) return static_cast<UDV_RESULT>(r);
  if (lunOut) *lunOut = lun;
  return 0;
}

}  // namespace

UDV_RESULT WINAPI UDV_SetWriteProtect(uint8_t drive, uint8_t on, uint8_t noLock, uint8_t mediaChange) {
  return sdk::RunDeviceExport(
      "UDV_SetWriteProtect", drive,
      [&]() -> UDV_RESULT { return on > 1 || noLock > 1 || mediaChange > 1 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) { return setWriteProtect(f, drive, on, noLock, mediaChange, Setter::Lasting); });
}

UDV_RESULT WINAPI UDV_SetWriteProtect_Temporarily(uint8_t drive, uint8_t on, uint8_t noLock, uint8_t mediaChange) {
  return sdk::RunDeviceExport(
      "UDV_SetWriteProtect_Temporarily", drive,
      [&]() -> UDV_RESULT { return on > 1 || noLock > 1 || mediaChange > 1 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) { return setWriteProtect(f, drive, on, noLock, mediaChange, Setter::Temporary); });
}

UDV_RESULT WINAPI UDV_GetWriteProtect(uint8_t drive, uint8_t* writeProtect) {
  return sdk::RunDeviceExport(
      "UDV_GetWriteProtect", drive, [&]() -> UDV_RESULT { return writeProtect ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        if (const UDV_RESULT r = openForReading(f, drive, nullptr)) return r;
        const sdk::LibraryState& s = sdk::state();
        if (s.olderFamily) {
          uint8_t bit = 0;
          const int r = GetWriteProtectFromModeSense(f, &bit, 0);
          *writeProtect = r == 0 ? bit : 0;
          return r == 0 ? UDV_OK : UDV_ERR_COMMAND_FAILED;
        }
        if (s.w35Family) {
          uint8_t refusal = 0;
          if (f.session().commander.GetStatusW35(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &refusal,
                                                 nullptr) != 0)
            return UDV_ERR_COMMAND_FAILED;
          *writeProtect = refusal;
          return UDV_OK;
        }
        // A family without the reader: the caller's byte is not the drive's answer.
        return UDV_ERR_NOT_SUPPORTED;
      });
}

UDV_RESULT WINAPI UDV_Get_LUNSWriteProtect(uint8_t drive, uint8_t* writeProtect, uint32_t lunNumber) {
  return sdk::RunDeviceExport(
      "UDV_Get_LUNSWriteProtect", drive, [&]() -> UDV_RESULT { return writeProtect ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        if (const UDV_RESULT r = openForReading(f, drive, nullptr)) return r;
        // Numbers outside 1 to 4 ask for the whole byte, also those whose low byte would name a LUN.
        const uint8_t lun = lunNumber >= 1 && lunNumber <= 4 ? static_cast<uint8_t>(lunNumber) : 0;
        uint8_t value = 0;
        if (GetLunWriteProtect(f, &value, lun) != 0) {
          *writeProtect = 0xFF;
          return UDV_ERR_COMMAND_FAILED;
        }
        *writeProtect = value;
        return UDV_OK;
      });
}
