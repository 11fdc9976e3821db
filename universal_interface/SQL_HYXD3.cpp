// Hynix TLC planar flash: native runs count program steps, each giving the n pages of one word
// line one of their three passes.
#include "NewSQLCmd.h"

uint32_t HYXD3_SQLCmd::TlcProgramStep(uint32_t step, uint8_t* type) {
  // The first word lines open in a fixed order; then each step of three gives the next word
  // line its first pass, the one before its second, the one before that its third; the last
  // three steps close the block's final two word lines.
  static constexpr uint8_t kOpening[6][2] = {{0, 1}, {1, 1}, {0, 2}, {2, 1}, {1, 2}, {0, 3}};
  if (step < 6) {
    *type = kOpening[step][1];
    return kOpening[step][0];
  }
  const uint64_t lines = _fh->PagePerBlock;
  const uint32_t r = step % 3;
  if (uint64_t(step) < 3 * lines - 3) {
    *type = static_cast<uint8_t>(r + 1);
    return step / 3 + 1 - r;
  }
  *type = r == 0 ? 2 : 3;
  return r == 1 ? step / 3 - 1 : step / 3;
}

uint32_t HYXD3_SQLCmd::Bound(bool d1) {
  return d1 ? _fh->PagePerBlock : _fh->PagePerBlock * Bits();
}

bool HYXD3_SQLCmd::Writable(bool d1) {
  return d1 || (Bits() != 0 && _fh->PagePerBlock >= 3);
}

void HYXD3_SQLCmd::Programs(bool d1, bool, uint32_t v, uint32_t i, std::vector<Program>& out) {
  if (d1) {
    out.push_back({v, 1, 0, i});
    return;
  }
  uint8_t pass = 0;
  const uint32_t line = TlcProgramStep(v, &pass);
  // The pages of a word line lie together in the buffer, counted from the block's first.
  const uint32_t n = Bits();
  for (uint32_t j = 0; j < n; ++j) out.push_back({line, 0, uint8_t(j * 16 + pass), line * n + j});
}

uint32_t HYXD3_SQLCmd::GetOTP(uint8_t ce, uint8_t die, uint8_t sizeFlag, uint8_t* data) {
  LogOperation("GetOTP");
  const uint32_t bytes = sizeFlag ? 576 : 4496;
  return ReadOtpPage(ce, die, 0x22, (bytes + 1023) / 1024, data);
}
