// The crash database as the kit's client and the handler and uploader programs share it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/CrashDatabase.h"

namespace {

// The tests hold paths as std::filesystem paths while the library takes wide text, so each path is
// widened on its way in.
base::FilePath pathOf(const std::filesystem::path& p) {
  return base::FilePath(platform::widen(p.string()));
}

// Keeps the order of the list, so the comparisons with it check the order of a listing as well as
// its content.
std::vector<std::string> uuids(const std::vector<crashpad::CrashReportDatabase::Report>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.uuid.ToString());
  return out;
}

}  // namespace

TEST(CrashDatabase, CreatingInitialisationMakesMissingParentsAndSettingsWithUploadsOff) {
  testsupport::TempDir dir;
  const auto folder = dir.path() / "a" / "b" / "CrashData";
  // This has to come before Initialize: nothing exists yet, so opening without creating must give
  // null. Afterwards the same call succeeds on the same folder.
  EXPECT_FALSE(crashpad::CrashReportDatabase::InitializeWithoutCreating(pathOf(folder)));
  auto db = crashpad::CrashReportDatabase::Initialize(pathOf(folder));
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "pending"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "completed"));
  auto* settings = db->GetSettings();
  ASSERT_TRUE(settings);
  // Starts as the opposite of the expected value, so the false below can only come from the read.
  bool enabled = true;
  ASSERT_TRUE(settings->GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  ASSERT_TRUE(settings->SetUploadsEnabled(true));
  // Read through a second database object while enabled still holds false: the true must have
  // travelled through the folder, not through db's own memory.
  ASSERT_TRUE(crashpad::CrashReportDatabase::InitializeWithoutCreating(pathOf(folder))
                  ->GetSettings()
                  ->GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
  std::vector<crashpad::CrashReportDatabase::Report> reports;
  EXPECT_EQ(db->GetPendingReports(&reports), crashpad::CrashReportDatabase::kNoError);
  EXPECT_TRUE(reports.empty());
}

TEST(CrashDatabase, AFileWhereTheFolderShouldBeOrAnEmptyPathGivesNoDatabase) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "CrashData") << "x";
  EXPECT_FALSE(crashpad::CrashReportDatabase::Initialize(pathOf(dir.path() / "CrashData")));
  EXPECT_FALSE(crashpad::CrashReportDatabase::Initialize(base::FilePath()));
}

// Damaged settings do not stop the database from opening, but GetSettings then answers null, so a
// caller has to test the pointer before using it.
TEST(CrashDatabase, UnreadableSettingsLeaveTheDatabaseWithoutSettings) {
  testsupport::TempDir dir;
  ASSERT_TRUE(crashpad::CrashReportDatabase::Initialize(pathOf(dir.path())));
  // In turn: an empty file, text that is no JSON, JSON that is an array instead of an object, and
  // an object whose value is a number where a boolean belongs.
  for (const char* text : {"", "not json", "[1]", "{\"uploadsEnabled\": 3}"}) {
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before Initialize reads it.
    std::ofstream(dir.path() / "settings.json", std::ios::trunc) << text;
    auto db = crashpad::CrashReportDatabase::Initialize(pathOf(dir.path()));
    ASSERT_TRUE(db) << text;
    EXPECT_EQ(db->GetSettings(), nullptr) << text;
  }
}

// Reports are written through sim::CrashDatabase and read back through
// crashpad::CrashReportDatabase, so the test also holds the two to one folder layout.
TEST(CrashDatabase, ListsPendingAndCompletedReportsAndDeletesByUuid) {
  testsupport::TempDir dir;
  auto seed = sim::CrashDatabase::open(dir.path(), true);
  ASSERT_TRUE(seed);
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) {
    const auto u = seed->addPending({{"n", i}}, {1, 2, 3});
    ASSERT_TRUE(u);
    made.push_back(*u);
  }
  // Of the four reports, 1 and 3 move to the completed ones, which leaves 0 and 2 pending. The
  // lists below are expected in the order the reports were added.
  ASSERT_TRUE(seed->markCompleted(made[1]));
  ASSERT_TRUE(seed->markCompleted(made[3]));
  EXPECT_FALSE(seed->markCompleted(made[3]));  // no longer pending

  auto db = crashpad::CrashReportDatabase::Initialize(pathOf(dir.path()));
  ASSERT_TRUE(db);
  std::vector<crashpad::CrashReportDatabase::Report> pending, completed;
  ASSERT_EQ(db->GetPendingReports(&pending), crashpad::CrashReportDatabase::kNoError);
  ASSERT_EQ(db->GetCompletedReports(&completed), crashpad::CrashReportDatabase::kNoError);
  EXPECT_EQ(uuids(pending), (std::vector<std::string>{made[0], made[2]}));
  EXPECT_EQ(uuids(completed), (std::vector<std::string>{made[1], made[3]}));
  // The size is that of the three dump bytes {1, 2, 3}; the metadata does not count towards it.
  EXPECT_EQ(pending[0].total_size, 3u);

  // completed[0] is made[1] and pending[1] is made[2]: one call deletes from either state by uuid
  // alone, and asking again for a deleted uuid answers kReportNotFound.
  EXPECT_EQ(db->DeleteReport(completed[0].uuid), crashpad::CrashReportDatabase::kNoError);
  EXPECT_EQ(db->DeleteReport(pending[1].uuid), crashpad::CrashReportDatabase::kNoError);
  EXPECT_EQ(db->DeleteReport(pending[1].uuid), crashpad::CrashReportDatabase::kReportNotFound);
  // Both vectors still hold the earlier results. Expecting one entry in each shows that a listing
  // replaces the content instead of adding to it.
  ASSERT_EQ(db->GetPendingReports(&pending), crashpad::CrashReportDatabase::kNoError);
  ASSERT_EQ(db->GetCompletedReports(&completed), crashpad::CrashReportDatabase::kNoError);
  EXPECT_EQ(uuids(pending), (std::vector<std::string>{made[0]}));
  EXPECT_EQ(uuids(completed), (std::vector<std::string>{made[3]}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pending" / (made[2] + ".dmp")));
}

TEST(CrashDatabase, UuidTextIsLowerCaseHexInGroupsOfEightFourFourFourTwelve) {
  // Several fields have leading zeros, so lost padding would show: 0x00EF must print as "00ef".
  // The two bytes of data_4 form the fourth group, the six of data_5 the last.
  crashpad::UUID u;
  u.data_1 = 0x0123ABCD;
  u.data_2 = 0x00EF;
  u.data_3 = 0x4A05;
  u.data_4[0] = 0x8B;
  u.data_4[1] = 0x07;
  const uint8_t tail[6] = {0x00, 0x11, 0xA2, 0xB3, 0xC4, 0xFF};
  std::memcpy(u.data_5, tail, 6);
  EXPECT_EQ(u.ToString(), "0123abcd-00ef-4a05-8b07-0011a2b3c4ff");
  EXPECT_EQ(u.ToWString(), L"0123abcd-00ef-4a05-8b07-0011a2b3c4ff");

  crashpad::UUID back;
  // Parsing takes upper-case digits although printing gives lower case.
  ASSERT_TRUE(back.InitializeFromString("0123ABCD-00EF-4A05-8B07-0011A2B3C4FF"));
  EXPECT_EQ(back, u);
  // Nothing at all, one digit too few, a plus in place of the first hyphen, and a last character
  // that is no hex digit.
  for (const char* bad : {"", "0123abcd-00ef-4a05-8b07-0011a2b3c4f", "0123abcd+00ef-4a05-8b07-0011a2b3c4ff",
                          "0123abcd-00ef-4a05-8b07-0011a2b3c4fg"}) {
    // x starts as a copy of u, because a failed parse must leave the old value whole, even when
    // only the last character is wrong.
    crashpad::UUID x = u;
    EXPECT_FALSE(x.InitializeFromString(bad)) << bad;
    EXPECT_EQ(x, u) << bad;
  }
}

// Two processes writing reports at the same time keep every report of both.
TEST(CrashDatabaseConcurrent, TwoProcessesWritingAtOnceKeepBothTheirReports) {
  testsupport::TempDir dir;
  ASSERT_TRUE(sim::CrashDatabase::open(dir.path(), true));
  constexpr int kEach = 25;
  pid_t children[2];
  // Both children are forked before either is waited for, so that their writing can overlap.
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the destructors and exit handlers it inherited
    // from the test run; its exit code is its only report to the parent.
    if (child == 0) {
      auto db = sim::CrashDatabase::open(dir.path(), false);
      int written = 0;
      // A database that did not open stops the loop at once: written stays 0, differs from 25, and
      // the child exits with 1.
      for (int i = 0; db && i < kEach; ++i) written += db->addPending({{"i", i}}, std::vector<uint8_t>(512, 7)) ? 1 : 0;
      ::_exit(written == kEach ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto pending = sim::CrashDatabase::open(dir.path(), false)->pending();
  EXPECT_EQ(pending.size(), 2u * kEach);
  // The count of 50 shows that no report was lost; the size of each dump shows that none was cut
  // short.
  for (const auto& r : pending) EXPECT_EQ(std::filesystem::file_size(r.dumpFile), 512u) << r.uuid;
}
