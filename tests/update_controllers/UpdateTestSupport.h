// Fixtures of the update controller tests.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

#include "LocalHttpsServer.h"
#include "NotificationsController.h"

namespace updatetest {

// Processes events until `done` holds or `ms` real milliseconds have passed; returns `done()`.
inline bool waitFor(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Points the program's download server at the test server for the object's life.
class ServerHost {
 public:
  explicit ServerHost(const testsupport::LocalHttpsServer& server) : saved_(qgetenv("QSTEN2_DOWNLOAD_HOST")) {
    qputenv("QSTEN2_DOWNLOAD_HOST", server.hostAndPort().toUtf8());
  }
  ~ServerHost() {
    if (saved_.isNull())
      qunsetenv("QSTEN2_DOWNLOAD_HOST");
    else
      qputenv("QSTEN2_DOWNLOAD_HOST", saved_);
  }
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

 private:
  QByteArray saved_;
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
