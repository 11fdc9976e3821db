#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml>

#include <memory>

#include "AppSettings.h"
#include "NotificationsController.h"
#include "ToolListModel.h"
#include "UiHarness.h"

namespace {

// The members of the main controller that the main window calls and listens to.
class MainController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString view READ view NOTIFY viewChanged)
  Q_PROPERTY(bool isDisableDiskClone MEMBER isDisableDiskClone NOTIFY isDisableDiskCloneChanged)
 public:
  QString view() const { return view_; }
  Q_INVOKABLE void setToolSelection(int index) {
    selections << index;
    static const char* const views[] = {"Screens/DrivesOverview.qml",  "Screens/SmartStatusView.qml",
                                        "Screens/SelfTestView.qml",    "Screens/DiskCloneView.qml",
                                        "Screens/SecureEraseView.qml", "Screens/OptimizeView.qml",
                                        "Screens/SettingsView.qml"};
    view_ = index >= 0 && index < 7 ? views[index] : "Screens/DrivesOverview.qml";
    emit viewChanged();
  }
  void confirm(int index) { emit toolSelectionChanged(index); }

  QList<int> selections;
  bool isDisableDiskClone = false;

 signals:
  void viewChanged();
  void toolSelectionChanged(int index);
  void isDisableDiskCloneChanged();

 private:
  QString view_ = "Screens/DrivesOverview.qml";
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmlRegisterType<ToolListModel>("ToolListModel", 1, 0, "ToolListModel");
    auto* context = engine_.rootContext();
    QObject* const none = nullptr;
    context->setContextProperty("drivesController", &controller_);
    context->setContextProperty("appSettings", AppSettings::instance());
    context->setContextProperty("notifyController", NotificationsController::instance());
    for (const char* name : {"firmwareController", "softwareController", "selfTestModel", "tableSmart", "drivesModel",
                             "optimizeModel", "targetDrivesModel"})
      context->setContextProperty(name, none);
    QQmlComponent component(&engine_, QUrl("qrc:/main.qml"));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 20000));
  }
  void TearDown() override { NotificationsController::instance()->history().removeAll(); }

  QQuickItem* item(const QString& name, bool visibleOnly = true) {
    QList<QQuickItem*> stack{window_->contentItem()};
    while (!stack.isEmpty()) {
      QQuickItem* i = stack.takeLast();
      if (i->objectName() == name && (i->isVisible() || !visibleOnly)) return i;
      stack << i->childItems();
    }
    return nullptr;
  }
  void click(QQuickItem* i) {
    ASSERT_TRUE(i);
    const QPoint p = i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint();
    QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, p);
  }
  int currentRow() { return item("toolList")->property("currentIndex").toInt(); }

  QQmlEngine engine_;
  MainController controller_;
  std::unique_ptr<QQuickWindow> window_;
};

}  // namespace

TEST_F(MainWindowTest, OpensWithTheSideBarAndTheOverview) {
  EXPECT_EQ(window_->width(), 1368);
  EXPECT_EQ(window_->height(), 768);
  for (int row = 0; row < 6; ++row) EXPECT_TRUE(item(QString("toolRow%1").arg(row))) << row;
  EXPECT_TRUE(item("toolRow6"));
  QQuickItem* loader = item("contentLoader");
  ASSERT_TRUE(loader);
  EXPECT_TRUE(loader->property("source").toUrl().toString().endsWith("Screens/DrivesOverview.qml"));
  const QImage image = window_->grabWindow();
  EXPECT_TRUE(image.save(uitest::screensDir("MainWindowTest") + "/main-window.png"));
}

TEST_F(MainWindowTest, RowsZeroToTwoHighlightOnClickTheOthersOnConfirmation) {
  click(item("toolRow1"));
  EXPECT_EQ(currentRow(), 1);
  EXPECT_EQ(controller_.selections, QList<int>{1});
  QQuickItem* loader = item("contentLoader");
  EXPECT_TRUE(loader->property("source").toUrl().toString().endsWith("Screens/SmartStatusView.qml"));

  click(item("toolRow3"));
  EXPECT_EQ(currentRow(), 1) << "Disk Clone waits for the controller";
  EXPECT_EQ(controller_.selections, (QList<int>{1, 3}));
  controller_.confirm(3);
  EXPECT_EQ(currentRow(), 3);
  controller_.confirm(-1);
  EXPECT_EQ(currentRow(), 0);
}

TEST_F(MainWindowTest, DiskCloneIsDisabledWhileTheControllerSaysSo) {
  controller_.setProperty("isDisableDiskClone", true);
  click(item("toolRow3"));
  EXPECT_TRUE(controller_.selections.isEmpty());
  controller_.setProperty("isDisableDiskClone", false);
  click(item("toolRow3"));
  EXPECT_EQ(controller_.selections, QList<int>{3});
}

TEST_F(MainWindowTest, NotificationBadgeShowsTheCountUpToNine) {
  QQuickItem* badge = item("badge", false);
  ASSERT_TRUE(badge);
  EXPECT_FALSE(badge->isVisible());
  for (int i = 0; i < 12; ++i)
    NotificationsController::instance()->pushNotification(QString("Message %1").arg(i),
                                                          Notification::Info_Notification);
  QTRY_VERIFY_WITH_TIMEOUT(badge->isVisible(), 5000);
  EXPECT_EQ(item("badgeText")->property("text").toString(), "9");
  QQuickItem* noti = item("notiButton");
  ASSERT_TRUE(noti);
  EXPECT_EQ(noti->property("toolTipString").toString(), "12 new notification(s)");
}

#include "MainWindowTest.moc"
