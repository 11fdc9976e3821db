#include "IconTint.h"

#include <QImageReader>
#include <QQmlEngine>

namespace {

constexpr char kProvider[] = "tinted";

// The colour part of an id: "rrggbb" or "aarrggbb", as QColor names them after a '#'.
QColor colourOf(const QString& text) {
  if (text.size() != 6 && text.size() != 8) return QColor();
  return QColor(QLatin1Char('#') + text);
}

// Where the image of an id's source part is read from: "qrc:/a" and ":/a" from the resources,
// "file:///a" from the disk. Anything else (a network address above all) is not read.
QString pathOf(const QString& source) {
  if (source.startsWith(QLatin1String(":/"))) return source;
  const QUrl url(source);
  if (url.scheme() == QLatin1String("qrc")) return QLatin1Char(':') + url.path();
  if (url.isLocalFile()) return url.toLocalFile();
  return QString();
}

}  // namespace

QImage tintImage(const QImage& image, const QColor& color) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QRgb tint = color.rgba();
  const int ca = qAlpha(tint);
  // Per pixel, with the colour's alpha `ca` (0..255) and the pixel's own colour `p` (not
  // premultiplied): rgb = (p * (255 - ca) + colour * ca) / 255, scaled by the pixel's alpha;
  // the alpha stays.
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const QRgb p = line[x];
      const int a = qAlpha(p);
      if (a == 0) continue;
      auto channel = [a, ca](int premultiplied, int colour) {
        const int own = qMin(255, (premultiplied * 255 + a / 2) / a);
        const int mixed = (own * (255 - ca) + colour * ca + 127) / 255;
        return (mixed * a + 127) / 255;
      };
      line[x] =
          qRgba(channel(qRed(p), qRed(tint)), channel(qGreen(p), qGreen(tint)), channel(qBlue(p), qBlue(tint)), a);
    }
  }
  return out;
}

IconTintProvider::IconTintProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage IconTintProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const int slash = id.indexOf(QLatin1Char('/'));
  const QColor colour = colourOf(id.left(slash));
  const QString path = slash < 0 ? QString() : pathOf(id.mid(slash + 1));
  if (!colour.isValid() || path.isEmpty()) return QImage();
  QImageReader reader(path);
  if (requestedSize.width() > 0 && requestedSize.height() > 0) {
    reader.setScaledSize(requestedSize);
  } else if (requestedSize.width() > 0 || requestedSize.height() > 0) {
    // One side asked for: the other follows the image's proportions.
    const QSize own = reader.size();
    if (own.isEmpty()) return QImage();
    reader.setScaledSize(
        requestedSize.width() > 0
            ? QSize(requestedSize.width(), qMax(1, own.height() * requestedSize.width() / own.width()))
            : QSize(qMax(1, own.width() * requestedSize.height() / own.height()), requestedSize.height()));
  }
  const QImage image = reader.read();
  if (image.isNull()) return QImage();
  if (size) *size = image.size();
  return tintImage(image, colour);
}

QObject* IconTint::create(QQmlEngine* engine, QJSEngine*) {
  if (!engine->imageProvider(QLatin1String(kProvider)))
    engine->addImageProvider(QLatin1String(kProvider), new IconTintProvider);
  return new IconTint;
}

QUrl IconTint::url(const QUrl& source, const QColor& color) const {
  if (source.isEmpty() || !color.isValid()) return QUrl();
  const QString name = color.name(color.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb).mid(1);
  return QUrl(QStringLiteral("image://%1/%2/%3").arg(QLatin1String(kProvider), name, source.toString()));
}
