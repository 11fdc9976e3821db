// The maker's flash controller behind the USB bridge: its three stages, the ROM code's ISP
// program store and the ISP code's buffers, parameter blocks and sequencer trigger.
#include "sim/MakerController.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include "platform/win/errors.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"
#include "sim/NandFaults.h"
#include "sim/NandSequencer.h"
#include "nand/NandFlash.h"
#include "nand/Sequencer.h"
#include "controller7871/Controller7871Hooks.h"
#include "transport/MakerFlash.h"
#include "transport/UsbBridgeTarget.h"

namespace sim {
namespace {

constexpr uint32_t kSector = 512;        // bytes
constexpr size_t kInquiryBytes = 68;     // the extended INQUIRY reply
constexpr size_t kRecordsKept = 4096;    // recorded blocks
constexpr uint8_t kHeaderStatus = 0x55;  // ISP status after the header
constexpr uint8_t kBodyStatus = 0xA5;    // ISP status after the body
constexpr uint8_t kSramIndex = 0x02;     // buffer indexes 06 FA answers by default
constexpr uint8_t kDataIndex = 0x04;
constexpr uint8_t kIspBank = 8;          // the bank of the ISP and buffer opcodes

using maker::Stage;
using transport::ScsiExchange;

// The firmware's command banks (maker::setCommandBanks): which bank holds which sub-command, and
// the bank the controller runs.
struct Banks {
  bool on = false;
  uint8_t atPowerOn = 0;
  uint8_t loaded = 0;
  std::map<uint8_t, uint8_t> bankOf;  // by CDB byte 2
  bool has(uint8_t bank) const;
};

bool Banks::has(uint8_t bank) const {
  if (bank == kIspBank || bank == atPowerOn) return true;
  return std::any_of(bankOf.begin(), bankOf.end(), [bank](const auto& e) { return e.second == bank; });
}

struct State {
  bool initialised = false;
  Banks banks;  // the table outlives a power cycle; the loaded bank starts again
  uint64_t absencesSeen = 0;
  Stage stage = Stage::Firmware;
  std::vector<uint8_t> header;  // 512 bytes once stored
  std::vector<uint8_t> body;    // whole sectors
  bool haveHeader = false;
  bool haveBody = false;
  uint8_t ispStatus = 0;
  std::map<uint8_t, std::vector<uint8_t>> buffers;
  std::vector<uint8_t> parameterBlock;
  std::deque<maker::RecordedBlock> records;
  bool fillSet = false;  // setSequencerFill over the settings
  std::vector<uint8_t> fillData;
  std::vector<uint8_t> fillSram;
  int romJumpsIgnored = 0;  // of "ignoreRomJumps"; not reset by a power cycle
  bool silent = false;      // "silentAfterIspJump": until the drive is opened again
  uint64_t silentSinceOpens = 0;
  // The flash array and the script journal outlive a power cycle.
  std::shared_ptr<nand::Flash> flash;
  std::deque<nand::ScriptEntry> scripts;
  bool scriptAwaitsRead = false;
  std::vector<uint8_t> pageIn;  // 06 FC 00 since the last script: the page data DC takes
  // The info block and its other layouts (06 06 01 to 04): they live in the controller's flash,
  // so a power cycle keeps them.
  std::map<uint8_t, std::vector<uint8_t>> infoBlocks;
  std::vector<uint8_t> challenge[2];  // the last 06 64 00 / 06 64 01 handed out
  bool preWriteAccepted = false;      // the last 06 65 00 matched its challenge
  std::mt19937 random{0x51C7u};
  std::map<uint8_t, std::vector<uint8_t>> flashReplies;  // 06 F6 <sub>: the replies tests set
  bool bridgeIdAsked = false;                            // 06 F0 79 10 came: 79 12 may follow
  std::map<uint32_t, std::vector<uint8_t>> retryTables;  // 06 F6 BF by flags, address, CE, index
  uint8_t tlc16Mode = 0;                                 // 06 F6 20
  std::optional<maker::LdpcSetting> ldpc;                // 06 F6 15
};

// One lock for every drive's controller: requests hold their drive's lock, and the test calls
// of MakerController.h come from other threads.
std::mutex& controllerMutex() {
  static std::mutex m;
  return m;
}

const nlohmann::json& settings(const Drive& d) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto it = d.spec().sections.find("controller");
  return it != d.spec().sections.end() && it->is_object() ? *it : empty;
}

const nlohmann::json& flashSettings(const Drive& d) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto it = d.spec().sections.find("flash");
  return it != d.spec().sections.end() && it->is_object() ? *it : empty;
}

nand::Config flashConfig(const Drive& d) {
  const auto& f = flashSettings(d);
  nand::Config c;
  const auto id = f.find("id");
  if (id != f.end()) {
    if (!id->is_array()) throw BadField("id", *id, "an array of bytes");
    for (const auto& v : *id) c.id.push_back(jsonAs<uint8_t>(v, "id"));
  }
  c.ces = jsonField(f, "ces", c.ces);
  c.dies = jsonField(f, "dies", c.dies);
  c.planes = jsonField(f, "planes", c.planes);
  c.blocksPerDie = jsonField(f, "blocksPerDie", c.blocksPerDie);
  c.pagesPerBlock = jsonField(f, "pagesPerBlock", c.pagesPerBlock);
  c.extraPages = jsonField(f, "extraPages", c.extraPages);
  c.pagesPerWordLine = jsonField(f, "pagesPerWordLine", c.pagesPerWordLine);
  c.pageBytes = jsonField(f, "pageBytes", c.pageBytes);
  c.spareBytes = jsonField(f, "spareBytes", c.spareBytes);
  c.frames = jsonField(f, "frames", c.frames);
  c.errorCountWidth = jsonField(f, "errorCountWidth", c.errorCountWidth);
  c.busyReads = jsonField(f, "busyReads", c.busyReads);
  c.rowCycles = jsonField(f, "rowCycles", c.rowCycles);
  c.strictProgramOrder = jsonField(f, "strictProgramOrder", c.strictProgramOrder);
  c.dieStride = jsonField(f, "dieStride", c.blocksPerDie);
  if (c.rowCycles != 3 && c.rowCycles != 4) throw BadField("rowCycles", f["rowCycles"], "3 or 4");
  const std::string addressing = jsonField(f, "addressing", std::string("wordline"));
  if (addressing != "wordline" && addressing != "linear")
    throw BadField("addressing", f["addressing"], "\"wordline\" or \"linear\"");
  c.wordLineAddressing = addressing == "wordline";
  if (c.pagesPerWordLine < 1 || c.pagesPerWordLine > 4)
    throw BadField("pagesPerWordLine", f["pagesPerWordLine"], "1 to 4");
  if (c.errorCountWidth != 1 && c.errorCountWidth != 4)
    throw BadField("errorCountWidth", f["errorCountWidth"], "1 or 4");
  if (c.dies == 0 || c.planes == 0 || c.blocksPerDie == 0 || c.pagesPerBlock == 0 || c.ces == 0)
    throw BadField("flash", f, "counts of at least 1");
  if (c.dieStride < c.blocksPerDie) throw BadField("dieStride", f["dieStride"], "at least \"blocksPerDie\"");
  return c;
}

// The caller holds controllerMutex().
nand::Flash& flashOf(Drive& d, State& st) {
  if (!st.flash) {
    const auto store = d.machine().stateDir().empty()
                           ? std::filesystem::path()
                           : d.machine().stateDir() / ("nand-" + std::to_string(d.number()) + ".bin");
    st.flash = std::make_shared<nand::Flash>(flashConfig(d), store);
  }
  return *st.flash;
}

Stage startStage(const Drive& d) {
  // On a 7871 drive the firmware stage is the W35 model and the ROM stage the 7871 boot code,
  // which the 7871 model runs (sim/Controller7871.h).
  if (transport::controller7871Drive(d)) return Stage::Firmware;
  const std::string s = jsonField(settings(d), "startStage", "firmware");
  if (s == "rom") return Stage::Rom;
  if (s == "isp") return Stage::Isp;
  return Stage::Firmware;
}

void powerOn(Drive& d, State& st) {
  // What survives the power cycle moves into a fresh state.
  State fresh;
  fresh.banks = std::move(st.banks);
  fresh.banks.loaded = fresh.banks.atPowerOn;
  fresh.initialised = true;
  fresh.romJumpsIgnored = st.romJumpsIgnored;
  fresh.flash = std::move(st.flash);
  fresh.scripts = std::move(st.scripts);
  fresh.infoBlocks = std::move(st.infoBlocks);
  st = std::move(fresh);
  if (st.flash) st.flash->powerOn();
  st.absencesSeen = d.absences();
  st.stage = startStage(d);
}

// The caller holds controllerMutex().
State& stateOf(Drive& d) {
  auto& slot = d.bridgeState();
  if (!slot) slot = std::make_shared<State>();
  State& st = *static_cast<State*>(slot.get());
  if (!st.initialised || st.absencesSeen != d.absences()) powerOn(d, st);
  return st;
}

void sense(ScsiExchange& x, uint8_t key, uint8_t asc, uint8_t ascq) {
  transport::fixedSense(x, key, asc, ascq);
}
void invalidOpcode(ScsiExchange& x) {
  sense(x, 0x05, 0x20, 0x00);
}
void invalidField(ScsiExchange& x) {
  sense(x, 0x05, 0x24, 0x00);
}
void sequenceError(ScsiExchange& x) {
  sense(x, 0x05, 0x2C, 0x00);
}
void outOfRange(ScsiExchange& x) {
  sense(x, 0x05, 0x21, 0x00);
}

bool wants(const ScsiExchange& x, ScsiExchange::Direction dir, size_t bytes) {
  if (bytes == 0) return x.data.empty();
  return x.direction == dir && x.data.size() == bytes;
}

void reply(ScsiExchange& x, const uint8_t* bytes, size_t n) {
  const size_t k = std::min(n, x.data.size());
  std::memcpy(x.data.data(), bytes, k);
  x.transferred = static_cast<uint32_t>(k);
}

void putText(uint8_t* out, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
}

std::vector<uint8_t> bytesField(const nlohmann::json& j, const char* name) {
  std::vector<uint8_t> out;
  const auto it = j.find(name);
  if (it == j.end()) return out;
  if (!it->is_array()) throw BadField(name, *it, "an array of bytes");
  for (const auto& v : *it) out.push_back(jsonAs<uint8_t>(v, name));
  return out;
}

void inquiry(Drive& d, State& st, ScsiExchange& x) {
  x.note = "INQUIRY";
  if (x.cdb[1] & 0x01) return invalidField(x);  // vital product data pages are not served
  if (x.direction != ScsiExchange::Direction::In && !x.data.empty()) return invalidField(x);
  const DriveSpec& s = d.spec();
  uint8_t b[kInquiryBytes] = {};
  b[1] = s.removable ? 0x80 : 0x00;
  b[2] = 0x06;
  b[3] = 0x02;
  b[4] = kInquiryBytes - 5;
  putText(&b[8], 8, s.vendor);
  // The boot ROM and the ISP code name themselves in the product text: characters 5 on.
  switch (st.stage) {
    case Stage::Firmware:
      putText(&b[16], 16, s.product);
      break;
    case Stage::Rom:
      putText(&b[16], 16, "BOOT PRAM");
      break;
    case Stage::Isp:
      putText(&b[16], 16, "SMRT SORTER");
      break;
  }
  putText(&b[32], 4, s.revision);
  const size_t allocation = (size_t(x.cdb[3]) << 8) | x.cdb[4];
  reply(x, b, std::min(sizeof(b), allocation));
}

uint16_t be16(const ScsiExchange& x, int at) {
  return static_cast<uint16_t>(x.cdb[at] << 8 | x.cdb[at + 1]);
}

void record(State& st, const ScsiExchange& x) {
  maker::RecordedBlock r;
  r.cdb = x.cdb;
  if (x.direction == ScsiExchange::Direction::Out) r.data = x.data;
  st.records.push_back(std::move(r));
  if (st.records.size() > kRecordsKept) st.records.pop_front();
}

void flashIds(Drive& d, ScsiExchange& x) {
  x.note = "06 56 flash IDs";
  if (!wants(x, ScsiExchange::Direction::In, kSector)) return invalidField(x);
  const auto& all = settings(d);
  std::vector<uint8_t> out(kSector, 0);
  const auto ids = all.find("flashIds");
  if (ids != all.end() && ids->is_object()) {
    auto entries = ids->find(std::to_string(x.cdb[2]));
    if (entries == ids->end()) entries = ids->find("0");
    if (entries != ids->end()) {
      if (!entries->is_array()) throw BadField("flashIds", *entries, "an array of entries");
      for (size_t e = 0; e < entries->size() && e < 8; ++e) {
        const auto& entry = (*entries)[e];
        if (entry.is_null()) continue;  // an entry left out answers zeros
        if (!entry.is_array()) throw BadField("flashIds", entry, "an array of bytes");
        for (size_t i = 0; i < entry.size() && i < 16; ++i) out[e * 16 + i] = jsonAs<uint8_t>(entry[i], "flashIds");
      }
    }
  } else if (flashSettings(d).contains("id")) {
    // The flash's own ID on each of its CEs.
    const nand::Config c = flashConfig(d);
    for (size_t e = 0; e < c.ces && e < 8; ++e)
      for (size_t i = 0; i < c.id.size() && i < 16; ++i) out[e * 16 + i] = c.id[i];
  }
  reply(x, out.data(), out.size());
}

// 06 B3: the jump to ROM (bit 2 of byte 2 clear) or to the stored ISP code.
void jump(Drive& d, State& st, ScsiExchange& x) {
  if (!(x.cdb[2] & 0x04)) {
    x.note = "06 B3 jump ROM";
    if (!x.data.empty()) return invalidField(x);
    if (st.romJumpsIgnored < jsonField(settings(d), "ignoreRomJumps", 0)) {
      ++st.romJumpsIgnored;
      return;
    }
    if (st.stage == Stage::Rom) return;
    st.stage = Stage::Rom;
    st.header.clear();
    st.body.clear();
    st.haveHeader = st.haveBody = false;
    st.ispStatus = 0;
    st.buffers.clear();
    return;
  }
  x.note = "06 B3 jump ISP";
  if (st.stage != Stage::Rom) return invalidOpcode(x);
  if (!x.data.empty()) return invalidField(x);
  if (!st.haveHeader || !st.haveBody) return sequenceError(x);
  st.stage = Stage::Isp;
  if (jsonField(settings(d), "silentAfterIspJump", false)) {
    st.silent = true;
    st.silentSinceOpens = d.opens();
  }
}

// 06 B1 / 06 B2: a piece of the ISP program, header (mode 3) or body (mode 2); bit 4 of the mode
// reads the stored piece back instead.
void ispProgram(Drive& d, State& st, ScsiExchange& x) {
  x.note = x.cdb[1] == 0xB1 ? "06 B1 ISP program" : "06 B2 ISP program";
  const uint8_t mode = x.cdb[2];
  const bool readBack = mode & 0x10;
  const uint32_t offset = be16(x, 3);
  const uint32_t sectors = be16(x, 7);
  const size_t bytes = size_t(sectors) * kSector;
  const auto dir = readBack ? ScsiExchange::Direction::In : ScsiExchange::Direction::Out;
  if (sectors == 0 || !wants(x, dir, bytes)) return invalidField(x);
  const uint8_t part = mode & 0x0F;
  if (part == 3) {
    if (offset != 0 || sectors != 1) return invalidField(x);
    if (readBack) {
      if (!st.haveHeader) return sequenceError(x);
      return reply(x, st.header.data(), st.header.size());
    }
    st.header = x.data;
    st.haveHeader = true;
    st.body.clear();
    st.haveBody = false;
    st.ispStatus = static_cast<uint8_t>(jsonField(settings(d), "headerStatus", int(kHeaderStatus)));
    x.transferred = static_cast<uint32_t>(bytes);
    return;
  }
  if (part != 2) return invalidField(x);
  const size_t at = size_t(offset) * kSector;
  if (readBack) {
    if (at + bytes > st.body.size()) return outOfRange(x);
    return reply(x, st.body.data() + at, bytes);
  }
  if (st.body.size() < at + bytes) st.body.resize(at + bytes, 0);
  std::copy(x.data.begin(), x.data.end(), st.body.begin() + static_cast<ptrdiff_t>(at));
  st.haveBody = true;
  st.ispStatus = static_cast<uint8_t>(jsonField(settings(d), "bodyStatus", int(kBodyStatus)));
  x.transferred = static_cast<uint32_t>(bytes);
}

// The status byte in an 8-byte reply, or in the 64-byte form (06 B0 00 00 40).
void ispStatus(State& st, ScsiExchange& x) {
  x.note = "06 B0 ISP status";
  if (!wants(x, ScsiExchange::Direction::In, 8) && !wants(x, ScsiExchange::Direction::In, 64)) return invalidField(x);
  const uint8_t b[64] = {st.ispStatus};
  reply(x, b, x.data.size());
}

void readBack(Drive& d, State& st, ScsiExchange& x) {
  x.note = "06 21 ISP read back";
  if (x.cdb[2] != 0x10) return invalidOpcode(x);
  const size_t sector = be16(x, 3);
  const size_t count = be16(x, 7);
  if (count == 0 || !wants(x, ScsiExchange::Direction::In, count * kSector)) return invalidField(x);
  if ((sector + count) * kSector > st.body.size()) return outOfRange(x);
  reply(x, st.body.data() + sector * kSector, count * kSector);
  if (jsonField(settings(d), "readBackDiffers", false)) x.data[0] = static_cast<uint8_t>(~x.data[0]);
}

void parameterCommand(Drive& d, State& st, ScsiExchange& x) {
  switch (x.cdb[2]) {
    case 0x00: {
      x.note = "06 E6 00 ISP version";
      if (!wants(x, ScsiExchange::Direction::In, 32)) return invalidField(x);
      const std::string v = jsonField(settings(d), "ispVersion", "SMART ISP V1.00");
      uint8_t b[32] = {};
      std::memcpy(b, v.data(), std::min(v.size(), sizeof b));
      return reply(x, b, sizeof b);
    }
    case 0x01:
      x.note = "06 E6 01 flash parameters";
      if (!wants(x, ScsiExchange::Direction::Out, kSector)) return invalidField(x);
      st.parameterBlock = x.data;
      x.transferred = kSector;
      return;
    case 0x02:
      x.note = "06 E6 02 parameter";
      if (!x.data.empty()) return invalidField(x);
      return record(st, x);
    case 0x09: {
      x.note = "06 E6 09 query";
      if (x.cdb[3] == 2) {
        if (!x.data.empty()) return invalidField(x);
        return record(st, x);
      }
      if (!wants(x, ScsiExchange::Direction::In, 4)) return invalidField(x);
      const uint32_t v = jsonField(settings(d), "queryValue", uint32_t(0));
      const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
      return reply(x, b, sizeof b);
    }
    default:
      x.note = "06 E6";
      return invalidOpcode(x);
  }
}

std::vector<uint8_t> filled(const std::vector<uint8_t>& pattern, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  if (!pattern.empty())
    for (size_t i = 0; i < bytes; ++i) out[i] = pattern[i % pattern.size()];
  return out;
}

void bufferIndexes(Drive& d, ScsiExchange& x) {
  x.note = "06 FA buffer indexes";
  if (!wants(x, ScsiExchange::Direction::In, 6)) return invalidField(x);
  uint8_t b[6] = {};
  b[4] = jsonField(settings(d), "sramBuffer", kSramIndex);
  b[5] = jsonField(settings(d), "dataBuffer", kDataIndex);
  reply(x, b, sizeof b);
}

void controllerBuffer(State& st, ScsiExchange& x, bool write) {
  x.note = write ? "06 FC write buffer" : "06 FD read buffer";
  // Byte 3 counts whole blocks; a transfer may carry a remainder below one more block.
  const size_t bytes = x.data.size();
  const auto dir = write ? ScsiExchange::Direction::Out : ScsiExchange::Direction::In;
  if (bytes == 0 || x.direction != dir || bytes / kSector != x.cdb[3]) return invalidField(x);
  auto& buf = st.buffers[x.cdb[2]];
  if (write) {
    buf = x.data;
    if (x.cdb[2] == 0) st.pageIn = x.data;
    x.transferred = static_cast<uint32_t>(bytes);
    return;
  }
  std::vector<uint8_t> out(bytes, 0);
  std::copy_n(buf.begin(), std::min(buf.size(), bytes), out.begin());
  reply(x, out.data(), out.size());
  if (st.scriptAwaitsRead && !st.scripts.empty()) {
    st.scripts.back().readBuffer = x.cdb[2];
    st.scripts.back().readLength = static_cast<uint32_t>(bytes);
    st.scriptAwaitsRead = false;
  }
}

bool fillActive(const Drive& d, const State& st) {
  const auto& s = settings(d);
  return st.fillSet || s.contains("sequencerData") || s.contains("sequencerSram");
}

void keepScript(State& st, nand::ScriptEntry e) {
  st.scripts.push_back(std::move(e));
  if (st.scripts.size() > nand::kScriptsKept) st.scripts.pop_front();
  st.scriptAwaitsRead = true;
}

// 06 FE: byte 3 the 512-byte script blocks, byte 6 the CE; the USB bridge layer's form adds a
// count, an option and a mode in bytes 5 to 7, which are only kept.
void trigger(Drive& d, State& st, ScsiExchange& x) {
  x.note = "06 FE sequencer";
  const size_t blocks = x.cdb[3];
  if (blocks == 0 || !wants(x, ScsiExchange::Direction::Out, blocks * kSector)) return invalidField(x);
  record(st, x);
  if (fillActive(d, st)) {
    x.transferred = static_cast<uint32_t>(blocks * kSector);
    const uint8_t mode = x.cdb[7];
    if (mode != 2 && mode != 3) return;
    const auto& s = settings(d);
    const auto data = st.fillSet ? st.fillData : bytesField(s, "sequencerData");
    const auto sram = st.fillSet ? st.fillSram : bytesField(s, "sequencerSram");
    const size_t sectors = std::max<size_t>(x.cdb[5], 1);
    st.buffers[jsonField(s, "dataBuffer", kDataIndex)] = filled(data, sectors * kSector);
    st.buffers[jsonField(s, "sramBuffer", kSramIndex)] = filled(sram, kSector);
    return;
  }
  nand::ScriptEntry e;
  e.ce = x.cdb[6];
  e.trigger = x.cdb;
  e.dataOutLength = static_cast<uint32_t>(st.pageIn.size());
  const size_t length = nand::scriptLength(x.data);
  if (!length) {
    e.script = x.data;
    keepScript(st, std::move(e));
    return sense(x, 0x05, 0x26, 0x00);
  }
  x.transferred = static_cast<uint32_t>(blocks * kSector);
  e.script.assign(x.data.begin(), x.data.begin() + static_cast<ptrdiff_t>(length));
  e.accepted = true;
  nand::Flash& flash = flashOf(d, st);
  const nand::RunResult r = nand::runScript(flash, e.ce, e.script, st.pageIn);
  st.pageIn.clear();
  e.completion = r.completion;
  if (!r.output.empty()) st.buffers[0] = r.output;
  if (r.readPage) st.buffers[2] = r.errorReport;
  st.buffers[3] = {uint8_t(r.completion), uint8_t(r.completion >> 8), uint8_t(r.completion >> 16),
                   uint8_t(r.completion >> 24)};
  keepScript(st, std::move(e));
}

const nlohmann::json& vendorSettings(const Drive& d) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto it = d.spec().sections.find("vendor");
  return it != d.spec().sections.end() && it->is_object() ? *it : empty;
}

std::vector<uint16_t> wordsField(const nlohmann::json& j, const char* name, size_t count) {
  std::vector<uint16_t> out;
  const auto it = j.find(name);
  if (it == j.end() || !it->is_array() || it->size() != count) throw BadField(name, j, "an array of numbers");
  for (const auto& v : *it) out.push_back(jsonAs<uint16_t>(v, name));
  return out;
}

// 06 64 00 / 01: a fresh 512-byte challenge, remembered for its answer.
void challenge(State& st, ScsiExchange& x) {
  const uint8_t kind = x.cdb[2];
  x.note = kind ? "06 64 01 authentication challenge" : "06 64 00 info-block challenge";
  if (kind > 1 || !wants(x, ScsiExchange::Direction::In, kSector)) return invalidField(x);
  std::vector<uint8_t>& c = st.challenge[kind];
  c.resize(kSector);
  for (auto& b : c) b = static_cast<uint8_t>(st.random());
  reply(x, c.data(), c.size());
}

uint16_t walkWord(const std::vector<uint8_t>& c, uint32_t start, uint16_t mask) {
  uint32_t sum = 0;
  for (uint32_t p = start, q = start; p < kSector;) {
    sum += c[p] + c[q];
    q += p;
    p += q;
  }
  return static_cast<uint16_t>(sum ^ mask);
}

bool wordAt(const std::vector<uint8_t>& a, uint16_t lowAt, uint16_t highAt, uint16_t word) {
  return lowAt < kSector && highAt < kSector && a[lowAt] == (word & 0xFF) && a[highAt] == (word >> 8);
}

// The answer the drive expects, by the guard values of its "vendor" section: "preWriteGuard"
// {"mask": [2], "position": [4]} for 06 65 00 (the even and odd byte sums of the challenge),
// "authGuard" {"start": [2], "mask": [2], "position": [4]} for 06 65 01 (without one, the
// challenge sent back unchanged).
bool answerMatches(const Drive& d, uint8_t kind, const std::vector<uint8_t>& c, const std::vector<uint8_t>& a) {
  const nlohmann::json& v = vendorSettings(d);
  if (kind == 0) {
    const auto it = v.find("preWriteGuard");
    if (it == v.end()) return true;
    const auto mask = wordsField(*it, "mask", 2);
    const auto at = wordsField(*it, "position", 4);
    uint16_t even = 0, odd = 0;
    for (uint32_t i = 0; i < kSector; i += 2) {
      even = static_cast<uint16_t>(even + c[i]);
      odd = static_cast<uint16_t>(odd + c[i + 1]);
    }
    return wordAt(a, at[0], at[1], even ^ mask[0]) && wordAt(a, at[2], at[3], odd ^ mask[1]);
  }
  const auto it = v.find("authGuard");
  if (it == v.end()) return a == c;
  const auto start = wordsField(*it, "start", 2);
  const auto mask = wordsField(*it, "mask", 2);
  const auto at = wordsField(*it, "position", 4);
  for (uint16_t s : start)
    if (s < 1 || s >= kSector) return false;
  return wordAt(a, at[0], at[1], walkWord(c, start[0], mask[0])) &&
         wordAt(a, at[2], at[3], walkWord(c, start[1], mask[1]));
}

// 06 65 00 / 01: the host's answer to the last challenge of its kind.
void challengeAnswer(Drive& d, State& st, ScsiExchange& x) {
  const uint8_t kind = x.cdb[2];
  x.note = kind ? "06 65 01 authentication answer" : "06 65 00 info-block answer";
  if (kind > 1 || !wants(x, ScsiExchange::Direction::Out, kSector)) return invalidField(x);
  std::vector<uint8_t>& c = st.challenge[kind];
  const bool ok = c.size() == kSector && answerMatches(d, kind, c, x.data);
  c.clear();  // one answer per challenge
  if (kind == 0) st.preWriteAccepted = ok;
  if (!ok) return sense(x, 0x05, 0x26, 0x00);  // INVALID FIELD IN PARAMETER LIST
  x.transferred = kSector;
}

// 06 06 01 (6144 bytes, or the guarded first 512), 02 (U3, 1024), 03 (temporary, 512) and 04
// (layout 23, 1024). With "guardInfoBlock" the guarded forms need an accepted 06 65 00 first.
void infoBlockWrite(Drive& d, State& st, ScsiExchange& x) {
  const uint8_t layout = x.cdb[2];
  x.note = "06 06 info block";
  size_t bytes = 0;
  switch (layout) {
    case 0x01:
      bytes = x.data.size() == kSector ? kSector : 6144;
      break;
    case 0x02:
      bytes = 1024;
      break;
    case 0x03:
      bytes = kSector;
      break;
    case 0x04:
      bytes = 1024;
      break;
    default:
      return invalidField(x);
  }
  if (!wants(x, ScsiExchange::Direction::Out, bytes)) return invalidField(x);
  const bool guarded = (layout == 0x01 && bytes == kSector) || layout == 0x04;
  if (guarded && jsonField(vendorSettings(d), "guardInfoBlock", false) && !st.preWriteAccepted)
    return sense(x, 0x05, 0x26, 0x00);
  std::vector<uint8_t>& kept = st.infoBlocks[layout];
  if (layout == 0x01 && bytes == kSector) {
    kept.resize(std::max<size_t>(kept.size(), 6144));
    std::copy(x.data.begin(), x.data.end(), kept.begin());
  } else {
    kept = x.data;
  }
  x.transferred = static_cast<uint32_t>(bytes);
}

// The bytes of `name` in the "vendor" section, zero-padded or cut to `bytes`.
std::vector<uint8_t> vendorBytes(const Drive& d, const std::string& name, size_t bytes) {
  const nlohmann::json& v = vendorSettings(d);
  std::vector<uint8_t> out;
  const auto it = v.find(name);
  if (it != v.end()) {
    if (!it->is_array()) throw BadField(name, *it, "an array of bytes");
    for (const auto& b : *it) out.push_back(jsonAs<uint8_t>(b, name));
  }
  out.resize(bytes, 0);
  return out;
}

// 06 05: the 528-byte data area named by two letters in bytes 2-3 and, for "RA" and "PY", the
// selector in bytes 4-5; "areas" of the "vendor" section holds them by name ("RA FA 00", "DI").
void dataArea(Drive& d, ScsiExchange& x) {
  constexpr size_t kAreaBytes = 528;
  x.note = "06 05 data area";
  const std::string letters{char(x.cdb[2]), char(x.cdb[3])};
  if (letters != "RA" && letters != "DI" && letters != "PY") return invalidField(x);
  if (!wants(x, ScsiExchange::Direction::In, kAreaBytes)) return invalidField(x);
  std::string name = letters;
  if (letters != "DI") {
    char selector[8];
    std::snprintf(selector, sizeof selector, " %02X %02X", x.cdb[4], x.cdb[5]);
    name += selector;
  }
  std::vector<uint8_t> out(kAreaBytes, 0);
  const nlohmann::json& v = vendorSettings(d);
  const auto areas = v.find("areas");
  if (areas != v.end()) {
    if (!areas->is_object()) throw BadField("areas", *areas, "an object of areas by name");
    const auto it = areas->find(name);
    if (it != areas->end()) {
      if (!it->is_array()) throw BadField(name, *it, "an array of bytes");
      for (size_t i = 0; i < it->size() && i < kAreaBytes; ++i) out[i] = jsonAs<uint8_t>((*it)[i], name);
    }
  }
  reply(x, out.data(), out.size());
}

// 06 15 (the voltage table), 06 77 99 (the flash mode) and 06 57 "WCNF" (the flash bit
// configuration): fixed-length replies from the "vendor" section.
void fixedReply(Drive& d, ScsiExchange& x, const char* note, const char* name, size_t bytes) {
  x.note = note;
  if (!wants(x, ScsiExchange::Direction::In, bytes)) return invalidField(x);
  const std::vector<uint8_t> out = vendorBytes(d, name, bytes);
  reply(x, out.data(), out.size());
}

// The firmware's own sector read 06 0A and write 06 0B ("VR" / "VW" in bytes 9-10): the LBA in
// bytes 2-5, the count in 7-8, the subcode of byte 6 noted.
void sectorTransfer(Drive& d, ScsiExchange& x, bool write) {
  const uint8_t* c = x.cdb.data();
  const uint64_t lba = (uint64_t(c[2]) << 24) | (uint64_t(c[3]) << 16) | (uint64_t(c[4]) << 8) | c[5];
  const uint64_t count = (uint64_t(c[7]) << 8) | c[8];
  char note[48];
  std::snprintf(note, sizeof note, "06 %02X %s (subcode %02Xh)", c[1], write ? "write" : "read", c[6]);
  x.note = note;
  transport::moveSectors(d, x, write, lba, count);
}

uint16_t le16(const ScsiExchange& x, int at) {
  return static_cast<uint16_t>(x.cdb[at] | x.cdb[at + 1] << 8);
}

void mediumError(ScsiExchange& x) {
  sense(x, 0x03, 0x0C, 0x00);  // WRITE ERROR: the block failed
}

void unrecoveredRead(ScsiExchange& x) {
  sense(x, 0x03, 0x11, 0x00);  // UNRECOVERED READ ERROR: the page did not correct
}

// The firmware's direct flash commands 06 F6 <sub>: byte 3 the mode, byte 4 the CE, bytes 5-6
// the block and 7-8 the page (little-endian), byte 9 the option (40h SLC), 10-11 the count.
// Page data travel as data then spare, as the page register holds them.
void directFlash(Drive& d, State& st, ScsiExchange& x) {
  const uint8_t sub = x.cdb[2];
  const uint8_t mode = x.cdb[3];
  const uint8_t ce = x.cdb[4];
  const uint16_t block = le16(x, 5);
  const uint16_t page = le16(x, 7);
  const uint16_t count = le16(x, 10);
  nand::Flash& flash = flashOf(d, st);
  const nand::Config& c = flash.config();
  const size_t pageBytes = c.registerBytes();
  using Dir = ScsiExchange::Direction;
  uint32_t die = 0, blockOfDie = 0;
  const bool outside = ce >= c.ces || !flash.firmwareBlock(block, die, blockOfDie) ||
                       (sub != 0xCE && page >= c.pagesPerBlockTotal());
  switch (sub) {
    case 0xEF:
    case 0xEB: {
      x.note = "06 F6 EF page write";
      // Several pages, or the read-back form, move no data here.
      if (count != 1 || (mode & 0x80)) {
        if (!x.data.empty() && x.direction == Dir::Out) return invalidField(x);
        return record(st, x);
      }
      if (x.direction != Dir::Out || x.data.empty() || x.data.size() > pageBytes) return invalidField(x);
      if (outside) return outOfRange(x);
      if (!flash.firmwareProgram(ce, block, page, x.data.data(), x.data.size(), x.cdb[9] & 0x40)) return mediumError(x);
      x.transferred = static_cast<uint32_t>(x.data.size());
      return;
    }
    case 0xFF:
    case 0xFB:
    case 0xFE:
    case 0xFC: {
      x.note = sub == 0xFE || sub == 0xFC ? "06 F6 FE block read" : "06 F6 FF page read";
      const size_t pages = std::max<size_t>(count, 1);
      if (x.direction != Dir::In || x.data.empty() || x.data.size() > pages * pageBytes) return invalidField(x);
      std::vector<uint8_t> out;
      for (size_t i = 0; i < pages && out.size() < x.data.size(); ++i) {
        std::vector<uint8_t> one;
        if (!flash.firmwareRead(ce, block, static_cast<uint32_t>(page + i), one)) return outOfRange(x);
        if (flash.firmwareReadFails(ce, block, static_cast<uint32_t>(page + i))) return unrecoveredRead(x);
        out.insert(out.end(), one.begin(), one.end());
      }
      return reply(x, out.data(), out.size());
    }
    case 0xF8: {
      x.note = "06 F6 F8 frame read";
      const uint32_t frames = std::max<uint32_t>(c.frames, 1);
      const uint32_t frame = x.cdb[10];
      const size_t dataShare = c.pageBytes / frames, spareShare = c.spareBytes / frames;
      if (frame >= frames || x.direction != Dir::In || x.data.empty() || x.data.size() > dataShare + spareShare)
        return invalidField(x);
      std::vector<uint8_t> one;
      if (!flash.firmwareRead(ce, block, page, one)) return outOfRange(x);
      if (flash.firmwareReadFails(ce, block, page)) return unrecoveredRead(x);
      std::vector<uint8_t> out(one.begin() + static_cast<ptrdiff_t>(frame * dataShare),
                               one.begin() + static_cast<ptrdiff_t>((frame + 1) * dataShare));
      const auto spare = one.begin() + static_cast<ptrdiff_t>(c.pageBytes + frame * spareShare);
      out.insert(out.end(), spare, spare + static_cast<ptrdiff_t>(spareShare));
      return reply(x, out.data(), out.size());
    }
    case 0xCE:
      x.note = "06 F6 CE flash command";
      if (!x.data.empty()) return invalidField(x);
      record(st, x);
      if (outside) return outOfRange(x);
      if (!flash.firmwareErase(ce, block)) return mediumError(x);
      return;
    case 0xEE:
    case 0xEC:
      x.note = "06 F6 EE block write";
      if (!x.data.empty()) return invalidField(x);
      return record(st, x);
    default:
      break;
  }
}

bool isDirectFlash(uint8_t sub) {
  switch (sub) {
    case 0xEF:
    case 0xEB:
    case 0xFF:
    case 0xFB:
    case 0xF8:
    case 0xCE:
    case 0xFE:
    case 0xFC:
    case 0xEE:
    case 0xEC:
      return true;
    default:
      return false;
  }
}

// 06 F6 15: the mode of byte 3 and the dummy counts in the first eight bytes out.
void keepLdpc(State& st, const ScsiExchange& x) {
  maker::LdpcSetting l;
  l.mode = x.cdb[3];
  std::copy_n(x.data.begin(), std::min(x.data.size(), l.dummyCounts.size()), l.dummyCounts.begin());
  st.ldpc = l;
}

// The parameter, table and status commands of the firmware, 06 F6 <sub>:
//   BBh  parameter block: 00 stores the 1024 bytes out, 01 answers the block last stored (or set
//        by a test), zeros before any;
//   15h  LDPC setting: up to 512 bytes out, recorded with the mode and the image flag;
//   BFh  read-retry tables by flags, address, CE and index (bytes 4 to 7): operation 00 stores
//        the table out, any other answers the stored one in the length asked (zeros when none);
//   20h  the 16 nm TLC mode (byte 3), kept;
//   BCh  the 14 status bytes: byte 0 bit n for CE n (n < 8), byte 7 bit n for CE 8 + n, set when
//        the CE's status is not E0h;
//   19h  the status of CE byte 4 in byte 0 of four;
//   21h  the 512 bytes out, recorded;
//   02h, 40h, 47h, 50h, 22h  the reply a test set (zeros without one), recorded.
bool flashParameters(Drive& d, State& st, ScsiExchange& x) {
  using Dir = ScsiExchange::Direction;
  const uint8_t sub = x.cdb[2];
  auto answer = [&](const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out(x.data.size(), 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    reply(x, out.data(), out.size());
  };
  auto in = [&](size_t most) { return x.direction == Dir::In && !x.data.empty() && x.data.size() <= most; };
  auto out = [&](size_t most) { return x.direction == Dir::Out && !x.data.empty() && x.data.size() <= most; };
  switch (sub) {
    case 0xBB:
      x.note = "06 F6 BB parameter block";
      if (x.cdb[3] == 0) {
        if (!wants(x, Dir::Out, 1024)) return invalidField(x), true;
        st.flashReplies[0xBB] = x.data;
        x.transferred = 1024;
        return true;
      }
      if (!wants(x, Dir::In, 1024)) return invalidField(x), true;
      return answer(st.flashReplies[0xBB]), true;
    case 0x15:
      x.note = "06 F6 15 LDPC";
      if (!out(kSector)) return invalidField(x), true;
      record(st, x);
      keepLdpc(st, x);
      x.transferred = static_cast<uint32_t>(x.data.size());
      return true;
    case 0xBF: {
      x.note = "06 F6 BF retry table";
      const uint32_t key =
          uint32_t(x.cdb[4]) | uint32_t(x.cdb[5]) << 8 | uint32_t(x.cdb[6]) << 16 | uint32_t(x.cdb[7]) << 24;
      if (x.cdb[3] == 0) {
        if (!out(65536)) return invalidField(x), true;
        st.retryTables[key] = x.data;
        x.transferred = static_cast<uint32_t>(x.data.size());
        return true;
      }
      if (!in(65536)) return invalidField(x), true;
      return answer(st.retryTables[key]), true;
    }
    case 0x20:
      x.note = "06 F6 20 TLC16 mode";
      if (!x.data.empty()) return invalidField(x), true;
      st.tlc16Mode = x.cdb[3];
      return true;
    case 0xBC: {
      x.note = "06 F6 BC read-write status";
      if (!in(kSector) || x.data.size() < 14) return invalidField(x), true;
      nand::Flash& flash = flashOf(d, st);
      std::vector<uint8_t> b(14, 0);
      for (uint32_t c = 0; c < flash.config().ces && c < 16; ++c)
        if (flash.firmwareStatus(c) != 0xE0) b[c < 8 ? 0 : 7] |= static_cast<uint8_t>(1u << (c % 8));
      return answer(b), true;
    }
    case 0x19: {
      x.note = "06 F6 19 flash status";
      if (!in(kSector)) return invalidField(x), true;
      nand::Flash& flash = flashOf(d, st);
      if (x.cdb[4] >= flash.config().ces) return outOfRange(x), true;
      return answer({flash.firmwareStatus(x.cdb[4])}), true;
    }
    case 0x21:
      x.note = "06 F6 21 write back";
      if (!wants(x, Dir::Out, kSector)) return invalidField(x), true;
      record(st, x);
      x.transferred = kSector;
      return true;
    case 0x02:
    case 0x40:
    case 0x47:
    case 0x50:
    case 0x22:
      x.note = "06 F6 reply";
      if (!in(65536)) return invalidField(x), true;
      record(st, x);
      return answer(st.flashReplies[sub]), true;
    default:
      return false;
  }
}

// The bridge's flash-ID read: 06 F0 79 10 takes the 512-byte request (byte 0 8Eh), 06 F0 79 12 01
// answers the flash-ID page as 06 56 gives it.
bool bridgeFlashId(Drive& d, State& st, ScsiExchange& x) {
  if (x.cdb[1] != 0xF0 || x.cdb[2] != 0x79) return false;
  if (x.cdb[3] == 0x10) {
    x.note = "06 F0 79 10 flash-ID request";
    if (!wants(x, ScsiExchange::Direction::Out, kSector)) return invalidField(x), true;
    if (x.data[0] != 0x8E) return sense(x, 0x05, 0x26, 0x00), true;
    st.bridgeIdAsked = true;
    x.transferred = kSector;
    return true;
  }
  if (x.cdb[3] == 0x12 && x.cdb[4] == 0x01) {
    x.note = "06 F0 79 12 flash-ID page";
    if (!wants(x, ScsiExchange::Direction::In, kSector)) return invalidField(x), true;
    if (!st.bridgeIdAsked) return sequenceError(x), true;
    st.bridgeIdAsked = false;
    ScsiExchange ids = x;
    ids.cdb = {};
    ids.cdb[0] = 0x06;
    ids.cdb[1] = 0x56;
    flashIds(d, ids);
    x.data = ids.data;
    x.transferred = ids.transferred;
    x.note = "06 F0 79 12 flash-ID page";
    return true;
  }
  return false;
}

// The bank commands of firmware with banks: 06 F6 54 s loads the bank whose code comes out (s KiB;
// the code names its bank in its first byte), 06 F6 53 s answers s KiB with the loaded bank in
// byte 4.
bool bankCommand(Drive& d, State& st, ScsiExchange& x) {
  if (!st.banks.on || st.stage != Stage::Firmware || x.cdb[1] != 0xF6) return false;
  const size_t bytes = size_t(x.cdb[3]) * 1024;
  if (x.cdb[2] == 0x54) {
    x.note = "06 F6 54 bank load";
    if (bytes == 0 || !wants(x, ScsiExchange::Direction::Out, bytes)) return invalidField(x), true;
    // The code names a bank the firmware has, and is a whole bank of it (the controller
    // setting "bankKiB").
    const size_t bankBytes = size_t(jsonField(settings(d), "bankKiB", 0u)) * 1024;
    if (!st.banks.has(x.data[0]) || (bankBytes && bytes != bankBytes)) return invalidField(x), true;
    st.banks.loaded = x.data[0];
    x.transferred = static_cast<uint32_t>(bytes);
    return true;
  }
  if (x.cdb[2] == 0x53) {
    x.note = "06 F6 53 bank status";
    if (bytes == 0 || !wants(x, ScsiExchange::Direction::In, bytes)) return invalidField(x), true;
    std::vector<uint8_t> out(bytes, 0);
    out[4] = st.banks.loaded;
    reply(x, out.data(), out.size());
    return true;
  }
  return false;
}

bool ispOpcode(uint8_t b1) {
  return b1 == 0xE6 || b1 == 0xE7 || b1 >= 0xFA;
}

void vendorBlock(Drive& d, State& st, ScsiExchange& x) {
  const uint8_t sub = x.cdb[1];
  if (bankCommand(d, st, x)) return;
  // The boot ROM answers its own blocks only (the ISP program, its status and read-back, the
  // jump): the firmware's reads, the info-block write, the challenges and the bridge's flash-ID
  // blocks are not among them.
  if (st.stage == Stage::Rom &&
      (sub == 0x56 || sub == 0x05 || sub == 0x15 || (sub == 0x77 && x.cdb[2] == 0x99) || sub == 0x57 || sub == 0x06 ||
       sub == 0x64 || sub == 0x65 || (sub == 0xF0 && x.cdb[2] == 0x79))) {
    char note[24];
    std::snprintf(note, sizeof note, "06 %02X in the ROM", sub);
    x.note = note;
    return invalidOpcode(x);
  }
  // The blocks every stage knows.
  if (sub == 0x56) return flashIds(d, x);
  if (sub == 0x05) return dataArea(d, x);
  if (sub == 0x15) return fixedReply(d, x, "06 15 voltage", "voltage", 1088);
  if (sub == 0x77 && x.cdb[2] == 0x99) return fixedReply(d, x, "06 77 99 flash mode", "flashMode", kSector);
  if (sub == 0x57 && std::memcmp(&x.cdb[2], "WCNF", 4) == 0)
    return fixedReply(d, x, "06 57 bit configuration", "bitConfiguration", 16);
  if (sub == 0x64) return challenge(st, x);
  if (sub == 0x65) return challengeAnswer(d, st, x);
  if (sub == 0x06) return infoBlockWrite(d, st, x);
  if (sub == 0xB3) return jump(d, st, x);
  if (st.stage == Stage::Firmware && (sub == 0x0A || sub == 0x0B) && x.cdb[9] == 'V' &&
      x.cdb[10] == (sub == 0x0A ? 'R' : 'W'))
    return sectorTransfer(d, x, sub == 0x0B);
  // The boot ROM knows no flash commands: it only takes the ISP program. The ISP code keeps the
  // parameter block and its tables (the host sends them while it drives the flash with sequencer
  // scripts), but has none of the firmware's direct page and block commands.
  if (sub == 0xF6 && st.stage == Stage::Rom) {
    x.note = "06 F6 in the ROM";
    return invalidOpcode(x);
  }
  if (sub == 0xF6 && st.stage == Stage::Isp && isDirectFlash(x.cdb[2])) {
    x.note = "06 F6 direct flash in the ISP code";
    return invalidOpcode(x);
  }
  if (sub == 0xF6 && isDirectFlash(x.cdb[2])) return directFlash(d, st, x);
  if (sub == 0xF6 && flashParameters(d, st, x)) return;
  if (bridgeFlashId(d, st, x)) return;
  if (st.stage == Stage::Rom) {
    switch (sub) {
      case 0xB1:
      case 0xB2:
        return ispProgram(d, st, x);
      case 0xB0:
        return ispStatus(st, x);
      case 0x21:
        return readBack(d, st, x);
      default:
        break;
    }
  } else if (st.stage == Stage::Isp) {
    switch (sub) {
      case 0xE6:
        return parameterCommand(d, st, x);
      case 0xFA:
        return bufferIndexes(d, x);
      case 0xFD:
        return controllerBuffer(st, x, false);
      case 0xFC:
        return controllerBuffer(st, x, true);
      case 0xFE:
        return trigger(d, st, x);
      default:
        break;
    }
  }
  char note[16];
  std::snprintf(note, sizeof note, "06 %02X", sub);
  x.note = note;
  invalidOpcode(x);
}

// The power outputs CB F0 63 (switch, three bytes) and CB F0 60 (reset all): kept, no data.
bool powerBlock(State& st, ScsiExchange& x) {
  if (x.cdb[0] != 0xCB || x.cdb[1] != 0xF0) return false;
  if (x.cdb[2] != 0x63 && x.cdb[2] != 0x60) return false;
  x.note = x.cdb[2] == 0x63 ? "CB F0 63 power switch" : "CB F0 60 power reset";
  if (!x.data.empty()) return invalidField(x), true;
  record(st, x);
  return true;
}

// F3 00 42 LUN: the image in 2048-byte sectors, LBA (bytes 4-7) and count (8-11) high byte first;
// the data direction says read or write. The drive has one unit.
bool cdSectors(Drive& d, ScsiExchange& x) {
  if (x.cdb[0] != 0xF3 || x.cdb[1] != 0x00 || x.cdb[2] != 0x42) return false;
  const uint8_t* c = x.cdb.data();
  const uint64_t lba = (uint64_t(c[4]) << 24) | (uint64_t(c[5]) << 16) | (uint64_t(c[6]) << 8) | c[7];
  const uint64_t count = (uint64_t(c[8]) << 24) | (uint64_t(c[9]) << 16) | (uint64_t(c[10]) << 8) | c[11];
  const bool write = x.direction == ScsiExchange::Direction::Out;
  x.note = write ? "F3 00 42 write" : "F3 00 42 read";
  if (c[3] != 0) return invalidField(x), true;
  constexpr uint64_t kPerSector = 2048 / kSector;
  transport::moveSectors(d, x, write, lba * kPerSector, count * kPerSector);
  return true;
}

template <class F>
auto withState(Drive& d, F f) {
  std::lock_guard<std::mutex> lock(controllerMutex());
  return f(stateOf(d));
}

}  // namespace

namespace transport {

bool makerControllerExecute(Drive& d, ScsiExchange& x) {
  if (d.spec().kind != "maker-usb") return false;
  std::lock_guard<std::mutex> lock(controllerMutex());
  State& st = stateOf(d);
  if (st.silent) {
    if (d.opens() == st.silentSinceOpens) {
      x.note = "no answer";
      x.win32Error = ERROR_SEM_TIMEOUT;
      return true;
    }
    st.silent = false;
  }
  if (x.cdb[0] == 0x12) {
    inquiry(d, st, x);
    return true;
  }
  if (powerBlock(st, x)) return true;
  // The image's sectors are the firmware's (and the ISP code's) to move: the boot ROM answers its
  // own blocks only.
  if (st.stage == Stage::Rom && x.cdb[0] == 0xF3 && x.cdb[1] == 0x00 && x.cdb[2] == 0x42) {
    x.note = "F3 00 42 in the ROM";
    invalidOpcode(x);
    return true;
  }
  if (cdSectors(d, x)) return true;
  // The bridge's own ATA tunnel is not the controller's.
  if (x.cdb[0] != 0x06 || (x.cdb[1] == 0xF0 && x.cdb[2] == 0x71)) return false;
  vendorBlock(d, st, x);
  return true;
}

bool makerBankRefusal(Drive& d, ScsiExchange& x) {
  if (d.spec().kind != "maker-usb" || x.cdb[0] != 0x06) return false;
  std::lock_guard<std::mutex> lock(controllerMutex());
  State& st = stateOf(d);
  if (!st.banks.on || st.stage != Stage::Firmware || st.silent) return false;
  if (x.cdb[1] == 0xF6 && (x.cdb[2] == 0x53 || x.cdb[2] == 0x54)) return false;  // in every bank
  uint8_t needed = 0;
  if (ispOpcode(x.cdb[1])) {
    needed = kIspBank;
  } else {
    const auto it = st.banks.bankOf.find(x.cdb[2]);
    if (it == st.banks.bankOf.end()) return false;
    needed = it->second;
  }
  if (needed == st.banks.loaded) return false;
  char note[48];
  std::snprintf(note, sizeof note, "06 %02X %02X outside bank %u", x.cdb[1], x.cdb[2], unsigned{st.banks.loaded});
  x.note = note;
  invalidOpcode(x);
  return true;
}

bool makerFlashCommand(Drive& d, ScsiExchange& x) {
  if (x.cdb[0] != 0x06 || (x.cdb[1] != 0x56 && x.cdb[1] != 0xF6)) return false;
  const uint8_t sub = x.cdb[2];
  const bool parameter = sub == 0xBB || sub == 0x15 || sub == 0xBF || sub == 0x20;
  if (x.cdb[1] == 0xF6 && !isDirectFlash(sub) && !parameter) return false;
  std::lock_guard<std::mutex> lock(controllerMutex());
  State& st = stateOf(d);
  if (x.cdb[1] == 0x56) {
    flashIds(d, x);
  } else if (isDirectFlash(sub)) {
    directFlash(d, st, x);
  } else {
    flashParameters(d, st, x);
  }
  return true;
}

bool makerFlashScript(Drive& d, uint8_t ce, const std::vector<uint8_t>& sent, const std::vector<uint8_t>& pageData,
                      nand::RunResult& result) {
  std::lock_guard<std::mutex> lock(controllerMutex());
  State& st = stateOf(d);
  nand::ScriptEntry e;
  e.ce = ce;
  e.dataOutLength = static_cast<uint32_t>(pageData.size());
  const size_t length = nand::scriptLength(sent);
  if (!length) {
    e.script = sent;
    keepScript(st, std::move(e));
    return false;
  }
  e.script.assign(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(length));
  e.accepted = true;
  result = nand::runScript(flashOf(d, st), ce, e.script, pageData);
  e.completion = result.completion;
  keepScript(st, std::move(e));
  return true;
}

void withMakerFlash(Drive& d, const std::function<void(nand::Flash&)>& f) {
  std::lock_guard<std::mutex> lock(controllerMutex());
  f(flashOf(d, stateOf(d)));
}

nand::Config makerFlashConfig(const Drive& d) {
  return flashConfig(d);
}

void makerFlashPowerCycle(Drive& d) {
  std::lock_guard<std::mutex> lock(controllerMutex());
  powerOn(d, stateOf(d));
}

}  // namespace transport

namespace maker {

void setCommandBanks(Drive& d, uint8_t loaded, const std::map<uint8_t, uint8_t>& bankOf) {
  withState(d, [&](State& st) {
    st.banks.on = true;
    st.banks.atPowerOn = st.banks.loaded = loaded;
    st.banks.bankOf = bankOf;
  });
}

uint8_t loadedBank(Drive& d) {
  return withState(d, [](State& st) { return st.banks.loaded; });
}

Stage stage(Drive& d) {
  return withState(d, [](State& st) { return st.stage; });
}

void powerCycle(Drive& d) {
  withState(d, [&](State& st) { powerOn(d, st); });
  transport::controller7871PowerCycle(d);
}

std::vector<uint8_t> storedHeader(Drive& d) {
  return withState(d, [](State& st) { return st.header; });
}

std::vector<uint8_t> storedBody(Drive& d) {
  return withState(d, [](State& st) { return st.body; });
}

std::vector<uint8_t> parameterBlock(Drive& d) {
  return withState(d, [](State& st) { return st.parameterBlock; });
}

std::vector<RecordedBlock> recordedBlocks(Drive& d) {
  return withState(d, [](State& st) { return std::vector<RecordedBlock>(st.records.begin(), st.records.end()); });
}

std::vector<uint8_t> buffer(Drive& d, uint8_t index) {
  return withState(d, [&](State& st) {
    const auto it = st.buffers.find(index);
    return it == st.buffers.end() ? std::vector<uint8_t>{} : it->second;
  });
}

std::vector<uint8_t> infoBlock(Drive& d, uint8_t layout) {
  return withState(d, [layout](State& st) {
    const auto it = st.infoBlocks.find(layout);
    return it == st.infoBlocks.end() ? std::vector<uint8_t>() : it->second;
  });
}

void setFlashCommandReply(Drive& d, uint8_t sub, const std::vector<uint8_t>& bytes) {
  withState(d, [&](State& st) { st.flashReplies[sub] = bytes; });
}

std::vector<uint8_t> retryTable(Drive& d, uint8_t flags, uint8_t address, uint8_t ce, uint8_t index) {
  const uint32_t key = uint32_t(flags) | uint32_t(address) << 8 | uint32_t(ce) << 16 | uint32_t(index) << 24;
  return withState(d, [&](State& st) {
    const auto it = st.retryTables.find(key);
    return it == st.retryTables.end() ? std::vector<uint8_t>() : it->second;
  });
}

uint8_t tlc16Mode(Drive& d) {
  return withState(d, [](State& st) { return st.tlc16Mode; });
}

std::optional<LdpcSetting> ldpcSetting(Drive& d) {
  return withState(d, [](State& st) { return st.ldpc; });
}

void setSequencerFill(Drive& d, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sram) {
  withState(d, [&](State& st) {
    st.fillSet = true;
    st.fillData = data;
    st.fillSram = sram;
  });
}

}  // namespace maker

namespace nand {

std::vector<ScriptEntry> scriptJournal(Drive& d) {
  return withState(d, [](State& st) { return std::vector<ScriptEntry>(st.scripts.begin(), st.scripts.end()); });
}
void clearScriptJournal(Drive& d) {
  withState(d, [](State& st) {
    st.scripts.clear();
    st.scriptAwaitsRead = false;
  });
}
std::vector<ProgramEvent> programLog(Drive& d, uint32_t ce) {
  return withState(d, [&](State& st) {
    std::vector<ProgramEvent> out;
    for (const auto& e : flashOf(d, st).programLog(ce)) out.push_back({e.die, e.block, e.page, e.pass});
    return out;
  });
}
void clearProgramLog(Drive& d, uint32_t ce) {
  withState(d, [&](State& st) { flashOf(d, st).clearProgramLog(ce); });
}
std::vector<uint8_t> pageData(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page) {
  return withState(d, [&](State& st) { return flashOf(d, st).pageData(ce, die, block, page); });
}
bool pageIsSlc(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page) {
  return withState(d, [&](State& st) { return flashOf(d, st).pageIsSlc(ce, die, block, page); });
}
std::array<uint8_t, 4> feature(Drive& d, uint32_t ce, int lun, uint8_t address) {
  return withState(d, [&](State& st) { return flashOf(d, st).feature(ce, lun, address); });
}
void queueStatus(Drive& d, uint32_t ce, const std::vector<uint8_t>& bytes) {
  withState(d, [&](State& st) { flashOf(d, st).queueStatus(ce, bytes); });
}
std::vector<uint8_t> statusQueue(Drive& d, uint32_t ce) {
  return withState(d, [&](State& st) { return flashOf(d, st).statusQueue(ce); });
}
void markFailingBlock(Drive& d, uint32_t ce, uint32_t die, uint32_t block) {
  withState(d, [&](State& st) { flashOf(d, st).markFailing(ce, die, block); });
}
void setReadBitFlips(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page,
                     const std::vector<uint32_t>& perKiB) {
  withState(d, [&](State& st) { flashOf(d, st).setReadBitFlips(ce, die, block, page, perKiB); });
}
void setProgramFails(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page, bool on) {
  withState(d, [&](State& st) { flashOf(d, st).setProgramFails(ce, die, block, page, on); });
}
void setEraseFails(Drive& d, uint32_t ce, uint32_t die, uint32_t block, bool on) {
  withState(d, [&](State& st) { flashOf(d, st).setEraseFails(ce, die, block, on); });
}
void setReadFails(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page, bool on) {
  withState(d, [&](State& st) { flashOf(d, st).setReadFails(ce, die, block, page, on); });
}
void setNeverReady(Drive& d, uint32_t ce, bool on) {
  withState(d, [&](State& st) { flashOf(d, st).setNeverReady(ce, on); });
}
void fitParts(Drive& d, uint32_t rowCycles, uint32_t pagesPerBlock) {
  if (rowCycles != 3 && rowCycles != 4) throw std::invalid_argument("row cycles: 3 or 4");
  if (pagesPerBlock == 0) throw std::invalid_argument("pages per block: not 0");
  withState(d, [&](State& st) { flashOf(d, st).fitParts(rowCycles, pagesPerBlock); });
}
void setErrorCounts(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page,
                    const std::vector<uint32_t>& counts) {
  withState(d, [&](State& st) { flashOf(d, st).setErrorCounts(ce, die, block, page, counts); });
}
void setErrorCountsCleared(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page,
                           const std::vector<ClearingFeature>& when) {
  std::vector<Flash::FeatureValue> values;
  for (const ClearingFeature& f : when) values.push_back({f.lun, f.address, f.params});
  withState(d, [&](State& st) { flashOf(d, st).setErrorCountsCleared(ce, die, block, page, values); });
}
void setReplyBlock(Drive& d, const std::vector<uint8_t>& bytes) {
  withState(d, [&](State& st) {
    std::vector<uint8_t> b(kSector, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), b.size()), b.begin());
    st.buffers[4] = b;
  });
}
std::vector<std::string> faults(Drive& d, uint32_t ce) {
  return withState(d, [&](State& st) { return flashOf(d, st).faults(ce); });
}

void clearFaults(Drive& d, uint32_t ce) {
  withState(d, [&](State& st) { flashOf(d, st).clearFaults(ce); });
}

std::vector<uint8_t> recordedCommands(Drive& d, uint32_t ce) {
  return withState(d, [&](State& st) { return flashOf(d, st).recordedCommands(ce); });
}
uint8_t testRegister(Drive& d, uint32_t ce, uint32_t die, uint32_t index) {
  return withState(d, [&](State& st) { return flashOf(d, st).testRegister(ce, die, index); });
}
void setTestRegister(Drive& d, uint32_t ce, uint32_t die, uint32_t index, uint8_t value) {
  withState(d, [&](State& st) { flashOf(d, st).setTestRegister(ce, die, index, value); });
}
uint8_t makerRegister(Drive& d, uint32_t ce, uint16_t address) {
  return withState(d, [&](State& st) { return flashOf(d, st).makerRegister(ce, address); });
}
void setMakerRegister(Drive& d, uint32_t ce, uint16_t address, uint8_t value) {
  withState(d, [&](State& st) { flashOf(d, st).setMakerRegister(ce, address, value); });
}
bool inTestMode(Drive& d, uint32_t ce) {
  return withState(d, [&](State& st) { return flashOf(d, st).inTestMode(ce); });
}
uint8_t readRegister(Drive& d, uint32_t ce, uint32_t die, uint8_t address) {
  return withState(d, [&](State& st) { return flashOf(d, st).readRegister(ce, die, address); });
}
void setReadRegister(Drive& d, uint32_t ce, uint32_t die, uint8_t address, uint8_t value) {
  withState(d, [&](State& st) { flashOf(d, st).setReadRegister(ce, die, address, value); });
}
void setOtpPage(Drive& d, uint32_t ce, uint8_t die, uint8_t page, const std::vector<uint8_t>& bytes) {
  withState(d, [&](State& st) { flashOf(d, st).setOtpPage(ce, die, page, bytes); });
}
bool inOtpMode(Drive& d, uint32_t ce) {
  return withState(d, [&](State& st) { return flashOf(d, st).inOtpMode(ce); });
}
std::vector<uint8_t> scriptMarks(Drive& d, uint32_t ce) {
  return withState(d, [&](State& st) { return flashOf(d, st).scriptMarks(ce); });
}

}  // namespace nand
}  // namespace sim
