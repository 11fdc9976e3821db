// Conformance of the registry stand-in with documented Windows behaviour, and the machine-wide
// persistence that lets a restarted program and its child processes see the same values.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"

using testsupport::ScopedMachine;

namespace {

// Drives the registry calls on an empty machine and checks status codes, sizes, types and buffers.
// Values are kept in registry.json in the machine's state folder, and this is what reopened
// machines, child processes and threads share; the damage tests write that file directly and
// compare it byte for byte afterwards. Most tests write through a handle, close it, and read
// through a newly opened one, so the result comes from the store and not from the handle. The
// helpers below open the 64-bit view unless told otherwise, and their callers close the handles
// they get.
const wchar_t* const kProductKey = L"SOFTWARE\\Velmora\\Velmora SSD Quillstone 2.0\\Privacy";

ScopedMachine emptyMachine() {
  return ScopedMachine([](sim::MachineBuilder&) {});
}

// Missing parent keys are created along the path, which is why tests can pass a deep path on an
// empty machine. A failure is recorded but does not stop the test, because ASSERT cannot be used
// in a function that returns a value. The caller owns the handle.
HKEY create(HKEY root, const wchar_t* path, REGSAM sam = KEY_ALL_ACCESS | KEY_WOW64_64KEY) {
  HKEY h = nullptr;
  EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &h, nullptr), ERROR_SUCCESS)
      << platform::narrow(path);
  return h;
}

// Hands back the status instead of checking it, since several tests expect the open to fail. The
// default access is read-only, so tests that write must pass their own sam.
LSTATUS open(HKEY root, const wchar_t* path, HKEY* h, REGSAM sam = KEY_READ | KEY_WOW64_64KEY) {
  return RegOpenKeyExW(root, path, 0, sam, h);
}

// Copies n raw bytes, so one table can hold data of every registry type. For text, n counts bytes
// and not characters.
std::vector<BYTE> bytesOf(const void* p, size_t n) {
  const auto* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

// Failures come back as marker text, "?" when the query fails and "?type" when the value is not
// REG_SZ, so a failed comparison shows what went wrong.
std::wstring readText(HKEY h, const wchar_t* name) {
  wchar_t buf[256] = {};
  DWORD size = sizeof buf, type = 0;
  if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return L"?";
  return type == REG_SZ ? std::wstring(buf) : L"?type";
}

// Read in binary, so a comparison before and after a call catches any change to the file, even in
// white space.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Registry, ValuesOfEveryTypeReadBackAsWritten) {
  auto m = emptyMachine();
  HKEY h = create(HKEY_LOCAL_MACHINE, kProductKey);
  // Holds an accented letter and a character beyond U+FFFF, which UTF-16 can only store as a
  // surrogate pair.
  const wchar_t text[] = L"Velmora \u00e9\U0001F600";
  const DWORD dword = 0xA1B2C3D4;
  const ULONGLONG qword = 0x0102030405060708ull;
  const BYTE binary[16] = {0xE8, 0x07, 3, 0, 2, 0, 5, 0, 14, 0, 7, 0, 31, 0, 0, 0};  // a SYSTEMTIME
  // The literal's own zero follows the written one, which gives the empty string that closes a
  // REG_MULTI_SZ list; sizeof counts both.
  const wchar_t multi[] = L"first\0second\0";
  const wchar_t expand[] = L"%SystemRoot%\\System32";
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {L"Text", REG_SZ, bytesOf(text, sizeof text)},
      {L"Number", REG_DWORD, bytesOf(&dword, 4)},
      {L"Big", REG_QWORD, bytesOf(&qword, 8)},
      {L"LastRunTime", REG_BINARY, bytesOf(binary, sizeof binary)},
      {L"List", REG_MULTI_SZ, bytesOf(multi, sizeof multi)},
      {L"Path", REG_EXPAND_SZ, bytesOf(expand, sizeof expand)},
      {L"", REG_SZ, bytesOf(L"default", sizeof L"default")},
      {L"Empty", REG_BINARY, {}},
  };
  for (const auto& c : cases)
    ASSERT_EQ(RegSetValueExW(h, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);

  // A restart of the machine: nothing of this process's view is kept.
  m.reopen();
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, kProductKey, &h), ERROR_SUCCESS);
  for (const auto& c : cases) {
    // A null data pointer turns the call into a query for type and size. The odd start values show
    // that both are really written.
    DWORD type = 0xDEAD, size = 0;
    ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << platform::narrow(c.name);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    // One byte more than the value needs, all 0xCC. The size passed leaves the last byte out, so
    // it must survive the read.
    std::vector<BYTE> buf(size + 1, 0xCC);
    ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, nullptr, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + size), c.data) << platform::narrow(c.name);
    EXPECT_EQ(buf[size], 0xCC) << "wrote past the data";
  }
  // A null name is the default value, as the empty one.
  EXPECT_EQ(readText(h, nullptr), L"default");
  RegCloseKey(h);
}

TEST(Registry, ShortBufferGetsMoreDataAndTheSizeNeededAndStaysUntouched) {
  auto m = emptyMachine();
  HKEY h = create(HKEY_LOCAL_MACHINE, kProductKey);
  const wchar_t text[] = L"true";
  ASSERT_EQ(RegSetValueExW(h, L"DataSharingEnabled", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  // "true" and its terminator are five wide characters, at least 10 bytes, so 8 cannot hold them.
  // The fill pattern shows whether anything was copied.
  BYTE small[8];
  std::memset(small, 0xCC, sizeof small);
  DWORD size = sizeof small, type = 0;
  EXPECT_EQ(RegQueryValueExW(h, L"DataSharingEnabled", nullptr, &type, small, &size), ERROR_MORE_DATA);
  // On ERROR_MORE_DATA the size is the full length needed, so a caller can allocate that much and
  // ask again.
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(small[0], 0xCC);
  // Data without a size is refused.
  EXPECT_EQ(RegQueryValueExW(h, L"DataSharingEnabled", nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(h);
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheCaseTheyWereCreatedWith) {
  auto m = emptyMachine();
  // Created first with VELMORA in capitals; the calls below spell the same path in other ways and
  // must land on this key.
  HKEY h = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora\\VELMORA SSD Quillstone 2.0");
  RegCloseKey(h);
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"software\\velmora\\Velmora SSD Quillstone 2.0\\Privacy", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, &disposition),
            ERROR_SUCCESS);
  // The disposition speaks of the last part of the path only: Privacy is new, while its parents
  // were found despite the different case.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(h, L"DataSharingEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  // The second write differs only in case, so it must replace the first value and not add another.
  ASSERT_EQ(RegSetValueExW(h, L"DATASHARINGENABLED", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  RegCloseKey(h);

  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VELMORA", &h), ERROR_SUCCESS);
  wchar_t name[64];
  DWORD chars = 64;
  ASSERT_EQ(RegEnumKeyExW(h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name), L"VELMORA SSD Quillstone 2.0");
  // The count leaves out the terminating zero: 7 + 1 + 3 + 1 + 10 + 1 + 3 characters.
  EXPECT_EQ(chars, 26u);
  // The call replaced the buffer size with the name's length, so the size has to be set again
  // before each use.
  chars = 64;
  EXPECT_EQ(RegEnumKeyExW(h, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(h);

  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, kProductKey, &h), ERROR_SUCCESS);
  chars = 64;
  DWORD type = 0;
  ASSERT_EQ(RegEnumValueW(h, 0, name, &chars, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name), L"DataSharingEnabled") << "one value, under its first name";
  chars = 64;
  EXPECT_EQ(RegEnumValueW(h, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(h);
}

TEST(Registry, SubKeysAreListedInTheOrderOfTheirUpperCaseNames) {
  auto m = emptyMachine();
  HKEY h = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  // Created out of order, so the listing cannot pass by giving back the order of creation. The
  // underscore tells the two foldings apart: it comes after 'Z' but before 'a', so comparing in
  // lower case would list _under first.
  for (const wchar_t* name : {L"zeta", L"Alpha", L"beta", L"_under", L"Velmora SSD Quillstone 2.0"})
    RegCloseKey(create(h, name));
  std::vector<std::wstring> seen;
  // Counts up until the call says there are no more items; any other error stops the test instead
  // of ending the loop quietly.
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD chars = 256;
    const LSTATUS rc = RegEnumKeyExW(h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    seen.push_back(name);
  }
  // '_' sorts after the letters once they are upper case.
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"Alpha", L"beta", L"Velmora SSD Quillstone 2.0", L"zeta", L"_under"}));
  // A name that does not fit with its terminating zero is refused.
  wchar_t tiny[5];
  DWORD chars = 5;
  // "Alpha" has five letters and needs six places with its zero.
  EXPECT_EQ(RegEnumKeyExW(h, 0, tiny, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(h);
}

TEST(Registry, ThirtyTwoBitViewOfTheSoftwareKeyIsASeparateKey) {
  auto m = emptyMachine();
  // Both views get a value of the same name under the same path. If they shared a key, the 32
  // written second would replace the 64.
  const DWORD v64 = 64, v32 = 32;
  HKEY h = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora", KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  RegSetValueExW(h, L"View", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v64), 4);
  RegCloseKey(h);
  h = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  RegSetValueExW(h, L"View", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v32), 4);
  RegCloseKey(h);
  // The mount manager's key lies outside the software key: one key for both views.
  h = create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mountmgr", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  const DWORD noAutoMount = 1;
  RegSetValueExW(h, L"NoAutoMount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&noAutoMount), 4);
  RegCloseKey(h);

  struct Case {
    const wchar_t* key;
    const wchar_t* value;
    REGSAM view;
    DWORD expected;
  } cases[] = {
      {L"SOFTWARE\\Velmora", L"View", KEY_WOW64_64KEY, 64},
      {L"SOFTWARE\\Velmora", L"View", 0, 64},  // a 64-bit program's own view
      {L"SOFTWARE\\Velmora", L"View", KEY_WOW64_32KEY, 32},
      {L"SOFTWARE\\WOW6432Node\\Velmora", L"View", KEY_WOW64_64KEY, 32},
      {L"SYSTEM\\CurrentControlSet\\Services\\mountmgr", L"NoAutoMount", KEY_WOW64_64KEY, 1},
      {L"SYSTEM\\CurrentControlSet\\Services\\mountmgr", L"NoAutoMount", KEY_WOW64_32KEY, 1},
  };
  // The third and fourth cases read one value in two ways: through the 32-bit view, and by the
  // WOW6432Node path that shows the 32-bit key in the 64-bit view.
  for (const auto& c : cases) {
    ASSERT_EQ(open(HKEY_LOCAL_MACHINE, c.key, &h, KEY_READ | c.view), ERROR_SUCCESS) << platform::narrow(c.key);
    // The size is input as well as output, so it starts at 4 again in every round.
    DWORD value = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(h, c.value, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, c.expected) << platform::narrow(c.key) << " view " << c.view;
    RegCloseKey(h);
  }
}

TEST(Registry, NarrowFormsConvertTextBetweenCodePageAndUtf16) {
  auto m = emptyMachine();
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Dfrg\\TaskSettings", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 'a'
  // of "ais" would become part of \xA7. The text is 9 bytes, 10 with its zero.
  const char text[] =
      "Fran\xC3\xA7"
      "ais";  // UTF-8, 8 characters + zero in 9 bytes
  ASSERT_EQ(RegSetValueExA(h, "Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
  const DWORD enabled = 1;
  ASSERT_EQ(RegSetValueExA(h, "fTaskEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), 4), ERROR_SUCCESS);

  char narrowBuf[32] = {};
  DWORD size = sizeof narrowBuf, type = 0;
  ASSERT_EQ(RegQueryValueExA(h, "language", nullptr, &type, reinterpret_cast<BYTE*>(narrowBuf), &size), ERROR_SUCCESS);
  // The size is in bytes of the narrow text, so the two-byte letter counts twice and the result is
  // 10 again.
  EXPECT_EQ(size, sizeof text);
  EXPECT_STREQ(narrowBuf, text);
  // Reading the same value by the wide call shows that it was converted when stored and not kept
  // as raw UTF-8 bytes.
  EXPECT_EQ(readText(h, L"Language"), L"Fran\u00e7ais");
  DWORD value = 0;
  size = 4;
  // Only text is converted; the four bytes of a REG_DWORD must pass through the narrow call
  // unchanged.
  ASSERT_EQ(RegQueryValueExA(h, "fTaskEnabled", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(RegDeleteValueA(h, "FTASKENABLED"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(h, "fTaskEnabled", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(h);
}

TEST(Registry, FailuresReportTheWindowsErrorCodes) {
  auto m = emptyMachine();
  HKEY h = create(HKEY_LOCAL_MACHINE, kProductKey);
  RegCloseKey(h);
  HKEY readOnly = nullptr;
  // This handle stays open for the rest of the test: first for the access checks, later to see
  // what becomes of a handle whose key is deleted.
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, kProductKey, &readOnly), ERROR_SUCCESS);
  const DWORD one = 1;
  DWORD size = 4;

  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora\\Missing", &h), ERROR_FILE_NOT_FOUND);
  // h still held the value of the handle closed above, so a null here shows that a failed open
  // clears it.
  EXPECT_EQ(h, nullptr);
  // An empty part of a path is an error of its own, whether it comes from a leading backslash or a
  // doubled one. It is not reported as a missing key.
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", &h), ERROR_BAD_PATHNAME);
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\\\Velmora", &h), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegQueryValueExW(readOnly, L"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExW(readOnly, L"DataSharingEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  // The value does not exist either, yet the answer is ERROR_ACCESS_DENIED: the handle's rights
  // are checked before the name is looked up.
  EXPECT_EQ(RegDeleteValueW(readOnly, L"Missing"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x7770), L"x", nullptr, nullptr, nullptr, &size),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x7770)), ERROR_INVALID_HANDLE);

  // A key deleted under an open handle: the handle fails, nothing is recreated behind it.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(readOnly, L"DataSharingEnabled", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora", &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora"), ERROR_FILE_NOT_FOUND);
  // A handle to a deleted key fails for queries but is still valid to close, and has to be closed.
  EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);
  // Closing a predefined root key is accepted and does nothing harmful to callers that close every
  // handle alike.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST(Registry, DeleteTreeWithoutSubKeyEmptiesTheKeyButKeepsIt) {
  auto m = emptyMachine();
  HKEY h = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora");
  // Three nested levels, so the deletion has to descend and not just remove direct children.
  RegCloseKey(create(h, L"A\\B\\C"));
  const DWORD one = 1;
  RegSetValueExW(h, L"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  // With a null sub-key the call works on h itself: sub-keys and values go, the key stays, and h
  // remains usable for the checks below.
  ASSERT_EQ(RegDeleteTreeW(h, nullptr), ERROR_SUCCESS);
  wchar_t name[64];
  DWORD chars = 64, size = 4;
  EXPECT_EQ(RegEnumKeyExW(h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegQueryValueExW(h, L"V", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  HKEY again = nullptr;
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora", &again), ERROR_SUCCESS);
  RegCloseKey(again);
  RegCloseKey(h);
}

TEST(Registry, ADamagedRegistryFileIsReportedAndNeverOverwritten) {
  auto m = emptyMachine();
  const auto file = m->stateDir() / "registry.json";
  {
    // The inner block closes the stream, so the broken text is on disk before it is read back. The
    // JSON ends in the middle of an entry and cannot be parsed at all.
    std::ofstream out(file);
    out << "{\"HKEY_LOCAL_MACHINE\": {\"keys\": [ {\"name\": ";
  }
  const std::string before = fileText(file);
  HKEY h = nullptr;
  // Creating a key would mean writing the file, so it must fail just as opening does; the
  // comparison at the end shows that neither call touched it.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &h, nullptr),
            ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, kProductKey, &h), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(fileText(file), before);
}

// One bad value or key costs only itself: the rest reads as before, the damage is told on the
// standard error stream, and a change fails instead of dropping what could not be read.
TEST(Registry, BadValuesAreSkippedAndReportedAndTheRestStaysReadable) {
  auto m = emptyMachine();
  const auto file = m->stateDir() / "registry.json";
  // Three faults sit among good entries: an unknown type name, a number of 4294967296, one more
  // than a DWORD can hold, and a key whose name is a number. Good entries stand before and after
  // them, so a reader that stops at the first fault is caught.
  std::ofstream(file) << R"({"HKEY_LOCAL_MACHINE": {"keys": [{"name": "SOFTWARE", "keys": [{"name": "Velmora", "keys": [
      {"name": "Velmora SSD Quillstone 2.0", "keys": [{"name": "Privacy", "values": [
        {"name": "Before", "type": "REG_SZ", "text": "one"},
        {"name": "Broken", "type": "REG_NOTATYPE", "text": "x"},
        {"name": "TooBig", "type": "REG_DWORD", "number": 4294967296},
        {"name": "After", "type": "REG_SZ", "text": "two"}]},
        {"name": 12},
        {"name": "Sibling", "values": [{"name": "V", "type": "REG_SZ", "text": "three"}]}]}]}]}]}})";
  const std::string before = fileText(file);

  ::testing::internal::CaptureStderr();
  HKEY h = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, kProductKey, &h), ERROR_SUCCESS);
  EXPECT_EQ(readText(h, L"Before"), L"one");
  EXPECT_EQ(readText(h, L"After"), L"two");
  // With every output null the call only asks whether the value exists. A value that cannot be
  // read counts as absent and not as corrupt.
  EXPECT_EQ(RegQueryValueExW(h, L"Broken", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(h, L"TooBig", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  HKEY sibling = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora\\Velmora SSD Quillstone 2.0\\Sibling", &sibling),
            ERROR_SUCCESS);
  EXPECT_EQ(readText(sibling, L"V"), L"three");
  RegCloseKey(sibling);
  // The capture has to span the open and the reads above, as the messages are written while they
  // run.
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("value \"Broken\": unknown value type REG_NOTATYPE"), std::string::npos) << told;
  EXPECT_NE(told.find("value \"TooBig\": REG_DWORD out of range"), std::string::npos) << told;
  // The bad key has no usable name to print, so its message shows a question mark instead.
  EXPECT_NE(told.find("key ?"), std::string::npos) << told;

  const wchar_t text[] = L"new";
  HKEY w = nullptr;
  // Opening for writing still succeeds on the damaged file; the refusal comes with the change
  // itself, even though the value being set is one of the intact ones.
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, kProductKey, &w, KEY_ALL_ACCESS | KEY_WOW64_64KEY), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(w, L"Before", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(fileText(file), before);
  RegCloseKey(w);
  RegCloseKey(h);
}

TEST(Registry, ChildProcessesAndOtherThreadsShareOneRegistry) {
  auto m = emptyMachine();
  // The child and the threads open the key without creating it, so it has to exist before they
  // start.
  RegCloseKey(create(HKEY_LOCAL_MACHINE, kProductKey));

  // A child program writes; the parent sees it at once.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses no test assertions, since their results would stay in its own process; the exit
  // code carries the outcome. Leaving by _exit skips destructors, so the child's copy of the
  // machine is not torn down while the parent still uses it.
  if (child == 0) {
    HKEY h = nullptr;
    const wchar_t text[] = L"from the child";
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE, &h);
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExW(h, L"mpid", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    ::_exit(rc == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child guarantees that its write is finished before the parent opens the key.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  HKEY h = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, kProductKey, &h), ERROR_SUCCESS);
  EXPECT_EQ(readText(h, L"mpid"), L"from the child");
  RegCloseKey(h);

  // Writers on several threads, each reading and writing the whole file: no write is lost.
  constexpr int kThreads = 4, kValues = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the thread may still
    // be starting.
    threads.emplace_back([t] {
      HKEY k = nullptr;
      // A thread that cannot open the key just returns; its ten values are then missing from the
      // count at the end, which fails the test.
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
      for (DWORD i = 0; i < kValues; ++i) {
        // The names run from t0v0 to t3v9 and never repeat, so no write can replace another and
        // every lost one lowers the count.
        const std::wstring name = L"t" + std::to_wstring(t) + L"v" + std::to_wstring(i);
        RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4);
      }
      RegCloseKey(k);
    });
  }
  // Counting before all writers have finished would give a number that depends on timing.
  for (auto& t : threads) t.join();
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, kProductKey, &h), ERROR_SUCCESS);
  int count = 0;
  for (DWORD i = 0;; ++i) {
    wchar_t name[64];
    DWORD chars = 64;
    if (RegEnumValueW(h, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    ++count;
  }
  // 4 threads with 10 values each, and the child's mpid, make 41.
  EXPECT_EQ(count, 1 + kThreads * kValues);
  RegCloseKey(h);
}
