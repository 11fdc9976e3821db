// YMTC 3D flash: native pages under their own numbers, each the word line's last page type.
#include "NewSQLCmd.h"

uint32_t YMTC3D_SQLCmd::Bound(bool d1) {
  return d1 ? _fh->PagePerBlock : _fh->PagePerBlock * Bits();
}

bool YMTC3D_SQLCmd::Writable(bool d1) {
  return d1 || Bits() != 0;
}

void YMTC3D_SQLCmd::Programs(bool d1, bool, uint32_t v, uint32_t i, std::vector<Program>& out) {
  if (d1)
    out.push_back({v, 1, 0, i});
  else
    out.push_back({v, 0, uint8_t((Bits() - 1) * 16), i});
}
