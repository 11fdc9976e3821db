/*
 * Turns a byte buffer into text lines with optional offset, digit and character columns.
 * DumpBuffer hands default options to FormatBufferDump, which builds the digit and character
 * columns together in one pass over a line's bytes and then appends only those asked for. The
 * output string is emptied first, so a null or empty buffer gives an empty text.
 */
#include "cmn/BufferDump.h"

#include <cstdio>

namespace {

const char* const kHexDigits[16] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D", "E", "F"};
const char* const kBinaryNibbles[16] = {"0000", "0001", "0010", "0011", "0100", "0101", "0110", "0111",
                                        "1000", "1001", "1010", "1011", "1100", "1101", "1110", "1111"};

}  // namespace

void FormatBufferDump(const DumpOptions& options, std::string& out, const uint8_t* buffer, uint32_t length) {
  out.clear();
  // A zero group size or count would make a line cover no bytes and the dump never end.
  const uint64_t lineBytes = static_cast<uint64_t>(options.groupSize) * options.groupsPerLine;
  if (length == 0 || !buffer || lineBytes == 0) return;

  const bool hex = options.radix == 1;
  const char* const* digits = hex ? kHexDigits : kBinaryNibbles;
  // As wide as one rendered byte with its space, 3 characters in hexadecimal and 9 in binary, so a
  // short last line keeps its text column aligned.
  const char* filler = hex ? "   " : "         ";

  // The counter is 64-bit because a 32-bit one could wrap to 0 near 4 GiB and never reach
  // `length`.
  for (uint64_t lineStart = 0; lineStart < length; lineStart += lineBytes) {
    std::string data;
    std::string text;
    for (uint64_t i = 0; i < lineBytes; ++i) {
      if (i != 0 && i % options.groupSize == 0) data += ' ';
      const uint64_t at = lineStart + i;
      if (at < length) {
        const uint8_t b = buffer[at];
        data += digits[b >> 4];
        data += digits[b & 0x0F];
        data += ' ';
        text += (b >= 0x20 && b <= 0x7F) ? static_cast<char>(b) : '.';
      } else {
        data += filler;
        text += ' ';
      }
    }
    if (options.showOffset == 1) {
      char offset[16];
      std::snprintf(offset, sizeof(offset), "[%08X]", static_cast<unsigned>(lineStart));
      out += offset;
    }
    if (options.showData == 1) {
      out += ' ';
      out += data;
    }
    if (options.showText == 1) {
      out += ' ';
      out += text;
    }
    out += '\n';
  }
}

std::string& DumpBuffer(std::string& out, const uint8_t* buffer, uint32_t length) {
  FormatBufferDump(DumpOptions{}, out, buffer, length);
  return out;
}
