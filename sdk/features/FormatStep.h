// Writing a fresh file system (or zeros) into one LUN through a device session: the step the
// password and partition flows share once they hold the LUN's volume.
#pragma once

#include <cstdint>

#include "device/DeviceSession.h"
#include "format/FormatTarget.h"

class CSCSIFunction;

// The formatters' command target over a session's commander.
class CSessionFormatTarget : public CFormatTarget {
 public:
  explicit CSessionFormatTarget(CDeviceSession& session) : session_(session) {}

  uint8_t GetTargetKind() const override { return session_.GetTargetKind(); }
  uint8_t GetLayoutVariant() const override { return session_.layoutVariant; }
  int Write10(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) override;
  int Write16(uint64_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) override;
  int VendorWriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t lun, uint8_t blockFactor) override;
  int ReadInfoPage(const char* name, uint8_t* out) override;
  int VendorCommand(uint32_t first, uint32_t count, uint8_t lun, uint32_t reserved) override;

 private:
  CDeviceSession& session_;
};

// File systems of the password and partition flows.
constexpr uint32_t kFormatZeros = 0;
constexpr uint32_t kFormatFat = 1;
constexpr uint32_t kFormatExFat = 2;

// The size in 512-byte sectors of the LUN the session is aimed at (into `sectors` when given):
// 0; 21 when its capacity cannot be read; 81 when its blocks are of another size, which the
// writers cannot address (every structure would land at a multiple of its place).
int ReadFormatSectors(CDeviceSession& session, uint64_t* sectors);

// Whether `fileSystem` can go on a LUN of `sectors` 512-byte sectors, asked before anything is
// changed for it: 0, or 81 for no sector at all, fewer than the zeroing writes, or a FAT size
// beyond 32 bits.
int FormatFits(uint32_t fileSystem, uint64_t sectors);

// ReadFormatSectors, then FormatFits: 0 with the size in `sectors` (when given), 21 when the
// capacity cannot be read, or 81.
int ReadFormatFit(CDeviceSession& session, uint32_t fileSystem, uint64_t* sectors);

// `fileSystem` 0: 128 zeroed sectors at sector 0; 1: FAT with all its parts and `labelBuffer`;
// 2: exFAT with `label` and the allocation unit. 0, or 81 for any failure; a LUN whose blocks
// are not 512 bytes, and a FAT size beyond 32 bits, are refused with nothing written. Flows that
// change the drive before they format (a password set or cleared) ask ReadFormatSectors first.
int FormatLunStep(CDeviceSession& session, uint32_t fileSystem, uint64_t sectors, uint32_t lun, const char* labelBuffer,
                  const char* label, uint32_t exFatUnit);

// The writes of a format step reach the medium: SYNCHRONIZE CACHE, the drive's answer judged.
// A drive may hold what it was sent in its cache and lose it with its power; a format it has not
// flushed is not yet on the LUN. 0, or 81.
int FlushFormatStep(CDeviceSession& session);

// The older family's format step: exFAT aligned to the unit of the RD page read now, that page
// kept in the device's listed record (when given); FAT and zeros as FormatLunStep; flushed. 0, 21
// when the RD page cannot be read, or 81.
int FormatLunStepOlder(CSCSIFunction& function, DeviceRecord* listed, uint32_t fileSystem, uint64_t sectors,
                       uint32_t lun, const char* labelBuffer, const char* label);
