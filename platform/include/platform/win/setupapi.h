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

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA data, LPSTR id, DWORD size, LPDWORD required);
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA data, LPWSTR id, DWORD size, LPDWORD required);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
