// The maker's drives found on the USB tree itself, for a process that may not use SCSI
// pass-through: every host controller and hub is walked, the drives are picked by the kind
// string of their string descriptor 4, each drive still running as a plain storage device is
// switched into HID mode, and each drive's HID interface path is found by its ids and serial.
// getSN_LUN_from_PartitionPath then maps a drive to the letters of its volumes by LUN.
#pragma once

#include <cstdint>

#include "device/Timer.h"
#include "platform/win32.h"

#pragma pack(push, 1)

struct UsbIdPair {
  uint16_t pid;
  uint16_t vid;
};

// One enumeration's result.
struct HidDeviceTable {
  static constexpr uint32_t kMax = 32;
  uint8_t count;
  UsbIdPair hidIds[kMax];      // the ids under which each drive answers in HID mode
  UsbIdPair storageIds[kMax];  // the same drive's ids as a storage device
  char paths[kMax][1024];      // HID interface paths
  char serials[kMax][128];     // USB serial strings (string descriptor 3) as single bytes
  uint8_t smallPacket[kMax];   // 1: the second open pipe's packets are 64 bytes
  uint8_t reportModes[kMax];   // 1 "TORM", 2 "OVMP"
};

// Query and answer of getSN_LUN_from_PartitionPath.
struct HidDriveLetters {
  uint16_t vid;
  uint16_t pid;
  char serial[128];
  uint8_t letters[8];  // by LUN
  uint8_t luns[8];     // by LUN
  uint8_t count;       // volumes found
};

// One storage interface of the volume mapping's working table.
struct StorageInterfaceEntry {
  char root[512];  // "?" until a drive letter is found, then its root ("F:\")
  uint32_t vid;
  uint32_t pid;
  char serial[128];
  uint8_t lun;
  char path[512];
  uint32_t deviceType;
  uint32_t deviceNumber;
  uint32_t partitionNumber;
};

#pragma pack(pop)

// Descriptor copies the requests hand out (free with FreeDescriptorCopy):
// GetStringDescriptor: byte 0 the index, 1-2 the language, 4-15 the request's 12-byte header,
// the descriptor from kStringCopyDescriptor; the others: the header, the descriptor from 12.
constexpr uint32_t kStringCopyDescriptor = 16;
constexpr uint32_t kRequestHeader = 12;
void FreeDescriptorCopy(uint8_t* copy);

class HidDevice {
 public:
  static constexpr uint32_t kMax = HidDeviceTable::kMax;

  HidDevice();
  ~HidDevice();
  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;

  void Clear();
  // 0; 2 the survey pass failed; 3 the survey found nothing, or the switching pass failed or
  // found nothing.
  int EnumerateBoth(HidDeviceTable* out);
  // The switching pass alone: the device count (0 also when the pass failed); 1 for a null table.
  int Enumerate(HidDeviceTable* out);
  // Pass 0 surveys, pass 1 switches and looks up the HID paths: 0; 1 a host controller's names
  // could not be read; 2 a HID path was not found; 3 a found path was empty.
  int EnumeratePass(uint8_t pass);
  // 0, or the code of the last controller that failed (241 driver key, 242 root hub name).
  int EnumerateUsbHostControllers(uint8_t pass);
  void WalkRootHub(const char* name, uint32_t depth, uint8_t pass);
  void WalkHub(const char* name, uint32_t depth, uint8_t pass);
  void EnumerateHubPorts(HANDLE hub, uint32_t ports, uint32_t depth, uint8_t pass);
  void RemoveDuplicateDevices();

  // 1 when all six requests were answered with well-formed string descriptors.
  int SendHidModeSwitch(HANDLE hub, uint32_t port, uint16_t language);
  uint8_t* GetStringDescriptor(HANDLE hub, uint32_t port, uint8_t index, uint16_t language, uint8_t shortForm);
  uint8_t* QueryKindString(HANDLE hub, uint32_t port, uint16_t language);
  uint8_t* GetConfigDescriptor(HANDLE hub, uint32_t port, uint8_t index, uint16_t language);
  uint8_t* QueryDeviceDescriptor(HANDLE hub, uint32_t port);
  // 1 when the device, a configuration or an interface names a string.
  int HasAnyStringDescriptor(const uint8_t* deviceDescriptor, const uint8_t* configDescriptor);

  // 0; 1 a size below 1; 240 the length request failed, 241 no memory, 242 the name request
  // failed, 244 the conversion failed.
  int QueryRootHubName(HANDLE controller, char* out, int32_t size);
  // 0; 1 a size below 1; 240 the length request failed, 241 a length below 7, 242 no memory,
  // 243 the name request failed, 244 the conversion failed.
  int QueryHostControllerKey(HANDLE controller, char* out, int32_t size);
  // The hub's name on the port (free with GlobalFree), or null.
  char* QueryExternalHubName(HANDLE hub, uint32_t port);

  // 0 found; 1 a null argument; 2 the HID interface list could not be built; 3 not found after 20
  // attempts, 1000 ms apart.
  int FindHidPath(uint16_t pid, uint16_t vid, const char* serial, char* outPath);
  // 0 admitted; 2 both ids 0; 15 not in the filter.
  int IsUsbIdAllowed(uint16_t vid, uint16_t pid) const;
  // 0 when equal over the shorter length, letter case ignored; 1 otherwise, and always 1 when
  // either text is empty.
  static int strcmp_NoCast(const char* a, const char* b);

  uint8_t count = 0;
  UsbIdPair hidIds[kMax] = {};
  UsbIdPair storageIds[kMax] = {};
  char paths[kMax][1024] = {};
  char serials[kMax][128] = {};
  uint8_t reportModes[kMax] = {};
  uint8_t smallPacket[kMax] = {};
  UDV_CTimer timer;

 private:
  void copyTo(HidDeviceTable* out) const;
};

// The process-wide VID/PID filter: 0, or 1 when the count exceeds 256 (nothing changed).
int SetUsbIdFilter(const uint32_t* vids, const uint32_t* pids, uint32_t count);

// The UTF-16 text as ANSI text: allocated with GlobalAlloc, or null.
char* WideToAnsiAlloc(const WCHAR* wide);
// 0; 4 an empty text; 5 a buffer smaller than the text; 6 the conversion failed.
int WideToAnsiInto(const WCHAR* wide, char* out, int32_t size);

// The HID interface `index` of the set opened for reading and writing; `outPath` gets its path
// whenever its detail was read.
HANDLE OpenHidInterface(HDEVINFO set, DWORD index, char* outPath);

// Always 0: the letters and LUNs of the query's drive (by VID, PID and serial) and their count.
int getSN_LUN_from_PartitionPath(HidDriveLetters* query);
// The usable interfaces of a class, at most `max`: the number filled.
uint32_t EnumerateStorageInterfaces(StorageInterfaceEntry* table, uint32_t max, const GUID& interfaceClass);
// 1 the path copied; 0 not usable; -1 no more interfaces.
int GetInterfacePath(HDEVINFO set, const GUID& interfaceClass, DWORD index, char* out, uint32_t maxLength);
// 1 the entry's ids and device number were read; 0 otherwise.
int ParseVidPid(StorageInterfaceEntry* entry, SP_DEVINFO_DATA* device);
// 0; 1 a missing argument; 2 not four '#' fields, a serial of 128 bytes or more or a LUN text of
// 8 or more; 4 no '&' in the instance field or a LUN that is not a number.
int ParseSerialAndLun(const char* path, uint32_t length, char* serial, uint8_t* lun);
