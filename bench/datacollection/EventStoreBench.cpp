// Storing a batch of 100 events in one transaction against the same 100 events inserted one by
// one in autocommit mode, on the same event store file. The "ratio" counter is how many times
// faster the transaction is (goal: at least 10).
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target datacollection_bench
//   build-bench/bench/datacollection/datacollection_bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include "AppFolders.h"
#include "Database.h"
#include "EventBatch.h"
#include "Events.h"

namespace {

constexpr int kEvents = 100;

void fill(DataCollection::EventBatch& batch) {
  batch.setOwnsEvents(true);
  for (int i = 0; i < kEvents; ++i)
    batch.addEvent(new DataCollection::StopToolEvent(i, 0, 100, 5, "", "vrlx_tool_stop", 1767225600000 + i));
}

void BM_EventStoreTransactionVsAutocommit(benchmark::State& state) {
  QTemporaryDir appData;
  qputenv("AppData", QDir::toNativeSeparators(appData.path()).toUtf8());
  QDir().mkpath(programDataFolder());
  DataCollection::Database* store = DataCollection::Database::instance();
  DataCollection::EventBatch batch("", "machine", "2.0.131");
  fill(batch);
  double transactionNs = 0;
  double autocommitNs = 0;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    benchmark::DoNotOptimize(store->insertEventBatch(&batch));
    transactionNs += static_cast<double>(t.nsecsElapsed());

    QSqlDatabase db = QSqlDatabase::database();
    t.restart();
    for (DataCollection::BaseEvent* e : batch.events()) benchmark::DoNotOptimize(e->insertQuery(1).exec());
    autocommitNs += static_cast<double>(t.nsecsElapsed());
    db.close();
  }
  state.counters["transaction_ms"] = transactionNs / 1e6 / static_cast<double>(state.iterations());
  state.counters["autocommit_ms"] = autocommitNs / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = transactionNs > 0 ? autocommitNs / transactionNs : 0;
  DataCollection::Database::releaseInstance();
}
BENCHMARK(BM_EventStoreTransactionVsAutocommit)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
