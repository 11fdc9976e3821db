#include "CrashReport_Win.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QLibrary>

#include <cstdint>
#include <future>
#include <optional>

#include "AppSettings.h"

namespace {

using FKAInitializeFn = uint32_t (*)(const char* serverUrl, const char* accessKey, const char* userId,
                                     const char* applicationName, const char* version, const char* iconPath,
                                     const char** supplementalPaths, int64_t supplementalPathCount, uint32_t dumpFlags,
                                     uint32_t errorMessages, uint32_t keepPreviousFilter);
using FKADeinitializeFn = void (*)();
using FKAHookQFatalFn = uint32_t (*)(const char* moduleName, const char* functionName);
using FKASetCrashUploaderLanguageFn = void (*)(const char* language);

// Windows minidump flags: data segments, handle data, unloaded modules, indirectly referenced
// memory, process and thread data, full memory information, thread information, full auxiliary
// state, ignore inaccessible memory, token information.
constexpr uint32_t kDumpFlags = 0x69965;
constexpr uint32_t kErrorMessages = 1;
constexpr uint32_t kKeepPreviousFilter = 0;

// Bound by initCrashHandlingLib (or the start on a thread of its own), also when the handler did
// not start; the library is never unloaded, so the function stays valid for the process's life.
FKASetCrashUploaderLanguageFn boundLanguageFunction = nullptr;

QString iconPathIn(const QString& folder) {
  return folder + QStringLiteral("/") + QStringLiteral("SSDLOGO.PNG");
}

// What the start passes to the library, read on the caller's thread (the settings live there).
struct HandlerStart {
  QString folder;
  // Every text lives in a buffer of its own until the call returns; the library copies them.
  QByteArray server, key, userId, name, version, icon;
};

// The start's values, or nothing when a file is missing (then nothing is loaded and nothing logged).
std::optional<HandlerStart> handlerStartIn(const QString& folder) {
  const bool library = QFile::exists(folder + QStringLiteral("/Faultkeep.dll"));
  const bool uploader = QFile::exists(folder + QStringLiteral("/Faultpost.exe"));
  const bool handler = QFile::exists(folder + QStringLiteral("/crashpad_handler.exe"));
  if (!library || !uploader || !handler) return std::nullopt;
  AppSettings* settings = AppSettings::instance();
  HandlerStart start;
  start.folder = folder;
  start.server = settings->crashReportServer().toUtf8();
  start.key = settings->crashReportAccessKey().toUtf8();
  start.userId = settings->machineId().toUtf8();  // empty, not null, on a first run
  start.name = QCoreApplication::applicationName().toUtf8();
  start.version = settings->appVersion().split(QLatin1Char('-')).first().toUtf8();
  start.icon = iconPathIn(folder).toUtf8();
  return start;
}

bool bindAndStart(const std::optional<HandlerStart>& start) {
  // Only a library this call binds may receive the language.
  boundLanguageFunction = nullptr;
  if (!start) return false;

  // Local: the library itself stays loaded after the object goes.
  QLibrary lib(start->folder + QStringLiteral("/Faultkeep.dll"));
  if (!lib.load()) {
    qWarning().noquote() << "Failed to start CrashHandler. Faultkeep.dll does not load." << lib.errorString();
    return false;
  }
  const auto initialize = reinterpret_cast<FKAInitializeFn>(lib.resolve("FKAInitialize"));
  const auto deinitialize = reinterpret_cast<FKADeinitializeFn>(lib.resolve("FKADeinitialize"));
  const auto hookQFatal = reinterpret_cast<FKAHookQFatalFn>(lib.resolve("FKAHookQFatal"));
  boundLanguageFunction = reinterpret_cast<FKASetCrashUploaderLanguageFn>(lib.resolve("FKASetCrashUploaderLanguage"));
  if (!initialize || !deinitialize || !hookQFatal) {
    qWarning("Failed to start CrashHandler. Faultkeep.dll does not exist.");
    return false;
  }
  const uint32_t started = initialize(start->server.constData(), start->key.constData(), start->userId.constData(),
                                      start->name.constData(), start->version.constData(), start->icon.constData(),
                                      nullptr, 0, kDumpFlags, kErrorMessages, kKeepPreviousFilter);
  if (started == 0) {
    qWarning("Failed to start CrashHandler. Can't init.");
    return false;
  }
  qInfo("Started CrashHandler.");
  return true;
}

// The start begun by startCrashHandlingLib; whatever calls the library next waits for it.
std::shared_future<bool>& backgroundStart() {
  static std::shared_future<bool> start;
  return start;
}

}  // namespace

QString crashReportIconPath() {
  return iconPathIn(QCoreApplication::applicationDirPath());
}

bool initCrashHandlingLib() {
  return initCrashHandlingLib(QCoreApplication::applicationDirPath());
}

bool initCrashHandlingLib(const QString& folder) {
  awaitCrashHandlingLib();
  return bindAndStart(handlerStartIn(folder));
}

void startCrashHandlingLib(const QString& folder) {
  awaitCrashHandlingLib();
  std::optional<HandlerStart> start = handlerStartIn(folder);
  backgroundStart() = std::async(std::launch::async, [start] { return bindAndStart(start); }).share();
}

bool awaitCrashHandlingLib() {
  const std::shared_future<bool>& start = backgroundStart();
  return start.valid() && start.get();
}

void CrashReport_Win::onLanguageChanged() {
  // The library takes its calls one at a time, its start first.
  awaitCrashHandlingLib();
  if (!boundLanguageFunction) return;
  const QByteArray language = AppSettings::instance()->currentLanguage().toUtf8();
  boundLanguageFunction(language.constData());
}
