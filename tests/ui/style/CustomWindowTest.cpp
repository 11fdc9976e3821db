/*
 * Checks how a CustomWindow turns a requested size into a size and position that suit the screen.
 * The fixture swaps the simulated machine's monitor list for one monitor with a known work area,
 * then builds the window from QML against it. Tests compare the calculated values at once, but
 * poll for the real size, position and pointer, which the window system applies later. The monitor
 * list belongs to the shared machine object, so it is put back after the test.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "CustomWindow.h"
#include "UiHarness.h"
#include "WindowFixture.h"

namespace {

class CustomWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail: TearDown runs even when an assertion stops SetUp, and would
    // otherwise restore an empty list.
    saved_ = platform::machine()->system().monitors;
    ratio_ = QGuiApplication::primaryScreen()->devicePixelRatio();
    // A work area of 1280 x 680 logical pixels, whatever the ratio.
    const int w = static_cast<int>(1280 * ratio_), h = static_cast<int>(720 * ratio_);
    // The numbers are corner coordinates in physical pixels, first the whole monitor, then its
    // work area. At ratio 1.5 the work area ends at 1920, 1020, which is 1280 x 680 logical.
    platform::machine()->system().monitors = {sim::Monitor{0, 0, w, h, 0, 0, w, static_cast<int>(680 * ratio_), 96}};
    QQmlComponent component(&engine_);
    component.setData(R"(
      import QtQuick 2.15
      import CustomWindow 1.0
      CustomWindow { color: "#1F1F1F"; visible: true; width: 400; height: 300 })",
                      QUrl("qrc:/tests/CustomWindow.qml"));
    window_.reset(qobject_cast<CustomWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 20000));
  }
  void TearDown() override { platform::machine()->system().monitors = saved_; }

  // Declared before window_, so it is destroyed after the window that was created from it.
  QQmlEngine engine_;
  std::unique_ptr<CustomWindow> window_;
  std::vector<sim::Monitor> saved_;
  qreal ratio_ = 1.0;
};

}  // namespace

TEST_F(CustomWindowTest, ALargeRequestIsFittedIntoTheWorkAreaAndCentred) {
  window_->setWindowWidth(1368);
  window_->setWindowHeight(768);
  EXPECT_EQ(window_->screenAvailableWidth(), 1280);
  EXPECT_EQ(window_->screenAvailableHeight(), 680);
  // A normal window is limited to the work area less 10 in both directions: 1280 - 10 = 1270 and
  // 680 - 10 = 670. Centring then leaves 5 on all sides.
  EXPECT_EQ(window_->effectiveSize(), QSize(1270, 670));
  EXPECT_EQ(window_->centredPosition(), QPoint(5, 5));
  EXPECT_DOUBLE_EQ(window_->scaleRatio(), ratio_);
  UI_WAIT_EQ(window_->size(), QSize(1270, 670), 10000);
  UI_WAIT_EQ(window_->position(), QPoint(5, 5), 10000);
}

TEST_F(CustomWindowTest, ASmallRequestKeepsItsSize) {
  window_->setWindowWidth(800);
  window_->setWindowHeight(600);
  EXPECT_EQ(window_->effectiveSize(), QSize(800, 600));
  // (1280 - 800) / 2 = 240 and (680 - 600) / 2 = 40.
  EXPECT_EQ(window_->centredPosition(), QPoint(240, 40));
  UI_WAIT_EQ(window_->size(), QSize(800, 600), 10000);
  // One pixel inside the margin is already too much.
  window_->setWindowWidth(1271);
  EXPECT_EQ(window_->effectiveSize().width(), 1270);
  window_->setWindowWidth(1269);
  EXPECT_EQ(window_->effectiveSize().width(), 1269);
}

TEST_F(CustomWindowTest, MaximisedTakesTheWholeWorkAreaAtTheOrigin) {
  window_->setWindowWidth(800);
  window_->setWindowHeight(600);
  window_->windowMaximized();
  EXPECT_EQ(window_->customWinState(), CustomWindow::CUSTOM_MAXIMIZED);
  EXPECT_EQ(window_->windowStates(), Qt::WindowNoState) << "Qt sees a normal window";
  // The 10-pixel margin of a normal window does not apply here, so the position is 0, 0 rather
  // than 5, 5.
  EXPECT_EQ(window_->effectiveSize(), QSize(1280, 680));
  EXPECT_EQ(window_->centredPosition(), QPoint(0, 0));
  UI_WAIT_EQ(window_->size(), QSize(1280, 680), 10000);
  window_->windowNormal();
  EXPECT_EQ(window_->customWinState(), CustomWindow::CUSTOM_WINDOW);
  // Maximising left the requested 800 x 600 alone, so restoring needs no new request.
  EXPECT_EQ(window_->effectiveSize(), QSize(800, 600));
  UI_WAIT_EQ(window_->size(), QSize(800, 600), 10000);
}

TEST_F(CustomWindowTest, StateRules) {
  QSignalSpy changed(window_.get(), &CustomWindow::customWinStateChanged);
  window_->setCustomWinState(CustomWindow::CUSTOM_WINDOW);
  EXPECT_EQ(changed.count(), 0);
  window_->windowMaximized();
  window_->windowMinimized();
  EXPECT_EQ(window_->customWinState(), CustomWindow::CUSTOM_MINIMIZED);
  window_->windowMinimized();
  // One signal for maximising and one for the first minimising. Setting the state the window
  // already has sends none.
  EXPECT_EQ(changed.count(), 2);
  window_->setCustomWinState(CustomWindow::CUSTOM_INVALID);
  EXPECT_EQ(window_->customWinState(), CustomWindow::CUSTOM_INVALID);
  // Final: no slot changes it again.
  window_->windowNormal();
  window_->windowMaximized();
  window_->windowMinimized();
  window_->setCustomWinState(CustomWindow::CUSTOM_WINDOW);
  EXPECT_EQ(window_->customWinState(), CustomWindow::CUSTOM_INVALID);
  EXPECT_EQ(changed.count(), 3);
}

TEST_F(CustomWindowTest, AScreenChangeRecalculatesUnlessPositionUpdatesAreOff) {
  window_->setWindowWidth(1000);
  window_->setWindowHeight(600);
  UI_WAIT_EQ(window_->position(), QPoint(140, 40), 10000);
  // The screen now has a smaller work area.
  const int w = static_cast<int>(900 * ratio_), h = static_cast<int>(600 * ratio_);
  platform::machine()->system().monitors = {sim::Monitor{0, 0, w, h, 0, 0, w, h, 96}};

  // With updates off, calculatePosition leaves both the calculated size and the real position as
  // they were, although the monitor has already shrunk.
  window_->setCanUpdatePosition(false);
  window_->calculatePosition(window_->screen());
  EXPECT_EQ(window_->effectiveSize(), QSize(1000, 600)) << "not recalculated";
  // A move would arrive late, so the test gives it time before checking that none came.
  QTest::qWait(100);
  EXPECT_EQ(window_->position(), QPoint(140, 40)) << "not moved";

  window_->setCanUpdatePosition(true);
  window_->calculatePosition(window_->screen());
  // The same call now reads the new work area: 900 - 10 = 890 and 600 - 10 = 590.
  EXPECT_EQ(window_->effectiveSize(), QSize(890, 590));
  UI_WAIT_EQ(window_->size(), QSize(890, 590), 10000);
}

TEST_F(CustomWindowTest, SetCursorPosLiftsAPointerBelowTheAvailableHeight) {
  window_->setWindowWidth(800);
  const struct {
    int y;
    int expected;
  } cases[] = {{700, 670}, {671, 670}, {670, 670}, {300, 300}};
  for (const auto& c : cases) {
    QCursor::setPos(window_->screen(), 200, c.y);
    // Waits until the pointer has really arrived, or setCursorPos could act on its earlier
    // position.
    UI_WAIT_EQ(QCursor::pos(window_->screen()).y(), c.y, 10000);
    window_->setCursorPos();
    // The limit is 680 - 10 = 670: 671 is lifted by one, while 670 and 300 stay. Only y is
    // corrected.
    UI_WAIT_EQ(QCursor::pos(window_->screen()).y(), c.expected, 10000);
    EXPECT_EQ(QCursor::pos(window_->screen()).x(), 200);
  }
}
