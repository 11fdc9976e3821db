// The main of the report and Windows-action tests: a QApplication (the text document and the
// printer need the GUI side of Qt) on the offscreen platform, and a default machine of the tests'
// own.
#include <gtest/gtest.h>

#include <QApplication>

#include "TestMachine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Before the application object, so that the threads it ends still find their machine.
  testsupport::DefaultMachineIsolation isolation;
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
