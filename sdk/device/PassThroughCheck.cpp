/*
 * Decides whether the process may use SCSI pass-through: a workstation with major version 6 or 10
 * may at once, and other systems may when the process token holds the Administrators group. The
 * answer goes to the caller's byte and to the session, which is moved to the HID path on a
 * refusal. The functions of the security library are looked up by name for the membership test.
 */
#include "device/PassThroughCheck.h"

#include "device/DeviceSession.h"
#include "platform/win32.h"

namespace {

// The security library is loaded at run time, as it is not needed on a workstation.
using OpenProcessTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
using DuplicateTokenFn = BOOL(WINAPI*)(HANDLE, SECURITY_IMPERSONATION_LEVEL, PHANDLE);
using CheckTokenMembershipFn = BOOL(WINAPI*)(HANDLE, PSID, BOOL*);
using AllocateAndInitializeSidFn = BOOL(WINAPI*)(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD,
                                                 DWORD, DWORD, DWORD, PSID*);
using FreeSidFn = PVOID(WINAPI*)(PSID);

template <typename Fn>
Fn procOf(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// 1 when the process token belongs to the built-in Administrators group, 0 when it does not;
// 1 as well whenever the test cannot be made.
uint8_t administratorsMembership() {
  HMODULE library = LoadLibraryA("advapi32.dll");
  if (!library) return 1;
  const auto openProcessToken = procOf<OpenProcessTokenFn>(library, "OpenProcessToken");
  const auto duplicateToken = procOf<DuplicateTokenFn>(library, "DuplicateToken");
  const auto checkTokenMembership = procOf<CheckTokenMembershipFn>(library, "CheckTokenMembership");
  const auto allocateSid = procOf<AllocateAndInitializeSidFn>(library, "AllocateAndInitializeSid");
  const auto freeSid = procOf<FreeSidFn>(library, "FreeSid");
  // Stays 1 unless the membership call itself succeeds and reports no member, so a failure at an
  // earlier step counts as allowed.
  uint8_t allowed = 1;
  if (openProcessToken && duplicateToken && checkTokenMembership && allocateSid && freeSid) {
    HANDLE token = nullptr;
    if (openProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) {
      HANDLE impersonation = nullptr;
      // CheckTokenMembership takes an impersonation token, while the process token is a primary
      // one, so a duplicate at identification level is made for the query.
      if (duplicateToken(token, SecurityIdentification, &impersonation)) {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID administrators = nullptr;
        if (allocateSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                        &administrators)) {
          BOOL member = FALSE;
          if (checkTokenMembership(impersonation, administrators, &member)) allowed = member ? 1 : 0;
          freeSid(administrators);
        }
        CloseHandle(impersonation);
      }
      CloseHandle(token);
    }
  }
  FreeLibrary(library);
  return allowed;
}

}  // namespace

int DetectPassThroughMode(CDeviceSession* session, uint8_t* outAllowed) {
  OSVERSIONINFOEXA version = {};
  // The size tells the system that the extended structure is passed; wProductType exists only in
  // that form.
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&version))) return 2;
  uint8_t allowed;
  if ((version.dwMajorVersion == 6 || version.dwMajorVersion == 10) && version.wProductType == VER_NT_WORKSTATION)
    allowed = 1;
  else
    allowed = administratorsMembership();
  if (outAllowed) *outAllowed = allowed;
  if (session) {
    session->passThroughAllowed = allowed;
    // Only a refusal touches the target kind; otherwise the session keeps the one it had.
    if (!allowed) session->SetTargetKind(kTargetHidPath);
  }
  return 0;
}
