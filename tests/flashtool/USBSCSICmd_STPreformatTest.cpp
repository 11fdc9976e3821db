// The preformat generators and the raw flash commands, through the simulated drive's journal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// Holds what the preformat tests pass to the commands: one data buffer and two description blocks
// that differ in a single byte. GoogleTest builds a new fixture object for each test, so a test
// starts with zeroed arrays whatever another one wrote to them.
class PreformatCommands : public VendorSenderFixture {
 protected:
  void SetUp() override {
    // GoogleTest calls just the most derived SetUp, so the base fixture's set-up has to be called
    // by hand before a test uses the command object or the drive.
    VendorSenderFixture::SetUp();
    // Byte 398 of the description block selects the tag in GenH6 and GenH. With 'T' here bytes 3
    // to 5 of the command become 54h 53h 42h; with the 'S' of the other block they become 4Fh 72h
    // 56h.
    toshiba[398] = 'T';
    other[398] = 'S';
  }
  uint8_t buf[4096] = {};
  uint8_t toshiba[512] = {};
  uint8_t other[512] = {};
};

}  // namespace

TEST_F(PreformatCommands, GoldenCommands) {
  VendorCmd& c = *cmd;
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  // Only the third value is set. It lands in bytes 4 and 5, on top of the signature's 72h 56h,
  // while byte 3 keeps its 4Fh: the block reads 4F 01 02.
  const uint16_t v2[5] = {0, 0, 0x0102, 0, 0};
  // Each value repeats one digit, so the expected block shows where it went: 3333h in bytes 4-5,
  // 1111h in 7-8, 4444h in 9-10, 2222h in 12-13 and 5555h in 14-15. C6h stands in bytes 6 and 11,
  // before the first and the second value.
  const uint16_t all[5] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555};
  const uint16_t zeros[5] = {};
  const uint8_t id1[1] = {0x04};
  // These four bytes, together with maker ECh and type 'n', put 70h into byte 9. The next array
  // differs in its last byte alone, which is enough to lose the 70h; so is another maker or
  // another type.
  const uint8_t id2[4] = {0xD3, 0x55, 0x25, 0x58};
  const uint8_t id2Other[4] = {0xD3, 0x55, 0x25, 0x59};
  // Builds the call for one GenH row. The order of arguments is not that of the command: the tag
  // comes last here but third there, after the handle and the 01h that ends up in byte 2.
  auto genH = [&](uint16_t word, const uint16_t* v, uint8_t ad, uint8_t c2, uint8_t p, const uint8_t* fd, uint32_t code,
                  const uint8_t* second, uint8_t maker, uint8_t type, uint8_t f96, uint8_t tag) {
    // The row runs after genH has returned, so the arguments must be copied; capturing them by
    // reference would leave them dangling. The pointers among them are copied as pointers, so the
    // arrays above have to outlive the rows.
    return [=, &c] {
      return c.NT_Direct_Preformat_GenH(h(), 0x01, tag, 0, word, v, ad, c2, p, fd, code, id1, second, maker, type, f96);
    };
  };
  // A row gives the call, the expected block, the direction, the data length and the time-out.
  // Some rows show which input wins: in "every value" the word ABCDh gives way to 1111h in bytes
  // 7-8, and the 96h asked for byte 11 gives way to C6h. The page read cuts AA0102h to 01 02, and
  // its low-byte-first form turns just the second address round, 0304h into 04 03.
  const std::vector<GoldenCommand> rows = {
      {"GenH6, signature, p",
       [&] { return c.NT_Direct_Preformat_GenH6(1, 0, h(), 0x01, 1, 7, 7, buf, 7, 7, 1, other); },
       cdbOf(16, {0x06, 0x09, 0x01, 0x4F, 0x72, 0x56, 0x48, 0x56, 0x00, 0x70}), out, 512, 1800},
      {"GenH6, Toshiba, p",
       [&] { return c.NT_Direct_Preformat_GenH6(1, 0, h(), 0x01, 1, 0, 0, buf, 0, 0, 1, toshiba); },
       cdbOf(16, {0x06, 0x09, 0x01, 0x54, 0x53, 0x42, 0x48, 0x56, 0x00, 0x70}), out, 512, 1800},
      {"GenH6, no tag, by letter",
       [&] { return c.NT_Direct_Preformat_GenH6(0, 'E', nullptr, 0x02, 0, 0, 0, buf, 0, 0, 0, toshiba); },
       cdbOf(16, {0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x48, 0x56}), out, 512, 1800},
      {"GenH, V2 over the signature", genH(0, v2, 0, 0, 0, other, 0, id2, 0, 0, 0, 1),
       cdbOf(16, {0x06, 0x35, 0x01, 0x4F, 0x01, 0x02, 0x61, 0x4E, 0x65}), none, 0, 1800},
      {"GenH, Toshiba tag, 96", genH(0, zeros, 0, 0, 0, toshiba, 0, id2, 0, 0, 1, 1),
       cdbOf(16, {0x06, 0x35, 0x01, 0x54, 0x53, 0x42, 0, 0, 0, 0, 0, 0x96}), none, 0, 1800},
      {"GenH, word and p", genH(0xABCD, zeros, 0, 0, 1, other, 0, id2, 0, 0, 0, 0),
       cdbOf(16, {0x06, 0x35, 0x01, 0, 0, 0, 0xC6, 0xAB, 0xCD, 0x70}), none, 0, 1800},
      {"GenH, every value", genH(0xABCD, all, 0, 0, 0, other, 0, id2, 0, 0, 1, 0),
       cdbOf(16, {0x06, 0x35, 0x01, 0, 0x33, 0x33, 0xC6, 0x11, 0x11, 0x44, 0x44, 0xC6, 0x22, 0x22, 0x55, 0x55}), none,
       0, 1800},
      {"GenH, K 5521h with AD", genH(0, zeros, 1, 0, 0, other, 0x5521, id2, 0, 0, 0, 0),
       cdbOf(16, {0x06, 0x35, 0x01, 0, 0, 0, 0, 0, 0, 0xC6, 0xAD}), none, 0, 1800},
      {"GenH, K 5421h with AD", genH(0, zeros, 1, 0, 0, other, 0x5421, id2, 0, 0, 0, 0), cdbOf(16, {0x06, 0x35, 0x01}),
       none, 0, 1800},
      {"GenH, K 5521h without AD", genH(0, zeros, 0, 0, 0, other, 0x5521, id2, 0, 0, 0, 0),
       cdbOf(16, {0x06, 0x35, 0x01}), none, 0, 1800},
      {"GenH, K 5522h with AD", genH(0, zeros, 1, 0, 0, other, 0x5522, id2, 0, 0, 0, 0), cdbOf(16, {0x06, 0x35, 0x01}),
       none, 0, 1800},
      {"GenH, Samsung n", genH(0, zeros, 0, 0, 0, other, 0x5621, id2, 0xEC, 'n', 0, 0),
       cdbOf(16, {0x06, 0x35, 0x01, 0, 0, 0, 0, 0, 0, 0x70}), none, 0, 1800},
      {"GenH, Samsung n with AD", genH(0, zeros, 1, 0, 0, other, 0x5621, id2, 0xEC, 'n', 0, 0),
       cdbOf(16, {0x06, 0x35, 0x01, 0, 0, 0, 0, 0, 0, 0x70, 0xAD}), none, 0, 1800},
      {"GenH, n of another maker", genH(0, zeros, 0, 0, 0, other, 0x5621, id2, 0x98, 'n', 0, 0),
       cdbOf(16, {0x06, 0x35, 0x01}), none, 0, 1800},
      {"GenH, n of another ID", genH(0, zeros, 0, 0, 0, other, 0x5621, id2Other, 0xEC, 'n', 0, 0),
       cdbOf(16, {0x06, 0x35, 0x01}), none, 0, 1800},
      {"GenH, another type", genH(0, zeros, 0, 0, 0, other, 0x5621, id2, 0xEC, 'm', 0, 0),
       cdbOf(16, {0x06, 0x35, 0x01}), none, 0, 1800},
      {"GenH, C2", genH(0, all, 0, 1, 0, other, 0, id2, 0, 0, 0, 0),
       cdbOf(16, {0x06, 0x35, 0x01, 0, 0x33, 0x33, 0xC6, 0x11, 0x11, 0x44, 0x44, 0xC6, 0x22, 0x22, 0xC2, 0x55}), none,
       0, 1800},
      {"GenH, no values", genH(0, nullptr, 0, 0, 0, other, 0, id2, 0, 0, 0, 0), cdbOf(16, {0x06, 0x35, 0x01}), none, 0,
       1800},
      {"eMMC preformat", [&] { return c.NT_EMMC_Preformat_GenH(h(), 0x01020304, 0x05060708, 0x09); },
       cdbOf(16, {0x06, 0x35, 0x09, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}), none, 0, 1800},
      {"erase", [&] { return c.NT_Direct_Erase(true, h(), 0, 0x03, 0x0102); },
       cdbOf(12, {0x06, 0x01, 0x00, 0x00, 0x03, 0x01, 0x02}), none, 0, 40},
      {"page read, high byte first",
       [&] { return c.NT_Direct_Read_Page(true, h(), 0, 0x07, 0xAA0102, 0xBB0304, 0x09, 1, buf, 2048); },
       cdbOf(16, {0x06, 0x03, 0x00, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 0x09}), in, 2048, 10},
      {"page read, low byte first",
       [&] { return c.NT_Direct_Read_Page(false, nullptr, 'E', 0x07, 0x0102, 0x0304, 0x09, 0, buf, 528); },
       cdbOf(16, {0x06, 0x03, 0x00, 0x00, 0x07, 0x01, 0x02, 0x04, 0x03, 0x09}), in, 528, 10},
      {"page write", [&] { return c.NT_Direct_Write_Page(true, h(), 0, 0x01, 0x0102, 0x0304, 0x05, 1, buf); },
       cdbOf(16, {0x06, 0x02, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05}), out, 528, 10},
      {"page write 2048", [&] { return c.NT_Direct_Write_Page2048(true, h(), 0, 0x01, 0x0102, 0x0304, 0x05, 0, buf); },
       cdbOf(16, {0x06, 0x02, 0x00, 0x04, 0x01, 0x01, 0x02, 0x04, 0x03, 0x05}), out, 2112, 10},
      {"ID block", [&] { return c.NT_GetIDBlk(true, h(), 0, buf); }, cdbOf(16, {0x06, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x81}),
       in, 1088, 10},
      {"direct op", [&] { return c.NT_Direct_Op(1, h(), 0, 0x42, buf); }, cdbOf(16, {0x06, 0xA0, 0, 0, 0x08, 0x42}), in,
       8, 30},
      {"disk op", [&] { return c.NT_Disk_Op(true, h(), 0, 0x42, 0x01020304, buf); },
       cdbOf(12, {0x0D, 0, 0, 0, 0x08, 0x42, 0x04, 0x03, 0x02, 0x01}), in, 8, 10},
  };
  // Building the list sends nothing, since each row holds a callable; the commands go out from
  // here.
  expectGolden(drive(), rows);
}

TEST_F(PreformatCommands, GenH6SwitchesBankSwitchingOffOnlyWhenItSends) {
  VendorCmd& c = *cmd;
  // The flag starts raised so that a call which lowers it can be told from one that leaves it
  // alone.
  c._bankSwitchOn = true;
  // Access modes 3 and 2 are both refused with 255, although the handle, the buffer and the
  // description block are all usable.
  EXPECT_EQ(c.NT_Direct_Preformat_GenH6(3, 0, h(), 0x01, 1, 0, 0, buf, 0, 0, 1, other), 255);
  EXPECT_EQ(c.NT_Direct_Preformat_GenH6(2, 'E', h(), 0x01, 1, 0, 0, buf, 0, 0, 1, other), 255);
  EXPECT_TRUE(c._bankSwitchOn);
  // A missing description block is a different refusal, 1, and it too must come before the flag is
  // touched.
  EXPECT_EQ(c.NT_Direct_Preformat_GenH6(1, 0, h(), 0x01, 1, 0, 0, buf, 0, 0, 1, nullptr), 1);
  EXPECT_TRUE(c._bankSwitchOn);
  EXPECT_TRUE(journal().empty());
  sim::vendor::addAnswer(drive(), {0x06, 0x09}, Answer::good());
  EXPECT_EQ(c.NT_Direct_Preformat_GenH6(1, 0, h(), 0x01, 1, 0, 0, buf, 0, 0, 1, other), 0);
  // Bank switching is off once the preformat has been sent, and the single journal entry shows
  // that no further command went with it.
  EXPECT_FALSE(c._bankSwitchOn);
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(PreformatCommands, Refusals) {
  VendorCmd& c = *cmd;
  // The IDs are supplied so that the description block is the one pointer missing from the GenH
  // row.
  const uint8_t id[4] = {};
  struct Row {
    const char* name;
    std::function<int()> run;
    int result;
  };
  const std::vector<Row> rows = {
      {"GenH without a description block",
       [&] { return c.NT_Direct_Preformat_GenH(h(), 1, 1, 0, 0, nullptr, 0, 0, 0, nullptr, 0, id, id, 0, 0, 0); }, 1},
      {"direct op without a buffer", [&] { return c.NT_Direct_Op(1, h(), 0, 1, nullptr); }, 1},
      {"disk op without a buffer", [&] { return c.NT_Disk_Op(true, h(), 0, 1, 0, nullptr); }, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(), r.result);
  }
  // One check after the loop covers all the rows, because nothing clears the journal between them.
  EXPECT_TRUE(journal().empty());
}

// The direct op's own pass-through: five more sends 100 ms apart, the reply area cleared before
// each.
TEST_F(PreformatCommands, DirectOpIsSentSixTimesWhileTheDriveRefuses) {
  sim::vendor::addAnswer(drive(), {0x06, 0xA0}, Answer::checkCondition(0x05, 0x24, 0x00));
  uint8_t reply[8];
  // The area starts as FFh, so the zeros found after the failed call can only come from the
  // command's own clearing.
  std::memset(reply, 0xFF, sizeof reply);
  const uint64_t start = now();
  EXPECT_EQ(cmd->NT_Direct_Op(1, h(), 0, 0x42, reply), -2);
  // Six sends have five waits between them: 5 x 100 ms = 500.
  EXPECT_EQ(now() - start, 500u);
  EXPECT_EQ(journal().size(), 6u);
  for (uint8_t b : reply) EXPECT_EQ(b, 0);

  // A reply that comes on the third send.
  sim::vendor::clearAnswers(drive());
  // Without this the six earlier sends would be counted too, and the journal would hold nine
  // entries.
  sim::vendor::clearJournal(drive());
  // The last argument limits the refusal to two sends; the third then gets the data scripted next.
  // The result is 0 with three journal entries, so the repeats stop at the first success.
  sim::vendor::addAnswer(drive(), {0x06, 0xA0}, Answer::checkCondition(0x05, 0x24, 0x00, 2));
  sim::vendor::addAnswer(drive(), {0x06, 0xA0}, Answer::withData({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(cmd->NT_Direct_Op(1, h(), 0, 0x42, reply), 0);
  EXPECT_EQ(journal().size(), 3u);
  EXPECT_EQ(Bytes(reply, reply + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}
