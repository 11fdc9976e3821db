// Internal: what the NVMe transports share. The Windows NVMe driver and the RAID driver both
// turn their requests into admin commands for the drive's NVMe core and describe its firmware
// slots the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/NvmeController.h"
#include "transport/Transport.h"

namespace sim {
class Drive;

namespace transport {

// The Win32 error a driver reports when a firmware activation takes effect only after the next
// power cycle (the image is in its slot, pending).
constexpr uint32_t kFirmwareActivationNeedsPowerCycle = 0x30207;

// Sends one admin command to the drive's NVMe core and records it in the request's log entry.
// Returns the Win32 error of an injected failure for the command's opcode, else 0; the command's
// own outcome is in `c`.
uint32_t nvmeAdmin(Drive& d, IoRequest& r, const NvmeCommand& cmd, std::vector<uint8_t>& data, NvmeCompletion& c);

// Little-endian dwords of a request record, as the miniports lay them out.
inline uint32_t recordU32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline void setRecordU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Replaces the completion's status with an injected one (Fault::Kind::NvmeStatus) for this opcode.
void injectedStatus(Drive& d, const IoRequest& r, int opcode, NvmeCompletion& c);

// The Win32 error a driver turns an unsuccessful completion into.
uint32_t win32ErrorOf(const NvmeCompletion& c);

// The firmware information both drivers report: from Identify Controller (slot count, read-only
// slot 1, update granularity, largest transfer) and the firmware slot log (active and pending
// slot, revisions), with the quirks a drive's description sets.
struct FirmwareView {
  bool supportUpgrade = false;
  uint32_t slotCount = 0;
  uint8_t activeSlot = 0;
  uint8_t pendingSlot = 0xFF;  // none
  uint32_t alignment = 0;
  uint32_t maxSize = 0;
  struct Slot {
    uint8_t number = 0;
    bool readOnly = false;
    std::string revision;  // 8 characters, or empty
  };
  std::vector<Slot> slots;
};
FirmwareView firmwareView(Drive& d);

// The fields both drivers' information heads share (STORAGE_HW_FIRMWARE_INFO and
// STORAGE_FIRMWARE_INFO_V2 name them alike).
template <typename Info>
void describeSlots(Info& info, const FirmwareView& v) {
  info.SlotCount = static_cast<uint8_t>(v.slotCount);
  info.ActiveSlot = v.activeSlot;
  info.PendingActivateSlot = v.pendingSlot;
  info.FirmwareShared = 1;
  info.ImagePayloadAlignment = v.alignment;
  info.ImagePayloadMaxSize = v.maxSize;
}

// The sense a SCSI command ends with: key 0 for none.
struct ScsiSense {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
};
// SANITIZE (48h, its 10-byte CDB) for an NVMe drive, as the Windows NVMe driver translates it.
ScsiSense nvmeSanitize(Drive& d, const uint8_t* cdb);

// True when the drive is an NVMe drive that the Windows NVMe driver serves (not one behind the
// RAID driver, which offers none of the Windows NVMe requests).
bool servedByWindowsNvme(Drive& d);

}  // namespace transport
}  // namespace sim
