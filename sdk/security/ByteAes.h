// A byte-oriented AES (FIPS-197, 128/192/256-bit keys) whose round steps are operations of their
// own, for code that needs the intermediate states. The state is kept row by row: byte 4*r + c
// is row r, column c.
#pragma once

#include <cstdint>

// Room for the largest expanded key (14 rounds).
constexpr int kAesMaxExpandedWords = 60;

uint32_t AesSubWord(uint32_t word);
// keyBits 128, 192 or 256; any other size leaves the word array untouched.
void AesKeyExpansion(const uint8_t* key, uint32_t* words, uint32_t keyBits);
void AesAddRoundKey(uint8_t state[16], const uint32_t* words);
void AesSubBytes(uint8_t state[16]);
void AesInvSubBytes(uint8_t state[16]);
void AesShiftRows(uint8_t state[16]);
void AesInvShiftRows(uint8_t state[16]);
void AesMixColumns(uint8_t state[16]);
void AesInvMixColumns(uint8_t state[16]);
// 128 and 192 bits by their size, any other value 256.
void AesEncryptBlock(const uint8_t input[16], uint8_t output[16], const uint32_t* words, uint32_t keyBits);
// Up to 128 bits 10 rounds, up to 192 12, above that 14.
void AesDecryptBlock(const uint8_t input[16], uint8_t output[16], const uint32_t* words, uint32_t keyBits);
void AesPrintState(const uint8_t state[16]);
void AesPrintWords(const uint32_t* words);
// Block <-> state: input byte 4*c + r goes to row r, column c.
void AesLoadState(uint8_t state[16], const uint8_t block[16]);
void AesStoreState(const uint8_t state[16], uint8_t block[16]);
