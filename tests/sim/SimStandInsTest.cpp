// The stand-in programs' frame: Windows names and command lines, the journal and the faults.
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestMachine.h"
#include "sim/StandIns.h"

TEST(SimStandIns, WindowsProgramNamesMapToOneStandInName) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"diskpart", "diskpart"},
      {"DISKPART.EXE", "diskpart"},
      {"C:\\Windows\\System32\\Diskpart.exe", "diskpart"},
      {"C:/Windows/System32/cmd.exe", "cmd"},
      {"schtasks.exe.exe", "schtasks.exe"},
      {"reagentc.com", "reagentc.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::standInName(c.in), c.out) << c.in;
  EXPECT_TRUE(sim::findStandIn("CMD.EXE"));
  EXPECT_FALSE(sim::findStandIn("C:\\x\\.."));
  EXPECT_FALSE(sim::findStandIn("cat"));
}

TEST(SimStandIns, CommandLinesSplitAsAWindowsProgramSplitsThem) {
  using V = std::vector<std::string>;
  const struct {
    const char* line;
    V args;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"/tn \"Qsten2Task\\Optimize\" /f", {"/tn", "Qsten2Task\\Optimize", "/f"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},
      {"\"\"", {""}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::splitCommandLine(c.line), c.args) << c.line;
  EXPECT_EQ(sim::programOf("  \"C:\\Program Files\\a.exe\" /x"), "C:\\Program Files\\a.exe");
  EXPECT_EQ(sim::programOf("C:\\a\\b.exe /x"), "C:\\a\\b.exe");
}

TEST(SimStandIns, FaultsHitTheirToolAndKindForTheirNumberOfRuns) {
  testsupport::TempDir dir;
  using K = sim::StandInFault::Kind;
  EXPECT_FALSE(sim::takeStandInFault(dir.path(), "diskpart", K::ExitCode));
  sim::addStandInFault(dir.path(), {"DISKPART.EXE", K::ExitCode, 5, 0, 2});
  sim::addStandInFault(dir.path(), {"sc", K::Hang, 0, 0, -1});
  EXPECT_FALSE(sim::takeStandInFault(dir.path(), "diskpart", K::Hang));
  EXPECT_FALSE(sim::takeStandInFault(dir.path(), "cmd", K::ExitCode));
  for (int i = 0; i < 2; ++i) {
    const auto f = sim::takeStandInFault(dir.path(), "diskpart", K::ExitCode);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->exitCode, 5);
  }
  EXPECT_FALSE(sim::takeStandInFault(dir.path(), "diskpart", K::ExitCode));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sim::takeStandInFault(dir.path(), "sc", K::Hang));
  sim::clearStandInFaults(dir.path());
  EXPECT_FALSE(sim::takeStandInFault(dir.path(), "sc", K::Hang));
}

TEST(SimStandIns, JournalJoinsInputAndScriptToTheirRun) {
  testsupport::TempDir dir;
  sim::StandInJournal::record(dir.path(), {"diskpart", {"/s", "x.dp"}, "diskpart /s x.dp", "", "", "/w", 10, "", {}});
  sim::StandInJournal::record(dir.path(), {"sc", {"query"}, "sc query", "", "", "/w", 11, "", {}});
  sim::StandInJournal::recordText(dir.path(), 10, "script", "list disk\n");
  sim::StandInJournal::recordText(dir.path(), 11, "input", "a\n");
  sim::StandInJournal::recordText(dir.path(), 11, "input", "b\n");
  const auto all = sim::StandInJournal::runs(dir.path());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].script, "list disk\n");
  EXPECT_EQ(all[1].input, "a\nb\n");
  EXPECT_EQ(sim::StandInJournal::runs(dir.path(), "sc").size(), 1u);
  sim::StandInJournal::clear(dir.path());
  EXPECT_TRUE(sim::StandInJournal::runs(dir.path()).empty());
}

// The stand-ins are two executables that link their names into one folder: each build renews its
// own links and leaves the other's.
TEST(SimStandIns, EachExecutableRenewsItsOwnLinksAndKeepsTheOthers) {
  namespace fs = std::filesystem;
  const fs::path common = fs::canonical(sim::standInFolder() / "cmd");
  const fs::path archive = fs::canonical(sim::standInFolder() / "tar");
  ASSERT_NE(common, archive);
  testsupport::TempDir dir;
  const fs::path links = dir.path() / "bin";
  fs::create_directories(links);
  fs::create_symlink(common, links / "retired");                 // a row the table no longer has
  fs::create_symlink(dir.path() / "nowhere", links / "dangling");
  fs::create_symlink("/bin/sh", links / "foreign");
  const auto makeLinks = [&](const fs::path& program) {
    const std::string command = "'" + program.string() + "' --make-links '" + links.string() + "'";
    return std::system(command.c_str());
  };
  // Both orders, as the two builds may run.
  ASSERT_EQ(makeLinks(common), 0);
  ASSERT_EQ(makeLinks(archive), 0);
  ASSERT_EQ(makeLinks(common), 0);
  const struct {
    const char* name;
    const fs::path& target;
  } expected[] = {{"cmd", common},      {"cmd.exe", common}, {"diskpart", common},  {"diskpart.exe", common},
                  {"tar", archive},     {"tar.exe", archive}, {"faultpost", archive}, {"faultpost.exe", archive},
                  {"foreign", "/bin/sh"}};
  for (const auto& e : expected) {
    std::error_code ec;
    EXPECT_EQ(fs::canonical(links / e.name, ec), fs::canonical(e.target)) << e.name;
  }
  EXPECT_FALSE(fs::is_symlink(links / "retired"));
  EXPECT_FALSE(fs::is_symlink(links / "dangling"));
}
