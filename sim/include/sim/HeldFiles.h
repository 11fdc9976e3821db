// Files that a running program of the machine holds open: Windows refuses to delete or rename a
// file in use (ERROR_SHARING_VIOLATION), so a running program's own file and its libraries stay
// until it ends. The holders are kept in the machine's state folder ("held/<pid>", one host path a
// line), so every process of the machine sees them; a holder that has ended holds nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sim {

// `pid` (a stand-in, or a test for its own process) holds the host file `file` from now on.
void holdFile(const std::filesystem::path& stateDir, int pid, const std::filesystem::path& file);
// `pid` lets go of `file`, or of everything when `file` is empty.
void releaseFile(const std::filesystem::path& stateDir, int pid, const std::filesystem::path& file = {});
// A running process holds `file` (compared without regard to case, as Windows compares names).
bool isHeld(const std::filesystem::path& stateDir, const std::filesystem::path& file);
// Some held file lies at or below `folder`.
bool holdsBelow(const std::filesystem::path& stateDir, const std::filesystem::path& folder);

// The host process runs and has not ended (a zombie has ended).
bool processAlive(int pid);

}  // namespace sim
