// The process token and the built-in Administrators group, answered from the machine's "system"
// section, and the security library that serves these calls at run time.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "advapi32/SecurityModule.h"
#include "kernel32/Objects.h"
#include "platform/Platform.h"
#include "platform/SecurityLibrary.h"
#include "sim/Machine.h"

namespace platform {

namespace {

// Counts calls to loadSecurityModule, those that fail included. Both counters are atomic, so
// threads can count without a lock.
std::atomic<int> g_loads{0};
// Raised in callFails, so a refused token or SID call counts as much as a successful one; FreeSid
// does not pass through there and is not counted.
std::atomic<int> g_tokenCalls{0};

// The SID layout: revision, sub-authority count, identifier authority, sub-authorities.
struct SidBody {
  BYTE revision;
  BYTE subAuthorityCount;
  SID_IDENTIFIER_AUTHORITY authority;
  // Room for eight, the highest count AllocateAndInitializeSid accepts. Entries past
  // subAuthorityCount stay zero.
  DWORD subAuthority[8];
};

// What a token handle stands for: the rights it was opened with and whether it is an impersonation
// token. It holds no groups; CheckTokenMembership takes the membership from the machine.
class TokenObject : public KernelObject {
 public:
  TokenObject(DWORD access, bool impersonation) : access(access), impersonation(impersonation) {}
  const DWORD access;
  const bool impersonation;
};

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Counts a token call; true when the machine makes it fail.
bool callFails(const char* name) {
  // Counted before the machine is looked up, so a call made without a machine counts too.
  ++g_tokenCalls;
  auto m = platform::machine();
  // Without a machine the call fails, with the error code its entry point has chosen for a
  // refusal.
  if (!m) return true;
  const auto& failing = m->system().securityCallsFailing;
  return std::find(failing.begin(), failing.end(), name) != failing.end();
}

// Matches exactly S-1-5-32-544: revision 1, authority 5, then the two sub-authorities 32 and 544.
// S-1-5-32-545, the Users group, differs in the last number and gives false.
bool isAdministratorsSid(const SidBody* sid) {
  static const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
  return sid->revision == 1 && sid->subAuthorityCount == 2 && std::memcmp(sid->authority.Value, nt, 6) == 0 &&
         sid->subAuthority[0] == SECURITY_BUILTIN_DOMAIN_RID && sid->subAuthority[1] == DOMAIN_ALIAS_RID_ADMINS;
}

struct Export {
  const char* name;
  FARPROC function;
};

// The names securityProc can resolve. The cast to FARPROC drops the signature, so a caller must
// cast back to the function's true type before calling it.
const Export kExports[] = {
    {"OpenProcessToken", reinterpret_cast<FARPROC>(&OpenProcessToken)},
    {"DuplicateToken", reinterpret_cast<FARPROC>(&DuplicateToken)},
    {"CheckTokenMembership", reinterpret_cast<FARPROC>(&CheckTokenMembership)},
    {"AllocateAndInitializeSid", reinterpret_cast<FARPROC>(&AllocateAndInitializeSid)},
    {"FreeSid", reinterpret_cast<FARPROC>(&FreeSid)},
};

// The value is never used; a static object's address is unique in the process, which is what
// isSecurityModule compares.
int g_module;  // its address is the module handle

}  // namespace

HMODULE loadSecurityModule() {
  // Counted first, so an attempt that ends in ERROR_MOD_NOT_FOUND still shows in
  // securityLibraryUse.
  ++g_loads;
  auto m = platform::machine();
  if (!m || !m->system().securityLibraryLoads) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return &g_module;
}

bool isSecurityModule(HMODULE module) {
  return module == &g_module;
}

// Compares names exactly, case included, and needs a non-null name. Without a machine no function
// counts as missing.
FARPROC securityProc(const char* name) {
  auto m = platform::machine();
  for (const Export& e : kExports) {
    if (std::strcmp(e.name, name) != 0) continue;
    if (m) {
      const auto& missing = m->system().securityFunctionsMissing;
      // Leaves the loop for the not-found exit below, so a function the machine lacks looks the
      // same to the caller as an unknown name.
      if (std::find(missing.begin(), missing.end(), name) != missing.end()) break;
    }
    SetLastError(ERROR_SUCCESS);
    return e.function;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

SecurityLibraryUse securityLibraryUse() {
  return {g_loads.load(), g_tokenCalls.load()};
}

void resetSecurityLibraryUse() {
  g_loads = 0;
  g_tokenCalls = 0;
}

}  // namespace platform

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2, DWORD s3,
                              DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  // The machine's failure setting is asked before the arguments are checked, so a call set to fail
  // reports this error even when its arguments are bad too.
  if (platform::callFails("AllocateAndInitializeSid")) return platform::fail(ERROR_NOT_ENOUGH_MEMORY);
  // The limit of 8 also keeps the copy below within both eight-element arrays.
  if (!authority || !sid || count == 0 || count > 8) return platform::fail(ERROR_INVALID_PARAMETER);
  auto* body = new platform::SidBody{};
  body->revision = 1;
  body->subAuthorityCount = count;
  body->authority = *authority;
  const DWORD values[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Copies just the used entries: with a count of 2, s0 and s1 (8 bytes) are taken and the other
  // six stay zero from the initialisation above.
  std::memcpy(body->subAuthority, values, count * sizeof(DWORD));
  *sid = body;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Deletes the SID as a SidBody, so it must come from AllocateAndInitializeSid and be freed once.
// Null is accepted, as delete ignores it.
PVOID FreeSid(PSID sid) {
  delete static_cast<platform::SidBody*>(sid);
  return nullptr;
}

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (platform::callFails("OpenProcessToken")) return platform::fail(ERROR_ACCESS_DENIED);
  if (!token) return platform::fail(ERROR_INVALID_PARAMETER);
  // Only the calling process is reached (its pseudo handle).
  if (process != GetCurrentProcess()) return platform::fail(ERROR_INVALID_HANDLE);
  *token = platform::HandleTable::instance().insert(std::make_shared<platform::TokenObject>(access, false));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE duplicate) {
  if (platform::callFails("DuplicateToken")) return platform::fail(ERROR_ACCESS_DENIED);
  // A handle to another kind of object casts to null and is refused as invalid.
  auto source = std::dynamic_pointer_cast<platform::TokenObject>(platform::HandleTable::instance().get(existing));
  if (!source) return platform::fail(ERROR_INVALID_HANDLE);
  if (!duplicate || level < SecurityAnonymous || level > SecurityDelegation)
    return platform::fail(ERROR_INVALID_PARAMETER);
  // The right is checked on the source token as it was opened. The duplicate gets a fixed set of
  // rights instead of inheriting the source's, and the level is only checked for its range.
  if (!(source->access & TOKEN_DUPLICATE)) return platform::fail(ERROR_ACCESS_DENIED);
  *duplicate = platform::HandleTable::instance().insert(
      std::make_shared<platform::TokenObject>(TOKEN_IMPERSONATE | TOKEN_QUERY, true));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) {
  if (platform::callFails("CheckTokenMembership")) return platform::fail(ERROR_ACCESS_DENIED);
  if (!sid || !isMember) return platform::fail(ERROR_INVALID_PARAMETER);
  // A null token skips the checks and is answered from the machine directly.
  if (token) {
    auto t = std::dynamic_pointer_cast<platform::TokenObject>(platform::HandleTable::instance().get(token));
    if (!t) return platform::fail(ERROR_INVALID_HANDLE);
    // A token straight from OpenProcessToken is not an impersonation token and stops here; it must
    // go through DuplicateToken first.
    if (!t->impersonation) return platform::fail(ERROR_NO_IMPERSONATION_TOKEN);
    if (!(t->access & TOKEN_QUERY)) return platform::fail(ERROR_ACCESS_DENIED);
  }
  auto m = platform::machine();
  // The pointer is read as a SidBody, so it must come from AllocateAndInitializeSid. A SID other
  // than Administrators gives a successful call with the answer FALSE.
  const auto* body = static_cast<const platform::SidBody*>(sid);
  *isMember = m && m->system().administrator && platform::isAdministratorsSid(body) ? TRUE : FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
