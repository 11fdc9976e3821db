// Hynix 3D flash: native pages as word line and page of the word line.
#include "NewSQLCmd.h"

uint32_t HYX3D_SQLCmd::Bound(bool d1) {
  return d1 ? _fh->PagePerBlock : _fh->PagePerBlock * Bits();
}

bool HYX3D_SQLCmd::Writable(bool d1) {
  return d1 || Bits() != 0;
}

void HYX3D_SQLCmd::Programs(bool d1, bool, uint32_t v, uint32_t i, std::vector<Program>& out) {
  if (d1) {
    out.push_back({v, 1, 0, i});
    return;
  }
  const uint32_t n = Bits();
  out.push_back({v / n, 0, uint8_t((v % n) * 16), i});
}
