// The simulated W62 drive's side of the secure update, by hand-built requests and through a whole
// exchange with the library's information block, handshake and key step. The tunnel commands
// of the handshake check are scripted answers; the system page they return is the drive's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "SdkTestSupport.h"
#include "VucTestSupport.h"
#include "security/AesEngine.h"
#include "security/KeyMaterial.h"
#include "security/ModuleSecurity.h"
#include "security/SecureKeyInfo.h"
#include "sim/W62Security.h"
#include "transport/NvmeTunnel.h"

namespace {

using namespace vuctest;

constexpr uint32_t kDrive = 4;

// A W62 drive at F: whose tunnel answers its system page to the 4096-byte read.
struct SecureMachine {
  explicit SecureMachine(const nlohmann::json& secure)
      : machine(sdktest::makerMachine({{kDrive, 'F', "", "", {{"family", "w62"}, {"secure", secure}}}})) {
    sim::Drive& d = *machine->drive(kDrive);
    std::vector<uint8_t> page(4096, 0);
    sim::w62::fillSecuritySystemInfo(d, page.data(), page.size());
    std::string hex = sdktest::hexOf(page);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    d.spec().sections["sdk"]["answers"] =
        sdktest::bridgeAnswers(nlohmann::json::array({{{"cdb", "06 FE C2"}, {"data", hex}}}));
    machine->save(d);
  }
  sim::Machine* operator->() { return machine.operator->(); }
  testsupport::ScopedMachine machine;
};

Bytes infoBlock(uint32_t keyIndex) {
  Bytes block(2560, 0);
  capture([&] { BuildSecureKeyInfo(block.data(), keyIndex, 512, 2560, 0, k9452); });
  return block;
}

// The update's steps up to the drive's buffer: the block for the key index taken, 0xC4, 0xC5.
Bytes startedBuffer(sim::Drive& d, uint32_t keyIndex) {
  const Bytes block = infoBlock(keyIndex);
  Bytes buffer(1024);
  EXPECT_EQ(sim::w62::takeSecureInfoBlock(d, block.data(), block.size()), sim::w62::kSecureOk);
  EXPECT_EQ(sim::w62::startSecureHandshake(d), sim::w62::kSecureOk);
  EXPECT_EQ(sim::w62::readSecureBuffer(d, buffer.data(), buffer.size()), sim::w62::kSecureOk);
  return buffer;
}

void putLe(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The host's part of the update from the handshake on: challenge, answer, check.
int32_t hostHandshake(Bytes& buffer, uint32_t keyIndex, uint32_t level, uint8_t key[32]) {
  CNvmeAdapter adapter;
  Bytes table(80, 0), challenge(512);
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
    result = ModuleSecurity::CheckResponse(adapter, 'F', buffer.data(), key, answer.data(), level, table.data(), 0);
  });
  return result;
}

}  // namespace

TEST(W62SecureSide, InformationBlockChecks) {
  SecureMachine m(nlohmann::json::object());
  sim::Drive& d = *m->drive(kDrive);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    uint16_t status;
  } cases[] = {
      {"as built", [](Bytes&) {}, sim::w62::kSecureOk},
      {"digest", [](Bytes& b) { b[256] ^= 1; }, sim::w62::kSecureInvalidField},
      {"signed byte", [](Bytes& b) { b[1000] ^= 1; }, sim::w62::kSecureInvalidField},
      {"tag", [](Bytes& b) { b[9] = '2'; }, sim::w62::kSecureInvalidField},
      {"version", [](Bytes& b) { b[11] = 4; }, sim::w62::kSecureInvalidField},
      {"section length", [](Bytes& b) { b[99] = 0x11; }, sim::w62::kSecureInvalidField},
      {"key index in the header", [](Bytes& b) { b[12] = 0x00; }, sim::w62::kSecureInvalidField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::w62::resetSecureState(d);
    Bytes block = infoBlock(1315);
    c.spoil(block);
    EXPECT_EQ(sim::w62::takeSecureInfoBlock(d, block.data(), block.size()), c.status);
    EXPECT_EQ(sim::w62::secureState(d).infoAccepted, c.status == sim::w62::kSecureOk);
  }
  // A block that is whole but names a key the drive does not hold, or built from zeros.
  for (uint32_t index : {36u, 1u}) {
    sim::w62::resetSecureState(d);
    const Bytes block = infoBlock(index);
    EXPECT_EQ(sim::w62::takeSecureInfoBlock(d, block.data(), block.size()), sim::w62::kSecureAccessDenied) << index;
    EXPECT_FALSE(sim::w62::secureState(d).infoAccepted);
  }
  const Bytes shortBlock = infoBlock(35);
  EXPECT_EQ(sim::w62::takeSecureInfoBlock(d, shortBlock.data(), 2000), sim::w62::kSecureInvalidField);
}

TEST(W62SecureSide, SubCommandsInOrderOnly) {
  SecureMachine m(nlohmann::json::object());
  sim::Drive& d = *m->drive(kDrive);
  Bytes buffer(1024), reply(512, 0);
  EXPECT_EQ(sim::w62::startSecureHandshake(d), sim::w62::kSecureSequenceError);  // no information block yet
  EXPECT_EQ(sim::w62::readSecureBuffer(d, buffer.data(), buffer.size()), sim::w62::kSecureSequenceError);
  EXPECT_EQ(sim::w62::takeSecureReply(d, reply.data(), reply.size()), sim::w62::kSecureSequenceError);
  const Bytes block = infoBlock(35);
  ASSERT_EQ(sim::w62::takeSecureInfoBlock(d, block.data(), block.size()), sim::w62::kSecureOk);
  EXPECT_EQ(sim::w62::readSecureBuffer(d, buffer.data(), buffer.size()), sim::w62::kSecureSequenceError);
  ASSERT_EQ(sim::w62::startSecureHandshake(d), sim::w62::kSecureOk);
  EXPECT_EQ(sim::w62::readSecureBuffer(d, buffer.data(), 512), sim::w62::kSecureInvalidField);
  // A wrong reply is refused and closes the handshake.
  EXPECT_EQ(sim::w62::takeSecureReply(d, reply.data(), reply.size()), sim::w62::kSecureAccessDenied);
  EXPECT_FALSE(sim::w62::secureState(d).commandEncryption);
  EXPECT_EQ(sim::w62::takeSecureReply(d, reply.data(), reply.size()), sim::w62::kSecureSequenceError);
}

TEST(W62SecureSide, FailingSubCommands) {
  for (const char* fault : {"c4", "c5", "c6"}) {
    SCOPED_TRACE(fault);
    SecureMachine m(nlohmann::json{{"faults", {fault}}});
    sim::Drive& d = *m->drive(kDrive);
    const Bytes block = infoBlock(35);
    ASSERT_EQ(sim::w62::takeSecureInfoBlock(d, block.data(), block.size()), sim::w62::kSecureOk);
    Bytes buffer(1024), reply(512, 0);
    const uint16_t c4 = sim::w62::startSecureHandshake(d);
    const uint16_t c5 = sim::w62::readSecureBuffer(d, buffer.data(), buffer.size());
    const uint16_t c6 = sim::w62::takeSecureReply(d, reply.data(), reply.size());
    EXPECT_EQ(c4 == sim::w62::kSecureInternalError, std::string(fault) == "c4");
    EXPECT_EQ(c5 == sim::w62::kSecureInternalError, std::string(fault) == "c5");
    EXPECT_EQ(c6 == sim::w62::kSecureInternalError, std::string(fault) == "c6");
  }
}

TEST(W62SecureSide, SystemPageFields) {
  SecureMachine m(nlohmann::json{{"level", 4}, {"protect", 2}, {"word384", 0x1234}, {"controllerName", "AB12"}});
  Bytes page(4096, 0xEE);
  sim::w62::fillSecuritySystemInfo(*m->drive(kDrive), page.data(), page.size());
  EXPECT_EQ(page[377], 4);
  EXPECT_EQ(page[378], 2);
  EXPECT_EQ(page[384], 0x34);
  EXPECT_EQ(page[385], 0x12);
  EXPECT_EQ(std::string(page.begin() + 400, page.begin() + 406), std::string("AB12\0\0", 6));
  EXPECT_EQ(page[376], 0xEE);
  EXPECT_EQ(page[406], 0xEE);
}

TEST(W62SecureSide, WholeExchange) {
  struct Case {
    uint32_t level;
    bool special;
  } cases[] = {{3, false}, {3, true}, {2, false}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + (c.special ? " special" : ""));
    SecureMachine m(nlohmann::json{{"level", c.level}, {"specialR", c.special}});
    sim::Drive& d = *m->drive(kDrive);
    Bytes buffer = startedBuffer(d, 1315);
    uint8_t key[32] = {};
    ASSERT_EQ(hostHandshake(buffer, 1315, c.level, key), 0);
    EXPECT_EQ(sim::w62::takeSecureReply(d, buffer.data(), 512), sim::w62::kSecureOk);
    EXPECT_TRUE(sim::w62::secureState(d).commandEncryption);
    EXPECT_EQ(sim::w62::secureState(d).keyIndex, 1315u);
  }
}

TEST(W62SecureSide, ExchangeWithTheWrongKeyIndexIsRefused) {
  SecureMachine m(nlohmann::json::object());
  sim::Drive& d = *m->drive(kDrive);
  Bytes buffer = startedBuffer(d, 35);
  uint8_t key[32] = {};
  // The host opens the drive's buffer with the other key: the checksum cannot match.
  EXPECT_EQ(hostHandshake(buffer, 1315, 3, key), -13);
  EXPECT_EQ(sim::w62::takeSecureReply(d, buffer.data(), 512), sim::w62::kSecureAccessDenied);
  EXPECT_FALSE(sim::w62::secureState(d).commandEncryption);
}

TEST(W62SecureSide, WrongChecksumGivesTheKeyStepsMismatch) {
  SecureMachine m(nlohmann::json{{"faults", {"checksum"}}});
  sim::Drive& d = *m->drive(kDrive);
  Bytes buffer = startedBuffer(d, 1315);
  uint8_t key[32] = {};
  EXPECT_EQ(hostHandshake(buffer, 1315, 3, key), -13);
}

TEST(W62SecureSide, LevelFourReplyMustCarryTheNonceAndZeros) {
  struct Case {
    size_t offset;
    uint8_t value;
    uint16_t status;
  } cases[] = {{0, 0, sim::w62::kSecureOk},
               {5, 6, sim::w62::kSecureAccessDenied},
               {64, 0xAA, sim::w62::kSecureOk},
               {72, 1, sim::w62::kSecureAccessDenied},
               {511, 1, sim::w62::kSecureAccessDenied}};
  SecureMachine m(nlohmann::json{{"level", 4}});
  sim::Drive& d = *m->drive(kDrive);
  const Bytes block = infoBlock(35);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(sim::w62::takeSecureInfoBlock(d, block.data(), block.size()), sim::w62::kSecureOk);
    ASSERT_EQ(sim::w62::startSecureHandshake(d), sim::w62::kSecureOk);
    Bytes reply(512, 0);
    for (int i = 0; i < 64; ++i) reply[i] = uint8_t(i);
    if (c.offset) reply[c.offset] = c.value;
    EXPECT_EQ(sim::w62::takeSecureReply(d, reply.data(), reply.size()), c.status);
    EXPECT_EQ(sim::w62::secureState(d).commandEncryption, c.status == sim::w62::kSecureOk);
  }
}
