/*
 * Carries the host's plain C calls to the single crash session and the hook manager, with
 * catch-all handlers that end a thrown exception in 0 or in silence. FKAInitialize comes first: it
 * makes the session, starts the handler and then hooks the filter setter. Without a session the
 * other exports give 0 or do nothing, except that hooks can still be made and disabled.
 * FKADeinitialize puts the crash filter aside in the session, where a later FKAInitialize finds it
 * and puts it back.
 */
#include "Exports.h"

#include <iostream>

#include "CrashSession.h"
#include "FunctionHooks.h"
#include "ReportCleanup.h"
#include "UploaderLaunch.h"

namespace {

CleanupWorkerBody g_cleanupBody = nullptr;

void writeError(const HookResult& text, bool wanted) {
  if (text && wanted) std::cerr << *text << std::endl;
}

// False without a session, so hook errors before the first initialisation go unprinted.
bool errorMessagesWanted() {
  CrashSession* s = CrashSession::instance();
  return s && s->errorMessages;
}

DWORD WINAPI cleanupWorker(LPVOID cell) {
  return static_cast<DWORD>(cleanupThreadMain(cell));
}

}  // namespace

void setCleanupWorkerBody(CleanupWorkerBody body) {
  g_cleanupBody = body;
}

uint32_t FKAInitialize(const char* serverUrl, const char* applicationAccessKey, const char* userId,
                       const char* applicationName, const char* version, const char* iconPath,
                       const char** supplementalPaths, int64_t supplementalPathCount, uint32_t dumpFlag,
                       uint32_t errorMessages, uint32_t keepPreviousFilter) {
  try {
    CrashSession* s =
        CrashSession::create(serverUrl, applicationAccessKey, userId, applicationName, version, iconPath,
                             supplementalPaths, supplementalPathCount, dumpFlag, errorMessages, keepPreviousFilter);
    // A saved filter is put back and the call ends with 1; neither the handler nor the hook is
    // made again.
    if (reattachSavedFilter(*s)) return 1;
    if (s->handlerStarted) return 0;
    const uint32_t started = s->startHandler();
    if (s->keepPreviousFilter) {
      if (!started) return 0;
      // Must precede the hook: hookFilterSetter records whichever filter is installed at that
      // moment, so a previous filter restored here is the one later installations bring back.
      restorePreviousFilter(*s);
    }
    if (started) {
      // Called for its side effect: it initialises the hooking kit, without which createHook can
      // only return an error text. A hook that fails is printed at most; the result stays that of
      // the handler start.
      FunctionHookWrapper::instance();
      writeError(FunctionHookWrapper::createHook(HookKind::FilterSetter, nullptr, nullptr), s->errorMessages != 0);
    }
    return started;
  } catch (...) {
    return 0;
  }
}

void FKADeinitialize() {
  try {
    FunctionHookWrapper::instance();
    // Goes before detachFilter: while this hook is on, the detour would drop the null filter
    // passed there and install the recorded one instead.
    writeError(FunctionHookWrapper::disableHook(HookKind::FilterSetter), errorMessagesWanted());
    writeError(FunctionHookWrapper::disableHook(HookKind::NamedFunction), errorMessagesWanted());
    CrashSession* s = CrashSession::instance();
    if (!s) return;
    // Lives on the heap because the worker frees it; this function deletes it only when no thread
    // was created to take it over.
    auto* cell = new CrashSession*(s);
    HANDLE worker = CreateThread(nullptr, 0, g_cleanupBody ? g_cleanupBody : &cleanupWorker, cell, 0, nullptr);
    if (!worker) {
      // No worker, no clean-up: the export ends here, the filter left as it is.
      delete cell;
      return;
    }
    // With keepPreviousFilter set, savedFilter may already hold the crash filter that
    // restorePreviousFilter replaced, and detaching would overwrite it.
    if (!s->keepPreviousFilter) detachFilter(*s);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
  } catch (...) {
  }
}

uint32_t FKAHookQFatal(const char* moduleName, const char* functionName) {
  try {
    const std::wstring module = ansiToWide(moduleName ? moduleName : "");
    FunctionHookWrapper::instance();
    const HookResult result = FunctionHookWrapper::createHook(HookKind::NamedFunction, module.c_str(), functionName);
    if (!result) return 1;
    writeError(result, errorMessagesWanted());
    return 0;
  } catch (...) {
    return 0;
  }
}

void FKASetCrashUploaderLanguage(const char* languageCode) {
  try {
    if (CrashSession* s = CrashSession::instance()) setLanguageAnnotation(*s, languageCode);
  } catch (...) {
  }
}

uint32_t FKAUploadLocallyStoredCrashes() {
  CrashSession* s = CrashSession::instance();
  return s ? launchUploader(*s) : 0;
}

uint32_t FKAGetLocallyStoredCrashesCount() {
  try {
    CrashSession* s = CrashSession::instance();
    if (!s) return 0;
    // Opened anew for each call, so the count reflects the database now and not the session's
    // lists from their last refresh.
    LocalReportStore store(ansiToWide(readEnvironmentPath(*s, "LocalAppData")));
    return store.pendingCount();
  } catch (...) {
    return 0;
  }
}

void FKACallCrashpadHandler(const char* platform, const char* stackTraceText, EXCEPTION_POINTERS* exceptionPointers) {
  try {
    if (CrashSession* s = CrashSession::instance())
      writeStackTraceFile(*s, platform, stackTraceText, exceptionPointers);
  } catch (...) {
  }
}
