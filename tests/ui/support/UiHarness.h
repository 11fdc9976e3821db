// The UI test harness: a QML file in a real window (a QQuickView on xcb), items found by
// objectName anywhere in the window (popups and delegates included), clicks at an item's centre,
// typing, and screenshots saved as artifacts.
#pragma once

#include <QImage>
#include <QPoint>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <ostream>
#include <memory>

#include "UiWaits.h"

// Waits that fail the GoogleTest case (Qt's QTRY_ macros report to a QTest run, which a
// GoogleTest case is not, and would only leave the case early).
#define UI_WAIT_TRUE(expr, ms) ASSERT_TRUE(::uitest::waitUntil([&] { return bool(expr); }, ms)) << #expr
#define UI_WAIT_EQ(actual, expected, ms)                             \
  do {                                                               \
    ::uitest::waitUntil([&] { return (actual) == (expected); }, ms); \
    ASSERT_EQ(actual, expected);                                     \
  } while (0)

// GoogleTest prints Qt's strings as text.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace uitest {

// The program's QML registrations (types, singletons), once per process.
void registerTypes();

// <build>/artifacts/screens/<suite>, or <QSTEN2_ARTIFACTS>/screens/<suite>; created.
QString screensDir(const QString& suite);

class QmlView {
 public:
  // Loads the file with the given context properties into a shown, exposed window of `size`.
  // A file that does not load fails the current test (errors() tells why).
  explicit QmlView(const QUrl& source, const QVariantMap& contextProperties = {}, QSize size = QSize(1368, 768));
  ~QmlView();

  QQuickView& view() { return *view_; }
  QQuickItem* root() const { return view_->rootObject(); }
  bool loaded() const { return view_->status() == QQuickView::Ready && root(); }
  QString errors() const;

  // The first item of that objectName in the window's item tree, or null.
  QQuickItem* item(const QString& objectName) const;
  QList<QQuickItem*> items(const QString& objectName) const;
  // The first shown (visible) item of that objectName, or null; its "text", or "<no name>".
  QQuickItem* shownItem(const QString& objectName) const;
  QString shownText(const QString& objectName) const;
  // Any object of that objectName below the root object (non-visual ones: tooltips, timers).
  QObject* object(const QString& objectName) const;

  QPoint centreOf(const QQuickItem* item) const;
  // Clicks, double-clicks and hovers aim at the item as the next frame shows it.
  void click(const QQuickItem* item, Qt::MouseButton button = Qt::LeftButton);
  void clickAt(QPoint windowPos, Qt::MouseButton button = Qt::LeftButton);
  void doubleClick(const QQuickItem* item);
  // Moves the mouse over the item (hover), and away from everything.
  void hover(const QQuickItem* item);
  void moveAway();
  // Types into whatever has the focus.
  void type(const QString& text);
  void key(Qt::Key key);

  QImage grab();
  // Saves a grab to screensDir(<current test suite>)/<name>.png and returns the path; at a pixel
  // ratio other than 1 the suite's folder is <suite>@<ratio>.
  QString save(const QString& name);

 private:
  std::unique_ptr<QQuickView> view_;
  QPoint mouse_;
};

// The colour of a grabbed pixel at logical coordinates.
QColor pixelAt(const QImage& image, QPointF logical);

// Where the shown texts below `frame` cannot be read, one line each: a text whose drawn lines
// leave the frame, that a button (an item with a text and a clicked signal) lies over, that
// overlaps another text, or that is cut short. Texts and buttons are taken as drawn: hidden
// items and what they hold are left out. Empty when every text reads whole.
QStringList textLayoutFaults(const QQuickItem* frame);

}  // namespace uitest
