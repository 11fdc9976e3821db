#include "QmlSetup.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>

#include "AppSettings.h"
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
  // Objects the controller does not hold yet are published as null, so that the documents see
  // the name and can test it.
  QObject* const none = nullptr;
  context->setContextProperty(QStringLiteral("drivesController"), controller);
  context->setContextProperty(QStringLiteral("firmwareController"), none);
  context->setContextProperty(QStringLiteral("softwareController"), SwController::instance());
  context->setContextProperty(QStringLiteral("selfTestModel"), none);
  context->setContextProperty(QStringLiteral("tableSmart"), none);
  context->setContextProperty(QStringLiteral("drivesModel"), none);
  context->setContextProperty(QStringLiteral("optimizeModel"), none);
  context->setContextProperty(QStringLiteral("targetDrivesModel"), none);
  context->setContextProperty(QStringLiteral("notifyController"), NotificationsController::instance());
  context->setContextProperty(QStringLiteral("appSettings"), AppSettings::instance());
}
