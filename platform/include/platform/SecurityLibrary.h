// Stand-in control (no Windows counterpart): how often the program loaded the security library
// ("advapi32.dll") and made its token calls, so that tests can see a check that needed none.
#pragma once

namespace platform {

struct SecurityLibraryUse {
  int loads = 0;       // successful and failed LoadLibrary calls of the library
  int tokenCalls = 0;  // OpenProcessToken, DuplicateToken, CheckTokenMembership, AllocateAndInitializeSid
};

SecurityLibraryUse securityLibraryUse();
void resetSecurityLibraryUse();

}  // namespace platform
