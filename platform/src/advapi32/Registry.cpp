// The registry functions over the simulated machine's registry file. A key handle remembers the
// machine, the hive and the path of its key; every call finds the key again in the file as it
// stands, so a key deleted by anyone makes the handles on it fail with ERROR_KEY_DELETED.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>

#include "advapi32/RegistryStore.h"
#include "kernel32/Objects.h"
#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "sim/Hive.h"
#include "sim/Desktop.h"
#include "sim/Machine.h"
#include "sim/VolumeMirror.h"

namespace platform {

namespace {

using registry::Hive;
using registry::Key;
using registry::RegistryFile;
using registry::Tree;
using registry::Value;

// Counted in characters of the converted name, without a terminating zero: setValue takes a name
// of 16383 characters and answers ERROR_INVALID_PARAMETER for 16384.
constexpr DWORD kMaxValueNameChars = 16383;
// These bits lie outside KEY_ALL_ACCESS, so grantedAccess must turn them into key rights before
// readKey and modifyKey compare rights bit by bit.
constexpr REGSAM kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericAll = 0x10000000u,
                 kMaximumAllowed = 0x02000000u;

// A key is remembered by its names and not by a pointer, because a Key belongs to the tree of a
// single read or change. An empty path is the root of the hive.
struct KeyRef {
  std::filesystem::path stateDir;
  Hive hive = Hive::LocalMachine;
  std::vector<std::wstring> path;  // the names as the registry holds them
  // Fixed when the handle is opened; readKey and modifyKey test it later without asking the caller
  // again.
  REGSAM access = KEY_ALL_ACCESS;
  // Set for the handles that exist without being opened. It selects the error for a missing key in
  // keyOf and keeps RegCloseKey from closing such a handle.
  bool predefined = false;
};

// What the handle table holds for an opened key. Its own type lets resolve tell a key handle from
// a handle on another kind of object.
class RegistryKeyObject : public KernelObject {
 public:
  explicit RegistryKeyObject(KeyRef r) : ref(std::move(r)) {}
  KeyRef ref;
};

// The width of the characters in the caller's buffers. It matters for text values alone; other
// data crosses as plain bytes.
enum class Chars { Wide, Narrow };

bool isText(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A null name and an empty one become the same text: the key itself where a sub-key is meant, the
// value with the empty name where a value is meant.
std::wstring nameOf(LPCWSTR name) {
  return name ? std::wstring(name) : std::wstring();
}
std::wstring nameOf(LPCSTR name) {
  return name ? widen(name) : std::wstring();
}

// Turns the requested rights into those the handle will carry. A request for generic read plus
// KEY_SET_VALUE yields KEY_READ | KEY_SET_VALUE, while a registry view flag such as
// KEY_WOW64_32KEY drops out here and is handled by applyView.
REGSAM grantedAccess(REGSAM sam) {
  if (sam & (kGenericAll | kMaximumAllowed)) return KEY_ALL_ACCESS;
  REGSAM granted = sam & KEY_ALL_ACCESS;
  if (sam & kGenericRead) granted |= KEY_READ;
  if (sam & kGenericWrite) granted |= KEY_WRITE;
  return granted;
}

// Gives the caller its own copy of what the handle stands for. A predefined handle means the
// machine that is current at this call; an opened one keeps the state folder it was opened with.
// Whether the key still exists is left to keyOf.
LSTATUS resolve(HKEY h, KeyRef& out) {
  struct Predefined {
    HKEY key;
    Hive hive;
    std::vector<std::wstring> base;
  };
  // The classes root and the current hardware profile are views of keys of the machine hive.
  static const Predefined predefined[] = {
      {HKEY_LOCAL_MACHINE, Hive::LocalMachine, {}},
      {HKEY_CURRENT_USER, Hive::CurrentUser, {}},
      {HKEY_USERS, Hive::Users, {}},
      {HKEY_CLASSES_ROOT, Hive::LocalMachine, {L"SOFTWARE", L"Classes"}},
      {HKEY_CURRENT_CONFIG, Hive::LocalMachine, {L"SYSTEM", L"CurrentControlSet", L"Hardware Profiles", L"Current"}},
  };
  for (const auto& p : predefined) {
    if (p.key != h) continue;
    const auto m = machine();
    if (!m) return ERROR_REGISTRY_IO_FAILED;
    out = KeyRef{m->stateDir(), p.hive, p.base, KEY_ALL_ACCESS, true};
    return ERROR_SUCCESS;
  }
  // A handle on some other kind of object fails the cast, so it ends as ERROR_INVALID_HANDLE
  // instead of being read as a key.
  const auto object = std::dynamic_pointer_cast<RegistryKeyObject>(HandleTable::instance().get(h));
  if (!object) return ERROR_INVALID_HANDLE;
  out = object->ref;
  return ERROR_SUCCESS;
}

// "a\b\c" to its names; an empty text names the key itself, a trailing backslash is allowed.
LSTATUS splitSubKey(const std::wstring& sub, std::vector<std::wstring>& parts) {
  if (sub.empty()) return ERROR_SUCCESS;
  if (sub.front() == L'\\') return ERROR_BAD_PATHNAME;
  size_t start = 0;
  // With "a\b\" the parts are "a" and "b": after "b" the start equals the size and the loop ends,
  // which is how the trailing backslash passes. With "a\\b" the second search ends where it
  // starts, an empty name, and the path is refused.
  while (start < sub.size()) {
    const size_t end = std::min(sub.find(L'\\', start), sub.size());
    if (end == start) return ERROR_BAD_PATHNAME;
    parts.push_back(sub.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// The 32-bit view of the machine's software key is its WOW6432Node sub-key; the rest of the
// registry is the same in both views.
void applyView(Hive hive, std::vector<std::wstring>& path, REGSAM sam) {
  // The path tested here is the full one from the hive's root. SOFTWARE\Velmora becomes
  // SOFTWARE\WOW6432Node\Velmora, and the classes root, being SOFTWARE\Classes, becomes
  // SOFTWARE\WOW6432Node\Classes.
  if (!(sam & KEY_WOW64_32KEY) || hive != Hive::LocalMachine || path.empty()) return;
  if (!registry::sameName(path[0], L"SOFTWARE")) return;
  // A handle opened in the 32-bit view already has the node in its path; without this test,
  // opening a key below it with the flag again would insert the node twice.
  if (path.size() > 1 && registry::sameName(path[1], L"WOW6432Node")) return;
  path.insert(path.begin() + 1, L"WOW6432Node");
}

// Follows the first `count` names down from the hive's root and returns null at the first one
// missing; a count of 0 gives the root itself. The pointer leads into `tree` and must not outlive
// it.
Key* walk(Tree& tree, Hive hive, const std::vector<std::wstring>& path, size_t count) {
  Key* k = &tree.hive(hive);
  for (size_t i = 0; i < count && k; ++i) k = k->findKey(path[i]);
  return k;
}

// The key a handle stands for, in a freshly read tree.
LSTATUS keyOf(Tree& tree, const KeyRef& ref, Key*& key) {
  key = walk(tree, ref.hive, ref.path, ref.path.size());
  if (key) return ERROR_SUCCESS;
  // A predefined handle cannot go stale, so a missing base key such as SOFTWARE\Classes is merely
  // not found. An opened handle proves that its key once existed, so there the key was deleted.
  return ref.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

// The table shares ownership of the object from here on, and the caller gives the handle back
// through RegCloseKey.
HKEY newHandle(KeyRef ref) {
  return reinterpret_cast<HKEY>(HandleTable::instance().insert(std::make_shared<RegistryKeyObject>(std::move(ref))));
}

// Runs `fn` on the key of a handle that holds the access `right` (0: none needed), as the
// registry stands now.
LSTATUS readKey(HKEY hKey, REGSAM right, const std::function<LSTATUS(Key&)>& fn) {
  KeyRef ref;
  if (const LSTATUS rc = resolve(hKey, ref); rc != ERROR_SUCCESS) return rc;
  // The handle must hold all the bits of `right`: one opened with KEY_SET_VALUE alone is refused
  // when KEY_QUERY_VALUE is asked for. The test comes before the registry file is read.
  if ((ref.access & right) != right) return ERROR_ACCESS_DENIED;
  // The tree belongs to this one read, so `fn` must copy out what it needs and keep no reference
  // to the key.
  return RegistryFile(ref.stateDir).read([&](Tree& tree) -> LSTATUS {
    Key* k = nullptr;
    if (const LSTATUS rc = keyOf(tree, ref, k); rc != ERROR_SUCCESS) return rc;
    return fn(*k);
  });
}

// The same for a change: the registry is written back when `fn` reports one.
LSTATUS modifyKey(HKEY hKey, REGSAM right, const std::function<LSTATUS(Key&, bool& changed)>& fn) {
  KeyRef ref;
  if (const LSTATUS rc = resolve(hKey, ref); rc != ERROR_SUCCESS) return rc;
  if ((ref.access & right) != right) return ERROR_ACCESS_DENIED;
  // The key is looked up inside the change itself, so `fn` works on the same tree that is written
  // back and not on an earlier reading.
  return RegistryFile(ref.stateDir).modify([&](Tree& tree, bool& changed) -> LSTATUS {
    Key* k = nullptr;
    if (const LSTATUS rc = keyOf(tree, ref, k); rc != ERROR_SUCCESS) return rc;
    return fn(*k, changed);
  });
}

// The handle `hKey` stands for and the key that `sub` names below it in the view `sam` asks for.
LSTATUS parentAndChild(HKEY hKey, const std::wstring& sub, REGSAM sam, KeyRef& parent, KeyRef& child) {
  // Works on names alone: the child need not exist yet, which createKey relies on. Openers and
  // creators look it up afterwards.
  if (const LSTATUS rc = resolve(hKey, parent); rc != ERROR_SUCCESS) return rc;
  std::vector<std::wstring> parts;
  if (const LSTATUS rc = splitSubKey(sub, parts); rc != ERROR_SUCCESS) return rc;
  // The child's rights come from `sam` and not from the parent handle. It is marked as not
  // predefined even when `sub` is empty, so opening HKEY_LOCAL_MACHINE with an empty name gives an
  // ordinary handle that has to be closed.
  child = KeyRef{parent.stateDir, parent.hive, parent.path, grantedAccess(sam), false};
  child.path.insert(child.path.end(), parts.begin(), parts.end());
  // Must follow the insertion of the parts: from HKEY_LOCAL_MACHINE the parent's path is empty,
  // and SOFTWARE first appears with the sub-key.
  applyView(child.hive, child.path, sam);
  return ERROR_SUCCESS;
}

bool readDenied(const KeyRef& ref);
// One of these rights in a request is enough to make it a request to read; a key below a read
// refusal can still be opened with KEY_SET_VALUE alone.
constexpr REGSAM kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;

// Finds an existing key and makes a handle on it. The result is cleared before anything can fail,
// so after an error the caller holds a null handle.
LSTATUS openKey(HKEY hKey, const std::wstring& sub, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef ref, child;
  if (const LSTATUS rc = parentAndChild(hKey, sub, sam, ref, child); rc != ERROR_SUCCESS) return rc;
  // Decided from the path alone, before the lookup, so a refused key answers ERROR_ACCESS_DENIED
  // whether or not it exists.
  if ((child.access & kReadRights) && readDenied(child)) return ERROR_ACCESS_DENIED;
  const LSTATUS rc = RegistryFile(ref.stateDir).read([&](Tree& tree) -> LSTATUS {
    // The parent is checked by itself first; otherwise a deleted parent would look like a missing
    // sub-key and give ERROR_FILE_NOT_FOUND.
    if (!walk(tree, ref.hive, ref.path, ref.path.size()))
      return ref.predefined ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    Key* k = &tree.hive(child.hive);
    // `name` refers into child.path, so the caller's spelling is replaced level by level with the
    // one the registry holds, and the handle keeps the latter.
    for (auto& name : child.path) {
      k = k->findKey(name);
      if (!k) return ERROR_FILE_NOT_FOUND;
      name = k->name;
    }
    return ERROR_SUCCESS;
  });
  if (rc == ERROR_SUCCESS) *result = newHandle(std::move(child));
  return rc;
}

// Whether the key of `ref` is one of `keys` ("HKLM\SOFTWARE\Velmora") or lies below one.
bool atOrBelow(const KeyRef& ref, const std::vector<std::string>& keys) {
  for (const std::string& denied : keys) {
    std::vector<std::wstring> parts;
    std::wstring part;
    // The added backslash closes the last part, so no extra step is needed after the loop. Empty
    // parts are skipped, which lets doubled or trailing backslashes in a setting pass.
    for (wchar_t c : widen(denied) + L"\\") {
      if (c != L'\\') {
        part += c;
      } else if (!part.empty()) {
        parts.push_back(part);
        part.clear();
      }
    }
    if (parts.empty()) continue;
    // The settings name three hives, in short or long form; an entry that begins otherwise is
    // skipped. Keys reached through the classes root are matched by an entry under
    // HKLM\SOFTWARE\Classes, as resolve turns them into that path.
    Hive hive;
    if (registry::sameName(parts[0], L"HKLM") || registry::sameName(parts[0], L"HKEY_LOCAL_MACHINE"))
      hive = Hive::LocalMachine;
    else if (registry::sameName(parts[0], L"HKCU") || registry::sameName(parts[0], L"HKEY_CURRENT_USER"))
      hive = Hive::CurrentUser;
    else if (registry::sameName(parts[0], L"HKU") || registry::sameName(parts[0], L"HKEY_USERS"))
      hive = Hive::Users;
    else
      continue;
    // parts[0] is the hive, so parts[i] is compared with path[i - 1]. "HKLM\SOFTWARE\Velmora" has
    // 3 parts and needs a path of at least 2 names: SOFTWARE\Velmora\App matches,
    // SOFTWARE\Velmora2 does not because whole names are compared. An entry of just "HKLM" covers
    // the whole hive.
    if (hive != ref.hive || ref.path.size() < parts.size() - 1) continue;
    bool below = true;
    for (size_t i = 1; i < parts.size() && below; ++i) below = registry::sameName(parts[i], ref.path[i - 1]);
    if (below) return true;
  }
  return false;
}

// A machine setting refuses writes at and below chosen keys, as a key whose access list grants
// no write does: creating a key there, or opening one there for writing, and setting values.
bool writeDenied(const KeyRef& ref) {
  // Without a state folder there are no settings to consult, so nothing is refused.
  if (ref.stateDir.empty()) return false;
  return atOrBelow(ref, sim::readDesktop(ref.stateDir).registryDenied);
}

// The same for reading: a key there cannot be opened to read its values or sub-keys.
bool readDenied(const KeyRef& ref) {
  if (ref.stateDir.empty()) return false;
  // Consulted when a handle is opened or created and not on later reads, so a handle obtained
  // before the setting changed goes on reading.
  return atOrBelow(ref, sim::readDesktop(ref.stateDir).registryReadDenied);
}

// Opens the key or creates it with the missing keys above it. `sub` is a pointer so that a null
// name, which is refused, stays distinct from an empty one, which opens the key itself.
LSTATUS createKey(HKEY hKey, const std::wstring* sub, DWORD reserved, DWORD options, REGSAM sam, PHKEY result,
                  LPDWORD disposition) {
  if (!result || !sub || reserved != 0) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Volatile keys would have to vanish at the next start of the machine, which the stand-in does
  // not model; nothing in the program asks for one.
  if (options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  KeyRef ref, child;
  if (const LSTATUS rc = parentAndChild(hKey, *sub, sam, ref, child); rc != ERROR_SUCCESS) return rc;
  if (writeDenied(child) || ((child.access & kReadRights) && readDenied(child))) return ERROR_ACCESS_DENIED;
  bool createdAny = false;
  const LSTATUS rc = RegistryFile(ref.stateDir).modify([&](Tree& tree, bool& changed) -> LSTATUS {
    // child.path starts at the hive's root, so the loop below would quietly bring a deleted parent
    // back to life. A predefined base may be missing, and is then created on the way.
    if (!ref.predefined && !walk(tree, ref.hive, ref.path, ref.path.size())) return ERROR_KEY_DELETED;
    Key* k = &tree.hive(child.hive);
    for (auto& name : child.path) {
      bool created = false;
      k = &k->addKey(name, &created);
      // A new key on the way down has no sub-keys, so once one level is created the rest are too.
      // The flag therefore also tells whether the last key is new, as the disposition reports.
      createdAny |= created;
      name = k->name;
    }
    // When the whole path existed, the call was a plain open and the registry need not be written.
    changed = createdAny;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition) *disposition = createdAny ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = newHandle(std::move(child));
  return ERROR_SUCCESS;
}

// Stored data as the caller sees it: text in the caller's characters, everything else unchanged.
std::vector<uint8_t> toCaller(const Value& v, Chars chars) {
  // The stored type alone decides on conversion, whichever function wrote the value.
  if (!isText(v.type)) return v.data;
  const std::wstring wide = registry::fromUtf16(registry::utf16Units(v.data));
  if (chars == Chars::Narrow) {
    const std::string text = narrow(wide);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  // Sizes are in bytes of the caller's characters. With a wchar_t of 4 bytes, "abc" and its stored
  // zero take 16 bytes here, against 4 for a narrow caller. No terminating zero is added to data
  // stored without one.
  std::vector<uint8_t> out(wide.size() * sizeof(wchar_t));
  if (!wide.empty()) std::memcpy(out.data(), wide.data(), out.size());
  return out;
}

// The reverse of toCaller: text is converted to the UTF-16 bytes the registry keeps. A null
// pointer or a size of 0 gives empty data of whatever type.
std::vector<uint8_t> fromCaller(DWORD type, const BYTE* data, DWORD size, Chars chars) {
  if (!data || size == 0) return {};
  if (!isText(type)) return std::vector<uint8_t>(data, data + size);
  std::wstring wide;
  if (chars == Chars::Narrow) {
    // The length comes from `size` and not from the first zero, so the zeros between the strings
    // of a REG_MULTI_SZ reach the conversion.
    wide = widen(std::string(reinterpret_cast<const char*>(data), size));
  } else {
    // A trailing part of a character cannot be kept in the stand-in's wider characters.
    wide.resize(size / sizeof(wchar_t));
    // Copies whole characters only: with a wchar_t of 4 bytes, a size of 10 gives 2 characters and
    // leaves 2 bytes out. A byte copy is used because `data` need not be aligned for wchar_t.
    if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
  }
  return registry::utf16Bytes(registry::toUtf16(wide));
}

// The common part of reading a value's type and data into the caller's buffer.
LSTATUS hand(const Value& v, Chars chars, LPDWORD type, LPBYTE data, LPDWORD size) {
  const auto bytes = toCaller(v, chars);
  const auto need = static_cast<DWORD>(bytes.size());
  if (type) *type = v.type;
  // Without a buffer the call is a question for the size and succeeds. The value may grow before
  // the caller returns with a buffer, so the second call can still end in ERROR_MORE_DATA.
  if (!data) {
    if (size) *size = need;
    return ERROR_SUCCESS;
  }
  // `size` is read without a test; queryValue and RegEnumValueW have already refused a buffer
  // without a size. When the room is short, nothing is copied, but the type and the needed size
  // are set.
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(data, bytes.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

LSTATUS queryValue(HKEY hKey, const std::wstring& name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size,
                   Chars chars) {
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  return readKey(hKey, KEY_QUERY_VALUE, [&](Key& k) -> LSTATUS {
    const Value* v = k.findValue(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    return hand(*v, chars, type, data, size);
  });
}

LSTATUS setValue(HKEY hKey, const std::wstring& name, DWORD reserved, DWORD type, const BYTE* data, DWORD size,
                 Chars chars) {
  // Null data is accepted with a size of 0 and stores an empty value; null data with a size is
  // refused before fromCaller could turn it into one.
  if (reserved != 0 || name.size() > kMaxValueNameChars || (!data && size)) return ERROR_INVALID_PARAMETER;
  auto stored = fromCaller(type, data, size, chars);
  KeyRef ref;
  // A handle that does not resolve is passed over here on purpose of the result code: modifyKey
  // resolves it again and returns the proper error.
  if (resolve(hKey, ref) == ERROR_SUCCESS && writeDenied(ref)) return ERROR_ACCESS_DENIED;
  return modifyKey(hKey, KEY_SET_VALUE, [&](Key& k, bool& changed) -> LSTATUS {
    // `stored` is moved away, so this function can serve a single run.
    k.setValue(name, type, std::move(stored));
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS deleteValue(HKEY hKey, const std::wstring& name) {
  return modifyKey(hKey, KEY_SET_VALUE, [&](Key& k, bool& changed) -> LSTATUS {
    // Removing a value that is not there reports no change, so the registry is not written for it.
    changed = k.removeValue(name);
    return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS deleteTree(HKEY hKey, const std::wstring* sub) {
  std::vector<std::wstring> parts;
  if (sub) {
    if (const LSTATUS rc = splitSubKey(*sub, parts); rc != ERROR_SUCCESS) return rc;
  }
  return modifyKey(hKey, 0, [&](Key& k, bool& changed) -> LSTATUS {
    if (parts.empty()) {  // the key stays, its values and sub-keys go
      // Clearing a key that is already empty succeeds without a write.
      changed = !k.values.empty() || !k.keys.empty();
      k.values.clear();
      k.keys.clear();
      return ERROR_SUCCESS;
    }
    Key* parent = &k;
    // Stops one name short of the end: for "a\b\c" it walks to "b", and "c" is then removed from
    // it with everything below. For a single name the loop does not run and the parent is the
    // handle's own key.
    for (size_t i = 0; i + 1 < parts.size() && parent; ++i) parent = parent->findKey(parts[i]);
    if (!parent || !parent->removeKey(parts.back())) return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

// Copies a name into the caller's buffer of `*chars` characters (with its terminating zero);
// `*chars` becomes the length without the zero.
LSTATUS handName(const std::wstring& name, LPWSTR out, LPDWORD chars) {
  // On entry `*chars` counts the zero: "Run" needs 4 and comes back as 3. When the room is short,
  // neither the buffer nor `*chars` is touched, so the caller must enlarge the buffer by its own
  // guess.
  if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
  std::wmemcpy(out, name.c_str(), name.size() + 1);
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Converts a hive read from a file into registry keys, sub-keys included. Names are widened; the
// types and data bytes of values are taken over as they are.
Key keyOfHive(const sim::HiveKey& h) {
  Key k;
  k.name = widen(h.name);
  for (const auto& v : h.values) k.values.push_back(Value{widen(v.name), v.type, v.data});
  for (const auto& sub : h.keys) {
    Key child = keyOfHive(sub);
    const std::wstring name = child.name;
    // addKey returns the existing key when the name is already there, so of two sub-keys with the
    // same name the later one replaces the earlier.
    k.addKey(name) = std::move(child);
  }
  return k;
}

// The reverse of keyOfHive, used when a loaded hive is written back to its file.
sim::HiveKey hiveOfKey(const Key& k) {
  sim::HiveKey h;
  h.name = narrow(k.name);
  for (const auto& v : k.values) h.values.push_back(sim::HiveValue{narrow(v.name), v.type, v.data});
  for (const auto& sub : k.keys) h.keys.push_back(hiveOfKey(sub));
  return h;
}

// Hives load only as direct sub-keys of HKEY_USERS and HKEY_LOCAL_MACHINE.
LSTATUS hiveRoot(HKEY hKey, const std::wstring& name, KeyRef& root) {
  // The handle values themselves are compared, so a handle opened on the root of one of these
  // hives is refused as well.
  if (hKey != HKEY_USERS && hKey != HKEY_LOCAL_MACHINE) return ERROR_INVALID_PARAMETER;
  if (name.empty() || name.find(L'\\') != std::wstring::npos) return ERROR_INVALID_PARAMETER;
  return resolve(hKey, root);
}

LSTATUS loadKey(HKEY hKey, const std::wstring& name, const std::string& file) {
  KeyRef root;
  if (const LSTATUS rc = hiveRoot(hKey, name, root); rc != ERROR_SUCCESS) return rc;
  const auto wp = parseWindowsPath(file);
  std::filesystem::path host;
  std::string windowsPath;
  if (wp.kind == WindowsPath::Kind::DriveLetterPath) {
    const auto m = machine();
    if (!m) return ERROR_REGISTRY_IO_FAILED;
    host = sim::mirroredLetterFolder(*m, wp.letter) / wp.rest;  // what the volume's image holds now
    // For display and for the letter, not for opening: the rest keeps its forward slashes, as in
    // "E:\EFI/Boot". unloadKey takes the first character as the drive whose image needs updating;
    // for a host path the text stays empty.
    windowsPath = std::string(1, wp.letter) + ":\\" + wp.rest;
  } else if (wp.kind == WindowsPath::Kind::HostPath) {
    host = std::filesystem::absolute(wp.rest);
  } else {
    return ERROR_FILE_NOT_FOUND;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(host, ec)) return ERROR_FILE_NOT_FOUND;
  sim::HiveKey hive;
  std::string error;
  // The file is read and checked before the registry is opened for a change, so a damaged hive
  // leaves the registry as it was.
  if (!sim::readHive(host, hive, &error)) return ERROR_BADDB;
  Key key = keyOfHive(hive);
  // The name stored in the file's root key gives way to the one the caller loads it under.
  key.name = name;
  // Links and dots are resolved so that two spellings of one file compare equal in the check for
  // hives already loaded.
  const auto canonical = std::filesystem::weakly_canonical(host, ec).string();
  return RegistryFile(root.stateDir).modify([&](Tree& tree, bool& changed) -> LSTATUS {
    // addKey would hand back an existing key and the assignment below would overwrite its
    // contents, so a name in use is refused first.
    if (tree.hive(root.hive).findKey(name)) return ERROR_ACCESS_DENIED;
    for (const auto& l : tree.loaded)
      if (l.file == canonical) return ERROR_SHARING_VIOLATION;  // one file, one loaded hive
    tree.hive(root.hive).addKey(name) = std::move(key);
    // This record is what makes the key unloadable: it ties the name to the file that unloadKey
    // writes back to.
    tree.loaded.push_back(registry::LoadedHive{root.hive, name, canonical, windowsPath});
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS unloadKey(HKEY hKey, const std::wstring& name) {
  KeyRef root;
  if (const LSTATUS rc = hiveRoot(hKey, name, root); rc != ERROR_SUCCESS) return rc;
  registry::LoadedHive done;
  const LSTATUS rc = RegistryFile(root.stateDir).modify([&](Tree& tree, bool& changed) -> LSTATUS {
    // The hive and the name must both match, since the same name may be loaded under both roots.
    // An ordinary key has no record and gives ERROR_INVALID_PARAMETER.
    auto it = std::find_if(tree.loaded.begin(), tree.loaded.end(), [&](const registry::LoadedHive& l) {
      return l.hive == root.hive && registry::sameName(l.name, name);
    });
    if (it == tree.loaded.end()) return ERROR_INVALID_PARAMETER;
    const Key* key = tree.hive(root.hive).findKey(name);
    // A loaded hive whose key someone deleted is written back empty, as its key now stands.
    sim::HiveKey hive = key ? hiveOfKey(*key) : sim::HiveKey{};
    std::string error;
    // Written before the record and the key are removed: if the file cannot be written, the hive
    // stays loaded with its changes and the unload can be tried again.
    if (!sim::writeHive(it->file, hive, &error)) {
      std::fprintf(stderr, "qsten2: cannot write the hive %s back: %s\n", it->file.c_str(), error.c_str());
      return ERROR_REGISTRY_IO_FAILED;
    }
    // Copied before the erase, which invalidates `it`; the path is still needed after the change
    // is finished.
    done = *it;
    tree.loaded.erase(it);
    tree.hive(root.hive).removeKey(name);
    changed = true;
    return ERROR_SUCCESS;
  });
  // Only a file on a drive letter has a volume image to update. By now the hive is unloaded and
  // its file written, so a failure here is printed and the call still succeeds.
  if (rc == ERROR_SUCCESS && !done.windowsPath.empty())
    if (const auto m = machine()) {
      std::string error;
      if (!sim::pushLetter(*m, done.windowsPath[0], &error))
        std::fprintf(stderr, "qsten2: %s did not reach the image of its volume: %s\n", done.windowsPath.c_str(),
                     error.c_str());
    }
  return rc;
}

}  // namespace

}  // namespace platform

using platform::Chars;

LSTATUS RegLoadKeyW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpFile) {
  // Checked before the call, as building a string from a null pointer is undefined.
  if (!lpSubKey || !lpFile) return ERROR_INVALID_PARAMETER;
  return platform::loadKey(hKey, lpSubKey, platform::narrow(lpFile));
}

LSTATUS RegLoadKeyA(HKEY hKey, LPCSTR lpSubKey, LPCSTR lpFile) {
  if (!lpSubKey || !lpFile) return ERROR_INVALID_PARAMETER;
  return platform::loadKey(hKey, platform::widen(lpSubKey), lpFile);
}

LSTATUS RegUnLoadKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return platform::unloadKey(hKey, lpSubKey);
}

LSTATUS RegUnLoadKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return platform::unloadKey(hKey, platform::widen(lpSubKey));
}

// A null or empty sub-key gives a second handle on the same key with its own rights, closed
// independently of the first.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return platform::openKey(hKey, platform::nameOf(lpSubKey), samDesired, phkResult);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return platform::openKey(hKey, platform::nameOf(lpSubKey), samDesired, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  const std::wstring sub = platform::nameOf(lpSubKey);
  // Null is passed on as null, because nameOf has already made it look like an empty name in
  // `sub`.
  return platform::createKey(hKey, lpSubKey ? &sub : nullptr, Reserved, dwOptions, samDesired, phkResult,
                             lpdwDisposition);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  const std::wstring sub = platform::nameOf(lpSubKey);
  return platform::createKey(hKey, lpSubKey ? &sub : nullptr, Reserved, dwOptions, samDesired, phkResult,
                             lpdwDisposition);
}

// The size counts bytes and not characters here too, as hand reports it.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return platform::queryValue(hKey, platform::nameOf(lpValueName), lpReserved, lpType, lpData, lpcbData, Chars::Wide);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return platform::queryValue(hKey, platform::nameOf(lpValueName), lpReserved, lpType, lpData, lpcbData, Chars::Narrow);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return platform::setValue(hKey, platform::nameOf(lpValueName), Reserved, dwType, lpData, cbData, Chars::Wide);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return platform::setValue(hKey, platform::nameOf(lpValueName), Reserved, dwType, lpData, cbData, Chars::Narrow);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return platform::deleteValue(hKey, platform::nameOf(lpValueName));
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return platform::deleteValue(hKey, platform::nameOf(lpValueName));
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  const std::wstring sub = platform::nameOf(lpSubKey);
  // An empty name is treated like null: the key's contents are deleted and the key itself stays.
  return platform::deleteTree(hKey, lpSubKey && *lpSubKey ? &sub : nullptr);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  const std::wstring sub = platform::nameOf(lpSubKey);
  return platform::deleteTree(hKey, lpSubKey && *lpSubKey ? &sub : nullptr);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME) {
  if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
  return platform::readKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](platform::registry::Key& k) -> LSTATUS {
    // The index is a position in the list as it stands at this call. Deleting the key at index 0
    // moves the next one to 0, so a loop that deletes and also counts up would skip keys.
    if (dwIndex >= k.keys.size()) return ERROR_NO_MORE_ITEMS;
    // The size must be set again before the next call: after "Run" it holds 3, which leaves room
    // for a name of 2 characters.
    if (const LSTATUS rc = platform::handName(k.keys[dwIndex].name, lpName, lpcchName); rc != ERROR_SUCCESS) return rc;
    if (lpClass && *lpcchClass) *lpClass = 0;  // keys carry no class
    if (lpcchClass) *lpcchClass = 0;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  return platform::readKey(hKey, KEY_QUERY_VALUE, [&](platform::registry::Key& k) -> LSTATUS {
    if (dwIndex >= k.values.size()) return ERROR_NO_MORE_ITEMS;
    const auto& v = k.values[dwIndex];
    // The name is handed over before the data. If the data buffer is then too small, the name's
    // size has already been changed, so a retry has to reset both sizes.
    if (const LSTATUS rc = platform::handName(v.name, lpValueName, lpcchValueName); rc != ERROR_SUCCESS) return rc;
    return platform::hand(v, Chars::Wide, lpType, lpData, lpcbData);
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  platform::KeyRef ref;
  // Resolving first refuses handles that are not registry keys, so they are not closed through
  // this function.
  const LSTATUS rc = platform::resolve(hKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (ref.predefined) return ERROR_SUCCESS;  // predefined keys are never closed
  // Gives up the table's entry. The registry functions work on a copy of the reference, so one
  // that has already resolved the handle can finish.
  platform::HandleTable::instance().close(reinterpret_cast<HANDLE>(hKey));
  return ERROR_SUCCESS;
}
