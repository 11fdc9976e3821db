#include "CrashSession.h"

#include <ctime>

#include "UploaderLaunch.h"

namespace {

CrashSession* g_session = nullptr;

std::string textOf(const char* text) {
  return text ? text : "";
}

// Creates `folder` with every missing parent, one folder at a time through the system.
bool createFolderWithParents(const std::string& folder) {
  const DWORD attributes = GetFileAttributesW(ansiToWide(folder).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return true;  // a file there fails the database's initialisation
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '\\' && folder[at] != '/') continue;
    const std::string prefix = folder.substr(0, at);
    // "C:" alone and a root name no folder.
    if (prefix.empty() || prefix.back() == ':') continue;
    const std::wstring wide = ansiToWide(prefix);
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}

}  // namespace

CrashSession* CrashSession::create(const char* serverUrl, const char* applicationAccessKey, const char* userId,
                                   const char* applicationName, const char* version, const char* iconPath,
                                   const char* const* supplementalPaths, int64_t supplementalPathCount,
                                   uint32_t dumpFlag, uint32_t errorMessages, uint32_t keepPreviousFilter) {
  if (g_session) return g_session;
  auto* s = new CrashSession();
  s->serverUrl = textOf(serverUrl);
  s->applicationAccessKey = textOf(applicationAccessKey);
  s->userId = textOf(userId);
  s->applicationName = textOf(applicationName);
  s->version = textOf(version);
  s->iconPath = textOf(iconPath);
  for (int64_t i = 0; supplementalPaths && i < supplementalPathCount; ++i)
    s->supplementalPaths.push_back(textOf(supplementalPaths[i]));
  s->dumpFlag = dumpFlag;
  s->errorMessages = errorMessages;
  s->keepPreviousFilter = keepPreviousFilter;
  s->relativeFolder = "Velmora\\CrashData";
  // The host's own filter stays off until a successful start puts it back.
  if (keepPreviousFilter) s->previousFilter = SetUnhandledExceptionFilter(nullptr);
  g_session = s;  // never destroyed: the session lives as long as the library
  return s;
}

CrashSession* CrashSession::instance() {
  return g_session;
}

CrashAnnotations CrashSession::annotations() const {
  CrashAnnotations a;
  a["format"] = "minidump";
  a["ApplicationAccessKey"] = applicationAccessKey;
  a["version"] = version;
  a["userId"] = userId;
  a["iconPath"] = iconPath;
  a["applicationName"] = applicationName;
  a["serverUrl"] = serverUrl;
  a["dumpFlag"] = std::to_string(dumpFlag);
  for (size_t i = 0; i < supplementalPaths.size(); ++i)
    a["supplementalPath-" + std::to_string(i)] = supplementalPaths[i];
  a["supplementalPathCount"] = std::to_string(supplementalPaths.size());
  a["Platform"] = "Win32";
  if (errorMessages) a["errorMessage"] = "true";
  return a;
}

uint32_t CrashSession::startHandler() {
  try {
    const std::string handler = moduleDirectory(*this) + "\\crashpad_handler.exe";
    const std::string folder = readEnvironmentPath(*this, "LocalAppData");
    if (folder.empty() || !createFolderWithParents(folder)) return 0;
    const CrashAnnotations table = annotations();
    const std::vector<std::string> arguments = {"--no-periodic-tasks"};
    const base::FilePath database(ansiToWide(folder));

    auto db = crashpad::CrashReportDatabase::Initialize(database);
    if (!db) return 0;
    crashpad::Settings* settings = db->GetSettings();
    if (!settings) return 0;
    settings->SetUploadsEnabled(false);

    crashpadClient = std::make_unique<crashpad::CrashpadClient>();
    crashpadClient->StartHandler(base::FilePath(ansiToWide(handler)), database, database, std::string(), table,
                                 arguments, false, true, {});
    handlerStarted = crashpadClient->WaitForHandlerStart(5000) ? 1 : 0;
    if (handlerStarted) {
      reportStore.open(ansiToWide(folder));
      // The handler runs without periodic tasks and nothing else removes pending reports, each of
      // which carries the machine's identifier: the store is kept bounded from here.
      reportStore.prunePending(kKeptPendingReports, std::time(nullptr) - kPendingReportMaxAgeDays * kSecondsPerDay);
    }
    return handlerStarted;
  } catch (...) {
    return 0;
  }
}
