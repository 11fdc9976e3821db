// The partition layout and mode exports: resizing the CD-ROM LUN, the hidden area and the public
// LUN, the media-change signal, the mode switches and how a LUN presents itself. The resizes send
// the resize command (or write the hidden-area field) and then wipe or format every LUN whose
// extent moved; the mode exports only write a new INFO page, which the drive applies itself.
// Every write to a data LUN happens under a volume lock the flow holds; a lock that failed writes
// nothing and is the flow's failure.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "api/OlderFlow.h"
#include "api/UdvExports.h"
#include "device/Discovery.h"
#include "features/W35Partition.h"

namespace {

using namespace sdk::older;
using sdk::Pause;
using sdk::Raise;

constexpr uint32_t kWipeSectors = 128;
constexpr uint32_t kCdromBlockFactor = 4;  // 2048-byte blocks
constexpr uint32_t kMaxResizeSteps = 20;
constexpr uint8_t kPresentAsFixed = 0xA0;
constexpr uint8_t kPresentAsRemovable = 0xA1;
constexpr uint32_t kClosingWaitRetries = 20;
constexpr uint32_t kClosingWaitDelayMs = 500;
constexpr uint32_t kPreparationPauseMs = 1500;

constexpr uint32_t kPartitionModes[] = {3, 7, 8, 21};
constexpr uint32_t kSingleCdromMode = 30;
constexpr uint32_t kTwoLunMode = 7;

uint64_t roundUp(uint64_t value, uint32_t unit) {
  return unit ? (value + unit - 1) / unit * unit : value;
}

// The steps the drive takes to move the data of the LUN that gives room.
uint8_t resizeSteps(uint32_t currentSize, uint32_t unit) {
  return static_cast<uint8_t>(unit && currentSize <= kMaxResizeSteps * unit ? currentSize / unit : kMaxResizeSteps);
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// These flows change the division only while no password guards the secure area.
void requireNoPassword(OlderFlow& fl) {
  if (!noPasswordInEffect(fl.readStatus().state)) Raise(UDV_ERR_LOCKED);
}

// A LUN that refuses writes (and, for the secure LUN, one carrying the partition flag) keeps its
// extent: 84.
void writeCheck(OlderFlow& fl, int32_t lun, bool withPartitionFlag) {
  if (lun < 0) return;
  fl.retargetLun(lun);
  uint8_t wp = 0;
  if (GetWriteProtectFromModeSense(fl.function(), &wp, 0) != 0) Raise(UDV_ERR_COMMAND_FAILED);
  if (!wp && withPartitionFlag && GetPartitionFlag(fl.function(), &wp) != 0) Raise(UDV_ERR_COMMAND_FAILED);
  if (wp) Raise(UDV_ERR_PASSWORD_SET);
}

// The RD page's unit (the page kept in the record) and the total the partitions share.
struct Geometry {
  uint32_t unit = 0;
  uint32_t total = 0;
};
Geometry readGeometry(OlderFlow& fl, int totalFailure) {
  Geometry g;
  uint8_t rd[page::kPageBytes] = {};
  if (GetUnitSize(fl.function(), &g.unit, rd, sizeof rd) != 0 || g.unit == 0) Raise(UDV_ERR_COMMAND_FAILED);
  std::memcpy(fl.record().rdPage, rd, sizeof rd);
  if (GetTotalCapacity(fl.function(), &g.total, fl.record().rdPage) != 0) Raise(totalFailure);
  return g;
}

uint32_t hiddenSizeFromDrive(OlderFlow& fl) {
  uint8_t b[4] = {};
  if (fl.cmd().GetHiddenAreaSize(b) != 0) Raise(UDV_ERR_HIDDEN_SIZE);
  return page::le32(b, 0);
}

// The start of the current target's data LUN read as zero, flushed (a drive may hold writes in
// its cache and lose them with its power): 0 or 81.
int wipeLun(OlderFlow& fl) {
  const std::vector<uint8_t> zeros(kWipeSectors * 512, 0);
  return fl.cmd().Write10(0, kWipeSectors, zeros.data(), 1) == 0 && fl.cmd().SynchronizeCache() == 0
             ? 0
             : static_cast<int>(UDV_ERR_FORMAT);
}

// The start of the CD-ROM LUN (at most its `sectors`) read as zero, flushed: 0 or 44.
int wipeCdrom(OlderFlow& fl, uint64_t sectors) {
  const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(sectors, kWipeSectors)) * 512;
  const std::vector<uint8_t> zeros(bytes, 0);
  const uint32_t blocks = bytes / (kCdromBlockFactor * 512);
  return fl.cmd().Write10(0, blocks, zeros.data(), kCdromBlockFactor) == 0 && fl.cmd().SynchronizeCache() == 0
             ? 0
             : static_cast<int>(UDV_ERR_CDROM_WRITE);
}

// The LUN's contents: FAT or exFAT over `sectors`, or (`fileSystem` 0) zeros when `wipeOnZero`,
// else nothing. Raises 81.
void contents(OlderFlow& fl, uint32_t fileSystem, uint64_t sectors, int32_t lun, const char* label, uint32_t unit,
              bool wipeOnZero) {
  if (fileSystem == kFormatZeros && !wipeOnZero) return;
  Scratch buffer(kLabelBytes);
  buffer.fillText(label);
  if (const int r = FormatLunStep(fl.session(), fileSystem, sectors, static_cast<uint32_t>(lun), buffer.text(),
                                  buffer.text(), unit))
    Raise(r);
  if (const int r = FlushFormatStep(fl.session())) Raise(r);
}

// Whether `fileSystem` can go on `lun` over `sectors`, asked of the LUN before the flow changes
// anything: 0, 21 when its capacity cannot be read, or 81.
int fitsOn(OlderFlow& fl, int32_t lun, uint32_t fileSystem, uint64_t sectors) {
  fl.retargetLun(lun);
  if (const int r = ReadFormatSectors(fl.session(), nullptr)) return r;
  return FormatFits(fileSystem, sectors);
}

// Locks a LUN's volume before anything is written to it: a lock that failed is the step's
// failure.
void lockForWrite(OlderFlow& fl, int32_t lun) {
  if (const int r = fl.lock(lun)) Raise(r);
}

// Where the file system on the current target's LUN ends, in bytes from the LUN's start: a FAT or
// exFAT boot sector's volume, or the last partition of a partition table; 0 when the first sector
// holds neither. A LUN of other than 512-byte blocks is taken as filled, as the maker's drives
// come: its first block is not read here. 0, or 21 when the LUN cannot be read.
int volumeEnd(OlderFlow& fl, uint64_t* end) {
  uint64_t blocks = 0;
  uint16_t block = 0;
  if (fl.session().ReadCapacities(&blocks, &block, 0) != 0) return UDV_ERR_COMMAND_FAILED;
  if (block != 512) {
    *end = blocks * block;
    return 0;
  }
  uint8_t s[512] = {};
  if (fl.cmd().Read10(0, 1, s) != 0) return UDV_ERR_COMMAND_FAILED;
  *end = 0;
  const bool signed55 = s[510] == 0x55 && s[511] == 0xAA;
  if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) {
    const uint64_t length = page::le32(s, 72) | (uint64_t(page::le32(s, 76)) << 32);
    // A shift no volume has makes an end past any LUN.
    *end = s[108] < 32 && length < (uint64_t(1) << 32) ? length << s[108] : UINT64_MAX;
  } else if (signed55 && (s[0] == 0xEB || s[0] == 0xE9)) {
    const uint64_t sectors = page::le16(s, 19) ? page::le16(s, 19) : page::le32(s, 32);
    *end = sectors * page::le16(s, 11);
  } else if (signed55) {
    for (uint32_t e = 0; e < 4; ++e) {
      const uint8_t* entry = &s[446 + 16 * e];
      if (!entry[4]) continue;
      // The protective entry of a GPT disk covers the disk: the disk as a whole.
      const uint64_t last = entry[4] == 0xEE ? blocks : uint64_t(page::le32(entry, 8)) + page::le32(entry, 12);
      *end = std::max(*end, last * 512);
    }
  }
  return 0;
}

// A mode change keeps what the data LUNs hold, and the drive presents each LUN of the new layout
// over its new share of the flash: a file system that would then reach past its LUN would be cut
// off, so the change is refused before anything is written. The new shares as the drive divides
// them: a CD-ROM or public area takes the first-partition size, a secure area beside it the rest
// of the room the hidden area leaves, and a single area all of that room. 0, 20 when a volume
// does not fit, 21 when a LUN cannot be read, or 34.
int volumesFitNewMode(OlderFlow& fl, uint32_t mode, uint64_t total, uint64_t newPublic, uint64_t newHidden) {
  if (fl.hidTarget()) return 0;  // no sector can be read over HID
  uint32_t count = 0;
  int32_t cdrom = -1, secure = -1, pub = -1;
  if (GetLunLayout(&fl.session(), mode, 0, &count, &cdrom, &secure, &pub) != 0) return UDV_ERR_NO_DEVICE;
  const uint64_t room = total > newHidden ? total - newHidden : 0;
  const bool twoAreas = secure >= 0 && (cdrom >= 0 || pub >= 0);
  const auto shareOf = [&](int32_t lun) -> uint64_t {
    if (!twoAreas) return room;
    // Mode 8 shows its public area while no password opens the secure one.
    if (lun == cdrom || lun == pub) return std::min(newPublic, room);
    return room > newPublic ? room - newPublic : 0;
  };
  for (const int32_t lun : {fl.publicLun(), fl.secureLun()}) {
    if (lun < 0 || static_cast<uint32_t>(lun) >= count || !fl.letterOf(lun)) continue;
    fl.retargetLun(lun);
    uint64_t end = 0;
    if (const int r = volumeEnd(fl, &end)) return r;
    if (end > shareOf(lun) * 512) return UDV_ERR_INVALID_PARAMETER;
  }
  return 0;
}

// The new INFO page, from the one the opening read.
struct InfoPage {
  uint8_t b[page::kPageBytes] = {};
  explicit InfoPage(const uint8_t* from) { std::memcpy(b, from, sizeof b); }
};

}  // namespace

UDV_RESULT WINAPI UDV_ResizeHiddenArea(uint8_t drive, uint64_t hiddenSize) {
  return sdk::RunDeviceExport(
      "UDV_ResizeHiddenArea", drive, []() -> UDV_RESULT { return 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(false)) return r;
        requireNoPassword(fl);
        if (const int r = fl.layoutOf(fl.info()[page::kMode])) return r;
        writeCheck(fl, fl.publicLun(), false);
        writeCheck(fl, fl.secureLun(), true);
        const Geometry g = readGeometry(fl, UDV_ERR_COMMAND_FAILED);
        uint32_t publicSize = 0, hidden = 0;
        GetPublicSize(fl.info(), &publicSize);
        GetHiddenAreaSizeFromPage(fl.info(), &hidden);
        const uint64_t used = uint64_t(hidden) + publicSize;
        const uint64_t free = g.total > used ? g.total - used : 0;
        if (fl.lunCount() > 1 && hiddenSize > free) return UDV_ERR_INVALID_PARAMETER;
        const uint64_t reserved = uint64_t(g.unit) * (fl.lunCount() + 1);
        if (hiddenSize > (g.total > reserved ? g.total - reserved : 0)) return UDV_ERR_INVALID_PARAMETER;

        // The file systems of the data LUNs reach into the area that moves: they are wiped
        // first, and the size stays as it was when that cannot be done.
        int result = guarded([&] {
          if (fl.publicLun() >= 0) {
            lockForWrite(fl, fl.publicLun());
            if (const int r = wipeLun(fl)) Raise(r);
          }
          if (fl.secureLun() >= 0 && fl.lunCount() > 1) {
            lockForWrite(fl, fl.secureLun());
            if (const int r = wipeLun(fl)) Raise(r);
          }
        });
        fl.release(sdk::state().hidMode ? 0 : kReleaseMs);
        if (result) return sdk::VolumeResult(result);

        if (fl.cdromLun() >= 0) {
          fl.retargetLun(fl.cdromLun());
          const uint64_t cdSectors = fl.capacity();
          fl.retargetLun(fl.cdromLun());
          if (const int r = wipeCdrom(fl, cdSectors)) return r;
        }
        fl.retarget(drive);
        const uint64_t newHidden = roundUp(hiddenSize, g.unit);
        if (SetHiddenAreaSize(f, static_cast<uint32_t>(newHidden), fl.info()) != 0) return UDV_ERR_RESIZE;
        return UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_ResizeCDPartition(uint8_t drive, uint64_t cdSize, const char* label, uint32_t fileSystem) {
  return sdk::RunDeviceExport(
      "UDV_ResizeCDPartition", drive,
      [&]() -> UDV_RESULT { return fileSystem > kFormatExFat || cdSize == 0 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(true)) return r;
        Scratch labelBuffer(kLabelBytes);
        labelBuffer.fillText(label);
        const int32_t cdrom = fl.cdromLun();
        const int32_t secure = fl.secureLun();
        // The flow gives the room it takes from (or returns to) the secure LUN behind the
        // CD-ROM LUN; a layout without one has nothing to resize against.
        if (cdrom < 0 || secure < 0) return UDV_ERR_NO_DEVICE;
        requireNoPassword(fl);
        const Geometry g = readGeometry(fl, UDV_ERR_HIDDEN_SIZE);
        if (cdSize < g.unit) return UDV_ERR_INVALID_PARAMETER;
        uint32_t hidden = 0, currentCd = 0;
        GetHiddenAreaSizeFromPage(fl.info(), &hidden);
        GetPublicSizeFromPage(fl.info(), &currentCd);
        writeCheck(fl, secure, false);
        const uint64_t outside = uint64_t(currentCd) + hidden;
        const uint32_t currentSecure = g.total > outside ? static_cast<uint32_t>(g.total - outside) : 0;
        const uint64_t room = uint64_t(currentSecure) + currentCd;
        if (room < g.unit || cdSize > room - g.unit) return UDV_ERR_INVALID_PARAMETER;
        uint64_t newCd = roundUp(cdSize, g.unit);
        if (newCd > room - g.unit) newCd -= g.unit;
        const uint64_t newSecure = room - newCd;
        if (newSecure < g.unit) return UDV_ERR_INVALID_PARAMETER;
        // The secure LUN is emptied before the resize and formatted after it: what both need is
        // judged before anything changes.
        if (const int r = fitsOn(fl, secure, kFormatFat, currentSecure)) return r;
        if (fileSystem != kFormatZeros && FormatFits(fileSystem, newSecure) != 0) return UDV_ERR_FORMAT;

        // The secure LUN's old file system is emptied before its extent moves; where that
        // cannot be done the extent stays.
        const int emptied = guarded([&] {
          lockForWrite(fl, secure);
          formatLun(fl, kFormatFat, currentSecure, secure, Scratch(kLabelBytes));
        });
        fl.release(kReleaseMs);
        if (emptied != 0) return sdk::VolumeResult(emptied);
        int result = 0;

        fl.retargetLun(cdrom);
        uint8_t state = 0, check = 0;
        if (fl.cmd().ResizePartition(static_cast<uint32_t>(newCd), &state, &check, 1, resizeSteps(currentCd, g.unit)) !=
                0 ||
            check == kCheckWrong)
          return UDV_ERR_RESIZE;
        fl.waitReady();
        if (const int r = wipeCdrom(fl, currentCd)) return r;

        const int formatted = guarded([&] {
          lockForWrite(fl, secure);
          fl.waitReady();
          if (fileSystem == kFormatFat) Pause(kSettleMs);
          contents(fl, fileSystem, newSecure, secure, labelBuffer.text(), g.unit, false);
        });
        if (formatted) result = formatted;
        fl.release(kReleaseMs);
        fl.retarget(drive);
        fl.cmd().SignalMediaChange(u8(cdrom));
        Pause(kMediaChangeMs);
        fl.waitReady(result != 0);
        return sdk::VolumeResult(result);
      });
}

UDV_RESULT WINAPI UDV_ResizePublicPartition(uint8_t drive, uint64_t publicSize, const char* publicLabel,
                                            const char* secureLabel, uint32_t fileSystem) {
  return sdk::RunDeviceExport(
      "UDV_ResizePublicPartition", drive,
      [&]() -> UDV_RESULT {
        return fileSystem > kFormatExFat || publicSize == 0 || !publicLabel || !secureLabel ? UDV_ERR_INVALID_PARAMETER
                                                                                            : 0;
      },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(true)) return r;
        if (fl.w35()) return W35_ResizePublicPartition(drive, publicSize, publicLabel, secureLabel, fileSystem);
        const bool shared = fl.mode() == kSharedLunMode;
        if (fl.mode() != kTwoLunMode && !shared) return UDV_ERR_NO_DEVICE;
        const int32_t pub = fl.publicLun();
        const int32_t secure = fl.secureLun();
        uint32_t unit = 0;
        {
          uint8_t rd[page::kPageBytes] = {};
          if (GetUnitSize(f, &unit, rd, sizeof rd) != 0 || unit == 0) return UDV_ERR_COMMAND_FAILED;
          std::memcpy(fl.record().rdPage, rd, sizeof rd);
        }
        requireNoPassword(fl);
        if (pub < 0 || secure < 0) return UDV_ERR_NO_DEVICE;
        writeCheck(fl, pub, false);
        writeCheck(fl, secure, true);
        // The LUNs the resize formats must take the writers' sectors, asked before the drive
        // changes (mode 8 shows only the public area until unlocked: one LUN for both).
        for (const int32_t lun : {pub, secure}) {
          if (shared && lun != pub) continue;
          fl.retargetLun(lun);
          if (const int r = ReadFormatSectors(fl.session(), nullptr)) return r;
        }

        // Mode 8 shows the secure area only while unlocked: the flow unlocks it with a password of
        // its own, which leaves the drive again on every way out once it was set.
        bool temporarySet = false;
        int result = 0;
        const auto record = [&](int r) {
          if (result == 0) result = r;
        };
        const auto removeTemporary = [&] {
          if (!temporarySet) return;
          // A volume released on the way here leaves the session on a closed handle.
          if (!fl.held(pub) && !fl.held(secure)) fl.retargetLun(pub);
          // A status that cannot be read says nothing of the password: the removal goes out then.
          Status st;
          if (fl.cmd().GetPasswordStatus(&st.state, &st.check) != 0 || !noPasswordInEffect(st.state))
            record(removeTemporaryPassword(fl, UDV_ERR_PASSWORD_COMMAND));
          temporarySet = false;
        };
        const auto finish = [&](int r) -> UDV_RESULT {
          fl.release(kReleaseMs);
          record(r);
          removeTemporary();
          return sdk::VolumeResult(result);
        };

        if (shared) {
          // A lost answer says nothing of what the drive did: the password counts as set once sent.
          temporarySet = true;
          if (fl.cmd().SetPasswordBlock(nullptr, 0, kTemporaryPassword, sizeof kTemporaryPassword, nullptr, 0, 0) != 0)
            return finish(UDV_ERR_PASSWORD_COMMAND);
          Pause(kSettleMs);
          Status st;
          if (fl.cmd().GetPasswordStatus(&st.state, &st.check) != 0 || st.state != kUnlocked)
            return finish(UDV_ERR_COMMAND_FAILED);
          fl.waitReady();
        }

        Pause(kReleaseMs);
        uint32_t total = 0;
        if (GetTotalCapacity(f, &total, fl.record().rdPage) != 0) return finish(UDV_ERR_COMMAND_FAILED);
        uint32_t hidden = 0;
        try {
          hidden = hiddenSizeFromDrive(fl);
        } catch (int raised) {
          return finish(raised);
        }
        uint32_t currentPublic = 0;
        GetPublicSize(fl.info(), &currentPublic);
        const uint64_t outside = uint64_t(hidden) + currentPublic;
        const uint32_t currentSecure = total > outside ? static_cast<uint32_t>(total - outside) : 0;
        const uint64_t reserved = uint64_t(unit) + hidden;
        const uint64_t limit = total > reserved ? total - reserved : 0;
        if (publicSize > limit || limit == 0) return finish(UDV_ERR_INVALID_PARAMETER);
        uint64_t newPublic = roundUp(publicSize, unit);
        if (newPublic > limit) newPublic -= unit;
        const uint64_t newSecure = uint64_t(total) - newPublic - hidden;
        if ((!shared && FormatFits(kFormatFat, currentPublic) != 0) ||
            (fileSystem != kFormatZeros && FormatFits(fileSystem, newSecure) != 0) ||
            FormatFits(fileSystem, newPublic) != 0)
          return finish(UDV_ERR_FORMAT);

        // Preparation: the public LUN's file system emptied (mode 7), or the secure area opened
        // under the temporary password (mode 8). A public LUN that could not be emptied keeps
        // its extent.
        if (!shared) {
          const int emptied = guarded([&] {
            fl.lock(secure);  // nothing is written to it here
            lockForWrite(fl, pub);
            formatLun(fl, kFormatFat, currentPublic, pub, Scratch(kLabelBytes));
          });
          if (emptied != 0) return finish(emptied);
        } else {
          for (int pass = 0; pass < 2; ++pass) {
            if (pass) {
              fl.releaseLun(secure, 0);
              Pause(kPreparationPauseMs);
              Pause(kMediaChangeMs);
            }
            fl.lock(secure);
            fl.waitReady();
            fl.cmd().Login(kTemporaryPassword, sizeof kTemporaryPassword, 0);
            fl.waitReady();
          }
        }
        fl.release(kReleaseMs);

        fl.retargetLun(pub);
        if (shared) {
          Status st;
          if (fl.cmd().GetPasswordStatus(&st.state, &st.check) != 0) return finish(UDV_ERR_COMMAND_FAILED);
          if (st.state != kUnlocked) fl.cmd().Login(kTemporaryPassword, sizeof kTemporaryPassword, 0);
        }
        fl.waitReady();
        uint8_t state = 0, check = 0;
        if (fl.cmd().ResizePartition(static_cast<uint32_t>(newPublic), &state, &check, 1,
                                     resizeSteps(currentSecure, unit)) != 0 ||
            check == kCheckWrong)
          return finish(UDV_ERR_RESIZE);
        if (fl.olderFamily()) fl.cmd().SignalMediaChange(u8(pub));
        Pause(kMediaChangeMs);
        fl.waitReady();

        if (!shared) {
          record(guarded([&] {
            lockForWrite(fl, secure);
            lockForWrite(fl, pub);
            fl.targetHeld(secure);
            fl.waitReady();
            contents(fl, fileSystem, newSecure, secure, secureLabel, unit, false);
            fl.targetHeld(pub);
            fl.waitReady();
            contents(fl, fileSystem, newPublic, pub, publicLabel, unit, true);
          }));
          fl.release(kReleaseMs);
        } else {
          record(guarded([&] {
            lockForWrite(fl, secure);
            fl.waitReady();
            contents(fl, fileSystem, newSecure, secure, secureLabel, unit, false);
            fl.waitReady();
            fl.cmd().Login(kTemporaryPassword, sizeof kTemporaryPassword, 0);
            fl.waitReady();
            fl.releaseLun(secure, kReleaseMs);
            lockForWrite(fl, pub);
            contents(fl, fileSystem, newPublic, pub, publicLabel, unit, true);
          }));
          removeTemporary();
          fl.release(kReleaseMs);
        }

        fl.retargetLun(pub);
        fl.cmd().SignalMediaChange(u8(pub));
        Pause(kMediaChangeMs);
        fl.waitReady(result != 0, kClosingWaitDelayMs, kClosingWaitRetries);
        return sdk::VolumeResult(result);
      });
}

UDV_RESULT WINAPI UDV_SetDevice_MediaChanged(uint8_t drive) {
  return sdk::RunDeviceExport(
      "UDV_SetDevice_MediaChanged", drive, []() -> UDV_RESULT { return 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        uint8_t opened = drive;
        DeviceRecord* record = nullptr;
        if (const int r = OpenDevice(opened, f, nullptr, nullptr, 0, nullptr, &record)) return r;
        CDeviceSession& session = f.session();
        CSCSICommander& cmd = session.commander;
        const bool hid = session.GetTargetKind() == kTargetHidPath;
        const auto waitReady = [&] {
          if (hid) return;
          uint8_t sense[32] = {};
          session.WaitReady(0, sense, sizeof sense, kWaitRetries, kWaitDelayMs);
        };
        if (sdk::state().w35Family) {
          uint8_t shown = 0;
          if (cmd.GetStatusW35(nullptr, nullptr, nullptr, &shown, nullptr, nullptr, nullptr, nullptr) != 0)
            return UDV_ERR_COMMAND_FAILED;
          if (shown == 0) {
            cmd.SynchronizeCache();
            if (cmd.DetachMediaW35() != 0) return UDV_ERR_MEDIA_DETACH;
            waitReady();
          } else if (shown == 1) {
            cmd.SynchronizeCache();
            if (cmd.AttachMediaW35() != 0) return UDV_ERR_LOGIN_REJECTED;
            waitReady();
          }
          Pause(kMediaChangeMs);
          return UDV_OK;
        }
        uint8_t lun = 0;
        if (hid) {
          uint32_t index = 0;
          if (GetLunIndexOfLetter(drive, &index, record->lunLetters, record->lunCount) != 0) return UDV_ERR_NO_DEVICE;
          lun = static_cast<uint8_t>(index);
        } else if (session.GetLunOfDrive(&lun, nullptr) != 0) {
          return UDV_ERR_COMMAND_FAILED;
        }
        // A drive that did not take the signal still presents its old medium: the caller is told.
        const int signalled = cmd.SignalMediaChange(lun);
        Pause(kMediaChangeMs);
        if (signalled != 0) return UDV_ERR_COMMAND_FAILED;
        uint8_t capacity[8] = {};
        cmd.ReadCapacity10(capacity);  // a drive presenting a new medium may answer UNIT ATTENTION
        return UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_ChangeMode(uint8_t drive, uint32_t mode, uint64_t publicSize, uint64_t hiddenSize) {
  return sdk::RunDeviceExport(
      "UDV_ChangeMode", drive,
      [&]() -> UDV_RESULT {
        const bool known =
            std::find(std::begin(kPartitionModes), std::end(kPartitionModes), mode) != std::end(kPartitionModes);
        return !known || (publicSize == 0 && mode != kSinglePublicMode) ? UDV_ERR_INVALID_PARAMETER : 0;
      },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(false)) return r;
        if (const int r = fl.layoutOf(fl.info()[page::kMode])) return r;
        hiddenSizeFromDrive(fl);
        const Geometry g = readGeometry(fl, UDV_ERR_HIDDEN_SIZE);
        const uint64_t limit = g.total > g.unit ? g.total - g.unit : 0;
        if (mode != kSinglePublicMode && (publicSize >= limit || hiddenSize >= limit - publicSize))
          return UDV_ERR_INVALID_PARAMETER;
        // Whatever the mode, the hidden area leaves at least one unit to the LUNs.
        if (hiddenSize > limit) return UDV_ERR_INVALID_PARAMETER;
        const uint64_t newPublic = roundUp(publicSize, g.unit);
        const uint64_t newHidden = hiddenSize ? roundUp(hiddenSize, g.unit) : 0;
        uint32_t currentCd = 0;
        if (fl.cdromLun() >= 0) GetPublicSizeFromPage(fl.info(), &currentCd);
        writeCheck(fl, fl.publicLun(), false);
        writeCheck(fl, fl.secureLun(), true);
        requireNoPassword(fl);
        if (const int r = volumesFitNewMode(fl, mode, g.total, newPublic, newHidden)) return r;
        if (fl.cdromLun() >= 0) {
          fl.retargetLun(fl.cdromLun());
          if (const int r = wipeCdrom(fl, currentCd)) return r;
        }
        InfoPage p(fl.info());
        if (newHidden) {
          p.b[page::kHiddenMarker] = 'O';
          p.b[page::kHiddenMarker + 1] = 'V';
          putBe32(&p.b[page::kHiddenSize], static_cast<uint32_t>(newHidden));
        } else {
          std::memset(&p.b[page::kHiddenMarker], 0, 6);
        }
        putBe32(&p.b[page::kFirstPartitionSize], mode == kSinglePublicMode ? 0 : static_cast<uint32_t>(newPublic));
        p.b[page::kMode] = u8(mode);
        p.b[page::kPresentation] = kPresentAsFixed;
        p.b[page::kPresentation + 1] = kPresentAsFixed;
        if (fl.cmd().WriteInfoPage(p.b) != 0) return UDV_ERR_SET_STRING;
        fl.waitReady();
        return UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_ChangeMode_3_30(uint8_t drive, uint32_t mode) {
  return sdk::RunDeviceExport(
      "UDV_ChangeMode_3_30", drive,
      [&]() -> UDV_RESULT {
        return mode != kSinglePublicMode && mode != kSingleCdromMode ? UDV_ERR_INVALID_PARAMETER : 0;
      },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(false)) return r;
        if (const int r = fl.layoutOf(fl.info()[page::kMode])) return r;
        const uint32_t hidden = hiddenSizeFromDrive(fl);
        uint8_t letters[3] = {};  // CD-ROM, public, secure
        if (!fl.hidTarget()) {
          const int32_t roles[3] = {fl.cdromLun(), fl.publicLun(), fl.secureLun()};
          for (int i = 0; i < 3; ++i) {
            if (roles[i] < 0) continue;
            uint32_t type = 0;
            const int r = ScanVolumesForDevice(fl.session(), drive, static_cast<uint8_t>(roles[i]), &letters[i], &type,
                                               BuiltInFilters());
            if (r == 1) return UDV_ERR_NOT_READY;
            if (r != 0) return UDV_ERR_INVALID_PARAMETER;
            if (i == 0 && type != DRIVE_CDROM) return UDV_ERR_NO_DEVICE;
          }
        }
        const Geometry g = readGeometry(fl, UDV_ERR_HIDDEN_SIZE);
        uint32_t currentCd = 0;
        if (fl.cdromLun() >= 0) GetPublicSizeFromPage(fl.info(), &currentCd);
        for (int i = 1; i < 3; ++i) {
          if (!letters[i]) continue;
          fl.retarget(letters[i]);
          uint8_t wp = 0;
          if (GetWriteProtectFromModeSense(f, &wp, 0) != 0) return UDV_ERR_COMMAND_FAILED;
          if (wp) return UDV_ERR_PASSWORD_SET;
        }
        uint8_t flag = 0;
        if (GetPartitionFlag(f, &flag) != 0) return UDV_ERR_COMMAND_FAILED;
        if (flag) return UDV_ERR_PASSWORD_SET;
        requireNoPassword(fl);
        if (letters[0]) {
          fl.retarget(letters[0]);
          if (const int r = wipeCdrom(fl, currentCd)) return r;
        }
        InfoPage p(fl.info());
        putBe32(&p.b[page::kFirstPartitionSize], mode == kSingleCdromMode && g.total > hidden ? g.total - hidden : 0);
        p.b[page::kMode] = u8(mode);
        if (fl.cmd().WriteInfoPage(p.b) != 0) return UDV_ERR_SET_STRING;
        fl.waitReady();
        return UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_SetDriveType(uint8_t drive, uint32_t type) {
  return sdk::RunDeviceExport(
      "UDV_SetDriveType", drive, [&]() -> UDV_RESULT { return type > 1 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OlderFlow fl(f, drive);
        if (const int r = fl.open(false)) return r;
        const char root[4] = {static_cast<char>(drive), ':', '\\', 0};
        if (GetDriveTypeA(root) == DRIVE_CDROM) return UDV_ERR_INVALID_PARAMETER;
        const uint8_t lun = fl.defaultPage()[page::kLun];
        const uint8_t current = fl.info()[page::kMode];
        requireNoPassword(fl);
        switch (fl.session().HasPartitionTable(lun)) {
          case 0:
            break;
          case 2:
            return UDV_ERR_DRIVE_TYPE_2;
          case 3:
            return UDV_ERR_DRIVE_TYPE_3;
          default:
            return UDV_ERR_COMMAND_FAILED;
        }
        InfoPage p(fl.info());
        const uint8_t chosen = type == 1 ? kPresentAsRemovable : kPresentAsFixed;
        const uint8_t other = type == 1 ? kPresentAsFixed : kPresentAsRemovable;
        if (current == kSinglePublicMode || current == 21) {
          p.b[page::kPresentation] = other;
          p.b[page::kPresentation + 1] = chosen;
        } else if (current == kTwoLunMode) {
          // Mode 7 has a presentation byte for each of its two LUNs and nothing beyond them.
          if (lun > 1) return UDV_ERR_NO_DEVICE;
          p.b[page::kPresentation + 1 - lun] = chosen;
        }
        if (fl.cmd().WriteInfoPage(p.b) != 0) return UDV_ERR_SET_STRING;
        fl.waitReady();
        return UDV_OK;
      });
}
