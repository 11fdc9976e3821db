/*
 * Sends one SCSI command at a time to a target chosen beforehand and reports how it ended and how
 * many bytes moved. Send branches on kind_: 3 goes to the HID exchange, 1 and 5 open the device by
 * name for the one command, 2 uses the caller's handle, and 4 is refused. Both pass-through roads
 * fill the same request block, issue the same IOCTL and end in finish, which turns the outcome
 * into a return code. A target has to be set first: Reset leaves kind_ at 0, and Send then answers
 * kNoTarget.
 */
#include "transport/ScsiTransport.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kDirectionIn = 1;
constexpr uint8_t kDirectionOut = 0;
constexpr uint8_t kDirectionNone = 2;
constexpr uint8_t kInquiry = 0x12;
// Length of the sense copy in finish; it must stay within the 24 bytes that BuildPassThroughDirect
// asks for.
constexpr uint32_t kSenseBytes = 18;

// The access and flag pairs an open tries in turn.
const struct {
  DWORD access;
  DWORD flags;
} kOpenAttempts[] = {
    {GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL},
    {GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, FILE_FLAG_NO_BUFFERING},
    {GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL, FILE_FLAG_NO_BUFFERING},
    {GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED, FILE_FLAG_NO_BUFFERING},
};

}  // namespace

// Reset does not touch timer_, reportMode_ or transferred_, so these rely on their in-class
// initial values.
CSCSITransport::CSCSITransport() {
  Reset();
  hidTimeoutMs_ = kHidTimeoutMs;
}

CSCSITransport::~CSCSITransport() {
  Release();
}

CSCSITransport& CSCSITransport::Reset() {
  // The timer (a thread of its own) is made when a HID target is set: only the HID road pauses
  // on it. Making and ending that thread for every pass-through command took most of the
  // command's time.
  kind_ = 0;
  letter_ = 0;
  handle_ = nullptr;
  mutex_ = nullptr;
  std::memset(devicePath_, 0, sizeof devicePath_);
  diskNumber_ = 0xFFFFFFFF;
  return *this;
}

// Both pointers are cleared after use, so a second call, such as the destructor's after an
// explicit one, does nothing. The caller's handle_ is not closed here.
void CSCSITransport::Release() {
  // Only a HID exchange creates the mutex; the pass-through road never holds one. A release the
  // thread does not own fails and is of no concern.
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }
  delete timer_;
  timer_ = nullptr;
}

// The first argument that applies wins: a non-null handle, then a nonzero byNumber, then a letter.
// byNumber is only a switch, and the drive number itself travels in `letter`: letter 2 with
// byNumber 1 leads to PhysicalDrive2. INVALID_HANDLE_VALUE is not null, so it is accepted here and
// refused later by PassThroughByHandle.
int CSCSITransport::SetTarget(uint8_t letter, HANDLE handle, uint32_t byNumber) {
  if (handle) {
    kind_ = 2;
    handle_ = handle;
  } else if (byNumber) {
    kind_ = 5;
    letter_ = letter;
    handle_ = nullptr;
  } else if (std::isalpha(letter)) {
    kind_ = 1;
    letter_ = letter;
  } else {
    // A refused call leaves the earlier target in place.
    return 1;
  }
  return 0;
}

int CSCSITransport::SetHidTarget(const char* path, int32_t length, uint8_t mode) {
  if (!path || length <= 0) return 1;
  SetPath(path, length);
  if (!timer_) timer_ = new UDV_CTimer();
  kind_ = 3;
  reportMode_ = mode;
  return 0;
}

int CSCSITransport::SetDiskNumberTarget(uint32_t diskNumber) {
  kind_ = 4;
  diskNumber_ = diskNumber;
  return 0;
}

// Switches the road only; the letter, handle or path that the new kind reads must have been set
// already. Kind 0 cannot be chosen here.
int CSCSITransport::SetKind(uint8_t kind) {
  if (kind < 1 || kind > 5) return 1;
  // The HID road needs its timer whichever way kind 3 was reached, so it is made here as in
  // SetHidTarget.
  if (kind == 3 && !timer_) timer_ = new UDV_CTimer();
  kind_ = kind;
  return 0;
}

void CSCSITransport::SetPath(const char* path, int32_t length) {
  if (!path || length <= 0) return;
  // Keeps one byte for the terminator: a length of 3000 copies 2047 bytes and puts the zero at
  // index 2047.
  const size_t n =
      static_cast<size_t>(length) < sizeof devicePath_ ? static_cast<size_t>(length) : sizeof devicePath_ - 1;
  std::memcpy(devicePath_, path, n);
  devicePath_[n] = 0;
}

int CSCSITransport::Send(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeoutSeconds,
                         uint16_t cdbLength) {
  // Cleared first, so that a command failing before finish records a count does not leave the
  // previous command's count behind.
  transferred_ = 0;
  // The timeout and the CDB length do not reach the HID road; they matter to pass-through only.
  if (kind_ == 3) {
    const int r = ExchangeHidCommand(cdb, direction, data, length);
    if (r == 0) transferred_ = length;
    return r;
  }
  return SendPassThrough(cdb, direction, data, length, timeoutSeconds, cdbLength);
}

int CSCSITransport::SendPassThrough(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length,
                                    uint32_t timeoutSeconds, uint16_t cdbLength) {
  switch (kind_) {
    case 1:
    case 5:
      return PassThroughByName(cdb, direction, data, length, timeoutSeconds, cdbLength);
    case 2:
      return PassThroughByHandle(cdb, direction, data, length, timeoutSeconds, cdbLength);
    case 4:
      return kBadArguments;  // a disk number has no pass-through road
    // Kind 3 also ends here when this method is called directly, because only Send knows the HID
    // road.
    default:
      return kNoTarget;
  }
}

// Fills everything but DataIn, which the callers set through mapDirection. The command block is
// copied, but the data buffer is only pointed to, so it must stay valid until the IOCTL returns.
int CSCSITransport::BuildPassThroughDirect(PassThroughDirectRequest& request, const uint8_t* cdb, uint16_t cdbLength,
                                           uint8_t* data, uint32_t length, uint32_t timeoutSeconds) {
  if (!cdb || cdbLength > 16) return kCdbTooLong;
  // The zeroed block gives a short CDB zero padding and leaves the sense area readable as zeros if
  // nothing is written there.
  std::memset(&request, 0, sizeof request);
  request.spt.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  request.spt.PathId = 0;
  request.spt.TargetId = 1;
  request.spt.Lun = 0;
  request.spt.CdbLength = static_cast<UCHAR>(cdbLength);
  request.spt.SenseInfoLength = 24;
  request.spt.DataTransferLength = length;
  request.spt.TimeOutValue = timeoutSeconds;
  request.spt.DataBuffer = data;
  // Counted from the start of the whole request, which is why the request is packed and its layout
  // asserted.
  request.spt.SenseInfoOffset = offsetof(PassThroughDirectRequest, sense);
  std::memcpy(request.spt.Cdb, cdb, cdbLength);
  return 0;
}

namespace {

// An unknown direction returns false and leaves dataIn as it was, so the callers can stop before
// anything is sent.
bool mapDirection(uint8_t direction, UCHAR& dataIn) {
  switch (direction) {
    case kDirectionIn:
      dataIn = SCSI_IOCTL_DATA_IN;
      return true;
    case kDirectionOut:
      dataIn = SCSI_IOCTL_DATA_OUT;
      return true;
    case kDirectionNone:
      dataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
      return true;
    default:
      return false;
  }
}

}  // namespace

int CSCSITransport::finish(PassThroughDirectRequest& request, const uint8_t* cdb, uint8_t* data, uint32_t length,
                           BOOL ok, DWORD error, bool zeroShortInquiry) {
  // After the call DataTransferLength holds the bytes moved. If 96 bytes were asked for and 36
  // came, bytes 36 to 95 are zeroed, so the caller does not read stale data as part of the reply.
  if (zeroShortInquiry && cdb[0] == kInquiry && data && request.spt.DataTransferLength < length)
    std::memset(data + request.spt.DataTransferLength, 0, length - request.spt.DataTransferLength);
  // TEST UNIT READY hands its sense back through the data buffer, when the caller gave one.
  // The caller gives at least 18 bytes for it, though the command has no data phase.
  if (cdb[0] == 0 && cdb[1] == 0 && data) std::memcpy(data, request.sense, kSenseBytes);
  // Tested after the buffer steps above, so they run for a failed call too; transferred_ is not
  // updated in that case.
  if (!ok) return static_cast<int>(error);
  // Capped at the requested length, so the count cannot exceed the caller's buffer.
  transferred_ = request.spt.DataTransferLength < length ? request.spt.DataTransferLength : length;
  // A completed call gives 0 or a negative SCSI status, so CHECK CONDITION (0x02) comes back as
  // -2, apart from the positive system errors.
  return 0 - static_cast<int>(request.spt.ScsiStatus);
}

int CSCSITransport::PassThroughByName(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length,
                                      uint32_t timeoutSeconds, uint16_t cdbLength) {
  // A buffer with length 0 is allowed, since TEST UNIT READY gets its sense that way.
  if (!cdb || (length && !data)) return kBadArguments;
  HANDLE h = Open(letter_);
  if (h == INVALID_HANDLE_VALUE) return kOpenFailed;
  PassThroughDirectRequest request;
  if (BuildPassThroughDirect(request, cdb, cdbLength, data, length, timeoutSeconds) != 0) {
    Close(h);
    return kCdbTooLong;
  }
  if (!mapDirection(direction, request.spt.DataIn)) {
    Close(h);
    return kBadDirection;
  }
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request, sizeof request,
                                  &returned, nullptr);
  // Read before Close, because CloseHandle may overwrite the thread's last error.
  const DWORD error = ok ? 0 : GetLastError();
  Close(h);
  return finish(request, cdb, data, length, ok, error, true);
}

// Works like PassThroughByName but leaves the handle open, as it belongs to the caller, and does
// not zero the rest of a short INQUIRY.
int CSCSITransport::PassThroughByHandle(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length,
                                        uint32_t timeoutSeconds, uint16_t cdbLength) {
  if (!cdb || (length && !data)) return kBadArguments;
  if (handle_ == INVALID_HANDLE_VALUE || !handle_) return kOpenFailed;
  PassThroughDirectRequest request;
  if (BuildPassThroughDirect(request, cdb, cdbLength, data, length, timeoutSeconds) != 0) return kCdbTooLong;
  if (!mapDirection(direction, request.spt.DataIn)) return kBadDirection;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request,
                                  sizeof request, &returned, nullptr);
  const DWORD error = ok ? 0 : GetLastError();
  return finish(request, cdb, data, length, ok, error, false);
}

// kind_ decides how the argument is read: 2 under kind 5 names PhysicalDrive2, while 'E' under
// another kind names the volume E:. The caller must pass the result to Close.
HANDLE CSCSITransport::Open(uint8_t letterOrNumber) const {
  char name[32];
  if (kind_ == 5)
    std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%d", letterOrNumber);
  else
    std::snprintf(name, sizeof name, "\\\\.\\%1c:", letterOrNumber);
  for (const auto& attempt : kOpenAttempts) {
    HANDLE h = CreateFileA(name, attempt.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           attempt.flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
  }
  return INVALID_HANDLE_VALUE;
}

void CSCSITransport::Close(HANDLE handle) const {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// The lock belongs to this handle, so the same handle has to stay open through the work it
// protects and be used for the unlock.
BOOL CSCSITransport::LockVolume(HANDLE handle) const {
  DWORD returned = 0;
  return DeviceIoControl(handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

BOOL CSCSITransport::UnlockVolume(HANDLE handle) const {
  DWORD returned = 0;
  return DeviceIoControl(handle, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

BOOL CSCSITransport::DismountVolume(HANDLE handle) const {
  DWORD returned = 0;
  return DeviceIoControl(handle, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

int GetDevicePathOfLetter(CSCSITransport&, uint8_t letter, char* out) {
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\%1c:", letter);
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  STORAGE_DEVICE_NUMBER number = {};
  DWORD returned = 0;
  // The short circuit keeps the query from running on a failed open; both cases then end in 1.
  const BOOL ok = h != INVALID_HANDLE_VALUE && DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                                               sizeof number, &returned, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) return 1;
  // The longest name fits in the 32 bytes: 17 characters, up to 10 digits and the terminator make
  // 28. For other device types `out` is left untouched.
  if (number.DeviceType == FILE_DEVICE_CD_ROM)
    std::snprintf(out, 32, "\\\\.\\CDROM%lu", static_cast<unsigned long>(number.DeviceNumber));
  else if (number.DeviceType == FILE_DEVICE_DISK)
    std::snprintf(out, 32, "\\\\.\\PhysicalDrive%lu", static_cast<unsigned long>(number.DeviceNumber));
  else
    return static_cast<int>(number.DeviceType);
  return 0;
}

void* ReturnSelf(void* object) {
  return object;
}

void DoNothing(void*) {}
