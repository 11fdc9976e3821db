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
