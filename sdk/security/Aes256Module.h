// The AES-256 module of the SDK library: block and buffer operations on library key schedules and
// the XTS variants with 128-bit data-unit numbers (512-byte units, tweak key the second half of
// a 64-byte pair; number block = low half little-endian, then high half little-endian).
#pragma once

#include <tomcrypt.h>

#include <cstdint>
#include <vector>

// Registers the library's AES once, thread-safely; the other operations do not depend on it.
void Aes256GenerateTables();
void Aes256ExpandEncryptKey(symmetric_key* schedule, const uint8_t key[32]);
void Aes256ExpandDecryptKey(symmetric_key* schedule, const uint8_t key[32]);
void Aes256EncryptBlock(const symmetric_key* schedule, const uint8_t input[16], uint8_t output[16]);
void Aes256DecryptBlock(const symmetric_key* schedule, const uint8_t input[16], uint8_t output[16]);
// Direction 1 decrypts, any other value encrypts. Nothing is processed when the length is not a
// multiple of 16.
void Aes256EcbBuffer(uint8_t direction, const symmetric_key* schedule, uint8_t* output, const uint8_t* input,
                     uint32_t length);
// The caller's IV is not updated. Nothing is processed when the length is not a multiple of 16.
void Aes256CbcEncrypt(const uint8_t iv[16], const symmetric_key* schedule, uint8_t* output, const uint8_t* input,
                      uint32_t length);

// XTS over any length of at least one block, ciphertext stealing for a partial last block; a new
// tweak at every 512-byte unit, the number incremented unless keepNumber is set. Without
// singleStream nothing is processed when the last unit holds 1 to 15 bytes; with it the whole
// length runs as one stream under the first unit's tweak.
void XtsCrypt(uint8_t direction, uint64_t numberHigh, uint64_t numberLow, const uint8_t keyPair[64], uint8_t* output,
              const uint8_t* input, uint32_t length, uint8_t keepNumber, uint8_t singleStream);
// Units 1 onwards of the buffer through XtsCrypt, numbered from the record's number (low half at
// offset 16, high at 24, key pair at 32); unit 0 stays as it is.
void XtsBufferFromRecord(uint8_t direction, const uint8_t record[96], uint8_t* buffer, uint32_t length);
// Whole 512-byte units, the number incremented after each; nothing when the length is not a
// multiple of 512.
void XtsUnits(uint8_t direction, uint64_t numberHigh, uint64_t numberLow, const uint8_t keyPair[64], uint8_t* output,
              const uint8_t* input, uint32_t length);
// The unit's number block and its 31 doublings (not encrypted). The key pair takes no part.
void XtsTweakTable(uint8_t table[32][16], uint64_t numberHigh, uint64_t numberLow, const uint8_t keyPair[64]);
// XTS encryption with block i tweaked by table entry i, stealing for a partial last block;
// lengths of 16 to 512 bytes (the table's 32 entries), nothing otherwise.
void XtsEncryptWithTable(const symmetric_key* schedule, uint8_t* output, const uint8_t* input, uint32_t length,
                         const uint8_t table[32][16]);
// XtsUnits-style encryption with stealing that keeps every block's encrypted tweak in the tweak
// store (16 bytes at the block's byte position, the store sized to the call's length).
void XtsEncryptRecordTweaks(uint64_t numberHigh, uint64_t numberLow, const uint8_t keyPair[64], uint8_t* output,
                            const uint8_t* input, uint32_t length);
const std::vector<uint8_t>& XtsRecordedTweaks();
