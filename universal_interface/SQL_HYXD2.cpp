// Hynix two-bit planar flash: SLC runs on the even pages.
#include "NewSQLCmd.h"

uint32_t HYXD2_SQLCmd::Bound(bool d1) {
  return d1 ? _fh->PagePerBlock / 2 : _fh->PagePerBlock;
}

void HYXD2_SQLCmd::Programs(bool d1, bool, uint32_t v, uint32_t i, std::vector<Program>& out) {
  out.push_back({d1 ? 2 * v : v, uint8_t(d1 ? 1 : 0), 0, i});
}

uint32_t HYXD2_SQLCmd::ReadPage(bool d1, uint32_t v, uint8_t* slc) {
  *slc = d1 ? 1 : 0;
  return d1 ? 2 * v : v;
}

uint32_t HYXD2_SQLCmd::GetOTP(uint8_t, uint8_t, uint8_t, uint8_t*) {
  LogOperation("GetOTP");
  return 0;
}
