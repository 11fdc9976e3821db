/*
 * Answers the native messages of a frameless window and keeps the tables that lead from a native
 * handle to its helper. A helper binds its window at construction and again when a Show or
 * window-id event finds a new handle. From then on nativeEventFilter looks up the receiving handle
 * and passes the message to handleNativeMessage, whose return value decides whether Qt goes on
 * with it. The scale factor starts as the screen's pixel ratio, is replaced on WM_DPICHANGED and
 * feeds both the maximised margins and the size fitting.
 */
#include "CustomWindowHelper.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cmath>

namespace {

// The size the main window opens with, in logical pixels.
constexpr int kNormalWidth = 1368;
constexpr int kNormalHeight = 768;
// After a move or size loop the window is fitted once the loop's last capture change is over.
constexpr int kFitDelayMs = 100;

// The scale of a display resolution: the Windows scaling steps times the program's fixed Qt
// scale factor of 0.96; anything else is taken as 200 percent.
double scaleOfDpi(int dpi) {
  // 120 dpi is 125 percent, so 1.25 * 0.96 = 1.2. Nothing is interpolated: 110 dpi gives 2.0, as
  // 192 does.
  switch (dpi) {
    case 96:
      return 0.96;
    case 120:
      return 1.2;
    case 144:
      return 1.44;
    case 168:
      return 1.68;
    default:
      return 2.0;
  }
}

CustomWindowFilter*& filterSlot() {
  static CustomWindowFilter* filter = nullptr;
  return filter;
}

}  // namespace

class CustomWindowHelperPrivate {
 public:
  CustomWindowHelperPrivate(CustomWindowHelper* q, QWindow* window, CustomWindowTester* tester)
      : q(q), window(window), tester(tester) {}
  // When the parent window deletes the helper, its QWindow part is already destroyed, so
  // bindWindow with a null helper must use the pointer as a lookup key and not call into it.
  ~CustomWindowHelperPrivate() { CustomWindowFilter::bindWindow(window, nullptr); }

  CustomWindowHelper* q;
  QWindow* window;
  CustomWindowTester* tester;
  WId lastHandle = 0;
  double scaleFactor = 1.0;
};

CustomWindowHelper::CustomWindowHelper(QWindow* window, CustomWindowTester* tester)
    : QObject(window), d_(new CustomWindowHelperPrivate(this, window, tester)) {
  Q_ASSERT(window && tester);
  if (window->screen()) d_->scaleFactor = window->screen()->devicePixelRatio();
  // The flag is read once, here: a window made frameless later gets neither the event filter nor a
  // binding.
  if (window->flags() & Qt::FramelessWindowHint) {
    window->installEventFilter(this);
    attachNativeWindow();
  }
}

CustomWindowHelper::~CustomWindowHelper() = default;

double CustomWindowHelper::scaleFactor() const {
  return d_->scaleFactor;
}

bool CustomWindowHelper::eventFilter(QObject* object, QEvent* event) {
  if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) attachNativeWindow();
  return QObject::eventFilter(object, event);
}

void CustomWindowHelper::attachNativeWindow() {
  // winId() creates the native window if there is none yet. Repeated Show events with an unchanged
  // handle end at the next line.
  const WId handle = d_->window->winId();
  if (handle == 0 || handle == d_->lastHandle) return;
  d_->lastHandle = handle;
  CustomWindowFilter::bindWindow(d_->window, this);
}

QRect CustomWindowHelper::workArea() const {
  const HMONITOR monitor = MonitorFromWindow(reinterpret_cast<HWND>(d_->window->winId()), MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (monitor && GetMonitorInfoW(monitor, &info))
    return QRect(info.rcWork.left, info.rcWork.top, info.rcWork.right - info.rcWork.left,
                 info.rcWork.bottom - info.rcWork.top);
  return d_->window->screen() ? d_->window->screen()->availableGeometry() : QRect();
}

void CustomWindowHelper::fitToWorkArea() {
  QWindow* window = d_->window;
  const QRect area = workArea();
  const double ratio = window->devicePixelRatio();
  const bool maximized = window->windowStates() & Qt::WindowMaximized;
  // Each side is decided alone. With a factor and ratio of 2.0 and an area 1920 wide, 2.0 * 1368 =
  // 2736 does not fit, so the width becomes 1920 / 2 = 960. Where the normal size fits, a window
  // that is not maximised goes back to it, whatever size the user had dragged it to.
  if (d_->scaleFactor * kNormalWidth > area.width())
    window->setWidth(static_cast<int>(area.width() / ratio));
  else if (!maximized)
    window->setWidth(kNormalWidth);
  if (d_->scaleFactor * kNormalHeight > area.height())
    window->setHeight(static_cast<int>(area.height() / ratio));
  else if (!maximized)
    window->setHeight(kNormalHeight);
  // Until the delayed fit gets here the count stays at 1, and a further capture change queues
  // another fit.
  captureChangeCount_ = 0;
}

bool CustomWindowHelper::handleNativeMessage(MSG* msg, long* result) {
  QWindow* window = d_->window;
  RECT outer{};
  GetWindowRect(msg->hwnd, &outer);
  const QRect windowRect(outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top);

  switch (msg->message) {
    case WM_CAPTURECHANGED:
      // A move or size loop takes the capture and gives it back: the second change ends it.
      if (captureChangeCount_ == 1)
        QTimer::singleShot(kFitDelayMs, this, [this] { fitToWorkArea(); });
      else
        ++captureChangeCount_;
      return false;

    case WM_NCHITTEST: {
      // The words are signed: on a monitor left of the primary one, x = -10 arrives as 0xFFF6 and
      // would read as 65526 without the cast.
      const QPoint point(static_cast<SHORT>(LOWORD(msg->lParam)), static_cast<SHORT>(HIWORD(msg->lParam)));
      const bool caption = !d_->tester || d_->tester->isCaptionArea(point, windowRect);
      if (result) *result = caption ? HTCAPTION : HTCLIENT;
      return true;
    }

    case WM_NCACTIVATE:
      if (auto* quick = qobject_cast<QQuickWindow*>(window)) quick->update();
      return false;

    case WM_NCCALCSIZE:
      // With TRUE the proposed client rectangle is the whole window: no non-client frame.
      if (msg->wParam != TRUE) return false;
      if (result) *result = 0;
      return true;

    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(msg->lParam);
      if (!info) return false;
      const QRect area = workArea();
      QMargins m;
      if (d_->tester) {
        const QMargins raw = d_->tester->maximizedFrameMargins();
        const auto scaled = [this](int v) { return static_cast<int>(std::lround(v * d_->scaleFactor)); };
        m = QMargins(scaled(raw.left()), scaled(raw.top()), scaled(raw.right()), scaled(raw.bottom()));
      }
      info->ptMaxPosition = POINT{-m.left(), -m.top()};
      // The window grows by the margins so that they fall outside the area. With 8 on each side, a
      // factor of 1.44 and an area of 1920 x 1040, each margin is 11.52, rounded to 12: position
      // (-12, -12), size 1944 x 1064.
      info->ptMaxSize = POINT{area.width() + m.left() + m.right(), area.height() + m.top() + m.bottom()};
      info->ptMinTrackSize = POINT{window->minimumWidth(), window->minimumHeight()};
      info->ptMaxTrackSize = POINT{window->maximumWidth(), window->maximumHeight()};
      if (result) *result = 0;
      return false;
    }

    // Both sides must be able to vary; one fixed side is enough to swallow the double-click.
    case WM_NCLBUTTONDBLCLK:
      // A resizable window maximises and restores on a caption double-click; a fixed one not.
      if (window->minimumWidth() < window->maximumWidth() && window->minimumHeight() < window->maximumHeight())
        return false;
      if (result) *result = 0;
      return true;

    case WM_DPICHANGED:
      d_->scaleFactor = scaleOfDpi(HIWORD(msg->wParam));
      if (result) *result = 0;
      return false;

    default:
      return false;
  }
}

CustomWindowFilter* CustomWindowFilter::instance() {
  return filterSlot();
}

void CustomWindowFilter::bindWindow(QWindow* window, CustomWindowHelper* helper) {
  CustomWindowFilter*& filter = filterSlot();
  if (!filter) {
    if (!QCoreApplication::instance()) return;
    // Lives until the application ends; the application keeps only a pointer to it.
    filter = new CustomWindowFilter();
    QCoreApplication::instance()->installNativeEventFilter(filter);
  }
  if (!helper) {
    const auto handle = filter->windows_.find(window);
    if (handle == filter->windows_.end()) return;
    CustomWindowHelper* bound = filter->handles_.take(handle.value());
    filter->windows_.erase(handle);
    if (bound) filter->helpers_.remove(bound);
    return;
  }
  const WId handle = window->winId();
  const auto known = filter->helpers_.constFind(helper);
  if (known != filter->helpers_.constEnd() && known.value() == handle) return;
  // A re-created native window has a new handle. The old entry must go, or messages for a later
  // window that reuses that handle would reach this helper.
  if (known != filter->helpers_.constEnd()) filter->handles_.remove(known.value());
  filter->handles_.insert(handle, helper);
  filter->helpers_.insert(helper, handle);
  filter->windows_.insert(window, handle);
}

bool CustomWindowFilter::nativeEventFilter(const QByteArray& eventType, void* message, long* result) {
  // Only Windows messages are read as MSG; the events of other platforms (xcb) pass untouched.
  if (!message || (eventType != "windows_generic_MSG" && eventType != "windows_dispatcher_MSG")) return false;
  auto* msg = static_cast<MSG*>(message);
  // An unknown handle gives null, so messages for windows without a helper go on to Qt.
  CustomWindowHelper* helper = handles_.value(reinterpret_cast<WId>(msg->hwnd));
  return helper ? helper->handleNativeMessage(msg, result) : false;
}
