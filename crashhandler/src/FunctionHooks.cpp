/*
 * Keeps one recorded exception filter in force and writes a dump before a named function runs,
 * both through MinHook detours. hookFilterSetter records the current filter, installs
 * forwardingExceptionFilter over it and redirects SetUnhandledExceptionFilter to
 * filterSetterDetour. The addresses sit in file-wide slots because a detour receives just the
 * hooked function's own arguments. The kit must be initialised through instance before a hook is
 * created.
 */
#include "FunctionHooks.h"

#include "CrashSession.h"
#include "MinHook.h"
#include "UploaderLaunch.h"

namespace {

using SetFilterFunction = LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);
using NamedFunction = void* (*)(void*, void*);

// This reference keeps the kit initialised; MH_Uninitialize runs once it and the copies handed out
// by instance are gone.
std::shared_ptr<FunctionHookWrapper> g_wrapper;

// Written only while hooks are made, before the detours can run.
LPTOP_LEVEL_EXCEPTION_FILTER g_crashFilter = nullptr;
// The two Original slots receive trampolines, through which the detours reach the unhooked code;
// the two Target slots receive the hooked addresses, by which hooks are enabled and disabled.
void* g_setFilterOriginal = nullptr;
void* g_setFilterTarget = nullptr;
void* g_namedOriginal = nullptr;
void* g_namedTarget = nullptr;

const char kInvalidKind[] = "Invalid Parameter passed to function";

}  // namespace

uint32_t reattachSavedFilter(CrashSession& s) {
  if (!s.savedFilter) return 0;
  SetUnhandledExceptionFilter(s.savedFilter);
  // Cleared so that the next call returns 0 instead of installing the same filter again.
  s.savedFilter = nullptr;
  return 1;
}

void detachFilter(CrashSession& s) {
  // Null when no filter was installed, in which case a later reattachSavedFilter finds nothing and
  // returns 0.
  s.savedFilter = SetUnhandledExceptionFilter(nullptr);
}

void restorePreviousFilter(CrashSession& s) {
  // The replaced filter stays reachable in savedFilter, where writeStackTraceFile calls it for
  // exceptions the host caught itself.
  if (s.previousFilter) s.savedFilter = SetUnhandledExceptionFilter(s.previousFilter);
}

std::shared_ptr<FunctionHookWrapper> FunctionHookWrapper::instance() {
  if (!g_wrapper && MH_Initialize() == MH_OK) {
    // Should the shared owner fail to form, the unique owner destroys the object again, and
    // with it shuts the kit down.
    std::unique_ptr<FunctionHookWrapper> made(new FunctionHookWrapper());
    g_wrapper = std::shared_ptr<FunctionHookWrapper>(std::move(made));
  }
  return g_wrapper;
}

FunctionHookWrapper::~FunctionHookWrapper() {
  MH_Uninitialize();
}

HookResult FunctionHookWrapper::createHook(HookKind kind, const wchar_t* moduleName, const char* functionName) {
  switch (kind) {
    case HookKind::FilterSetter:
      return hookFilterSetter();
    case HookKind::NamedFunction:
      return hookNamedFunction(moduleName, functionName);
  }
  // Reached only by a value cast from outside the enumeration.
  return std::string(kInvalidKind);
}

HookResult FunctionHookWrapper::disableHook(HookKind kind) {
  // A slot never filled holds no address, which the kit takes as all hooks.
  switch (kind) {
    case HookKind::FilterSetter:
      return hookErrorText(MH_DisableHook(g_setFilterTarget));
    case HookKind::NamedFunction:
      return hookErrorText(MH_DisableHook(g_namedTarget));
  }
  return std::string(kInvalidKind);
}

HookResult hookFilterSetter() {
  // The current filter is read by swapping another one in; on the first call that is null, so no
  // filter is installed until the next line.
  g_crashFilter = SetUnhandledExceptionFilter(g_crashFilter);
  // Has to happen before the hook is enabled, since afterwards the detour would ignore this
  // argument and install g_crashFilter.
  SetUnhandledExceptionFilter(&forwardingExceptionFilter);
  const MH_STATUS created =
      MH_CreateHookApiEx(L"Kernel32", "SetUnhandledExceptionFilter", reinterpret_cast<LPVOID>(&filterSetterDetour),
                         &g_setFilterOriginal, &g_setFilterTarget);
  if (created != MH_OK) return hookErrorText(created);
  // A created hook stays inactive until it is enabled.
  return hookErrorText(MH_EnableHook(g_setFilterTarget));
}

HookResult hookNamedFunction(const wchar_t* moduleName, const char* functionName) {
  // One trampoline slot: a hook on a second function would strand the first one's, and the
  // same function again is the kit's "already created".
  if (g_namedTarget) return hookErrorText(MH_ERROR_ALREADY_CREATED);
  const MH_STATUS created = MH_CreateHookApiEx(moduleName, functionName, reinterpret_cast<LPVOID>(&fatalHookDetour),
                                               &g_namedOriginal, &g_namedTarget);
  if (created != MH_OK) return hookErrorText(created);
  return hookErrorText(MH_EnableHook(g_namedTarget));
}

HookResult hookErrorText(int status) {
  if (status == MH_OK) return std::nullopt;
  // MH_UNKNOWN is -1 and MH_OK is 0, so -1 still gets the kit's own name while -2 gives
  // "(unknown)".
  if (status < MH_UNKNOWN || status > MH_ERROR_FUNCTION_NOT_FOUND) return std::string("(unknown)");
  return std::string(MH_StatusToString(static_cast<MH_STATUS>(status)));
}

LONG WINAPI forwardingExceptionFilter(EXCEPTION_POINTERS* pointers) {
  if (g_crashFilter) g_crashFilter(pointers);
  // The recorded filter's own answer is discarded: the exception counts as handled, which normally
  // ends the process without the system's error dialog.
  return EXCEPTION_EXECUTE_HANDLER;
}

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI filterSetterDetour(LPTOP_LEVEL_EXCEPTION_FILTER) {
  // The caller's filter is dropped but the call still returns the filter that was in force. It
  // goes through the trampoline because a call by name would enter this detour again.
  return reinterpret_cast<SetFilterFunction>(g_setFilterOriginal)(g_crashFilter);
}

void* fatalHookDetour(void* first, void* second) {
  // The dump comes first because the named function may never return. Without a session the call
  // is simply passed on.
  if (CrashSession* s = CrashSession::instance()) dumpWithoutCrash(*s);
  return reinterpret_cast<NamedFunction>(g_namedOriginal)(first, second);
}

HookSlots hookSlots() {
  return {g_crashFilter, g_setFilterOriginal, g_setFilterTarget, g_namedOriginal, g_namedTarget};
}
