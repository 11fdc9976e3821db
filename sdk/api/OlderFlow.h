// The steps the older family's password and partition flows share: one flow object per export
// call, opened on the drive with its pages, record and LUN roles, re-targeting, readiness waits,
// the password status and the volumes it holds (released on every way out), plus guarded steps
// and the format of a whole LUN.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "device/InfoPages.h"
#include "features/FormatStep.h"
#include "security/KeyMaterial.h"

namespace sdk::older {

constexpr uint32_t kPasswordBytes = 16;
constexpr uint32_t kHintBytes = 32;
constexpr uint32_t kLabelBytes = 2048;
constexpr uint32_t kSettleMs = 2000;
constexpr uint32_t kMediaChangeMs = 4000;
constexpr uint32_t kReleaseMs = 1000;
constexpr uint32_t kWaitRetries = 30;
constexpr uint32_t kWaitDelayMs = 300;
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

// The password with which a flow works on an area it must unlock itself; it lives on the drive
// only inside one such flow.
constexpr uint8_t kTemporaryPassword[] = {'7', '1', '9', '3'};

inline bool noPasswordInEffect(uint8_t state) {
  return state == kNoPassword || state == kNoneInEffect;
}

// A password state the drive defines. Any other byte (an answer of zeros, say) tells nothing of
// the password, and a flow that took it for "locked" would go on to clear the owner's password.
inline bool definedState(uint8_t state) {
  return state >= kNoPassword && state <= kNoneInEffect;
}

// Controllers on which the public LUN serves as the secure LUN in mode 3.
inline bool publicServesAsSecure(uint32_t chip) {
  return chip == 0x9521 || chip == 0x9427;
}

// A buffer for a password or label that leaves no copy behind in memory.
class Scratch {
 public:
  explicit Scratch(size_t bytes) : b_(bytes, 0) {}
  ~Scratch() { keymaterial::Wipe(b_.data(), static_cast<uint32_t>(b_.size())); }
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
// the LUN roles and the volumes it holds. No volume outlives the flow.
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
  int layout() { return layoutOf(record_->mode); }
  // The LUN roles of `mode` in the standard variant: 0, or 34 for a mode without a layout.
  int layoutOf(uint32_t mode) {
    return GetLunLayout(&session(), mode, 0, &count_, &cdrom_, &secure_, &public_) != 0 ? UDV_ERR_NO_DEVICE : 0;
  }
  bool w35() const { return sdk::state().w35Family != 0; }
  bool olderFamily() const { return sdk::state().olderFamily != 0; }

  void chipRule() {
    if (record_->mode == kSinglePublicMode && publicServesAsSecure(chip())) secure_ = public_;
  }
  uint32_t chip() const { return page::be16(page_, page::kControllerCode); }
  uint8_t failedLogins() const { return page_[page::kLoginCounter]; }
  uint32_t mode() const { return record_->mode; }
  uint32_t lunCount() const { return count_; }
  int32_t cdromLun() const { return cdrom_; }
  int32_t secureLun() const { return secure_; }
  int32_t publicLun() const { return public_; }
  const uint8_t* info() const { return info_; }
  const uint8_t* defaultPage() const { return page_; }
  uint8_t drive() const { return drive_; }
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

  void waitReady(bool wantSense = false, uint32_t delayMs = kWaitDelayMs, uint32_t retries = kWaitRetries) {
    if (hidTarget()) return;
    uint8_t sense[32] = {};
    session().WaitReady(wantSense ? 1 : 0, sense, sizeof sense, retries, delayMs);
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
    if (held(lun)) {
      targetHeld(lun);
      return 0;
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    int r;
    try {
      r = LockAndDismountVolume(letterOf(lun), &h);
    } catch (int raised) {
      r = raised;
    }
    if (r == 0) {
      volumes_.push_back({lun, h});
      if (!hidTarget()) session().SetTarget(0, h, 0);
    }
    return r;
  }
  bool held(int32_t lun) const {
    return std::any_of(volumes_.begin(), volumes_.end(), [&](const Held& v) { return v.lun == lun; });
  }
  // Commands go to the held volume of the LUN (none held: the target stays).
  void targetHeld(int32_t lun) {
    for (const Held& v : volumes_)
      if (v.lun == lun && !hidTarget()) session().SetTarget(0, v.handle, 0);
  }
  // Releases every held volume, then pauses when one was held.
  void release(uint32_t pauseMs) {
    if (volumes_.empty()) return;
    for (Held& v : volumes_) UnlockVolume(v.handle);
    volumes_.clear();
    if (pauseMs) Pause(pauseMs);
  }
  // Releases the LUN's volume alone.
  void releaseLun(int32_t lun, uint32_t pauseMs) {
    const auto it = std::find_if(volumes_.begin(), volumes_.end(), [&](const Held& v) { return v.lun == lun; });
    if (it == volumes_.end()) return;
    UnlockVolume(it->handle);
    volumes_.erase(it);
    if (pauseMs) Pause(pauseMs);
  }

  Status readStatus() {
    Status st;
    if (cmd().GetPasswordStatus(&st.state, &st.check) != 0 || !definedState(st.state)) Raise(UDV_ERR_COMMAND_FAILED);
    return st;
  }
  // Up to six reads, ending at the first that succeeds with a defined state, a pause after each
  // that does not.
  Status pollStatus() {
    for (uint32_t i = 0; i < kStatusPollReads; ++i) {
      Status st;
      if (cmd().GetPasswordStatus(&st.state, &st.check) == 0 && definedState(st.state)) return st;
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
  struct Held {
    int32_t lun;
    HANDLE handle;
  };
  CSCSIFunction& f_;
  uint8_t drive_;
  DeviceRecord* record_ = nullptr;
  uint8_t info_[page::kPageBytes] = {};
  uint8_t page_[page::kPageBytes] = {};
  uint32_t count_ = 0;
  int32_t cdrom_ = -1, secure_ = -1, public_ = -1;
  std::vector<Held> volumes_;
};

// Takes the temporary password off the drive. The answer to the removal may be lost while the
// drive did what it was told, so each try is judged by the status the drive reports after it: 0
// once no password is in effect, else `failure` after three tries.
inline int removeTemporaryPassword(OlderFlow& fl, int failure) {
  constexpr uint32_t kTries = 3;
  for (uint32_t i = 0; i < kTries; ++i) {
    fl.cmd().SetPasswordBlock(kTemporaryPassword, sizeof kTemporaryPassword, nullptr, 0, nullptr, 0, 0);
    Pause(kSettleMs);
    Status st;
    bool read = false;
    for (uint32_t r = 0; r < kStatusPollReads && !read; ++r) {
      read = fl.cmd().GetPasswordStatus(&st.state, &st.check) == 0;
      if (!read) Pause(kSettleMs);
    }
    if (read && noPasswordInEffect(st.state)) return 0;
  }
  return failure;
}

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
// the unit the RD page gives (the page kept in the record); 0 writes 128 zeroed sectors.
inline void formatLun(OlderFlow& fl, uint32_t fileSystem, uint64_t sectors, int32_t lun, const Scratch& label) {
  uint32_t unit = 0;
  if (fileSystem == kFormatExFat) {
    uint8_t rd[page::kPageBytes] = {};
    if (GetUnitSize(fl.function(), &unit, rd, sizeof rd) != 0) Raise(UDV_ERR_COMMAND_FAILED);
    std::memcpy(fl.record().rdPage, rd, sizeof rd);
  }
  if (const int r = FormatLunStep(fl.session(), fileSystem, sectors, static_cast<uint32_t>(lun), label.text(),
                                  label.text(), unit))
    Raise(r);
  if (const int r = FlushFormatStep(fl.session())) Raise(r);
}

inline uint8_t u8(uint32_t v) {
  return static_cast<uint8_t>(v);
}

}  // namespace sdk::older
