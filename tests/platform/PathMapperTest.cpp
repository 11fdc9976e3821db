#include "platform/PathMapper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestMachine.h"
#include "platform/win32.h"

using platform::parseWindowsPath;
using Kind = platform::WindowsPath::Kind;

TEST(PathMapper, NamesTheObjectAWindowsPathOpens) {
  const struct {
    const char* path;
    Kind kind;
    uint32_t number;
    char letter;
    const char* rest;
  } cases[] = {
      {"\\\\.\\PhysicalDrive12", Kind::PhysicalDrive, 12, 0, ""},
      {"\\\\.\\PHYSICALDRIVE0", Kind::PhysicalDrive, 0, 0, ""},
      {"\\\\.\\PhysicalDrive", Kind::OtherDevice, 0, 0, "PhysicalDrive"},
      {"\\\\.\\PhysicalDrive1x", Kind::OtherDevice, 0, 0, "PhysicalDrive1x"},
      {"\\\\.\\c:", Kind::VolumeDevice, 0, 'C', ""},
      {"\\\\.\\Scsi3:", Kind::ScsiPort, 3, 0, ""},
      {"\\\\?\\C:\\Windows\\System32", Kind::DriveLetterPath, 0, 'C', "Windows/System32"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12", Kind::ShadowCopy, 12, 0, ""},
      {"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy3\\Windows\\win.ini", Kind::ShadowCopy, 3, 0,
       "Windows/win.ini"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\", Kind::ShadowCopy, 1, 0, "."},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", Kind::OtherDevice, 0, 0,
       "GLOBALROOT\\Device\\HarddiskVolumeShadowCopy"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2x", Kind::OtherDevice, 0, 0,
       "GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2x"},
      {"d:\\Backup\\file.bin", Kind::DriveLetterPath, 0, 'D', "Backup/file.bin"},
      {"E:", Kind::DriveLetterPath, 0, 'E', ""},
      {"script.dp", Kind::HostPath, 0, 0, "script.dp"},
      {"logs\\clone.log", Kind::HostPath, 0, 0, "logs/clone.log"},
      {"/tmp/x", Kind::HostPath, 0, 0, "/tmp/x"},
  };
  for (const auto& c : cases) {
    const auto p = parseWindowsPath(c.path);
    EXPECT_EQ(p.kind, c.kind) << c.path;
    EXPECT_EQ(p.number, c.number) << c.path;
    EXPECT_EQ(p.letter, c.letter) << c.path;
    EXPECT_EQ(p.rest, c.rest) << c.path;
  }
}

TEST(PathMapper, VolumeGuidPathsWithAndWithoutTrailingBackslash) {
  const char* guid = "{6b29fc40-ca47-1067-b31d-00dd010662da}";
  for (const std::string prefix : {"\\\\?\\Volume", "\\\\.\\Volume"}) {
    for (const std::string tail : {"", "\\"}) {
      const auto p = parseWindowsPath(prefix + "{6B29FC40-CA47-1067-B31D-00DD010662DA}" + tail);
      EXPECT_EQ(p.kind, Kind::VolumeGuid) << prefix << tail;
      EXPECT_EQ(p.guid, guid);
    }
  }
}

// A root-relative path (a leading backslash, no drive) is the root of the current drive, as on
// Windows: the system drive of the machine while the current folder is outside it, the drive of
// the current folder inside it; never the host's root. A leading '/' stays the host's own path
// in a folder the host handed the process (its temporary folder).
TEST(PathMapper, ARootRelativePathStaysOnTheMachinesCurrentDrive) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  namespace fs = std::filesystem;
  fs::create_directories(m->letterFolder('C') / "Users");
  fs::create_directories(m->letterFolder('D') / "Data");
  const auto p = parseWindowsPath("\\Users\\probe.txt");
  EXPECT_EQ(p.kind, Kind::DriveLetterPath);
  EXPECT_EQ(p.letter, 'C');
  EXPECT_EQ(p.rest, "Users/probe.txt");
  EXPECT_EQ(parseWindowsPath("\\").kind, Kind::DriveLetterPath);
  EXPECT_EQ(parseWindowsPath("\\").rest, "");
  EXPECT_EQ(parseWindowsPath("/tmp/x").kind, Kind::HostPath);
  EXPECT_EQ(parseWindowsPath("\\\\server\\share").kind, Kind::NetworkName);

  // The host's root has "tmp" (and so does every host the suite runs on); the machine's C: has not.
  ASSERT_TRUE(fs::is_directory("/tmp"));
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesA("\\tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) << GetLastError();
  HANDLE h = CreateFileA("\\Users\\probe.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(m->letterFolder('C') / "Users" / "probe.txt"));

  // With the current folder on D:, the root is D:'s.
  const fs::path was = fs::current_path();
  fs::current_path(m->letterFolder('D') / "Data");
  const auto onD = parseWindowsPath("\\Data\\x.bin");
  const DWORD attributes = GetFileAttributesA("\\Data");
  fs::current_path(was);
  EXPECT_EQ(onD.letter, 'D');
  EXPECT_EQ(onD.rest, "Data/x.bin");
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// ".." at a drive's root stays at the root, as Windows' own path normalisation does: no form of a
// drive path, with or without its letter, may name a file of the host outside the machine's drive
// folders. The probe file sits beside the machine's folders, where a path that climbs out lands.
TEST(PathMapper, DotDotNeverClimbsOutOfTheMachinesDrive) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  namespace fs = std::filesystem;
  fs::create_directories(m->letterFolder('C'));
  const fs::path outside = m->hostRoot().parent_path() / "outside.txt";
  std::ofstream(outside) << "host";
  std::string up;
  for (int i = 0; i < 64; ++i) up += "..\\";
  std::string host = outside.string();
  std::replace(host.begin(), host.end(), '/', '\\');  // "\tmp\...\outside.txt"
  const std::string hostNoRoot = host.substr(1);
  const auto slashed = [](std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  const std::string forms[] = {
      "\\" + up + hostNoRoot,
      "C:\\" + up + hostNoRoot,
      slashed("C:/" + up + hostNoRoot),
      "\\\\?\\C:\\" + up + hostNoRoot,
      "\\.\\..\\..\\" + up + hostNoRoot,
      "C:\\x\\..\\..\\" + up + hostNoRoot,
  };
  for (const auto& path : forms) {
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << path;
    const auto p = parseWindowsPath(path);
    if (p.kind == Kind::DriveLetterPath) {
      const fs::path mapped = (m->letterFolder(p.letter) / p.rest).lexically_normal();
      const auto inside = mapped.lexically_relative(m->letterFolder(p.letter));
      EXPECT_TRUE(!inside.empty() && *inside.begin() != "..") << path << " -> " << mapped;
    }
  }
  EXPECT_NE(parseWindowsPath("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\" + up + hostNoRoot).kind,
            Kind::ShadowCopy);
  // Windows keeps a climb that stays inside the drive as it is meant.
  fs::create_directories(m->letterFolder('C') / "Users");
  EXPECT_NE(GetFileAttributesA("C:\\Windows\\..\\Users"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA("\\..\\Users"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(fs::exists(outside));
}

// Forms Windows reads otherwise than a host would: two leading separators name a network share,
// "X:name" goes on from the drive's current folder, and "/folder" is the current drive's root.
// None of them is a host path, whatever folder the process is in.
TEST(PathMapper, NetworkDriveRelativeAndSlashRootedFormsAreReadAsWindowsReadsThem) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  namespace fs = std::filesystem;
  fs::create_directories(m->letterFolder('C') / "Users" / "User");
  fs::create_directories(m->letterFolder('D') / "Data");
  const fs::path was = fs::current_path();
  const auto parsedIn = [&](const fs::path& folder, const std::string& path) {
    fs::current_path(folder);
    const auto p = parseWindowsPath(path);
    fs::current_path(was);
    return p;
  };
  const fs::path host = m->hostRoot().parent_path();  // a folder of the host, outside every drive
  const struct {
    fs::path in;
    const char* path;
    Kind kind;
    char letter;
    const char* rest;
  } cases[] = {
      {host, "\\\\etc\\passwd", Kind::NetworkName, 0, "\\\\etc\\passwd"},
      {host, "//etc/passwd", Kind::NetworkName, 0, "//etc/passwd"},
      {host, "\\/etc/passwd", Kind::NetworkName, 0, "\\/etc/passwd"},
      {host, "/\\etc\\passwd", Kind::NetworkName, 0, "/\\etc\\passwd"},
      {host, "\\\\server", Kind::NetworkName, 0, "\\\\server"},
      {host, "\\\\?\\UNC\\server\\share\\x.txt", Kind::NetworkName, 0, "\\\\?\\UNC\\server\\share\\x.txt"},
      {host, "\\\\?\\unc/server/share", Kind::NetworkName, 0, "\\\\?\\unc/server/share"},
      {host, "\\\\.\\UNC\\server\\share", Kind::NetworkName, 0, "\\\\.\\UNC\\server\\share"},
      {host, "\\\\?\\UNCserver", Kind::OtherDevice, 0, "UNCserver"},
      // Drive-relative: from the drive's current folder, its root when the process is elsewhere.
      {host, "C:etc\\passwd", Kind::DriveLetterPath, 'C', "etc/passwd"},
      {host, "c:..\\..\\etc", Kind::DriveLetterPath, 'C', "etc"},
      {m->letterFolder('C') / "Users" / "User", "C:notes.txt", Kind::DriveLetterPath, 'C', "Users/User/notes.txt"},
      {m->letterFolder('C') / "Users" / "User", "C:..\\..\\..\\..\\x", Kind::DriveLetterPath, 'C', "x"},
      {m->letterFolder('C') / "Users" / "User", "D:x.bin", Kind::DriveLetterPath, 'D', "x.bin"},
      {m->letterFolder('D') / "Data", "d:x.bin", Kind::DriveLetterPath, 'D', "Data/x.bin"},
      {m->letterFolder('D') / "Data", "E:", Kind::DriveLetterPath, 'E', ""},
      // Rooted with '/': the current drive's root, unless it is a host path the process was handed.
      {host, "/Temp", Kind::DriveLetterPath, 'C', "Temp"},
      {host, "/etc/passwd", Kind::DriveLetterPath, 'C', "etc/passwd"},
      {host, "/", Kind::DriveLetterPath, 'C', ""},
      {host, "/tmp/../etc/passwd", Kind::DriveLetterPath, 'C', "etc/passwd"},
      {m->letterFolder('D') / "Data", "/Temp/x", Kind::DriveLetterPath, 'D', "Temp/x"},
      {host, "/tmp/x", Kind::HostPath, 0, "/tmp/x"},
      {host, "/tmp/./a/../x", Kind::HostPath, 0, "/tmp/x"},
      {host, "logs\\clone.log", Kind::HostPath, 0, "logs/clone.log"},
      // Relative: from the current folder, whose drive's root ".." never passes.
      {host, "..\\x", Kind::HostPath, 0, "../x"},
      {m->letterFolder('C') / "Users" / "User", "..\\notes.txt", Kind::DriveLetterPath, 'C', "Users/notes.txt"},
      {m->letterFolder('C') / "Users" / "User", "a\\..\\..\\..\\..\\..\\x", Kind::DriveLetterPath, 'C', "x"},
      {m->letterFolder('D') / "Data", "./x.bin", Kind::DriveLetterPath, 'D', "Data/x.bin"},
  };
  for (const auto& c : cases) {
    const auto p = parsedIn(c.in, c.path);
    EXPECT_EQ(p.kind, c.kind) << c.path << " in " << c.in;
    EXPECT_EQ(p.letter, c.letter) << c.path << " in " << c.in;
    EXPECT_EQ(p.rest, c.rest) << c.path << " in " << c.in;
  }
  // The folders the host hands the process stay its own: the temporary folder, the program's.
  EXPECT_EQ(parseWindowsPath(m.dir().string()).kind, Kind::HostPath);
  char program[4096] = {};
  ASSERT_GT(GetModuleFileNameA(nullptr, program, sizeof program), 0u);
  EXPECT_EQ(parseWindowsPath(program).kind, Kind::HostPath) << program;
}

namespace {

namespace fs = std::filesystem;

// Everything below `folder`: each entry's kind, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream entry;
    entry << std::oct << st.st_mode;
    if (S_ISREG(st.st_mode)) entry << ' ' << std::ifstream(it->path(), std::ios::binary).rdbuf();
    out[fs::relative(it->path(), folder).string()] = entry.str();
  }
  return out;
}

// The files each call works on, alike at the host and in the machine: a call that reaches a
// folder tells which one by what it finds.
void layOut(const fs::path& folder, const std::string& whose) {
  fs::remove_all(folder);
  fs::create_directories(folder / "probe.dir");
  fs::create_directories(folder / "empty.dir");
  std::ofstream(folder / "probe.txt") << whose;
  std::ofstream(folder / "probe.dir" / (whose + "-only.txt")) << whose;
  std::ofstream(folder / "probe.ini") << "[s]\nk=" << (whose == "host" ? 9 : 7) << "\n";
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string readAll(HANDLE h) {
  char buffer[64] = {};
  DWORD got = 0;
  return ReadFile(h, buffer, sizeof buffer - 1, &got, nullptr) ? std::string(buffer, got) : std::string("?");
}

// One file call on the name `at(leaf)`; true when it did what it asks. `machine` is the machine's
// folder the name stands for, to judge what a call that succeeded did there.
struct PathCall {
  const char* name;
  std::function<bool(const std::function<std::string(const char*)>& at, const fs::path& machine)> run;
};

const PathCall kPathCalls[] = {
    {"CreateFileA read",
     [](const auto& at, const auto&) {
       HANDLE h = CreateFileA(at("probe.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
       if (h == INVALID_HANDLE_VALUE) return false;
       const std::string text = readAll(h);
       CloseHandle(h);
       return text == "machine";
     }},
    {"CreateFileW write",
     [](const auto& at, const auto& machine) {
       HANDLE h = CreateFileW(wide(at("probe.txt")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
       if (h == INVALID_HANDLE_VALUE) return false;
       DWORD put = 0;
       WriteFile(h, "new", 3, &put, nullptr);
       CloseHandle(h);
       std::ostringstream text;
       text << std::ifstream(machine / "probe.txt").rdbuf();
       return text.str() == "new";
     }},
    {"CreateFileA new file",
     [](const auto& at, const auto& machine) {
       HANDLE h = CreateFileA(at("made.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
       if (h == INVALID_HANDLE_VALUE) return false;
       CloseHandle(h);
       return fs::exists(machine / "made.txt");
     }},
    {"DeleteFileA",
     [](const auto& at, const auto& machine) {
       return DeleteFileA(at("probe.txt").c_str()) && !fs::exists(machine / "probe.txt");
     }},
    {"DeleteFileW",
     [](const auto& at, const auto& machine) {
       return DeleteFileW(wide(at("probe.txt")).c_str()) && !fs::exists(machine / "probe.txt");
     }},
    {"GetFileAttributesA",
     [](const auto& at, const auto&) { return GetFileAttributesA(at("probe.dir").c_str()) != INVALID_FILE_ATTRIBUTES; }},
    {"GetFileAttributesW",
     [](const auto& at, const auto&) {
       return GetFileAttributesW(wide(at("probe.txt")).c_str()) != INVALID_FILE_ATTRIBUTES;
     }},
    {"GetFileAttributesExA",
     [](const auto& at, const auto&) {
       WIN32_FILE_ATTRIBUTE_DATA data{};
       return GetFileAttributesExA(at("probe.txt").c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow == 7;
     }},
    {"SetFileAttributesA",
     [](const auto& at, const auto& machine) {
       return SetFileAttributesA(at("probe.txt").c_str(), FILE_ATTRIBUTE_READONLY) &&
              (fs::status(machine / "probe.txt").permissions() & fs::perms::owner_write) == fs::perms::none;
     }},
    {"SetFileAttributesW",
     [](const auto& at, const auto& machine) {
       return SetFileAttributesW(wide(at("probe.txt")).c_str(), FILE_ATTRIBUTE_READONLY) &&
              (fs::status(machine / "probe.txt").permissions() & fs::perms::owner_write) == fs::perms::none;
     }},
    {"FindFirstFileA",
     [](const auto& at, const auto&) {
       WIN32_FIND_DATAA data{};
       HANDLE h = FindFirstFileA(at("probe.dir\\*-only.txt").c_str(), &data);
       if (h == INVALID_HANDLE_VALUE) return false;
       FindClose(h);
       return std::string(data.cFileName) == "machine-only.txt";
     }},
    {"FindFirstFileW",
     [](const auto& at, const auto&) {
       WIN32_FIND_DATAW data{};
       HANDLE h = FindFirstFileW(wide(at("probe.dir\\*-only.txt")).c_str(), &data);
       if (h == INVALID_HANDLE_VALUE) return false;
       FindClose(h);
       return std::wstring(data.cFileName) == L"machine-only.txt";
     }},
    {"CreateDirectoryA",
     [](const auto& at, const auto& machine) {
       return CreateDirectoryA(at("new.dir").c_str(), nullptr) && fs::is_directory(machine / "new.dir");
     }},
    {"CreateDirectoryW",
     [](const auto& at, const auto& machine) {
       return CreateDirectoryW(wide(at("new.dir")).c_str(), nullptr) && fs::is_directory(machine / "new.dir");
     }},
    {"RemoveDirectoryA",
     [](const auto& at, const auto& machine) {
       return RemoveDirectoryA(at("empty.dir").c_str()) && !fs::exists(machine / "empty.dir");
     }},
    {"RemoveDirectoryW",
     [](const auto& at, const auto& machine) {
       return RemoveDirectoryW(wide(at("empty.dir")).c_str()) && !fs::exists(machine / "empty.dir");
     }},
    {"MoveFileExW",
     [](const auto& at, const auto& machine) {
       return MoveFileExW(wide(at("probe.txt")).c_str(), wide(at("moved.txt")).c_str(), 0) &&
              fs::exists(machine / "moved.txt") && !fs::exists(machine / "probe.txt");
     }},
    {"_mkdir",
     [](const auto& at, const auto& machine) { return _mkdir(at("new.dir").c_str()) == 0 && fs::is_directory(machine / "new.dir"); }},
    {"fopen_s",
     [](const auto& at, const auto&) {
       FILE* f = nullptr;
       if (fopen_s(&f, at("probe.txt").c_str(), "rb") != 0 || !f) return false;
       char buffer[16] = {};
       const size_t got = std::fread(buffer, 1, sizeof buffer - 1, f);
       std::fclose(f);
       return std::string(buffer, got) == "machine";
     }},
    {"_wfopen",
     [](const auto& at, const auto& machine) {
       FILE* f = _wfopen(wide(at("probe.txt")).c_str(), L"wb");
       if (!f) return false;
       std::fputs("new", f);
       std::fclose(f);
       std::ostringstream text;
       text << std::ifstream(machine / "probe.txt").rdbuf();
       return text.str() == "new";
     }},
    {"GetPrivateProfileIntA",
     [](const auto& at, const auto&) { return GetPrivateProfileIntA("s", "k", 0, at("probe.ini").c_str()) == 7; }},
};

}  // namespace

// Every file call that takes a path, with each form above naming a folder of the host outside the
// machine's drives: a network name fails as an unreachable share does, the others work on the
// machine's drive; no host file outside it is read, written, listed or deleted.
TEST(PathMapper, NoFileCallReachesAHostFileThroughANetworkDriveRelativeOrSlashRootedName) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const fs::path was = fs::current_path();
  const fs::path host = m->hostRoot().parent_path() / "outside";  // beside the drives' folders
  const fs::path user = m->letterFolder('C') / "Users" / "User";  // four levels below `host`'s folder
  std::string hostText = host.string();  // "/tmp/.../outside"
  std::string hostBack = hostText;
  std::replace(hostBack.begin(), hostBack.end(), '/', '\\');
  // A top folder of the host's root that the host lacks: were "/" taken as the host's root, no
  // call could reach the machine's folder of that name.
  const std::string top = "Qsten2-" + std::to_string(::getpid());
  ASSERT_FALSE(fs::exists("/" + top));
  const auto backslashed = [](std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  };
  const struct Form {
    const char* what;
    std::function<std::string(const std::string& leaf)> name;
    fs::path current;  // the process's current folder during the call
    fs::path machine;  // the machine's folder the name stands for; empty: a network name
  } forms[] = {
      {"\\\\server\\share", [&](const std::string& leaf) { return "\\" + hostBack + "\\" + backslashed(leaf); }, was, {}},
      {"//server/share", [&](const std::string& leaf) { return "/" + hostText + "/" + leaf; }, was, {}},
      {"\\/server/share", [&](const std::string& leaf) { return "\\" + hostText + "/" + leaf; }, was, {}},
      {"\\\\?\\UNC\\server\\share",
       [&](const std::string& leaf) { return "\\\\?\\UNC" + hostBack + "\\" + backslashed(leaf); }, was, {}},
      {"X:name", [&](const std::string& leaf) { return "C:" + backslashed(leaf); }, host, m->letterFolder('C')},
      {"X:name with ..", [&](const std::string& leaf) { return "C:..\\..\\" + backslashed(leaf); }, host,
       m->letterFolder('C')},
      {"/folder", [&](const std::string& leaf) { return "/" + top + "/" + leaf; }, host, m->letterFolder('C') / top},
      {"/folder with ..", [&](const std::string& leaf) { return "/tmp/../" + top + "/" + leaf; }, host,
       m->letterFolder('C') / top},
      {"relative with ..", [&](const std::string& leaf) { return "..\\..\\..\\..\\outside\\" + backslashed(leaf); },
       user, m->letterFolder('C') / "outside"},
  };
  size_t runs = 0;
  for (const auto& form : forms) {
    for (const auto& call : kPathCalls) {
      layOut(host, "host");
      if (!form.machine.empty()) layOut(form.machine, "machine");
      fs::create_directories(user);
      const auto before = snapshot(host);
      fs::current_path(form.current);
      SetLastError(0xDEADBEEF);
      errno = 0;
      const bool did = call.run([&](const char* leaf) { return form.name(leaf); }, form.machine);
      const DWORD error = GetLastError();
      fs::current_path(was);
      ++runs;
      const std::string where = std::string(call.name) + " on " + form.name("probe.txt");
      EXPECT_EQ(snapshot(host), before) << where;
      if (form.machine.empty()) {
        EXPECT_FALSE(did) << where;
        // The CRT's profile reader answers its default and keeps no error of its own.
        if (std::string(call.name) != "GetPrivateProfileIntA") {
          EXPECT_EQ(error, DWORD{ERROR_BAD_NETPATH}) << where;
        }
      } else {
        EXPECT_TRUE(did) << where << ": " << error;
        fs::remove_all(form.machine);
      }
    }
  }
  EXPECT_EQ(runs, std::size(forms) * std::size(kPathCalls));
  EXPECT_FALSE(fs::exists("/" + top));
  // The plain host path of the same folder is the host's, as the host handed it.
  layOut(host, "host");
  EXPECT_NE(GetFileAttributesA((hostText + "/probe.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  fs::remove_all(host);
}

// A current folder given by a drive path (as QProcess hands a child its working folder) is folded
// as Windows folds it: ".." at the drive's root stays there, never in a folder of the host.
TEST(PathMapper, ChangingIntoADrivePathNeverLeavesTheDrivesFolder) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const fs::path was = fs::current_path();
  fs::create_directories(m->letterFolder('C') / "Users" / "User");
  const fs::path outside = m->hostRoot().parent_path() / "Users";  // where "C:\..\..\Users" lands unfolded
  fs::create_directories(outside / "User");
  ASSERT_NE(GetFileAttributesA("C:\\Users"), INVALID_FILE_ATTRIBUTES);  // the layer knows this machine
  const struct {
    const char* path;
    fs::path lands;  // empty: no such folder of the machine
  } cases[] = {
      {"C:\\Users\\.\\User", m->letterFolder('C') / "Users" / "User"},
      {"c:/Users/User/../User", m->letterFolder('C') / "Users" / "User"},
      {"C:\\..\\..\\Users", m->letterFolder('C') / "Users"},
      {"C:\\Users\\..\\..\\..\\..\\Users\\User", m->letterFolder('C') / "Users" / "User"},
      {"C:\\..", m->letterFolder('C')},
      {"C:\\..\\..\\Users\\..\\..\\..\\outside", {}},
  };
  for (const auto& c : cases) {
    errno = 0;
    const int rc = chdir(c.path);
    const int error = errno;
    const fs::path now = fs::current_path();
    fs::current_path(was);
    if (c.lands.empty()) {
      EXPECT_EQ(rc, -1) << c.path << " -> " << now;
      EXPECT_EQ(error, ENOENT) << c.path;
    } else {
      EXPECT_EQ(rc, 0) << c.path;
      EXPECT_EQ(now, c.lands) << c.path;
    }
  }
  fs::remove_all(outside);
}
