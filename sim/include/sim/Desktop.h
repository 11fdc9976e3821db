// What the simulated computer shows its user beyond the drives, and how some of its programs
// behave, kept in "desktop.json" of the state folder: the applications pinned to the taskbar and
// the name of the shell's unpin verb (another display language names it otherwise), the Windows
// version that "systeminfo" lists, and settings of the tar stand-in (a pace per entry, an entry
// that fails after some bytes as on a full disk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct Desktop {
  std::vector<std::string> pinned;  // taskbar pins by their display names
  std::string unpinVerb = "Unpin from taskbar";
  std::string windowsVersion = "10.0";  // major.minor
  uint32_t windowsBuild = 19045;
  int systeminfoLines = -1;        // -1: the whole listing; n: only its first n lines
  int tarPaceMs = 0;               // host time tar spends on each entry
  int tarFailEntry = -1;           // index of the entry whose write fails, -1 none
  uint64_t tarFailAfterBytes = 0;  // bytes of that entry written before it fails
  // The shell link class: "" works; "create" cannot be created, "persist" answers no
  // IPersistFile, "save" fails every save.
  std::string shellLinkFault;
  bool knownFoldersFail = false;              // SHGetFolderPathW fails with E_FAIL
  std::map<std::string, uint64_t> freeBytes;  // drive letter ("C") → the free bytes its volume reports
  std::string freeSpaceFails;                 // letters whose free-space query fails
  // Registry keys ("HKLM\SOFTWARE\Velmora") below which key creation and value writes are
  // refused with ERROR_ACCESS_DENIED, as for a key whose access list refuses writes.
  std::vector<std::string> registryDenied;
  // Keys at and below which opening a key to read it is refused with ERROR_ACCESS_DENIED, as for
  // a key whose access list grants the caller nothing.
  std::vector<std::string> registryReadDenied;
};

Desktop readDesktop(const std::filesystem::path& stateDir);
bool modifyDesktop(const std::filesystem::path& stateDir, const std::function<void(Desktop&)>& change);

}  // namespace sim
