// Shadow copies of volumes, as the Volume Shadow Copy Service keeps them: a snapshot holds the
// volume's bytes as they were when it was taken while the live volume goes on changing. Each one
// is a sparse copy of the volume's extents in the state folder ("shadows/<N>.img"), listed with
// its ids in "shadows.json", so that the program and its child processes (vssadmin) see the same
// snapshots. Windows opens one as "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N>"; N counts
// up over the machine's life and is never given twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/Volume.h"

namespace sim {

class Machine;

struct ShadowCopy {
  std::string id;           // "{...}" lower case
  std::string setId;        // the snapshot set it was taken in, "{...}" lower case
  uint32_t number = 0;      // N of its device name
  std::string volumeGuid;   // the original volume, "{...}" lower case
  std::string volumeName;   // "\\?\Volume{...}\"
  std::string mountPoint;   // the original volume's first mount point ("C:\"), or empty
  int64_t created = 0;      // seconds since 1970 (UTC)
  int32_t attributes = 0;   // the VSS context and attributes it was taken with
  uint64_t size = 0;        // bytes
  uint32_t setCount = 1;    // snapshots taken in its set
  std::string machineName;  // originating and service machine
};

// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N>"
std::string shadowDevicePath(uint32_t number);

// Takes a snapshot of the volume: what is waiting in its letter folders goes into its image
// first (as writers flush before a snapshot), then its bytes are copied. `shadow` brings id, set
// id, attributes and set count; number, volume, size and time are filled in.
bool createShadowCopy(Machine& m, const Volume& v, ShadowCopy& shadow, std::string* error = nullptr);

std::vector<ShadowCopy> listShadowCopies(const std::filesystem::path& stateDir);
// By id, with or without braces, case ignored.
std::optional<ShadowCopy> findShadowCopy(const std::filesystem::path& stateDir, const std::string& id);
std::optional<ShadowCopy> findShadowCopyByNumber(const std::filesystem::path& stateDir, uint32_t number);
// Deletes the snapshot and its bytes; false when there is none of that id.
bool deleteShadowCopy(const std::filesystem::path& stateDir, const std::string& id);

// The snapshot's bytes, for the file-system code.
std::vector<ImageExtent> shadowExtents(const std::filesystem::path& stateDir, const ShadowCopy& shadow);
// A host folder holding the snapshot's files and folders, read out of its bytes once (a snapshot
// does not change). Empty, with the reason, when its file system cannot be read.
std::filesystem::path shadowFiles(const std::filesystem::path& stateDir, const ShadowCopy& shadow,
                                  std::string* error = nullptr);

}  // namespace sim
