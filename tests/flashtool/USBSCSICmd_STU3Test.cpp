// The secure-session, smart-drive device and password-guarded page commands through the simulated
// drive's journal: their command blocks and data, the argument refusals, and the replies that
// reach the caller only on success.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// A fresh fixture is built for each test, so the scripted answers, the journal and both buffers
// start over every time and no test depends on another. The base class supplies the simulated
// drive, the opened command object behind `cmd`, and h(), which returns its handle.
class U3Commands : public VendorSenderFixture {
 protected:
  void SetUp() override {
    // The base step has to stay: it creates the logs folder, opens the object on the drive and
    // empties the journal. Without it `cmd` is still a null pointer when a test body uses it.
    VendorSenderFixture::SetUp();
    // 06 0B with "VW" is also the firmware's sector write; the scalable page write's rows must
    // not land on the drive's image.
    sim::vendor::addAnswer(drive(), {0x06, 0x0B}, Answer::good());
  }
  // Larger than any size passed with it, the largest being 1024, so a test can fill it with a
  // marker and look at the byte just past a reply, such as buf[700] after a 700-byte read.
  uint8_t buf[4096] = {};
  // Exactly 65536 bytes, the largest size the golden query service row sends. The refusal rows
  // pass it with 65537, so those calls have to be turned down before the data is touched.
  Bytes big = Bytes(65536, 0);
};

// One route to the drive for the golden table. The handle is not kept here because it comes from
// the fixture's h(); the loop pairs it with the flag.
struct Access {
  bool byHandle;
  char letter;
  // The name the journal must give the route, which shows that a command really went by letter or
  // by handle.
  std::string via;
};

// Seven bytes fill positions 5 to 11 of a 12-byte block, right after the page number. They read
// differently backwards, so a reversed copy would fail the golden rows.
const uint8_t kPassword[7] = {0x70, 0x61, 0x73, 0x73, 0x77, 0x64, 0x21};

// Makes test data whose bytes reveal a shift or a swap. The step of 7 is odd, so values repeat
// only after 256 bytes: a 64-byte block has no duplicates, while a 512-byte one holds the same 256
// bytes twice.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // The cast keeps the low byte. With seed 1 the data runs 1, 8, 15, and at index 37 the sum 260
  // is stored as 4.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace

// Runs one table over both routes. expectGolden compares the block, direction, length, timeout,
// virtual time and route of each command, but not the bytes sent out; those are checked in
// DataTheCommandsSend.
TEST_F(U3Commands, GoldenCommands) {
  VendorCmd& c = *cmd;
  // The direction does double duty in a row: it is compared with the journal, and it makes
  // expectGolden script zero data for `in` and a plain GOOD for the other two.
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  // The tail is nonzero on purpose. The same vector is passed in and expected back, so a generic
  // sender that changed, cut or padded the block would be caught.
  const Bytes caller = {0xFF, 0x99, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // `work` may start uninitialised because the host setters copy their input into it before
  // sending. It holds 128 bytes for the public key, which is made of two 64-byte halves.
  uint8_t work[128], half[64] = {};
  for (const Access& a : {Access{false, 'E', "E:"}, Access{true, 0, "disk 0"}}) {
    // Row names are the same for both routes, so a failure message needs this line to tell which
    // one broke.
    SCOPED_TRACE(a.via);
    const bool f = a.byHandle;
    // Only one address is usable per route: an invalid handle goes with letter E, and letter 0
    // goes with the real handle. A command that picked the wrong one could not pass by luck.
    const HANDLE hh = f ? h() : INVALID_HANDLE_VALUE;
    const char l = a.letter;
    // The table is built inside the loop because its lambdas capture this pass's flag, handle and
    // letter by reference. Byte order differs between commands: query service sends 0x1234 as 34
    // 12 and 65536 as 00 00 01 00, while scalable write sends 0x00010203 as 00 01 02 03. Read page
    // is asked for 600 bytes and transfers 512. For the private area, no kind or kind 20h gives 41
    // in byte 6, and 1Ch, 1Fh and 21h give 00. The 16-byte CD lock also takes 80 ms of virtual
    // time.
    const std::vector<GoldenCommand> rows = {
        {"generic", [&] { return c.NTU32SS_Command(f ? 1 : 0, hh, l, 1, caller.data(), buf, 24); }, caller, in, 24, 10,
         0, a.via},
        // Secure session.
        {"cipher suite", [&] { return c.NTU3SS__Set_Current_Cipher_Suite(f, hh, l); },
         cdbOf(12, {0xFF, 0x80, 0x00, 0x01}), none, 0, 10, 0, a.via},
        {"device public key", [&] { return c.NTU3SS__RSA_Get_Device_Public_Key(f, hh, l, buf); },
         cdbOf(12, {0xFF, 0x81}), in, 128, 10, 0, a.via},
        {"host public key", [&] { return c.NTU3SS__RSA_Set_Host_Public_Key(f, hh, l, work, half, half); },
         cdbOf(12, {0xFF, 0x82}), out, 128, 10, 0, a.via},
        {"host challenge", [&] { return c.NTU3SS__RSA_Set_Host_Random_Challenge(f, hh, l, work, half); },
         cdbOf(12, {0xFF, 0x83}), out, 64, 10, 0, a.via},
        {"verify device key", [&] { return c.NTU3SS__RSA_Verify_Device_Public_Key(f, hh, l, buf); },
         cdbOf(12, {0xFF, 0x84}), in, 64, 10, 0, a.via},
        {"device challenge", [&] { return c.NTU3SS__RSA_Get_Device_Random_Challenge(f, hh, l, buf); },
         cdbOf(12, {0xFF, 0x85}), in, 64, 10, 0, a.via},
        {"verify host key", [&] { return c.NTU3SS__RSA_Verify_Host_Public_Key(f, hh, l, buf); },
         cdbOf(12, {0xFF, 0x86}), out, 64, 10, 0, a.via},
        {"host secret", [&] { return c.NTU3SS__RSA_Set_Host_Secret_Number(f, hh, l, work, half); },
         cdbOf(12, {0xFF, 0x87}), out, 64, 10, 0, a.via},
        {"device secret", [&] { return c.NTU3SS__RSA_Get_Device_Secret_Number(f, hh, l, buf); },
         cdbOf(12, {0xFF, 0x88}), in, 64, 10, 0, a.via},
        {"session type", [&] { return c.NTU3SS__Get_Secure_Session_Type(f, hh, l, buf, 0x11, 0x22); },
         cdbOf(12, {0xFF, 0x8A, 0x00, 0x11, 0x22}), in, 8, 10, 0, a.via},
        {"start secure access", [&] { return c.NTU3SS__Start_Secure_Access(f, hh, l, buf, 0x11, 0x22); },
         cdbOf(12, {0xFF, 0x8B, 0x00, 0x11, 0x22}), none, 0, 10, 0, a.via},
        // Device commands.
        {"query service, 65536", [&] { return c.NTU3_Query_Service(f, hh, l, 0x1234, big.data(), 65536); },
         cdbOf(12, {0xFF, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x01, 0x00, 0x02, 0xA2, 0x00}), in, 65536, 10, 0, a.via},
        {"query service, 300", [&] { return c.NTU3_Query_Service(f, hh, l, 0x0001, buf, 300); },
         cdbOf(12, {0xFF, 0x00, 0x00, 0x01, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x02, 0xA2}), in, 300, 10, 0, a.via},
        {"ready pulse", [&] { return c.NTU3_Ready_Not_Ready_Pulse(f, hh, l, 5); }, cdbOf(12, {0xFF, 0x00, 0x01, 0x05}),
         none, 0, 10, 0, a.via},
        {"get settings", [&] { return c.NTU3_GetSettings(f, hh, l, buf); }, cdbOf(12, {0xFF, 0x10, 0x01, 0x00}), in,
         512, 10, 0, a.via},
        {"set settings", [&] { return c.NTU3_SetSettings(f, hh, l, 1); }, cdbOf(12, {0xFF, 0x11, 0x01, 0x00}), out, 512,
         10, 0, a.via},
        {"device configuration", [&] { return c.NTU3_Get_Device_Configuration(f, hh, l, buf); },
         cdbOf(12, {0xFF, 0x21, 0x00, 0x00, 0x02, 0x00, 0x00}), in, 512, 10, 0, a.via},
        {"domain type", [&] { return c.NTU3_Domain_Change_Type(f, hh, l, 1, 2, 0x0304); },
         cdbOf(12, {0xFF, 0x25, 0x00}), out, 4, 10, 0, a.via},
        {"domain flags", [&] { return c.NTU3_Domain_Set_Flags(f, hh, l, 1, 0x0203); }, cdbOf(12, {0xFF, 0x26, 0x00}),
         out, 3, 10, 0, a.via},
        {"CD lock, 16 bytes", [&] { return c.NTU3_CD_Lock(f, hh, l, 1, uint32_t(1024), buf); },
         cdbOf(16, {0xFF, 0x40, 0x00, 0x01}), out, 1024, 10, 80, a.via},
        {"CD lock, 12 bytes", [&] { return c.NTU3_CD_Lock(f, hh, l, 1, buf, uint16_t(128)); },
         cdbOf(12, {0xFF, 0x40, 0x00, 0x01}), out, 128, 10, 0, a.via},
        {"hint", [&] { return c.NTU3_GetHint(f, hh, l, 0x0102, 0x0A0B0C0D, buf, 512); },
         cdbOf(12, {0xFF, 0x61, 0x00, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A}), in, 512, 1000, 0, a.via},
        {"read page", [&] { return c.NTU3__Read_Page(f, hh, l, 0x0102, 0x0A0B0C0D, buf, 600); },
         cdbOf(12, {0xFF, 0x61, 0x00, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A}), in, 512, 10, 0, a.via},
        {"write page", [&] { return c.NTU3__Write_Page(f, hh, l, 0x0102, buf, 512); },
         cdbOf(12, {0xFF, 0x60, 0x00, 0x02, 0x01}), out, 512, 10, 0, a.via},
        {"scalable read", [&] { return c.NTU3__Scalable_Read_Page(f, hh, l, 0x01020304, 0x05060708, buf, 1024); },
         cdbOf(12, {0xFF, 0x06, 0x01, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05}), in, 1024, 100, 0, a.via},
        {"scalable write", [&] { return c.NTU3__Scalable_Write_Page(f, hh, l, 0x00010203, 0x0405, buf, 512); },
         cdbOf(12, {0x06, 0x0B, 0x00, 0x01, 0x02, 0x03, 0x00, 0x04, 0x05, 0x56, 0x57, 0x00}), out, 512, 10, 0, a.via},
        {"area parameters", [&] { return c.NTU3_Get_Area_Parameters(f, hh, l, 3, buf); },
         cdbOf(12, {0xFF, 0xA0, 0x00, 0x03}), in, 32, 10, 0, a.via},
        {"private area", [&] { return c.NTU3_U3PRA__Configure_Private_Area(f, hh, l, 3, buf, 20); },
         cdbOf(12, {0xFF, 0xA2, 0x00, 0x03, 0x00, 0x00, 0x41, 0xA2}), out, 20, 10, 0, a.via},
        {"private area, kind 1Fh", [&] { return c.NTU3_U3PRA__Configure_Private_Area(f, hh, l, 3, buf, 20, 0x1F); },
         cdbOf(12, {0xFF, 0xA2, 0x00, 0x03, 0x00, 0x00, 0x00, 0xA2}), out, 20, 10, 0, a.via},
        {"private area, kind 20h", [&] { return c.NTU3_U3PRA__Configure_Private_Area(f, hh, l, 3, buf, 20, 0x20); },
         cdbOf(12, {0xFF, 0xA2, 0x00, 0x03, 0x00, 0x00, 0x41, 0xA2}), out, 20, 10, 0, a.via},
        {"private area, kind 1Ch", [&] { return c.NTU3_U3PRA__Configure_Private_Area(f, hh, l, 3, buf, 20, 0x1C); },
         cdbOf(12, {0xFF, 0xA2, 0x00, 0x03, 0x00, 0x00, 0x00, 0xA2}), out, 20, 10, 0, a.via},
        {"private area, kind 21h", [&] { return c.NTU3_U3PRA__Configure_Private_Area(f, hh, l, 3, buf, 20, 0x21); },
         cdbOf(12, {0xFF, 0xA2, 0x00, 0x03, 0x00, 0x00, 0x00, 0xA2}), out, 20, 10, 0, a.via},
        {"open", [&] { return c.NTU3_Open(f, hh, l, 3, buf, 16); }, cdbOf(12, {0xFF, 0xA4, 0x00, 0x03}), out, 16, 10, 0,
         a.via},
        {"open, b", [&] { return c.NTU3_Open(f, hh, l, 3, buf, 16, 9); }, cdbOf(12, {0xFF, 0xA4, 0x00, 0x03, 0x09}),
         out, 16, 10, 0, a.via},
        {"close", [&] { return c.NTU3_Close(f, hh, l, 3); }, cdbOf(12, {0xFF, 0xA5, 0x00, 0x03}), none, 0, 10, 0,
         a.via},
        {"second password", [&] { return c.NTU3_U3PRA__Configure_2nd_Password(f, hh, l, 3, buf, 40); },
         cdbOf(12, {0xFF, 0xA8, 0x00, 0x03}), out, 40, 10, 0, a.via},
        {"random number", [&] { return c.NTU3_U3PRA__Generate_Random_number(f, hh, l, buf, 64); },
         cdbOf(12, {0xFF, 0xE2, 0x00}), in, 64, 10, 0, a.via},
        // Password-guarded pages: the seven bytes in the order given.
        {"read protected", [&] { return c.NTU__Read_Protected_Page(f, hh, l, 0x0102, kPassword, buf, 512); },
         cdbOf(12, {0xFF, 0x63, 0x00, 0x02, 0x01, 0x70, 0x61, 0x73, 0x73, 0x77, 0x64, 0x21}), in, 512, 10, 0, a.via},
        {"write protected", [&] { return c.NTU__Write_Protected_Page(f, hh, l, 0x0102, kPassword, buf, 512); },
         cdbOf(12, {0xFF, 0x62, 0x00, 0x02, 0x01, 0x70, 0x61, 0x73, 0x73, 0x77, 0x64, 0x21}), out, 512, 10, 0, a.via},
        {"read password", [&] { return c.NTU__Set_Read_Password(f, hh, l, 0x0102, kPassword); },
         cdbOf(12, {0xFF, 0x65, 0x00, 0x02, 0x01, 0x70, 0x61, 0x73, 0x73, 0x77, 0x64, 0x21}), none, 0, 10, 0, a.via},
        {"write password", [&] { return c.NTU__Set_Write_Password(f, hh, l, 0x0102, kPassword); },
         cdbOf(12, {0xFF, 0x64, 0x00, 0x02, 0x01, 0x70, 0x61, 0x73, 0x73, 0x77, 0x64, 0x21}), none, 0, 10, 0, a.via},
    };
    // A row that does not send exactly one command ends this call at the helper's ASSERT, which
    // skips the later rows of this route. The loop still goes on to the other route.
    expectGolden(drive(), rows);
  }
}

// Compares the data phase byte for byte, by handle only, since the golden table already covers
// both routes.
TEST_F(U3Commands, DataTheCommandsSend) {
  // Each block has its own seed, so swapped halves or the wrong source show at once: the first
  // bytes are 1, 101, 51 and 9.
  const Bytes first = pattern(64, 1), second = pattern(64, 101), challenge = pattern(64, 51), secret = pattern(64, 9);
  // Shared by the three host rows below, which write to it one after another; the checks at the
  // end rely on that.
  uint8_t work[128] = {};
  struct Row {
    const char* name;
    std::function<int()> run;
    // The whole data phase expected, so its length is checked along with its content.
    Bytes data;
  };
  // The public key goes out as one 128-byte transfer, first half before second.
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  Bytes settings(512, 0);
  // Only mode 1 sets these two bytes; modes 2 and 0 must send a sector of 512 zeros.
  settings[0] = 0x0A, settings[1] = 0x80;
  // The firmware takes the data of its U3 blocks (FFh).
  sim::vendor::addAnswer(drive(), {0xFF}, Answer::good());
  // Sixteen-bit values go low byte first after the single bytes: 0x11, 0x22, 0x3344 becomes 11 22
  // 44 33. Keep the host rows in this order, public key, challenge, secret, because the final
  // checks read what the last writers left in `work`.
  const Row rows[] = {
      {"settings, mode 1", [&] { return cmd->NTU3_SetSettings(true, h(), 0, 1); }, settings},
      {"settings, mode 2", [&] { return cmd->NTU3_SetSettings(true, h(), 0, 2); }, Bytes(512, 0)},
      {"settings, mode 0", [&] { return cmd->NTU3_SetSettings(true, h(), 0, 0); }, Bytes(512, 0)},
      {"domain type",
       [&] { return cmd->NTU3_Domain_Change_Type(true, h(), 0, 0x11, 0x22, 0x3344); },
       {0x11, 0x22, 0x44, 0x33}},
      {"domain flags", [&] { return cmd->NTU3_Domain_Set_Flags(true, h(), 0, 0x11, 0x3344); }, {0x11, 0x44, 0x33}},
      {"host public key",
       [&] { return cmd->NTU3SS__RSA_Set_Host_Public_Key(true, h(), 0, work, first.data(), second.data()); }, both},
      {"host challenge",
       [&] { return cmd->NTU3SS__RSA_Set_Host_Random_Challenge(true, h(), 0, work, challenge.data()); }, challenge},
      {"host secret", [&] { return cmd->NTU3SS__RSA_Set_Host_Secret_Number(true, h(), 0, work, secret.data()); },
       secret},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Emptied per row so that entry 0 belongs to the command just run.
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(r.run(), 0);
    // This must be an ASSERT: with an empty journal the next line would index past its end.
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].dataOut, r.data);
  }
  // The copies land in the caller's work buffer, which is what went.
  EXPECT_EQ(Bytes(work, work + 64), secret);
  // The challenge and the secret overwrite only the first 64 bytes, so the upper half still holds
  // what the public key row put there.
  EXPECT_EQ(Bytes(work + 64, work + 128), second);
}

// Bad arguments must be answered by a return code alone, before anything is sent. An unknown
// access mode gives 255; a missing pointer or a bad size gives 1.
TEST_F(U3Commands, Refusals) {
  uint8_t work[128] = {}, half[64] = {};
  const uint8_t block[12] = {0xFF, 0x99};
  struct Row {
    const char* name;
    std::function<int()> run;
    int result;
  };
  // Sizes sit just outside what the golden rows accept: 127 against 128 for the 12-byte CD lock,
  // 15 against 16 for open, 19 against 20 for the private area, 65537 against 65536 for query
  // service. The generic command refuses a null buffer even when the length is 0.
  const Row rows[] = {
      {"generic, access 2", [&] { return cmd->NTU32SS_Command(2, h(), 'E', 1, block, buf, 8); }, 255},
      {"generic, access 3", [&] { return cmd->NTU32SS_Command(3, h(), 'E', 2, block, buf, 0); }, 255},
      {"generic, no buffer", [&] { return cmd->NTU32SS_Command(1, h(), 0, 1, block, nullptr, 8); }, 1},
      {"generic, no buffer, no data", [&] { return cmd->NTU32SS_Command(1, h(), 0, 2, block, nullptr, 0); }, 1},
      {"generic, no CDB", [&] { return cmd->NTU32SS_Command(1, h(), 0, 2, nullptr, buf, 0); }, 1},
      {"device key, no buffer", [&] { return cmd->NTU3SS__RSA_Get_Device_Public_Key(true, h(), 0, nullptr); }, 1},
      {"host key, no work buffer",
       [&] { return cmd->NTU3SS__RSA_Set_Host_Public_Key(true, h(), 0, nullptr, half, half); }, 1},
      {"host key, no first half",
       [&] { return cmd->NTU3SS__RSA_Set_Host_Public_Key(true, h(), 0, work, nullptr, half); }, 1},
      {"host key, no second half",
       [&] { return cmd->NTU3SS__RSA_Set_Host_Public_Key(true, h(), 0, work, half, nullptr); }, 1},
      {"challenge, no work buffer",
       [&] { return cmd->NTU3SS__RSA_Set_Host_Random_Challenge(true, h(), 0, nullptr, half); }, 1},
      {"challenge, none", [&] { return cmd->NTU3SS__RSA_Set_Host_Random_Challenge(true, h(), 0, work, nullptr); }, 1},
      {"secret, none", [&] { return cmd->NTU3SS__RSA_Set_Host_Secret_Number(true, h(), 0, work, nullptr); }, 1},
      {"secret, no work buffer", [&] { return cmd->NTU3SS__RSA_Set_Host_Secret_Number(true, h(), 0, nullptr, half); },
       1},
      {"device secret, no buffer", [&] { return cmd->NTU3SS__RSA_Get_Device_Secret_Number(true, h(), 0, nullptr); }, 1},
      {"session type, no buffer", [&] { return cmd->NTU3SS__Get_Secure_Session_Type(true, h(), 0, nullptr, 0, 0); }, 1},
      {"query service, 65537", [&] { return cmd->NTU3_Query_Service(true, h(), 0, 1, big.data(), 65537); }, 1},
      {"query service, 0", [&] { return cmd->NTU3_Query_Service(true, h(), 0, 1, big.data(), 0); }, 1},
      {"query service, no buffer", [&] { return cmd->NTU3_Query_Service(true, h(), 0, 1, nullptr, 512); }, 1},
      {"settings, no buffer", [&] { return cmd->NTU3_GetSettings(true, h(), 0, nullptr); }, 1},
      {"configuration, no buffer", [&] { return cmd->NTU3_Get_Device_Configuration(true, h(), 0, nullptr); }, 1},
      {"CD lock 16, no buffer", [&] { return cmd->NTU3_CD_Lock(true, h(), 0, 1, uint32_t(128), nullptr); }, 1},
      {"CD lock 12, size 127", [&] { return cmd->NTU3_CD_Lock(true, h(), 0, 1, buf, uint16_t(127)); }, 1},
      {"CD lock 12, no buffer", [&] { return cmd->NTU3_CD_Lock(true, h(), 0, 1, nullptr, uint16_t(128)); }, 1},
      {"hint, 511", [&] { return cmd->NTU3_GetHint(true, h(), 0, 1, 0, buf, 511); }, 1},
      {"hint, no buffer", [&] { return cmd->NTU3_GetHint(true, h(), 0, 1, 0, nullptr, 512); }, 1},
      {"read page, 511", [&] { return cmd->NTU3__Read_Page(true, h(), 0, 1, 0, buf, 511); }, 1},
      {"write page, 511", [&] { return cmd->NTU3__Write_Page(true, h(), 0, 1, buf, 511); }, 1},
      {"write page, no buffer", [&] { return cmd->NTU3__Write_Page(true, h(), 0, 1, nullptr, 512); }, 1},
      {"scalable read, no buffer", [&] { return cmd->NTU3__Scalable_Read_Page(true, h(), 0, 0, 0, nullptr, 512); }, 1},
      {"scalable write, 0", [&] { return cmd->NTU3__Scalable_Write_Page(true, h(), 0, 0, 0, buf, 0); }, 1},
      {"scalable write, 65537", [&] { return cmd->NTU3__Scalable_Write_Page(true, h(), 0, 0, 0, big.data(), 65537); },
       1},
      {"scalable write, no buffer", [&] { return cmd->NTU3__Scalable_Write_Page(true, h(), 0, 0, 0, nullptr, 512); },
       1},
      {"area parameters, no buffer", [&] { return cmd->NTU3_Get_Area_Parameters(true, h(), 0, 1, nullptr); }, 1},
      {"private area, 19", [&] { return cmd->NTU3_U3PRA__Configure_Private_Area(true, h(), 0, 1, buf, 19); }, 1},
      {"private area kind, 19", [&] { return cmd->NTU3_U3PRA__Configure_Private_Area(true, h(), 0, 1, buf, 19, 0x1F); },
       1},
      {"private area, no buffer", [&] { return cmd->NTU3_U3PRA__Configure_Private_Area(true, h(), 0, 1, nullptr, 20); },
       1},
      {"open, 15", [&] { return cmd->NTU3_Open(true, h(), 0, 1, buf, 15); }, 1},
      {"open b, 15", [&] { return cmd->NTU3_Open(true, h(), 0, 1, buf, 15, 2); }, 1},
      {"second password, no buffer",
       [&] { return cmd->NTU3_U3PRA__Configure_2nd_Password(true, h(), 0, 1, nullptr, 16); }, 1},
      {"random, 63", [&] { return cmd->NTU3_U3PRA__Generate_Random_number(true, h(), 0, buf, 63); }, 1},
      {"read protected, 511", [&] { return cmd->NTU__Read_Protected_Page(true, h(), 0, 1, kPassword, buf, 511); }, 1},
      {"read protected, no password", [&] { return cmd->NTU__Read_Protected_Page(true, h(), 0, 1, nullptr, buf, 512); },
       1},
      {"write protected, no password",
       [&] { return cmd->NTU__Write_Protected_Page(true, h(), 0, 1, nullptr, buf, 512); }, 1},
      {"write protected, 511", [&] { return cmd->NTU__Write_Protected_Page(true, h(), 0, 1, kPassword, buf, 511); }, 1},
      {"read password, none", [&] { return cmd->NTU__Set_Read_Password(true, h(), 0, 0x0102, nullptr); }, 1},
      {"write password, none", [&] { return cmd->NTU__Set_Write_Password(true, h(), 0, 0x0102, nullptr); }, 1},
  };
  // A nonzero marker, since a buffer of zeros could not show that a call had cleared it.
  std::fill(std::begin(buf), std::end(buf), 0xAA);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(), r.result);
  }
  // The journal is never emptied between rows, so this one check covers all of them.
  EXPECT_TRUE(journal().empty());
  // Some of these reads clear the caller's bytes before sending, such as random number and read
  // protected, so their size check has to come before the clearing.
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(Bytes(work, work + 128), Bytes(128, 0));
}

TEST_F(U3Commands, RepliesReachTheCallerOnlyOnSuccess) {
  // A failed configuration read leaves the caller's bytes as they were.
  sim::vendor::addAnswer(drive(), {0xFF, 0x21}, Answer::checkCondition(5, 0x24, 0, 1));
  // Queued behind the failure: the first call meets the CHECK CONDITION and the second gets this
  // data.
  sim::vendor::addAnswer(drive(), {0xFF, 0x21}, Answer::withData(pattern(512, 3)));
  std::fill(std::begin(buf), std::end(buf), 0xAA);
  // A CHECK CONDITION comes back as -2, unlike the failed request further down, which returns its
  // Windows error code.
  EXPECT_EQ(cmd->NTU3_Get_Device_Configuration(true, h(), 0, buf), -2);
  EXPECT_EQ(Bytes(buf, buf + 512), Bytes(512, 0xAA));
  // The second call goes by letter and still gets the queued answer, because the script belongs to
  // the drive and not to a handle.
  EXPECT_EQ(cmd->NTU3_Get_Device_Configuration(false, INVALID_HANDLE_VALUE, 'E', buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 512), pattern(512, 3));
  // The marker just past the reply shows that no more than 512 bytes were written.
  EXPECT_EQ(buf[512], 0xAA);

  // The area parameters: the caller's 32 bytes are cleared first, filled only on success.
  sim::vendor::addAnswer(drive(), {0xFF, 0xA0}, Answer::failure(ERROR_IO_DEVICE, 2));
  sim::vendor::addAnswer(drive(), {0xFF, 0xA0}, Answer::withData(pattern(32, 5)));
  std::fill(std::begin(buf), std::end(buf), 0xAA);
  // The scripted failure has to be used up within this one call, as the next one already receives
  // the data.
  EXPECT_EQ(cmd->NTU3_Get_Area_Parameters(true, h(), 0, 7, buf), static_cast<int>(ERROR_IO_DEVICE));
  // Unlike the configuration read, a failure here does not keep the old contents, so a caller
  // cannot go on using earlier parameters after an error.
  EXPECT_EQ(Bytes(buf, buf + 32), Bytes(32, 0));
  EXPECT_EQ(buf[32], 0xAA);
  // The buffer is not refilled first, so the marker at byte 32 has now outlasted both calls.
  EXPECT_EQ(cmd->NTU3_Get_Area_Parameters(true, h(), 0, 7, buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 32), pattern(32, 5));
  EXPECT_EQ(buf[32], 0xAA);

  // The reads that clear the caller's size, and the reply as the drive sent it.
  struct Row {
    const char* name;
    std::function<int()> run;
    // The list does not own its bytes. They live as long as `rows`, which is brace-initialised in
    // place; a Row copied out to outlive it would be left with a dangling list.
    std::initializer_list<uint8_t> prefix;
    // `reply` is what the drive sends and `cleared` is the size the caller passed. `reply` must
    // not be the larger, because the checks subtract it from `cleared` as unsigned values.
    size_t reply, cleared;
  };
  // Random number asks for 100 bytes and gets 64, so bytes 64 to 99 must be zero and byte 100
  // untouched. Read protected asks for 700 and gets 512, leaving 188 zeros. In the last two rows
  // the sizes are equal and the zero check compares empty ranges.
  const Row rows[] = {
      {"random number",
       [&] { return cmd->NTU3_U3PRA__Generate_Random_number(true, h(), 0, buf, 100); },
       {0xFF, 0xE2},
       64,
       100},
      {"read protected",
       [&] { return cmd->NTU__Read_Protected_Page(true, h(), 0, 1, kPassword, buf, 700); },
       {0xFF, 0x63},
       512,
       700},
      {"query service",
       [&] { return cmd->NTU3_Query_Service(true, h(), 0, 1, buf, 300); },
       {0xFF, 0x00, 0x00},
       300,
       300},
      {"session type",
       [&] { return cmd->NTU3SS__Get_Secure_Session_Type(true, h(), 0, buf, 0, 0); },
       {0xFF, 0x8A},
       8,
       8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The four prefixes differ, so an answer scripted for one row cannot serve another.
    sim::vendor::addAnswer(drive(), r.prefix, Answer::withData(Bytes(r.reply, 0x5C)));
    // Refilled for every row; otherwise zeros left by an earlier row could pass for this row's
    // clearing.
    std::fill(std::begin(buf), std::end(buf), 0xAA);
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(Bytes(buf, buf + r.reply), Bytes(r.reply, 0x5C));
    EXPECT_EQ(Bytes(buf + r.reply, buf + r.cleared), Bytes(r.cleared - r.reply, 0));
    // The clearing must stop at the caller's size, or it would overwrite memory the caller did not
    // offer.
    EXPECT_EQ(buf[r.cleared], 0xAA);
  }
}
