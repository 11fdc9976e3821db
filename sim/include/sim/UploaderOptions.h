// The crash uploader's options, read from its whole command line as the text between the
// " --x " markers (one or two lower-case letters, then a blank or the end), so that values with
// blanks, which the crash-handler library passes unquoted, arrive whole.
#pragma once

#include <map>
#include <string>

namespace sim {

std::map<std::string, std::string> uploaderOptions(const std::string& commandLine);

}  // namespace sim
