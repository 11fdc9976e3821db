// The password exports: set (with a hint and an optional fresh file system on the secure LUN),
// log in and out, change, disable, reset a forgotten password by rebuilding the secure area, read
// the hint and the lock state. A W35 drive is handed to its family's bodies; every other drive
// runs the older family's flows here, with the volume of a LUN locked while the drive presents a
// different medium and released on every way out.
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/UdvExports.h"
#include "device/InfoPages.h"
#include "features/FormatStep.h"
#include "features/W35Password.h"

namespace {

using sdk::Pause;
using sdk::Raise;

constexpr uint32_t kPasswordBytes = 16;
constexpr uint32_t kHintBytes = 32;
constexpr uint32_t kLabelBytes = 2048;
constexpr uint32_t kFailedLoginLimit = 6;
constexpr uint32_t kRetryLimit = 6;
constexpr uint32_t kSettleMs = 2000;
constexpr uint32_t kMediaChangeMs = 4000;
constexpr uint32_t kReleaseMs = 1000;
constexpr uint32_t kResetReleaseMs = 500;
constexpr uint32_t kWaitRetries = 30;
constexpr uint32_t kWaitDelayMs = 300;
constexpr uint32_t kResetWaitDelayMs = 500;
constexpr uint32_t kStatusPollReads = 6;
constexpr uint8_t kSenseNotReady = 2;
constexpr uint32_t kSharedLunMode = 8;  // public and secure area share LUN 0
constexpr uint32_t kSinglePublicMode = 3;

// Password status of the older family.
constexpr uint8_t kNoPassword = 0xA0;
constexpr uint8_t kLocked = 0xA1;
constexpr uint8_t kUnlocked = 0xA2;
constexpr uint8_t kNoneInEffect = 0xA3;
constexpr uint8_t kCheckWrong = 0xB0;
constexpr uint8_t kCheckLockedOut = 0xC0;

// The password with which the secure area is rebuilt; it lives on the drive only inside a reset.
constexpr uint8_t kTemporaryPassword[] = {'7', '1', '9', '3'};

constexpr uint32_t kRdLocksWithoutPassword = 302;
constexpr uint8_t kLocksWithoutPassword = 0x66;

bool noPasswordInEffect(uint8_t state) {
  return state == kNoPassword || state == kNoneInEffect;
}

// Controllers on which the public LUN serves as the secure LUN in mode 3.
bool publicServesAsSecure(uint32_t chip) {
  return chip == 0x9521 || chip == 0x9427;
}

// Controllers that show a LUN they unlocked only after the host signals a media change.
bool needsMediaChangeAfterLogin(uint32_t chip) {
  return chip == 0x9436 || chip == 0x9427 || chip == 0x9523 || chip == 0x9503;
}

// A buffer for a password or label that leaves no copy behind in memory.
class Scratch {
 public:
  explicit Scratch(size_t bytes) : b_(bytes, 0) {}
  ~Scratch() { std::fill(b_.begin(), b_.end(), 0); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  void fill(const void* from, size_t n) {
    if (from && n) std::memcpy(b_.data(), from, n < b_.size() ? n : b_.size());
  }
  void fillText(const char* text) {
    if (text) std::strncpy(reinterpret_cast<char*>(b_.data()), text, b_.size() - 1);
  }
  uint8_t* data() { return b_.data(); }
  const char* text() const { return reinterpret_cast<const char*>(b_.data()); }

 private:
  std::vector<uint8_t> b_;
};

struct Status {
  uint8_t state = 0;
  uint8_t check = 0;
};

// One older-family flow: the call's function object opened on the drive, its record and pages,
// the LUN roles and the volume it holds. No volume outlives the flow.
class OlderFlow {
 public:
  OlderFlow(CSCSIFunction& f, uint8_t drive) : f_(f), drive_(drive) {}
  ~OlderFlow() { release(0); }
  OlderFlow(const OlderFlow&) = delete;
  OlderFlow& operator=(const OlderFlow&) = delete;

  // OpenDevice with the pages and filter, then (when asked) the LUN layout of the record's mode.
  int open(bool withLayout) {
    uint8_t d = drive_;
    if (const int r = OpenDevice(d, f_, info_, page_, 1, nullptr, &record_)) return r;
    return withLayout ? layout() : 0;
  }
  int layout() {
    return GetLunLayout(&session(), record_->mode, 0, &count_, &cdrom_, &secure_, &public_) != 0 ? UDV_ERR_NO_DEVICE
                                                                                                 : 0;
  }
  bool w35() const { return sdk::state().w35Family != 0; }
  bool olderFamily() const { return sdk::state().olderFamily != 0; }

  void chipRule() {
    if (record_->mode == kSinglePublicMode && publicServesAsSecure(chip())) secure_ = public_;
  }
  uint32_t chip() const { return page::be16(page_, page::kControllerCode); }
  uint8_t failedLogins() const { return page_[page::kLoginCounter]; }
  uint32_t mode() const { return record_->mode; }
  int32_t secureLun() const { return secure_; }
  int32_t publicLun() const { return public_; }
  DeviceRecord& record() { return *record_; }
  CDeviceSession& session() { return f_.session(); }
  CSCSICommander& cmd() { return f_.session().commander; }
  CSCSIFunction& function() { return f_; }
  uint8_t letterOf(int32_t lun) const {
    return lun >= 0 && static_cast<uint32_t>(lun) < DeviceRecord::kMaxLuns ? record_->lunLetters[lun] : 0;
  }

  bool hidTarget() { return session().GetTargetKind() == kTargetHidPath; }
  void retarget(uint8_t letterOrNumber) {
    if (!hidTarget()) session().SetTarget(letterOrNumber, nullptr, sdk::state().indexMode);
  }
  void retargetLun(int32_t lun) { retarget(letterOf(lun)); }

  void waitReady(bool wantSense = false, uint32_t delayMs = kWaitDelayMs) {
    if (hidTarget()) return;
    uint8_t sense[32] = {};
    session().WaitReady(wantSense ? 1 : 0, sense, sizeof sense, kWaitRetries, delayMs);
  }
  // The wait before a capacity read or format: over HID, where nothing can be polled, a pause.
  void waitReadyOrPause() {
    if (hidTarget())
      Pause(kMediaChangeMs);
    else
      waitReady();
  }
  void waitReadyEx() {
    if (hidTarget()) return;
    uint8_t sense[32] = {};
    session().WaitReadyEx(0, sense, sizeof sense, kWaitRetries, kWaitDelayMs, kSenseNotReady);
  }

  // Locks and dismounts the LUN's volume (outside HID mode unless `evenInHidMode`); while held,
  // commands go to its handle. The lock's own result: 0, 240, 241 or 242.
  int lock(int32_t lun, bool evenInHidMode = false) {
    if (sdk::state().hidMode && !evenInHidMode) return 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    int r;
    try {
      r = LockAndDismountVolume(letterOf(lun), &h);
    } catch (int raised) {
      r = raised;
    }
    if (r == 0) {
      volume_ = h;
      if (!hidTarget()) session().SetTarget(0, h, 0);
    }
    return r;
  }
  void release(uint32_t pauseMs) {
    if (volume_ == INVALID_HANDLE_VALUE) return;
    UnlockVolume(volume_);
    volume_ = INVALID_HANDLE_VALUE;
    if (pauseMs) Pause(pauseMs);
  }

  Status readStatus() {
    Status st;
    if (cmd().GetPasswordStatus(&st.state, &st.check) != 0) Raise(UDV_ERR_COMMAND_FAILED);
    return st;
  }
  // Up to six reads, ending at the first that succeeds, a pause after each that fails.
  Status pollStatus() {
    for (uint32_t i = 0; i < kStatusPollReads; ++i) {
      Status st;
      if (cmd().GetPasswordStatus(&st.state, &st.check) == 0) return st;
      Pause(kSettleMs);
    }
    Raise(UDV_ERR_COMMAND_FAILED);
  }
  // The drive counts the wrong password only when told: the count plus one goes back to it.
  [[noreturn]] void wrongPassword() {
    cmd().WriteLoginCounter(static_cast<uint8_t>(failedLogins() + 1));
    Raise(UDV_ERR_WRONG_PASSWORD);
  }

  // The LUN's size in 512-byte sectors.
  uint64_t capacity() {
    uint64_t count = 0;
    uint16_t size = 0;
    if (session().ReadCapacities(&count, &size, 0) != 0) Raise(UDV_ERR_COMMAND_FAILED);
    return count * (size / 512);
  }

 private:
  CSCSIFunction& f_;
  uint8_t drive_;
  DeviceRecord* record_ = nullptr;
  uint8_t info_[page::kPageBytes] = {};
  uint8_t page_[page::kPageBytes] = {};
  uint32_t count_ = 0;
  int32_t cdrom_ = -1, secure_ = -1, public_ = -1;
  HANDLE volume_ = INVALID_HANDLE_VALUE;
};

// Runs guarded steps: the code a step raises is their result, and the flow goes on with its
// closing steps.
template <typename Steps>
int guarded(Steps&& steps) {
  try {
    steps();
    return 0;
  } catch (int raised) {
    return raised;
  }
}

// A fresh file system over the whole LUN from sector 0: FAT with the label buffer, or exFAT with
// the unit the RD page gives (the page kept in the record).
void formatLun(OlderFlow& fl, uint32_t fileSystem, uint64_t sectors, int32_t lun, const Scratch& label) {
  uint32_t unit = 0;
  if (fileSystem == kFormatExFat) {
    uint8_t rd[page::kPageBytes] = {};
    if (GetUnitSize(fl.function(), &unit, rd, sizeof rd) != 0) Raise(UDV_ERR_COMMAND_FAILED);
    std::memcpy(fl.record().rdPage, rd, sizeof rd);
  }
  if (const int r = FormatLunStep(fl.session(), fileSystem, sectors, static_cast<uint32_t>(lun), label.text(),
                                  label.text(), unit))
    Raise(r);
}

uint8_t u8(uint32_t v) {
  return static_cast<uint8_t>(v);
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
        fl.capacity();

        int result = 0;
        if (!formatSecure) {
          if (fl.cmd().SetPasswordBlock(nullptr, 0, password, passwordLength, hint, hintLength, 0) != 0)
            return UDV_ERR_SET_PASSWORD;
          Pause(kSettleMs);
          const Status st = fl.readStatus();
          if (st.check == kCheckWrong) return UDV_ERR_SET_PASSWORD;
          if (st.check == kCheckLockedOut) return UDV_ERR_LOCKED_OUT;
        } else {
          result = guarded([&] {
            if (const int l = fl.lock(secure)) Raise(l);
            uint8_t state = 0, check = 0;
            if (fl.cmd().GetPasswordStatusA5(&state, &check, 0, 0) != 0 || !noPasswordInEffect(state))
              Raise(UDV_ERR_FORMAT);
            if (check == kCheckLockedOut) Raise(UDV_ERR_LOCKED_OUT);
            if (fl.cmd().SetPasswordBlock(nullptr, 0, password, passwordLength, hint, hintLength, 0) != 0)
              Raise(UDV_ERR_SET_PASSWORD);
            Pause(kSettleMs);
            const Status st = fl.readStatus();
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
          const Status st = fl.readStatus();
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
          const Status st = fl.readStatus();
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
          const Status st = fl.readStatus();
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
          const Status st = fl.readStatus();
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
        fl.retargetLun(target);
        uint8_t wp = 0;
        if (GetWriteProtectFromModeSense(f, &wp, 0) != 0) return UDV_ERR_COMMAND_FAILED;
        if (wp) return UDV_ERR_PASSWORD_SET;

        // The first failure is the result; later steps still run where the flow says so.
        int result = 0;
        const auto record = [&](int r) {
          if (result == 0) result = r;
        };
        // A phase writes only on a volume it holds: a lock that failed is its failure.
        const auto lockTarget = [&](bool evenInHidMode) {
          if (const int l = fl.lock(target, evenInHidMode)) Raise(l);
        };

        if (before.state == kUnlocked) {
          // The secure area is wiped first, whatever file system the caller asked for.
          record(guarded([&] {
            lockTarget(true);
            fl.waitReadyOrPause();
            const uint64_t sectors = fl.capacity();
            formatLun(fl, kFormatFat, sectors, target, labelBuffer);
          }));
          fl.release(kResetReleaseMs);
          fl.retargetLun(target);
        }

        // The request that reports the state clears the password. A drive that refuses it for
        // too many wrong passwords says so, whatever state it still reports.
        uint8_t state = 0, check = 0;
        int cleared = 0;
        if (fl.cmd().GetPasswordStatusA5(&state, &check, 0, 0) != 0)
          cleared = UDV_ERR_SET_PASSWORD;
        else if (check == kCheckLockedOut)
          cleared = UDV_ERR_LOCKED_OUT;
        else if (fl.mode() != kSharedLunMode && !noPasswordInEffect(state))
          cleared = UDV_ERR_SET_PASSWORD;
        record(cleared);
        if (cleared != 0 || fileSystem == kFormatZeros) return sdk::VolumeResult(result);

        // The rebuild runs under the temporary password; once the drive took it, it is removed
        // again on every way out.
        bool temporarySet = false;
        const auto removeTemporary = [&]() -> int {
          if (fl.cmd().SetPasswordBlock(kTemporaryPassword, sizeof kTemporaryPassword, nullptr, 0, nullptr, 0, 0) != 0)
            return UDV_ERR_SET_PASSWORD;
          Pause(kSettleMs);
          return 0;
        };
        record(guarded([&] {
          lockTarget(false);
          fl.waitReadyOrPause();
          if (fl.cmd().SetPasswordBlock(nullptr, 0, kTemporaryPassword, sizeof kTemporaryPassword, nullptr, 0, 0) != 0)
            Raise(UDV_ERR_SET_PASSWORD);
          temporarySet = true;
          Pause(kSettleMs);
          if (fl.pollStatus().state != kUnlocked) Raise(UDV_ERR_SET_PASSWORD);
          fl.waitReady();
          if (fl.mode() != kSharedLunMode) {
            if (const int r = removeTemporary()) Raise(r);
            if (!noPasswordInEffect(fl.pollStatus().state)) Raise(UDV_ERR_PASSWORD_COMMAND);
            temporarySet = false;
            fl.waitReadyOrPause();
          }
          fl.waitReadyOrPause();
          const uint64_t sectors = fl.capacity();
          fl.release(kResetReleaseMs);
          lockTarget(false);
          formatLun(fl, fileSystem, sectors, target, labelBuffer);
          fl.cmd().SignalMediaChange(u8(target));
          Pause(kMediaChangeMs);
        }));
        fl.release(kResetReleaseMs);
        fl.retargetLun(target);
        fl.waitReady(result != 0, kResetWaitDelayMs);
        if (temporarySet) {
          record(guarded([&] {
            if (const int r = removeTemporary()) Raise(r);
            if (!noPasswordInEffect(fl.readStatus().state)) Raise(UDV_ERR_SET_PASSWORD);
          }));
        }
        return sdk::VolumeResult(result);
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
