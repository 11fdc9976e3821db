// The maintenance sub-commands of the simulated W62 bridge (sim/W62Bridge.h): what they answer,
// and the record of what they took that tests read back.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "sdk/SdkDevice.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"
#include "sim/W62Bridge.h"

namespace sim {

namespace {

// Answers the bridge's maintenance sub-commands from its JSON section, with built-in patterns
// where the section says nothing, and notes per drive what arrived. w62MaintenanceCommand picks
// the sub-command from the block, lets a helper build the bytes, and sends them or records what it
// took; false means it did not serve the command. The records fill through withRecord and are read
// or dropped through bridgeRecord and clearBridgeRecord, all under recordMutex. The drop-off after
// an ISP jump is a separate step in w62AfterCompletion.
std::mutex recordMutex;
std::map<std::string, w62::BridgeRecord> records;

// The key has no absence count, so a record outlives the drive's going away and coming back.
std::string recordKey(Drive& d) {
  return d.machine().stateDir().string() + "#" + std::to_string(d.number());
}

// Creates the record on first use and runs `f` with the lock held. `f` must not call bridgeRecord,
// clearBridgeRecord or withRecord, which would lock the same mutex again.
template <class F>
void withRecord(Drive& d, F&& f) {
  std::lock_guard<std::mutex> lock(recordMutex);
  f(records[recordKey(d)]);
}

}  // namespace

namespace w62 {

// Returns a copy, or an empty record when nothing was noted; asking does not create an entry.
BridgeRecord bridgeRecord(Drive& d) {
  std::lock_guard<std::mutex> lock(recordMutex);
  const auto it = records.find(recordKey(d));
  return it == records.end() ? BridgeRecord() : it->second;
}

void clearBridgeRecord(Drive& d) {
  std::lock_guard<std::mutex> lock(recordMutex);
  records.erase(recordKey(d));
}

}  // namespace w62

namespace transport {

namespace {

using sdkdev::fail;
using sdkdev::reply;

constexpr uint8_t kIllegalRequest = 0x05;
constexpr size_t kPageDataBytes = 16384;
// 16384 data bytes and 512 bytes after them, the first four of which hold the spare word.
constexpr size_t kFlashPageBytes = 16896;
constexpr size_t kBlockTableBytes = 16384;
// 2048 entries of 8 bytes fill the 16384-byte table exactly.
constexpr size_t kBlockTableEntries = 2048;
constexpr uint32_t kErasedSpare = 0xFFFFFFFF;

// Little-endian, for at most 4 bytes: 34 12 gives 0x1234. The caller makes sure the bytes are
// there.
uint32_t le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void putLe(uint8_t* p, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A log or table as the section holds it, or `fallback`; padded (or cut) to `bytes` with `pad`
// when `bytes` is not 0.
std::vector<uint8_t> stored(const nlohmann::json& s, const char* key, std::vector<uint8_t> fallback) {
  const std::string hex = jsonField(s, key, std::string());
  return hex.empty() ? fallback : sdkdev::fromHex(hex);
}
std::vector<uint8_t> sized(std::vector<uint8_t> v, size_t bytes, uint8_t pad) {
  v.resize(bytes, pad);
  return v;
}

std::vector<uint8_t> logDirectory(const nlohmann::json& s) {
  return stored(s, "logDirectory", {0x01, 0x00, 0x10, 0x20, 0x02, 0x00, 0x11, 0x30, 0xFF, 0xFF, 0xFF, 0xFF});
}
std::vector<uint8_t> log10(const nlohmann::json& s) {
  return stored(s, "log10", {0xE5, 0x12, 0x0F});
}
std::vector<uint8_t> log32(const nlohmann::json& s) {
  return stored(s, "log32", {0x0A, 0x00, 0x00, 0x07, 0x05, 0x00, 0x00, 0x09});
}

// The size query's answer in 512-byte units: the test's, or the log rounded up.
uint32_t logUnits(const nlohmann::json& s, uint32_t logId) {
  // A size given by the test wins, even if it does not fit the log. The keys are decimal, so
  // 0x1081 is looked up as "4225".
  const nlohmann::json units = jsonField(s, "logUnits", nlohmann::json::object());
  const std::string name = std::to_string(logId);
  if (units.is_object() && units.contains(name)) return units[name].get<uint32_t>();
  size_t bytes = 0;
  // The low byte of an id is the sub-command that reads the log. For 0x81 the high byte is its
  // parameter, so 0x3281 is the log of 0x81/0x32.
  if (logId == 0x0288) bytes = logDirectory(s).size();
  if (logId == 0x1081) bytes = log10(s).size();
  if (logId == 0x3281) bytes = log32(s).size();
  // Rounds up: 3 bytes make 1 unit, 513 make 2. An unknown id has 0 bytes and so 0 units.
  return static_cast<uint32_t>((bytes + 511) / 512);
}

std::vector<uint8_t> log26(const nlohmann::json& s) {
  std::vector<uint8_t> v(30720, 0xFF);
  const uint16_t bounds[] = {1, 2, 3, 4, 0};
  for (size_t k = 0; k < 5; ++k) putLe(&v[258 + 2 * k], 2, bounds[k]);
  // Each word carries its index twice and a running number: for i = 3 it is 0x83030103.
  for (uint32_t i = 0; i < 8; ++i) putLe(&v[516 + 4 * i], 4, 0x80000000u | (i << 24) | (i << 16) | (0x100 + i));
  // A log from the section replaces the pattern as a whole; it is not merged with it. A short one
  // is filled up with FF.
  return sized(stored(s, "log26", v), 30720, 0xFF);
}

std::vector<uint8_t> log27(const nlohmann::json& s) {
  std::vector<uint8_t> v(8192, 0);
  // Each 16-bit entry holds its own index: entry 300, at byte 600, is 2C 01.
  for (uint32_t k = 0; k < 4096; ++k) putLe(&v[2 * k], 2, k);
  return sized(stored(s, "log27", v), 8192, 0xFF);
}

std::vector<uint8_t> log11(const nlohmann::json& s) {
  std::vector<uint8_t> v(33792, 0);
  const uint16_t offsets[] = {0, 2, 4, 0};
  // Four 16-bit offsets stand at the start and the 32-bit words from byte 1024. The rest of the
  // default is zero, while a short log from the section is padded with FF.
  for (size_t j = 0; j < 4; ++j) putLe(&v[2 * j], 2, offsets[j]);
  const uint32_t words[] = {0x05000001, 0x16001002, 0x27002003, 0x38003004};
  for (size_t i = 0; i < 4; ++i) putLe(&v[1024 + 4 * i], 4, words[i]);
  return sized(stored(s, "log11", v), 33792, 0xFF);
}

std::vector<uint8_t> blockTable(const nlohmann::json& s) {
  std::vector<uint8_t> v(kBlockTableBytes, 0);
  const nlohmann::json list = jsonField(s, "blockTable", nlohmann::json::array({{0, 10}, {1, 11}}));
  size_t n = 0;
  for (const auto& e : list) {
    // The first malformed entry ends the list, and the entries after it are not used. The count
    // test keeps the writes inside the table.
    if (n >= kBlockTableEntries || !e.is_array() || e.size() != 2) break;
    putLe(&v[8 * n], 4, e[0].get<uint32_t>());
    putLe(&v[8 * n + 4], 4, e[1].get<uint32_t>());
    ++n;
  }
  // The end mark takes the slot after the last entry, byte 16 for the two default pairs. A full
  // table has no room for one, and "blockTableEnd": false leaves it out.
  if (n < kBlockTableEntries && jsonField(s, "blockTableEnd", true)) putLe(&v[8 * n], 4, 0xFFFFFFFFu);
  return v;
}

std::vector<uint8_t> counters(const nlohmann::json& s, uint32_t offset) {
  const nlohmann::json table = jsonField(s, "counters", nlohmann::json::object());
  const std::string name = std::to_string(offset);
  if (table.is_object() && table.contains(name)) return sized(sdkdev::fromHex(table[name].get<std::string>()), 16, 0);
  std::vector<uint8_t> v(16, 0);
  // Without scripted bytes the answer is built from the offset, so a reader can tell which offset
  // was served.
  putLe(&v[0], 4, offset);
  putLe(&v[4], 4, offset + 1);
  v[8] = static_cast<uint8_t>(offset);
  return v;
}

std::vector<uint8_t> a0(const nlohmann::json& s, uint32_t offset) {
  const nlohmann::json table = jsonField(s, "a0", nlohmann::json::object());
  const std::string name = std::to_string(offset);
  if (table.is_object() && table.contains(name)) return sized(sdkdev::fromHex(table[name].get<std::string>()), 4096, 0);
  std::vector<uint8_t> v(4096);
  // Byte i is the low byte of offset + i, so the pattern repeats every 256 bytes.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(offset + i);
  return v;
}

std::vector<uint8_t> flashPage(const nlohmann::json& s, uint32_t ce, uint32_t block, uint32_t page) {
  std::vector<uint8_t> v(kFlashPageBytes, 0xFF);
  const nlohmann::json pages = jsonField(s, "flashPages", nlohmann::json::array());
  for (const auto& p : pages) {
    // The first entry that matches all three numbers is used. A number left out of an entry counts
    // as 0.
    if (jsonField(p, "ce", 0u) != ce || jsonField(p, "block", 0u) != block || jsonField(p, "page", 0u) != page)
      continue;
    // Without "fill" the data byte comes from the position: ce 1, block 2, page 3 gives 06.
    const uint32_t fill = jsonField(p, "fill", (ce + block + page) & 0xFFu);
    std::fill(v.begin(), v.begin() + kPageDataBytes, static_cast<uint8_t>(fill));
    // Must follow the fill, which covers byte 8 too.
    v[8] = jsonField(p, "slc", false) ? 1 : 0;
    putLe(&v[kPageDataBytes], 4, jsonField(p, "spare", 0u));
    return v;
  }
  // A page that is not listed reads as erased, FF throughout.
  putLe(&v[kPageDataBytes], 4, kErasedSpare);
  return v;
}

}  // namespace

// True means the sub-command was recognised, even if `answer` refused it because it was not a
// read. False leaves `x` untouched by this function.
bool w62MaintenanceCommand(Drive& d, const nlohmann::json& s, const uint8_t* b, bool shortForm, bool out,
                           ScsiExchange& x) {
  const uint8_t opcode = b[0];
  const uint8_t sub = b[48];
  // The short form carries the parameter of the 0x81 reads in command dword 13 and no offsets.
  const uint8_t parameter = shortForm ? b[52] : b[49];
  const uint32_t dword13 = shortForm ? 0 : le(&b[52], 4);
  // Opcode D0 moves no data to the host, so a reading sub-command sent with it is refused by
  // `answer`.
  const bool in = !out && opcode != 0xD0;
  auto answer = [&](const char* what, const std::vector<uint8_t>& bytes) {
    x.note += what;
    if (!in) return fail(x, kIllegalRequest, 0x24);
    std::vector<uint8_t> r = bytes;
    // The reply always has the size of the host's buffer: longer tables are cut and shorter ones
    // end in zeros.
    r.resize(x.data.size(), 0);
    reply(x, r);
  };
  auto took = [&](const char* what) {
    x.note += what;
    x.transferred = static_cast<uint32_t>(x.data.size());
  };
  switch (sub) {
    case 0x02:
      if (opcode != 0xD0) return false;
      took(" 0x02 ISP jump");
      // The short form has no byte for the mode, so 0 is recorded.
      withRecord(d, [&](w62::BridgeRecord& r) { r.ispModes.push_back(shortForm ? 0 : parameter); });
      return true;
    case 0x03:
      if (opcode != 0xD0) return false;
      took(" 0x03");
      withRecord(d, [](w62::BridgeRecord& r) { ++r.send03; });
      return true;
    case 0xC7:
      if (opcode != 0xD0) return false;
      took(" 0xC7");
      withRecord(d, [](w62::BridgeRecord& r) { ++r.c7; });
      return true;
    case 0x82:
      // Noted before the answer, so a refused read appears in the record as well.
      withRecord(d, [&](w62::BridgeRecord& r) { r.counterOffsets.push_back(dword13); });
      answer(" 0x82 counters", counters(s, dword13));
      return true;
    case 0xA0:
      withRecord(d, [&](w62::BridgeRecord& r) { r.a0Offsets.push_back(dword13); });
      answer(" 0xA0 read", a0(s, dword13));
      return true;
    case 0xE1: {
      // Unlike the other fields of the block, the id is high byte first: 02 88 gives 0x0288. The
      // short form cannot carry it and asks for id 0.
      const uint32_t logId = shortForm ? 0 : (uint32_t(b[52]) << 8) | b[53];
      std::vector<uint8_t> v(4, 0);
      putLe(v.data(), 4, logUnits(s, logId));
      answer(" 0xE1 log size", v);
      return true;
    }
    case 0x88:
      // Filled with FF to the buffer's size here, or `answer` would pad it with zeros.
      answer(" 0x88 log directory", sized(logDirectory(s), x.data.size(), 0xFF));
      return true;
    case 0x81:
      if (shortForm && opcode == 0xD0) {
        // The short form of 0x03 goes out as a no-data 0x81 / 0x90.
        took(" 0x03 (short)");
        withRecord(d, [](w62::BridgeRecord& r) { ++r.send03; });
        return true;
      }
      switch (parameter) {
        case 0x10:
          answer(" 0x81/0x10 log", log10(s));
          return true;
        case 0x32:
          answer(" 0x81/0x32 log", log32(s));
          return true;
        case 0x26:
          answer(" 0x81/0x26 log", log26(s));
          return true;
        case 0x27:
          answer(" 0x81/0x27 table", log27(s));
          return true;
        case 0x11:
          answer(" 0x81/0x11 table", log11(s));
          return true;
        case 0x20:
          answer(" 0x81/0x20 block table", blockTable(s));
          return true;
        case 0x90: {
          std::vector<uint8_t> v(4096, 0);
          v[19] = static_cast<uint8_t>(jsonField(s, "systemTable19", 0u));
          answer(" 0x81/0x90 system table", v);
          return true;
        }
        default:
          return false;
      }
    case 0x40:
      if (!out) return false;
      took(" 0x40 parameter command");
      withRecord(d, [&](w62::BridgeRecord& r) {
        // Copies 64 bytes of a short block and 512 of a long one, so the caller's block must be at
        // least that long.
        r.parameters.push_back({std::vector<uint8_t>(b, b + (shortForm ? 64 : 512)), x.data});
      });
      return true;
    case 0xC0: {
      if (out || shortForm) return false;
      w62::PageCommand c;
      c.page = le(&b[54], 2);
      c.block = le(&b[56], 2);
      c.ce = b[59];
      // The low nibble comes from the high half of byte 49, the high nibble from the low half of
      // byte 60: 0x50 and 0x03 give 0x35.
      c.ldpc = (b[49] >> 4) | ((b[60] & 0x0F) << 4);
      withRecord(d, [&](w62::BridgeRecord& r) { r.pages.push_back(c); });
      answer(" 0xC0 page", flashPage(s, c.ce, c.block, c.page));
      return true;
    }
    case 0x12: {
      if (!out) return false;
      took(" 0x12 write");
      w62::ChunkWrite w;
      // The address has three bytes, 52 to 54, and the argument follows directly in bytes 55 to
      // 58. The short form has neither, and both are recorded as 0.
      w.address = shortForm ? 0 : le(&b[52], 3);
      w.argument = shortForm ? 0 : le(&b[55], 4);
      w.data = x.data;
      withRecord(d, [&](w62::BridgeRecord& r) { r.writes.push_back(std::move(w)); });
      return true;
    }
    default:
      return false;
  }
}

void w62AfterCompletion(Drive& d, const nlohmann::json& s, const uint8_t* block) {
  // The controller restarts into its ISP code: the bridge goes with it.
  if (block[0] == 0xD0 && block[48] == 0x02 && jsonField(s, "ispDropOff", false)) d.setPresent(false);
}

// Keeps a copy of each payload in order of arrival, in the same record as the sub-commands.
void w62NoteRaw99(Drive& d, const std::vector<uint8_t>& data) {
  withRecord(d, [&](w62::BridgeRecord& r) { r.raw99.push_back(data); });
}

}  // namespace transport
}  // namespace sim
