// IOCTL_SCSI_MINIPORT to the RAID driver of a drive that sits behind it: the driver's NVMe
// pass-through ("IntelNvm", an admin command and up to 4096 bytes of data) and its firmware
// requests ("IntelFw ", the miniport firmware request block with its information, download and
// activate payloads). Drives not behind the RAID driver have no such miniport.
#include <algorithm>
#include <cstring>

#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "platform/win/nvme.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/ScsiPort.h"
#include "sim/UsbBridge.h"
#include "transport/NvmeTransport.h"

namespace sim::transport {

namespace {

constexpr uint32_t kNvmPassThroughCode = 0xF0002808;
constexpr uint32_t kFirmwareCode = 0xF0000040;
constexpr uint32_t kOpenFabricsPassThroughCode = 0xE0002000;
// The RAID driver's records: SRB_IO_CONTROL, then a version byte and the SCSI address (path,
// target, LUN) of the drive, then the request.
constexpr size_t kAddressAt = sizeof(SRB_IO_CONTROL);
constexpr size_t kRequestAt = kAddressAt + 4;
// NVMe pass-through: the 64-byte command, the 16-byte completion entry, the queue id, the offset
// of the data from the record's start, the data length, then reserved bytes up to the data.
constexpr size_t kCompletionAt = kRequestAt + 64;
constexpr size_t kQueueIdAt = kCompletionAt + 16;
constexpr size_t kDataOffsetAt = kQueueIdAt + 4;
constexpr size_t kDataLengthAt = kDataOffsetAt + 4;
constexpr size_t kNvmDataAt = 164;
constexpr uint32_t kNvmMaxData = 4096;
// Return codes of the NVMe pass-through: the command ran (its status is in the completion
// entry), or the request itself was malformed.
constexpr uint32_t kNvmCommandFailed = 1;
constexpr uint32_t kNvmBadRequest = 2;

void setReturnCode(IoRequest& r, uint32_t code) {
  setRecordU32(r.out, offsetof(SRB_IO_CONTROL, ReturnCode), code);
}

uint32_t nvmPassThrough(Drive& d, IoRequest& r) {
  const auto& b = r.in;
  if (b.size() < kNvmDataAt) return ERROR_INVALID_PARAMETER;
  NvmeCommand cmd = NvmeCommand::fromBytes(b.data() + kRequestAt);
  const uint32_t queue = recordU32(b, kQueueIdAt);
  const uint32_t dataAt = recordU32(b, kDataOffsetAt);
  const uint32_t length = recordU32(b, kDataLengthAt);
  if (queue != 0 || dataAt < kNvmDataAt || length > kNvmMaxData || uint64_t(dataAt) + length > b.size()) {
    r.record.note = "IntelNvm malformed";
    setReturnCode(r, kNvmBadRequest);
    return ERROR_SUCCESS;
  }
  // Opcode bits 1:0 give the direction: 01b host to controller, 10b controller to host.
  const bool toDevice = (cmd.opcode() & 3) == 1;
  std::vector<uint8_t> data;
  if (toDevice)
    data.assign(b.begin() + dataAt, b.begin() + dataAt + length);
  else
    data.assign(length, 0);
  NvmeCompletion c;
  if (uint32_t err = nvmeAdmin(d, r, cmd, data, c)) return err;
  r.record.note = "IntelNvm " + r.record.note;
  // A command without data (a vendor key, say) has no buffer to copy from.
  const auto n = static_cast<uint32_t>(std::min<size_t>(c.bytes, length));
  if (!toDevice && c.ok() && n > 0) {
    std::memcpy(r.out.data() + dataAt, data.data(), n);
    r.markData(r.out.data() + dataAt, n);
  }
  uint8_t cqe[16] = {};
  std::memcpy(cqe, &c.dw0, 4);
  const uint32_t dw3 = uint32_t(c.status()) << 17 | 1u << 16;
  std::memcpy(cqe + 12, &dw3, 4);
  std::memcpy(r.out.data() + kCompletionAt, cqe, 16);
  setReturnCode(r, c.ok() ? 0 : kNvmCommandFailed);
  return ERROR_SUCCESS;
}

uint32_t firmwareStatusOf(const NvmeCompletion& c) {
  if (c.ok()) return FIRMWARE_STATUS_SUCCESS;
  if (c.sct == nvme::kSctCommandSpecific) {
    switch (c.sc) {
      case nvme::kScFirmwareNeedsConventionalReset:
        return FIRMWARE_STATUS_POWER_CYCLE_REQUIRED;
      case nvme::kScInvalidFirmwareSlot:
        return FIRMWARE_STATUS_INVALID_SLOT;
      case nvme::kScInvalidFirmwareImage:
        return FIRMWARE_STATUS_INVALID_IMAGE;
      default:
        return FIRMWARE_STATUS_ERROR;
    }
  }
  if (c.sc == nvme::kScInvalidField) return FIRMWARE_STATUS_INVALID_PARAMETER;
  return FIRMWARE_STATUS_CONTROLLER_ERROR;
}

uint32_t firmwareInfo(Drive& d, std::vector<uint8_t>& payload) {
  constexpr size_t kHead = offsetof(STORAGE_FIRMWARE_INFO_V2, Slot);
  constexpr size_t kSlot = sizeof(STORAGE_FIRMWARE_SLOT_INFO_V2);
  if (payload.size() < kHead) return FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL;
  STORAGE_FIRMWARE_INFO_V2 in{};
  std::memcpy(&in, payload.data(), kHead);
  if (in.Version != STORAGE_FIRMWARE_INFO_STRUCTURE_VERSION_V2 || in.Size < kHead)
    return FIRMWARE_STATUS_INVALID_PARAMETER;
  const FirmwareView v = firmwareView(d);
  if (payload.size() < kHead + v.slots.size() * kSlot) return FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL;
  STORAGE_FIRMWARE_INFO_V2 info{};
  info.Version = STORAGE_FIRMWARE_INFO_STRUCTURE_VERSION_V2;
  info.Size = kHead;
  info.UpgradeSupport = v.supportUpgrade ? 1 : 0;
  describeSlots(info, v);
  std::fill(payload.begin(), payload.end(), 0);
  std::memcpy(payload.data(), &info, kHead);
  for (size_t i = 0; i < v.slots.size(); ++i) {
    STORAGE_FIRMWARE_SLOT_INFO_V2 e{};
    e.SlotNumber = v.slots[i].number;
    e.ReadOnly = v.slots[i].readOnly ? 1 : 0;
    std::memcpy(e.Revision, v.slots[i].revision.data(), std::min<size_t>(v.slots[i].revision.size(), 16));
    std::memcpy(payload.data() + kHead + i * kSlot, &e, kSlot);
  }
  return FIRMWARE_STATUS_SUCCESS;
}

uint32_t firmwareRequest(Drive& d, IoRequest& r) {
  constexpr size_t kPayloadMin = kRequestAt + sizeof(FIRMWARE_REQUEST_BLOCK);
  if (r.in.size() < kPayloadMin) return ERROR_INVALID_PARAMETER;
  FIRMWARE_REQUEST_BLOCK frb{};
  std::memcpy(&frb, r.in.data() + kRequestAt, sizeof(frb));
  r.record.note = "IntelFw function " + std::to_string(frb.Function);
  if (frb.Version != FIRMWARE_REQUEST_BLOCK_STRUCTURE_VERSION || frb.Size < sizeof(frb) ||
      (frb.DataBufferLength &&
       (frb.DataBufferOffset < kPayloadMin || uint64_t(frb.DataBufferOffset) + frb.DataBufferLength > r.in.size()))) {
    setReturnCode(r, FIRMWARE_STATUS_INVALID_PARAMETER);
    return ERROR_SUCCESS;
  }
  uint32_t err = 0;
  if (injectedFailure(d, r, static_cast<int>(frb.Function), err)) return err;
  std::vector<uint8_t> payload(r.in.begin() + frb.DataBufferOffset,
                               r.in.begin() + frb.DataBufferOffset + frb.DataBufferLength);
  uint32_t status = FIRMWARE_STATUS_ILLEGAL_REQUEST;
  switch (frb.Function) {
    case FIRMWARE_FUNCTION_GET_INFO:
      status = firmwareInfo(d, payload);
      if (status == FIRMWARE_STATUS_SUCCESS)
        std::memcpy(r.out.data() + frb.DataBufferOffset, payload.data(), payload.size());
      break;
    case FIRMWARE_FUNCTION_DOWNLOAD: {
      constexpr size_t kImageAt = offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer);
      STORAGE_FIRMWARE_DOWNLOAD_V2 dl{};
      if (payload.size() < kImageAt) {
        status = FIRMWARE_STATUS_INVALID_PARAMETER;
        break;
      }
      std::memcpy(&dl, payload.data(), kImageAt);
      if (dl.Version != STORAGE_FIRMWARE_DOWNLOAD_STRUCTURE_VERSION_V2 || dl.BufferSize == 0 ||
          dl.BufferSize > payload.size() - kImageAt || dl.Offset % 4 != 0 || dl.Offset / 4 > 0xFFFFFFFFull) {
        status = FIRMWARE_STATUS_INVALID_PARAMETER;
        break;
      }
      // The driver sends whole dwords: a piece of another length is padded with zeros.
      std::vector<uint8_t> data(payload.begin() + kImageAt,
                                payload.begin() + kImageAt + static_cast<ptrdiff_t>(dl.BufferSize));
      data.resize((data.size() + 3) / 4 * 4, 0);
      NvmeCommand cmd;
      cmd.cdw0 = nvme::kOpFirmwareDownload;
      cmd.cdw10 = static_cast<uint32_t>(data.size() / 4 - 1);
      cmd.cdw11 = static_cast<uint32_t>(dl.Offset / 4);
      NvmeCompletion c;
      if (uint32_t e = nvmeAdmin(d, r, cmd, data, c)) return e;
      status = firmwareStatusOf(c);
      break;
    }
    case FIRMWARE_FUNCTION_ACTIVATE: {
      STORAGE_FIRMWARE_ACTIVATE a{};
      if (payload.size() < sizeof(a)) {
        status = FIRMWARE_STATUS_INVALID_PARAMETER;
        break;
      }
      std::memcpy(&a, payload.data(), sizeof(a));
      if (a.Version != STORAGE_FIRMWARE_ACTIVATE_STRUCTURE_VERSION || a.Size < sizeof(a)) {
        status = FIRMWARE_STATUS_INVALID_PARAMETER;
        break;
      }
      // Slot 0 leaves the choice of slot to the controller.
      NvmeCommand cmd;
      cmd.cdw0 = nvme::kOpFirmwareCommit;
      cmd.cdw10 = (a.SlotToActivate & 7u) | 3u << 3;
      std::vector<uint8_t> none;
      NvmeCompletion c;
      if (uint32_t e = nvmeAdmin(d, r, cmd, none, c)) return e;
      status = firmwareStatusOf(c);
      if (status == FIRMWARE_STATUS_SUCCESS || status == FIRMWARE_STATUS_POWER_CYCLE_REQUIRED) d.machine().save(d);
      break;
    }
    default:
      break;
  }
  // What the driver was asked, and the NVMe command it became (if any).
  const std::string command = r.record.note.rfind("NVMe", 0) == 0 ? ": " + r.record.note : "";
  r.record.note = "IntelFw function " + std::to_string(frb.Function) + " flags " + std::to_string(frb.Flags) + command;
  setReturnCode(r, status);
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t nvmeMiniport(Drive& d, IoRequest& r) {
  if (r.in.size() < kRequestAt) return ERROR_INVALID_PARAMETER;
  SRB_IO_CONTROL srb{};
  std::memcpy(&srb, r.in.data(), sizeof(srb));
  const std::string signature(reinterpret_cast<const char*>(srb.Signature), 8);
  r.record.note = "miniport " + signature;
  const bool ofa = d.nvme() && d.nvme()->openFabricsDriver();
  if (!d.nvme() || (!d.nvme()->hasRaidMiniport() && !ofa)) return ERROR_INVALID_FUNCTION;
  if (srb.HeaderLength != sizeof(SRB_IO_CONTROL) || uint64_t(srb.Length) + sizeof(SRB_IO_CONTROL) > r.in.size())
    return ERROR_INVALID_PARAMETER;
  if (r.out.size() < r.in.size()) return ERROR_INSUFFICIENT_BUFFER;
  if (ofa) {
    if (signature != "NvmeMini" || srb.ControlCode != kOpenFabricsPassThroughCode) return ERROR_INVALID_FUNCTION;
    std::memcpy(r.out.data(), r.in.data(), r.in.size());
    r.returned = static_cast<uint32_t>(r.in.size());
    return openFabricsPassThrough(d, r);
  }
  const bool nvm = signature == "IntelNvm" && srb.ControlCode == kNvmPassThroughCode;
  const bool fw = signature == "IntelFw " && srb.ControlCode == kFirmwareCode;
  if (!nvm && !fw) return ERROR_INVALID_FUNCTION;
  // The whole record goes back, with what the driver wrote into it.
  std::memcpy(r.out.data(), r.in.data(), r.in.size());
  r.returned = static_cast<uint32_t>(r.in.size());
  return nvm ? nvmPassThrough(d, r) : firmwareRequest(d, r);
}

}  // namespace sim::transport

namespace sim {

bool scsiPortExists(Machine& m, uint32_t port) {
  for (Drive* d : m.drives())
    if (d->present() && UsbBridgeConfig::forDrive(d->spec()).port == port) return true;
  return false;
}

uint32_t scsiPortIoControl(Machine& m, uint32_t port, uint32_t code, const void* in, uint32_t inLen, void* out,
                           uint32_t outLen, uint32_t& returned) {
  returned = 0;
  if (code != IOCTL_SCSI_MINIPORT) return ERROR_INVALID_FUNCTION;
  // The miniport's records name their drive by path, target and LUN after the request header.
  if (!in || inLen < transport::kRequestAt) return ERROR_INVALID_PARAMETER;
  const auto* addr = static_cast<const uint8_t*>(in) + transport::kAddressAt;
  for (Drive* d : m.drives()) {
    const UsbBridgeConfig a = UsbBridgeConfig::forDrive(d->spec());
    if (a.port == port && a.path == addr[1] && a.target == addr[2] && a.lun == addr[3])
      return d->deviceIoControl(code, in, inLen, out, outLen, returned);
  }
  return ERROR_INVALID_PARAMETER;
}

}  // namespace sim
