// Waits that window tests share, whatever fixture shows their window: events processed until a
// condition holds, and an item laid out where the next frame shows it before a click aims at it.
#pragma once

#include <functional>

class QQuickItem;
class QQuickWindow;

namespace uitest {

// Processes events until `done` holds or `ms` real milliseconds have passed; returns done().
bool waitUntil(const std::function<bool()>& done, int ms);

// Returns once the item and the items it lies in are where the next frame of `window` shows them:
// a positioner or layout places what it holds only when the window is polished for a frame, and a
// click at a place computed before then can miss an item that has just appeared or moved. Fails
// the current test when the window makes no frame for ten seconds.
void layOut(QQuickWindow& window, const QQuickItem* item);

}  // namespace uitest
