// Fixtures of the update controller tests.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QVariant>

#include <functional>

#include "AppSettings.h"
#include "LocalHttpsServer.h"
#include "NotificationsController.h"
#include "XmlSettingsFormat.h"

namespace updatetest {

// Processes events until `done` holds or `ms` real milliseconds have passed; returns `done()`.
inline bool waitFor(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Points the program's download server at the test server for the object's life, through the
// settings file of the machine in use.
class ServerHost {
 public:
  explicit ServerHost(const sim::LocalHttpsServer& server) {
    AppSettings here;  // the settings folder of this machine
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
    saved_ = file.value(kKey);
    file.setValue(kKey, server.hostAndPort());
  }
  ~ServerHost() {
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
    if (saved_.isValid())
      file.setValue(kKey, saved_);
    else
      file.remove(kKey);
  }
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

 private:
  static constexpr const char* kKey = "DownloadSettings/download_host";
  QVariant saved_;
};

// The update offers of that kind (ActionNotification::SoftwareUpdate or FirmwareUpdate) in the history.
inline int offers(int typeAction) {
  int n = 0;
  NotificationListModel& history = NotificationsController::instance()->history();
  for (int i = 0; i < history.rowCount(); ++i) {
    auto* action = qobject_cast<ActionNotification*>(history.at(i)->content());
    if (action && action->typeAction() == typeAction) ++n;
  }
  return n;
}

}  // namespace updatetest
