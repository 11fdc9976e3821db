// A stand-in of the crash-handler library "Faultkeep.dll" for the simulated machine and the tests:
// it starts nothing, records what it is given and answers as the test asks.
//   QSTEN2_FAULTKEEP_INIT: what FKAInitialize returns ("1" unless set).
// Built in variants that lack an export (FAULTKEEP_WITHOUT_LANGUAGE, FAULTKEEP_WITHOUT_HOOK).
// The record is read through FaultkeepStub_Record: one line per call, fields separated by tabs.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#define FAULTKEEP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::string& record() {
  static std::string r;
  return r;
}
bool& started() {
  static bool s = false;
  return s;
}

std::string text(const char* s) {
  return s ? std::string(s) : std::string("<null>");
}

}  // namespace

FAULTKEEP_EXPORT uint32_t FKAInitialize(const char* serverUrl, const char* accessKey, const char* userId,
                                        const char* applicationName, const char* version, const char* iconPath,
                                        const char** supplementalPaths, int64_t supplementalPathCount,
                                        uint32_t dumpFlags, uint32_t errorMessages, uint32_t keepPreviousFilter) {
  const char* result = std::getenv("QSTEN2_FAULTKEEP_INIT");
  const uint32_t answer = result ? static_cast<uint32_t>(std::strtoul(result, nullptr, 0)) : 1;
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "%s\t%" PRId64 "\t0x%" PRIx32 "\t%" PRIu32 "\t%" PRIu32,
                supplementalPaths ? "paths" : "<null>", supplementalPathCount, dumpFlags, errorMessages,
                keepPreviousFilter);
  std::lock_guard<std::mutex> guard(lock());
  record() += "FKAInitialize\t" + text(serverUrl) + "\t" + text(accessKey) + "\t" + text(userId) + "\t" +
              text(applicationName) + "\t" + text(version) + "\t" + text(iconPath) + "\t" + numbers + "\n";
  started() = answer != 0;
  return answer;
}

FAULTKEEP_EXPORT void FKADeinitialize() {
  std::lock_guard<std::mutex> guard(lock());
  record() += "FKADeinitialize\n";
  started() = false;
}

#ifndef FAULTKEEP_WITHOUT_HOOK
FAULTKEEP_EXPORT uint32_t FKAHookQFatal(const char* moduleName, const char* functionName) {
  std::lock_guard<std::mutex> guard(lock());
  record() += "FKAHookQFatal\t" + text(moduleName) + "\t" + text(functionName) + "\n";
  return 1;
}
#endif

#ifndef FAULTKEEP_WITHOUT_LANGUAGE
FAULTKEEP_EXPORT void FKASetCrashUploaderLanguage(const char* language) {
  // Recorded whether or not a session runs, so that tests see what the program handed over.
  std::lock_guard<std::mutex> guard(lock());
  record() += "FKASetCrashUploaderLanguage\t" + text(language) + "\n";
}
#endif

// Test access: the calls so far (the text lives until the next call of a stub function).
FAULTKEEP_EXPORT const char* FaultkeepStub_Record() {
  static std::string copy;
  std::lock_guard<std::mutex> guard(lock());
  copy = record();
  return copy.c_str();
}
