/*
 * Exercises CustomWindowFrameless, the QML-facing helper, through its actions, properties and
 * signals. Most tests use the instance that the fixture's window contains and compare its state
 * number with what Qt reports for that window. The state is followed in both directions: an action
 * changes the window, and a change made on the window shows up in the helper. Sizes are expected
 * in logical pixels, worked out from the simulated monitors.
 */
#include <QQuickItem>
#include <QSignalSpy>

#include "WindowFixture.h"

TEST_F(FramelessWindowTest, AttachesToTheWindowItSitsIn) {
  EXPECT_EQ(frameless_->window(), window_.get());
  EXPECT_DOUBLE_EQ(frameless_->scaleFactor(), window_->devicePixelRatio());
  EXPECT_EQ(frameless_->titleBarHeight(), kTitleBar);
}

// Created with no window around it, the helper has a null window and a scale factor of 1.0. The
// expected sizes are therefore the plain 1920 and 1040, even when the process runs at another
// ratio.
TEST_F(FramelessWindowTest, StaysDetachedOutsideAWindow) {
  QQmlComponent component(&engine_);
  component.setData("import Tidepool.Window 1.0\nFramelessHelper {}", QUrl("qrc:/tests/Detached.qml"));
  std::unique_ptr<QObject> object(component.create());
  auto* detached = qobject_cast<CustomWindowFrameless*>(object.get());
  ASSERT_TRUE(detached) << component.errorString().toStdString();
  EXPECT_EQ(detached->window(), nullptr);
  EXPECT_DOUBLE_EQ(detached->scaleFactor(), 1.0);
  // The actions do nothing; the primary monitor's work area is reported.
  detached->triggerMaximizeButtonAction();
  detached->triggerMinimizeButtonAction();
  detached->triggerCloseButtonAction();
  EXPECT_EQ(detached->customWindowState(), 0);
  EXPECT_EQ(detached->availableHeigth(), 1040);
  EXPECT_EQ(detached->availableWidth(), 1920);
}

// One action does both jobs: it maximises a normal window and restores a maximised one. State 4
// goes with a maximised window and 2 with a normal one.
TEST_F(FramelessWindowTest, MaximiseAndRestoreSetTheState) {
  frameless_->triggerMaximizeButtonAction();
  EXPECT_EQ(frameless_->customWindowState(), 4);
  EXPECT_EQ(window_->visibility(), QWindow::Maximized);
  frameless_->triggerMaximizeButtonAction();
  EXPECT_EQ(frameless_->customWindowState(), 2);
  EXPECT_EQ(window_->visibility(), QWindow::Windowed);
}

// Here the window is changed directly, without the helper's actions, and the helper must still
// report the new state at once.
TEST_F(FramelessWindowTest, TheStateFollowsTheWindow) {
  window_->showMaximized();
  EXPECT_EQ(frameless_->customWindowState(), 4);
  window_->showNormal();
  EXPECT_EQ(frameless_->customWindowState(), 2);
}

TEST_F(FramelessWindowTest, MinimisingAMaximisedWindowKeepsItsMaximisedFlag) {
  frameless_->triggerMaximizeButtonAction();
  frameless_->triggerMinimizeButtonAction();
  // Both flags must be set together, so the window still carries its maximised state while
  // minimised; only the active flag is gone.
  EXPECT_TRUE(window_->windowStates() & Qt::WindowMinimized);
  EXPECT_TRUE(window_->windowStates() & Qt::WindowMaximized);
  EXPECT_FALSE(window_->windowStates() & Qt::WindowActive);
}

TEST_F(FramelessWindowTest, CloseActionClosesTheWindow) {
  // Without this, a window that was never shown would pass the check below.
  ASSERT_TRUE(window_->isVisible());
  frameless_->triggerCloseButtonAction();
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(FramelessWindowTest, AvailableSizesAreTheWorkAreaInLogicalPixels) {
  // The default display: 1920 x 1080 with a 40-pixel taskbar.
  EXPECT_EQ(frameless_->availableHeigth(), static_cast<int>(1040 / ratio_));
  // Division by the ratio drops the fraction: at 1.5 the height is 1040 / 1.5 = 693 and the width
  // is 1280.
  EXPECT_EQ(frameless_->availableWidth(), static_cast<int>(1920 / ratio_));
  // A window on the second monitor reads that monitor's work area.
  setMonitors({sim::Monitor{}, sim::Monitor{1920, 0, 3200, 1024, 1920, 0, 3200, 984, 96}});
  // Left edge 2000 lies beyond 1920, where the first monitor ends. The second work area is 3200 -
  // 1920 = 1280 wide and 984 high, which gives 853 and 656 at ratio 1.5.
  platform::setWindowRect(hwnd_, 2000, 10, 2000 + physical(1000), 10 + physical(700));
  EXPECT_EQ(frameless_->availableHeigth(), static_cast<int>(984 / ratio_));
  EXPECT_EQ(frameless_->availableWidth(), static_cast<int>(1280 / ratio_));
  // A written value is kept and signalled, but reading recomputes.
  QSignalSpy changed(frameless_, &CustomWindowFrameless::availableHeigthChanged);
  frameless_->setAvailableHeigth(5);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(frameless_->availableHeigth(), static_cast<int>(984 / ratio_));
}

TEST_F(FramelessWindowTest, SettersSignalOnlyChanges) {
  QSignalSpy title(frameless_, &CustomWindowFrameless::titleBarHeightChanged);
  QSignalSpy state(frameless_, &CustomWindowFrameless::customWindowStateChanged);
  // Writing the current value must not signal; the change to 48 gives the one signal counted
  // below. The state setter is tested in the same way.
  frameless_->setTitleBarHeight(kTitleBar);
  frameless_->setTitleBarHeight(48);
  frameless_->setCustomWindowState(frameless_->customWindowState());
  frameless_->setCustomWindowState(3);
  EXPECT_EQ(title.count(), 1);
  EXPECT_EQ(state.count(), 1);
  // The caption follows the new height.
  long result = 0;
  // Row 44 lies below the old 40-pixel title bar but inside the new one of 48, so it is caption
  // only if the hit test uses the new height.
  EXPECT_TRUE(send(WM_NCHITTEST, 0, pointParam(kLeft + 5, kTop + physical(44)), &result));
  EXPECT_EQ(result, HTCAPTION);
}

TEST_F(FramelessWindowTest, IncludeItemsCanBeAddedAndRemoved) {
  QQuickItem item;
  frameless_->addIncludeItem(&item);
  // The item is a local that dies before the fixture's window, so it is taken out again first.
  frameless_->removeIncludeItem(&item);
  // The caption test does not consult them.
  long result = 0;
  EXPECT_TRUE(send(WM_NCHITTEST, 0, pointParam(kLeft + 5, kTop + 5), &result));
  EXPECT_EQ(result, HTCAPTION);
}
