#include "LocalReportStore.h"

LocalReportStore::LocalReportStore() = default;

LocalReportStore::LocalReportStore(const std::wstring& folder) {
  open(folder);
}

void LocalReportStore::open(const std::wstring& folder) {
  database = crashpad::CrashReportDatabase::Initialize(base::FilePath(folder));
  refresh();
}

void LocalReportStore::refresh() {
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
