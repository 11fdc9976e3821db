// Text search of the device-security code, shared with the USB enumeration (which finds "VID_"
// and "PID_" in a device instance id with it).
#pragma once

// The first occurrence of `pattern` in `text` (both zero-terminated), or null when there is none
// or either is null. An empty pattern is found at the start of the text.
const char* FindSubstring(const char* text, const char* pattern);
