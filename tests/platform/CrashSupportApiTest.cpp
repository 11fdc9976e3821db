// The calls the crash-handler library makes of the layer: wide file calls, module handles and
// names, the temporary folder, _dupenv_s and the ANSI code page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"

TEST(CrashSupportApi, WideFileCallsReachTheMachinesLetterFolders) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  EXPECT_EQ(GetFileAttributesW(L"C:\\Crash"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Crash", nullptr));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Crash", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Missing\\Crash", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(GetFileAttributesW(L"C:\\Crash") & FILE_ATTRIBUTE_DIRECTORY);
  std::ofstream(m->letterFolder('C') / "Crash" / "a.zip") << "zip";
  EXPECT_NE(GetFileAttributesW(L"C:\\Crash\\a.zip"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(DeleteFileW(L"C:\\Crash\\a.zip"));
  EXPECT_FALSE(DeleteFileW(L"C:\\Crash\\a.zip"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileW(nullptr));
}

TEST(CrashSupportApi, TheTemporaryFolderComesFromTheMachinesEnvironment) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  platform::machine();
  const std::string tmp = platform::getEnv("TMP").value();
  EXPECT_EQ(tmp, (m->letterFolder('C') / "Users" / "User" / "AppData" / "Local" / "Temp").string());
  EXPECT_EQ(platform::getEnv("TEMP").value(), tmp);
  // A host folder of the machine ends in "/", as the layer names host folders.
  const std::wstring expected = platform::widen(tmp) + L"/";
  wchar_t buffer[4096];
  EXPECT_EQ(GetTempPathW(4096, buffer), expected.size());
  EXPECT_EQ(std::wstring(buffer), expected);
  // Without room: the size needed, the terminating zero counted.
  EXPECT_EQ(GetTempPathW(static_cast<DWORD>(expected.size()), buffer), expected.size() + 1);
  EXPECT_EQ(GetTempPathW(0, nullptr), expected.size() + 1);
  char narrow[4096];
  EXPECT_EQ(GetTempPathA(4096, narrow), expected.size());
  EXPECT_EQ(std::string(narrow), tmp + "/");
}

TEST(CrashSupportApi, DupenvFindsVariablesWithoutRegardToCase) {
  ::setenv("QSTEN2_CrashTest", "value x", 1);
  const struct {
    const char* name;
    const char* value;
  } cases[] = {{"QSTEN2_CrashTest", "value x"}, {"qsten2_crashtest", "value x"}, {"QSTEN2_NOT_SET", nullptr}};
  for (const auto& c : cases) {
    char* buffer = reinterpret_cast<char*>(1);
    size_t size = 99;
    EXPECT_EQ(_dupenv_s(&buffer, &size, c.name), 0) << c.name;
    if (c.value) {
      ASSERT_NE(buffer, nullptr) << c.name;
      EXPECT_STREQ(buffer, c.value);
      EXPECT_EQ(size, std::strlen(c.value) + 1);
      std::free(buffer);
    } else {
      EXPECT_EQ(buffer, nullptr) << c.name;
      EXPECT_EQ(size, 0u) << c.name;
    }
  }
  ::unsetenv("QSTEN2_CrashTest");
  EXPECT_NE(_dupenv_s(nullptr, nullptr, "X"), 0);
}

TEST(CrashSupportApi, TheAnsiCodePageIsWindows1252) {
  const struct {
    const char* bytes;
    std::wstring text;
  } cases[] = {
      {"abc", L"abc"},
      {"\xC3\xA9", L"\u00C3\u00A9"},
      {"\x80\x9F\xA0\xFF", L"\u20AC\u0178\u00A0\u00FF"},
      {"\x81\x8D", L"\u0081\u008D"},
  };
  for (UINT cp : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_THREAD_ACP)})
    for (const auto& c : cases) {
      const int len = static_cast<int>(std::strlen(c.bytes));
      wchar_t wide[16] = {};
      ASSERT_EQ(MultiByteToWideChar(cp, 0, c.bytes, len, nullptr, 0), static_cast<int>(c.text.size())) << c.bytes;
      ASSERT_EQ(MultiByteToWideChar(cp, 0, c.bytes, len, wide, 16), static_cast<int>(c.text.size()));
      EXPECT_EQ(std::wstring(wide, c.text.size()), c.text);
      char back[16] = {};
      ASSERT_EQ(WideCharToMultiByte(cp, 0, c.text.c_str(), static_cast<int>(c.text.size()), back, 16, nullptr, nullptr),
                len);
      EXPECT_EQ(std::string(back, static_cast<size_t>(len)), c.bytes);
    }
  // A character the code page lacks becomes "?".
  char out[8] = {};
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, 0, L"a\u4E2Db", 3, out, 8, nullptr, &used), 3);
  EXPECT_STREQ(out, "a?b");
  EXPECT_TRUE(used);
  wchar_t small[1];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab", 2, small, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(CrashSupportApi, ModuleHandlesOfLoadedLibrariesByFileNameWithoutRegardToCase) {
  // The layer's own library is loaded in every test.
  for (const char* name : {"libqsten2_platform.so", "LIBQSTEN2_PLATFORM.SO"}) {
    HMODULE h = GetModuleHandleA(name);
    ASSERT_NE(h, nullptr) << name;
    char path[4096];
    const DWORD n = GetModuleFileNameA(h, path, sizeof path);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(path).substr(std::string(path).rfind('/') + 1), "libqsten2_platform.so");
    wchar_t wide[4096];
    EXPECT_EQ(GetModuleFileNameW(h, wide, 4096), n);
    EXPECT_EQ(platform::narrow(wide), path);
  }
  EXPECT_EQ(GetModuleHandleW(L"libqsten2_platform.so"), GetModuleHandleA("libqsten2_platform.so"));
  // A name without extension is taken with ".dll", which no host library has.
  EXPECT_EQ(GetModuleHandleA("libqsten2_platform"), nullptr);
  EXPECT_EQ(GetModuleHandleA("Faultkeep.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // Null is the program, whose name the layer reports.
  platform::setProgramPath("C:\\Velmora\\Qsten2.exe");
  char program[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameA(GetModuleHandleA(nullptr), program, MAX_PATH), 21u);
  EXPECT_STREQ(program, "C:\\Velmora\\Qsten2.exe");
  platform::setProgramPath("");
}
