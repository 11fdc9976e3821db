/*
 * Keeps copies of a Crashpad database's completed and pending lists, which open and prunePending
 * reload through refresh. deleteReport leaves both copies as they were until the next refresh.
 * Without a database the lists are empty and deletions do nothing.
 */
#include "LocalReportStore.h"

#include <algorithm>

LocalReportStore::LocalReportStore() = default;

LocalReportStore::LocalReportStore(const std::wstring& folder) {
  open(folder);
}

void LocalReportStore::open(const std::wstring& folder) {
  database = crashpad::CrashReportDatabase::Initialize(base::FilePath(folder));
  refresh();
}

void LocalReportStore::refresh() {
  // Cleared before the database check, so a failed open leaves no reports of the former database
  // behind.
  completed.clear();
  pending.clear();
  if (!database) return;
  database->GetCompletedReports(&completed);
  database->GetPendingReports(&pending);
}

uint32_t LocalReportStore::pendingCount() const {
  return static_cast<uint32_t>(pending.size());
}

std::vector<LocalReportStore::Report> LocalReportStore::completedReports() const {
  return completed;
}

void LocalReportStore::deleteReport(const crashpad::UUID& uuid) {
  if (database) database->DeleteReport(uuid);
}

uint32_t LocalReportStore::prunePending(size_t keep, time_t oldest) {
  if (!database) return 0;
  std::vector<Report> reports = pending;
  // Newest first, so an index equals the number of reports placed ahead: with `keep` 20, index 20
  // is the 21st and goes whatever its age.
  std::stable_sort(reports.begin(), reports.end(),
                   [](const Report& a, const Report& b) { return a.creation_time > b.creation_time; });
  uint32_t deleted = 0;
  for (size_t i = 0; i < reports.size(); ++i)
    if ((i >= keep || reports[i].creation_time < oldest) &&
        database->DeleteReport(reports[i].uuid) == crashpad::CrashReportDatabase::kNoError)
      ++deleted;
  refresh();
  return deleted;
}
