// The main program's settings file, naming the loopback server as the geolocation and analytics
// host, so that no request of the setup programs leaves the machine. It lies where the setup
// programs look for it: the main program's "config" folder under AppData (a folder of the test
// when no machine has set AppData).
#pragma once

#include <QDir>
#include <QSettings>
#include <QString>
#include <QVariantMap>

#include "AppFolders.h"
#include "TestMachine.h"
#include "XmlSettingsFormat.h"

// The request limit of a fixture whose loopback server always answers: its answer is a matter of
// host time, which a loaded, sanitized run stretches well past a real server's seconds; only a
// test of the limit itself sets a short one.
constexpr int kAnsweringServerLimitMs = 120000;

class SetupTestSettings {
 public:
  explicit SetupTestSettings(const QVariantMap& dataCollection) {
    const QString appData = environmentText(QStringLiteral("AppData"));
    const QString root =
        appData.isEmpty() ? QString::fromStdString(dir_.path().string()) : QDir::fromNativeSeparators(appData);
    const QString folder = root + QStringLiteral("/Velmora/Velmora SSD Quillstone 2.0/config");
    QSettings::setPath(xmlSettingsFormat(), QSettings::UserScope, folder);
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
    file.beginGroup(QStringLiteral("DataCollectionSettings"));
    file.remove(QString());
    for (auto it = dataCollection.begin(); it != dataCollection.end(); ++it) file.setValue(it.key(), it.value());
  }

 private:
  testsupport::TempDir dir_;
};
