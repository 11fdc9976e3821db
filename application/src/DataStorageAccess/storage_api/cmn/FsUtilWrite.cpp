// The sector writers of the file-system utilities: the chunked writer of the secure erase's zero
// pass and its relatives, with the retry rule of a single write.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cmn/FsUtil.h"
#include "cmn/Utility.h"

namespace {

// Writes runs of sectors to an open disk handle, either in chunks with progress and cancelling or
// in a single call. The two chunked entry points check their arguments and hand over to one shared
// loop, which seeks to each chunk's own sector and writes it through the retrying single write.
// That write notes the file pointer and returns to it before a repeat, so its caller must have
// seeked already. The chunked forms return 1 or 0, the single-call form a byte count or -1.
constexpr uint32_t kChunkAttempts = 4;
constexpr DWORD kRetryDelayMs = 100;

bool seekTo(HANDLE handle, int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  return SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != FALSE;
}

// One chunk at its place, with the retry rule: true when all of it was written.
bool writeChunk(HANDLE handle, const uint8_t* buffer, uint64_t sector, uint64_t sectors, uint32_t sectorSize,
                DWORD& error) {
  if (!seekTo(handle, static_cast<int64_t>(sector * sectorSize))) {
    error = GetLastError();
    std::printf("[ERROR] WriteSectors: Could not access sector 0x%08llx due to SetFilePointerEx() failed\n",
                static_cast<unsigned long long>(sector));
    PrintWin32ErrorWithContext("[Errror] Last Windows Error", error);
    return false;
  }
  const uint64_t bytes = sectors * sectorSize;
  uint32_t written = 0;
  if (!FsUtil::WriteFileWithRetry(handle, buffer, static_cast<uint32_t>(bytes), &written, kChunkAttempts)) {
    error = GetLastError();
    std::printf("[ERROR] WriteSectors: Write error due to WriteFileWithRetry() failed\n");
    PrintWin32ErrorWithContext("[Errror] Last Windows Error", error);
    return false;
  }
  if (written != bytes) {
    // A write that moved less than asked reported no error of its own.
    error = GetLastError();
    // The code travels on through sWriteFailure and SetLastError(), so a short write must not
    // leave it at ERROR_SUCCESS.
    if (error == ERROR_SUCCESS) error = ERROR_WRITE_FAULT;
    std::printf("[ERROR] Wrote: %d, Expected: %llx\n", static_cast<int>(written),
                static_cast<unsigned long long>(bytes));
    std::printf("startSector: 0x%08llx , nSectors: 0x%llx , sectorSize: 0x%llx \n",
                static_cast<unsigned long long>(sector), static_cast<unsigned long long>(sectors),
                static_cast<unsigned long long>(sectorSize));
    return false;
  }
  return true;
}

// The loop both chunked writers share; `fill`, when given, refills the buffer before each chunk.
int writeChunks(HANDLE handle, uint64_t start, uint64_t count, uint32_t sectorSize, uint32_t perWrite,
                const uint8_t* buffer, uint8_t* own, FsUtil::FillBufferFunction fill, StorageApi::sProgress* progress,
                FsUtil::sWriteFailure* failure) {
  // With start 100, count 10 and perWrite 4 the chunks begin at sectors 100, 104 and 108 and hold
  // 4, 4 and 2 sectors; the minimum keeps the last one inside the range.
  for (uint64_t done = 0; done < count; done += perWrite) {
    const uint64_t sectors = std::min<uint64_t>(perWrite, count - done);
    // The callback gets the full buffer size even before a shorter last chunk, of which only
    // sectors * sectorSize bytes are then written.
    if (fill) fill(own, uint64_t(perWrite) * sectorSize, own);
    DWORD error = ERROR_SUCCESS;
    if (!writeChunk(handle, fill ? own : buffer, start + done, sectors, sectorSize, error)) {
      // A chunk left unwritten would be reported as erased: the write stops at the first one.
      std::printf("[ERROR] Write error - stopped\n");
      if (failure) *failure = {start + done, sectors, error};
      SetLastError(error);
      return 0;
    }
    if (progress) {
      progress->current.fetch_add(perWrite);
      // Cancelling is noticed only after a written chunk and leaves `failure` untouched, which
      // tells it from a write error.
      if (progress->cancel.load()) return 0;
    }
  }
  return 1;
}

}  // namespace

namespace FsUtil {

// The buffer is not advanced between chunks: each one writes its beginning again, so it must hold
// perWrite * sectorSize bytes. A count of 0 succeeds before the other arguments are looked at.
int WriteSectors(HANDLE handle, uint64_t start, uint64_t count, uint32_t sectorSize, uint32_t perWrite,
                 const uint8_t* buffer, StorageApi::sProgress* progress, sWriteFailure* failure) {
  if (count == 0) return 1;
  if (!buffer || perWrite == 0 || sectorSize == 0) return 0;
  return writeChunks(handle, start, count, sectorSize, perWrite, buffer, nullptr, nullptr, progress, failure);
}

int WriteSectors(HANDLE handle, uint64_t start, uint64_t count, uint32_t sectorSize, uint32_t perWrite,
                 FillBufferFunction fill, StorageApi::sProgress* progress, sWriteFailure* failure) {
  if (count == 0) return 1;
  if (!fill || perWrite == 0 || sectorSize == 0) return 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> own(
      static_cast<uint8_t*>(std::malloc(static_cast<size_t>(perWrite) * sectorSize)), &std::free);
  if (!own) {
    std::printf("[ERROR] malloc() failed\n");
    return 0;
  }
  return writeChunks(handle, start, count, sectorSize, perWrite, nullptr, own.get(), fill, progress, failure);
}

int64_t WriteSectors(HANDLE handle, const uint8_t* buffer, uint64_t start, uint64_t count, uint32_t sectorSize) {
  const uint64_t bytes = count * sectorSize;
  // WriteFile() takes a 32-bit length: with 512-byte sectors at most 8388607 fit one call.
  if (!buffer || bytes > UINT32_MAX) return -1;
  if (!seekTo(handle, static_cast<int64_t>(start * sectorSize))) {
    PrintWin32ErrorWithContext("[ERROR] WriteSectors: SetFilePointerEx() failed", GetLastError());
    return -1;
  }
  uint32_t written = 0;
  if (!WriteFileWithRetry(handle, buffer, static_cast<uint32_t>(bytes), &written, kChunkAttempts)) return -1;
  return written;
}

int WriteFileWithRetry(HANDLE handle, const uint8_t* buffer, uint32_t length, uint32_t* written, uint32_t attempts) {
  if (attempts == 0) attempts = 1;
  if (written) *written = 0;
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) {
    PrintWin32ErrorWithContext("[WARNING] Could not read file pointer", GetLastError());
    attempts = 1;  // without the position an attempt cannot be repeated at its place
  }
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    // A failed or short attempt may have moved the file pointer; without going back, the repeat
    // would land behind the place it should fill.
    if (attempt > 1 && !SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
      PrintWin32ErrorWithContext("[ERROR] Could not read file pointer - aborting", GetLastError());
      return 0;
    }
    DWORD done = 0;
    const BOOL ok = WriteFile(handle, buffer, length, &done, nullptr);
    if (ok && done == length) {
      if (written) *written = done;
      return 1;
    }
    const DWORD error = GetLastError();
    if (!ok)
      PrintWin32ErrorWithContext("[WARNING] Write Error", error);
    else
      std::printf("[WARNING] Wrote %d bytes but requested %d\n", static_cast<int>(done), static_cast<int>(length));
    // A short last attempt returns 1 with the smaller count, so callers must compare `written`
    // with the length they asked for.
    if (ok && attempt == attempts) {
      if (written) *written = done;
      return 1;
    }
    if (attempt < attempts) {
      std::printf("[Info] Retrying in %d seconds...\n", 0);
      Sleep(kRetryDelayMs);
    }
    // Printing and Sleep() may replace the thread's last error, so the write's own code is put
    // back for the caller.
    SetLastError(error);
  }
  return 0;
}

}  // namespace FsUtil
