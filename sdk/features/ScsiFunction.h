// The per-call device object of an export: the command target session and the device listener's
// session, both destroyed before the export returns.
#pragma once

#include "device/DeviceSession.h"

class CSCSIFunction {
 public:
  CDeviceSession& session() { return first_; }
  CDeviceSession& listenerSession() { return second_; }

 private:
  CDeviceSession first_;
  CDeviceSession second_;
};
