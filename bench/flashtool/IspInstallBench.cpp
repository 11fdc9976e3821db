// The install and verify of a 256 KiB ISP image on the simulated maker controller, waits in
// virtual time. Counters: requests and bytes on the wire (command blocks and data) per image byte, wall time per
// request, and the virtual seconds the install waits (its fixed sleeps).
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_isp_bench
//   build-bench/bench/flashtool/flashtool_isp_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "USBSCSICmd.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/MakerController.h"
#include "sim/UsbBridge.h"

namespace {

constexpr uint32_t kImageBytes = 256 * 1024;

// The data a request moved, from its command block (the log keeps the request, not its data).
uint64_t dataBytes(const std::vector<uint8_t>& c) {
  if (c.size() < 9) return 0;
  if (c[0] == 0x12) return 44;
  if (c[0] != 0x06) return 0;
  const uint64_t sectors = uint64_t(c[7]) << 8 | c[8];
  if (c[1] == 0xB1 || c[1] == 0xB2 || c[1] == 0x21) return sectors * 512;
  if (c[1] == 0xB0) return 8;
  return 0;
}

void BM_IspInstallAndVerify(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "qsten2-isp-bench";
  std::filesystem::remove_all(dir);
  sim::MachineBuilder b(dir / "machine");
  sim::DriveSpec usb = sim::presets::makerNvmeBridge(0);
  usb.sections.erase("controller7871");  // the generic stage model's drive
  usb.capacityBytes = 64ull << 20;
  usb.maxTransferBytes = 1u << 20;
  b.addDrive(usb);
  auto machine = b.build();
  sim::Machine::setCurrent(machine);
  std::filesystem::current_path(dir);
  sim::VirtualTimeScope time;

  std::vector<uint8_t> image(kImageBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
  UFWDeviceDesc desc{};
  USBSCSICmd cmd(&desc, "");
  cmd.SetDeviceType(USBSCSICmd::kDeviceType);
  double wall = 0;
  uint64_t requests = 0, bytes = 0, virtualMs = 0;
  for (auto _ : state) {
    sim::maker::powerCycle(*machine->drive(0));
    const size_t before = machine->log().size();
    const uint64_t start = sim::Clock::instance().nowMs();
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cmd.USB_ISPInstallFromBuffer(image.data(), kImageBytes, true));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    virtualMs += sim::Clock::instance().nowMs() - start;
    const auto all = machine->log().all();
    for (size_t i = before; i < all.size(); ++i) {
      ++requests;
      bytes += 16 + dataBytes(all[i].command);
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["requests_per_image_byte"] = static_cast<double>(requests) / runs / kImageBytes;
  state.counters["wire_bytes_per_image_byte"] = static_cast<double>(bytes) / runs / kImageBytes;
  state.counters["us_per_request"] = wall * 1e6 / static_cast<double>(requests);
  state.counters["virtual_s_per_install"] = static_cast<double>(virtualMs) / 1000.0 / runs;
  sim::Machine::setCurrent(nullptr);
}

BENCHMARK(BM_IspInstallAndVerify)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
