// The controller SDK stand-in: a shared library under the SDK's own name whose four exports
// answer from the simulated machine's maker drives, until the SDK itself is built. The machine
// side is a provider the simulator installs; tests steer failures through the controls below.
//
// A drive of kind "maker-usb" is an SDK device at the drive letters of its volumes. Its "sdk"
// section may hold: "firmware" (the 10-character version text; default "MF" + the revision +
// "0001"), "serve": false (the SDK does not know the drive), "error" (a code 19, 21, 22 or 23
// that reading the device fails with).
#pragma once

#include <cstdint>

extern "C" {

struct QK27SimProvider {
  // Devices the SDK serves now.
  uint32_t (*deviceCount)();
  // 0 and the firmware text (at most 10 characters and a zero byte) of the device at the
  // letter, 34 when no device sits there, or the device's read error.
  uint32_t (*firmwareAt)(char letter, char* firmware);
};

enum QK27SimCall { QK27SIM_INIT = 0, QK27SIM_LIST = 1, QK27SIM_GET_INFO = 2, QK27SIM_CLOSE = 3, QK27SIM_CALLS = 4 };

void QK27Sim_SetProvider(const QK27SimProvider* provider);
// The next `times` calls of `call` return `code` (times < 0: every call) without doing anything.
void QK27Sim_Fail(int call, uint32_t code, int times);
// Clears the failures and counts and marks the SDK not initialised.
void QK27Sim_Reset();
// How often `call` was made since the last reset.
int QK27Sim_Calls(int call);
// The drive letters asked of UDV_GetDeviceInfo since the last reset, in order (at most 63).
const char* QK27Sim_AskedLetters();
}

namespace sim {
// Makes the SDK stand-in answer from the machine the stand-in layer serves.
void installControllerSdkProvider();
}  // namespace sim
