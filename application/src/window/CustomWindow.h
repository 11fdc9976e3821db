// A window that keeps a requested size inside the work area of its screen, centred, follows
// screen changes and changes of the work area, and offers a maximised state of its own that
// fills the work area while Qt regards the window as normal. QML type "CustomWindow" 1.0.
#pragma once

#include <QPointer>
#include <QQuickWindow>
#include <QTimer>

class QScreen;

class CustomWindow : public QQuickWindow {
  Q_OBJECT
  Q_PROPERTY(int windowWidth READ windowWidth WRITE setWindowWidth NOTIFY windowWidthChanged)
  Q_PROPERTY(int windowHeight READ windowHeight WRITE setWindowHeight NOTIFY windowHeightChanged)
  Q_PROPERTY(double scaleRatio READ scaleRatio WRITE setScaleRatio NOTIFY scaleRatioChanged)
  Q_PROPERTY(bool canUpdatePosition READ canUpdatePosition WRITE setCanUpdatePosition NOTIFY canUpdatePositionChanged)
  Q_PROPERTY(int customWinState READ customWinState WRITE setCustomWinState NOTIFY customWinStateChanged)
  Q_PROPERTY(int screenAvailableHeight READ screenAvailableHeight WRITE setScreenAvailableHeight NOTIFY
                 screenAvailableHeightChanged)
  Q_PROPERTY(int screenAvailableWidth READ screenAvailableWidth WRITE setScreenAvailableWidth NOTIFY
                 screenAvailableWidthChanged)

 public:
  enum CustomWinState { CUSTOM_WINDOW = 0, CUSTOM_MAXIMIZED = 1, CUSTOM_MINIMIZED = 2, CUSTOM_INVALID = 3 };
  Q_ENUM(CustomWinState)

  explicit CustomWindow(QWindow* parent = nullptr);

  int windowWidth() const { return windowWidth_; }
  int windowHeight() const { return windowHeight_; }
  double scaleRatio() const { return scaleRatio_; }
  bool canUpdatePosition() const { return canUpdatePosition_; }
  int customWinState() const { return customWinState_; }
  int screenAvailableHeight() const { return screenAvailableHeight_; }
  int screenAvailableWidth() const { return screenAvailableWidth_; }
  void setScreenAvailableHeight(int value);
  void setScreenAvailableWidth(int value);

  // The size to apply and the last centred position, in logical pixels.
  QSize effectiveSize() const { return QSize(effectiveWidth_, effectiveHeight_); }
  QPoint centredPosition() const { return QPoint(centredX_, centredY_); }

 public slots:
  void setWindowWidth(int width);
  void setWindowHeight(int height);
  void setScaleRatio(double ratio);
  void availableScreenSizeChanged(const QRect& geometry);
  void calculatePosition(QScreen* screen);
  void reupdateWidth(int width) {}
  void reupdateHeight(int height) {}
  void handleWindowState(Qt::WindowState state) {}
  void handleVisibility(QWindow::Visibility visibility) {}
  void setCanUpdatePosition(bool update);
  void setCustomWinState(int state);
  void windowMaximized();
  void windowNormal();
  void windowMinimized();
  void timeoutHandler();
  void calculateScreenSize();
  void setCursorPos();

 signals:
  void windowWidthChanged();
  void windowHeightChanged();
  void scaleRatioChanged();
  void canUpdatePositionChanged();
  void customWinStateChanged();
  void screenAvailableHeightChanged();
  void screenAvailableWidthChanged();

 private:
  void readAvailableSize();
  void centre();
  void follow(QScreen* screen);

  int windowWidth_ = 0;
  int windowHeight_ = 0;
  double scaleRatio_ = 1.0;
  int effectiveWidth_ = 0;
  int effectiveHeight_ = 0;
  int originX_ = 0;
  int originY_ = 0;
  int centredX_ = 0;
  int centredY_ = 0;
  QPointer<QScreen> screen_;
  bool canUpdatePosition_ = true;
  QTimer pendingTimer_;
  bool pendingWidth_ = false;
  bool pendingHeight_ = false;
  int customWinState_ = CUSTOM_WINDOW;
  int screenAvailableHeight_ = 0;
  int screenAvailableWidth_ = 0;
  QMetaObject::Connection screenConnection_;
};
