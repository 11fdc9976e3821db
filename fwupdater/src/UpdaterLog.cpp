// The run log of the update: one file per run under "./MP_Log/F1/<MAC>", every line opened,
// appended and closed so that the file is whole after each line.
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTextStream>

#include "GlobalInfo.h"
#include "NetworkInterfaces.h"
#include "W35FWUpdater.h"
#include "platform/win32.h"

namespace {

constexpr char kLogFolder[] = "./MP_Log/F1";
constexpr int kRemovePasses = 5;
constexpr int kOpenTries = 5;
constexpr DWORD kRemovePauseMs = 300;

QString timeStamp() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return QString::asprintf("[%02d:%02d:%02d] ", t.wHour, t.wMinute, t.wSecond);
}

}  // namespace

void W35FWUpdater::GetMACaddress() {
  m_macText.clear();
  for (const fwupdater::NetworkInterfaceEntry& i : fwupdater::machineInterfaces()) {
    if (i.type != QNetworkInterface::Ethernet) continue;
    m_macText = QString(i.hardwareAddress).remove(':');
    return;
  }
}

bool W35FWUpdater::InitLog() {
  GetMACaddress();
  // One reading names the file and fills the header.
  SYSTEMTIME t{};
  GetLocalTime(&t);
  const QString stamp =
      QString::asprintf("%04d-%02d-%2d-%02d-%02d-%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond) +
      "_";
  m_logFilePath = QString::fromLatin1(kLogFolder) + "/" + m_macText + "/" + stamp + ".txt";

  // A run of the same second before this one left a file of this name: it goes.
  for (int pass = 0; pass < kRemovePasses; ++pass) {
    Sleep(kRemovePauseMs);
    if (!QFile::exists(m_logFilePath)) continue;
    QFile::setPermissions(m_logFilePath,
                          QFile::permissions(m_logFilePath) | QFileDevice::WriteOwner | QFileDevice::WriteOther);
    QFile::remove(m_logFilePath);
  }
  if (QFile::exists(m_logFilePath)) {
    bool opened = false;
    for (int attempt = 0; attempt < kOpenTries && !opened; ++attempt) {
      Sleep(kRemovePauseMs);
      QFile file(m_logFilePath);
      opened = file.open(QIODevice::WriteOnly | QIODevice::Text);
    }
    if (!opened) {
      Log("Cannnot Remove Log", true);
      return false;
    }
  }
  QDir().mkpath(QFileInfo(m_logFilePath).path());
  const QString stars(60, '*');
  Log(stars, false);
  Log(QString::asprintf("Day: (%02d \\ %02d \\ %4d) Time: (%02d:%02d:%02d)  DrivePath:%s ", t.wDay, t.wMonth, t.wYear,
                        t.wHour, t.wMinute, t.wSecond, m_driveNumber.toLocal8Bit().constData()),
      false);
  Log(stars, false);
  return true;
}

bool W35FWUpdater::Log(const QString& message, bool stamp) {
  qDebug().noquote() << "~~~~~~~" + message;
  QMutexLocker lock(&m_logMutex);
  if (m_logFilePath.isEmpty()) return false;
  QFile file(m_logFilePath);
  if (!file.open(QIODevice::Append | QIODevice::Text)) return false;
  QString line;
  // "END" closes a run's log without a line end.
  if (message == QLatin1String("END"))
    line = stamp ? timeStamp() + "End" : message;
  else
    line = (stamp ? timeStamp() : QString()) + message + "\r\n";
  QTextStream out(&file);
  out << line;
  out.flush();
  file.flush();
  file.close();
  return true;
}

void W35FWUpdater::slot_Log(QString log_msg) {
  Log(log_msg, true);
}

void W35FWUpdater::Error_Log(unsigned code) {
  Log("[ Fail Info ]", true);
  Log(QString::asprintf("         Error Code : 0x%x", code), true);
  Log("         Error Message : " + errorCodeKey(code), true);
  Log("[ /Fail Info ]", true);
}
