// One SCSI command to one drive: the pass-through road (the drive opened by name for the one
// command, or the caller's open handle) and the volume operations of the formatting flows.
#pragma once

#include <cstdint>

#include "device/Timer.h"
#include "platform/win32.h"

#pragma pack(push, 1)
// The request handed to IOCTL_SCSI_PASS_THROUGH_DIRECT: the structure, a filler and the sense area.
struct PassThroughDirectRequest {
  SCSI_PASS_THROUGH_DIRECT spt;
  uint8_t filler[4];
  uint8_t sense[32];
  uint8_t rest[4];
};
#pragma pack(pop)
static_assert(sizeof(PassThroughDirectRequest) == 96, "the request block is 96 bytes");
static_assert(offsetof(PassThroughDirectRequest, sense) == 60, "the sense area starts at byte 60");

class CSCSITransport {
 public:
  // Send's failures on the pass-through road.
  static constexpr int kBadArguments = 1;  // no command block, data length without buffer, disk-number target
  static constexpr int kOpenFailed = 2;
  static constexpr int kCdbTooLong = 3;
  static constexpr int kBadDirection = 4;
  // A data-in command answered with fewer bytes than its caller needs (the commander judges).
  static constexpr int kDataInShort = 5;
  static constexpr int kNoTarget = 255;
  static constexpr uint32_t kHidTimeoutMs = 5000;
  // Send's failures on the HID road (besides 1, 2 and the system's error codes).
  static constexpr uint32_t kHidNoMutex = 0x7FFFFFF9;
  static constexpr uint32_t kHidStatusMissing = 0x7FFFFFFA;
  static constexpr uint32_t kHidDataOutShort = 0x7FFFFFFB;
  static constexpr uint32_t kHidDataInShort = 0x7FFFFFFC;
  static constexpr uint32_t kHidCommandShort = 0x7FFFFFFD;
  static constexpr uint32_t kHidCapabilities = 0x7FFFFFFE;
  static constexpr uint32_t kHidDeviceFailed = 0xFFFFFFFF;
  // The integer raised to Send's caller when the status report does not come.
  static constexpr int kHidStatusTimeout = 258;
  // Report lengths the exchange can carry (bytes, with the ID byte): an output report that holds
  // the whole command report (its last CDB byte at 28), an input report that holds the status
  // byte (at 7), and no more than its buffers hold.
  static constexpr uint32_t kMinOutputReportLength = 29;
  static constexpr uint32_t kMinInputReportLength = 8;
  static constexpr uint32_t kMaxReportLength = 1025;

  CSCSITransport();
  ~CSCSITransport();
  CSCSITransport(const CSCSITransport&) = delete;
  CSCSITransport& operator=(const CSCSITransport&) = delete;

  CSCSITransport& Reset();
  void Release();

  int SetTarget(uint8_t letter, HANDLE handle, uint32_t byNumber);
  int SetHidTarget(const char* path, int32_t length, uint8_t mode);
  int SetDiskNumberTarget(uint32_t diskNumber);
  int SetKind(uint8_t kind);
  uint8_t GetKind() const { return kind_; }
  void SetPath(const char* path, int32_t length);
  void SetReportMode(uint8_t mode) { reportMode_ = mode; }
  uint8_t GetReportMode() const { return reportMode_; }

  // Direction 1 data in, 0 data out, 2 no data. 0 on success; see the constants above, the
  // system's error code, or 0 minus the SCSI status.
  int Send(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeoutSeconds,
           uint16_t cdbLength);
  int SendPassThrough(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeoutSeconds,
                      uint16_t cdbLength);
  int PassThroughByName(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length, uint32_t timeoutSeconds,
                        uint16_t cdbLength);
  int PassThroughByHandle(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length,
                          uint32_t timeoutSeconds, uint16_t cdbLength);
  // 0, or 3 for a missing or too long command block.
  static int BuildPassThroughDirect(PassThroughDirectRequest& request, const uint8_t* cdb, uint16_t cdbLength,
                                    uint8_t* data, uint32_t length, uint32_t timeoutSeconds);

  // One command through the HID interface of the path target: the command report, the data
  // reports and the status report, under the device's named mutex. Raises kHidStatusTimeout.
  int ExchangeHidCommand(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length);
  // Large data blocks of the vendor commands 0xFF and 0xF3 through the HID interface, with
  // synchronous reads and writes (0x7FFFFFFF for any other opcode, 1 for a target that is no
  // HID path). A failed transfer starts the block again from the open, at most kBlockRestarts
  // times.
  static constexpr uint32_t kBadBlockOpcode = 0x7FFFFFFF;
  static constexpr int kBlockRestarts = 3;
  int HidWriteBlock(const uint8_t* cdb, const uint8_t* data, uint32_t length);
  int HidReadBlock(const uint8_t* cdb, uint8_t* data, uint32_t length);

  // Before a HID failure is returned: asks the device for string 6 and pauses 100 ms.
  void SendHidFailureNotice(HANDLE device);

  // The bytes the last successful command moved: what the device reported on the pass-through
  // road, the whole length on the HID road (whose reports are each checked whole).
  uint32_t Transferred() const { return transferred_; }

  HANDLE Open(uint8_t letterOrNumber) const;
  void Close(HANDLE handle) const;
  BOOL LockVolume(HANDLE handle) const;
  BOOL UnlockVolume(HANDLE handle) const;
  BOOL DismountVolume(HANDLE handle) const;

 private:
  int blockTransfer(const uint8_t* cdb, bool write, uint8_t* data, uint32_t length);
  int finish(PassThroughDirectRequest& request, const uint8_t* cdb, uint8_t* data, uint32_t length, BOOL ok,
             DWORD error, bool zeroShortInquiry);

  uint8_t kind_ = 0;
  uint8_t letter_ = 0;
  HANDLE handle_ = nullptr;
  HANDLE mutex_ = nullptr;
  char devicePath_[2048] = {};
  uint32_t diskNumber_ = 0xFFFFFFFF;
  uint8_t reportMode_ = 0;
  UDV_CTimer* timer_ = nullptr;
  uint32_t hidTimeoutMs_ = kHidTimeoutMs;
  uint32_t transferred_ = 0;
};

// The Windows device name of the disk or CD-ROM that holds a letter's volume ("\\.\CDROM0",
// "\\.\PhysicalDrive2") into `out` (at least 32 characters): 0; 1 when the volume did not answer;
// or the volume's device type when it is neither.
int GetDevicePathOfLetter(CSCSITransport& transport, uint8_t letter, char* out);

// Trivial construction and destruction of objects that need no set-up.
void* ReturnSelf(void* object);
void DoNothing(void* object);
