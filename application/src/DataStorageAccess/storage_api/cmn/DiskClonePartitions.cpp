#include "cmn/DiskClonePartitions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cmn/DiskCloneProgress.h"

namespace DiskCloneUtil {

namespace {

constexpr uint8_t kBufferFill = 0x5A;

}  // namespace

StorageApi::eRetCode SeekAbsolute(HANDLE handle, int64_t offset, DWORD moveMethod) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  return SetFilePointerEx(handle, distance, nullptr, moveMethod % 3) ? StorageApi::OK : StorageApi::FAIL;
}

StorageApi::eRetCode CopyPartitionRaw(HANDLE source, uint64_t sourceOffset, uint64_t length, HANDLE target,
                                      uint64_t targetOffset, volatile StorageApi::sProgress* progress) {
  if (sourceOffset % kSectorBytes || length % kSectorBytes || targetOffset % kSectorBytes)
    return StorageApi::INVALID_ARG;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kRawCopyBuffer]);
  if (!buffer) return StorageApi::OUT_OF_MEMORY;
  std::memset(buffer.get(), kBufferFill, kRawCopyBuffer);

  if (SeekAbsolute(source, static_cast<int64_t>(sourceOffset), FILE_BEGIN) != StorageApi::OK ||
      SeekAbsolute(target, static_cast<int64_t>(targetOffset), FILE_BEGIN) != StorageApi::OK) {
    SetCloneStep(progress, STEP_RAW_SEEK);
    return StorageApi::FAIL;
  }

  auto* p = WritableProgress(progress);
  const uint64_t sectors = length / kSectorBytes;
  const uint64_t reportEvery = sectors / 100;
  uint64_t remaining = sectors;
  uint64_t chunk = kRawCopyBuffer / kSectorBytes;
  uint64_t sinceReport = 0;
  uint64_t reports = 0;
  bool complete = true;
  while (remaining > 0) {
    const DWORD want = static_cast<DWORD>(std::min(chunk, remaining) * kSectorBytes);
    DWORD got = 0;
    if (!ReadFile(source, buffer.get(), want, &got, nullptr)) {
      SetCloneStep(progress, STEP_RAW_READ);
      complete = false;
      break;
    }
    if (got == 0) {
      SetCloneStep(progress, STEP_RAW_NO_DATA);
      complete = false;
      break;
    }
    DWORD written = 0;
    // A short write loses the rest of what was read, as surely as a failed one.
    if (!WriteFile(target, buffer.get(), got, &written, nullptr) || written != got) {
      SetCloneStep(progress, STEP_RAW_WRITE);
      complete = false;
      break;
    }
    // A short read makes the following requests that short.
    chunk = got / kSectorBytes;
    if (chunk == 0) {
      // Less than a sector can be neither counted nor followed; the next request would ask for
      // nothing.
      SetCloneStep(progress, STEP_RAW_NO_DATA);
      complete = false;
      break;
    }
    if (p) {
      p->current += chunk;
      if (p->cancel) {
        p->finish(StorageApi::ABORTED);
        return StorageApi::ABORTED;
      }
    }
    sinceReport += chunk;
    if (sinceReport > reportEvery) {
      std::printf("Progress: %llu%%\n", static_cast<unsigned long long>(++reports));
      sinceReport = 0;
    }
    remaining -= std::min(chunk, remaining);
  }
  if (!complete) {
    std::printf("\n");
    std::fflush(stdout);
    return StorageApi::FAIL;
  }
  std::printf("Progress: 100%%\n");
  std::fflush(stdout);
  return StorageApi::OK;
}

}  // namespace DiskCloneUtil
