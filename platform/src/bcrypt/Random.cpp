#include <sys/random.h>

#include <cerrno>

#include "platform/win32.h"

namespace {
constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
}  // namespace

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags) {
  if (dwFlags & ~ULONG(BCRYPT_USE_SYSTEM_PREFERRED_RNG)) return kInvalidParameter;
  // The system generator takes no algorithm handle; this layer opens no algorithm providers, so
  // any other handle is not one of its own.
  if (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) {
    if (hAlgorithm) return kInvalidParameter;
  } else {
    return kInvalidHandle;
  }
  if (!pbBuffer && cbBuffer) return kInvalidParameter;
  ULONG done = 0;
  while (done < cbBuffer) {
    const ssize_t n = getrandom(pbBuffer + done, cbBuffer - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kUnsuccessful;
    }
    done += static_cast<ULONG>(n);
  }
  return kSuccess;
}
