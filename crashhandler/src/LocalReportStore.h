// The library's read-mostly view of the local crash database: its lists of pending and completed
// reports as of the last refresh, the pending count, and deletion of a report.
#pragma once

#include <cstdint>
#include <ctime>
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
  // Deletes, through the database, the pending reports beyond the `keep` newest and those
  // created before `oldest` (seconds since 1970), then refreshes; the number deleted.
  uint32_t prunePending(size_t keep, time_t oldest);

 private:
  std::unique_ptr<crashpad::CrashReportDatabase> database;
  // Both empty whenever there is no database.
  std::vector<Report> completed;
  std::vector<Report> pending;
};
