// A QCoreApplication named as the program, and a default machine of the tests' own.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "TestMachine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before the application object, so that the threads it ends still find their machine.
  testsupport::DefaultMachineIsolation isolation;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("Velmora SSD Quillstone 2.0");
  return RUN_ALL_TESTS();
}
