// The library's read-mostly view of the local crash database: its lists of pending and completed
// reports as of the last refresh, the pending count, and deletion of a report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

class LocalReportStore {
 public:
  using Report = crashpad::CrashReportDatabase::Report;

  LocalReportStore();
  explicit LocalReportStore(const std::wstring& folder);

  // Opens (creating it when missing) the database in `folder` and loads both lists; the database
  // held before goes, also when this open fails.
  void open(const std::wstring& folder);
  void refresh();
  uint32_t pendingCount() const;
  std::vector<Report> completedReports() const;
  void deleteReport(const crashpad::UUID& uuid);

 private:
  std::unique_ptr<crashpad::CrashReportDatabase> database;
  // Both empty whenever there is no database.
  std::vector<Report> completed;
  std::vector<Report> pending;
};
