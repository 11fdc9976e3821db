// Keeping the crash filter in charge: the three primitives that take the top-level filter off,
// hold it and put it back; the hook manager over the function-hooking kit, with a hook of the
// filter setter (every later installation reinstalls the crash filter) and a hook of a named
// export (a dump without crash before the function runs); and what those hooks install.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/win32.h"

class CrashSession;

// 1 and the saved filter installed when one was saved, else 0.
uint32_t reattachSavedFilter(CrashSession& crashSession);
// Installs no filter and keeps the one removed in `savedFilter`.
void detachFilter(CrashSession& crashSession);
// With a previous filter: installs it and keeps the one it replaced in `savedFilter`.
void restorePreviousFilter(CrashSession& crashSession);

enum class HookKind : int32_t { FilterSetter = 0, NamedFunction = 1 };

// Absent: success.
using HookResult = std::optional<std::string>;

class FunctionHookWrapper {
 public:
  // Empty when the hooking kit failed to initialise; the next call tries again.
  static std::shared_ptr<FunctionHookWrapper> instance();

  // Both act on the process-wide hook state, whether or not `instance` gave a live object. The
  // named function's detour passes on two pointer-sized arguments: a target that takes more (or
  // a variable list) is not covered. One named hook at a time: a second one on another function
  // is refused with "MH_ERROR_ALREADY_CREATED" and the first stays.
  static HookResult createHook(HookKind kind, const wchar_t* moduleName, const char* functionName);
  static HookResult disableHook(HookKind kind);

  ~FunctionHookWrapper();
  FunctionHookWrapper(const FunctionHookWrapper&) = delete;
  FunctionHookWrapper& operator=(const FunctionHookWrapper&) = delete;

 private:
  FunctionHookWrapper() = default;
};

HookResult hookFilterSetter();
HookResult hookNamedFunction(const wchar_t* moduleName, const char* functionName);
// Absent for 0, the status name otherwise ("(unknown)" for a value the kit does not have).
HookResult hookErrorText(int status);

LONG WINAPI forwardingExceptionFilter(EXCEPTION_POINTERS* pointers);
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI filterSetterDetour(LPTOP_LEVEL_EXCEPTION_FILTER filter);
void* fatalHookDetour(void* first, void* second);

// The process-wide hook slots, for tests.
struct HookSlots {
  LPTOP_LEVEL_EXCEPTION_FILTER crashFilter;
  void* setFilterOriginal;
  void* setFilterTarget;
  void* namedOriginal;
  void* namedTarget;
};
HookSlots hookSlots();
