#include "api/SectorReads.h"

#include <cstring>

#include "cmn/AtaCmd.h"
#include "cmn/ScsiCmd.h"

namespace {

constexpr uint32_t kBusSata = 11;
constexpr uint32_t kBusNvme = 17;

// What a command word can address: READ DMA EXT takes a 48-bit LBA and a 16-bit count, READ DMA
// through SAT a 28-bit LBA and a count in one byte. A request beyond that would wrap to other
// sectors, so it is refused instead of being sent.
constexpr uint64_t kLba48Limit = 1ull << 48;
constexpr uint32_t kCount48Limit = 0xFFFF;
constexpr uint64_t kLba28Limit = 1ull << 28;
constexpr uint32_t kCount28Limit = 0xFF;

bool fits(uint64_t lba, uint32_t count, uint64_t lbaLimit, uint32_t countLimit) {
  return count > 0 && count <= countLimit && lba < lbaLimit && count <= lbaLimit - lba;
}

// The data of a command that read, or zeros in its place.
int32_t deliver(bool read, const uint8_t* data, uint32_t count, uint8_t* buffer) {
  const size_t bytes = size_t(count) * kSectorSize;
  if (read) {
    std::memcpy(buffer, data, bytes);
    return 0;
  }
  std::memset(buffer, 0, bytes);
  return -1;
}

}  // namespace

int32_t ReadSectors_SataBus(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer) {
  if (!buffer) return -1;
  AtaCmd cmd;
  bool read = false;
  if (fits(lba, count, kLba48Limit, kCount48Limit)) {
    cmd.initialize(lba, count, CMD_READ_DMA_48B);
    read = cmd.send(handle) && cmd.decodeStatus() == CMD_ERROR_NONE;
  }
  return deliver(read, cmd.data(), count, buffer);
}

int32_t ReadSectors_UsbBus(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer, uint64_t /*extra*/) {
  if (!buffer) return -1;
  ScsiCmd cmd;
  bool read = false;
  if (fits(lba, count, kLba28Limit, kCount28Limit)) {
    cmd.initializeSat(lba, count, CMD_READ_DMA);
    read = cmd.send(handle) && cmd.decodeSense() == CMD_ERROR_NONE;
  }
  return deliver(read, cmd.data(), count, buffer);
}

namespace StorageApi {

int32_t ReadSectors(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer, uint32_t busType, uint64_t extra) {
  if (busType == kBusSata) return ReadSectors_SataBus(handle, lba, count, buffer);
  if (busType == kBusNvme) return -1;
  return ReadSectors_UsbBus(handle, lba, count, buffer, extra);
}

}  // namespace StorageApi
