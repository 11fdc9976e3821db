// The password exports: set (with a hint and an optional fresh file system on the secure LUN),
// log in and out, change, disable, reset a forgotten password by rebuilding the secure area, read
// the hint and the lock state. A W35 drive is handed to its family's bodies; every other drive
// runs the older family's flows here, with the volume of a LUN locked while the drive presents a
// different medium and released on every way out.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/OlderFlow.h"
#include "api/UdvExports.h"
#include "device/InfoPages.h"
#include "features/FormatStep.h"
#include "features/W35Password.h"
#include "platform/win32.h"

namespace {

using namespace sdk::older;
using sdk::Pause;
using sdk::Raise;

constexpr uint32_t kFailedLoginLimit = 6;
constexpr uint32_t kRetryLimit = 6;
constexpr uint32_t kResetReleaseMs = 500;
constexpr uint32_t kResetWaitDelayMs = 500;

constexpr uint32_t kRdLocksWithoutPassword = 302;
constexpr uint8_t kLocksWithoutPassword = 0x66;

// Controllers that show a LUN they unlocked only after the host signals a media change.
bool needsMediaChangeAfterLogin(uint32_t chip) {
  return chip == 0x9436 || chip == 0x9427 || chip == 0x9523 || chip == 0x9503;
}

// The first bytes of the area that a failed reset overwrites, so that nothing of the old file
// system or data at its start reads back.
constexpr uint32_t kWipeBytes = 128 * 512;

// Zeros over the start of the LUN the session is aimed at, in whole blocks of the LUN's own size:
// plain writes, which any block size takes, where the file-system writers need 512-byte sectors.
void wipeStart(OlderFlow& fl) {
  uint64_t count = 0;
  uint16_t size = 0;
  if (fl.session().ReadCapacities(&count, &size, 0) != 0 || count == 0) Raise(UDV_ERR_COMMAND_FAILED);
  // A 16-bit block size never passes the wipe's 64 KiB, so at least one block is written.
  if (size < 512 || size % 512 != 0) Raise(UDV_ERR_FORMAT);
  const uint32_t blocks = static_cast<uint32_t>(std::min<uint64_t>(count, kWipeBytes / size));
  const std::vector<uint8_t> zeros(size_t(blocks) * size, 0);
  if (fl.cmd().Write10(0, blocks, zeros.data(), static_cast<uint8_t>(size / 512)) != 0) Raise(UDV_ERR_FORMAT);
  if (fl.cmd().SynchronizeCache() != 0) Raise(UDV_ERR_FORMAT);
}

// A password made for one call alone: 16 printable characters from the system's random source,
// kept only in a buffer that is wiped when it goes.
class OneTimePassword {
 public:
  OneTimePassword() : b_(kPasswordBytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    static_assert(sizeof kAlphabet - 1 == 64, "one character per six random bits");
    Scratch raw(kPasswordBytes);
    ok_ = BCryptGenRandom(nullptr, raw.data(), kPasswordBytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
    for (uint32_t i = 0; i < kPasswordBytes; ++i) b_.data()[i] = static_cast<uint8_t>(kAlphabet[raw.data()[i] & 63]);
  }
  bool ok() const { return ok_; }
  const uint8_t* data() { return b_.data(); }

 private:
  Scratch b_;
  bool ok_ = false;
};

// Locks the area behind a password nobody knows, made for this call and forgotten when it ends:
// from no password in effect, or from the temporary one (`fromTemporary`). True only when the drive
// then reports the area locked with no wrong password seen.
bool sealed(OlderFlow& fl, bool fromTemporary) {
  OneTimePassword p;
  if (!p.ok()) return false;
  return guarded([&] {
           const uint8_t* old = fromTemporary ? kTemporaryPassword : nullptr;
           const uint32_t oldLength = fromTemporary ? sizeof kTemporaryPassword : 0;
           if (fl.cmd().SetPasswordBlock(old, oldLength, p.data(), kPasswordBytes, nullptr, 0, 0) != 0)
             Raise(UDV_ERR_SET_PASSWORD);
           Pause(kSettleMs);
           Status st = fl.pollStatus();
           if (st.check == kCheckWrong || noPasswordInEffect(st.state)) Raise(UDV_ERR_SET_PASSWORD);
           if (st.state == kUnlocked) {
             if (fl.cmd().Login(p.data(), kPasswordBytes, 0) != 0) Raise(UDV_ERR_SET_PASSWORD);
             st = fl.pollStatus();
           }
           if (st.state != kLocked || st.check == kCheckWrong) Raise(UDV_ERR_SET_PASSWORD);
         }) == 0;
}

}  // namespace

UDV_RESULT WINAPI UDV_SetPassword_Hint(uint8_t drive, const uint8_t* password, uint32_t passwordLength,
                                       const uint8_t* hint, uint32_t hintLength, uint8_t formatSecure,
                                       const char* label, uint32_t fileSystem) {
  return sdk::RunDeviceExport(
      "UDV_SetPassword_Hint", drive,
      [&]() -> UDV_RESULT {
        return !sdk::PasswordArgumentOk(password, passwordLength) || formatSecure > 1 || fileSystem > kFormatExFat ||
                       !label || !sdk::HintArgumentOk(hint, hintLength)
                   ? UDV_ERR_INVALID_PARAMETER
                   : 0;
      },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(true)) return r;
        if (fl.w35())
          return W35_SetPassword(drive, password, passwordLength, hint, hintLength, formatSecure, label, fileSystem);
        fl.chipRule();
        const int32_t secure = fl.secureLun();
        if (secure < 0) return UDV_ERR_NO_DEVICE;
        if (!noPasswordInEffect(fl.readStatus().state)) return UDV_ERR_LOCKED;
        fl.retargetLun(secure);
        if (formatSecure) {
          uint8_t wp = 0;
          if (GetWriteProtectFromModeSense(f, &wp, 0) != 0) return UDV_ERR_COMMAND_FAILED;
          if (wp) return UDV_ERR_PASSWORD_SET;
        }
        // A secure LUN the file system cannot go on is refused before the password is set.
        if (const int r = ReadFormatSectors(fl.session(), nullptr))
          if (r != static_cast<int>(UDV_ERR_FORMAT) || (formatSecure && fileSystem != kFormatZeros)) return r;

        int result = 0;
        if (!formatSecure) {
          if (fl.cmd().SetPasswordBlock(nullptr, 0, password, passwordLength, hint, hintLength, 0) != 0)
            return UDV_ERR_SET_PASSWORD;
          Pause(kSettleMs);
          const Status st = fl.pollStatus();
          if (st.check == kCheckWrong) return UDV_ERR_SET_PASSWORD;
          if (st.check == kCheckLockedOut) return UDV_ERR_LOCKED_OUT;
        } else {
          bool passwordSent = false;
          result = guarded([&] {
            if (const int l = fl.lock(secure)) Raise(l);
            uint8_t state = 0, check = 0;
            if (fl.cmd().GetPasswordStatusA5(&state, &check, 0, 0) != 0 || !noPasswordInEffect(state))
              Raise(UDV_ERR_FORMAT);
            if (check == kCheckLockedOut) Raise(UDV_ERR_LOCKED_OUT);
            passwordSent = true;
            if (fl.cmd().SetPasswordBlock(nullptr, 0, password, passwordLength, hint, hintLength, 0) != 0)
              Raise(UDV_ERR_SET_PASSWORD);
            Pause(kSettleMs);
            const Status st = fl.pollStatus();
            if (st.check == kCheckWrong) Raise(UDV_ERR_SET_PASSWORD);
            if (st.check == kCheckLockedOut) Raise(UDV_ERR_LOCKED_OUT);
            fl.waitReadyOrPause();
            const uint64_t sectors = fl.capacity();
            Scratch labelBuffer(kLabelBytes);
            labelBuffer.fillText(label);
            if (fileSystem != kFormatZeros) formatLun(fl, fileSystem, sectors, secure, labelBuffer);
            fl.cmd().SignalMediaChange(u8(secure));
            Pause(kMediaChangeMs);
          });
          // A password without the fresh file system asked with it is taken back: the caller
          // hears of a failure and must not find the drive locked by it.
          if (result != 0 && passwordSent) {
            guarded([&] {
              const Status st = fl.pollStatus();
              if (noPasswordInEffect(st.state)) return;
              if (fl.cmd().SetPasswordBlock(password, passwordLength, nullptr, 0, nullptr, 0, 0) != 0) return;
              Pause(kSettleMs);
              fl.pollStatus();
            });
          }
          fl.release(kReleaseMs);
        }
        Pause(kMediaChangeMs);
        fl.retargetLun(secure);
        fl.waitReady(result != 0);
        return sdk::VolumeResult(result);
      });
}

UDV_RESULT WINAPI UDV_SetPassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength, uint8_t formatSecure,
                                  const char* label, uint32_t fileSystem) {
  return UDV_SetPassword_Hint(drive, password, passwordLength, nullptr, 0, formatSecure, label, fileSystem);
}

UDV_RESULT WINAPI UDV_Login(uint8_t drive, const uint8_t* password, uint32_t passwordLength) {
  return sdk::RunDeviceExport(
      "UDV_Login", drive,
      [&]() -> UDV_RESULT { return sdk::PasswordArgumentOk(password, passwordLength) ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(true)) return r;
        if (fl.w35()) return W35_Login(drive, password, passwordLength);
        uint8_t used = drive;
        if (fl.secureLun() >= 0) {
          used = fl.letterOf(fl.secureLun());
          fl.retarget(used);
        }
        std::printf("tokenDriveIdentifier  %c\n", used);
        std::fflush(stdout);
        if (fl.failedLogins() >= kFailedLoginLimit) return UDV_ERR_RETRY_LIMIT;
        fl.chipRule();
        if (fl.secureLun() < 0) return UDV_ERR_NO_DEVICE;
        const Status before = fl.readStatus();
        if (noPasswordInEffect(before.state)) return UDV_ERR_NO_PASSWORD;
        if (before.state == kUnlocked) return UDV_ERR_ALREADY_LOGGED_IN;
        Scratch buffer(2 * kPasswordBytes);
        buffer.fill(password, passwordLength);

        const int result = guarded([&] {
          // Only commands that write no sectors go to the volume, so its lock's result is not needed.
          if (fl.mode() == kSharedLunMode) fl.lock(fl.publicLun());
          if (fl.cmd().Login(buffer.data(), passwordLength, 0) != 0) Raise(UDV_ERR_LOGIN_REJECTED);
          const Status st = fl.pollStatus();
          if (st.check == kCheckWrong) fl.wrongPassword();
          if (st.state == kLocked || st.check == kCheckLockedOut) Raise(UDV_ERR_LOGIN_REJECTED);
          if (needsMediaChangeAfterLogin(fl.chip())) fl.cmd().SignalMediaChange(u8(fl.secureLun()));
        });
        fl.release(kReleaseMs);
        fl.retarget(used);
        fl.waitReadyEx();
        return result;
      });
}

UDV_RESULT WINAPI UDV_Support_Logout_NonPW(uint8_t drive, uint8_t* supported) {
  return sdk::RunDeviceExport(
      "UDV_Support_Logout_NonPW", drive, [&]() -> UDV_RESULT { return supported ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        uint8_t opened = drive;
        DeviceRecord* record = nullptr;
        if (const int r = OpenDevice(opened, f, nullptr, nullptr, 0, nullptr, &record)) return r;
        uint8_t rd[page::kPageBytes] = {};
        if (f.session().commander.ReadInfoPage("RD", rd) != 0) return UDV_ERR_COMMAND_FAILED;
        std::memcpy(record->rdPage, rd, sizeof rd);
        *supported = rd[kRdLocksWithoutPassword] == kLocksWithoutPassword ? 1 : 0;
        return UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_Logout(uint8_t drive, const uint8_t* password, uint32_t passwordLength, uint8_t logoutOption) {
  return sdk::RunDeviceExport(
      "UDV_Logout", drive, [&]() -> UDV_RESULT { return logoutOption > 1 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(true)) return r;
        if (fl.w35()) return W35_Logout(drive, password, passwordLength, logoutOption);
        if (fl.failedLogins() >= kFailedLoginLimit) return UDV_ERR_RETRY_LIMIT;
        fl.chipRule();
        if (fl.secureLun() < 0) return UDV_ERR_NO_DEVICE;
        uint8_t rd[page::kPageBytes] = {};
        if (fl.cmd().ReadInfoPage("RD", rd) != 0) return UDV_ERR_COMMAND_FAILED;
        std::memcpy(fl.record().rdPage, rd, sizeof rd);
        // A drive that locks without a password is sent none.
        const bool withoutPassword = rd[kRdLocksWithoutPassword] == kLocksWithoutPassword;
        const uint32_t length = withoutPassword ? 0 : passwordLength;
        const bool unchecked = withoutPassword || fl.mode() == kSharedLunMode;
        if (!withoutPassword) {
          if (fl.mode() == kSharedLunMode) {
            if (length > kPasswordBytes || (!password && length != 0)) return UDV_ERR_INVALID_PARAMETER;
          } else if (!sdk::PasswordArgumentOk(password, length)) {
            return UDV_ERR_INVALID_PARAMETER;
          }
        }
        const Status before = fl.readStatus();
        if (noPasswordInEffect(before.state)) return UDV_ERR_NO_PASSWORD;
        if (before.state == kLocked) return UDV_ERR_NOT_LOGGED_IN;
        Scratch buffer(kPasswordBytes);
        buffer.fill(password, length);

        const int result = guarded([&] {
          if (logoutOption == 0 && fl.olderFamily()) fl.lock(fl.secureLun());
          if (fl.cmd().Login(buffer.data(), length, 0) != 0) Raise(UDV_ERR_MEDIA_DETACH);
          if (unchecked) return;
          const Status st = fl.pollStatus();
          if (st.check == kCheckWrong) fl.wrongPassword();
          if (st.state == kUnlocked || st.check == kCheckLockedOut) Raise(UDV_ERR_LOGIN_REJECTED);
        });
        fl.release(kReleaseMs);
        fl.retarget(drive);
        fl.waitReadyEx();
        return result;
      });
}

UDV_RESULT WINAPI UDV_ChangePassword_Hint(uint8_t drive, const uint8_t* oldPassword, uint32_t oldLength,
                                          const uint8_t* newPassword, uint32_t newLength, const uint8_t* hint,
                                          uint32_t hintLength) {
  return sdk::RunDeviceExport(
      "UDV_ChangePassword_Hint", drive,
      [&]() -> UDV_RESULT {
        return sdk::HintArgumentOk(hint, hintLength) && sdk::PasswordArgumentOk(oldPassword, oldLength) &&
                       sdk::PasswordArgumentOk(newPassword, newLength)
                   ? 0
                   : UDV_ERR_INVALID_PARAMETER;
      },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(true)) return r;
        if (fl.w35())
          return W35_ChangePassword(drive, oldPassword, oldLength, newPassword, newLength, hint, hintLength);
        if (fl.failedLogins() >= kFailedLoginLimit) return UDV_ERR_RETRY_LIMIT;
        fl.chipRule();
        if (fl.secureLun() < 0) return UDV_ERR_NO_DEVICE;
        if (noPasswordInEffect(fl.readStatus().state)) return UDV_ERR_NO_PASSWORD;
        Scratch hintBuffer(kHintBytes);
        hintBuffer.fill(hint, hintLength);
        const int result = guarded([&] {
          if (fl.cmd().SetPasswordBlock(oldPassword, oldLength, newPassword, newLength, hintBuffer.data(), kHintBytes,
                                        0) != 0)
            Raise(UDV_ERR_PASSWORD_COMMAND);
          Pause(kSettleMs);
          const Status st = fl.pollStatus();
          if (st.check == kCheckWrong) fl.wrongPassword();
          if (st.check == kCheckLockedOut) Raise(UDV_ERR_LOCKED_OUT);
        });
        fl.waitReady();
        return result;
      });
}

UDV_RESULT WINAPI UDV_ChangePassword(uint8_t drive, const uint8_t* oldPassword, uint32_t oldLength,
                                     const uint8_t* newPassword, uint32_t newLength) {
  return UDV_ChangePassword_Hint(drive, oldPassword, oldLength, newPassword, newLength, nullptr, 0);
}

UDV_RESULT WINAPI UDV_DisablePassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength) {
  return sdk::RunDeviceExport(
      "UDV_DisablePassword", drive,
      [&]() -> UDV_RESULT { return sdk::PasswordArgumentOk(password, passwordLength) ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(false)) return r;
        // A family with neither command set would keep its password while the caller heard of
        // success.
        if (!fl.olderFamily() && !fl.w35()) return UDV_ERR_NOT_SUPPORTED;
        if (const int r = fl.layout()) return r;
        if (fl.w35()) return W35_DisablePassword(drive, password, passwordLength);
        if (fl.failedLogins() >= kFailedLoginLimit) return UDV_ERR_RETRY_LIMIT;
        fl.chipRule();
        if (fl.secureLun() < 0) return UDV_ERR_NO_DEVICE;
        if (noPasswordInEffect(fl.readStatus().state)) return UDV_ERR_NO_PASSWORD;
        const int result = guarded([&] {
          if (fl.cmd().SetPasswordBlock(password, passwordLength, nullptr, 0, nullptr, 0, 0) != 0)
            Raise(UDV_ERR_PASSWORD_COMMAND);
          Pause(kSettleMs);
          const Status st = fl.pollStatus();
          if (st.check == kCheckWrong) fl.wrongPassword();
          if (st.check == kCheckLockedOut) Raise(UDV_ERR_LOCKED_OUT);
        });
        if (result == 0) fl.waitReady();
        return result;
      });
}

UDV_RESULT WINAPI UDV_ResetPassword(uint8_t drive, const char* label, uint32_t fileSystem) {
  return sdk::RunDeviceExport(
      "UDV_ResetPassword", drive,
      [&]() -> UDV_RESULT { return fileSystem > kFormatExFat || !label ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(true)) return r;
        if (fl.w35()) return W35_ResetPassword(drive, label, fileSystem);
        fl.chipRule();
        Scratch labelBuffer(kLabelBytes);
        labelBuffer.fillText(label);
        // Without a secure LUN the public LUN is rebuilt, and its volume is the one locked.
        const int32_t target = fl.secureLun() >= 0 ? fl.secureLun() : fl.publicLun();
        if (target < 0) return UDV_ERR_NO_DEVICE;
        const Status before = fl.readStatus();
        if (noPasswordInEffect(before.state)) return UDV_ERR_NO_PASSWORD;
        // The commander moves no sectors over a HID path, and every reset writes the area: its
        // first write would be refused after the drive dropped the password.
        if (sdk::state().hidMode) return UDV_ERR_FORMAT;
        fl.retargetLun(target);
        uint8_t wp = 0;
        if (GetWriteProtectFromModeSense(f, &wp, 0) != 0) return UDV_ERR_COMMAND_FAILED;
        if (wp) return UDV_ERR_PASSWORD_SET;

        // A reset answers 0 only with the area rebuilt and no password left. A refusal known
        // before the password is cleared leaves the owner's password and the area as they were;
        // a failure after it leaves the area's start wiped with no password (81), or the area
        // locked behind a password nobody knows (49). An unlocked area is wiped with FAT before
        // anything else, whatever the caller asked; a locked one is rebuilt under the temporary
        // password (zeroed at its start where no file system was asked).
        const bool unlocked = before.state == kUnlocked;
        const bool rebuild = !unlocked || fileSystem != kFormatZeros;
        // What the LUN shows now is judged before the password is touched. An unlocked LUN that
        // cannot be measured cannot be wiped; a locked one may not answer until the temporary
        // password shows it, and is judged again then.
        uint64_t shown = 0;
        const int measured = ReadFormatSectors(fl.session(), &shown);
        if (measured == static_cast<int>(UDV_ERR_FORMAT)) return UDV_ERR_FORMAT;
        if (measured != 0 && unlocked) return static_cast<UDV_RESULT>(measured);
        if (measured == 0) {
          if (unlocked && FormatFits(kFormatFat, shown) != 0) return UDV_ERR_FORMAT;
          if (rebuild && FormatFits(fileSystem, shown) != 0) return UDV_ERR_FORMAT;
        }

        // A phase writes only on a volume it holds: a lock that failed is its failure.
        const auto lockTarget = [&](bool evenInHidMode) {
          if (const int l = fl.lock(target, evenInHidMode)) Raise(l);
        };

        if (unlocked) {
          const int wiped = guarded([&] {
            lockTarget(true);
            fl.waitReadyOrPause();
            const uint64_t sectors = fl.capacity();
            formatLun(fl, kFormatFat, sectors, target, labelBuffer);
          });
          fl.release(kResetReleaseMs);
          fl.retargetLun(target);
          // The password stays until the area is wiped.
          if (wiped != 0) return sdk::VolumeResult(wiped);
        }

        // The request that reports the state clears the password. From the moment it goes out the
        // area may be open to anyone: every way out after it that did not rebuild the area puts
        // what it holds out of reach, and says how.
        bool temporarySent = false;
        const auto outOfReach = [&](int failure) -> int {
          fl.release(kResetReleaseMs);
          fl.retargetLun(target);
          Status st;
          if (guarded([&] { st = fl.pollStatus(); }) != 0) return failure;
          if (!noPasswordInEffect(st.state)) {
            // The owner's password is still in force: nothing was opened.
            if (!temporarySent) return failure;
            // Ours is: it goes, so that the area's start can be written.
            if (removeTemporaryPassword(fl, failure) != 0) return sealed(fl, true) ? UDV_ERR_LOCKED : failure;
          }
          const int wiped = guarded([&] {
            lockTarget(false);
            fl.waitReadyOrPause();
            wipeStart(fl);
          });
          fl.release(kResetReleaseMs);
          fl.retargetLun(target);
          if (wiped == 0) return UDV_ERR_FORMAT;
          return sealed(fl, false) ? UDV_ERR_LOCKED : failure;
        };

        // A drive that refuses the request for too many wrong passwords says so, whatever state it
        // still reports.
        uint8_t state = 0, check = 0;
        int cleared = 0;
        if (fl.cmd().GetPasswordStatusA5(&state, &check, 0, 0) != 0)
          cleared = UDV_ERR_SET_PASSWORD;
        else if (check == kCheckLockedOut)
          cleared = UDV_ERR_LOCKED_OUT;
        else if (fl.mode() != kSharedLunMode && !noPasswordInEffect(state))
          cleared = UDV_ERR_SET_PASSWORD;
        if (cleared != 0) return sdk::VolumeResult(outOfReach(cleared));
        if (!rebuild) return UDV_OK;

        // The rebuild works under the temporary password, which goes only once the rebuild is
        // written.
        int result = guarded([&] {
          lockTarget(false);
          fl.waitReadyOrPause();
          temporarySent = true;
          if (fl.cmd().SetPasswordBlock(nullptr, 0, kTemporaryPassword, sizeof kTemporaryPassword, nullptr, 0, 0) != 0)
            Raise(UDV_ERR_SET_PASSWORD);
          Pause(kSettleMs);
          if (fl.pollStatus().state != kUnlocked) Raise(UDV_ERR_SET_PASSWORD);
          fl.waitReadyOrPause();
          // Shown now under the temporary password: measured before anything is written.
          uint64_t sectors = 0;
          if (const int r = ReadFormatFit(fl.session(), fileSystem, &sectors)) Raise(r);
          fl.release(kResetReleaseMs);
          lockTarget(false);
          formatLun(fl, fileSystem, sectors, target, labelBuffer);
          fl.cmd().SignalMediaChange(u8(target));
          Pause(kMediaChangeMs);
        });
        fl.release(kResetReleaseMs);
        fl.retargetLun(target);
        fl.waitReady(result != 0, kResetWaitDelayMs);
        if (result != 0) return sdk::VolumeResult(outOfReach(result));
        // Rebuilt: the old data is gone, and the temporary password goes too.
        return removeTemporaryPassword(fl, UDV_ERR_SET_PASSWORD);
      });
}

UDV_RESULT WINAPI UDV_GetPassword_Hint(uint8_t drive, uint8_t* hint, uint32_t hintLength) {
  sdk::LibraryState& s = sdk::state();
  if (!s.initialised) return UDV_ERR_NOT_INITIALISED;
  if (hintLength < 1 || hintLength > kHintBytes || IsBufferReadable(hint, hintLength) != 0)
    return UDV_ERR_INVALID_PARAMETER;
  return sdk::Guarded("UDV_GetPassword_Hint", [&]() -> UDV_RESULT {
    CSCSIFunction f;
    f.session().passThroughAllowed = s.hidMode ? 0 : 1;
    uint8_t opened = drive;
    if (const int r = OpenDevice(opened, f, nullptr, nullptr, 0, nullptr, nullptr)) return r;
    return static_cast<UDV_RESULT>(GetPasswordHint(f, hint, hintLength));
  });
}

UDV_RESULT WINAPI UDV_GetStatus(uint8_t drive, uint8_t* lockState, uint32_t* failedLogins, uint32_t* retryLimit) {
  return sdk::RunDeviceExport(
      "UDV_GetStatus", drive,
      [&]() -> UDV_RESULT { return lockState && failedLogins && retryLimit ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(false)) return r;
        if (fl.olderFamily()) {
          const Status st = fl.readStatus();
          *lockState = st.state == kUnlocked ? 1 : st.state == kNoneInEffect ? 2 : 0;
          *failedLogins = fl.failedLogins();
        } else if (fl.w35()) {
          uint8_t set = 0, failed = 0, shown = 0;
          if (fl.cmd().GetStatusW35(&set, nullptr, &failed, &shown, nullptr, nullptr, nullptr, nullptr) != 0)
            return UDV_ERR_COMMAND_FAILED;
          uint8_t value = 0;
          if (set == 0)
            value = shown == 1 ? 2 : 0;
          else if (set == 1 && (shown == 0 || shown == 1))
            value = shown;
          else
            return UDV_ERR_COMMAND_FAILED;  // a state the drive does not define
          *lockState = value;
          *failedLogins = failed;
        } else {
          // No lock state to read on this family: the caller's own byte is not the drive's.
          *retryLimit = kRetryLimit;
          return UDV_ERR_NOT_SUPPORTED;
        }
        *retryLimit = kRetryLimit;
        return UDV_OK;
      });
}
