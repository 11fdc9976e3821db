// The kit's client and the "crashpad_handler" stand-in: the start and its wait, dumps without
// crash and from the crash filter, the handler's faults and its end with the process it serves.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "MinidumpReader.h"
#include "TestMachine.h"
#include "platform/CrashKit.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/CrashDatabase.h"
#include "sim/StandIns.h"

// The function whose context the dump tests capture; exported so that its extent can be looked up.
extern "C" __attribute__((noinline)) void crashkitTestCapture(CONTEXT* context) {
  // If this were a tail call, the function's frame would be gone at the capture and the saved
  // instruction pointer would lie in the caller.
  RtlCaptureContext(context);
  asm volatile("");  // the capture is not the function's last act
}

namespace {

using Fault = sim::StandInFault;

base::FilePath pathOf(const std::filesystem::path& p) {
  return base::FilePath(platform::widen(p.string()));
}

class CrashHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting a filter returns the one before it. The tests use the same call to get hold of the
    // filter the kit installs.
    previous_ = SetUnhandledExceptionFilter(nullptr);
    // Windows starts a program named with its folder only when its file is there.
    CreateDirectoryA("C:\\Program Files", nullptr);
    // CreateDirectoryA makes one level per call, so the parent comes first. The results go
    // unchecked; a folder that is missing makes CreateFileA below fail.
    CreateDirectoryA("C:\\Program Files\\Velmora", nullptr);
    HANDLE h = CreateFileA("C:\\Program Files\\Velmora\\crashpad_handler.exe", GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  // The filter belongs to the whole process, so the one from before the test is put back for
  // whatever runs next.
  void TearDown() override { SetUnhandledExceptionFilter(previous_); }

  // One folder serves as database and as metrics folder, and the url is empty. The last two
  // arguments ask for no restart and an asynchronous start: true means that the handler was
  // started, not that it is ready, which only WaitForHandlerStart tells.
  bool start(crashpad::CrashpadClient& client, const std::map<std::string, std::string>& annotations = {}) {
    return client.StartHandler(pathOf("C:\\Program Files\\Velmora\\crashpad_handler.exe"), pathOf(db_.path()),
                               pathOf(db_.path()), "", annotations, {"--no-periodic-tasks"}, false, true);
  }
  // Opens the database anew on each call, so the list shows what the handler process has written
  // by then. The pointer is not checked, so the folder must already open as a database.
  std::vector<sim::CrashReportFile> pending() { return sim::CrashDatabase::open(db_.path(), false)->pending(); }
  // The journal lies in the machine's state folder and gives each run's pid and arguments, also
  // for handlers started from a forked child.
  std::vector<sim::StandInRun> runs() { return sim::StandInJournal::runs(machine_->stateDir(), "crashpad_handler"); }

  testsupport::ScopedMachine machine_{[](sim::MachineBuilder&) {}};
  testsupport::TempDir db_;
  LPTOP_LEVEL_EXCEPTION_FILTER previous_ = nullptr;
};

// Signal 0 delivers nothing and only asks whether the pid exists. An ended process that nobody has
// waited for still exists, so its state is read as well. Splitting at blanks needs a process name
// without blanks. If the process goes between the two checks, state stays empty and the answer is
// false until the next call.
bool processEnded(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  stat >> pidText >> name >> state;
  // Z is a process that has ended but was not yet waited for, X a dead one.
  return state == "Z" || state == "X";
}

// Polls every 20 ms, because waitpid reaches only a process's own children. The check after the
// loop catches an end during the last sleep and gives a limit of zero one look.
bool endsWithin(int pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (processEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return processEnded(pid);
}

}  // namespace

TEST_F(CrashHandler, ADumpWithoutCrashGivesOnePendingReportWithTheStartAndSimpleAnnotations) {
  crashpad::CrashpadClient client;
  ASSERT_TRUE(start(client, {{"format", "minidump"}, {"applicationName", "Velmora SSD Quillstone 2.0"}}));
  // The start installs the kit's filter.
  const auto kitFilter = SetUnhandledExceptionFilter(nullptr);
  // Reading the filter also removed it, so the dump below comes about without it.
  EXPECT_NE(kitFilter, nullptr);
  ASSERT_TRUE(client.WaitForHandlerStart(30000));

  // Static because its address goes into the process-wide CrashpadInfo, which outlives this test's
  // locals.
  static crashpad::SimpleStringDictionary dict;
  crashpad::CrashpadInfo::GetCrashpadInfo()->set_simple_annotations(&dict);
  // Set after the handler's start, so the report must take the value at the time of the request.
  // Removing the key after the dump must not change the report.
  dict.SetKeyValue("languageCode", "de_DE");

  CONTEXT context{};
  crashkitTestCapture(&context);
  crashpad::CrashpadClient::DumpWithoutCrash(context);
  dict.RemoveKey("languageCode");

  const auto outcome = platform::lastDumpOutcome();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->written);
  const auto reports = pending();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].uuid, outcome->uuid);
  const auto& meta = reports[0].metadata;
  EXPECT_EQ(meta["annotations"]["format"], "minidump");
  EXPECT_EQ(meta["annotations"]["applicationName"], "Velmora SSD Quillstone 2.0");
  EXPECT_EQ(meta["simpleAnnotations"]["languageCode"], "de_DE");
  // No exception happened, so the report names the thread that asked for the dump.
  EXPECT_EQ(meta["exception"]["thread"], static_cast<uint32_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(meta["processId"], static_cast<uint32_t>(::getpid()));
  EXPECT_TRUE(meta["withoutCrash"].get<bool>());
  const auto dump = testsupport::readMinidumpFile(reports[0].dumpFile);
  ASSERT_TRUE(dump);
  // The dump carries the context passed in, not the place where the thread stood while the handler
  // wrote.
  EXPECT_EQ(testsupport::Minidump::rip(dump->exceptionContext), context.Rip);

  // The handler was started with the client's options, the annotations one by one.
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  // The annotations sit in a std::map, so they arrive sorted by key: applicationName before
  // format, although start was given them the other way round. The value with blanks stays one
  // argument.
  const std::vector<std::string> expected = {"--database=" + db_.path().string(),
                                             "--metrics-dir=" + db_.path().string(),
                                             "--url=",
                                             "--annotation=applicationName=Velmora SSD Quillstone 2.0",
                                             "--annotation=format=minidump",
                                             "--no-periodic-tasks"};
  EXPECT_EQ(r[0].args, expected);
}

TEST_F(CrashHandler, TheWaitAnswersTrueOnlyWhenTheHandlerSaysItIsReady) {
  // started is the answer expected from StartHandler, ready the one from the wait; a handler that
  // hangs gives true for the first and false for the second.
  const struct {
    const char* name;
    std::optional<Fault::Kind> fault;
    bool started;
    bool ready;
  } cases[] = {
      {"ready", std::nullopt, true, true},
      {"never ready", Fault::Kind::Hang, true, false},
      {"no start", Fault::Kind::NoStart, false, false},
  };
  for (const auto& c : cases) {
    // Faults and journal live in the machine's folder and would carry over from the previous case;
    // runs() must count this case's handler alone.
    sim::clearStandInFaults(machine_->stateDir());
    sim::StandInJournal::clear(machine_->stateDir());
    if (c.fault) sim::addStandInFault(machine_->stateDir(), {"crashpad_handler", *c.fault, 1, 2, -1});
    crashpad::CrashpadClient client;
    EXPECT_EQ(start(client), c.started) << c.name;
    // A handler that hangs is given the time to get that far (the journal shows it running).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (c.fault == Fault::Kind::Hang && runs().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto begin = std::chrono::steady_clock::now();
    // The long limit is an upper bound that a ready handler need not use up; the failing cases get
    // 400 ms to keep the test short.
    EXPECT_EQ(client.WaitForHandlerStart(c.ready ? 30000 : 400), c.ready) << c.name;
    if (!c.ready) {
      // A started but silent handler must use up the whole 400 ms. Where nothing started, the
      // bound is 0 and the wait may answer at once.
      EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(c.started ? 400 : 0));
    }
    // Without a ready handler a dump request answers failure.
    CONTEXT context{};
    RtlCaptureContext(&context);
    crashpad::CrashpadClient::DumpWithoutCrash(context);
    // The ready case runs first and leaves written true, so the false in the later cases shows
    // that a failed request records its own outcome.
    EXPECT_EQ(platform::lastDumpOutcome()->written, c.ready) << c.name;
    // A handler that never said it is ready is ended by the failed wait.
    const auto r = runs();
    // A start that failed leaves no run in the journal.
    ASSERT_EQ(r.size(), c.started ? 1u : 0u) << c.name;
    if (c.started) {
      if (c.ready) {
        // The client is still in scope here, so its ready handler must still be running.
        EXPECT_FALSE(processEnded(r[0].pid)) << c.name;
      } else {
        EXPECT_TRUE(endsWithin(r[0].pid, std::chrono::seconds(10))) << c.name;
      }
    }
  }
  // The database is shared by the three cases, and only the ready one added a report.
  EXPECT_EQ(pending().size(), 1u);
}

TEST_F(CrashHandler, AReportThatCannotBeWrittenAnswersTheRequestWithFailure) {
  sim::addStandInFault(machine_->stateDir(), {"crashpad_handler", Fault::Kind::Damage, 1, 2, 1});
  crashpad::CrashpadClient client;
  ASSERT_TRUE(start(client));
  ASSERT_TRUE(client.WaitForHandlerStart(30000));
  CONTEXT context{};
  RtlCaptureContext(&context);
  crashpad::CrashpadClient::DumpWithoutCrash(context);
  ASSERT_TRUE(platform::lastDumpOutcome());
  // The failure must show in the answer and in the folder: no unfinished report may be listed as
  // pending.
  EXPECT_FALSE(platform::lastDumpOutcome()->written);
  EXPECT_TRUE(pending().empty());
  // The fault hit one request; the next is written.
  crashpad::CrashpadClient::DumpWithoutCrash(context);
  // There is no new start or wait in between, so the client must still be usable after the failed
  // write.
  EXPECT_TRUE(platform::lastDumpOutcome()->written);
  EXPECT_EQ(pending().size(), 1u);
}

TEST_F(CrashHandler, NoHandlerIsLeftOnceTheProcessItServesHasEnded) {
  // The client lives in a child process that ends without a word to its handler.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // An assertion failing in the child would not reach the parent's results, so the child tells
  // through its exit code whether the handler became ready.
  if (child == 0) {
    auto* client = new crashpad::CrashpadClient;  // never destroyed
    ::_exit(start(*client) && client->WaitForHandlerStart(30000) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Without this the check below would also pass for a handler that had never become ready.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(endsWithin(r[0].pid, std::chrono::seconds(20)));
}

TEST_F(CrashHandler, TheCrashFilterWritesADumpOfTheFaultAndLeavesEndingTheProcessToItsCaller) {
  crashpad::CrashpadClient client;
  ASSERT_TRUE(start(client));
  ASSERT_TRUE(client.WaitForHandlerStart(30000));
  // Takes the kit's filter out to call it by hand. No real fault is raised, so the test can go on
  // after it.
  const auto kitFilter = SetUnhandledExceptionFilter(nullptr);
  ASSERT_NE(kitFilter, nullptr);

  CONTEXT context{};
  crashkitTestCapture(&context);
  // A made-up divide fault at the captured instruction pointer, so the address and the context in
  // the dump must agree.
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  EXCEPTION_POINTERS pointers{&record, &context};
  // That the call returns at all shows that the filter does not end the process itself; the value
  // leaves that to whoever called it.
  EXPECT_EQ(kitFilter(&pointers), EXCEPTION_EXECUTE_HANDLER);

  const auto reports = pending();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].metadata["exception"]["code"], 0xC0000094u);
  // Tells this path from DumpWithoutCrash, whose report has true here.
  EXPECT_FALSE(reports[0].metadata["withoutCrash"].get<bool>());
  std::string error;
  const auto dump = testsupport::readMinidumpFile(reports[0].dumpFile, &error);
  ASSERT_TRUE(dump) << error;
  // The numbers are the minidump format's stream types: system information, exception and thread
  // list, in directory order.
  EXPECT_EQ(dump->streamTypes, (std::vector<uint32_t>{7, 6, 3}));
  EXPECT_EQ(dump->processorArchitecture, 9);  // 64-bit x86
  EXPECT_EQ(dump->platformId, 2u);
  ASSERT_TRUE(dump->hasException);
  EXPECT_EQ(dump->exceptionCode, 0xC0000094u);
  EXPECT_EQ(dump->exceptionAddress, context.Rip);
  EXPECT_EQ(dump->exceptionThreadId, static_cast<uint32_t>(::syscall(SYS_gettid)));

  // The instruction pointer lies inside the function that captured the context.
  Dl_info info{};
  // dladdr1 hands out the symbol's ELF entry, whose st_size gives the end of the function; plain
  // dladdr gives only its start.
  ElfW(Sym)* symbol = nullptr;
  const uint64_t rip = testsupport::Minidump::rip(dump->exceptionContext);
  ASSERT_NE(::dladdr1(reinterpret_cast<void*>(rip), &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT), 0);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(info.dli_saddr, reinterpret_cast<void*>(&crashkitTestCapture));
  // Strictly greater, because the capture happens after the function's first instruction.
  EXPECT_GT(rip, reinterpret_cast<uint64_t>(&crashkitTestCapture));
  EXPECT_LT(rip, reinterpret_cast<uint64_t>(&crashkitTestCapture) + symbol->st_size);

  // The faulting thread with its stack from the stack pointer up, as the process held it.
  ASSERT_EQ(dump->threads.size(), 1u);
  const auto& thread = dump->threads[0];
  EXPECT_EQ(thread.id, dump->exceptionThreadId);
  EXPECT_EQ(thread.stackStart, context.Rsp);
  EXPECT_EQ(testsupport::Minidump::rsp(thread.context), context.Rsp);
  ASSERT_GE(thread.stack.size(), 64u);
  EXPECT_LE(thread.stack.size(), 64u * 1024);
  // The return address into this test sits just above the capturing function's stack pointer.
  uint64_t returnAddress = 0;
  bool callerFound = false;
  // Looks at no more than the first 512 bytes, 64 words at offsets 0 to 504. The at + 8 bound
  // keeps the copy inside a shorter stack: 64 bytes give 8 words.
  for (size_t at = 0; at + 8 <= std::min<size_t>(thread.stack.size(), 512); at += 8) {
    std::memcpy(&returnAddress, thread.stack.data() + at, 8);
    // A word that is no address in a loaded file makes dladdr fail and is passed over.
    Dl_info caller{};
    if (::dladdr(reinterpret_cast<void*>(returnAddress), &caller) && caller.dli_fname &&
        std::string(caller.dli_fname).find("crashkit_tests") != std::string::npos)
      callerFound = true;
  }
  EXPECT_TRUE(callerFound);
}

TEST(Minidump, TheReaderRefusesWhatIsNoWholeDump) {
  // A 32-byte header that announces one stream with its directory at offset 32, which is exactly
  // where the data ends.
  const std::vector<uint8_t> header = {'M', 'D', 'M', 'P', 0x93, 0xA7, 0, 0, 1, 0, 0, 0, 32, 0, 0, 0,
                                       0,   0,   0,   0,   0,    0,    0, 0, 0, 0, 0, 0, 0,  0, 0, 0};
  std::string error;
  EXPECT_FALSE(testsupport::readMinidump({}, &error));
  EXPECT_FALSE(testsupport::readMinidump(header, &error));  // the directory's one entry is missing
  EXPECT_EQ(error, "directory out of the file");
  auto withEntry = header;
  // Stream type 6 with 168 bytes at offset 44. Header and entry take 32 + 12 = 44 bytes, so the
  // directory is now whole but the stream would have to reach byte 212.
  const std::vector<uint8_t> entry = {6, 0, 0, 0, 168, 0, 0, 0, 44, 0, 0, 0};
  withEntry.insert(withEntry.end(), entry.begin(), entry.end());
  EXPECT_FALSE(testsupport::readMinidump(withEntry, &error));  // the exception stream lies beyond the end
  EXPECT_EQ(error, "stream out of the file");
  auto wrong = header;
  wrong[0] = 'X';
  EXPECT_FALSE(testsupport::readMinidump(wrong, &error));
}
