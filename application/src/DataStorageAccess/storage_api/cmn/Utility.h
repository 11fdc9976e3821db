// Small shared pieces of the storage layer: the column list behind the attribute table of the
// drive record printers, and the printing of a Windows error with the caller's context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TextColumns {
 public:
  struct Column {
    std::string title;
    int width = 0;  // characters
  };

  void addColumn(const Column& c);
  // 0 when there is no column at `index`.
  int columnWidth(uint32_t index) const;
  // Each title right-aligned in its width (a longer title whole), followed by `separator`; no
  // line feed. The line replaces the content of `out`, which is returned.
  std::string& headerLine(std::string& out, const char* separator) const;

 private:
  std::vector<Column> columns_;
};

// Prints "<context>: <code> - <system text>\n" to the standard output, with the system's English
// text for the code (which carries its own line break, as Windows words it).
void PrintWin32ErrorWithContext(const char* context, uint32_t code);
