// The firmware package split of the USB update: the search for the code image's end marker from
// byte 0 and the walk of the appended files' trailers from the end, on packages of 4, 8 and 16 MiB
// (a code image of random bytes, then the marker and the ID and pad pages). The marker stands
// behind the image, and the walk looks for a name that no trailer carries, so both pass the
// whole package: their time should grow linearly with its size. The figures of the three sizes
// are printed side by side, each with its ratio over the 4 MiB package (the baseline), after all
// ran in the same process.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_package_bench
//   build-bench/bench/flashtool/flashtool_package_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "UFW_ST/W35FWUpdater.h"

namespace {

constexpr int kSizesMiB[3] = {4, 8, 16};

void putTrailer(std::vector<uint8_t>& p, const char* name, uint32_t length) {
  uint8_t t[32] = {'O', 'R', 'V', '_', 'A', 'F', 'E'};
  for (int i = 0; i < 4; ++i) t[12 + i] = static_cast<uint8_t>(length >> (8 * i));
  std::memcpy(t + 16, name, std::strlen(name));
  p.insert(p.end(), t, t + sizeof t);
}

// A package of `mib` MiB: random code bytes, "ORV_AFS", the 4096-byte ID and 8192-byte pad pages.
std::vector<uint8_t> package(int mib) {
  const size_t total = size_t(mib) << 20;
  const size_t files = 7 + 4096 + 32 + 8192 + 32;
  std::vector<uint8_t> p(total - files);
  std::mt19937 gen(static_cast<unsigned>(mib));
  for (auto& v : p) v = static_cast<uint8_t>(gen());
  const char marker[] = "ORV_AFS";
  p.insert(p.end(), marker, marker + 7);
  p.insert(p.end(), 4096, 0x11);
  putTrailer(p, "id_page.bin", 4096);
  p.insert(p.end(), 8192, 0x22);
  putTrailer(p, "pad_page.bin", 8192);
  return p;
}

struct Figures {
  double markerMs = 0;
  double walkMs = 0;
};
Figures g_figures[3];

void BM_MarkerSearch(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const std::vector<uint8_t> p = package(kSizesMiB[index]);
  const int64_t expected = static_cast<int64_t>(p.size() - 7 - 4096 - 32 - 8192 - 32);
  if (W35FWUpdater::FindPackageMarker(p.data(), static_cast<uint32_t>(p.size())) != expected) {
    state.SkipWithError("marker not found");
    return;
  }
  for (auto _ : state) {
    const int64_t at = W35FWUpdater::FindPackageMarker(p.data(), static_cast<uint32_t>(p.size()));
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

void BM_TrailerWalk(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const std::vector<uint8_t> p = package(kSizesMiB[index]);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> content;
    uint32_t length = 0;
    W35FWUpdater::FindAppendile(p.data(), static_cast<uint32_t>(p.size()), "HynixV5HT.bin", 13, content, length);
    benchmark::DoNotOptimize(content);
    if (content) state.SkipWithError("an absent file was found");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

BENCHMARK(BM_MarkerSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrailerWalk)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

class Keeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const std::string name = r.benchmark_name();
      const int index = name.back() - '0';
      if (index < 0 || index > 2) continue;
      if (name.find("Marker") != std::string::npos)
        g_figures[index].markerMs = r.GetAdjustedRealTime();
      else
        g_figures[index].walkMs = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void row(const char* name, double Figures::*field) {
  std::printf("%-28s", name);
  for (const Figures& f : g_figures) std::printf(" %12.4f", f.*field);
  for (int i = 1; i < 3; ++i) std::printf(" %10.3f", g_figures[0].*field > 0 ? g_figures[i].*field / g_figures[0].*field : 0.0);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  std::printf("\n%-28s %12s %12s %12s %10s %10s\n", "package split (ms)", "4 MiB", "8 MiB", "16 MiB", "8/4", "16/4");
  row("marker search from byte 0", &Figures::markerMs);
  row("trailer walk from the end", &Figures::walkMs);
  benchmark::Shutdown();
  return 0;
}
