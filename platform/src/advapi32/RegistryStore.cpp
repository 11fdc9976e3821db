/*
 * Keeps a registry tree in a JSON file and supplies the key, value and text conversions that work
 * on it in memory. Every access takes a file lock, loads the whole file into a fresh tree and
 * passes that tree to the caller's function; modify then writes the whole tree back if the
 * function succeeded and reported a change. Value data is held as raw bytes and becomes text or a
 * number only on its way to the file. Names are matched without regard to case, and subkeys stay
 * sorted in that same order because lookups use binary search.
 */
#include "advapi32/RegistryStore.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/Platform.h"
#include "sim/FileLock.h"

namespace platform::registry {

namespace {

using nlohmann::json;

// Registry trees deeper than this are refused (Windows allows 512 levels), so that a damaged
// file cannot exhaust the stack while it is read.
constexpr int kMaxDepth = 512;

// Indexed by the numeric value of Hive, so the order must match that enum. The strings are also
// the member names in the file, so changing one would hide the hive already saved under it.
const char* const kHiveNames[kHiveCount] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS"};

// Upper case as Windows' name comparison has it, for the scripts the program's names use: ASCII,
// Latin-1, Greek and Cyrillic.
wchar_t upper(wchar_t c) {
  if (c >= L'a' && c <= L'z') return c - 0x20;
  if (c < 0x80) return c;
  // These letters lie 0x20 above their capitals, for example 0xE9 becomes 0xC9. The division sign
  // 0xF7 sits among them but is no letter, and 0x3C2 would land on the unassigned 0x3A2, so it
  // gets its own line below.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
    return c - 0x20;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  // This Cyrillic row lies 0x50 above its capitals: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

std::string hexOf(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Accepts both digit cases though hexOf writes lower case. Bad input throws, which keyFromJson
// turns into a skipped value and a problem entry.
std::vector<uint8_t> bytesOfHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit in value data");
  };
  if (hex.size() % 2) throw std::runtime_error("odd hex length in value data");
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

const std::pair<DWORD, const char*> kTypeNames[] = {
    {REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},         {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},           {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

// A type missing from the table is written as its plain number, which typeFromJson takes back, so
// unusual types survive a save and load.
json typeToJson(DWORD type) {
  for (const auto& [t, name] : kTypeNames)
    if (t == type) return name;
  return type;
}

DWORD typeFromJson(const json& j) {
  if (j.is_number_unsigned()) return j.get<DWORD>();
  const auto name = j.get<std::string>();
  for (const auto& [t, n] : kTypeNames)
    if (name == n) return t;
  throw std::runtime_error("unknown value type " + name);
}

// Adds the terminating zero unit that the file's text form leaves out: "A" becomes the bytes 41 00
// 00 00.
std::vector<uint8_t> encodeText(const std::string& utf8) {
  auto units = toUtf16(widen(utf8));
  units.push_back(0);
  return utf16Bytes(units);
}

// Ends each string with a zero unit and the list with one more: "a", "b" becomes the units a 0 b 0
// 0, and an empty list becomes a single zero unit.
std::vector<uint8_t> encodeTexts(const std::vector<std::string>& list) {
  std::u16string units;
  for (const auto& s : list) {
    units += toUtf16(widen(s));
    units.push_back(0);
  }
  units.push_back(0);
  return utf16Bytes(units);
}

// The readable forms below are used only when they give back exactly the stored bytes; anything
// else (a missing terminator, a lone surrogate, an odd size) is kept as hex.
std::optional<std::string> asText(const std::vector<uint8_t>& data) {
  const auto units = utf16Units(data);
  if (units.empty() || units.back() != 0) return std::nullopt;
  std::string text = narrow(fromUtf16(units.substr(0, units.size() - 1)));
  // Encoding the text again and comparing is what catches an odd last byte, which utf16Units
  // drops, and units that do not survive the trip through narrow text.
  if (encodeText(text) != data) return std::nullopt;
  return text;
}

std::optional<std::vector<std::string>> asTexts(const std::vector<uint8_t>& data) {
  auto units = utf16Units(data);
  if (units.empty() || units.back() != 0) return std::nullopt;
  // Takes off the list's own terminator, so that what remains must be strings that each end in a
  // zero.
  units.pop_back();
  std::vector<std::string> list;
  size_t start = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i] != 0) continue;
    list.push_back(narrow(fromUtf16(units.substr(start, i - start))));
    start = i + 1;
  }
  // Text left after the last zero means that a string lacks its own terminator. The units a 0
  // become just a here, so start is 0 while the size is 1, and the data goes to hex.
  if (start != units.size()) return std::nullopt;
  if (encodeTexts(list) != data) return std::nullopt;
  return list;
}

uint64_t littleEndian(const std::vector<uint8_t>& data) {
  uint64_t v = 0;
  // Runs from the last byte down, so 78 56 34 12 gives 0x12345678. The result holds eight bytes,
  // and valueToJson passes four or eight.
  for (size_t i = data.size(); i-- > 0;) v = v << 8 | data[i];
  return v;
}

std::vector<uint8_t> littleEndianBytes(uint64_t v, size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// Writes the data under exactly one of "text", "texts", "number" or "hex". A REG_DWORD with three
// bytes, say, falls through to hex, so its size is kept.
json valueToJson(const Value& v) {
  json j = {{"name", narrow(v.name)}, {"type", typeToJson(v.type)}};
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
    // The comma operator stores the text first and then returns the whole object j, not the member
    // just assigned.
    if (auto text = asText(v.data)) return j["text"] = *text, j;
  } else if (v.type == REG_MULTI_SZ) {
    if (auto texts = asTexts(v.data)) return j["texts"] = *texts, j;
  } else if ((v.type == REG_DWORD && v.data.size() == 4) || (v.type == REG_QWORD && v.data.size() == 8)) {
    return j["number"] = littleEndian(v.data), j;
  }
  j["hex"] = hexOf(v.data);
  return j;
}

// The member that is present decides how the data is decoded, whatever the type says. With none of
// the four the data stays empty; a missing name or type throws.
Value valueFromJson(const json& j) {
  Value v;
  v.name = widen(j.at("name").get<std::string>());
  v.type = typeFromJson(j.at("type"));
  if (j.contains("text")) {
    v.data = encodeText(j["text"].get<std::string>());
  } else if (j.contains("texts")) {
    v.data = encodeTexts(j["texts"].get<std::vector<std::string>>());
  } else if (j.contains("number")) {
    const auto n = j["number"].get<uint64_t>();
    // Refused here because the four-byte encoding below would silently cut off the upper half.
    if (v.type == REG_DWORD && n > 0xFFFFFFFFull) throw std::runtime_error("REG_DWORD out of range");
    v.data = littleEndianBytes(n, v.type == REG_DWORD ? 4 : 8);
  } else if (j.contains("hex")) {
    v.data = bytesOfHex(j["hex"].get<std::string>());
  }
  return v;
}

// Empty parts are left out, which keyFromJson reads back as empty lists. An unnamed key, such as a
// hive's root, gets no "name".
json keyToJson(const Key& k) {
  json j = json::object();
  if (!k.name.empty()) j["name"] = narrow(k.name);
  if (!k.values.empty()) {
    j["values"] = json::array();
    for (const auto& v : k.values) j["values"].push_back(valueToJson(v));
  }
  if (!k.keys.empty()) {
    j["keys"] = json::array();
    for (const auto& sub : k.keys) j["keys"].push_back(keyToJson(sub));
  }
  return j;
}

// A value or key that cannot be read is skipped with its reason in `problems`; the rest of the
// registry stays readable.
void keyFromJson(const json& j, Key& k, int depth, const std::string& where, std::vector<std::string>& problems) {
  // A throw from these checks is caught one level up, so a bad subkey is dropped alone. For a
  // hive's root there is no such level, and load reports the whole file as corrupt.
  if (depth > kMaxDepth) throw std::runtime_error("registry nested too deeply");
  if (!j.is_object()) throw std::runtime_error("a key is not an object");
  const json values = j.value("values", json::array());
  const json keys = j.value("keys", json::array());
  if (!values.is_array() || !keys.is_array()) throw std::runtime_error("\"values\" and \"keys\" must be lists");
  for (const auto& vj : values) {
    try {
      Value v = valueFromJson(vj);
      if (k.findValue(v.name)) throw std::runtime_error("repeated value name");
      k.values.push_back(std::move(v));
    } catch (const std::exception& e) {
      problems.push_back(where + ": value " + vj.value("name", json("?")).dump() + ": " + e.what());
    }
  }
  for (const auto& kj : keys) {
    std::wstring name;
    try {
      name = widen(kj.at("name").get<std::string>());
      // Names differing only in case count as repeated, so the first entry in the file wins.
      if (k.findKey(name)) throw std::runtime_error("repeated key name");
      Key sub;
      sub.name = name;
      keyFromJson(kj, sub, depth + 1, where + "\\" + narrow(name), problems);
      // The subkey is attached after it has been read completely, so a failure inside it leaves no
      // half-filled key behind. Going through addKey puts it in sorted position, so the order in
      // the file does not matter.
      k.addKey(name) = std::move(sub);
    } catch (const std::exception& e) {
      problems.push_back(where + ": key " + (name.empty() ? "?" : narrow(name)) + ": " + e.what());
    }
  }
}

// Each damage is told once per process, not at every read.
void reportProblems(const std::filesystem::path& file, const std::vector<std::string>& problems) {
  static std::mutex mutex;
  // Shared by all threads of the process, hence the mutex. The file path is part of the entry, so
  // the same problem in two files is told for both.
  static std::set<std::string> told;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& p : problems)
    if (told.insert(file.string() + p).second)
      std::fprintf(stderr, "qsten2: %s: skipped what cannot be read: %s\n", file.c_str(), p.c_str());
}

}  // namespace

// Comparing lengths first is sound because upper maps one character to exactly one character.
bool sameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// Must fold case just as sameName does. If the two disagreed, the binary searches in findKey and
// addKey would miss keys that exist.
bool nameLess(const std::wstring& a, const std::wstring& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) { return upper(x) < upper(y); });
}

// Needs keys to be sorted by nameLess. The search yields the first key not less than n, which may
// be a different one, hence the sameName check. The pointer goes stale once keys gains or loses an
// entry.
Key* Key::findKey(const std::wstring& n) {
  auto it = std::lower_bound(keys.begin(), keys.end(), n,
                             [](const Key& k, const std::wstring& s) { return nameLess(k.name, s); });
  return it != keys.end() && sameName(it->name, n) ? &*it : nullptr;
}

// Returns the existing key, with its stored case, or inserts an empty one at the place that keeps
// the order: "beta" goes between "Alpha" and "Gamma". The reference lasts until keys is next
// changed.
Key& Key::addKey(const std::wstring& n, bool* created) {
  auto it = std::lower_bound(keys.begin(), keys.end(), n,
                             [](const Key& k, const std::wstring& s) { return nameLess(k.name, s); });
  if (created) *created = !(it != keys.end() && sameName(it->name, n));
  if (it != keys.end() && sameName(it->name, n)) return *it;
  Key k;
  k.name = n;
  return *keys.insert(it, std::move(k));
}

// Removes the key along with everything beneath it; the remaining keys stay in order.
bool Key::removeKey(const std::wstring& n) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return sameName(k.name, n); });
  if (it == keys.end()) return false;
  keys.erase(it);
  return true;
}

// Values are kept in the order they were added, not sorted, so this has to be a linear search.
Value* Key::findValue(const std::wstring& n) {
  for (auto& v : values)
    if (sameName(v.name, n)) return &v;
  return nullptr;
}

void Key::setValue(const std::wstring& n, DWORD type, std::vector<uint8_t> data) {
  if (Value* v = findValue(n)) {  // the stored name keeps its case
    v->type = type;
    v->data = std::move(data);
    return;
  }
  values.push_back(Value{n, type, std::move(data)});
}

bool Key::removeValue(const std::wstring& n) {
  auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return sameName(v.name, n); });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

// Splits code points above 0xFFFF into two surrogates: 0x1F600 less 0x10000 is 0xF600, which gives
// 0xD83D and 0xDE00. A lone surrogate passes through unchanged, and anything above 0x10FFFF
// becomes 0xFFFD.
std::u16string toUtf16(const std::wstring& wide) {
  std::u16string out;
  out.reserve(wide.size());
  for (wchar_t wc : wide) {
    const auto c = static_cast<char32_t>(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c));
    }
  }
  return out;
}

std::wstring fromUtf16(const std::u16string& units) {
  std::wstring out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // Joins a high surrogate only with a low one directly after it. An unpaired one is copied as
    // it stands, so no unit is lost here.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// Puts the low byte first whatever the host's byte order, so stored data has one fixed layout.
std::vector<uint8_t> utf16Bytes(const std::u16string& units) {
  std::vector<uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// An odd last byte is ignored; callers that must not lose it compare against the original bytes,
// as asText does.
std::u16string utf16Units(const std::vector<uint8_t>& bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  return out;
}

// The lock is held while fn runs. Changes that fn makes to the tree are discarded on return, and a
// damaged tree is still passed on with whatever could be read.
LSTATUS RegistryFile::read(const std::function<LSTATUS(Tree&)>& fn) const {
  sim::FileLock lock(dir_ / "registry.lock", false);
  if (!lock.held()) return ERROR_REGISTRY_IO_FAILED;
  Tree tree;
  if (const LSTATUS rc = load(tree); rc != ERROR_SUCCESS) return rc;
  return fn(tree);
}

// One lock spans load, change and save, so no other holder can write in between and have its
// change overwritten.
LSTATUS RegistryFile::modify(const std::function<LSTATUS(Tree&, bool&)>& fn) const {
  sim::FileLock lock(dir_ / "registry.lock", true);
  if (!lock.held()) return ERROR_REGISTRY_IO_FAILED;
  Tree tree;
  if (const LSTATUS rc = load(tree); rc != ERROR_SUCCESS) return rc;
  // Writing the tree back would drop what could not be read: a damaged file is left as it is, and
  // the caller learns that its change was not made.
  if (tree.damaged) return ERROR_REGISTRY_CORRUPT;
  bool changed = false;
  const LSTATUS rc = fn(tree, changed);
  // fn must set changed itself, or its edits are dropped without an error. When fn fails, the file
  // stays untouched even if the tree was partly edited.
  if (rc != ERROR_SUCCESS || !changed) return rc;
  return save(tree);
}

LSTATUS RegistryFile::load(Tree& tree) const {
  std::error_code ec;
  // A missing file is an empty registry, not an error; ec tells that apart from a path that could
  // not be checked.
  if (!std::filesystem::exists(path(), ec)) return ec ? ERROR_REGISTRY_IO_FAILED : ERROR_SUCCESS;
  std::ifstream in(path(), std::ios::binary);
  if (!in) return ERROR_REGISTRY_IO_FAILED;
  std::stringstream text;
  text << in.rdbuf();
  // An empty file also counts as an empty registry, whereas the parser would reject it.
  if (text.str().empty()) return ERROR_SUCCESS;
  try {
    const json j = json::parse(text.str());
    if (!j.is_object()) return ERROR_REGISTRY_CORRUPT;
    std::vector<std::string> problems;
    for (int h = 0; h < kHiveCount; ++h)
      if (j.contains(kHiveNames[h])) keyFromJson(j[kHiveNames[h]], tree.hives[h], 1, kHiveNames[h], problems);
    // Unlike keys and values, an entry here that lacks a required member is not skipped: the
    // exception ends the load as corrupt.
    for (const auto& l : j.value("loadedHives", json::array())) {
      LoadedHive h;
      const auto hive = l.at("hive").get<std::string>();
      for (int i = 0; i < kHiveCount; ++i)
        if (hive == kHiveNames[i]) h.hive = static_cast<Hive>(i);
      h.name = widen(l.at("name").get<std::string>());
      h.file = l.at("file").get<std::string>();
      h.windowsPath = l.value("windowsPath", std::string());
      tree.loaded.push_back(std::move(h));
    }
    if (!problems.empty()) {
      reportProblems(path(), problems);
      // Makes modify refuse to write while read goes on working.
      tree.damaged = true;
    }
  } catch (const std::exception& e) {
    reportProblems(path(), {e.what()});
    return ERROR_REGISTRY_CORRUPT;
  }
  return ERROR_SUCCESS;
}

LSTATUS RegistryFile::save(const Tree& tree) const {
  json j = json::object();
  // Hives are written even when empty, as an empty object, while the list of loaded hives appears
  // only if it has entries.
  for (int h = 0; h < kHiveCount; ++h) j[kHiveNames[h]] = keyToJson(tree.hives[h]);
  if (!tree.loaded.empty()) {
    j["loadedHives"] = json::array();
    for (const auto& l : tree.loaded)
      j["loadedHives"].push_back({{"hive", kHiveNames[static_cast<int>(l.hive)]},
                                  {"name", narrow(l.name)},
                                  {"file", l.file},
                                  {"windowsPath", l.windowsPath}});
  }
  // Names that are not valid text (a lone surrogate) are written with a replacement character
  // rather than failing the whole write.
  const std::string text = j.dump(1, '\t', false, json::error_handler_t::replace) + "\n";
  return sim::replaceFile(path(), text) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

}  // namespace platform::registry
