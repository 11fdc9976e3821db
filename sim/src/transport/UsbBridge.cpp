// IOCTL_SCSI_PASS_THROUGH, IOCTL_SCSI_PASS_THROUGH_DIRECT and IOCTL_SCSI_GET_ADDRESS: the
// Windows structures to the bridge's SCSI target and back, with the checks the port driver makes
// on a request before it reaches the device.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "platform/win/scsi.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/UsbBridge.h"
#include "sim/VendorController.h"
#include "controller7871/Controller7871Hooks.h"
#include "transport/Jms583Bridge.h"
#include "transport/Transport.h"
#include "transport/UsbBridgeTarget.h"
#include "sdk/SdkDevice.h"
#include "sdk/UpdaterDriveHooks.h"

namespace sim::transport {

// Both pass-through forms share their layout but for the data pointer or offset at byte 24.
static_assert(sizeof(SCSI_PASS_THROUGH) == sizeof(SCSI_PASS_THROUGH_DIRECT), "one layout");

constexpr uint32_t kMaxPassThroughTimeout = 30 * 60 * 60;  // seconds

namespace {

// The exchange's data area is the one of the thread's last request when that has the same size:
// a run of sector pieces asks for one 64 KiB area after another, and a fresh one each time had the
// allocator give its pages back to the system and fault them in again, which cost more than moving
// the data. An area of another size is made afresh, so a target that runs past the request's
// length still runs off the end of its area. An area that went back as it was cleared (the reply
// went to the host's pages) need not be cleared again.
class ReusedData {
 public:
  ReusedData(std::vector<uint8_t>& data, size_t length) : data_(data) {
    if (spare().capacity() != length) return;
    data_.swap(spare());
    zeroed_ = spareZeroed() && data_.size() == length;
    spareZeroed() = false;
  }
  ~ReusedData() {
    if (!data_.capacity()) return;
    spare().swap(data_);
    spareZeroed() = keptZeroed_;
  }
  ReusedData(const ReusedData&) = delete;
  ReusedData& operator=(const ReusedData&) = delete;
  // The area came as a data-in request needs it: `length` zeros.
  bool zeroed() const { return zeroed_; }
  // Once the request is done: the area was cleared for it and nothing wrote into it since.
  void keepZeroed(bool zeroed) { keptZeroed_ = zeroed; }

 private:
  static std::vector<uint8_t>& spare() {
    thread_local std::vector<uint8_t> area;
    return area;
  }
  static bool& spareZeroed() {
    thread_local bool zeroed = false;
    return zeroed;
  }
  std::vector<uint8_t>& data_;
  bool zeroed_ = false;
  bool keptZeroed_ = false;
};

}  // namespace

uint32_t scsiPassThrough(Drive& d, IoRequest& r, bool direct) {
  constexpr size_t kHeader = sizeof(SCSI_PASS_THROUGH);
  if (r.in.size() < kHeader) return ERROR_INVALID_PARAMETER;
  SCSI_PASS_THROUGH spt{};
  std::memcpy(&spt, r.in.data(), kHeader);
  uint8_t* directBuffer = nullptr;
  if (direct) {
    SCSI_PASS_THROUGH_DIRECT sptd{};
    std::memcpy(&sptd, r.in.data(), kHeader);
    directBuffer = static_cast<uint8_t*>(sptd.DataBuffer);
  }
  const size_t cdbBytes = std::min<size_t>(spt.CdbLength, sizeof(spt.Cdb));
  r.record.command.assign(spt.Cdb, spt.Cdb + cdbBytes);
  r.record.note = "SCSI";
  r.record.flags = spt.DataIn;
  r.record.dataBuffer = direct ? directBuffer != nullptr : spt.DataTransferLength != 0;
  r.record.dataAddress = reinterpret_cast<uintptr_t>(directBuffer);
  r.record.cdbLength = spt.CdbLength;
  r.record.timeout = spt.TimeOutValue;
  r.record.transferLength = spt.DataTransferLength;

  if (spt.Length != kHeader) return ERROR_INVALID_PARAMETER;
  if (spt.CdbLength == 0 || spt.CdbLength > sizeof(spt.Cdb)) return ERROR_INVALID_PARAMETER;
  if (spt.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED) return ERROR_INVALID_PARAMETER;
  // The port driver takes 1 s to 30 hours.
  if (spt.TimeOutValue == 0 || spt.TimeOutValue > kMaxPassThroughTimeout) return ERROR_INVALID_PARAMETER;
  if (r.out.size() < kHeader) return ERROR_INVALID_PARAMETER;
  // The sense area must lie after the structure, inside the output buffer.
  if (spt.SenseInfoLength > 0 &&
      (spt.SenseInfoOffset < kHeader || uint64_t(spt.SenseInfoOffset) + spt.SenseInfoLength > r.out.size()))
    return ERROR_INVALID_PARAMETER;

  const uint32_t length = spt.DataTransferLength;
  if (length > d.spec().maxTransferBytes) return ERROR_INVALID_PARAMETER;
  const bool in = spt.DataIn == SCSI_IOCTL_DATA_IN;
  const bool out = spt.DataIn == SCSI_IOCTL_DATA_OUT;
  const uint64_t offset = spt.DataBufferOffset;
  if (length > 0) {
    if (direct) {
      // The port driver maps the caller's pages as they are, so it refuses a buffer that
      // breaks the adapter's alignment instead of copying it.
      if (!directBuffer) return ERROR_INVALID_PARAMETER;
      if (reinterpret_cast<uintptr_t>(directBuffer) & d.spec().alignmentMask) return ERROR_INVALID_PARAMETER;
    } else {
      if (offset < kHeader) return ERROR_INVALID_PARAMETER;
      const size_t room = in ? r.out.size() : out ? r.in.size() : std::max(r.in.size(), r.out.size());
      if (offset + length > room) return ERROR_INVALID_PARAMETER;
    }
  }

  ScsiExchange x;
  // The data out of a drive that journals its requests is copied from the host once, into storage
  // the journal let go of, and moves into the journal once the drive is done with it.
  const bool journalsData = out && length && vendorKeepsDataOut(d);
  ReusedData area(x.data, in || (out && !journalsData) ? length : 0);
  std::memcpy(x.cdb.data(), spt.Cdb, cdbBytes);
  x.cdbLength = spt.CdbLength;
  x.timeoutSeconds = spt.TimeOutValue;
  // A transfer of unspecified direction moves nothing here; the target sees a non-data command.
  x.direction = in ? ScsiExchange::Direction::In : out ? ScsiExchange::Direction::Out : ScsiExchange::Direction::None;
  if (out) {
    const uint8_t* src = direct ? directBuffer : r.in.data() + offset;
    if (journalsData) x.data = vendorDataArea(d, length);
    x.data.assign(src, src + length);
  } else if (in) {
    if (!area.zeroed()) x.data.assign(length, 0);
    // A short reply fault cuts the transfer once the target ran: the host then gets only the
    // bytes before the cut, so the reply must not reach its pages first.
    if (direct && !d.faults().has(Fault::Kind::ShortReply)) x.host = directBuffer;
  }

  VendorRequest journalled;
  journalled.dataIn = spt.DataIn;
  journalled.transferLength = length;
  journalled.timeout = spt.TimeOutValue;
  if (out)
    r.record.dataOut.assign(x.data.begin(), x.data.begin() + std::min(x.data.size(), CommandRecord::kDataOutKept));
  journalled.via = r.record.via;
  const auto journal = [&](uint32_t error) {
    // The bytes as the host sent them: a target that changed its data out kept them first.
    if (journalsData) journalled.dataOut = x.sent.empty() ? std::move(x.data) : std::move(x.sent);
    vendorJournal(d, std::move(journalled), x, error);
  };
  const auto failed = [&](uint32_t error) {
    journal(error);
    return error;
  };

  uint32_t err = 0;
  if (injectedFailure(d, r, x.cdb[0], err)) return failed(err);
  // A vendor block by its first two or three bytes: 0621h the ISP read back, 06F6EFh one
  // sub-command of 06 F6.
  if (vendor::isVendorOpcode(x.cdb[0])) {
    if (injectedFailure(d, r, (x.cdb[0] << 8) | x.cdb[1], err)) return failed(err);
    if (injectedFailure(d, r, (x.cdb[0] << 16) | (x.cdb[1] << 8) | x.cdb[2], err)) return failed(err);
  }
  if (const int ata = satAtaCommand(x); ata >= 0 && injectedFailure(d, r, ata, err)) return failed(err);
  if (const int step = jms583StepId(d, x); step >= 0 && injectedFailure(d, r, step, err)) return failed(err);

  const UsbBridgeConfig cfg = UsbBridgeConfig::forDrive(d.spec());
  if (auto f = d.faults().take(Fault::Kind::CheckCondition, r.code, r.opcodes, r.id, &r.record.command)) {
    fixedSense(x, f->senseKey, f->asc, f->ascq);
    x.note = "CHECK CONDITION (fault)";
  } else if (!makerBankRefusal(d, x) && !vendorScriptedAnswer(d, x)) {
    if (!updaterDriveExecute(d, x) && !controller7871Execute(d, x)) {
      if (!jms583Execute(d, r, x) && !sdkDeviceExecute(d, x)) executeScsi(d, cfg, x);
      controller7871After(d, x);
      updaterDriveAfter(d, x);
    }
    vendorAcceptUnknown(d, x);
  }
  sdkDeviceNoteOutcome(d, x);
  area.keepZeroed(in && x.inHost);
  r.record.note = x.note;
  if (x.win32Error) return failed(x.win32Error);
  journal(0);

  // METHOD_BUFFERED: the reply is the system buffer, which starts as a copy of the input.
  std::memcpy(r.out.data(), r.in.data(), std::min(r.in.size(), r.out.size()));
  size_t returned = kHeader;
  spt.ScsiStatus = x.status;
  uint32_t senseBytes = 0;
  if (x.status == kScsiStatusCheckCondition && cfg.autoSense)
    senseBytes = static_cast<uint32_t>(std::min<size_t>(spt.SenseInfoLength, x.sense.size()));
  if (senseBytes) {
    std::memcpy(r.out.data() + spt.SenseInfoOffset, x.sense.data(), senseBytes);
    returned = std::max<size_t>(returned, spt.SenseInfoOffset + senseBytes);
  }
  spt.SenseInfoLength = static_cast<UCHAR>(senseBytes);
  // The direct form returns no data through the system buffer, so a short reply there is a
  // transfer that stopped early: the driver reports the bytes that moved.
  if (direct && in && x.transferred)
    if (auto f = d.faults().take(Fault::Kind::ShortReply, r.code, r.opcodes, r.id, &r.record.command)) {
      x.transferred = (f->exactLength || f->length)
                          ? static_cast<uint32_t>(std::min<uint64_t>(x.transferred, f->length))
                          : x.transferred / 2;
      r.shortened = true;
    }
  spt.DataTransferLength = (in || out) ? x.transferred : 0;
  if (in && x.transferred) {
    if (direct) {
      if (!x.inHost) std::memcpy(directBuffer, x.data.data(), x.transferred);
      r.markData(directBuffer, x.transferred);
    } else {
      std::memcpy(r.out.data() + offset, x.data.data(), x.transferred);
      r.markData(r.out.data() + offset, x.transferred);
      returned = std::max<size_t>(returned, offset + x.transferred);
    }
  }
  // Only the fields the driver updates change; the direct form keeps its data pointer.
  std::memcpy(r.out.data() + offsetof(SCSI_PASS_THROUGH, ScsiStatus), &spt.ScsiStatus, 1);
  std::memcpy(r.out.data() + offsetof(SCSI_PASS_THROUGH, SenseInfoLength), &spt.SenseInfoLength, 1);
  std::memcpy(r.out.data() + offsetof(SCSI_PASS_THROUGH, DataTransferLength), &spt.DataTransferLength,
              sizeof(spt.DataTransferLength));
  r.returned = static_cast<uint32_t>(returned);
  return ERROR_SUCCESS;
}

uint32_t scsiGetAddress(Drive& d, IoRequest& r) {
  uint32_t err = 0;
  if (injectedFailure(d, r, -1, err)) return err;
  if (r.out.size() < sizeof(SCSI_ADDRESS)) return ERROR_INSUFFICIENT_BUFFER;
  const UsbBridgeConfig cfg = UsbBridgeConfig::forDrive(d.spec());
  SCSI_ADDRESS a{};
  a.Length = sizeof(a);
  a.PortNumber = cfg.port;
  a.PathId = cfg.path;
  a.TargetId = cfg.target;
  a.Lun = cfg.lun;
  std::memcpy(r.out.data(), &a, sizeof(a));
  r.returned = sizeof(a);
  return ERROR_SUCCESS;
}

}  // namespace sim::transport
