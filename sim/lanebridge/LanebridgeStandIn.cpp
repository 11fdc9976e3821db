// "lanebridge_x64.dll": the format export over the provider the simulator hands the library when
// LoadLibraryA loads it (see sim/Lanebridge.h).
#include <atomic>
#include <cstdint>

#include "sim/Lanebridge.h"

namespace {

std::atomic<const LanebridgeSimProvider*> g_provider{nullptr};

// What the library answers when nothing formats for it.
constexpr uint32_t kNotAttached = 0xFFFFFFFFu;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void LanebridgeSim_SetProvider(const LanebridgeSimProvider* provider) {
  g_provider.store(provider);
}

__attribute__((visibility("default"))) uint32_t Vuc_Format_Nvm_7846(uint8_t drive, uint32_t arg2, uint8_t arg3,
                                                                    uint32_t arg4, uint8_t arg5, uint8_t arg6,
                                                                    uint8_t arg7, uint8_t arg8) {
  const LanebridgeSimProvider* p = g_provider.load();
  if (!p || !p->formatNvm) return kNotAttached;
  return p->formatNvm(drive, arg2, arg3, arg4, arg5, arg6, arg7, arg8);
}
}
