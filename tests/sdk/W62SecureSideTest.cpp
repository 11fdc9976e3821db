// The simulated W62 drive's side of the secure update as the host reaches it: through the bridge's
// tunnel in both forms (the short form's firmware download and commit, the long form's raw 0x99
// command, 0xC4, 0xC5, 0xC6 and the system page), with the library's information block,
// handshake and key step on the host's side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "SdkTestSupport.h"
#include "VucTestSupport.h"
#include "features/ScsiFunction.h"
#include "security/AesEngine.h"
#include "security/KeyMaterial.h"
#include "security/ModuleSecurity.h"
#include "security/SecureKeyInfo.h"
#include "sim/W62Security.h"
#include "transport/NvmeTunnel.h"

namespace {

using namespace vuctest;

constexpr uint32_t kDrive = 4;

testsupport::ScopedMachine secureMachine(const nlohmann::json& secure, const nlohmann::json& extra = {}) {
  nlohmann::json sdk = {{"family", "w62"}, {"secure", secure}};
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) sdk[k] = v;
  return sdktest::makerMachine({{kDrive, 'F', "", "", sdk}});
}

sim::w62::SecureState stateOf(testsupport::ScopedMachine& m) {
  return sim::w62::secureState(*m->drive(kDrive));
}

Bytes infoBlock(uint32_t keyIndex, uint32_t controller = k9452) {
  Bytes block(2560, 0);
  capture([&] { BuildSecureKeyInfo(block.data(), keyIndex, 512, 2560, 0, controller); });
  return block;
}

// The block as the secure update sends it: short form, a 4096-byte image through the firmware
// download and commit; long form, the raw 0x99 command. 0 when the drive took it.
int sendBlock(const Bytes& block, uint8_t shortForm) {
  Bytes image(4096, 0);
  std::copy(block.begin(), block.end(), image.begin());
  if (!shortForm) {
    CSCSIFunction f('F', nullptr, 0);
    return f.SendRawCommand(0, 4096, 0x99, image.data());
  }
  CNvmeAdapter a;
  EXPECT_EQ(a.SendKey('F', 1), 0);
  EXPECT_EQ(a.DownloadFirmwareShort('F', image.data(), 4096, 65536), 0);
  return a.CommitFirmwareShort('F', 0, 0);
}

// The update's steps up to the drive's buffer: the block for the key index taken, 0xC4, 0xC5.
Bytes startedBuffer(uint32_t keyIndex, uint8_t shortForm) {
  EXPECT_EQ(sendBlock(infoBlock(keyIndex), shortForm), 0);
  CNvmeAdapter a;
  Bytes buffer(1024);
  EXPECT_EQ(a.SendKey('F', shortForm), 0);
  EXPECT_EQ(a.SendC4('F', shortForm), 0);
  EXPECT_EQ(a.ReadC5('F', buffer.data(), 1024, shortForm), 0);
  return buffer;
}

void putLe(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The host's part of the update from the handshake on: challenge, answer, check (which sends the
// key command and reads the system page through the bridge).
int32_t hostHandshake(Bytes& buffer, uint32_t keyIndex, uint32_t level, uint8_t shortForm) {
  CNvmeAdapter adapter;
  Bytes table(80, 0), challenge(512);
  uint8_t key[32] = {};
  int32_t result = 0;
  capture([&] {
    EXPECT_EQ(ModuleSecurity::MakeChallenge(adapter, 'F', challenge.data(), table.data()), 0);
    uint8_t pair[64];
    keymaterial::HandshakePair(pair);
    Bytes plain(512), answer(512);
    CAesEngine().XtsSector(kAesDecrypt, 0, challenge.data(), plain.data(), pair, 1);
    putLe(&plain[320], k9452);
    putLe(&plain[324], keyIndex);
    putLe(&plain[328], 512);
    putLe(&plain[332], 1024);
    CAesEngine().XtsSector(kAesEncrypt, 0, plain.data(), answer.data(), &plain[256], 1);
    result =
        ModuleSecurity::CheckResponse(adapter, 'F', buffer.data(), key, answer.data(), level, table.data(), shortForm);
  });
  return result;
}

int sendReply(const Bytes& buffer, uint8_t shortForm) {
  Bytes reply(buffer.begin(), buffer.begin() + 512);
  CNvmeAdapter a;
  return a.WriteC6('F', reply.data(), 512, shortForm);
}

}  // namespace

TEST(W62SecureSide, InformationBlockChecks) {
  auto m = secureMachine(nlohmann::json::object());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    bool taken;
  } cases[] = {
      {"as built", [](Bytes&) {}, true},
      {"digest", [](Bytes& b) { b[256] ^= 1; }, false},
      {"signed byte", [](Bytes& b) { b[1000] ^= 1; }, false},
      {"tag", [](Bytes& b) { b[9] = '2'; }, false},
      {"version", [](Bytes& b) { b[11] = 4; }, false},
      {"section length", [](Bytes& b) { b[99] = 0x11; }, false},
      {"key index in the header", [](Bytes& b) { b[12] = 0x00; }, false},
  };
  for (uint8_t shortForm : {1, 0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shortForm ? " short" : " long"));
      sim::w62::resetSecureState(*m->drive(kDrive));
      Bytes block = infoBlock(1315);
      c.spoil(block);
      EXPECT_EQ(sendBlock(block, shortForm) == 0, c.taken);
      EXPECT_EQ(stateOf(m).infoAccepted, c.taken);
    }
  }
  // A block that is whole but names a key the drive does not hold, or built from zeros for a
  // controller code without material.
  struct Foreign {
    uint32_t index;
    uint32_t controller;
  } foreign[] = {{36, k9452}, {1, k9452}, {35, 4}};
  for (const Foreign& f : foreign) {
    SCOPED_TRACE(f.index);
    sim::w62::resetSecureState(*m->drive(kDrive));
    EXPECT_NE(sendBlock(infoBlock(f.index, f.controller), 1), 0);
    EXPECT_FALSE(stateOf(m).infoAccepted);
  }
  // A firmware image that is not an information block is no secure update either.
  CNvmeAdapter a;
  Bytes image(4096, 0x5A);
  ASSERT_EQ(a.DownloadFirmwareShort('F', image.data(), 4096, 4096), 0);
  EXPECT_EQ(a.CommitFirmwareShort('F', 0, 0), 21);
}

TEST(W62SecureSide, SubCommandsInOrderOnly) {
  for (uint8_t shortForm : {1, 0}) {
    SCOPED_TRACE(shortForm ? "short" : "long");
    auto m = secureMachine(nlohmann::json::object());
    CNvmeAdapter a;
    Bytes buffer(1024), reply(512, 0);
    // Before the key command every one is refused.
    EXPECT_EQ(a.SendC4('F', shortForm), 21);
    ASSERT_EQ(a.SendKey('F', shortForm), 0);
    EXPECT_EQ(a.SendC4('F', shortForm), 21);  // no information block yet
    EXPECT_EQ(a.ReadC5('F', buffer.data(), 1024, shortForm), 21);
    EXPECT_EQ(a.WriteC6('F', reply.data(), 512, shortForm), 21);
    ASSERT_EQ(sendBlock(infoBlock(35), shortForm), 0);
    ASSERT_EQ(a.SendKey('F', shortForm), 0);
    EXPECT_EQ(a.ReadC5('F', buffer.data(), 1024, shortForm), 21);
    ASSERT_EQ(a.SendC4('F', shortForm), 0);
    EXPECT_TRUE(stateOf(m).handshakeOpen);
    EXPECT_EQ(a.ReadC5('F', buffer.data(), 512, shortForm), 21);  // the buffer is 1024 bytes
    // A wrong reply is refused and closes the handshake.
    EXPECT_EQ(a.WriteC6('F', reply.data(), 512, shortForm), 21);
    EXPECT_FALSE(stateOf(m).commandEncryption);
    EXPECT_EQ(stateOf(m).rejectedReplies, 1u);
    EXPECT_EQ(a.WriteC6('F', reply.data(), 512, shortForm), 21);
    EXPECT_EQ(stateOf(m).rejectedReplies, 1u);  // no handshake open: not even looked at
  }
}

TEST(W62SecureSide, CompletionCarriesTheDrivesStatus) {
  auto m = secureMachine(nlohmann::json::object());
  CNvmepassCommand t;
  ASSERT_EQ(t.SendKey('F'), 0);
  // 0xC4 without an information block: the no-data phase ends in CHECK CONDITION; the completion
  // still tells why (command sequence error, 0Ch).
  uint8_t block[512] = {0xD0};
  block[48] = 0xC4;
  EXPECT_NE(t.SendCommandBlock('F', block, 20, INVALID_HANDLE_VALUE), 1);
  EXPECT_NE(t.TransferData('F', 2, nullptr, 0, 20, INVALID_HANDLE_VALUE), 0);
  uint8_t completion[512] = {};
  ASSERT_EQ(t.ReadCompletion('F', completion, 20, INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(completion[4], 0x0C);
  // The short form: the data phase refuses; the status phase still answers, with the same
  // status, which fails it too.
  uint8_t shortBlock[64] = {0xD0};
  shortBlock[48] = 0xC4;
  ASSERT_EQ(t.SendShortBlock('F', shortBlock, 20), 0);
  EXPECT_NE(t.SendShortNoData('F', 20), 0);
  EXPECT_EQ(t.ReadShortStatus('F', 20), 0x0C);
}

TEST(W62SecureSide, FailingSubCommands) {
  for (const char* fault : {"c4", "c5", "c6"}) {
    SCOPED_TRACE(fault);
    auto m = secureMachine(nlohmann::json{{"faults", {fault}}});
    ASSERT_EQ(sendBlock(infoBlock(35), 1), 0);
    CNvmeAdapter a;
    Bytes buffer(1024), reply(512, 0);
    ASSERT_EQ(a.SendKey('F', 1), 0);
    const int c4 = a.SendC4('F', 1);
    const int c5 = a.ReadC5('F', buffer.data(), 1024, 1);
    const int c6 = a.WriteC6('F', reply.data(), 512, 1);
    EXPECT_EQ(c4 != 0, std::string(fault) == "c4");
    EXPECT_EQ(c5 != 0, std::string(fault) != "c6");  // no buffer without 0xC4
    EXPECT_NE(c6, 0);
  }
}

TEST(W62SecureSide, SystemPageFields) {
  auto m = secureMachine(nlohmann::json{{"level", 4}, {"protect", 2}, {"word384", 0x1234}, {"controllerName", "AB12"}});
  Bytes page(4096, 0xEE);
  CNvmeAdapter a;
  ASSERT_EQ(a.SendKey('F', 1), 0);
  ASSERT_EQ(a.Read80('F', page.data(), 4096, 1), 0);
  EXPECT_EQ(page[377], 4);
  EXPECT_EQ(page[378], 2);
  EXPECT_EQ(page[384], 0x34);
  EXPECT_EQ(page[385], 0x12);
  EXPECT_EQ(std::string(page.begin() + 400, page.begin() + 406), std::string("AB12\0\0", 6));
  // Without settings: level 3, protect state 1 and the controller name "9452" at 402-405.
  auto plain = secureMachine(nlohmann::json::object());
  ASSERT_EQ(a.SendKey('F', 0), 0);
  ASSERT_EQ(a.Read80('F', page.data(), 4096, 0), 0);
  EXPECT_EQ(page[377], 3);
  EXPECT_EQ(page[378], 1);
  EXPECT_EQ(std::string(page.begin() + 402, page.begin() + 406), "9452");
}

TEST(W62SecureSide, WholeExchange) {
  struct Case {
    uint32_t level;
    bool special;
    uint8_t shortForm;
  } cases[] = {{3, false, 1}, {3, true, 1}, {2, false, 0}, {4, false, 1}, {4, false, 0}, {3, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + (c.special ? " special" : "") + (c.shortForm ? " short" : " long"));
    auto m = secureMachine(nlohmann::json{{"level", c.level}, {"specialR", c.special}});
    Bytes buffer = startedBuffer(1315, c.shortForm);
    ASSERT_EQ(hostHandshake(buffer, 1315, c.level, c.shortForm), 0);
    EXPECT_EQ(sendReply(buffer, c.shortForm), 0);
    EXPECT_TRUE(stateOf(m).commandEncryption);
    EXPECT_EQ(stateOf(m).keyIndex, 1315u);
  }
}

TEST(W62SecureSide, ExchangeWithTheWrongKeyIndexIsRefused) {
  auto m = secureMachine(nlohmann::json::object());
  Bytes buffer = startedBuffer(35, 1);
  // The host opens the drive's buffer with the other key: the checksum cannot match.
  EXPECT_EQ(hostHandshake(buffer, 1315, 3, 1), -13);
  EXPECT_EQ(sendReply(buffer, 1), 21);
  EXPECT_FALSE(stateOf(m).commandEncryption);
}

TEST(W62SecureSide, WrongChecksumGivesTheKeyStepsMismatch) {
  auto m = secureMachine(nlohmann::json{{"faults", {"checksum"}}});
  Bytes buffer = startedBuffer(1315, 1);
  EXPECT_EQ(hostHandshake(buffer, 1315, 3, 1), -13);
}

TEST(W62SecureSide, LevelFourReplyMustCarryTheNonceAndZeros) {
  struct Case {
    size_t offset;
    uint8_t value;
    bool taken;
  } cases[] = {{0, 0, true}, {5, 6, false}, {64, 0xAA, true}, {72, 1, false}, {511, 1, false}};
  auto m = secureMachine(nlohmann::json{{"level", 4}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    startedBuffer(35, 1);
    Bytes reply(1024, 0);
    for (int i = 0; i < 64; ++i) reply[i] = uint8_t(i);
    if (c.offset) reply[c.offset] = c.value;
    EXPECT_EQ(sendReply(reply, 1) == 0, c.taken);
    EXPECT_EQ(stateOf(m).commandEncryption, c.taken);
  }
}

TEST(W62SecureSide, PowerCycleForgetsTheUpdate) {
  auto m = secureMachine(nlohmann::json::object());
  Bytes buffer = startedBuffer(1315, 1);
  ASSERT_EQ(hostHandshake(buffer, 1315, 3, 1), 0);
  ASSERT_EQ(sendReply(buffer, 1), 0);
  ASSERT_TRUE(stateOf(m).commandEncryption);
  m->drive(kDrive)->setPresent(false);
  m->drive(kDrive)->setPresent(true);
  CNvmeAdapter a;
  ASSERT_EQ(a.SendKey('F', 1), 0);
  EXPECT_EQ(a.SendC4('F', 1), 21);  // the block must come again
  EXPECT_FALSE(stateOf(m).commandEncryption);
  EXPECT_FALSE(stateOf(m).infoAccepted);
}
