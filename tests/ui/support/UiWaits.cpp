#include "UiWaits.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <atomic>
#include <memory>

namespace uitest {

bool waitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QTest::qWait(20);
  return done();
}

void layOut(QQuickWindow& window, const QQuickItem* item) {
  const auto pending = [item] {
    for (const QQuickItem* i = item; i; i = i->parentItem())
      if (QQuickTest::qIsPolishScheduled(i)) return true;
    return false;
  };
  if (!pending()) return;
  // Polishing happens as a frame is made: wait for it, or, should frames keep scheduling polishes,
  // for a frame begun after this call (the second swapped from now). Frames may be swapped on the
  // render thread, after this function has returned.
  const auto swapped = std::make_shared<std::atomic<int>>(0);
  const QMetaObject::Connection frame = QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window, [swapped] { ++*swapped; }, Qt::DirectConnection);
  window.update();
  EXPECT_TRUE(waitUntil([&] { return !pending() || *swapped >= 2; }, 10000)) << "the window laid nothing out";
  QObject::disconnect(frame);
}

}  // namespace uitest
