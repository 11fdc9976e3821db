// A 1 MiB burner programmed into the simulated 7871 drive's program RAM (boot code, key sent) from
// a file (path 0, the baseline) beside the same image from memory (path 1). For each: the bridge
// requests and the bytes on the wire per image byte, the allocations and the buffer bytes they
// take per 64 KiB chunk (an image copy costs one chunk's worth per chunk) and the time per chunk,
// printed side by side with their ratio (memory over file) after both ran in the same process.
// Each load ends with its 500 ms settle wait, run in virtual time and reported apart.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_burner_memory_bench
//   build-bench/bench/flashtool/flashtool_burner_memory_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "SideBySide.h"
#include "UFW_ST/USBSCSI7871_ST.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_allocatedBytes{0};

}  // namespace

void* operator new(std::size_t bytes) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocatedBytes.fetch_add(bytes, std::memory_order_relaxed);
  if (void* p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
  return operator new(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocatedBytes.fetch_add(bytes, std::memory_order_relaxed);
  return std::malloc(bytes ? bytes : 1);
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept {
  return operator new(bytes, tag);
}
// The counting operator new above takes its memory from malloc: free is its match, which GCC
// cannot see once a new expression was inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

constexpr uint32_t kImageBytes = 1u << 20;
constexpr double kChunks = kImageBytes / 65536.0;
constexpr const char* kBurnerFile = "burner.bin";

struct Figures {
  sidebyside::Wire wire;
  double allocations = 0;      // per chunk
  double allocatedBytes = 0;   // per chunk
  double virtualMs = 0;        // per load
};
Figures g_figures[2];

struct Bench {
  std::shared_ptr<sim::Machine> machine;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qsten2-burner-memory-bench";
  Bench() {
    std::filesystem::remove_all(dir);
    sim::MachineBuilder b(dir / "machine");
    sim::DriveSpec d = sim::presets::makerNvmeBridge(0, "KLU");
    d.capacityBytes = 64ull << 20;
    d.sections["controller7871"] = {{"startMode", 2u}};
    b.addDrive(d);
    machine = b.build();
    sim::Machine::setCurrent(machine);
    std::filesystem::current_path(dir);
  }
  ~Bench() { sim::Machine::setCurrent(nullptr); }
};

int load(USBSCSI7871_ST& cmd, int path, const std::vector<uint8_t>& image) {
  return path == 0 ? cmd.USB_ISPProgPRAM(kBurnerFile) : cmd.USB_ISPProgPRAM(image.data(), kImageBytes);
}

void BM_BurnerLoad(benchmark::State& state) {
  Bench bench;
  sim::VirtualTimeScope time;
  const int path = static_cast<int>(state.range(0));
  std::vector<uint8_t> image(kImageBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 65536);
  std::ofstream(kBurnerFile, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), kImageBytes);
  UFWDeviceDesc desc{};
  USBSCSI7871_ST cmd(&desc, "");
  cmd.SetDeviceType(USBSCSI7871_ST::kDeviceType);
  if (cmd.Get_Running_Mode_7871() != USBSCSI7871_ST::kModeBootCode || cmd.USB_SetAPKey() != 0) {
    state.SkipWithError("the drive is not in its boot code");
    return;
  }

  // One load measured for its wire, allocations and virtual wait.
  bench.machine->log().clear();
  const uint64_t allocations = g_allocations.load();
  const uint64_t allocatedBytes = g_allocatedBytes.load();
  const uint64_t start = sim::Clock::instance().nowMs();
  if (load(cmd, path, image) != 0) {
    state.SkipWithError("the load failed");
    return;
  }
  Figures& f = g_figures[path];
  f.virtualMs = static_cast<double>(sim::Clock::instance().nowMs() - start);
  f.allocations = static_cast<double>(g_allocations.load() - allocations) / kChunks;
  f.allocatedBytes = static_cast<double>(g_allocatedBytes.load() - allocatedBytes) / kChunks;
  f.wire = sidebyside::WireOf(bench.machine->log().all());

  for (auto _ : state) {
    if (load(cmd, path, image) != 0) state.SkipWithError("the load failed");
    bench.machine->log().clear();
  }
  state.counters["requests_per_image_byte"] = f.wire.requests / kImageBytes;
  state.counters["allocations_per_chunk"] = f.allocations;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}

BENCHMARK(BM_BurnerLoad)->ArgName("path")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sidebyside::TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const Figures& file = g_figures[0];
  const Figures& memory = g_figures[1];
  sidebyside::Header("1 MiB burner into program RAM", "from a file", "from memory");
  sidebyside::Row("bridge requests per image byte", file.wire.requests / kImageBytes,
                  memory.wire.requests / kImageBytes);
  sidebyside::Row("wire bytes per image byte", file.wire.bytes / kImageBytes, memory.wire.bytes / kImageBytes);
  sidebyside::Row("allocations per chunk", file.allocations, memory.allocations);
  sidebyside::Row("allocated bytes per chunk", file.allocatedBytes, memory.allocatedBytes);
  sidebyside::Row("buffer copies per chunk (bytes/64K)", file.allocatedBytes / 65536.0,
                  memory.allocatedBytes / 65536.0);
  // The keeper's unit is milliseconds per load.
  sidebyside::Row("time per chunk (us)", keeper.us[0] * 1000.0 / kChunks, keeper.us[1] * 1000.0 / kChunks);
  std::printf("\nvirtual wait per load (ms, not in the times above): %g from a file, %g from memory\n",
              file.virtualMs, memory.virtualMs);
  benchmark::Shutdown();
  return 0;
}
