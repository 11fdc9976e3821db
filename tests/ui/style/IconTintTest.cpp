// Icons coloured ahead of drawing: the colouring, the addresses and what the provider refuses.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QTemporaryDir>

#include "IconTint.h"

namespace {

QImage square(QRgb premultiplied) {
  QImage image(4, 4, QImage::Format_ARGB32_Premultiplied);
  image.fill(premultiplied);
  return image;
}

}  // namespace

// Expected values from the effect's formula: rgb = mix(pixel, colour, colour alpha) * pixel alpha,
// alpha kept.
TEST(IconTint, ColouringFollowsTheOverlayFormula) {
  struct Case {
    const char* what;
    QRgb pixel;  // premultiplied
    QColor colour;
    QRgb expected;  // premultiplied
  };
  const Case cases[] = {
      {"opaque colour on an opaque pixel", qRgba(10, 20, 30, 255), QColor(128, 128, 128), qRgba(128, 128, 128, 255)},
      {"opaque colour keeps the coverage", qRgba(50, 50, 50, 128), QColor(255, 61, 65), qRgba(128, 31, 33, 128)},
      {"a transparent colour leaves the pixel", qRgba(40, 80, 120, 255), QColor(Qt::transparent),
       qRgba(40, 80, 120, 255)},
      {"half a colour mixes", qRgba(0, 0, 0, 255), QColor(255, 255, 255, 128), qRgba(128, 128, 128, 255)},
      {"a clear pixel stays clear", qRgba(0, 0, 0, 0), QColor(255, 255, 255), qRgba(0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    const QImage out = tintImage(square(c.pixel), c.colour);
    ASSERT_EQ(out.format(), QImage::Format_ARGB32_Premultiplied) << c.what;
    const QRgb got = out.pixel(1, 1);
    EXPECT_EQ(qAlpha(got), qAlpha(c.expected)) << c.what;
    EXPECT_NEAR(qRed(got), qRed(c.expected), 1) << c.what;
    EXPECT_NEAR(qGreen(got), qGreen(c.expected), 1) << c.what;
    EXPECT_NEAR(qBlue(got), qBlue(c.expected), 1) << c.what;
  }
}

TEST(IconTint, AddressCarriesColourAndSource) {
  QQmlEngine engine;
  QObject* tint = IconTint::create(&engine, nullptr);
  auto* icons = qobject_cast<IconTint*>(tint);
  ASSERT_TRUE(icons);
  EXPECT_TRUE(engine.imageProvider("tinted")) << "the first IconTint of an engine adds the provider";
  EXPECT_EQ(icons->url(QUrl("qrc:/ui/asset/help-1.svg"), QColor("#808080")).toString(),
            "image://tinted/808080/qrc:/ui/asset/help-1.svg");
  EXPECT_EQ(icons->url(QUrl("qrc:/ui/asset/help-1.svg"), QColor(255, 0, 0, 128)).toString(),
            "image://tinted/80ff0000/qrc:/ui/asset/help-1.svg");
  EXPECT_TRUE(icons->url(QUrl(), QColor("#808080")).isEmpty());
  EXPECT_TRUE(icons->url(QUrl("qrc:/ui/asset/help-1.svg"), QColor()).isEmpty());
  // A second one on the same engine keeps the provider it has.
  delete IconTint::create(&engine, nullptr);
  delete tint;
}

TEST(IconTint, ProviderDrawsTheSourceAtTheAskedSizeInTheColour) {
  IconTintProvider provider;
  QSize size;
  const QImage image = provider.requestImage("ff3d41/qrc:/ui/asset/help-1.svg", &size, QSize(20, 20));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(size, QSize(20, 20));
  EXPECT_EQ(image.size(), QSize(20, 20));
  int covered = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = QColor::fromRgba(image.pixel(x, y));
      if (c.alpha() != 255) continue;
      ++covered;
      EXPECT_EQ(c.rgb(), QColor("#ff3d41").rgb()) << x << "," << y;
    }
  EXPECT_GT(covered, 0) << "the icon has fully covered pixels";
  // One side asked for: the other follows the image's proportions (the icon is square).
  EXPECT_EQ(provider.requestImage("ffffff/:/ui/asset/help-1.svg", &size, QSize(32, 0)).size(), QSize(32, 32));
}

TEST(IconTint, ProviderRefusesWhatItCannotRead) {
  QTemporaryDir dir;
  IconTintProvider provider;
  const char* ids[] = {
      "",
      "no-slash",
      "zzzzzz/qrc:/ui/asset/help-1.svg",     // not a colour
      "12345/qrc:/ui/asset/help-1.svg",      // a colour has 6 or 8 digits
      "808080/qrc:/ui/asset/missing.svg",    // no such resource
      "808080/http://example.com/icon.svg",  // never read from the network
      "808080/relative/icon.svg",            // not an address it reads
  };
  for (const char* id : ids) {
    QSize size(-7, -7);
    EXPECT_TRUE(provider.requestImage(id, &size, QSize(16, 16)).isNull()) << id;
    EXPECT_EQ(size, QSize(-7, -7)) << id;
  }
  // Not an image at all.
  QFile text(dir.filePath("notes.svg"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("not an image");
  text.close();
  EXPECT_TRUE(provider.requestImage("808080/" + QUrl::fromLocalFile(text.fileName()).toString(), nullptr, QSize(16, 16))
                  .isNull());
}
