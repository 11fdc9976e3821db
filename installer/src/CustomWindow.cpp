#include "CustomWindow.h"

#include <QCursor>
#include <QScreen>

#include "platform/win32.h"

CustomWindow::CustomWindow(QWindow* parent) : QQuickWindow(parent) {
  connect(this, &QWindow::screenChanged, this, &CustomWindow::calculatePosition);
  connect(this, &QWindow::widthChanged, this, &CustomWindow::reupdateWidth);
  connect(this, &QWindow::heightChanged, this, &CustomWindow::reupdateHeight);
  currentScreen_ = screen();
  if (currentScreen_)
    connect(currentScreen_, &QScreen::availableGeometryChanged, this, &CustomWindow::availableScreenSizeChanged);
}

void CustomWindow::updateSize() {
  const double ratio = devicePixelRatio();
  effectiveHeight_ = static_cast<int>(windowHeight_ * ratio);
  effectiveWidth_ = static_cast<int>(windowWidth_ * ratio);
  const QSize available = availableSize();
  if (effectiveWidth_ >= available.width() - 10) effectiveWidth_ = available.width() - 10;
  if (effectiveHeight_ >= available.height() - 10) effectiveHeight_ = available.height() - 10;
  setHeight(effectiveHeight_);
  setWidth(effectiveWidth_);
  if (ratio != scaleRatio_) {
    scaleRatio_ = ratio;
    emit scaleRatioChanged();
  }
}

QSize CustomWindow::availableSize() const {
  const double ratio = devicePixelRatio();
  // The cursor in physical pixels: Qt reports it in device-independent ones.
  const QPoint logical = QCursor::pos(screen());
  const POINT cursor{static_cast<LONG>(logical.x() * ratio), static_cast<LONG>(logical.y() * ratio)};
  MONITORINFO info{};
  info.cbSize = sizeof info;
  const HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
  if (!monitor || !GetMonitorInfoW(monitor, &info) || ratio <= 0) return {};
  const RECT& work = info.rcWork;
  return QSize(static_cast<int>((work.right - work.left) / ratio), static_cast<int>((work.bottom - work.top) / ratio));
}

void CustomWindow::centerWindow() {
  const QSize available = availableSize();
  positionX_ = static_cast<int>(screenX_ + (available.width() - effectiveWidth_) * 0.5);
  positionY_ = static_cast<int>((available.height() - effectiveHeight_) * 0.5 + screenY_);
  setPosition(positionX_, positionY_);
}

void CustomWindow::setWindowWidth(int width) {
  if (width == windowWidth_) return;
  windowWidth_ = width;
  updateSize();
  centerWindow();
  emit windowWidthChanged();
}

void CustomWindow::setWindowHeight(int height) {
  if (height == windowHeight_) return;
  windowHeight_ = height;
  updateSize();
  centerWindow();
  emit windowHeightChanged();
}

void CustomWindow::setScaleRatio(double ratio) {
  if (ratio == scaleRatio_) return;
  scaleRatio_ = ratio;
  emit scaleRatioChanged();
}

void CustomWindow::availableScreenSizeChanged(const QRect&) {
  showNormal();
  updateSize();
  centerWindow();
}

void CustomWindow::calculatePosition(QScreen* screen) {
  if (currentScreen_)
    disconnect(currentScreen_, &QScreen::availableGeometryChanged, this, &CustomWindow::availableScreenSizeChanged);
  currentScreen_ = screen;
  if (currentScreen_) {
    connect(currentScreen_, &QScreen::availableGeometryChanged, this, &CustomWindow::availableScreenSizeChanged);
    screenX_ = currentScreen_->geometry().x();
    screenY_ = currentScreen_->geometry().y();
  }
  updateSize();
}

void CustomWindow::reupdateWidth(int width) {
  if (windowStates() & Qt::WindowMaximized) {
    setWidth(availableSize().width());
    setPosition(0, 0);
  } else if (width != effectiveWidth_) {
    setWidth(effectiveWidth_);
    centerWindow();
  }
}

void CustomWindow::reupdateHeight(int height) {
  if (windowStates() & Qt::WindowMaximized) {
    setHeight(availableSize().height());
    setPosition(0, 0);
  } else if (height != effectiveHeight_) {
    setHeight(effectiveHeight_);
    centerWindow();
  }
}
