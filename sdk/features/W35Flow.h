// The steps the W35 family's password and partition bodies share (and their W62 twins, which
// differ only in how they open the drive): the flow's device object opened on the drive with its
// record, pages and LUN roles, status reads and polls, the re-presentation of the secure LUN under
// the device listener, re-targeting, readiness waits and the volume the flow holds.
#pragma once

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
#include "features/W35Device.h"
#include "platform/win32.h"

namespace w35 {

// How a body opens the drive: the W35 session (with its pages), or the W62 bridge's opening,
// which reads no page and leaves the page buffers zero.
enum class Opener { Session, Bridge };

using sdk::Pause;

constexpr uint32_t kLabelBytes = 2048;
constexpr uint32_t kStatusReads = 10;
constexpr uint32_t kStatusRetryMs = 4000;
constexpr uint32_t kShowAttempts = 5;
constexpr uint32_t kFailedLoginLimit = 6;
constexpr uint8_t kLastCheckAccepted = 0;
constexpr uint8_t kLastCheckWrong = 1;
constexpr uint8_t kLastCheckLockedOut = 0xFF;
constexpr uint32_t kWaitRetries = 30;
constexpr uint32_t kWaitDelayMs = 300;
constexpr uint32_t kResetWaitDelayMs = 500;
constexpr uint8_t kSenseNotReady = 2;
constexpr uint32_t kLoginSettleMs = 20000;
constexpr uint32_t kSettleMs = 2000;
constexpr uint32_t kFormatSettleMs = 4000;
constexpr uint32_t kUnlockSettleMs = 1000;
constexpr uint32_t kResetUnlockSettleMs = 500;
constexpr uint32_t kClosingSleepMs = 5000;
constexpr uint32_t kExFatUnit = 1;
constexpr uint32_t kRebuildZeroSectors = 8;
constexpr uint64_t kOutsideUnitSectors = 0x800000;

// Page fields.
constexpr uint32_t kDefaultFailedLogins = 174;
constexpr uint32_t kRdLocksWithoutPassword = 302;
constexpr uint8_t kLocksWithoutPassword = 0x66;
constexpr uint32_t kInfoOutsideUnits = 497;  // 2 LE
// In mode 3 these controllers let the public LUN serve as the secure LUN.
constexpr uint32_t kSinglePublicMode = 3;
constexpr uint16_t kChipPublicSecureA = 0x9521;
constexpr uint16_t kChipPublicSecureB = 0x9427;
constexpr uint32_t kSharedLunMode = 8;

inline bool hidMode() {
  return sdk::state().hidMode != 0;
}

inline bool driveOk(uint8_t drive) {
  return sdk::state().indexMode || sdk::IsDriveLetter(drive);
}

// A label the 2048-byte buffer holds with its terminator; none is an empty one.
inline bool labelOk(const char* label) {
  return !label || std::memchr(label, 0, kLabelBytes) != nullptr;
}

struct Status {
  uint8_t b[8] = {};
  uint8_t passwordSet() const { return b[0]; }
  uint8_t lastCheck() const { return b[1]; }
  uint8_t failedLogins() const { return b[2]; }
  uint8_t unlocked() const { return b[3]; }
  uint8_t refusal() const { return b[6]; }
};

struct Presented {
  int sync = 0;
  int command = 0;
};

// One flow's device object, its record and pages, the LUN roles and the volume it holds.
class Flow {
 public:
  explicit Flow(uint8_t drive, Opener opener = Opener::Session) : drive_(drive), opener_(opener) {}
  ~Flow() { release(0); }
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  int open(bool needSecure, bool chipRule) {
    uint8_t d = drive_;
    if (const int r = opener_ == Opener::Session ? OpenSession(d, f_, info_, page_, 1, nullptr, &record_)
                                                 : OpenDeviceW62(d, f_, &record_))
      return r;
    if (GetLunLayout(&session(), record_->mode, 0, &count_, &cdrom_, &secure_, &public_) != 0) return UDV_ERR_NO_DEVICE;
    if (chipRule && record_->mode == kSinglePublicMode) {
      const uint32_t chip = page::be16(page_, page::kControllerCode);
      if (chip == kChipPublicSecureA || chip == kChipPublicSecureB) secure_ = public_;
    }
    if (needSecure && secure_ < 0) return UDV_ERR_NO_DEVICE;
    return 0;
  }

  CDeviceSession& session() { return f_.session(); }
  CSCSICommander& cmd() { return f_.session().commander; }
  CSCSIFunction& function() { return f_; }
  DeviceRecord& record() { return *record_; }
  const uint8_t* defaultPage() const { return page_; }
  // The INFO page read at the opening (all zero where the opener reads none).
  const uint8_t* infoPage() const { return info_; }
  // The public area the INFO page names, in sectors (0 without a public LUN), or null where the
  // opening read no INFO page.
  const uint64_t* publicAreaSectors() {
    if (opener_ != Opener::Session) return nullptr;
    publicArea_ = public_ >= 0 ? uint64_t(page::le16(info_, kInfoOutsideUnits)) * kOutsideUnitSectors : 0;
    return &publicArea_;
  }
  int32_t secureLun() const { return secure_; }
  int32_t publicLun() const { return public_; }
  uint8_t drive() const { return drive_; }
  uint8_t letterOf(int32_t lun) const {
    return lun >= 0 && static_cast<uint32_t>(lun) < DeviceRecord::kMaxLuns ? record_->lunLetters[lun] : 0;
  }

  int readStatus(Status& st) {
    return cmd().GetStatusW35(&st.b[0], &st.b[1], &st.b[2], &st.b[3], &st.b[4], &st.b[5], &st.b[6], &st.b[7]) == 0
               ? 0
               : static_cast<int>(UDV_ERR_COMMAND_FAILED);
  }

  // Up to ten reads, the first that succeeds ending it, a pause (and, when asked, a readiness
  // wait) after each that fails.
  int pollStatus(Status& st, bool waitAfterFailure = false) {
    for (uint32_t i = 0; i < kStatusReads; ++i) {
      if (readStatus(st) == 0) return 0;
      Pause(kStatusRetryMs);
      if (waitAfterFailure) waitReady(false);
    }
    return UDV_ERR_COMMAND_FAILED;
  }

  void retarget(uint8_t letterOrNumber) {
    if (!hidMode()) session().SetTarget(letterOrNumber, nullptr, sdk::state().indexMode);
  }
  void retargetLun(int32_t lun) { retarget(letterOf(lun)); }

  void waitReady(bool wantSense, uint32_t delayMs = kWaitDelayMs) {
    if (hidMode()) return;
    uint8_t sense[32] = {};
    session().WaitReady(wantSense ? 1 : 0, sense, sizeof sense, kWaitRetries, delayMs);
  }
  void waitReadyEx() {
    if (hidMode()) return;
    uint8_t sense[32] = {};
    session().WaitReadyEx(0, sense, sizeof sense, kWaitRetries, kWaitDelayMs, kSenseNotReady);
  }

  // The drive shows or hides the secure LUN again while the listener watches; a failed
  // SYNCHRONIZE CACHE stops before the listener when the flow checks it.
  Presented represent(bool show, bool synchronize, bool stopOnSyncFailure,
                      const std::function<void()>& afterJoin = {}) {
    Presented p;
    if (synchronize) {
      p.sync = cmd().SynchronizeCache();
      if (p.sync != 0 && stopOnSyncFailure) return p;
    }
    CSCSIFunction listenerObject;
    DeviceListener::Start(listenerObject, drive_);
    p.command = show ? cmd().AttachMediaW35() : cmd().DetachMediaW35();
    DeviceListener::Join(listenerObject);
    if (afterJoin) afterJoin();
    return p;
  }

  // Locks and dismounts the volume at `letter`; with it held the session works on its handle.
  int lock(uint8_t letter) {
    HANDLE h = INVALID_HANDLE_VALUE;
    int r;
    try {
      r = LockAndDismountVolume(letter, &h);
    } catch (int raised) {
      r = raised;
    }
    if (r == 0) {
      volume_ = h;
      session().SetTarget(0, h, 0);
    }
    return r;
  }
  bool holdsVolume() const { return volume_ != INVALID_HANDLE_VALUE; }
  void release(uint32_t pauseMs) {
    if (!holdsVolume()) return;
    UnlockVolume(volume_);
    volume_ = INVALID_HANDLE_VALUE;
    if (pauseMs) Pause(pauseMs);
  }

 private:
  uint8_t drive_;
  Opener opener_;
  CSCSIFunction f_;
  DeviceRecord* record_ = nullptr;
  uint8_t info_[page::kPageBytes] = {};
  uint64_t publicArea_ = 0;
  uint8_t page_[page::kPageBytes] = {};
  uint32_t count_ = 0;
  int32_t cdrom_ = -1, secure_ = -1, public_ = -1;
  HANDLE volume_ = INVALID_HANDLE_VALUE;
};

// From the rebuild command (06 07 08) on, the drive takes the public LUN's writes into the secure
// area until the rebuild-end command (06 07 08 01). Opening the window sends the first; end()
// sends the second where the flow ends it, and every other way out (a refused step, a raised
// code) sends it as the window goes, so the drive never stays redirected.
//
// Both answers count: a drive that refused the rebuild command would take the rebuild's writes
// into the public LUN's own sectors, and one that refused the end keeps redirecting them after
// the flow. Either is the flow's failure (52), never its success.
class RebuildWindow {
 public:
  explicit RebuildWindow(Flow& fl) : fl_(fl) { opened_ = fl_.cmd().W35Command0708() == 0; }
  ~RebuildWindow() { end(); }
  RebuildWindow(const RebuildWindow&) = delete;
  RebuildWindow& operator=(const RebuildWindow&) = delete;
  // 0 when the drive took the rebuild command, else 52 (the window still ends as it goes).
  int opened() const { return opened_ ? 0 : static_cast<int>(UDV_ERR_SET_PASSWORD); }
  // 0 when the drive took the end (or it was sent before), else 52.
  int end() noexcept {
    if (ended_) return 0;
    ended_ = true;
    try {
      return fl_.cmd().W35Command070801() == 0 ? 0 : static_cast<int>(UDV_ERR_SET_PASSWORD);
    } catch (int) {
      // A transport that raises (a HID status that never came) ends nothing more here.
      return static_cast<int>(UDV_ERR_SET_PASSWORD);
    }
  }

 private:
  Flow& fl_;
  bool opened_ = false;
  bool ended_ = false;
};

// A body with the codes its routines raise returned as its result.
inline int runFlow(const std::function<int()>& body) {
  try {
    return body();
  } catch (int raised) {
    return raised;
  }
}

inline void copyLabel(std::vector<char>& buffer, const char* label) {
  buffer.assign(kLabelBytes, 0);
  if (label) std::strncpy(buffer.data(), label, kLabelBytes - 1);
}

}  // namespace w35
