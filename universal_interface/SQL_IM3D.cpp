// Micron and Intel 3D flash: native pages under their own numbers, each the word line's last page
// type; the read offsets through read-retry feature 89h.
#include <algorithm>
#include <cstring>

#include "NewSQLCmd.h"
#include "UFWCheck.h"

uint32_t IM3D_SQLCmd::SetReadOffset(uint8_t ce, uint8_t, uint32_t count, const uint8_t* offsets, uint32_t) {
  uint8_t params[4] = {};
  if (!UFW_CHECK(count <= sizeof params)) count = sizeof params;
  if (offsets && count) std::memcpy(params, offsets, count);
  const uint8_t option = _fh->bToggle() ? 1 : 0;
  const uint32_t set = SetFeature(ce, 0x89, params, option, 0);
  uint8_t back[4] = {};
  const uint32_t get = GetFeature(ce, 0x89, back, option, 0);
  // A failed write and a failed read-back both leave zeros: the transport says which failed.
  if (set) return set;
  if (get) return get;
  return std::equal(params, params + 4, back) ? 0 : 1;
}

uint32_t IM3D_SQLCmd::Bound(bool d1) {
  return d1 ? _fh->PagePerBlock : _fh->PagePerBlock * Bits();
}

bool IM3D_SQLCmd::Writable(bool d1) {
  return d1 || Bits() != 0;
}

void IM3D_SQLCmd::Programs(bool d1, bool, uint32_t v, uint32_t i, std::vector<Program>& out) {
  if (d1)
    out.push_back({v, 1, 0, i});
  else
    out.push_back({v, 0, uint8_t((Bits() - 1) * 16), i});
}
