#include "platform/PathMapper.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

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
// the current folder inside it; never the host's root. A leading '/' stays the host's own path.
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
  EXPECT_EQ(parseWindowsPath("\\\\server\\share").kind, Kind::HostPath);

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
