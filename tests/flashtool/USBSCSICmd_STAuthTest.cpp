// The firmware authentication and the pre-write handshake against the simulated drive configured
// with the same guard values, the status and control exchanges, and the info block writes (the
// live 6144-byte write as a handle sender sees it and as the drive stores it, the guarded forms).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "UFW_ST/VendorGuardValues.h"
#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

class AuthCommands : public VendorSenderFixture {
 protected:
  nlohmann::json& vendor() { return drive().spec().sections["vendor"]; }
  void guardVariant(const vendorguard::AuthVariant& v) {
    vendor()["authGuard"] = {{"start", {v.start[0], v.start[1]}},
                             {"mask", {v.mask[0], v.mask[1]}},
                             {"position", {v.position[0], v.position[1], v.position[2], v.position[3]}}};
  }
  void guardPreWrite() {
    const auto& m = vendorguard::kPreWriteMask;
    const auto& p = vendorguard::kPreWritePosition;
    vendor()["preWriteGuard"] = {{"mask", {m[0], m[1]}}, {"position", {p[0], p[1], p[2], p[3]}}};
    vendor()["guardInfoBlock"] = true;
  }
  size_t count(std::initializer_list<uint8_t> head) {
    size_t n = 0;
    for (const auto& e : journal())
      if (std::equal(head.begin(), head.end(), e.cdb.begin())) ++n;
    return n;
  }
  uint8_t buf[8192] = {};
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace

TEST_F(AuthCommands, InfoBlockWriteAsTheHandleSenderSeesIt) {
  CaptureCmd c(&desc, "logs");
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4321));
  Bytes image = pattern(6144, 3);
  EXPECT_EQ(c.NT_WriteInfoBlock(1, handle, 0, image.data()), 0);
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].block, cdbOf(12, {0x06, 0x06, 0x01}));
  EXPECT_EQ(c.calls[0].cdbLength, 12);
  EXPECT_EQ(c.calls[0].direction, 0u);
  EXPECT_EQ(c.calls[0].length, 6144u);
  EXPECT_EQ(c.calls[0].buffer, image.data());
  EXPECT_EQ(c.calls[0].timeout, 30u);
  // A Win32 failure comes back unchanged, without a try of its own.
  c.calls.clear();
  c.answers = {static_cast<int>(ERROR_IO_DEVICE)};
  EXPECT_EQ(c.NT_WriteInfoBlock(1, handle, 0, image.data()), static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(c.calls.size(), 1u);
  c.calls.clear();
  EXPECT_EQ(c.NT_WriteInfoBlock(2, handle, 0, image.data()), 255);
  EXPECT_EQ(c.NT_WriteInfoBlock(1, handle, 0, nullptr), 1);
  EXPECT_TRUE(c.calls.empty());
}

TEST_F(AuthCommands, InfoBlockWriteOnTheDrive) {
  Bytes image = pattern(6144, 9);
  EXPECT_EQ(cmd->NT_WriteInfoBlock(1, h(), 0, image.data()), 0);
  EXPECT_EQ(sim::maker::infoBlock(drive(), 1), image);
  Bytes other = pattern(6144, 77);
  EXPECT_EQ(cmd->NT_WriteInfoBlock(0, INVALID_HANDLE_VALUE, 'E', other.data()), 0);
  EXPECT_EQ(sim::maker::infoBlock(drive(), 1), other);
  EXPECT_EQ(journal().back().via, "E:");
  // The other layouts apart from it.
  Bytes temp = pattern(512, 1), u3 = pattern(1024, 2);
  EXPECT_EQ(cmd->NT_WriteTempInfoBlock(1, h(), 0, temp.data()), 0);
  EXPECT_EQ(cmd->NT_U3_WriteInfoBlock(true, h(), 0, u3.data()), 0);
  EXPECT_EQ(sim::maker::infoBlock(drive(), 3), temp);
  EXPECT_EQ(sim::maker::infoBlock(drive(), 2), u3);
  EXPECT_EQ(sim::maker::infoBlock(drive(), 1), other);
}

TEST_F(AuthCommands, GuardedInfoBlockWrites) {
  guardPreWrite();
  Bytes image = pattern(1024, 5);
  struct Row {
    const char* name;
    std::function<int()> run;
    bool handshake;
    int result;
  };
  const Row rows[] = {
      {"layout 23 marked 51 08",
       [&] {
         image[8] = 0x51, image[9] = 0x08;
         return cmd->NT_WriteInfoBlock_23(1, h(), 0, image.data());
       },
       false, -2},
      {"layout 23 marked 51 09",
       [&] {
         image[8] = 0x51, image[9] = 0x09;
         return cmd->NT_WriteInfoBlock_23(1, h(), 0, image.data());
       },
       true, 0},
      {"layout 23 kind 8022h", [&] { return cmd->NT_WriteInfoBlock_23_K(1, h(), 0, image.data(), 0x8022); }, false, -2},
      {"layout 23 another kind", [&] { return cmd->NT_WriteInfoBlock_23_K(1, h(), 0, image.data(), 0x8021); }, true, 0},
      {"first 512 bytes", [&] { return cmd->NT_WriteInfoBlock_K(1, h(), 0, image.data()); }, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from a refused handshake, so only its own can let the write through.
    Bytes wrong(512, 0);
    cmd->NT_GetWriteInfoBlockRand(1, h(), 0, buf);
    cmd->NT_SetWriteInfoBlockRand(1, h(), 0, wrong.data());
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(r.run(), r.result);
    EXPECT_EQ(count({0x06, 0x64, 0x00}), r.handshake ? 1u : 0u);
    EXPECT_EQ(count({0x06, 0x65, 0x00}), r.handshake ? 1u : 0u);
    const auto j = journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.back().cdb[0], 0x06);
    EXPECT_EQ(j.back().cdb[1], 0x06);
  }
  EXPECT_EQ(sim::maker::infoBlock(drive(), 4), image);
  const Bytes first = sim::maker::infoBlock(drive(), 1);
  ASSERT_EQ(first.size(), 6144u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 512), Bytes(image.begin(), image.begin() + 512));
  const auto j = journal();
  EXPECT_EQ(j.back().cdb, cdbOf(12, {0x06, 0x06, 0x01}));
  EXPECT_EQ(j.back().transferLength, 512u);
  EXPECT_EQ(j.back().timeout, 30u);

  // A failed challenge read: 1 and no write.
  sim::vendor::addAnswer(drive(), {0x06, 0x64, 0x00}, Answer::checkCondition(5, 0x24, 0));
  sim::vendor::clearJournal(drive());
  image[8] = 0x51, image[9] = 0x09;
  EXPECT_EQ(cmd->NT_WriteInfoBlock_23(1, h(), 0, image.data()), 1);
  EXPECT_EQ(count({0x06, 0x06}), 0u);
  EXPECT_EQ(count({0x06, 0x65}), 0u);
  EXPECT_EQ(cmd->NT_WriteInfoBlock_23(2, h(), 0, image.data()), 255);
  EXPECT_EQ(cmd->NT_WriteInfoBlock_K(1, h(), 0, nullptr), 1);
}

TEST_F(AuthCommands, PreWriteAnswerCarriesTheMaskedSums) {
  Bytes challenge = pattern(512, 0x31);
  sim::vendor::addAnswer(drive(), {0x06, 0x64, 0x00}, Answer::withData(challenge));
  Answer once = Answer::good();
  once.count = 1;
  sim::vendor::addAnswer(drive(), {0x06, 0x65, 0x00}, once);
  EXPECT_EQ(cmd->PreWriteInfoBlock(1, h(), 0), 0);
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1].cdb, cdbOf(12, {0x06, 0x65, 0x00}));
  const Bytes& a = j[1].dataOut;
  ASSERT_EQ(a.size(), 512u);
  uint16_t even = 0, odd = 0;
  for (int i = 0; i < 512; i += 2) even += challenge[i], odd += challenge[i + 1];
  even ^= vendorguard::kPreWriteMask[0];
  odd ^= vendorguard::kPreWriteMask[1];
  const auto& p = vendorguard::kPreWritePosition;
  EXPECT_EQ(a[p[0]] | (a[p[1]] << 8), even);
  EXPECT_EQ(a[p[2]] | (a[p[3]] << 8), odd);
  // A refused answer: 1.
  sim::vendor::addAnswer(drive(), {0x06, 0x65, 0x00}, Answer::checkCondition(5, 0x26, 0));
  EXPECT_EQ(cmd->PreWriteInfoBlock(1, h(), 0), 1);
}

TEST_F(AuthCommands, FirmwareAuthenticationAgainstTheDrive) {
  struct Row {
    int32_t code;
    const vendorguard::AuthVariant* variant;
  };
  const Row rows[] = {{98, &vendorguard::kAuthVariantA},
                      {103, &vendorguard::kAuthVariantB},
                      {105, &vendorguard::kAuthVariantB},
                      {107, &vendorguard::kAuthVariantB},
                      {104, &vendorguard::kAuthVariantC}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    guardVariant(*r.variant);
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(cmd->NT_FWAuthentication(1, h(), 0, r.code), 0);
    EXPECT_EQ(count({0x06, 0x64, 0x01}), 1u);
    EXPECT_EQ(count({0x06, 0x65, 0x01}), 1u);
    // Another variant's answer does not pass this drive.
    EXPECT_EQ(cmd->NT_FWAuthentication(1, h(), 0, r.code == 104 ? 98 : 104), 1);
  }
  // A drive that expects another mask refuses the answer.
  vendorguard::AuthVariant wrong = vendorguard::kAuthVariantA;
  wrong.mask[1] ^= 0x0100;
  guardVariant(wrong);
  EXPECT_EQ(cmd->NT_FWAuthentication(1, h(), 0, 98), 1);
  // Without a variant the challenge goes back unchanged, which a drive without a guard accepts.
  vendor().erase("authGuard");
  EXPECT_EQ(cmd->NT_FWAuthentication(1, h(), 0, 99), 0);
  Bytes challenge = pattern(512, 0x44);
  sim::vendor::addAnswer(drive(), {0x06, 0x64, 0x01}, Answer::withData(challenge));
  sim::vendor::clearJournal(drive());
  cmd->NT_FWAuthentication(1, h(), 0, 99);
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_EQ(journal()[1].cdb, cdbOf(12, {0x06, 0x65, 0x01}));
  EXPECT_EQ(journal()[1].dataOut, challenge);
}

TEST_F(AuthCommands, FirmwareAuthenticationCheckWordsAndRefusals) {
  const vendorguard::AuthVariant& v = vendorguard::kAuthVariantB;
  Bytes challenge = pattern(512, 0x10);
  sim::vendor::addAnswer(drive(), {0x06, 0x64, 0x01}, Answer::withData(challenge));
  sim::vendor::addAnswer(drive(), {0x06, 0x65, 0x01}, Answer::good());
  EXPECT_EQ(cmd->NT_FWAuthentication(1, h(), 0, 103), 0);
  const Bytes a = journal().back().dataOut;
  // The walk visits s and s, then 3s and 2s, 8s and 5s ...
  for (int w = 0; w < 2; ++w) {
    uint32_t sum = 0;
    for (uint32_t p = v.start[w], q = v.start[w]; p < 512; q += p, p += q) sum += challenge[p] + challenge[q];
    const uint16_t word = static_cast<uint16_t>(sum ^ v.mask[w]);
    EXPECT_EQ(a[v.position[2 * w]] | (a[v.position[2 * w + 1]] << 8), word) << w;
  }
  EXPECT_EQ(vendorguard::CheckWord(challenge.data(), 1, 0),
            challenge[1] * 2 + challenge[3] + challenge[2] + challenge[8] + challenge[5] + challenge[21] +
                challenge[13] + challenge[55] + challenge[34] + challenge[144] + challenge[89] + challenge[377] +
                challenge[233]);
  // A failed challenge read: 1 and no answer; access mode 2: 1 without a send.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0x64, 0x01}, Answer::failure(ERROR_IO_DEVICE));
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->NT_FWAuthentication(1, h(), 0, 98), 1);
  EXPECT_EQ(count({0x06, 0x65}), 0u);
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->NT_FWAuthentication(2, h(), 0, 98), 1);
  EXPECT_TRUE(journal().empty());
}

TEST_F(AuthCommands, StatusAndControlCommands) {
  VendorCmd& c = *cmd;
  const uint8_t in = SCSI_IOCTL_DATA_IN, none = SCSI_IOCTL_DATA_UNSPECIFIED, out = SCSI_IOCTL_DATA_OUT;
  uint32_t value = 0;
  // The finger-switch bytes as the C library generator draws them from a known seed.
  auto draw = [] { return static_cast<uint8_t>(static_cast<uint64_t>(std::rand()) * 255 / RAND_MAX); };
  std::srand(4321);
  const uint8_t r1 = draw(), r2 = draw();
  const auto& g = vendorguard::kFingerResult;
  struct Access {
    bool flag;
    uint8_t mode;
    HANDLE handle;
    char letter;
    std::string via;
  };
  // Every command by drive letter and by handle (flag or access mode alike).
  for (const Access& a : {Access{false, 0, INVALID_HANDLE_VALUE, 'E', "E:"}, Access{true, 1, h(), 0, "disk 0"}}) {
    SCOPED_TRACE(a.via);
    const std::vector<GoldenCommand> rows = {
        {"info-block challenge", [&] { return c.NT_GetWriteInfoBlockRand(a.mode, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x64, 0x00}), in, 512, 10, 0, a.via},
        {"authentication challenge", [&] { return c.NT_GetFWAuthentication(a.mode, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x64, 0x01}), in, 512, 10, 0, a.via},
        {"info-block answer",
         [&] {
           c.NT_GetWriteInfoBlockRand(a.mode, a.handle, a.letter, buf);
           sim::vendor::clearJournal(drive());
           return c.NT_SetWriteInfoBlockRand(a.mode, a.handle, a.letter, buf);
         },
         cdbOf(12, {0x06, 0x65, 0x00}), out, 512, 10, 0, a.via},
        {"authentication answer",
         [&] {
           c.NT_GetFWAuthentication(a.mode, a.handle, a.letter, buf);
           sim::vendor::clearJournal(drive());
           return c.NT_SetFWAuthentication(a.mode, a.handle, a.letter, buf);
         },
         cdbOf(12, {0x06, 0x65, 0x01}), out, 512, 10, 0, a.via},
        {"command sequence", [&] { return c.NT_GetCommandSequence(a.flag, a.handle, a.letter, &value); },
         cdbOf(16, {0x06, 0x2F}), in, 8, 30, 80, a.via},
        {"ISP status", [&] { return c.NT_GetISPStatus(a.flag, a.handle, a.letter, &value); },
         cdbOf(16, {0x06, 0xB0, 0x00, 0x00, 0x08}), in, 8, 2, 80, a.via},
        {"ISP status 30", [&] { return c.NT_GetISPStatus30(a.flag, a.handle, a.letter, buf); },
         cdbOf(16, {0x06, 0xB0, 0x00, 0x00, 0x40}), in, 64, 30, 80, a.via},
        {"code address", [&] { return c.NT_GetFW_CodeAddr(a.flag, a.handle, a.letter, buf); }, cdbOf(16, {0x06, 0xDD}),
         in, 8, 10, 80, a.via},
        {"flush", [&] { return c.NT_Flushcommand(a.mode, a.handle, a.letter); }, cdbOf(12, {0x06, 0x40}), in, 0, 100, 0,
         a.via},
        {"finger start",
         [&] {
           std::srand(4321);
           return c.NT_FingerSwitch_Start(a.flag, a.handle, a.letter);
         },
         cdbOf(16, {0x06, 0xF2, 0xD0, r1, r2, vendorguard::kFingerStart[0], vendorguard::kFingerStart[1]}), none, 0, 10,
         0, a.via},
        {"finger process",
         [&] {
           std::srand(4321);
           return c.NT_FingerSwitch_Process(a.flag, a.handle, a.letter);
         },
         cdbOf(16, {0x06, 0xF2, 0xA1, 0x01, r1, r2}), none, 0, 10, 0, a.via},
        {"finger result", [&] { return c.NT_FingerSwitch_Result(a.flag, a.handle, a.letter); },
         cdbOf(16, {0x06, 0xF2, 0xA3, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8]}), none, 0, 10, 0, a.via},
        {"info block", [&] { return c.NT_WriteInfoBlock(a.mode, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x06, 0x01}), out, 6144, 30, 0, a.via},
        {"layout 23 unmarked", [&] { return c.NT_WriteInfoBlock_23(a.mode, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x06, 0x04}), out, 1024, 10, 0, a.via},
        {"layout 23 kind 8022h", [&] { return c.NT_WriteInfoBlock_23_K(a.mode, a.handle, a.letter, buf, 0x8022); },
         cdbOf(12, {0x06, 0x06, 0x04}), out, 1024, 10, 0, a.via},
        {"temporary info block", [&] { return c.NT_WriteTempInfoBlock(a.mode, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x06, 0x03}), out, 512, 10, 0, a.via},
        {"U3 info block", [&] { return c.NT_U3_WriteInfoBlock(a.flag, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x06, 0x02}), out, 1024, 10, 10, a.via},
    };
    expectGolden(drive(), rows);
  }
}

TEST_F(AuthCommands, StatusRepliesAndFailures) {
  sim::vendor::addAnswer(drive(), {0x06, 0xB0, 0x00, 0x00, 0x08}, Answer::withData(wholeAnswer(8, {0x5A, 1, 2})));
  uint32_t status = 0xEEEE;
  EXPECT_EQ(cmd->NT_GetISPStatus(true, h(), 0, &status), 0);
  EXPECT_EQ(status, 0x5Au);
  // A failed read leaves 0 and answers the failure after the pause.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xB0}, Answer::checkCondition(5, 0x24, 0));
  uint64_t start = now();
  EXPECT_EQ(cmd->NT_GetISPStatus(true, h(), 0, &status), -2);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(now() - start, 80u);
  std::fill(buf, buf + 128, 0xEE);
  start = now();
  EXPECT_EQ(cmd->NT_GetISPStatus30(true, h(), 0, buf), -2);
  EXPECT_EQ(Bytes(buf, buf + 64), Bytes(64, 0));
  EXPECT_EQ(buf[64], 0xEE);
  EXPECT_EQ(now() - start, 80u);
  Bytes reply = pattern(64, 1);
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xB0}, Answer::withData(reply));
  EXPECT_EQ(cmd->NT_GetISPStatus30(true, h(), 0, buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 64), reply);
  EXPECT_EQ(buf[64], 0xEE);
  // A failed U3 write waits its 10 ms too.
  sim::vendor::addAnswer(drive(), {0x06, 0x06, 0x02}, Answer::checkCondition(5, 0x24, 0));
  start = now();
  EXPECT_EQ(cmd->NT_U3_WriteInfoBlock(true, h(), 0, buf), -2);
  EXPECT_EQ(now() - start, 10u);
  // Refusals without a send.
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->NT_GetFWAuthentication(2, h(), 0, buf), 255);
  EXPECT_EQ(cmd->NT_GetFWAuthentication(1, h(), 0, nullptr), 1);
  EXPECT_EQ(cmd->NT_SetFWAuthentication(1, h(), 0, nullptr), 1);
  EXPECT_EQ(cmd->NT_GetISPStatus(true, h(), 0, nullptr), 1);
  EXPECT_EQ(cmd->NT_GetCommandSequence(true, h(), 0, nullptr), 1);
  EXPECT_EQ(cmd->NT_GetISPStatus30(true, h(), 0, nullptr), 1);
  EXPECT_EQ(cmd->NT_U3_WriteInfoBlock(true, h(), 0, nullptr), 1);
  EXPECT_TRUE(journal().empty());
}

TEST_F(AuthCommands, FlushKeepsTheHandleAndFingerSwitchBytes) {
  // The firmware takes the flush and the finger-switch blocks.
  sim::vendor::addAnswer(drive(), {0x06, 0x40}, Answer::good());
  sim::vendor::addAnswer(drive(), {0x06, 0xF2}, Answer::good());
  const size_t before = platform::openHandleCount();
  EXPECT_EQ(cmd->NT_Flushcommand(1, h(), 0), 0);
  EXPECT_EQ(platform::openHandleCount(), before);
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_EQ(cmd->NT_GetFlashMode(true, h(), 0, buf), 0);  // the handle still works

  // The random bytes come in CDB order from the C library generator.
  std::srand(1234);
  const uint8_t r1 = static_cast<uint8_t>(static_cast<uint64_t>(std::rand()) * 255 / RAND_MAX);
  const uint8_t r2 = static_cast<uint8_t>(static_cast<uint64_t>(std::rand()) * 255 / RAND_MAX);
  const uint8_t r3 = static_cast<uint8_t>(static_cast<uint64_t>(std::rand()) * 255 / RAND_MAX);
  const uint8_t r4 = static_cast<uint8_t>(static_cast<uint64_t>(std::rand()) * 255 / RAND_MAX);
  std::srand(1234);
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->NT_FingerSwitch_Start(true, h(), 0), 0);
  EXPECT_EQ(cmd->NT_FingerSwitch_Process(true, h(), 0), 0);
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].cdb,
            cdbOf(16, {0x06, 0xF2, 0xD0, r1, r2, vendorguard::kFingerStart[0], vendorguard::kFingerStart[1]}));
  EXPECT_EQ(j[1].cdb, cdbOf(16, {0x06, 0xF2, 0xA1, 0x01, r3, r4}));
  EXPECT_EQ(j[0].dataIn, SCSI_IOCTL_DATA_UNSPECIFIED);
}
