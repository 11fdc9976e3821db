/*
 * Checks the frame of a sequencer script and plays its opcodes in order against one CE of the
 * flash model, gathering what the script reads and where it stopped. scriptLength has to accept
 * the bytes first, because runScript takes L from byte 1 and indexes the frame without checking
 * again. Opcodes run from byte 3 up to the end byte, and address cycles come from the tail behind
 * it.
 */
#include "nand/Sequencer.h"

#include <algorithm>

namespace sim {
namespace nand {

// The bound check on L has to precede the reads up to L + 11. With L = 5 the frame takes 17 bytes;
// bytes sent after it are not counted.
size_t scriptLength(const std::vector<uint8_t>& sent) {
  if (sent.size() < 12 || sent[0] != 0xCA) return 0;
  const size_t l = sent[1];
  if (l + 11 >= sent.size()) return 0;
  if (sent[l + 2] != 0xCE || sent[l + 3] != 0xA0 || sent[l + 10] != 0xAE || sent[l + 11] != 0xAF) return 0;
  return l + 12;
}

RunResult runScript(Flash& flash, uint32_t ce, const std::vector<uint8_t>& s, const std::vector<uint8_t>& pageData) {
  RunResult r;
  r.errorReport.assign(512, 0);
  const size_t l = s[1];
  const size_t end = l + 2;  // the end byte
  const uint8_t* tail = &s[l + 4];
  const size_t pageBytes = flash.config().registerBytes();
  size_t pageAt = 0;
  auto fail = [&](size_t at) { r.completion = static_cast<uint32_t>(at + 1); };
  // A CE with no chip behind it hears nothing and never answers: the first wait or data
  // transfer from it stops the script.
  const bool present = ce < flash.config().ces;
  // tail[0] is byte L + 4, so A0h and AAh send bytes L + 4 to L + 8, and A3h the last three of
  // them.
  auto addressCycles = [&](size_t from, size_t to) {
    for (size_t i = from; i <= to; ++i) flash.address(ce, tail[i]);
  };

  for (size_t at = 3; at < end;) {
    const uint8_t op = s[at];
    const bool hasOperand = op == 0xC2 || op == 0xAB || op == 0xDE || op == 0xDB || op == 0xCF || op == 0xC0 ||
                            op == 0xC1 || op == 0xDA || op == 0xC3;
    if (hasOperand && at + 1 >= end) return fail(at), r;
    const uint8_t v = hasOperand ? s[at + 1] : 0;
    if (!present) {
      if (op == 0xCB || op == 0xDB || op == 0xDA) return fail(at), r;
      const bool known = hasOperand || op == 0xCC || op == 0xA0 || op == 0xAA || op == 0xA3 || op == 0xDC;
      if (!known) return fail(at), r;
      at += hasOperand ? 2 : 1;
      continue;
    }
    switch (op) {
      case 0xC2:
      case 0xC0:
      case 0xC1:
        flash.command(ce, v);
        break;
      case 0xAB:
        flash.address(ce, v);
        break;
      case 0xDE:
        flash.dataIn(ce, v);
        break;
      case 0xDB:
        for (unsigned i = 0; i < v; ++i) r.output.push_back(flash.dataOut(ce));
        break;
      case 0xCB:
        if (!flash.waitReady(ce)) return fail(at), r;
        break;
      case 0xC3:
        flash.scriptMark(ce, v);
        break;
      case 0xCF:
      case 0xCC:
        break;
      case 0xA0:
      case 0xAA:
        addressCycles(0, 4);
        break;
      case 0xA3:
        addressCycles(2, 4);
        break;
      case 0xDC: {
        // Once the page data is used up, n is 0 and the opcode passes without touching the flash.
        const size_t n = pageAt < pageData.size() ? std::min(pageBytes, pageData.size() - pageAt) : 0;
        if (n) flash.pageIn(ce, pageData.data() + pageAt, n);
        pageAt += n;
        break;
      }
      case 0xDA: {
        // A KiB count; an ECC read's byte count past the page still gets the page register only.
        const auto bytes = flash.pageOut(ce, std::min<size_t>(size_t(v) * 1024, pageBytes));
        r.output.insert(r.output.end(), bytes.begin(), bytes.end());
        const auto errors = flash.lastReadErrors(ce);
        const size_t width = flash.config().errorCountWidth == 4 ? 4 : 1;
        std::fill(r.errorReport.begin(), r.errorReport.end(), 0);
        // Counts that would run past the 512 bytes are dropped: 128 frames fit at four bytes (low
        // byte first), 512 at one byte, where a count is capped at FFh.
        for (size_t f = 0; f < errors.size() && (f + 1) * width <= r.errorReport.size(); ++f)
          for (size_t b = 0; b < width; ++b)
            r.errorReport[f * width + b] =
                width == 1 ? static_cast<uint8_t>(std::min<uint32_t>(errors[f], 0xFF)) : uint8_t(errors[f] >> (8 * b));
        r.readPage = true;
        break;
      }
      default:
        return fail(at), r;
    }
    at += hasOperand ? 2 : 1;
  }
  return r;
}

}  // namespace nand
}  // namespace sim
