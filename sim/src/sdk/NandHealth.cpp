// The NAND health model of an older-family SDK device (sim/NandHealth.h): raw flash pages (06 03),
// the flash information page (06 56), the divisor reply (06 A0), the attribute page (06 A5), the
// WE pages, the 06 85 erase-count page sets and range replies and the 06 95 bad-block tables,
// each in the layout its reader expects, and the geometry bytes of the default, RD and DI pages.
#include "sim/NandHealth.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>

#include "sdk/SdkDevice.h"
#include "sim/JsonField.h"

namespace sim {

namespace nandhealth {

// Yields the same made-up count for the same unit and index on every call, so a test can work out
// what to expect. With the default base 10, unit 1 and index 2 give 10 + (131 + 14) % 997 = 155.
uint32_t eraseCount(const nlohmann::json& nand, uint32_t unit, uint32_t i) {
  const nlohmann::json e = jsonField(nand, "erase", nlohmann::json::object());
  const uint32_t base = jsonField(e, "base", 10u);
  uint32_t v = base + (unit * 131 + i * 7) % 997;
  // In 24-bit mode the index also sets the third byte, cycling 0, 1, 2, so a reader that drops the
  // high byte gets visibly wrong figures. Index 2 turns 155 into 155 + 0x20000 = 131227.
  if (jsonField(e, "bits", 16u) == 24) v += (i % 3) << 16;
  return v;
}

// Spreads the address over decimal digits so that a count shows where it came from: r 1, c 2, g 3,
// t 4, i 5 gives 10 + 1000 + 200 + 30 + 4 + 15 = 1259. The cast wraps the sum at 65536, which
// happens from r = 66 on.
uint16_t rangeCount(uint32_t r, uint32_t c, uint32_t g, uint32_t t, uint32_t i) {
  return static_cast<uint16_t>(10 + r * 1000 + c * 100 + g * 10 + t + 3 * i);
}

// The first [ce, slot, value] triple that matches wins; without one, CE 1 slot 3 gets 20 + 1 + 3 =
// 24. The value is signed, and the table writers keep the low 16 or 32 bits of its two's
// complement.
int32_t spareOf(const nlohmann::json& nand, uint32_t ce, uint32_t slot) {
  if (nand.contains("spare") && nand["spare"].is_array())
    for (const auto& e : nand["spare"])
      if (e.is_array() && e.size() == 3 && e[0] == ce && e[1] == slot) return e[2].get<int32_t>();
  return static_cast<int32_t>(20 + ce + slot);
}

// Starts from one small flash and changes a local copy step by step, so the order of the returns
// matters: "rawScan" and "large" leave before the RD layout byte is changed. An unknown name
// throws at the end.
nlohmann::json preset(const std::string& name) {
  using nlohmann::json;
  // Each entry is [ce, slot, block, mark]. Mark 0 is counted as an initial bad block and any other
  // mark as a grown one, so CE 1 slot 3 has one of each here.
  json bad = {{0, 0, 3, 0}, {0, 1, 3, 0x5A}, {1, 1, 17, 0}, {1, 3, 5, 0x11}, {1, 3, 6, 0}};
  // The figures have to agree with what modelOf derives. Type 6 causes no halving, so 1 * 4 units
  // over 2 CEs gives 2 units per CE, and 2 * 16 blocks matches N = 32.
  json n = {{"chip", 0x9513},
            {"flashType", 6},
            {"strideCode", 2},
            {"multiplier", 4},
            {"rd", {{"multiplier", 1}, {"blocksPerUnit", 16}, {"ces", 2}, {"top", 0x40}}},
            {"di", {{"units", 4}}},
            {"flash", {{"ces", 2}, {"slots", 4}, {"N", 32}, {"b68", 32}, {"q", 1}, {"groups", 1}}},
            {"positions", {{"records", 1}, {"ces", 2}, {"groups", 1}, {"slots", 4}}},
            {"bad", bad}};
  if (name == "rawScan") return n;
  if (name == "large") {
    n["chip"] = 0x9513;
    // Type 8 halves the units twice: 16 >> 2 = 4, over 4 CEs is 1 unit of 4096 blocks, which
    // matches N. It also doubles the stride of code 5 from 8 to 16.
    n["flashType"] = 8;
    n["strideCode"] = 5;
    n["multiplier"] = 16;
    n["rd"] = {{"multiplier", 1}, {"blocksPerUnit", 4096}, {"ces", 4}, {"top", 0x200}};
    n["di"] = {{"units", 4}};
    n["flash"] = {{"ces", 4}, {"slots", 8}, {"N", 4096}, {"b68", 4096}};
    n["bad"] = {{3, 7, 4095, 0}, {2, 5, 100, 0x21}, {0, 0, 0, 0}, {1, 2, 2048, 0}};
    return n;
  }
  // Shared by the presets below; without it nandIntoPage writes 0xA5 into byte 0 of the RD page.
  n["rd"]["layout"] = 0xB5;
  if (name == "slotList") {
    n["chip"] = 0x9515;
    return n;
  }
  if (name == "entryList") {
    n["chip"] = 0x9509;
    n["entryBytes"] = 4;
    return n;
  }
  n["chip"] = 0x9519;
  if (name == "compact") {
    n["flashCode"] = 0x16;
    return n;
  }
  if (name == "long") {
    n["flashCode"] = 0x12;
    return n;
  }
  if (name == "records") {
    n["chip"] = 0x9427;
    // Selects positionList for the plain 06 95 request, not recordList, despite the preset's name.
    n["t95"] = "positions";
    return n;
  }
  throw std::invalid_argument("no NAND preset \"" + name + "\"");
}

}  // namespace nandhealth

namespace transport {

namespace {

using nlohmann::json;

// Stores the low `bytes` bytes of v, highest first, and drops anything above them. There is no
// bounds check, so the caller must have made sure of the room.
void putBe(uint8_t* p, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}
void putLe(uint8_t* p, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Writes only what fits: a test may configure counts that reach past a reply.
void putBeAt(std::vector<uint8_t>& b, size_t at, int bytes, uint64_t v) {
  // A value goes in whole or not at all; it is never cut at the end of the buffer.
  if (at + bytes <= b.size()) putBe(&b[at], bytes, v);
}
void putLeAt(std::vector<uint8_t>& b, size_t at, int bytes, uint64_t v) {
  if (at + bytes <= b.size()) putLe(&b[at], bytes, v);
}

// The flash as the section describes it, parsed once per distinct "nand" object.
struct Model {
  // The source object is kept because modelOf compares the next request with it, and the page
  // builders read their less used fields straight from it.
  json nand;
  uint32_t chip = 0x9513;
  uint8_t flashType = 0, strideCode = 2;
  // p, q and c each halve the units found for a CE. p also puts two slots on neighbouring pages,
  // see slotPage.
  bool p = false, q = false, r = false, c = false;
  uint32_t rdMultiplier = 1, multiplier = 1, blocksPerUnit = 64, rdCes = 1;
  uint32_t unitsPerCe = 0;  // X of the raw scan: the units one CE's range covers
  // Pages between one slot, or pair of slots when p is set, and the next. It stays 0 for a
  // strideCode that has no stride below.
  uint32_t scanStride = 0;
  bool pageHighFirst = true;
  uint32_t flashCes = 1, flashSlots = 1;
  // Planted bad blocks: (ce, block, slot) -> mark; counts per (ce, slot).
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint8_t> marks;
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> counts;  // initial, grown
  // The entries in the order they were configured, which is the order the bad-block lists are
  // written in.
  std::vector<json> bad;
};

bool inSet(uint32_t v, std::initializer_list<uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Needs s["nand"] to exist; nandHealthCommand checks that first. Models are immutable once cached
// and never evicted, so a caller may go on using its pointer while other threads change `last`.
std::shared_ptr<const Model> modelOf(const json& s) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<const Model>> cache;
  // A table or a scan asks for the same flash command after command: the model given last is
  // compared before the object is written out as a key.
  static std::shared_ptr<const Model> last;
  {
    // The lock covers both `last` and the cache. It is released before the object is dumped, so a
    // long serialisation does not hold up other threads; the lookup under the second lock then
    // catches a model another thread added meanwhile.
    std::lock_guard<std::mutex> lock(m);
    if (last && sdkdev::sameJson(last->nand, s["nand"])) return last;
  }
  const json nand = s["nand"];
  // nlohmann::json keeps object keys sorted, so two sections that differ only in key order share
  // one model.
  const std::string key = nand.dump();
  std::lock_guard<std::mutex> lock(m);
  if (auto it = cache.find(key); it != cache.end()) return last = it->second;
  auto model = std::make_shared<Model>();
  Model& o = *model;
  o.nand = nand;
  o.chip = jsonField(nand, "chip", 0x9513u);
  // Type and stride code share byte 396 of the default page as two nibbles, so both are cut to
  // four bits here to agree with what nandIntoPage writes.
  o.flashType = static_cast<uint8_t>(jsonField(nand, "flashType", 0u) & 0x0F);
  o.strideCode = static_cast<uint8_t>(jsonField(nand, "strideCode", 2u) & 0x0F);
  o.p = inSet(o.flashType, {3, 4, 7, 8, 10, 13});
  o.q = inSet(o.flashType, {1, 4, 8, 9, 10, 11, 12, 13});
  o.r = inSet(o.flashType, {6, 7, 8, 11, 12, 13});
  o.c = jsonField(nand, "b412", 0u) == 1;
  const json rd = jsonField(nand, "rd", json::object());
  o.rdMultiplier = jsonField(rd, "multiplier", 1u) & 0xFF;
  o.multiplier = jsonField(nand, "multiplier", 1u) & 0xFF;
  o.blocksPerUnit = jsonField(rd, "blocksPerUnit", 64u) & 0xFFFF;
  o.rdCes = jsonField(rd, "ces", 1u) & 0xFF;
  // Total units, halved once for each of p, q and c, then split over the CEs. With multipliers 1
  // and 16, type 8 and 4 CEs: 16 >> 2 = 4, and 4 / 4 = 1 unit per CE.
  uint32_t x = o.rdMultiplier * o.multiplier;
  x >>= (o.p ? 1 : 0) + (o.q ? 1 : 0) + (o.c ? 1 : 0);
  // With no CEs the result is 0 rather than a division by zero, and rawPage then treats the whole
  // range as CE 0.
  o.unitsPerCe = o.rdCes ? (x / o.rdCes) & 0xFF : 0;
  const uint32_t u = o.strideCode;
  o.scanStride = (u == 2 || u == 3)    ? 4
                 : (u == 5 || u == 6)  ? 8
                 : (u == 7 || u == 8)  ? 16
                 : (u == 9 || u == 10) ? 32
                                       : 0;
  // With p set two slots share one step, so the step has to be twice as long.
  if (o.p) o.scanStride *= 2;
  o.pageHighFirst = jsonField(nand, "pageHighFirst", true);
  const json flash = jsonField(nand, "flash", json::object());
  o.flashCes = jsonField(flash, "ces", 1u) & 0xFF;
  o.flashSlots = jsonField(flash, "slots", 1u) & 0xFF;
  if (nand.contains("bad") && nand["bad"].is_array()) {
    for (const auto& e : nand["bad"]) {
      // Throwing here leaves the cache untouched, so a malformed section is reported again on the
      // next command.
      if (!e.is_array() || e.size() != 4) throw BadField("nand.bad", e, "[ce, slot, block, mark]");
      const uint32_t ce = e[0].get<uint32_t>(), slot = e[1].get<uint32_t>(), block = e[2].get<uint32_t>();
      const uint8_t mark = static_cast<uint8_t>(e[3].get<uint32_t>());
      // The key order is (ce, block, slot) while the entry has slot before block. If an entry is
      // repeated, the last mark wins here, but the counts and the list include both.
      o.marks[{ce, block, slot}] = mark;
      // The map creates a (0, 0) pair on first use, so no separate insert is needed.
      auto& n = o.counts[{ce, slot}];
      (mark == 0 ? n.first : n.second) += 1;
      o.bad.push_back(e);
    }
  }
  // The model is stored only after it is fully built, as nothing may change it once it is shared.
  cache[key] = model;
  return last = model;
}

std::pair<uint32_t, uint32_t> plantedCounts(const Model& o, uint32_t ce, uint32_t slot) {
  const auto it = o.counts.find({ce, slot});
  return it == o.counts.end() ? std::make_pair(0u, 0u) : it->second;
}

// A CE's slot j in the position tables: (record, group, slot in group).
struct Position {
  uint32_t record, group, slot;
};
// Splits a CE's running slot number, slot fastest, then group, then record. With 2 groups of 4
// slots, j = 13 gives record 13 / 8 = 1, group 3 % 2 = 1, slot 1. Zero sizes are raised to 1 so
// the divisions hold.
Position positionOf(const json& nand, uint32_t j) {
  const json pos = jsonField(nand, "positions", json::object());
  const uint32_t groups = std::max(1u, jsonField(pos, "groups", 1u));
  const uint32_t slots = std::max(1u, jsonField(pos, "slots", 4u));
  return {j / (groups * slots), (j / slots) % groups, j % slots};
}

// --- raw flash pages ---

uint32_t slotPage(const Model& o, uint32_t k) {
  // Page where slot k keeps its mark. With stride 16 and p set, slot 7 is on page 3 * 16 + 1 = 49;
  // without p and with stride 4, slot 3 is on page 12.
  return o.p ? (k / 2) * o.scanStride + (k % 2) : k * o.scanStride;
}

// Builds 512 data bytes and 16 spare bytes. The spare area starts as 0xFF, the state of an
// unmarked block; planted marks go in first, and the BT and CS overlays after them may overwrite
// the mark byte.
std::vector<uint8_t> rawPage(const Model& o, const ScsiExchange& x) {
  std::vector<uint8_t> b(528, 0);
  std::fill(b.begin() + 512, b.end(), 0xFF);
  const uint32_t unit = x.cdb[4];
  const uint32_t block = (uint32_t(x.cdb[5]) << 8) | x.cdb[6];
  const uint32_t page = o.pageHighFirst ? (uint32_t(x.cdb[7]) << 8) | x.cdb[8] : (uint32_t(x.cdb[8]) << 8) | x.cdb[7];
  // Unit and block are joined into one running block number, which is then split again by the
  // blocks of a CE. In the "rawScan" preset unit 3 block 1 is 3 * 16 + 1 = 49, and with 32 blocks
  // per CE that is CE 1, block 17.
  const uint64_t linear = uint64_t(unit) * o.blocksPerUnit + block;
  const uint64_t range = uint64_t(o.unitsPerCe) * o.blocksPerUnit;
  const uint32_t ce = range ? static_cast<uint32_t>(linear / range) : 0;
  const uint32_t b0 = range ? static_cast<uint32_t>(linear % range) : static_cast<uint32_t>(linear);
  // Looks for the slot whose mark page was asked for. The first match ends the search, so with
  // stride 0 page 0 answers for slot 0 alone. Slots from 8 up are not visible on raw pages.
  for (uint32_t k = 0; k < 8; ++k) {
    if (slotPage(o, k) != page) continue;
    if (const auto it = o.marks.find({ce, b0, k}); it != o.marks.end()) b[512 + 5] = it->second;
    break;
  }
  const json& nand = o.nand;
  if (nand.contains("btPages") && nand["btPages"].is_array()) {
    for (const auto& t : nand["btPages"]) {
      if (jsonField(t, "ce", 0u) != ce || jsonField(t, "block", 0u) != b0) continue;
      const uint32_t at = jsonField(t, "page", 0u);
      // Page 0 of a listed block carries the tag whatever "bt" says; the page holding the figures
      // carries it unless "bt" is false.
      if (page == 0 || (page == at && jsonField(t, "bt", true))) {
        b[512] = 'B';
        b[513] = 'T';
        b[514] = b[515] = 0xFF;
        // Resets the mark byte, so a tagged page does not also read as a bad block.
        b[517] = 0xFF;
      }
      if (page == at && t.contains("figuresAt")) {
        const uint32_t from = jsonField(t, "figuresAt", 496u);
        const std::vector<uint32_t> figures = jsonField(t, "figures", std::vector<uint32_t>{});
        // Figures reach no further than the page's data area.
        for (size_t j = 0; j < figures.size() && from + 2 * j + 2 <= 512; ++j) putBe(&b[from + 2 * j], 2, figures[j]);
      }
    }
  }
  // Runs after the BT overlay, so a block listed in both shows CS on page 0. The value takes the
  // last two data bytes, over any figures there.
  if (nand.contains("cs") && nand["cs"].is_array() && page == 0) {
    for (const auto& t : nand["cs"]) {
      if (jsonField(t, "ce", 0u) != ce || jsonField(t, "block", 0u) != b0) continue;
      b[512] = 'C';
      b[513] = 'S';
      b[514] = b[515] = 0;
      b[517] = 0xFF;
      putBe(&b[510], 2, jsonField(t, "value", 0u));
    }
  }
  return b;
}

// --- pages of fixed layout ---

std::vector<uint8_t> flashInfoPage(const Model& o) {
  std::vector<uint8_t> b(512, 0);
  const json f = jsonField(o.nand, "flash", json::object());
  const std::vector<uint32_t> id = jsonField(f, "id", std::vector<uint32_t>{0x98, 0xDE, 0x94, 0x93, 0x76, 0x50});
  for (size_t i = 0; i < id.size() && i < 6; ++i) b[i] = static_cast<uint8_t>(id[i]);
  b[16] = static_cast<uint8_t>(jsonField(f, "b16", 0u));
  b[31] = static_cast<uint8_t>(jsonField(f, "q", 1u));
  b[58] = static_cast<uint8_t>(jsonField(f, "b58", 1u));
  b[59] = static_cast<uint8_t>(jsonField(f, "layout", 0u));
  putBe(&b[64], 4, jsonField(f, "N", 1024u));
  putBe(&b[68], 4, jsonField(f, "b68", 1024u));
  putBe(&b[76], 4, jsonField(f, "b76", 0u));
  b[84] = static_cast<uint8_t>(o.flashSlots);
  b[85] = static_cast<uint8_t>(o.flashCes);
  putBe(&b[88], 4, jsonField(f, "reserve", 0u));
  b[92] = static_cast<uint8_t>(jsonField(f, "groups", 1u));
  const std::vector<uint32_t> spares = jsonField(f, "spares", std::vector<uint32_t>{});
  // 16-bit values from byte 256 to the end of the page: the first 128 fit and putBeAt drops the
  // rest.
  for (size_t i = 0; i < spares.size(); ++i) putBeAt(b, 256 + 2 * i, 2, spares[i]);
  return b;
}

std::vector<uint8_t> divisorReply(const Model& o) {
  std::vector<uint8_t> b(528, 0);
  b[7] = static_cast<uint8_t>(jsonField(o.nand, "divisor", 1u));
  return b;
}

std::vector<uint8_t> attributePage(const Model& o) {
  std::vector<uint8_t> b(512, 0);
  const json attrs = jsonField(o.nand, "attributes", json::array());
  // Entries are 12 bytes apart, with the id at 2 and a six-byte little-endian value at 7. Entry
  // 41, the last allowed, ends at byte 504, within the page.
  for (size_t i = 0; i < attrs.size() && i < 42; ++i) {
    b[2 + 12 * i] = static_cast<uint8_t>(attrs[i][0].get<uint32_t>());
    putLe(&b[7 + 12 * i], 6, attrs[i][1].get<uint64_t>());
  }
  return b;
}

std::vector<uint8_t> wePage(const Model& o, uint32_t unit) {
  const json rd = jsonField(o.nand, "rd", json::object());
  const uint32_t h = jsonField(rd, "weHigh", 0xFFFFu);
  // 4096 words fill 8192 bytes. Another 8192 are added only when weHigh gives an offset for the
  // third bytes; 0xFFFF means there are none.
  std::vector<uint8_t> b(h == 0xFFFF ? 8192 : 16384, 0);
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t v = nandhealth::eraseCount(o.nand, unit, i);
    putBe(&b[2 * i], 2, v);
    // Count 131227 (0x2009B) is split into the word 0x009B and the byte 0x02. An offset between
    // 8192 and 12288 keeps all the high bytes clear of the words and inside the reply.
    if (h != 0xFFFF && h + i < b.size()) b[h + i] = static_cast<uint8_t>(v >> 16);
  }
  return b;
}

// --- the 06 85 page sets ---

std::vector<std::pair<uint32_t, uint32_t>> pairs(const json& list) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& e : list) out.emplace_back(e[0].get<uint32_t>(), e[1].get<uint32_t>());
  return out;
}

// Block number and selector choose the answer: 0xFFFF with 0xFE is the summary, 0xFFFF with 1 and
// up a spare list, selector 0 a page of entries. Anything else returns the 0xFF fill, which reads
// as an empty page.
std::vector<uint8_t> eraseCountPage(const Model& o, const ScsiExchange& x) {
  std::vector<uint8_t> b(512, 0xFF);
  const json e = jsonField(o.nand, "e85", json::object());
  const bool le = jsonField(e, "order", std::string("be")) == "le";
  const json rd = jsonField(o.nand, "rd", json::object());
  // An explicit "slots" wins; otherwise b304 = 71 means 16 entries a page and any other value 64.
  const uint32_t perPage = jsonField(e, "slots", jsonField(rd, "b304", 0u) == 71 ? 16u : 64u);
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  if (e.contains("pages")) {
    entries = pairs(e["pages"]);
  } else {
    const uint32_t n = jsonField(jsonField(o.nand, "flash", json::object()), "N", 1024u);
    for (uint32_t k = 0; k < n; ++k) entries.emplace_back(k, 100 + k % 50);
  }
  // A page has two halves of 64 four-byte cells: block numbers from 0 and their counts from 256,
  // matched by position.
  const auto put = [&](size_t at, uint32_t v) { le ? putLe(&b[at], 4, v) : putBe(&b[at], 4, v); };
  const uint32_t block = x.cdb[2] | (uint32_t(x.cdb[3]) << 8);
  const uint8_t sel = x.cdb[4];
  // Rounded up, so a partly filled page counts: 130 entries at 64 a page make 3 pages, and the
  // last holds 130 - 128 = 2.
  const uint32_t pagesTotal = perPage ? static_cast<uint32_t>((entries.size() + perPage - 1) / perPage) : 0;
  if (block == 0xFFFF && sel == 0xFE) {
    // The summary needs zeros around its fields, since leftover 0xFF bytes would read as part of
    // the numbers.
    std::fill(b.begin(), b.end(), 0);
    const uint32_t last = pagesTotal ? static_cast<uint32_t>(entries.size() - (pagesTotal - 1) * perPage) : 0;
    if (le) {
      putLe(&b[0], 2, pagesTotal);
      b[4] = static_cast<uint8_t>(last);
      putLe(&b[8], 4, static_cast<uint32_t>(entries.size()));
    } else {
      // Offsets 2 and 7 are the low ends of big-endian 32-bit fields at 0 and 4, so both byte
      // orders describe the same three fields.
      putBe(&b[2], 2, pagesTotal);
      b[7] = static_cast<uint8_t>(last);
      putBe(&b[8], 4, static_cast<uint32_t>(entries.size()));
    }
    return b;
  }
  if (block == 0xFFFF) {
    const json spares = jsonField(e, "spares", json::array());
    // Selectors count from 1 while the array counts from 0; selector 0 or one past the end leaves
    // the page empty.
    if (sel >= 1 && sel <= spares.size()) {
      const auto list = pairs(spares[sel - 1]);
      for (size_t i = 0; i < list.size() && i < 64; ++i) {
        put(4 * i, list[i].first);
        put(256 + 4 * i, list[i].second);
      }
    }
    // The list ends at block number 0xFFFF (the fill).
    return b;
  }
  if (sel == 0 && block < pagesTotal) {
    // The limit of 64 keeps the numbers out of the half that holds the counts, even if "slots" is
    // set higher. A short last page keeps 0xFF in its unused cells.
    for (uint32_t i = 0; i < perPage && i < 64; ++i) {
      const size_t k = size_t(block) * perPage + i;
      if (k >= entries.size()) break;
      put(4 * i, entries[k].first);
      put(256 + 4 * i, entries[k].second);
    }
  }
  return b;
}

std::vector<uint8_t> rangeReply(const Model& o, const ScsiExchange& x) {
  std::vector<uint8_t> b(14336, 0);
  const json r = jsonField(o.nand, "ranges", json::object());
  // Address 255, 0, 0, 0 asks for the dimensions a reader needs before it can walk the ranges, so
  // it never returns counts.
  if (x.cdb[2] == 255 && x.cdb[3] == 0 && x.cdb[4] == 0 && x.cdb[5] == 0) {
    b[0] = static_cast<uint8_t>(jsonField(r, "records", 1u));
    b[1] = static_cast<uint8_t>(jsonField(r, "ces", 1u));
    b[2] = static_cast<uint8_t>(jsonField(r, "groups", 1u));
    b[3] = static_cast<uint8_t>(jsonField(r, "interleave", 1u));
    return b;
  }
  const uint32_t entries = jsonField(r, "entries", 16u);
  putBe(&b[4], 2, entries);
  // Entries start at byte 16 and the bound lets 7160 of them into the reply, while the header
  // carries the configured number.
  for (uint32_t i = 0; i < entries && 16 + 2 * i + 2 <= b.size(); ++i)
    putBe(&b[16 + 2 * i], 2, nandhealth::rangeCount(x.cdb[2], x.cdb[3], x.cdb[4], x.cdb[5], i));
  return b;
}

// --- the 06 95 tables ---

uint32_t listBlock(const Model& o, uint32_t ce, uint32_t block) {
  return o.flashCes ? block * o.flashCes + ce : block;
}

// 3-byte list entries (BE block number, bit 15 grown, then the plane byte) from `at`.
void putSlotList(const Model& o, std::vector<uint8_t>& b, size_t at) {
  size_t k = at;
  for (const auto& e : o.bad) {
    const uint32_t ce = e[0], slot = e[1], block = e[2], mark = e[3];
    // With 2 CEs the entry [1, 3, 5, 0x11] becomes block 11 with the grown bit, 0x800B, followed
    // by slot 3. The mask keeps a large block number from setting that bit by itself.
    putBeAt(b, k, 2, (listBlock(o, ce, block) & 0x7FFF) | (mark ? 0x8000 : 0));
    if (k + 2 < b.size()) b[k + 2] = static_cast<uint8_t>(slot);
    k += 3;
  }
  // A block number of 0xFFFF ends the list; it is left out if the buffer has no room.
  putBeAt(b, k, 2, 0xFFFF);
}

struct SlotRecord {
  uint32_t bad, base, limit, fallback, top;
};
SlotRecord slotRecordOf(const Model& o, uint32_t ce, uint32_t slot) {
  const auto [initial, grown] = plantedCounts(o, ce, slot);
  const int32_t spare = nandhealth::spareOf(o.nand, ce, slot);
  SlotRecord r{initial + grown, 10 + slot, 0xFFFF, static_cast<uint32_t>(spare), 0};
  // Last number of a run that starts at base and holds the bad blocks and the spares: CE 1 slot 3
  // of the small preset gives 13 + 2 + 24 - 1 = 38.
  r.top = r.base + r.bad + static_cast<uint32_t>(spare) - 1;
  for (const auto& e : jsonField(o.nand, "slotRecords", json::array())) {
    if (jsonField(e, "ce", 0u) != ce || jsonField(e, "slot", 0u) != slot) continue;
    // Each field keeps its computed value unless overridden. top was worked out earlier and does
    // not follow a changed bad or base, so a test that wants it changed must give it too.
    r.bad = jsonField(e, "bad", r.bad);
    r.base = jsonField(e, "base", r.base);
    r.limit = jsonField(e, "limit", r.limit);
    r.fallback = jsonField(e, "fallback", r.fallback);
    r.top = jsonField(e, "top", r.top);
  }
  return r;
}

// Slot records of every CE area that fits below `end` (bad, base, limit, fallback, top).
void putSlotRecords(const Model& o, std::vector<uint8_t>& b, uint32_t area, size_t end) {
  for (uint32_t c = 0; c < o.flashCes; ++c)
    for (uint32_t j = 0; j < o.flashSlots && 16 * (j + 1) <= area; ++j) {
      const size_t at = size_t(c) * area + 16 * j;
      if (at + 16 > end) continue;
      const SlotRecord r = slotRecordOf(o, c, j);
      putBe(&b[at], 2, r.bad);
      putBe(&b[at + 2], 2, r.base);
      putBe(&b[at + 6], 2, r.limit);
      putBe(&b[at + 8], 2, r.fallback);
      putBe(&b[at + 10], 2, r.top);
    }
}

// Unlike putSlotList, the block is little-endian and the grown flag is bit 7 of the slot byte: [1,
// 3, 5, 0x11] with 2 CEs is written as 0B 00 83. A width of 4 leaves a zero byte after each entry.
std::vector<uint8_t> entryList(const Model& o) {
  std::vector<uint8_t> b(16384, 0);
  const uint32_t width = jsonField(o.nand, "entryBytes", 3u) == 4 ? 4 : 3;
  size_t k = 0;
  for (const auto& e : o.bad) {
    const uint32_t ce = e[0], slot = e[1], block = e[2], mark = e[3];
    if (k + width > b.size()) break;
    putLe(&b[k], 2, listBlock(o, ce, block));
    b[k + 2] = static_cast<uint8_t>((slot & 0x7F) | (mark ? 0x80 : 0));
    k += width;
  }
  if (jsonField(o.nand, "noEnd", false)) {
    // Fills the rest with entries for block 1, so a reader meets no end mark and has to stop at
    // the end of the buffer.
    for (; k + width <= b.size(); k += width) {
      putLe(&b[k], 2, 1);
      b[k + 2] = 0;
    }
  } else {
    putLeAt(b, k, 2, 0xFFFF);
  }
  return b;
}

// Records carry no address, so their order, CE by CE and slot by slot after 16 header bytes, is
// the only key. With 4 slots, CE 1 slot 3 is at 16 + 16 * 7 = 128. Clean slots must therefore be
// written too.
std::vector<uint8_t> recordList(const Model& o) {
  std::vector<uint8_t> b(16384, 0);
  size_t k = 16;
  for (uint32_t c = 0; c < o.flashCes; ++c)
    for (uint32_t j = 0; j < o.flashSlots && k + 16 <= b.size(); ++j, k += 16) {
      const auto [initial, grown] = plantedCounts(o, c, j);
      putBe(&b[k + 4], 4, initial);
      putBe(&b[k + 8], 4, grown);
      putBe(&b[k + 12], 4, static_cast<uint32_t>(nandhealth::spareOf(o.nand, c, j)));
    }
  // A record of all 0xFF ends the table; with "noEnd" the remainder stays zero.
  if (!jsonField(o.nand, "noEnd", false) && k + 16 <= b.size()) std::fill(b.begin() + k, b.begin() + k + 16, 0xFF);
  return b;
}

// The header of the position tables and every position of it.
struct PositionHeader {
  uint32_t records, ces, groups, slots;
};
// Values are passed on as configured, without the minimum of 1 that positionOf applies, so a zero
// dimension shows in the header and gives a table without positions.
PositionHeader positionHeader(const Model& o) {
  const json pos = jsonField(o.nand, "positions", json::object());
  return {jsonField(pos, "records", 1u), jsonField(pos, "ces", 1u), jsonField(pos, "groups", 1u),
          jsonField(pos, "slots", 4u)};
}

std::vector<uint8_t> positionList(const Model& o) {
  std::vector<uint8_t> b(16384, 0);
  const PositionHeader h = positionHeader(o);
  // The header order is groups, records, CEs, slots here, while compactTable writes records, CEs,
  // groups, slots.
  b[0] = static_cast<uint8_t>(h.groups);
  b[1] = static_cast<uint8_t>(h.records);
  b[2] = static_cast<uint8_t>(h.ces);
  b[3] = static_cast<uint8_t>(h.slots);
  size_t k = 16;
  for (uint32_t c = 0; c < h.ces; ++c)
    for (uint32_t j = 0; j < h.records * h.groups * h.slots && k + 16 <= b.size(); ++j, k += 16) {
      const Position p = positionOf(o.nand, j);
      // Counts are looked up by the running number j, not by p.slot, because the planted entries
      // number slots across the whole CE.
      const auto [initial, grown] = plantedCounts(o, c, j);
      b[k] = static_cast<uint8_t>(p.group);
      b[k + 1] = static_cast<uint8_t>(p.record);
      b[k + 2] = static_cast<uint8_t>(c);
      b[k + 3] = static_cast<uint8_t>(p.slot);
      putBe(&b[k + 4], 4, initial);
      putBe(&b[k + 8], 4, grown);
      putBe(&b[k + 12], 4, static_cast<uint32_t>(nandhealth::spareOf(o.nand, c, j)));
    }
  if (!jsonField(o.nand, "noEnd", false) && k + 16 <= b.size()) std::fill(b.begin() + k, b.begin() + k + 16, 0xFF);
  return b;
}

std::vector<uint8_t> compactTable(const Model& o) {
  std::vector<uint8_t> b(5120, 0);
  const PositionHeader h = positionHeader(o);
  b[0] = static_cast<uint8_t>(h.records);
  b[1] = static_cast<uint8_t>(h.ces);
  b[2] = static_cast<uint8_t>(h.groups);
  b[3] = static_cast<uint8_t>(h.slots);
  for (uint32_t c = 0; c < h.ces; ++c)
    for (uint32_t j = 0; j < h.records * h.groups * h.slots; ++j) {
      const Position p = positionOf(o.nand, j);
      // Cells have fixed places: 32 per record, 8 per CE, 4 per group. CE 1 slot 3 of record 0 is
      // cell 11, at 1024 + 176 = 1200. Up to 4 CEs, 2 groups and 4 slots keep the cells apart.
      const size_t at = 1024 + 16 * (32 * size_t(p.record) + 8 * c + 4 * p.group + p.slot);
      if (at + 16 > b.size()) continue;
      const auto [initial, grown] = plantedCounts(o, c, j);
      putBe(&b[at], 2, initial);
      putBe(&b[at + 2], 2, grown);
      // An invented figure that tells the cells apart: CE 1 slot 3 gets 113.
      putBe(&b[at + 4], 2, 100 + 10 * c + j);
      putBe(&b[at + 6], 2, static_cast<uint32_t>(nandhealth::spareOf(o.nand, c, j)));
    }
  return b;
}

// Holds 8 CE areas of 64 records, which exactly fill the 8192 bytes before the bad-block list. The
// last four bytes are kept for the trailer.
std::vector<uint8_t> longTable(const Model& o) {
  std::vector<uint8_t> b(32768, 0);
  for (uint32_t c = 0; c < o.flashCes && c < 8; ++c)
    for (uint32_t j = 0; j < o.flashSlots && j < 64; ++j) {
      const size_t at = 1024 * size_t(c) + 16 * j;
      const SlotRecord r = slotRecordOf(o, c, j);
      const Position p = positionOf(o.nand, j);
      putBe(&b[at + 6], 2, r.limit);
      putBe(&b[at + 8], 2, r.fallback);
      b[at + 12] = static_cast<uint8_t>(c);
      b[at + 13] = static_cast<uint8_t>(p.record);
      b[at + 14] = static_cast<uint8_t>(p.slot);
      b[at + 15] = static_cast<uint8_t>(p.group);
    }
  size_t k = 8192;
  for (const auto& e : o.bad) {
    const uint32_t ce = e[0], slot = e[1], block = e[2], mark = e[3];
    if (k + 6 > 32764) break;
    const Position p = positionOf(o.nand, slot);
    // The CE has its own byte in these entries, so the block is not interleaved as in the other
    // lists: [1, 3, 5, 0x11] gives 0x8005, then slot 3, record 0, group 0, CE 1.
    putBe(&b[k], 2, (block & 0x7FFF) | (mark ? 0x8000 : 0));
    b[k + 2] = static_cast<uint8_t>(p.slot);
    b[k + 3] = static_cast<uint8_t>(p.record);
    b[k + 4] = static_cast<uint8_t>(p.group);
    b[k + 5] = static_cast<uint8_t>(ce);
    k += 6;
  }
  // The end entry needs six free bytes before the trailer, so a completely full list has none.
  if (!jsonField(o.nand, "noEnd", false) && k + 6 <= 32764) std::fill(b.begin() + k, b.begin() + k + 6, 0xFF);
  if (jsonField(o.nand, "dil", false)) std::memcpy(&b[32764], "DIL\x01", 4);
  return b;
}

std::vector<uint8_t> slotRecordLayout(const Model& o, bool reducedList, bool reducedRecords) {
  std::vector<uint8_t> b(16384, 0);
  if (reducedList) {
    putSlotList(o, b, 0);
  } else if (reducedRecords) {
    putSlotRecords(o, b, 512, b.size());
  } else {
    // The records stop at 8192, where the list begins, so CE areas from the ninth on are left out
    // rather than overwritten.
    putSlotRecords(o, b, 1024, 8192);
    putSlotList(o, b, 8192);
  }
  return b;
}

// Patches apply in list order to a finished reply when their bytes match the start of the command,
// so a later one wins where two overlap. They change bytes but never lengthen the reply.
void applyReplyPatches(const json& nand, const ScsiExchange& x, std::vector<uint8_t>& b) {
  for (const auto& p : jsonField(nand, "replyPatches", json::array())) {
    const std::vector<uint8_t> prefix = sdkdev::fromHex(jsonField(p, "cdb", std::string()));
    if (prefix.size() > x.cdb.size() || !std::equal(prefix.begin(), prefix.end(), x.cdb.begin())) continue;
    const std::vector<uint8_t> data = sdkdev::fromHex(jsonField(p, "data", std::string()));
    const size_t at = jsonField(p, "at", 0u);
    for (size_t i = 0; i < data.size() && at + i < b.size(); ++i) b[at + i] = data[i];
  }
}

}  // namespace

// Returns false for a command it does not model, before any reply is made. The requested length is
// part of the dispatch, since the 85 and 95 commands have variants that differ in it.
bool nandHealthCommand(Drive&, const json& s, ScsiExchange& x) {
  // The section has to be checked before modelOf, which reads s["nand"] without asking whether it
  // is there.
  if (!s.contains("nand") || !s["nand"].is_object() || x.cdb[0] != 0x06) return false;
  if (x.direction != ScsiExchange::Direction::In) return false;
  const auto model = modelOf(s);
  const Model& o = *model;
  std::vector<uint8_t> b;
  const size_t want = x.data.size();
  switch (x.cdb[1]) {
    case 0x03:
      if (x.cdb[9] != 0x81) return false;
      x.note = "06 03 flash page";
      b = rawPage(o, x);
      break;
    case 0x56:
      x.note = "06 56 flash information";
      b = flashInfoPage(o);
      break;
    case 0xA0:
      x.note = "06 A0 parameters";
      b = divisorReply(o);
      break;
    case 0xA5:
      x.note = "06 A5 attributes";
      b = attributePage(o);
      break;
    case 0x05:
      if (x.cdb[2] != 'W' || x.cdb[3] != 'E') return false;
      x.note = "06 05 WE";
      b = wePage(o, x.cdb[4]);
      break;
    case 0x85:
      x.note = want == 14336 ? "06 85 range" : "06 85 erase counts";
      b = want == 14336 ? rangeReply(o, x) : eraseCountPage(o, x);
      break;
    case 0x95: {
      const bool fa = x.cdb[4] == 0xFA;
      x.note = "06 95 table";
      // The order of these tests matters: the 5120-byte request must come before the general one
      // for table 0, and 2/1 with 0xFA gives reduced records even when 32768 bytes are wanted.
      if (x.cdb[2] == 0 && want == 5120)
        b = compactTable(o);
      else if (x.cdb[2] == 0) {
        const std::string layout = jsonField(o.nand, "t95", std::string("entries"));
        // Any other "t95" value, the default included, gives the entry list.
        b = layout == "records" ? recordList(o) : layout == "positions" ? positionList(o) : entryList(o);
      } else if (x.cdb[2] == 2 && x.cdb[3] == 0 && !fa)
        b = slotRecordLayout(o, false, false);
      else if (x.cdb[2] == 2 && x.cdb[3] == 2 && fa)
        b = slotRecordLayout(o, true, false);
      else if (x.cdb[2] == 2 && x.cdb[3] == 1 && fa)
        b = slotRecordLayout(o, false, true);
      else if (x.cdb[2] == 2 && x.cdb[3] == 1 && want == 32768)
        b = longTable(o);
      else
        return false;
      break;
    }
    default:
      return false;
  }
  // Patches go in last, so a test can override any byte the layouts produced.
  applyReplyPatches(o.nand, x, b);
  sdkdev::reply(x, b);
  return true;
}

// Writes the geometry into a page the caller already filled, using the same defaults as modelOf so
// that page and replies agree. Offsets are not checked: b needs 413 bytes for DEFAULT and INFO,
// and 305 for RD when b304 is set.
void nandIntoPage(const json& s, const char* page, std::vector<uint8_t>& b) {
  if (!s.contains("nand") || !s["nand"].is_object()) return;
  const json& nand = s["nand"];
  const std::string name = page;
  if (name == "DEFAULT" || name == "INFO") {
    putBe(&b[382], 2, jsonField(nand, "chip", 0x9513u));
    const std::vector<uint32_t> version = jsonField(nand, "version", std::vector<uint32_t>{1, 5});
    for (size_t i = 0; i < version.size() && i < 2; ++i) b[148 + i] = static_cast<uint8_t>(version[i]);
    b[150] = static_cast<uint8_t>(jsonField(nand, "flashCode", 0x10u));
    b[173] = static_cast<uint8_t>(jsonField(nand, "multiplier", 1u));
    // Stride code in the high nibble, type in the low one: 5 and 8 give 0x58.
    b[396] = static_cast<uint8_t>((jsonField(nand, "strideCode", 2u) << 4) | (jsonField(nand, "flashType", 0u) & 0x0F));
    b[397] = static_cast<uint8_t>(jsonField(nand, "b397", 0u));
    b[412] = static_cast<uint8_t>(jsonField(nand, "b412", 0u));
  } else if (name == "RD") {
    const json rd = jsonField(nand, "rd", json::object());
    b[0] = static_cast<uint8_t>(jsonField(rd, "layout", 0xA5u));
    b[1] = static_cast<uint8_t>(jsonField(rd, "multiplier", 1u));
    const uint32_t top = jsonField(rd, "top", 0x100u);
    putLe(&b[4], 2, top);
    // A top beyond 16 bits puts its upper half at 193 and flags it with 0xAA: 0x12345 is stored as
    // 45 23 at byte 4 and 01 00 at byte 193.
    if (top > 0xFFFF) {
      b[192] = 0xAA;
      putLe(&b[193], 2, top >> 16);
    }
    putLe(&b[6], 2, jsonField(rd, "blocksPerUnit", 64u));
    putLe(&b[21], 2, jsonField(rd, "entries", 0u));
    putLe(&b[31], 2, jsonField(rd, "excluded", 0u));
    b[35] = static_cast<uint8_t>(jsonField(rd, "ces", 1u));
    b[164] = static_cast<uint8_t>(jsonField(rd, "b164", 0u));
    putBe(&b[180], 2, jsonField(rd, "weHigh", 0xFFFFu));
    b[261] = static_cast<uint8_t>(jsonField(rd, "b261", 100u));
    // Written only when configured; otherwise the byte already in the page stays.
    if (rd.contains("b304")) b[304] = static_cast<uint8_t>(jsonField(rd, "b304", 0u));
  } else if (name == "DI") {
    const json di = jsonField(nand, "di", json::object());
    // DI is rebuilt from zero, while the other pages keep the bytes not set here.
    std::fill(b.begin(), b.end(), 0);
    const uint32_t units = jsonField(di, "units", 1u);
    putLe(&b[0], 2, units);
    const std::vector<uint32_t> base = jsonField(di, "base", std::vector<uint32_t>{});
    // A given base list is used as it is, and units beyond it stay zero. Without one, 4 units get
    // 100 to 103.
    for (size_t i = 0; 2 + 2 * i + 2 <= b.size(); ++i) {
      if (i < base.size())
        putLe(&b[2 + 2 * i], 2, base[i]);
      else if (base.empty() && i < units)
        putLe(&b[2 + 2 * i], 2, 100 + i);
    }
    // Must follow the loop, as byte 2 is also the low byte of the first base value.
    if (di.contains("byte2")) b[2] = static_cast<uint8_t>(jsonField(di, "byte2", 0u));
  }
}

}  // namespace transport
}  // namespace sim
