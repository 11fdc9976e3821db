#include "TelemetryTestSupport.h"

#include <QDir>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "RegistrySettings.h"

namespace telemetrytest {

TelemetryMachine::TelemetryMachine(const std::function<void(sim::MachineBuilder&)>& setup)
    : machine_([&](sim::MachineBuilder& b) {
        if (setup) setup(b);
      }) {
  hadAppData_ = qEnvironmentVariableIsSet("AppData");
  savedAppData_ = qgetenv("AppData");
  appData_ =
      QString::fromStdString((machine_.dir() / "host" / "C" / "Users" / "user" / "AppData" / "Roaming").string());
  QDir().mkpath(appData_);
  qputenv("AppData", appData_.toUtf8());
}

TelemetryMachine::~TelemetryMachine() {
  if (hadAppData_)
    qputenv("AppData", savedAppData_);
  else
    qunsetenv("AppData");
}

MemoryDatabase::MemoryDatabase(const QString& schema) {
  QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
  db.setDatabaseName(QStringLiteral(":memory:"));
  ready_ = db.open() && QSqlQuery().exec(schema);
}

MemoryDatabase::~MemoryDatabase() {
  QSqlDatabase::database().close();
  QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
}

void setWindowsVersion(const QString& productName, const QString& currentBuild) {
  RegistrySettings r(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                     RegistrySettings::Registry64Format);
  r.setValue(QStringLiteral("ProductName"), productName);
  r.setValue(QStringLiteral("CurrentBuild"), currentBuild);
}

QJsonObject jsonObject(const QByteArray& text) {
  return QJsonDocument::fromJson(text).object();
}

}  // namespace telemetrytest
