// Stack-trace files and the clean-up of the uploader's temporary archives.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "EnvironmentVariable.h"
#include "CrashTestSession.h"
#include "Exports.h"
#include "ReportCleanup.h"
#include "UploaderLaunch.h"
#include "platform/CrashKit.h"
#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "sim/CrashDatabase.h"
#include "sim/HeldFiles.h"

namespace fs = std::filesystem;
using crashtest::CrashTest;

namespace {

int g_calls = 0;
EXCEPTION_POINTERS* g_seen = nullptr;

LONG WINAPI recordingFilter(EXCEPTION_POINTERS* p) {
  ++g_calls;
  g_seen = p;
  return EXCEPTION_EXECUTE_HANDLER;
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The host file of a path the library formed ("<host temp>/" followed by the file name).
fs::path hostFile(const std::string& path) {
  std::string p = path;
  for (auto& c : p)
    if (c == '\\') c = '/';
  return p;
}

std::string annotation(const char* key) {
  auto* d = crashpad::CrashpadInfo::GetCrashpadInfo()->simple_annotations();
  const char* v = d ? d->GetValueForKey(key) : nullptr;
  return v ? v : "<none>";
}

// The process's dictionary is shared by every case: the two keys go again at the end.
struct StackTraceKeys {
  ~StackTraceKeys() {
    if (auto* d = crashpad::CrashpadInfo::GetCrashpadInfo()->simple_annotations()) {
      d->RemoveKey("stackTrace");
      d->RemoveKey("Platform");
    }
  }
};

}  // namespace

TEST_F(CrashTest, TheStackTraceFileHoldsTheTextInTextModeAndTheAnnotationsNameIt) {
  StackTraceKeys keys;
  const struct {
    const char* name;
    const char* text;
    std::string bytes;
  } cases[] = {
      {"two lines", "a\nb", "a\r\nb"},
      {"empty", "", ""},
      {"null", nullptr, ""},
      {"line feeds at both ends", "\nx\n", "\r\nx\r\n"},
  };
  wchar_t tempW[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, tempW);
  ASSERT_GT(n, 0u);
  const std::string temp = wideToAnsi(std::wstring(tempW, n));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls = 0;
    writeStackTraceFile(*session, "Win32", c.text, nullptr);
    const std::string path = annotation("stackTrace");
    ASSERT_EQ(path.rfind(temp, 0), 0u) << path;
    const std::string name = path.substr(temp.size());
    ASSERT_EQ(name.size(), 20u) << name;
    EXPECT_EQ(name.substr(16), ".txt");
    for (char ch : name.substr(0, 16)) EXPECT_TRUE(ch >= 'a' && ch <= 'z') << name;
    EXPECT_EQ(contentOf(hostFile(path)), c.bytes);
    EXPECT_EQ(annotation("Platform"), "Win32");
    EXPECT_EQ(g_calls, 0);  // nothing in savedFilter: nothing called
  }
}

TEST_F(CrashTest, TheSavedFilterReceivesTheCallersPointersThroughTheExport) {
  StackTraceKeys keys;
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xE0000001;
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  session->savedFilter = &recordingFilter;
  g_calls = 0;
  FKACallCrashpadHandler("Qt 5.15 Win64", "trace", &pointers);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_seen, &pointers);
  EXPECT_EQ(annotation("Platform"), "Qt 5.15 Win64");
  EXPECT_EQ(contentOf(hostFile(annotation("stackTrace"))), "trace");
}

TEST_F(CrashTest, ADumpAfterTheStackTraceFileCarriesBothAnnotations) {
  StackTraceKeys keys;
  ASSERT_EQ(session->startHandler(), 1u);
  writeStackTraceFile(*session, "Win32", "a\nb", nullptr);
  dumpWithoutCrash(*session);
  auto db = sim::CrashDatabase::open(databaseFolder(), false);
  ASSERT_TRUE(db);
  const auto pending = db->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].metadata["simpleAnnotations"]["stackTrace"], annotation("stackTrace"));
  EXPECT_EQ(pending[0].metadata["simpleAnnotations"]["Platform"], "Win32");
}

TEST_F(CrashTest, ATemporaryFolderOutsideTheCodePageGivesNoFileButTheAnnotationsAndTheCall) {
  StackTraceKeys keys;
  const fs::path odd = machine->letterFolder('C') / "Users" / "User" / "AppData" / "Local" / "Temp\xE4\xB8\xAD";
  fs::create_directories(odd);
  EXCEPTION_POINTERS pointers{};
  {
    testsupport::ScopedEnvironmentVariable oddTmp("TMP", odd.c_str()), oddTemp("TEMP", odd.c_str());
    session->savedFilter = &recordingFilter;
    g_calls = 0;
    writeStackTraceFile(*session, "Win32", "a\nb", &pointers);
  }
  const std::string path = annotation("stackTrace");
  EXPECT_NE(path.find("Temp?"), std::string::npos) << path;
  EXPECT_TRUE(fs::is_empty(odd));
  EXPECT_EQ(annotation("Platform"), "Win32");
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_seen, &pointers);
}

namespace {

enum Archives { None = 0, Main = 1, Supplemental = 2, Both = 3 };

}  // namespace

TEST_F(CrashTest, RemovingTheTemporaryArchivesAsATableOfReports) {
  auto db = sim::CrashDatabase::open(databaseFolder(), true);
  ASSERT_TRUE(db);
  const fs::path archives = fs::path(platform::getEnv("TEMP").value()) / "Velmora" / "CrashData";
  fs::create_directories(archives);
  struct Seeded {
    Archives archives;
    bool held;
    std::string uuid;
  };
  std::vector<Seeded> reports = {
      {Both, false, {}}, {None, false, {}}, {Supplemental, false, {}}, {Both, true, {}}, {Both, false, {}}};
  for (auto& r : reports) {
    r.uuid = db->addPending({{"i", 1}}, {1, 2, 3}).value();
    ASSERT_TRUE(db->markCompleted(r.uuid));
    if (r.archives & Main) std::ofstream(archives / (r.uuid + ".zip")) << "zip";
    if (r.archives & Supplemental) std::ofstream(archives / (r.uuid + "-supplemental.zip")) << "zip";
    if (r.held) sim::holdFile(machine->stateDir(), ::getpid(), archives / (r.uuid + ".zip"));
  }
  session->reportStore.open(ansiToWide(readEnvironmentPath(*session, "LocalAppData")));
  ASSERT_EQ(session->reportStore.completedReports().size(), reports.size());

  // The held main archive stops the run there: that report and the later ones stay.
  EXPECT_EQ(removeTempArchives(*session), 0u);
  const auto remaining = [&] {
    std::vector<std::string> uuids;
    for (const auto& r : db->completed()) uuids.push_back(r.uuid);
    return uuids;
  };
  EXPECT_EQ(remaining(), (std::vector<std::string>{reports[3].uuid, reports[4].uuid}));
  EXPECT_FALSE(fs::exists(archives / (reports[0].uuid + ".zip")));
  EXPECT_FALSE(fs::exists(archives / (reports[0].uuid + "-supplemental.zip")));
  // Only after the main archive went does the supplemental one go.
  EXPECT_TRUE(fs::exists(archives / (reports[2].uuid + "-supplemental.zip")));
  EXPECT_TRUE(fs::exists(archives / (reports[3].uuid + ".zip")));
  EXPECT_TRUE(fs::exists(archives / (reports[3].uuid + "-supplemental.zip")));
  EXPECT_TRUE(fs::exists(archives / (reports[4].uuid + ".zip")));

  // The export's worker meets the same held archive and the export still returns.
  FKADeinitialize();
  EXPECT_EQ(remaining().size(), 2u);

  sim::releaseFile(machine->stateDir(), ::getpid());
  EXPECT_EQ(removeTempArchives(*session), 1u);
  EXPECT_TRUE(remaining().empty());
  EXPECT_FALSE(fs::exists(archives / (reports[4].uuid + "-supplemental.zip")));

  // Nothing completed: nothing to do.
  session->reportStore.open(ansiToWide(readEnvironmentPath(*session, "LocalAppData")));
  EXPECT_EQ(removeTempArchives(*session), 1u);
}

TEST_F(CrashTest, WithoutATemporaryFolderNoArchiveIsSoughtAtADriveRootAndTheReportsStay) {
  auto db = sim::CrashDatabase::open(databaseFolder(), true);
  ASSERT_TRUE(db);
  const std::string uuid = db->addPending({{"i", 1}}, {1, 2, 3}).value();
  ASSERT_TRUE(db->markCompleted(uuid));
  session->reportStore.open(ansiToWide(readEnvironmentPath(*session, "LocalAppData")));
  ASSERT_EQ(session->reportStore.completedReports().size(), 1u);
  // A file of the report's name at the root of the machine's drive is someone else's.
  const fs::path atRoot = machine->letterFolder(platform::currentDriveLetter()) / (uuid + ".zip");
  std::ofstream(atRoot) << "not ours";
  for (const char* value : {static_cast<const char*>(nullptr), "Temp"}) {
    testsupport::ScopedEnvironmentVariable odd("TEMP", value);
    EXPECT_EQ(removeTempArchives(*session), 0u) << (value ? value : "(unset)");
    EXPECT_TRUE(fs::exists(atRoot));
    EXPECT_EQ(db->completed().size(), 1u);
  }
  // With the folder back, the report goes.
  EXPECT_EQ(removeTempArchives(*session), 1u);
  EXPECT_TRUE(db->completed().empty());
  EXPECT_TRUE(fs::exists(atRoot));
}
