// The main of the drive manager tests: a QCoreApplication for queued signals and deferred
// deletes, and a default machine of the tests' own.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Intervals.h"
#include "TestMachine.h"

#if defined(__SANITIZE_THREAD__)
// The drive manager's threads hand their signals to the event loop, and end, through Qt's own
// queue and locks inside libQt5Core, which is built without ThreadSanitizer: it cannot see that
// ordering, only the memory calls those libraries make. Those calls are left out; every access
// our code makes, and every lock of ours, is still checked.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}
#endif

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
