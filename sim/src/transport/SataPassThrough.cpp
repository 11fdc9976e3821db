// IOCTL_ATA_PASS_THROUGH and IOCTL_ATA_PASS_THROUGH_DIRECT on a SATA drive: the registers and
// data of ATA_PASS_THROUGH_EX (data after the structure) or ATA_PASS_THROUGH_DIRECT (data in the
// caller's buffer) to the ATA device core and back, with the checks the Windows port driver
// makes on the request.
#include <cstring>

#include "platform/win/errors.h"
#include "platform/win/ioctl.h"
#include "sim/AtaDevice.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "transport/Transport.h"

namespace sim::transport {

namespace {
AtaTaskFile fromRegisters(const UCHAR* r) {
  AtaTaskFile t;
  t.features = r[0];
  t.count = r[1];
  t.lbaLow = r[2];
  t.lbaMid = r[3];
  t.lbaHigh = r[4];
  t.device = r[5];
  t.command = r[6];
  return t;
}
void toRegisters(const AtaTaskFile& t, UCHAR* r) {
  r[0] = t.features;
  r[1] = t.count;
  r[2] = t.lbaLow;
  r[3] = t.lbaMid;
  r[4] = t.lbaHigh;
  r[5] = t.device;
  r[6] = t.command;
  r[7] = 0;
}
}  // namespace

uint32_t ataPassThrough(Drive& d, IoRequest& r, bool direct) {
  AtaDevice* dev = d.ata();
  if (!dev) return ERROR_INVALID_FUNCTION;
  if (r.in.size() < sizeof(ATA_PASS_THROUGH_EX)) return ERROR_INVALID_PARAMETER;
  static_assert(sizeof(ATA_PASS_THROUGH_EX) == sizeof(ATA_PASS_THROUGH_DIRECT), "one layout");
  ATA_PASS_THROUGH_EX apt{};
  std::memcpy(&apt, r.in.data(), sizeof(apt));
  uint8_t* directBuffer = nullptr;
  if (direct) {
    ATA_PASS_THROUGH_DIRECT aptd{};
    std::memcpy(&aptd, r.in.data(), sizeof(aptd));
    directBuffer = static_cast<uint8_t*>(aptd.DataBuffer);
  }
  r.record.command.assign(apt.CurrentTaskFile, apt.CurrentTaskFile + 8);
  r.record.command.insert(r.record.command.end(), apt.PreviousTaskFile, apt.PreviousTaskFile + 8);
  r.record.note = direct ? "ATA direct" : "ATA";
  r.record.flags = apt.AtaFlags;
  r.record.dataBuffer = direct ? directBuffer != nullptr : apt.DataTransferLength != 0;
  r.record.dataAddress = reinterpret_cast<uintptr_t>(directBuffer);
  if (apt.Length != sizeof(ATA_PASS_THROUGH_EX)) return ERROR_INVALID_PARAMETER;
  if (r.out.size() < sizeof(ATA_PASS_THROUGH_EX)) return ERROR_INVALID_PARAMETER;

  const bool dataIn = apt.AtaFlags & ATA_FLAGS_DATA_IN;
  const bool dataOut = apt.AtaFlags & ATA_FLAGS_DATA_OUT;
  const uint64_t length = apt.DataTransferLength;
  const uint64_t offset = apt.DataBufferOffset;
  if (dataIn && dataOut) return ERROR_INVALID_PARAMETER;
  if (length > 0 && direct) {
    // The caller's pages are mapped as they are: the buffer must exist and keep the alignment.
    if (!directBuffer) return ERROR_INVALID_PARAMETER;
    if (reinterpret_cast<uintptr_t>(directBuffer) & d.spec().alignmentMask) return ERROR_INVALID_PARAMETER;
  } else if (length > 0) {
    // The data must lie after the structure and inside the buffers the caller gave (compared
    // without adding, so that a huge offset cannot wrap around).
    if (offset < sizeof(ATA_PASS_THROUGH_EX)) return ERROR_INVALID_PARAMETER;
    if (dataIn && (offset > r.out.size() || length > r.out.size() - offset)) return ERROR_INVALID_PARAMETER;
    if (dataOut && (offset > r.in.size() || length > r.in.size() - offset)) return ERROR_INVALID_PARAMETER;
  }
  if (length % 512 != 0) return ERROR_INVALID_PARAMETER;

  AtaRequest req;
  req.current = fromRegisters(apt.CurrentTaskFile);
  req.is48Bit = apt.AtaFlags & ATA_FLAGS_48BIT_COMMAND;
  // Only a 48-bit request has its previous registers written to the device; otherwise the
  // high-order halves of an EXT command's count and LBA reach it as zero.
  if (req.is48Bit) req.previous = fromRegisters(apt.PreviousTaskFile);
  req.direction = dataIn    ? AtaRequest::Direction::In
                  : dataOut ? AtaRequest::Direction::Out
                            : AtaRequest::Direction::None;
  uint32_t err = 0;
  if (injectedFailure(d, r, req.current.command, err)) return err;

  // A data command whose transfer does not cover what the device moves ends with a transfer
  // error at the port, as on real hardware: the request fails and no registers come back.
  const uint64_t needed = uint64_t(AtaDevice::dataSectors(req)) * 512;
  if (needed > 0) {
    const bool wantIn = AtaDevice::movesDataIn(req);
    if ((wantIn && !dataIn) || (!wantIn && !dataOut) || length < needed) return ERROR_INVALID_PARAMETER;
  }
  if (dataOut && direct) req.data.assign(directBuffer, directBuffer + length);
  if (dataOut && !direct) req.data.assign(r.in.begin() + offset, r.in.begin() + offset + length);
  if (dataIn) req.data.assign(length, 0);

  dev->setTimeScale(d.machine().timeScale());
  const AtaResponse resp = dev->execute(req);
  // A password set or cleared must survive the machine being closed, as it survives power-off.
  if (dev->takeStateChanged()) d.machine().save(d);
  toRegisters(resp.current, apt.CurrentTaskFile);
  toRegisters(resp.previous, apt.PreviousTaskFile);
  // A completed transfer shorter than the buffer is an underrun: the length is lowered to what
  // moved, and only that much comes back.
  const bool completed = !(resp.current.command & kAtaStatusErr);
  if (completed && length > 0 && resp.dataBytes < length) apt.DataTransferLength = resp.dataBytes;
  // The bytes at 24 are the direct form's buffer pointer as the caller gave it.
  std::memcpy(r.out.data(), &apt, sizeof(apt));
  if (dataIn && direct) {
    std::memcpy(directBuffer, req.data.data(), apt.DataTransferLength);
    r.markData(directBuffer, apt.DataTransferLength);
    r.returned = sizeof(ATA_PASS_THROUGH_EX);
  } else if (dataIn) {
    std::memcpy(r.out.data() + offset, req.data.data(), length);
    r.markData(r.out.data() + offset, apt.DataTransferLength);
    r.returned = static_cast<uint32_t>(offset + apt.DataTransferLength);
  } else {
    r.returned = sizeof(ATA_PASS_THROUGH_EX);
  }
  return ERROR_SUCCESS;
}

}  // namespace sim::transport
