// Micron and Intel two-bit planar flash: SLC runs on the even pages; the maker's read-offset
// setting has nothing to set on planar flash.
#include "NewSQLCmd.h"
#include "UFWCheck.h"

uint32_t MicronLeafSQLCmd::SetReadOffset(uint8_t, uint8_t, uint32_t, const uint8_t*, uint32_t) {
  UFW_FAIL("0");
  return 0;
}

uint32_t IMD2_SQLCmd::Bound(bool d1) {
  return d1 ? _fh->PagePerBlock / 2 : _fh->PagePerBlock;
}

void IMD2_SQLCmd::Programs(bool d1, bool, uint32_t v, uint32_t i, std::vector<Program>& out) {
  out.push_back({d1 ? 2 * v : v, uint8_t(d1 ? 1 : 0), 0, i});
}

uint32_t IMD2_SQLCmd::ReadPage(bool d1, uint32_t v, uint8_t* slc) {
  *slc = d1 ? 1 : 0;
  return d1 ? 2 * v : v;
}
