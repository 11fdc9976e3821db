// ProcUtil against the stand-in programs: verdicts and exit codes of every runner, output in
// order and in chunks, the job that ends the child and what it started, the diskpart runner's
// tries and temporary files, and the Copy-Item error parser.
#include "cmn/ProcUtil.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "RunProgram.h"
#include "TestMachine.h"
#include "sim/Clock.h"
#include "sim/StandIns.h"

using testsupport::eventually;
using testsupport::processRunning;
using testsupport::readPid;
using testsupport::ScopedMachine;

namespace {

ScopedMachine oneDisk() {
  return ScopedMachine([](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::nvmeSsd(0))); });
}

// The runner's temporary folders go below TMPDIR; each test gets its own to look into.
class TempFolderScope {
 public:
  TempFolderScope() {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old, hadOld_ = true;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~TempFolderScope() {
    if (hadOld_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  bool empty() const { return std::filesystem::is_empty(dir_.path()); }
  std::string listing() const {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) out += e.path().string() + "\n";
    return out;
  }

 private:
  testsupport::TempDir dir_;
  std::string old_;
  bool hadOld_ = false;
};

struct Chunks {
  std::vector<std::string> pieces;
  static void take(void* ctx, const char* data, uint32_t length) {
    static_cast<Chunks*>(ctx)->pieces.emplace_back(data, length);
  }
};

}  // namespace

TEST(ProcUtil, ShellRunJudgesTheExitCode) {
  auto m = oneDisk();
  const struct {
    const char* command;
    StorageApi::eRetCode result;
  } cases[] = {
      {"simprobe exit 0", StorageApi::OK},
      {"simprobe exit 1", StorageApi::FAIL},
      {"simprobe exit 2 & simprobe exit 0", StorageApi::OK},
      {"nosuchtool /x", StorageApi::FAIL},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcUtil::ExecCommandOnly(c.command), c.result) << c.command;
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "cmd");
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].commandLine, "cmd.exe /c simprobe exit 0");
}

namespace {

QStringList* gMessages = nullptr;
void recordMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (gMessages) gMessages->append(text);
}

}  // namespace

TEST(ProcUtil, TheRunnersLinesGoToTheLogNotToTheStandardOutput) {
  auto m = oneDisk();
  QStringList messages;
  gMessages = &messages;
  const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
  testing::internal::CaptureStdout();
  std::string out;
  EXPECT_EQ(ProcUtil::ExecCommandOnly("simprobe exit 0"), StorageApi::OK);
  EXPECT_EQ(ProcUtil::ExecCommandCapture("simprobe exit 0", &out), 0);
  EXPECT_EQ(ProcUtil::ExecCommandOnly("nosuchtool /x"), StorageApi::FAIL);
  const std::string printed = testing::internal::GetCapturedStdout();
  qInstallMessageHandler(previous);
  gMessages = nullptr;
  EXPECT_EQ(printed, "") << "a terminal that started the program sees none of it";
  const QString log = messages.join('\n');
  for (const char* line : {">> Input: simprobe exit 0", "## Execute command: cmd.exe /c simprobe exit 0",
                           "## Executing command: simprobe exit 0", "Execute command fail. Error "})
    EXPECT_TRUE(log.contains(line)) << line << "\n" << log.toStdString();
}

TEST(ProcUtil, CommandLinesLongerThanTheBufferAreRefusedUnrun) {
  auto m = oneDisk();
  const std::string fits = "simprobe out " + std::string(ProcUtil::kMaxCommandLine - 13 - 11, 'x');
  EXPECT_EQ(ProcUtil::ExecCommandOnly(fits), StorageApi::OK);
  EXPECT_EQ(ProcUtil::ExecCommandOnly(fits + "x"), StorageApi::FAIL);
  std::string out;
  EXPECT_EQ(ProcUtil::ExecCommandCapture(fits + std::string(11, 'x'), &out), 0);
  EXPECT_EQ(ProcUtil::ExecCommandCapture(fits + std::string(12, 'x'), &out), -1);
  EXPECT_EQ(sim::StandInJournal::runs(m->stateDir(), "simprobe").size(), 2u);
}

TEST(ProcUtil, PipedRunsHandOutputAndExitCodesAsEachWrapperSays) {
  auto m = oneDisk();
  std::string out = "old";
  EXPECT_EQ(ProcUtil::ExecCommand("simprobe out new exit 2", &out), -1);
  EXPECT_EQ(out, "old");
  EXPECT_EQ(ProcUtil::ExecCommand("simprobe out new err +e", &out), 0);
  EXPECT_EQ(out, "new+e");
  EXPECT_EQ(ProcUtil::ExecCommand("nosuchtool", &out), -1);

  std::string captured = "before:";
  EXPECT_EQ(ProcUtil::ExecCommandCapture("simprobe out after exit 9", &captured), 0);
  EXPECT_EQ(captured, "before:after");
  EXPECT_EQ(ProcUtil::ExecCommandCapture("simprobe exit 0", &captured), 0);
  EXPECT_EQ(captured, "before:after");
  EXPECT_EQ(ProcUtil::ExecCommandCapture("nosuchtool", &captured), -1);

  DWORD code = 0;
  EXPECT_EQ(ProcUtil::ExecCommandStream("simprobe exit 1060", nullptr, nullptr, nullptr, &code), 0);
  EXPECT_EQ(code, 1060u);
}

TEST(ProcUtil, OutputArrivesInOrderInChunksOfAtMost1024Bytes) {
  auto m = oneDisk();
  Chunks chunks;
  HANDLE job = nullptr;
  ASSERT_EQ(
      ProcUtil::ExecCommandStream("simprobe bytes 3000 sleep 20 out tail bytes 2000", Chunks::take, &chunks, &job), 0);
  EXPECT_NE(job, nullptr);
  std::string all;
  for (const auto& p : chunks.pieces) {
    EXPECT_GE(p.size(), 1u);
    EXPECT_LE(p.size(), 1024u);
    all += p;
  }
  std::string expected;
  for (int n : {3000, -1, 2000}) {
    if (n < 0) {
      expected += "tail";
      continue;
    }
    for (int k = 0; k < n; ++k) expected += static_cast<char>('a' + k % 26);
  }
  EXPECT_EQ(all, expected);
  EXPECT_GE(chunks.pieces.size(), 5u);
}

TEST(ProcUtil, ARunWithoutCallbackStillDrainsAChildThatWritesMuch) {
  auto m = oneDisk();
  DWORD code = 1;
  EXPECT_EQ(ProcUtil::ExecCommandStream("simprobe bytes 300000 exit 0", nullptr, nullptr, nullptr, &code), 0);
  EXPECT_EQ(code, 0u);
}

TEST(ProcUtil, EndingTheJobFromAnotherThreadEndsTheReadAndEveryDescendant) {
  auto m = oneDisk();
  testsupport::TempDir dir;
  const auto childPid = dir.path() / "child";
  const auto grandPid = dir.path() / "grand";
  std::atomic<HANDLE> job{nullptr};
  HANDLE handedOut = nullptr;
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return readPid(childPid) != 0 && job.load() != nullptr; }));
    TerminateJobObject(job.load(), 1);
  });
  struct Ctx {
    std::atomic<HANDLE>* job;
    HANDLE* handedOut;
  } ctx{&job, &handedOut};
  // The job handle is handed out before the first output arrives: the callback publishes it.
  auto publish = [](void* c, const char*, uint32_t) {
    auto* x = static_cast<Ctx*>(c);
    x->job->store(*x->handedOut);
  };
  const auto started = std::chrono::steady_clock::now();
  const int rc = ProcUtil::ExecCommandStream("simprobe pidfile \"" + childPid.string() + "\" out go sleep 60000",
                                             publish, &ctx, &handedOut);
  (void)rc;
  stopper.join();
  EXPECT_EQ(rc, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(processRunning(readPid(childPid)));
  // A grandchild that outlives its parent and holds the pipe: ending the job ends it too.
  std::thread stopper2([&] {
    ASSERT_TRUE(eventually([&] { return job.load() != nullptr && readPid(grandPid) != 0; }));
    TerminateJobObject(job.load(), 1);
  });
  job = nullptr;
  std::filesystem::remove(grandPid);
  EXPECT_EQ(ProcUtil::ExecCommandStream("simprobe out go spawn pidfile \"" + grandPid.string() + "\" sleep 60000",
                                        publish, &ctx, &handedOut),
            0);
  stopper2.join();
  EXPECT_TRUE(eventually([&] { return !processRunning(readPid(grandPid)); }));
}

// A descendant that holds no pipe does not keep the read going: once the child has exited the
// runner ends what is left of its job.
TEST(ProcUtil, WhatTheChildLeftRunningEndsWithTheRun) {
  auto m = oneDisk();
  testsupport::TempDir dir;
  const auto grandPid = dir.path() / "grand";
  DWORD code = 1;
  ASSERT_EQ(ProcUtil::ExecCommandStream("simprobe detach pidfile \"" + grandPid.string() +
                                            "\" sleep 600000 ; waitfile \"" + grandPid.string() + "\"",
                                        nullptr, nullptr, nullptr, &code),
            0);
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(eventually([&] { return readPid(grandPid) != 0; }));
  EXPECT_TRUE(eventually([&] { return !processRunning(readPid(grandPid)); }));
}

// Two runs on two threads: the second run's child must not inherit the first run's pipe end
// (created inheritable for its own child), or the first run reads until the second child ends.
TEST(ProcUtil, AChildDoesNotHoldAnotherRunsPipe) {
  auto m = oneDisk();
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE otherRead = nullptr, otherWrite = nullptr;  // the other run's pipe, before its child starts
  ASSERT_TRUE(CreatePipe(&otherRead, &otherWrite, &sa, 0));
  SetHandleInformation(otherRead, HANDLE_FLAG_INHERIT, 0);
  std::atomic<HANDLE> job{nullptr};
  HANDLE handedOut = nullptr;
  struct Ctx {
    std::atomic<HANDLE>* job;
    HANDLE* handedOut;
  } ctx{&job, &handedOut};
  auto publish = [](void* c, const char*, uint32_t) {
    auto* x = static_cast<Ctx*>(c);
    x->job->store(*x->handedOut);
  };
  std::thread run(
      [&] { EXPECT_EQ(ProcUtil::ExecCommandStream("simprobe out go sleep 600000", publish, &ctx, &handedOut), 0); });
  ASSERT_TRUE(eventually([&] { return job.load() != nullptr; }));
  CloseHandle(otherWrite);  // the other run's child has exited
  // Should the long child hold the pipe, only ending it ends the read: a watchdog does so.
  std::atomic<bool> readEnded{false}, watchdogFired{false};
  std::thread watchdog([&] {
    if (!eventually([&] { return readEnded.load(); }, 20000)) watchdogFired = true;
    TerminateJobObject(job.load(), 1);
  });
  char buf[8];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(otherRead, buf, sizeof buf, &n, nullptr));
  readEnded = true;
  EXPECT_FALSE(watchdogFired.load());
  watchdog.join();
  run.join();
  CloseHandle(otherRead);
}

TEST(ProcUtil, AChildTheJobRefusesIsEndedNotLeftRunning) {
  auto m = oneDisk();
  testsupport::TempDir dir;
  const auto pidFile = dir.path() / "pid";
  sim::addStandInFault(m->stateDir(), {"simprobe", sim::StandInFault::Kind::JobRefused, 0, 0, 1});
  EXPECT_EQ(ProcUtil::ExecCommandStream("simprobe pidfile \"" + pidFile.string() + "\" sleep 60000", nullptr, nullptr,
                                        nullptr),
            -1);
  // Either it was ended before it wrote its id, or it is gone now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int pid = readPid(pidFile);
  if (pid) {
    EXPECT_TRUE(eventually([&] { return !processRunning(pid); }));
  }
}

TEST(ProcUtil, DiskPartScriptsRunWithTriesAndLeaveNoFilesOnAnyPath) {
  auto m = oneDisk();
  TempFolderScope temp;
  sim::VirtualTimeScope virtualTime;
  const std::string script = "rescan\nlist disk";
  const struct {
    int failures;  // runs that fail before diskpart succeeds; -1 every run
    uint32_t tries;
    int32_t result;
    size_t runs;
    uint64_t pausedMs;
  } cases[] = {
      {0, 1, StorageApi::OK, 1, 0}, {2, 4, StorageApi::OK, 3, 2000}, {-1, 2, 8, 2, 2000},
      {-1, 0, 8, 1, 1000},          {0, 0, StorageApi::OK, 1, 0},    {-1, 4, 8, 4, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.tries) + " tries");
    sim::StandInJournal::clear(m->stateDir());
    sim::clearStandInFaults(m->stateDir());
    if (c.failures != 0)
      sim::addStandInFault(m->stateDir(), {"diskpart", sim::StandInFault::Kind::ExitCode, 4, 0, c.failures});
    std::string out = "untouched";
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(ProcUtil::ExecDiskPartScript(script, c.tries, &out), c.result);
    EXPECT_EQ(sim::Clock::instance().nowMs() - before, c.pausedMs);
    const auto runs = sim::StandInJournal::runs(m->stateDir(), "diskpart");
    ASSERT_EQ(runs.size(), c.runs);
    if (c.result == StorageApi::OK) {
      EXPECT_NE(out.find("  Disk ###  Status         Size     Free     Dyn  Gpt"), std::string::npos) << out;
      EXPECT_EQ(runs.back().script, script + "\n");
    } else {
      EXPECT_EQ(out, "untouched");
    }
    EXPECT_TRUE(temp.empty());
  }
  EXPECT_EQ(ProcUtil::ExecDiskPartScript("", 4, nullptr), StorageApi::OK);
  EXPECT_TRUE(temp.empty());
}

TEST(ProcUtil, DiskPartScriptsOfTwoThreadsUseFilesOfTheirOwn) {
  auto m = oneDisk();
  TempFolderScope temp;
  std::string out1, out2;
  int32_t r1 = -1, r2 = -1;
  std::thread a([&] { r1 = ProcUtil::ExecDiskPartScript("select disk 0\nlist disk", 1, &out1); });
  std::thread b([&] { r2 = ProcUtil::ExecDiskPartScript("rescan", 1, &out2); });
  a.join();
  b.join();
  EXPECT_EQ(r1, StorageApi::OK);
  EXPECT_EQ(r2, StorageApi::OK);
  EXPECT_NE(out1.find("* Disk 0"), std::string::npos);
  EXPECT_EQ(out1.find("DiskPart has finished scanning"), std::string::npos);
  EXPECT_NE(out2.find("DiskPart has finished scanning"), std::string::npos);
  EXPECT_EQ(out2.find("Disk ###"), std::string::npos);
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "diskpart");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].args.at(1), runs[1].args.at(1));
  EXPECT_TRUE(temp.empty());
}

TEST(ProcUtil, ScriptAndFileRunnersReturnZeroWhateverHappened) {
  auto m = oneDisk();
  testsupport::TempDir dir;  // before TMPDIR moves into the watched folder
  TempFolderScope temp;
  const auto listing = dir.path() / "listing.txt";
  std::string out;
  EXPECT_EQ(ProcUtil::ExecCommandToFile("echo hello", listing.string(), &out), 0);
  EXPECT_EQ(out, "hello \r\n");
  EXPECT_TRUE(std::filesystem::exists(listing));
  EXPECT_EQ(ProcUtil::ExecCommandToFile("simprobe exit 3", (dir.path() / "none" / "x").string(), &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ProcUtil::ExecCmdScript("simprobe out a\nsimprobe exit 6"), 0);
  EXPECT_EQ(sim::StandInJournal::runs(m->stateDir(), "simprobe").size(), 2u);
  EXPECT_TRUE(temp.empty()) << temp.listing();
}

TEST(ProcUtil, TempNamesAreFlatFileNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\T\\s1.0", "CkuTus1w0"},
      {"C:\\Users\\A B\\AppData\\Local\\Temp\\s3k8.2", "CkuUsersuAiBuAppDatauLocaluTempus3k8w2"},
      {"\xE9", "J"},  // -23 rem 24 is -23: 'a' - 23
      {"\x80", "Y"},  // -128 rem 24 is -8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcUtil::FlattenTempName(c.in), c.out) << c.in;
  const std::string a = ProcUtil::MakeTempName(), b = ProcUtil::MakeTempName();
  EXPECT_NE(a, b);
  for (char ch : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << a;
}

TEST(ProcUtil, CopyItemErrorsSplitAcrossChunksArePrintedOnceEach) {
  const std::string text =
      "Copy-Item : Access to the path 'D:\\a\\b.txt' is denied.\r\nAt line:1 char:1\r\n+ Copy-Item x\r\n"
      "    + CategoryInfo          : PermissionDenied\r\n    + FullyQualifiedErrorId : "
      "CopyFileInfoItemUnauthorizedAccessError,Microsoft.PowerShell.Commands.CopyItemCommand\r\n"
      "Copy-Item : Could not find a part of the path.\r\nAt line:1 char:1\r\n    + FullyQualifiedErrorId : "
      "CopyDirectoryInfoItemIOError,Microsoft.Power\r\nShell.Commands.CopyItemCommand\r\n";
  ProcUtil::CopyItemErrorMap map;
  ProcUtil::sCopyItemContext ctx;
  ctx.errors = &map;
  testing::internal::CaptureStdout();
  for (size_t at = 0; at < text.size(); at += 37) {
    const std::string piece = text.substr(at, 37);
    ProcUtil::OnCopyItemOutput(&ctx, piece.data(), static_cast<uint32_t>(piece.size()));
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "Error: CopyFileInfoItemUnauthorizedAccessError\n   + File: D:\\a\\b.txt\n"
            "Error: CopyDirectoryInfoItemIOError\n   + Message: Could not find a part of the path.\n");
  EXPECT_EQ(ctx.text, ".CopyItemCommand\r\n");

  ProcUtil::CopyItemErrorMap whole;
  testing::internal::CaptureStdout();
  const uint64_t used = ProcUtil::ParseCopyItemErrors(text, &whole);
  ProcUtil::PrintCopyItemErrors(&whole);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(used, text.size() - std::string(".CopyItemCommand\r\n").size());
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole["CopyFileInfoItemUnauthorizedAccessError"].at(0).message,
            "Access to the path 'D:\\a\\b.txt' is denied.");
  EXPECT_EQ(whole["CopyDirectoryInfoItemIOError"].at(0).file, "");
}

TEST(ProcUtil, EchoWritesWhatArrivesBetweenMarkersOnlyWithAProgressRecord) {
  StorageApi::sProgress progress;
  ProcUtil::sEchoContext echo;
  testing::internal::CaptureStdout();
  ProcUtil::EchoOutput(&echo, "quiet", 5);
  echo.progress = &progress;
  ProcUtil::EchoOutput(&echo, "ab", 2);
  ProcUtil::EchoOutput(&echo, "c", 1);
  ProcUtil::EchoOutput(nullptr, "x", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "$$ab$$$$c$$");
  EXPECT_TRUE(echo.buffer.empty());
}
