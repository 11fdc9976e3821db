// Two runs of one benchmark (argument "path" 0 and 1) printed side by side after both ran in the
// same process, each figure with the ratio of the second run over the first.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "sim/CommandLog.h"

namespace sidebyside {

// What one command put on the wire: each request's blocks in and out, and the data a direct SCSI
// request moves through the caller's buffer.
struct Wire {
  double requests = 0;
  double bytes = 0;
};

inline Wire WireOf(const std::vector<sim::CommandRecord>& log) {
  Wire w;
  for (const auto& r : log) {
    w.requests += 1;
    w.bytes += r.bytesIn + r.bytesOut;
    if (r.ioctl == IOCTL_SCSI_PASS_THROUGH_DIRECT) w.bytes += r.transferLength;
  }
  return w;
}

// Keeps the real time per iteration of each run, in microseconds (the runs' unit).
class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const int path = r.benchmark_name().find("path:1") != std::string::npos ? 1 : 0;
      us[path] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double us[2] = {};
};

inline void Header(const char* title, const char* first, const char* second) {
  std::printf("\n%-34s %16s %16s %10s\n", title, first, second, "ratio");
}

inline void Row(const char* name, double first, double second) {
  std::printf("%-34s %16.6g %16.6g %10.3f\n", name, first, second, first > 0 ? second / first : 0.0);
}

// Runs the benchmarks with the keeper and prints the common rows: requests per command and per
// payload byte, wire bytes per payload byte, and the time per command.
inline int Main(int argc, char** argv, const char* title, const char* const names[2], const char* unit,
                const Wire wire[2], double payload) {
  benchmark::Initialize(&argc, argv);
  TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  Header(title, names[0], names[1]);
  const std::string perUnit = std::string("requests per ") + unit;
  const std::string time = std::string("time per ") + unit + " (us)";
  Row(perUnit.c_str(), wire[0].requests, wire[1].requests);
  Row("requests per payload byte", wire[0].requests / payload, wire[1].requests / payload);
  Row("wire bytes per payload byte", wire[0].bytes / payload, wire[1].bytes / payload);
  Row(time.c_str(), keeper.us[0], keeper.us[1]);
  benchmark::Shutdown();
  return 0;
}

}  // namespace sidebyside
