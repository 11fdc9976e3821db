#include "platform/PathMapper.h"

#include <gtest/gtest.h>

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
