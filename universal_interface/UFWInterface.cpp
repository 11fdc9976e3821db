/*
 * Carries SCSI, ATA and NVMe commands to a drive and turns each outcome into a return code. An
 * object copies its descriptor at construction; SetDeviceType must then run before the first
 * request, because it opens the handle and stores the type whose top byte selects the transport.
 * The request methods pass both to static functions, which lead to shared routines in ufwcore. ATA
 * and NVMe commands for USB bridges are wrapped there and sent on through a UFWPort, while native
 * ones go straight to the driver. SCSI and direct ATA buffers off the adapter's alignment travel
 * through an aligned copy.
 */
#include "UFWInterface.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "UFWCheck.h"
#include "UFWPort.h"

namespace {

constexpr DWORD kScsiPassThroughDirect = 0x4D014;
constexpr DWORD kAtaPassThrough = 0x4D02C;
constexpr DWORD kAtaPassThroughDirect = 0x4D030;
constexpr DWORD kScsiMiniport = 0x4D008;
constexpr DWORD kStorageGetDeviceNumber = 0x2D1080;
constexpr DWORD kNvmeMiniControlCode = 0xE0002000;
// Sense data starts past SCSI_PASS_THROUGH_DIRECT, which takes 56 bytes in a 64-bit build. The 48
// below is the 64-bit size of ATA_PASS_THROUGH_EX, so buffered ATA data starts right behind that
// structure.
constexpr int kSenseOffset = 60;
constexpr int kAtaBlockBytes = 48;
constexpr uint32_t kIdentifyBytes = 4096;

// The "NvmeMini" record (packed): header, six vendor words, command, completion, lengths, data.
constexpr size_t kNvmeHeaderBytes = 28;
// Each offset follows from the parts before it: 28 header bytes and six words make 52, the 64-byte
// command ends at 116 and the 16-byte completion entry at 132.
constexpr size_t kNvmeCommandAt = 52;
constexpr size_t kNvmeCompletionAt = 116;
constexpr size_t kNvmeDirectionAt = 132;
constexpr size_t kNvmeQueueAt = 136;
constexpr size_t kNvmeDataLengthAt = 140;
constexpr size_t kNvmeReturnLengthAt = 148;
constexpr size_t kNvmeDataAt = 152;
// The record's own directions.
constexpr uint32_t kRecordToDevice = 1;
constexpr uint32_t kRecordFromDevice = 2;

void putU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
uint32_t getU32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// The low digit must be 0 to 2: 0xC2 and 0xE0 pass, 0xC3 and 0xF0 do not. For these opcodes
// NvmeRequest takes dwords 12 to 15 from the caller's parameters.
bool isVendorOpcode(uint8_t op) {
  const uint8_t hi = op & 0xF0;
  return (hi == 0xC0 || hi == 0xD0 || hi == 0xE0) && (op & 0x0F) <= 2;
}

}  // namespace

// The log gets the drive letter if the descriptor has one, otherwise the drive number, and the
// last argument is true for a number. No device is opened here; the handle stays invalid until
// SetDeviceType.
UFWInterface::UFWInterface(const UFWDeviceDesc* desc, const char* logDir)
    : UFWLoger(logDir, desc && desc->letter ? desc->letter : static_cast<int>(desc ? desc->driveNumber : 0),
               !(desc && desc->letter)),
      _handle(INVALID_HANDLE_VALUE),
      _deviceType(0),
      _timeout(10) {
  CopyDescriptor(desc);
}

UFWInterface::UFWInterface(const UFWDeviceDesc* desc, FILE* sharedLog)
    : UFWLoger(sharedLog), _handle(INVALID_HANDLE_VALUE), _deviceType(0), _timeout(10) {
  CopyDescriptor(desc);
}

UFWInterface::~UFWInterface() {
  CloseDeviceHandle(_handle);
}

// A null descriptor is reported and leaves the copy zeroed. A name that fills all 64 bytes without
// a terminator is dropped whole, not cut, so the copy's name is then empty.
void UFWInterface::CopyDescriptor(const UFWDeviceDesc* desc) {
  std::memset(&_desc, 0, sizeof _desc);
  ClearDeviceDesc(&_desc);
  if (!UFW_CHECK(desc != nullptr)) return;
  _desc.letter = desc->letter;
  _desc.flag = desc->flag;
  _desc.driveNumber = desc->driveNumber;
  // A name without its terminator inside the field does not fit the copy.
  const size_t n = strnlen(desc->name, sizeof desc->name);
  if (n < sizeof desc->name) std::memcpy(_desc.name, desc->name, n + 1);
}

int UFWInterface::IssueSCSICmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout) {
  return _static_MyIssueSCSICmdHandle(_handle, cdb, dataIn, buffer, length, timeout, _deviceType, 16);
}

int UFWInterface::IssueATACmd(const uint8_t* previous, uint8_t* current, uint8_t* returned, int direction,
                              uint8_t* buffer, uint32_t length, bool direct, bool is48Bit, int timeout, bool dma) {
  return _static_MyIssueATACmdHandle(_handle, previous, current, returned, direction, buffer, length, direct, is48Bit,
                                     timeout, dma, _deviceType);
}

int UFWInterface::IssueNVMeCmd(const uint8_t* param, uint8_t opcode, int direction, uint8_t* buffer, uint32_t length,
                               int timeout, bool quiet) {
  return _static_MyIssueNVMeCmdHandle(_handle, param, opcode, direction, buffer, length, timeout, quiet, _deviceType);
}

// Closes the old handle before opening the new one, so handles taken from the object earlier are
// dead after this call. The drive is opened by number even if the descriptor has a letter; for the
// miniport kind that number names a SCSI port. On failure the type is still stored and
// INVALID_HANDLE_VALUE is returned.
HANDLE UFWInterface::SetDeviceType(uint32_t type) {
  _deviceType = type;
  CloseDeviceHandle(_handle);
  _handle = _static_MyCreateHandle(static_cast<uint8_t>(_desc.driveNumber), true,
                                   UFWTypeKind(type) == UFW_KIND_MINIPORT_NVME);
  _ownHandle = _handle != INVALID_HANDLE_VALUE;
  _maskKnown = false;
  return _handle;
}

// The mask is remembered only for the handle this object opened, which saves a driver query on
// each transfer. Any other handle may belong to another adapter, so it is asked anew.
// SetDeviceType clears the remembered mask because the new handle may differ too.
uintptr_t UFWInterface::AdapterMaskFor(HANDLE handle) const {
  if (!_ownHandle || handle != _handle) return ufwcore::AlignedTransfer::AdapterMask(handle);
  if (!_maskKnown) {
    _mask = ufwcore::AlignedTransfer::AdapterMask(handle);
    _maskKnown = true;
  }
  return _mask;
}

void UFWInterface::SetTimeout(int seconds) {
  UFW_CHECK(seconds >= 1);
  _timeout = seconds;
}

// ---- Device open ----

HANDLE UFWInterface::_static_MyCreateHandle(uint8_t numberOrLetter, bool physical, bool scsiPort) {
  char path[32];
  // The port request wins over the physical flag: a false flag is reported, and the port is opened
  // all the same.
  if (scsiPort) {
    UFW_CHECK(physical);
    return _static_OpenScsiPort(numberOrLetter);
  }
  if (physical)
    std::snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%d", numberOrLetter);
  else
    std::snprintf(path, sizeof path, "\\\\.\\%c:", static_cast<char>(numberOrLetter));
  // Sharing for read and write lets the open succeed while others hold the drive open in the same
  // way. Failure is INVALID_HANDLE_VALUE, not null.
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE UFWInterface::_static_OpenScsiPort(uint8_t port) {
  char path[32];
  std::snprintf(path, sizeof path, "\\\\.\\Scsi%d:", port);
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Takes the handle by reference and resets it, so a second call on the same variable does nothing.
void UFWInterface::CloseDeviceHandle(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

// ---- SCSI ----

int UFWInterface::SCSIPtBuilder(uint8_t* block, uint8_t cdbLength, const uint8_t* cdb, uint8_t dataIn, uint32_t length,
                                int timeout, uint32_t type) {
  // The structure's Cdb field holds 16 bytes; a longer command is refused before the block is
  // touched.
  if (cdbLength > 16) return -1;
  std::memset(block, 0, UFW_SCSI_BLOCK_BYTES);
  uint8_t senseLength = 0;
  switch (UFWTypeKind(type)) {
    case UFW_KIND_SAT_ATA:
      senseLength = 32;
      break;
    case UFW_KIND_USB_VENDOR_SCSI:
    case UFW_KIND_BRIDGE_ATA:
    case UFW_KIND_JMS583_NVME:
      senseLength = 24;
      break;
    default:
      // No SCSI transport for the kind: the zeroed block makes the system refuse the request.
      UFW_FAIL("SCSI request on an interface kind without SCSI pass-through");
      return 0;
  }
  SCSI_PASS_THROUGH_DIRECT spt{};
  spt.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  spt.SenseInfoLength = senseLength;
  spt.CdbLength = cdbLength;
  spt.TimeOutValue = static_cast<ULONG>(timeout);
  spt.DataIn = dataIn;
  spt.DataTransferLength = length;
  spt.SenseInfoOffset = kSenseOffset;
  if (cdb && cdbLength) std::memcpy(spt.Cdb, cdb, cdbLength);
  // The data pointer is still null here. ScsiRequest writes it afterwards, once it knows whether
  // the caller's buffer or an aligned copy is used.
  std::memcpy(block, &spt, sizeof spt);
  return 0;
}

int UFWInterface::_static_MyIssueSCSICmdHandle(HANDLE handle, const uint8_t* cdb, bool dataIn, uint8_t* buffer,
                                               uint32_t length, int timeout, uint32_t type, uint8_t cdbLength) {
  return ufwcore::DirectScsiRequest(handle, cdb, dataIn, buffer, length, timeout, type, cdbLength, false);
}

int ufwcore::DirectScsiRequest(HANDLE handle, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length,
                               int timeout, uint32_t type, uint8_t cdbLength, bool whole) {
  return ScsiRequest(
      handle, cdb, dataIn, buffer, length, timeout, type, cdbLength,
      [](HANDLE h, void* block, DWORD size, DWORD* returned) {
        // The same block is input and output, because the driver writes the SCSI status and the
        // transferred length back into it, and ScsiRequest reads both from there.
        return DeviceIoControl(h, kScsiPassThroughDirect, block, size, block, size, returned, nullptr);
      },
      whole);
}

// Falls back to page alignment, the strictest mask accepted, when the query fails or its answer
// ends before the mask field. A mask of 511 passes since 511 & 512 is 0; 5 does not, since 5 & 6
// is 4.
uintptr_t ufwcore::AlignedTransfer::AdapterMask(HANDLE handle) {
  constexpr uintptr_t kPageMask = 4095;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageAdapterProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_ADAPTER_DESCRIPTOR adapter{};
  DWORD returned = 0;
  const DWORD error = GetLastError();
  const BOOL ok = DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter, sizeof adapter,
                                  &returned, nullptr);
  // The question is the library's own: the caller's last error stays what its request leaves.
  SetLastError(error);
  if (!ok || returned < offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask) + sizeof adapter.AlignmentMask)
    return kPageMask;
  const uintptr_t mask = adapter.AlignmentMask;
  // Anything but 2^n - 1 up to a page is a bad answer; a page meets every real adapter.
  return mask <= kPageMask && (mask & (mask + 1)) == 0 ? mask : kPageMask;
}

ufwcore::AlignedTransfer::AlignedTransfer(HANDLE handle, uint8_t* buffer, uint32_t length, bool dataIn,
                                          const UFWInterface* sender)
    : _caller(buffer), _length(length), _dataIn(dataIn), _data(buffer) {
  constexpr uintptr_t kPageMask = 4095;
  const uintptr_t at = reinterpret_cast<uintptr_t>(buffer);
  // A page-aligned buffer meets every mask AdapterMask can return, so the driver is not asked.
  // Empty transfers need no copy either.
  if (!buffer || !length || (at & kPageMask) == 0) return;
  const uintptr_t mask = sender ? sender->AdapterMaskFor(handle) : AdapterMask(handle);
  if ((at & mask) == 0) return;
  // A data-in copy starts zeroed, so that bytes the drive did not send read back as the caller's
  // cleared buffer would.
  _copy.reset(new (std::nothrow) uint8_t[size_t(length) + mask]());
  if (!_copy) {
    // A null data pointer beside a non-null caller buffer marks the failed allocation. Callers
    // must test failed() before they send.
    _data = nullptr;
    return;
  }
  // Rounds up to the next aligned address; the extra mask bytes in the allocation leave room for
  // that. With mask 511, a copy at 0x1010 is used from 0x1200.
  _data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(_copy.get()) + mask) & ~mask);
  if (!dataIn) std::memcpy(_data, buffer, length);
}

// Must follow a successful data-in request, or the caller's buffer misses the data that went to
// the copy. Without a copy the drive wrote to the caller's buffer directly and nothing is left to
// do.
void ufwcore::AlignedTransfer::finish() {
  if (_copy && _dataIn) std::memcpy(_caller, _data, _length);
}

// Returns 0 on success, a positive system error when the request could not be sent or came short,
// and the negated SCSI status when the drive refused it: check condition, status 2, gives -2. A
// command block over 16 bytes gives -1.
int ufwcore::ScsiRequest(HANDLE handle, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout,
                         uint32_t type, uint8_t cdbLength,
                         const std::function<BOOL(HANDLE, void*, DWORD, DWORD*)>& send, bool whole) {
  alignas(8) uint8_t block[UFW_SCSI_BLOCK_BYTES];
  const uint8_t code = length == 0 ? SCSI_IOCTL_DATA_UNSPECIFIED : dataIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  if (UFWInterface::SCSIPtBuilder(block, cdbLength, cdb, code, length, timeout, type) < 0) return -1;
  AlignedTransfer aligned(handle, length ? buffer : nullptr, length, dataIn);
  if (aligned.failed()) return ERROR_NOT_ENOUGH_MEMORY;
  void* data = aligned.data();
  // Has to come after SCSIPtBuilder, which clears the whole block.
  std::memcpy(block + offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), &data, sizeof data);
  DWORD returned = 0;
  if (!send(handle, block, sizeof block, &returned)) return static_cast<int>(GetLastError());
  if (whole)
    if (const int shortAnswer = ShortAnswer(dataIn, length, block)) return shortAnswer;
  aligned.finish();
  return -static_cast<int>(block[offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus)]);
}

// The driver replaces DataTransferLength with the count really moved: 512 asked and 256 moved
// gives ERROR_INVALID_DATA. A nonzero SCSI status is left for ScsiRequest to return, since it
// tells more than the length does.
int ufwcore::ShortAnswer(bool dataIn, uint32_t asked, const void* record) {
  if (!dataIn || asked == 0) return 0;
  SCSI_PASS_THROUGH_DIRECT r;
  std::memcpy(&r, record, sizeof r);
  return r.ScsiStatus == 0 && r.DataTransferLength < asked ? ERROR_INVALID_DATA : 0;
}

int UFWInterface::_static_Inquiry(HANDLE handle, uint8_t* buffer, bool extended, uint8_t allocation) {
  return ufwcore::Inquiry(UFWStaticPort(), handle, buffer, extended, allocation);
}

int ufwcore::Inquiry(UFWPort& port, HANDLE handle, uint8_t* buffer, bool extended, uint8_t allocation) {
  // Clears 512 bytes whatever length is asked for, so the caller's buffer must be at least that
  // large.
  std::memset(buffer, 0, 512);
  // An explicit allocation overrides the extended flag; zero selects 68 or 36 bytes.
  const uint8_t n = allocation ? allocation : extended ? 68 : 36;
  const uint8_t cdb[16] = {0x12, 0, 0, 0, n};
  int result = -1;
  // Tries up to three times and sleeps after each failure, the last one included, so a drive that
  // does not answer costs 600 ms besides the requests. The result of the last attempt is returned.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // An allocation length: the drive may answer less.
    result = port.Scsi(handle, cdb, true, buffer, n, 10, UFW_BRIDGE_TYPE, 16, false);
    if (result == 0) break;
    UFWLoger::SLog("Sleep::(%d)\n", 200);
    Sleep(200);
  }
  return result;
}

int UFWInterface::_static_Inquiry(uint8_t driveNumber, uint8_t* buffer, bool extended, uint8_t allocation) {
  HANDLE h = _static_MyCreateHandle(driveNumber, true, false);
  if (h == INVALID_HANDLE_VALUE) return 1;
  const int result = _static_Inquiry(h, buffer, extended, allocation);
  CloseDeviceHandle(h);
  return result;
}

// ---- ATA ----

void UFWInterface::ATAPtBuilder(uint8_t* block, uint16_t flags, uint32_t length, int timeout, const uint8_t* previous,
                                const uint8_t* current, bool is48Bit) {
  // The data pointer or offset stays zero for the caller to fill in afterwards, as the final copy
  // overwrites the block's first 48 bytes. The previous registers, the high halves of a 48-bit
  // command, are copied only when is48Bit is set.
  ATA_PASS_THROUGH_EX apt{};
  apt.Length = kAtaBlockBytes;
  apt.AtaFlags = static_cast<USHORT>(flags | ATA_FLAGS_DRDY_REQUIRED);
  apt.DataTransferLength = length;
  apt.TimeOutValue = static_cast<ULONG>(timeout);
  std::memcpy(apt.CurrentTaskFile, current, UFW_TASKFILE_BYTES);
  if (is48Bit && previous) std::memcpy(apt.PreviousTaskFile, previous, UFW_TASKFILE_BYTES);
  std::memcpy(block, &apt, sizeof apt);
}

int UFWInterface::_static_MyIssueATACmdHandle(HANDLE handle, const uint8_t* previous, uint8_t* current,
                                              uint8_t* returned, int direction, uint8_t* buffer, uint32_t length,
                                              bool direct, bool is48Bit, int timeout, bool dma, uint32_t type) {
  return ufwcore::AtaRequest(UFWStaticPort(), handle, previous, current, returned, direction, buffer, length, direct,
                             is48Bit, timeout, dma, type);
}

int ufwcore::AtaRequest(UFWPort& port, HANDLE handle, const uint8_t* previous, uint8_t* current, uint8_t* returned,
                        int direction, uint8_t* buffer, uint32_t length, bool direct, bool is48Bit, int timeout,
                        bool dma, uint32_t type) {
  switch (UFWTypeKind(type)) {
    case UFW_KIND_SAT_ATA: {
      // Starts as a PIO data-in command whose length is in the sector count register; the branches
      // below switch to non-data or PIO data-out. The dma flag, is48Bit and the previous registers
      // have no effect on this path, as the 12-byte form carries one set of seven registers.
      uint8_t cdb[16] = {0xA1, 0x08, 0x0E};
      if (length == 0) {
        cdb[1] = 0x06;
        cdb[2] = 0x00;
      } else if (direction == UFW_ATA_DATA_OUT) {
        cdb[1] = 0x0A;
        cdb[2] = 0x06;
      }
      std::memcpy(cdb + 3, current, 7);
      // This status is filled in before sending and is not read from the drive. Whether the
      // command worked is told by the return value.
      returned[6] = 0x50;
      // The command's count tells the drive the length: a data-in answer that comes short fails.
      return port.Scsi(handle, cdb, direction != UFW_ATA_DATA_OUT, buffer, length, timeout, type, 16,
                       direction == UFW_ATA_DATA_IN);
    }
    case UFW_KIND_NATIVE_ATA: {
      if (handle == INVALID_HANDLE_VALUE) return UFW_ATA_NO_HANDLE;
      // Bit 1 is data in, bit 2 data out and bit 4 DMA; ATAPtBuilder adds the ready bit. A 48-bit
      // DMA read thus ends as 0x12 | 0x08 | 0x01 = 0x1B.
      uint16_t flags = 0x01;
      if (direction == UFW_ATA_DATA_IN) flags = dma ? 0x12 : 0x02;
      if (direction == UFW_ATA_DATA_OUT) flags = dma ? 0x14 : 0x04;
      if (is48Bit) flags |= ATA_FLAGS_48BIT_COMMAND;
      try {
        DWORD got = 0;
        BOOL ok = FALSE;
        alignas(8) uint8_t block[kAtaBlockBytes + UFW_ATA_BUFFERED_DATA] = {};
        const bool dataIn = direction == UFW_ATA_DATA_IN;
        if (direct) {
          // The port maps the caller's pages as they are: a buffer off the adapter's alignment
          // travels through an aligned copy.
          AlignedTransfer aligned(handle, length ? buffer : nullptr, length, dataIn, port.Sender());
          if (aligned.failed()) return ERROR_NOT_ENOUGH_MEMORY;
          UFWInterface::ATAPtBuilder(block, flags, length, timeout, previous, current, is48Bit);
          void* data = aligned.data();
          // Written after ATAPtBuilder, which would overwrite it. The data stays outside the
          // block, so only the 48 structure bytes go to the driver.
          std::memcpy(block + offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer), &data, sizeof data);
          ok = DeviceIoControl(handle, kAtaPassThroughDirect, block, kAtaBlockBytes, block, kAtaBlockBytes, &got,
                               nullptr);
          if (ok) aligned.finish();
        } else {
          // The block has room for one sector of data: a longer request would run past it.
          if (length > UFW_ATA_BUFFERED_DATA) {
            UFW_FAIL("length <= 512");
            return -1;
          }
          UFWInterface::ATAPtBuilder(block, flags, length, timeout, previous, current, is48Bit);
          const ULONG_PTR offset = kAtaBlockBytes;
          std::memcpy(block + offsetof(ATA_PASS_THROUGH_EX, DataBufferOffset), &offset, sizeof offset);
          if (direction == UFW_ATA_DATA_OUT && length) std::memcpy(block + kAtaBlockBytes, buffer, length);
          // Structure and data travel as one piece: a sector of 512 bytes makes 560, which is
          // exactly the room in the block.
          const DWORD size = kAtaBlockBytes + length;
          ok = DeviceIoControl(handle, kAtaPassThrough, block, size, block, size, &got, nullptr);
          if (ok && dataIn && length) std::memcpy(buffer, block + kAtaBlockBytes, length);
        }
        // The returned registers are in the block's current task file.
        std::memcpy(returned, block + offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile), 7);
        return ok ? 0 : static_cast<int>(GetLastError());
      } catch (...) {
        return -1;
      }
    }
    case UFW_KIND_BRIDGE_ATA: {
      // The command register goes first and the other six follow in order; the eighth task file
      // byte is not sent. The last byte is the length in sectors, rounded up: 513 bytes give 2.
      const uint8_t dir = direction == UFW_ATA_DATA_OUT ? 3 : direction == UFW_ATA_DATA_IN ? 1 : 0;
      const uint8_t cdb[16] = {0x06,       0xF0,       0x71,       dir,
                               current[6], current[0], current[1], current[2],
                               current[3], current[4], current[5], static_cast<uint8_t>((length + 511) / 512)};
      // As on the SAT path, this status is not the drive's. It is set only when port.Member() is
      // false; otherwise the caller's returned registers stay as they were.
      if (!port.Member()) returned[6] = 0x50;
      return port.Scsi(handle, cdb, direction != UFW_ATA_DATA_OUT, buffer, length, timeout, type, 16,
                       direction == UFW_ATA_DATA_IN);
    }
    default:
      UFW_FAIL("ATA request on an interface kind without ATA pass-through");
      return -1;
  }
}

int UFWInterface::_static_IdentifyATA(HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t type) {
  return ufwcore::IdentifyAta(UFWStaticPort(), handle, buffer, length, type);
}

int ufwcore::IdentifyAta(UFWPort& port, HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t type) {
  if (!UFW_CHECK(length == 512)) return 1;
  uint8_t previous[UFW_TASKFILE_BYTES] = {};
  // Command 0xEC is IDENTIFY DEVICE, in the command register at index 6.
  uint8_t current[UFW_TASKFILE_BYTES] = {0, 0, 0, 0, 0, 0xE0, 0xEC, 0};
  uint8_t sent[UFW_TASKFILE_BYTES];
  // The request gets current as writable memory, so the log prints this copy to show what was
  // really sent.
  std::memcpy(sent, current, sizeof sent);
  uint8_t returned[UFW_TASKFILE_BYTES] = {};
  const int r =
      port.Ata(handle, previous, current, returned, UFW_ATA_DATA_IN, buffer, length, true, false, 1000, false, type);
  if (r == 0) return 0;
  UFWLoger::SLog("%s command fail\n", port.Name("UFWInterface::_static_IdentifyATA", "USBSCSICmd::IdentifyATA"));
  UFWLoger::SLog("out fail [%02X %02X %02X %02X %02X %02X %02X %02X]-->[%02X %02X %02X %02X %02X %02X %02X %02X] \n",
                 sent[0], sent[1], sent[2], sent[3], sent[4], sent[5], sent[6], sent[7], returned[0], returned[1],
                 returned[2], returned[3], returned[4], returned[5], returned[6], returned[7]);
  return 1;
}

// ---- NVMe ----

int UFWInterface::_static_MyIssueNVMeCmdHandle(HANDLE handle, const uint8_t* param, uint8_t opcode, int direction,
                                               uint8_t* buffer, uint32_t length, int timeout, bool quiet,
                                               uint32_t type) {
  return ufwcore::NvmeRequest(UFWStaticPort(), handle, param, opcode, direction, buffer, length, timeout, quiet, type);
}

int ufwcore::NvmeRequest(UFWPort& port, HANDLE handle, const uint8_t* param, uint8_t opcode, int direction,
                         uint8_t* buffer, uint32_t length, int timeout, bool quiet, uint32_t type) {
  const char* const kName = port.Name("UFWInterface::_static_MyIssueNVMeCmdHandle", "USBSCSICmd::MyIssueNVMeCmdHandle");
  if (handle == INVALID_HANDLE_VALUE) return UFW_NVME_NO_HANDLE;
  // Identify always moves 4096 bytes; a buffer of another size would be overrun.
  if (opcode == 0x06 && !UFW_CHECK(length == kIdentifyBytes)) return -1;
  // The record and the caller's data share one zeroed allocation, so fields not set below go out
  // as 0.
  const size_t total = UFW_NVME_RECORD_BYTES + size_t(length);
  std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[total]());
  if (!record) return -1;
  uint8_t* rec = record.get();
  uint8_t* cmd = rec + kNvmeCommandAt;
  uint8_t* data = rec + kNvmeDataAt;
  uint8_t zero[UFW_NVME_PARAM_BYTES] = {};
  const uint8_t* p = param ? param : zero;

  putU32(rec, kNvmeHeaderBytes);
  std::memcpy(rec + 4, "NvmeMini", 9);  // its terminator is overwritten by the time-out
  putU32(rec + 12, static_cast<uint32_t>(timeout));
  putU32(rec + 16, kNvmeMiniControlCode);
  // Counts what follows the 28-byte header, not the whole record.
  putU32(rec + 24, static_cast<uint32_t>(total - kNvmeHeaderBytes));
  cmd[0] = opcode;

  uint32_t recDirection = 0, dataLength = 0, returnLength = 0;
  auto dword = [&](int i, uint32_t v) { putU32(cmd + 4 * i, v); };
  switch (opcode) {
    case 0x06:
      dword(1, 0);
      // The record was zeroed, so dword 10 becomes 1, which asks Identify for the controller data
      // and not a namespace.
      dword(10, getU32(cmd + 40) | 1);
      recDirection = kRecordFromDevice;
      returnLength = kIdentifyBytes + UFW_NVME_RECORD_BYTES;
      std::memset(data, 0x55, kIdentifyBytes);
      break;
    case 0x11:
      recDirection = kRecordToDevice;
      dataLength = length + UFW_NVME_RECORD_BYTES;
      returnLength = UFW_NVME_RECORD_BYTES;
      if (length) std::memcpy(data, buffer, length);
      // Firmware download counts dwords from zero: 4096 bytes give 4096 / 4 - 1 = 1023.
      dword(10, length / 4 - 1);
      break;
    case 0x00:
    case 0x01:
    case 0x02:
      // Flush, write and read go to namespace 1. The parameters hold the 64-bit start block in two
      // words and then a block count, which NVMe takes zero-based: 8 blocks are sent as 7. The
      // count must be at least 1 for reads and writes, since 0 wraps to 0xFFFF.
      putU32(rec + kNvmeQueueAt, 1);
      dword(1, 1);
      dword(10, getU32(p));
      dword(11, getU32(p + 4));
      dword(12, (getU32(p + 8) - 1) & 0xFFFF);
      if (opcode == 0x01) {
        recDirection = kRecordToDevice;
        dataLength = length + UFW_NVME_RECORD_BYTES;
        returnLength = UFW_NVME_RECORD_BYTES;
        if (length) std::memcpy(data, buffer, length);
      } else if (opcode == 0x02) {
        recDirection = kRecordFromDevice;
        returnLength = length + UFW_NVME_RECORD_BYTES;
      }
      break;
    default:
      // Other opcodes follow the caller's direction. With data, dword 10 is the plain dword count,
      // so 4096 bytes give 1024, unlike the zero-based count of opcode 0x11.
      if (direction == UFW_NVME_NO_DATA) {
        returnLength = UFW_NVME_RECORD_BYTES;
      } else if (direction == UFW_NVME_FROM_DEVICE) {
        recDirection = kRecordFromDevice;
        returnLength = length + UFW_NVME_RECORD_BYTES;
        dword(10, length / 4);
      } else {
        recDirection = kRecordToDevice;
        dataLength = length + UFW_NVME_RECORD_BYTES;
        returnLength = UFW_NVME_RECORD_BYTES;
        if (length) std::memcpy(data, buffer, length);
        dword(10, length / 4);
      }
      break;
  }
  // Runs after the switch, so dword 10 set there is kept. The caller's parameters must hold at
  // least 16 bytes for these opcodes.
  if (isVendorOpcode(opcode))
    for (int i = 0; i < 4; ++i) dword(12 + i, getU32(p + 4 * i));
  // The CRC covers the command as it stands and then takes the upper half of dword 15.
  const uint16_t crc = UFWInterface::SwapBytes16(UFWInterface::Crc16Ccitt(cmd, UFW_NVME_COMMAND_BYTES));
  // Bytes 62 and 63 are replaced for every opcode, so the upper half of a vendor command's fourth
  // parameter word does not reach the drive. A change to the command after this point would no
  // longer match the CRC.
  std::memcpy(cmd + 62, &crc, 2);
  putU32(rec + kNvmeDirectionAt, recDirection);
  putU32(rec + kNvmeDataLengthAt, dataLength);
  putU32(rec + kNvmeReturnLengthAt, returnLength);

  switch (UFWTypeKind(type)) {
    case UFW_KIND_MINIPORT_NVME: {
      try {
        DWORD got = 0;
        const BOOL ok = DeviceIoControl(handle, kScsiMiniport, rec, static_cast<DWORD>(total), rec,
                                        static_cast<DWORD>(total), &got, nullptr);
        if (!ok) {
          const DWORD error = GetLastError();
          if (!quiet) UFWLoger::SLog("%s status %d getlasterror %u\n", kName, ok, static_cast<unsigned>(error));
          return static_cast<int>(error);
        }
        // The miniport returns the record up to its return length. One cut before the completion
        // entry carries no status; one cut inside the data of a read carries no whole answer
        // (dword 10 told the drive the length).
        const bool fromDevice = (direction == UFW_NVME_FROM_DEVICE || opcode == 0x06) && length;
        // The completion entry needs 116 + 16 = 132 returned bytes; a 4096-byte read needs 152 +
        // 4096 = 4248.
        if (got < kNvmeCompletionAt + 16 || (fromDevice && got < kNvmeDataAt + size_t(length))) {
          if (!quiet) UFWLoger::SLog("%s returned %u of %u bytes\n", kName, static_cast<unsigned>(got), returnLength);
          return ERROR_INVALID_DATA;
        }
        const uint32_t returnCode = getU32(rec + 20);
        if (returnCode != 0) {
          if (!quiet) UFWLoger::SLog("%s NVMeReturnCode %u\n", kName, returnCode);
          return -1;
        }
        // Bit 16 of the last completion dword is the phase tag, so the status code starts at bit
        // 17 and its type at bit 25. A value of 0x00040000 gives code 2, type 0.
        const uint32_t dw3 = getU32(rec + kNvmeCompletionAt + 12);
        const uint32_t sc = (dw3 >> 17) & 0xFF;
        const uint32_t sct = (dw3 >> 25) & 0x7;
        if (sc != 0 || sct != 0) {
          if (!quiet) UFWLoger::SLog("%s Status_Code %u Status_Code_Type %u\n", kName, sc, sct);
          return -1;
        }
        // The copy waits until every check has passed, so a failed read leaves the caller's buffer
        // unchanged.
        if (fromDevice) std::memcpy(buffer, data, length);
        return 0;
      } catch (...) {
        return -1;
      }
    }
    case UFW_KIND_JMS583_NVME: {
      // The bridge gets only the 64-byte command and the caller's own buffer, not the record.
      // Direction comes from the argument alone here, so Identify must be passed as from-device,
      // while the miniport path takes it from the opcode.
      const int bridgeDirection = direction == UFW_NVME_FROM_DEVICE ? UFW_BRIDGE_DATA_IN
                                  : direction == UFW_NVME_TO_DEVICE ? UFW_BRIDGE_DATA_OUT
                                                                    : UFW_BRIDGE_NO_DATA;
      return port.Flow(handle, cmd, bridgeDirection, 0, 1, timeout, buffer, length);
    }
    default:
      UFW_FAIL("NVMe request on an interface kind without NVMe pass-through");
      return 1;
  }
}

// Walks the mounted letters from A to Z and returns the first whose volume lies on the given disk:
// with C and D both on it, the answer is C. With no match it returns 0 and leaves deviceType
// unwritten.
char UFWInterface::_static_GetDriveLetter(uint8_t driveNumber, uint32_t* deviceType) {
  const DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const char letter = static_cast<char>('A' + i);
    char path[8];
    std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
    // No access rights are requested, because the device number query needs none.
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    STORAGE_DEVICE_NUMBER number{};
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, kStorageGetDeviceNumber, nullptr, 0, &number, sizeof number, &got, nullptr);
    CloseHandle(h);
    if (ok && number.DeviceType == FILE_DEVICE_DISK && number.DeviceNumber == driveNumber) {
      if (deviceType) *deviceType = number.DeviceType;
      return letter;
    }
  }
  return 0;
}

// Works from the top bit down with polynomial 0x1021, starting at 0 and without a final inversion.
// The single byte 0x01 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth yields
// 0x1021. A count of 0 returns 0.
uint16_t UFWInterface::Crc16Ccitt(const uint8_t* bytes, uint32_t count) {
  uint16_t crc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    crc = static_cast<uint16_t>(crc ^ (uint16_t(bytes[i]) << 8));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}
