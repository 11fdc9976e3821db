// COM as the program uses it: per-thread apartments, class creation, IUnknown, BSTR and
// VARIANT. Interfaces are plain C++ abstract classes with the Windows method names.
#pragma once

#include <cstdint>

#include "platform/win/basetypes.h"

// The failure codes have their top bit set, so the cast to the signed 32-bit HRESULT makes them
// negative, which is what a "less than zero means failure" test relies on. Where long is 64 bits
// wide the bare literal would be the positive number 2147500033 and would not compare equal to a
// returned HRESULT.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
// Codes that begin 0x8007 wrap a Win32 error in their low 16 bits: 5 here, 0x0E (14) for
// E_OUTOFMEMORY and 0x57 (87) for E_INVALIDARG.
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
// CoInitializeEx answers this when the thread already has an apartment of the other kind. It is a
// failure, so that call must not be paired with a CoUninitialize.
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define RPC_E_TOO_LATE ((HRESULT)0x80010119L)

// COINIT_MULTITHREADED is zero, so it cannot be found with a bit test: a thread asks for it by
// leaving COINIT_APARTMENTTHREADED out.
enum COINIT : DWORD {
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_MULTITHREADED = 0x0,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
// 0x17 is 0x1 | 0x2 | 0x4 | 0x10; the last bit stands for remote servers and has no name of its
// own here.
#define CLSCTX_ALL 0x17

#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFL
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6
#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define EOAC_NONE 0
#define EOAC_STATIC_CLOAKING 0x20

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Being protected, the destructor stops code from deleting an object through an interface
  // pointer; a holder gives up its reference with Release instead.
  virtual ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

extern const IID IID_IUnknown;
extern const GUID GUID_NULL;

// Each successful call, including one that returns S_FALSE because the thread was already
// initialized, needs its own CoUninitialize on the same thread.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* ppv);
HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authSvcCount, void* authSvc, void* reserved1,
                             DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities, void* reserved3);
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, wchar_t* serverPrincName, DWORD authnLevel,
                          DWORD impLevel, void* authInfo, DWORD capabilities);

using OLECHAR = wchar_t;
using LPOLESTR = OLECHAR*;

// ---- GUID text -------------------------------------------------------------------------------

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case into `chars` characters (39 with the zero);
// the characters written with the zero, or 0 when they do not fit.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int chars);

// ---- BSTR and VARIANT --------------------------------------------------------------------------

using BSTR = OLECHAR*;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
// True is -1, with all 16 bits set, so comparing a VARIANT_BOOL with 1 fails; compare with
// VARIANT_FALSE instead.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  // A flag joined to an element type rather than a type by itself: VT_ARRAY | VT_UI1 is 0x2011,
  // which matches none of the plain values in a switch.
  VT_ARRAY = 0x2000,
};

// vt says which union member is valid; reading another one reinterprets the same 8 bytes.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    char cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    void* byref;
  };
  // Windows' VARIANT is 24 bytes on 64-bit; the second pointer-sized field holds record data.
  void* reserved4;
};
static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes on 64-bit Windows");
using VARIANTARG = VARIANT;

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
// Takes the length stored in front of the text, so it needs a real BSTR and counts embedded zeros.
UINT SysStringLen(BSTR text);
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
