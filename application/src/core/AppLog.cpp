#include "AppLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QObject>

#include "AppFolders.h"

const QHash<QtMsgType, QString> logLevelNames = {
    {QtDebugMsg, QStringLiteral(" Debug  ")},   {QtInfoMsg, QStringLiteral("  Info  ")},
    {QtWarningMsg, QStringLiteral("Warning ")}, {QtCriticalMsg, QStringLiteral("Critical")},
    {QtFatalMsg, QStringLiteral(" Fatal  ")},
};

namespace {

// Created by initLogger and kept open until the process ends.
QFile* g_logFile = nullptr;
QString g_logPath;
bool g_initialised = false;
QBasicMutex g_logMutex;  // statically initialised, so messages of static constructors find it ready

// "enum StorageApi::eRetCode __cdecl DiskCloneUtil::GetDriveInfo(unsigned int, ...)" gives
// "GetDriveInfo"; a signature without '(' gives an empty text.
QString bareFunctionName(const char* function) {
  return QString::fromLatin1(function)
      .section(QLatin1Char('('), -2, -2)
      .section(QLatin1Char(' '), -1, -1)
      .section(QLatin1Char(':'), -1, -1);
}

}  // namespace

void initLogger() {
  if (g_initialised) return;
  const QString folder = programDataFolder();
  QDir().mkpath(folder + QStringLiteral("/config"));
  g_logFile = new QFile;
  g_logPath = folder + QStringLiteral("/qsten2.log");
  g_logFile->setFileName(g_logPath);
  // Binary: the handler writes the carriage returns itself, so the file has Windows line ends on
  // every system.
  g_logFile->open(QIODevice::Append);
  qInstallMessageHandler(logMessageHandler);
  g_logFile->resize(0);
  g_initialised = true;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Anything below that writes a Qt message of its own (a failing file) would come back here on
  // this thread and wait for the lock it holds; such a message is dropped instead.
  thread_local bool inside = false;
  if (inside) return;
  inside = true;
  {
    QMutexLocker lock(&g_logMutex);
    if (g_logFile && g_logFile->isOpen()) {
      // All fields in one pass, so a "%1" in the message or a file name stays as it is.
      const QString line = QObject::tr("%1 | %2 | %3 | %4 | %5 | %6\n")
                               .arg(QDateTime::currentDateTime().toString(QStringLiteral("dd-MM-yyyy hh:mm:ss")),
                                    logLevelNames.value(type), QString::number(context.line),
                                    QString::fromLocal8Bit(context.file).section(QLatin1Char('\\'), -1, -1),
                                    bareFunctionName(context.function), message);
      QByteArray bytes = line.toLocal8Bit();
      bytes.replace("\n", "\r\n");
      g_logFile->write(bytes);
      g_logFile->flush();
    }
  }
  inside = false;
}
