// Two test fixtures of the crash-handler library "Faultkeep.dll" for the binding's cases that the
// real library cannot show: a library without FKAHookQFatal (FAULTKEEP_WITHOUT_HOOK, a required
// export missing) and one without FKASetCrashUploaderLanguage (FAULTKEEP_WITHOUT_LANGUAGE, language
// changes ignored). Their FKAInitialize starts nothing and answers 1; FaultkeepFixture_Calls counts
// the calls of every export, so that a test sees what the program called.
#include <atomic>
#include <cstdint>

#define FAULTKEEP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<uint32_t> g_calls{0};

}  // namespace

FAULTKEEP_EXPORT uint32_t FKAInitialize(const char*, const char*, const char*, const char*, const char*, const char*,
                                        const char**, int64_t, uint32_t, uint32_t, uint32_t) {
  ++g_calls;
  return 1;
}

FAULTKEEP_EXPORT void FKADeinitialize() {
  ++g_calls;
}

#ifndef FAULTKEEP_WITHOUT_HOOK
FAULTKEEP_EXPORT uint32_t FKAHookQFatal(const char*, const char*) {
  ++g_calls;
  return 1;
}
#endif

#ifndef FAULTKEEP_WITHOUT_LANGUAGE
FAULTKEEP_EXPORT void FKASetCrashUploaderLanguage(const char*) {
  ++g_calls;
}
#endif

FAULTKEEP_EXPORT uint32_t FaultkeepFixture_Calls() {
  return g_calls.load();
}
