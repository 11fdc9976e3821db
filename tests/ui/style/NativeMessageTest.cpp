/*
 * Feeds synthetic Windows messages to the installed CustomWindowFilter and checks what it answers
 * for a frameless window. Two outputs matter for a message: the returned flag, which says whether
 * the message was consumed, and the result value, which may be written even when the flag is
 * false. The filter finds the helper by window handle, and the helper keeps state between
 * messages, namely the scale factor and the count of capture changes. Message order therefore
 * matters in the DPI and capture tests. Expected coordinates are physical pixels derived from the
 * fixture's ratio, so the tests hold at different scales.
 */
#include <QScreen>

#include <cstdlib>
#include <QSignalSpy>

#include "UiHarness.h"
#include "WindowFixture.h"

namespace {

// Put into the result before a call. It differs from 0, HTCLIENT and HTCAPTION, so a result that
// still holds it was not written.
constexpr long kUntouched = 0x5A5A;

// A point given from the right or the left edge. A fromRight of 0 selects fromLeft, so the right
// edge itself cannot be expressed and the nearest case uses 1.
struct HitCase {
  const char* what;
  int fromRight;  // logical pixels left of the right edge; 0: use fromLeft
  int fromLeft;
  int down;  // logical pixels below the top; the last pixel row of the title bar is 39
  long expected;
};

}  // namespace

TEST_F(FramelessWindowTest, HitTestsFindTheCaptionLessTheIconStrip) {
  const HitCase cases[] = {
      {"215 from the right in the title bar", 215, 0, 10, HTCAPTION},
      {"214 from the right: the icon strip", 214, 0, 10, HTCLIENT},
      {"at the right edge", 1, 0, 10, HTCLIENT},
      {"left edge, top row", 0, 0, 0, HTCAPTION},
      {"left edge, last title-bar row", 0, 0, kTitleBar - 1, HTCAPTION},
      {"left edge, first row below the title bar", 0, 0, kTitleBar, HTCLIENT},
      {"middle of the window", 0, 600, 400, HTCLIENT},
      {"bottom-left corner", 0, 0, 767, HTCLIENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // At ratio 1 the right edge is 100 + 1368 = 1468, so 215 gives x 1253, still caption, and 214
    // gives 1254, the first column of the strip.
    const int x = c.fromRight ? right() - physical(c.fromRight) : kLeft + physical(c.fromLeft);
    // The last physical row of a logical row still belongs to it.
    const int y = kTop + (c.down == kTitleBar - 1 ? physical(kTitleBar) - 1 : physical(c.down));
    long result = kUntouched;
    EXPECT_TRUE(send(WM_NCHITTEST, 0, pointParam(x, y), &result));
    EXPECT_EQ(result, c.expected) << "x " << x << " y " << y << " ratio " << ratio_;
  }
}

TEST_F(FramelessWindowTest, TheIconStripIsItsWidthInPhysicalPixels) {
  // Pins the boundary to one physical pixel, which the logical cases above cannot do at a
  // fractional ratio.
  const int strip = static_cast<int>(std::lround(214 * ratio_));  // 214 at 1, 321 at 1.5
  long result = kUntouched;
  EXPECT_TRUE(send(WM_NCHITTEST, 0, pointParam(right() - strip - 1, kTop + 5), &result));
  EXPECT_EQ(result, HTCAPTION);
  EXPECT_TRUE(send(WM_NCHITTEST, 0, pointParam(right() - strip, kTop + 5), &result));
  EXPECT_EQ(result, HTCLIENT);
}

TEST_F(FramelessWindowTest, HitTestPointsAreSignedHalves) {
  // A window on a monitor left of the primary one has negative screen coordinates.
  platform::setWindowRect(hwnd_, -1500, -20, -1500 + physical(1368), -20 + physical(768));
  long result = kUntouched;
  // Packed into 16 bits, -1490 becomes 64046. Read as unsigned it would lie far to the right of
  // the window, so the filter has to extend the sign.
  EXPECT_TRUE(send(WM_NCHITTEST, 0, pointParam(-1490, -15), &result));
  EXPECT_EQ(result, HTCAPTION);
  EXPECT_TRUE(send(WM_NCHITTEST, 0, pointParam(-1490, -20 + physical(kTitleBar) + 2), &result));
  EXPECT_EQ(result, HTCLIENT);
}

TEST_F(FramelessWindowTest, HitTestWithoutResultLocationIsStillHandled) {
  // The answer must not depend on having somewhere to store it, and the null pointer must not be
  // written through.
  EXPECT_TRUE(send(WM_NCHITTEST, 0, pointParam(kLeft + 5, kTop + 5), nullptr));
}

TEST_F(FramelessWindowTest, CalcSizeRemovesTheFrameOnlyForTrue) {
  long result = kUntouched;
  // For TRUE, a result of 0 tells Windows that the client area fills the whole window rectangle,
  // which removes the standard frame. FALSE is passed on with the result unwritten.
  EXPECT_TRUE(send(WM_NCCALCSIZE, TRUE, 0, &result));
  EXPECT_EQ(result, 0);
  result = kUntouched;
  EXPECT_FALSE(send(WM_NCCALCSIZE, FALSE, 0, &result));
  EXPECT_EQ(result, kUntouched);
}

TEST_F(FramelessWindowTest, MinMaxInfoComesFromTheWorkAreaAndTheWindowLimits) {
  struct Case {
    const char* what;
    std::vector<sim::Monitor> monitors;
    POINT maxSize;
  } cases[] = {
      {"default display", {sim::Monitor{}}, {1920, 1040}},
      {"taskbar at the left of a larger monitor",
       {sim::Monitor{0, 0, 2560, 1440, 60, 0, 2560, 1440, 96}},
       {2500, 1440}},
  };
  window_->setMinimumSize(QSize(800, 600));
  window_->setMaximumSize(QSize(3000, 2000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setMonitors(c.monitors);
    MINMAXINFO info{};
    long result = kUntouched;
    // The structure is filled in and the result set to 0, yet the message is not consumed, so
    // handling continues after the filter.
    EXPECT_FALSE(send(WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info), &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(info.ptMaxPosition.x, 0);
    EXPECT_EQ(info.ptMaxPosition.y, 0);
    // The size is that of the work area, not of the monitor: with the taskbar at the left it is
    // 2560 - 60 = 2500 wide.
    EXPECT_EQ(info.ptMaxSize.x, c.maxSize.x);
    EXPECT_EQ(info.ptMaxSize.y, c.maxSize.y);
    EXPECT_EQ(info.ptMinTrackSize.x, 800);
    EXPECT_EQ(info.ptMinTrackSize.y, 600);
    EXPECT_EQ(info.ptMaxTrackSize.x, 3000);
    EXPECT_EQ(info.ptMaxTrackSize.y, 2000);
  }
}

// A window counts as resizable only if its minimum and maximum differ in both width and height.
// One fixed dimension is enough to consume the double click, and the result is then 0.
TEST_F(FramelessWindowTest, CaptionDoubleClickIsSwallowedUnlessTheWindowCanResize) {
  struct Case {
    const char* what;
    QSize minimum, maximum;
    bool handled;
  } cases[] = {
      {"resizable", {800, 600}, {3000, 2000}, false},
      {"fixed size", {1368, 768}, {1368, 768}, true},
      {"fixed width only", {1368, 600}, {1368, 2000}, true},
      {"fixed height only", {800, 768}, {3000, 768}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window_->setMinimumSize(c.minimum);
    window_->setMaximumSize(c.maximum);
    long result = kUntouched;
    EXPECT_EQ(send(WM_NCLBUTTONDBLCLK, HTCAPTION, 0, &result), c.handled);
    EXPECT_EQ(result, c.handled ? 0 : kUntouched);
  }
}

TEST_F(FramelessWindowTest, DpiChangesSetTheScaleFactor) {
  const struct {
    int dpi;
    // The factor is the DPI divided by 100, so 144 gives 1.44. The order of the cases matters: 72
    // does not give 0.72, and the factor still reads the 2.0 that the 200 before it set.
    double factor;
  } cases[] = {{96, 0.96}, {120, 1.2}, {144, 1.44}, {168, 1.68}, {200, 2.0}, {72, 2.0}};
  EXPECT_DOUBLE_EQ(helper_->scaleFactor(), window_->screen()->devicePixelRatio());
  for (const auto& c : cases) {
    long result = kUntouched;
    // WM_DPICHANGED carries the DPI twice, for x in the low word and for y in the high word.
    EXPECT_FALSE(send(WM_DPICHANGED, (WPARAM(c.dpi) << 16) | WPARAM(c.dpi), 0, &result));
    EXPECT_EQ(result, 0);
    EXPECT_DOUBLE_EQ(helper_->scaleFactor(), c.factor) << c.dpi;
  }
}

TEST_F(FramelessWindowTest, TheSecondCaptureChangeFitsTheWindowToTheWorkArea) {
  // A narrow monitor: 1280 x 680 of work area in physical pixels.
  setMonitors({sim::Monitor{0, 0, 1280, 720, 0, 0, 1280, 680, 96}});
  platform::setWindowRect(hwnd_, 0, 0, physical(1368), physical(768));
  long result = kUntouched;
  EXPECT_FALSE(send(WM_CAPTURECHANGED, 0, 0, &result));
  EXPECT_EQ(helper_->captureChangeCount(), 1);
  // The resize takes effect later, so the test waits long enough for a wrongly started one to
  // show.
  QTest::qWait(300);
  EXPECT_EQ(window_->width(), 1368) << "one capture change is not the end of a move";
  EXPECT_FALSE(send(WM_CAPTURECHANGED, 0, 0, &result));
  EXPECT_EQ(result, kUntouched);
  // The limits are physical and the window's size is logical: at ratio 1.5 they come to 853 x 453.
  UI_WAIT_EQ(window_->width(), static_cast<int>(1280 / ratio_), 10000);
  UI_WAIT_EQ(window_->height(), static_cast<int>(680 / ratio_), 10000);
  // The count starts again after a fit, which is why the next fit below needs two more messages.
  EXPECT_EQ(helper_->captureChangeCount(), 0);

  // Back on a large monitor it returns to its normal size.
  setMonitors({sim::Monitor{0, 0, 3840, 2160, 0, 0, 3840, 2120, 96}});
  send(WM_CAPTURECHANGED, 0, 0, &result);
  send(WM_CAPTURECHANGED, 0, 0, &result);
  UI_WAIT_EQ(window_->width(), 1368, 10000);
  UI_WAIT_EQ(window_->height(), 768, 10000);
}

TEST_F(FramelessWindowTest, TheFitUsesTheScaleFactorOfTheLastDpiChange) {
  // 1.44 x 1368 = 1970 exceeds a 1920-pixel work area; 1.2 x 1368 = 1642 does not.
  setMonitors({sim::Monitor{}});
  long result = kUntouched;
  // Must come before the capture changes, because the fit works with the factor stored at that
  // moment.
  send(WM_DPICHANGED, (WPARAM(144) << 16) | 144, 0, &result);
  send(WM_CAPTURECHANGED, 0, 0, &result);
  send(WM_CAPTURECHANGED, 0, 0, &result);
  // The factor decides whether the window fits, but the new width is divided by the window's own
  // ratio: 1920 at ratio 1 and 1280 at 1.5.
  UI_WAIT_EQ(window_->width(), static_cast<int>(1920 / ratio_), 10000);
  send(WM_DPICHANGED, (WPARAM(120) << 16) | 120, 0, &result);
  send(WM_CAPTURECHANGED, 0, 0, &result);
  send(WM_CAPTURECHANGED, 0, 0, &result);
  UI_WAIT_EQ(window_->width(), 1368, 10000);
}

TEST_F(FramelessWindowTest, MessagesNotForARegisteredHelperPassUntouched) {
  long result = kUntouched;
  // A handle nobody registered.
  EXPECT_FALSE(send(WM_NCHITTEST, 0, pointParam(kLeft + 5, kTop + 5), &result, reinterpret_cast<HWND>(0x1234)));
  EXPECT_EQ(result, kUntouched);
  // Another platform's event is never read as a window message.
  EXPECT_FALSE(send(WM_NCHITTEST, 0, pointParam(kLeft + 5, kTop + 5), &result, nullptr, "xcb_generic_event_t"));
  EXPECT_FALSE(send(WM_NCCALCSIZE, TRUE, 0, &result, nullptr, "xcb_generic_event_t"));
  EXPECT_EQ(result, kUntouched);
  // No message at all.
  EXPECT_FALSE(CustomWindowFilter::instance()->nativeEventFilter("windows_generic_MSG", nullptr, &result));
  // Unknown messages.
  EXPECT_FALSE(send(0x0401, 0, 0, &result));
  EXPECT_EQ(result, kUntouched);
  // Once the helper is gone, its window's messages pass.
  EXPECT_TRUE(send(WM_NCCALCSIZE, TRUE, 0, &result));
  // The helper is a child of the window. Deleting a QObject takes it off its parent's list, so the
  // window will not delete it again.
  delete helper_;
  helper_ = nullptr;
  result = kUntouched;
  EXPECT_FALSE(send(WM_NCCALCSIZE, TRUE, 0, &result));
  EXPECT_FALSE(send(WM_NCHITTEST, 0, pointParam(kLeft + 5, kTop + 5), &result));
  EXPECT_EQ(result, kUntouched);
}

// The plain window has a helper too but lacks Qt::FramelessWindowHint. WM_NCCALCSIZE with TRUE,
// which is consumed for the fixture's window, must pass here with the result unwritten.
TEST_F(FramelessWindowTest, AWindowWithoutTheFramelessFlagGetsNoHandling) {
  QQuickWindow plain;
  plain.resize(300, 200);
  plain.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain, 20000));
  class Tester : public CustomWindowTester {
    QMargins borderMargins() const override { return {}; }
    QMargins maximizedFrameMargins() const override { return {}; }
    bool isCaptionArea(const QPoint&, const QRect&) const override { return true; }
  } tester;
  new CustomWindowHelper(&plain, &tester);
  long result = kUntouched;
  EXPECT_FALSE(send(WM_NCCALCSIZE, TRUE, 0, &result, reinterpret_cast<HWND>(plain.winId())));
  EXPECT_EQ(result, kUntouched);
}

// Guards the scaled runs: if the ratio did not take effect, the other tests would pass without
// covering it. The macro has to be a string such as "1.5", since atof parses it.
TEST_F(FramelessWindowTest, RunsAtTheProcessRatio) {
#ifdef QSTEN2_UI_SCALE
  EXPECT_DOUBLE_EQ(ratio_, std::atof(QSTEN2_UI_SCALE));
#else
  EXPECT_DOUBLE_EQ(ratio_, 1.0);
#endif
}
