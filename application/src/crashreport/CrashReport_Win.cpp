#include "CrashReport_Win.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QLibrary>

#include <cstdint>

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

// Bound by initCrashHandlingLib, also when the handler did not start; the library is never
// unloaded, so the function stays valid for the process's life.
FKASetCrashUploaderLanguageFn boundLanguageFunction = nullptr;

QString iconPathIn(const QString& folder) {
  return folder + QStringLiteral("/") + QStringLiteral("SSDLOGO.PNG");
}

}  // namespace

QString crashReportIconPath() {
  return iconPathIn(QCoreApplication::applicationDirPath());
}

bool initCrashHandlingLib() {
  return initCrashHandlingLib(QCoreApplication::applicationDirPath());
}

bool initCrashHandlingLib(const QString& folder) {
  // Only a library this call binds may receive the language.
  boundLanguageFunction = nullptr;
  const bool library = QFile::exists(folder + QStringLiteral("/Faultkeep.dll"));
  const bool uploader = QFile::exists(folder + QStringLiteral("/Faultpost.exe"));
  const bool handler = QFile::exists(folder + QStringLiteral("/crashpad_handler.exe"));
  if (!library || !uploader || !handler) return false;

  // Local: the library itself stays loaded after the object goes.
  QLibrary lib(folder + QStringLiteral("/Faultkeep.dll"));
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

  AppSettings* settings = AppSettings::instance();
  // Every text lives in a buffer of its own until the call returns; the library copies them.
  const QByteArray server = settings->crashReportServer().toUtf8();
  const QByteArray key = settings->crashReportAccessKey().toUtf8();
  const QByteArray userId = settings->machineId().toUtf8();  // empty, not null, on a first run
  const QByteArray name = QCoreApplication::applicationName().toUtf8();
  const QByteArray version = settings->appVersion().split(QLatin1Char('-')).first().toUtf8();
  const QByteArray icon = iconPathIn(folder).toUtf8();
  const uint32_t started =
      initialize(server.constData(), key.constData(), userId.constData(), name.constData(), version.constData(),
                 icon.constData(), nullptr, 0, kDumpFlags, kErrorMessages, kKeepPreviousFilter);
  if (started == 0) {
    qWarning("Failed to start CrashHandler. Can't init.");
    return false;
  }
  qInfo("Started CrashHandler.");
  return true;
}

void CrashReport_Win::onLanguageChanged() {
  if (!boundLanguageFunction) return;
  const QByteArray language = AppSettings::instance()->currentLanguage().toUtf8();
  boundLanguageFunction(language.constData());
}
