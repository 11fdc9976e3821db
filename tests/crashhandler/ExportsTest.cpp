// The library's seven exports, the exception-filter primitives and the function hooks. The hooks
// and the session are process-wide and made once, so most cases run in a new process
// (ExportsFresh, started by the Exports cases) on a machine of their own.
#include <elf.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "CrashTestSession.h"
#include "Exports.h"
#include "FunctionHooks.h"
#include "MinHook.h"
#include "ReportCleanup.h"
#include "UploaderLaunch.h"
#include "platform/CrashKit.h"
#include "platform/Platform.h"
#include "sim/CrashDatabase.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using SumFunction = void* (*)(void*, void*);

// Show whether a filter was really called, which the filter pointers alone cannot tell.
std::atomic<int> g_filterACalls{0}, g_filterXCalls{0};
EXCEPTION_POINTERS* g_seenPointers = nullptr;

// Keeps the pointers it was given, so a test can check that the forwarding filter passes the very
// same ones on.
LONG WINAPI filterA(EXCEPTION_POINTERS* p) {
  ++g_filterACalls;
  g_seenPointers = p;
  return EXCEPTION_CONTINUE_SEARCH;
}

// Plays another component that tries to install its own filter after the library has started.
LONG WINAPI filterX(EXCEPTION_POINTERS*) {
  ++g_filterXCalls;
  return EXCEPTION_CONTINUE_SEARCH;
}

// The machine of a case in a new process: the library's folder "C:\Velmora" with the handler and
// the uploader beside it.
struct FreshMachine {
  // The member initialiser of `machine` runs before this body, so the machine is in place when the
  // folder and the two programs are created. A test makes this object before it calls an export.
  FreshMachine() {
    platform::machine();
    platform::setProgramPath("C:\\Velmora\\Qsten2.exe");
    CreateDirectoryA("C:\\Velmora", nullptr);
    for (const char* file : {"C:\\Velmora\\crashpad_handler.exe", "C:\\Velmora\\Faultpost.exe"}) {
      HANDLE h = CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  std::shared_ptr<sim::Machine> machine = platform::machine();
  size_t handlerRuns() const { return sim::StandInJournal::runs(machine->stateDir(), "crashpad_handler").size(); }
  // Opens the database anew at each call and so sees the reports on disk, not the session's copy.
  // A database that cannot be opened counts as zero reports.
  size_t pendingReports() const {
    auto db =
        sim::CrashDatabase::open(fs::path(platform::getEnv("LOCALAPPDATA").value()) / "Velmora" / "CrashData", false);
    return db ? db->pending().size() : 0;
  }
};

// Fixes the texts and leaves open the two flags on which the filter handling depends. The result
// is the export's own: 1 when it started or re-armed, 0 when it did nothing.
uint32_t initialize(uint32_t errorMessages, uint32_t keepPreviousFilter) {
  return FKAInitialize("https://127.0.0.1/crash", "0a1b2c3d-0000-4000-8000-00000000abcd", nullptr,
                       "Velmora SSD Quillstone 2.0", "2.0.1", "C:\\Velmora\\logo.png", nullptr, 0, 432485,
                       errorMessages, keepPreviousFilter);
}

// Null when the library or the export is missing. The library is never freed here, so the returned
// address stays valid and targetCalls() finds the module loaded.
SumFunction loadSum(const char* name = "hookTargetSum") {
  HMODULE library = LoadLibraryA(HOOK_TARGET_LIBRARY);
  return library ? reinterpret_cast<SumFunction>(GetProcAddress(library, name)) : nullptr;
}

// Asks the target itself how often its body ran, which shows whether a detour reached the real
// function. Needs loadSum() first; -1 means that the counter export was not found.
int targetCalls() {
  const auto calls = reinterpret_cast<int (*)()>(GetProcAddress(GetModuleHandleA("HookTarget.dll"), "hookTargetCalls"));
  return calls ? calls() : -1;
}

// The target adds pointers, so plain numbers are dressed as pointers: number(2) and number(3) must
// give number(5).
void* number(uintptr_t n) {
  return reinterpret_cast<void*>(n);
}

// Looks at the filter without going through SetUnhandledExceptionFilter, which the library hooks
// and which would change the state under test.
LPTOP_LEVEL_EXCEPTION_FILTER current() {
  return platform::currentTopLevelFilter();
}

// The names that an ELF shared library's dynamic symbol table defines with global binding.
std::set<std::string> definedDynamicSymbols(const char* file) {
  // Reads the file without loading it, so the list also holds names that nobody thought to look up
  // with GetProcAddress.
  std::ifstream in(file, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  // The section table has to lie inside the file; a file cut short gives an empty set, which then
  // fails the comparison.
  if (header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > image.size()) return names;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum) continue;
    // In a symbol table section, sh_link is the index of the section that holds its names.
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
      const int binding = ELF64_ST_BIND(symbols[k].st_info);
      // Leaves out imports, which have no section of their own, and local symbols. Weak
      // definitions count, since they are visible to other modules just as global ones are.
      if (symbols[k].st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      names.insert(image.data() + strings.sh_offset + symbols[k].st_name);
    }
  }
  return names;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test body running.
#define FRESH_ONLY() \
  if (!crashtest::freshProcess()) GTEST_SKIP() << "runs in a new process"

}  // namespace

TEST(Exports, TheLibraryExportsExactlyTheSevenFunctions) {
  const std::set<std::string> seven = {"FKAInitialize",
                                       "FKADeinitialize",
                                       "FKAHookQFatal",
                                       "FKASetCrashUploaderLanguage",
                                       "FKAUploadLocallyStoredCrashes",
                                       "FKAGetLocallyStoredCrashesCount",
                                       "FKACallCrashpadHandler"};
  const std::set<std::string> exported = definedDynamicSymbols(FAULTKEEP_LIBRARY);
  // Equality of sets catches a missing export and an additional one alike.
  EXPECT_EQ(exported, seven);

  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  HMODULE library = LoadLibraryA(FAULTKEEP_LIBRARY);
  ASSERT_NE(library, nullptr) << GetLastError();
  for (const auto& name : seven) EXPECT_NE(GetProcAddress(library, name.c_str()), nullptr) << name;
  // An internal C++ function, by its mangled name, must not be reachable from outside.
  EXPECT_EQ(GetProcAddress(library, "_Z14launchUploaderR12CrashSession"), nullptr);
  // Its own session does not exist yet.
  EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(GetProcAddress(library, "FKAGetLocallyStoredCrashesCount"))(), 0u);
}

TEST(Exports, HookErrorTextsByStatus) {
  EXPECT_EQ(hookErrorText(MH_OK), std::nullopt);
  const char* names[] = {"MH_UNKNOWN",
                         nullptr,
                         "MH_ERROR_ALREADY_INITIALIZED",
                         "MH_ERROR_NOT_INITIALIZED",
                         "MH_ERROR_ALREADY_CREATED",
                         "MH_ERROR_NOT_CREATED",
                         "MH_ERROR_ENABLED",
                         "MH_ERROR_DISABLED",
                         "MH_ERROR_NOT_EXECUTABLE",
                         "MH_ERROR_UNSUPPORTED_FUNCTION",
                         "MH_ERROR_MEMORY_ALLOC",
                         "MH_ERROR_MEMORY_PROTECT",
                         "MH_ERROR_MODULE_NOT_FOUND",
                         "MH_ERROR_FUNCTION_NOT_FOUND"};
  // The table is shifted by one so that status -1 has index 0; status 12 is index 13, the last.
  // Status 0 is success and has no text, so its entry is null and must be skipped before a string
  // is made of it.
  for (int status = -1; status <= 12; ++status) {
    if (status == 0) continue;
    EXPECT_EQ(hookErrorText(status), std::string(names[status + 1])) << status;
  }
  // 13 and -2 lie just outside the known range on either side.
  EXPECT_EQ(hookErrorText(13), std::string("(unknown)"));
  EXPECT_EQ(hookErrorText(-2), std::string("(unknown)"));
  // Value 2 is no valid hook kind; the wrapper has to refuse it before it uses the kind or the
  // null names.
  EXPECT_EQ(FunctionHookWrapper::createHook(static_cast<HookKind>(2), nullptr, nullptr),
            std::string("Invalid Parameter passed to function"));
  EXPECT_EQ(FunctionHookWrapper::disableHook(static_cast<HookKind>(2)),
            std::string("Invalid Parameter passed to function"));
}

TEST(ExportsFresh, BeforeTheFirstInitialisationEveryExportIsReduced) {
  FRESH_ONLY();
  FreshMachine m;
  EXPECT_EQ(FKAGetLocallyStoredCrashesCount(), 0u);
  EXPECT_EQ(FKAUploadLocallyStoredCrashes(), 0u);
  FKASetCrashUploaderLanguage("de_DE");
  auto* annotations = crashpad::CrashpadInfo::GetCrashpadInfo()->simple_annotations();
  // Either no annotation table exists yet or it lacks the key; both mean that the language call
  // left nothing behind.
  EXPECT_TRUE(!annotations || !annotations->GetValueForKey("languageCode"));
  const std::string temp = platform::getEnv("TEMP").value();
  // Counted before the handler call and compared after it: without a session the call may not
  // leave a file in TEMP.
  const size_t filesBefore = fs::exists(temp) ? std::distance(fs::directory_iterator(temp), {}) : 0;
  EXCEPTION_RECORD record{};
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  FKACallCrashpadHandler("Win32", "a\nb", &pointers);
  EXPECT_EQ(fs::exists(temp) ? static_cast<size_t>(std::distance(fs::directory_iterator(temp), {})) : 0u, filesBefore);

  // The named hook is made; its detour writes no dump without a session.
  const SumFunction sum = loadSum();
  ASSERT_NE(sum, nullptr);
  CaptureStderr();
  EXPECT_EQ(FKAHookQFatal("HookTarget.dll", "hookTargetSum"), 1u);
  EXPECT_EQ(sum(number(2), number(3)), number(5));
  // One call arrived, so the detour did run the original function.
  EXPECT_EQ(targetCalls(), 1);
  EXPECT_FALSE(platform::lastDumpOutcome());
  EXPECT_NE(*reinterpret_cast<const uint8_t*>(sum), 0x90);  // the jump is in place
  FKADeinitialize();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(sum), 0x90);  // the no-op run is back
  EXPECT_EQ(sum(number(4), number(5)), number(9));
  // None of the calls above may create a session as a side effect; that is left to the
  // initialisation.
  EXPECT_EQ(CrashSession::instance(), nullptr);
  EXPECT_EQ(sim::StandInJournal::runs(m.machine->stateDir()).size(), 0u);
}

TEST(ExportsFresh, FiltersWithoutKeepingThePreviousFilter) {
  FRESH_ONLY();
  FreshMachine m;
  // With the keep flag at 0 this filter plays no further part: the forwarding filter takes over
  // and passes crashes to the kit's filter C.
  SetUnhandledExceptionFilter(&filterA);
  ASSERT_EQ(initialize(1, 0), 1u);
  const LPTOP_LEVEL_EXCEPTION_FILTER C = platform::kitCrashFilter();
  CrashSession* s = CrashSession::instance();
  EXPECT_EQ(current(), &forwardingExceptionFilter);
  EXPECT_EQ(hookSlots().crashFilter, C);
  EXPECT_EQ(s->savedFilter, nullptr);

  // Another installation returns the filter until then and puts the crash filter in place.
  EXPECT_EQ(SetUnhandledExceptionFilter(&filterX), &forwardingExceptionFilter);
  EXPECT_EQ(current(), C);
  // The first foreign installation got the forwarding filter back and put C in place. The second
  // gets C back, so filterX was accepted in appearance but not installed.
  EXPECT_EQ(SetUnhandledExceptionFilter(&filterX), C);
  EXPECT_EQ(g_filterXCalls.load(), 0);

  FKADeinitialize();
  EXPECT_EQ(current(), nullptr);
  // Deinitialisation saves the filter it takes off, and the next initialisation uses that to
  // re-arm.
  EXPECT_EQ(s->savedFilter, C);

  // Re-armed at once: no second handler, and the hooks stay off.
  EXPECT_EQ(initialize(1, 0), 1u);
  EXPECT_EQ(current(), C);
  EXPECT_EQ(s->savedFilter, nullptr);
  EXPECT_EQ(m.handlerRuns(), 1u);
  // With the hook off, the setter works as usual again: it returns C and really installs filterX.
  EXPECT_EQ(SetUnhandledExceptionFilter(&filterX), C);
  EXPECT_EQ(current(), &filterX);

  // A second initialisation while the handler runs changes nothing.
  SetUnhandledExceptionFilter(C);
  // The saved filter was used up by the re-arming, so there is nothing to put back. The call
  // returns 0 and its different flags have no effect.
  EXPECT_EQ(initialize(0, 1), 0u);
  EXPECT_EQ(current(), C);
  EXPECT_EQ(m.handlerRuns(), 1u);
}

TEST(ExportsFresh, TheFilterAtDeinitialisationIsTheForwardingOneWhenNobodyInstalledAnother) {
  FRESH_ONLY();
  FreshMachine m;
  ASSERT_EQ(initialize(1, 0), 1u);
  CaptureStderr();
  FKADeinitialize();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(current(), nullptr);
  // No foreign call went through the hooked setter, so the forwarding filter was still current,
  // and it is saved instead of the kit's.
  EXPECT_EQ(CrashSession::instance()->savedFilter, &forwardingExceptionFilter);

  // Twice in a row: the filter-setter hook is off already, and no filter is left to save.
  EXPECT_EQ(initialize(1, 0), 1u);
  FKADeinitialize();
  CaptureStderr();
  FKADeinitialize();
  EXPECT_EQ(GetCapturedStderr(), "MH_ERROR_DISABLED\n");
  // The second deinitialisation in a row finds no filter, and null overwrites the saved one. That
  // is why the initialisation that follows returns 0 and leaves the process without a filter.
  EXPECT_EQ(CrashSession::instance()->savedFilter, nullptr);
  EXPECT_EQ(initialize(1, 0), 0u);
  EXPECT_EQ(current(), nullptr);
}

TEST(ExportsFresh, FiltersKeepingThePreviousFilter) {
  FRESH_ONLY();
  FreshMachine m;
  SetUnhandledExceptionFilter(&filterA);
  ASSERT_EQ(initialize(1, 1), 1u);
  const LPTOP_LEVEL_EXCEPTION_FILTER C = platform::kitCrashFilter();
  CrashSession* s = CrashSession::instance();
  EXPECT_EQ(current(), &forwardingExceptionFilter);
  // The roles are swapped compared with the other mode: the forwarding filter leads to the
  // application's filterA, and the kit's C waits in savedFilter.
  EXPECT_EQ(hookSlots().crashFilter, &filterA);
  EXPECT_EQ(s->savedFilter, C);
  EXPECT_EQ(s->previousFilter, &filterA);

  // A crash reaches the application's filter through the forwarding one.
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC0000005;
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  // The result is EXCEPTION_EXECUTE_HANDLER although filterA answered "continue search". No report
  // appears, because C was not part of this path.
  EXPECT_EQ(UnhandledExceptionFilter(&pointers), EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(g_filterACalls.load(), 1);
  EXPECT_EQ(g_seenPointers, &pointers);
  EXPECT_EQ(m.pendingReports(), 0u);

  FKADeinitialize();
  // In this mode deinitialisation leaves the forwarding filter installed and C saved; the next
  // initialisation then installs C and clears the saved one.
  EXPECT_EQ(current(), &forwardingExceptionFilter);
  EXPECT_EQ(s->savedFilter, C);
  EXPECT_EQ(initialize(1, 1), 1u);
  EXPECT_EQ(current(), C);
  EXPECT_EQ(s->savedFilter, nullptr);
  EXPECT_EQ(m.handlerRuns(), 1u);
}

TEST(ExportsFresh, ASecondInitialisationKeepingThePreviousFilterHandsTheCrashFilterToTheHookedSetter) {
  FRESH_ONLY();
  FreshMachine m;
  SetUnhandledExceptionFilter(&filterA);
  ASSERT_EQ(initialize(1, 1), 1u);
  // The setter hook is still on. The call hands it the saved C, but the hooked setter installs the
  // filter in the crash slot, here filterA.
  EXPECT_EQ(initialize(1, 1), 1u);
  EXPECT_EQ(current(), &filterA);
  EXPECT_EQ(CrashSession::instance()->savedFilter, nullptr);
}

TEST(ExportsFresh, ARaisedFaultGoesThroughTheForwardingFilterToTheKit) {
  FRESH_ONLY();
  FreshMachine m;
  // Exit code 3 means that the start failed and 4 that the fault did not end the process. The
  // parent expects 0xC0000094, so either one shows what went wrong.
  if (initialize(1, 0) != 1u) ::_exit(3);
  const ULONG_PTR argument = 7;
  RaiseException(0xC0000094, 0, 1, &argument);
  ::_exit(4);  // not reached: the process ends with the code
}

TEST(ExportsFresh, ADivisionByZeroGoesThroughTheForwardingFilterToTheKit) {
  FRESH_ONLY();
  FreshMachine m;
  if (initialize(1, 0) != 1u) ::_exit(3);
  // Variables for the idivl instruction: cltd widens the dividend 1 into the register pair, and
  // the division by 0 raises the processor's fault.
  int dividend = 1, divisor = 0;
  // The processor's own fault, past the compiler's and the sanitizers' checks.
  asm volatile("cltd\n\tidivl %[d]" : "+a"(dividend) : [d] "r"(divisor) : "edx", "cc");
  ::_exit(4);
}

TEST(Exports, FaultsOfAProcessWithTheLibraryStartedEndInOneReport) {
  for (const char* test : {"ExportsFresh.ARaisedFaultGoesThroughTheForwardingFilterToTheKit",
                           "ExportsFresh.ADivisionByZeroGoesThroughTheForwardingFilterToTheKit"}) {
    SCOPED_TRACE(test);
    testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
    platform::machine();
    // The child runs on this machine's state folder, so the parent can open the database the child
    // wrote and inspect its report.
    EXPECT_EQ(crashtest::crashingFreshProcess(test, machine->stateDir()), 0xC0000094u);
    auto db =
        sim::CrashDatabase::open(fs::path(platform::getEnv("LOCALAPPDATA").value()) / "Velmora" / "CrashData", false);
    ASSERT_TRUE(db);
    const auto pending = db->pending();
    // Exactly one: a fault that passed through two filters and was dumped twice would show here.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].metadata["exception"]["code"], 0xC0000094u);
    EXPECT_EQ(pending[0].metadata["annotations"]["dumpFlag"], "432485");
  }
}

TEST(ExportsFresh, ANamedHookWritesADumpAndRunsTheFunction) {
  FRESH_ONLY();
  FreshMachine m;
  ASSERT_EQ(initialize(1, 0), 1u);
  const SumFunction sum = loadSum();  // taken before the hook
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(FKAHookQFatal("HookTarget.dll", "hookTargetSum"), 1u);
  EXPECT_EQ(sum(number(20), number(22)), number(42));
  // The dump must not replace the call: the caller gets 42 and the target counts one run, besides
  // the one report.
  EXPECT_EQ(targetCalls(), 1);
  const auto outcome = platform::lastDumpOutcome();
  ASSERT_TRUE(outcome && outcome->written);
  EXPECT_EQ(m.pendingReports(), 1u);
  EXPECT_EQ(FKAGetLocallyStoredCrashesCount(), 1u);

  FKADeinitialize();
  EXPECT_EQ(sum(number(1), number(2)), number(3));
  // Without the hook the target still runs and counts, but the number of reports stays at one.
  EXPECT_EQ(targetCalls(), 2);
  EXPECT_EQ(m.pendingReports(), 1u);
}

TEST(ExportsFresh, NamedHookFailuresAsATableWithTheirTexts) {
  FRESH_ONLY();
  FreshMachine m;
  ASSERT_EQ(initialize(1, 0), 1u);
  ASSERT_NE(loadSum(), nullptr);
  // The order matters. The fourth entry makes the named hook; the two after it fail because one
  // exists by then, even for another function in another module. The entry "HookTarget" shows that
  // the module is found without its extension.
  const struct {
    const char* module;
    const char* function;
    uint32_t result;
    const char* text;
  } cases[] = {
      {"Missing.dll", "hookTargetSum", 0, "MH_ERROR_MODULE_NOT_FOUND\n"},
      {"HookTarget.dll", "noSuchExport", 0, "MH_ERROR_FUNCTION_NOT_FOUND\n"},
      {"HookTarget.dll", "hookTargetPlain", 0, "MH_ERROR_UNSUPPORTED_FUNCTION\n"},
      {"HookTarget", "hookTargetSum", 1, ""},
      {"HookTarget.dll", "hookTargetSum", 0, "MH_ERROR_ALREADY_CREATED\n"},
      {"kernel32", "RaiseException", 0, "MH_ERROR_ALREADY_CREATED\n"},
  };
  // The second pass runs with the hook already made and the messages off, so it checks the results
  // and the silence, not which error occurred.
  for (uint32_t errorMessages : {1u, 0u}) {
    CrashSession::instance()->errorMessages = errorMessages;
    for (const auto& c : cases) {
      if (c.result == 1 && errorMessages == 0) continue;  // made once
      SCOPED_TRACE(std::string(c.module) + " " + c.function);
      CaptureStderr();
      EXPECT_EQ(FKAHookQFatal(c.module, c.function), c.result);
      EXPECT_EQ(GetCapturedStderr(), errorMessages ? c.text : "");
    }
  }
}

TEST(ExportsFresh, DisablingTheNamedHookWithNoneMadeDisablesEveryHook) {
  FRESH_ONLY();
  FreshMachine m;
  ASSERT_EQ(initialize(1, 0), 1u);
  // With no named hook made, the request reports success and also switches the filter-setter hook
  // off. The next two lines prove it: filterX is really installed.
  EXPECT_EQ(FunctionHookWrapper::disableHook(HookKind::NamedFunction), std::nullopt);
  EXPECT_EQ(SetUnhandledExceptionFilter(&filterX), &forwardingExceptionFilter);
  EXPECT_EQ(current(), &filterX);
  EXPECT_EQ(FunctionHookWrapper::disableHook(HookKind::FilterSetter), std::string("MH_ERROR_DISABLED"));
}

TEST(ExportsFresh, TheWrapperIsEmptyAfterAFailedKitStartAndLiveOnTheNextCall) {
  FRESH_ONLY();
  FreshMachine m;
  hookKitFailNextInitialize();
  // The failed start of the hook kit must not be remembered for good: the wrapper is empty now,
  // yet a later instance() gives a live one, and the call after that the same one.
  EXPECT_FALSE(FunctionHookWrapper::instance());
  EXPECT_EQ(FunctionHookWrapper::createHook(HookKind::NamedFunction, L"HookTarget.dll", "hookTargetSum"),
            std::string("MH_ERROR_NOT_INITIALIZED"));
  const auto wrapper = FunctionHookWrapper::instance();
  EXPECT_TRUE(wrapper);
  EXPECT_EQ(FunctionHookWrapper::instance(), wrapper);
}

namespace {
// The three signals between test and worker: it has begun, it may go on, it is done.
std::atomic<bool> g_workerStarted{false}, g_workerMayEnd{false}, g_workerEnded{false};

// Holds the real clean-up back until the test lets it go, so the test decides how long the worker
// lives.
DWORD WINAPI waitingWorker(LPVOID cell) {
  g_workerStarted = true;
  while (!g_workerMayEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cleanupThreadMain(cell);
  g_workerEnded = true;
  return 0;
}
}  // namespace

TEST(ExportsFresh, DeinitialisationReturnsOnlyAfterItsWorkerEnded) {
  FRESH_ONLY();
  FreshMachine m;
  ASSERT_EQ(initialize(1, 0), 1u);
  // Has to be set before the deinitialisation, which starts the worker.
  setCleanupWorkerBody(&waitingWorker);
  std::atomic<bool> returned{false};
  // A plain bool is enough: the calling thread writes it and the test reads it after join().
  bool endedAtReturn = false;
  std::thread caller([&] {
    FKADeinitialize();
    endedAtReturn = g_workerEnded;
    returned = true;
  });
  while (!g_workerStarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // While the worker waits, so does the call (a call that did not wait shows here).
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Watches for up to 300 ms and ends early if the call returns too soon.
  while (!returned && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(returned);
  // Must come before join(): the caller waits for the worker, and the worker waits for this flag.
  g_workerMayEnd = true;
  caller.join();
  EXPECT_TRUE(endedAtReturn);
  setCleanupWorkerBody(nullptr);
}

TEST(Exports, CasesOfAFreshProcess) {
  // An ExportsFresh test is skipped in the ordinary run, so a new one must be named here to be run
  // at all. The two fault tests are missing because they end with a fault code, not 0;
  // FaultsOfAProcessWithTheLibraryStartedEndInOneReport starts them.
  for (const char* test :
       {"BeforeTheFirstInitialisationEveryExportIsReduced", "FiltersWithoutKeepingThePreviousFilter",
        "TheFilterAtDeinitialisationIsTheForwardingOneWhenNobodyInstalledAnother", "FiltersKeepingThePreviousFilter",
        "ASecondInitialisationKeepingThePreviousFilterHandsTheCrashFilterToTheHookedSetter",
        "ANamedHookWritesADumpAndRunsTheFunction", "NamedHookFailuresAsATableWithTheirTexts",
        "DisablingTheNamedHookWithNoneMadeDisablesEveryHook",
        "TheWrapperIsEmptyAfterAFailedKitStartAndLiveOnTheNextCall",
        "DeinitialisationReturnsOnlyAfterItsWorkerEnded"}) {
    testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
    // This starter is used although nothing should crash, because it places the child on the
    // machine made for the case; each case thus has a disk of its own.
    EXPECT_EQ(crashtest::crashingFreshProcess(std::string("ExportsFresh.") + test, machine->stateDir()), 0u) << test;
  }
}
