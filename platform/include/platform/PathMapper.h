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
    DriveLetterPath,  // X:\folder\file, X:folder\file (from that drive's current folder), and
                      // \folder\file or /folder/file on the current drive
    ShadowCopy,       // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN, and files below it
    OtherDevice,      // any other \\.\ or \\?\ name
    NetworkName,      // \\server\share (either separator) and \\?\UNC\server\share: the machine has no network
    HostPath,         // a relative path, or a host path the host handed the process: used as it is
  };
  Kind kind = Kind::HostPath;
  uint32_t number = 0;  // drive, port or shadow copy number
  char letter = 0;      // upper-case drive letter
  std::string guid;     // "{...}" of a volume GUID path, lower-case
  std::string rest;     // the part after "X:\" (or a shadow copy's name) with '/' separators, or the host path
};

// A root-relative path ("\\folder\\file", no drive) names a folder of the current drive, as on
// Windows: a drive-letter path of the letter currentDriveLetter gives. So does "/folder/file",
// unless it lies in a top folder of the host that holds the process's own host paths
// (isHostsOwnTopFolder): those the host (Qt, the layer's own answers, a test) hands the program.
WindowsPath parseWindowsPath(const std::string& path);

// The drive of the current folder when that lies in a letter folder of the machine, else the
// machine's system drive ("SystemDrive", C when unset).
char currentDriveLetter();

// The drive whose letter folder holds the current folder; 0 when the process is outside them.
char driveOfCurrentFolder();

// The current folder on a drive ("Users/User", '/' separators), from which "X:name" goes on; empty
// (the drive's root) unless the current folder lies in the drive's letter folder.
std::string currentFolderOnDrive(char letter);

// Whether `top`, a folder of the host's root ("tmp"), holds one of the host paths the process was
// handed: its program, its current and temporary folders, its home and the machine's state folder.
bool isHostsOwnTopFolder(const std::string& top);

}  // namespace platform
