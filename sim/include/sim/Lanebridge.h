// The controller maker's helper library "lanebridge_x64.dll" on the simulated machine: a shared
// library of that name (built from sim/lanebridge/) that the program loads from its own folder
// through LoadLibraryA. Its format function formats the addressed drive of the current machine,
// whatever its bus: all user data reads back zero, the partition table is gone. Like the real
// library it opens the drive itself, so it fails while another handle holds the drive's lock.
//
// Tests install it into the program's folder of the machine (or leave it out), choose what it
// returns and read the arguments it was called with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {

struct LanebridgeSimProvider {
  uint32_t (*formatNvm)(uint8_t drive, uint32_t arg2, uint8_t arg3, uint32_t arg4, uint8_t arg5, uint8_t arg6,
                        uint8_t arg7, uint8_t arg8);
};

// Exported by the library; LoadLibraryA calls it with the simulator's provider.
typedef void (*LanebridgeSimSetProvider)(const LanebridgeSimProvider* provider);
}

namespace sim {

class Machine;

struct LanebridgeCall {
  uint8_t drive = 0;
  uint32_t arg2 = 0;
  uint8_t arg3 = 0;
  uint32_t arg4 = 0;
  uint8_t arg5 = 0;
  uint8_t arg6 = 0;
  uint8_t arg7 = 0;
  uint8_t arg8 = 0;
};

// What the format function returns when it cannot do its work.
constexpr uint32_t kLanebridgeNoDrive = 2;      // no such drive
constexpr uint32_t kLanebridgeDriveLocked = 5;  // another handle holds the drive's lock

// The built library, and a copy of it in `windowsFolder` of the machine (a drive-letter path).
std::filesystem::path lanebridgeLibrary();
bool installLanebridge(Machine& m, const std::string& windowsFolder);

// The calls made since the last reset, oldest first; how often LoadLibraryA loaded the library.
std::vector<LanebridgeCall> lanebridgeCalls();
uint32_t lanebridgeLoads();
// A nonzero code makes every following call return it without formatting; 0 formats again.
void setLanebridgeResult(uint32_t code);
void resetLanebridge();

// Hands a library that LoadLibraryA loaded the providers it asks for (by its exports).
void attachStandInLibrary(void* library);

}  // namespace sim
