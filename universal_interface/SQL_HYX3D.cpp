// Hynix 3D flash: native pages as word line and page of the word line.
#include "FlashTables.h"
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

uint32_t HYX3D_SQLCmd::GetOTP(uint8_t ce, uint8_t die, uint8_t sizeFlag, uint8_t* data) {
  LogOperation("GetOTP");
  // The OTP page of each generation, with and without the size flag.
  struct Page {
    int generation;
    bool tlc;
    uint8_t small, large;
  };
  static constexpr Page kPages[] = {
      {2, false, 0x5A, 0x46}, {3, true, 0x3E, 0x2E}, {4, true, 0xBE, 0xBD}, {5, true, 0xFA, 0xF9}};
  const int generation = GetHynixGeneration(_fh);
  const bool tlc = _fh->ED3() != 0;
  for (const Page& p : kPages) {
    if (p.generation != generation || p.tlc != tlc) continue;
    const uint32_t bytes = sizeFlag ? 816 : 5616;
    return ReadOtpPage(ce, die, sizeFlag ? p.small : p.large, (bytes + 1023) / 1024, data);
  }
  return 1;
}
