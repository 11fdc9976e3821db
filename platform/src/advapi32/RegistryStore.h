// Internal: the registry of a simulated machine, kept as "registry.json" in its state folder.
// Every call reads the file again under a lock shared by all processes of the machine, and a
// change is written to a new file that replaces the old one, so a reader never sees half a write
// and a child program sees what its parent wrote a moment before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform::registry {

enum class Hive { LocalMachine, CurrentUser, Users };
constexpr int kHiveCount = 3;

struct Value {
  std::wstring name;  // empty for the key's default value
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;  // as Windows keeps it: text in UTF-16LE
};

struct Key {
  std::wstring name;
  std::vector<Value> values;  // in order of creation
  std::vector<Key> keys;      // in order of their upper-case names

  Key* findKey(const std::wstring& name);
  // The existing sub-key of that name, or a new one at its place in the order.
  Key& addKey(const std::wstring& name, bool* created = nullptr);
  bool removeKey(const std::wstring& name);
  Value* findValue(const std::wstring& name);
  void setValue(const std::wstring& name, DWORD type, std::vector<uint8_t> data);
  bool removeValue(const std::wstring& name);
};

// A hive file loaded as a key below a hive's root (reg load): the key lives in the registry file
// like any other until it is unloaded and written back into `file`.
struct LoadedHive {
  Hive hive = Hive::Users;
  std::wstring name;
  std::string file;         // host path of the hive file
  std::string windowsPath;  // the file as the loader named it, for the copy into its volume
};

struct Tree {
  Key hives[kHiveCount];
  std::vector<LoadedHive> loaded;
  bool damaged = false;  // values or keys of the file were skipped as unreadable
  Key& hive(Hive h) { return hives[static_cast<int>(h)]; }
};

// Names compare as Windows compares them: by their upper-case forms.
bool sameName(const std::wstring& a, const std::wstring& b);
bool nameLess(const std::wstring& a, const std::wstring& b);

// Text conversions between the API's wide characters and the stored UTF-16; they keep embedded
// zeros, which string data may hold.
std::u16string toUtf16(const std::wstring& wide);
std::wstring fromUtf16(const std::u16string& units);
std::vector<uint8_t> utf16Bytes(const std::u16string& units);
std::u16string utf16Units(const std::vector<uint8_t>& bytes);  // an odd last byte is dropped

class RegistryFile {
 public:
  explicit RegistryFile(std::filesystem::path stateDir) : dir_(std::move(stateDir)) {}

  // Runs `fn` on the registry as it stands (less what cannot be read), under the shared lock.
  LSTATUS read(const std::function<LSTATUS(Tree&)>& fn) const;
  // Runs `fn` under the exclusive lock and writes the registry back when `fn` succeeds and
  // reports a change. A file that cannot be read, even in part, is never overwritten: the change
  // fails with ERROR_REGISTRY_CORRUPT.
  LSTATUS modify(const std::function<LSTATUS(Tree&, bool& changed)>& fn) const;

  std::filesystem::path path() const { return dir_ / "registry.json"; }

 private:
  LSTATUS load(Tree& tree) const;
  LSTATUS save(const Tree& tree) const;
  std::filesystem::path dir_;
};

}  // namespace platform::registry
