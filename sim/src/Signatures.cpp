/*
 * Appends a text block with a signer and a digest to file content, and reads it back to tell
 * whether the content still matches.
 */
#include "sim/Signatures.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sim {

namespace {

constexpr char kMarker[] = "\n#SIMSIG signer=";
constexpr char kDigestField[] = " digest=";

// Unsigned multiplication wraps at 64 bits by definition. The result always has 16 hex digits,
// padded with zeros, plus the terminator in text.
std::string digest(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof(text), "%016" PRIx64, h);
  return text;
}

}  // namespace

std::string signedBytes(const std::string& content, const std::string& signer) {
  return content + kMarker + signer + kDigestField + digest(content) + "\n";
}

std::optional<FileSignature> readSignature(const std::string& bytes) {
  // The last marker counts, so content that itself contains one is still covered by the digest.
  const size_t at = bytes.rfind(kMarker);
  if (at == std::string::npos) return std::nullopt;
  const std::string block = bytes.substr(at + sizeof(kMarker) - 1);
  const size_t field = block.rfind(kDigestField);
  if (field == std::string::npos || block.empty() || block.back() != '\n') return std::nullopt;
  FileSignature s;
  s.signer = block.substr(0, field);
  // sizeof counts the terminator, which here stands for the final newline. For signer "abc" the
  // block has 28 characters and field is 3: 16 characters are taken from position 11. The newline
  // check above keeps the length from going below zero.
  const std::string stored = block.substr(field + sizeof(kDigestField) - 1, block.size() - field - sizeof(kDigestField));
  s.digestMatches = stored == digest(bytes.substr(0, at));
  return s;
}

std::optional<FileSignature> readSignatureOfFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return readSignature(bytes);
}

}  // namespace sim
