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
    DriveLetterPath,  // X:\folder\file (or X:), and \folder\file on the current drive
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

// A root-relative path ("\\folder\\file", no drive) names a folder of the current drive, as on
// Windows: a drive-letter path of the letter currentDriveLetter gives.
WindowsPath parseWindowsPath(const std::string& path);

// The drive of the current folder when that lies in a letter folder of the machine, else the
// machine's system drive ("SystemDrive", C when unset).
char currentDriveLetter();

}  // namespace platform
