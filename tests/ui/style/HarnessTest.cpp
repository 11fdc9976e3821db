#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QTemporaryFile>

#include "UiHarness.h"

// The harness must give the windows a real X server with OpenGL: an offscreen or software
// fallback draws no graphical effects and would pass screens that show nothing.
TEST(UiHarness, RunsOnXcbWithOpenGLAndDrawsShadows) {
  EXPECT_EQ(QGuiApplication::platformName(), "xcb");
  QTemporaryFile file(QDir::tempPath() + "/shadow-XXXXXX.qml");
  ASSERT_TRUE(file.open());
  file.write(R"(
    import QtQuick 2.15
    import QtGraphicalEffects 1.15
    Rectangle {
      color: "white"
      Rectangle { id: box; objectName: "box"; x: 50; y: 50; width: 60; height: 60; color: "#3366CC" }
      DropShadow {
        anchors.fill: box; source: box
        horizontalOffset: 10; verticalOffset: 10; radius: 4; samples: 9; color: "black"
      }
    })");
  file.close();
  uitest::QmlView view(QUrl::fromLocalFile(file.fileName()), {}, QSize(200, 200));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  ASSERT_EQ(QQuickWindow::sceneGraphBackend(), QString()) << "the default (OpenGL) scene graph";
  const QString path = view.save("drop-shadow");
  const QImage image(path);
  ASSERT_FALSE(image.isNull());
  // Beside the box, where only the shadow can be, and far from it.
  const QColor shadow = uitest::pixelAt(image, QPointF(115, 100));
  EXPECT_LT(shadow.lightness(), 200) << "no shadow drawn: " << shadow.name().toStdString();
  EXPECT_EQ(uitest::pixelAt(image, QPointF(180, 20)), QColor("white"));
  EXPECT_EQ(uitest::pixelAt(image, QPointF(80, 80)), QColor("#3366CC"));
}

TEST(UiHarness, ScreenshotsGoUnderTheArtifactsFolder) {
  const QString dir = uitest::screensDir("UiHarness");
  EXPECT_TRUE(QFileInfo(dir).isDir());
  EXPECT_TRUE(dir.endsWith("/screens/UiHarness"));
}

// A row places what it holds only when the window is polished for a frame: a click aimed at once
// at a button the row has just moved (or a hover over it) must reach it where the frame shows it.
TEST(UiHarness, ClicksAndHoversReachAnItemAPositionerHasJustMoved) {
  QTemporaryFile file(QDir::tempPath() + "/row-XXXXXX.qml");
  ASSERT_TRUE(file.open());
  file.write(R"(
    import QtQuick 2.15
    Rectangle {
      property bool wide: false
      property int clicks: 0
      property bool hovered: area.containsMouse
      color: "white"
      Row {
        x: 10; y: 10
        Rectangle { width: 100; height: 30; visible: wide; color: "grey" }
        Rectangle {
          objectName: "button"; width: 60; height: 30; color: "#3366CC"
          MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: clicks++ }
        }
      }
    })");
  file.close();
  uitest::QmlView view(QUrl::fromLocalFile(file.fileName()), {}, QSize(300, 100));
  ASSERT_TRUE(view.loaded()) << view.errors().toStdString();
  QQuickItem* button = view.item("button");
  ASSERT_TRUE(button);
  ASSERT_TRUE(uitest::waitUntil([&] { return button->x() == 0; }, 5000));

  // The item before the button shows up: the button moves 100 to the right at the next frame.
  view.root()->setProperty("wide", true);
  view.hover(button);
  EXPECT_TRUE(view.root()->property("hovered").toBool());
  EXPECT_EQ(button->x(), 100);
  view.root()->setProperty("wide", false);
  view.click(button);
  EXPECT_EQ(button->x(), 0);
  EXPECT_EQ(view.root()->property("clicks").toInt(), 1);
}
