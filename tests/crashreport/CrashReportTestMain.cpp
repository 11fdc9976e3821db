// A QCoreApplication named as the program, and a default machine of the tests' own.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "TestMachine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("Velmora SSD Quillstone 2.0");
  testsupport::DefaultMachineIsolation isolation;
  return RUN_ALL_TESTS();
}
