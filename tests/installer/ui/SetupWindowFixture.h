// The setup window in a test: the wizard's machine and settings (SetupFixture), the main page
// loaded as the programs load it, items found by objectName, clicks at their centres as the next
// frame shows them, the page shown by the loader, and screenshots under
// <build>/artifacts/screens/<suite>.
#pragma once

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QTest>

#include <memory>

#include "CustomWindow.h"
#include "SetupEntry.h"
#include "SetupFixture.h"
#include "UiWaits.h"

class SetupWindowFixture : public WizardFixture {
 protected:
  std::unique_ptr<QQmlApplicationEngine> engine_;
  CustomWindow* window_ = nullptr;
  InstallationController* controller_ = nullptr;
  int quits_ = 0;

  void TearDown() override {
    closeWindow();
    WizardFixture::TearDown();
  }

  // Loads "qrc:/main.qml" against the controller of `mode` (made here unless it exists).
  void openWindow(quint32 mode) {
    InstallationController* controller = controller_ = InstallationController::instance(mode);
    controller->createFirstState();
    engine_ = std::make_unique<QQmlApplicationEngine>();
    QObject::connect(engine_.get(), &QQmlEngine::quit, [this] { ++quits_; });
    publishToQml(*engine_, controller);
    engine_->load(QUrl(QStringLiteral("qrc:/main.qml")));
    ASSERT_FALSE(engine_->rootObjects().isEmpty());
    window_ = qobject_cast<CustomWindow*>(engine_->rootObjects().first());
    ASSERT_TRUE(window_);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_, 20000));
  }
  void closeWindow() {
    engine_.reset();
    window_ = nullptr;
  }

  static QQuickItem* find(QQuickItem* from, const QString& name) {
    if (!from) return nullptr;
    if (from->objectName() == name && from->isVisible()) return from;
    for (QQuickItem* child : from->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return nullptr;
  }
  QQuickItem* item(const QString& name) const { return window_ ? find(window_->contentItem(), name) : nullptr; }
  QString textOf(const QString& name) const {
    QQuickItem* i = item(name);
    return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
  }
  QString pageName() const {
    QQuickItem* loader = item(QStringLiteral("pageLoader"));
    auto* page = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    return page ? page->objectName() : QString();
  }
  bool waitForPage(const QString& name, int ms = 30000) {
    return QTest::qWaitFor([&] { return pageName() == name; }, ms);
  }

  void clickAt(QPointF scenePos) {
    QTest::mouseMove(window_, scenePos.toPoint());
    QTest::mouseClick(window_, Qt::LeftButton, {}, scenePos.toPoint());
    QTest::qWait(30);
  }
  void click(const QString& name) {
    QQuickItem* i = item(name);
    ASSERT_TRUE(i) << name.toStdString();
    ASSERT_TRUE(i->isEnabled()) << name.toStdString();
    uitest::layOut(*window_, i);
    clickAt(i->mapToScene(QPointF(i->width() / 2, i->height() / 2)));
  }
  // Clicks the link of a rich text whose target contains `part`, found by scanning the text.
  bool clickLink(const QString& textName, const QString& part) {
    QQuickItem* text = item(textName);
    if (!text) return false;
    uitest::layOut(*window_, text);
    for (qreal x = 1; x < text->width(); x += 2) {
      QString link;
      const qreal y = text->height() / 2;
      QMetaObject::invokeMethod(text, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
      if (link.contains(part)) {
        clickAt(text->mapToScene(QPointF(x + 1, y)));
        return true;
      }
    }
    return false;
  }

  QString save(const QString& name) {
    const QString suite = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_suite()->name());
    const QString dir = QStringLiteral(QSTEN2_BUILD_DIR "/artifacts/screens/") + suite;
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    window_->grabWindow().save(path);
    return path;
  }
};
