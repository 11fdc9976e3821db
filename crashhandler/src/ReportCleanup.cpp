#include "ReportCleanup.h"

#include <string>

#include "CrashSession.h"
#include "UploaderLaunch.h"

namespace {

// Text mode: every line feed goes out as carriage return and line feed.
std::string textModeBytes(const char* text) {
  std::string out;
  for (const char* p = text; p && *p; ++p) {
    if (*p == '\n') out += '\r';
    out += *p;
  }
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  HANDLE file =
      CreateFileW(ansiToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  if (!bytes.empty()) WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

// The temporary folder as the system gives it (with its closing backslash) in the ANSI code
// page; empty when there is none or it is not a folder.
std::string temporaryFolder() {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return std::string();
  const DWORD attributes = GetFileAttributesW(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::string();
  return wideToAnsi(std::wstring(folder, n));
}

enum class Deletion { Deleted, Missing, Failed };

Deletion deleteFile(const std::string& path) {
  if (DeleteFileW(ansiToWide(path).c_str())) return Deletion::Deleted;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Deletion::Missing : Deletion::Failed;
}

}  // namespace

void writeStackTraceFile(CrashSession& s, const char* platform, const char* stackTraceText,
                         EXCEPTION_POINTERS* exceptionPointers) {
  const std::string letters = randomLetters(s, 16);
  const std::string folder = temporaryFolder();
  const std::string path = folder + letters + ".txt";
  // Without a temporary folder there is no file; the annotations and the filter call still come.
  if (!folder.empty()) writeFile(path, textModeBytes(stackTraceText));
  crashpad::SimpleStringDictionary* annotations = processAnnotations();
  annotations->SetKeyValue("stackTrace", path.c_str());
  annotations->SetKeyValue("Platform", platform ? platform : "");
  if (s.savedFilter) s.savedFilter(exceptionPointers);
}

uint32_t removeTempArchives(CrashSession& s) {
  const auto reports = s.reportStore.completedReports();
  for (const auto& report : reports) {
    std::string zipPath, supplementalZipPath;
    tempArchivePath(s, zipPath, supplementalZipPath, report.uuid.ToString());
    // Where the archives lie is unknown: the reports stay, so that a later run with its
    // temporary folder back can still remove them.
    if (zipPath.empty()) return 0;
    const Deletion main = deleteFile(zipPath);
    if (main == Deletion::Failed) return 0;
    if (main == Deletion::Deleted && deleteFile(supplementalZipPath) == Deletion::Failed) return 0;
    s.reportStore.deleteReport(report.uuid);
  }
  return 1;
}

uint32_t cleanupThreadMain(void* cell) {
  auto* holder = static_cast<CrashSession**>(cell);
  if (holder && *holder) removeTempArchives(**holder);
  delete holder;
  return 0;
}
