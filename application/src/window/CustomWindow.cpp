#include "CustomWindow.h"

#include <QCursor>
#include <QScreen>

#include "platform/win32.h"

namespace {
// The space kept free around a normal window inside the work area.
constexpr int kMargin = 10;
// Size changes are applied together once they stop coming.
constexpr int kPendingSizeMs = 30;
}  // namespace

CustomWindow::CustomWindow(QWindow* parent) : QQuickWindow(parent) {
  pendingTimer_.setSingleShot(true);
  pendingTimer_.setInterval(kPendingSizeMs);
  connect(this, &QWindow::screenChanged, this, &CustomWindow::calculatePosition);
  connect(this, &QWindow::widthChanged, this, &CustomWindow::reupdateWidth);
  connect(this, &QWindow::heightChanged, this, &CustomWindow::reupdateHeight);
  connect(&pendingTimer_, &QTimer::timeout, this, &CustomWindow::timeoutHandler);
  follow(screen());
  readAvailableSize();
}

void CustomWindow::follow(QScreen* screen) {
  if (screenConnection_) disconnect(screenConnection_);
  screen_ = screen;
  if (screen)
    screenConnection_ =
        connect(screen, &QScreen::availableGeometryChanged, this, &CustomWindow::availableScreenSizeChanged);
}

void CustomWindow::readAvailableSize() {
  const HMONITOR monitor = MonitorFromPoint(POINT{originX_, originY_}, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  const double ratio = devicePixelRatio();
  if (monitor && GetMonitorInfoW(monitor, &info)) {
    setScreenAvailableWidth(static_cast<int>((info.rcWork.right - info.rcWork.left) / ratio));
    setScreenAvailableHeight(static_cast<int>((info.rcWork.bottom - info.rcWork.top) / ratio));
  } else if (screen_) {
    setScreenAvailableWidth(screen_->availableGeometry().width());
    setScreenAvailableHeight(screen_->availableGeometry().height());
  }
}

void CustomWindow::setScreenAvailableHeight(int value) {
  if (value == screenAvailableHeight_) return;
  screenAvailableHeight_ = value;
  emit screenAvailableHeightChanged();
}

void CustomWindow::setScreenAvailableWidth(int value) {
  if (value == screenAvailableWidth_) return;
  screenAvailableWidth_ = value;
  emit screenAvailableWidthChanged();
}

void CustomWindow::setWindowWidth(int width) {
  if (width == windowWidth_) return;
  windowWidth_ = width;
  calculateScreenSize();
  centre();
  emit windowWidthChanged();
}

void CustomWindow::setWindowHeight(int height) {
  if (height == windowHeight_) return;
  windowHeight_ = height;
  effectiveHeight_ = height;
  calculateScreenSize();
  centre();
  emit windowHeightChanged();
}

void CustomWindow::setScaleRatio(double ratio) {
  if (qFuzzyCompare(ratio, scaleRatio_)) return;
  scaleRatio_ = ratio;
  emit scaleRatioChanged();
}

void CustomWindow::availableScreenSizeChanged(const QRect&) {
  calculateScreenSize();
  centre();
}

void CustomWindow::calculatePosition(QScreen* screen) {
  follow(screen);
  if (!screen) return;
  originX_ = screen->geometry().x();
  originY_ = screen->geometry().y();
  if (canUpdatePosition_) calculateScreenSize();
}

void CustomWindow::setCanUpdatePosition(bool update) {
  if (update == canUpdatePosition_) return;
  canUpdatePosition_ = update;
  emit canUpdatePositionChanged();
}

void CustomWindow::setCustomWinState(int state) {
  // CUSTOM_INVALID is final.
  if (state == customWinState_ || customWinState_ >= CUSTOM_INVALID) return;
  customWinState_ = state;
  emit customWinStateChanged();
}

void CustomWindow::windowMaximized() {
  setWindowState(Qt::WindowNoState);
  setCustomWinState(CUSTOM_MAXIMIZED);
  calculateScreenSize();
  centre();
}

void CustomWindow::windowNormal() {
  setWindowState(Qt::WindowNoState);
  setCustomWinState(CUSTOM_WINDOW);
  calculateScreenSize();
  centre();
}

void CustomWindow::windowMinimized() {
  setWindowState(Qt::WindowMinimized);
  if (customWinState_ < CUSTOM_MINIMIZED) setCustomWinState(CUSTOM_MINIMIZED);
}

void CustomWindow::calculateScreenSize() {
  readAvailableSize();
  int margin = kMargin;
  effectiveWidth_ = windowWidth_;
  effectiveHeight_ = windowHeight_;
  if (customWinState_ == CUSTOM_MAXIMIZED) {
    effectiveWidth_ = screenAvailableWidth_;
    effectiveHeight_ = screenAvailableHeight_;
    margin = 0;
  }
  if (effectiveWidth_ >= screenAvailableWidth_ - margin) effectiveWidth_ = screenAvailableWidth_ - margin;
  if (effectiveHeight_ >= screenAvailableHeight_ - margin) effectiveHeight_ = screenAvailableHeight_ - margin;
  pendingWidth_ = true;
  pendingHeight_ = true;
  pendingTimer_.start();
  setScaleRatio(devicePixelRatio());
}

void CustomWindow::timeoutHandler() {
  readAvailableSize();
  const Qt::WindowStates state = windowStates();
  const bool maximized = state & (Qt::WindowMaximized | Qt::WindowFullScreen);
  if (pendingHeight_) {
    if (maximized)
      setHeight(screenAvailableHeight_);
    else if (!(state & Qt::WindowMinimized))
      setHeight(effectiveHeight_);
    pendingHeight_ = false;
  }
  if (pendingWidth_) {
    setWidth(state & Qt::WindowMaximized ? screenAvailableWidth_ : effectiveWidth_);
    pendingWidth_ = false;
  }
}

void CustomWindow::centre() {
  centredX_ = static_cast<int>(originX_ + (screenAvailableWidth_ - effectiveWidth_) * 0.5);
  centredY_ = static_cast<int>(originY_ + (screenAvailableHeight_ - effectiveHeight_) * 0.5);
  if (canUpdatePosition_) setPosition(centredX_, centredY_);
}

void CustomWindow::setCursorPos() {
  const QPoint pos = QCursor::pos();
  const int lowest = screenAvailableHeight_ - kMargin;
  if (pos.y() > lowest) QCursor::setPos(pos.x(), lowest);
}
