// The running program's path as GetModuleFileNameA reports it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "platform/win32.h"

namespace {

// Checks the path GetModuleFileNameA gives for the program and for a loaded library. A ProgramPath
// object sets the program's path for one scope, and its destructor sets an empty one again, so the
// second test gets the running executable's own path. The first test tries buffer sizes around the
// path's length, then a size of zero and an unknown module.
struct ProgramPath {
  explicit ProgramPath(const std::string& path) { platform::setProgramPath(path); }
  ~ProgramPath() { platform::setProgramPath({}); }
};

}  // namespace

TEST(ModuleFileName, ProgramPathFitsIsCutOrFails) {
  const std::string path = "C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0\\Qsten2.exe";
  const ProgramPath installed(path);
  const DWORD len = static_cast<DWORD>(path.size());
  // When the text and its zero do not fit, the result is the buffer size and the text is cut to
  // one character less: size 11 returns 11 and leaves "C:\Program".
  const struct {
    DWORD size;
    DWORD result;
    DWORD error;
    std::string text;
  } cases[] = {
      {MAX_PATH, len, ERROR_SUCCESS, path},
      {len + 1, len, ERROR_SUCCESS, path},  // exactly room for the zero
      {len, len, ERROR_INSUFFICIENT_BUFFER, path.substr(0, len - 1)},
      {11, 11, ERROR_INSUFFICIENT_BUFFER, path.substr(0, 10)},
      {1, 1, ERROR_INSUFFICIENT_BUFFER, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The 8 spare bytes keep buffer[c.size] inside the array even when c.size is MAX_PATH.
    char buffer[MAX_PATH + 8];
    std::memset(buffer, 'x', sizeof buffer);
    SetLastError(12345);
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(std::string(buffer), c.text);
    EXPECT_EQ(buffer[c.size], 'x');  // nothing written past the buffer
  }
  char buffer[8] = {};
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 0), 0u);
  int unknown = 0;
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(&unknown), buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(ModuleFileName, LibraryAndDefaultProgramPath) {
  HMODULE lib = LoadLibraryA("setupapi");
  ASSERT_NE(lib, nullptr);
  char buffer[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(lib, buffer, MAX_PATH), 0u);
  EXPECT_STREQ(buffer, "C:\\Windows\\System32\\setupapi.dll");
  FreeLibrary(lib);
  // Without an installed path the program is this executable.
  ASSERT_GT(GetModuleFileNameA(nullptr, buffer, MAX_PATH), 0u);
  EXPECT_NE(std::string(buffer).find("platform_tests"), std::string::npos) << buffer;
}
