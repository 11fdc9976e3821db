// GetDriveTypeA over the machine's volumes and letter folders.
#include <cctype>
#include <filesystem>
#include <string>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/SdkDevice.h"
#include "sim/Volume.h"

// Classifies a root given as "X:" or "X:\" in either case; other forms, null and a missing machine
// give DRIVE_NO_ROOT_DIR. A volume with extents decides first, through the drive of its first
// extent, and an absent drive ends the search. Otherwise an existing letter folder counts as a
// fixed drive.
UINT GetDriveTypeA(LPCSTR root) {
  if (!root) return DRIVE_NO_ROOT_DIR;  // the current folder's drive is not modelled
  const std::string path = root;
  if (path.size() < 2 || path.size() > 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      (path.size() == 3 && path[2] != '\\'))
    return DRIVE_NO_ROOT_DIR;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  auto m = platform::machine();
  if (!m) return DRIVE_NO_ROOT_DIR;
  if (const auto v = sim::findVolumeByLetter(*m, letter); v && !v->extents.empty()) {
    const sim::Drive* d = m->drive(v->extents.front().drive);
    // Tested before the removable flag, so a CD-ROM is reported as such whatever that flag says.
    if (d && d->present() && sim::sdk::isCdromLun(*d)) return DRIVE_CDROM;
    if (d && d->present()) return d->spec().removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    return DRIVE_NO_ROOT_DIR;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(m->letterFolder(letter), ec)) return DRIVE_FIXED;
  return DRIVE_NO_ROOT_DIR;
}
