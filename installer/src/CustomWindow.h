// The setup window's type: a frameless window whose size follows the pixel ratio of the screen it
// is shown on, kept inside the work area of the monitor under the cursor and centred there.
#pragma once

#include <QQuickWindow>
#include <QRect>
#include <QSize>

class QScreen;

class CustomWindow : public QQuickWindow {
  Q_OBJECT
  Q_PROPERTY(int windowWidth READ windowWidth WRITE setWindowWidth NOTIFY windowWidthChanged)
  Q_PROPERTY(int windowHeight READ windowHeight WRITE setWindowHeight NOTIFY windowHeightChanged)
  Q_PROPERTY(double scaleRatio READ scaleRatio WRITE setScaleRatio NOTIFY scaleRatioChanged)

 public:
  explicit CustomWindow(QWindow* parent = nullptr);

  int windowWidth() const { return windowWidth_; }
  int windowHeight() const { return windowHeight_; }
  double scaleRatio() const { return scaleRatio_; }
  int effectiveWidth() const { return effectiveWidth_; }
  int effectiveHeight() const { return effectiveHeight_; }
  QPoint centredPosition() const { return QPoint(positionX_, positionY_); }

  void updateSize();
  // The work area of the monitor under the cursor (or the nearest one) in this window's
  // device-independent pixels.
  QSize availableSize() const;
  void centerWindow();

 public slots:
  void setWindowWidth(int width);
  void setWindowHeight(int height);
  void setScaleRatio(double ratio);
  void availableScreenSizeChanged(const QRect& geometry);
  void calculatePosition(QScreen* screen);
  void reupdateWidth(int width);
  void reupdateHeight(int height);

 signals:
  void windowWidthChanged();
  void windowHeightChanged();
  void scaleRatioChanged();

 private:
  int windowWidth_ = 0;
  int windowHeight_ = 0;
  double scaleRatio_ = 0.0;
  int effectiveWidth_ = 0;
  int effectiveHeight_ = 0;
  int screenX_ = 0;
  int screenY_ = 0;
  int positionX_ = 0;
  int positionY_ = 0;
  QScreen* currentScreen_ = nullptr;
};
