#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"

TEST(GetEnvironmentVariable, IsCaseInsensitiveAndReportsTheRoomItNeeds) {
  ::setenv("Qsten2_Probe", "value-1", 1);
  char small[4] = {};
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("QSTEN2_PROBE", small, sizeof small), 8u);  // 7 characters + zero
  char buf[32] = {};
  EXPECT_EQ(GetEnvironmentVariableA("qsten2_probe", buf, sizeof buf), 7u);
  EXPECT_STREQ(buf, "value-1");
  wchar_t wbuf[32] = {};
  EXPECT_EQ(GetEnvironmentVariableW(L"QSTEN2_PROBE", wbuf, 32), 7u);
  EXPECT_EQ(std::wstring(wbuf), L"value-1");

  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("QSTEN2_NOT_SET_ANYWHERE", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  ::unsetenv("Qsten2_Probe");
}

TEST(GetEnvironmentVariable, AppDataDefaultsIntoTheMachinesDriveC) {
  const char* saved = std::getenv("APPDATA");
  const std::string keep = saved ? saved : "";
  ::unsetenv("APPDATA");
  testsupport::ScopedMachine m(
      [](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0))); });
  platform::machine();
  const auto appData = platform::getEnv("appdata");
  ASSERT_TRUE(appData.has_value());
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
  platform::toUtf16(text, name, 36);
  EXPECT_EQ(platform::fromUtf16(name, 36), text);
  EXPECT_EQ(platform::narrow(platform::widen("V\xC3\xA9lmora")), "V\xC3\xA9lmora");
  // A truncated sequence is replaced, never read past the end.
  EXPECT_EQ(platform::widen("ab\xE2\x82"), std::wstring(L"ab\uFFFD"));
}
