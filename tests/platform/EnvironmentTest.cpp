/*
 * Checks the Win32 environment calls and the text conversions of the platform layer. Variables are
 * put into the host process with setenv or into the simulated machine with
 * SetEnvironmentVariableA, then read back through the ANSI and wide calls, platform::getEnv,
 * getenv and a child process. The process environment is shared by all the tests, so what they set
 * with setenv is removed or put back at their end. Tests of a machine's folders create the
 * ScopedMachine first and call platform::machine() before looking a folder up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"

// POSIX leaves it to the program to declare this table; the last test watches its address and
// length.
extern char** environ;

TEST(GetEnvironmentVariable, IsCaseInsensitiveAndReportsTheRoomItNeeds) {
  ::setenv("Qsten2_Probe", "value-1", 1);
  char small[4] = {};
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("QSTEN2_PROBE", small, sizeof small), 8u);  // 7 characters + zero
  char buf[32] = {};
  // On success the ending zero is not counted: 7 here, against the 8 asked for above.
  EXPECT_EQ(GetEnvironmentVariableA("qsten2_probe", buf, sizeof buf), 7u);
  EXPECT_STREQ(buf, "value-1");
  wchar_t wbuf[32] = {};
  // The wide call takes its room in characters, so 32 and not sizeof wbuf.
  EXPECT_EQ(GetEnvironmentVariableW(L"QSTEN2_PROBE", wbuf, 32), 7u);
  EXPECT_EQ(std::wstring(wbuf), L"value-1");

  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("QSTEN2_NOT_SET_ANYWHERE", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  ::unsetenv("Qsten2_Probe");
}

// The ANSI call sees '?' for each character the code page (Windows-1252) lacks; the wide call
// sees the value whole.
TEST(GetEnvironmentVariable, TheAnsiValueLosesWhatTheCodePageCannotHold) {
  ::setenv("QSTEN2_PROBE_PROFILE", "C:\\Users\\Zo\u00eb\u0396\u03c9", 1);
  char buf[64] = {};
  ASSERT_GT(GetEnvironmentVariableA("QSTEN2_PROBE_PROFILE", buf, sizeof buf), 0u);
  // The code page has the e with diaeresis, which comes back in the encoding it was set in; the
  // two Greek letters become one '?' each.
  EXPECT_STREQ(buf, "C:\\Users\\Zo\u00eb??");
  wchar_t wbuf[64] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"QSTEN2_PROBE_PROFILE", wbuf, 64), 0u);
  EXPECT_EQ(std::wstring(wbuf), L"C:\\Users\\Zo\u00eb\u0396\u03c9");
  ::unsetenv("QSTEN2_PROBE_PROFILE");
}

TEST(GetEnvironmentVariable, AppDataDefaultsIntoTheMachinesDriveC) {
  const char* saved = std::getenv("APPDATA");
  // The text is copied because the pointer from getenv may not outlive the changes below;
  // afterwards saved only tells whether the variable was set.
  const std::string keep = saved ? saved : "";
  ::unsetenv("APPDATA");
  testsupport::ScopedMachine m(
      [](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0))); });
  platform::machine();
  const auto appData = platform::getEnv("appdata");
  ASSERT_TRUE(appData.has_value());
  // rfind from position 0 finds the text only at the very start, so this tests for the prefix.
  EXPECT_EQ(appData->rfind(m->letterFolder('C').string(), 0), 0u) << *appData;
  EXPECT_TRUE(std::filesystem::is_directory(*appData));
  if (saved)
    ::setenv("APPDATA", keep.c_str(), 1);
  else
    ::unsetenv("APPDATA");
}

TEST(Utf16, RoundTripsThroughFixedLayoutsIncludingSurrogatePairs) {
  char16_t name[36] = {};
  const std::wstring text = L"Basic data \u00e9 \U0001F600";
  // The text takes 15 of the 36 units, as the emoji needs a surrogate pair. The rest stay zero,
  // and the way back must stop there.
  platform::toUtf16(text, name, 36);
  EXPECT_EQ(platform::fromUtf16(name, 36), text);
  EXPECT_EQ(platform::narrow(platform::widen("V\xC3\xA9lmora")), "V\xC3\xA9lmora");
  // A truncated sequence is replaced, never read past the end.
  EXPECT_EQ(platform::widen("ab\xE2\x82"), std::wstring(L"ab\uFFFD"));
}

namespace {
size_t environmentSize() {
  size_t n = 0;
  // The table ends with a null entry, and environ itself may be null when the environment is
  // empty.
  for (char** e = environ; e && *e; ++e) ++n;
  return n;
}

// What a child started by CreateProcess finds in its environment for each of `names`.
std::string childSees(const std::string& names) {
  HANDLE rd = nullptr, wr = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&rd, &wr, &sa, 0)) return "no pipe";
  // The pipe was made with both ends inheritable; the child is to get only the writing end.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  PROCESS_INFORMATION pi{};
  // CreateProcessA wants a command line it may write to, hence a string of its own.
  std::string line = "simprobe " + names;
  const BOOL started =
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // While this process holds a writing end, the read loop would never see the pipe's end and would
  // hang.
  CloseHandle(wr);
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (started && ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(rd);
  if (!started) return "not started";
  // Waiting comes after reading: a child blocked on a full pipe would never exit.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return out;
}
}  // namespace

// Another thread may be reading the process environment (getenv, a child's start) at any time, and
// setenv may move the table it reads: a new machine's folders never go into it.
TEST(GetEnvironmentVariable, AMachinesFoldersLeaveTheProcessEnvironmentUntouchedAndReachItsChildren) {
  ASSERT_EQ(std::getenv("LOCALAPPDATA"), nullptr) << "the test needs LOCALAPPDATA unset";
  ::setenv("QSTEN2_ENV_REMOVED", "from the start", 1);
  // The second round shows that a new machine starts the same way after an earlier one has gone.
  for (int round = 0; round < 2; ++round) {
    testsupport::ScopedMachine m(
        [](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0))); });
    // Address and size are taken before the machine's folders are looked up, so a table that was
    // moved or had grown would show.
    char** const table = environ;
    const size_t size = environmentSize();
    platform::machine();
    char buf[4096] = {};
    ASSERT_GT(GetEnvironmentVariableA("LocalAppData", buf, sizeof buf), 0u);
    const std::string local = (m->letterFolder('C') / "Users" / "User" / "AppData" / "Local").string();
    EXPECT_EQ(std::string(buf), local);
    EXPECT_EQ(std::getenv("LOCALAPPDATA"), nullptr);
    EXPECT_EQ(environ, table);
    EXPECT_EQ(environmentSize(), size);
    EXPECT_EQ(childSees("env LOCALAPPDATA env SystemDrive"), local + "\nC:\n");

    // What the program sets is its own and its children's, and stays out of the process's table.
    ASSERT_TRUE(SetEnvironmentVariableA("Qsten2_Set_Probe", "set-value"));
    // A null value removes the variable, here under a name in other case than setenv used. The
    // removal holds for the program and its children, while getenv still finds the old value.
    ASSERT_TRUE(SetEnvironmentVariableA("qsten2_env_removed", nullptr));
    EXPECT_EQ(platform::getEnv("QSTEN2_SET_PROBE").value_or("<unset>"), "set-value");
    EXPECT_EQ(GetEnvironmentVariableA("QSTEN2_ENV_REMOVED", buf, sizeof buf), 0u);
    EXPECT_EQ(childSees("env Qsten2_Set_Probe env QSTEN2_ENV_REMOVED"), "set-value\n<unset>\n");
    EXPECT_EQ(std::getenv("QSTEN2_SET_PROBE"), nullptr);
    EXPECT_STREQ(std::getenv("QSTEN2_ENV_REMOVED"), "from the start");
    EXPECT_EQ(environ, table);
    EXPECT_EQ(environmentSize(), size);
    // Removes the probe again so that it does not carry over into the next round.
    ASSERT_TRUE(SetEnvironmentVariableA("Qsten2_Set_Probe", nullptr));
  }
  ::unsetenv("QSTEN2_ENV_REMOVED");
}
