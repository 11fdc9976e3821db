// The W35 family's partition bodies and their W62 twins. The resize hides the secure LUN, holds
// the public volume, has the drive move the boundary between the public and the secure area,
// writes the public LUN's contents, waits for the drive to rebuild the secure area, writes its
// contents through the public LUN and shows the secure LUN again. The format writes a file system
// into the LUN of one letter with the secure LUN shown or hidden as it was.
#include "features/W35Partition.h"

#include "features/W35Flow.h"
#include "format/FatFormat.h"

namespace {

using namespace w35;
using sdk::Pause;
using sdk::Raise;

constexpr uint64_t kResizeUnit = 0x800000;  // sectors: 4 GiB
constexpr uint64_t kMaxPublicSize = 0x200000000;
constexpr uint32_t kPollFailureLimit = 20;
constexpr uint32_t kRebuildReadLimit = 50;
constexpr uint8_t kRebuildDone = 2;
constexpr uint32_t kAllFatParts = 15;
constexpr uint32_t kTwoLunMode = 7;

// A status read whose own failure the flow does not look at, with the given bytes preset.
Status presetStatus(Flow& fl, std::initializer_list<uint8_t> preset) {
  Status st;
  for (const uint8_t i : preset) st.b[i] = 0xFF;
  fl.readStatus(st);
  return st;
}

void zeroSectors(Flow& fl) {
  const std::vector<uint8_t> zeros(kRebuildZeroSectors * 512, 0);
  if (fl.cmd().Write10(0, kRebuildZeroSectors, zeros.data(), 1) != 0) Raise(UDV_ERR_SET_PASSWORD);
}

void contents(Flow& fl, uint32_t fileSystem, uint64_t sectors, int32_t lun, const char* label) {
  std::vector<char> buffer;
  copyLabel(buffer, label);
  if (const int r = FormatLunStep(fl.session(), fileSystem, sectors, static_cast<uint32_t>(lun), buffer.data(),
                                  label ? label : "", kExFatUnit))
    Raise(r);
}

int ResizeBody(Opener opener, uint8_t drive, uint64_t publicSize, const char* publicLabel, const char* secureLabel,
               uint32_t fileSystem) {
  // The drive sizes the public LUN in whole units: any other size would leave a file system
  // larger than its LUN.
  if (!driveOk(drive) || fileSystem > kFormatExFat || publicSize == 0 || publicSize > kMaxPublicSize ||
      publicSize % kResizeUnit != 0 || !labelOk(publicLabel) || !labelOk(secureLabel))
    return UDV_ERR_INVALID_PARAMETER;
  Flow fl(drive, opener);
  if (const int r = fl.open(false, false)) return r;
  if (fl.record().mode != kTwoLunMode && fl.record().mode != kSharedLunMode) return UDV_ERR_NO_DEVICE;
  // The commander moves no sectors over a HID path: the file systems the resize writes once the
  // drive moved its boundary would be refused.
  if (hidMode()) return UDV_ERR_FORMAT;
  {
    uint32_t unit = 0;
    uint8_t rd[page::kPageBytes] = {};
    if (GetUnitSize(fl.function(), &unit, rd, sizeof rd) != 0) return UDV_ERR_COMMAND_FAILED;
    std::memcpy(fl.record().rdPage, rd, sizeof rd);
  }
  const int32_t pub = fl.publicLun();
  const int32_t secure = fl.secureLun();
  // Both areas are written through the public LUN once the boundary moved: its sectors and the
  // sizes the file systems get are judged before the drive changes anything. The total is the
  // one the flow divides: nothing that follows changes the page it comes from.
  uint64_t total = 0;
  if (pub >= 0) {
    fl.retargetLun(pub);
    if (const int r = ReadFormatSectors(fl.session(), nullptr)) return r;
    if (const int r = W35AreaTotal(fl.function(), fl.record(), pub, secure, SecureShown::Unknown,
                                   fl.publicAreaSectors(), &total))
      return r;
    if (publicSize >= total) return UDV_ERR_INVALID_PARAMETER;
    if (FormatFits(fileSystem, publicSize) != 0 || FormatFits(fileSystem, total - publicSize) != 0)
      return UDV_ERR_FORMAT;
    // The secure LUN, where it answers (a hidden one has no medium to ask).
    if (secure >= 0 && secure != pub) {
      fl.retargetLun(secure);
      if (ReadFormatSectors(fl.session(), nullptr) == static_cast<int>(UDV_ERR_FORMAT)) return UDV_ERR_FORMAT;
    }
  }
  Status st;
  for (const int32_t lun : {pub, secure}) {
    if (lun < 0) continue;
    fl.retargetLun(lun);
    if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
    if (st.refusal() != 0) return UDV_ERR_PASSWORD_SET;
  }
  if (pub < 0 || secure < 0) return UDV_ERR_NO_DEVICE;
  if (st.passwordSet() == 1) return UDV_ERR_LOCKED;
  Pause(kUnlockSettleMs);

  // Two polls share one budget of failed reads; the first goes on with what it read last.
  uint32_t failures = 0;
  for (uint32_t i = 0; i < kStatusReads; ++i) {
    if (fl.readStatus(st) == 0) break;
    ++failures;
    Pause(kStatusRetryMs);
  }
  const bool wasShown = st.unlocked() == 1;
  if (wasShown) {
    const Presented p = fl.represent(false, true, true);
    if (p.sync != 0) return UDV_ERR_SET_PASSWORD;
    if (p.command != 0) return UDV_ERR_COMMAND_FAILED;
  }
  while (fl.readStatus(st) != 0) {
    if (++failures >= kPollFailureLimit) return UDV_ERR_MEDIA_DETACH;
    Pause(kStatusRetryMs);
  }
  fl.retargetLun(pub);
  fl.waitReady(false);

  int result = 0;
  try {
    result = [&]() -> int {
      if (!hidMode()) {
        int lockResult = 0;
        bool tried = false;
        for (uint32_t attempt = 0; attempt < kShowAttempts && !fl.holdsVolume(); ++attempt) {
          fl.represent(false, false, false, [&] { fl.waitReady(false); });
          if (presetStatus(fl, {3}).unlocked() != 0) continue;
          tried = true;
          lockResult = fl.lock(fl.letterOf(pub));
        }
        // A secure LUN the drive never hid would move under its mounted file system.
        if (!fl.holdsVolume()) return tried ? lockResult : static_cast<int>(UDV_ERR_MEDIA_DETACH);
      }
      if (fl.cmd().W35Command0704(publicSize) != 0) {
        // The drive kept its division: a secure LUN the flow hid is shown again.
        if (wasShown) fl.represent(true, false, false);
        return UDV_ERR_COMMAND_FAILED;
      }
      fl.waitReady(false);
      contents(fl, fileSystem, publicSize, pub, publicLabel);
      RebuildWindow rebuild(fl);
      if (const int o = rebuild.opened()) return o;
      if (fl.cmd().W35Command0705() != 0) return UDV_ERR_SET_PASSWORD;
      zeroSectors(fl);
      for (uint32_t reads = 0;; ++reads) {
        if (presetStatus(fl, {4}).b[4] == kRebuildDone) break;
        if (reads + 1 >= kRebuildReadLimit) return UDV_ERR_SET_PASSWORD;
        zeroSectors(fl);
      }
      contents(fl, fileSystem, total - publicSize, pub, secureLabel);
      if (fl.cmd().SynchronizeCache() != 0 || fl.cmd().W35Command070501() != 0 || fl.cmd().SynchronizeCache() != 0)
        return UDV_ERR_SET_PASSWORD;
      if (const int e = rebuild.end()) return e;
      for (uint32_t attempt = 0; attempt < kShowAttempts; ++attempt) {
        presetStatus(fl, {3, 4});
        if (fl.represent(true, false, false, [&] {}).command == 0) return 0;
        Pause(kFormatSettleMs);
      }
      return UDV_ERR_LOGIN_REJECTED;
    }();
  } catch (int raised) {
    // The failures that end the flow at once, the held volume released on the way out.
    return sdk::VolumeResult(raised);
  }
  if (!hidMode()) fl.release(kUnlockSettleMs);
  Pause(kFormatSettleMs);
  fl.retargetLun(pub);
  fl.waitReady(false);
  return sdk::VolumeResult(result);
}

int FormatBody(Opener opener, uint8_t drive, const char* label, uint32_t fileSystem, uint8_t trackAligned,
               int32_t geometryKind) {
  if (!driveOk(drive) || (fileSystem != kFormatFat && fileSystem != kFormatExFat) || !labelOk(label))
    return UDV_ERR_INVALID_PARAMETER;
  Flow fl(drive, opener);
  if (const int r = fl.open(false, false)) return r;
  fl.retarget(drive);
  uint8_t lun = 0;
  if (hidMode()) {
    uint32_t index = 0;
    if (GetLunIndexOfLetter(drive, &index, fl.record().lunLetters, fl.record().lunCount) != 0) return UDV_ERR_NO_DEVICE;
    lun = static_cast<uint8_t>(index);
  } else if (fl.session().GetLunOfDrive(&lun, nullptr) != 0) {
    return UDV_ERR_COMMAND_FAILED;
  }
  std::vector<char> buffer;
  copyLabel(buffer, label);
  // A LUN the writers cannot address is refused before anything moves.
  uint64_t sectors = 0;
  if (const int r = ReadFormatSectors(fl.session(), &sectors)) return r;
  Status st;
  if (fl.readStatus(st) != 0) return UDV_ERR_COMMAND_FAILED;
  if (st.refusal() != 0) return UDV_ERR_PASSWORD_SET;
  const bool represents = fl.record().mode != kSinglePublicMode;
  const uint8_t shown = st.unlocked();
  // The secure LUN is shown or hidden again as it was: 0, or the code of the command that failed.
  // The format's writes reach the medium only with a SYNCHRONIZE CACHE the drive accepts: one
  // refused before the format stops the flow with nothing written (the drive would refuse the
  // one after it too), one refused after the format fails it.
  const auto present = [&](bool written) -> int {
    if (!represents || shown > 1) {
      if (written && fl.cmd().SynchronizeCache() != 0) return UDV_ERR_FORMAT;
      return 0;
    }
    const Presented p = fl.represent(shown == 1, true, !written, [&] { fl.waitReady(false); });
    if (p.sync != 0 && !written) return UDV_ERR_COMMAND_FAILED;
    if (p.command != 0)
      return shown == 1 ? static_cast<int>(UDV_ERR_LOGIN_REJECTED) : static_cast<int>(UDV_ERR_MEDIA_DETACH);
    return p.sync != 0 ? static_cast<int>(UDV_ERR_FORMAT) : 0;
  };
  if (const int r = present(false)) return r;

  const int result = runFlow([&]() -> int {
    if (!hidMode())
      if (const int r = fl.lock(drive)) return r;
    fl.waitReady(false);
    if (fileSystem == kFormatFat) {
      CSessionFormatTarget target(fl.session());
      if (sectors > 0xFFFFFFFFull || sdk::FormatFat(target, 0, static_cast<uint32_t>(sectors), lun, kAllFatParts,
                                                    buffer.data(), 0, trackAligned, geometryKind) != 0)
        return UDV_ERR_FORMAT;
    } else {
      contents(fl, fileSystem, sectors, lun, label);
    }
    Pause(kFormatSettleMs);
    return present(true);
  });
  if (!hidMode()) fl.release(kUnlockSettleMs);
  fl.retarget(drive);
  fl.waitReady(result != 0);
  return sdk::VolumeResult(result);
}

}  // namespace

int W35_ResizePublicPartition(uint8_t drive, uint64_t publicSize, const char* publicLabel, const char* secureLabel,
                              uint32_t fileSystem) {
  return runFlow([&] { return ResizeBody(Opener::Session, drive, publicSize, publicLabel, secureLabel, fileSystem); });
}

int W35_FormatPartition(uint8_t drive, const char* label, uint32_t fileSystem, uint8_t trackAligned,
                        int32_t geometryKind) {
  return runFlow([&] { return FormatBody(Opener::Session, drive, label, fileSystem, trackAligned, geometryKind); });
}

int W62_ResizePublicPartition(uint8_t drive, uint64_t publicSize, const char* publicLabel, const char* secureLabel,
                              uint32_t fileSystem) {
  return runFlow([&] { return ResizeBody(Opener::Bridge, drive, publicSize, publicLabel, secureLabel, fileSystem); });
}

int W62_FormatPartition(uint8_t drive, const char* label, uint32_t fileSystem, uint8_t trackAligned,
                        int32_t geometryKind) {
  return runFlow([&] { return FormatBody(Opener::Bridge, drive, label, fileSystem, trackAligned, geometryKind); });
}
