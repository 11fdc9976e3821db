// The maker's controller behind the USB bridge, driven by vendor blocks written by hand: its
// stages as INQUIRY shows them, the ROM code's program store, the ISP code's buffers and
// parameter blocks, the blocks each stage refuses, the settings that make it misbehave, the
// injected faults and the power cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/MakerController.h"
#include "sim/NandSequencer.h"
#include "sim/UsbBridge.h"
#include "sim/VendorController.h"

using testsupport::ScopedMachine;
using testsupport::small;
using namespace scsitest;
using sim::maker::Stage;

namespace {

using Cdb = std::vector<uint8_t>;

// Builds a 16-byte command block from its leading bytes and leaves the rest zero. The copy is not
// bounded, so head may hold at most 16 bytes.
Cdb block(std::initializer_list<uint8_t> head) {
  Cdb c(16, 0);
  std::copy(head.begin(), head.end(), c.begin());
  return c;
}

// Moves the firmware stage to the ROM stage. The move to the ISP stage below is accepted only in
// ROM, after both header and body have been stored.
const Cdb kJumpRom = block({0x06, 0xB3, 0x02, 0x00, 0x08});
const Cdb kJumpIsp = block({0x06, 0xB3, 0x04, 0xFF});
// Byte 4 is the reply length, here 8; the long form of the status puts 0x40 there for 64 bytes. A
// transfer of another length is refused.
const Cdb kStatus = block({0x06, 0xB0, 0x00, 0x00, 0x08, 0x00});
const Cdb kVersion = block({0x06, 0xE6, 0x00});
const Cdb kParameters = block({0x06, 0xE6, 0x01});
const Cdb kIndexes = block({0x06, 0xFA});

// Offset and sector count are big-endian, in bytes 3-4 and 7-8. Mode 3 stores the header and mode
// 2 the body, so program(2, 0, 1) gives 06 B1 02 00 00 00 00 00 01.
Cdb program(uint8_t mode, uint16_t offset, uint16_t sectors, uint8_t op = 0xB1) {
  return block({0x06, op, mode, uint8_t(offset >> 8), uint8_t(offset), 0, 0, uint8_t(sectors >> 8), uint8_t(sectors)});
}
// Sectors are counted from the start of the body, not of the image: sector 0 is the one after the
// 512-byte header.
Cdb readBack(uint16_t sector, uint16_t count) {
  return block({0x06, 0x21, 0x10, uint8_t(sector >> 8), uint8_t(sector), 0, 0, uint8_t(count >> 8), uint8_t(count)});
}
// The mode picks one of the lists under "flashIds" in the fixture's settings.
Cdb flashIds(uint8_t mode) {
  return block({0x06, 0x56, mode, 0});
}
// A six-byte block, unlike the vendor ones. The allocation length in byte 4 may differ from the
// transfer length, and the tests use that on purpose.
Cdb inquiry(uint8_t allocation) {
  return {0x12, 0, 0, 0, allocation, 0};
}

// Takes n bytes as text, zero bytes included. Nothing is checked, so at + n must lie within the
// data.
std::string text(const std::vector<uint8_t>& d, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(&d[at]), n);
}

// Sense key, ASC and ASCQ of fixed-format sense.
std::vector<int> senseOf(const Reply& r) {
  // Sense too short to hold an ASCQ gives an empty list, which equals none of the expected
  // triples, so the comparison fails without reading past the end.
  if (r.sense.size() < 14) return {};
  // The low four bits of byte 2 are the sense key; the upper bits are flags and would spoil the
  // comparison.
  return {r.sense[2] & 0x0F, r.sense[12], r.sense[13]};
}
// Illegal request, invalid command operation code: the answer to a block the current stage does
// not have.
const std::vector<int> kInvalidOpcode{0x05, 0x20, 0x00};

// The opcode is either one byte, such as 0x12, or the first two bytes of the block, such as
// 0x06B1. After the given number of matching requests the drive answers normally again.
sim::Fault failing(int opcode, int times, uint32_t error) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  f.opcode = opcode;
  f.remaining = times;
  f.win32Error = error;
  return f;
}

// Each test gets its own machine, so stage, stored image and recorded blocks start fresh. Tests
// act on the drive through the handle and look behind the wire through drive().
class SimMakerController : public ::testing::Test {
 protected:
  ScopedMachine m{[](sim::MachineBuilder& b) {
    sim::DriveSpec d = small(sim::presets::makerNvmeBridge(0, "KLU"));
    // The maker controller's own model: without the SDK firmware's pages, which answer the
    // firmware stage's 06 05 first.
    d.sections.erase("sdk");
    // These 13 characters are padded with spaces to the 16 of the INQUIRY product field. "HV T"
    // starts at its character 5, where the later stages show "PRAM" and "SORTER".
    d.product = "KLU  HV T 1TB";
    // One list per chip-enable mode, one entry per CE, and each entry takes 16 bytes of the reply.
    // In mode 2 the second ID is entry 4, so it appears at byte 64; empty entries read as zeros.
    d.sections["controller"]["flashIds"] = {
        {"0", {{0x98, 0x3C, 0x98, 0xB3}, {0x98, 0x3C, 0x98, 0xB3}, {0, 0}, {0xFF, 0xFF}}},
        {"2", {{0x98, 0x3C, 0x98, 0xB3}, {}, {}, {}, {0x98, 0x3C, 0x98, 0xB3}}}};
    d.sections["controller"]["ispVersion"] = "ISP-TEST-0042";
    b.addDrive(d);
  }};
  HANDLE h = INVALID_HANDLE_VALUE;

  // Direct access to the simulated drive. Reading or changing it this way sends no command, so it
  // works whatever stage the controller is in.
  sim::Drive& drive() { return *m->drive(0); }
  // Also called by tests that closed the handle and want a new one. It overwrites h, so the old
  // handle must be closed first.
  void open() {
    h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void SetUp() override { open(); }
  // Closes whichever handle is current, so a test that closes h itself must open it again before
  // it ends.
  void TearDown() override { CloseHandle(h); }

  Reply none(const Cdb& c) { return sendBuffered(h, c, Dir::None, 0); }
  Reply in(const Cdb& c, uint32_t n) { return sendBuffered(h, c, Dir::In, n); }
  // The transfer length is the size of the data, so a length error is provoked by passing a vector
  // of another size.
  Reply out(const Cdb& c, const std::vector<uint8_t>& data) {
    return sendBuffered(h, c, Dir::Out, static_cast<uint32_t>(data.size()), data);
  }
  // An ASSERT here leaves only this helper; the calling test goes on after the failure is
  // recorded.
  static void good(const Reply& r) {
    ASSERT_TRUE(r.ok) << r.error;
    // Two results are kept apart: ok tells whether the request went through, ScsiStatus whether
    // the device accepted it. A refused block has ok true and status 2, with the reason in the
    // sense data.
    ASSERT_EQ(r.spt.ScsiStatus, 0) << std::hex << int(r.sense.size() > 12 ? r.sense[12] : 0);
  }
  // Returns the product field, bytes 16 to 31 of the INQUIRY data. Character 5 of this text is
  // therefore byte 21 of the reply.
  std::string stageText() {
    const Reply r = in(inquiry(36), 44);
    EXPECT_TRUE(r.ok);
    return text(r.data, 16, 16);
  }
  // The ROM stage with the 513-byte image stored as a header and one (padded) sector.
  void storeImage(const std::vector<uint8_t>& image) {
    // The image must have at least 512 bytes, because the header is cut from it without a check.
    // The order is fixed: jump to ROM, then header, then body.
    good(none(kJumpRom));
    good(out(program(3, 0, 1), {image.begin(), image.begin() + 512}));
    std::vector<uint8_t> body(image.begin() + 512, image.end());
    // Rounds up to whole sectors: one byte gives (1 + 511) / 512 * 512 = 512, and a body of
    // exactly 512 stays as it is.
    body.resize((body.size() + 511) / 512 * 512, 0);
    good(out(program(2, 0, static_cast<uint16_t>(body.size() / 512)), body));
  }
  void toIsp() {
    // 513 bytes is the smallest image with both a header and a body, which the jump to the ISP
    // code demands.
    std::vector<uint8_t> image(513, 0x11);
    storeImage(image);
    good(none(kJumpIsp));
  }
};

// Walks the normal path once, from firmware through ROM to ISP, and checks after each step both
// what the wire shows and what the model holds.
TEST_F(SimMakerController, FirmwareToRomToIspWithAStoredImage) {
  // Firmware: the product text as the bridge answers it, the smaller of allocation and transfer.
  Reply r = in(inquiry(36), 44);
  good(r);
  EXPECT_EQ(r.spt.DataTransferLength, 36u);
  EXPECT_EQ(text(r.data, 8, 7), "Velmora");
  EXPECT_EQ(text(r.data, 16, 16), "KLU  HV T 1TB   ");
  EXPECT_EQ(text(r.data, 21, 4), "HV T");
  // Now the allocation length is the larger one: 68 is asked for, 44 can be moved, and 44 is
  // reported. Before, 36 of 44 were used.
  r = in(inquiry(68), 44);
  good(r);
  EXPECT_EQ(r.spt.DataTransferLength, 44u);
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Firmware);

  good(none(kJumpRom));
  r = in(inquiry(36), 44);
  good(r);
  EXPECT_EQ(text(r.data, 21, 4), "PRAM");
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Rom);

  std::vector<uint8_t> image(513);
  // The last byte, image[512], is 3587 mod 256 = 3. As the only non-zero byte of the padded body
  // it sets the body clearly apart from the header.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  good(out(program(3, 0, 1), {image.begin(), image.begin() + 512}));
  r = in(kStatus, 8);
  good(r);
  // The first status byte tells which part arrived: 0x55 after the header, 0xA5 after the body.
  EXPECT_EQ(r.data[0], 0x55);
  std::vector<uint8_t> body(512, 0);
  body[0] = image[512];
  good(out(program(2, 0, 1), body));
  r = in(kStatus, 8);
  good(r);
  EXPECT_EQ(r.data[0], 0xA5);
  r = in(readBack(0, 1), 512);
  good(r);
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 512), body);
  EXPECT_EQ(sim::maker::storedHeader(drive()), std::vector<uint8_t>(image.begin(), image.begin() + 512));
  // Read back past the stored body is out of range.
  r = in(readBack(1, 1), 512);
  EXPECT_EQ(r.spt.ScsiStatus, 2);
  // Illegal request, logical block address out of range. The block itself is known, so this is not
  // the invalid-opcode answer.
  EXPECT_EQ(senseOf(r), (std::vector<int>{0x05, 0x21, 0x00}));

  good(none(kJumpIsp));
  r = in(inquiry(68), 44);
  good(r);
  EXPECT_EQ(text(r.data, 21, 6), "SORTER");
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Isp);

  // The ISP code: version, buffer indexes, flash IDs per chip-enable mode, parameter blocks.
  r = in(kVersion, 32);
  good(r);
  // The version is 13 characters and a terminating zero. The explicit length 14 keeps that zero in
  // the expected string; without it the constructor would stop there.
  EXPECT_EQ(text(r.data, 0, 14), std::string("ISP-TEST-0042\0", 14));
  r = in(kIndexes, 6);
  good(r);
  // These are the numbers that the 06 FC and 06 FD blocks of the next test carry in byte 2 to
  // choose a buffer.
  EXPECT_EQ(r.data[4], 0x02);
  EXPECT_EQ(r.data[5], 0x04);
  r = in(flashIds(0), 512);
  good(r);
  EXPECT_EQ(r.data[0], 0x98);
  EXPECT_EQ(r.data[16 + 1], 0x3C);
  // Entry 3 of mode 0 is at 3 * 16 = 48. Byte 64 would be a fifth entry, which the list does not
  // have, so it is zero.
  EXPECT_EQ(r.data[48], 0xFF);
  EXPECT_EQ(r.data[64], 0x00);
  r = in(flashIds(2), 512);
  good(r);
  EXPECT_EQ(r.data[16], 0x00);
  EXPECT_EQ(r.data[64], 0x98);
  EXPECT_EQ(r.data[65], 0x3C);

  std::vector<uint8_t> first(512, 0xA1), second(512, 0xB2);
  // Two stores with different bytes show that the second replaces the first instead of being added
  // to it.
  good(out(kParameters, first));
  good(out(kParameters, second));
  EXPECT_EQ(sim::maker::parameterBlock(drive()), second);
}

TEST_F(SimMakerController, IspBuffersParametersAndTheSequencer) {
  // The query returns this value little-endian, so 0x12345678 is expected as 78 56 34 12.
  drive().spec().sections["controller"]["queryValue"] = 0x12345678;
  toIsp();
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
  // Byte 3 is the number of 512-byte sectors: 2 for the 1024 bytes moved.
  good(out(block({0x06, 0xFC, 0x04, 2}), data));
  Reply r = in(block({0x06, 0xFD, 0x04, 2}), 1024);
  good(r);
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 1024), data);

  r = in(block({0x06, 0xE6, 0x09, 0}), 4);
  good(r);
  EXPECT_EQ((std::vector<uint8_t>(r.data.begin(), r.data.begin() + 4)), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  good(none(block({0x06, 0xE6, 0x09, 2})));
  good(none(block({0x06, 0xE6, 0x02, 0x00, 0x07})));
  // The firmware's direct erase is not the ISP code's: the host erases with a script.
  EXPECT_EQ(senseOf(none(block({0x06, 0xF6, 0xCE, 1, 0}))), kInvalidOpcode);

  // The first pattern is repeated through buffer 04 and the second through buffer 02 when the
  // script is triggered. Byte 511 is odd, so it holds the second pattern byte, 0xAD.
  sim::maker::setSequencerFill(drive(), {0xDE, 0xAD}, {0x5C});
  std::vector<uint8_t> script(512, 0);
  script[0] = 0x01;
  script[1] = 0x00;
  script[2] = 0xCE;
  // The script travels as the data of the trigger block. It overwrites what was stored in buffer
  // 04 above, which the next read shows.
  good(out(block({0x06, 0xFE, 0x00, 0x01, 0x00, 1, 0x33, 2}), script));
  r = in(block({0x06, 0xFD, 0x04, 1}), 512);
  good(r);
  EXPECT_EQ(r.data[0], 0xDE);
  EXPECT_EQ(r.data[511], 0xAD);
  r = in(block({0x06, 0xFD, 0x02, 1}), 512);
  good(r);
  EXPECT_EQ(r.data[0], 0x5C);
  EXPECT_EQ(r.data[511], 0x5C);

  const auto recs = sim::maker::recordedBlocks(drive());
  // Only the E6 09 set, the E6 02 set and the trigger are recorded. Image programs, jumps, buffer
  // transfers, the query and the refused erase leave no entry, so a change there would shift these
  // indexes.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].cdb[3], 2);     // E6 09 mode 2
  EXPECT_EQ(recs[1].cdb[4], 0x07);  // E6 02 value
  EXPECT_EQ(recs[2].cdb[6], 0x33);  // the trigger's option byte
  EXPECT_EQ(recs[2].data, script);
}

// One refused block: the stage to prepare, the request to send and the sense triple it must
// produce.
struct StageCase {
  const char* name;
  int stage;  // 0 firmware, 1 ROM, 2 ROM with only a header
  Cdb cdb;
  Dir dir;
  uint32_t length;
  std::vector<int> sense;
};

TEST_F(SimMakerController, BlocksTheStageDoesNotKnowAreRefused) {
  // Illegal request, command sequence error: the ROM code knows the jump but does not yet have the
  // whole image.
  const std::vector<int> sequence{0x05, 0x2C, 0x00};
  const std::vector<StageCase> cases = {
      {"buffer read in firmware", 0, block({0x06, 0xFD, 0x04, 1}), Dir::In, 512, kInvalidOpcode},
      {"ISP version in firmware", 0, kVersion, Dir::In, 32, kInvalidOpcode},
      {"ISP program in firmware", 0, program(3, 0, 1), Dir::Out, 512, kInvalidOpcode},
      {"read back in firmware", 0, readBack(0, 1), Dir::In, 512, kInvalidOpcode},
      {"ISP jump in firmware", 0, kJumpIsp, Dir::None, 0, kInvalidOpcode},
      {"buffer indexes in ROM", 1, kIndexes, Dir::In, 6, kInvalidOpcode},
      {"trigger in ROM", 1, block({0x06, 0xFE, 0, 1, 0, 1, 0, 2}), Dir::Out, 512, kInvalidOpcode},
      {"ISP jump before the header", 1, kJumpIsp, Dir::None, 0, sequence},
      {"ISP jump before the body", 2, kJumpIsp, Dir::None, 0, sequence},
      {"unknown block in ROM", 1, block({0x06, 0x99}), Dir::None, 0, kInvalidOpcode},
      {"flash IDs in ROM", 1, block({0x06, 0x56}), Dir::In, 512, kInvalidOpcode},
      {"info-block write in ROM", 1, block({0x06, 0x06, 0x01}), Dir::Out, 512, kInvalidOpcode},
      // The image's sectors are the firmware's to move, not the boot ROM's.
      {"CD-sector read in ROM", 1, block({0xF3, 0x00, 0x42, 0, 0, 0, 0, 4, 0, 0, 0, 1}), Dir::In, 2048,
       kInvalidOpcode},
      {"CD-sector write in ROM", 1, block({0xF3, 0x00, 0x42, 0, 0, 0, 0, 4, 0, 0, 0, 1}), Dir::Out, 2048,
       kInvalidOpcode},
      {"program length not the transfer", 1, program(2, 0, 2), Dir::Out, 512, {0x05, 0x24, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case in the firmware stage with no stored image, so the outcome of one case
    // cannot depend on the one before.
    sim::maker::powerCycle(drive());
    if (c.stage >= 1) good(none(kJumpRom));
    if (c.stage == 2) good(out(program(3, 0, 1), std::vector<uint8_t>(512, 1)));
    // Taken after the preparation, so the comparison below shows that the refused block itself did
    // not move the stage.
    const Stage before = sim::maker::stage(drive());
    // The data is 0x5A throughout, so if the refused CD-sector write took effect it could be
    // recognised by the check after the loop.
    const Reply r = sendBuffered(h, c.cdb, c.dir, c.length, std::vector<uint8_t>(c.length, 0x5A));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.spt.ScsiStatus, 2);
    EXPECT_EQ(senseOf(r), c.sense);
    EXPECT_EQ(sim::maker::stage(drive()), before);
  }
  // The refused write left the image as it was, and the firmware moves its sectors.
  sim::maker::powerCycle(drive());
  const Cdb sectorFour = block({0xF3, 0x00, 0x42, 0, 0, 0, 0, 4, 0, 0, 0, 1});
  const Reply r = sendBuffered(h, sectorFour, Dir::In, 2048, {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.spt.ScsiStatus, 0);
  // Not one 0x5A byte may appear in the sector that the refused write addressed.
  EXPECT_EQ(std::count(r.data.begin(), r.data.end(), 0x5A), 0);
}

TEST_F(SimMakerController, InjectedFaultsOnTheWire) {
  // INQUIRY by operation code, read back and ISP program by their first two bytes, twice each.
  drive().faults().add(failing(0x12, 2, 1117));
  EXPECT_EQ(in(inquiry(36), 44).error, 1117u);
  EXPECT_EQ(in(inquiry(36), 44).error, 1117u);
  // The fault was set for two requests and is used up, so the third reaches the controller.
  good(in(inquiry(36), 44));

  good(none(kJumpRom));
  // The two-byte form limits the fault to 06 B1, so other blocks that begin with 06 still work.
  drive().faults().add(failing(0x06B1, 1, 31));
  EXPECT_EQ(out(program(3, 0, 1), std::vector<uint8_t>(512, 2)).error, 31u);
  // The failed program must not have stored anything; the same header is accepted when it is sent
  // again.
  EXPECT_TRUE(sim::maker::storedHeader(drive()).empty());
  good(out(program(3, 0, 1), std::vector<uint8_t>(512, 2)));
  good(out(program(2, 0, 1), std::vector<uint8_t>(512, 3)));
  drive().faults().add(failing(0x0621, 3, 1117));
  // Exactly three failures, then the fourth read returns the body that was stored before the fault
  // was set.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(in(readBack(0, 1), 512).error, 1117u);
  const Reply r = in(readBack(0, 1), 512);
  good(r);
  EXPECT_EQ(r.data[0], 3);
  // A fault on the read back leaves the ISP program alone.
  good(in(kStatus, 8));
}

TEST_F(SimMakerController, SettingsThatMakeTheControllerMisbehave) {
  // A reference into the live settings: the controller follows these changes without a reopen or a
  // power cycle.
  auto& s = drive().spec().sections["controller"];
  s["ignoreRomJumps"] = 2;
  s["headerStatus"] = 0x54;
  s["bodyStatus"] = 0xA4;
  s["readBackDiffers"] = true;
  // The ignored jumps still report success, so a host can notice them only by reading the stage.
  // The third jump is the first that counts.
  for (int i = 0; i < 2; ++i) {
    good(none(kJumpRom));
    EXPECT_EQ(sim::maker::stage(drive()), Stage::Firmware);
    EXPECT_NE(stageText().substr(5, 4), "PRAM");
  }
  good(none(kJumpRom));
  EXPECT_EQ(stageText().substr(5, 4), "PRAM");

  good(out(program(3, 0, 1), std::vector<uint8_t>(512, 2)));
  EXPECT_EQ(in(kStatus, 8).data[0], 0x54);
  good(out(program(2, 0, 1), std::vector<uint8_t>(512, 3)));
  EXPECT_EQ(in(kStatus, 8).data[0], 0xA4);
  const Reply r = in(readBack(0, 1), 512);
  good(r);
  // Only the first byte differs: the stored 0x03 comes back inverted as 0xFC, while the second is
  // still 0x03.
  EXPECT_EQ(r.data[0], 0xFC);
  EXPECT_EQ(r.data[1], 0x03);
}

// The silence belongs to the open handle and not to the stage: every request times out until the
// drive is opened again, and then the ISP code answers.
TEST_F(SimMakerController, SilentAfterTheIspJumpUntilOpenedAgain) {
  drive().spec().sections["controller"]["silentAfterIspJump"] = true;
  toIsp();
  Reply r = in(inquiry(36), 44);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  // Another command is silent as well, so this is not limited to INQUIRY.
  EXPECT_FALSE(in(kVersion, 32).ok);
  CloseHandle(h);
  open();
  EXPECT_EQ(stageText().substr(5, 6), "SORTER");
}

// The stage is kept by the drive and not by the handle. Only losing power brings the firmware back
// and drops the stored image.
TEST_F(SimMakerController, StageSurvivesReopenAndEndsAtAPowerCycle) {
  toIsp();
  CloseHandle(h);
  open();
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Isp);
  EXPECT_EQ(stageText().substr(5, 6), "SORTER");

  sim::maker::powerCycle(drive());
  EXPECT_EQ(stageText(), "KLU  HV T 1TB   ");
  EXPECT_TRUE(sim::maker::storedBody(drive()).empty());

  // The drive leaving and coming back is a power cycle too.
  toIsp();
  // The handle is closed before the drive leaves, and a new one is opened after its return.
  CloseHandle(h);
  drive().setPresent(false);
  drive().setPresent(true);
  open();
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Firmware);
  // The version block is refused again, so the ISP code is really gone and not just the stage
  // name.
  EXPECT_EQ(in(kVersion, 32).spt.ScsiStatus, 2);
}

// Consecutive byte values that wrap at 256: counting(528, 1) runs 1 to 255, then 0, 1 and so on. A
// different start for each area shows when two areas are mixed up.
std::vector<uint8_t> counting(size_t n, uint8_t from) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

TEST_F(SimMakerController, DataAreasAndInformationRepliesInTheFirmwareAndTheIspCode) {
  // The reference ends with the erase of the "vendor" section near the end of this test, so v must
  // not be used after that.
  auto& v = drive().spec().sections["vendor"];
  // The key is built from the block: the two letters of bytes 2-3, then bytes 4-5 in hex. "DI" has
  // no address part.
  v["areas"]["RA FA 00"] = counting(528, 1);
  v["areas"]["RA F1 40"] = counting(528, 2);
  v["areas"]["RA 12 34"] = counting(16, 3);
  v["areas"]["DI"] = counting(528, 4);
  v["areas"]["PY 00 F6"] = counting(528, 5);
  v["voltage"] = counting(1088, 6);
  v["flashMode"] = counting(512, 7);
  v["bitConfiguration"] = counting(16, 8);
  struct Case {
    const char* name;
    Cdb cdb;
    uint32_t length;
    std::vector<uint8_t> expected;
  };
  // Works on its own copy. It fills with zeros to n bytes, as the controller does when a setting
  // is shorter than the reply.
  auto padded = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n, 0);
    return b;
  };
  const std::vector<Case> cases = {
      {"e-fuse", block({0x06, 0x05, 'R', 'A', 0xFA, 0x00}), 528, counting(528, 1)},
      {"e-fuse, older form", block({0x06, 0x05, 'R', 'A', 0xF1, 0x40}), 528, counting(528, 2)},
      {"BC area, short setting", block({0x06, 0x05, 'R', 'A', 0x12, 0x34}), 528, padded(counting(16, 3), 528)},
      {"BC area not set", block({0x06, 0x05, 'R', 'A', 0x12, 0x35}), 528, std::vector<uint8_t>(528, 0)},
      {"die information", block({0x06, 0x05, 'D', 'I'}), 528, counting(528, 4)},
      {"die information, 12-byte block", {0x06, 0x05, 'D', 'I', 0, 0, 0, 0, 0, 0, 0, 0}, 528, counting(528, 4)},
      {"OPT area", block({0x06, 0x05, 'P', 'Y', 0x00, 0xF6}), 528, counting(528, 5)},
      {"voltage", block({0x06, 0x15}), 1088, counting(1088, 6)},
      {"flash mode", block({0x06, 0x77, 0x99}), 512, counting(512, 7)},
      {"bit configuration", block({0x06, 0x57, 'W', 'C', 'N', 'F', 0x03}), 16, counting(16, 8)},
  };
  // Here 0 is firmware, 1 is ROM and 2 is ISP, unlike StageCase, where 2 means ROM with a header.
  for (int stage : {0, 1, 2}) {
    sim::maker::powerCycle(drive());
    if (stage == 1) good(none(kJumpRom));
    if (stage == 2) toIsp();
    for (const Case& c : cases) {
      if (stage == 1) {
        // The boot ROM answers its own blocks only.
        EXPECT_EQ(senseOf(in(c.cdb, c.length)), kInvalidOpcode) << c.name;
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + " in stage " + std::to_string(stage));
      const Reply r = in(c.cdb, c.length);
      good(r);
      EXPECT_EQ(r.spt.DataTransferLength, c.length);
      EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + c.length), c.expected);
      // Another length, or data the wrong way, is refused.
      const Reply shorter = in(c.cdb, c.length - 8);
      EXPECT_EQ(shorter.spt.ScsiStatus, 2);
      // Illegal request, invalid field in the command block: the block is known here but does not
      // fit its transfer.
      EXPECT_EQ(senseOf(shorter), (std::vector<int>{0x05, 0x24, 0x00}));
      // The length is the right one, so the direction alone causes the refusal.
      const Reply wrongWay = out(c.cdb, std::vector<uint8_t>(c.length, 0));
      EXPECT_EQ(senseOf(wrongWay), (std::vector<int>{0x05, 0x24, 0x00}));
    }
  }
  // Areas of other letters are refused; 06 57 and 06 77 without their marks are not these reads.
  const Reply unknown = in(block({0x06, 0x05, 'X', 'Y'}), 528);
  EXPECT_EQ(senseOf(unknown), (std::vector<int>{0x05, 0x24, 0x00}));
  // Only the last letter of the mark differs, G for F. The whole mark has to match before the
  // block counts as this read.
  EXPECT_EQ(senseOf(in(block({0x06, 0x57, 'W', 'C', 'N', 'G'}), 16)), kInvalidOpcode);
  EXPECT_EQ(senseOf(in(block({0x06, 0x77, 0x98}), 512)), kInvalidOpcode);
  // Without settings: zeros.
  drive().spec().sections.erase("vendor");
  // Missing settings are no error: the reply keeps its full length.
  const Reply zeros = in(block({0x06, 0x15}), 1088);
  good(zeros);
  EXPECT_EQ(std::vector<uint8_t>(zeros.data.begin(), zeros.data.begin() + 1088), std::vector<uint8_t>(1088, 0));
}

TEST_F(SimMakerController, IspStatusInItsLongForm) {
  good(none(kJumpRom));
  good(out(program(3, 0, 1), std::vector<uint8_t>(512, 2)));
  // Byte 4 is 0x40, which asks for 64 bytes. Only the first carries the status; the rest are zero.
  const Reply r = in(block({0x06, 0xB0, 0x00, 0x00, 0x40}), 64);
  good(r);
  EXPECT_EQ(r.spt.DataTransferLength, 64u);
  EXPECT_EQ(r.data[0], 0x55);
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 1, r.data.begin() + 64), std::vector<uint8_t>(63, 0));
  // The block names 8 bytes but the transfer is 16, so it is refused although the status itself is
  // available.
  EXPECT_EQ(senseOf(in(kStatus, 16)), (std::vector<int>{0x05, 0x24, 0x00}));
}

TEST_F(SimMakerController, StartStageSetting) {
  // The drive already exists when this is set, so the power cycle is what brings the new starting
  // stage in.
  drive().spec().sections["controller"]["startStage"] = "rom";
  sim::maker::powerCycle(drive());
  EXPECT_EQ(stageText().substr(5, 4), "PRAM");
}

}  // namespace

namespace {

// The firmware's direct flash commands on the NAND array, in each of the three stages.
class SimMakerDirectFlash : public SimMakerController {
 protected:
  void SetUp() override {
    // The array has 2 CEs with 2 dies of 16 blocks, 8 pages each. A page of 2048 + 64 bytes makes
    // 2112, and each of its 4 frames has 512 data and 16 spare bytes. The geometry is set before
    // the base class opens the drive.
    drive().spec().sections["flash"] = {{"ces", 2},           {"dies", 2},         {"blocksPerDie", 16},
                                        {"pagesPerBlock", 8}, {"pageBytes", 2048}, {"spareBytes", 64},
                                        {"frames", 4}};
    SimMakerController::SetUp();
  }
  // 06 F6 <sub> mode CE block page option count, little-endian fields.
  static Cdb direct(uint8_t sub, uint8_t mode, uint8_t ce, uint16_t blk, uint16_t page, uint8_t option = 0,
                    uint16_t count = 1, uint8_t byte10 = 0) {
    // The block number runs across the dies of a CE, 0 to 31 here. Erasing block 20 of CE 1 gives
    // 06 F6 CE 00 01 14 00 00 00 00 01 00.
    Cdb c = block({0x06, 0xF6, sub, mode, ce, uint8_t(blk), uint8_t(blk >> 8), uint8_t(page), uint8_t(page >> 8),
                   option, uint8_t(count), uint8_t(count >> 8)});
    // For the frame read, byte 10 is the frame number instead of the low byte of the count. Zero
    // means "leave the count", so byte10 alone cannot ask for frame 0.
    if (byte10) c[10] = byte10;
    return c;
  }
};

// The length is limited to what arrived, so a short reply gives a shorter vector and a failed
// comparison instead of a read past the end.
std::vector<uint8_t> first(const Reply& r, size_t n) {
  return std::vector<uint8_t>(r.data.begin(), r.data.begin() + static_cast<ptrdiff_t>(std::min(n, r.data.size())));
}

// 13 is odd, so any 256 neighbouring bytes are all different, and a transfer shifted by a few
// bytes is noticed.
std::vector<uint8_t> patternOf(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

TEST_F(SimMakerDirectFlash, PageWriteReadFrameAndEraseInTheFirmware) {
  {
    // Block 20 of CE 1 is block 4 of its die 1.
    const auto page = patternOf(2048 + 64, 0);
    good(none(direct(0xCE, 0, 1, 20, 0)));
    // Option 0x40 writes the page in SLC mode, which pageIsSlc confirms below.
    good(out(direct(0xEF, 0, 1, 20, 3, 0x40), page));
    // The model is asked by CE, die, block within the die, and page, so the wire's block 20 is
    // looked up as die 1, block 4.
    EXPECT_EQ(sim::nand::pageData(drive(), 1, 1, 4, 3), page);
    EXPECT_TRUE(sim::nand::pageIsSlc(drive(), 1, 1, 4, 3));
    Reply r = in(direct(0xFF, 0, 1, 20, 3), 2048 + 64);
    good(r);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 2112), page);
    // Frame 2: bytes 1024-1535 and spare bytes 32-47.
    r = in(direct(0xF8, 1, 1, 20, 3, 0x10, 1, 2), 512 + 16);
    good(r);
    std::vector<uint8_t> frame(512 + 16);
    // Frame 2 starts at 2 * 512 = 1024 in the data and at 2 * 16 = 32 in the spare bytes. The
    // reply puts both parts one after the other.
    std::copy(page.begin() + 1024, page.begin() + 1536, frame.begin());
    std::copy(page.begin() + 2048 + 32, page.begin() + 2048 + 48, frame.begin() + 512);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 528), frame);
    // Two pages from page 3: the written one, then an erased one.
    r = in(direct(0xFE, 0, 1, 20, 3, 0, 2), 2 * 2112);
    good(r);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 2112), page);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 2112, r.data.begin() + 4224), std::vector<uint8_t>(2112, 0xFF));
    // A block write moves no data; the erase clears the page.
    good(none(direct(0xEE, 0, 1, 20, 0)));
    // Option and count have distinct values so that the recorded block can be checked for them
    // below.
    good(none(direct(0xCE, 0, 1, 20, 0, 0x04, 0x0002)));
    EXPECT_EQ(sim::nand::pageData(drive(), 1, 1, 4, 3), std::vector<uint8_t>(2112, 0xFF));
  }
  const auto recs = sim::maker::recordedBlocks(drive());
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().cdb[2], 0xCE);
  EXPECT_EQ(recs.back().cdb[9], 0x04);
  EXPECT_EQ(recs.back().cdb[10], 0x02);
}

TEST_F(SimMakerDirectFlash, TransfersThatDoNotFitAndAddressesOutsideTheArray) {
  // In order: invalid field in the command block, address out of range, and a medium error for a
  // failed write.
  const std::vector<int> field{0x05, 0x24, 0x00}, range{0x05, 0x21, 0x00}, writeError{0x03, 0x0C, 0x00};
  // Block 5 is below 16, so on the wire it is also block 5 of CE 0, in die 0.
  sim::nand::markFailingBlock(drive(), 0, 0, 5);
  struct Case {
    const char* name;
    Cdb cdb;
    Dir dir;
    uint32_t length;
    std::vector<int> sense;
  };
  // Most lengths and addresses are the first beyond a limit: 2113 for a page of 2112, 529 for a
  // frame of 528, block 32 of 0 to 31, page 8 of 0 to 7 and CE 2 of 0 and 1.
  const std::vector<Case> cases = {
      {"page write longer than the page", direct(0xEF, 0, 0, 1, 0), Dir::Out, 2113, field},
      {"page write without data", direct(0xEF, 0, 0, 1, 0), Dir::None, 0, field},
      {"page read longer than the page", direct(0xFF, 0, 0, 1, 0), Dir::In, 2113, field},
      {"page read without data", direct(0xFB, 0, 0, 1, 0), Dir::None, 0, field},
      {"frame read longer than its frame", direct(0xF8, 0, 0, 1, 0, 0x10, 1, 1), Dir::In, 529, field},
      {"frame 4 of 4", direct(0xF8, 0, 0, 1, 0, 0x10, 1, 4), Dir::In, 512, field},
      {"block read past its pages", direct(0xFC, 0, 0, 1, 0, 0, 2), Dir::In, 2 * 2112 + 1, field},
      {"erase with data", direct(0xCE, 0, 0, 1, 0), Dir::In, 512, field},
      {"block write with data", direct(0xEC, 0, 0, 1, 0), Dir::Out, 512, field},
      {"a third CE", direct(0xFF, 0, 2, 1, 0), Dir::In, 512, range},
      {"a block past the dies", direct(0xEF, 0, 0, 32, 0), Dir::Out, 512, range},
      {"a page past the block", direct(0xFF, 0, 0, 1, 8), Dir::In, 512, range},
      {"a failing block's program", direct(0xEB, 0, 0, 5, 0), Dir::Out, 512, writeError},
      {"a failing block's erase", direct(0xCE, 0, 0, 5, 0), Dir::None, 0, writeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data is zero, so a program that took effect would differ from the 0xFF of an erased
    // page.
    const Reply r = sendBuffered(h, c.cdb, c.dir, c.length, std::vector<uint8_t>(c.length, 0));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.spt.ScsiStatus, 2);
    EXPECT_EQ(senseOf(r), c.sense);
  }
  // The failing block kept its erased content although a program was sent to it.
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 5, 0), std::vector<uint8_t>(2112, 0xFF));
  // Several pages, or mode bit 7, move nothing.
  good(none(direct(0xEF, 0, 0, 1, 0, 0, 3)));
  good(in(direct(0xEF, 0x80, 0, 1, 0), 512));
  // This is also the page that the refused writes to block 1 addressed, so it shows that none of
  // them stored anything.
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 1, 0), std::vector<uint8_t>(2112, 0xFF));
}

TEST_F(SimMakerDirectFlash, TestSetRepliesAndTheBridgeFlashIdRead) {
  // Only two bytes are set; the rest of the 512-byte reply is filled with zeros.
  sim::maker::setFlashCommandReply(drive(), 0x47, {0x01, 0x02});
  Reply r = in(block({0x06, 0xF6, 0x47}), 512);
  good(r);
  EXPECT_EQ(r.data[0], 0x01);
  EXPECT_EQ(r.data[1], 0x02);
  EXPECT_EQ(r.data[2], 0x00);
  // Without a reply set: zeros. A sub-opcode the firmware does not have is refused.
  r = in(block({0x06, 0xF6, 0x40, 1, 2, 3}), 512);
  good(r);
  EXPECT_EQ(first(r, 512), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(senseOf(in(block({0x06, 0xF6, 0x99}), 512)), kInvalidOpcode);
  const auto recs = sim::maker::recordedBlocks(drive());
  ASSERT_GE(recs.size(), 2u);
  // The refused 06 F6 99 is not recorded, so the last entry is still the 0x40 command, with its
  // argument bytes kept.
  EXPECT_EQ((std::vector<uint8_t>(recs.back().cdb.begin(), recs.back().cdb.begin() + 6)),
            (std::vector<uint8_t>{0x06, 0xF6, 0x40, 1, 2, 3}));

  // The page needs its request first, and the request its 8Eh.
  r = in(block({0x06, 0xF0, 0x79, 0x12, 0x01}), 512);
  // Command sequence error: the page is known, but no request has been accepted yet.
  EXPECT_EQ(senseOf(r), (std::vector<int>{0x05, 0x2C, 0x00}));
  std::vector<uint8_t> request(512, 0);
  r = out(block({0x06, 0xF0, 0x79, 0x10}), request);
  // Invalid field in the parameter list: the fault lies in the data sent, not in the command
  // block.
  EXPECT_EQ(senseOf(r), (std::vector<int>{0x05, 0x26, 0x00}));
  request[0] = 0x8E;
  good(out(block({0x06, 0xF0, 0x79, 0x10}), request));
  r = in(block({0x06, 0xF0, 0x79, 0x12, 0x01}), 512);
  good(r);
  // The IDs come from the mode 0 list, 16 bytes per CE. Mode 2 has nothing for the second CE, so
  // the check at byte 16 tells the two lists apart.
  EXPECT_EQ((std::vector<uint8_t>(r.data.begin(), r.data.begin() + 4)), (std::vector<uint8_t>{0x98, 0x3C, 0x98, 0xB3}));
  EXPECT_EQ((std::vector<uint8_t>(r.data.begin() + 16, r.data.begin() + 20)),
            (std::vector<uint8_t>{0x98, 0x3C, 0x98, 0xB3}));
}

// The boot ROM takes the ISP program only; the ISP code leaves the flash to the host's sequencer
// scripts (it keeps the parameter block and its tables).
TEST_F(SimMakerDirectFlash, TheBootRomAndTheIspCodeRefuseFlashAndParameterCommands) {
  for (const Stage stage : {Stage::Rom, Stage::Isp}) {
    SCOPED_TRACE(stage == Stage::Rom ? "ROM" : "ISP");
    sim::maker::powerCycle(drive());
    if (stage == Stage::Rom)
      good(none(kJumpRom));
    else
      toIsp();
    // Without this check the refusals could come from the wrong stage and still look right.
    ASSERT_EQ(sim::maker::stage(drive()), stage);
    const auto page = patternOf(2048 + 64, 1);
    struct Case {
      const char* name;
      Cdb cdb;
      Dir dir;
      uint32_t length;
    };
    // The erase, the page commands and the frame read are tested in both stages, the others in ROM
    // only.
    const std::vector<Case> cases = {
        {"erase", direct(0xCE, 0, 1, 20, 0), Dir::None, 0},
        {"page write", direct(0xEF, 0, 1, 20, 3, 0x40), Dir::Out, 2112},
        {"page read", direct(0xFF, 0, 1, 20, 3), Dir::In, 2112},
        {"frame read", direct(0xF8, 1, 1, 20, 3, 0x10, 1, 2), Dir::In, 528},
        {"parameter block set", block({0x06, 0xF6, 0xBB, 0x00}), Dir::Out, 1024},
        {"parameter block get", block({0x06, 0xF6, 0xBB, 0x01}), Dir::In, 1024},
        {"retry table", block({0x06, 0xF6, 0xBF, 0x00, 0x03, 0x20, 0x01, 0x02}), Dir::Out, 2048},
        {"status", block({0x06, 0xF6, 0xBC}), Dir::In, 512},
        {"TLC16 mode", block({0x06, 0xF6, 0x20, 0x02}), Dir::None, 0},
        // The boot ROM's own blocks are the ISP program, its status and read-back and the jump.
        {"info-block challenge", block({0x06, 0x64, 0x00}), Dir::In, 512},
        {"authentication challenge", block({0x06, 0x64, 0x01}), Dir::In, 512},
        {"challenge answer", block({0x06, 0x65, 0x01}), Dir::Out, 512},
        {"bridge flash-ID request", block({0x06, 0xF0, 0x79, 0x10}), Dir::Out, 512},
        {"bridge flash-ID page", block({0x06, 0xF0, 0x79, 0x12, 0x01}), Dir::In, 512},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The ISP stage is held to the four direct flash commands CE, EF, FF and F8. The rest are
      // skipped, since the ISP code does answer the parameter block, the tables and the status.
      if (stage == Stage::Isp && (c.cdb[1] != 0xF6 || (c.cdb[2] != 0xCE && c.cdb[2] != 0xEF && c.cdb[2] != 0xFF &&
                                                        c.cdb[2] != 0xF8)))
        continue;
      const Reply r = sendBuffered(h, c.cdb, c.dir, c.length, page);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(senseOf(r), kInvalidOpcode);
    }
    // Nothing reached the flash or the controller's tables.
    EXPECT_EQ(sim::nand::pageData(drive(), 1, 1, 4, 3), std::vector<uint8_t>(2112, 0xFF));
    // Same flags, address, CE and index as the refused retry-table block, so a table that was
    // stored after all would be found here.
    EXPECT_TRUE(sim::maker::retryTable(drive(), 0x03, 0x20, 0x01, 0x02).empty());
    EXPECT_EQ(sim::maker::tlc16Mode(drive()), 0);
    EXPECT_EQ(sim::maker::stage(drive()), stage);
  }
}

TEST_F(SimMakerDirectFlash, CommandBanksRefuseASubCommandOutsideTheLoadedBank) {
  // Without banks every sub-command is answered, and the bank commands are unknown.
  good(in(block({0x06, 0xF6, 0x47}), 512));
  EXPECT_EQ(senseOf(in(block({0x06, 0xF6, 0x53, 0x02}), 2048)), kInvalidOpcode);

  // The firmware starts in bank 7; 0x47 belongs to bank 3 and 0x40 to bank 7. A sub-command that
  // is not listed is answered in any bank.
  sim::maker::setCommandBanks(drive(), 7, {{0x47, 3}, {0x40, 7}});
  // Byte 3 of the bank commands is a size in KiB, so 0x02 goes with transfers of 2048 bytes.
  drive().spec().sections["controller"]["bankKiB"] = 2;
  Reply r = in(block({0x06, 0xF6, 0x53, 0x02}), 2048);
  good(r);
  // Byte 4 of the bank read names the bank that is loaded.
  EXPECT_EQ(r.data[4], 7);
  good(in(block({0x06, 0xF6, 0x40}), 512));                             // bank 7
  good(in(block({0x06, 0xF6, 0x02}), 512));                             // in every bank
  EXPECT_EQ(senseOf(in(block({0x06, 0xF6, 0x47}), 512)), kInvalidOpcode);  // bank 3

  // 06 F6 54 loads the bank its code names in byte 0; the length is the bank's size.
  std::vector<uint8_t> code(2048, 0x3C);
  code[0] = 3;
  // The data names bank 3, which exists, so only the length is wrong: the block says 2 KiB and 1
  // KiB is sent. Bank 7 stays loaded.
  EXPECT_EQ(senseOf(out(block({0x06, 0xF6, 0x54, 0x02}), std::vector<uint8_t>(1024, 3))),
            (std::vector<int>{0x05, 0x24, 0x00}));
  EXPECT_EQ(sim::maker::loadedBank(drive()), 7);
  good(out(block({0x06, 0xF6, 0x54, 0x02}), code));
  EXPECT_EQ(sim::maker::loadedBank(drive()), 3);
  good(in(block({0x06, 0xF6, 0x47}), 512));
  // Loading bank 3 replaces bank 7, so the two sub-commands have changed places.
  EXPECT_EQ(senseOf(in(block({0x06, 0xF6, 0x40}), 512)), kInvalidOpcode);
  r = in(block({0x06, 0xF6, 0x53, 0x02}), 2048);
  good(r);
  EXPECT_EQ(r.data[4], 3);

  // A load of a bank the firmware does not have, or of less than a bank, is refused.
  std::vector<uint8_t> other = code;
  other[0] = 5;
  EXPECT_EQ(senseOf(out(block({0x06, 0xF6, 0x54, 0x02}), other)), (std::vector<int>{0x05, 0x24, 0x00}));
  // Here block and transfer agree on 1 KiB, unlike the earlier refusal, but the bank has 2 KiB.
  EXPECT_EQ(senseOf(out(block({0x06, 0xF6, 0x54, 0x01}), std::vector<uint8_t>(code.begin(), code.begin() + 1024))),
            (std::vector<int>{0x05, 0x24, 0x00}));
  // ... or of more than a bank.
  std::vector<uint8_t> longer = code;
  longer.resize(4096, 0x3C);
  EXPECT_EQ(senseOf(out(block({0x06, 0xF6, 0x54, 0x04}), longer)), (std::vector<int>{0x05, 0x24, 0x00}));
  EXPECT_EQ(sim::maker::loadedBank(drive()), 3);
  // The ISP and buffer opcodes run in bank 8 only, whatever answer is scripted for them.
  sim::vendor::addAnswer(drive(), {0x06, 0xFC}, sim::vendor::Answer::good());
  // The bank is checked before scripted answers are looked up, so the good answer just added does
  // not come through.
  EXPECT_EQ(senseOf(out(block({0x06, 0xFC}), std::vector<uint8_t>(512, 0))), kInvalidOpcode);
  std::vector<uint8_t> isp = code;
  isp[0] = 8;
  // Bank 8 can be loaded although no sub-command was listed for it, while bank 5 was refused.
  good(out(block({0x06, 0xF6, 0x54, 0x02}), isp));
  good(out(block({0x06, 0xFC}), std::vector<uint8_t>(512, 0)));
  // Removes the scripted answer so that the checks after the power cycle see only the controller's
  // own behaviour.
  sim::vendor::clearAnswers(drive());

  // A power cycle starts the firmware in its first bank again.
  sim::maker::powerCycle(drive());
  EXPECT_EQ(sim::maker::loadedBank(drive()), 7);
  EXPECT_EQ(senseOf(in(block({0x06, 0xF6, 0x47}), 512)), kInvalidOpcode);
}

TEST_F(SimMakerDirectFlash, ParameterBlockTablesModeAndStatusInTheFirmwareAndIspStages) {
  for (int stage : {0, 2}) {
    SCOPED_TRACE(stage);
    // Also clears what the first round stored: the second round expects a parameter block of zeros
    // again.
    sim::maker::powerCycle(drive());
    if (stage == 2) toIsp();
    // The parameter block: zeros before any set, then the block last stored.
    Reply r = in(block({0x06, 0xF6, 0xBB, 0x01}), 1024);
    good(r);
    EXPECT_EQ(first(r, 1024), std::vector<uint8_t>(1024, 0));
    const auto params = patternOf(1024, 9);
    good(out(block({0x06, 0xF6, 0xBB, 0x00}), params));
    r = in(block({0x06, 0xF6, 0xBB, 0x01}), 1024);
    good(r);
    EXPECT_EQ(first(r, 1024), params);
    EXPECT_EQ(senseOf(in(block({0x06, 0xF6, 0xBB, 0x01}), 512)), (std::vector<int>{0x05, 0x24, 0x00}));

    // Retry tables by flags, address, CE and index; one never stored reads zeros.
    const auto table = patternOf(2048, 3);
    // Byte 3 selects the direction, 0 to store. Bytes 4 to 7 are flags, address, CE and index, and
    // together they are the key of the table.
    good(out(block({0x06, 0xF6, 0xBF, 0x00, 0x03, 0x20, 0x01, 0x02}), table));
    EXPECT_EQ(sim::maker::retryTable(drive(), 0x03, 0x20, 0x01, 0x02), table);
    r = in(block({0x06, 0xF6, 0xBF, 0x02, 0x03, 0x20, 0x01, 0x02}), 2048);
    good(r);
    EXPECT_EQ(first(r, 2048), table);
    // Only the CE differs from the stored table, 0 instead of 1, which is enough to make it
    // another table.
    r = in(block({0x06, 0xF6, 0xBF, 0x01, 0x03, 0x20, 0x00, 0x02}), 2048);
    good(r);
    EXPECT_EQ(first(r, 2048), std::vector<uint8_t>(2048, 0));

    good(none(block({0x06, 0xF6, 0x20, 0x02})));
    EXPECT_EQ(sim::maker::tlc16Mode(drive()), 0x02);
    good(out(block({0x06, 0xF6, 0x15, 0x07, 0x01}), std::vector<uint8_t>(512, 0x5A)));
    // One byte more than the 512 accepted above. The refused block is not recorded, so the last
    // entry below is still the accepted one.
    EXPECT_EQ(senseOf(out(block({0x06, 0xF6, 0x15, 0x07}), std::vector<uint8_t>(513, 0))),
              (std::vector<int>{0x05, 0x24, 0x00}));
    const auto recs = sim::maker::recordedBlocks(drive());
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().cdb[3], 0x07);
    EXPECT_EQ(recs.back().cdb[4], 0x01);
    EXPECT_EQ(recs.back().data, std::vector<uint8_t>(512, 0x5A));
  }
}

TEST_F(SimMakerDirectFlash, StatusBytesFollowTheFlash) {
  // Every CE ready and passed: no bit.
  Reply r = in(block({0x06, 0xF6, 0xBC}), 512);
  good(r);
  EXPECT_EQ(first(r, 512), std::vector<uint8_t>(512, 0));
  // CE 1's program of a failing block: its status reads E1h.
  sim::nand::markFailingBlock(drive(), 1, 0, 2);
  // Block 2 lies in die 0 of CE 1, the block just marked. The failed program sets the status that
  // the next reads return.
  EXPECT_EQ(senseOf(out(direct(0xEF, 0, 1, 2, 0), std::vector<uint8_t>(512, 0))), (std::vector<int>{0x03, 0x0C, 0x00}));
  // Byte 4 is the CE whose status is wanted; the answer is in the first of the four bytes.
  r = in(block({0x06, 0xF6, 0x19, 0x00, 0x01}), 4);
  good(r);
  EXPECT_EQ((std::vector<uint8_t>(r.data.begin(), r.data.begin() + 4)), (std::vector<uint8_t>{0xE1, 0, 0, 0}));
  r = in(block({0x06, 0xF6, 0xBC}), 512);
  good(r);
  // One bit per CE: CE 1 failed, so bit 1 is set and the byte is 0x02. CE 0 adds nothing.
  EXPECT_EQ(r.data[0], 0x02);
  EXPECT_EQ(r.data[7], 0x00);
  // A queued busy byte on CE 0.
  sim::nand::queueStatus(drive(), 0, {0x80});
  r = in(block({0x06, 0xF6, 0x19, 0x00, 0x00}), 4);
  good(r);
  // The queued byte is returned for CE 0 in place of its ready status.
  EXPECT_EQ(r.data[0], 0x80);
  // The array has CEs 0 and 1, so CE 2 is out of range.
  EXPECT_EQ(senseOf(in(block({0x06, 0xF6, 0x19, 0x00, 0x02}), 4)), (std::vector<int>{0x05, 0x21, 0x00}));

  // The write-protect read and its write back.
  sim::maker::setFlashCommandReply(drive(), 0x22, {0x80, 0x11});
  r = in(block({0x06, 0xF6, 0x22}), 512);
  good(r);
  EXPECT_EQ(r.data[0], 0x80);
  // The whole reply is kept and sent back unchanged, so the record must match in all 512 bytes,
  // not just the two that were set.
  const auto back = first(r, 512);
  good(out(block({0x06, 0xF6, 0x21}), back));
  EXPECT_EQ(sim::maker::recordedBlocks(drive()).back().data, back);
}

}  // namespace
