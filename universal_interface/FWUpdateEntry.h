// The flash-tool library's plain entry functions: the rest of the program reaches the library
// only through these. Each call builds its own update object and returns its result unchanged.
#pragma once

#include <cstdint>

// Paths are narrow, terminated Windows paths: firmware image, burner image, flash-information CSV.
int FWUpdateDrive(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath);
// The same with wide paths, converted in the system's OEM code page.
int FWUpdateDriveW(uint8_t drive, const wchar_t* firmwarePath, const wchar_t* burnerPath, const wchar_t* csvPath);
// Clears the info-block field of the maker's drive of volume `letter`. Calls of both kinds run one
// at a time in a process.
int ClearInfoBlockFieldDrive(char letter);
