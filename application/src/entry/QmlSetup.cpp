#include "QmlSetup.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml>

#include <algorithm>

#include "AppSettings.h"
#include "DiskManager.h"
#include "FwController.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "SwController.h"
#include "ToolListModel.h"
#include "WindowTypes.h"

void registerQmlTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  qmlRegisterType<ToolListModel>("ToolListModel", 1, 0, "ToolListModel");
  registerWindowQmlTypes();
  qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/ui/Style/UiStyle.qml")), "AppStyle", 1, 0, "AppStyle");
}

void setUpQml(QQmlEngine& engine, SoftwareController software) {
  registerQmlTypes();
  QuillstoneController* controller = QuillstoneController::instance();
  QQmlContext* context = engine.rootContext();
  context->setContextProperty(QStringLiteral("drivesController"), controller);
  context->setContextProperty(QStringLiteral("firmwareController"), controller->firmwareController());
  if (software == SoftwareController::Now) publishSoftwareController(engine);
  context->setContextProperty(QStringLiteral("selfTestModel"), controller->selfTestModel());
  context->setContextProperty(QStringLiteral("tableSmart"), controller->tableSmart());
  context->setContextProperty(QStringLiteral("drivesModel"), controller->drivesModel());
  context->setContextProperty(QStringLiteral("optimizeModel"), controller->optimizeModel());
  context->setContextProperty(QStringLiteral("targetDrivesModel"), controller->targetDrivesModel());
  context->setContextProperty(QStringLiteral("notifyController"), NotificationsController::instance());
  context->setContextProperty(QStringLiteral("appSettings"), AppSettings::instance());
}

void publishSoftwareController(QQmlEngine& engine) {
  engine.rootContext()->setContextProperty(QStringLiteral("softwareController"), SwController::instance());
}

void startController(QuillstoneController* controller, const QString& firmwareUrl) {
  controller->firmwareController()->setFirmwareUrl(firmwareUrl);
  SwController* software = SwController::instance();
  QObject::connect(software, &SwController::checkSwUpdateFinished, controller,
                   &QuillstoneController::onCheckSwUpdateFinished);
  // The software controller starts its check when it is made, and that check may have ended before
  // this connection (a busy downloader or a catalogue file that cannot be opened end it within the
  // call): its end was reported to nobody, and the first drive scan, which follows the firmware
  // catalogue that follows this check, would never start.
  if (!software->checking()) controller->onCheckSwUpdateFinished();
  // With automount off the drive manager keeps its own list: Disk Clone is unavailable until the
  // restart anyway.
  if (controller->automountEnable()) forwardFirstCatalogue(controller->firmwareController(), DiskManager::instance());
}

void forwardFirstCatalogue(FwController* firmware, DiskManager* drives) {
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection =
      QObject::connect(firmware, &FwController::scanXmlFinished, drives, [drives, connection](QList<QString> list) {
        // Only our own connection goes: others that listen to the catalogue keep theirs.
        QObject::disconnect(*connection);
        drives->updateSupportedDevicesList(list);
      });
}

std::vector<std::unique_ptr<QQmlComponent>> preloadQml(QQmlEngine& engine, const QList<QUrl>& urls) {
  std::vector<std::unique_ptr<QQmlComponent>> components;
  for (const QUrl& url : urls) components.emplace_back(new QQmlComponent(&engine, url, QQmlComponent::Asynchronous));
  return components;
}

void awaitCompiled(const std::vector<std::unique_ptr<QQmlComponent>>& components) {
  auto loading = [&components] {
    return std::any_of(components.begin(), components.end(),
                       [](const std::unique_ptr<QQmlComponent>& c) { return c->isLoading(); });
  };
  while (loading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void runAfterFirstFrame(QQmlApplicationEngine& engine, int fallbackMs, std::function<void()> step) {
  // Owned by the engine: nothing runs once the engine has gone.
  auto* guard = new QObject(&engine);
  auto run = [guard, step] {
    if (guard->property("done").toBool()) return;
    guard->setProperty("done", true);
    step();
  };
  QTimer::singleShot(fallbackMs, guard, run);
  QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, guard, [guard, run](QObject* object, const QUrl&) {
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window || guard->property("watching").toBool()) return;
    guard->setProperty("watching", true);
    // The frame is swapped on the render thread; the step runs here, once this thread is free.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(
        window, &QQuickWindow::frameSwapped, guard,
        [connection, run] {
          QObject::disconnect(*connection);
          run();
        },
        Qt::QueuedConnection);
  });
}
