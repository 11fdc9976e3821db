// The 4096-byte page templates that the code-block builders of the controller classes and the ISP
// code writer patch in place and copy out. They are process-wide and unguarded: one code write at
// a time may run in the process, and fields a build sets stay for the next build.
#pragma once

#include <cstdint>

constexpr uint32_t kIdPageBytes = 4096;
constexpr uint32_t kCodePointerPageBytes = 4096;

// The ID page: it begins with its mark 49 44 01 33 33, the flash parameters sit at 256-322, a run
// of 16-bit values 1, 2, 3, ... from byte 1026 and sixteen-byte register records from byte 1544.
extern uint8_t IDPage[kIdPageBytes];

// The code-pointer page: FF in bytes 280-287 (block slots, empty until a build names blocks) and
// the boot code's guard value at 480-511 (vendorguard::kCodePointerGuard), which every build
// carries over.
extern uint8_t CPdata[kCodePointerPageBytes];

// Where the ID page's numbered run and register records lie, and how many of each it holds.
constexpr uint32_t kIdPageRunAt = 1026;
constexpr uint32_t kIdPageRunValues = 256;
constexpr uint32_t kIdPageRegistersAt = 1544;
constexpr uint32_t kIdPageRegisterRecords = 32;
constexpr uint32_t kCodePointerGuardAt = 480;
