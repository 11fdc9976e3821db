// The machine side of the "lanebridge_x64.dll" stand-in.
#include "sim/Lanebridge.h"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "sim/DeviceLocks.h"
#include "sim/Machine.h"

namespace sim {

namespace {

struct State {
  std::mutex mutex;
  std::vector<LanebridgeCall> calls;
  uint32_t loads = 0;
  uint32_t result = 0;
};

State& state() {
  static State s;
  return s;
}

uint32_t formatNvm(uint8_t drive, uint32_t arg2, uint8_t arg3, uint32_t arg4, uint8_t arg5, uint8_t arg6, uint8_t arg7,
                   uint8_t arg8) {
  State& s = state();
  uint32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back({drive, arg2, arg3, arg4, arg5, arg6, arg7, arg8});
    result = s.result;
  }
  if (result != 0) return result;
  auto m = Machine::current();
  Drive* d = m ? m->drive(drive) : nullptr;
  if (!d || !d->present()) return kLanebridgeNoDrive;
  if (DeviceLocks::instance().locked(DeviceLocks::driveKey(*m, drive))) return kLanebridgeDriveLocked;
  return d->discardAll();
}

const LanebridgeSimProvider kProvider{&formatNvm};

}  // namespace

std::filesystem::path lanebridgeLibrary() {
  return QSTEN2_LANEBRIDGE_LIBRARY;
}

bool installLanebridge(Machine& m, const std::string& windowsFolder) {
  if (windowsFolder.size() < 2 || windowsFolder[1] != ':') return false;
  std::string below = windowsFolder.substr(2);
  for (char& c : below)
    if (c == '\\') c = '/';
  while (!below.empty() && below.front() == '/') below.erase(below.begin());
  const std::filesystem::path folder = m.letterFolder(windowsFolder[0]) / below;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::copy_file(lanebridgeLibrary(), folder / "lanebridge_x64.dll",
                             std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

std::vector<LanebridgeCall> lanebridgeCalls() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().calls;
}

uint32_t lanebridgeLoads() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().loads;
}

void setLanebridgeResult(uint32_t code) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().result = code;
}

void resetLanebridge() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().calls.clear();
  state().loads = 0;
  state().result = 0;
}

void attachStandInLibrary(void* library) {
  auto set = reinterpret_cast<LanebridgeSimSetProvider>(dlsym(library, "LanebridgeSim_SetProvider"));
  if (!set) return;
  set(&kProvider);
  std::lock_guard<std::mutex> lock(state().mutex);
  ++state().loads;
}

}  // namespace sim
