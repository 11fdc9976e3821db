// The process's one top-level exception filter, and exceptions raised to it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/StandIns.h"

namespace {

// The filter is a plain function pointer without a context argument, so the tests pass its answer
// in, and read its calls and the code seen, through these globals.
int g_calls = 0;
DWORD g_seenCode = 0;
LONG g_answer = EXCEPTION_CONTINUE_SEARCH;

LONG WINAPI recordingFilter(EXCEPTION_POINTERS* p) {
  ++g_calls;
  g_seenCode = p->ExceptionRecord->ExceptionCode;
  return g_answer;
}

// Only its address matters here: it is replaced before anything is raised.
LONG WINAPI otherFilter(EXCEPTION_POINTERS*) {
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

TEST(TopLevelFilter, OneFilterPerProcessAndThePreviousOneReturned) {
  // Kept so that the last line can put it back; the filter is process-wide and would otherwise
  // stay set for later tests.
  const auto before = SetUnhandledExceptionFilter(&recordingFilter);
  EXPECT_EQ(SetUnhandledExceptionFilter(&otherFilter), &recordingFilter);
  EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), &otherFilter);
  EXCEPTION_RECORD record{};
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  // Without a filter nobody handles it; with one its answer comes back and the process goes on.
  EXPECT_EQ(UnhandledExceptionFilter(&pointers), EXCEPTION_CONTINUE_SEARCH);
  SetUnhandledExceptionFilter(&recordingFilter);
  g_calls = 0;
  g_answer = EXCEPTION_EXECUTE_HANDLER;
  EXPECT_EQ(UnhandledExceptionFilter(&pointers), EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_seenCode, EXCEPTION_ACCESS_VIOLATION);
  // Continue-execution: RaiseException returns to its caller.
  g_answer = EXCEPTION_CONTINUE_EXECUTION;
  RaiseException(0xE0000001u, 0, 0, nullptr);
  // The count runs on from the direct call above: 1 and then 2.
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(g_seenCode, 0xE0000001u);
  SetUnhandledExceptionFilter(before);
}

TEST(TopLevelFilter, ARaisedExceptionNobodyContinuesEndsTheProcessWithItsCode) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  for (LONG answer : {EXCEPTION_EXECUTE_HANDLER, EXCEPTION_CONTINUE_SEARCH}) {
    // The child inherits unflushed stdio buffers, and text left in them could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Set after the fork, so it changes only the child's copy.
      g_answer = answer;
      SetUnhandledExceptionFilter(&recordingFilter);
      RaiseException(EXCEPTION_INT_DIVIDE_BY_ZERO, 0, 0, nullptr);
      ::_exit(3);  // never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Both answers must give the same code. The wait status keeps just the low 8 bits of an exit
    // code, 0x94 of 0xC0000094, so the full value is looked up through the machine's state folder.
    EXPECT_EQ(sim::windowsExitCode(machine->stateDir(), child, WEXITSTATUS(status)), 0xC0000094u) << answer;
  }
}
