// Threads of the calling process. A thread created suspended runs only once ResumeThread has
// brought its suspend count to zero; WaitForSingleObject on its handle ends when it has returned,
// or after the time-out measured on the layer's clock.
#pragma once

#include "platform/win/basetypes.h"

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
// The previous suspend count, or (DWORD)-1 with the last error set.
DWORD ResumeThread(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD GetThreadId(HANDLE Thread);
DWORD GetCurrentThreadId();
// The pseudo handle (HANDLE)-1 that stands for the calling process in the calls that take one.
HANDLE GetCurrentProcess();
