// The module-security handshake on simulated W62 drives, whose bridge answers the key command and
// the system page; the test plays the secure update's side: it opens the challenge with the fixed
// pair, writes the four parameter words and seals the answer under the session key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "SdkTestSupport.h"
#include "VucTestSupport.h"
#include "security/AesEngine.h"
#include "security/KeyMaterial.h"
#include "security/ModuleSecurity.h"
#include "transport/NvmeTunnel.h"

namespace {

using namespace vuctest;

// The number is the device number in the simulated path, and its last digit picks the drive's
// place in the key table: 12 gives slot 2.
struct Drive {
  uint32_t number;
  char letter;
};

// Every drive gets the same tunnelFail list, which names the tunnel commands its bridge is to
// fail; the empty default lets the whole handshake through.
testsupport::ScopedMachine handshakeMachine(const std::vector<Drive>& drives,
                                            const nlohmann::json& tunnelFail = nlohmann::json::array()) {
  std::vector<sdktest::Maker> makers;
  for (const Drive& d : drives)
    makers.push_back({d.number, d.letter, "", "", {{"family", "w62"}, {"tunnelFail", tunnelFail}}});
  return sdktest::makerMachine(makers);
}

// Removes the fixed-pair layer and leaves four parts: random bytes 0 to 255, the session key at
// 256 to 319, zeros at 320 to 505 and the signature word at 506 to 511.
Bytes open(const Bytes& challenge) {
  uint8_t pair[64];
  keymaterial::HandshakePair(pair);
  Bytes plain(512);
  CAesEngine().XtsSector(kAesDecrypt, 0, challenge.data(), plain.data(), pair, 1);
  return plain;
}

// Low byte first whatever the host's byte order, so 1315 = 0x0523 is stored as 23 05 00 00.
void putLe(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The session key and the signature word stay as the challenge brought them, since CheckResponse
// tests the word once the answer is decrypted. Only zeros at 320 to 335 are replaced.
Bytes answerFor(const Bytes& challenge, uint32_t controller = k9452, uint32_t index = 1315) {
  Bytes plain = open(challenge);
  putLe(&plain[320], controller);
  putLe(&plain[324], index);
  putLe(&plain[328], 512);
  putLe(&plain[332], 1024);
  Bytes sealed(512);
  // The key is read in place from the plain text. The words written above begin at 320, just past
  // its last byte 319, so they cannot alter it.
  CAesEngine().XtsSector(kAesEncrypt, 0, plain.data(), sealed.data(), &plain[256], 1);
  return sealed;
}

// The challenge comes back still sealed under the fixed pair, while the session key is left in the
// caller's table. That same table must go to CheckResponse, or the answer cannot be opened.
Bytes challengeOf(char letter, uint8_t* table, std::string* printed = nullptr) {
  CNvmeAdapter adapter;
  Bytes out(512, 0);
  const std::string text =
      capture([&] { EXPECT_EQ(ModuleSecurity::MakeChallenge(adapter, letter, out.data(), table), 0); });
  if (printed) *printed = text;
  return out;
}

// Counts the first phase of each tunnel command in the long and the short form, so 0 means that no
// command was started.
size_t tunnelBlocks(sim::Machine& m) {
  return sdktest::countPrefix(m, "06 FE C0") + sdktest::countPrefix(m, "B5 FE 00 C0");
}

}  // namespace

TEST(ModuleSecurity, SlotFromTheDeviceNumberHoldsTheSessionKey) {
  auto m = handshakeMachine({{0, 'F'}, {12, 'G'}});
  struct Case {
    char letter;
    uint32_t slot;
  } cases[] = {{'F', 0}, {'G', 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    // The slot is a byte offset, not an index of 64-byte cells, and the largest digit 9 ends at
    // byte 72, inside the 80. The 0xEE fill shows stray writes: for slot 2, bytes 0, 1 and 66 to
    // 79 must keep it.
    Bytes table(80, 0xEE);
    std::string printed;
    const Bytes challenge = challengeOf(c.letter, table.data(), &printed);
    EXPECT_EQ(printed, "Extracted last number: " + std::to_string(c.slot) + "\n");
    const Bytes plain = open(challenge);
    EXPECT_EQ(Bytes(table.begin() + c.slot, table.begin() + c.slot + 64),
              Bytes(plain.begin() + 256, plain.begin() + 320));
    EXPECT_EQ(Bytes(table.begin(), table.begin() + c.slot), Bytes(c.slot, 0xEE));
    EXPECT_EQ(Bytes(table.begin() + c.slot + 64, table.end()), Bytes(80 - 64 - c.slot, 0xEE));
    EXPECT_EQ(Bytes(plain.begin() + 320, plain.begin() + 506), Bytes(186, 0));
    uint8_t word[6];
    keymaterial::SignatureWord(word);
    EXPECT_EQ(Bytes(plain.begin() + 506, plain.end()), Bytes(word, word + 6));
    for (uint8_t w : word) EXPECT_TRUE(w >= 'A' && w <= 'Z');
  }
  EXPECT_EQ(tunnelBlocks(*m), 0u);
}

TEST(ModuleSecurity, TwoChallengesDifferOnlyInTheirRandomPart) {
  auto m = handshakeMachine({{3, 'F'}});
  Bytes table(80, 0);
  const Bytes a = open(challengeOf('F', table.data())), b = open(challengeOf('F', table.data()));
  EXPECT_NE(Bytes(a.begin(), a.begin() + 256), Bytes(b.begin(), b.begin() + 256));
  EXPECT_NE(Bytes(a.begin() + 256, a.begin() + 320), Bytes(b.begin() + 256, b.begin() + 320));
  EXPECT_EQ(Bytes(a.begin() + 320, a.end()), Bytes(b.begin() + 320, b.end()));
}

TEST(ModuleSecurity, CheckRunsTheKeyCommandTheSystemReadAndTheKeyStep) {
  for (uint8_t shortForm : {0, 1}) {
    SCOPED_TRACE(int(shortForm));
    auto m = handshakeMachine({{4, 'F'}});
    Bytes table(80, 0);
    const Bytes answer = answerFor(challengeOf('F', table.data()));
    const Bytes r = randomR(71, false);
    Bytes buffer = driveBuffer(k9452, 1315, r, 10);
    uint8_t key[32] = {};
    CNvmeAdapter adapter;
    std::string printed = capture([&] {
      EXPECT_EQ(
          ModuleSecurity::CheckResponse(adapter, 'F', buffer.data(), key, answer.data(), 3, table.data(), shortForm),
          0);
    });
    EXPECT_EQ(printed, "Extracted last number: 4\n");
    // Each key byte is a byte of the folded modulus XORed with eight bytes of r, one from each
    // 32-byte row: byte 0 takes r[0], r[32] and so on to r[224].
    Bytes want = fold(modulusOf(k9452, 1315));
    for (uint32_t off = 0; off < 256; off += 32)
      for (int i = 0; i < 32; ++i) want[i] ^= r[off + i];
    EXPECT_EQ(Bytes(key, key + 32), want);
    EXPECT_EQ(Bytes(buffer.begin() + 256, buffer.begin() + 508), Bytes(r.begin() + 256, r.begin() + 508));

    // The bridge's journal: the key command, then the 4096-byte system-information read.
    std::vector<Bytes> blocks;
    for (const auto& rec : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
      const std::string cdb = sdktest::hexOf(rec.command);
      if (cdb.rfind("06 FE C0", 0) == 0 || cdb.rfind("B5 FE 00 C0", 0) == 0) blocks.push_back(rec.dataOut);
    }
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0][0], 0xD0);
    EXPECT_EQ(blocks[1][0], 0xD2);
    EXPECT_EQ(blocks[1][48], 0x80);
  }
}

TEST(ModuleSecurity, ChangedSignatureSendsNothing) {
  auto m = handshakeMachine({{5, 'F'}});
  Bytes table(80, 0);
  const Bytes challenge = challengeOf('F', table.data());
  // One byte of the signature word changed before sealing.
  Bytes plain = open(challenge);
  // Byte 509 is the fourth of the six signature letters. The text is then sealed under the right
  // session key, so only the changed word can cause the refusal.
  plain[509] ^= 0x01;
  Bytes answer(512);
  CAesEngine().XtsSector(kAesEncrypt, 0, plain.data(), answer.data(), &plain[256], 1);
  Bytes buffer = cryptotest::randomBytes(1024, 1);
  const Bytes before = buffer;
  uint8_t key[32] = {};
  CNvmeAdapter adapter;
  const std::string printed = capture([&] {
    EXPECT_EQ(ModuleSecurity::CheckResponse(adapter, 'F', buffer.data(), key, answer.data(), 3, table.data(), 0), -1);
  });
  EXPECT_EQ(printed, "Extracted last number: 5\nModuleSecurity decrypt fail\n");
  EXPECT_EQ(tunnelBlocks(*m), 0u);
  EXPECT_EQ(buffer, before);
}

TEST(ModuleSecurity, FailedTunnelCommandsGiveTwentyOne) {
  // The key command, then the system read.
  for (unsigned failing : {0x00, 0x80}) {
    SCOPED_TRACE(failing);
    auto m = handshakeMachine({{6, 'F'}}, nlohmann::json::array({failing}));
    Bytes table(80, 0);
    const Bytes answer = answerFor(challengeOf('F', table.data()));
    Bytes buffer = driveBuffer(k9452, 1315, randomR(72, false), 11);
    const Bytes before = buffer;
    uint8_t key[32] = {};
    CNvmeAdapter adapter;
    capture([&] {
      EXPECT_EQ(ModuleSecurity::CheckResponse(adapter, 'F', buffer.data(), key, answer.data(), 3, table.data(), 0), 21);
    });
    // With 0x80 the key command has already gone through, yet the buffer is untouched: it is
    // rewritten only after both commands have succeeded.
    EXPECT_EQ(buffer, before);
  }
}

TEST(ModuleSecurity, NoDigitInThePathStopsBoth) {
  auto m = handshakeMachine({{7, 'F'}});
  Bytes table(80, 0xEE), out(512, 0x11);
  CNvmeAdapter adapter;
  std::string printed =
      capture([&] { EXPECT_EQ(ModuleSecurity::MakeChallenge(adapter, 'Q', out.data(), table.data()), 21); });
  EXPECT_EQ(printed, "No number found in the device name.\n");
  EXPECT_EQ(table, Bytes(80, 0xEE));
  EXPECT_EQ(out, Bytes(512, 0x11));
  Bytes buffer(1024, 0x22);
  uint8_t key[32] = {};
  capture([&] {
    // The 0x11 fill is no sealed answer, yet the result is 21 and not the -1 of a failed
    // decryption, because the slot is looked up first.
    EXPECT_EQ(ModuleSecurity::CheckResponse(adapter, 'Q', buffer.data(), key, out.data(), 3, table.data(), 0), 21);
  });
  EXPECT_EQ(tunnelBlocks(*m), 0u);
  EXPECT_EQ(buffer, Bytes(1024, 0x22));
}

TEST(ModuleSecurity, OverlappingSlotsSpoilTheFirstDrivesKey) {
  auto m = handshakeMachine({{1, 'F'}, {2, 'G'}});
  Bytes table(80, 0);
  const Bytes first = challengeOf('F', table.data());
  // F's key lies at table bytes 1 to 64 and G's at 2 to 65, so this call leaves only byte 1 of F's
  // key in place. Two different digits are less than 64 apart, so one table serves one open
  // challenge at a time.
  challengeOf('G', table.data());
  const Bytes answer = answerFor(first);
  Bytes buffer = driveBuffer(k9452, 1315, randomR(73, false), 12);
  uint8_t key[32] = {};
  CNvmeAdapter adapter;
  capture([&] {
    EXPECT_EQ(ModuleSecurity::CheckResponse(adapter, 'F', buffer.data(), key, answer.data(), 3, table.data(), 0), -1);
  });
  EXPECT_EQ(tunnelBlocks(*m), 0u);
}
