// The main of the setup window tests: a QApplication on xcb at the setup programs' own scale
// factor (the test's X server gives the window real OpenGL through Mesa), the setup's QML
// registrations and a default machine of the tests' own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

#include <cstdio>
#include <cstdlib>

#include "SetupEntry.h"
#include "TestMachine.h"

// Mesa's OpenGL driver is unloaded before a window process ends and leaves blocks that
// LeakSanitizer can only name as an unknown module: the window tests run without leak detection.
extern "C" int __lsan_is_turned_off() {
  return 1;
}

int main(int argc, char** argv) {
  ::setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "xcb");
  if (qEnvironmentVariableIsEmpty("DISPLAY")) {
    std::fprintf(stderr, "window tests need an X server: run them through CTest or under xvfb-run -a\n");
    return 1;
  }
  // As the programs do: the global factor makes 100 % system scaling a ratio of 0.96.
  qputenv("QT_SCALE_FACTOR", qEnvironmentVariableIsSet("QSTEN2_SETUP_SCALE") ? qgetenv("QSTEN2_SETUP_SCALE") : "0.96");
  // Before the application object, so that the threads it ends still find their machine.
  testsupport::DefaultMachineIsolation isolation;
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QApplication::setAttribute(Qt::AA_UseDesktopOpenGL);
  QApplication app(argc, argv);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  registerSetupTypes();
  return RUN_ALL_TESTS();
}
