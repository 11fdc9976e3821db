// Helpers of the SDK suites: the library's process-wide state put back after each test, and a
// machine whose "system" section a test chooses.
#pragma once

#include <functional>

#include "TestMachine.h"
#include "api/LibraryState.h"
#include "api/UdvExports.h"

namespace sdktest {

// Closes the library (when a test left it open) and clears index mode on both ends of a test.
class LibraryReset {
 public:
  LibraryReset() { reset(); }
  ~LibraryReset() { reset(); }

 private:
  static void reset() {
    if (sdk::state().initialised) UDV_CloseAPI();
    sdk::state().indexMode = 0;
  }
};

inline testsupport::ScopedMachine systemMachine(const std::function<void(sim::SystemBoard&)>& setup) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) { setup(b.system()); });
}

}  // namespace sdktest
