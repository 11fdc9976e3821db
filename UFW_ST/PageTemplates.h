// The 4096-byte page templates that the code-block builders of the controller classes patch in
// place and copy out. They are process-wide and unguarded: one code write at a time may run in
// the process, and fields a build sets stay for the next build.
#pragma once

#include <cstdint>

constexpr uint32_t kIdPageBytes = 4096;

// The ID page: it begins with its mark 49 44 01 33 33; the flash parameters sit at 256-322.
extern uint8_t IDPage[kIdPageBytes];
