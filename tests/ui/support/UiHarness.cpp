/*
 * Loads QML into a window that the view owns, sends it synthetic mouse and key events, and
 * measures what it draws. Lookups walk the window's item tree afresh on each call and hand out
 * plain pointers, which stay valid only while the window keeps those items. The pointer actions
 * that take an item first let pending layout finish, then compute its centre and send the event
 * there. The layout check at the end stands apart: one walk gathers the drawn texts and buttons
 * below a frame in shared coordinates, then their rectangles are compared pair by pair.
 */
#include "UiHarness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QTest>
#include <QtQml>

#include <vector>

#include "WindowTypes.h"

namespace uitest {

// The static flag makes later calls return at once, so a fixture may call this again although
// main() has already done so. It is a plain bool, so calls belong on one thread.
void registerTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  registerWindowQmlTypes();
  qmlRegisterSingletonType(QUrl("qrc:/ui/Style/UiStyle.qml"), "AppStyle", 1, 0, "AppStyle");
}

QString screensDir(const QString& suite) {
  // A variable that is set but empty counts as unset and falls back to the build folder.
  const QString base = qEnvironmentVariableIsEmpty("QSTEN2_ARTIFACTS") ? QStringLiteral(QSTEN2_BUILD_DIR "/artifacts")
                                                                       : qEnvironmentVariable("QSTEN2_ARTIFACTS");
  const QString dir = base + "/screens/" + suite;
  QDir().mkpath(dir);
  return dir;
}

QmlView::QmlView(const QUrl& source, const QVariantMap& contextProperties, QSize size)
    : view_(std::make_unique<QQuickView>()) {
  // Context properties go in before setSource(), because the bindings of the file are first
  // evaluated while it loads and would not find names added later.
  for (auto it = contextProperties.begin(); it != contextProperties.end(); ++it)
    view_->rootContext()->setContextProperty(it.key(), it.value());
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->resize(size);
  view_->setSource(source);
  // EXPECT rather than ASSERT: a constructor cannot leave through GoogleTest's fatal macros. A
  // test whose file did not load therefore runs on with a null root().
  EXPECT_TRUE(loaded()) << errors().toStdString();
  view_->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get(), 20000)) << "the window was never exposed";
  mouse_ = QPoint(-1, -1);
}

QmlView::~QmlView() = default;

QString QmlView::errors() const {
  QString text;
  for (const QQmlError& e : view_->errors()) text += e.toString() + "\n";
  return text;
}

namespace {
// Depth first, an item before its children, in childItems() order; this order decides which item
// counts as the first of several with one name.
void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
  if (item->objectName() == name) out.append(item);
  for (QQuickItem* child : item->childItems()) collect(child, name, out);
}
}  // namespace

QList<QQuickItem*> QmlView::items(const QString& objectName) const {
  QList<QQuickItem*> out;
  collect(view_->contentItem(), objectName, out);
  return out;
}

QQuickItem* QmlView::item(const QString& objectName) const {
  // The first match may be hidden, for instance in a closed popup; shownItem() is the lookup that
  // skips those.
  const auto all = items(objectName);
  return all.isEmpty() ? nullptr : all.first();
}

QQuickItem* QmlView::shownItem(const QString& objectName) const {
  for (QQuickItem* i : items(objectName))
    if (i->isVisible()) return i;
  return nullptr;
}

QString QmlView::shownText(const QString& objectName) const {
  const QQuickItem* i = shownItem(objectName);
  // The placeholder makes a failed comparison name the item that was missing. A shown item without
  // a "text" property gives an empty string instead.
  return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

QObject* QmlView::object(const QString& objectName) const {
  // Follows QObject parents rather than the visual tree, which is how it reaches objects that are
  // not items. findChild() leaves out the object it starts from, hence the separate test of the
  // root.
  if (!root()) return nullptr;
  if (root()->objectName() == objectName) return root();
  return root()->findChild<QObject*>(objectName);
}

QPoint QmlView::centreOf(const QQuickItem* item) const {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

void QmlView::click(const QQuickItem* item, Qt::MouseButton button) {
  // A hidden item fails the test but is still clicked at its place; a null one ends the call here.
  EXPECT_TRUE(item && item->isVisible()) << "clicking an item that is not there";
  if (!item) return;
  // The centre is computed after this wait, since a pending layout could still move the item away
  // from a point taken earlier.
  layOut(*view_, item);
  clickAt(centreOf(item), button);
}

void QmlView::clickAt(QPoint pos, Qt::MouseButton button) {
  // The move comes first so that hover handling has seen the pointer before the button goes down.
  QTest::mouseMove(view_.get(), pos);
  QTest::mouseClick(view_.get(), button, Qt::NoModifier, pos);
  mouse_ = pos;
}

void QmlView::doubleClick(const QQuickItem* item) {
  layOut(*view_, item);
  const QPoint pos = centreOf(item);
  QTest::mouseDClick(view_.get(), Qt::LeftButton, Qt::NoModifier, pos);
  mouse_ = pos;
}

void QmlView::hover(const QQuickItem* item) {
  // Two moves, so that the item sees the mouse enter even when it was at the same place.
  layOut(*view_, item);
  const QPoint pos = centreOf(item);
  QTest::mouseMove(view_.get(), pos + QPoint(1, 0));
  QTest::mouseMove(view_.get(), pos);
  mouse_ = pos;
}

void QmlView::moveAway() {
  // Two pixels inside the bottom right corner: still within the window, so the window gets the
  // move and can end the hover on the item left behind.
  QTest::mouseMove(view_.get(), QPoint(view_->width() - 2, view_->height() - 2));
  mouse_ = QPoint(view_->width() - 2, view_->height() - 2);
}

void QmlView::type(const QString& text) {
  // Qt 5 types into windows one key at a time.
  for (const QChar c : text) QTest::keyClick(view_.get(), c.toLatin1());
}

void QmlView::key(Qt::Key key) {
  QTest::keyClick(view_.get(), key);
}

QImage QmlView::grab() {
  return view_->grabWindow();
}

QString QmlView::save(const QString& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no test info, and the folder is then "ui".
  QString suite = info ? QString::fromUtf8(info->test_suite_name()) : QStringLiteral("ui");
  // A suite run again at another pixel ratio keeps its own screenshots.
  if (view_->devicePixelRatio() != 1.0) suite += QStringLiteral("@%1").arg(view_->devicePixelRatio());
  const QString path = screensDir(suite) + "/" + name + ".png";
  const QImage image = grab();
  EXPECT_FALSE(image.isNull()) << "nothing was grabbed";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return path;
}

QColor pixelAt(const QImage& image, QPointF logical) {
  // Maps logical coordinates to the grab's device pixels: at ratio 1.5, (10, 4) reads pixel (15,
  // 6). A point outside the image gives an invalid colour.
  const qreal ratio = image.devicePixelRatio();
  return image.pixelColor((logical * ratio).toPoint());
}

namespace {

struct Drawn {
  const QQuickItem* item;
  QRectF rect;  // in the frame's coordinates
  const QQuickItem* button;  // the button the item is or lies in, or null
};

bool isText(const QQuickItem* i) {
  // Matches by class name and includes derived types such as Label; TextInput and TextEdit are not
  // texts here.
  return i->inherits("QQuickText");
}

bool isButton(const QQuickItem* i) {
  // Recognised by what the type offers, so a QML component that declares both counts like a
  // Controls button. The signal must take no arguments, which leaves out a MouseArea.
  const QMetaObject* m = i->metaObject();
  return !isText(i) && m->indexOfSignal("clicked()") >= 0 && m->indexOfProperty("text") >= 0;
}

// The lines a text draws, in its own coordinates: its content placed by its alignment and padding.
QRectF drawnLines(const QQuickItem* t) {
  const qreal w = t->property("contentWidth").toReal();
  const qreal h = t->property("contentHeight").toReal();
  const qreal left = t->property("leftPadding").toReal(), right = t->property("rightPadding").toReal();
  const qreal top = t->property("topPadding").toReal(), bottom = t->property("bottomPadding").toReal();
  const int horizontal = t->property("effectiveHorizontalAlignment").toInt();
  const int vertical = t->property("verticalAlignment").toInt();
  // Left, top and justified texts start at the padding. In a width of 100 with paddings of 10,
  // content 40 wide starts at 50 when right-aligned and at 30 when centred. Content wider than its
  // item can give a negative x, which lets the caller see it leave the frame.
  qreal x = left;
  if (horizontal & Qt::AlignRight)
    x = t->width() - right - w;
  else if (horizontal & Qt::AlignHCenter)
    x = left + (t->width() - left - right - w) / 2;
  qreal y = top;
  if (vertical & Qt::AlignBottom)
    y = t->height() - bottom - h;
  else if (vertical & Qt::AlignVCenter)
    y = top + (t->height() - top - bottom - h) / 2;
  return QRectF(x, y, w, h);
}

void collectDrawn(const QQuickItem* frame, const QQuickItem* i, const QQuickItem* button, std::vector<Drawn>& texts,
                  std::vector<Drawn>& buttons) {
  // Returning here drops the whole subtree: children of a hidden or fully transparent item are not
  // drawn either.
  if (!i->isVisible() || i->opacity() <= 0) return;
  if (isButton(i)) {
    // Replaces the button for this item's subtree, so a label inside remembers the nearest button
    // around it.
    button = i;
    buttons.push_back({i, i->mapRectToItem(frame, QRectF(0, 0, i->width(), i->height())), i});
  }
  if (isText(i) && !i->property("text").toString().isEmpty())
    texts.push_back({i, i->mapRectToItem(frame, drawnLines(i)), button});
  for (const QQuickItem* child : i->childItems()) collectDrawn(frame, child, button, texts, buttons);
}

QString describe(const QQuickItem* i) {
  // Shortened and freed of line breaks, so that each fault stays on one line.
  QString text = i->property("text").toString().left(40).replace('\n', ' ');
  return QStringLiteral("%1 \"%2\"").arg(i->objectName().isEmpty() ? i->metaObject()->className() : i->objectName(),
                                          text);
}

QString where(const QRectF& r) {
  return QStringLiteral("(%1, %2 %3 x %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Rectangles that share more than a hair: a pixel of anti-aliasing at a shared edge is no overlap.
bool overlap(const QRectF& a, const QRectF& b) {
  // Both sides must exceed one unit: 50-wide boxes at x 0 and 49 share 1 and pass, at 0 and 48
  // they share 2 and overlap. Rectangles apart intersect to an empty one.
  const QRectF both = a.intersected(b);
  return both.width() > 1 && both.height() > 1;
}

}  // namespace

QStringList textLayoutFaults(const QQuickItem* frame) {
  std::vector<Drawn> texts, buttons;
  for (const QQuickItem* child : frame->childItems()) collectDrawn(frame, child, nullptr, texts, buttons);
  // Half a unit of slack on each side absorbs rounding; the message takes it off again to print
  // the frame's true bounds.
  const QRectF bounds = QRectF(0, 0, frame->width(), frame->height()).adjusted(-0.5, -0.5, 0.5, 0.5);
  QStringList faults;
  for (size_t a = 0; a < texts.size(); ++a) {
    const Drawn& t = texts[a];
    if (!bounds.contains(t.rect))
      faults << describe(t.item) + " " + where(t.rect) + " runs out of " + where(bounds.adjusted(0.5, 0.5, -0.5, -0.5));
    if (t.item->property("truncated").toBool()) faults << describe(t.item) + " is cut short";
    for (const Drawn& b : buttons) {
      // A label always lies on its own button, so that pair is no fault. For other buttons just
      // the rectangles count, not which of the two is drawn on top.
      if (b.item == t.button) continue;
      if (overlap(t.rect, b.rect))
        faults << describe(t.item) + " " + where(t.rect) + " is covered by " + describe(b.item) + " " + where(b.rect);
    }
    // Starting after the current text reports each overlapping pair once and never compares a text
    // with itself.
    for (size_t other = a + 1; other < texts.size(); ++other)
      if (overlap(t.rect, texts[other].rect))
        faults << describe(t.item) + " " + where(t.rect) + " overlaps " + describe(texts[other].item) + " " +
                      where(texts[other].rect);
  }
  return faults;
}

}  // namespace uitest
