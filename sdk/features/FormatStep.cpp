/*
 * Puts a fresh file system or a run of zeros on the LUN a session is aimed at, in steps a caller
 * strings together: measure the LUN and judge the fit, write, then flush. The formatters reach the
 * drive through CSessionFormatTarget, which hands each command to the session's commander
 * unchanged. FormatLunStep leaves the flush to its caller, while FormatLunStepOlder flushes by
 * itself.
 */
#include "features/FormatStep.h"

#include <cstring>
#include <vector>

#include "api/UdvResult.h"
#include "format/ExFat.h"
#include "format/FatFormat.h"
#include "device/InfoPages.h"
#include "features/ScsiFunction.h"

namespace {
constexpr uint32_t kZeroSectors = 128;
constexpr uint32_t kAllFatParts = 15;
}  // namespace

int CSessionFormatTarget::Write10(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) {
  return session_.commander.Write10(lba, count, data, blockFactor);
}

int CSessionFormatTarget::Write16(uint64_t lba, uint32_t count, const uint8_t* data, uint8_t blockFactor) {
  return session_.commander.Write16(lba, count, data, blockFactor);
}

int CSessionFormatTarget::VendorWriteSectors(uint32_t lba, uint32_t count, const uint8_t* data, uint8_t lun,
                                             uint8_t blockFactor) {
  return session_.commander.VendorWriteSectors(lba, count, data, lun, blockFactor);
}

int CSessionFormatTarget::ReadInfoPage(const char* name, uint8_t* out) {
  return session_.commander.ReadInfoPage(name, out);
}

int CSessionFormatTarget::VendorCommand(uint32_t first, uint32_t count, uint8_t lun, uint32_t reserved) {
  return session_.commander.VendorCommand(first, count, lun, reserved);
}

int ReadFormatSectors(CDeviceSession& session, uint64_t* sectors) {
  uint64_t count = 0;
  uint16_t size = 0;
  if (session.ReadCapacities(&count, &size, 0) != 0) return static_cast<int>(UDV_ERR_COMMAND_FAILED);
  if (size != 512) return static_cast<int>(UDV_ERR_FORMAT);
  if (sectors) *sectors = count;
  return 0;
}

int FormatFits(uint32_t fileSystem, uint64_t sectors) {
  if (sectors == 0) return static_cast<int>(UDV_ERR_FORMAT);
  // The zeroing step writes sectors 0 to 127 whatever the size, so a LUN of 127 sectors is refused
  // and one of 128 just fits.
  if (fileSystem == kFormatZeros && sectors < kZeroSectors) return static_cast<int>(UDV_ERR_FORMAT);
  if (fileSystem == kFormatFat && sectors > 0xFFFFFFFFull) return static_cast<int>(UDV_ERR_FORMAT);
  return 0;
}

int ReadFormatFit(CDeviceSession& session, uint32_t fileSystem, uint64_t* sectors) {
  uint64_t count = 0;
  if (const int r = ReadFormatSectors(session, &count)) return r;
  if (const int r = FormatFits(fileSystem, count)) return r;
  if (sectors) *sectors = count;
  return 0;
}

int FormatLunStep(CDeviceSession& session, uint32_t fileSystem, uint64_t sectors, uint32_t lun, const char* labelBuffer,
                  const char* label, uint32_t exFatUnit) {
  // Only the block size is judged here: the count just read is dropped, and the formatters work
  // with the caller's `sectors`. An unreadable capacity is 81 in this step, not 21.
  if (ReadFormatSectors(session, nullptr) != 0) return static_cast<int>(UDV_ERR_FORMAT);
  CSessionFormatTarget target(session);
  // Starts as a failure, so that an unknown file system, or a FAT size that breaks out of the
  // switch, ends as 81 with nothing written.
  int r = 1;
  switch (fileSystem) {
    case kFormatZeros: {
      const std::vector<uint8_t> zeros(kZeroSectors * 512, 0);
      r = session.commander.Write10(0, kZeroSectors, zeros.data(), 1);
      break;
    }
    case kFormatFat:
      if (sectors > 0xFFFFFFFFull) break;
      r = sdk::FormatFat(target, 0, static_cast<uint32_t>(sectors), lun, kAllFatParts, labelBuffer, 0, 0, 0);
      break;
    case kFormatExFat:
      r = sdk::FormatExFat(target, 0, sectors, lun, label, 0, exFatUnit);
      break;
    default:
      break;
  }
  return r == 0 ? 0 : static_cast<int>(UDV_ERR_FORMAT);
}

int FormatLunStepOlder(CSCSIFunction& function, DeviceRecord* listed, uint32_t fileSystem, uint64_t sectors,
                       uint32_t lun, const char* labelBuffer, const char* label) {
  uint32_t unit = 1;
  if (fileSystem == kFormatExFat) {
    uint8_t rd[page::kPageBytes] = {};
    // Read before the first write, so a drive that does not give its page returns 21 with the LUN
    // unchanged.
    if (GetUnitSize(function, &unit, rd, sizeof rd) != 0) return static_cast<int>(UDV_ERR_COMMAND_FAILED);
    if (listed) std::memcpy(listed->rdPage, rd, sizeof listed->rdPage);
  }
  if (const int r = FormatLunStep(function.session(), fileSystem, sectors, lun, labelBuffer, label, unit)) return r;
  return FlushFormatStep(function.session());
}

int FlushFormatStep(CDeviceSession& session) {
  return session.commander.SynchronizeCache() == 0 ? 0 : static_cast<int>(UDV_ERR_FORMAT);
}
