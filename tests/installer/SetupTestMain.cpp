// The main of the setup programs' tests: a QCoreApplication for network replies and queued
// signals, and a default machine of the tests' own.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "TestMachine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  testsupport::DefaultMachineIsolation isolation;
  return RUN_ALL_TESTS();
}
