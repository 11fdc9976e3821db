// YMTC two-bit planar flash: SLC runs on the even pages; one plane at a time.
#include "NewSQLCmd.h"
#include "UFWCheck.h"

uint32_t YMTCD2_SQLCmd::Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) {
  // Two-bit flash erases one plane per script.
  if (planes != 1 && planes != 0) {
    UFW_FAIL("(_fh->beD3)||(planemode==1)");
    return 1;
  }
  return YmtcLeafSQLCmd::Erase(d1, ce, block, planes);
}

uint32_t YMTCD2_SQLCmd::Bound(bool d1) {
  return d1 ? _fh->PagePerBlock / 2 : _fh->PagePerBlock;
}

void YMTCD2_SQLCmd::Programs(bool d1, bool, uint32_t v, uint32_t i, std::vector<Program>& out) {
  out.push_back({d1 ? 2 * v : v, uint8_t(d1 ? 1 : 0), 0, i});
}

uint32_t YMTCD2_SQLCmd::ReadPage(bool d1, uint32_t v, uint8_t* slc) {
  *slc = d1 ? 1 : 0;
  return d1 ? 2 * v : v;
}
