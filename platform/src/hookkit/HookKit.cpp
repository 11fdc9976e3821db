// The function-hooking kit of the layer (MinHook.h describes it): hooks on functions compiled
// with a run of 16 no-op bytes at their entry, patched with an absolute jump to the detour.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "MinHook.h"

namespace {

// Redirects functions to detours by rewriting the padding at their entry in place. Creating a hook
// finds the function and its run and records it in a table, but changes no code; enabling writes
// the jump and disabling writes the no-ops back. One mutex guards the table and the flags. The kit
// must be initialized before hooks can be created or switched, and uninitializing restores the
// code and empties the table.
constexpr size_t kRun = 16;
constexpr uint8_t kNoOp = 0x90;
// An entry may begin with the indirect-branch marker before the run.
constexpr uint8_t kBranchMarker[4] = {0xF3, 0x0F, 0x1E, 0xFA};

// No copy of the old code is kept, because what the jump overwrites is known to be no-ops.
// `enabled` tells which of the two contents the run holds now.
struct Hook {
  uint8_t* run = nullptr;  // the 16 no-op bytes
  void* detour = nullptr;
  bool enabled = false;
};

std::mutex g_mutex;
bool g_initialized = false;
bool g_failNextInitialize = false;
// The key is the function's address as GetProcAddress gives it, while `run` may lie four bytes
// further on, past the branch marker.
std::map<void*, Hook> g_hooks;  // by target

// Returns where the run starts, or nullptr when one of its 16 bytes is something else, so real
// instructions are not overwritten.
uint8_t* noOpRun(void* target) {
  auto* p = static_cast<uint8_t*>(target);
  if (std::memcmp(p, kBranchMarker, sizeof kBranchMarker) == 0) p += sizeof kBranchMarker;
  for (size_t i = 0; i < kRun; ++i)
    if (p[i] != kNoOp) return nullptr;
  return p;
}

// Protection works on whole pages, so the range is widened to page bounds. With 4096-byte pages,
// 16 bytes at 0x1FF8 give start 0x1000 and end 0x3000, which covers both pages touched.
bool writeCode(uint8_t* at, const uint8_t* bytes, size_t n) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(at) + n + page - 1) & ~(page - 1);
  if (::mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return false;
  std::memcpy(at, bytes, n);
  ::mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_EXEC);
  __builtin___clear_cache(reinterpret_cast<char*>(at), reinterpret_cast<char*>(at + n));
  return true;
}

// Rewrites all 16 bytes either way. The jump takes 6 bytes and the address 8, so two no-ops remain
// behind them. The flag changes only after the write succeeded, and the caller holds g_mutex.
MH_STATUS setEnabled(Hook& h, bool enable) {
  uint8_t bytes[kRun];
  std::memset(bytes, kNoOp, sizeof bytes);
  if (enable) {
    // jmp qword ptr [rip+0], followed by the detour's address
    const uint8_t jump[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(bytes, jump, sizeof jump);
    const auto address = reinterpret_cast<uint64_t>(h.detour);
    std::memcpy(bytes + sizeof jump, &address, sizeof address);
  }
  if (!writeCode(h.run, bytes, sizeof bytes)) return MH_ERROR_MEMORY_PROTECT;
  h.enabled = enable;
  return MH_OK;
}

// For MH_ALL_HOOKS, hooks already in the wanted state are skipped without an error, and the first
// failure ends the loop with earlier hooks left changed. A single target already in that state is
// an error.
MH_STATUS change(LPVOID target, bool enable) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return MH_ERROR_NOT_INITIALIZED;
  if (target == MH_ALL_HOOKS) {
    for (auto& [t, h] : g_hooks)
      if (h.enabled != enable)
        if (const MH_STATUS s = setEnabled(h, enable); s != MH_OK) return s;
    return MH_OK;
  }
  const auto it = g_hooks.find(target);
  if (it == g_hooks.end()) return MH_ERROR_NOT_CREATED;
  if (it->second.enabled == enable) return enable ? MH_ERROR_ENABLED : MH_ERROR_DISABLED;
  return setEnabled(it->second, enable);
}

}  // namespace

void hookKitFailNextInitialize() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_failNextInitialize = true;
}

extern "C" {

// A requested failure is used up only when the kit is not yet initialized; an
// MH_ERROR_ALREADY_INITIALIZED return leaves it pending.
MH_STATUS MH_Initialize(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_initialized) return MH_ERROR_ALREADY_INITIALIZED;
  if (g_failNextInitialize) {
    g_failNextInitialize = false;
    return MH_ERROR_MEMORY_ALLOC;
  }
  g_initialized = true;
  return MH_OK;
}

MH_STATUS MH_Uninitialize(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return MH_ERROR_NOT_INITIALIZED;
  // Every hooked entry gets its own code back.
  for (auto& [target, h] : g_hooks)
    if (h.enabled) setEnabled(h, false);
  g_hooks.clear();
  g_initialized = false;
  return MH_OK;
}

MH_STATUS MH_CreateHookApiEx(LPCWSTR moduleName, LPCSTR procName, LPVOID detour, LPVOID* original, LPVOID* target) {
  {
    // This lock ends with the block, since std::mutex is not recursive and the same thread locks
    // it again below.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_initialized) return MH_ERROR_NOT_INITIALIZED;
  }
  if (!moduleName || !procName || !detour) return MH_ERROR_FUNCTION_NOT_FOUND;
  HMODULE module = GetModuleHandleW(moduleName);
  if (!module) return MH_ERROR_MODULE_NOT_FOUND;
  void* function = reinterpret_cast<void*>(GetProcAddress(module, procName));
  if (!function) return MH_ERROR_FUNCTION_NOT_FOUND;
  std::lock_guard<std::mutex> lock(g_mutex);
  // This test must come before noOpRun: an enabled hook has a jump in its run, which would be
  // reported as unsupported instead of already created.
  if (g_hooks.count(function)) return MH_ERROR_ALREADY_CREATED;
  uint8_t* run = noOpRun(function);
  if (!run) return MH_ERROR_UNSUPPORTED_FUNCTION;
  g_hooks[function] = Hook{run, detour, false};
  // The body after the run is never patched, so calling this address reaches the original function
  // whether the hook is enabled or not.
  if (original) *original = run + kRun;
  if (target) *target = function;
  return MH_OK;
}

MH_STATUS MH_EnableHook(LPVOID target) {
  return change(target, true);
}

MH_STATUS MH_DisableHook(LPVOID target) {
  return change(target, false);
}

const char* MH_StatusToString(MH_STATUS status) {
  switch (status) {
    case MH_UNKNOWN:
      return "MH_UNKNOWN";
    case MH_OK:
      return "MH_OK";
    case MH_ERROR_ALREADY_INITIALIZED:
      return "MH_ERROR_ALREADY_INITIALIZED";
    case MH_ERROR_NOT_INITIALIZED:
      return "MH_ERROR_NOT_INITIALIZED";
    case MH_ERROR_ALREADY_CREATED:
      return "MH_ERROR_ALREADY_CREATED";
    case MH_ERROR_NOT_CREATED:
      return "MH_ERROR_NOT_CREATED";
    case MH_ERROR_ENABLED:
      return "MH_ERROR_ENABLED";
    case MH_ERROR_DISABLED:
      return "MH_ERROR_DISABLED";
    case MH_ERROR_NOT_EXECUTABLE:
      return "MH_ERROR_NOT_EXECUTABLE";
    case MH_ERROR_UNSUPPORTED_FUNCTION:
      return "MH_ERROR_UNSUPPORTED_FUNCTION";
    case MH_ERROR_MEMORY_ALLOC:
      return "MH_ERROR_MEMORY_ALLOC";
    case MH_ERROR_MEMORY_PROTECT:
      return "MH_ERROR_MEMORY_PROTECT";
    case MH_ERROR_MODULE_NOT_FOUND:
      return "MH_ERROR_MODULE_NOT_FOUND";
    case MH_ERROR_FUNCTION_NOT_FOUND:
      return "MH_ERROR_FUNCTION_NOT_FOUND";
  }
  return "(unknown)";
}

}  // extern "C"
