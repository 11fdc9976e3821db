#include "platform/PathMapper.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace platform {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool allDigits(const std::string& s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isLetterColon(const std::string& s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool hasDotComponent(const std::string& rest) {
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = std::min(rest.find('/', start), rest.size());
    const std::string part = rest.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// Windows folds "." and ".." out of a path before it opens anything, and ".." at a drive's root
// stays at the root; kept in, they would climb out of the drive's folder into the host's files.
std::string foldDots(const std::string& rest) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = std::min(rest.find('/', start), rest.size());
    const std::string part = rest.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string folded;
  for (const auto& part : parts) folded += (folded.empty() ? "" : "/") + part;
  return folded;
}

WindowsPath letterPath(const std::string& s) {
  WindowsPath p;
  p.kind = WindowsPath::Kind::DriveLetterPath;
  p.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  std::string rest = slashes(s.substr(2));
  // "X:name" (no separator after the colon) goes on from the drive's current folder.
  if (!rest.empty() && rest.front() != '/') {
    const std::string current = currentFolderOnDrive(p.letter);
    if (!current.empty()) rest = current + "/" + rest;
  }
  while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
  p.rest = hasDotComponent(rest) ? foldDots(rest) : rest;
  return p;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "\\server\share", with either separator: Windows takes any two leading separators for a network
// name unless they begin one of the device forms ("\\.\", "\\?\").
bool isNetworkName(const std::string& path) {
  return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

WindowsPath networkName(const std::string& path) {
  WindowsPath p;
  p.kind = WindowsPath::Kind::NetworkName;
  p.rest = path;
  return p;
}

}  // namespace

WindowsPath parseWindowsPath(const std::string& path) {
  WindowsPath p;
  const std::string low = lower(path);
  // "\??\" is the object-manager form, which Win32 paths pass through as it is.
  if (low.rfind("\\\\.\\", 0) == 0 || low.rfind("\\\\?\\", 0) == 0 || low.rfind("\\??\\", 0) == 0) {
    const std::string name = path.substr(4);
    const std::string lname = low.substr(4);
    // "\\?\UNC\server\share" is the long form of "\\server\share".
    if (lname.rfind("unc", 0) == 0 && (lname.size() == 3 || isSeparator(lname[3]))) return networkName(path);
    if (lname.rfind("physicaldrive", 0) == 0 && allDigits(lname.substr(13))) {
      p.kind = WindowsPath::Kind::PhysicalDrive;
      p.number = static_cast<uint32_t>(std::stoul(lname.substr(13)));
      return p;
    }
    if (lname.size() == 2 && isLetterColon(lname)) {
      p.kind = WindowsPath::Kind::VolumeDevice;
      p.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      return p;
    }
    if (lname.rfind("volume{", 0) == 0) {
      std::string guid = lname.substr(6);
      if (!guid.empty() && guid.back() == '\\') guid.pop_back();
      if (guid.size() == 38 && guid.back() == '}') {
        p.kind = WindowsPath::Kind::VolumeGuid;
        p.guid = guid;
        return p;
      }
    }
    if (lname.rfind("scsi", 0) == 0 && lname.size() > 5 && lname.back() == ':' &&
        allDigits(lname.substr(4, lname.size() - 5))) {
      p.kind = WindowsPath::Kind::ScsiPort;
      p.number = static_cast<uint32_t>(std::stoul(lname.substr(4, lname.size() - 5)));
      return p;
    }
    static const std::string kShadow = "globalroot\\device\\harddiskvolumeshadowcopy";
    if (lname.rfind(kShadow, 0) == 0) {
      const size_t digits = lname.find_first_not_of("0123456789", kShadow.size());
      const std::string number = lname.substr(kShadow.size(), digits - kShadow.size());
      if (allDigits(number) && (digits == std::string::npos || name[digits] == '\\' || name[digits] == '/') &&
          (digits == std::string::npos || !hasDotComponent(slashes(name.substr(digits))))) {
        p.kind = WindowsPath::Kind::ShadowCopy;
        p.number = static_cast<uint32_t>(std::stoul(number));
        std::string rest = digits == std::string::npos ? std::string() : slashes(name.substr(digits));
        while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
        // A separator after the number names the root folder rather than the device.
        p.rest = rest.empty() && digits != std::string::npos ? "." : rest;
        return p;
      }
    }
    // "\\?\C:\long\path" is an ordinary drive-letter path without length limits.
    // That form skips the folding of "." and "..": the file system refuses them as names.
    if (low[2] == '?' && isLetterColon(name) && (name.size() == 2 || name[2] == '\\' || name[2] == '/') &&
        !hasDotComponent(slashes(name.substr(2))))
      return letterPath(name);
    p.kind = WindowsPath::Kind::OtherDevice;
    p.rest = name;
    return p;
  }
  // The machine has no network: a network name never reaches the host's files.
  if (isNetworkName(path)) return networkName(path);
  if (isLetterColon(path)) return letterPath(path);
  // A leading separator alone is the current drive's root. A host path the host handed the process
  // (its program's, temporary or current folder) starts with '/' too, and stays the host's; any
  // other, "/Temp" or "/etc", is named by a Windows program meaning the current drive's root.
  if (!path.empty() && path[0] == '/') {
    const std::string rest = slashes(path.substr(1));
    const std::string folded = foldDots(rest);
    const std::string top = folded.substr(0, folded.find('/'));
    if (isHostsOwnTopFolder(top)) {
      p.kind = WindowsPath::Kind::HostPath;
      // Folded here as the decision was made: the host would climb through a link on "..".
      p.rest = hasDotComponent(rest) ? "/" + folded : slashes(path);
      return p;
    }
  }
  if (!path.empty() && isSeparator(path[0])) {
    const std::string drive{currentDriveLetter(), ':'};
    return letterPath(drive + path);
  }
  // A relative path goes on from the current folder; on a drive, its ".." stops at the drive's
  // root as Windows stops it. From a folder of the host it stays the host's.
  if (const std::string relative = slashes(path); hasDotComponent(relative)) {
    if (const char letter = driveOfCurrentFolder()) return letterPath(std::string{letter, ':'} + relative);
  }
  p.kind = WindowsPath::Kind::HostPath;
  p.rest = slashes(path);
  return p;
}

}  // namespace platform
