#include "CrashStoreFuzzEntry.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "LocalReportStore.h"
#include "TestMachine.h"
#include "platform/Platform.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUuids[] = {"00112233-4455-6677-8899-aabbccddeeff", "10112233-4455-6677-8899-aabbccddeeff",
                                  "20112233-4455-6677-8899-aabbccddeeff", "30112233-4455-6677-8899-aabbccddeeff"};

void write(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

int FuzzCrashStore(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static testsupport::TempDir dir;
  const fs::path folder = dir.path() / "CrashData";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder / "pending", ec);
  fs::create_directories(folder / "completed", ec);
  const size_t reports = (data[0] & 3) + 1;
  const size_t piece = (size - 2) / (reports + 1);
  const uint8_t* at = data + 2;
  write(folder / "settings.json", at, piece);
  for (size_t i = 0; i < reports; ++i) {
    at += piece;
    // The last metadata file takes what the cut leaves.
    const size_t length = i + 1 == reports ? data + size - at : piece;
    const fs::path sub = folder / ((data[0] >> (4 + i)) & 1 ? "completed" : "pending");
    write(sub / (std::string(kUuids[i]) + ".meta"), at, length);
    write(sub / (std::string(kUuids[i]) + ".dmp"), data, 2);
  }
  const std::wstring name = platform::widen(folder.string());
  LocalReportStore store(name);
  store.pendingCount();
  const auto completed = store.completedReports();
  if (!completed.empty()) store.deleteReport(completed.front().uuid);
  store.prunePending(data[1] & 7, data[1] & 8 ? 0 : 1700000000);
  store.refresh();
  if (auto database = crashpad::CrashReportDatabase::InitializeWithoutCreating(base::FilePath(name))) {
    bool enabled = false;
    if (crashpad::Settings* settings = database->GetSettings()) settings->GetUploadsEnabled(&enabled);
  }
  return 0;
}

// fuzz_crashstore runs below 1,000 inputs/s (about 75 measured): an input is a whole crash
// database, its settings file and up to four reports' metadata and dumps written as files, and the
// store lists and reads its folders several times (opening, counting, deleting, pruning,
// refreshing) as it does for the program; the folder lies in the run's temporary folder, which a
// fuzz run keeps in memory. (Rate: CPU time past the seeds, leak detection on, 8-core host at load 25-36.)
#if defined(QSTEN2_FUZZ_ENTRY_crashstore)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzCrashStore(data, size);
}
#endif
