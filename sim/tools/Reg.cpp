// reg: query, add, delete, load and unload over the machine's registry through the registry
// functions, printing as Windows' reg prints. A loaded hive is a key of the registry until it is
// unloaded, which writes it back into its hive file.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "StandIn.h"
#include "platform/Platform.h"
#include "platform/win32.h"

namespace standin {

namespace {

constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";

struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};

const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

// The root pointer refers to an entry of kRoots, so it stays valid for the whole run. full()
// dereferences it and may be called only after parseKey has returned true. It spells the root out
// in its long form whichever form was typed: HKLM\Software becomes HKEY_LOCAL_MACHINE\Software.
struct KeyName {
  const Root* root = nullptr;
  std::string sub;  // below the root, without leading or trailing backslashes
  std::string full() const { return std::string(root->longName) + (sub.empty() ? "" : "\\" + sub); }
};

bool parseKey(const std::string& text, KeyName& out) {
  std::string t = text;
  if (t.size() > 2 && t[0] == '\\' && t[1] == '\\') return false;  // remote machines are not reached
  const size_t slash = t.find('\\');
  const std::string rootName = t.substr(0, slash);
  for (const auto& r : kRoots)
    if (sameText(rootName, r.shortName) || sameText(rootName, r.longName)) out.root = &r;
  if (!out.root) return false;
  out.sub = slash == std::string::npos ? "" : t.substr(slash + 1);
  while (!out.sub.empty() && out.sub.back() == '\\') out.sub.pop_back();
  return true;
}

// The defaults matter: a value added without /t is a REG_SZ, and one added without /d is encoded
// from empty data. /ve sets both haveValue and emptyName, so code that finds haveValue must look
// at emptyName before it uses value.
struct Options {
  bool haveValue = false, emptyName = false, allValues = false, force = false, recurse = false;
  // The default separator is two characters, a backslash and the digit zero, not a NUL.
  std::string value, type = "REG_SZ", data, separator = "\\0";
  bool haveData = false;
};

// false: an option reg does not know or one that lacks its argument.
bool parseOptions(const std::vector<std::string>& a, size_t from, Options& o) {
  for (size_t i = from; i < a.size(); ++i) {
    const std::string s = lower(a[i]);
    // Takes the argument after the current option and moves i past it, so that the loop does not
    // read it as an option. In "/v /f" the value is therefore named /f and force stays off. Only
    // the option itself is lowercased; its argument keeps its case.
    auto next = [&](std::string& into) {
      if (i + 1 >= a.size()) return false;
      into = a[++i];
      return true;
    };
    if (s == "/v") {
      o.haveValue = true;
      if (!next(o.value)) return false;
    } else if (s == "/ve") {
      o.haveValue = o.emptyName = true;
    } else if (s == "/va") {
      o.allValues = true;
    } else if (s == "/t") {
      // The type name is not checked here; encode refuses one it cannot write.
      if (!next(o.type)) return false;
    } else if (s == "/d") {
      o.haveData = true;
      if (!next(o.data)) return false;
    } else if (s == "/s") {
      o.recurse = true;
    } else if (s == "/se") {
      if (!next(o.separator)) return false;
    } else if (s == "/f") {
      o.force = true;
    } else if (s == "/reg:64" || s == "/reg:32") {
      // One registry view of the machine serves both.
    } else {
      return false;
    }
  }
  return true;
}

int syntax(Context& ctx, const char* command) {
  print(std::string("ERROR: Invalid syntax.\nType \"REG ") + command + " /?\" for usage.\n", stderr);
  return exitWith(ctx, 1);
}

int systemError(Context& ctx, LSTATUS rc) {
  char text[512] = {};
  // Inserts are ignored because no arguments are passed for placeholders such as %1 in a message.
  // A return of 0 means there is no text for the code, and the number is printed instead.
  if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(rc), 0,
                      text, sizeof text, nullptr))
    std::snprintf(text, sizeof text, "Error %ld", static_cast<long>(rc));
  // System messages end in a line break, which would otherwise double the one added below.
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  print("ERROR: " + t + "\n", stderr);
  return exitWith(ctx, 1);
}

// Used in both directions: typeName turns a stored type into its name for query, and encode turns
// the /t argument into a type.
const std::pair<DWORD, const char*> kTypes[] = {
    {REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},     {REG_DWORD, "REG_DWORD"}, {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"}, {REG_QWORD, "REG_QWORD"},
};

std::string typeName(DWORD t) {
  for (const auto& [v, n] : kTypes)
    if (v == t) return n;
  return "REG_UNKNOWN";
}

// Reads up to n bytes as a little-endian number, starting from the highest byte. The bytes 10 27
// 00 00 give 0x2710. Data shorter than n is read as far as it goes, and empty data gives 0.
uint64_t little(const std::vector<uint8_t>& d, size_t n) {
  uint64_t v = 0;
  for (size_t i = std::min(n, d.size()); i-- > 0;) v = v << 8 | d[i];
  return v;
}

// The division drops trailing bytes that do not fill a whole character. The bytes are copied with
// memcpy because a byte vector must not be read through a wchar_t pointer. Any NULs in the data
// are left for shown to deal with.
std::string wideText(const std::vector<uint8_t>& data) {
  std::wstring w(data.size() / sizeof(wchar_t), L'\0');
  if (!w.empty()) std::memcpy(w.data(), data.data(), w.size() * sizeof(wchar_t));
  return platform::narrow(w);
}

// Data as reg query prints it.
std::string shown(DWORD type, const std::vector<uint8_t>& data) {
  char buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::string t = wideText(data);
      // Stored strings normally carry their terminator, so the text is cut at the first NUL.
      // Without one, find gives npos and the whole text is kept.
      return t.substr(0, t.find('\0'));
    }
    case REG_MULTI_SZ: {
      std::string t = wideText(data), out;
      size_t start = 0;
      while (start < t.size()) {
        // Without a further NUL the entry runs to the end of the text. An empty entry marks the
        // end of the list: a, NUL, b, NUL, NUL prints as a\0b and stops at the last NUL.
        const size_t end = std::min(t.find('\0', start), t.size());
        if (end == start) break;
        if (!out.empty()) out += "\\0";
        out += t.substr(start, end - start);
        start = end + 1;
      }
      return out;
    }
    case REG_DWORD:
      std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(little(data, 4)));
      return buf;
    case REG_QWORD:
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(little(data, 8)));
      return buf;
    default: {
      std::string out;
      for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
      }
      return out;
    }
  }
}

struct Named {
  std::string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
};

// Each value takes two calls, one for the size of its data and one for the data itself. Any
// failure, including the normal end of the values, stops the loop and returns what was gathered so
// far. The name buffer holds the longest value name Windows allows, 16383 characters, and its
// terminator.
std::vector<Named> valuesOf(HKEY key) {
  std::vector<Named> out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD chars = 16384, type = 0, size = 0;
    if (RegEnumValueW(key, i, name, &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::vector<uint8_t> data(size);
    // The first call replaced chars with the length of the name, so the full capacity must be set
    // again or the second call would find the buffer too small.
    chars = 16384;
    if (RegEnumValueW(key, i, name, &chars, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
    data.resize(size);
    out.push_back({platform::narrow(name), type, std::move(data)});
  }
  return out;
}

// Registry key names have at most 255 characters, so this buffer has room for the longest one and
// its terminator.
std::vector<std::string> subKeysOf(HKEY key) {
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD chars = 256;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.push_back(platform::narrow(name));
  }
  return out;
}

std::string valueLine(const Named& v) {
  return "    " + (v.name.empty() ? std::string("(Default)") : v.name) + "    " + typeName(v.type) + "    " +
         shown(v.type, v.data) + "\n";
}

// Closes the key on every way out of query and remove. Pass it by reference only: a copy would
// close the same handle a second time.
struct OpenKey {
  HKEY h = nullptr;
  ~OpenKey() {
    if (h) RegCloseKey(h);
  }
};

LSTATUS open(const KeyName& k, REGSAM sam, OpenKey& out) {
  return RegOpenKeyExW(k.root->key, platform::widen(k.sub).c_str(), 0, sam, &out.h);
}

// Appends the key's path, its values and an empty line, then its subkeys. Without recurse a subkey
// is just one line with its path; with it, each subkey gets a block of its own, depth first. The
// caller keeps ownership of h, while child handles are opened and closed here.
void printKey(HKEY h, const std::string& full, bool recurse, std::string& out) {
  out += full + "\n";
  for (const auto& v : valuesOf(h)) out += valueLine(v);
  out += "\n";
  for (const auto& sub : subKeysOf(h)) {
    if (!recurse) {
      out += full + "\\" + sub + "\n";
      continue;
    }
    HKEY child = nullptr;
    // A subkey that cannot be opened is left out together with everything below it, and the
    // listing goes on.
    if (RegOpenKeyExW(h, platform::widen(sub).c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    printKey(child, full + "\\" + sub, true, out);
    RegCloseKey(child);
  }
}

int query(Context& ctx, const KeyName& k, const Options& o) {
  OpenKey key;
  if (open(k, KEY_READ, key) != ERROR_SUCCESS) {
    print(kNotFound, stderr);
    return exitWith(ctx, 1);
  }
  // The output is collected first and printed at the end, so that a value that is not found leaves
  // standard output empty.
  std::string out = "\n";
  if (o.haveValue) {
    bool found = false;
    // The default value is stored under an empty name, which is what /ve looks for. The key's path
    // is written only once a match is found.
    for (const auto& v : valuesOf(key.h))
      if (sameText(v.name, o.emptyName ? std::string() : o.value)) {
        if (!found) out += k.full() + "\n";
        out += valueLine(v);
        found = true;
      }
    if (!found) {
      print(kNotFound, stderr);
      return exitWith(ctx, 1);
    }
    out += "\n";
  } else {
    printKey(key.h, k.full(), o.recurse, out);
  }
  print(out);
  return 0;
}

// reg's yes-or-no prompt; no answer is no.
bool confirm(Context& ctx, const std::string& question) {
  print(question + " (Yes/No)? ");
  std::string answer;
  if (!ctx.readLine(answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

bool parseNumber(const std::string& text, uint64_t max, uint64_t& v) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno, which must be cleared first because a success
  // leaves an older error in place.
  errno = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  v = std::strtoull(hex ? text.c_str() + 2 : text.c_str(), &end, hex ? 16 : 10);
  // The test of *end refuses trailing characters, as in 12x, and the minus sign is refused because
  // strtoull would wrap -1 to a huge number. A bare 0x is too short to count as hex, so it is read
  // as decimal and stops at the x. On false, v may already have been changed.
  return errno == 0 && end && *end == '\0' && text[0] != '-' && v <= max;
}

// Turns /t and /d into the bytes to store; false makes add report a syntax error. data must come
// in empty, because the binary branch appends to it.
bool encode(const Options& o, DWORD& type, std::vector<uint8_t>& data) {
  // This marker matches no case below, so an unknown type name ends in the default branch, as does
  // a known type without a case of its own.
  type = 0xFFFFFFFFu;
  for (const auto& [v, n] : kTypes)
    if (sameText(o.type, n)) type = v;
  auto wide = [&](const std::wstring& w) {
    // The extra character is the terminating NUL, which registry strings store as part of their
    // data.
    data.resize((w.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data(), w.c_str(), data.size());
  };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      wide(platform::widen(o.data));
      return true;
    case REG_MULTI_SZ: {
      std::wstring all;
      std::string rest = o.data;
      // Each entry gets its own NUL, and wide then adds the one that closes the list. With the
      // default separator, a\0b becomes a, NUL, b, NUL, NUL. A separator at the very end adds no
      // empty entry, since nothing is left to read after it.
      while (!rest.empty()) {
        const size_t at = rest.find(o.separator);
        all += platform::widen(rest.substr(0, at));
        all.push_back(L'\0');
        rest = at == std::string::npos ? "" : rest.substr(at + o.separator.size());
      }
      wide(all);
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      uint64_t v = 0;
      if (!o.haveData)
        v = 0;
      else if (!parseNumber(o.data, type == REG_DWORD ? 0xFFFFFFFFull : ~0ull, v))
        return false;
      data.resize(type == REG_DWORD ? 4 : 8);
      // Stores the lowest byte first, the order in which little reads it back: 0x12345678 becomes
      // 78 56 34 12.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(v >> (8 * i));
      return true;
    }
    case REG_BINARY:
    case REG_NONE: {
      if (o.data.size() % 2) return false;
      for (size_t i = 0; i < o.data.size(); i += 2) {
        uint64_t b = 0;
        // Both digits are checked first because strtoul would also accept a sign or a space. 0a1B
        // becomes the two bytes 0A and 1B.
        if (!std::isxdigit(static_cast<unsigned char>(o.data[i])) ||
            !std::isxdigit(static_cast<unsigned char>(o.data[i + 1])))
          return false;
        b = std::strtoul(o.data.substr(i, 2).c_str(), nullptr, 16);
        data.push_back(static_cast<uint8_t>(b));
      }
      return true;
    }
    default:
      return false;
  }
}

int add(Context& ctx, const KeyName& k, const Options& o) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  // Encoding comes before the key is created, so that a bad type or bad data leaves the registry
  // unchanged.
  if (!encode(o, type, data)) return syntax(ctx, "ADD");
  HKEY h = nullptr;
  LSTATUS rc = RegCreateKeyExW(k.root->key, platform::widen(k.sub).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return systemError(ctx, rc);
  const std::wstring name = o.emptyName ? std::wstring() : platform::widen(o.value);
  // With none of /v, /ve and /d the command only creates the key, or opens it if it exists. With
  // /d alone the name is empty, and the data goes to the default value.
  if (o.haveValue || o.haveData) {
    DWORD size = 0;
    const bool exists = RegQueryValueExW(h, name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    if (exists && !o.force &&
        !confirm(ctx, "Value " + (o.emptyName ? std::string("(Default)") : o.value) + " exists, overwrite")) {
      RegCloseKey(h);
      print("The operation was cancelled by the user.\n");
      return 0;
    }
    rc = RegSetValueExW(h, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  }
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return systemError(ctx, rc);
  print("The operation completed successfully.\n");
  return 0;
}

int remove(Context& ctx, const KeyName& k, const Options& o) {
  OpenKey key;
  if (open(k, KEY_ALL_ACCESS, key) != ERROR_SUCCESS) {
    print(kNotFound, stderr);
    return exitWith(ctx, 1);
  }
  LSTATUS rc = ERROR_SUCCESS;
  if (o.haveValue) {
    const std::wstring name = o.emptyName ? std::wstring() : platform::widen(o.value);
    DWORD size = 0;
    if (RegQueryValueExW(key.h, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
      print(kNotFound, stderr);
      return exitWith(ctx, 1);
    }
    if (!o.force && !confirm(ctx, "Delete the registry value " + (o.emptyName ? std::string("(Default)") : o.value)))
      return print("The operation was cancelled by the user.\n"), 0;
    rc = RegDeleteValueW(key.h, name.c_str());
  } else if (o.allValues) {
    if (!o.force && !confirm(ctx, "Delete all values under the registry key " + k.full()))
      return print("The operation was cancelled by the user.\n"), 0;
    // valuesOf has copied all the names before the first deletion. Deleting while enumerating by
    // index would shift the later values down and skip some.
    for (const auto& v : valuesOf(key.h))
      if ((rc = RegDeleteValueW(key.h, platform::widen(v.name).c_str())) != ERROR_SUCCESS) break;
  } else {
    if (k.sub.empty()) return syntax(ctx, "DELETE");  // a root key is never deleted
    if (!o.force && !confirm(ctx, "Permanently delete the registry key " + k.full()))
      return print("The operation was cancelled by the user.\n"), 0;
    // The path is given from the root so that the key itself goes along with its subkeys and
    // values. Called on the open key without a subkey name, RegDeleteTreeW would only empty it.
    rc = RegDeleteTreeW(k.root->key, platform::widen(k.sub).c_str());
  }
  if (rc != ERROR_SUCCESS) return systemError(ctx, rc);
  print("The operation completed successfully.\n");
  return 0;
}

// load and unload take a key directly below HKLM or HKU.
bool hiveKey(const KeyName& k) {
  return (k.root->key == HKEY_LOCAL_MACHINE || k.root->key == HKEY_USERS) && !k.sub.empty() &&
         k.sub.find('\\') == std::string::npos;
}

int usage(Context& ctx) {
  print(
      "\nREG Operation [Parameter List]\n\n  Operation  [ QUERY   | ADD    | DELETE  | COPY    |\n"
      "               SAVE    | LOAD   | UNLOAD  | RESTORE |\n               COMPARE | EXPORT | IMPORT  | FLAGS ]\n\n"
      "Return Code: (Except for REG COMPARE)\n\n  0 - Successful\n  1 - Failed\n",
      stderr);
  return exitWith(ctx, 1);
}

}  // namespace

int regMain(Context& ctx) {
  const auto& a = ctx.args;
  if (a.size() < 2) return usage(ctx);
  const std::string command = lower(a[0]);
  const char* upperName = command == "query"    ? "QUERY"
                          : command == "add"    ? "ADD"
                          : command == "delete" ? "DELETE"
                          : command == "load"   ? "LOAD"
                          : command == "unload" ? "UNLOAD"
                                                : nullptr;
  if (!upperName) return usage(ctx);
  KeyName key;
  if (!parseKey(a[1], key)) {
    print(std::string("ERROR: Invalid key name.\nType \"REG ") + upperName + " /?\" for usage.\n", stderr);
    return exitWith(ctx, 1);
  }
  if (command == "load" || command == "unload") {
    // The exact argument count means that load takes just a key and a hive file, unload just a
    // key, and neither accepts options.
    if (!hiveKey(key) || a.size() != (command == "load" ? 3u : 2u)) return syntax(ctx, upperName);
    const std::wstring name = platform::widen(key.sub);
    const LSTATUS rc = command == "load" ? RegLoadKeyW(key.root->key, name.c_str(), platform::widen(a[2]).c_str())
                                         : RegUnLoadKeyW(key.root->key, name.c_str());
    if (rc != ERROR_SUCCESS) return systemError(ctx, rc);
    print("The operation completed successfully.\n");
    return 0;
  }
  Options o;
  // A single named value and /va exclude each other. Since /ve also sets haveValue, it is refused
  // together with /va as well.
  if (!parseOptions(a, 2, o) || (o.haveValue && o.allValues)) return syntax(ctx, upperName);
  if (command == "query") return query(ctx, key, o);
  if (command == "add") return add(ctx, key, o);
  // Only delete can get this far: upperName was null for unknown commands, and the other four have
  // returned.
  return remove(ctx, key, o);
}

}  // namespace standin
