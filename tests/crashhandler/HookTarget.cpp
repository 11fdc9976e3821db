// A library whose exports the hook tests hook: one with the kit's no-op run at its entry, one
// without it.
#include <cstdint>

#include "MinHook.h"

#define HOOK_TARGET_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_calls = 0;
}  // namespace

// Its own code: counts the call and gives the sum of its two arguments.
HOOK_TARGET_EXPORT HOOKABLE_ENTRY __attribute__((noinline)) void* hookTargetSum(void* a, void* b) {
  ++g_calls;
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(a) + reinterpret_cast<uintptr_t>(b));
}

HOOK_TARGET_EXPORT __attribute__((noinline)) void* hookTargetPlain(void* a, void*) {
  ++g_calls;
  return a;
}

HOOK_TARGET_EXPORT int hookTargetCalls() {
  return g_calls;
}
