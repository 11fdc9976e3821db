// The NVM command set on namespace 1 (Flush, Write, Read on the drive image) and the controller
// maker's vendor admin commands (C0h-C2h, D0h-D2h, E0h-E2h), which the flash tools send.
#include <algorithm>
#include <cstring>

#include "sim/DiskImage.h"
#include "sim/NvmeController.h"

namespace sim {

using namespace nvme;

namespace {
constexpr size_t kVendorKept = 64;  // the newest vendor commands the controller keeps for tests

NvmeCompletion completion(uint8_t sct, uint8_t sc, uint32_t bytes = 0, uint32_t dw0 = 0) {
  NvmeCompletion c;
  c.sct = sct;
  c.sc = sc;
  c.bytes = bytes;
  c.dw0 = dw0;
  return c;
}
}  // namespace

bool nvme::isVendorOpcode(uint8_t opcode) {
  const uint8_t high = opcode & 0xF0;
  return (high == 0xC0 || high == 0xD0 || high == 0xE0) && (opcode & 0x0F) <= 2;
}

NvmeCompletion NvmeController::io(const NvmeCommand& cmd, std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  advance();
  const uint8_t op = cmd.opcode();
  if (sanitize_.active || format_.active)
    return completion(kSctGeneric, sanitize_.active ? kScSanitizeInProgress : kScFormatInProgress);
  if (op == kOpFlush) {
    // Flush takes namespace 1 or every namespace.
    if (cmd.nsid != 1 && cmd.nsid != 0xFFFFFFFFu) return completion(kSctGeneric, kScInvalidNamespace);
    return image_.flush() ? completion(kSctGeneric, kScSuccess) : completion(kSctGeneric, kScInternalError);
  }
  if (op != kOpWrite && op != kOpRead) return completion(kSctGeneric, kScInvalidOpcode);
  // Only namespace 1 has blocks behind it (the drive image).
  if (cmd.nsid != 1) return completion(kSctGeneric, kScInvalidNamespace);
  const uint64_t lba = uint64_t(cmd.cdw11) << 32 | cmd.cdw10;
  const uint64_t blocks = uint64_t(cmd.cdw12 & 0xFFFF) + 1;
  // LBAs and lengths count blocks of the format in use.
  const uint64_t block = cfg_.blockSize;
  const uint64_t bytes = blocks * block;
  const uint64_t size = namespaceBlocks(1);
  if (lba > size || blocks > size - lba) return completion(kSctGeneric, kScLbaOutOfRange);
  if (data.size() < bytes) return completion(kSctGeneric, kScDataTransferError);
  const bool done =
      op == kOpWrite ? image_.write(lba * block, data.data(), bytes) : image_.read(lba * block, data.data(), bytes);
  if (!done) return completion(kSctMediaError, op == kOpWrite ? kScWriteFault : kScUnrecoveredReadError);
  return completion(kSctGeneric, kScSuccess, static_cast<uint32_t>(bytes));
}

NvmeCompletion NvmeController::vendor(const NvmeCommand& cmd, std::vector<uint8_t>& data) {
  vendorReceived_.push_back(cmd);
  if (vendorReceived_.size() > kVendorKept) vendorReceived_.erase(vendorReceived_.begin());
  const auto it = cfg_.vendorReplies.find(cmd.opcode());
  const NvmeConfig::VendorReply reply = it == cfg_.vendorReplies.end() ? NvmeConfig::VendorReply{} : it->second;
  if (reply.sct || reply.sc) return completion(reply.sct, reply.sc, 0, reply.dw0);
  // Opcode bits 1:0 = 10b: the controller returns data, the set reply padded with zeros.
  uint32_t moved = 0;
  if ((cmd.opcode() & 3) == 2) {
    std::fill(data.begin(), data.end(), 0);
    std::copy_n(reply.data.begin(), std::min(reply.data.size(), data.size()), data.begin());
    moved = static_cast<uint32_t>(data.size());
  } else if ((cmd.opcode() & 3) == 1) {
    moved = static_cast<uint32_t>(data.size());
  }
  return completion(kSctGeneric, kScSuccess, moved, reply.dw0);
}

std::vector<NvmeCommand> NvmeController::vendorCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return vendorReceived_;
}

}  // namespace sim
