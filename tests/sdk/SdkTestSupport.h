// Helpers of the SDK suites: the library's process-wide state put back after each test, and a
// machine whose "system" section a test chooses.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

// Bytes as upper-case hexadecimal pairs, each followed by a blank ("06 05 ").
inline std::string hexOf(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X ", v);
    s += b;
  }
  return s;
}

}  // namespace sdktest
