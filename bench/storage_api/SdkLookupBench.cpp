// The controller SDK as the program calls it, per family: KLU_SDK_Init (initialise and list) and
// KLU_GetFirmwareVersion (one device's information) through the SDK's shared library. Each
// reports the device requests and drive opens one call costs and its time beside the storage
// layer's SAT IDENTIFY read of a plain USB-bridged drive on the same machine, as a ratio.
#include <benchmark/benchmark.h>

#include <QLoggingCategory>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "TestMachine.h"
#include "cmn/ControllerSdk.h"
#include "cmn/CoreData.h"
#include "platform/win32.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

namespace {

constexpr uint32_t kSdkDrive = 0;
constexpr uint32_t kPlainDrive = 1;

void volumeAt(sim::MachineBuilder& b, uint32_t drive, const std::string& mount) {
  b.withLayout(drive, {{"", "0x07", 2048, 0}}, false);
  sim::VolumeSpec v;
  v.partitions = {{drive, 1}};
  v.mountPoints = {mount};
  b.withVolume(v);
}

sim::DriveSpec familyDrive(int family) {
  if (family == 0) {
    sim::DriveSpec s = sim::presets::makerUsbDrive(kSdkDrive);
    s.sections["sdk"] = {{"family", "older"}, {"firmware", "01.10.03.A"}};
    return testsupport::small(s);
  }
  return testsupport::small(sim::presets::makerNvmeBridge(kSdkDrive, family == 1 ? "KLU" : "KNU"));
}

// Standard output goes to /dev/null while the object lives: the library and the lookups print
// their lines, which are not what is measured.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  }
  ~Quiet() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

double satIdentifySeconds() {
  uint8_t block[512] = {};
  const auto start = std::chrono::steady_clock::now();
  ReadIdentify("\\\\.\\PhysicalDrive" + std::to_string(kPlainDrive), block);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// state.range(0): 0 older family, 1 W35 ("KLU"), 2 W62 ("KNU"); range(1): 0 the initialisation,
// 1 the firmware lookup.
void BM_SdkCall(benchmark::State& state) {
  QLoggingCategory::setFilterRules("*.debug=false\n*.warning=false");
  const int family = static_cast<int>(state.range(0));
  const bool lookup = state.range(1) != 0;
  testsupport::ScopedMachine m([family](sim::MachineBuilder& b) {
    b.addDrive(familyDrive(family));
    volumeAt(b, kSdkDrive, "F:\\");
    b.addDrive(testsupport::small(sim::presets::usbBridgedSsd(kPlainDrive)));
  });
  Quiet quiet;
  if (lookup) KLU_SDK_Init();
  size_t requests = 0;
  uint64_t opens = 0;
  double sdkSeconds = 0, satSeconds = 0;
  char version[100] = {};
  for (auto _ : state) {
    m->log().clear();
    const uint64_t opened = m->drive(kSdkDrive)->opens();
    const auto start = std::chrono::steady_clock::now();
    const int ok = lookup ? KLU_GetFirmwareVersion(kSdkDrive, version) : KLU_SDK_Init();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    sdkSeconds += seconds;
    requests += m->log().size();
    opens += m->drive(kSdkDrive)->opens() - opened;
    satSeconds += satIdentifySeconds();
    if (!ok) state.SkipWithError("the SDK call failed");
  }
  UDV_CloseAPI();
  const double n = static_cast<double>(state.iterations());
  state.counters["requests_per_call"] = double(requests) / n;
  state.counters["opens_per_call"] = double(opens) / n;
  state.counters["ratio_to_sat_identify"] = satSeconds > 0 ? sdkSeconds / satSeconds : 0.0;
}
BENCHMARK(BM_SdkCall)
    ->ArgNames({"family", "lookup"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
