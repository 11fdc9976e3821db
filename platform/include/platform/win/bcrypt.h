// The system's random-number generator of the CNG primitives: random bytes for keys, nonces and
// fill, from the host's generator.
#pragma once

#include "platform/win/basetypes.h"

using NTSTATUS = LONG;
using BCRYPT_ALG_HANDLE = PVOID;

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002

// STATUS_SUCCESS (0); STATUS_INVALID_HANDLE without an algorithm handle and without
// BCRYPT_USE_SYSTEM_PREFERRED_RNG; STATUS_INVALID_PARAMETER for a null buffer or other flags.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags);
