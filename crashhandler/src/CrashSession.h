// The one process-wide crash session behind the library's exports: what the host gave to the
// first initialisation, the kit's client, the local report store and the two filter slots.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LocalReportStore.h"
#include "platform/win32.h"

// Pending reports the store keeps at a handler start: the newest ones, none older than the age.
constexpr size_t kKeptPendingReports = 20;
constexpr int64_t kPendingReportMaxAgeDays = 30;
constexpr int64_t kSecondsPerDay = 86400;

// Key and value table that describes the host to the crash handler, ordered by key.
using CrashAnnotations = std::map<std::string, std::string>;

class CrashSession {
 public:
  std::string serverUrl;
  std::string applicationAccessKey;
  std::string userId;
  std::string applicationName;
  std::string version;
  std::string iconPath;
  std::vector<std::string> supplementalPaths;
  uint32_t dumpFlag = 0;
  uint32_t errorMessages = 0;
  std::unique_ptr<crashpad::CrashpadClient> crashpadClient;
  uint32_t keepPreviousFilter = 0;
  std::wstring languageCode;
  LocalReportStore reportStore;
  uint8_t handlerStarted = 0;
  std::string relativeFolder;
  LPTOP_LEVEL_EXCEPTION_FILTER savedFilter = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

  // The existing session (the arguments are then ignored), or a new one made from them. Null
  // texts count as empty; `supplementalPaths` may be null when the count is 0.
  static CrashSession* create(const char* serverUrl, const char* applicationAccessKey, const char* userId,
                              const char* applicationName, const char* version, const char* iconPath,
                              const char* const* supplementalPaths, int64_t supplementalPathCount, uint32_t dumpFlag,
                              uint32_t errorMessages, uint32_t keepPreviousFilter);
  static CrashSession* instance();

  // The annotation table of the handler start.
  CrashAnnotations annotations() const;
  // 1 when the handler confirmed its start within 5000 ms, else 0.
  uint32_t startHandler();

  CrashSession(const CrashSession&) = delete;
  CrashSession& operator=(const CrashSession&) = delete;

 private:
  CrashSession() = default;
};
