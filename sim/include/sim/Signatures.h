// Code signatures of the simulated machine. A signed program file ends with a signature block
// naming its signer and a digest of everything before the block; WinVerifyTrust checks it. Tests
// sign the installers they serve with these helpers, and can tamper with them afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sim {

struct FileSignature {
  std::string signer;
  bool digestMatches = false;
};

// `content` with a signature block of `signer` appended.
std::string signedBytes(const std::string& content, const std::string& signer);
// The signature block of the file's bytes; nullopt when it carries none.
std::optional<FileSignature> readSignature(const std::string& bytes);
std::optional<FileSignature> readSignatureOfFile(const std::filesystem::path& file);

}  // namespace sim
