// The main of the drive manager tests: a QCoreApplication for queued signals and deferred
// deletes, and a default machine of the tests' own.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Intervals.h"
#include "QtThreadSanitizerOptions.h"
#include "TestMachine.h"


int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before the application object, so that the threads it ends still find their machine.
  testsupport::DefaultMachineIsolation isolation;
  QCoreApplication app(argc, argv);
  // A whole rescan is given up as hung after 12 s; under the sanitizers on a loaded machine the
  // simulated drives are only slow. The cases that test the guard set their own.
  Intervals::Override patientRescanGuard(Intervals::ScanCoolDown, 10 * 60 * 1000);
  return RUN_ALL_TESTS();
}
