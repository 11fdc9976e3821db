// HID mode: one USB enumeration turned into device records, drive letters and the session's HID
// target; and the device-change listener the re-enumerating flows start and join.
#pragma once

#include <cstdint>

#include "device/DeviceList.h"
#include "device/DeviceSession.h"
#include "features/ScsiFunction.h"
#include "platform/win32.h"

class CSCSIFunction_HID {
 public:
  // Lists every HID-reachable drive into records[0..n-1] (32 slots) in table order and leaves the
  // session on the last one: the number listed, 0 on any failure.
  static int ListDevices(CDeviceSession& session, DeviceRecord* const* records, const uint32_t* vids,
                         const uint32_t* pids, int32_t filterCount);
  // 1 when exactly one drive was found and its letters fit the buffer (letters and count
  // written); 0 otherwise, with nothing written.
  static int ReadFirstDevice(CDeviceSession& session, uint8_t* letters, int32_t capacity, uint32_t* outCount,
                             const uint32_t* vids, const uint32_t* pids, int32_t filterCount);
  // 1 when the session is in HID mode and every drive found has a letter and answers its INFO
  // page (the records rewritten, the count written); else 0.
  static uint8_t isFinished_HIDmode(CDeviceSession& session, DeviceRecord* const* records, uint32_t* outCount);
  // The same test for the first drive, changing no record.
  static uint8_t isFinished_Device(CDeviceSession& session);
};

// The position of `letter` among the only drive's letters: 0 found; 1 more than 26 letters; 3 not
// found, no drive or more than one.
int FindHidDeviceForLetter(CDeviceSession& session, char letter, uint32_t* outIndex);

class DeviceListener {
 public:
  using Callback = uint32_t (*)(uint32_t value, void* context, void* slot);

  // Both always 0.
  static int Start(CSCSIFunction& unused, uint8_t letter);
  static int Join(CSCSIFunction& unused);
  static DWORD WINAPI ThreadMain(LPVOID serial);
  static int AddListener(Callback callback, void* context);
  static int RemoveListener(Callback callback);
  static int PumpMessages(void* unused);
  static uint32_t OnListenerEvent(uint32_t value, void* context, void* slot);
  static void Notify(uint32_t value);
  // A window procedure for WM_DEVICECHANGE that nothing installs: 1 for that message, else 0.
  static LRESULT OnDeviceChange(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // The process-wide state, for tests.
  static int32_t State();
  static Callback Slot();
  static const char* Serial();
};
