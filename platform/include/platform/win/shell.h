// The shell's items and property system as the program uses them: an item made from a parsing
// name, and one of its properties read by its canonical name.
#pragma once

#include "platform/win/basetypes.h"
#include "platform/win/com.h"

#define TYPE_E_ELEMENTNOTFOUND ((HRESULT)0x8002802BL)

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
static_assert(sizeof(PROPERTYKEY) == 20, "PROPERTYKEY is 20 bytes");

struct PROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    CHAR cVal;
    UCHAR bVal;
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    LONGLONG hVal;
    ULONGLONG uhVal;
    VARIANT_BOOL boolVal;
    LPWSTR pwszVal;
    struct {
      ULONG cElems;
      void* pElems;
    } ca;  // the counted arrays and blobs, which set the size of the union
  };
};
static_assert(sizeof(PROPVARIANT) == 24, "PROPVARIANT is 24 bytes on 64-bit Windows");
static_assert(offsetof(PROPVARIANT, lVal) == 8, "PROPVARIANT value");

inline void PropVariantInit(PROPVARIANT* pv) {
  if (pv) *pv = PROPVARIANT{};
}
HRESULT PropVariantClear(PROPVARIANT* pv);

struct IBindCtx;

struct IShellItem : IUnknown {};

struct IShellItem2 : IShellItem {
  virtual HRESULT GetProperty(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
};

extern const IID IID_IShellItem;
extern const IID IID_IShellItem2;

// Fails with CO_E_NOTINITIALIZED on a thread that has not initialised COM, as the shell does.
HRESULT SHCreateItemFromParsingName(LPCWSTR path, IBindCtx* bindContext, REFIID riid, void** ppv);
HRESULT PSGetPropertyKeyFromName(LPCWSTR name, PROPERTYKEY* key);

// ---- ShellExecute ------------------------------------------------------------------------------

using HWND = void*;  // the same alias SetupAPI declares
using HINSTANCE = void*;
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5
#define SE_ERR_NOASSOC 31

// Starts a program (verb "open", "runas" or none) without waiting for it. A value above 32 on
// success; otherwise the error as a small number (ERROR_FILE_NOT_FOUND when there is no such
// program, SE_ERR_NOASSOC for another verb).
HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                        INT nShowCmd);
