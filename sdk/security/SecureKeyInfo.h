// The signed vendor-command step of the W62 family's secure update: the secure-key information
// block the update sends before its firmware, and the key step that turns the drive's 1024-byte
// buffer into the reply block and the 32-byte vendor-command key. Also the small file and time
// helpers of the security units.
#pragma once

#include <cstdint>
#include <ctime>

// Sizes the routines are built for: the stored components, the drive's buffer, the block.
constexpr uint32_t kSecureComponentBytes = 512;
constexpr uint32_t kSecureDriveBufferBytes = 2 * kSecureComponentBytes;
constexpr uint32_t kSecureInfoSignedStart = 512;
constexpr uint32_t kSecureInfoMinimumBytes = 528 + 3 * kSecureComponentBytes;
constexpr uint32_t kSecureInfoBlockBytes = 2560;
constexpr uint32_t kSystemInfoBytes = 4096;

// Results of DeriveVucKey.
constexpr int32_t kVucUnknownKeyIndex = -2;
constexpr int32_t kVucUnknownController = -3;
constexpr int32_t kVucNumbersFailed = -12;
constexpr int32_t kVucChecksumMismatch = -13;
constexpr int32_t kVucDerivationFailed = -14;
constexpr int32_t kVucSecondDerivationFailed = -15;

class SecureKeyInfo {
 public:
  SecureKeyInfo();
  ~SecureKeyInfo();

  bool IsReady() const { return true; }

  // Copies the pair's modulus, 4-byte, first and second further and 8-byte components (each
  // output of the component length, 4 or 8 bytes); an unknown pair or a length other than the
  // stored one copies nothing.
  void SelectKeyComponents(uint8_t* modulus, uint8_t* word4, uint8_t* first, uint8_t* second, uint8_t* word8,
                           uint32_t keyIndex, uint32_t length, uint32_t controller);
  // The key step over the drive's buffer (bufferLength bytes, in and out); 0 or a kVuc* code.
  int32_t DeriveVucKey(uint8_t* buffer, uint8_t* keyOut, uint32_t controller, uint32_t keyIndex, uint32_t length,
                       uint32_t bufferLength, uint32_t securityLevel, const uint8_t* systemInfo);
  // Mode 0: HMAC-SHA256 of the derivation message into output (32 bytes), the nonce buffer set to
  // 0..63. Mode 1 derives nothing and succeeds. False when the HMAC fails or for another mode.
  bool DeriveHmacKey(const uint8_t* input, const uint8_t* key, uint32_t keyLength, uint8_t* nonce, uint8_t* output,
                     const char* text, uint32_t mode);
  // The value (length bytes, most significant first) as radix-16 text with its terminating zero;
  // the text holds 2 * length + 1 characters.
  void EncodeComponent(const uint8_t* value, char* text, uint32_t length);
  void OnKeySelected(uint32_t controller, const uint8_t* modulus, uint32_t keyIndex);
};

// Fills the secure-key information block (total bytes) for the key index; writes nothing unless
// the component length is the stored one and the block holds the signed section.
void BuildSecureKeyInfo(uint8_t* block, uint32_t keyIndex, uint32_t length, uint32_t total, uint32_t flag,
                        uint32_t controller);

// Random bytes from the operating system's generator; false when it did not answer.
bool SystemRandomBytes(uint8_t* out, uint32_t length);

int32_t PathExists(const char* path);
// Copies the file in 4096-byte pieces: 0, or -1 after the C library's error line.
int32_t CopyFileContents(const char* source, const char* destination);
// The broken-down UTC time of a calendar time; false (out untouched) when it cannot be had.
bool UtcTimeOf(int64_t value, std::tm* out);
