// A frameless QML window with its FramelessHelper, known to the display stand-in at a rectangle
// of our choosing, and synthetic window messages sent through the installed filter.
#pragma once

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <cmath>
#include <memory>

#include "CustomWindowFrameless.h"
#include "CustomWindowHelper.h"
#include "ScaledProcess.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"

// Each test gets a new engine and window, while the monitor list and the filter are shared by the
// process. window_ owns the QML tree; frameless_ and helper_ only point into it and are valid no
// longer than the window.
class FramelessWindowTest : public ::testing::Test {
 protected:
  // Logical pixels, equal to the titleBarHeight in the QML below. kLeft and kTop are physical
  // screen coordinates and are not scaled.
  static constexpr int kTitleBar = 40;
  static constexpr int kLeft = 100;
  static constexpr int kTop = 50;

  void SetUp() override {
    savedMonitors_ = platform::machine()->system().monitors;
    QQmlComponent component(&engine_);
    component.setData(R"(
      import QtQuick 2.15
      import QtQuick.Window 2.15
      import Tidepool.Window 1.0
      Window {
        flags: Qt.FramelessWindowHint | Qt.Window
        width: 1368; height: 768
        visible: true
        color: "#1F1F1F"
        FramelessHelper { objectName: "framelessHelper"; titleBarHeight: 40 }
      })",
                      QUrl("qrc:/tests/FramelessWindow.qml"));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 20000));
    frameless_ = window_->findChild<CustomWindowFrameless*>("framelessHelper");
    ASSERT_TRUE(frameless_);
    helper_ = window_->findChild<CustomWindowHelper*>();
    ASSERT_TRUE(helper_);
    ratio_ = window_->devicePixelRatio();
    hwnd_ = reinterpret_cast<HWND>(window_->winId());
    // Comes last because it needs both the handle and the ratio.
    placeWindow();
  }

  void TearDown() override {
    // The window still exists here, as window_ is released only when the fixture is destroyed, so
    // its handle is still its own.
    platform::forgetWindow(hwnd_);
    platform::machine()->system().monitors = savedMonitors_;
  }

  // The window's outer rectangle in physical pixels, as the system would report it.
  void placeWindow() { platform::setWindowRect(hwnd_, kLeft, kTop, kLeft + physical(1368), kTop + physical(768)); }
  // Rounds up, so a fraction counts as a whole pixel: 215 at ratio 1.5 is 322.5 and becomes 323.
  int physical(int logical) const { return static_cast<int>(std::ceil(logical * ratio_)); }
  // One past the last column: 1468 at ratio 1, 2152 at 1.5.
  int right() const { return kLeft + physical(1368); }

  static LPARAM pointParam(int x, int y) {
    // Both values are cut to 16 bits first. Without that, the sign bits of a negative x would
    // overwrite the half that holds y.
    return static_cast<LPARAM>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) | static_cast<uint16_t>(x));
  }

  // Sends one message through the process's filter; `result` keeps its sentinel unless written.
  bool send(UINT message, WPARAM wParam, LPARAM lParam, long* result, HWND hwnd = nullptr,
            const QByteArray& type = "windows_generic_MSG") {
    MSG msg{};
    // A null hwnd stands for the fixture's own window, so a message with a null handle cannot be
    // sent this way.
    msg.hwnd = hwnd ? hwnd : hwnd_;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    CustomWindowFilter* filter = CustomWindowFilter::instance();
    EXPECT_TRUE(filter) << "no filter installed";
    // EXPECT_TRUE records the failure but carries on, so a missing filter has to be handled here
    // and reads as not consumed.
    return filter ? filter->nativeEventFilter(type, &msg, result) : false;
  }

  // Replaces the whole list without restoring it; TearDown does that.
  static void setMonitors(std::vector<sim::Monitor> monitors) { platform::machine()->system().monitors = monitors; }

  // Declared before window_, so the engine outlives the objects created from it.
  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
  CustomWindowFrameless* frameless_ = nullptr;
  CustomWindowHelper* helper_ = nullptr;
  qreal ratio_ = 1.0;
  HWND hwnd_ = nullptr;
  std::vector<sim::Monitor> savedMonitors_;
};
