// The device installation service as the program uses it: the present devices of a setup
// class, their instance ids and their device properties.
#pragma once

#include "platform/win/basetypes.h"

using HDEVINFO = void*;
using HWND = void*;
using DEVPROPTYPE = ULONG;
using DEVPROPID = ULONG;

struct DEVPROPKEY {
  GUID fmtid;
  DEVPROPID pid;
};
static_assert(sizeof(DEVPROPKEY) == 20, "DEVPROPKEY");

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA is 32 bytes on 64-bit Windows");

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010
#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define DEVPROP_TYPE_BYTE 0x00000003
#define DEVPROP_TYPE_UINT32 0x00000007
#define ERROR_NO_MORE_ITEMS_SETUPAPI 259L
#define ERROR_INVALID_DATA_SETUPAPI 13L

// {4D36E97B-E325-11CE-BFC1-08002BE10318}: storage (SCSI) adapters, NVMe controllers among them.
extern const GUID GUID_DEVCLASS_SCSIADAPTER;
extern const DEVPROPKEY DEVPKEY_PciDevice_CurrentLinkSpeed;
extern const DEVPROPKEY DEVPKEY_PciDevice_CurrentLinkWidth;
extern const DEVPROPKEY DEVPKEY_PciDevice_MaxLinkSpeed;
extern const DEVPROPKEY DEVPKEY_PciDevice_MaxLinkWidth;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA is 32 bytes on 64-bit Windows");

// cbSize is sizeof the structure (8 on 64-bit Windows); the path follows cbSize.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "SP_DEVICE_INTERFACE_DETAIL_DATA_A is 8 bytes");

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA data, LPSTR id, DWORD size, LPDWORD required);
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA data, LPWSTR id, DWORD size, LPDWORD required);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// With DIGCF_DEVICEINTERFACE a set lists the device interfaces of the class GUID: the present
// USB host controllers, HID interfaces, disks and CD-ROMs of the machine (sim/UsbTree.h), one
// device per interface in the same order.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* interfaceClass, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA devInfo);

// The configuration manager: device nodes by their DEVINST, their parents and instance ids.
using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using CONFIGRET = DWORD;
#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_BUFFER_SMALL 0x0000001A
#define MAX_DEVICE_ID_LEN 200
CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags);
CONFIGRET CM_Get_Device_IDA(DEVINST devInst, PCHAR buffer, ULONG length, ULONG flags);
