// Entries of the clone engine's parsers of outside text (robocopy's log, bcdedit's enumeration),
// run by the suite over their seeds and by the libFuzzer targets over anything.
#pragma once

#include <cstddef>
#include <cstdint>

int FuzzRobocopyLog(const uint8_t* data, size_t size);
int FuzzBcdEnum(const uint8_t* data, size_t size);
