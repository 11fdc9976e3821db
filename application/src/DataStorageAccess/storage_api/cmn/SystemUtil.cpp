#include "cmn/SystemUtil.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmn/ErrorTexts.h"

namespace {

// Request block of both transports: the pass-through structure, then the sense area at byte 60;
// the buffered transport carries the data after it at byte 312.
constexpr uint32_t kBlockSize = 320;  // bytes
constexpr uint32_t kSenseOffset = 60;
constexpr uint32_t kDataOffset = 312;
static_assert(kSenseOffset + kScsiContextSenseSize == kDataOffset, "sense area ends where the data begins");
static_assert(sizeof(SCSI_PASS_THROUGH) <= kSenseOffset, "structure before the sense area");

// Adapter descriptors are 32 bytes; anything far larger is a garbled reply, not a descriptor.
constexpr DWORD kMaxDescriptorSize = 64 * 1024;  // bytes

constexpr uint8_t kSmartCommand = 0xB0;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadLog = 0xD5;
constexpr uint8_t kSmartWriteLog = 0xD6;
constexpr uint32_t kAtaBlock = 512;  // bytes

struct Free {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, Free>;

Block allocateZeroed(size_t bytes) {
  return Block(static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
}

UCHAR dataInOf(uint8_t direction) {
  return direction == XFER_DATA_IN    ? SCSI_IOCTL_DATA_IN
         : direction == XFER_DATA_OUT ? SCSI_IOCTL_DATA_OUT
                                      : SCSI_IOCTL_DATA_UNSPECIFIED;
}

// Never more than the block's sense area, whatever the caller's buffer claims: a larger value
// would let the driver's sense bytes run into the data.
UCHAR senseRequest(const _tScsiContext* ctx) {
  return static_cast<UCHAR>(std::min(ctx->senseLength, kScsiContextSenseSize));
}

// The fields both pass-through structures share, from the context.
template <typename Request>
void fillRequest(Request& r, const _tScsiContext* ctx) {
  r.Length = sizeof(Request);
  r.PathId = ctx->address.PathId;
  r.TargetId = ctx->address.TargetId;
  r.Lun = ctx->address.Lun;
  r.CdbLength = ctx->cdbLength;
  r.SenseInfoLength = senseRequest(ctx);
  r.DataIn = dataInOf(ctx->direction);
  r.TimeOutValue = ctx->timeOut ? ctx->timeOut : kScsiDefaultTimeOut;
  r.SenseInfoOffset = kSenseOffset;
  std::memcpy(r.Cdb, ctx->cdb, sizeof(r.Cdb));
}

// Copies the returned sense bytes to the context's sense target and decodes them.
void handleSense(_tScsiContext* ctx, UCHAR returnedSense, UCHAR scsiStatus, const uint8_t* blockSense) {
  const bool haveSense = ctx->sense && ctx->senseLength;
  uint32_t present = 0;
  if (haveSense) {
    present = std::min({uint32_t(returnedSense), ctx->senseLength, kScsiContextSenseSize});
    std::memcpy(ctx->sense, blockSense, present);
  }
  ctx->senseKey = scsiStatus;
  ctx->responseCode = 0;
  ctx->asc = 0;
  ctx->ascq = 0;
  if (!haveSense) return;
  // Bytes past the caller's sense buffer count as zero rather than being read.
  auto at = [ctx](uint32_t i) -> uint8_t { return i < ctx->senseLength ? ctx->sense[i] : 0; };
  ctx->responseCode = at(0);
  switch (ctx->responseCode & 0x7F) {
    case 0x70:
    case 0x71:
      ctx->senseKey = at(2) & 0x0F;
      ctx->asc = at(12);
      ctx->ascq = at(13);
      break;
    case 0x72:
    case 0x73:
      ctx->senseKey = at(1) & 0x0F;
      ctx->asc = at(2);
      ctx->ascq = at(3);
      break;
    default:
      break;
  }
}

bool senseIsClean(const _tScsiContext& ctx) {
  return ctx.senseKey == 0 && ctx.asc == 0 && ctx.ascq == 0;
}

// The transport the adapter asks for, on a filled context.
int transmit(_tScsiContext* ctx) {
  if (ctx->srbType == SRB_TYPE_STORAGE_REQUEST_BLOCK) {
    qDebug("%s", "[INFO] Try sendSCSIPassThrough_Direct\n");
    return sendSCSIPassThrough_Direct(ctx);
  }
  qDebug("%s", "[INFO] Try sendSCSIPassThrough\n");
  return sendSCSIPassThrough(ctx);
}

// A zeroed context on the handle with the adapter's transport and the drive's address; the
// failure lines are the builder's own.
bool prepareContext(_tScsiContext& ctx, HANDLE handle, const char* queryFailure, const char* addressFailure) {
  std::memset(&ctx, 0, sizeof(ctx));
  ctx.handle = handle;
  if (!QueryPropertyForDevice(handle, &ctx.alignmentMask, &ctx.srbType)) {
    std::printf("%s", queryFailure);
    PrintWin32Error(GetLastError());
    return false;
  }
  if (handle == INVALID_HANDLE_VALUE || !GetSCSIAddress(handle, &ctx.address)) {
    ctx.address.PortNumber = ctx.address.PathId = ctx.address.TargetId = ctx.address.Lun = 0xFF;
    std::printf("%s", addressFailure);
    PrintWin32Error(GetLastError());
    return false;
  }
  return true;
}

void useContextSense(_tScsiContext& ctx) {
  ctx.sense = ctx.senseArea;
  ctx.senseLength = kScsiContextSenseSize;
}

}  // namespace

int scsiSendCdb(_tScsiContext* ctx, uint8_t* cdb, _eCDBLen cdbLength, uint8_t* data, uint32_t dataLength,
                _eDataTransferDirection direction, uint8_t* sense, uint32_t senseLength) {
  const bool callerSense = sense && senseLength;
  if (callerSense) std::memset(sense, 0, senseLength);
  if (!ctx) {
    qDebug("Error: context struct is NULL!");
    return 0;
  }
  if (!cdb) {
    std::printf("Error: cdb array is NULL!");
    return 0;
  }
  // Lengths beyond the context's CDB bytes are refused too, so that the copy below stays inside.
  if (cdbLength == CDB_LEN_UNKNOWN || cdbLength > sizeof(ctx->cdb)) {
    qDebug("Error: Invalid CDB length specified!");
    return 0;
  }
  if (!data && dataLength) {
    qDebug("Error: Datalen must be set to 0 when pdata is NULL");
    return 0;
  }
  if (callerSense) {
    ctx->sense = sense;
    ctx->senseLength = senseLength;
  } else {
    useContextSense(*ctx);
  }
  std::memcpy(ctx->cdb, cdb, cdbLength);
  ctx->cdbLength = cdbLength;
  ctx->direction = direction;
  ctx->data = data;
  ctx->dataLength = dataLength;

  const int sent = transmit(ctx);
  // The context keeps the sense bytes whichever buffer received them.
  if (callerSense) std::memcpy(ctx->senseArea, sense, std::min(senseLength, kScsiContextSenseSize));
  return sent;
}

namespace {

// Adapters ask for alignments of up to a page, as masks of the form 2^n - 1. Anything else is a
// bad reply, and page alignment meets every real one without sizing the bounce buffer from it.
size_t boundedAlignmentMask(uint32_t mask) {
  constexpr uint32_t kPageMask = 4095;
  return mask <= kPageMask && (mask & (mask + 1)) == 0 ? mask : kPageMask;
}

void shortReply(_tScsiContext* ctx, uint32_t moved, uint32_t asked) {
  ctx->lastError = ERROR_INVALID_DATA;
  SetLastError(ERROR_INVALID_DATA);
  std::printf("[ERROR] Short SCSI reply: %u of %u bytes\n", static_cast<unsigned>(moved), static_cast<unsigned>(asked));
}

}  // namespace

int sendSCSIPassThrough(_tScsiContext* ctx) {
  if (!ctx || (!ctx->data && ctx->dataLength)) return 0;
  const uint8_t direction = ctx->direction;
  if (direction > XFER_DATA_OUT) return 0;
  const uint32_t length = direction == XFER_NO_DATA ? 0 : ctx->dataLength;
  const size_t total = size_t(kBlockSize) + ctx->dataLength;
  Block block = allocateZeroed(total);
  if (!block) return 0;

  auto* spt = reinterpret_cast<SCSI_PASS_THROUGH*>(block.get());
  fillRequest(*spt, ctx);
  spt->ScsiStatus = 0;
  spt->DataTransferLength = length;
  spt->DataBufferOffset = kDataOffset;
  if (direction == XFER_DATA_OUT && ctx->data && length) std::memcpy(block.get() + kDataOffset, ctx->data, length);

  const DWORD inSize = kBlockSize + (direction == XFER_DATA_OUT ? length : 0);
  const DWORD outSize = kBlockSize + (direction == XFER_DATA_IN ? length : 0);
  SetLastError(ERROR_SUCCESS);
  ctx->lastError = 0;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(ctx->handle, IOCTL_SCSI_PASS_THROUGH, block.get(), inSize, block.get(), outSize,
                                  &returned, nullptr);
  ctx->lastError = GetLastError();
  // A good status with less data than asked for is half a reply, not a success (as ScsiCmd has it).
  const bool whole = !ok || direction != XFER_DATA_IN || spt->ScsiStatus != 0 ||
                     (spt->DataTransferLength >= length && returned >= kDataOffset + length);
  if (ok && whole && direction == XFER_DATA_IN && ctx->data && length)
    std::memcpy(ctx->data, block.get() + kDataOffset, length);
  handleSense(ctx, spt->SenseInfoLength, spt->ScsiStatus, block.get() + kSenseOffset);
  if (!whole) shortReply(ctx, spt->DataTransferLength, length);
  return ok && whole ? 1 : 0;
}

int sendSCSIPassThrough_Direct(_tScsiContext* ctx) {
  if (!ctx || (!ctx->data && ctx->dataLength)) return 0;
  const uint8_t direction = ctx->direction;
  if (direction > XFER_DATA_OUT) return 0;
  Block block = allocateZeroed(kBlockSize);
  if (!block) return 0;

  // The port driver hands the caller's pages to the adapter as they are, so a buffer that does
  // not meet the adapter's alignment goes through an aligned copy. Sized in 64 bits, so that a
  // length near 4 GiB cannot wrap the allocation.
  Block bounce;
  uint8_t* buffer = ctx->data;
  if (ctx->data && ctx->dataLength && ctx->alignmentMask) {
    const size_t mask = boundedAlignmentMask(ctx->alignmentMask);
    bounce.reset(static_cast<uint8_t*>(std::malloc(size_t(ctx->dataLength) + mask)));
    if (!bounce) return 0;
    buffer = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bounce.get()) + mask) & ~uintptr_t(mask));
    if (!buffer) return 0;
    if (direction == XFER_DATA_OUT) std::memcpy(buffer, ctx->data, ctx->dataLength);
  }

  auto* sptd = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(block.get());
  fillRequest(*sptd, ctx);
  sptd->ScsiStatus = 0xFF;
  sptd->DataTransferLength = direction == XFER_NO_DATA ? 0 : ctx->dataLength;
  sptd->DataBuffer = direction == XFER_NO_DATA ? nullptr : buffer;

  SetLastError(ERROR_SUCCESS);
  ctx->lastError = 0;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(ctx->handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, block.get(), kBlockSize, block.get(),
                                  kBlockSize, &returned, nullptr);
  ctx->lastError = GetLastError();
  const bool whole =
      !ok || direction != XFER_DATA_IN || sptd->ScsiStatus != 0 || sptd->DataTransferLength >= ctx->dataLength;
  // The caller's buffer changes only when the request went through.
  if (ok && whole && direction == XFER_DATA_IN && bounce) std::memcpy(ctx->data, buffer, ctx->dataLength);
  handleSense(ctx, sptd->SenseInfoLength, sptd->ScsiStatus, block.get() + kSenseOffset);
  if (!whole) shortReply(ctx, sptd->DataTransferLength, ctx->dataLength);
  return ok && whole ? 1 : 0;
}

int QueryPropertyForDevice(HANDLE handle, uint32_t* alignmentMask, uint8_t* srbType) {
  // Adapter header, adapter descriptor, device header, device descriptor. A query the device
  // does not answer counts as absent; any other failure ends the query.
  auto query = [handle](STORAGE_PROPERTY_ID id, void* out, DWORD size) -> bool {
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = id;
    q.QueryType = PropertyStandardQuery;
    DWORD returned = 0;
    if (DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof(q), out, size, &returned, nullptr))
      return true;
    const DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) {
      std::memset(out, 0, size);
      return true;
    }
    return false;
  };
  // Each descriptor buffer holds at least the fixed fields read below, zeroed, so that a short
  // descriptor reads as absent fields instead of past its end.
  auto descriptor = [&query](STORAGE_PROPERTY_ID id, Block& out, size_t minimum) -> bool {
    STORAGE_DESCRIPTOR_HEADER header{};
    if (!query(id, &header, sizeof(header))) return false;
    if (header.Size == 0) return true;
    if (header.Size > kMaxDescriptorSize) return false;
    out = allocateZeroed(std::max<size_t>(header.Size, minimum));
    if (!out) return false;
    return query(id, out.get(), header.Size);
  };

  Block adapter;
  Block device;
  if (!descriptor(StorageAdapterProperty, adapter, sizeof(STORAGE_ADAPTER_DESCRIPTOR))) return 0;
  if (!descriptor(StorageDeviceProperty, device, sizeof(STORAGE_DEVICE_DESCRIPTOR))) return 0;
  uint32_t mask = 0;
  uint8_t srb = 0;
  if (adapter) {
    const auto* a = reinterpret_cast<const STORAGE_ADAPTER_DESCRIPTOR*>(adapter.get());
    mask = a->AlignmentMask;
    srb = a->SrbType;
  } else {
    std::printf("[WARNING]: No adapter descriptor supported on the device\n");
  }
  if (!device) std::printf("[WARNING]: No device descriptor supported on the device\n");
  if (alignmentMask) *alignmentMask = mask;
  if (srbType) *srbType = srb;
  return 1;
}

BOOL GetSCSIAddress(HANDLE handle, SCSI_ADDRESS* address) {
  if (!address || handle == INVALID_HANDLE_VALUE) return 0;
  std::memset(address, 0, sizeof(*address));
  DWORD returned = 0;
  const BOOL ok =
      DeviceIoControl(handle, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address, sizeof(*address), &returned, nullptr);
  if (!ok) address->PortNumber = address->PathId = address->TargetId = address->Lun = 0xFF;
  return ok;
}

void PrintWin32Error(uint32_t code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::printf("%u - %s\n", code, n && text ? text : "");
  if (text) LocalFree(text);
}

int ScsiBridgeHealthCmd(HANDLE handle, uint8_t out[512]) {
  _tScsiContext ctx;
  if (!prepareContext(ctx, handle, "Error: Failed to QueryPropertyForDevice() - ",
                      "Error: Failed to get GetSCSIAAddress - "))
    return 0;
  uint8_t block[512] = {};
  ctx.cdb[0] = 0xE6;
  ctx.cdb[1] = 0x02;
  ctx.cdbLength = CDB_LEN_16;
  ctx.direction = XFER_DATA_IN;
  ctx.data = block;
  ctx.dataLength = sizeof(block);
  useContextSense(ctx);
  const int sent = transmit(&ctx);
  PrintWin32Error(GetLastError());
  if (!sent || !senseIsClean(ctx) || !out) return 0;
  std::memcpy(out, block, sizeof(block));
  return 1;
}

int ScsiSanitizeCmd(_tScsiContext* prepared, uint8_t serviceAction, bool immed, bool znr, bool ause,
                    uint16_t parameterLength, uint8_t* parameters) {
  constexpr uint8_t kOverwrite = 1;
  uint8_t cdb[10] = {};
  cdb[0] = 0x48;
  cdb[1] = static_cast<uint8_t>((serviceAction & 0x1F) | (immed ? 0x80 : 0) | (znr ? 0x40 : 0) | (ause ? 0x20 : 0));
  cdb[7] = static_cast<uint8_t>(parameterLength >> 8);
  cdb[8] = static_cast<uint8_t>(parameterLength);
  const bool overwrite = (serviceAction & 0x1F) == kOverwrite;
  const int sent = scsiSendCdb(prepared, cdb, CDB_LEN_10, overwrite ? parameters : nullptr,
                               overwrite ? parameterLength : 0, overwrite ? XFER_DATA_OUT : XFER_NO_DATA, nullptr, 0);
  // A drive that refuses the erase answers with CHECK CONDITION; that is no erase.
  return sent && senseIsClean(*prepared) ? 1 : 0;
}

namespace SystemUtil {

int ATASatCommand(HANDLE handle, ATATaskFile* taskFile) {
  if (!taskFile) return 0;
  _tScsiContext ctx;
  if (!prepareContext(ctx, handle, "[ERROR] Failed to QueryPropertyForDevice() - ",
                      "[ERROR]Failed to get GetSCSIAAddress - "))
    return 0;

  constexpr uint8_t kTDir = 0x08;     // from the device
  constexpr uint8_t kBytBlok = 0x04;  // length in blocks
  constexpr uint8_t kTLength = 0x02;  // length in the count field
  uint8_t protocol = 0;
  switch (taskFile->direction) {
    case XFER_NO_DATA:
      protocol = 3;
      break;
    case XFER_DATA_IN:
      protocol = 4;
      break;
    case XFER_DATA_OUT:
      protocol = 5;
      break;
    default:
      std::printf("[ERROR]Does not support data direction - %d \n", static_cast<int>(taskFile->direction));
      return 0;
  }
  const uint8_t flags = static_cast<uint8_t>((taskFile->direction != XFER_DATA_OUT ? kTDir : 0) |
                                             (taskFile->direction != XFER_NO_DATA ? kTLength : 0) | kBytBlok);
  ctx.cdb[0] = 0xA1;
  ctx.cdb[1] = static_cast<uint8_t>(protocol << 1);
  ctx.cdb[2] = flags;
  ctx.cdb[3] = taskFile->features;
  ctx.cdb[4] = static_cast<uint8_t>(taskFile->sectorCount);
  ctx.cdb[5] = taskFile->lbaLow;
  ctx.cdb[6] = taskFile->lbaMid;
  ctx.cdb[7] = taskFile->lbaHigh;
  ctx.cdb[8] = taskFile->device;
  ctx.cdb[9] = taskFile->command;
  ctx.cdbLength = CDB_LEN_12;
  ctx.direction = static_cast<uint8_t>(taskFile->direction);
  ctx.data = taskFile->data;
  ctx.dataLength = taskFile->dataLength;
  useContextSense(ctx);

  int sent = 0;
  if (!taskFile->data && taskFile->dataLength)
    qDebug("Error: Datalen must be set to 0 when pdata is NULL");
  else
    sent = transmit(&ctx);
  if (!sent) {
    std::printf("[ERROR] Failed to send scsiSendCdb(): %s\n", GetLastErrorText().c_str());
    return 0;
  }
  return senseIsClean(ctx) ? 1 : 0;
}

int ATASmartCommand(HANDLE handle, ATASmartParams* params) {
  if (!params) return 0;
  ATATaskFile tf{};
  tf.command = kSmartCommand;
  tf.features = params->feature;
  tf.lbaLow = params->lbaLow;
  tf.lbaMid = 0x4F;  // the S.M.A.R.T. signature
  tf.lbaHigh = 0xC2;
  tf.device = 0;
  const uint8_t f = params->feature;
  if (f == kSmartReadData || f == kSmartReadLog || f == kSmartWriteLog) {
    if (!params->buffer || params->length < kAtaBlock) return 0;
    tf.direction = f == kSmartWriteLog ? XFER_DATA_OUT : XFER_DATA_IN;
    tf.sectorCount = static_cast<uint16_t>(params->length / kAtaBlock);
    // The device moves whole blocks of the count that is sent; bytes past them stay unused.
    tf.data = params->buffer;
    tf.dataLength = (tf.sectorCount & 0xFF) * kAtaBlock;
    if (tf.direction == XFER_DATA_IN) std::memset(params->buffer, 0, params->length);
  } else {
    tf.direction = XFER_NO_DATA;
    tf.sectorCount = params->sectorCount;
  }
  return ATASatCommand(handle, &tf);
}

BOOL LockVolume(HANDLE handle) {
  DWORD returned = 0;
  return DeviceIoControl(handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

bool IsAtaChecksumValid(const uint8_t* buffer, uint32_t length) {
  if (!buffer || length < kAtaBlock) return false;
  for (uint32_t block = 0; block < length / kAtaBlock; ++block) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < kAtaBlock; ++i) sum = static_cast<uint8_t>(sum + buffer[block * kAtaBlock + i]);
    if (sum != 0) return false;
  }
  return true;
}

}  // namespace SystemUtil
