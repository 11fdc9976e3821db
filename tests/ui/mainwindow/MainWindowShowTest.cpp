// The main window's first showing at the program's own device pixel ratio (0.96), where the size
// that the window binds while it is made differs from the size it is given once it is complete.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>
#include <QtQml>

#include <memory>
#include <string>
#include <vector>

#include "ToolListModel.h"
#include "ScaledProcess.h"
#include "UiHarness.h"


namespace {

// What the window reads of the main controller before its first screen.
class Controller : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString view MEMBER view CONSTANT)
  Q_PROPERTY(bool automountEnable MEMBER automountEnable CONSTANT)
 public:
  QString view = "Screens/DrivesOverview.qml";
  bool automountEnable = true;
};

}  // namespace

// The window appears once, at its final size. Shown at its bound size (the design size times the
// ratio, 1313 x 738 here) and then set to the design size, it was laid out, drawn and composed by
// the window system twice, and jumped in front of the user.
TEST(MainWindowShow, TheWindowIsShownOnceAtItsFinalSize) {
  qmlRegisterType<ToolListModel>("ToolListModel", 1, 0, "ToolListModel");
  QQmlEngine engine;
  Controller controller;
  QObject* const none = nullptr;
  engine.rootContext()->setContextProperty("drivesController", &controller);
  for (const char* name : {"appSettings", "notifyController", "firmwareController", "softwareController",
                           "selfTestModel", "tableSmart", "drivesModel", "optimizeModel", "targetDrivesModel"})
    engine.rootContext()->setContextProperty(name, none);

  QQmlComponent component(&engine, QUrl("qrc:/main.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.beginCreate(engine.rootContext())));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  ASSERT_NE(window->devicePixelRatio(), 1.0) << "at a ratio of 1 the bound size is the final one";
  std::vector<std::string> shownAt;
  QObject::connect(window.get(), &QWindow::visibleChanged, [&](bool visible) {
    if (visible) shownAt.push_back(std::to_string(window->width()) + " x " + std::to_string(window->height()));
  });
  component.completeCreate();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 20000));
  EXPECT_EQ(shownAt, std::vector<std::string>{"1368 x 768"});
  EXPECT_EQ(window->size(), QSize(1368, 768));
  EXPECT_TRUE(window->isVisible());
}

#include "MainWindowShowTest.moc"
