// The main of every UI test executable: a QApplication on xcb (the test's own X server gives the
// window real OpenGL through Mesa), a fixed locale, and a default machine of the tests' own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

#include <cstdio>
#include <cstdlib>

#include "TestMachine.h"
#include "UiHarness.h"

// Mesa's OpenGL driver is unloaded before a window process ends and leaves blocks that
// LeakSanitizer can only name as an unknown module, so no suppression can match them: the window
// tests and the programs they start run without leak detection (the address and
// undefined-behaviour checks stay on).
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  // An offscreen or software fallback would hide what the screens really draw.
  qputenv("QT_QPA_PLATFORM", "xcb");
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "UI tests need an X server: run them through CTest or under xvfb-run -a\n");
    return 1;
  }
  // Before the application object, so that the threads it ends still find their machine.
  testsupport::DefaultMachineIsolation isolation;
  QApplication::setAttribute(Qt::AA_UseDesktopOpenGL);
  QApplication app(argc, argv);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  uitest::registerTypes();
  return RUN_ALL_TESTS();
}
