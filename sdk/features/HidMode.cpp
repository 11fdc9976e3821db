/*
 * Turns a USB enumeration into device records, drive letters and the session's HID target, and
 * keeps one process-wide listener for drives that leave and return. The drive functions share a
 * path: enumerate into a table, build a query from a row, resolve its letters, then copy them out
 * or test them. The session is shared state, and aiming it at a row replaces the previous target
 * for later commands. For the listener, Start stores a serial and launches a thread that Join
 * later waits for. OnDeviceChange compares an arriving volume's serial with the stored one and
 * reports through Notify to the one registered callback.
 */
#include "features/HidMode.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "device/InfoPages.h"
#include "device/PassThroughCheck.h"
#include "device/UsbTopology.h"

namespace {

// Serves both as the copy length into a record and as the length given to SetHidPath, so a table
// path row and a record's path field must each hold this many bytes.
constexpr uint32_t kRecordPathBytes = 1024;

// The enumeration's table is large; one per call on the heap.
std::unique_ptr<HidDeviceTable> newTable() {
  auto t = std::make_unique<HidDeviceTable>();
  std::memset(t.get(), 0, sizeof *t);
  return t;
}

// With the fallback on, vid and pid are replaced separately and only where the HID value is 0: a
// HID vid of 0 with a pid of 0x1234 takes the storage vid and keeps 0x1234. A serial longer than
// the field is cut and still terminated.
HidDriveLetters queryFor(const HidDeviceTable& t, uint32_t i, bool storageFallback) {
  HidDriveLetters q{};
  q.vid = t.hidIds[i].vid;
  q.pid = t.hidIds[i].pid;
  if (storageFallback) {
    if (!q.vid) q.vid = t.storageIds[i].vid;
    if (!q.pid) q.pid = t.storageIds[i].pid;
  }
  std::snprintf(q.serial, sizeof q.serial, "%s", t.serials[i]);
  return q;
}

// Nothing restores the earlier target afterwards, so a caller's session stays on the last row it
// was aimed at.
void aimAt(CDeviceSession& session, const char* path, uint8_t mode) {
  session.commander.SetHidPath(path, kRecordPathBytes);
  session.SetHidMode(mode);
  session.SetTargetKind(kTargetHidPath);
}

void fillRecord(DeviceRecord& r, const HidDeviceTable& t, uint32_t i) {
  std::memcpy(r.serial, t.serials[i], sizeof r.serial);
  std::memcpy(r.hidPath, t.paths[i], kRecordPathBytes);
  r.hidReportMode = t.reportModes[i];
}

// Copies only the counted letters: older bytes of lunLetters beyond the count stay, so readers
// must go by lunCount. The count must fit both arrays.
void copyLetters(DeviceRecord& r, const HidDriveLetters& q) {
  std::memcpy(r.lunLetters, q.letters, q.count);
  r.lunCount = q.count;
}

// Looks at the first four positions whatever the count says; unfilled positions are 0 from the
// query's initialisation and do not pass as letters.
bool anyLetter(const HidDriveLetters& q) {
  for (int i = 0; i < 4; ++i)
    if (std::isalpha(q.letters[i])) return true;
  return false;
}

// The cast turns a negative count into a very large one, -1 into 4294967295. Callers here ignore
// the result and enumerate anyway.
int installFilter(const uint32_t* vids, const uint32_t* pids, int32_t count) {
  // A count the filter cannot take leaves the previous one in place.
  return SetUsbIdFilter(vids, pids, static_cast<uint32_t>(count));
}

}  // namespace

int CSCSIFunction_HID::ListDevices(CDeviceSession& session, DeviceRecord* const* records, const uint32_t* vids,
                                   const uint32_t* pids, int32_t filterCount) {
  if (!records) return 0;
  HidDevice device;
  auto table = newTable();
  installFilter(vids, pids, filterCount);
  if (device.EnumerateBoth(table.get()) != 0 || table->count == 0) return 0;
  for (uint32_t i = 0; i < table->count; ++i) {
    HidDriveLetters q = queryFor(*table, i, false);
    DeviceRecord* r = records[i];
    // A null slot is skipped but still counted in the result, so the return value is the number of
    // table rows, not of records filled.
    if (!r) continue;
    fillRecord(*r, *table, i);
    aimAt(session, table->paths[i], r->hidReportMode);
    getSN_LUN_from_PartitionPath(&q);
    copyLetters(*r, q);
  }
  return table->count;
}

int CSCSIFunction_HID::ReadFirstDevice(CDeviceSession& session, uint8_t* letters, int32_t capacity, uint32_t* outCount,
                                       const uint32_t* vids, const uint32_t* pids, int32_t filterCount) {
  HidDevice device;
  auto table = newTable();
  installFilter(vids, pids, filterCount);
  if (device.EnumerateBoth(table.get()) != 0) return 0;
  // Runs before the count test, so the session's mode changes even when the call then returns 0
  // for several drives; its path changes only when there is exactly one.
  session.SetHidMode(table->reportModes[0]);
  if (table->count != 1) return 0;
  HidDriveLetters q = queryFor(*table, 0, false);
  aimAt(session, table->paths[0], table->reportModes[0]);
  getSN_LUN_from_PartitionPath(&q);
  // A buffer too small for the letters gets nothing, and the answer says so: a caller would
  // otherwise take an old buffer for the drive's letters.
  if (!letters || !outCount || capacity < static_cast<int32_t>(q.count)) return 0;
  std::memcpy(letters, q.letters, q.count);
  *outCount = q.count;
  return 1;
}

// Installs no filter of its own, so one set earlier by ListDevices or ReadFirstDevice still
// applies. The match ignores case: with letters E and F, 'f' gives index 1.
int FindHidDeviceForLetter(CDeviceSession& session, char letter, uint32_t* outIndex) {
  HidDevice device;
  auto table = newTable();
  if (device.EnumerateBoth(table.get()) != 0 || table->count != 1) return 3;
  HidDriveLetters q = queryFor(*table, 0, false);
  aimAt(session, table->paths[0], table->reportModes[0]);
  getSN_LUN_from_PartitionPath(&q);
  if (q.count > 26) return 1;
  const int wanted = std::toupper(static_cast<unsigned char>(letter));
  // The second bound keeps the search inside the array even if the count is larger than it.
  for (uint32_t i = 0; i < q.count && i < sizeof q.letters; ++i) {
    if (std::toupper(q.letters[i]) != wanted) continue;
    if (outIndex) *outIndex = i;
    return 0;
  }
  return 3;
}

// Stops at the first drive that has no letter or does not answer. Records of earlier rows have
// been rewritten by then, and the failing row may have its serial and path already, while the
// count stays 0.
uint8_t CSCSIFunction_HID::isFinished_HIDmode(CDeviceSession& session, DeviceRecord* const* records,
                                              uint32_t* outCount) {
  uint8_t allowed = 1;
  DetectPassThroughMode(&session, &allowed);
  if (outCount) *outCount = 0;
  if (session.GetTargetKind() != kTargetHidPath) return 0;
  HidDevice device;
  auto table = newTable();
  const int rt = device.Enumerate(table.get());
  std::printf("CSCSIFunction_HID::isFinished_HIDmode: iRT = %d\n", rt);
  aimAt(session, table->paths[0], session.GetHidMode());
  if (table->count == 0) return 0;
  for (uint32_t i = 0; i < table->count; ++i) {
    HidDriveLetters q = queryFor(*table, i, true);
    DeviceRecord* r = records ? records[i] : nullptr;
    if (r) fillRecord(*r, *table, i);
    aimAt(session, table->paths[i], table->reportModes[i]);
    getSN_LUN_from_PartitionPath(&q);
    if (!anyLetter(q)) return 0;
    if (r) copyLetters(*r, q);
    // Only the success of the read matters; the page's contents are dropped.
    uint8_t page[page::kPageBytes] = {};
    const int result = session.commander.ReadInfoPage("INFO", page);
    std::printf("isFinished_HIDmode:iResult_TestCommand = %d\n", result);
    if (result != 0) return 0;
  }
  if (outCount) *outCount = table->count;
  return 1;
}

// Sets neither path nor mode itself: the letters come from the first table row, while the INFO
// read goes to the target the session already has.
uint8_t CSCSIFunction_HID::isFinished_Device(CDeviceSession& session) {
  uint8_t allowed = 1;
  DetectPassThroughMode(&session, &allowed);
  if (session.GetTargetKind() != kTargetHidPath) return 0;
  HidDevice device;
  auto table = newTable();
  device.Enumerate(table.get());
  if (table->count == 0) return 0;
  HidDriveLetters q = queryFor(*table, 0, true);
  getSN_LUN_from_PartitionPath(&q);
  if (!anyLetter(q)) return 0;
  uint8_t page[page::kPageBytes] = {};
  return session.commander.ReadInfoPage("INFO", page) == 0 ? 1 : 0;
}

// ---- The device listener -----------------------------------------------------------------------

namespace {

// The state is atomic because it is written and read without the mutex, from the listener thread
// as well as from the device-change handler.
struct ListenerState {
  std::mutex mutex;  // the slot and the context
  DeviceListener::Callback slot = nullptr;
  void* context = nullptr;
  char serial[128] = {};
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  std::atomic<int32_t> state{-1};
};

ListenerState& listener() {
  static ListenerState s;
  return s;
}

char gContext[] = "0";

// Uses a CSCSIFunction of its own so that the caller's session keeps its target. Callers pass a
// zeroed 128-byte buffer.
void readSerialOf(uint8_t letter, char* out) {
  CSCSIFunction local;
  local.session().ReadInfoOfLetter(letter, out);  // a failed read leaves the text empty
}

}  // namespace

// The serial is stored before the thread starts. There is room for one thread handle, so Join must
// run before another Start. If the thread cannot be created the handle is null and Join has
// nothing to wait for.
int DeviceListener::Start(CSCSIFunction&, uint8_t letter) {
  char serial[128] = {};
  readSerialOf(letter, serial);
  ListenerState& s = listener();
  std::memcpy(s.serial, serial, sizeof serial);
  s.thread = CreateThread(nullptr, 0, &DeviceListener::ThreadMain, s.serial, 0, &s.threadId);
  return 0;
}

int DeviceListener::Join(CSCSIFunction&) {
  ListenerState& s = listener();
  if (s.thread) {
    // Waits 30 seconds at most. Closing the handle does not end a thread that is still running.
    WaitForSingleObject(s.thread, 30000);
    CloseHandle(s.thread);
    s.thread = nullptr;
  }
  return 0;
}

DWORD WINAPI DeviceListener::ThreadMain(LPVOID) {
  AddListener(&DeviceListener::OnListenerEvent, gContext);
  PumpMessages(nullptr);
  RemoveListener(&DeviceListener::OnListenerEvent);
  listener().state = -1;
  return 0;
}

// The first callback wins: while the slot is taken, a later one is dropped and the result is still
// 0.
int DeviceListener::AddListener(Callback callback, void* context) {
  ListenerState& s = listener();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.slot) {
      s.slot = callback;
      s.context = context;
    }
  }
  std::printf("Add Listener\n");
  return 0;
}

int DeviceListener::RemoveListener(Callback callback) {
  ListenerState& s = listener();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the registered callback can clear the slot; a different one leaves it as it is.
    if (s.slot == callback) {
      s.slot = nullptr;
      s.context = nullptr;
    }
  }
  std::printf("Remove Listener\n");
  return 0;
}

int DeviceListener::PumpMessages(void*) {
  return 0;
}

uint32_t DeviceListener::OnListenerEvent(uint32_t value, void*, void*) {
  listener().state = static_cast<int32_t>(value);
  return value;
}

void DeviceListener::Notify(uint32_t value) {
  ListenerState& s = listener();
  Callback callback = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    callback = s.slot;
    context = s.context;
  }
  // Called after the lock is released, so the callback may itself add or remove a listener without
  // deadlocking on the non-recursive mutex.
  if (callback) callback(value, context, &s.slot);
}

LRESULT DeviceListener::OnDeviceChange(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_DEVICECHANGE) return 0;
  // Some device-change events carry no structure in lParam, hence the null test before the type is
  // read.
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
  const bool volume = header && header->dbch_devicetype == DBT_DEVTYP_VOLUME;
  ListenerState& s = listener();
  if (wParam == DBT_DEVICEARRIVAL && volume) {
    const DWORD mask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam)->dbcv_unitmask;
    int bit = -1;
    // Keeps the highest set bit: a mask of 0x18 has bits 3 and 4 set, giving 4 and so the letter
    // E.
    for (int i = 0; i < 26; ++i)
      if (mask & (1u << i)) bit = i;
    char serial[128] = {};
    if (bit >= 0) readSerialOf(static_cast<uint8_t>('A' + bit), serial);
    // Comparing all 128 bytes works because both buffers are zeroed before the serial is written.
    if (bit >= 0 && std::memcmp(serial, s.serial, sizeof serial) == 0) {
      s.state = 1;
      std::printf("The device replug and the SN is the same.\n");
    } else {
      s.state = 0;
    }
    Notify(0);
  } else if (wParam == DBT_DEVICEREMOVECOMPLETE && volume) {
    std::printf("The device remove. DeviceListener Added. \n");
    Notify(1);
    // Set after Notify, because OnListenerEvent, when registered, has just stored the 1 it was
    // passed; the state ends at 0.
    s.state = 0;
  }
  return 1;
}

int32_t DeviceListener::State() {
  return listener().state;
}

DeviceListener::Callback DeviceListener::Slot() {
  std::lock_guard<std::mutex> lock(listener().mutex);
  return listener().slot;
}

// Points into the shared state, so the next Start changes the text under a pointer kept from here.
const char* DeviceListener::Serial() {
  return listener().serial;
}
