#include "UiHarness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QTest>
#include <QtQml>

#include "WindowTypes.h"

namespace uitest {

void registerTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  registerWindowQmlTypes();
  qmlRegisterSingletonType(QUrl("qrc:/ui/Style/UiStyle.qml"), "AppStyle", 1, 0, "AppStyle");
}

bool waitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(20);
  return done();
}

QString screensDir(const QString& suite) {
  const QString base = qEnvironmentVariableIsEmpty("QSTEN2_ARTIFACTS") ? QStringLiteral(QSTEN2_BUILD_DIR "/artifacts")
                                                                       : qEnvironmentVariable("QSTEN2_ARTIFACTS");
  const QString dir = base + "/screens/" + suite;
  QDir().mkpath(dir);
  return dir;
}

QmlView::QmlView(const QUrl& source, const QVariantMap& contextProperties, QSize size)
    : view_(std::make_unique<QQuickView>()) {
  for (auto it = contextProperties.begin(); it != contextProperties.end(); ++it)
    view_->rootContext()->setContextProperty(it.key(), it.value());
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->resize(size);
  view_->setSource(source);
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
  return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
}

QObject* QmlView::object(const QString& objectName) const {
  if (!root()) return nullptr;
  if (root()->objectName() == objectName) return root();
  return root()->findChild<QObject*>(objectName);
}

QPoint QmlView::centreOf(const QQuickItem* item) const {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

void QmlView::click(const QQuickItem* item, Qt::MouseButton button) {
  EXPECT_TRUE(item && item->isVisible()) << "clicking an item that is not there";
  if (item) clickAt(centreOf(item), button);
}

void QmlView::clickAt(QPoint pos, Qt::MouseButton button) {
  QTest::mouseMove(view_.get(), pos);
  QTest::mouseClick(view_.get(), button, Qt::NoModifier, pos);
  mouse_ = pos;
}

void QmlView::doubleClick(const QQuickItem* item) {
  const QPoint pos = centreOf(item);
  QTest::mouseDClick(view_.get(), Qt::LeftButton, Qt::NoModifier, pos);
  mouse_ = pos;
}

void QmlView::hover(const QQuickItem* item) {
  // Two moves, so that the item sees the mouse enter even when it was at the same place.
  const QPoint pos = centreOf(item);
  QTest::mouseMove(view_.get(), pos + QPoint(1, 0));
  QTest::mouseMove(view_.get(), pos);
  mouse_ = pos;
}

void QmlView::moveAway() {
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
  const QString suite = info ? QString::fromUtf8(info->test_suite_name()) : QStringLiteral("ui");
  const QString path = screensDir(suite) + "/" + name + ".png";
  const QImage image = grab();
  EXPECT_FALSE(image.isNull()) << "nothing was grabbed";
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return path;
}

QColor pixelAt(const QImage& image, QPointF logical) {
  const qreal ratio = image.devicePixelRatio();
  return image.pixelColor((logical * ratio).toPoint());
}

}  // namespace uitest
