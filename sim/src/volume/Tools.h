// Internal: the host's file-system tools (mkntfs, mkfs.fat, mkfs.exfat, mtools) run as child
// processes, quietly and without input.
#pragma once

#include <string>
#include <vector>

namespace sim::volume {

// Runs argv[0] (looked up in PATH, then in /usr/sbin and /sbin, where Debian keeps the mkfs
// tools) with standard input from /dev/null; standard output and error are collected in
// `output`. Returns the exit code, or -1 when the tool could not be started.
int runTool(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace sim::volume
