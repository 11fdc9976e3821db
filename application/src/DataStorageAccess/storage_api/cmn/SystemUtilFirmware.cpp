// DOWNLOAD MICROCODE through SAT and the pass-through to the flash-tool library's update entry.
#include <QDebug>

#include <cstdio>
#include <memory>
#include <new>

#include "cmn/NvmeUtil.h"
#include "cmn/SystemUtil.h"
#include "universal_interface/FWUpdateEntry.h"

namespace {

constexpr uint8_t kDownloadMicrocode = 0x92;
constexpr uint8_t kDownloadWithOffsetsDeferred = 0x0E;
constexpr uint8_t kActivateMicrocode = 0x0F;
constexpr uint32_t kBlock = 512;
// A full segment is 255 x 512 = 130560 bytes. A count of 256 would leave 0 in the low byte that is
// sent.
constexpr uint32_t kMaxSegmentBlocks = 255;

// Closes the image file on every return path of ATAMicrocodeTransferFile. INVALID_HANDLE_VALUE
// marks that there is nothing to close, so a failed open is left alone.
struct FileHandle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~FileHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

}  // namespace

namespace SystemUtil {

int ATAMicrocodeDownloadSegment(HANDLE handle, uint16_t blockCount, uint16_t blockOffset, uint8_t* buffer,
                                uint32_t length) {
  // The count goes into the task file and the length sets the data phase, so the two must agree
  // exactly: 2 blocks pass only with 1024 bytes.
  if (!buffer || blockCount == 0 || blockCount > kMaxSegmentBlocks || length != uint32_t(blockCount) * kBlock) {
    qDebug() << "SystemUtil::ATAMicrocodeDownloadSegment: segment refused, blocks:" << blockCount
             << "length:" << length;
    return 0;
  }
  ATATaskFile tf{};
  tf.direction = XFER_DATA_OUT;
  tf.command = kDownloadMicrocode;
  tf.features = kDownloadWithOffsetsDeferred;
  // Count and block offset are each split into two bytes, low byte first: offset 300 (012Ch) puts
  // 2Ch in lbaMid and 01h in lbaHigh. With the count held to 255, lbaLow is 0.
  tf.sectorCount = static_cast<uint16_t>(blockCount & 0xFF);
  tf.lbaLow = static_cast<uint8_t>(blockCount >> 8);
  tf.lbaMid = static_cast<uint8_t>(blockOffset & 0xFF);
  tf.lbaHigh = static_cast<uint8_t>(blockOffset >> 8);
  tf.data = buffer;
  tf.dataLength = length;
  return ATASatCommand(handle, &tf);
}

// Reads one segment per pass and hands it to ATAMicrocodeDownloadSegment. A failure midway returns
// 0 with the earlier segments already sent. Nothing is activated here; that takes a separate
// ATAMicrocodeActivate call.
int ATAMicrocodeTransferFile(void* handle, const char* file, int64_t segmentSize) {
  // Checked as 64-bit before the narrowing below. 130560 passes, while 131072 is 256 blocks and is
  // refused.
  if (segmentSize <= 0 || segmentSize % kBlock != 0 || segmentSize / kBlock > kMaxSegmentBlocks) {
    qDebug() << "SystemUtil::ATAMicrocodeTransferFile: segment size refused:" << segmentSize;
    return 0;
  }
  const auto segment = static_cast<uint32_t>(segmentSize);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[segment]);
  if (!buffer) {
    qDebug() << "SystemUtil::ATAMicrocodeTransferFile: Allocate buffer for sending firmware image file failed. "
                "ERR_CODE: "
             << GetLastError();
    return 0;
  }
  FileHandle f;
  f.handle = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.handle == INVALID_HANDLE_VALUE) {
    qDebug() << "SystemUtil::ATAMicrocodeTransferFile: Unable to open file handler. ERR_CODE: " << GetLastError();
    return 0;
  }
  DWORD high = 0;
  const DWORD low = GetFileSize(f.handle, &high);
  // INVALID_FILE_SIZE can also be the true low half of a large size, so only the last error tells
  // a failure apart.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    qDebug() << "SystemUtil::ATAMicrocodeTransferFile: Unable to read file size: " << GetLastError();
    return 0;
  }
  const uint64_t fileSize = uint64_t(high) << 32 | low;
  qDebug() << "SystemUtil::ATAMicrocodeTransferFile bufferSize:" << segment << "/ fileSize:" << fileSize;
  // Checked before anything is sent: the drive would take the wrapped segments and then activate
  // an image whose start was overwritten.
  if (fileSize > kMaxMicrocodeBytes) {
    qDebug() << "SystemUtil::ATAMicrocodeTransferFile: image larger than" << kMaxMicrocodeBytes
             << "bytes refused, size:" << fileSize;
    return 0;
  }

  uint64_t offset = 0;
  while (true) {
    uint32_t got = 0;
    if (!NvmeUtil::readFileFully(f.handle, buffer.get(), segment, &got)) {
      qDebug() << "SystemUtil::ATAMicrocodeTransferFile : Read firmware file failed. ERR_CODE: " << GetLastError();
      return 0;
    }
    // Nothing left to read is success once a segment has gone out: 8192 bytes in segments of 4096
    // end here on the third pass. At offset 0 it means an empty file, which fails.
    if (got == 0) {
      if (offset > 0) return 1;
      qDebug() << "SystemUtil::ATAMicrocodeTransferFile: file reading return length value 0. ERR_CODE: "
               << GetLastError();
      return 0;
    }
    // A file that grew since its size was taken must not carry the offset past 16 bits.
    if (offset + got > kMaxMicrocodeBytes) {
      qDebug() << "SystemUtil::ATAMicrocodeTransferFile: image grew past" << kMaxMicrocodeBytes << "bytes";
      return 0;
    }
    // The buffer was zeroed before the read, so a short last segment goes out padded to whole
    // blocks, as the drive and the bridge take only whole blocks.
    const auto blocks = static_cast<uint16_t>((got + kBlock - 1) / kBlock);
    qDebug() << "SystemUtil::ATAMicrocodeTransferFile: " << offset << " - readLength: " << got << int(buffer[0])
             << " - buffer.end: " << int(buffer[got - 1]) << " - Size: " << uint32_t(blocks) * kBlock;
    // The offset is a multiple of the segment size here, so the division is exact: the second
    // segment of 4096 bytes goes to block 8. The size checks above keep the result within 16 bits.
    if (!ATAMicrocodeDownloadSegment(handle, blocks, static_cast<uint16_t>(offset / kBlock), buffer.get(),
                                     uint32_t(blocks) * kBlock)) {
      qDebug() << "SystemUtil::ATAMicrocodeTransferFile: download IOCTL failed. ERR_CODE: " << GetLastError();
      return 0;
    }
    offset += got;
    // A short read is taken as the end of the file. Another pass would start from an offset that
    // may not lie on a block boundary.
    if (got < segment) return 1;
  }
}

// Block count and offset stay 0 from the initializer, as no data goes with this subcommand. Call
// it only after ATAMicrocodeTransferFile returned 1.
int ATAMicrocodeActivate(HANDLE handle) {
  ATATaskFile tf{};
  tf.direction = XFER_NO_DATA;
  tf.command = kDownloadMicrocode;
  tf.features = kActivateMicrocode;
  return ATASatCommand(handle, &tf);
}

int FWUpdateDrive(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath) {
  // The leading :: picks the global function; without it the call would find this one and recurse
  // without end.
  return ::FWUpdateDrive(drive, firmwarePath, burnerPath, csvPath);
}

}  // namespace SystemUtil
