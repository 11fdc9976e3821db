// The Windows storage firmware requests on an NVMe drive: IOCTL_STORAGE_FIRMWARE_GET_INFO,
// _DOWNLOAD and _ACTIVATE, as the Windows NVMe driver turns them into Identify, the firmware slot
// log, Firmware Image Download and Firmware Commit.
#include <algorithm>
#include <cstring>

#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "platform/win/nvme.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "transport/NvmeTransport.h"

namespace sim::transport {

namespace {

// A firmware change is state of the drive that outlives the program: write it to the machine's
// description at once.
void persist(Drive& d) {
  d.machine().save(d);
}

}  // namespace

uint32_t nvmeFirmwareInfo(Drive& d, IoRequest& r) {
  if (!servedByWindowsNvme(d)) return ERROR_NOT_SUPPORTED;
  STORAGE_HW_FIRMWARE_INFO_QUERY q{};
  if (r.in.size() < sizeof(q)) return ERROR_INVALID_PARAMETER;
  std::memcpy(&q, r.in.data(), sizeof(q));
  r.record.note = "firmware information";
  if (q.Version != sizeof(STORAGE_HW_FIRMWARE_INFO_QUERY) || q.Size < sizeof(q)) return ERROR_INVALID_PARAMETER;
  if (r.out.size() < sizeof(STORAGE_HW_FIRMWARE_INFO)) return ERROR_INSUFFICIENT_BUFFER;
  uint32_t err = 0;
  if (injectedFailure(d, r, -1, err)) return err;

  const FirmwareView v = firmwareView(d);
  constexpr size_t kHead = offsetof(STORAGE_HW_FIRMWARE_INFO, Slot);
  constexpr size_t kSlot = sizeof(STORAGE_HW_FIRMWARE_SLOT_INFO);
  STORAGE_HW_FIRMWARE_INFO info{};
  info.Version = sizeof(STORAGE_HW_FIRMWARE_INFO);
  info.Size = static_cast<DWORD>(kHead + v.slots.size() * kSlot);
  info.SupportUpgrade = v.supportUpgrade ? 1 : 0;
  describeSlots(info, v);
  std::fill(r.out.begin(), r.out.end(), 0);
  std::memcpy(r.out.data(), &info, kHead);
  // As many slot entries as the caller's buffer holds; `Size` tells what all of them need.
  size_t at = kHead;
  for (const auto& s : v.slots) {
    if (at + kSlot > r.out.size()) break;
    STORAGE_HW_FIRMWARE_SLOT_INFO e{};
    e.Version = kSlot;
    e.Size = kSlot;
    e.SlotNumber = s.number;
    e.ReadOnly = s.readOnly ? 1 : 0;
    std::memcpy(e.Revision, s.revision.data(), std::min<size_t>(s.revision.size(), sizeof(e.Revision)));
    std::memcpy(r.out.data() + at, &e, kSlot);
    at += kSlot;
  }
  r.returned = static_cast<uint32_t>(at);
  return ERROR_SUCCESS;
}

uint32_t nvmeFirmwareDownload(Drive& d, IoRequest& r) {
  constexpr size_t kImageAt = offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, ImageBuffer);
  if (!servedByWindowsNvme(d)) return ERROR_NOT_SUPPORTED;
  STORAGE_HW_FIRMWARE_DOWNLOAD dl{};
  if (r.in.size() < kImageAt) return ERROR_INVALID_PARAMETER;
  std::memcpy(&dl, r.in.data(), kImageAt);
  r.record.note = "firmware download";
  if (dl.Version != sizeof(STORAGE_HW_FIRMWARE_DOWNLOAD)) return ERROR_INVALID_PARAMETER;
  // The image must lie inside the request as its Size declares it and as it was passed.
  if (dl.Size > r.in.size() || dl.BufferSize == 0 || dl.BufferSize > dl.Size - kImageAt) return ERROR_INVALID_PARAMETER;
  const FirmwareView v = firmwareView(d);
  if (v.alignment == 0 || dl.Offset % v.alignment != 0 || dl.BufferSize % v.alignment != 0 ||
      dl.BufferSize > v.maxSize || dl.BufferSize % 4 != 0 || dl.Offset / 4 > 0xFFFFFFFFull)
    return ERROR_INVALID_PARAMETER;

  NvmeCommand cmd;
  cmd.cdw0 = nvme::kOpFirmwareDownload;
  cmd.cdw10 = static_cast<uint32_t>(dl.BufferSize / 4 - 1);
  cmd.cdw11 = static_cast<uint32_t>(dl.Offset / 4);
  std::vector<uint8_t> data(r.in.begin() + kImageAt, r.in.begin() + kImageAt + static_cast<ptrdiff_t>(dl.BufferSize));
  NvmeCompletion c;
  const uint32_t injected = nvmeAdmin(d, r, cmd, data, c);
  // The log shows the Windows piece as well, since its flags reach no NVMe command.
  r.record.note += " offset " + std::to_string(dl.Offset) + " size " + std::to_string(dl.BufferSize) + " flags " +
                   std::to_string(dl.Flags);
  if (injected) return injected;
  if (!c.ok()) return win32ErrorOf(c);
  std::memcpy(r.out.data(), r.in.data(), std::min(r.in.size(), r.out.size()));
  r.returned = 0;
  return ERROR_SUCCESS;
}

uint32_t nvmeFirmwareActivate(Drive& d, IoRequest& r) {
  if (!servedByWindowsNvme(d)) return ERROR_NOT_SUPPORTED;
  STORAGE_HW_FIRMWARE_ACTIVATE a{};
  if (r.in.size() < sizeof(a)) return ERROR_INVALID_PARAMETER;
  std::memcpy(&a, r.in.data(), sizeof(a));
  r.record.note = "firmware activate";
  if (a.Version != sizeof(STORAGE_HW_FIRMWARE_ACTIVATE) || a.Size < sizeof(a)) return ERROR_INVALID_PARAMETER;
  if (a.Slot == 0 || a.Slot > firmwareView(d).slotCount) return ERROR_INVALID_PARAMETER;
  // Commit action 3: the downloaded image (if any) goes into the slot and is activated at once
  // when the controller can; otherwise it waits for the next reset.
  NvmeCommand cmd;
  cmd.cdw0 = nvme::kOpFirmwareCommit;
  cmd.cdw10 = a.Slot | 3u << 3;
  std::vector<uint8_t> none;
  NvmeCompletion c;
  if (uint32_t err = nvmeAdmin(d, r, cmd, none, c)) return err;
  const uint32_t err = win32ErrorOf(c);
  if (err == ERROR_SUCCESS || err == kFirmwareActivationNeedsPowerCycle) {
    d.syncSpec();
    persist(d);
  }
  return err;
}

}  // namespace sim::transport
