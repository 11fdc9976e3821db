#include "QmlSetup.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>

#include <memory>

#include "AppSettings.h"
#include "DiskManager.h"
#include "FwController.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "SwController.h"
#include "ToolListModel.h"
#include "WindowTypes.h"

namespace {

void registerTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  qmlRegisterType<ToolListModel>("ToolListModel", 1, 0, "ToolListModel");
  registerWindowQmlTypes();
  qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/ui/Style/UiStyle.qml")), "AppStyle", 1, 0, "AppStyle");
}

}  // namespace

void setUpQml(QQmlEngine& engine) {
  registerTypes();
  QuillstoneController* controller = QuillstoneController::instance();
  QQmlContext* context = engine.rootContext();
  context->setContextProperty(QStringLiteral("drivesController"), controller);
  context->setContextProperty(QStringLiteral("firmwareController"), controller->firmwareController());
  context->setContextProperty(QStringLiteral("softwareController"), SwController::instance());
  context->setContextProperty(QStringLiteral("selfTestModel"), controller->selfTestModel());
  context->setContextProperty(QStringLiteral("tableSmart"), controller->tableSmart());
  context->setContextProperty(QStringLiteral("drivesModel"), controller->drivesModel());
  context->setContextProperty(QStringLiteral("optimizeModel"), controller->optimizeModel());
  context->setContextProperty(QStringLiteral("targetDrivesModel"), controller->targetDrivesModel());
  context->setContextProperty(QStringLiteral("notifyController"), NotificationsController::instance());
  context->setContextProperty(QStringLiteral("appSettings"), AppSettings::instance());
}

void startController(QuillstoneController* controller, const QString& firmwareUrl) {
  controller->firmwareController()->setFirmwareUrl(firmwareUrl);
  QObject::connect(SwController::instance(), &SwController::checkSwUpdateFinished, controller,
                   &QuillstoneController::onCheckSwUpdateFinished);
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
