// One drive as an export sees it while it runs: the command target, the device's record copied
// from the current list, its identity strings and a delay timer of its own; with the operations
// around it (readiness waits, volume lock, capacity, the LUN and serial of a page) and the
// argument probes of the exports.
#pragma once

#include <cstdint>

#include "device/DeviceList.h"
#include "device/Timer.h"
#include "platform/win32.h"
#include "transport/ScsiCommander.h"

// Target kinds of a commander.
constexpr uint8_t kTargetUnset = 0;
constexpr uint8_t kTargetLetter = 1;
constexpr uint8_t kTargetHandle = 2;
constexpr uint8_t kTargetHidPath = 3;
constexpr uint8_t kTargetDiskNumber = 4;
constexpr uint8_t kTargetPhysicalDrive = 5;

// The controller maker's own USB vendor id: identity changes treat drives that carry it specially.
constexpr uint16_t kMakerVendorId = 0x3A91;

// The identity strings of a device, each zero-terminated.
class CDevString {
 public:
  CDevString() { Clear(); }
  virtual ~CDevString() = default;
  CDevString(const CDevString&) = default;
  CDevString& operator=(const CDevString&) = default;
  void Clear();

  char vendor[9];
  char product[17];
  char revision[5];
  char manufacturer[25];
  char productName[25];
  char serial[129];
  char firmware[11];
  char vid[5];
  char pid[5];
  uint32_t controllerCode;
};

class CDeviceSession {
 public:
  // Volume results.
  static constexpr int kVolumeOpenFailed = 240;  // raised
  static constexpr int kLockFailed = 241;
  static constexpr int kDismountFailed = 242;
  static constexpr int kUnlockFailed = 243;

  CDeviceSession();
  CDeviceSession(uint8_t letterOrNumber, HANDLE handle, uint8_t indexMode);
  CDeviceSession(const char* path, int32_t length);
  explicit CDeviceSession(uint32_t diskNumber);
  ~CDeviceSession();
  CDeviceSession(const CDeviceSession&) = delete;
  CDeviceSession& operator=(const CDeviceSession&) = delete;

  int SetTargetKind(uint8_t kind) { return commander.SetTargetKind(kind); }
  uint8_t GetTargetKind() const { return commander.GetTargetKind(); }
  int SetTarget(uint8_t letterOrNumber, HANDLE handle, uint8_t indexMode) {
    return commander.SetTarget(letterOrNumber, handle, indexMode);
  }
  int SetPathTarget(const char* path, int32_t length);
  int SetHidTarget(const char* path, int32_t length, uint8_t mode) {
    return commander.SetHidTarget(path, length, mode);
  }
  void SetHidMode(uint8_t mode) { commander.SetHidMode(mode); }
  uint8_t GetHidMode() const { return commander.GetHidMode(); }
  int SetDiskNumberTarget(uint32_t diskNumber) { return commander.SetDiskNumberTarget(diskNumber); }

  // Copies the record in, aims the commander at the device's LUN letter, clears the source.
  int AttachRecord(DeviceRecord& source);
  // The LUN (default-page byte 385) of the given default page, or of the one read now.
  int GetLunOfDrive(uint8_t* lun, const uint8_t* defaultPage);
  // The LUN of the volume at a letter, read through a commander aimed at it (or at the
  // session's HID path).
  int GetLunOfLetter(uint8_t letter, uint8_t* lun);
  // The serial of the INFO page read through the letter's volume: 0, or 3 when the read failed.
  int ReadInfoOfLetter(uint8_t letter, char* out);
  void LoadStringsFromInfo(const uint8_t* defaultPage);
  // 0 a partition table, 1 sector 0 unreadable, 2 no signature, 3 an empty first entry.
  int HasPartitionTable(uint8_t lun);
  // TEST UNIT READY until the drive is ready, at most retries + 1 times, `delayMs` on the
  // session's timer after each failure: 0 whether or not it became ready; 1 want-sense without a
  // buffer; 2 a HID target (nothing sent).
  int WaitReady(uint8_t wantSense, uint8_t* sense, uint32_t senseLength, uint32_t retries, uint32_t delayMs);
  // As WaitReady, stopping early when a reply's sense key (byte 2) equals `senseKey`.
  int WaitReadyEx(uint8_t wantSense, uint8_t* sense, uint32_t senseLength, uint32_t retries, uint32_t delayMs,
                  uint8_t senseKey);
  // Whether the last wait saw the drive ready (a HID target, where nothing is polled, counts as
  // ready).
  bool LastWaitSawReady() const { return lastWaitReady_; }
  // The sector count and size of the drive: 0; -1 a null out; 4 a size that is no multiple of
  // 512; or the command's failure.
  int ReadCapacities(uint64_t* count, uint16_t* size, uint8_t flag);

  CSCSICommander commander;
  CDevString strings;
  uint8_t passThroughAllowed = 0;  // 1: SCSI pass-through may be used
  uint8_t layoutVariant = 0;
  DeviceRecord record;
  UDV_CTimer timer;

 private:
  bool lastWaitReady_ = true;
  int waitLoop(uint8_t wantSense, uint8_t* sense, uint32_t senseLength, uint32_t retries, uint32_t delayMs,
               int senseKey);
};

// The serial text of a page (at least 51 bytes out); nothing is written when byte 16 is 0.
int ExtractSerial(const uint8_t* page, char* out);
// The strings of the W35 family's identity page, and of the W62 family's identity and system
// pages (form 1: the product name at 5162, else at 5358).
void LoadStringsFromInfoW35(CDeviceSession& session, const uint8_t* identity);
void LoadStringsFromInfoW62(CDeviceSession& session, const uint8_t* identity, const uint8_t* system, int form);

// Opens the letter's volume, locks and dismounts it: 0 with the handle held; 241 when six locks
// failed, 242 when four dismounts failed (the handle closed, `out` invalid). Raises 240 when the
// volume cannot be opened.
int LockAndDismountVolume(uint8_t letter, HANDLE* out);
// Unlocks (six tries, 1000 ms apart) and closes the handle, which becomes invalid: 0 or 243.
int UnlockVolume(HANDLE& handle);

// Argument probes: 1 null, 2 length 0, else 0 (IsValidHexText: 4 for a character that is no
// hexadecimal digit).
int IsBufferReadable(const void* pointer, uint32_t length);
int IsValidHexText(const char* text, uint32_t length);
