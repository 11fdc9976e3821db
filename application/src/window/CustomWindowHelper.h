// Native window-message handling of a frameless window: one helper per window answers the
// window messages that give it dragging, maximising to the work area and no system frame; one
// process-wide filter routes each message to the helper of the window that receives it.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QObject>
#include <QRect>
#include <QScopedPointer>
#include <QWindow>

#include "CustomWindowTester.h"
#include "platform/win32.h"

class QWindow;
class CustomWindowHelperPrivate;

class CustomWindowHelper : public QObject {
  Q_OBJECT
 public:
  // Both must be given. The window becomes the helper's parent; only a frameless window
  // (Qt::FramelessWindowHint) gets native handling.
  CustomWindowHelper(QWindow* window, CustomWindowTester* tester);
  ~CustomWindowHelper() override;

  bool eventFilter(QObject* object, QEvent* event) override;

  // Answers one window message; true when it is handled (Qt and the default window procedure do
  // nothing more). The result is written only when `result` is given.
  bool handleNativeMessage(MSG* msg, long* result);

  // The work area of the window's monitor in physical pixels, or the available geometry of its
  // screen when the monitor cannot be read.
  QRect workArea() const;
  // Fits the window to its work area after a move or size loop ended.
  void fitToWorkArea();

  int captureChangeCount() const { return captureChangeCount_; }
  double scaleFactor() const;

 signals:
  void scaleFactorChanged(double factor);

 private:
  void attachNativeWindow();

  int captureChangeCount_ = 0;
  QScopedPointer<CustomWindowHelperPrivate> d_;
};

class CustomWindowFilter : public QAbstractNativeEventFilter {
 public:
  // Registers the window's current native handle for the helper, or with a null helper takes the
  // window out. The first call while an application exists installs the one filter.
  static void bindWindow(QWindow* window, CustomWindowHelper* helper);
  // The installed filter (null before the first bindWindow with an application).
  static CustomWindowFilter* instance();

  bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

 private:
  QHash<QWindow*, WId> windows_;
  QHash<CustomWindowHelper*, WId> helpers_;
  QHash<WId, CustomWindowHelper*> handles_;
};
