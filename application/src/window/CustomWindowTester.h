// What the native window-message handling asks of the window it serves: its frame margins and
// where its caption (the strip that drags the window) lies.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>

class CustomWindowTester {
 public:
  virtual ~CustomWindowTester() = default;
  // In logical pixels.
  virtual QMargins borderMargins() const = 0;
  virtual QMargins maximizedFrameMargins() const = 0;
  // The point and the window's outer rectangle are in physical screen pixels.
  virtual bool isCaptionArea(const QPoint& point, const QRect& windowRect) const = 0;
};
