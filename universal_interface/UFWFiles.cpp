/*
 * Reads a file whole, taking its size by seeking to the end; a non-null handle is closed on
 * failure too.
 */
#include "UFWFiles.h"

bool UFWReadWholeFile(FILE* f, std::vector<char>& text) {
  text.clear();
  if (!f) return false;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  bool read = false;
  if (size >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
    text.resize(static_cast<size_t>(size));
    read = std::fread(text.data(), 1, text.size(), f) == text.size();
  }
  std::fclose(f);
  return read;
}
