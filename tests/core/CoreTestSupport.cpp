#include "CoreTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/Platform.h"

namespace coretest {

ProgramMachine::ProgramMachine() : machine_([](sim::MachineBuilder&) {}) {
  platform::machine();
  hadAppData_ = qEnvironmentVariableIsSet("APPDATA");
  savedAppData_ = qgetenv("APPDATA");
  appData_ = QString::fromStdString((machine_->letterFolder('C') / "Users" / "User" / "AppData" / "Roaming").string());
  QDir().mkpath(appData_);
  qputenv("APPDATA", appData_.toLocal8Bit());
}

ProgramMachine::~ProgramMachine() {
  if (hadAppData_)
    qputenv("APPDATA", savedAppData_);
  else
    qunsetenv("APPDATA");
}

QString ProgramMachine::programFolder() const {
  return appData_ + QStringLiteral("/Velmora/Velmora SSD Quillstone 2.0");
}

QString ProgramMachine::settingsFile() const {
  return programFolder() + QStringLiteral("/config/Velmora/Qsten2.xml");
}

void ProgramMachine::restart() {
  machine_.reopen();
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

}  // namespace coretest
