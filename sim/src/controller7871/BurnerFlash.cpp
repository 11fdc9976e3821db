// The 7871 burners' own forms of the direct flash commands (sim/Controller7871.h): the page write
// with its spare behind the data, the first-frame read with the spare, and the Hynix OTP retry
// areas and base registers of the retry-table command. Everything else of 06 F6 goes to the maker
// controller's handlers.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "controller7871/Controller7871Hooks.h"
#include "sim/Controller7871.h"
#include "sim/Drive.h"
#include "nand/Sequencer.h"
#include "transport/MakerFlash.h"

namespace sim {
namespace {

using transport::ScsiExchange;
using Dir = ScsiExchange::Direction;

constexpr size_t kFrameData = 4096;
constexpr size_t kSpareShort = 64;
constexpr size_t kSpareLong = 512;
constexpr size_t kOtpAreaBytes = 8192;
constexpr size_t kOtpCountAt = 512;
constexpr size_t kOtpRegistersAt = 520;
constexpr size_t kOtpCopiesAt = 528;
constexpr size_t kOtpCopies = 8;
constexpr size_t kLdpcLongBytes = 1024;

using AreaKey = std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>;  // CE, die offset, pass, flags

// What the flash chips hold outside the array: it outlives power cycles.
struct State {
  std::map<AreaKey, std::vector<uint8_t>> otpAreas;
  std::map<uint8_t, std::array<uint8_t, 8>> baseRegisters;
  // CDB bytes 12-23 of each page's last one-page write: its marker and its 3-D seed.
  std::map<std::tuple<uint8_t, uint16_t, uint16_t>, std::vector<uint8_t>> pageWrites;
  // The burner's RAM, since power-on: the data buffer 'Q' fills and what the last 'R' script left
  // in the buffers D1h answers.
  std::vector<uint8_t> dataBuffer;
  std::map<uint8_t, std::vector<uint8_t>> buffers;
  // The entries of the last 'X' for a write, until a script programs a page with them.
  std::vector<uint8_t> writeSpare;
};

std::mutex& stateMutex() {
  static std::mutex m;
  return m;
}

template <class F>
auto withState(Drive& d, F f) {
  std::lock_guard<std::mutex> lock(stateMutex());
  auto& slot = d.burnerFlashState();
  if (!slot) slot = std::make_shared<State>();
  return f(*static_cast<State*>(slot.get()));
}

uint16_t le16(const ScsiExchange& x, int at) {
  return static_cast<uint16_t>(x.cdb[at] | x.cdb[at + 1] << 8);
}

void invalidField(ScsiExchange& x) {
  transport::fixedSense(x, 0x05, 0x24, 0x00);
}
void outOfRange(ScsiExchange& x) {
  transport::fixedSense(x, 0x05, 0x21, 0x00);
}

void reply(ScsiExchange& x, const std::vector<uint8_t>& bytes) {
  std::fill(x.data.begin(), x.data.end(), 0);
  const size_t n = std::min(bytes.size(), x.data.size());
  std::copy_n(bytes.begin(), n, x.data.begin());
  x.transferred = static_cast<uint32_t>(n);
}

constexpr uint8_t k3DForm = 0x04;
// E-fuse bits 783 and 939: bank 3, bits 15 and 171.
constexpr uint8_t k3DBank = 3;
constexpr uint32_t k3DBits[] = {15, 171};

bool threeDFlash(Drive& d) {
  const std::vector<uint8_t> bank = c7871::efuseBank(d, k3DBank);
  for (uint32_t bit : k3DBits)
    if (bit / 8 >= bank.size() || !(bank[bit / 8] >> (bit % 8) & 1)) return false;
  return true;
}

// EFh/EBh of one page with data out: the page data, then 64 or 512 spare bytes.
void pageWrite(Drive& d, ScsiExchange& x) {
  x.note = "06 F6 EF page write";
  const uint8_t ce = x.cdb[4];
  const uint16_t block = le16(x, 5), page = le16(x, 7);
  transport::withMakerFlash(d, [&](nand::Flash& flash) {
    const nand::Config& c = flash.config();
    const size_t spare = x.data.size() - std::min<size_t>(x.data.size(), c.pageBytes);
    if (x.direction != Dir::Out || x.data.size() <= c.pageBytes || (spare != kSpareShort && spare != kSpareLong) ||
        spare > c.spareBytes)
      return invalidField(x);
    uint32_t die = 0, inDie = 0;
    if (ce >= c.ces || !flash.firmwareBlock(block, die, inDie) || page >= c.pagesPerBlockTotal()) return outOfRange(x);
    if (!flash.firmwareProgram(ce, block, page, x.data.data(), x.data.size(), x.cdb[9] & 0x40))
      return transport::fixedSense(x, 0x03, 0x0C, 0x00);
    x.transferred = static_cast<uint32_t>(x.data.size());
  });
}

// F8h: 4096 data bytes of the frame of byte 10, then the page's spare from its start.
void frameRead(Drive& d, ScsiExchange& x) {
  x.note = "06 F6 F8 frame read";
  const uint8_t ce = x.cdb[4];
  const uint16_t block = le16(x, 5), page = le16(x, 7);
  const size_t frame = x.cdb[10];
  transport::withMakerFlash(d, [&](nand::Flash& flash) {
    const nand::Config& c = flash.config();
    const size_t spare = x.data.size() - std::min(x.data.size(), kFrameData);
    if (x.direction != Dir::In || (spare != kSpareShort && spare != kSpareLong) || spare > c.spareBytes ||
        (frame + 1) * kFrameData > c.pageBytes)
      return invalidField(x);
    std::vector<uint8_t> one;
    if (ce >= c.ces || !flash.firmwareRead(ce, block, page, one)) return outOfRange(x);
    if (flash.firmwareReadFails(ce, block, page)) return transport::fixedSense(x, 0x03, 0x11, 0x00);
    std::vector<uint8_t> out(one.begin() + static_cast<ptrdiff_t>(frame * kFrameData),
                             one.begin() + static_cast<ptrdiff_t>((frame + 1) * kFrameData));
    out.insert(out.end(), one.begin() + c.pageBytes, one.begin() + static_cast<ptrdiff_t>(c.pageBytes + spare));
    reply(x, out);
  });
}

// BFh sub-modes 2 (the OTP retry area) and 3 (the base registers), 8192 bytes in.
void otpRead(Drive& d, ScsiExchange& x) {
  const uint8_t sub = x.cdb[3];
  x.note = sub == 2 ? "06 F6 BF OTP retry area" : "06 F6 BF base registers";
  if (x.direction != Dir::In || x.data.size() != kOtpAreaBytes) return invalidField(x);
  const uint8_t ce = x.cdb[6];
  const uint32_t ces = transport::makerFlashConfig(d).ces;
  if (ce >= ces) return outOfRange(x);
  const AreaKey key{ce, x.cdb[5], x.cdb[7], x.cdb[4]};
  withState(d, [&](State& st) {
    if (sub == 3) {
      std::vector<uint8_t> out(kOtpAreaBytes, 0);
      const auto it = st.baseRegisters.find(ce);
      if (it != st.baseRegisters.end()) std::copy(it->second.begin(), it->second.end(), out.begin());
      return reply(x, out);
    }
    const auto it = st.otpAreas.find(key);
    // The die's OTP page does not read: the chip has none there.
    if (it == st.otpAreas.end()) return transport::fixedSense(x, 0x03, 0x11, 0x00);
    reply(x, it->second);
  });
}

constexpr size_t kScriptUnit = 512;
constexpr size_t kScriptCeAt = 58;
constexpr size_t kSelectorAt = 49;

// 'Q' (51h): data out into the data buffer.
void dataBlock(Drive& d, const uint8_t* block, bool out, ScsiExchange& x, transport::BlockOutcome& o) {
  x.note += " data buffer";
  if (block[0] != 0xD1 || !out || x.data.empty()) return void(o.failed = true);
  withState(d, [&](State& st) { st.dataBuffer = x.data; });
  x.transferred = static_cast<uint32_t>(x.data.size());
}

constexpr size_t kSpareEntryBytes = 32;  // an entry of the 'X' data
constexpr size_t kSpareRecordBytes = 16;  // what the page keeps of it, a frame's record
constexpr size_t kSpareEntries = 4;

// The first page of `pages` with the 'X' entries as its spare: entry i's record at spare byte 16 x i.
// The data the host did not send stays erased, as the page register holds it after 80h.
void placeWriteSpare(Drive& d, std::vector<uint8_t>& pages, const std::vector<uint8_t>& entries) {
  const nand::Config c = transport::makerFlashConfig(d);
  const size_t n = std::min(entries.size() / kSpareEntryBytes, kSpareEntries);
  const size_t bytes = std::min<size_t>(n * kSpareRecordBytes, c.spareBytes);
  if (bytes == 0) return;
  if (pages.size() < c.pageBytes + bytes) pages.resize(c.pageBytes + bytes, 0xFF);
  for (size_t at = 0; at < bytes; ++at)
    pages[c.pageBytes + at] = entries[at / kSpareRecordBytes * kSpareEntryBytes + at % kSpareRecordBytes];
}

// 'R' (52h): the script in 512-byte units, run on the CE of byte 58 with the data buffer's pages.
void scriptBlock(Drive& d, const uint8_t* block, bool out, ScsiExchange& x, transport::BlockOutcome& o) {
  x.note += " script";
  if (block[0] != 0xD1 || !out || x.data.empty() || x.data.size() % kScriptUnit) return void(o.failed = true);
  x.transferred = static_cast<uint32_t>(x.data.size());
  const uint8_t ce = block[kScriptCeAt];
  std::vector<uint8_t> entries;
  std::vector<uint8_t> pages = withState(d, [&](State& st) {
    if (!st.dataBuffer.empty()) entries = std::exchange(st.writeSpare, {});
    return std::exchange(st.dataBuffer, {});
  });
  if (!entries.empty()) placeWriteSpare(d, pages, entries);
  nand::RunResult r;
  if (!transport::makerFlashScript(d, ce, x.data, pages, r)) return void(o.failed = true);
  std::vector<uint8_t> spare;
  if (r.readPage) transport::withMakerFlash(d, [&](nand::Flash& flash) { spare = flash.outRegisterSpare(ce); });
  withState(d, [&](State& st) {
    st.buffers[0] = r.output;
    if (r.readPage) {
      st.buffers[2] = r.errorReport;
      st.buffers[5] = spare;
    }
    st.buffers[3] = {uint8_t(r.completion), uint8_t(r.completion >> 8), uint8_t(r.completion >> 16),
                     uint8_t(r.completion >> 24)};
  });
}

// D2h with sub-op D1h: the buffer of byte 49 (0 the data read, 2 the error report, 3 the
// completion word, 5 the spare bytes of the last page read), zero-padded to the transfer.
void bufferRead(Drive& d, const uint8_t* block, ScsiExchange& x, transport::BlockOutcome& o) {
  const uint8_t selector = block[kSelectorAt];
  char note[24];
  std::snprintf(note, sizeof note, " buffer %u", unsigned{selector});
  x.note += note;
  if (block[0] != 0xD2 || x.direction != Dir::In || x.data.empty() ||
      (selector != 0 && selector != 2 && selector != 3 && selector != 5))
    return void(o.failed = true);
  reply(x, withState(d, [&](State& st) { return st.buffers[selector]; }));
  x.transferred = static_cast<uint32_t>(x.data.size());
}

}  // namespace

namespace transport {

bool burnerScriptBlock(Drive& d, const uint8_t* block, bool out, ScsiExchange& x, BlockOutcome& o) {
  switch (block[48]) {
    case 0x51:
      dataBlock(d, block, out, x, o);
      return true;
    case 0x52:
      scriptBlock(d, block, out, x, o);
      return true;
    case 0xD1:
      bufferRead(d, block, x, o);
      return true;
    default:
      return false;
  }
}

void burnerFlashPowerOn(Drive& d) {
  withState(d, [](State& st) {
    st.dataBuffer.clear();
    st.buffers.clear();
    st.writeSpare.clear();
  });
}

void burnerNoteWriteSpare(Drive& d, const std::vector<uint8_t>& entries) {
  withState(d, [&](State& st) { st.writeSpare = entries; });
}

bool burnerFlashCommand(Drive& d, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  if (c[0] != 0x06 || c[1] != 0xF6) return false;
  const uint16_t count = static_cast<uint16_t>(c[10] | c[11] << 8);
  // The 3-D forms of the page commands (byte 9 bit 2) drive a 3-D flash only; the controller's
  // e-fuse bits 783 and 939 say that its flash is one.
  const bool pageCommand = c[2] == 0xEF || c[2] == 0xEB || c[2] == 0xF8 || c[2] == 0xFF;
  if (pageCommand && (c[9] & k3DForm) && !threeDFlash(d)) {
    x.note = "06 F6 3-D page command on a 2-D flash";
    invalidField(x);
    return true;
  }
  switch (c[2]) {
    case 0xEF:
    case 0xEB:
      // Several pages, or the read-back form, are the maker controller's.
      if (count != 1 || (c[3] & 0x80)) return false;
      pageWrite(d, x);
      return true;
    case 0xF8:
      frameRead(d, x);
      return true;
    case 0xBF:
      if (c[3] != 2 && c[3] != 3) return false;
      otpRead(d, x);
      return true;
    case 0x15: {
      // The burners also take the LDPC setting in a parameter-sized transfer of 1024 bytes; the
      // controller reads its first 512.
      if (x.direction != Dir::Out || x.data.size() != kLdpcLongBytes) return false;
      ScsiExchange inner = x;
      inner.data.resize(kLdpcLongBytes / 2);
      if (!transport::makerControllerExecute(d, inner)) return false;
      const std::vector<uint8_t> data = std::move(x.data);
      x = std::move(inner);
      x.data = data;
      if (x.status == transport::kScsiStatusGood) x.transferred = static_cast<uint32_t>(x.data.size());
      return true;
    }
    default:
      return false;
  }
}

void burnerNotePageWrite(Drive& d, const uint8_t* block) {
  if (block[0] != 0x06 || block[1] != 0xF6 || (block[2] != 0xEF && block[2] != 0xEB)) return;
  if ((block[10] | block[11] << 8) != 1 || (block[3] & 0x80)) return;
  const auto at = std::make_tuple(block[4], static_cast<uint16_t>(block[5] | block[6] << 8),
                                  static_cast<uint16_t>(block[7] | block[8] << 8));
  withState(d, [&](State& st) { st.pageWrites[at].assign(block + 12, block + 24); });
}

}  // namespace transport

namespace c7871 {

void setOtpRetryArea(Drive& d, uint8_t ce, uint8_t dieOffset, uint8_t pass, uint8_t flags, uint8_t n, uint8_t r,
                     const std::vector<uint8_t>& table, const std::vector<OtpCorruption>& corruptions) {
  const size_t size = size_t(n) * r;
  if (table.size() != size) throw std::invalid_argument("an OTP table holds N x R bytes");
  if (kOtpCopiesAt + 2 * size * kOtpCopies > kOtpAreaBytes) throw std::invalid_argument("the table does not fit");
  std::vector<uint8_t> area(kOtpAreaBytes, 0);
  area[kOtpCountAt] = n;
  area[kOtpRegistersAt] = r;
  for (size_t copy = 0; copy < kOtpCopies; ++copy) {
    uint8_t* at = &area[kOtpCopiesAt + 2 * size * copy];
    for (size_t i = 0; i < size; ++i) {
      at[i] = table[i];
      at[size + i] = static_cast<uint8_t>(~table[i]);
    }
  }
  for (const OtpCorruption& k : corruptions) {
    if (k.byte >= size || k.bit > 7) throw std::invalid_argument("a corruption outside the table");
    for (uint8_t copy : k.copies) {
      if (copy >= kOtpCopies) throw std::invalid_argument("copies 0 to 7");
      area[kOtpCopiesAt + 2 * size * copy + (k.complement ? size : 0) + k.byte] ^= static_cast<uint8_t>(1u << k.bit);
    }
  }
  setOtpRetryAreaBytes(d, ce, dieOffset, pass, flags, area);
}

void setOtpRetryAreaBytes(Drive& d, uint8_t ce, uint8_t dieOffset, uint8_t pass, uint8_t flags,
                          const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> area(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), kOtpAreaBytes)));
  area.resize(kOtpAreaBytes, 0);
  withState(d, [&](State& st) { st.otpAreas[AreaKey{ce, dieOffset, pass, flags}] = std::move(area); });
}

void setRetryBaseRegisters(Drive& d, uint8_t ce, const std::array<uint8_t, 8>& registers) {
  withState(d, [&](State& st) { st.baseRegisters[ce] = registers; });
}

std::vector<uint8_t> pageWriteFields(Drive& d, uint8_t ce, uint16_t block, uint16_t page) {
  return withState(d, [&](State& st) {
    const auto it = st.pageWrites.find({ce, block, page});
    return it == st.pageWrites.end() ? std::vector<uint8_t>() : it->second;
  });
}

}  // namespace c7871
}  // namespace sim
