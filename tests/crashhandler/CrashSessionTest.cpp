// The crash session: its creation, the annotation table and the handler start.
#include <ctime>
#include <fstream>
#include <set>

#include "EnvironmentVariable.h"
#include "CrashTestSession.h"
#include "UploaderLaunch.h"
#include "platform/Platform.h"
#include "sim/CrashDatabase.h"

using crashtest::CrashTest;
using Fault = sim::StandInFault;

namespace {

// Used for its address: the tests compare filter pointers to see whether this one is installed,
// and none of them calls it.
LONG WINAPI hostFilter(EXCEPTION_POINTERS*) {
  return EXCEPTION_CONTINUE_SEARCH;
}

// Keeps the order in which the annotations iterate, so a comparison with a list checks the order
// as well as the names.
std::vector<std::string> keysOf(const CrashAnnotations& a) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : a) keys.push_back(k);
  return keys;
}

}  // namespace

// Only the first session of a process shows what creation does: these run in a new process.
TEST(CrashSessionFresh, CreationCopiesTheArgumentsOnceAndANullUserIdIsEmpty) {
  // GTEST_SKIP returns from the test, so in the ordinary run nothing below touches the session
  // that the other tests share.
  if (!crashtest::freshProcess()) GTEST_SKIP() << "runs in a new process";
  const char* paths[] = {"C:\\a.log", "C:\\b b.txt"};
  std::string url = "https://127.0.0.1/x";
  // The numbers after the paths are their count 2, the dump flag 7, the error messages off and the
  // previous filter not kept.
  CrashSession* s = CrashSession::create(url.c_str(), "key", nullptr, "App", "1", "icon", paths, 2, 7, 0, 0);
  url[0] = 'X';  // the caller keeps its texts
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->serverUrl, "https://127.0.0.1/x");
  EXPECT_EQ(s->userId, "");
  EXPECT_EQ(s->supplementalPaths, (std::vector<std::string>{"C:\\a.log", "C:\\b b.txt"}));
  EXPECT_EQ(s->relativeFolder, "Velmora\\CrashData");
  EXPECT_EQ(s->handlerStarted, 0);
  EXPECT_FALSE(s->crashpadClient);
  EXPECT_EQ(s->languageCode, L"");
  // Creation looks at the installed filter only when asked to keep it; with the last argument 0
  // nothing is recorded.
  EXPECT_EQ(s->previousFilter, nullptr);
  // A second creation gives the same session and ignores its arguments.
  EXPECT_EQ(CrashSession::create("other", "", "u", "", "", "", nullptr, 0, 0, 0, 0), s);
  // Still empty although the second call passed "u".
  EXPECT_EQ(s->userId, "");
  EXPECT_EQ(CrashSession::instance(), s);
}

TEST(CrashSessionFresh, KeepingThePreviousFilterTakesTheHostFilterOffFromConstructionAndAfterAFailedStart) {
  if (!crashtest::freshProcess()) GTEST_SKIP() << "runs in a new process";
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  platform::machine();
  // The premise of the test: with a session already there, create() would ignore the keep flag
  // passed below.
  EXPECT_EQ(CrashSession::instance(), nullptr);
  // Has to be installed before create(), which picks up the filter that is current at that moment.
  SetUnhandledExceptionFilter(&hostFilter);
  CrashSession* s = CrashSession::create("", "", "", "", "", "", nullptr, 0, 0, 0, 1);
  EXPECT_EQ(s->previousFilter, &hostFilter);
  // SetUnhandledExceptionFilter returns the filter it replaces. Null here means that create() had
  // already taken the host's filter off, before any handler start.
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
  sim::addStandInFault(machine->stateDir(), {"crashpad_handler", Fault::Kind::NoStart, 1, 2, -1});
  EXPECT_EQ(s->startHandler(), 0u);
  // The failed start must not put the host's filter back; the session still holds it in
  // previousFilter.
  EXPECT_NE(SetUnhandledExceptionFilter(nullptr), &hostFilter);
}

TEST(CrashSession, CreationAndTheHostFilterAsTheFirstSessionOfAProcess) {
  // The text becomes the child's --gtest_filter, so it has to match the suite and test name
  // exactly; rename both together.
  EXPECT_EQ(crashtest::inFreshProcess("CrashSessionFresh.CreationCopiesTheArgumentsOnceAndANullUserIdIsEmpty"), 0);
  EXPECT_EQ(crashtest::inFreshProcess(
                "CrashSessionFresh.KeepingThePreviousFilterTakesTheHostFilterOffFromConstructionAndAfterAFailedStart"),
            0);
}

TEST_F(CrashTest, TheAnnotationTableAsATableOfCases) {
  struct Case {
    const char* name;
    // Applied to the session after SetUp() has put the defaults back, so a case states only what
    // it changes.
    std::function<void(CrashSession&)> set;
    std::map<std::string, std::string> has;
    // Keys that must be missing altogether. With errorMessages at 0, for example, "errorMessage"
    // is left out and not written as "false".
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"defaults",
       [](CrashSession&) {},
       {{"format", "minidump"},
        {"Platform", "Win32"},
        {"userId", ""},
        {"supplementalPathCount", "0"},
        {"dumpFlag", "432485"},
        {"errorMessage", "true"},
        {"version", "2.0.1"},
        {"serverUrl", "https://127.0.0.1/crash"},
        {"ApplicationAccessKey", "0a1b2c3d-0000-4000-8000-00000000abcd"},
        {"applicationName", "Velmora SSD Quillstone 2.0"},
        {"iconPath", "C:\\Velmora\\logo.png"}},
       {"supplementalPath-0"}},
      {"two supplemental paths",
       [](CrashSession& s) {
         s.supplementalPaths = {"C:\\a.log", "C:\\b.log"};
       },
       {{"supplementalPath-0", "C:\\a.log"}, {"supplementalPath-1", "C:\\b.log"}, {"supplementalPathCount", "2"}},
       {"supplementalPath-2"}},
      {"no error messages", [](CrashSession& s) { s.errorMessages = 0; }, {}, {"errorMessage"}},
      {"dump flag zero", [](CrashSession& s) { s.dumpFlag = 0; }, {{"dumpFlag", "0"}}, {}},
  };
  for (const auto& c : cases) {
    // The fixture's own SetUp() ran once before the body. Calling it again per case wipes the
    // previous case's changes from the shared session.
    SetUp();
    c.set(*session);
    const auto a = session->annotations();
    for (const auto& [k, v] : c.has) {
      // Asserted first because at() throws on a missing key; the message then names the case and
      // the key.
      ASSERT_TRUE(a.count(k)) << c.name << ": " << k;
      EXPECT_EQ(a.at(k), v) << c.name << ": " << k;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(a.count(k)) << c.name << ": " << k;
  }
  SetUp();
  // The cases look for chosen keys; this fixes the complete set of eleven for a default session,
  // so an annotation added by accident fails here. Capitals sort before small letters, hence
  // "Platform" before "applicationName".
  EXPECT_EQ(
      keysOf(session->annotations()),
      (std::vector<std::string>{"ApplicationAccessKey", "Platform", "applicationName", "dumpFlag", "errorMessage",
                                "format", "iconPath", "serverUrl", "supplementalPathCount", "userId", "version"}));
}

TEST_F(CrashTest, TheHandlerStartCreatesTheDatabaseTurnsUploadsOffAndOpensTheStore) {
  // Two reports were there before the start, one of them completed.
  std::filesystem::create_directories(databaseFolder());
  auto seed = sim::CrashDatabase::open(databaseFolder(), true);
  ASSERT_TRUE(seed);
  // Uploads are switched on beforehand so that the `false` read after the start can only come from
  // the start itself.
  ASSERT_TRUE(seed->setUploadsEnabled(true));
  const auto first = seed->addPending({}, {1});
  const auto second = seed->addPending({}, {2});
  // Completing one of the two leaves one pending and one completed report, so the store's two
  // lists can be told apart below.
  ASSERT_TRUE(first && second && seed->markCompleted(*second));

  ASSERT_EQ(session->startHandler(), 1u);
  EXPECT_EQ(session->handlerStarted, 1);
  // Read through the handle opened before the start, which shows that the start changed the
  // database in this folder and did not make another.
  EXPECT_EQ(seed->uploadsEnabled(), std::optional<bool>(false));
  EXPECT_EQ(session->reportStore.pendingCount(), 1u);
  ASSERT_EQ(session->reportStore.completedReports().size(), 1u);
  EXPECT_EQ(session->reportStore.completedReports()[0].uuid.ToString(), *second);
  // The kit's filter is the process's filter now.
  EXPECT_NE(SetUnhandledExceptionFilter(nullptr), nullptr);

  const auto r = runs("crashpad_handler");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(sim::programOf(r[0].commandLine), "C:\\Velmora\\crashpad_handler.exe");
  // The handler is given the Windows form of the path, whereas databaseFolder() is the host folder
  // behind it.
  const std::string database = platform::getEnv("LOCALAPPDATA").value() + "\\Velmora\\CrashData";
  const auto& args = r[0].args;
  // Compares whole arguments. "--url=" therefore matches only an empty URL, although the session
  // has a server URL; that one travels as the serverUrl annotation.
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--database=" + database));
  EXPECT_TRUE(has("--url="));
  EXPECT_TRUE(has("--no-periodic-tasks"));
  EXPECT_TRUE(has("--annotation=dumpFlag=432485"));
  EXPECT_TRUE(has("--annotation=applicationName=Velmora SSD Quillstone 2.0"));
  EXPECT_TRUE(has("--annotation=errorMessage=true"));
  EXPECT_EQ(args.back(), "--no-periodic-tasks");
}

// The handler runs without periodic tasks and the program never starts the uploader: the start
// keeps the newest 20 pending reports of the last 30 days and deletes the others (completed
// reports are the clean-up's).
TEST_F(CrashTest, TheHandlerStartKeepsTheNewestPendingReportsOfTheLastThirtyDays) {
  constexpr int64_t kDay = 86400;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const struct {
    const char* name;
    std::vector<int64_t> ages;  // seconds before now, one pending report each
    std::vector<size_t> kept;   // indexes into ages
  } cases[] = {
      {"none", {}, {}},
      {"twenty of today",
       std::vector<int64_t>(20, 60),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"twenty-two: the two oldest go",
       {0, 60, 120, 180, 240, 300, 360, 420, 480, 540, 600, 660, 720, 780, 840, 900, 960, 1020, 1080, 1140, 1200, 1260},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"by age", {31 * kDay, 29 * kDay, 0, 30 * kDay + 3600, 30 * kDay - 3600}, {1, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::error_code ec;
    // SetUp() resets the session but not the disk, so the reports of the previous case have to be
    // removed here.
    std::filesystem::remove_all(databaseFolder(), ec);
    std::filesystem::create_directories(databaseFolder());
    auto seed = sim::CrashDatabase::open(databaseFolder(), true);
    ASSERT_TRUE(seed);
    // Ninety days old and completed: far past the age limit for pending reports, yet it must still
    // be there after the start.
    const auto oldCompleted = seed->addPending({{"created", now - 90 * kDay}}, {9});
    ASSERT_TRUE(oldCompleted && seed->markCompleted(*oldCompleted));
    std::vector<std::string> made;
    // made[i] is the id of the report with ages[i], which lets `kept` name reports by index.
    for (int64_t age : c.ages) made.push_back(seed->addPending({{"created", now - age}}, {1}).value());
    ASSERT_EQ(session->startHandler(), 1u);
    // Sets, because the question is which reports remain and not in what order the database lists
    // them.
    std::set<std::string> left, want;
    for (const auto& r : seed->pending()) left.insert(r.uuid);
    for (size_t i : c.kept) want.insert(made[i]);
    EXPECT_EQ(left, want);
    // The session's store must have been read after the pruning, or it would still count the
    // deleted reports.
    EXPECT_EQ(session->reportStore.pendingCount(), want.size());
    ASSERT_EQ(seed->completed().size(), 1u);
    EXPECT_EQ(seed->completed()[0].uuid, *oldCompleted);
    TearDown();
  }
}

TEST_F(CrashTest, TheDatabaseFolderIsCreatedWithEveryMissingParent) {
  testsupport::TempDir deep;
  // Neither "x" nor "y" exists yet, so the start has to make the whole chain down to "pending".
  const auto base = deep.path() / "x" / "y";
  uint32_t started = 0;
  {
    // The variable is moved only for the start itself; `started` lives outside the scope so that
    // the checks run with the environment restored.
    testsupport::ScopedEnvironmentVariable moved("LOCALAPPDATA", base.c_str());
    started = session->startHandler();
  }
  EXPECT_EQ(started, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(base / "Velmora" / "CrashData" / "pending"));
}

TEST_F(CrashTest, AFailedStartGivesZeroAndTheNextStartUsesANewClient) {
  const struct {
    const char* name;
    std::function<void(CrashTest&)> arrange;
    // True in the one case whose database opens and whose handler program then fails. In the
    // others the start gives up at the folder or the database, before it makes a client.
    bool client;  // a client was made
  } cases[] = {
      // A pending report there already: a store opened in spite of the failure would count it.
      {"no handler program",
       [](CrashTest& t) {
         sim::addStandInFault(t.machine->stateDir(), {"crashpad_handler", Fault::Kind::NoStart, 1, 2, 1});
         ASSERT_TRUE(sim::CrashDatabase::open(t.databaseFolder(), true)->addPending({}, {1}));
       },
       true},
      {"a file where the folder should be",
       [](CrashTest& t) {
         std::filesystem::create_directories(t.databaseFolder().parent_path());
         std::ofstream(t.databaseFolder()) << "x";
       },
       false},
      {"a database without settings",
       [](CrashTest& t) {
         std::filesystem::create_directories(t.databaseFolder() / "pending");
         std::filesystem::create_directories(t.databaseFolder() / "completed");
         std::ofstream(t.databaseFolder() / "settings.json") << "garbage";
       },
       false},
      {"LocalAppData unset", [](CrashTest&) { SetEnvironmentVariableA("LOCALAPPDATA", nullptr); }, false},
      // No folder of the user's: the database would land at the root of the current drive, or
      // wherever the program was started from.
      {"LocalAppData empty", [](CrashTest&) { SetEnvironmentVariableA("LOCALAPPDATA", ""); }, false},
      {"LocalAppData relative", [](CrashTest&) { SetEnvironmentVariableA("LOCALAPPDATA", "Local"); }, false},
  };
  for (const auto& c : cases) {
    SetUp();
    std::error_code ec;
    std::filesystem::remove_all(databaseFolder(), ec);
    c.arrange(*this);
    EXPECT_EQ(session->startHandler(), 0u) << c.name;
    // Three cases change LOCALAPPDATA. The change is dropped here because databaseFolder(), used
    // for the removal below, reads that variable.
    platform::forgetSetEnvironmentVariable("LOCALAPPDATA");
    EXPECT_EQ(session->handlerStarted, 0) << c.name;
    EXPECT_EQ(session->crashpadClient != nullptr, c.client) << c.name;
    // The first case left a report pending, so zero shows that a failed start does not open the
    // store.
    EXPECT_EQ(session->reportStore.pendingCount(), 0u) << c.name;
    EXPECT_TRUE(session->reportStore.completedReports().empty()) << c.name;
    for (const char* elsewhere : {"\\Velmora\\CrashData", "Local\\Velmora\\CrashData"})
      EXPECT_EQ(GetFileAttributesA(elsewhere), INVALID_FILE_ATTRIBUTES) << c.name << ": " << elsewhere;
    // Clears what the case put in the way, so that the second start below begins with an empty
    // place.
    std::filesystem::remove_all(databaseFolder(), ec);
    if (c.client) {
      // The next start tries again, with a client of its own.
      const auto* before = session->crashpadClient.get();
      EXPECT_EQ(session->startHandler(), 1u) << c.name;
      // `before` is compared as an address and must not be dereferenced, since the new start may
      // have destroyed that client.
      EXPECT_NE(session->crashpadClient.get(), before) << c.name;
    }
    TearDown();
  }
}
