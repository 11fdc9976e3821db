// The simulated W62 drive's side of the secure update (sim/W62Security.h): the information
// block's checks, the drive's half of the key step and the check of the host's reply.
#include "sim/W62Security.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "sdk/W62PublicKeys.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"

// After the JSON headers: libtomcrypt defines a macro named "byte".
#include <tomcrypt.h>
#include <tommath.h>

namespace sim::w62 {

namespace {

// Size in bytes of a modulus and of R: 512 bytes make 4096 bits.
constexpr size_t kL = 512;
// The handshake buffer holds the encrypted R in its first half, then random filler, then the
// checksum in its last four bytes.
constexpr size_t kN = 2 * kL;
constexpr size_t kSignedStart = 512;
// This comes to 1552 bytes, so an information block needs at least 512 + 1552 = 2064 bytes.
constexpr size_t kSignedLength = 3 * kL + 16;
constexpr char kTag[] = "OrVaNeNo.1";

// Filled in stages: an accepted information block sets the modulus, the handshake start sets r and
// buffer, and the reply is checked against r and modulus.
struct Session {
  SecureState state;
  std::vector<uint8_t> modulus;  // of the accepted block's key index
  std::vector<uint8_t> r;        // least significant byte first
  std::vector<uint8_t> buffer;
};

// Guards the map and the contents of its sessions, so hold it for as long as a Session reference
// is in use.
std::mutex sessionsLock;
std::map<std::string, Session>& sessions() {
  // Allocated once and never deleted, so the map stays usable while other statics are destroyed at
  // exit.
  static auto* s = new std::map<std::string, Session>();
  return *s;
}

// The state directory is part of the key because two machines can each have a drive with the same
// number.
std::string keyOf(Drive& d) {
  return d.machine().stateDir().string() + "#" + std::to_string(d.number());
}

// Returns a copy, and an empty object where the section is missing, so callers can look up keys
// without testing for it first.
nlohmann::json secureSettings(Drive& d) {
  const auto it = d.spec().sections.find("sdk");
  if (it == d.spec().sections.end() || !it->is_object() || !it->contains("secure")) return nlohmann::json::object();
  return (*it)["secure"];
}

uint32_t controllerCode(Drive& d) {
  const auto it = d.spec().sections.find("sdk");
  if (it == d.spec().sections.end() || !it->is_object()) return 0x9452;
  return jsonField<uint32_t>(*it, "controllerCode", 0x9452);
}

// Compares whole names and skips entries that are not strings; a missing list means no faults.
bool hasFault(Drive& d, const char* name) {
  const nlohmann::json s = secureSettings(d);
  if (!s.contains("faults") || !s["faults"].is_array()) return false;
  for (const auto& f : s["faults"])
    if (f.is_string() && f.get<std::string>() == name) return true;
  return false;
}

// An empty result means that no key matches, which the caller turns into a refusal.
std::vector<uint8_t> modulusFor(uint32_t controller, uint32_t keyIndex) {
  for (unsigned i = 0; i < kPublicKeyCount; ++i) {
    if (kPublicKeys[i].controller != controller || kPublicKeys[i].keyIndex != keyIndex) continue;
    std::vector<uint8_t> m(kL);
    // Two digits give one byte, so k = 1 reads characters 2 and 3. The order stays most
    // significant first.
    for (size_t k = 0; k < kL; ++k)
      m[k] = static_cast<uint8_t>(std::stoul(std::string(kPublicKeys[i].modulus + 2 * k, 2), nullptr, 16));
    return m;
  }
  return {};
}

// The key indices the drive was given ("keys" of its settings; without it every one of its code).
bool holdsKey(Drive& d, uint32_t keyIndex) {
  const nlohmann::json settings = secureSettings(d);
  if (!settings.contains("keys") || !settings["keys"].is_array()) return true;
  // An empty list therefore refuses every index, unlike a missing one.
  for (const auto& k : settings["keys"])
    if (k.is_number_unsigned() && k.get<uint32_t>() == keyIndex) return true;
  return false;
}

// Big-endian read of up to four bytes: 01h 02h with n = 2 gives 0102h, or 258.
uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t le32(const uint8_t* p) {
  // The top byte is cast before the shift because a promoted int could overflow into its sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The drive's word CRC-32: little-endian words, each fed from bit 0 up into the non-reflected
// register (polynomial 04C11DB7h, initial 0, no final XOR).
uint32_t wordCrc(const uint8_t* data, size_t length) {
  // The length must be a multiple of four, or the last le32 would read past the end. The callers
  // pass 1024 and 512.
  uint32_t reg = 0;
  for (size_t pos = 0; pos < length; pos += 4) {
    const uint32_t word = le32(data + pos);
    for (int i = 0; i < 32; ++i) {
      const bool top = (reg & 0x80000000u) != 0;
      reg <<= 1;
      // The polynomial is applied when the bit shifted out differs from the data bit. From a zero
      // register, a first data bit of 1 gives 04C11DB7h.
      if (top != (((word >> i) & 1u) != 0)) reg ^= 0x04C11DB7u;
    }
  }
  return reg;
}

// R^65537 mod M, both least significant byte first, M most significant first.
bool encrypt(const std::vector<uint8_t>& r, const std::vector<uint8_t>& modulus, std::vector<uint8_t>& c) {
  // libtommath reads and writes its bytes most significant first, hence the reversal here and
  // again on the result.
  std::vector<uint8_t> rBe(r.rbegin(), r.rend());
  mp_int x, e, m, y;
  if (mp_init_multi(&x, &e, &m, &y, nullptr) != MP_OKAY) return false;
  mp_set_u32(&e, 65537);
  size_t written = 0;
  std::vector<uint8_t> out(kL, 0);
  // The result is right-aligned in out, so a 510-byte number starts at out[2] and keeps two
  // leading zeros. Without that, the reversal below would still run but over misplaced bytes.
  const bool ok = mp_from_ubin(&x, rBe.data(), rBe.size()) == MP_OKAY &&
                  mp_from_ubin(&m, modulus.data(), modulus.size()) == MP_OKAY &&
                  mp_exptmod(&x, &e, &m, &y) == MP_OKAY && mp_ubin_size(&y) <= kL &&
                  mp_to_ubin(&y, out.data() + (kL - mp_ubin_size(&y)), mp_ubin_size(&y), &written) == MP_OKAY;
  mp_clear_multi(&x, &e, &m, &y, nullptr);
  if (!ok) return false;
  c.assign(out.rbegin(), out.rend());
  return true;
}

// This pattern decides which bytes of R enter the reply key, so the handshake start and the reply
// check must share this one test. R needs at least 128 bytes.
bool isSpecial(const std::vector<uint8_t>& r) {
  return r[0] == 0 && r[1] == 2 && r[127] == 0;
}

int aesIndex() {
  static std::once_flag once;
  static int index = -1;
  // Registration yields the table index that cbc_start needs. It is -1 if the cipher table is
  // full, and cbc_start then fails.
  std::call_once(once, [] { index = register_cipher(&aes_desc); });
  return index;
}

bool cbcDecrypt(const uint8_t key[32], const uint8_t* in, uint8_t* out, size_t length) {
  symmetric_CBC cbc;
  uint8_t iv[16];
  std::memcpy(iv, kReplyIv, sizeof iv);
  // Zero rounds selects the cipher's default for the key size. The length passed on must be a
  // whole number of 16-byte blocks.
  if (cbc_start(aesIndex(), iv, key, 32, 0, &cbc) != CRYPT_OK) return false;
  const bool ok = cbc_decrypt(in, out, static_cast<unsigned long>(length), &cbc) == CRYPT_OK;
  cbc_done(&cbc);
  return ok;
}

}  // namespace

// Null data gives false, which also serves as the null check of takeSecureInfoBlock.
bool isSecureInfoBlock(const uint8_t* data, size_t length) {
  return data && length >= 10 && std::memcmp(data, kTag, 10) == 0;
}

// The session is replaced only after all the checks have passed, so a refused block leaves an
// earlier session as it was.
uint16_t takeSecureInfoBlock(Drive& d, const uint8_t* data, size_t length) {
  if (!isSecureInfoBlock(data, length) || length < kSignedStart + kSignedLength) return kSecureInvalidField;
  if (be(data + 10, 2) != 3 || be(data + 96, 4) != kSignedLength) return kSecureInvalidField;
  // The SHA-256 of the 1552 bytes from offset 512 must equal the digest stored at offset 256.
  hash_state hs;
  uint8_t digest[32];
  sha256_init(&hs);
  sha256_process(&hs, data + kSignedStart, kSignedLength);
  sha256_done(&hs, digest);
  if (std::memcmp(digest, data + 256, 32) != 0) return kSecureInvalidField;
  const uint32_t keyIndex = be(data + 12, 2);
  char digits[4];
  // Index 1Ah gives "01A", so the area must begin with "P01A". Only the low 12 bits appear here,
  // while the key lookup below uses the full index.
  std::snprintf(digits, sizeof digits, "%03X", keyIndex & 0xFFF);
  if (data[kSignedStart] != 'P' || std::memcmp(data + kSignedStart + 1, digits, 3) != 0) return kSecureInvalidField;
  const std::vector<uint8_t> modulus =
      holdsKey(d, keyIndex) ? modulusFor(controllerCode(d), keyIndex) : std::vector<uint8_t>();
  // The block carries its modulus right after those four characters, in the table's byte order. An
  // unknown key, one the drive was not given and a differing modulus get the same answer.
  if (modulus.empty() || !std::equal(modulus.begin(), modulus.end(), data + kSignedStart + 4))
    return kSecureAccessDenied;
  std::lock_guard<std::mutex> lock(sessionsLock);
  Session& s = sessions()[keyOf(d)];
  // Starting afresh also drops an open handshake, the old R and the count of rejected replies.
  s = Session();
  s.state.infoAccepted = true;
  s.state.keyIndex = keyIndex;
  s.modulus = modulus;
  return kSecureOk;
}

// Needs an accepted information block. Calling it again draws a new R and replaces the buffer, so
// a reply to the earlier one no longer matches.
uint16_t startSecureHandshake(Drive& d) {
  if (hasFault(d, "c4")) return kSecureInternalError;
  const nlohmann::json settings = secureSettings(d);
  const bool special = jsonField<bool>(settings, "specialR", false);
  const bool badChecksum = hasFault(d, "checksum");
  std::lock_guard<std::mutex> lock(sessionsLock);
  Session& s = sessions()[keyOf(d)];
  if (!s.state.infoAccepted) return kSecureSequenceError;
  std::random_device device;
  std::mt19937_64 gen((uint64_t(device()) << 32) ^ device());
  std::vector<uint8_t> r(kL), plain(kN, 0);
  for (auto& b : r) b = static_cast<uint8_t>(gen());
  r[kL - 1] = 0;  // below every 4096-bit modulus
  // The special form appears only on request: a random R that happens to match it gets a different
  // second byte.
  if (special)
    r[0] = 0, r[1] = 2, r[127] = 0;
  else if (isSpecial(r))
    r[1] = 3;
  std::memcpy(plain.data(), r.data(), kL);
  for (size_t i = kL; i < kN - 4; ++i) plain[i] = static_cast<uint8_t>(gen());
  // The sum is taken while the first half is still plain R and the last four bytes are zero. The
  // host can only reproduce it after recovering R.
  uint32_t sum = wordCrc(plain.data(), kN);
  if (badChecksum) sum ^= 1;
  std::vector<uint8_t> c;
  if (!encrypt(r, s.modulus, c)) return kSecureInternalError;
  s.buffer = plain;
  // Only R is replaced by its encrypted form; the filler stays as summed.
  std::memcpy(s.buffer.data(), c.data(), kL);
  putLe32(s.buffer.data() + kN - 4, sum);
  s.r = r;
  s.state.handshakeOpen = true;
  s.state.commandEncryption = false;
  return kSecureOk;
}

uint16_t readSecureBuffer(Drive& d, uint8_t* out, size_t length) {
  if (hasFault(d, "c5")) return kSecureInternalError;
  std::lock_guard<std::mutex> lock(sessionsLock);
  Session& s = sessions()[keyOf(d)];
  // Reading changes no state, so the buffer can be fetched repeatedly until a reply closes the
  // handshake.
  if (!s.state.handshakeOpen) return kSecureSequenceError;
  if (!out || length < kN) return kSecureInvalidField;
  std::memcpy(out, s.buffer.data(), kN);
  return kSecureOk;
}

uint16_t takeSecureReply(Drive& d, const uint8_t* reply, size_t length) {
  if (hasFault(d, "c6")) return kSecureInternalError;
  const uint32_t level = jsonField<uint32_t>(secureSettings(d), "level", 3);
  std::lock_guard<std::mutex> lock(sessionsLock);
  Session& s = sessions()[keyOf(d)];
  if (!s.state.handshakeOpen) return kSecureSequenceError;
  // A short reply returns before the handshake is closed, so the host can still send a full one.
  if (!reply || length < kL) return kSecureInvalidField;
  bool good = true;
  if (level == 4) {
    // Level 4 uses no key: bytes 0 to 63 must equal their own index, 64 to 71 are ignored and the
    // rest must be zero.
    for (size_t i = 0; i < 64; ++i) good = good && reply[i] == i;
    for (size_t i = 72; i < kL; ++i) good = good && reply[i] == 0;
  } else {
    uint8_t key[32];
    // The key is the XOR of the first eight 32-byte pieces of the modulus with pieces of R's low
    // 256 bytes: eight from offset 0, or four from offset 128 when R is special.
    std::memcpy(key, s.modulus.data(), 32);
    for (size_t k = 1; k < 8; ++k)
      for (size_t i = 0; i < 32; ++i) key[i] ^= s.modulus[32 * k + i];
    for (size_t off = isSpecial(s.r) ? 128 : 0; off < 256; off += 32)
      for (size_t i = 0; i < 32; ++i) key[i] ^= s.r[off + i];
    std::vector<uint8_t> plain(kL, 0);
    // The reply holds R's first 256 bytes encrypted, the next 252 in clear and a checksum in the
    // last four.
    good = cbcDecrypt(key, reply, plain.data(), 256) && std::equal(plain.begin(), plain.begin() + 256, s.r.begin()) &&
           std::equal(reply + 256, reply + 508, s.r.begin() + 256);
    // The last four bytes of plain stay zero, because the checksum covers all 512 bytes with its
    // own place zeroed.
    std::memcpy(plain.data() + 256, reply + 256, 252);
    good = good && wordCrc(plain.data(), kL) == le32(reply + 508);
  }
  // Closed on success and failure alike, so another attempt needs a new handshake.
  s.state.handshakeOpen = false;
  s.state.commandEncryption = good;
  if (!good) {
    ++s.state.rejectedReplies;
    return kSecureAccessDenied;
  }
  return kSecureOk;
}

void fillSecuritySystemInfo(Drive& d, uint8_t* page, size_t length) {
  // The last byte written is 405, hence the minimum of 406. Bytes not set below keep the caller's
  // contents.
  if (!page || length < 406) return;
  const nlohmann::json settings = secureSettings(d);
  page[377] = jsonField<uint8_t>(settings, "level", 3);
  page[378] = jsonField<uint8_t>(settings, "protect", 1);
  const uint16_t word = jsonField<uint16_t>(settings, "word384", 0);
  page[384] = static_cast<uint8_t>(word);
  page[385] = static_cast<uint8_t>(word >> 8);
  const std::string name = jsonField(settings, "controllerName", "VL9452");
  // Longer names are cut to six characters and shorter ones padded with zeros.
  for (size_t i = 0; i < 6; ++i) page[400 + i] = i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
}

SecureState secureState(Drive& d) {
  std::lock_guard<std::mutex> lock(sessionsLock);
  // Uses find rather than the index operator, so a query does not create a session.
  const auto it = sessions().find(keyOf(d));
  return it == sessions().end() ? SecureState() : it->second.state;
}

void resetSecureState(Drive& d) {
  std::lock_guard<std::mutex> lock(sessionsLock);
  // Afterwards a handshake start answers with a sequence error until a new information block is
  // accepted.
  sessions().erase(keyOf(d));
}

}  // namespace sim::w62
