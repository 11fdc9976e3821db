// The clone's look at a Windows installation through a drive letter: whether the volume holds a
// complete one, and the edits of the copy's SYSTEM hive that let it start from the target disk
// (the NVMe driver at boot start, the source's mounted-device names gone).
#pragma once

#include <string>

#include "api/StorageTypes.h"

namespace DiskCloneUtil {

// The top-level folders, the system folder, the kernel files, a boot loader and the registry hives,
// in that order; the first that is missing is logged and ends the check. A file-system error other
// than "not found" (access denied, a device not ready) is logged and makes it false as well.
bool isValidWindowsPartition(char letter);

// Loads the copy's SYSTEM hive at HKU\mytest, sets the NVMe driver's Start to boot start and drops
// its start overrides, and returns the command that empties the copy's MountedDevices and unloads
// the hive, to be run with RunOfflineHiveCommand. Empty when the hive cannot be loaded, or when the
// driver's Start is missing though the driver is required; the hive is unloaded again then.
std::string deleteMountedDevices(char letter, bool nvmeDriverRequired);

// Runs the command deleteMountedDevices returned. When it fails the hive may still be loaded (its
// unload only runs after a successful delete), which would make the next clone's load fail: it is
// unloaded then. The command's own result is returned.
StorageApi::eRetCode RunOfflineHiveCommand(const std::string& command);

// Loads the copy's SYSTEM hive again from its file and looks at what the edits above promise: the
// NVMe driver at boot start without start overrides, no mounted device of the source left. True
// only when all hold and the hive is unloaded again; the tools' own answers do not settle it, as
// reg can fail after its work or a step can fail with nothing to do.
bool CopyHiveEdited(char letter);

}  // namespace DiskCloneUtil
