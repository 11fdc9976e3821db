// The main of every test executable (unless a suite brings its own, which then calls
// isolateDefaultMachine itself): code that reaches for the default machine gets one of its own
// in a temporary folder, never the user's.
#include <gtest/gtest.h>

#include "TestMachine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::DefaultMachineIsolation isolation;
  return RUN_ALL_TESTS();
}
