// Text helpers of the storage layer on 8-bit strings: trimming the identity texts that drives and
// device descriptors report, and splitting a file path into its folder and its extension.
#pragma once

#include <string>

// Removes white space (space, tab, line feed, vertical tab, form feed, carriage return) at the
// end, then at the start, in place; bytes of 80h and above are never white space.
std::string& Trim(std::string& text);
// The text after the last "." of the path, without it; empty when the path holds no "." or ends
// in one. Path separators are not looked at.
void GetFileExtension(const std::string& path, std::string& extension);
// The text before the last "/" or "\"; empty when the path holds neither.
void GetDirectory(const std::string& path, std::string& folder);
