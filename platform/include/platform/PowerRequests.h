// What the threads of this process asked of the power manager through SetThreadExecutionState.
// Stand-in only (tests): Windows keeps the computer awake while any thread holds a continuous
// request, and drops a thread's request when the thread ends.
#pragma once

#include <cstdint>

namespace platform {

// Some thread holds ES_CONTINUOUS with ES_SYSTEM_REQUIRED (the computer must not sleep).
bool systemKeptAwake();
// Some thread holds ES_CONTINUOUS with ES_DISPLAY_REQUIRED.
bool displayKeptAwake();
// The continuous state the calling thread holds (ES_CONTINUOUS plus flags; 0 when none).
uint32_t threadExecutionState();

}  // namespace platform
