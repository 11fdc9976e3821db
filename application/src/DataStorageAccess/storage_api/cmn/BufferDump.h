// Renders a byte buffer as diagnostic text: one line per `groupSize` x `groupsPerLine` bytes with
// the offset, the bytes in hexadecimal or binary, and their printable characters.
#pragma once

#include <cstdint>
#include <string>

struct DumpOptions {
  uint32_t groupSize = 8;      // bytes per group; one extra space separates groups
  uint32_t groupsPerLine = 4;  // so a line covers 32 bytes by default
  uint32_t reserved = 0;
  uint8_t showData = 1;
  uint8_t showText = 1;
  uint8_t showOffset = 1;
  uint32_t radix = 1;  // 1 hexadecimal, anything else binary
};

// The dump with the default options, written into `out`, which is returned.
std::string& DumpBuffer(std::string& out, const uint8_t* buffer, uint32_t length);
// The whole dump with the given options replaces the content of `out`.
void FormatBufferDump(const DumpOptions& options, std::string& out, const uint8_t* buffer, uint32_t length);
