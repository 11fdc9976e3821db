/*
 * Reads identify data and logs, starts self-tests, updates firmware and erases NVMe drives through
 * Windows storage requests. Identify, log and self-test calls try the Windows request first and,
 * without a usable answer, repeat it through the RAID driver's SCSI port; the RST variants go
 * there directly. Firmware calls have no such fallback, so the caller picks one path and keeps to
 * it: query the information and slot, transfer the image in pieces, then activate. Replies are
 * copied out only after their status, or their offsets and lengths, have been checked. Success is
 * 1, except in the two format functions, which have codes of their own.
 */
#include "cmn/NvmeUtil.h"

#include <QDebug>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "cmn/SystemUtil.h"

namespace NvmeUtil {

namespace {

// ---- Protocol-specific property queries ----------------------------------------------------------

constexpr DWORD kQueryHeader = 8;  // PropertyId and QueryType of STORAGE_PROPERTY_QUERY
// Protocol data offsets count from the start of STORAGE_PROTOCOL_SPECIFIC_DATA, not of the buffer.
// Data right behind its 40 bytes therefore have offset 40 and lie 8 + 40 = 48 bytes into the whole
// buffer.
constexpr DWORD kProtocolDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);
constexpr DWORD kIdentifyLength = 4096;
constexpr DWORD kHealthLogLength = 512;
// Equals the 141 dwords that GetSelfTestLogRST() requests for the same log: 141 * 4 = 564.
constexpr DWORD kSelfTestLogLength = 564;

// The messages of one kind of query. A null entry prints nothing, since say() skips it. The `data`
// text is not used by protocolQuery() but by the content checks that follow it.
struct QueryTexts {
  const char* nullOutput;
  const char* allocation;
  const char* descriptor;
  const char* offset;
  const char* data;
};

const QueryTexts kIdentifyControllerTexts = {"[ERROR] IdentifyController: invalid input.\n",
                                             "[ERROR] IdentifyController: allocate requestedData failed.\n",
                                             "[ERROR] IdentifyController: Data Descriptor Header is not valid\n",
                                             "[ERROR] IdentifyController: ProtocolData Offset/Length is not valid.\n",
                                             "[ERROR] IdentifyController: Identify Controller Data is not valid.\n"};
const QueryTexts kIdentifyNamespaceTexts = {"[ERROR] IdentifyNamespace(): invalid input.\n",
                                            "[ERROR] IdentifyNamespace: allocate requestedData failed.\n",
                                            "[ERROR]  IdentifyNamespace: Data Descriptor Header is not valid.\n",
                                            "[ERROR] IdentifyController: ProtocolData Offset/Length is not valid.\n",
                                            "[ERROR] IdentifyNamespace: Identify Namespace Data not valid.\n"};
const QueryTexts kSelfTestLogTexts = {"[ERROR] GetSelfTestLog: invalid input.\n",
                                      "[ERROR] GetSelfTestLog: allocate requestedData failed.\n",
                                      "[ERROR] GetSelfTestLog: Data Descriptor Header is not valid.\n",
                                      "[ERROR] GetSelfTestLog: ProtocolData Offset/Length is not valid.\n", nullptr};
const QueryTexts kSilentTexts = {nullptr, nullptr, nullptr, nullptr, nullptr};

void say(const char* text) {
  if (text) std::fputs(text, stdout);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeDeleter>;
Block allocZeroed(size_t bytes) {
  return Block(static_cast<uint8_t*>(std::calloc(1, bytes)));
}

// Copied instead of read through a cast pointer, so the value may start at any byte of a raw
// buffer, aligned or not.
uint32_t getU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One protocol-specific query (identify or log page) into `out`, `length` bytes. The answer is
// taken only when its descriptor is the one Windows writes and its data lie wholly inside what
// came back: an offset that points elsewhere is refused, not followed.
int protocolQuery(HANDLE handle, STORAGE_PROPERTY_ID property, DWORD dataType, DWORD value, DWORD subValue,
                  DWORD length, void* out, bool identify, const QueryTexts& texts) {
  if (!out) {
    say(texts.nullOutput);
    return 0;
  }
  // One buffer carries the request out and the answer back. For Identify it has 8 + 40 + 4096 =
  // 4144 bytes.
  const DWORD size = kQueryHeader + kProtocolDataOffset + length;
  Block buffer = allocZeroed(size);
  if (!buffer) {
    say(texts.allocation);
    return 0;
  }
  uint8_t* b = buffer.get();
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = property;
  query.QueryType = PropertyStandardQuery;
  // Only the 8 header bytes are taken from the query structure; the protocol data copied behind
  // them take the place of its additional parameters.
  std::memcpy(b, &query, kQueryHeader);
  STORAGE_PROTOCOL_SPECIFIC_DATA data{};
  data.ProtocolType = ProtocolTypeNvme;
  data.DataType = dataType;
  data.ProtocolDataRequestValue = value;
  data.ProtocolDataRequestSubValue = subValue;
  data.ProtocolDataOffset = kProtocolDataOffset;
  data.ProtocolDataLength = length;
  std::memcpy(b + kQueryHeader, &data, sizeof(data));

  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, b, size, b, size, &returned, nullptr)) return 0;
  STORAGE_PROTOCOL_DATA_DESCRIPTOR desc{};
  std::memcpy(&desc, b, sizeof(desc));
  if (desc.Version != sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) ||
      desc.Size != sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR)) {
    say(texts.descriptor);
    return 0;
  }
  const STORAGE_PROTOCOL_SPECIFIC_DATA& answer = desc.ProtocolSpecificData;
  const uint64_t dataAt = uint64_t(kQueryHeader) + answer.ProtocolDataOffset;
  const bool offsetOk =
      identify ? answer.ProtocolDataOffset <= kProtocolDataOffset : answer.ProtocolDataOffset >= kProtocolDataOffset;
  // Offset 40 gives dataAt 48, and 48 + 4096 = 4144 just fills an Identify buffer. Since `size`
  // bounds the sum as well, a log page passes only with an offset of exactly 40, while Identify
  // data may also lie lower. `returned` is compared too, because bytes past it were not written by
  // the driver. The 64-bit sum cannot wrap, whatever 32-bit offset comes back.
  if (!offsetOk || answer.ProtocolDataLength < length || dataAt + length > size || dataAt + length > returned) {
    say(texts.offset);
    return 0;
  }
  // The caller's memory is written only here, so a refused answer leaves it as it was.
  std::memcpy(out, b + dataAt, length);
  return 1;
}

// Identify Controller data name a vendor (VID) and at least one namespace (NN); Identify
// Namespace data a size (NSZE). Both paths, the Windows one and the RAID driver's, check them.
bool validController(const void* data) {
  const auto* b = static_cast<const uint8_t*>(data);
  uint16_t vid;
  std::memcpy(&vid, b, 2);
  // The vendor takes bytes 0 and 1, the namespace count the dword at byte 516. An answer of
  // nothing but zeros is refused, and IdentifyController() then goes on to the RAID driver.
  if (vid != 0 && getU32(b + 516) != 0) return true;
  say(kIdentifyControllerTexts.data);
  return false;
}

bool validNamespace(const void* data) {
  if (getU64(static_cast<const uint8_t*>(data)) != 0) return true;
  say(kIdentifyNamespaceTexts.data);
  return false;
}

int queryIdentifyController(HANDLE handle, NVME_IDENTIFY_CONTROLLER_DATA* data) {
  return protocolQuery(handle, StorageAdapterProtocolSpecificProperty, NVMeDataTypeIdentify,
                       NVME_IDENTIFY_CNS_CONTROLLER, 0, kIdentifyLength, data, true, kIdentifyControllerTexts) &&
         validController(data);
}

// Does not look at the namespace size, unlike the controller query with its built-in check:
// ReadIdentifyNamespace() accepts a size of 0, and IdentifyNamespace() adds the check itself.
int queryIdentifyNamespace(HANDLE handle, uint32_t nsid, void* buffer) {
  return protocolQuery(handle, StorageAdapterProtocolSpecificProperty, NVMeDataTypeIdentify,
                       NVME_IDENTIFY_CNS_SPECIFIC_NAMESPACE, nsid, kIdentifyLength, buffer, true,
                       kIdentifyNamespaceTexts);
}

// ---- The RAID driver ----------------------------------------------------------------------------

constexpr uint32_t kIntelNvmControlCode = 0xF0002808;
constexpr uint32_t kIntelFwControlCode = 0xF0000040;
constexpr uint32_t kIntelNvmTimeOut = 10;          // seconds
constexpr uint32_t kIntelFwTimeOut = 15;           // seconds
constexpr uint32_t kFirmwareNeedsPowerCycle = 32;  // the driver's return code for it

// Port 2 becomes \\.\Scsi2: as the device path. The caller owns the handle and must close it; a
// failed open gives INVALID_HANDLE_VALUE, not null.
HANDLE openScsiPort(uint8_t port) {
  char path[32];
  std::snprintf(path, sizeof(path), "\\\\.\\Scsi%d:", port);
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// One NVMe admin command for the RAID driver. Callers fill it by position in braces, so swapping
// two fields of like type would change the commands they send without a compile error.
struct RstNvmCommand {
  uint8_t opcode;
  uint32_t nsid;
  uint32_t cdw10;
  uint32_t copyBack;  // bytes of data copied to the output
  bool quiet;         // Identify Namespace reports neither a failed open nor a failed request
};

// Sends one command through the SCSI port behind the disk and returns 1 only when the call, the
// driver and the drive all report success. The disk handle serves just to find the port and path;
// the request itself goes to the port's handle. `out` is written only on success and may be null
// when copyBack is 0. Otherwise copyBack must fit both `out` and the record's Data.
int rstNvmCommand(HANDLE handle, const RstNvmCommand& c, void* out) {
  SCSI_ADDRESS address{};
  if (!GetSCSIAddress(handle, &address)) {
    std::printf("[ERROR] Failed to get GetSCSIAAddress - ");
    PrintWin32Error(GetLastError());
    return 0;
  }
  HANDLE port = openScsiPort(address.PortNumber);
  if (port == INVALID_HANDLE_VALUE) {
    if (!c.quiet) qDebug("[Warning]  create SCSI failed");
    return 0;
  }
  auto record = std::make_unique<IntelNvmPassThrough>();
  std::memset(record.get(), 0, sizeof(IntelNvmPassThrough));
  IntelNvmPassThrough& r = *record;
  r.Header.HeaderLength = sizeof(SRB_IO_CONTROL);
  std::memcpy(r.Header.Signature, "IntelNvm", 8);
  r.Header.Timeout = kIntelNvmTimeOut;
  r.Header.ControlCode = kIntelNvmControlCode;
  // Length counts only what follows the SRB header; the header's own size is in HeaderLength.
  r.Header.Length = sizeof(IntelNvmPassThrough) - sizeof(SRB_IO_CONTROL);
  r.Version = 1;
  r.PathId = address.PathId;
  r.Command[0] = c.opcode;
  r.Command[1] = c.nsid;
  r.Command[10] = c.cdw10;
  r.QueueId = 0;
  // The parameter part ends where Data begins, and the return length covers Data alone.
  r.ParameterBufferLength = offsetof(IntelNvmPassThrough, Data);
  r.ReturnBufferLength = sizeof(r.Data);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(port, IOCTL_SCSI_MINIPORT, &r, sizeof(r), &r, sizeof(r), &returned, nullptr);
  // Taken before CloseHandle(), which may replace the thread's last error.
  const DWORD error = GetLastError();
  CloseHandle(port);
  if (!ok) {
    if (!c.quiet) {
      std::printf("[ERROR] DeviceIoControl failed- ");
      PrintWin32Error(error);
    }
    return 0;
  }
  // The request reached the driver; whether the driver and the drive carried it out is in the
  // return code and in the completion's status field (bits 17 to 31 of its fourth dword).
  const uint32_t status = r.Completion[3] >> 17;
  if (r.Header.ReturnCode != 0 || status != 0) {
    if (!c.quiet)
      std::printf("[ERROR] NVMe command %02Xh failed: return code %u, status %04Xh\n", c.opcode,
                  static_cast<unsigned>(r.Header.ReturnCode), static_cast<unsigned>(status));
    return 0;
  }
  if (c.copyBack) std::memcpy(out, r.Data, c.copyBack);
  return 1;
}

// ---- Firmware download --------------------------------------------------------------------------

// A log line of one of the download functions: its name, then the text.
QString said(const char* who, const char* text) {
  return QString::fromLatin1(who) + QString::fromLatin1(text);
}

// A firmware piece larger than this is never needed (drivers move at most a few MiB per request);
// larger reported payload sizes are used only up to it, so that no absurd allocation is made.
constexpr uint64_t kMaxFirmwareChunk = 16ull << 20;

// Where the image comes from: the next at most `max` bytes into `dst`. False on a read error.
using ImageReader = std::function<bool(uint8_t* dst, uint32_t max, uint32_t& got)>;

// What planDownload() settles for one transfer. A `chunk` of 0 is possible and has to be refused
// by the caller before anything is sent.
struct DownloadPlan {
  uint32_t chunk = 0;  // bytes per piece, a multiple of the alignment
  uint32_t alignment = 0;
};

// The piece size from the drive's information and the caller's chunk; false (with a log line)
// when the drive's numbers make a download impossible.
bool planDownload(const _STORAGE_HW_FIRMWARE_INFO* info, int64_t chunkKiB, const char* who, DownloadPlan& plan) {
  if (!info) {
    qDebug().noquote() << said(who, ": no firmware information");
    return false;
  }
  if (info->ImagePayloadMaxSize == 0) {
    qDebug().noquote() << said(who, ": the drive reports no image payload size");
    return false;
  }
  if (info->ImagePayloadAlignment == 0) {
    qDebug().noquote() << said(who, ": the drive reports no image payload alignment");
    return false;
  }
  uint64_t chunk = info->ImagePayloadMaxSize;
  // A negative chunkKiB sets no limit, and 0 gives an empty piece, which is not an error yet. With
  // a payload limit of 131072, chunkKiB 50 and an alignment of 4096, the size goes from 51200 down
  // to 49152, twelve whole units.
  if (chunkKiB >= 0) chunk = std::min<uint64_t>(chunk, uint64_t(chunkKiB) * 1024);
  chunk = std::min(chunk, kMaxFirmwareChunk);
  // Whole multiples of the alignment, so that only the last piece is ever padded and every
  // offset stays aligned.
  chunk -= chunk % info->ImagePayloadAlignment;
  plan.chunk = static_cast<uint32_t>(chunk);
  plan.alignment = info->ImagePayloadAlignment;
  return true;
}

// How downloadPieces() ended. Done and Empty both come from a read that gave nothing, after at
// least one sent piece or at the very start; the two failures also set the error code for the
// caller's log line.
enum class DownloadEnd { Done, Empty, ReadFailed, SendFailed };

constexpr size_t kDownloadImageAt = offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, ImageBuffer);

// The request buffer of a download: the head and one piece.
Block allocDownload(const DownloadPlan& plan) {
  return allocZeroed(kDownloadImageAt + uint64_t(plan.chunk));
}

// Sends the image piece by piece in STORAGE_HW_FIRMWARE_DOWNLOAD requests from the buffer `b`
// (allocDownload). `total` is the image size; `progress` (may be null) gets `current` after
// every piece.
DownloadEnd downloadPieces(HANDLE handle, const _STORAGE_HW_FIRMWARE_INFO* info, uint8_t slot, const DownloadPlan& plan,
                           uint8_t* b, uint64_t total, const ImageReader& read, StorageApi::sProgress* progress,
                           DWORD& error) {
  constexpr size_t kImageAt = kDownloadImageAt;
  const uint64_t size = kImageAt + uint64_t(plan.chunk);
  STORAGE_HW_FIRMWARE_DOWNLOAD head{};
  head.Version = sizeof(STORAGE_HW_FIRMWARE_DOWNLOAD);
  head.Size = static_cast<DWORD>(size);
  head.Slot = slot;
  uint64_t offset = 0;
  for (bool first = true;; first = false) {
    // The buffer still holds the piece before. What lies behind a short last piece is sent along
    // as padding, so it has to be zeroed first.
    std::memset(b + kImageAt, 0, plan.chunk);
    uint32_t got = 0;
    if (!read(b + kImageAt, plan.chunk, got)) {
      error = GetLastError();
      return DownloadEnd::ReadFailed;
    }
    // Only an empty read ends the loop, so one more read follows the piece that was flagged as
    // last.
    if (got == 0) return offset > 0 ? DownloadEnd::Done : DownloadEnd::Empty;
    qDebug() << "NvmeUtil::FWTransferFile imageOffset: " << offset << " - readLength: " << got;
    head.Offset = offset;
    head.Flags = (info->FirmwareShared ? STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER : 0) |
                 (first ? STORAGE_HW_FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT : 0);
    // Rounds up to whole alignment units: 5000 bytes at 4096 give (5000 + 4095) / 4096 = 2 units,
    // 8192 bytes. As `got` is at most plan.chunk, itself a multiple of the alignment, the padded
    // piece stays inside the buffer.
    head.BufferSize = (uint64_t(got) + plan.alignment - 1) / plan.alignment * plan.alignment;
    // An image of 100000 bytes in pieces of 49152 leaves 1696 bytes for the third, padded to 4096.
    // Its offset 98304 plus 4096 reaches the total, so the flag is set on it and not on the two
    // before.
    if (offset + head.BufferSize >= total) head.Flags |= STORAGE_HW_FIRMWARE_REQUEST_FLAG_LAST_SEGMENT;
    std::memcpy(b, &head, kImageAt);
    qDebug() << "NvmeUtil::FWTransferFile requestedData.start: " << b[0]
             << " - requestedData.end: " << b[head.BufferSize - 1] << " - Size: " << head.BufferSize;
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_FIRMWARE_DOWNLOAD, b, head.Size, b, head.Size, &returned, nullptr)) {
      error = GetLastError();
      return DownloadEnd::SendFailed;
    }
    // The offset moves by the padded size, which equals the bytes read only while pieces are full.
    // A reader may therefore come up short at the end of the image and nowhere else; fileReader()
    // keeps this rule through readFileFully().
    offset += head.BufferSize;
    // Whole-number quotient: 0 until the image is complete, then 90.
    if (progress) progress->current = offset / total * 90;
  }
}

void failProgress(StorageApi::sProgress* progress) {
  if (progress) progress->finish(StorageApi::FAIL);
}

// Owns the image's handle, so a caller of openImage() can return at any point without closing it.
// A copy would close the same handle a second time, which is why it is passed by reference.
struct ImageFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  uint32_t size = 0;
  ~ImageFile() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Opens the image and takes its size, with the caller's log lines; images of 4 GiB or more are
// refused, since a download counts its offsets against a 32-bit size.
bool openImage(const char* path, const char* who, ImageFile& file) {
  file.handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) {
    qDebug().noquote() << said(who, ": Unable to open file handler. ERR_CODE: ") << GetLastError();
    return false;
  }
  DWORD high = 0;
  const DWORD low = GetFileSize(file.handle, &high);
  // INVALID_FILE_SIZE is 0xFFFFFFFF, which is also a possible low half of a real size, so
  // GetLastError() has to decide. A file of 4294967295 bytes, the largest that fits `size`, is
  // accepted this way.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    qDebug().noquote() << said(who, ": Unable to read file size: ") << GetLastError();
    return false;
  }
  if (high != 0) {
    qDebug().noquote() << said(who, ": firmware image file of 4 GiB or more refused, size: ")
                       << ((uint64_t(high) << 32) | low);
    return false;
  }
  file.size = low;
  return true;
}

// The reader only borrows the handle, so the ImageFile it came from must outlive it.
ImageReader fileReader(HANDLE file) {
  return [file](uint8_t* dst, uint32_t max, uint32_t& got) { return readFileFully(file, dst, max, &got) != 0; };
}

}  // namespace

// ---- Identify and logs ---------------------------------------------------------------------------

int IdentifyController(HANDLE handle, NVME_IDENTIFY_CONTROLLER_DATA* data) {
  // This fails not only when the request does but also when the answer names no vendor or no
  // namespace; both cases lead to the RAID driver.
  if (queryIdentifyController(handle, data)) return 1;
  // protocolQuery() has already logged the null pointer, and the RAID driver could not fill it
  // either.
  if (!data) return 0;
  qDebug("[Warning]  NvmeUtil::IdentifyController Normal failed");
  const int result = IdentifyControllerRST(handle, data);
  if (!result) qDebug("[Warning]  NvmeUtil::IdentifyControllerRST failed");
  return result;
}

int IdentifyControllerRST(HANDLE handle, NVME_IDENTIFY_CONTROLLER_DATA* data) {
  if (!data) return 0;
  return rstNvmCommand(handle, {NVME_ADMIN_COMMAND_IDENTIFY, 0, NVME_IDENTIFY_CNS_CONTROLLER, kIdentifyLength, false},
                       data) &&
         validController(data);
}

// Hands over the Identify data as they come, even for a namespace of size 0, which
// IdentifyNamespace() refuses. `buffer` must hold 4096 bytes.
int ReadIdentifyNamespace(HANDLE handle, uint32_t nsid, void* buffer) {
  if (queryIdentifyNamespace(handle, nsid, buffer)) return 1;
  if (!buffer) return 0;
  return rstNvmCommand(
      handle, {NVME_ADMIN_COMMAND_IDENTIFY, nsid, NVME_IDENTIFY_CNS_SPECIFIC_NAMESPACE, kIdentifyLength, true}, buffer);
}

int IdentifyNamespace(HANDLE handle, uint32_t nsid, void* buffer) {
  // A Windows answer with size 0 counts as a failure, so the RAID driver is asked as well, and its
  // answer has to pass the same check. `buffer` may hold the refused data when both fail.
  if (queryIdentifyNamespace(handle, nsid, buffer) && validNamespace(buffer)) return 1;
  if (!buffer) return 0;
  return IdentifyNamespaceRST(handle, nsid, buffer);
}

int IdentifyNamespaceRST(HANDLE handle, uint32_t nsid, void* buffer) {
  if (!buffer) return 0;
  return rstNvmCommand(handle,
                       {NVME_ADMIN_COMMAND_IDENTIFY, nsid, NVME_IDENTIFY_CNS_SPECIFIC_NAMESPACE, kIdentifyLength, true},
                       buffer) &&
         validNamespace(buffer);
}

int GetHealthInfoLog(HANDLE handle, uint32_t nsid, NVME_HEALTH_INFO_LOG* log) {
  // The sub-value is the log page's offset (controllers with LPA bit 2 honour it): always 0. The
  // Windows request names no namespace; the property does: the adapter's for the whole controller,
  // the device's for the disk's own namespace.
  const STORAGE_PROPERTY_ID property =
      nsid == NVME_NAMESPACE_ALL ? StorageAdapterProtocolSpecificProperty : StorageDeviceProtocolSpecificProperty;
  if (protocolQuery(handle, property, NVMeDataTypeLogPage, NVME_LOG_PAGE_HEALTH_INFO, 0, kHealthLogLength, log, false,
                    kSilentTexts))
    return 1;
  if (!log) return 0;
  return GetHealthInfoLogRST(handle, nsid, log);
}

int GetHealthInfoLog(HANDLE handle, NVME_HEALTH_INFO_LOG* log) {
  return GetHealthInfoLog(handle, NVME_NAMESPACE_ALL, log);
}

// The namespace argument is ignored. In 0x007F0002 the low byte is the log page and the upper half
// the dword count less one: 0x7F + 1 = 128 dwords, or 512 bytes. It has to change together with
// kHealthLogLength.
int GetHealthInfoLogRST(HANDLE handle, uint32_t, NVME_HEALTH_INFO_LOG* log) {
  if (!log) return 0;
  // Get Log Page 02h, 128 dwords (NUMDL 7Fh), for the whole controller.
  return rstNvmCommand(handle,
                       {NVME_ADMIN_COMMAND_GET_LOG_PAGE, NVME_NAMESPACE_ALL, 0x007F0002, kHealthLogLength, false}, log);
}

int GetSelfTestLog(HANDLE handle, NVME_DEVICE_SELF_TEST_LOG* log) {
  if (protocolQuery(handle, StorageDeviceProtocolSpecificProperty, NVMeDataTypeLogPage, NVME_LOG_PAGE_DEVICE_SELF_TEST,
                    0, kSelfTestLogLength, log, false, kSelfTestLogTexts))
    return 1;
  if (!log) return 0;
  std::printf("[ERROR] GetSelfTestLog failed.\n");
  return GetSelfTestLogRST(handle, log);
}

// The dword count is again stored less one: 0x8C + 1 = 141 dwords, or 564 bytes, which has to
// match kSelfTestLogLength.
int GetSelfTestLogRST(HANDLE handle, NVME_DEVICE_SELF_TEST_LOG* log) {
  if (!log) return 0;
  // Get Log Page 06h, 141 dwords (NUMDL 8Ch).
  return rstNvmCommand(handle, {NVME_ADMIN_COMMAND_GET_LOG_PAGE, 0, 0x008C0006, kSelfTestLogLength, false}, log);
}

// ---- Self-test ----------------------------------------------------------------------------------

int DeviceSelfTest(HANDLE handle, uint32_t code) {
  constexpr size_t kCommandAt = offsetof(STORAGE_PROTOCOL_COMMAND, Command);
  // The NVMe command follows the fixed part of the structure, so the buffer ends 64 bytes after
  // the offset of Command.
  constexpr size_t kSize = kCommandAt + STORAGE_PROTOCOL_COMMAND_LENGTH_NVME;
  Block buffer = allocZeroed(kSize);
  BOOL sent = FALSE;
  if (!buffer) {
    std::printf("[ERROR] DeviceSelfTest: allocate requestedData failed.\n");
  } else {
    uint8_t* b = buffer.get();
    STORAGE_PROTOCOL_COMMAND pc{};
    pc.Version = STORAGE_PROTOCOL_STRUCTURE_VERSION;
    pc.Length = sizeof(STORAGE_PROTOCOL_COMMAND);
    pc.ProtocolType = ProtocolTypeNvme;
    pc.Flags = STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST;
    pc.CommandLength = STORAGE_PROTOCOL_COMMAND_LENGTH_NVME;
    pc.TimeOutValue = 15;  // seconds
    pc.CommandSpecific = STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND;
    // Copies the fixed part only. The structure's full size would include the start of its
    // trailing Command array, whose place the real command takes.
    std::memcpy(b, &pc, kCommandAt);
    // Sixteen dwords, 64 bytes. The self-test code stands at index 10, the command's dword 10, and
    // the entries not listed are zero.
    const uint32_t command[16] = {
        NVME_ADMIN_COMMAND_DEVICE_SELF_TEST, NVME_NAMESPACE_ALL, 0, 0, 0, 0, 0, 0, 0, 0, code};
    std::memcpy(b + kCommandAt, command, sizeof(command));
    DWORD returned = 0;
    sent = DeviceIoControl(handle, IOCTL_STORAGE_PROTOCOL_COMMAND, b, kSize, b, kSize, &returned, nullptr);
    // The call succeeds whenever the command reached the drive; whether the drive took it is
    // in ReturnStatus (a running test, for one, makes it refuse another).
    if (sent && getU32(b + offsetof(STORAGE_PROTOCOL_COMMAND, ReturnStatus)) != STORAGE_PROTOCOL_STATUS_SUCCESS)
      sent = FALSE;
  }
  // A refusal by the drive is treated like a failed call, so the RAID driver gets a try in both
  // cases and the result is 0 only when that fails too.
  if (sent) return sent;
  std::printf("[ERROR] DeviceSelfTest failed.\n");
  return DeviceSelfTestRST(handle, static_cast<_eDeviceSelftestCode>(code));
}

// The command moves no data, hence copyBack 0 and a null output. A result of 1 means that the test
// was accepted, not that it has finished or passed; the outcome is in the self-test log.
int DeviceSelfTestRST(HANDLE handle, _eDeviceSelftestCode code) {
  return rstNvmCommand(handle, {NVME_ADMIN_COMMAND_DEVICE_SELF_TEST, 0, code, 0, false}, nullptr);
}

// ---- Firmware -----------------------------------------------------------------------------------

namespace {

constexpr uint32_t kMaxSlots = 8;  // what a 280-byte answer holds

// The first slot entry that is neither read-only nor skipped, walking at most `count` entries
// and never past the seventh; 255 when there is none.
uint8_t pickSlot(uint32_t count, const std::function<bool(uint32_t index, uint8_t& number)>& usable) {
  uint8_t slot = STORAGE_HW_FIRMWARE_INVALID_SLOT;
  for (uint32_t i = 0; i < count && i < 7; ++i) {
    uint8_t number = 0;
    if (usable(i, number)) {
      slot = number;
      break;
    }
  }
  return slot;
}

// Any number below 255 counts as found, so the `usable` callbacks of pickSlot() must already have
// sorted out numbers that are no NVMe slots.
bool reportSlot(uint8_t slot) {
  if (slot < STORAGE_HW_FIRMWARE_INVALID_SLOT) {
    std::printf("[INFO] Slot to do firmware update is %d\n", slot);
    return true;
  }
  std::printf("[WARNING] Novalid slot to do firmware update\n");
  return false;
}

// A larger count fails the whole query instead of being cut to eight, so no slot is ever chosen
// from a list known to be incomplete.
bool tooManySlots(uint32_t count) {
  if (count <= kMaxSlots) return false;
  std::printf("[ERROR] Firmware information reports %u slots; at most %u can be read\n", count, kMaxSlots);
  return true;
}

}  // namespace

// Reads the firmware information and picks the slot for an update. `info` and `slot` may be null
// and are written only on success. Without a writable slot the call fails, although the
// information itself was read. FWTransferFile() and FWActivate() need the `info` filled in here.
int GetfwdlInfoQuery(HANDLE handle, _STORAGE_HW_FIRMWARE_INFO* info, bool controller, uint8_t* slot) {
  constexpr size_t kHead = offsetof(STORAGE_HW_FIRMWARE_INFO, Slot);
  constexpr size_t kAnswer = kHead + kMaxSlots * sizeof(STORAGE_HW_FIRMWARE_SLOT_INFO);
  static_assert(kAnswer == 280, "head and eight slot entries");
  Block buffer = allocZeroed(kAnswer);
  if (!buffer) {
    std::printf("[ERROR] Allocate requestedData for read firmware info failed. Error code: %d\n",
                static_cast<int>(GetLastError()));
    return 0;
  }
  STORAGE_HW_FIRMWARE_INFO_QUERY query{};
  query.Version = sizeof(STORAGE_HW_FIRMWARE_INFO_QUERY);
  query.Size = sizeof(STORAGE_HW_FIRMWARE_INFO_QUERY);
  query.Flags = controller ? STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER : 0;
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_STORAGE_FIRMWARE_GET_INFO, &query, sizeof(query), buffer.get(), kAnswer, &returned,
                       nullptr))
    return 0;
  const uint8_t* b = buffer.get();
  const uint8_t count = b[offsetof(STORAGE_HW_FIRMWARE_INFO, SlotCount)];
  if (tooManySlots(count)) return 0;
  // A reply that stops before its slot entries would read as zeros: slot 0, which NVMe has not.
  if (returned < kHead || (returned - kHead) / sizeof(STORAGE_HW_FIRMWARE_SLOT_INFO) < count) {
    std::printf("[ERROR] Firmware information is %u bytes, too short for %u slots\n", static_cast<unsigned>(returned),
                static_cast<unsigned>(count));
    return 0;
  }
  const uint8_t chosen = pickSlot(count, [b](uint32_t i, uint8_t& number) {
    // Within an entry, byte 8 is the slot number and bit 0 of byte 9 the read-only mark.
    const uint8_t* entry = b + kHead + i * sizeof(STORAGE_HW_FIRMWARE_SLOT_INFO);
    if (entry[9] & 0x01) return false;  // read-only
    number = entry[8];
    return number >= 1 && number <= 7;
  });
  if (!reportSlot(chosen)) return 0;
  if (slot) *slot = chosen;
  // The structure declares a single slot entry, so the copy holds the head and the first entry;
  // further entries of the answer do not reach the caller.
  if (info) std::memcpy(info, b, sizeof(STORAGE_HW_FIRMWARE_INFO));
  return 1;
}

// The RAID driver's counterpart of GetfwdlInfoQuery(), with the same rules for null and for
// failure. `answer` is request and reply in one: its Version and Size go out as payload, and the
// copyBack argument lets the reply overwrite it.
int GetfwdlInfoQueryRST(HANDLE handle, uint64_t* info, uint8_t* slot) {
  _INTEL_STORAGE_FIRMWARE_INFO_V2 answer{};
  answer.Version = STORAGE_FIRMWARE_INFO_STRUCTURE_VERSION_V2;
  answer.Size = offsetof(_INTEL_STORAGE_FIRMWARE_INFO_V2, Slot);
  if (intel_RAID_FW_Request(handle, &answer, sizeof(answer), FIRMWARE_FUNCTION_GET_INFO,
                            FIRMWARE_REQUEST_FLAG_CONTROLLER, true) != 1)
    return 0;
  if (tooManySlots(answer.SlotCount)) return 0;
  // ActiveSlot holds the running slot's number, as in the Windows firmware information: that
  // slot is passed over, as are read-only ones and numbers NVMe has not (slots are 1 to 7).
  const uint8_t chosen = pickSlot(answer.SlotCount, [&answer](uint32_t i, uint8_t& number) {
    number = answer.Slot[i].SlotNumber;
    return number != answer.ActiveSlot && !answer.Slot[i].ReadOnly && number >= 1 && number <= 7;
  });
  if (!reportSlot(chosen)) return 0;
  if (slot) *slot = chosen;
  // `info` points at a single uint64_t, so only the first eight bytes of the answer are copied;
  // the whole structure would overrun it.
  if (info) std::memcpy(info, &answer, sizeof(uint64_t));
  return 1;
}

// Sends the image file to `slot` in pieces and does not activate it; FWActivate() does that
// afterwards. Plan, buffer and file are all ready before the first piece goes out. A failure while
// sending finishes `progress` with FAIL, whereas success leaves it unfinished, at 90, for the
// steps still to come.
int FWTransferFile(HANDLE handle, _STORAGE_HW_FIRMWARE_INFO* info, uint8_t slot, const char* path, int64_t chunkKiB,
                   StorageApi::sProgress* progress) {
  const char* who = "NvmeUtil::FWTransferFile";
  DownloadPlan plan;
  if (!planDownload(info, chunkKiB, who, plan)) return 0;
  Block buffer = allocDownload(plan);
  if (!buffer) {
    qDebug() << "NvmeUtil::FWTransferFile: Allocate requestedData for sending firmware image file failed. ERR_CODE: "
             << GetLastError();
    return 0;
  }
  ImageFile file;
  if (!openImage(path, who, file)) return 0;
  qDebug() << "NvmeUtil::FWTransferFile requestedSize:" << plan.chunk + 32 << "/ fileSize:" << file.size
           << "/ imageBufferLength:" << plan.chunk;
  // Reached when chunkKiB is 0 or the payload limit is below the alignment. Without this check the
  // first read would ask for zero bytes and the image would be reported as empty.
  if (plan.chunk == 0) {
    qDebug() << "NvmeUtil::FWTransferFile: the drive's image payload size is below its alignment";
    failProgress(progress);
    return 0;
  }
  DWORD error = 0;
  switch (downloadPieces(handle, info, slot, plan, buffer.get(), file.size, fileReader(file.handle), progress, error)) {
    case DownloadEnd::Done:
      return 1;
    case DownloadEnd::Empty:
      qDebug() << "NvmeUtil::FWTransferFile: file reading return length value 0. ERR_CODE: " << GetLastError();
      break;
    case DownloadEnd::ReadFailed:
      qDebug() << "NvmeUtil::FWTransferFile: Read firmware file failed. ERR_CODE: " << error;
      break;
    case DownloadEnd::SendFailed:
      qDebug() << "NvmeUtil::FWTransferFile: download IOCTL failed. ERR_CODE: " << error;
      break;
  }
  failProgress(progress);
  return 0;
}

int FWTransferFile(HANDLE handle, _STORAGE_HW_FIRMWARE_INFO* info, uint8_t slot, const char* image, uint64_t size,
                   int64_t chunkKiB, StorageApi::sProgress*) {
  qDebug("NvmeUtil::FWTransferFile");
  DownloadPlan plan;
  if (!planDownload(info, chunkKiB, "NvmeUtil::FWTransferFile", plan)) return 0;
  Block buffer = allocDownload(plan);
  if (!buffer) {
    std::printf("Allocate requestedData for sending firmware image file failed. Error code: %d\n",
                static_cast<int>(GetLastError()));
    return 0;
  }
  qDebug() << "NvmeUtil::FWTransferFile requestedSize:" << plan.chunk + 32 << "/ fileSize:" << size
           << "/ imageBufferLength:" << plan.chunk;
  // Nothing to send counts as done, even with a null image, because the size is tested first. The
  // variant that reads a file treats an empty one as a failure instead.
  if (size == 0) return 1;
  if (!image || plan.chunk == 0) {
    std::printf("[ERROR] FWTransferFile: nothing can be sent (image %s, piece size %u)\n", image ? "given" : "missing",
                plan.chunk);
    return 0;
  }
  uint64_t taken = 0;
  // Walks through the caller's image: `taken` is the number of bytes handed out. Once it equals
  // `size`, `got` becomes 0, which ends the download loop. The locals are captured by reference,
  // which holds because downloadPieces() is done with the reader when it returns.
  const ImageReader reader = [&](uint8_t* dst, uint32_t max, uint32_t& got) {
    got = static_cast<uint32_t>(std::min<uint64_t>(max, size - taken));
    std::memcpy(dst, image + taken, got);
    taken += got;
    return true;
  };
  DWORD error = 0;
  // This reader cannot fail, and neither size nor piece is 0 here, so a refused request is the
  // only way to miss Done and one message is enough.
  if (downloadPieces(handle, info, slot, plan, buffer.get(), size, reader, nullptr, error) != DownloadEnd::Done) {
    qDebug() << "NvmeUtil::FWTransferFile: download IOCTL failed. ERR_CODE: " << error;
    return 0;
  }
  qDebug("NvmeUtil::FWTransferFile DONE");
  return 1;
}

// Sends the image file through the RAID driver. No alignment is applied, in contrast to the
// Windows path: pieces go out unpadded, and the offset moves by exactly the bytes read.
int FWTransferFileRST(HANDLE handle, _INTEL_STORAGE_FIRMWARE_INFO_V2*, uint8_t slot, const char* path, int64_t chunkKiB,
                      StorageApi::sProgress* progress) {
  constexpr size_t kImageAt = offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer);
  // chunkKiB must be positive. With 0 or less the piece size is 0, the first read gives nothing
  // and the transfer fails. Large values are capped: 20480 KiB becomes 16 MiB, 16777216 bytes.
  const uint32_t chunk =
      static_cast<uint32_t>(std::min<uint64_t>(chunkKiB > 0 ? uint64_t(chunkKiB) * 1024 : 0, kMaxFirmwareChunk));
  Block payload = allocZeroed(kImageAt + uint64_t(chunk));
  if (!payload) {
    qDebug() << "NvmeUtil::FWTransferFileRST: Allocate ImageBuffer for sending firmware image file failed. ERR_CODE: "
             << GetLastError();
    return 0;
  }
  ImageFile file;
  if (!openImage(path, "NvmeUtil::FWTransferFileRST", file)) return 0;
  qDebug() << "NvmeUtil::FWTransferFileRST requestedSize:" << 0 << "/ fileSize:" << file.size
           << "/ imageBufferLength:" << chunk;
  // The file is read straight behind the place of the head, so that head and piece form the one
  // payload without another copy.
  uint8_t* image = payload.get() + kImageAt;
  uint64_t offset = 0;
  for (bool first = true;; first = false) {
    uint32_t got = 0;
    if (!readFileFully(file.handle, image, chunk, &got)) {
      qDebug() << "NvmeUtil::FWTransferFileRST: Read firmware file failed. ERR_CODE: " << GetLastError();
      break;
    }
    if (got == 0) {
      // The empty read after the last piece is the normal end; the same read at offset 0 means
      // that there was nothing to send.
      if (offset > 0) return 1;
      qDebug() << "NvmeUtil::FWTransferFileRST: file reading return length value 0. ERR_CODE: " << GetLastError();
      break;
    }
    qDebug() << "NvmeUtil::FWTransferFileRST imageOffset: " << offset << " - readLength: " << got;
    qDebug() << "NvmeUtil::FWTransferFileRST imageDataLength: " << got;
    uint32_t flags = first ? FIRMWARE_REQUEST_FLAG_CONTROLLER | FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT
                           : FIRMWARE_REQUEST_FLAG_CONTROLLER;
    // 100000 bytes in pieces of 32768 give three full ones up to 98304 and a last one of 1696,
    // where 98304 + 1696 reaches the file size and sets the flag.
    if (offset + got >= file.size) flags |= FIRMWARE_REQUEST_FLAG_LAST_SEGMENT;
    STORAGE_FIRMWARE_DOWNLOAD_V2 head{};
    head.Version = STORAGE_FIRMWARE_DOWNLOAD_STRUCTURE_VERSION_V2;
    head.Size = kImageAt;
    head.Offset = offset;
    head.BufferSize = got;
    head.Slot = slot;
    head.ImageSize = got;
    std::memcpy(payload.get(), &head, kImageAt);
    qDebug() << "NvmeUtil::FWTransferFileRST ImageBuffer.start: " << image[0]
             << " - ImageBuffer.end: " << image[got - 1] << " - Size: " << got;
    // The length covers the head and the bytes in use, so a short last piece travels without the
    // unused rest of the buffer.
    if (intel_RAID_FW_Request(handle, payload.get(), static_cast<uint32_t>(kImageAt + got), FIRMWARE_FUNCTION_DOWNLOAD,
                              flags, false) != 1) {
      qDebug() << "NvmeUtil::FWTransferFileRST: download IOCTL failed. ERR_CODE: " << GetLastError();
      break;
    }
    offset += got;
    if (progress) progress->current = offset / file.size * 90;
  }
  failProgress(progress);
  return 0;
}

// Activates the image in `slot`, which has to be transferred first. Of `info` only FirmwareShared
// is used: it sets the controller flag by the same rule as in downloadPieces(), so that download
// and activation are addressed alike.
int FWActivate(HANDLE handle, _STORAGE_HW_FIRMWARE_INFO* info, uint8_t slot) {
  // The driver's last error when the new image waits for the next power cycle.
  constexpr DWORD kNeedsPowerCycle = 0x30207;
  if (!info) {
    qDebug("[ERROR] FWActivate: invalid input.");
    return 0;
  }
  STORAGE_HW_FIRMWARE_ACTIVATE request{};
  request.Version = sizeof(STORAGE_HW_FIRMWARE_ACTIVATE);
  request.Size = sizeof(STORAGE_HW_FIRMWARE_ACTIVATE);
  request.Flags = info->FirmwareShared ? STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER : 0;
  request.Slot = slot;
  DWORD returned = 0;
  if (DeviceIoControl(handle, IOCTL_STORAGE_FIRMWARE_ACTIVATE, &request, sizeof(request), &request, sizeof(request),
                      &returned, nullptr))
    return 1;
  // Counts as success: the image is accepted and only waits for the power cycle. The code must be
  // read right after the failed call, before another one can replace it.
  if (GetLastError() == kNeedsPowerCycle) {
    qDebug("[WARNING] Firmware update completed. Need power cycle to finish");
    return 1;
  }
  return 0;
}

// Needs no power-cycle case of its own, as FWActivate() does, because intel_RAID_FW_Request()
// already turns the driver's code for it into 1.
int FWActivateRST(HANDLE handle, _INTEL_STORAGE_FIRMWARE_INFO_V2*, uint8_t slot) {
  STORAGE_FIRMWARE_ACTIVATE request{};
  request.Version = STORAGE_FIRMWARE_ACTIVATE_STRUCTURE_VERSION;
  request.Size = sizeof(STORAGE_FIRMWARE_ACTIVATE);
  request.SlotToActivate = slot;
  return intel_RAID_FW_Request(handle, &request, sizeof(request), FIRMWARE_FUNCTION_ACTIVATE,
                               FIRMWARE_REQUEST_FLAG_CONTROLLER, false);
}

// ---- Format -------------------------------------------------------------------------------------

int NvmeFormat(HANDLE handle, uint32_t formatType) {
  // Erases through a SCSI sanitize command, not an NVMe format. Here 0 is success, 1 a failed
  // query or command, and 2 an unsupported type. The context lives on this stack frame and carries
  // the adapter's alignment, request type and address to the command.
  _tScsiContext ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  ctx.handle = handle;
  if (!QueryPropertyForDevice(handle, &ctx.alignmentMask, &ctx.srbType)) {
    std::printf("[ERROR] Failed to QueryPropertyForDevice() - ");
    PrintWin32Error(GetLastError());
    return 1;
  }
  if (!GetSCSIAddress(handle, &ctx.address)) {
    std::printf("[ERROR] Failed to get GetSCSIAAddress - ");
    PrintWin32Error(GetLastError());
    return 1;
  }
  // The type is settled before the command is sent, so an unsupported one returns without having
  // touched the drive's data.
  uint8_t serviceAction = 0;
  if (formatType == 1) {
    serviceAction = 2;  // BLOCK ERASE
  } else if (formatType == 2) {
    serviceAction = 3;  // CRYPTOGRAPHIC ERASE
  } else {
    std::printf("[ERROR] Format type %u is not supported \n", formatType);
    return 2;
  }
  if (!ScsiSanitizeCmd(&ctx, serviceAction, false, false, false, 0, nullptr)) {
    std::printf("[ERROR] Failed to run ScsiSanitizeCmd - ");
    PrintWin32Error(ctx.lastError);
    return 1;
  }
  return 0;
}

int GetFormatProgress(HANDLE handle, uint8_t* percent) {
  // The result tells the state: 1 for a null pointer, 2 when namespace 1 cannot be read, 0 when no
  // format is running or the drive does not report progress, and 3 while one runs. `percent` is
  // meaningful only with 3; it is also 0 once the format is over.
  if (!percent) return 1;
  *percent = 0;
  NVME_IDENTIFY_NAMESPACE_DATA ns;
  if (!IdentifyNamespace(handle, 1, &ns)) return 2;
  const uint8_t fpi = reinterpret_cast<const uint8_t*>(&ns)[offsetof(NVME_IDENTIFY_NAMESPACE_DATA, FPI)];
  // Bit 7 says whether the drive reports progress at all; the lower seven bits are the percentage
  // still to do.
  if (!(fpi & 0x80)) {
    std::printf("Warning: NVME format FPI is not supported\n");
    return 0;
  }
  // For 0xA3 bit 7 is set and 0x23 = 35 percent remain, so the caller gets 65. The cap at 100
  // below keeps values up to 127 from wrapping the unsigned result.
  const uint8_t remaining = fpi & 0x7F;
  if (remaining == 0) return 0;
  *percent = static_cast<uint8_t>(100 - std::min<uint8_t>(remaining, 100));
  return 3;
}

// ---- Small helpers -------------------------------------------------------------------------------

int readFileFully(HANDLE file, void* buffer, uint32_t length, uint32_t* read) {
  auto* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, length);
  uint32_t total = 0;
  // ReadFile() may deliver less than asked without being at the end, so it is repeated until the
  // buffer is full or a read gives 0 bytes. Reaching the end of the file is still a success with a
  // smaller `read`, and the rest of the buffer stays zero from the clearing above.
  while (total < length) {
    DWORD got = 0;
    if (!ReadFile(file, b + total, length - total, &got, nullptr)) {
      if (read) *read = total;
      return 0;
    }
    if (got == 0) break;
    total += got;
  }
  if (read) *read = total;
  return 1;
}

// Zeroed memory at an aligned address, to be released with alignedFree() and not with free(). A
// null result can mean a zero count or size, an overflowing product or an alignment that is no
// power of two, as well as lack of memory.
void* alignedCalloc(size_t count, size_t size, size_t alignment) {
  if (count == 0 || size == 0) return nullptr;
  if (count > SIZE_MAX / size) return nullptr;
  if (alignment == 0) alignment = 1;
  // The mask used for rounding below is right only for powers of two; 8 & 7 is 0, while 12 & 11 is
  // 8 and is refused.
  if (alignment & (alignment - 1)) return nullptr;
  const size_t bytes = count * size;
  // Room for the alignment and for the original address, kept just before the block.
  const size_t extra = alignment - 1 + sizeof(void*);
  if (bytes > SIZE_MAX - extra) return nullptr;
  void* raw = std::calloc(1, bytes + extra);
  if (!raw) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
  // With 8-byte pointers, alignment 64 and raw at 0x1010, start is 0x1018 and the block begins at
  // 0x1040. Starting the rounding behind one pointer's room leaves at least that much space in
  // front of the block, here for the original address at 0x1038.
  const uintptr_t aligned = (start + alignment - 1) & ~uintptr_t(alignment - 1);
  // Stored by memcpy because with an alignment smaller than a pointer's this place need not be
  // aligned for one.
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &raw, sizeof(void*));
  return reinterpret_cast<void*>(aligned);
}

// Takes only blocks from alignedCalloc(), since it reads the address to free from the bytes just
// before them. Null is ignored.
void alignedFree(void* block) {
  if (!block) return;
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(block) - sizeof(void*), sizeof(void*));
  std::free(raw);
}

void splitDwordBytes(uint32_t out[4], uint32_t value) {
  // Lowest byte first: 0x12345678 becomes 0x78, 0x56, 0x34, 0x12, each in a dword of its own.
  for (int i = 0; i < 4; ++i) out[i] = (value >> (8 * i)) & 0xFF;
}

}  // namespace NvmeUtil

// Sends one firmware function to the RAID driver as a single record of request head and payload.
// It returns 1 when the driver reports success or that a power cycle is still needed, and 0
// otherwise. With copyBack the payload is also the output: on plain success it is overwritten with
// payloadLength bytes of the answer.
int intel_RAID_FW_Request(HANDLE handle, void* payload, uint32_t payloadLength, uint32_t function, uint32_t flags,
                          bool copyBack) {
  uint32_t alignmentMask = 0;
  uint8_t srbType = 0;
  if (!QueryPropertyForDevice(handle, &alignmentMask, &srbType)) {
    std::printf("[ERROR] Failed to QueryPropertyForDevice() - ");
    PrintWin32Error(GetLastError());
    return 0;
  }
  SCSI_ADDRESS address{};
  if (!GetSCSIAddress(handle, &address)) {
    std::printf("[ERROR] Failed to get GetSCSIAAddress - ");
    PrintWin32Error(GetLastError());
    return 0;
  }
  HANDLE port = NvmeUtil::openScsiPort(address.PortNumber);
  if (port == INVALID_HANDLE_VALUE) return 0;
  const uint32_t dataLength = payload ? payloadLength : 0;
  const uint64_t total = sizeof(RaidFirmwareRequest) + uint64_t(dataLength);
  // DeviceIoControl() takes 32-bit lengths. The sum is formed in 64 bits so that an oversized
  // payload is seen here instead of wrapping to a small record.
  if (total > 0xFFFFFFFFull) {
    CloseHandle(port);
    return 0;
  }
  // The adapter's alignment, taken as a byte as the driver's interface has it.
  const auto alignment = static_cast<uint8_t>(alignmentMask + 1);
  // The adapter reports its alignment as a mask: mask 3 asks for addresses divisible by 4, and
  // mask 0 gives alignment 1, no restriction.
  auto* record = static_cast<uint8_t*>(NvmeUtil::alignedCalloc(1, total, alignment));
  if (!record) {
    CloseHandle(port);
    return 0;
  }
  RaidFirmwareRequest head{};
  head.Header.HeaderLength = sizeof(SRB_IO_CONTROL);
  std::memcpy(head.Header.Signature, "IntelFw ", 8);
  head.Header.Timeout = NvmeUtil::kIntelFwTimeOut;
  head.Header.ControlCode = NvmeUtil::kIntelFwControlCode;
  head.Header.Length = static_cast<ULONG>(total - sizeof(SRB_IO_CONTROL));
  head.Version = 1;
  head.PathId = address.PathId;
  head.Request.Version = FIRMWARE_REQUEST_BLOCK_STRUCTURE_VERSION;
  head.Request.Size = sizeof(FIRMWARE_REQUEST_BLOCK);
  head.Request.Function = function;
  head.Request.Flags = flags;
  // Counted from the start of the record, where the payload follows the head directly; without a
  // payload both offset and length are 0.
  head.Request.DataBufferOffset = dataLength ? sizeof(RaidFirmwareRequest) : 0;
  head.Request.DataBufferLength = dataLength;
  std::memcpy(record, &head, sizeof(head));
  if (dataLength) std::memcpy(record + sizeof(head), payload, dataLength);

  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(port, IOCTL_SCSI_MINIPORT, record, static_cast<DWORD>(total), record,
                                  static_cast<DWORD>(total), &returned, nullptr);
  CloseHandle(port);
  int result = 0;
  if (!ok) {
    qDebug("NvmeUtil::intel_RAID_FW_Request: DeviceIoControl failed");
  } else {
    RaidFirmwareRequest answer{};
    // The driver answers in the same record, so the head is read again from there; the local
    // `head` still holds what was sent.
    std::memcpy(&answer, record, sizeof(answer));
    qDebug() << "NvmeUtil::intel_RAID_FW_Request: Header.ReturnCode " << answer.Header.ReturnCode;
    if (answer.Header.ReturnCode == 0) {
      result = 1;
      if (copyBack && dataLength) {
        // The driver names where its answer lies; it is taken only from inside the record.
        const uint64_t at = answer.Request.DataBufferOffset;
        // The lower bound keeps the answer from overlapping the head, the upper one from running
        // past the record. An offset outside them turns the result into 0, since the caller would
        // otherwise take its own request for the answer.
        if (at >= sizeof(RaidFirmwareRequest) && at + dataLength <= total)
          std::memcpy(payload, record + at, dataLength);
        else
          result = 0;
      }
    } else if (answer.Header.ReturnCode == NvmeUtil::kFirmwareNeedsPowerCycle) {
      // The firmware was taken and waits for a power cycle. Nothing is copied back in this case,
      // even when copyBack is set.
      result = 1;
    }
  }
  NvmeUtil::alignedFree(record);
  return result;
}
