// What the setup programs ask of the shell and the file system besides processes: shell links
// saved in the real link format, the known folders, the program's own file, shell starts of
// addresses, detached starts with a working folder, the wide file calls, fixed free space and a
// registry key that refuses writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SetupPayload.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Desktop.h"
#include "sim/HeldFiles.h"
#include "sim/StandIns.h"

namespace fs = std::filesystem;

namespace {

// Put into the last error before a call, so that a check afterwards sees a value the call itself
// set.
constexpr DWORD kSentinel = 0xDEADBEEF;
const wchar_t kTarget[] = L"C:\\Program Files\\Velmora\\VELMORA SSD Quillstone 2.0\\Qsten2.exe";
const wchar_t kFolder[] = L"C:\\Program Files\\Velmora\\VELMORA SSD Quillstone 2.0";

// Gives each test a fresh machine with default settings. Tests act through the Windows calls and
// use the helpers to prepare or inspect the same files directly on the host, so a wrong answer
// from a call cannot hide itself.
class SetupShell : public ::testing::Test {
 protected:
  testsupport::ScopedMachine m_{[](sim::MachineBuilder&) {}};

  // Maps a full Windows path to the host file behind it: the first character picks the drive's
  // folder, the three characters of "C:\" are dropped and the remaining backslashes turned.
  // "C:\App\x.exe" becomes "App/x.exe" under the folder of C. A path shorter than three characters
  // makes substr throw.
  fs::path host(const std::string& windowsPath) {
    std::string rest = windowsPath.substr(3);
    for (auto& c : rest)
      if (c == '\\') c = '/';
    return m_->letterFolder(windowsPath[0]) / rest;
  }
  void write(const std::string& windowsPath, const std::string& text) {
    fs::create_directories(host(windowsPath).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the next call looks at it. An existing file is overwritten.
    std::ofstream(host(windowsPath), std::ios::binary) << text;
  }
  // Changes the desktop settings kept in the machine's state folder. A setting stays until it is
  // changed again, so a test that needs normal behaviour afterwards has to clear its fault.
  void setDesktop(const std::function<void(sim::Desktop&)>& change) { sim::modifyDesktop(m_->stateDir(), change); }
};

// Keeps COM initialised for the enclosing block. Declare it before any interface pointer is used
// and release those pointers before the block ends, because the destructor uninitialises COM.
struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComScope() { CoUninitialize(); }
};

// Makes a link with the setup's values and saves it; the HRESULT of the first failing step.
HRESULT saveLink(const std::wstring& file, bool& persistObtained) {
  // Cleared before anything can fail, so a link that cannot even be created reports false whatever
  // the caller passed in.
  persistObtained = false;
  IShellLinkW* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link));
  if (FAILED(hr)) return hr;
  link->SetPath(kTarget);
  link->SetDescription(L"Shortcut Description");
  link->SetIconLocation(kTarget, 0);
  link->SetWorkingDirectory(kFolder);
  IPersistFile* persist = nullptr;
  // Success adds a second reference to the same object, so both `persist` and `link` have to be
  // released.
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist));
  if (SUCCEEDED(hr)) {
    // Set before the save, which lets a caller tell a refused save (true with an error) from a
    // missing interface (false with an error).
    persistObtained = true;
    hr = persist->Save(file.c_str(), TRUE);
    persist->Release();
  }
  link->Release();
  return hr;
}

}  // namespace

TEST_F(SetupShell, LinkSavedInTheLinkFormatReadsBackThroughLnkinfoAndLoad) {
  ComScope com;
  const std::wstring file = L"C:\\Users\\Public\\Desktop\\Velmora SSD Quillstone 2.0.lnk";
  fs::create_directories(host("C:\\Users\\Public\\Desktop"));
  bool persist = false;
  ASSERT_EQ(saveLink(file, persist), S_OK);
  const fs::path saved = host(platform::narrow(file));
  ASSERT_TRUE(fs::is_regular_file(saved));

  // The header as the link format fixes it: its size 4Ch and the class 00021401-...-46.
  const std::string bytes = testsupport::readFileText(saved);
  // 76 is 4Ch, the full header size. Stopping here on a shorter file keeps the slices below within
  // the header.
  ASSERT_GE(bytes.size(), 76u);
  // The length is passed explicitly because the literal contains zero bytes; without it the string
  // would end after the first byte.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x4C\x00\x00\x00", 4));
  // The first three fields of a class identifier are stored with the low byte first, so 00021401
  // appears as 01 14 02 00. The last eight bytes keep their written order.
  EXPECT_EQ(bytes.substr(4, 16), std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16));

  int status = 0;
  // An outside reader of the format checks the file, so a mistake shared by Save and Load would
  // still show. The quotes are needed because the file name contains spaces.
  const std::string info = testsupport::runCommand("lnkinfo '" + saved.string() + "'", &status);
  EXPECT_EQ(status, 0) << info;
  for (const char* expected : {"C:\\Program Files\\Velmora\\VELMORA SSD Quillstone 2.0\\Qsten2.exe",
                               "Shortcut Description", "Working directory", "Icon location"})
    EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;

  // A new object is loaded from the file, so the values read below cannot be left over from the
  // link that was saved.
  IShellLinkW* link = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&link)),
            S_OK);
  IPersistFile* loader = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&loader)), S_OK);
  ASSERT_EQ(loader->Load(file.c_str(), 0), S_OK);
  wchar_t text[MAX_PATH];
  // Starts at -1 so that the 0 expected later has to be written by GetIconLocation.
  int index = -1;
  EXPECT_EQ(link->GetPath(text, MAX_PATH, nullptr, 0), S_OK);
  EXPECT_EQ(std::wstring(text), kTarget);
  link->GetDescription(text, MAX_PATH);
  EXPECT_EQ(std::wstring(text), L"Shortcut Description");
  link->GetWorkingDirectory(text, MAX_PATH);
  EXPECT_EQ(std::wstring(text), kFolder);
  link->GetIconLocation(text, MAX_PATH, &index);
  EXPECT_EQ(std::wstring(text), kTarget);
  EXPECT_EQ(index, 0);
  loader->Release();
  link->Release();
}

TEST_F(SetupShell, LinkFaultsLeaveNoFile) {
  ComScope com;
  const struct {
    const char* fault;
    HRESULT result;
    bool persistObtained;
  } cases[] = {
      {"create", REGDB_E_CLASSNOTREG, false},
      {"persist", E_NOINTERFACE, false},
      {"save", E_ACCESSDENIED, true},
  };
  // The folder exists before the first fault, so a missing link file below is due to the fault and
  // not to a missing folder.
  fs::create_directories(host("C:\\Links"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    setDesktop([&](sim::Desktop& d) { d.shellLinkFault = c.fault; });
    // Starts true, opposite to the result of the first two cases, so that saveLink has to write
    // the false itself.
    bool persist = true;
    EXPECT_EQ(saveLink(L"C:\\Links\\x.lnk", persist), c.result);
    EXPECT_EQ(persist, c.persistObtained);
    EXPECT_FALSE(fs::exists(host("C:\\Links\\x.lnk")));
  }
  // The same save succeeds once the fault is gone, which ties the failures above to the fault
  // alone.
  setDesktop([](sim::Desktop& d) { d.shellLinkFault.clear(); });
  bool persist = false;
  EXPECT_EQ(saveLink(L"C:\\Links\\x.lnk", persist), S_OK);
  EXPECT_TRUE(fs::exists(host("C:\\Links\\x.lnk")));
}

TEST_F(SetupShell, KnownFoldersLieInTheMachineAndCanFail) {
  const struct {
    int csidl;
    const char* ending;
  } cases[] = {{CSIDL_DESKTOPDIRECTORY, "/Desktop"}, {CSIDL_COMMON_PROGRAMS, "/Microsoft/Windows/Start Menu/Programs"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    wchar_t path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    const std::string text = platform::narrow(path);
    // rfind with position 0 tests only the start of the text, so this asks whether the returned
    // path begins with the folder of drive C.
    EXPECT_EQ(text.rfind(m_->letterFolder('C').string(), 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - std::strlen(c.ending)), c.ending);
    EXPECT_TRUE(fs::is_directory(text));
  }
  setDesktop([](sim::Desktop& d) { d.knownFoldersFail = true; });
  wchar_t path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, path), E_FAIL);
}

TEST_F(SetupShell, ProgramFileAndTemporaryFolder) {
  wchar_t name[MAX_PATH];
  platform::setProgramPath("C:\\Program Files\\Velmora\\VELMORA SSD Quillstone 2.0\\Uninstall.exe");
  SetLastError(kSentinel);
  // 65 is the length of the path without its terminator: 52 characters up to and including the
  // last backslash, and 13 for "Uninstall.exe".
  EXPECT_EQ(GetModuleFileNameW(nullptr, name, MAX_PATH), 65u);
  EXPECT_EQ(std::wstring(name), L"C:\\Program Files\\Velmora\\VELMORA SSD Quillstone 2.0\\Uninstall.exe");
  // A buffer that is too small is filled and its own size returned: of 4 places, three hold "C:\"
  // and the last holds the terminator.
  EXPECT_EQ(GetModuleFileNameW(nullptr, name, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(name), L"C:\\");
  platform::setProgramPath("");
  ASSERT_GT(GetModuleFileNameW(nullptr, name, MAX_PATH), 0u);
  EXPECT_EQ(platform::narrow(name), fs::read_symlink("/proc/self/exe").string());

  wchar_t temp[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, temp);
  ASSERT_GT(n, 0u);
  const std::string t = platform::narrow(temp);
  EXPECT_EQ(t, (m_->letterFolder('C') / "Users" / "User" / "AppData" / "Local" / "Temp").string() + "/");
  EXPECT_TRUE(fs::is_directory(t));
  // On success the count leaves out the terminator, but for a short buffer the result is the size
  // needed, terminator included, hence n + 1.
  EXPECT_EQ(GetTempPathW(2, temp), n + 1);
}

TEST_F(SetupShell, ShellOpensAddressesThroughTheJournalOnly) {
  // Only this file is created, which is what separates the first address from the one naming
  // Missing.exe.
  write("C:\\App\\Uninstall.exe", "MZ");
  const struct {
    const wchar_t* file;
    bool opened;
  } cases[] = {
      {L"file:///C:\\App\\Uninstall.exe", true},
      {L"file:///", true},
      {L"https://www.example.com/US/en/s/privacy-policy", true},
      {L"file:///C:\\App\\Missing.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::narrow(c.file));
    const auto r =
        reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, nullptr, c.file, nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number dressed as a handle: above 32 means success, and 32 or less
    // is an error code.
    EXPECT_EQ(r > 32, c.opened) << r;
  }
  const auto runs = sim::StandInJournal::runs(m_->stateDir());
  // The refused address is journalled as well, so four calls give four entries. The count has to
  // hold before the loop, which uses the same index for `runs` and `cases`.
  ASSERT_EQ(runs.size(), 4u);  // the shell's calls only: nothing else started
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].tool, "shellexecute");
    EXPECT_EQ(runs[i].args.at(1), platform::narrow(cases[i].file));
  }
}

TEST_F(SetupShell, DetachedStartKeepsItsWorkingFolder) {
  write("C:\\App\\Qsten2.exe", "MZ");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets the buffer of a writable string and
  // not a literal.
  std::wstring line = L"\"C:\\App\\Qsten2.exe\"";
  ASSERT_TRUE(CreateProcessW(L"C:\\App\\Qsten2.exe", line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                             L"C:\\App", &si, &pi))
      << GetLastError();
  // The start returns before the program has made its journal entry. Waiting for the entry also
  // keeps front() below from being called on an empty list.
  ASSERT_TRUE(testsupport::eventually([&] { return !sim::StandInJournal::runs(m_->stateDir(), "qsten2").empty(); }));
  const auto run = sim::StandInJournal::runs(m_->stateDir(), "qsten2").front();
  // Both sides are resolved first, so that a symbolic link in one spelling of the folder does not
  // make equal folders look different.
  EXPECT_EQ(fs::weakly_canonical(run.cwd), fs::weakly_canonical(host("C:\\App")));
  EXPECT_EQ(run.program, "C:\\App\\Qsten2.exe");
  // The program is detached and would run on, so it is ended and waited for before its handles are
  // closed.
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  SetLastError(kSentinel);
  // The program exists and only the working folder does not, so ERROR_DIRECTORY must come from the
  // folder. No process is made, and therefore there are no new handles to close.
  EXPECT_FALSE(CreateProcessW(L"C:\\App\\Qsten2.exe", line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                              L"C:\\Nowhere", &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(SetupShell, FreeSpaceIsTheFixedValueOrFails) {
  // The middle value is one byte short of 151 MiB (158334975 against 158334976), so rounding to
  // whole mebibytes anywhere on the way would show.
  for (uint64_t bytes : {150ull << 20, (150ull << 20) + 1048575, 151ull << 20}) {
    SCOPED_TRACE(bytes);
    setDesktop([&](sim::Desktop& d) { d.freeBytes["C"] = bytes; });
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &available, &total, &free)) << GetLastError();
    EXPECT_EQ(available.QuadPart, bytes);
    EXPECT_EQ(free.QuadPart, bytes);
  }
  // The fixed size from the last round is still set, so the failure has to win over it.
  setDesktop([](sim::Desktop& d) { d.freeSpaceFails = "C"; });
  ULARGE_INTEGER available{};
  SetLastError(kSentinel);
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"C:\\", &available, nullptr, nullptr));
  EXPECT_NE(GetLastError(), kSentinel);
}

TEST_F(SetupShell, RegistryKeyThatRefusesWrites) {
  // The refusal is set on a parent key, while the key asked for below lies two levels deeper, so
  // it has to cover the whole subtree.
  setDesktop([](sim::Desktop& d) { d.registryDenied = {"HKLM\\SOFTWARE\\Velmora"}; });
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora\\X\\Privacy", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  // Elsewhere writes go on, and reads of the refused key too.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one), ERROR_SUCCESS);
  RegCloseKey(key);

  // The refusal is lifted just long enough to create the key and get a handle with full access.
  setDesktop([](sim::Desktop& d) { d.registryDenied.clear(); });
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Refused again while the handle is open, so the check has to happen at each write and not only
  // when a key is opened. The long root name and lower case show that the spelling does not
  // matter.
  setDesktop([](sim::Desktop& d) { d.registryDenied = {"HKEY_LOCAL_MACHINE\\software\\velmora"}; });
  EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  HKEY read = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora", 0, KEY_READ | KEY_WOW64_64KEY, &read),
            ERROR_SUCCESS);
  RegCloseKey(read);
}

TEST_F(SetupShell, WideFileCallsAgreeWithTheNarrowOnes) {
  for (const char* f : {"C:\\W\\a.dll", "C:\\W\\b.DLL", "C:\\W\\c.txt", "C:\\W\\sub\\d.txt"}) write(f, f);
  // Listing: the same names in both forms.
  const auto names = [](const char* pattern) {
    // Collects the matches through both forms of the calls and compares them as lists, so order
    // counts as well as content. The first find call already delivers an entry, which is why each
    // loop stores before it asks for the next.
    std::vector<std::string> narrow, wide;
    WIN32_FIND_DATAA a;
    HANDLE h = FindFirstFileA(pattern, &a);
    if (h != INVALID_HANDLE_VALUE) {
      do narrow.push_back(a.cFileName);
      while (FindNextFileA(h, &a));
      FindClose(h);
    }
    WIN32_FIND_DATAW w;
    h = FindFirstFileW(platform::widen(pattern).c_str(), &w);
    if (h != INVALID_HANDLE_VALUE) {
      do wide.push_back(platform::narrow(w.cFileName));
      while (FindNextFileW(h, &w));
      FindClose(h);
    }
    EXPECT_EQ(narrow, wide) << pattern;
    return wide.size();
  };
  // Matches a.dll and b.DLL, because patterns ignore case.
  EXPECT_EQ(names("C:\\W\\*.dll"), 2u);
  EXPECT_EQ(names("C:\\W/*"), 6u);  // ".", "..", three files, "sub"
  EXPECT_EQ(names("C:\\W\\none*"), 0u);

  // A read-only file is refused until its attribute is cleared.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\W\\c.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_NE(GetFileAttributesW(L"C:\\W\\c.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteFileW(L"C:\\W\\c.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(SetFileAttributesW(L"C:\\W\\c.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(L"C:\\W\\c.txt"));

  // A held file can be neither deleted nor moved; a folder that is not empty stays.
  sim::holdFile(m_->stateDir(), ::getpid(), host("C:\\W\\a.dll"));
  EXPECT_FALSE(DeleteFileW(L"C:\\W\\a.dll"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(L"C:\\W\\a.dll", L"C:\\W\\e.dll", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\W"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  // Must come before the moves below: while a.dll is held, they would end in
  // ERROR_SHARING_VIOLATION.
  sim::releaseFile(m_->stateDir(), ::getpid());

  // Without the replace flag an existing target stops the move and a.dll stays, ready for the next
  // call to move it over b.DLL.
  EXPECT_FALSE(MoveFileExW(L"C:\\W\\a.dll", L"C:\\W\\b.DLL", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(L"C:\\W\\a.dll", L"C:\\W\\b.DLL", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetFileAttributesW(L"C:\\W\\a.dll"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(CreateDirectoryW(L"C:\\W\\new", nullptr));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\W\\new"));
  EXPECT_NE(GetFileAttributesW(L"C:\\W\\sub") & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

// A test's sweep of the file calls: each kind counted in order on the paths asked for, the one
// asked for failed with its error and nothing changed, and every later one done.
TEST_F(SetupShell, FileCallFaultsFailTheCallAskedForAndChangeNothing) {
  using platform::FileCall;
  constexpr DWORD kDiskFull = 112;  // ERROR_DISK_FULL
  write("C:\\S\\a.txt", "a");
  for (const char* f : {"C:\\S\\b.txt", "C:\\S\\e.txt", "C:\\S\\f.txt", "C:\\S\\g.txt"}) write(f, f);
  write("C:\\Other\\c.txt", "c");
  const struct {
    FileCall call;
    std::function<BOOL()> run;      // the call, through the layer
    std::function<bool()> unchanged;
  } cases[] = {
      {FileCall::Move, [] { return MoveFileExW(L"C:\\S\\a.txt", L"C:\\S\\moved.txt", 0); },
       [&] { return fs::exists(host("C:\\S\\a.txt")) && !fs::exists(host("C:\\S\\moved.txt")); }},
      {FileCall::Delete, [] { return DeleteFileW(L"C:\\S\\b.txt"); }, [&] { return fs::exists(host("C:\\S\\b.txt")); }},
      {FileCall::CreateFolder, [] { return CreateDirectoryW(L"C:\\S\\new", nullptr); },
       [&] { return !fs::exists(host("C:\\S\\new")); }},
      {FileCall::SetAttributes, [] { return SetFileAttributesW(L"C:\\S\\e.txt", FILE_ATTRIBUTE_READONLY); },
       [] { return (GetFileAttributesW(L"C:\\S\\e.txt") & FILE_ATTRIBUTE_READONLY) == 0; }},
      {FileCall::Create,
       [] {
         // CREATE_NEW fails if the file exists, so the second run succeeds only if the refused
         // first run left nothing behind.
         HANDLE h = CreateFileW(L"C:\\S\\made.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return FALSE;
         CloseHandle(h);
         return TRUE;
       },
       [&] { return !fs::exists(host("C:\\S\\made.txt")); }},
      {FileCall::OpenForReading,
       [] {
         HANDLE h = CreateFileW(L"C:\\S\\f.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return FALSE;
         CloseHandle(h);
         return TRUE;
       },
       [] { return true; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(platform::fileCallName(k.call));
    // The first matching call under C:\S is refused with the disk-full error. A new object for
    // each case starts the count again.
    platform::FileCallFaults faults(host("C:\\S").string(), 1, kDiskFull);
    // A call elsewhere is neither counted nor failed.
    EXPECT_TRUE(SetFileAttributesW(L"C:\\Other\\c.txt", FILE_ATTRIBUTE_NORMAL));
    SetLastError(kSentinel);
    EXPECT_FALSE(k.run());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kDiskFull));
    EXPECT_TRUE(k.unchanged());
    EXPECT_TRUE(k.run()) << "a refusal once is not repeated";
    // Both the refused run and the completed one are listed. The call on C:\Other is not, and
    // neither is the attribute query made by `unchanged`.
    ASSERT_EQ(faults.calls().size(), 2u);
    EXPECT_EQ(faults.calls()[0].call, k.call);
    EXPECT_EQ(faults.failed(), 1u);
  }
  // A write, a folder removal, only the kinds and the name asked for, and refusals in a row.
  {
    // Refuses two counted calls in a row from the second on: writing "12" is done, writing "34"
    // and the first folder removal are refused, and the second removal is done. That makes the
    // four calls expected at the end.
    platform::FileCallFaults faults(host("C:\\S").string(), 2, kDiskFull, 2);
    faults.countOnly({FileCall::Write, FileCall::RemoveFolder});
    HANDLE h = CreateFileW(L"C:\\S\\w.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "12", 2, &written, nullptr));
    SetLastError(kSentinel);
    EXPECT_FALSE(WriteFile(h, "34", 2, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kDiskFull));
    // `written` held 2 from the first write, so a refused write has to set it back to 0.
    EXPECT_EQ(written, 0u);
    CloseHandle(h);
    EXPECT_EQ(testsupport::readFileText(host("C:\\S\\w.txt")), "12");
    // The folder is there because the CreateFolder case above completed on its second run.
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\S\\new"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(kDiskFull));
    EXPECT_TRUE(fs::exists(host("C:\\S\\new")));
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\S\\new"));
    EXPECT_EQ(faults.calls().size(), 4u);
  }
  {
    platform::FileCallFaults faults("", 1, ERROR_SHARING_VIOLATION);
    faults.named("moved.txt");
    // The earlier Move case left this file. Removing it through the host keeps it out of the
    // count; DeleteFileW would have been the first call on the name and taken the refusal meant
    // for the move.
    fs::remove(host("C:\\S\\moved.txt"));
    EXPECT_TRUE(DeleteFileW(L"C:\\S\\w.txt"));
    EXPECT_FALSE(MoveFileExW(L"C:\\S\\g.txt", L"C:\\S\\moved.txt", 0)) << "its target has the name";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(faults.calls().size(), 1u);
    EXPECT_THROW(platform::FileCallFaults("", 1), std::logic_error);
  }
}
