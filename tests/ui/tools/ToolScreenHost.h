// A tool screen of the program in ToolScreenHost.qml, with the main controller and the models as the
// program publishes them to QML.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QUrl>
#include <QVariant>

#include <memory>

#include "AppSettings.h"
#include "FwController.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "UiHarness.h"

namespace tooltest {

// Fails the test when the screen does not load.
inline void showToolScreen(std::unique_ptr<uitest::QmlView>& view, QuillstoneController* c, const QString& screen) {
  const QVariantMap props{{"drivesController", QVariant::fromValue<QObject*>(c)},
                          {"drivesModel", QVariant::fromValue<QObject*>(c->drivesModel())},
                          {"targetDrivesModel", QVariant::fromValue<QObject*>(c->targetDrivesModel())},
                          {"selfTestModel", QVariant::fromValue<QObject*>(c->selfTestModel())},
                          {"firmwareController", QVariant::fromValue<QObject*>(c->firmwareController())},
                          {"appSettings", QVariant::fromValue<QObject*>(AppSettings::instance())},
                          {"notifyController", QVariant::fromValue<QObject*>(NotificationsController::instance())}};
  // The screens load their dialogs into the main window's popup host: the host gives them one.
  view = std::make_unique<uitest::QmlView>(QUrl::fromLocalFile(QSTEN2_TOOL_SCREEN_HOST), props);
  ASSERT_TRUE(view->loaded()) << view->errors().toStdString();
  view->root()->setProperty("controller", QVariant::fromValue<QObject*>(c));
  view->root()->setProperty("screen", "qrc:/ui/Screens/" + screen);
  UI_WAIT_TRUE(view->root()->property("ready").toBool(), 5000);
}

}  // namespace tooltest
