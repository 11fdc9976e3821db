// Test control of the layer's environment: tests that take a variable away with
// SetEnvironmentVariable(name, NULL), as a process without it would run, give the machine's value
// back afterwards, so that later cases of the same process see their own machine's folders.
#pragma once

#include <string>

namespace platform {

// Forgets what SetEnvironmentVariable set or removed for `name`.
void forgetSetEnvironmentVariable(const std::string& name);

}  // namespace platform
