// IOCTL_SCSI_MINIPORT to the OpenFabrics NVMe miniport: its pass-through request ("NvmeMini",
// control code E0002000h), one packed record of the request header, six vendor words, the 64-byte
// command, the 16-byte completion entry, direction, queue, buffer lengths and then the data.
// Lengths count the whole record: data sent = data buffer length - 153, data returned = return
// buffer length - 153 (the record with one data byte is 153 bytes long).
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

constexpr size_t kCommandAt = 52;
constexpr size_t kCompletionAt = 116;
constexpr size_t kDirectionAt = 132;
constexpr size_t kQueueAt = 136;
constexpr size_t kDataLengthAt = 140;
constexpr size_t kMetaLengthAt = 144;
constexpr size_t kReturnLengthAt = 148;
constexpr size_t kDataAt = 152;
constexpr uint32_t kRecord = 153;

constexpr uint32_t kToDevice = 1;
constexpr uint32_t kFromDevice = 2;
constexpr uint32_t kAdminQueue = 0;
constexpr uint32_t kIoQueue = 1;

// Return codes of the record: 0 when the command reached the controller (its outcome is in the
// completion entry); otherwise why the miniport refused the record.
constexpr uint32_t kOfaSuccess = 0;
constexpr uint32_t kOfaInvalidRequest = 1;
constexpr uint32_t kOfaInBufferTooSmall = 4;
constexpr uint32_t kOfaOutBufferTooSmall = 5;

// The record's return code, set before the command reaches the controller.
uint32_t refuse(IoRequest& r, uint32_t code, const char* why) {
  setRecordU32(r.out, offsetof(SRB_IO_CONTROL, ReturnCode), code);
  r.record.note += std::string(" refused: ") + why;
  return ERROR_SUCCESS;
}

}  // namespace

uint32_t openFabricsPassThrough(Drive& d, IoRequest& r) {
  const auto& b = r.in;
  if (b.size() < kRecord) return refuse(r, kOfaInBufferTooSmall, "record shorter than 153 bytes");
  const NvmeCommand cmd = NvmeCommand::fromBytes(b.data() + kCommandAt);
  const auto entry = cmd.toBytes();
  r.record.command.assign(entry.begin(), entry.end());
  r.record.note = "NvmeMini";
  const uint32_t direction = recordU32(b, kDirectionAt);
  const uint32_t queue = recordU32(b, kQueueAt);
  const uint32_t dataLength = recordU32(b, kDataLengthAt);
  const uint32_t returnLength = recordU32(b, kReturnLengthAt);
  if (direction > kFromDevice) return refuse(r, kOfaInvalidRequest, "direction");
  if (queue != kAdminQueue && queue != kIoQueue) return refuse(r, kOfaInvalidRequest, "queue");
  if (recordU32(b, kMetaLengthAt) != 0) return refuse(r, kOfaInvalidRequest, "metadata");
  // Every length is checked against the buffers the caller gave.
  if (returnLength < kRecord || returnLength > r.out.size()) return refuse(r, kOfaOutBufferTooSmall, "return length");
  size_t length = 0;
  if (direction == kToDevice) {
    if (dataLength < kRecord || dataLength > b.size()) return refuse(r, kOfaInBufferTooSmall, "data length");
    length = dataLength - kRecord;
  } else if (direction == kFromDevice) {
    length = returnLength - kRecord;
  }
  std::vector<uint8_t> data;
  if (direction == kToDevice)
    data.assign(b.begin() + kDataAt, b.begin() + kDataAt + static_cast<ptrdiff_t>(length));
  else
    data.assign(length, 0);

  NvmeCompletion c;
  if (queue == kAdminQueue) {
    if (uint32_t e = nvmeAdmin(d, r, cmd, data, c)) return e;
  } else {
    static const char* const kNames[] = {"Flush", "Write", "Read"};
    r.record.note = cmd.opcode() < 3 ? kNames[cmd.opcode()] : "I/O opcode " + std::to_string(cmd.opcode());
    uint32_t err = 0;
    if (injectedFailure(d, r, cmd.opcode(), err)) return err;
    c = d.nvme()->io(cmd, data);
  }
  r.record.note = "NvmeMini " + r.record.note;
  injectedStatus(d, r, cmd.opcode(), c);
  if (direction == kFromDevice && c.ok())
    std::memcpy(r.out.data() + kDataAt, data.data(), std::min<size_t>(c.bytes, length));
  uint8_t cqe[16] = {};
  std::memcpy(cqe, &c.dw0, 4);
  const uint32_t dw3 = uint32_t(c.status()) << 17 | 1u << 16;
  std::memcpy(cqe + 12, &dw3, 4);
  std::memcpy(r.out.data() + kCompletionAt, cqe, 16);
  setRecordU32(r.out, offsetof(SRB_IO_CONTROL, ReturnCode), kOfaSuccess);
  r.returned = std::max<uint32_t>(r.returned, returnLength);
  return ERROR_SUCCESS;
}

}  // namespace sim::transport
