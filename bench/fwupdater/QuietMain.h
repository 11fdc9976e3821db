// The main of the updater's benchmarks that run its operations whole: their debug lines are
// formatted as in a real run, but not printed.
#pragma once

#include <benchmark/benchmark.h>

#include <QtGlobal>

namespace benchsupport {

inline int runBenchmarksQuietly(int argc, char** argv) {
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
