// Icons in one colour without an effect per icon: "IconTint" (singleton, "AppIcons" 1.0) gives
// an image URL whose image is the icon already coloured, which an Image shows like any other
// (batched with the other small images). The colouring is the ColorOverlay one: an opaque colour
// replaces the icon's colour and keeps its coverage; a translucent one mixes with it.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QUrl>

class QQmlEngine;
class QJSEngine;

// `image` (any format) coloured with `color`, as premultiplied ARGB.
QImage tintImage(const QImage& image, const QColor& color);

// "image://tinted/<colour>/<source>": <colour> is "rrggbb" or "aarrggbb", <source> a "qrc:", "file:"
// or ":/" address. The source is read at the requested size (an SVG drawn at it); an id that
// names no readable image gives a null image (the Image shows nothing and reports an error).
class IconTintProvider : public QQuickImageProvider {
 public:
  IconTintProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

class IconTint : public QObject {
  Q_OBJECT
 public:
  // The engine's image provider is added with its first IconTint.
  static QObject* create(QQmlEngine* engine, QJSEngine*);

  // The address of `source` coloured with `color`; an empty source gives an empty address.
  Q_INVOKABLE QUrl url(const QUrl& source, const QColor& color) const;

 private:
  explicit IconTint(QObject* parent = nullptr) : QObject(parent) {}
};
