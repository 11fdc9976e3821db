// The clean-up of the uploader's temporary archives over 1000 completed reports with two archives
// each, beside deleting the same 2000 files in a plain loop through the same Windows call; the
// counters give microseconds per report of each and the clean-up's cost as a multiple of the
// loop's (what the crash database's deletions add).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CrashSession.h"
#include "ReportCleanup.h"
#include "UploaderLaunch.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/CrashDatabase.h"

namespace {

namespace fs = std::filesystem;

constexpr int kReports = 1000;

struct Folders {
  fs::path root, temp, archives, database;
  Folders() {
    char tmpl[] = "/tmp/qsten2-cleanupbench-XXXXXX";
    root = ::mkdtemp(tmpl);
    temp = root / "Temp";
    archives = temp / "Velmora" / "CrashData";
    database = root / "CrashData";
    fs::create_directories(archives);
    SetEnvironmentVariableA("TEMP", temp.c_str());
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Completed reports with both archives each; their UUIDs in order.
std::vector<std::string> seed(const Folders& f, sim::CrashDatabase& db) {
  std::vector<std::string> uuids;
  for (int i = 0; i < kReports; ++i) {
    const std::string uuid = db.addPending({{"i", i}}, std::vector<uint8_t>(64, 1)).value();
    db.markCompleted(uuid);
    std::ofstream(f.archives / (uuid + ".zip")) << "zip";
    std::ofstream(f.archives / (uuid + "-supplemental.zip")) << "zip";
    uuids.push_back(uuid);
  }
  return uuids;
}

void RemoveTempArchivesAgainstPlainDeletion(benchmark::State& state) {
  Folders f;
  auto db = sim::CrashDatabase::open(f.database, true);
  CrashSession* session = CrashSession::create("https://127.0.0.1/", "", "", "", "", "", nullptr, 0, 0, 0, 0);
  using Clock = std::chrono::steady_clock;
  Clock::duration cleanup{}, loop{};
  for (auto _ : state) {
    state.PauseTiming();
    seed(f, *db);
    session->reportStore.open(platform::widen(f.database.string()));
    state.ResumeTiming();
    const auto a = Clock::now();
    benchmark::DoNotOptimize(removeTempArchives(*session));
    cleanup += Clock::now() - a;

    state.PauseTiming();
    const std::vector<std::string> uuids = seed(f, *db);
    std::vector<std::wstring> files;
    for (const auto& uuid : uuids) {
      files.push_back(platform::widen((f.archives / (uuid + ".zip")).string()));
      files.push_back(platform::widen((f.archives / (uuid + "-supplemental.zip")).string()));
    }
    state.ResumeTiming();
    const auto b = Clock::now();
    for (const auto& file : files) benchmark::DoNotOptimize(DeleteFileW(file.c_str()));
    loop += Clock::now() - b;
    state.PauseTiming();
    for (const auto& uuid : uuids) db->remove(uuid);
    state.ResumeTiming();
  }
  const auto perReport = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations()) / kReports;
  };
  state.counters["reports"] = kReports;
  state.counters["cleanup_us_per_report"] = perReport(cleanup);
  state.counters["loop_us_per_report"] = perReport(loop);
  state.counters["ratio"] = loop.count() ? static_cast<double>(cleanup.count()) / static_cast<double>(loop.count()) : 0;
}

}  // namespace

BENCHMARK(RemoveTempArchivesAgainstPlainDeletion)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
