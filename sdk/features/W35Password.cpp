#include "features/W35Password.h"

#include "features/W35Flow.h"

#include <cstring>
#include <functional>
#include <vector>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/LibraryState.h"
#include "api/UdvResult.h"
#include "device/InfoPages.h"
#include "features/FormatStep.h"
#include "features/HidMode.h"
#include "features/ScsiFunction.h"
#include "platform/win32.h"

namespace {

using namespace w35;
using sdk::Pause;

// A LUN the file system cannot go on is refused before the password changes: 81, else 0. One
// still hidden behind its password may not answer yet; the format reads it again.
int formatRefused(Flow& fl) {
  return ReadFormatSectors(fl.session(), nullptr) == static_cast<int>(UDV_ERR_FORMAT) ? UDV_ERR_FORMAT : 0;
}

int LoginBody(Opener opener, uint8_t drive, const uint8_t* password, uint32_t passwordLength) {
  return runFlow([&]() -> int {
    if (!driveOk(drive) || !sdk::PasswordArgumentOk(password, passwordLength)) return UDV_ERR_INVALID_PARAMETER;
    Flow fl(drive, opener);
    if (const int r = fl.open(true, false)) return r;
    Status st;
    if (fl.readStatus(st) != 0 || fl.pollStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    if (st.passwordSet() == 0) return UDV_ERR_NO_PASSWORD;
    if (st.passwordSet() == 1 && st.unlocked() == 1) return UDV_ERR_ALREADY_LOGGED_IN;
    if (fl.cmd().LoginW35(password, passwordLength, 0) != 0) return UDV_ERR_WRONG_PASSWORD;
    if (fl.pollStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    if (st.lastCheck() == kLastCheckWrong) return UDV_ERR_WRONG_PASSWORD;
    if (st.lastCheck() == kLastCheckLockedOut) return UDV_ERR_RETRY_LIMIT;
    if (st.passwordSet() == 1 && st.lastCheck() == kLastCheckAccepted) {
      const Presented p = fl.represent(true, true, true);
      if (p.sync != 0) return UDV_ERR_SET_PASSWORD;
      if (p.command != 0) return UDV_ERR_LOGIN_REJECTED;
      Pause(kLoginSettleMs);
    }
    fl.retarget(drive);
    fl.waitReadyEx();
    return 0;
  });
}

int LogoutBody(Opener opener, uint8_t drive, const uint8_t* password, uint32_t passwordLength, uint8_t logoutOption) {
  return runFlow([&]() -> int {
    if (!driveOk(drive) || logoutOption > 1) return UDV_ERR_INVALID_PARAMETER;
    Flow fl(drive, opener);
    if (const int r = fl.open(true, false)) return r;
    uint8_t rd[page::kPageBytes] = {};
    if (fl.cmd().ReadInfoPage("RD", rd) != 0) return UDV_ERR_COMMAND_FAILED;
    std::memcpy(fl.record().rdPage, rd, sizeof rd);
    // The password only proves the caller's right to lock; the drive never sees it.
    const bool needsPassword =
        fl.record().mode != kSharedLunMode && rd[kRdLocksWithoutPassword] != kLocksWithoutPassword;
    if (needsPassword && !sdk::PasswordArgumentOk(password, passwordLength)) return UDV_ERR_INVALID_PARAMETER;
    Status st;
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    if (st.passwordSet() == 0) return UDV_ERR_NO_PASSWORD;
    if (st.unlocked() == 0) return UDV_ERR_NOT_LOGGED_IN;
    if (st.failedLogins() == kFailedLoginLimit) return UDV_ERR_RETRY_LIMIT;
    // What the caller wrote to the secure LUN reaches the medium only with a SYNCHRONIZE CACHE
    // the drive takes: a refused one leaves the LUN shown, not hidden over writes it may lose.
    int result = 0;
    const Presented p = fl.represent(false, true, true);
    if (p.sync != 0 || p.command != 0) result = UDV_ERR_COMMAND_FAILED;
    fl.retarget(drive);
    fl.waitReadyEx();
    return result;
  });
}

int SetPasswordBody(Opener opener, uint8_t drive, const uint8_t* password, uint32_t passwordLength, const uint8_t* hint,
                    uint32_t hintLength, uint8_t formatSecure, const char* label, uint32_t fileSystem) {
  const int r = runFlow([&]() -> int {
    if (!driveOk(drive) || !sdk::PasswordArgumentOk(password, passwordLength) || formatSecure > 1 ||
        fileSystem > kFormatExFat || !sdk::HintArgumentOk(hint, hintLength) || !labelOk(label))
      return UDV_ERR_INVALID_PARAMETER;
    Flow fl(drive, opener);
    if (const int o = fl.open(true, false)) return o;
    const int32_t secure = fl.secureLun();
    Status st;
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    if (st.passwordSet() == 1) return UDV_ERR_LOCKED;
    fl.retargetLun(secure);
    if (formatSecure) {
      if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
      if (st.refusal() != 0) return UDV_ERR_PASSWORD_SET;
      if (const int r = formatRefused(fl)) return r;
    }

    // A password the call set without reaching what it promised is taken back: the caller hears
    // of a failure and must not find the drive locked by it. The drive takes the disable from a
    // session that logged in with the password.
    const auto takeBack = [&] {
      Status now;
      if (fl.pollStatus(now) != 0 || now.passwordSet() != 1) return;
      if (fl.cmd().LoginW35(password, passwordLength, 0) != 0) return;
      if (fl.pollStatus(now) != 0 || now.lastCheck() != kLastCheckAccepted) return;
      fl.cmd().DisablePasswordW35();
    };

    int result = 0;
    if (!formatSecure) {
      if (fl.cmd().SetPasswordW35(password, passwordLength, hint, hintLength) != 0) {
        takeBack();
        return UDV_ERR_PASSWORD_COMMAND;
      }
      const int shown = [&]() -> int {
        if (fl.cmd().LoginW35(password, passwordLength, 0) != 0) return UDV_ERR_LOGIN_REJECTED;
        if (fl.pollStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
        if (st.lastCheck() == kLastCheckWrong || st.lastCheck() == kLastCheckLockedOut) return UDV_ERR_LOGIN_REJECTED;
        int polled = 0;
        fl.represent(true, true, false, [&] {
          Pause(kSettleMs);
          polled = fl.pollStatus(st);
        });
        return polled;
      }();
      if (shown != 0) {
        takeBack();
        return shown;
      }
    } else {
      // The steps up to the format; a failure here still runs the closing steps.
      const auto guarded = [&]() -> int {
        if (fl.cmd().SetPasswordW35(password, passwordLength, hint, hintLength) != 0)
          sdk::Raise(UDV_ERR_PASSWORD_COMMAND);
        if (const int p = fl.pollStatus(st)) return p;
        if (st.passwordSet() == 0) return UDV_ERR_NO_PASSWORD;
        if (st.failedLogins() >= kFailedLoginLimit) return UDV_ERR_RETRY_LIMIT;
        if (fl.cmd().LoginW35(password, passwordLength, 0) != 0) sdk::Raise(UDV_ERR_LOGIN_REJECTED);
        if (const int p = fl.pollStatus(st, true)) return p;
        if (st.lastCheck() == kLastCheckWrong || st.lastCheck() == kLastCheckLockedOut)
          sdk::Raise(UDV_ERR_LOGIN_REJECTED);

        uint64_t sectors = 0;
        const auto readSize = [&]() -> int {
          uint64_t count = 0;
          uint16_t size = 0;
          if (fl.session().ReadCapacities(&count, &size, 0) != 0) return UDV_ERR_COMMAND_FAILED;
          sectors = count * size / 512;
          return 0;
        };
        if (hidMode()) {
          // No attempts to show the LUN here: its size is read once on the HID path.
          if (const int c = readSize()) return c;
        } else {
          int lockResult = 0;
          bool tried = false;
          for (uint32_t attempt = 0; attempt < kShowAttempts && !fl.holdsVolume(); ++attempt) {
            fl.represent(true, true, false, [&] { fl.waitReady(false); });
            Status shown;
            shown.b[0] = shown.b[3] = 0xFF;
            fl.readStatus(shown);
            if (shown.unlocked() != 1) continue;
            if (shown.passwordSet() == 0) return UDV_ERR_SET_PASSWORD;
            fl.retargetLun(secure);
            if (const int c = readSize()) return c;
            tried = true;
            lockResult = fl.lock(fl.letterOf(secure));
          }
          if (!fl.holdsVolume()) return tried ? lockResult : static_cast<int>(UDV_ERR_LOGIN_REJECTED);
        }
        std::vector<char> labelBuffer;
        copyLabel(labelBuffer, label);
        if (const int f = FormatLunStep(fl.session(), fileSystem, sectors, static_cast<uint32_t>(secure),
                                        labelBuffer.data(), label ? label : "", kExFatUnit))
          return f;
        Pause(kFormatSettleMs);
        return 0;
      };
      try {
        result = guarded();
      } catch (int raised) {
        // A raised failure ends the flow without its closing steps, the password taken back.
        takeBack();
        throw;
      }
      if (result != 0) takeBack();
      if (!hidMode()) fl.release(kUnlockSettleMs);
    }

    Pause(kFormatSettleMs);
    fl.retargetLun(secure);
    fl.waitReady(result != 0);
    Status closing;
    closing.b[3] = 0xFF;
    fl.readStatus(closing);
    // The format written is on the medium only once the drive's cache went to it: a refused
    // SYNCHRONIZE CACHE after it fails the set.
    const bool formatWritten = formatSecure && result == 0;
    if (closing.unlocked() == 0) {
      const Presented p = fl.represent(false, true, false);
      if (p.command != 0) {
        if (result == 0) takeBack();
        return UDV_ERR_MEDIA_DETACH;
      }
      if (formatWritten && p.sync != 0) result = UDV_ERR_FORMAT;
    } else if (closing.unlocked() == 1) {
      const Presented p = fl.represent(true, true, false);
      if (p.command != 0) {
        if (result == 0) takeBack();
        return UDV_ERR_LOGIN_REJECTED;
      }
      if (formatWritten && p.sync != 0) result = UDV_ERR_FORMAT;
    } else if (formatWritten && fl.cmd().SynchronizeCache() != 0) {
      result = UDV_ERR_FORMAT;
    }
    if (formatWritten && result != 0) takeBack();
    Sleep(kClosingSleepMs);
    fl.waitReadyEx();
    return result;
  });
  return sdk::VolumeResult(r);
}

int ChangePasswordBody(Opener opener, uint8_t drive, const uint8_t* oldPassword, uint32_t oldLength,
                       const uint8_t* newPassword, uint32_t newLength, const uint8_t* hint, uint32_t hintLength) {
  return runFlow([&]() -> int {
    if (!driveOk(drive) || !sdk::HintArgumentOk(hint, hintLength) || !sdk::PasswordArgumentOk(oldPassword, oldLength) ||
        !sdk::PasswordArgumentOk(newPassword, newLength))
      return UDV_ERR_INVALID_PARAMETER;
    Flow fl(drive, opener);
    if (const int r = fl.open(true, true)) return r;
    Status st;
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    if (st.passwordSet() == 0) return UDV_ERR_NO_PASSWORD;
    if (st.failedLogins() >= kFailedLoginLimit) return UDV_ERR_RETRY_LIMIT;
    if (fl.cmd().LoginW35(oldPassword, oldLength, 0) != 0) return UDV_ERR_LOGIN_REJECTED;
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    if (st.lastCheck() == kLastCheckWrong || st.lastCheck() == kLastCheckLockedOut) return UDV_ERR_WRONG_PASSWORD;
    // Only an accepted old password may be replaced; any other answer leaves the password as it
    // was, which the caller must hear.
    int result = UDV_ERR_PASSWORD_COMMAND;
    if (st.lastCheck() == kLastCheckAccepted) {
      if (fl.cmd().SetPasswordW35(newPassword, newLength, hint, hintLength) != 0) return UDV_ERR_PASSWORD_COMMAND;
      Pause(kSettleMs);
      result = 0;
    }
    fl.waitReady(false);
    return result;
  });
}

int DisablePasswordBody(Opener opener, uint8_t drive, const uint8_t* password, uint32_t passwordLength) {
  return runFlow([&]() -> int {
    if (!driveOk(drive) || !sdk::PasswordArgumentOk(password, passwordLength)) return UDV_ERR_INVALID_PARAMETER;
    Flow fl(drive, opener);
    if (const int r = fl.open(true, false)) return r;
    Status st;
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    if (st.passwordSet() == 0) return UDV_ERR_NO_PASSWORD;
    if (fl.defaultPage()[kDefaultFailedLogins] >= kFailedLoginLimit) return UDV_ERR_RETRY_LIMIT;
    if (fl.cmd().LoginW35(password, passwordLength, 0) != 0) return UDV_ERR_LOGIN_REJECTED;
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    // An answer the drive does not define leaves the password set: not a success.
    int result = UDV_ERR_PASSWORD_COMMAND;
    if (st.lastCheck() == kLastCheckAccepted) {
      if (fl.cmd().DisablePasswordW35() != 0) return UDV_ERR_WRONG_PASSWORD;
      result = 0;
    } else if (st.lastCheck() == kLastCheckWrong) {
      return UDV_ERR_WRONG_PASSWORD;
    } else if (st.lastCheck() == kLastCheckLockedOut) {
      return UDV_ERR_RETRY_LIMIT;
    }
    Pause(kSettleMs);
    fl.waitReady(false);
    return result;
  });
}

int ResetPasswordBody(Opener opener, uint8_t drive, const char* label, uint32_t fileSystem) {
  const int r = runFlow([&]() -> int {
    if (!driveOk(drive) || fileSystem > kFormatExFat || !labelOk(label)) return UDV_ERR_INVALID_PARAMETER;
    Flow fl(drive, opener);
    if (const int o = fl.open(false, true)) return o;
    std::vector<char> labelBuffer;
    copyLabel(labelBuffer, label);
    const int32_t target = fl.secureLun() >= 0 ? fl.secureLun() : fl.publicLun();
    if (target < 0) return UDV_ERR_NO_DEVICE;
    // The volume the drive keeps showing while the secure LUN is hidden. Between 06 07 08 and
    // 06 07 08 01 the drive takes the writes through this LUN into the secure area, so its lock
    // keeps the file system off a volume whose sectors are not its own for that time.
    const int32_t lockLun = fl.publicLun() >= 0 ? fl.publicLun() : target;
    Status st;
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    fl.retargetLun(target);
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    if (st.refusal() != 0) return UDV_ERR_PASSWORD_SET;
    if (const int r = formatRefused(fl)) return r;
    // The commander moves no sectors over a HID path: the rebuild's first write would be refused
    // after the drive dropped the password, the area left as it was without one.
    if (hidMode()) return UDV_ERR_FORMAT;
    // The rebuilt file system spans the area the RD total leaves beside the public one: a total
    // the LUNs the drive presents cannot hold is refused here, before the drive hears anything
    // that changes it, as the device information refuses it.
    uint64_t total = 0;
    if (const int t = W35AreaTotal(fl.function(), fl.record(), fl.publicLun(), fl.secureLun(), SecureShown::Unknown,
                                   fl.publicAreaSectors(), &total))
      return t;
    fl.retargetLun(target);
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;

    const auto guarded = [&]() -> int {
      if (!hidMode()) {
        int lockResult = 0;
        bool tried = false;
        for (uint32_t attempt = 0; attempt < kShowAttempts && !fl.holdsVolume(); ++attempt) {
          fl.represent(false, false, false, [&] { fl.waitReady(false); });
          Status hidden;
          hidden.b[3] = 0xFF;
          fl.readStatus(hidden);
          if (hidden.unlocked() != 0) continue;
          tried = true;
          lockResult = fl.lock(fl.letterOf(lockLun));
        }
        if (!fl.holdsVolume()) return tried ? lockResult : static_cast<int>(UDV_ERR_MEDIA_DETACH);
      }
      if (fl.pollStatus(st) != 0) return UDV_ERR_MEDIA_DETACH;
      // Read again once the area is hidden: only the total judged above may be divided.
      uint64_t again = 0;
      if (GetRdPageValue64(fl.function(), &again, nullptr) != 0 || again != total) sdk::Raise(UDV_ERR_HIDDEN_SIZE);
      uint8_t info[page::kPageBytes] = {};
      if (fl.cmd().ReadInfoPage("INFO", info) != 0) sdk::Raise(UDV_ERR_COMMAND_FAILED);
      const uint64_t outside = page::le16(info, kInfoOutsideUnits) * kOutsideUnitSectors;
      if (total < outside) sdk::Raise(UDV_ERR_HIDDEN_SIZE);
      // The rebuild's writes go through the LUN the session holds now; the drive drops the
      // password as the rebuild begins, so what they need is judged before: blocks the writers
      // address and a rebuilt size the file system fits.
      if (const int r = ReadFormatSectors(fl.session(), nullptr)) return r;
      if (const int r = FormatFits(fileSystem, total - outside)) return r;
      RebuildWindow rebuild(fl);
      if (const int o = rebuild.opened()) return o;
      if (fl.cmd().W35Command0705() != 0) return UDV_ERR_SET_PASSWORD;
      const std::vector<uint8_t> zeros(kRebuildZeroSectors * 512, 0);
      if (fl.cmd().Write10(0, kRebuildZeroSectors, zeros.data(), 1) != 0) return UDV_ERR_SET_PASSWORD;
      if (const int f = FormatLunStep(fl.session(), fileSystem, total - outside, static_cast<uint32_t>(target),
                                      labelBuffer.data(), label ? label : "", kExFatUnit))
        return f;
      if (fl.cmd().SynchronizeCache() != 0) return UDV_ERR_SET_PASSWORD;
      if (fl.cmd().W35Command070501() != 0) return UDV_ERR_SET_PASSWORD;
      return rebuild.end();
    };
    int result = guarded();

    if (!hidMode()) fl.release(kResetUnlockSettleMs);
    fl.retargetLun(target);
    fl.waitReady(result != 0, kResetWaitDelayMs);
    if (fl.record().mode == kSharedLunMode) {
      if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
      if (st.lastCheck() == kLastCheckWrong) return UDV_ERR_SET_PASSWORD;
      Pause(kSettleMs);
      const Presented p = fl.represent(false, true, true, [&] {
        fl.retargetLun(target);
        fl.waitReady(result != 0, kResetWaitDelayMs);
      });
      if (p.sync != 0) return UDV_ERR_SET_PASSWORD;
      if (p.command != 0) return UDV_ERR_COMMAND_FAILED;
    }
    return result;
  });
  return sdk::VolumeResult(r);
}

}  // namespace

int W35_Login(uint8_t drive, const uint8_t* password, uint32_t passwordLength) {
  return LoginBody(Opener::Session, drive, password, passwordLength);
}

int W35_Logout(uint8_t drive, const uint8_t* password, uint32_t passwordLength, uint8_t logoutOption) {
  return LogoutBody(Opener::Session, drive, password, passwordLength, logoutOption);
}

int W35_SetPassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength, const uint8_t* hint,
                    uint32_t hintLength, uint8_t formatSecure, const char* label, uint32_t fileSystem) {
  return SetPasswordBody(Opener::Session, drive, password, passwordLength, hint, hintLength, formatSecure, label,
                         fileSystem);
}

int W35_ChangePassword(uint8_t drive, const uint8_t* oldPassword, uint32_t oldLength, const uint8_t* newPassword,
                       uint32_t newLength, const uint8_t* hint, uint32_t hintLength) {
  return ChangePasswordBody(Opener::Session, drive, oldPassword, oldLength, newPassword, newLength, hint, hintLength);
}

int W35_DisablePassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength) {
  return DisablePasswordBody(Opener::Session, drive, password, passwordLength);
}

int W35_ResetPassword(uint8_t drive, const char* label, uint32_t fileSystem) {
  return ResetPasswordBody(Opener::Session, drive, label, fileSystem);
}

int W62_Login(uint8_t drive, const uint8_t* password, uint32_t passwordLength) {
  return LoginBody(Opener::Bridge, drive, password, passwordLength);
}

int W62_Logout(uint8_t drive, const uint8_t* password, uint32_t passwordLength, uint8_t logoutOption) {
  return LogoutBody(Opener::Bridge, drive, password, passwordLength, logoutOption);
}

int W62_SetPassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength, const uint8_t* hint,
                    uint32_t hintLength, uint8_t formatSecure, const char* label, uint32_t fileSystem) {
  return SetPasswordBody(Opener::Bridge, drive, password, passwordLength, hint, hintLength, formatSecure, label,
                         fileSystem);
}

int W62_ChangePassword(uint8_t drive, const uint8_t* oldPassword, uint32_t oldLength, const uint8_t* newPassword,
                       uint32_t newLength, const uint8_t* hint, uint32_t hintLength) {
  return ChangePasswordBody(Opener::Bridge, drive, oldPassword, oldLength, newPassword, newLength, hint, hintLength);
}

int W62_DisablePassword(uint8_t drive, const uint8_t* password, uint32_t passwordLength) {
  return DisablePasswordBody(Opener::Bridge, drive, password, passwordLength);
}

int W62_ResetPassword(uint8_t drive, const char* label, uint32_t fileSystem) {
  return ResetPasswordBody(Opener::Bridge, drive, label, fileSystem);
}
