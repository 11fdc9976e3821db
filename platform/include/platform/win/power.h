// The thread's request that the computer and the display stay awake.
#pragma once

#include "platform/win/basetypes.h"

using EXECUTION_STATE = DWORD;

#define ES_SYSTEM_REQUIRED ((EXECUTION_STATE)0x00000001)
#define ES_DISPLAY_REQUIRED ((EXECUTION_STATE)0x00000002)
#define ES_USER_PRESENT ((EXECUTION_STATE)0x00000004)
#define ES_AWAYMODE_REQUIRED ((EXECUTION_STATE)0x00000040)
#define ES_CONTINUOUS ((EXECUTION_STATE)0x80000000)

// Returns the thread's previous state, or 0 when the flags are not valid.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE esFlags);
