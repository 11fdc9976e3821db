// Registry hive files in the Windows format (the files under C:\Windows\System32\config and the
// boot configuration store), read and written through libhivex so that hivexsh and hivexget
// read what the simulated machine wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

struct HiveValue {
  std::string name;  // UTF-8; empty for the key's default value
  uint32_t type = 0;
  std::vector<uint8_t> data;  // as the hive keeps it: text in UTF-16LE with its terminator
};

struct HiveKey {
  std::string name;  // UTF-8
  std::vector<HiveValue> values;
  std::vector<HiveKey> keys;

  // The sub-key of that path ("a\b"), created on the way; names compare without regard to case.
  HiveKey& at(const std::string& path);
  const HiveKey* find(const std::string& path) const;
  const HiveValue* value(const std::string& name) const;
  void set(const std::string& name, uint32_t type, std::vector<uint8_t> data);
  void setText(const std::string& name, const std::string& utf8, uint32_t type = 1 /* REG_SZ */);
  void setTexts(const std::string& name, const std::vector<std::string>& utf8);
  void setDword(const std::string& name, uint32_t v);
  void setQword(const std::string& name, uint64_t v);
};

// Text data of a value as the hive keeps it (UTF-16LE, terminated), and back.
std::vector<uint8_t> hiveText(const std::string& utf8);
std::string hiveTextOf(const std::vector<uint8_t>& data);  // up to the first terminator
std::vector<std::string> hiveTextsOf(const std::vector<uint8_t>& data);

// Reads a whole hive; false with the reason when the file is no hive.
bool readHive(const std::filesystem::path& file, HiveKey& root, std::string* error = nullptr);
// Makes the file hold exactly `root`'s keys and values. An existing hive is changed in place
// (its root name and security stay); a missing or empty file becomes a new hive first.
bool writeHive(const std::filesystem::path& file, const HiveKey& root, std::string* error = nullptr);
// The bytes of a new hive holding `root`.
std::string hiveBytes(const HiveKey& root, std::string* error = nullptr);

// The hives of a fresh Windows installation, as the disk clone reads and edits them: SYSTEM,
// SOFTWARE, SAM, SECURITY and DEFAULT.
HiveKey presetHive(const std::string& name);

}  // namespace sim
