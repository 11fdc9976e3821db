// The simulated W62 bridge's answers to the secure update, reached with tunnel requests built by
// hand: the NVMe Identify, firmware download and commit of the short form, 0xC4, the raw 0x99
// command, and how a refused command shows in its data phase and its completion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/SdkDevice.h"
#include "sim/W62Security.h"

namespace {

using scsitest::Dir;
using scsitest::Reply;
using scsitest::sendBuffered;

// Travels in dword 13 of the 0xD0 block whose sub-command is 0. Being little endian there, byte 52
// holds 0xA7 and byte 55 holds 0x6B.
constexpr uint32_t kKey = 0x6B3D91A7;

void putLe(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Pads the head to 16 zeroed bytes, then writes the transfer length big endian after it. The short
// form has a 4 byte head and its length in bytes 6 to 9; the long form has a 3 byte head and
// starts its lengths at byte 3, so neither overwrites its head.
std::vector<uint8_t> cdb(std::vector<uint8_t> head, uint32_t length, bool shortForm) {
  head.resize(16, 0);
  if (shortForm) {
    for (int i = 0; i < 4; ++i) head[6 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  } else {
    // The long form carries the length twice: in units of 512 bytes in bytes 3 and 4, and in bytes
    // in bytes 5 to 8. For 4096 that is 00 08, then 00 00 10 00.
    head[3] = static_cast<uint8_t>(length >> 17), head[4] = static_cast<uint8_t>(length >> 9);
    for (int i = 0; i < 4; ++i) head[5 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
  return head;
}

// One command takes three requests in order: the block, a single data phase (none, out or in), and
// the status read. The short form helpers below each send one of them, so a test can check where a
// refusal appears.
struct Bridge {
  explicit Bridge(const nlohmann::json& section)
      : machine([&](sim::MachineBuilder& b) {
          sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1));
          s.sections["sdk"] = section;
          b.addDrive(s);
        }) {
    h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  }
  // The body runs before the members are destroyed, so the handle is closed while the simulated
  // machine still exists.
  ~Bridge() { CloseHandle(h); }
  // A copy would close the same handle a second time.
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The short form's block with its CRC field left zero (taken unchecked).
  Reply block(uint8_t opcode, uint32_t sub, uint32_t numd, uint32_t dword13 = 0, uint32_t dword14 = 0) {
    std::vector<uint8_t> b(64, 0);
    b[0] = opcode;
    // A plain count of dwords, not one less: 1024 goes with a data phase of 4096 bytes.
    putLe(&b[40], numd);
    putLe(&b[48], sub);
    putLe(&b[52], dword13);
    putLe(&b[56], dword14);
    return sendBuffered(h, cdb({0xB5, 0xFE, 0x00, 0xC0}, 64, true), Dir::Out, 64, b);
  }
  // A command without data still needs its 0xC1 phase, because that is where it succeeds or fails.
  // The short form gives it a length of 512, the long form a length of 0.
  Reply none() { return sendBuffered(h, cdb({0xB5, 0xFE, 0x00, 0xC1}, 512, true), Dir::Out, 512); }
  Reply out(const std::vector<uint8_t>& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    return sendBuffered(h, cdb({0xB5, 0xFE, 0x00, 0xC1}, n, true), Dir::Out, n, data);
  }
  Reply in(uint32_t n) { return sendBuffered(h, cdb({0xA2, 0xFE, 0x00, 0xC2}, n, true), Dir::In, n); }
  Reply status() { return sendBuffered(h, cdb({0xA2, 0xFE, 0x00, 0xC3}, 16, true), Dir::In, 16); }
  // Runs the key command through all three phases. It must come before the vendor commands a test
  // expects to succeed. A failed ASSERT returns from this function only, not from the calling
  // test.
  void key() {
    ASSERT_EQ(block(0xD0, 0, 0, kKey).spt.ScsiStatus, 0);
    ASSERT_EQ(none().spt.ScsiStatus, 0);
    ASSERT_EQ(status().spt.ScsiStatus, 0);
  }
  testsupport::ScopedMachine machine;
  HANDLE h = INVALID_HANDLE_VALUE;
};

// Joins bytes 14 and 15 of the 16 byte completion and shifts out bit 0, the NVMe phase tag. Bytes
// 04 00 thus give status 2.
uint16_t statusField(const Reply& r) {
  return static_cast<uint16_t>((r.data[14] | (r.data[15] << 8)) >> 1);
}

}  // namespace

TEST(SimW62Bridge, IdentifyAnswersTheUpdateGranularity) {
  struct Case {
    nlohmann::json section;
    uint8_t byte319;
  } cases[] = {{{{"family", "w62"}}, 1},
               {{{"family", "w62"}, {"fwug", 2}}, 2},
               {{{"family", "w62"}, {"patches", {{"NVME_IDENTIFY", {{"319", 255}}}}}}, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte319);
    // A new machine for each case, so the refusal before the key command is tested every time.
    Bridge b(c.section);
    // Before the key command the bridge refuses it like every vendor command.
    ASSERT_EQ(b.block(0xD2, 0x06FF, 1024).spt.ScsiStatus, 0);
    // The block itself was accepted; the refusal shows only here, as SCSI status 2, check
    // condition.
    EXPECT_EQ(b.in(4096).spt.ScsiStatus, 2);
    b.key();
    // The low byte 0xFF lands in byte 48 and the NVMe opcode, 0x06 for Identify, in byte 49.
    // Download (0x11FF) and commit (0x10FF) are built the same way.
    ASSERT_EQ(b.block(0xD2, 0x06FF, 1024).spt.ScsiStatus, 0);
    const Reply r = b.in(4096);
    ASSERT_EQ(r.spt.ScsiStatus, 0);
    EXPECT_EQ(r.data[319], c.byte319);
    EXPECT_EQ(r.data[256] & 0x04, 0x04);  // firmware download and commit supported
    EXPECT_EQ(statusField(b.status()), 0);
  }
}

// The downloads succeed whatever the bytes are; the image is judged only at the commit.
TEST(SimW62Bridge, CommitOfAnImageThatIsNoInformationBlockIsRefused) {
  Bridge b(nlohmann::json{{"family", "w62"}});
  b.key();
  // Two pieces of 4096 bytes at dword offsets 0 and 1024, then the commit.
  for (uint32_t piece = 0; piece < 2; ++piece) {
    ASSERT_EQ(b.block(0xD1, 0x11FF, 1024, 0, piece * 1024).spt.ScsiStatus, 0);
    EXPECT_EQ(b.out(std::vector<uint8_t>(4096, 0x5A)).spt.ScsiStatus, 0);
    EXPECT_EQ(statusField(b.status()), 0);
  }
  ASSERT_EQ(b.block(0xD0, 0x10FF, 0).spt.ScsiStatus, 0);
  const Reply data = b.none();
  EXPECT_EQ(data.spt.ScsiStatus, 2);
  ASSERT_GE(data.sense.size(), 13u);
  // In fixed format sense data the low four bits of byte 2 are the key, 5 for illegal request, and
  // byte 12 is the additional code, 0x26 for an invalid field in the parameter list. Hence the
  // size check for 13 bytes.
  EXPECT_EQ(data.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(data.sense[12], 0x26);
  // The status read still works after the failed phase and carries the NVMe side of the refusal.
  EXPECT_EQ(statusField(b.status()), sim::w62::kSecureInvalidField);
  EXPECT_FALSE(sim::w62::secureState(*b.machine->drive(1)).infoAccepted);
}

TEST(SimW62Bridge, HandshakeWithoutInformationBlockIsASequenceError) {
  Bridge b(nlohmann::json{{"family", "w62"}});
  // Long form: the no-data phase fails; the completion's byte 4 tells why.
  ASSERT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC0}, 512, false), Dir::Out, 512,
                         [] {
                           std::vector<uint8_t> k(512, 0);
                           k[0] = 0xD0;
                           // The long form block is 512 bytes, but the opcode, sub-command and
                           // dword 13 keep the offsets of the short form.
                           putLe(&k[52], kKey);
                           return k;
                         }())
                .spt.ScsiStatus,
            0);
  ASSERT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC1}, 0, false), Dir::Out, 0).spt.ScsiStatus, 0);
  ASSERT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC3}, 512, false), Dir::In, 512).spt.ScsiStatus, 0);
  std::vector<uint8_t> c4(512, 0);
  c4[0] = 0xD0;
  c4[48] = 0xC4;
  ASSERT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC0}, 512, false), Dir::Out, 512, c4).spt.ScsiStatus, 0);
  const Reply data = sendBuffered(b.h, cdb({0x06, 0xFE, 0xC1}, 0, false), Dir::Out, 0);
  EXPECT_EQ(data.spt.ScsiStatus, 2);
  ASSERT_GE(data.sense.size(), 13u);
  // 0x2C is the SCSI code for a command sequence error, unlike the 0x26 of a refused image.
  EXPECT_EQ(data.sense[12], 0x2C);
  const Reply completion = sendBuffered(b.h, cdb({0x06, 0xFE, 0xC3}, 512, false), Dir::In, 512);
  ASSERT_EQ(completion.spt.ScsiStatus, 0);
  EXPECT_EQ(completion.data[4], sim::w62::kSecureSequenceError);
  // The next command's completion starts clean.
  std::vector<uint8_t> read80(512, 0);
  read80[0] = 0xD2;
  read80[48] = 0x80;
  putLe(&read80[40], 1024);
  ASSERT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC0}, 512, false), Dir::Out, 512, read80).spt.ScsiStatus, 0);
  ASSERT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC2}, 4096, false), Dir::In, 4096).spt.ScsiStatus, 0);
  EXPECT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC3}, 512, false), Dir::In, 512).data[4], 0);
}

TEST(SimW62Bridge, RawSecureInformationCommand) {
  Bridge b(nlohmann::json{{"family", "w62"}});
  std::vector<uint8_t> raw(16, 0);
  raw[0] = 0x99;
  // Not an information block: refused, and recorded with its 4096 bytes.
  b.machine->log().clear();
  const Reply r = sendBuffered(b.h, raw, Dir::Out, 4096, std::vector<uint8_t>(4096, 0x11));
  EXPECT_EQ(r.spt.ScsiStatus, 2);
  const auto records = b.machine->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].note, "0x99 secure information");
  EXPECT_EQ(records[0].transferLength, 4096u);
  // Any other length, or data in, is no such command.
  EXPECT_EQ(sendBuffered(b.h, raw, Dir::Out, 2560, std::vector<uint8_t>(2560, 0)).spt.ScsiStatus, 2);
  EXPECT_EQ(sendBuffered(b.h, raw, Dir::In, 4096).spt.ScsiStatus, 2);
}

TEST(SimW62Bridge, FailingStandardCommandsByTheirWord) {
  // The failure is matched on the whole sub-command word: 0x06FF still passes, while 0x11FF has
  // its block accepted and fails in the data phase.
  Bridge b({{"family", "w62"}, {"tunnelFail", {0x11FF}}});
  b.key();
  ASSERT_EQ(b.block(0xD2, 0x06FF, 1024).spt.ScsiStatus, 0);
  EXPECT_EQ(b.in(4096).spt.ScsiStatus, 0);
  ASSERT_EQ(b.block(0xD1, 0x11FF, 1024).spt.ScsiStatus, 0);
  EXPECT_EQ(b.out(std::vector<uint8_t>(4096, 0)).spt.ScsiStatus, 2);
}

TEST(SimW62Bridge, ScriptedSubCommandStaysBusyThenGivesItsStatus) {
  struct Case {
    uint8_t sub;
    size_t busyByte;
  } cases[] = {{0x10, 3}, {0x08, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    // The script is keyed by the sub-command in decimal, so 0x10 is looked up as "16".
    Bridge b(
        nlohmann::json{{"family", "w62"}, {"script", {{std::to_string(c.sub), {{"status", 7}, {"busyReads", 2}}}}}});
    std::vector<uint8_t> key(512, 0);
    key[0] = 0xD0;
    putLe(&key[52], kKey);
    std::vector<uint8_t> cmd(512, 0);
    cmd[0] = 0xD0;
    cmd[48] = c.sub;
    for (const auto& block : {key, cmd}) {
      ASSERT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC0}, 512, false), Dir::Out, 512, block).spt.ScsiStatus, 0);
      ASSERT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC1}, 0, false), Dir::Out, 0).spt.ScsiStatus, 0);
      // Only the key command's completion is read here. Reading the scripted command's too would
      // use up one of its two busy reads before the loop counts them.
      if (block == key) {
        ASSERT_EQ(sendBuffered(b.h, cdb({0x06, 0xFE, 0xC3}, 512, false), Dir::In, 512).spt.ScsiStatus, 0);
      }
    }
    // Reads 0 and 1 show the busy byte set and status 0; read 2 shows it cleared and the scripted
    // status 7. Which byte signals busy depends on the sub-command: 3 for 0x10, 2 for 0x08.
    for (int read = 0; read < 3; ++read) {
      const Reply r = sendBuffered(b.h, cdb({0x06, 0xFE, 0xC3}, 512, false), Dir::In, 512);
      ASSERT_EQ(r.spt.ScsiStatus, 0);
      EXPECT_EQ(r.data[c.busyByte], read < 2 ? 1 : 0) << read;
      EXPECT_EQ(r.data[4], read < 2 ? 0 : 7) << read;
    }
  }
}
