#include "UFWCheck.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<std::string> g_reports;
}  // namespace

void UFWReportCheck(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, file, line);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Bounded, so that a program that never takes the reports does not grow without end.
  if (g_reports.size() < 4096) g_reports.emplace_back(expression);
}

std::vector<std::string> UFWTakeCheckReports() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out;
  out.swap(g_reports);
  return out;
}
