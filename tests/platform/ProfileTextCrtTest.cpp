// Private-profile reads, code-page conversion and the CRT's file calls by Windows path, against
// documented Windows behaviour.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"

using testsupport::ScopedMachine;
using testsupport::TempDir;

namespace {

// Checks each call by its visible effects: its return value, the last error or errno, and what
// ends up on the host's file system. The tests that touch files build an empty machine first, then
// place files under its letter folders or in a temporary current folder, and then pass Windows
// paths to the calls. Many tests run a table of cases through one loop. Output variables and error
// codes are often preset to values the call must replace, so a call that leaves them alone fails
// the test.
ScopedMachine bareMachine() {
  return ScopedMachine([](sim::MachineBuilder&) {});
}

// The parent folders come first because an output stream does not create them. Binary mode keeps
// \r\n and zero bytes exactly as given. The stream is a temporary, so the file is closed and
// complete by the time the function returns.
void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs the test body in a fresh current folder, so relative Windows paths land there.
class ScopedCurrentFolder {
 public:
  // Members are initialised in the order they are declared, so the old folder is read before the
  // body switches to the new one.
  ScopedCurrentFolder() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  // The body runs before the members are destroyed, so the process has already left the temporary
  // folder when dir_ goes. The current folder belongs to the whole process, and without this step
  // later tests would start in the wrong place.
  ~ScopedCurrentFolder() { std::filesystem::current_path(old_); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

}  // namespace

TEST(GetPrivateProfileIntA, ReadsKeysOfTheWindowsFolderAndGivesTheDefaultOtherwise) {
  auto m = bareMachine();
  // The text mixes spaces around '=', a comment line, a negative and a hexadecimal number, a word
  // and an empty value, so one file serves the whole table.
  writeFile(m->letterFolder('C') / "Windows" / "flow.ini",
            "; settings\r\n[Sorting]\r\nVcc = 33\r\nRetryDelay=-1\r\nHex=0x11\r\nWord=abc\r\nEmpty=\r\n"
            "[flash]\r\nfLaShDrIvInGmA=8\r\n");
  struct Case {
    const char* section;
    const char* key;
    int def;
    const char* file;
    UINT expected;
  } cases[] = {
      {"Sorting", "Vcc", 0, "flow.ini", 33},
      {"sorting", "VCC", 0, "flow.ini", 33},                  // names compared without case
      {"Sorting", "RetryDelay", 0, "flow.ini", 0xFFFFFFFFu},  // -1 as the UINT Windows returns
      {"Sorting", "Hex", 0, "flow.ini", 0x11},
      {"Sorting", "Word", 7, "flow.ini", 0},   // a key whose text is no number
      {"Sorting", "Empty", 7, "flow.ini", 7},  // an empty value gives the default
      {"Flash", "FlashDrivingmA", 6, "flow.ini", 8},
      {"Sorting", "FlashDrivingmA", 6, "flow.ini", 6},  // key of another section
      {"Missing", "Vcc", 5, "flow.ini", 5},
      {"Sorting", "Missing", 5, "flow.ini", 5},
      {"Sorting", "Vcc", 9, "other.ini", 9},               // no such file
      {"Sorting", "Vcc", 4, "C:\\Windows\\flow.ini", 33},  // a full path
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetPrivateProfileIntA(c.section, c.key, c.def, c.file), c.expected) << c.section << "/" << c.key;
}

TEST(GetPrivateProfileIntA, BareNameIsNotLookedUpInTheCurrentFolder) {
  auto m = bareMachine();
  ScopedCurrentFolder cwd;
  writeFile(cwd.path() / "flow.ini", "[Sorting]\nVcc=12\n");
  EXPECT_EQ(GetPrivateProfileIntA("Sorting", "Vcc", 3, "flow.ini"), 3u);
  EXPECT_EQ(GetPrivateProfileIntA("Sorting", "Vcc", 3, ".\\flow.ini"), 12u);
}

TEST(GetLocalTime, RunsOnFromATimeATestSetWithTheLayersClock) {
  sim::VirtualTimeScope time;
  // Two seconds before midnight on a leap day: 23:59:58 plus 2.5 s is 00:00:00.5 on 1 March, so
  // one sleep carries through seconds, minutes, hours, day and month.
  platform::setLocalTime(2024, 2, 29, 23, 59, 58);
  SYSTEMTIME t{};
  GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 2024);
  EXPECT_EQ(t.wMonth, 2);
  EXPECT_EQ(t.wDay, 29);
  EXPECT_EQ(t.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(t.wHour, 23);
  EXPECT_EQ(t.wMinute, 59);
  EXPECT_EQ(t.wSecond, 58);
  Sleep(2500);
  GetLocalTime(&t);
  EXPECT_EQ(t.wMonth, 3);
  EXPECT_EQ(t.wDay, 1);
  EXPECT_EQ(t.wHour, 0);
  EXPECT_EQ(t.wMinute, 0);
  EXPECT_EQ(t.wSecond, 0);
  // The time set above lies in 2024, so a year of 2025 or later can only come from another source
  // than that setting.
  platform::clearLocalTime();
  GetLocalTime(&t);
  EXPECT_GE(t.wYear, 2025);  // the host's time again
}

TEST(WideCharToMultiByte, OemCodePageIs437AndSubstitutesWhatItLacks) {
  // The expected bytes exclude the terminator, and substituted is what the used-default flag must
  // report.
  struct Case {
    const wchar_t* text;
    std::string bytes;
    BOOL substituted;
  } cases[] = {
      {L"C:\\fw\\firmware.bin", "C:\\fw\\firmware.bin", FALSE},
      {L"\u00e9t\u00e9 \u00bd\u2592", "\x82t\x82 \xab\xb1", FALSE},  // letters and signs of 437
      {L"fw\u4e2d.bin", "fw?.bin", TRUE},                            // a letter 437 lacks
      {L"\u20ac", "?", TRUE},
  };
  for (const auto& c : cases) {
    // The first call has no buffer and only asks for the size; -1 means the input ends at its
    // zero. For the name with the Chinese letter the result is "fw?.bin", 7 bytes, so 8 are
    // needed.
    const int needed = WideCharToMultiByte(CP_OEMCP, 0, c.text, -1, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(needed, static_cast<int>(c.bytes.size() + 1));  // the terminator counts
    std::string out(static_cast<size_t>(needed) + 1, '#');
    // 2 is neither TRUE nor FALSE, so a call that never writes the flag fails the comparison
    // below.
    BOOL used = 2;
    // A successful call is expected to reset the last error here, which shows only if it was
    // non-zero before.
    SetLastError(0xDEADBEEF);
    ASSERT_EQ(WideCharToMultiByte(CP_OEMCP, 0, c.text, -1, &out[0], needed, nullptr, &used), needed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(out.substr(0, c.bytes.size()), c.bytes);
    EXPECT_EQ(out[c.bytes.size()], '\0');
    EXPECT_EQ(out[static_cast<size_t>(needed)], '#');  // guard byte
    EXPECT_EQ(used, c.substituted);
  }
}

// Bytes 01 to 1F and 7F have two readings in code page 437, and the flag picks between them. A
// letter such as 0x82 converts to the same character either way.
TEST(MultiByteToWideChar, OemCodePageWithAndWithoutGlyphCharacters) {
  struct Case {
    const char* bytes;
    DWORD flags;
    std::wstring text;
  } cases[] = {
      {"Caf\x82 \xab", 0, L"Caf\u00e9 \u00bd"},
      {"\x01\x0d\x1f\x7f", 0, L"\x01\x0d\x1f\x7f"},                         // control bytes as they are
      {"\x01\x0d\x1f\x7f", MB_USEGLYPHCHARS, L"\u263a\u266a\u25bc\u2302"},  // ... or as 437 shows them
      {"Caf\x82", MB_USEGLYPHCHARS, L"Caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const int needed = MultiByteToWideChar(CP_OEMCP, c.flags, c.bytes, -1, nullptr, 0);
    ASSERT_EQ(needed, static_cast<int>(c.text.size() + 1));
    // Sizes here count wide characters, not bytes: "Caf\x82 \xab" gives 6 characters and a
    // terminator, so needed is 7 and the buffer holds 8 with the guard.
    std::wstring out(static_cast<size_t>(needed) + 1, L'#');
    SetLastError(0xDEADBEEF);
    ASSERT_EQ(MultiByteToWideChar(CP_OEMCP, c.flags, c.bytes, -1, &out[0], needed), needed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(out.substr(0, c.text.size()), c.text);
    EXPECT_EQ(out[c.text.size()], L'\0');
    EXPECT_EQ(out[static_cast<size_t>(needed)], L'#');  // guard
  }
}

TEST(WideCharToMultiByte, RefusesTooSmallBuffersAndUnknownCodePages) {
  char out[4] = {'#', '#', '#', '#'};
  SetLastError(0);
  // With -1 the terminator belongs to the output, so "abcd" needs 5 bytes and a buffer of 4 is one
  // short. The explicit length of 4 below fits exactly.
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"abcd", -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"abcd", 4, out, 4, nullptr, nullptr), 4);  // no terminator asked
  EXPECT_EQ(std::string(out, 4), "abcd");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(1250, 0, L"a", -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The explicit length of 1 writes no terminator; the zeros already in the array end the string
  // for the comparison.
  char utf8[8] = {};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e9", 1, utf8, 8, nullptr, nullptr), 2);
  EXPECT_EQ(std::string(utf8), "\xc3\xa9");
}

TEST(CrtFiles, WindowsPathsReachTheCurrentFolderAndTheLetterFolders) {
  auto m = bareMachine();
  ScopedCurrentFolder cwd;
  EXPECT_EQ(_mkdir("logs"), 0);
  EXPECT_EQ(_mkdir("logs"), -1);  // exists
  EXPECT_EQ(errno, EEXIST);
  SetLastError(0);
  // The parent does not exist, and the call must report this in errno and in the last error alike.
  EXPECT_EQ(_mkdir("missing\\child"), -1);  // one level only
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(_mkdir(".\\logs\\run"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(cwd.path() / "logs" / "run"));

  FILE* f = nullptr;
  ASSERT_EQ(fopen_s(&f, ".\\logs\\run\\a.txt", "w"), 0);
  std::fputs("hello", f);
  std::fclose(f);
  // Reading back by the host path proves where the file landed. It has to follow fclose, which
  // flushes the buffered text.
  std::ifstream in(cwd.path() / "logs" / "run" / "a.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "hello");

  std::filesystem::create_directories(m->letterFolder('D'));
  FILE* w = _wfopen(L"D:\\pkg.bin", L"wb");
  ASSERT_NE(w, nullptr);
  std::fclose(w);
  EXPECT_TRUE(std::filesystem::exists(m->letterFolder('D') / "pkg.bin"));

  // A non-null start value shows that a failed fopen_s sets the pointer to null itself.
  f = reinterpret_cast<FILE*>(1);
  EXPECT_EQ(fopen_s(&f, "missing.txt", "r"), ENOENT);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(fopen_s(&f, "\\\\.\\PhysicalDrive0", "r"), ENOENT);  // devices are no files
}

TEST(CrtFiles, AFolderIsNoFileToOpenInAnyMode) {
  auto m = bareMachine();
  ScopedCurrentFolder cwd;
  std::filesystem::create_directories(cwd.path() / "logs");
  std::filesystem::create_directories(m->letterFolder('D') / "pkg");
  for (const char* name : {"logs", ".\\logs", "D:\\pkg"})
    for (const char* mode : {"rb", "r", "w", "wb", "a+", "r+b"}) {
      SCOPED_TRACE(std::string(name) + " " + mode);
      FILE* f = reinterpret_cast<FILE*>(1);
      SetLastError(0);
      // Both error codes are cleared in every round, or the EACCES left by the round before would
      // satisfy the check.
      errno = 0;
      EXPECT_EQ(fopen_s(&f, name, mode), EACCES);
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(errno, EACCES);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
  errno = 0;
  EXPECT_EQ(_wfopen(L"logs", L"rb"), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(std::filesystem::is_directory(cwd.path() / "logs")) << "no write mode replaced it";
  EXPECT_TRUE(std::filesystem::is_directory(m->letterFolder('D') / "pkg"));
}

TEST(CrtFiles, AShortReadATestAsksForCutsOneReadOnlyOpenOfItsFile) {
  auto m = bareMachine();
  ScopedCurrentFolder cwd;
  std::string bytes(100, '\0');
  // Each of the 100 bytes differs from the others, so a result cut or shifted anywhere is noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  writeFile(cwd.path() / "data.bin", bytes);
  writeFile(m->letterFolder('D') / "pkg.bin", bytes);
  // The file's length as a whole-file reader takes it, then what one read of that length gives.
  struct Read {
    // Stays -1 when the open fails, which sets that apart from an empty file.
    long length = -1;
    std::string got;
  };
  // Asks for 200 bytes of a 100-byte file, so surplus data would show as well as missing data. The
  // buffer shrinks to the count fread returns.
  const auto readWhole = [](const char* name, const char* mode) {
    Read r;
    FILE* f = nullptr;
    if (fopen_s(&f, name, mode) != 0) return r;
    if (std::fseek(f, 0, SEEK_END) == 0) r.length = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::string buffer(200, 'x');
    buffer.resize(std::fread(&buffer[0], 1, buffer.size(), f));
    r.got = buffer;
    std::fclose(f);
    return r;
  };
  {
    // Matched by the file the name reaches, not by its spelling.
    platform::ShortReadOnce cut(".\\sub\\..\\data.bin", 40);
    // The pending request was spelled ".\sub\..\data.bin", and no folder sub exists, yet both
    // names reach one file. A second request for it must be refused.
    EXPECT_THROW(platform::ShortReadOnce("data.bin", 1), std::invalid_argument);
    EXPECT_EQ(readWhole("data.bin", "r+b").got, bytes) << "an open that may write is left whole";
    EXPECT_FALSE(cut.fired());
    const Read r = readWhole("data.bin", "rb");
    // The length still measures 100 while the read gives 40: only the read is cut, so a caller
    // that trusts the length has to notice the difference.
    EXPECT_EQ(r.length, 100);
    EXPECT_EQ(r.got, bytes.substr(0, 40));
    EXPECT_TRUE(cut.fired());
    EXPECT_EQ(readWhole("data.bin", "rb").got, bytes) << "once";
  }
  {
    // A limit of zero is valid and makes the read return nothing.
    platform::ShortReadOnce cut("D:\\pkg.bin", 0);
    const Read r = readWhole("D:\\pkg.bin", "rb");
    EXPECT_EQ(r.length, 100);
    EXPECT_EQ(r.got, "");
  }
  { platform::ShortReadOnce unused("data.bin", 10); }
  EXPECT_EQ(readWhole("data.bin", "rb").got, bytes) << "gone with its owner";
  EXPECT_THROW(platform::ShortReadOnce("\\\\.\\PhysicalDrive0", 1), std::invalid_argument);
}
