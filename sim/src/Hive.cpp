/*
 * Converts between registry hive files and a tree of keys and values in memory, using libhivex.
 * Reading copies the file's tree out recursively. Writing edits a file in place until it holds the
 * wanted values and sub-keys, after seeding a missing or empty file with a hand-built hive. Value
 * data stay raw bytes in the tree, and helpers turn text into UTF-16LE and back. Hive bytes in
 * memory are made by writing a temporary file, and ready-made trees supply the content of
 * well-known hives.
 */
#include "sim/Hive.h"

#include <hivex.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace sim {

namespace {

constexpr uint32_t kRegDword = 4, kRegMultiSz = 7, kRegQword = 11;

// Registry names ignore case. The length test comes first so that a name cannot match a longer one
// that begins with it.
bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Little-endian, as the hive format stores its numbers: 0x1234 becomes 34 12. The buffer must
// already reach past the written bytes.
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // The cast to an unsigned byte matters: a negative char would otherwise spread its sign over the
  // higher bytes.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The root key's security: owner Administrators, group SYSTEM, and a list that gives Everyone
// full access to the key and what it holds.
const uint8_t kSecurity[] = {
    1, 0,    0x04, 0x80, 20,   0, 0,    0, 36, 0, 0, 0, 0,    0,    0, 0, 48, 0, 0, 0,  // header, self-relative
    1, 2,    0,    0,    0,    0, 0,    5, 32, 0, 0, 0, 0x20, 0x02, 0, 0,               // S-1-5-32-544
    1, 1,    0,    0,    0,    0, 0,    5, 18, 0, 0, 0,                                 // S-1-5-18
    2, 0,    28,   0,    1,    0, 0,    0,                                              // list: one entry
    0, 0x02, 20,   0,    0x3F, 0, 0x0F, 0, 1,  1, 0, 0, 0,    0,    0, 1, 0,  0, 0, 0   // allow Everyone
};

// A hive with nothing but its root key: the base block, then one 4 KiB bin holding the root's
// key cell, its security cell and one free cell over the rest. libhivex only edits hives, so a
// new hive starts from these bytes.
std::string emptyHive(const std::string& rootName) {
  constexpr uint32_t kBin = 0x1000;
  // One block for the base block and one for the bin. Everything starts as zero, so fields that
  // are not written below hold 0.
  std::string b(2 * kBin, '\0');
  const uint64_t filetime = 0x01D9000000000000ull;  // a fixed moment, so images compare equal

  // Base block.
  b.replace(0, 4, "regf");
  put32(b, 4, 1);  // primary and secondary sequence numbers: equal, the hive is consistent
  put32(b, 8, 1);
  put32(b, 12, static_cast<uint32_t>(filetime));
  put32(b, 16, static_cast<uint32_t>(filetime >> 32));
  put32(b, 20, 1);  // major version
  put32(b, 24, 3);  // minor version
  put32(b, 28, 0);  // primary file
  put32(b, 32, 1);  // direct memory load
  // The cells follow each other from the end of the bin's header; sizes are multiples of 8.
  const std::string name = rootName.substr(0, 32);
  // A cell is 4 bytes of size, fixed fields and its variable part, rounded up to 8. For the name
  // ROOT that is 84, so 88; the 76 security bytes give 100, so 104. The security cell then lands
  // at 120 and the free cell at 224.
  const uint32_t nkSize = (4 + 76 + static_cast<uint32_t>(name.size()) + 7) / 8 * 8;
  const uint32_t skSize = (4 + 20 + static_cast<uint32_t>(sizeof kSecurity) + 7) / 8 * 8;
  const uint32_t nkAt = 0x20, skAt = nkAt + nkSize, freeAt = skAt + skSize;
  put32(b, 36, nkAt);  // root cell, counted from the first bin
  put32(b, 40, kBin);  // size of the bins
  put32(b, 44, 1);     // clustering factor
  uint32_t sum = 0;
  // The checksum is the XOR of the 127 words before it, so the base block's fields have to be
  // final by now. A result of 0 or 0xFFFFFFFF is not a valid checksum and is moved to its
  // neighbour.
  for (size_t i = 0; i < 508; i += 4) sum ^= get32(b, i);
  if (sum == 0xFFFFFFFFu) sum = 0xFFFFFFFEu;
  if (sum == 0) sum = 1;
  put32(b, 508, sum);

  // The bin.
  const size_t bin = kBin;
  b.replace(bin, 4, "hbin");
  put32(b, bin + 4, 0);
  put32(b, bin + 8, kBin);

  // Root key cell (allocated cells carry a negative size).
  size_t c = bin + nkAt;
  // For the name ROOT the size 88 is stored as -88, which is 0xFFFFFFA8.
  put32(b, c, static_cast<uint32_t>(-static_cast<int32_t>(nkSize)));
  c += 4;
  b.replace(c, 2, "nk");
  put16(b, c + 2, 0x2C);  // hive entry, cannot be deleted, name in 8-bit characters
  put32(b, c + 4, static_cast<uint32_t>(filetime));
  put32(b, c + 8, static_cast<uint32_t>(filetime >> 32));
  put32(b, c + 16, 0xFFFFFFFFu);  // no parent
  put32(b, c + 28, 0xFFFFFFFFu);  // no sub-key lists
  put32(b, c + 32, 0xFFFFFFFFu);
  put32(b, c + 40, 0xFFFFFFFFu);  // no value list
  put32(b, c + 44, skAt);         // security
  put32(b, c + 48, 0xFFFFFFFFu);  // no class name
  put16(b, c + 72, static_cast<uint16_t>(name.size()));
  b.replace(c + 76, name.size(), name);

  // Security cell.
  c = bin + skAt;
  put32(b, c, static_cast<uint32_t>(-static_cast<int32_t>(skSize)));
  c += 4;
  b.replace(c, 2, "sk");
  put32(b, c + 4, skAt);  // the only security cell is its own neighbour in the list
  put32(b, c + 8, skAt);
  put32(b, c + 12, 1);  // one key uses it
  put32(b, c + 16, sizeof kSecurity);
  std::memcpy(&b[c + 20], kSecurity, sizeof kSecurity);

  // The positive size marks the cell as free; for the name ROOT it is 4096 - 224 = 3872. Together
  // the cells must fill the bin exactly.
  put32(b, bin + freeAt, kBin - freeAt);  // the free rest of the bin
  return b;
}

// Closing without a commit throws pending edits away, so an early return on an error leaves the
// file without half of a change.
struct HiveCloser {
  void operator()(hive_h* h) const { hivex_close(h); }
};
using HiveHandle = std::unique_ptr<hive_h, HiveCloser>;

// Owns a string or array that libhivex allocated with malloc and the caller must free. A null
// pointer from a failed call is fine here, as free ignores it. Do not copy one: both copies would
// free the same pointer.
template <typename T>
struct Freed {
  T* p;
  ~Freed() { std::free(p); }
};

// Returns false so that a failing caller can report and leave in one statement; a null error drops
// the text.
bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Copies one key into the tree, then calls itself for each sub-key. On failure it returns at once,
// and the key keeps what was read up to then.
bool readNode(hive_h* h, hive_node_h node, HiveKey& key, int depth, std::string* error) {
  // The root has depth 0, so 513 levels are accepted; the limit bounds the recursion.
  if (depth > 512) return fail(error, "keys nested too deeply");
  Freed<char> name{hivex_node_name(h, node)};
  if (!name.p) return fail(error, std::string("unreadable key name: ") + std::strerror(errno));
  key.name = name.p;
  Freed<hive_value_h> values{hivex_node_values(h, node)};
  if (!values.p) return fail(error, "unreadable values of " + key.name);
  // The arrays from libhivex end with a zero entry instead of carrying a count.
  for (size_t i = 0; values.p[i]; ++i) {
    Freed<char> vname{hivex_value_key(h, values.p[i])};
    hive_type t;
    size_t len = 0;
    Freed<char> data{hivex_value_value(h, values.p[i], &t, &len)};
    if (!vname.p || !data.p) return fail(error, "unreadable value in " + key.name);
    HiveValue v;
    v.name = vname.p;
    v.type = static_cast<uint32_t>(t);
    v.data.assign(data.p, data.p + len);
    key.values.push_back(std::move(v));
  }
  Freed<hive_node_h> children{hivex_node_children(h, node)};
  if (!children.p) return fail(error, "unreadable sub-keys of " + key.name);
  for (size_t i = 0; children.p[i]; ++i) {
    HiveKey sub;
    if (!readNode(h, children.p[i], sub, depth + 1, error)) return false;
    key.keys.push_back(std::move(sub));
  }
  return true;
}

// Brings one key and all below it into line with the wanted one: values first, then removals, then
// additions. The node's own name is not touched, so the root of an existing file keeps the name it
// has.
bool writeNode(hive_h* h, hive_node_h node, const HiveKey& want, std::string* error) {
  std::vector<hive_set_value> set;
  set.reserve(want.values.size());
  // These entries only point into the wanted tree, which must stay unchanged until the call below
  // returns. The casts are there because the C struct has no const members.
  for (const auto& v : want.values)
    set.push_back(hive_set_value{const_cast<char*>(v.name.c_str()), static_cast<hive_type>(v.type), v.data.size(),
                                 reinterpret_cast<char*>(const_cast<uint8_t*>(v.data.data()))});
  // This call replaces the key's whole set of values, so values that are not in the tree disappear
  // without a separate delete.
  if (hivex_node_set_values(h, node, set.size(), set.data(), 0) != 0)
    return fail(error, "cannot write the values of " + want.name + ": " + std::strerror(errno));
  // Sub-keys that are no longer wanted go first; the list is read again after each removal.
  for (bool removed = true; removed;) {
    removed = false;
    Freed<hive_node_h> children{hivex_node_children(h, node)};
    if (!children.p) return fail(error, "unreadable sub-keys of " + want.name);
    for (size_t i = 0; children.p[i] && !removed; ++i) {
      Freed<char> name{hivex_node_name(h, children.p[i])};
      bool keep = false;
      for (const auto& k : want.keys) keep |= name.p && sameName(k.name, name.p);
      if (keep) continue;
      // The sub-key goes together with everything below it.
      if (hivex_node_delete_child(h, children.p[i]) != 0)
        return fail(error, "cannot delete a sub-key of " + want.name + ": " + std::strerror(errno));
      removed = true;
    }
  }
  for (const auto& k : want.keys) {
    // A sub-key that already exists is reused and edited by the recursive call; one that is
    // missing gives 0 here and is added.
    hive_node_h child = hivex_node_get_child(h, node, k.name.c_str());
    if (!child) child = hivex_node_add_child(h, node, k.name.c_str());
    if (!child) return fail(error, "cannot add the key " + k.name + ": " + std::strerror(errno));
    if (!writeNode(h, child, k, error)) return false;
  }
  return true;
}

// The lowest n bytes of v, least significant first: 3 in 4 bytes gives 03 00 00 00. n must not
// exceed 8, since a shift by 64 or more is undefined.
std::vector<uint8_t> le(uint64_t v, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

// Walks the path from this key and creates each missing part on the way, so the result always
// exists. The reference points into the parent's list of sub-keys: adding a sibling may move the
// key, so fetch it again afterwards.
HiveKey& HiveKey::at(const std::string& path) {
  HiveKey* k = this;
  size_t start = 0;
  while (start < path.size()) {
    // Without a further backslash, find gives npos and the minimum makes the path's end the part's
    // end. For "Select" that is 6; start becomes 7 and the loop stops.
    const size_t end = std::min(path.find('\\', start), path.size());
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    // Leading, trailing and doubled backslashes are skipped.
    if (part.empty()) continue;
    HiveKey* next = nullptr;
    for (auto& sub : k->keys)
      if (sameName(sub.name, part)) next = &sub;
    if (!next) {
      k->keys.push_back(HiveKey{part, {}, {}});
      next = &k->keys.back();
    }
    k = next;
  }
  return *k;
}

// The lookup twin of at: it splits and compares in the same way but creates nothing, and gives
// null as soon as a part is missing. An empty path finds this key itself.
const HiveKey* HiveKey::find(const std::string& path) const {
  const HiveKey* k = this;
  size_t start = 0;
  while (k && start < path.size()) {
    const size_t end = std::min(path.find('\\', start), path.size());
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const HiveKey* next = nullptr;
    for (const auto& sub : k->keys)
      if (sameName(sub.name, part)) next = &sub;
    k = next;
  }
  return k;
}

// The pointer leads into this key's own list, so it holds only until the values change.
const HiveValue* HiveKey::value(const std::string& n) const {
  for (const auto& v : values)
    if (sameName(v.name, n)) return &v;
  return nullptr;
}

// Keeps one value per name, ignoring case: an existing one gets the new type and data but retains
// its spelling and place, otherwise a value is appended.
void HiveKey::set(const std::string& n, uint32_t type, std::vector<uint8_t> data) {
  for (auto& v : values)
    if (sameName(v.name, n)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  values.push_back(HiveValue{n, type, std::move(data)});
}

void HiveKey::setText(const std::string& n, const std::string& utf8, uint32_t type) {
  set(n, type, hiveText(utf8));
}

// Each text brings its own terminator and one more zero unit ends the list: {"a", "b"} becomes 61
// 00 00 00 62 00 00 00 00 00. Entries should not be empty, because hiveTextsOf takes an empty text
// as the end.
void HiveKey::setTexts(const std::string& n, const std::vector<std::string>& utf8) {
  std::vector<uint8_t> data;
  for (const auto& s : utf8) {
    auto t = hiveText(s);
    data.insert(data.end(), t.begin(), t.end());
  }
  data.push_back(0);
  data.push_back(0);
  set(n, kRegMultiSz, std::move(data));
}

void HiveKey::setDword(const std::string& n, uint32_t v) {
  set(n, kRegDword, le(v, 4));
}

void HiveKey::setQword(const std::string& n, uint64_t v) {
  set(n, kRegQword, le(v, 8));
}

// Decodes UTF-8 one character at a time and writes UTF-16LE with a terminating zero unit: C3 A9
// gives 0xE9, stored as E9 00 00 00. The input should be well-formed, as continuation bytes are
// masked but not checked.
std::vector<uint8_t> hiveText(const std::string& utf8) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c0 = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = c0;
    size_t n = 1;
    if (c0 >= 0xF0 && i + 3 < utf8.size())
      cp = (c0 & 0x07u) << 18 | (utf8[i + 1] & 0x3Fu) << 12 | (utf8[i + 2] & 0x3Fu) << 6 | (utf8[i + 3] & 0x3Fu), n = 4;
    else if (c0 >= 0xE0 && i + 2 < utf8.size())
      cp = (c0 & 0x0Fu) << 12 | (utf8[i + 1] & 0x3Fu) << 6 | (utf8[i + 2] & 0x3Fu), n = 3;
    else if (c0 >= 0xC0 && i + 1 < utf8.size())
      cp = (c0 & 0x1Fu) << 6 | (utf8[i + 1] & 0x3Fu), n = 2;
    i += n;
    auto unit = [&](uint32_t u) {
      out.push_back(static_cast<uint8_t>(u & 0xFF));
      out.push_back(static_cast<uint8_t>(u >> 8));
    };
    // Characters beyond 16 bits need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
    // splits into D83D and DE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  // The terminator is part of the value's data and counts in its length.
  out.push_back(0);
  out.push_back(0);
  return out;
}

namespace {
// The way back from UTF-16LE; p must hold two bytes for each unit. Zero units are not treated as
// an end here, so callers find the length first.
std::string utf8Of(const uint8_t* p, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = p[2 * i] | p[2 * i + 1] << 8;
    // A pair is joined only if its second half is inside the text; D83D DE00 becomes 0x1F600 and
    // the second unit is skipped. A lone surrogate is encoded like any other 16-bit unit.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units) {
      const uint32_t lo = p[2 * i + 2] | p[2 * i + 3] << 8;
      if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00), ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
}  // namespace

std::string hiveTextOf(const std::vector<uint8_t>& data) {
  // Counts units up to the first zero unit or the end of the data, so a missing terminator is
  // accepted and an odd last byte ignored.
  size_t units = 0;
  while (2 * units + 1 < data.size() && (data[2 * units] || data[2 * units + 1])) ++units;
  return utf8Of(data.data(), units);
}

std::vector<std::string> hiveTextsOf(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  const size_t units = data.size() / 2;
  for (; i < units; ++i) {
    // A text is added only when its zero unit is reached; one that the data cut off before its
    // terminator is left out.
    if (data[2 * i] || data[2 * i + 1]) continue;
    if (i == start) break;  // the empty text that ends the list
    out.push_back(utf8Of(data.data() + 2 * start, i - start));
    start = i + 1;
  }
  return out;
}

bool readHive(const std::filesystem::path& file, HiveKey& root, std::string* error) {
  HiveHandle h(hivex_open(file.c_str(), 0));
  if (!h) return fail(error, file.string() + ": " + std::strerror(errno));
  // The caller's tree is replaced only once the file has opened; a failure further on leaves it
  // partly filled.
  root = HiveKey{};
  return readNode(h.get(), hivex_root(h.get()), root, 0, error);
}

bool writeHive(const std::filesystem::path& file, const HiveKey& root, std::string* error) {
  std::error_code ec;
  // libhivex cannot open an empty file as a hive, so one of size 0 is seeded just like one that is
  // missing.
  if (!std::filesystem::exists(file, ec) || std::filesystem::file_size(file, ec) == 0) {
    const std::string seed = emptyHive(root.name.empty() ? "ROOT" : root.name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The flush brings write errors to light here, before libhivex opens the file by name.
    if (!out.write(seed.data(), static_cast<std::streamsize>(seed.size())) || !out.flush())
      return fail(error, "cannot write " + file.string());
  }
  HiveHandle h(hivex_open(file.c_str(), HIVEX_OPEN_WRITE));
  if (!h) return fail(error, file.string() + ": " + std::strerror(errno));
  if (!writeNode(h.get(), hivex_root(h.get()), root, error)) return false;
  // No file name means the commit goes back to the file that was opened. Until here the edits
  // exist only in memory.
  if (hivex_commit(h.get(), nullptr, 0) != 0)
    return fail(error, "cannot save " + file.string() + ": " + std::strerror(errno));
  return true;
}

std::string hiveBytes(const HiveKey& root, std::string* error) {
  char name[] = "/tmp/qsten2-hive-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    fail(error, "no temporary file for a hive");
    return {};
  }
  ::close(fd);
  std::filesystem::remove(name);
  // Stays empty if writing fails. A finished hive is never empty, so callers can tell the two
  // apart without looking at the error text.
  std::string out;
  if (writeHive(name, root, error)) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
  }
  // Runs on success and failure alike, so no temporary file stays behind.
  std::filesystem::remove(name);
  return out;
}

// Builds the starting tree for a hive by its name, in any case. An unknown name gives a root
// without name, values or sub-keys.
HiveKey presetHive(const std::string& name) {
  HiveKey root;
  if (sameName(name, "SYSTEM")) {
    root.name = "ROOT";
    // Number 1 stands for ControlSet001, the control set filled in below; the two have to agree.
    root.at("Select").setDword("Current", 1);
    root.at("Select").setDword("Default", 1);
    root.at("Select").setDword("LastKnownGood", 1);
    auto& services = root.at("ControlSet001\\Services");
    auto& nvme = services.at("stornvme");
    nvme.setDword("Start", 3);  // demand start: the drive Windows was installed on is no NVMe drive
    nvme.setDword("Type", 1);
    nvme.setDword("ErrorControl", 1);
    nvme.setText("ImagePath", "System32\\drivers\\stornvme.sys", 2 /* REG_EXPAND_SZ */);
    nvme.at("StartOverride").setDword("0", 3);
    // This may move the stornvme key within the list, so nvme must not be used from here on.
    auto& ahci = services.at("storahci");
    // Start 0 loads the driver at boot, in contrast to the demand start above.
    ahci.setDword("Start", 0);
    ahci.setDword("Type", 1);
    root.at("ControlSet001\\Control\\ComputerName\\ComputerName").setText("ComputerName", "DESKTOP-QSTEN2");
    // Where Windows found its volumes: a GPT partition as "DMIO:ID:" and the partition's GUID.
    auto& mounted = root.at("MountedDevices");
    std::vector<uint8_t> c = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
    const uint8_t guid[16] = {0x5a, 0x1e, 0x3b, 0x6c, 0x2d, 0x4f, 0x4e, 0x71,
                              0x9a, 0x33, 0x51, 0x0c, 0x7e, 0x42, 0x19, 0x88};
    c.insert(c.end(), guid, guid + 16);
    // The backslashes belong to the value's name: set takes it whole, and only at and find split
    // on them. Both names carry the same data and so lead to one partition; the GUID in the second
    // has to change along with the bytes.
    mounted.set("\\DosDevices\\C:", 3 /* REG_BINARY */, c);
    mounted.set("\\??\\Volume{6c3b1e5a-4f2d-714e-9a33-510c7e421988}", 3, c);
  } else if (sameName(name, "SOFTWARE")) {
    root.name = "ROOT";
    auto& cv = root.at("Microsoft\\Windows NT\\CurrentVersion");
    cv.setText("ProductName", "Windows 10 Pro");
    cv.setText("EditionID", "Professional");
    cv.setText("InstallationType", "Client");
    cv.setText("CurrentVersion", "6.3");
    cv.setText("CurrentBuild", "19045");
    cv.setText("CurrentBuildNumber", "19045");
    cv.setText("DisplayVersion", "22H2");
    cv.setText("ReleaseId", "2009");
    cv.setDword("CurrentMajorVersionNumber", 10);
    cv.setDword("CurrentMinorVersionNumber", 0);
    cv.setDword("UBR", 3803);
    cv.setText("SystemRoot", "C:\\Windows");
    // Called for its side effect alone: at creates the key, empty, with its parents.
    root.at("Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer");
  } else if (sameName(name, "SAM")) {
    root.name = "ROOT";
    // Again just the keys, with no values in them.
    root.at("SAM\\Domains\\Account\\Users\\Names\\User");
    root.at("SAM\\Domains\\Builtin");
  } else if (sameName(name, "SECURITY")) {
    root.name = "ROOT";
    root.at("Policy\\Accounts");
    root.at("Policy\\Secrets");
    root.at("RXACT");
  } else if (sameName(name, "DEFAULT")) {
    root.name = "ROOT";
    root.at("Control Panel\\Desktop").setText("Wallpaper", "");
    root.at("Control Panel\\International").setText("LocaleName", "en-US");
    root.at("Software\\Microsoft");
  }
  return root;
}

}  // namespace sim
