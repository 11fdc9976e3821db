// Text routines of the library's table loaders.
#pragma once

// (d(first) << 4) | d(second), where d is 0-9 for '0'-'9', 10-35 for 'A'-'Z' and 'a'-'z', 0 for
// anything else; for two hexadecimal digits, the byte they spell. Reads exactly two characters.
int HexPairToByte(const char* pair);
// Whether the text begins with "@END@".
bool IsEndMarker(const char* text);
