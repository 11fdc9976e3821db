#include "CustomWindowFrameless.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSet>

#include "CustomWindowHelper.h"
#include "platform/win32.h"

namespace {
// The title bar's icons (minimise, maximise, close, help ...) take its rightmost logical pixels.
constexpr int kTitleBarIconsWidth = 214;
}  // namespace

class CustomWindowFramelessPrivate : public CustomWindowTester {
 public:
  QMargins borderMargins() const override { return {}; }
  QMargins maximizedFrameMargins() const override { return {}; }
  bool isCaptionArea(const QPoint& point, const QRect& windowRect) const override {
    const double ratio = window ? window->devicePixelRatio() : 1.0;
    const int right = windowRect.x() + windowRect.width();
    return point.x() < right - kTitleBarIconsWidth * ratio && point.y() < windowRect.y() + titleBarHeight * ratio;
  }

  QQuickWindow* window = nullptr;
  CustomWindowHelper* helper = nullptr;
  int titleBarHeight = 0;
  QSet<QQuickItem*> includeItems;
};

CustomWindowFrameless::CustomWindowFrameless(QObject* parent) : QObject(parent), d_(new CustomWindowFramelessPrivate) {}

CustomWindowFrameless::~CustomWindowFrameless() = default;

void CustomWindowFrameless::componentComplete() {
  QObject* p = parent();
  while (p && !(p->inherits("QQuickItem") && qstrcmp(p->metaObject()->className(), "QQuickRootItem") == 0))
    p = p->parent();
  if (!p) return;
  QQuickWindow* window = static_cast<QQuickItem*>(p)->window();
  if (!window) return;
  d_->window = window;
  d_->helper = new CustomWindowHelper(window, d_.data());
  connect(window, &QWindow::visibilityChanged, this,
          [this](QWindow::Visibility visibility) { setCustomWindowState(visibility); });
  emit scaleFactorChanged();
}

QWindow* CustomWindowFrameless::window() const {
  return d_->window;
}

int CustomWindowFrameless::titleBarHeight() const {
  return d_->titleBarHeight;
}

double CustomWindowFrameless::scaleFactor() const {
  return d_->window ? d_->window->devicePixelRatio() : 1.0;
}

void CustomWindowFrameless::setTitleBarHeight(int value) {
  if (value == d_->titleBarHeight) return;
  d_->titleBarHeight = value;
  emit titleBarHeightChanged();
}

void CustomWindowFrameless::setCustomWindowState(int newCustomWindowState) {
  if (newCustomWindowState == customWindowState_) return;
  customWindowState_ = newCustomWindowState;
  emit customWindowStateChanged();
}

void CustomWindowFrameless::addIncludeItem(QQuickItem* item) {
  d_->includeItems.insert(item);
}

void CustomWindowFrameless::removeIncludeItem(QQuickItem* item) {
  d_->includeItems.remove(item);
}

void CustomWindowFrameless::triggerMinimizeButtonAction() {
  if (!d_->window) return;
  // The other flags stay, so that a maximised window comes back maximised.
  d_->window->setWindowStates((d_->window->windowStates() & ~Qt::WindowActive) | Qt::WindowMinimized);
}

void CustomWindowFrameless::triggerMaximizeButtonAction() {
  if (!d_->window) return;
  if (d_->window->visibility() != QWindow::Maximized)
    d_->window->showMaximized();
  else
    d_->window->showNormal();
  setCustomWindowState(d_->window->visibility());
}

void CustomWindowFrameless::triggerCloseButtonAction() {
  if (d_->window) d_->window->close();
}

QSize CustomWindowFrameless::workAreaSize() const {
  // Detached, the primary monitor's work area is reported.
  const HMONITOR monitor =
      d_->window ? MonitorFromWindow(reinterpret_cast<HWND>(d_->window->winId()), MONITOR_DEFAULTTONEAREST)
                 : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (monitor && GetMonitorInfoW(monitor, &info))
    return QSize(info.rcWork.right - info.rcWork.left, info.rcWork.bottom - info.rcWork.top);
  // A window the system cannot place: its screen's available area, in physical pixels.
  const QScreen* screen = d_->window ? d_->window->screen() : nullptr;
  return screen ? screen->availableGeometry().size() * screen->devicePixelRatio() : QSize();
}

int CustomWindowFrameless::availableHeigth() const {
  return static_cast<int>(workAreaSize().height() / scaleFactor());
}

int CustomWindowFrameless::availableWidth() const {
  return static_cast<int>(workAreaSize().width() / scaleFactor());
}

void CustomWindowFrameless::setAvailableHeigth(int value) {
  availableHeigth_ = value;
  emit availableHeigthChanged();
}

void CustomWindowFrameless::setAvailableWidth(int value) {
  availableWidth_ = value;
  emit availableWidthChanged();
}
