// A variable of the layer's environment changed for one block, as SetEnvironmentVariable changes
// it in a Windows process (a null value takes it away). At the end the machine's own value shows
// again: the process environment is never written, so later cases see their own machine.
#pragma once

#include <string>

#include "platform/EnvironmentControl.h"
#include "platform/win32.h"

namespace testsupport {

class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const char* value) : name_(std::move(name)) {
    SetEnvironmentVariableA(name_.c_str(), value);
  }
  ~ScopedEnvironmentVariable() { platform::forgetSetEnvironmentVariable(name_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
};

}  // namespace testsupport
