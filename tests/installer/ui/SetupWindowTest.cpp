// The setup window's size rules on the display stand-in, at the scale factor the process runs
// with (0.96 as the programs; CTest runs this suite again at 1.0 and 1.5).
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <memory>

#include "CustomWindow.h"
#include "TestMachine.h"
#include "platform/Platform.h"

namespace {

// Checks how the window turns a design size into a real one: it scales by the screen's ratio,
// limits the result to the work area of the monitor under the cursor, and centres it there. Each
// test creates a fresh window from QML, and those about size replace the machine's monitor list
// and move the cursor before they set the design size. Expected values are mostly computed from
// the ratio, so the same tests hold at other scale factors.
class CustomWindowTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the window goes before its engine, and both go before
  // the machine they run on.
  testsupport::ScopedMachine m_{[](sim::MachineBuilder&) {}};
  QQmlEngine engine_;
  std::unique_ptr<CustomWindow> window_;
  double ratio_ = 1.0;

  void SetUp() override {
    ratio_ = QGuiApplication::primaryScreen()->devicePixelRatio();
    QQmlComponent component(&engine_);
    component.setData(
        "import QtQuick 2.15\nimport CustomWindow 1.0\nCustomWindow { color: \"#131313\"; visible: true }",
        QUrl("qrc:/tests/Window.qml"));
    window_.reset(qobject_cast<CustomWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 20000));
  }
  // Replaces the whole list on the running machine, so it must be called before the window's size
  // is set again.
  void monitors(std::vector<sim::Monitor> list) { platform::machine()->system().monitors = std::move(list); }
  // The cursor at a physical pixel of the X screen.
  void cursorAt(int x, int y) { QCursor::setPos(QPoint(static_cast<int>(x / ratio_), static_cast<int>(y / ratio_))); }
  // Cuts off the fraction as the window does: at 0.96 a design height of 562 gives 539.52 and so
  // 539.
  int design(int value) const { return static_cast<int>(value * ratio_); }
  // Goes the other way, from physical pixels to the window's units: at 0.96 a work height of 1040
  // gives 1083.33 and so 1083.
  int available(int physical) const { return static_cast<int>(physical / ratio_); }
};

}  // namespace

TEST_F(CustomWindowTest, SizeFollowsTheRatioAndTheWorkAreaUnderTheCursor) {
  const struct {
    const char* what;
    std::vector<sim::Monitor> monitors;
    QPoint cursor;  // physical
    // These are sizes, while the monitor's numbers are edges: the second monitor's work area runs
    // from 1000 to 1920 and is 920 wide.
    int workWidth, workHeight;
  } cases[] = {
      {"full HD", {sim::Monitor{0, 0, 1920, 1080, 0, 0, 1920, 1040, 96}}, {100, 100}, 1920, 1040},
      {"small work area", {sim::Monitor{0, 0, 800, 520, 0, 0, 800, 500, 96}}, {100, 100}, 800, 500},
      {"cursor on the second monitor",
       {sim::Monitor{0, 0, 1000, 1080, 0, 0, 1000, 1040, 96},
        sim::Monitor{1000, 0, 1920, 1080, 1000, 0, 1920, 700, 96}},
       {1500, 300},
       920,
       700},
      {"cursor off every monitor: the nearest",
       {sim::Monitor{0, 0, 1024, 768, 0, 0, 1024, 728, 96}},
       {1800, 1000},
       1024,
       728},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    monitors(c.monitors);
    cursorAt(c.cursor.x(), c.cursor.y());
    window_->setWindowWidth(1);  // a change, so that the design size below is applied afresh
    window_->setWindowHeight(1);
    window_->setWindowWidth(1000);
    window_->setWindowHeight(562);
    const QSize avail(available(c.workWidth), available(c.workHeight));
    EXPECT_EQ(window_->availableSize(), avail);
    // A design size that does not leave 10 free is cut to the available size less 10. At 0.96 the
    // 800 by 500 work area is 833 by 520, so 960 becomes 823 and the height of 539 becomes 510.
    const int w = design(1000) >= avail.width() - 10 ? avail.width() - 10 : design(1000);
    const int h = design(562) >= avail.height() - 10 ? avail.height() - 10 : design(562);
    EXPECT_EQ(window_->effectiveWidth(), w);
    EXPECT_EQ(window_->effectiveHeight(), h);
    const QPoint centre(static_cast<int>((avail.width() - w) * 0.5), static_cast<int>((avail.height() - h) * 0.5));
    EXPECT_EQ(window_->centredPosition(), centre);
    EXPECT_EQ(window_->size(), QSize(w, h));
    if (std::string(c.what) == "small work area") {
      // Where both sides are cut, the 10 left over is split evenly, which gives 5 at any of the
      // ratios.
      EXPECT_EQ(centre, QPoint(5, 5));
    }
  }
}

TEST_F(CustomWindowTest, AtTheProgramsRatioTheWindowIs960By539) {
  // The numbers below are written out for 0.96 and fail at another ratio; the tolerance allows for
  // floating-point error.
  if (std::fabs(ratio_ - 0.96) > 1e-9) GTEST_SKIP() << "runs at 0.96 only";
  monitors({sim::Monitor{0, 0, 1920, 1080, 0, 0, 1920, 1040, 96}});
  cursorAt(10, 10);
  window_->setWindowWidth(1000);
  window_->setWindowHeight(562);
  EXPECT_EQ(window_->size(), QSize(960, 539));
  // 1920 / 0.96 is 2000 and 1040 / 0.96 is cut to 1083, so the window stands at (520, 272).
  EXPECT_EQ(window_->centredPosition(), QPoint((2000 - 960) / 2, (1083 - 539) / 2));
}

TEST_F(CustomWindowTest, MaximisedTakesTheAvailableSizeAtTheOriginAnyOtherResizeSnapsBack) {
  monitors({sim::Monitor{0, 0, 1920, 1080, 0, 0, 1920, 1040, 96}});
  cursorAt(10, 10);
  window_->setWindowWidth(1000);
  window_->setWindowHeight(562);
  // Remembered before the window is disturbed, as the values it must come back to.
  const QSize effective(window_->effectiveWidth(), window_->effectiveHeight());
  const QPoint centre = window_->centredPosition();

  // Resizes from outside arrive from the X server: the window answers them when they do.
  window_->setWidth(500);
  QTRY_COMPARE_WITH_TIMEOUT(window_->width(), effective.width(), 10000);
  window_->setHeight(300);
  QTRY_COMPARE_WITH_TIMEOUT(window_->height(), effective.height(), 10000);
  EXPECT_EQ(window_->centredPosition(), centre);
  // Polled, because the move back to the centre also has to pass through the X server.
  QTRY_COMPARE_WITH_TIMEOUT(window_->position(), centre, 10000);

  // The state must be set first: it decides whether a resize is answered with the available size
  // or the design size. The 700 and 400 passed below are not kept.
  window_->setWindowStates(Qt::WindowMaximized);
  window_->reupdateWidth(700);
  window_->reupdateHeight(400);
  // Maximised, the window takes the full available size, without the margin of 10.
  QTRY_COMPARE_WITH_TIMEOUT(window_->width(), available(1920), 10000);
  QTRY_COMPARE_WITH_TIMEOUT(window_->height(), available(1040), 10000);
  QTRY_COMPARE_WITH_TIMEOUT(window_->position(), QPoint(0, 0), 10000);
}

TEST_F(CustomWindowTest, TheScaleSignalComesOnlyOnAChange) {
  QSignalSpy scale(window_.get(), &CustomWindow::scaleRatioChanged);
  window_->setWindowWidth(1000);
  EXPECT_EQ(scale.count(), 1);
  EXPECT_DOUBLE_EQ(window_->scaleRatio(), ratio_);
  window_->setWindowHeight(562);
  // Neither a new height nor the ratio already in force may send the signal again.
  window_->setScaleRatio(ratio_);
  EXPECT_EQ(scale.count(), 1);
  // A value that differs from the ratios the suite runs at, so it is a change in each run.
  window_->setScaleRatio(2.5);
  EXPECT_EQ(scale.count(), 2);
  QSignalSpy width(window_.get(), &CustomWindow::windowWidthChanged);
  // The design width is 1000 already, so nothing is sent. This is why the size test first sets 1
  // before it applies the design size again.
  window_->setWindowWidth(1000);
  EXPECT_EQ(width.count(), 0);
}
