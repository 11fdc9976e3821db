// The NVMe tunnel and its adapter on a simulated maker drive whose scripted answers stand in for
// the bridge: the blocks, CDBs and lengths of both forms, the completion rules and the adapter's
// reductions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "SdkTestSupport.h"
#include "TestMachine.h"
#include "sim/Clock.h"
#include "sim/Fault.h"
#include "sim/SdkDevice.h"
#include "transport/NvmeTunnel.h"

namespace {

using sdktest::hexOf;

// Takes two hex digits and one separator for each byte, hence the step of 3, and pads to 16 bytes
// because the journal's CDBs are compared at that length. A text of ten bytes gains six zeros.
std::string cdb(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  out.resize(16, 0);
  return hexOf(out);
}

// Every phase succeeds unless the test scripts otherwise; `extra` answers come first.
nlohmann::json answers(const nlohmann::json& extra = nlohmann::json::array()) {
  return sdktest::bridgeAnswers(extra);
}

// One drive, disk 1, carries the FAT32 volume F:, so a test can reach it by the letter 'F' or, in
// index mode, by the number 1. A scripted answer with a count gives way to the next entry once
// used up; one without a count goes on for every matching command.
struct BridgeMachine {
  explicit BridgeMachine(const nlohmann::json& extra = nlohmann::json::array())
      : machine([&](sim::MachineBuilder& b) {
          sim::DriveSpec maker = testsupport::small(sim::presets::makerUsbDrive(1));
          maker.sections["sdk"] = {{"family", "older"}, {"answers", answers(extra)}};
          b.addDrive(maker);
          b.withLayout(1, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
          sim::VolumeSpec data;
          data.partitions = {{1, 1}};
          data.fileSystem = "FAT32";
          data.mountPoints = {"F:\\"};
          b.withVolume(data);
        }) {}
  // Returns a copy, filtered to the pass-through calls. Clearing the machine's journal does not
  // touch a copy taken earlier, so a test must call this again after each new command.
  std::vector<sim::CommandRecord> log() { return machine->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT); }
  std::vector<std::string> cdbs() {
    std::vector<std::string> out;
    for (const auto& r : log()) out.push_back(hexOf(r.command));
    return out;
  }
  testsupport::ScopedMachine machine;
};

}  // namespace

TEST(CNvmepassCommand, Crc16) {
  const char* digits = "123456789";
  // 0x31C3 is the well-known check value of CRC-16/XMODEM (polynomial 0x1021, start value 0) over
  // these nine digits.
  EXPECT_EQ(CNvmepassCommand::Crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x31C3);
  EXPECT_EQ(CNvmepassCommand::SwapBytes16(0x31C3), 0xC331);
}

TEST(CNvmepassCommand, LongKeyCommand) {
  BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C3"}, {"status", 2}}}));
  CNvmepassCommand t;
  EXPECT_EQ(t.SendKey('F'), -2);  // the result of the completion read
  // C0 sends the command block, C1 is the phase without data and C3 fetches the completion. CDB
  // byte 4 counts 512-byte sectors and bytes 6 to 8 hold the length with the high byte first: 01
  // and 00 02 00 for 512 bytes.
  EXPECT_EQ(m.cdbs(), (std::vector<std::string>{cdb("06 FE C0 00 01 00 00 02 00"), cdb("06 FE C1 00 00 00 00 00 00"),
                                                cdb("06 FE C3 00 01 00 00 02 00")}));
  const auto log = m.log();
  EXPECT_EQ(log[0].transferLength, 512u);
  EXPECT_EQ(log[0].flags, 0u);
  EXPECT_EQ(log[1].transferLength, 0u);
  EXPECT_EQ(log[2].transferLength, 512u);
  EXPECT_EQ(log[2].flags, 1u);
  const auto& block = log[0].dataOut;
  EXPECT_EQ(block[0], 0xD0);
  // The top byte is widened before the shift: as a plain int, a value of 0x80 or more shifted by
  // 24 would not fit.
  uint32_t key = block[52] | (block[53] << 8) | (block[54] << 16) | (uint32_t(block[55]) << 24);
  EXPECT_EQ(key, kBridgeKey);
}

TEST(CNvmepassCommand, ReadsOfBothForms) {
  BridgeMachine m;
  CNvmepassCommand t;
  std::vector<uint8_t> data(4098, 0);
  ASSERT_EQ(t.Read80('F', data.data(), 4096), 0);
  auto log = m.log();
  ASSERT_EQ(log.size(), 3u);
  // The field counts dwords, low byte first: 4096 / 4 = 1024 = 0x400.
  EXPECT_EQ(hexOf(std::vector<uint8_t>(log[0].dataOut.begin() + 40, log[0].dataOut.begin() + 44)), "00 04 00 00 ");
  EXPECT_EQ(log[0].dataOut[48], 0x80);
  EXPECT_EQ(log[0].dataOut[0], 0xD2);
  EXPECT_EQ(hexOf(log[1].command), cdb("06 FE C2 00 08 00 00 10 00"));
  EXPECT_EQ(log[1].transferLength, 4096u);

  // NUMD drops the remainder; the data phase moves every byte.
  m.machine->log().clear();
  ASSERT_EQ(t.Read80('F', data.data(), 4098), 0);
  log = m.log();
  EXPECT_EQ(hexOf(std::vector<uint8_t>(log[0].dataOut.begin() + 40, log[0].dataOut.begin() + 44)), "00 04 00 00 ");
  EXPECT_EQ(log[1].transferLength, 4098u);

  m.machine->log().clear();
  ASSERT_EQ(t.Read80Short('F', data.data(), 4096), 0);
  // The short form uses the SCSI security-protocol commands, B5 for data out and A2 for data in.
  // Their length bytes show a 64-byte block (0x40), 4096 bytes of data (0x1000) and a 16-byte
  // completion (0x10), where the long form moves 512 bytes for both block and completion.
  EXPECT_EQ(m.cdbs(),
            (std::vector<std::string>{cdb("B5 FE 00 C0 00 00 00 00 00 40"), cdb("A2 FE 00 C2 00 00 00 00 10 00"),
                                      cdb("A2 FE 00 C3 00 00 00 00 00 10")}));
  log = m.log();
  std::vector<uint8_t> block(64, 0);
  block[0] = 0xD2;
  block[41] = 0x04;
  block[48] = 0x80;
  block[60] = 0x72;
  block[61] = 0x09;
  EXPECT_EQ(hexOf(log[0].dataOut), hexOf(block));

  // A short command without data sends 512 zero bytes.
  m.machine->log().clear();
  ASSERT_EQ(t.SendKeyShort('F'), 0);
  log = m.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(hexOf(log[1].command), cdb("B5 FE 00 C1 00 00 00 00 02 00"));
  EXPECT_EQ(log[1].transferLength, 512u);
  EXPECT_EQ(log[1].dataOut, std::vector<uint8_t>(64, 0));
}

TEST(CNvmepassCommand, TargetsOfThePhases) {
  sdktest::LibraryReset reset;
  BridgeMachine m;
  CNvmepassCommand t;
  uint8_t data[512];
  EXPECT_EQ(t.Read90('3', data, 512), 1);
  EXPECT_EQ(t.Read90Short('3', data, 512), 1);
  EXPECT_TRUE(m.log().empty());
  // From here the first argument is taken as a disk number, so 1 reaches disk 1 with no letter
  // involved; before it, '3' was refused as a letter with nothing sent.
  sdk::state().indexMode = 1;
  ASSERT_EQ(t.Read90(1, data, 512), 0);
  for (const auto& r : m.log()) EXPECT_EQ(r.via, "disk 1");
  m.machine->log().clear();
  ASSERT_EQ(t.Read90Short(1, data, 512), 0);
  for (const auto& r : m.log()) EXPECT_EQ(r.via, "disk 1");
}

TEST(CNvmepassCommand, ParameterRecordInTheBlock) {
  std::vector<uint8_t> record(224, 0), block(512, 0);
  record[128] = 0xD1;
  record[172] = 0x34, record[173] = 0x12;
  record[174] = 0x56;
  record[180] = 1, record[181] = 1, record[182] = 1, record[183] = 0xF;
  record[184] = 0x78, record[185] = 0x9A, record[186] = 0xFF;
  record[192] = 0x01, record[193] = 0x02, record[194] = 0xFF;
  record[196] = 0x03, record[197] = 0x04;
  record[200] = 0x05, record[201] = 0x06;
  record[205] = 0x0B;
  record[206] = 0x0C;
  record[208] = 0x3D;
  // Fields change place and shape on the way. Bytes 184 and 185 land swapped in 51 and 50, 0x0B
  // moves to the upper half of byte 58 as 0xB0, and 0x3D keeps only its low half as 0x0D. The 0xFF
  // at 186 and 194 reach no byte of the block: those positions are dropped.
  CNvmepassCommand::MapParameterRecord(record.data(), block.data());
  std::vector<uint8_t> expected(512, 0);
  expected[0] = 0xD1;
  expected[44] = 1, expected[45] = 0x34, expected[46] = 0x56;
  // The 0xF of record byte 183 fills the upper half and the three ones before it give 8, 4 and 1,
  // together 0xFD.
  expected[49] = 0xF0 | 0x08 | 0x04 | 0x01;
  expected[50] = 0x9A, expected[51] = 0x78;
  expected[52] = 0x01, expected[53] = 0x02, expected[54] = 0x03, expected[55] = 0x04;
  expected[56] = 0x05, expected[57] = 0x06, expected[58] = 0xB0, expected[59] = 0x0C, expected[60] = 0x0D;
  EXPECT_EQ(hexOf(block), hexOf(expected));
}

namespace {

// Byte 48 picks the sub-command and with it the completion rule. With null data and length 0 the
// command takes the C1 phase, so a script can fail C1 or shape C3 without a data transfer in
// between.
int executeSub(uint8_t sub) {
  uint8_t block[512] = {};
  block[48] = sub;
  CNvmepassCommand t;
  return t.Execute('F', block, nullptr, 0, 2, 20, INVALID_HANDLE_VALUE);
}

size_t completions(BridgeMachine& m) {
  size_t n = 0;
  for (const auto& r : m.log())
    if (r.command[0] == 0x06 && r.command[2] == 0xC3) ++n;
  return n;
}

// Bytes 2 and 3 are the two busy marks and byte 4 is the result. Sub-command 0x08 watches byte 2,
// and 0x10 watches byte 3.
std::string completion(uint8_t busy2, uint8_t busy3, uint8_t status) {
  std::vector<uint8_t> c(CNvmepassCommand::kCompletionBytes, 0);
  c[2] = busy2, c[3] = busy3, c[4] = status;
  return hexOf(c);
}

}  // namespace

TEST(CNvmepassCommand, CompletionRules) {
  // Waits advance the simulated clock, so the 3000 ms wait and the long busy polls below cost no
  // real time.
  sim::VirtualTimeScope virtualTime;
  {
    // 0x10: a 3000 ms wait, then polls until byte 3 clears; the result is byte 4.
    BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C3"}, {"data", completion(0, 1, 9)}, {"count", 2}},
                                           {{"cdb", "06 FE C3"}, {"data", completion(0, 0, 5)}}}));
    const uint64_t before = sim::Clock::instance().nowMs();
    // Two busy answers and a finished one make three reads. The 9 in the busy answers is dropped,
    // since byte 4 counts only once byte 3 is clear.
    EXPECT_EQ(executeSub(0x10), 5);
    EXPECT_GE(sim::Clock::instance().nowMs() - before, 3000u);
    EXPECT_EQ(completions(m), 3u);
  }
  {
    // 0x10: the third failed read ends it.
    BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C3"}, {"status", 2}}}));
    EXPECT_EQ(executeSub(0x10), -2);
    EXPECT_EQ(completions(m), 3u);
  }
  {
    // 0x08: the sixth failed read ends it, each with the 2000 s time-out; failures between
    // busy reads do not end it by themselves.
    BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C3"}, {"status", 2}}}));
    EXPECT_EQ(executeSub(0x08), -2);
    EXPECT_EQ(completions(m), 6u);
    for (const auto& r : m.log())
      if (r.command[2] == 0xC3) {
        EXPECT_EQ(r.timeout, 2000u);
      }
  }
  {
    BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C3"}, {"data", completion(1, 0, 0)}, {"count", 1}},
                                           {{"cdb", "06 FE C3"}, {"status", 2}, {"count", 2}},
                                           {{"cdb", "06 FE C3"}, {"data", completion(0, 1, 7)}}}));
    // Byte 2 busy, two failures, then byte 2 clear: four reads. Byte 3 is still 1 in the last
    // answer, yet 7 is returned, because this sub-command does not wait for it.
    EXPECT_EQ(executeSub(0x08), 7);
    EXPECT_EQ(completions(m), 4u);
  }
  {
    // Every other sub-command: one read, its byte 4.
    BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C3"}, {"data", completion(1, 1, 4)}}}));
    EXPECT_EQ(executeSub(0x37), 4);
    EXPECT_EQ(executeSub(0x80), 4);
    EXPECT_EQ(completions(m), 2u);
  }
  {
    // A completion of all ones, or one answered short, is no success.
    std::vector<uint8_t> ones(CNvmepassCommand::kCompletionBytes, 0xFF);
    BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C3"}, {"data", hexOf(ones)}, {"count", 1}},
                                           {{"cdb", "06 FE C3"}, {"data", "00 00 00 00 00 00 00 00"}}}));
    EXPECT_EQ(executeSub(0x80), 0xFF);
    EXPECT_EQ(executeSub(0x80), CSCSITransport::kDataInShort);
  }
  {
    // A data phase answered short fails before the completion is read.
    BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C2"}, {"data", "00 00 00 00"}}}));
    uint8_t data[512] = {};
    CNvmepassCommand t;
    uint8_t block[CNvmepassCommand::kLongBlock] = {};
    block[48] = 0x80;
    EXPECT_EQ(t.Execute('F', block, data, sizeof data, kDataIn, 20, INVALID_HANDLE_VALUE),
              CSCSITransport::kDataInShort);
    EXPECT_EQ(completions(m), 0u);
  }
  {
    // A failed data phase leaves the completion unread.
    BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C1"}, {"status", 2}}}));
    EXPECT_EQ(executeSub(0x37), -2);
    EXPECT_EQ(completions(m), 0u);
  }
  {
    // A completion that stays busy gives up after the bound.
    BridgeMachine m(nlohmann::json::array({{{"cdb", "06 FE C3"}, {"data", completion(1, 1, 0)}}}));
    EXPECT_EQ(executeSub(0x08), CNvmepassCommand::kGaveUp);
    // The scripted answer stays busy for good, so only the bound on reads ends the loop; without
    // it the call would not return.
    EXPECT_EQ(completions(m), size_t(CNvmepassCommand::kMaxBusyReads));
  }
}

TEST(CNvmeAdapter, ReductionsAndRefusals) {
  {
    // The short 0x80 read failing in each phase: 21.
    for (const char* phase : {"B5 FE 00 C0", "A2 FE 00 C2", "A2 FE 00 C3"}) {
      SCOPED_TRACE(phase);
      BridgeMachine m(nlohmann::json::array({{{"cdb", phase}, {"status", 2}}}));
      CNvmeAdapter a;
      uint8_t data[4096];
      // Whichever phase fails, the adapter gives 21, so a caller cannot tell the phases apart by
      // the result. The last argument picks the form: 1 is short, 0 is long.
      EXPECT_EQ(a.Read80('F', data, sizeof data, 1), 21);
      EXPECT_EQ(a.Read80('F', data, sizeof data, 0), 0);  // the long form is not scripted to fail
    }
  }
  BridgeMachine m;
  CNvmeAdapter a;
  EXPECT_EQ(a.SendKey('3', 0), 1);  // the tunnel's own value
  EXPECT_EQ(a.SendKey('F', 1), 0);
  m.machine->log().clear();
  uint8_t data[4096] = {};
  // Refused with nothing sent: Identify in the long form, the short reads without data, a
  // firmware chunk of 0.
  EXPECT_EQ(a.IdentifyShort('F', 0, 0, data, 4096, 0), 21);
  EXPECT_EQ(a.Read82('F', 0, data, 512, 1), 21);
  EXPECT_EQ(a.ReadE1('F', 2, data, 1), 21);
  EXPECT_EQ(a.Read88('F', data, 512, 1), 21);
  EXPECT_EQ(a.Read8110('F', data, 512, 1), 21);
  EXPECT_EQ(a.Read8111('F', data, 512, 1), 21);
  EXPECT_EQ(a.Read8126('F', data, 512, 1), 21);
  EXPECT_EQ(a.Read8127('F', data, 512, 1), 21);
  EXPECT_EQ(a.Read8132('F', data, 512, 1), 21);
  std::vector<uint8_t> image(10000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  // A chunk of 0 would never advance through the image, so it is refused, while an empty image
  // with a usable chunk is a success that sends no command.
  EXPECT_EQ(a.DownloadFirmwareShort('F', image.data(), 10000, 0), 21);
  EXPECT_EQ(a.DownloadFirmwareShort('F', image.data(), 0, 4096), 0);
  EXPECT_TRUE(m.log().empty());

  // The image in three pieces at dword 14 = 0, 1024, 2048.
  ASSERT_EQ(a.DownloadFirmwareShort('F', image.data(), 10000, 4096), 0);
  // Three pieces of three phases each make nine records: piece i has its block at record 3i and
  // its data at 3i + 1. The last piece is the rest, 10000 - 2 x 4096 = 1808 bytes.
  const auto log = m.log();
  ASSERT_EQ(log.size(), 9u);
  const uint32_t lengths[3] = {4096, 4096, 1808};
  for (int i = 0; i < 3; ++i) {
    const auto& block = log[3 * i].dataOut;
    EXPECT_EQ(block[0], 0xD1);
    EXPECT_EQ(block[48], 0xFF);
    EXPECT_EQ(block[49], 0x11);
    // Dword 14 begins at byte 4 x 14 = 56. It holds an offset in dwords, so each 4096-byte piece
    // adds 1024.
    EXPECT_EQ(block[56] | (block[57] << 8), 1024 * i);
    EXPECT_EQ(log[3 * i + 1].transferLength, lengths[i]);
    EXPECT_EQ(log[3 * i + 1].dataOut[0], image[4096 * i]);
  }

  // SendC0 is always the long form, through the caller's handle; ReadA0's short form is the long
  // 0x81/0x11 read.
  m.machine->log().clear();
  HANDLE h = CreateFileA("\\\\.\\F:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> record(224, 0);
  record[128] = 0xD2;
  EXPECT_EQ(a.SendC0('F', record.data(), 512, data, 1, h), 0);
  CloseHandle(h);
  EXPECT_EQ(a.ReadA0('F', data, 512, 0x40, 1), 0);
  const auto longLog = m.log();
  ASSERT_EQ(longLog.size(), 6u);
  // Two commands of three phases each. Opcode 06 throughout shows that the 1 passed to both calls
  // did not bring in the short form's commands.
  for (const auto& r : longLog) EXPECT_EQ(r.command[0], 0x06);
  EXPECT_EQ(longLog[0].dataOut[48], 0xC0);
  EXPECT_EQ(longLog[3].dataOut[48], 0x81);
  EXPECT_EQ(longLog[3].dataOut[49], 0x11);
}

TEST(CNvmeAdapter, Utilities) {
  const uint8_t bytes[] = {0x78, 0x56};
  EXPECT_EQ(CNvmeAdapter::ReadLittleEndian(bytes, 0, 2), 0x5678u);
  EXPECT_EQ(CNvmeAdapter::ReadLittleEndian(bytes, 0, 0), 0u);
  const uint32_t in[] = {1, 2, 3, 4, 5};
  const uint8_t out[] = {0, 1, 2, 2, 3};
  // The result is the smallest n for which 2 to the power n reaches the input: 3 and 4 would both
  // give 2, and 5 gives 3.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CNvmeAdapter::CeilLog2(in[i]), out[i]) << in[i];
  // Zero has no logarithm, and the result is the same 0 as for 1, so a caller to whom the
  // difference matters must test for zero first.
  EXPECT_EQ(CNvmeAdapter::FloorLog2(0), 0u);
  EXPECT_EQ(CNvmeAdapter::FloorLog2(1), 0u);
  EXPECT_EQ(CNvmeAdapter::FloorLog2(0x80000000u), 31u);
  int64_t stored = 0;
  EXPECT_EQ(CurrentTime(&stored), stored);
  EXPECT_GT(stored, 1600000000);
}
