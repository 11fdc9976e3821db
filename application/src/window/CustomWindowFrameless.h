// The QML helper of the frameless main window ("FramelessHelper"): declared inside the window, it
// attaches the native message handling to it, says where the caption is, offers the title bar's
// minimise, maximise and close actions, follows the window's state and gives the size of the
// monitor's work area.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QScopedPointer>

class QQuickItem;
class QWindow;
class CustomWindowFramelessPrivate;

class CustomWindowFrameless : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(int titleBarHeight READ titleBarHeight WRITE setTitleBarHeight NOTIFY titleBarHeightChanged)
  Q_PROPERTY(double scaleFactor READ scaleFactor NOTIFY scaleFactorChanged)
  Q_PROPERTY(int customWindowState READ customWindowState WRITE setCustomWindowState NOTIFY customWindowStateChanged)
  Q_PROPERTY(int availableHeigth READ availableHeigth WRITE setAvailableHeigth NOTIFY availableHeigthChanged)
  Q_PROPERTY(int availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY availableWidthChanged)

 public:
  explicit CustomWindowFrameless(QObject* parent = nullptr);
  ~CustomWindowFrameless() override;

  void classBegin() override {}
  void componentComplete() override;

  int titleBarHeight() const;
  double scaleFactor() const;
  int customWindowState() const { return customWindowState_; }
  // Work-area sizes in logical pixels, computed on every read.
  int availableHeigth() const;
  int availableWidth() const;
  void setAvailableHeigth(int value);
  void setAvailableWidth(int value);
  // The window attached at completion, null while detached.
  QWindow* window() const;

 public slots:
  void addIncludeItem(QQuickItem* item);
  void removeIncludeItem(QQuickItem* item);
  void setTitleBarHeight(int value);
  void setCustomWindowState(int newCustomWindowState);
  void triggerMinimizeButtonAction();
  void triggerMaximizeButtonAction();
  void triggerCloseButtonAction();

 signals:
  void titleBarHeightChanged();
  void scaleFactorChanged();
  void customWindowStateChanged();
  void availableHeigthChanged();
  void availableWidthChanged();

 private:
  QSize workAreaSize() const;

  QScopedPointer<CustomWindowFramelessPrivate> d_;
  int customWindowState_ = 0;
  int availableHeigth_ = 0;
  int availableWidth_ = 0;
};
