// The program's own application object, in a folder of application data of the tests' own.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "SingleApplication.h"
#include "TestMachine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::DefaultMachineIsolation isolation;
  QTemporaryDir appData;
  qputenv("APPDATA", appData.path().toLocal8Bit());
  SingleApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
