#include "QmlSetup.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>

#include "AppSettings.h"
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
