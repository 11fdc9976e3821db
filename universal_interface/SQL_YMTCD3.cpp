// YMTC TLC planar flash: SLC forms program native pages one at a time; native runs program one
// word line per iteration.
#include "NewSQLCmd.h"

uint32_t YMTCD3_SQLCmd::Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) {
  if (d1) LeaveTlcMode(ce);
  return YmtcLeafSQLCmd::Erase(false, ce, block, planes);
}

uint32_t YMTCD3_SQLCmd::Bound(bool) {
  return _fh->PagePerBlock;
}

bool YMTCD3_SQLCmd::Writable(bool) {
  // Both forms confirm by the word line's last page.
  return Bits() != 0;
}

void YMTCD3_SQLCmd::Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) {
  if (d1) {
    out.push_back({v, 0, 0, i});
    return;
  }
  // Iteration i programs word line v, each of its pages once, so that a run never programs a
  // word line twice.
  const uint32_t n = Bits();
  for (uint32_t j = 0; j < n; ++j) out.push_back({v, 0, uint8_t(j * 16), group ? j : v * n + j});
}

uint32_t YMTCD3_SQLCmd::ReadPage(bool, uint32_t v, uint8_t* slc) {
  *slc = 0;
  return v;
}

uint32_t YMTCD3_SQLCmd::ReadBound(bool d1) {
  return d1 ? _fh->PagePerBlock : _fh->PagePerBlock * Bits();
}
