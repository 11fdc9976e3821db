// Conformance of the stand-in's FormatMessageA with documented Windows behaviour for system
// message texts: the text with its line break, the count returned, the last error on failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32.h"

namespace {

// Set as the last error before a call that must fail, so the expected code afterwards can only
// have come from that call.
constexpr DWORD kSentinel = 0xDEADBEEF;
constexpr DWORD kSystemFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
constexpr DWORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

}  // namespace

TEST(FormatMessage, AllocatesTheSystemTextWithItsLineBreak) {
  // MAKELANGID puts the sublanguage above the low ten bits: (1 << 10) | 9 = 1033.
  static_assert(kEnglishUs == 1033, "English (United States)");
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. The caller owns the result and frees it with LocalFree.
  const DWORD n = FormatMessageA(kSystemFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED,
                                 kEnglishUs, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Access is denied.\r\n");
  // The count leaves out the terminating zero: 17 characters and the line break make 19.
  EXPECT_EQ(n, std::strlen(text));
  LocalFree(text);
}

TEST(FormatMessage, FillsTheCallersBufferOnlyWhenTheTextFits) {
  char buffer[32];
  std::memset(buffer, 'x', sizeof(buffer));
  // 24 characters and the line break make 26, so the zero lands at index 26 and index 27 keeps its
  // 'x'.
  EXPECT_EQ(FormatMessageA(kSystemFlags, nullptr, ERROR_NOT_READY, 0, buffer, sizeof(buffer), nullptr), 26u);
  EXPECT_STREQ(buffer, "The device is not ready.\r\n");
  EXPECT_EQ(buffer[27], 'x');  // nothing written past the terminating zero

  SetLastError(kSentinel);
  // 26 bytes would hold the text but not its zero.
  EXPECT_EQ(FormatMessageA(kSystemFlags, nullptr, ERROR_NOT_READY, 0, buffer, 26, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(FormatMessage, FailsWithTheDocumentedErrors) {
  const struct {
    const char* what;
    DWORD messageId;
    DWORD language;
    DWORD error;
  } cases[] = {
      {"no text for the code", 99999, kEnglishUs, ERROR_MR_MID_NOT_FOUND},
      {"language not installed", ERROR_ACCESS_DENIED, MAKELANGID(0x07, 0x01), ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const auto& c : cases) {
    char* text = nullptr;
    SetLastError(kSentinel);
    EXPECT_EQ(FormatMessageA(kSystemFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, c.messageId, c.language,
                             reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u)
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    // A failed call leaves the pointer null, so there is nothing to free.
    EXPECT_EQ(text, nullptr) << c.what;
  }
}
