// The local crash store's open and pending count over 0, 100 and 1000 seeded reports, beside a
// plain listing of the same folder; the counters give time per call and the ratio between them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "LocalReportStore.h"
#include "platform/Platform.h"
#include "sim/CrashDatabase.h"

namespace {

// A temporary crash database that lives as long as the benchmark function's local: the constructor
// fills it with pending reports of 4096 bytes each, the destructor deletes the folder.
struct Seeded {
  std::filesystem::path folder;
  explicit Seeded(int reports) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/qsten2-crashbench-XXXXXX";
    folder = ::mkdtemp(tmpl);
    auto db = sim::CrashDatabase::open(folder, true);
    for (int i = 0; i < reports; ++i) db->addPending({{"i", i}}, std::vector<uint8_t>(4096, 1));
  }
  ~Seeded() {
    std::error_code ec;
    // The error_code overload keeps a failed deletion from throwing out of the destructor.
    std::filesystem::remove_all(folder, ec);
  }
};

void StoreOpenAndPendingCount(benchmark::State& state) {
  Seeded seeded(static_cast<int>(state.range(0)));
  const std::wstring folder = platform::widen(seeded.folder.string());
  for (auto _ : state) {
    // Built inside the loop so that each iteration pays for opening the store; the seeding above
    // is not timed.
    LocalReportStore store(folder);
    benchmark::DoNotOptimize(store.pendingCount());
  }
  state.counters["reports"] = static_cast<double>(state.range(0));
}

void PlainListingOfTheFolder(benchmark::State& state) {
  Seeded seeded(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t n = 0;
    // The iterator throws if "pending" is missing, so the folder has to exist even with 0 reports.
    for (const auto& e : std::filesystem::directory_iterator(seeded.folder / "pending"))
      n += e.path().extension() == ".meta" ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["reports"] = static_cast<double>(state.range(0));
}

// Both over the same folder in one run: microseconds per call of each and the store's cost as a
// multiple of the listing's.
void StoreAgainstListing(benchmark::State& state) {
  Seeded seeded(static_cast<int>(state.range(0)));
  const std::wstring folder = platform::widen(seeded.folder.string());
  using Clock = std::chrono::steady_clock;
  Clock::duration store{}, listing{};
  for (auto _ : state) {
    const auto a = Clock::now();
    LocalReportStore opened(folder);
    benchmark::DoNotOptimize(opened.pendingCount());
    // This one reading ends the store's span and starts the listing's. The store is destroyed at
    // the end of the loop body, outside both spans.
    const auto b = Clock::now();
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(seeded.folder / "pending"))
      n += e.path().extension() == ".meta" ? 1 : 0;
    benchmark::DoNotOptimize(n);
    listing += Clock::now() - b;
    store += b - a;
  }
  const auto perCall = [&](Clock::duration d) {
    // A total of 5 ms over 1000 iterations gives 5 microseconds per call.
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["reports"] = static_cast<double>(state.range(0));
  state.counters["store_us"] = perCall(store);
  state.counters["listing_us"] = perCall(listing);
  // At 30 microseconds against 10 the ratio is 3; a listing time of zero gives 0 instead of a
  // division by zero.
  state.counters["ratio"] =
      listing.count() ? static_cast<double>(store.count()) / static_cast<double>(listing.count()) : 0;
}

}  // namespace

// Each argument is a report count and runs with its own freshly seeded folder.
BENCHMARK(StoreAgainstListing)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreOpenAndPendingCount)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainListingOfTheFolder)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
