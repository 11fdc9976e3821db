// Micron and Intel TLC planar flash.
#include "NewSQLCmd.h"

uint32_t IMD3_SQLCmd::Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) {
  // The SLC form is the native erase of a die switched out of its TLC mode.
  if (d1) LeaveTlcMode(ce);
  return MicronLeafSQLCmd::Erase(false, ce, block, planes);
}

uint32_t IMD3_SQLCmd::Bound(bool d1) {
  return d1 ? _fh->PagePerBlock : _fh->PagePerBlock * Bits();
}

bool IMD3_SQLCmd::Writable(bool d1) {
  // Native page types need the pages of a word line.
  return d1 || Bits() != 0;
}

void IMD3_SQLCmd::Programs(bool d1, bool, uint32_t v, uint32_t i, std::vector<Program>& out) {
  // Pages are numbered linearly, as the reads number them: each is programmed once, under its own
  // number, its index in the word line telling the flash which page of it this is.
  out.push_back({v, 0, uint8_t(d1 ? 0 : (v % Bits()) * 16), i});
}

uint32_t IMD3_SQLCmd::ReadPage(bool, uint32_t v, uint8_t* slc) {
  *slc = 0;
  return v;
}
