// The 7853 controller: its stages, the access-key gate, the vendor blocks of D0h-D2h on the DDR
// buffer, the NAND sequencer and the ISP path, and the page transfer to the firmware handlers.
#include "sim/Controller7853.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "sim/AtaDevice.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "transport/MakerFlash.h"

namespace sim {
namespace c7853 {
namespace {

using namespace nvme;
using transport::ScsiExchange;

constexpr size_t kJournalKept = 1024;
constexpr uint32_t kPage = 512;             // the CDB page of a page transfer
constexpr uint32_t kPageRound = 1024;       // hosts round a page's data up to whole KiB
constexpr uint32_t kReportBytes = 512;      // DDR selector 2
constexpr size_t kCompletionAt = 508;       // the script's completion word in it
constexpr uint32_t kSpareHalfBytes = 128;   // 'X'
constexpr uint32_t kDdrBytes = 128 * 1024;  // the DDR staging buffer
constexpr uint32_t kIspMax = 4 * 1024 * 1024;
constexpr uint32_t kParameterBytes = 16;
constexpr uint8_t kScSequenceError = 0x0C;
constexpr char kBurnerMark[] = "QS7853BN";
constexpr size_t kBurnerHeader = 16;

constexpr uint8_t kVendorNone = 0xD0;
constexpr uint8_t kVendorOut = 0xD1;
constexpr uint8_t kVendorIn = 0xD2;

// What the controller wrote a page with through its sequencer: the scrambler seed ('V' bytes 1-4),
// the ECC mode ('P' byte 1) and the spare marks ('X' halves), which its engines put on the flash
// with the page data.
struct Seal {
  std::array<uint8_t, 4> seed{};
  uint8_t ecc = 0;
  std::vector<uint8_t> marks[2];
  bool sameCoding(const Seal& o) const { return seed == o.seed && ecc == o.ecc; }
};
using SealKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // CE, die, block, page

struct State {
  bool initialised = false;
  uint64_t absencesSeen = 0;
  Stage stage = Stage::Firmware;
  bool keyed = false;
  std::map<uint8_t, std::vector<uint8_t>> parameters;
  std::vector<uint8_t> spare[2];
  std::vector<uint8_t> ddr;
  std::vector<uint8_t> report = std::vector<uint8_t>(kReportBytes, 0);
  std::vector<uint8_t> lastSpare;
  uint32_t completion = 0;  // the last script's completion word
  std::vector<uint8_t> image;
  bool imageComplete = false;
  std::optional<std::array<uint8_t, 16>> waitingCdb;  // a data-in CDB page awaiting its D2h 66h
  int burnerIdentities = 0;  // identities the running burner answered
  // Kept over power cycles: what tests set and read.
  int jumpsIgnored = 0;
  std::map<uint8_t, std::vector<uint8_t>> pageReplies;
  std::vector<std::vector<uint8_t>> infoPages;
  std::map<SealKey, Seal> seals;  // the flash keeps its pages
  std::deque<Request> journal;
  std::vector<Failure> failures;
  bool failuresLoaded = false;
};

std::mutex& modelMutex() {
  static std::mutex m;
  return m;
}

const nlohmann::json& settings(const Drive& d) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto it = d.spec().sections.find("controller7853");
  return it != d.spec().sections.end() && it->is_object() ? *it : empty;
}

void powerOn(Drive& d, State& st) {
  State fresh;
  fresh.jumpsIgnored = st.jumpsIgnored;
  fresh.pageReplies = std::move(st.pageReplies);
  fresh.infoPages = std::move(st.infoPages);
  fresh.seals = std::move(st.seals);
  fresh.journal = std::move(st.journal);
  fresh.failures = std::move(st.failures);
  fresh.failuresLoaded = st.failuresLoaded;
  st = std::move(fresh);
  st.initialised = true;
  st.absencesSeen = d.absences();
}

// The caller holds modelMutex().
State& stateOf(Drive& d) {
  auto& slot = d.controller7853State();
  if (!slot) slot = std::make_shared<State>();
  State& st = *static_cast<State*>(slot.get());
  if (!st.initialised || st.absencesSeen != d.absences()) powerOn(d, st);
  if (!st.failuresLoaded) {
    st.failuresLoaded = true;
    const auto& s = settings(d);
    const auto it = s.find("fail");
    if (it != s.end()) {
      if (!it->is_array()) throw BadField("fail", *it, "an array of failures");
      for (const auto& f : *it) {
        Failure x;
        x.opcode = jsonField(f, "opcode", x.opcode);
        x.subOp = jsonField(f, "subOp", x.subOp);
        x.count = jsonField(f, "count", x.count);
        x.sct = jsonField(f, "sct", x.sct);
        x.sc = jsonField(f, "sc", x.sc);
        st.failures.push_back(x);
      }
    }
  }
  return st;
}

template <class F>
auto withState(Drive& d, F f) {
  std::lock_guard<std::mutex> lock(modelMutex());
  return f(stateOf(d));
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}

std::string revisionSetting(const Drive& d, const char* name, const char* def) {
  const std::string r = jsonField(settings(d), name, def);
  if (r.size() > 8) throw BadField(name, settings(d)[name], "at most 8 characters");
  return r;
}

// The revision of the running code; empty in the firmware (the drive's own).
std::string revisionOf(const Drive& d, Stage s) {
  if (s == Stage::Firmware) return {};
  if (s == Stage::Rom || jsonField(settings(d), "identifyKeepsRom", false))
    return revisionSetting(d, "romRevision", "EAR10000");
  return revisionSetting(d, "burnerRevision", "EAB10000");
}

// The revision an identity reads. A burner set to fall back ("burnerFallsBackAfter") answers that
// many identities, then the ROM code runs again.
std::string identify(Drive& d, State& st) {
  if (st.stage == Stage::Burner) {
    const int after = jsonField(settings(d), "burnerFallsBackAfter", -1);
    if (after >= 0 && st.burnerIdentities++ >= after) {
      st.stage = Stage::Rom;
      st.keyed = false;
      st.image.clear();
      st.imageComplete = false;
    }
  }
  return revisionOf(d, st.stage);
}

bool burnerImageGood(const std::vector<uint8_t>& image) {
  if (image.size() < kBurnerHeader || std::memcmp(image.data(), kBurnerMark, 8) != 0) return false;
  return le32(&image[8]) == image.size() &&
         le32(&image[12]) == fnv1a(image.data() + kBurnerHeader, image.size() - kBurnerHeader);
}

// ---- One command ----

struct Outcome {
  NvmeCompletion c;
  std::string note;
};

Outcome fail(uint8_t sc, std::string why) {
  Outcome o;
  o.c.sct = kSctGeneric;
  o.c.sc = sc;
  o.note = std::move(why);
  return o;
}

Outcome done(uint32_t bytes) {
  Outcome o;
  o.c.bytes = bytes;
  return o;
}

// The answer bytes, zero-padded or cut to the host's length.
Outcome answer(std::vector<uint8_t>& data, const std::vector<uint8_t>& bytes) {
  std::fill(data.begin(), data.end(), 0);
  std::copy_n(bytes.begin(), std::min(bytes.size(), data.size()), data.begin());
  return done(static_cast<uint32_t>(data.size()));
}

bool readsData(const std::array<uint8_t, 16>& cdb) {
  if (cdb[0] != 0x06) return false;
  if (cdb[1] == 0x56) return true;
  if (cdb[1] != 0xF6) return false;
  switch (cdb[2]) {
    case 0x14:
    case 0x81:
    case 0xFF:
    case 0xFB:
    case 0xFE:
    case 0xFC:
    case 0xF8:
      return true;
    case 0xBB:
    case 0xBF:
      return cdb[3] != 0;  // operation 00 stores, the others read
    default:
      return false;
  }
}

// An erase takes a page's seal with its data: a page written again afterwards (by a direct
// command, which seals nothing) reads back as it went. Run after every command that reaches the
// flash, so no seal outlives its page.
void dropErasedSeals(Drive& d, State& st) {
  if (st.seals.empty()) return;
  transport::withMakerFlash(d, [&](nand::Flash& f) {
    for (auto it = st.seals.begin(); it != st.seals.end();) {
      const auto& [ce, die, block, page] = it->first;
      it = f.pageProgrammed(ce, die, block, page) ? std::next(it) : st.seals.erase(it);
    }
  });
}

// A CDB as its handler in the firmware takes it; `x` carries direction and data.
Outcome runCdb(Drive& d, State& st, ScsiExchange& x) {
  using Dir = ScsiExchange::Direction;
  char name[16];
  std::snprintf(name, sizeof name, "%02X %02X %02X", x.cdb[0], x.cdb[1], x.cdb[2]);
  if (x.cdb[0] == 0x06 && x.cdb[1] == 0xF6 && (x.cdb[2] == 0x14 || x.cdb[2] == 0x81)) {
    const bool scan = x.cdb[2] == 0x14;
    const bool fits = x.direction == Dir::In && (scan ? x.data.size() == 4096
                                                      : x.data.size() == 3072 || x.data.size() == 65536);
    if (!fits) return fail(kScInvalidField, std::string(name) + ": length");
    return answer(x.data, st.pageReplies[x.cdb[2]]);
  }
  if (x.cdb[0] == 0x06 && x.cdb[1] == 0xF6 && x.cdb[2] == 0x17) {
    if (x.direction != Dir::Out || x.data.size() != 12288) return fail(kScInvalidField, std::string(name) + ": length");
    st.infoPages.push_back(x.data);
    return done(static_cast<uint32_t>(x.data.size()));
  }
  const bool known = transport::makerFlashCommand(d, x);
  dropErasedSeals(d, st);
  if (!known) return fail(kScInvalidField, std::string(name) + ": not known");
  if (x.win32Error || x.status != transport::kScsiStatusGood) {
    std::string why = std::string(name) + ": " + x.note;
    if (x.sense.size() >= 14) {
      char s[32];
      std::snprintf(s, sizeof s, " sense %X/%02X/%02X", x.sense[2] & 0x0F, x.sense[12], x.sense[13]);
      why += s;
    }
    return fail(kScInvalidField, why);
  }
  return done(x.transferred);
}

// A one-page write or read of the firmware's direct flash commands.
bool onePageCommand(const std::array<uint8_t, 16>& cdb, bool write) {
  if (cdb[0] != 0x06 || cdb[1] != 0xF6) return false;
  if (write) return cdb[2] == 0xEF || cdb[2] == 0xEB;
  return (cdb[2] == 0xFF || cdb[2] == 0xFB) && (cdb[10] | cdb[11] << 8) <= 1;
}

Outcome pageTransfer(Drive& d, State& st, const uint8_t* block, std::vector<uint8_t>& data) {
  const uint32_t padded = le32(block + 4);
  if (padded != data.size() || padded < kPage || padded % kPage != 0)
    return fail(kScInvalidField, "page transfer: padded size");
  ScsiExchange x;
  std::copy_n(data.begin(), 16, x.cdb.begin());
  x.cdbLength = 16;
  if (padded == kPage && readsData(x.cdb)) {
    st.waitingCdb = x.cdb;
    return done(padded);
  }
  st.waitingCdb.reset();
  x.data.assign(data.begin() + kPage, data.end());
  // A page write takes one page register of the data; the rest is padding: to whole sectors, and
  // to the whole KiB the host rounds a page to.
  const uint32_t reg = transport::makerFlashConfig(d).registerBytes();
  if (onePageCommand(x.cdb, true) && x.data.size() > reg &&
      x.data.size() - reg < kPageRound && std::all_of(x.data.begin() + reg, x.data.end(), [](uint8_t b) { return !b; }))
    x.data.resize(reg);
  x.direction = x.data.empty() ? ScsiExchange::Direction::None : ScsiExchange::Direction::Out;
  Outcome o = runCdb(d, st, x);
  if (o.c.ok()) o.c.bytes = padded;
  return o;
}

Outcome pageAnswer(Drive& d, State& st, const uint8_t* block, std::vector<uint8_t>& data) {
  if (!st.waitingCdb) return fail(kScSequenceError, "page answer without its page");
  ScsiExchange x;
  x.cdb = *st.waitingCdb;
  x.cdbLength = 16;
  st.waitingCdb.reset();
  if (le32(block + 4) != data.size() || data.empty()) return fail(kScInvalidField, "page answer: length");
  x.direction = ScsiExchange::Direction::In;
  // A page read takes the register; the rest of the KiB the host rounded the page to reads zero.
  size_t asked = data.size();
  const uint32_t reg = transport::makerFlashConfig(d).registerBytes();
  if (onePageCommand(x.cdb, false) && asked > reg && asked - reg < kPageRound) asked = reg;
  x.data.assign(asked, 0);
  Outcome o = runCdb(d, st, x);
  if (o.c.ok()) {
    std::fill(data.begin(), data.end(), 0);
    std::copy_n(x.data.begin(), std::min(x.data.size(), data.size()), data.begin());
    o.c.bytes = static_cast<uint32_t>(data.size());
  }
  return o;
}

// The seed, ECC mode and spare marks the controller holds now.
Seal currentSeal(const State& st) {
  Seal s;
  const auto v = st.parameters.find('V');
  if (v != st.parameters.end()) std::copy_n(v->second.begin() + 1, 4, s.seed.begin());
  const auto p = st.parameters.find('P');
  if (p != st.parameters.end()) s.ecc = p->second[1];
  s.marks[0] = st.spare[0];
  s.marks[1] = st.spare[1];
  return s;
}

// Seals the pages a script programmed with the coding in force, and reads the page a script
// loaded through the coding it was written with: under another seed or ECC mode the page's bytes
// descramble and decode into others (a stream of the two codings); its spare marks come back as
// the spare. `marks` gets them (empty when the page carries none).
void applySeals(Drive& d, State& st, uint8_t ce, size_t programsBefore, nand::RunResult& r,
                std::vector<uint8_t>& marks) {
  const Seal now = currentSeal(st);
  transport::withMakerFlash(d, [&](nand::Flash& f) {
    const auto programs = f.programLog(ce);
    for (size_t i = programsBefore; i < programs.size(); ++i)
      st.seals[{ce, programs[i].die, programs[i].block, programs[i].page}] = now;
    nand::PageKey k{};
    if (!r.readPage || !f.lastReadPage(ce, k) || !f.pageProgrammed(ce, k.die, k.block, k.page)) return;
    const auto it = st.seals.find({ce, k.die, k.block, k.page});
    if (it == st.seals.end()) return;
    const Seal& written = it->second;
    marks = written.marks[0];
    marks.insert(marks.end(), written.marks[1].begin(), written.marks[1].end());
    if (written.sameCoding(now)) return;
    uint8_t codings[10];
    std::copy(written.seed.begin(), written.seed.end(), codings);
    std::copy(now.seed.begin(), now.seed.end(), codings + 4);
    codings[8] = written.ecc;
    codings[9] = now.ecc;
    uint32_t x = fnv1a(codings, sizeof codings) | 1;
    for (uint8_t& b : r.output) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b ^= static_cast<uint8_t>(x | 1);
    }
  });
}

Outcome trigger(Drive& d, State& st, const uint8_t* block, std::vector<uint8_t>& data) {
  if (le32(block + 4) != data.size()) return fail(kScInvalidField, "script: length");
  const nand::Config flash = transport::makerFlashConfig(d);
  const uint8_t ce = block[10];
  if (ce >= flash.ces) return fail(kScInvalidField, "script: CE outside the array");
  std::vector<uint8_t> pageData = st.ddr;
  pageData.resize(size_t(block[8]) * 1024, 0);
  nand::RunResult r;
  size_t programsBefore = 0;
  transport::withMakerFlash(d, [&](nand::Flash& f) { programsBefore = f.programLog(ce).size(); });
  if (!transport::makerFlashScript(d, ce, data, pageData, r)) return fail(kScInvalidField, "script: frame");
  std::vector<uint8_t> marks;
  dropErasedSeals(d, st);
  applySeals(d, st, ce, programsBefore, r, marks);
  if (!r.output.empty()) st.ddr = r.output;
  st.report.assign(kReportBytes, 0);
  if (r.readPage) {
    std::copy_n(r.errorReport.begin(), std::min<size_t>(kCompletionAt, r.errorReport.size()), st.report.begin());
    // The register bytes past the page data are the spare.
    st.lastSpare = marks;
    if (marks.empty() && r.output.size() > flash.pageBytes)
      st.lastSpare.assign(r.output.begin() + flash.pageBytes, r.output.end());
  }
  putLe32(&st.report[kCompletionAt], r.completion);
  st.completion = r.completion;
  return done(static_cast<uint32_t>(data.size()));
}

Outcome ddrRead(State& st, const uint8_t* block, std::vector<uint8_t>& data) {
  if (le32(block + 4) != data.size() || data.empty()) return fail(kScInvalidField, "DDR read: length");
  switch (block[1]) {
    case 0:
      return answer(data, st.ddr);
    case 2:
      return answer(data, st.report);
    case 3: {
      std::vector<uint8_t> word(4);
      putLe32(word.data(), st.completion);
      return answer(data, word);
    }
    case 5:
      return answer(data, st.lastSpare);
    default:
      return fail(kScInvalidField, "DDR read: selector");
  }
}

Outcome ispChunk(State& st, const uint8_t* block, const std::vector<uint8_t>& data) {
  if (st.stage != Stage::Rom) return fail(kScSequenceError, "ISP chunk outside the ROM code");
  const uint8_t mode = block[1];
  const uint32_t offset = le32(block + 4);
  const uint32_t size = le32(block + 8);
  if (mode != 0 && mode != 2 && mode != 4) return fail(kScInvalidField, "ISP chunk: mode");
  if (size == 0 || size != data.size() || uint64_t(offset) + size > kIspMax)
    return fail(kScInvalidField, "ISP chunk: size");
  if (offset == 0) {
    st.image.clear();
    st.imageComplete = false;
  }
  if (offset > st.image.size()) return fail(kScInvalidField, "ISP chunk: a gap before the offset");
  if (st.image.size() < offset + size) st.image.resize(offset + size);
  std::copy(data.begin(), data.end(), st.image.begin() + offset);
  if (mode == 4) {
    st.image.resize(offset + size);
    st.imageComplete = true;
  }
  return done(size);
}

Outcome jump(Drive& d, State& st, const uint8_t* block) {
  const uint8_t target = block[1];
  if (target != 1 && target != 2) return fail(kScInvalidField, "jump: target");
  if (target == 2 && st.stage != Stage::Rom) return fail(kScSequenceError, "jump to the burner outside the ROM code");
  if (st.jumpsIgnored < jsonField(settings(d), "ignoreJumps", 0)) {
    ++st.jumpsIgnored;
    return done(0);
  }
  Stage next = Stage::Rom;
  if (target == 2 && st.imageComplete && burnerImageGood(st.image)) next = Stage::Burner;
  if (next != st.stage || target == 1) {
    st.stage = next;
    st.keyed = false;  // every stage change asks for the key again
    st.burnerIdentities = 0;
  }
  if (target == 1) {
    st.image.clear();
    st.imageComplete = false;
  }
  return done(0);
}

Outcome flashIds(Drive& d, std::vector<uint8_t>& data) {
  if (data.size() != 512) return fail(kScInvalidField, "flash IDs: length");
  const nand::Config c = transport::makerFlashConfig(d);
  std::vector<uint8_t> out(512, 0);
  for (uint32_t ce = 0; ce < c.ces && ce < 32; ++ce)
    std::copy_n(c.id.begin(), std::min<size_t>(c.id.size(), 8), out.begin() + ce * 8);
  return answer(data, out);
}

bool gated(uint8_t opcode, uint8_t sub) {
  if (opcode == kVendorNone) return sub == 0x02;
  if (opcode == kVendorOut) return sub == 'X' || sub == 'Q' || sub == 'R' || sub == 0x12 || sub == 0x66;
  if (opcode == kVendorIn) return sub == 0xD1 || sub == 0x66;
  return false;
}

bool flashWork(uint8_t opcode, uint8_t sub) {
  return (opcode == kVendorOut && (sub == 'R' || sub == 0x66)) || (opcode == kVendorIn && sub == 0x66);
}

Outcome dispatch(Drive& d, State& st, const NvmeCommand& cmd, std::vector<uint8_t>& data) {
  const uint8_t op = cmd.opcode();
  uint8_t block[16];
  putLe32(block, cmd.cdw12);
  putLe32(block + 4, cmd.cdw13);
  putLe32(block + 8, cmd.cdw14);
  putLe32(block + 12, cmd.cdw15);
  const uint8_t sub = block[0];
  if (op != kVendorNone && op != kVendorOut && op != kVendorIn) return fail(kScInvalidOpcode, "opcode");
  // A command that moves data names its length in dword 10.
  if (op != kVendorNone && uint64_t(cmd.cdw10) * 4 != data.size()) return fail(kScInvalidField, "dword 10");
  if (op != kVendorNone && data.size() > kDdrBytes && sub != 0x66) return fail(kScInvalidField, "transfer too long");
  if (op == kVendorNone && sub == 0x00) {
    st.keyed = settings(d).contains("accessKey") && le32(block + 4) == jsonField(settings(d), "accessKey", 0u);
    return st.keyed ? done(0) : fail(kScInvalidField, "access key");
  }
  if (gated(op, sub) && !st.keyed) return fail(kScSequenceError, "no access key");
  // The flash is the burner's: the firmware and the ROM code serve no page transfer or script.
  if (flashWork(op, sub) && st.stage != Stage::Burner) return fail(kScSequenceError, "flash work outside the burner");
  if (op == kVendorNone) return sub == 0x02 ? jump(d, st, block) : fail(kScInvalidField, "sub-operation");
  if (op == kVendorOut) {
    switch (sub) {
      case 'T':
      case 'S':
      case 'U':
      case 'P':
      case 'V':
        if (data.size() != kParameterBytes) return fail(kScInvalidField, "parameter: length");
        st.parameters[sub].assign(block, block + 16);
        return done(kParameterBytes);
      case 'X': {
        const uint32_t length = le32(block + 4);
        if (block[1] > 1 || length != data.size() || length == 0 || length > kSpareHalfBytes)
          return fail(kScInvalidField, "spare: half or length");
        st.spare[block[1]] = data;
        return done(length);
      }
      case 'Q':
        if (le32(block + 4) != data.size() || data.empty()) return fail(kScInvalidField, "DDR write: length");
        st.ddr = data;
        return done(static_cast<uint32_t>(data.size()));
      case 'R':
        return trigger(d, st, block, data);
      case 0x12:
        return ispChunk(st, block, data);
      case 0x66:
        return pageTransfer(d, st, block, data);
      default:
        return fail(kScInvalidField, "sub-operation");
    }
  }
  switch (sub) {
    case 0xD1:
      return ddrRead(st, block, data);
    case 0x90:
      return flashIds(d, data);
    case 0x66:
      return pageAnswer(d, st, block, data);
    default:
      return fail(kScInvalidField, "sub-operation");
  }
}

void keep(State& st, Request rec) {
  st.journal.push_back(std::move(rec));
  if (st.journal.size() > kJournalKept) st.journal.pop_front();
}

// One vendor command from either path, journalled with the stage it met.
NvmeCompletion vendorCommand(Drive& d, const NvmeCommand& cmd, std::vector<uint8_t>& data, bool ata) {
  std::lock_guard<std::mutex> lock(modelMutex());
  State& st = stateOf(d);
  Request rec;
  rec.ata = ata;
  rec.stage = st.stage;
  rec.opcode = cmd.opcode();
  putLe32(rec.block.data(), cmd.cdw12);
  putLe32(rec.block.data() + 4, cmd.cdw13);
  putLe32(rec.block.data() + 8, cmd.cdw14);
  putLe32(rec.block.data() + 12, cmd.cdw15);
  rec.subOp = rec.block[0];
  rec.dataBytes = static_cast<uint32_t>(data.size());
  Outcome o;
  const auto f = std::find_if(st.failures.begin(), st.failures.end(), [&](const Failure& x) {
    return x.count != 0 && x.opcode == rec.opcode && x.subOp == rec.subOp;
  });
  if (f != st.failures.end()) {
    if (f->count > 0) --f->count;
    o = fail(f->sc, "injected");
    o.c.sct = f->sct;
  } else {
    o = dispatch(d, st, cmd, data);
  }
  rec.ok = o.c.ok();
  rec.note = o.note;
  keep(st, std::move(rec));
  if (!o.c.ok()) o.c.bytes = 0;
  return o.c;
}

class Tunnel : public AtaTunnelTarget {
 public:
  explicit Tunnel(Drive& d) : d_(d) {}
  // The tunnel's key command is the controller's access-key command: journalled as D0h 00h.
  void keyTaken(bool good) override {
    withState(d_, [&](State& st) {
      st.keyed = good;
      Request rec;
      rec.ata = true;
      rec.stage = st.stage;
      rec.opcode = kVendorNone;
      rec.ok = good;
      if (!good) rec.note = "access key";
      keep(st, std::move(rec));
    });
  }
  bool run(const std::vector<uint8_t>& submission, std::vector<uint8_t>& data, bool dataIn) override {
    if (submission.size() < 64) return false;
    const NvmeCommand cmd = NvmeCommand::fromBytes(submission.data());
    // The data phase's direction must be the command's: D2h reads, D1h writes, D0h moves none
    // (its phase carries zeros out).
    const uint8_t op = cmd.opcode();
    if (dataIn != (op == kVendorIn)) return false;
    std::vector<uint8_t> moved = data;
    if (op == kVendorNone) moved.clear();
    const NvmeCompletion c = vendorCommand(d_, cmd, moved, true);
    if (c.ok() && dataIn) data = moved;
    return c.ok();
  }
  std::string revision() override {
    return withState(d_, [&](State& st) { return identify(d_, st); });
  }

 private:
  Drive& d_;
};

}  // namespace

Stage stage(Drive& d) {
  return withState(d, [](State& st) { return st.stage; });
}

void powerCycle(Drive& d) {
  withState(d, [&](State& st) { powerOn(d, st); });
  transport::makerFlashPowerCycle(d);
  if (d.nvme()) d.nvme()->powerCycle();
}

std::vector<Request> journal(Drive& d) {
  return withState(d, [](State& st) { return std::vector<Request>(st.journal.begin(), st.journal.end()); });
}

void clearJournal(Drive& d) {
  withState(d, [](State& st) { st.journal.clear(); });
}

std::vector<uint8_t> parameter(Drive& d, uint8_t subOp) {
  return withState(d, [&](State& st) {
    const auto it = st.parameters.find(subOp);
    return it == st.parameters.end() ? std::vector<uint8_t>() : it->second;
  });
}

std::vector<uint8_t> spareHalf(Drive& d, int half) {
  return withState(d, [&](State& st) { return half == 0 || half == 1 ? st.spare[half] : std::vector<uint8_t>(); });
}

std::vector<uint8_t> ddrBuffer(Drive& d) {
  return withState(d, [](State& st) { return st.ddr; });
}

std::vector<uint8_t> ispImage(Drive& d) {
  return withState(d, [](State& st) { return st.image; });
}

void setPageReply(Drive& d, uint8_t sub, const std::vector<uint8_t>& bytes) {
  withState(d, [&](State& st) { st.pageReplies[sub] = bytes; });
}

std::vector<std::vector<uint8_t>> infoPages(Drive& d) {
  return withState(d, [](State& st) { return st.infoPages; });
}

void failSubOp(Drive& d, const Failure& f) {
  withState(d, [&](State& st) { st.failures.push_back(f); });
}

void clearFailures(Drive& d) {
  withState(d, [&](State& st) { st.failures.clear(); });
}

std::vector<uint8_t> makeBurnerImage(size_t bytes) {
  std::vector<uint8_t> b(std::max(bytes, kBurnerHeader));
  for (size_t i = kBurnerHeader; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 29 + 7);
  std::memcpy(b.data(), kBurnerMark, 8);
  putLe32(&b[8], static_cast<uint32_t>(b.size()));
  putLe32(&b[12], fnv1a(b.data() + kBurnerHeader, b.size() - kBurnerHeader));
  return b;
}

bool present(const Drive& d) {
  const auto it = d.spec().sections.find("controller7853");
  return it != d.spec().sections.end() && it->is_object();
}

NvmeCompletion admin(Drive& d, const NvmeCommand& cmd, std::vector<uint8_t>& data) {
  if (isVendorOpcode(cmd.opcode())) return vendorCommand(d, cmd, data, false);
  NvmeCompletion c = d.nvme()->admin(cmd, data);
  // Identify Controller names the running code.
  if (cmd.opcode() == kOpIdentify && (cmd.cdw10 & 0xFF) == 1 && c.ok() && data.size() >= 72) {
    const std::string r = withState(d, [&](State& st) { return identify(d, st); });
    if (!r.empty())
      for (size_t i = 0; i < 8; ++i) data[64 + i] = static_cast<uint8_t>(i < r.size() ? r[i] : ' ');
  }
  return c;
}

void prepareAta(const Drive& d, AtaDeviceConfig& cfg) {
  if (!present(d)) return;
  const auto& s = settings(d);
  cfg.vendorTunnel = true;
  cfg.tunnelKey = jsonField(s, "accessKey", cfg.tunnelKey);
  cfg.tunnelDevice = jsonField(s, "keyDevice", cfg.tunnelDevice);
}

void attachAta(Drive& d) {
  if (present(d) && d.ata()) d.ata()->setTunnelTarget(std::make_shared<Tunnel>(d));
}

}  // namespace c7853
}  // namespace sim
