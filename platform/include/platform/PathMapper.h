// How a Windows path names an object of the simulated machine.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct WindowsPath {
  enum class Kind {
    PhysicalDrive,    // \\.\PhysicalDriveN
    VolumeDevice,     // \\.\X:
    VolumeGuid,       // \\?\Volume{GUID} or \\.\Volume{GUID}, with or without a trailing backslash
    ScsiPort,         // \\.\ScsiN:
    DriveLetterPath,  // X:\folder\file (or X:)
    ShadowCopy,       // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN, and files below it
    OtherDevice,      // any other \\.\ or \\?\ name
    HostPath,         // everything else: a path of the host, used as it is
  };
  Kind kind = Kind::HostPath;
  uint32_t number = 0;  // drive, port or shadow copy number
  char letter = 0;      // upper-case drive letter
  std::string guid;     // "{...}" of a volume GUID path, lower-case
  std::string rest;     // the part after "X:\" (or a shadow copy's name) with '/' separators, or the host path
};

WindowsPath parseWindowsPath(const std::string& path);

}  // namespace platform
