// Internal: kernel objects that WaitForSingleObject can wait on besides processes (threads,
// mutexes and events). A wait is measured on the layer's clock.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace platform {

class Waitable {
 public:
  virtual ~Waitable() = default;
  // WAIT_OBJECT_0, WAIT_ABANDONED or WAIT_TIMEOUT.
  virtual DWORD waitFor(DWORD ms) = 0;
};

}  // namespace platform
