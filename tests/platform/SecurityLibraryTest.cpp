// The security library loaded at run time and the process token's Administrators membership.
#include <gtest/gtest.h>

#include "TestMachine.h"
#include "platform/SecurityLibrary.h"
#include "platform/win32.h"

namespace {

// The defaults describe a library that loads with nothing missing and nothing failing, so each
// test spells out only its departure. A name in `missing` cannot be looked up, while a name in
// `failing` can still be called and reports failure.
testsupport::ScopedMachine securityMachine(bool administrator, bool loads = true, std::vector<std::string> missing = {},
                                           std::vector<std::string> failing = {}) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    b.system().administrator = administrator;
    b.system().securityLibraryLoads = loads;
    b.system().securityFunctionsMissing = missing;
    b.system().securityCallsFailing = failing;
  });
}

template <typename Fn>
Fn proc(HMODULE m, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

}  // namespace

TEST(SecurityLibrary, LoadsByBareNameInAnyCase) {
  auto m = securityMachine(true);
  const struct {
    const char* name;
    bool loads;
  } cases[] = {{"advapi32.dll", true},
               {"ADVAPI32.DLL", true},
               {"AdvApi32", true},
               {"C:\\Windows\\System32\\advapi32.dll", false},
               {"advapi64.dll", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker value shows that a successful load itself sets the last error to ERROR_SUCCESS. A
    // load that left the error alone would leave 0xDEADBEEF here and fail the comparison below.
    SetLastError(0xDEADBEEF);
    HMODULE lib = LoadLibraryA(c.name);
    EXPECT_EQ(lib != nullptr, c.loads);
    EXPECT_EQ(GetLastError(), c.loads ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    if (lib) {
      EXPECT_NE(GetProcAddress(lib, "CheckTokenMembership"), nullptr);
      // Cleared again so that ERROR_PROC_NOT_FOUND can come only from the failed lookup on the
      // next line.
      SetLastError(0);
      EXPECT_EQ(GetProcAddress(lib, "RegOpenKeyExZ"), nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
      EXPECT_TRUE(FreeLibrary(lib));
    }
  }
}

TEST(SecurityLibrary, MachineSettingsTakeTheLibraryOrAFunctionAway) {
  {
    auto m = securityMachine(true, false);
    // The counter is set back first, so the 1 expected below is this one attempt. A load that
    // fails is counted as well.
    platform::resetSecurityLibraryUse();
    EXPECT_EQ(LoadLibraryA("advapi32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(platform::securityLibraryUse().loads, 1);
  }
  // Only the named function disappears: the library still loads, and OpenProcessToken is still
  // found beside the missing DuplicateToken.
  auto m = securityMachine(true, true, {"DuplicateToken"});
  HMODULE lib = LoadLibraryA("advapi32.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(GetProcAddress(lib, "DuplicateToken"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_NE(GetProcAddress(lib, "OpenProcessToken"), nullptr);
}

TEST(SecurityLibrary, MembershipThroughAnImpersonationToken) {
  for (bool administrator : {true, false}) {
    SCOPED_TRACE(administrator);
    auto m = securityMachine(administrator);
    HANDLE primary = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &primary));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &admins));
    // 7 is neither TRUE nor FALSE, so the exact comparison after the accepted check proves that
    // the call wrote its answer.
    BOOL member = 7;
    // A primary token is refused, as on Windows.
    SetLastError(0);
    EXPECT_FALSE(CheckTokenMembership(primary, admins, &member));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
    HANDLE impersonation = nullptr;
    // The membership check wants an impersonation token, which the primary token becomes by
    // duplication. SecurityIdentification is enough, since the token is only asked about and never
    // acted under.
    ASSERT_TRUE(DuplicateToken(primary, SecurityIdentification, &impersonation));
    ASSERT_TRUE(CheckTokenMembership(impersonation, admins, &member));
    EXPECT_EQ(member, administrator ? TRUE : FALSE);

    // Another group is not the Administrators group.
    PSID users = nullptr;
    // 0x221 is one above DOMAIN_ALIAS_RID_ADMINS (0x220), so the two SIDs differ only in their
    // last part. In the administrator round `member` was just TRUE, so FALSE here has to be a
    // fresh answer.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, 0x221, 0, 0, 0, 0, 0, 0, &users));
    ASSERT_TRUE(CheckTokenMembership(impersonation, users, &member));
    EXPECT_FALSE(member);
    FreeSid(users);
    FreeSid(admins);
    CloseHandle(impersonation);
    CloseHandle(primary);
  }
}

TEST(SecurityLibrary, AccessAndFailuresAsATable) {
  auto m = securityMachine(true);
  HANDLE queryOnly = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly));
  HANDLE dup = nullptr;
  SetLastError(0);
  EXPECT_FALSE(DuplicateToken(queryOnly, SecurityIdentification, &dup));  // needs TOKEN_DUPLICATE
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(queryOnly);
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_ALL_ACCESS, &token));

  for (const char* failing :
       {"OpenProcessToken", "DuplicateToken", "CheckTokenMembership", "AllocateAndInitializeSid"}) {
    SCOPED_TRACE(failing);
    // One function fails in each round, on a machine of its own that lives until the round ends.
    auto fm = securityMachine(true, true, {}, {failing});
    platform::resetSecurityLibraryUse();
    HANDLE primary = nullptr;
    HANDLE imp = nullptr;
    PSID sid = nullptr;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    BOOL member = FALSE;
    const bool opened = OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &primary);
    // Each step runs only if the one before it succeeded, but the SID is allocated regardless.
    // With OpenProcessToken failing, `opened` and `duplicated` are false, `allocated` is true and
    // `checked` is false.
    const bool duplicated = opened && DuplicateToken(primary, SecurityIdentification, &imp);
    // 32 and 544 are SECURITY_BUILTIN_DOMAIN_RID and DOMAIN_ALIAS_RID_ADMINS written as numbers.
    const bool allocated = AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid);
    const bool checked = duplicated && allocated && CheckTokenMembership(imp, sid, &member);
    EXPECT_FALSE(checked);
    EXPECT_EQ(opened, std::string(failing) != "OpenProcessToken");
    EXPECT_EQ(allocated, std::string(failing) != "AllocateAndInitializeSid");
    EXPECT_GT(platform::securityLibraryUse().tokenCalls, 0);
    // The handles and the SID start as null, so only what this round really obtained is given
    // back.
    if (sid) FreeSid(sid);
    if (imp) CloseHandle(imp);
    if (primary) CloseHandle(primary);
  }
}
