// GetVersionExA and GetVersionExW: the record's two forms by its size word, and the version of
// the machine's "system" section.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestMachine.h"
#include "platform/win32.h"

namespace {

// Asks the layer for the Windows version of machines built with chosen values and checks which
// fields of the caller's record are written. The caller's size word picks the short or the
// extended form, so it has to be set before each call, and a size that fits neither form of that
// character set is refused. Records are mostly filled with 0xCC beforehand: a field that still
// shows this pattern was not touched. The sentinel does the same for the last error.
constexpr DWORD kSentinel = 0xDEADBEEF;

// Builds a machine whose version fields are the arguments; with readable false the version calls
// must fail. The callback holds the arguments by reference, so it may run only while this function
// does.
testsupport::ScopedMachine machineWith(uint32_t major, uint32_t minor, uint32_t build, uint32_t product,
                                       const std::string& servicePack = {}, bool readable = true) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    b.system().osMajorVersion = major;
    b.system().osMinorVersion = minor;
    b.system().osBuildNumber = build;
    b.system().osProductType = product;
    b.system().osServicePack = servicePack;
    b.system().osVersionReadable = readable;
  });
}

}  // namespace

TEST(VersionInfo, DefaultMachineIsWindows10Workstation) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  OSVERSIONINFOEXA info;
  std::memset(&info, 0xCC, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  SetLastError(kSentinel);
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info)));
  // Success also resets the last error: the sentinel is gone.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(info.dwOSVersionInfoSize, sizeof info);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
  // The empty text must have been written, since the field was full of 0xCC before the call.
  EXPECT_STREQ(info.szCSDVersion, "");
}

TEST(VersionInfo, AnsiFormsBySizeWord) {
  auto m = machineWith(6, 1, 7601, VER_NT_SERVER, "Service Pack 1");
  const struct {
    DWORD size;
    BOOL ok;
    DWORD error;
    // Whether the fields after the service-pack text are filled in as well.
    bool extended;
  } cases[] = {
      {sizeof(OSVERSIONINFOA), TRUE, ERROR_SUCCESS, false},
      {sizeof(OSVERSIONINFOEXA), TRUE, ERROR_SUCCESS, true},
      {sizeof(OSVERSIONINFOEXA) - 1, FALSE, ERROR_INSUFFICIENT_BUFFER, false},
      {sizeof(OSVERSIONINFOA) + 1, FALSE, ERROR_INSUFFICIENT_BUFFER, false},
      {sizeof(OSVERSIONINFOEXW), FALSE, ERROR_INSUFFICIENT_BUFFER, false},  // the other character set
      {0, FALSE, ERROR_INSUFFICIENT_BUFFER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // One byte more than the largest ANSI form, to serve as a guard. The size word is only a claim
    // and may differ from this real size: the wide form's size is larger than the whole array, so
    // the refusal has to come before anything is written.
    unsigned char raw[sizeof(OSVERSIONINFOEXA) + 1];
    std::memset(raw, 0xCC, sizeof raw);
    auto* info = reinterpret_cast<OSVERSIONINFOEXA*>(raw);
    info->dwOSVersionInfoSize = c.size;
    SetLastError(kSentinel);
    EXPECT_EQ(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(info)), c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(raw[sizeof(OSVERSIONINFOEXA)], 0xCC);  // guard byte
    if (!c.ok) {
      // Four untouched 0xCC bytes read as one DWORD.
      EXPECT_EQ(info->dwMajorVersion, 0xCCCCCCCCu);  // nothing written
      continue;
    }
    EXPECT_EQ(info->dwMajorVersion, 6u);
    EXPECT_EQ(info->dwMinorVersion, 1u);
    EXPECT_EQ(info->dwBuildNumber, 7601u);
    EXPECT_STREQ(info->szCSDVersion, "Service Pack 1");
    // The short form ends at the service-pack text: the extended fields stay as they were.
    EXPECT_EQ(info->wProductType, c.extended ? VER_NT_SERVER : 0xCC);
  }
  SetLastError(kSentinel);
  EXPECT_FALSE(GetVersionExA(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(VersionInfo, WideFormsBySizeWord) {
  auto m = machineWith(10, 0, 20348, VER_NT_DOMAIN_CONTROLLER, "SP2");
  OSVERSIONINFOEXW info;
  std::memset(&info, 0xCC, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
  EXPECT_EQ(info.dwBuildNumber, 20348u);
  EXPECT_EQ(info.wProductType, VER_NT_DOMAIN_CONTROLLER);
  // The record's text consists of 16-bit units, hence the comparison as std::u16string and not as
  // std::wstring.
  EXPECT_EQ(std::u16string(info.szCSDVersion), u"SP2");

  // The short form is accepted by the wide call too, told apart by nothing but its size word.
  OSVERSIONINFOW shortForm;
  std::memset(&shortForm, 0xCC, sizeof shortForm);
  shortForm.dwOSVersionInfoSize = sizeof shortForm;
  ASSERT_TRUE(GetVersionExW(&shortForm));
  EXPECT_EQ(shortForm.dwMajorVersion, 10u);

  OSVERSIONINFOEXA ansi;
  std::memset(&ansi, 0, sizeof ansi);
  ansi.dwOSVersionInfoSize = sizeof ansi;  // the ANSI size is wrong for the wide call
  SetLastError(kSentinel);
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ansi)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(VersionInfo, UnreadableVersionFails) {
  // The version numbers are ordinary ones; only the last argument makes both calls fail.
  auto m = machineWith(10, 0, 19045, VER_NT_WORKSTATION, {}, false);
  OSVERSIONINFOEXA info;
  std::memset(&info, 0xCC, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&info)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // A failed call leaves the record as it was, so a caller cannot take a half-filled one for an
  // answer.
  EXPECT_EQ(info.dwMajorVersion, 0xCCCCCCCCu);
  OSVERSIONINFOEXW wide;
  wide.dwOSVersionInfoSize = sizeof wide;
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&wide)));
}

TEST(VersionInfo, SectionSurvivesReopen) {
  auto m = machineWith(6, 3, 9600, VER_NT_SERVER);
  // Reopening comes between writing and reading, so the values below must have been stored with
  // the machine and not just kept in the builder. The product type 3 is VER_NT_SERVER.
  m.reopen();
  EXPECT_EQ(m->system().osMinorVersion, 3u);
  EXPECT_EQ(m->system().osProductType, 3u);
  EXPECT_TRUE(m->system().osVersionReadable);
}
