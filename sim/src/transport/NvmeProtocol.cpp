// The Windows NVMe driver's storage protocol requests: protocol-specific property queries
// (StorageAdapterProtocolSpecificProperty and StorageDeviceProtocolSpecificProperty) for Identify
// and log pages, and IOCTL_STORAGE_PROTOCOL_COMMAND for the admin commands Windows lets through.
#include <algorithm>
#include <cstring>

#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "platform/win/nvme.h"
#include "sim/Controller7853.h"
#include "sim/Drive.h"
#include "transport/NvmeTransport.h"

namespace sim::transport {

namespace {

// Only the low eight bits are shown, with two digits even for small values: 2 gives "02".
std::string hex2(unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  return std::string{digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// The text becomes the request's log note. It must start with "NVMe": the RAID miniport's firmware
// path looks for that prefix to tell whether a request turned into a command.
std::string commandName(const NvmeCommand& c) {
  switch (c.opcode()) {
    case nvme::kOpIdentify:
      return "NVMe Identify CNS " + std::to_string(c.cdw10 & 0xFF);
    case nvme::kOpGetLogPage:
      return "NVMe Get Log Page " + hex2(c.cdw10 & 0xFF) + "h";
    case nvme::kOpDeviceSelfTest:
      return "NVMe Device Self-test " + hex2(c.cdw10 & 0xF) + "h";
    case nvme::kOpFirmwareDownload:
      return "NVMe Firmware Image Download";
    case nvme::kOpFirmwareCommit:
      // The commit action sits in bits 5:3 above the slot number, so slot 2 with action 3 is 1Ah
      // and shows as "CA 3".
      return "NVMe Firmware Commit CA " + std::to_string((c.cdw10 >> 3) & 7);
    case nvme::kOpFormatNvm:
      return "NVMe Format NVM";
    case nvme::kOpSanitize:
      return "NVMe Sanitize " + std::to_string(c.cdw10 & 7);
    default:
      return "NVMe admin " + hex2(c.opcode()) + "h";
  }
}

// The largest transfer of one command: the adapter's limit and the controller's MDTS.
uint32_t maxTransfer(Drive& d) {
  // Byte 77 of Identify Controller is MDTS, a power of two counted here in 4 KiB units; 0 means
  // the controller sets no limit.
  const uint8_t mdts = d.nvme()->identifyController()[77];
  uint64_t limit = d.spec().maxTransferBytes;
  // An MDTS of 5 gives 4096 << 5 = 131072 bytes. Values from 20 up are ignored, which leaves the
  // adapter's limit; the largest one used, 19, gives 2 GiB and still fits the 32-bit result.
  if (mdts != 0 && mdts < 20) limit = std::min<uint64_t>(limit, (4096ull << mdts));
  return static_cast<uint32_t>(limit);
}

}  // namespace

// The Windows request handlers call this before anything else, because it also establishes that
// `d.nvme()` is not null.
bool servedByWindowsNvme(Drive& d) {
  // An NVMe drive in a USB enclosure is the USB storage driver's, which speaks no NVMe.
  return d.nvme() && d.spec().kind == "nvme" && d.nvme()->windowsNvmeDriver();
}

// There are two levels of failure. A nonzero return is a Win32 error for a request that never
// reached the controller, and `c` is then not filled in; on 0 the caller must still look at `c`.
// `data` carries the bytes in either direction and must already have the transfer's size.
uint32_t nvmeAdmin(Drive& d, IoRequest& r, const NvmeCommand& cmd, std::vector<uint8_t>& data, NvmeCompletion& c) {
  // The command is recorded before a fault can end the request, so the log shows it even when it
  // fails. This replaces the note, so callers add their own text afterwards.
  const auto entry = cmd.toBytes();
  r.record.command.assign(entry.begin(), entry.end());
  r.record.note = commandName(cmd);
  uint32_t err = 0;
  if (injectedFailure(d, r, cmd.opcode(), err)) return err;
  // A 7853 controller answers the vendor commands itself and names its running code in Identify.
  c = c7853::present(d) ? c7853::admin(d, cmd, data) : d.nvme()->admin(cmd, data);
  return 0;
}

// Meant to run after the command: only the status type and code are replaced, while `dw0`, the
// byte count and whatever the command did to the drive stay.
void injectedStatus(Drive& d, const IoRequest& r, int opcode, NvmeCompletion& c) {
  if (auto f = d.faults().take(Fault::Kind::NvmeStatus, r.code, opcode)) {
    c.sct = f->nvmeSct;
    c.sc = f->nvmeSc;
  }
}

uint32_t win32ErrorOf(const NvmeCompletion& c) {
  if (c.ok()) return ERROR_SUCCESS;
  // Must come before the general command-specific case below, which would turn it into
  // ERROR_INVALID_PARAMETER. Firmware activation relies on this separate code to save the drive
  // although the new image is not running yet.
  if (c.sct == nvme::kSctCommandSpecific && c.sc == nvme::kScFirmwareNeedsConventionalReset)
    return kFirmwareActivationNeedsPowerCycle;
  if (c.sct == nvme::kSctGeneric && c.sc == nvme::kScInvalidOpcode) return ERROR_NOT_SUPPORTED;
  if (c.sct == nvme::kSctGeneric && (c.sc == nvme::kScInvalidField || c.sc == nvme::kScInvalidNamespace))
    return ERROR_INVALID_PARAMETER;
  if (c.sct == nvme::kSctCommandSpecific) return ERROR_INVALID_PARAMETER;
  return ERROR_IO_DEVICE;
}

// Combines Identify Controller with the firmware slot log and then applies the numbers that the
// drive's configuration overrides. The caller must have checked that the drive has an NVMe
// controller.
FirmwareView firmwareView(Drive& d) {
  NvmeController& core = *d.nvme();
  const auto id = core.identifyController();
  const auto log = core.firmwareSlotLog();
  const NvmeConfig cfg = core.config();
  FirmwareView v;
  v.supportUpgrade = id[256] & 0x04;
  // Bits 3:1 of byte 260 count the slots and bit 0 makes slot 1 read-only: 07h means three slots,
  // the first read-only.
  v.slotCount = (id[260] >> 1) & 7;
  // The log's first byte holds the active slot in bits 2:0 and the one for the next reset in bits
  // 6:4. With 21h slot 1 is active and slot 2 pending; a zero upper field leaves `pendingSlot`
  // untouched.
  v.activeSlot = log[0] & 7;
  if (log[0] & 0x70) v.pendingSlot = (log[0] >> 4) & 7;
  // Update granularity in 4 KiB units; 0 says nothing (the driver assumes 4 KiB), FFh no
  // restriction beyond whole dwords.
  const uint8_t fwug = id[319];
  v.alignment = fwug == 0 ? 4096 : fwug == 0xFF ? 4 : uint32_t(fwug) * 4096;
  v.maxSize = maxTransfer(d);
  for (uint32_t i = 0; i < v.slotCount; ++i) {
    FirmwareView::Slot s;
    s.number = static_cast<uint8_t>(i + 1);
    s.readOnly = i == 0 && (id[260] & 1);
    // Revisions are eight bytes each from offset 8, so slot 2 is at 16. They have no terminator,
    // hence the fixed length; a leading zero byte marks a slot without firmware.
    const char* text = reinterpret_cast<const char*>(&log[8 + 8 * i]);
    if (text[0] != 0) s.revision.assign(text, 8);
    v.slots.push_back(s);
  }
  // A negative setting means "not overridden", so 0 can be reported on purpose; an alignment of 0
  // makes the Windows download request refuse every piece. The slot count is replaced after the
  // list is built, so it may differ from `slots.size()`.
  if (cfg.reportedPayloadAlignment >= 0) v.alignment = static_cast<uint32_t>(cfg.reportedPayloadAlignment);
  if (cfg.reportedPayloadMaxSize >= 0) v.maxSize = static_cast<uint32_t>(cfg.reportedPayloadMaxSize);
  if (cfg.reportedSlotCount >= 0) v.slotCount = static_cast<uint32_t>(cfg.reportedSlotCount);
  return v;
}

// Turns a property query into Identify or Get Log Page, runs it through `nvmeAdmin` and wraps the
// result in a protocol data descriptor.
uint32_t nvmeProtocolQuery(Drive& d, IoRequest& r) {
  constexpr size_t kDataAt = offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData);
  if (!servedByWindowsNvme(d)) return ERROR_NOT_SUPPORTED;
  if (r.in.size() < kDataAt + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA)) return ERROR_INVALID_PARAMETER;
  STORAGE_PROPERTY_QUERY q{};
  std::memcpy(&q, r.in.data(), 8);
  STORAGE_PROTOCOL_SPECIFIC_DATA p{};
  std::memcpy(&p, r.in.data() + kDataAt, sizeof(p));
  // Answered without sending a command, and before the protocol fields are looked at.
  if (q.QueryType == PropertyExistsQuery) return ERROR_SUCCESS;
  if (q.QueryType != PropertyStandardQuery) return ERROR_INVALID_PARAMETER;
  if (p.ProtocolType != ProtocolTypeNvme) return ERROR_INVALID_PARAMETER;
  if (p.DataType != NVMeDataTypeIdentify && p.DataType != NVMeDataTypeLogPage) return ERROR_NOT_SUPPORTED;
  // The data follow the protocol data (offset counted from it) and must fit the caller's buffer.
  if (p.ProtocolDataOffset < sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) || p.ProtocolDataLength == 0)
    return ERROR_INVALID_PARAMETER;
  // Whole dwords are required because Get Log Page takes its length as a dword count.
  if (p.ProtocolDataLength > maxTransfer(d) || p.ProtocolDataLength % 4 != 0) return ERROR_INVALID_PARAMETER;
  // The sum is made in 64 bits so that a large offset cannot wrap round and pass.
  if (r.out.size() < kDataAt + uint64_t(p.ProtocolDataOffset) + p.ProtocolDataLength) return ERROR_INSUFFICIENT_BUFFER;

  NvmeCommand cmd;
  if (p.DataType == NVMeDataTypeIdentify) {
    cmd.cdw0 = nvme::kOpIdentify;
    cmd.cdw10 = p.ProtocolDataRequestValue & 0xFF;
    // A namespace query without a namespace asks about the disk's own, the first.
    cmd.nsid = cmd.cdw10 == NVME_IDENTIFY_CNS_SPECIFIC_NAMESPACE
                   ? (p.ProtocolDataRequestSubValue ? p.ProtocolDataRequestSubValue : 1)
                   : 0;
  } else {
    // The driver sends the log page's offset only to controllers that take one (LPA bit 2);
    // for the others it ignores the sub-values.
    const uint32_t dwords = p.ProtocolDataLength / 4 - 1;
    cmd.cdw0 = nvme::kOpGetLogPage;
    cmd.nsid = NVME_NAMESPACE_ALL;
    // The count is zero-based and split over two dwords: 512 bytes of log 02h give 127, so `cdw10`
    // is 007F0002h. A 512 KiB read gives 1FFFFh, with FFFFh here and 1 in `cdw11`.
    cmd.cdw10 = (p.ProtocolDataRequestValue & 0xFF) | (dwords & 0xFFFF) << 16;
    cmd.cdw11 = dwords >> 16;
    if (d.nvme()->identifyController()[261] & 0x04) {
      cmd.cdw12 = p.ProtocolDataRequestSubValue;
      cmd.cdw13 = p.ProtocolDataRequestSubValue2;
    }
  }
  std::vector<uint8_t> data(p.ProtocolDataLength, 0);
  NvmeCompletion c;
  if (uint32_t err = nvmeAdmin(d, r, cmd, data, c)) return err;
  if (!c.ok()) return win32ErrorOf(c);

  STORAGE_PROTOCOL_DATA_DESCRIPTOR desc{};
  desc.Version = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
  desc.Size = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
  // The request's own fields are echoed, then offset, length and return data are replaced. The
  // data go directly behind the structure even if the caller asked for a larger offset, so the
  // room checked earlier still suffices.
  desc.ProtocolSpecificData = p;
  desc.ProtocolSpecificData.ProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
  desc.ProtocolSpecificData.ProtocolDataLength = c.bytes;
  desc.ProtocolSpecificData.FixedProtocolReturnData = c.dw0;
  // An odd driver's numbers, where the drive's description sets them.
  const NvmeConfig cfg = d.nvme()->config();
  if (cfg.replyVersion >= 0) desc.Version = static_cast<DWORD>(cfg.replyVersion);
  if (cfg.replySize >= 0) desc.Size = static_cast<DWORD>(cfg.replySize);
  if (cfg.replyDataOffset >= 0) desc.ProtocolSpecificData.ProtocolDataOffset = static_cast<DWORD>(cfg.replyDataOffset);
  if (cfg.replyDataLength >= 0) desc.ProtocolSpecificData.ProtocolDataLength = static_cast<DWORD>(cfg.replyDataLength);
  std::fill(r.out.begin(), r.out.end(), 0);
  std::memcpy(r.out.data(), &desc, sizeof(desc));
  // The offset is taken from the finished descriptor, so an overridden one really moves the data.
  // An overridden length changes only what is reported, not how much is copied.
  const size_t at = kDataAt + desc.ProtocolSpecificData.ProtocolDataOffset;
  const size_t n = at < r.out.size() ? std::min<size_t>(c.bytes, r.out.size() - at) : 0;
  if (n) std::memcpy(r.out.data() + at, data.data(), n);
  r.markData(r.out.data() + at, static_cast<uint32_t>(n));
  r.returned = static_cast<uint32_t>(std::max(sizeof(desc), at + n));
  return ERROR_SUCCESS;
}

// Checks the request's layout, refuses commands Windows does not pass, runs the rest and writes
// the outcome into a copy of the request.
uint32_t nvmeProtocolCommand(Drive& d, IoRequest& r) {
  constexpr size_t kHead = offsetof(STORAGE_PROTOCOL_COMMAND, Command);
  constexpr size_t kFull = kHead + STORAGE_PROTOCOL_COMMAND_LENGTH_NVME;
  if (!servedByWindowsNvme(d)) return ERROR_NOT_SUPPORTED;
  if (r.in.size() < kFull || r.out.size() < kFull) return ERROR_INVALID_PARAMETER;
  STORAGE_PROTOCOL_COMMAND pc{};
  std::memcpy(&pc, r.in.data(), kHead);
  const NvmeCommand cmd = NvmeCommand::fromBytes(r.in.data() + kHead);
  if (pc.Version != STORAGE_PROTOCOL_STRUCTURE_VERSION || pc.Length != sizeof(STORAGE_PROTOCOL_COMMAND) ||
      pc.ProtocolType != ProtocolTypeNvme || pc.CommandLength != STORAGE_PROTOCOL_COMMAND_LENGTH_NVME)
    return ERROR_INVALID_PARAMETER;
  // An unused buffer may have any offset. A used one must start behind the header and the command,
  // so that it cannot overwrite them, and end within the caller's buffer.
  auto inside = [](uint64_t offset, uint64_t length, size_t size) {
    return length == 0 || (offset >= kFull && offset + length <= size);
  };
  if (!inside(pc.DataToDeviceBufferOffset, pc.DataToDeviceTransferLength, r.in.size()) ||
      !inside(pc.DataFromDeviceBufferOffset, pc.DataFromDeviceTransferLength, r.out.size()) ||
      !inside(pc.ErrorInfoOffset, pc.ErrorInfoLength, r.out.size()))
    return ERROR_INVALID_PARAMETER;
  // One `data` buffer serves the command, so it can carry only one direction.
  if (pc.DataToDeviceTransferLength && pc.DataFromDeviceTransferLength) return ERROR_INVALID_PARAMETER;

  // METHOD_BUFFERED: the reply is the system buffer, a copy of the input.
  std::memcpy(r.out.data(), r.in.data(), std::min(r.in.size(), r.out.size()));
  r.returned = static_cast<uint32_t>(kFull);
  // Fills in the header's result fields, replacing the requested length with the bytes delivered.
  // It returns success even for a command the controller failed: callers find that in
  // `ReturnStatus` and `ErrorCode`.
  auto finish = [&r](DWORD status, DWORD error, DWORD dw0, DWORD fromDevice) {
    std::memcpy(r.out.data() + offsetof(STORAGE_PROTOCOL_COMMAND, ReturnStatus), &status, 4);
    std::memcpy(r.out.data() + offsetof(STORAGE_PROTOCOL_COMMAND, ErrorCode), &error, 4);
    std::memcpy(r.out.data() + offsetof(STORAGE_PROTOCOL_COMMAND, FixedProtocolReturnData), &dw0, 4);
    std::memcpy(r.out.data() + offsetof(STORAGE_PROTOCOL_COMMAND, DataFromDeviceTransferLength), &fromDevice, 4);
    return ERROR_SUCCESS;
  };

  // Windows lets only the device self-test and vendor specific admin commands through; the
  // others have requests of their own (identify and logs by property queries, firmware by the
  // firmware requests) and NVM commands go through the disk.
  const uint8_t op = cmd.opcode();
  const bool allowed = pc.CommandSpecific == STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND &&
                       (op == NVME_ADMIN_COMMAND_DEVICE_SELF_TEST || op >= 0xC0);
  // A refused command never gets to `nvmeAdmin`, which otherwise fills the record, so it is logged
  // here.
  if (!allowed) {
    const auto entry = cmd.toBytes();
    r.record.command.assign(entry.begin(), entry.end());
    r.record.note = "NVMe admin " + hex2(op) + "h refused";
    return ERROR_NOT_SUPPORTED;
  }
  std::vector<uint8_t> data;
  if (pc.DataToDeviceTransferLength)
    data.assign(r.in.begin() + pc.DataToDeviceBufferOffset,
                r.in.begin() + pc.DataToDeviceBufferOffset + pc.DataToDeviceTransferLength);
  else
    data.assign(pc.DataFromDeviceTransferLength, 0);
  NvmeCompletion c;
  if (uint32_t err = nvmeAdmin(d, r, cmd, data, c)) return err;
  DWORD fromDevice = 0;
  // After a failed command no data are copied and the reply's transfer length becomes 0.
  if (pc.DataFromDeviceTransferLength && c.ok()) {
    fromDevice = std::min<DWORD>(c.bytes, pc.DataFromDeviceTransferLength);
    std::memcpy(r.out.data() + pc.DataFromDeviceBufferOffset, data.data(), fromDevice);
    r.markData(r.out.data() + pc.DataFromDeviceBufferOffset, fromDevice);
    r.returned = std::max<uint32_t>(r.returned, pc.DataFromDeviceBufferOffset + fromDevice);
  }
  if (pc.ErrorInfoLength >= 16) {
    // The error information of an NVMe command is its completion queue entry.
    uint8_t cqe[16] = {};
    std::memcpy(cqe, &c.dw0, 4);
    // The status goes in bits 31:17 above the phase bit, which is set: status 2 gives 00050000h.
    // The queue and command identifier fields stay zero.
    const uint32_t dw3 = uint32_t(c.status()) << 17 | 1u << 16;
    std::memcpy(cqe + 12, &dw3, 4);
    std::memcpy(r.out.data() + pc.ErrorInfoOffset, cqe, 16);
    r.returned = std::max<uint32_t>(r.returned, pc.ErrorInfoOffset + 16);
  }
  return finish(c.ok() ? STORAGE_PROTOCOL_STATUS_SUCCESS : STORAGE_PROTOCOL_STATUS_ERROR, c.status(), c.dw0,
                fromDevice);
}

}  // namespace sim::transport
