// The maker's 7871 drive driven by requests written by hand: its running modes as INQUIRY shows
// them, the boot code's key gate and program RAM, the burner start, the command blocks of the
// bridge tunnel in boot code and burners, the relink, the e-fuses, the power cycle and the faults.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Controller7871.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/MakerController.h"
#include "sim/UsbBridge.h"
#include "sim/VendorController.h"

using testsupport::ScopedMachine;
using testsupport::small;
using namespace scsitest;
using sim::c7871::Mode;

namespace {

using Bytes = std::vector<uint8_t>;

// The opcode fixes the direction of the data phase: the tests send D0 blocks with an empty
// data-out phase, D1 blocks with data out and D2 blocks with data in. A D1 block whose data is
// read instead gets sense 05/2C/00.
constexpr uint8_t kD0 = 0xD0, kD1 = 0xD1, kD2 = 0xD2;

// The fields of a 512-byte command block that differ between tests. `numd` counts the data phase
// in units of four bytes, and `bytes` holds offset and value pairs for whatever else a sub-op
// wants.
struct BlockSpec {
  uint8_t opcode;
  uint8_t sub;
  uint32_t numd = 0;
  std::vector<std::pair<size_t, uint8_t>> bytes = {};
};

// Builds a block from zeros: opcode in byte 0, `numd` little-endian in bytes 40-43, sub-op in byte
// 48. With numd 384 (1536 bytes of data) bytes 40 and 41 become 80h and 01h.
Bytes commandBlock(const BlockSpec& s) {
  Bytes b(512, 0);
  b[0] = s.opcode;
  for (int i = 0; i < 4; ++i) b[40 + i] = uint8_t(s.numd >> (8 * i));
  b[48] = s.sub;
  // The extra bytes go in last, so a pair naming offset 0, 40-43 or 48 would replace what was set
  // above. An offset must stay below 512, since nothing checks it.
  for (const auto& [at, v] : s.bytes) b[at] = v;
  return b;
}

// A D0 block of sub-op 0 with the key little-endian in bytes 52-55, so 0x12345678 goes out as 78
// 56 34 12.
Bytes keyBlock(uint32_t key) {
  return commandBlock({kD0, 0x00, 0, {{52, uint8_t(key)}, {53, uint8_t(key >> 8)}, {54, uint8_t(key >> 16)},
                                      {55, uint8_t(key >> 24)}}});
}

// Sense key, additional code and qualifier from bytes 2, 12 and 13 of fixed-format sense data.
// Sense shorter than 14 bytes gives an empty vector, which makes a comparison with three expected
// values fail instead of reading past the end.
std::vector<int> senseOf(const Reply& r) {
  if (r.sense.size() < 14) return {};
  return {r.sense[2] & 0x0F, r.sense[12], r.sense[13]};
}

// The replies of the three tunnel phases of one command block. `byte` and `failed` index the
// completion without a check, so they may be used only after a run that read the 512-byte
// completion. A failure of the sub-op shows as a nonzero byte 15 there, while a refused phase
// shows in that phase's own SCSI status or error.
struct Outcome {
  Reply submit, data, completion;
  bool read = false;  // the completion was read
  uint8_t byte(size_t i) const { return completion.data[i]; }
  bool failed() const { return completion.data[15] != 0; }
};

// Base fixture: one simulated machine with one drive, and an open handle to it. Tests talk to the
// drive through the handle with SCSI requests and look behind the wire through the `sim::`
// functions on `drive()`. Calling `build` again in a test gives a new drive with nothing left of
// the earlier one.
class Sim7871 : public ::testing::Test {
 protected:
  // Owns the simulated machine. `h` refers to a drive of this machine, so the handle is closed
  // before the machine is replaced.
  std::unique_ptr<ScopedMachine> m;
  HANDLE h = INVALID_HANDLE_VALUE;

  // `sdk`: fields added to the drive's "sdk" section.
  void build(const nlohmann::json& section = nlohmann::json::object(),
             const nlohmann::json& sdk = nlohmann::json::object()) {
    // The order matters: the handle goes first because it belongs to the old machine, and the old
    // machine is destroyed before the new one is made. Without the explicit reset, `make_unique`
    // would run while the old machine still existed, and the old one's destructor would run after
    // the new one was set up.
    close();
    m.reset();
    m = std::make_unique<ScopedMachine>([section, sdk](sim::MachineBuilder& b) {
      sim::DriveSpec d = small(sim::presets::makerNvmeBridge(0, "KLU"));
      // The "sdk" fields are merged into what the preset holds, while the "controller7871" section
      // is replaced as a whole, so settings from an earlier `build` do not carry over.
      d.sections["sdk"].update(sdk);
      d.sections["controller7871"] = section;
      // These six ID bytes are what BlocksAnswerInTheirModesOnly looks for at a different offset
      // in each mode. Two CEs are present.
      d.sections["flash"] = {{"id", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72}}, {"ces", 2}};
      b.addDrive(d);
    });
    open();
  }
  // Overwrites `h` without closing it, so call `close` first when a handle may be open. The ASSERT
  // leaves only this function: after a failed open the caller goes on with an invalid handle.
  void open() {
    h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  // May be called twice: the handle is set back to invalid, so TearDown does no harm after a test
  // that already closed it.
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  // Starts with an empty "controller7871" section, which puts the drive into firmware mode. Tests
  // of other modes call `build` again with a "startMode".
  void SetUp() override { build(); }
  void TearDown() override { close(); }
  // The reference belongs to the current machine. Fetch it anew after `build` instead of keeping
  // it across the call.
  sim::Drive& drive() { return *(*m)->drive(0); }

  // Shorthands for a CDB without data, with data in and with data out. They return the reply
  // unchecked, so a test can look at a refusal; wrap the call in `good` where the command has to
  // succeed.
  Reply none(const Bytes& c) { return sendBuffered(h, c, Dir::None, 0); }
  Reply in(const Bytes& c, uint32_t n) { return sendBuffered(h, c, Dir::In, n); }
  Reply out(const Bytes& c, const Bytes& data) {
    return sendBuffered(h, c, Dir::Out, static_cast<uint32_t>(data.size()), data);
  }
  // The allocation length in CDB byte 4 (FFh) and the 255-byte buffer agree. The reply must reach
  // byte 127, which tells several of the modes apart.
  Reply inquiry() { return in({0x12, 0, 0, 0, 0xFF, 0}, 255); }

  // One command block through the tunnel: C0, its data phase, and C3 unless told otherwise.
  Outcome run(const Bytes& block, Dir dir, const Bytes& data = {}, uint32_t length = 0, bool completion = true) {
    Outcome o;
    // The block goes out first, whatever the direction of its data. A failure here does not stop
    // the later phases; the test has to look at `submit` itself if it cares.
    o.submit = out(bridgeCdb(0xC0, 512), block);
    // A D0 block has no data but still gets its C1 phase, with length 0. It is in this phase that
    // the drive answers a refusal by SCSI status.
    if (dir == Dir::In)
      o.data = in(bridgeCdb(0xC2, length), length);
    else
      o.data = out(bridgeCdb(0xC1, static_cast<uint32_t>(data.size())), data);
    // Left out for a burner's jump, which reads no completion, and for the tests that count
    // completion reads themselves. `completion` then holds no reply and `failed` must not be
    // called on the outcome.
    if (completion) {
      o.completion = in(bridgeCdb(0xC3, 512), 512);
      o.read = true;
    }
    return o;
  }
  // Gives the right key unless told otherwise. The boot code takes no chunk and no jump before it,
  // and entering the boot code again makes it necessary again.
  Outcome key(uint32_t k = testsupport::kBurnerAccessKey) { return run(keyBlock(k), Dir::Out); }
  // Sub-op 02h with the target in byte 49: 0 goes to the firmware, 1 to the boot code, 2 starts
  // what lies in program RAM. In the boot code the jump is followed by a completion; a burner's
  // jump is sent with `completion` false.
  Outcome jump(uint8_t target, bool completion = true) {
    return run(commandBlock({kD0, 0x02, 0, {{49, target}}}), Dir::Out, {}, 0, completion);
  }
  // One piece of a program for D1 sub-op 12h. Byte 49 is 4 on the last piece and 0 before it, and
  // byte 54 is the index, which stands for an offset of index times 64 KiB. The length field is
  // the size divided by four and rounded down, so a one-byte piece says 0.
  Outcome chunk(const Bytes& data, uint8_t index, bool last) {
    return run(commandBlock({kD1, 0x12, uint32_t(data.size() / 4), {{49, uint8_t(last ? 4 : 0)}, {54, index}}}),
               Dir::Out, data);
  }
  // The burner in 64 KiB chunks, the last one holding the rest.
  void program(const Bytes& image) {
    // Rounds up: for 131073 bytes (131073 + 65535) / 65536 is exactly 3, for 131072 bytes it stays
    // 2. An empty image gives 0 and sends nothing.
    const size_t count = (image.size() + 65535) / 65536;
    for (size_t i = 0; i < count; ++i) {
      const size_t at = i * 65536;
      // The minimum clips the last piece to the image. With 131073 bytes the third piece starts at
      // 131072 and is one byte long.
      const Bytes piece(image.begin() + at, image.begin() + std::min(image.size(), at + 65536));
      const Outcome o = chunk(piece, uint8_t(i), i + 1 == count);
      // These assertions leave only `program`. Callers wrap the call in ASSERT_NO_FATAL_FAILURE,
      // without which a test would go on to jump into a half-loaded image.
      ASSERT_TRUE(o.data.ok) << o.data.error;
      ASSERT_EQ(o.data.spt.ScsiStatus, 0) << "chunk " << i;
      ASSERT_FALSE(o.failed()) << "chunk " << i;
    }
  }
  // Checks that the request got through and that the drive answered with good status. A block that
  // fails in its completion still passes here when applied to the data phase, so tests check
  // `failed` separately. The assertions return from this function, not from the test.
  static void good(const Reply& r) {
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.spt.ScsiStatus, 0);
  }
};

// --- Running modes ---

TEST_F(Sim7871, InquiryShowsTheRunningMode) {
  // What INQUIRY shows in one mode: nine characters from byte 16, whether "RDT" stands at byte 20,
  // and byte 127.
  struct Case {
    unsigned mode;
    std::string product16to24;  // empty: the drive's own
    bool rdt;
    uint8_t byte127;
  };
  // Modes 4, 6 and 7 keep the drive's product name and differ in byte 127; modes 2 and 3 leave
  // that byte 0 and change the name. Mode 5 is known by "RDT" inside the product field.
  const Case cases[] = {{2, "7871 PRAM", false, 0x00}, {3, "7871 SQLC", false, 0x00}, {4, "", false, 0xBA},
                        {5, "", true, 0x00},           {6, "", false, 0xBB},          {7, "", false, 0xBC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    build({{"startMode", c.mode}});
    // The mode as the simulator holds it, checked apart from INQUIRY, so that a failure tells a
    // wrong start from a wrong answer.
    EXPECT_EQ(unsigned(sim::c7871::mode(drive())), c.mode);
    const Reply r = inquiry();
    good(r);
    // Byte 127 is read below, so the reply has to carry at least 128 bytes.
    ASSERT_GE(r.spt.DataTransferLength, 128u);
    // The product name is padded with blanks before it is cut to nine characters, because INQUIRY
    // text fields are blank-padded. A name of fewer than nine characters still compares equal this
    // way.
    const std::string own = (drive().spec().product + std::string(16, ' ')).substr(0, 9);
    // In the RDT mode the mark at bytes 20-22 lies inside the nine characters compared here, so
    // that row skips the comparison.
    if (!c.rdt) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[16]), 9),
                c.product16to24.empty() ? own : c.product16to24);
    }
    // Compares two truth values, so the mark must be present in mode 5 and absent in the others.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[20]), 3) == "RDT", c.rdt);
    EXPECT_EQ(r.data[127], c.byte127);
    // The vendor field is 8 bytes wide. Cutting it to the length of the configured name leaves the
    // padding out of the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[8]), 8).substr(0, drive().spec().vendor.size()),
              drive().spec().vendor);
  }
}

// The start stage is set in the "controller" section here, with the "controller7871" section left
// empty, so the boot code has to follow from the other section. `build` offers no way to set that
// section, hence the machine made by hand.
TEST_F(Sim7871, TheStageModelsRomStageIsTheBootCode) {
  close();
  m.reset();
  m = std::make_unique<ScopedMachine>([](sim::MachineBuilder& b) {
    sim::DriveSpec d = small(sim::presets::makerNvmeBridge(0, "KLU"));
    d.sections["controller"]["startStage"] = "rom";
    d.sections["controller7871"] = nlohmann::json::object();
    b.addDrive(d);
  });
  open();
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  const Reply r = inquiry();
  // "7871 PRAM" starts at byte 16, so its last four characters lie at bytes 21-24. Other tests use
  // the same offset to recognise the boot code.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[21]), 4), "PRAM");
}

// The three CDBs are refused by SCSI status with sense 05/20/00, an invalid operation code, while
// the request itself gets through. That differs from a refused command block, whose phases succeed
// and whose completion carries the failure.
TEST_F(Sim7871, BootCodeAndBurnersTakeNoCdbButInquiryAndTheTunnel) {
  build({{"startMode", 2}});
  for (const Bytes& c : {cdb16({0x06, 0x00, 0xB1}), cdb16({0x06, 0x05}), cdb16({0x06, 0xF6, 0x41})}) {
    // 06 00 B1 is read with the 6144 bytes the firmware answers it with, and the others with 528,
    // so that the refusal cannot come from an unusual length.
    const Reply r = in(c, c[2] == 0xB1 ? 6144 : 528);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spt.ScsiStatus, 2);
    EXPECT_EQ(senseOf(r), (std::vector<int>{0x05, 0x20, 0x00}));
  }
}

// --- The key gate ---

TEST_F(Sim7871, BootCodeTakesNothingBeforeTheKey) {
  // Goes through the gate in order: a chunk without a key, a wrong key, a chunk and a jump after
  // it, then the right key. After the failures the mode and program RAM are looked at directly,
  // since a failed completion alone does not prove that nothing was changed.
  build({{"startMode", 2}});
  const Bytes piece(512, 0x5A);
  EXPECT_TRUE(chunk(piece, 0, false).failed());
  EXPECT_TRUE(key(0x12345678).failed());
  EXPECT_TRUE(chunk(piece, 0, false).failed()) << "a wrong key keeps the gate shut";
  EXPECT_TRUE(jump(0).failed()) << "the boot code's jump wants the key";
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  EXPECT_TRUE(sim::c7871::programRam(drive()).empty());

  EXPECT_FALSE(key().failed());
  EXPECT_FALSE(chunk(piece, 0, false).failed());
  // Program RAM shows a chunk as soon as it is taken, although this one was not marked as the
  // last.
  EXPECT_EQ(sim::c7871::programRam(drive()), piece);
  EXPECT_TRUE(key(0x12345678).failed()) << "a wrong key fails after a good one too";

  // Entering the boot code again shuts the gate and empties program RAM.
  EXPECT_FALSE(jump(1).failed());
  // The jump to the boot code succeeds from within the boot code, and still counts as a fresh
  // entry.
  EXPECT_TRUE(sim::c7871::programRam(drive()).empty());
  EXPECT_TRUE(chunk(piece, 0, false).failed());
}

TEST_F(Sim7871, JumpsThatNeedNoKey) {
  // Firmware mode: the plain CDB, without any key.
  good(none(cdb16({0x06, 0xB3, 0x01})));
  // This machine was built by SetUp and runs the firmware. CDB 06 B3 01 moves it to the boot code,
  // where the chunk below shows that no key is in force.
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  EXPECT_TRUE(chunk(Bytes(512, 1), 0, false).failed()) << "the boot code was entered afresh";
  // A burner takes its jump to the firmware without a key and reads no completion for it.
  build({{"startMode", 3}});
  // `completion` is false because the burner is left during the data phase. The success is read
  // from the mode and from byte 127 instead.
  const Outcome o = jump(0, false);
  good(o.data);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  EXPECT_EQ(inquiry().data[127], 0xBA);
}

// --- Burner load ---

TEST_F(Sim7871, AnOddSizedBurnerLoadsInThreeChunksAndStarts) {
  // 131073 is two full pieces of 64 KiB and one byte, the smallest image that needs three chunks.
  // It also exercises a length field that rounds down to 0.
  build({{"startMode", 2}});
  const Bytes image = testsupport::burnerImage(testsupport::kBurnerMode, 131073);
  ASSERT_FALSE(key().failed());
  ASSERT_NO_FATAL_FAILURE(program(image));
  // The last chunk: one byte, its length field 0.
  const auto blocks = sim::c7871::recordedBlocks(drive());
  // The key block is not among the recorded ones: three chunks give three entries.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2][40], 0);
  EXPECT_EQ(blocks[2][49], 4);
  EXPECT_EQ(blocks[2][54], 2);
  // The comparison covers the last byte too, which the drive must take by the length of the data
  // phase, since the length field of that chunk says 0.
  EXPECT_EQ(sim::c7871::programRam(drive()), image);
  EXPECT_FALSE(jump(2).failed());
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Burner);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&inquiry().data[16]), 9), "7871 SQLC");
}

// The mode written into the image's header decides what runs after the jump. 70000 bytes go out as
// two chunks, of 65536 and 4464 bytes.
TEST_F(Sim7871, EachHeaderModeStartsItsBurner) {
  for (const auto& [mode, byte127] : {std::pair<uint8_t, uint8_t>{3, 0x00}, {6, 0xBB}, {7, 0xBC}}) {
    SCOPED_TRACE(int(mode));
    build({{"startMode", 2}});
    ASSERT_FALSE(key().failed());
    ASSERT_NO_FATAL_FAILURE(program(testsupport::burnerImage(mode, 70000)));
    ASSERT_FALSE(jump(2).failed());
    EXPECT_EQ(unsigned(sim::c7871::mode(drive())), mode);
    EXPECT_EQ(inquiry().data[127], byte127);
  }
}

// The chunks of a damaged image are taken without complaint, which `program` asserts. The image is
// judged at the jump, so this is where the drive must stay in the boot code.
TEST_F(Sim7871, ACorruptBurnerLeavesTheDriveInTheBootCode) {
  using testsupport::BurnerDefect;
  for (BurnerDefect defect : {BurnerDefect::Mark, BurnerDefect::Mode, BurnerDefect::Length, BurnerDefect::Sum}) {
    SCOPED_TRACE(int(defect));
    build({{"startMode", 2}});
    ASSERT_FALSE(key().failed());
    ASSERT_NO_FATAL_FAILURE(program(testsupport::corruptBurnerImage(testsupport::kBurnerMode, 131073, defect)));
    // The outcome of the jump is left unchecked on purpose of the test's subject: what counts is
    // the mode afterwards and the name INQUIRY shows.
    jump(2);
    EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&inquiry().data[21]), 4), "PRAM");
  }
}

// Two kinds of refusal meet here: a length or direction that does not fit is answered in the data
// phase with sense, while a form the drive does not know fails in the completion. Neither may
// leave bytes in program RAM.
TEST_F(Sim7871, ProgramRamRefusesWhatDoesNotFit) {
  build({{"startMode", 2}});
  ASSERT_FALSE(key().failed());
  // A length field that is not the data's quarter.
  const Outcome wrong = run(commandBlock({kD1, 0x12, 100, {{49, 0}}}), Dir::Out, Bytes(512, 1));
  // 512 bytes are 128 units of four, but the block says 100. The sense 05/24/00 stands for an
  // invalid field.
  EXPECT_EQ(wrong.data.spt.ScsiStatus, 2);
  EXPECT_EQ(senseOf(wrong.data), (std::vector<int>{0x05, 0x24, 0x00}));
  // Data the wrong way for a D1 block.
  out(bridgeCdb(0xC0, 512), commandBlock({kD1, 0x12, 128}));
  // The block announced data out, and reading instead gives 05/2C/00, a command sequence error.
  // The phases are sent one by one because no completion is wanted here.
  const Reply back = in(bridgeCdb(0xC2, 512), 512);
  EXPECT_EQ(senseOf(back), (std::vector<int>{0x05, 0x2C, 0x00}));
  // An unknown form.
  EXPECT_TRUE(run(commandBlock({kD1, 0x12, 128, {{49, 1}}}), Dir::Out, Bytes(512, 1)).failed());
  // None of the three refused blocks left anything behind, although the right key had been given.
  EXPECT_TRUE(sim::c7871::programRam(drive()).empty());
}

// The memory form places a chunk at its index as the RAM form does; bytes 56-59 name the whole
// image's size, which bounds every chunk and which the last chunk ends at.
TEST_F(Sim7871, TheMemoryFormTakesTheImageSizeAndPlacesAChunkAtItsIndex) {
  // A 512-byte chunk of the memory form. `form` goes to byte 49, where 2 is a chunk with more to
  // come and 6 the last one; `total` is the size of the whole image.
  struct Case {
    const char* name;
    uint8_t form;
    uint8_t index;
    uint32_t total;
    bool taken;
  };
  // A chunk covers index * 65536 up to that plus 512. For index 1 the end is 66048 = 0x10200, so a
  // total of 0x10200 fits exactly and 0x101FF is one byte short. For index 0 a last chunk needs a
  // total of 512: 513 leaves a byte missing, and 511 is exceeded even by a chunk that is not the
  // last.
  const Case cases[] = {
      {"the whole image in one chunk", 6, 0, 512, true},
      {"a first chunk of a larger image", 2, 0, 0x10200, true},
      {"the second chunk of 64 KiB ending the image", 6, 1, 0x10200, true},
      {"a chunk past the image", 2, 0, 511, false},
      {"a later chunk past the image", 2, 1, 0x10000, false},
      {"the last chunk short of the image's end", 6, 0, 513, false},
      {"the last chunk past the image's end", 6, 1, 0x101FF, false},
      {"an image larger than program RAM", 2, 0, 0x40000000, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    build({{"startMode", 2}});
    ASSERT_FALSE(key().failed());
    std::vector<std::pair<size_t, uint8_t>> bytes = {{49, k.form}, {54, k.index}};
    // The total goes little-endian into bytes 56-59: 0x10200 becomes 00 02 01 00.
    for (int i = 0; i < 4; ++i) bytes.emplace_back(56 + i, uint8_t(k.total >> (8 * i)));
    EXPECT_EQ(run(commandBlock({kD1, 0x12, 128, bytes}), Dir::Out, Bytes(512, 7)).failed(), !k.taken);
    const Bytes ram = sim::c7871::programRam(drive());
    if (!k.taken) {
      EXPECT_TRUE(ram.empty());
      continue;
    }
    // Program RAM reaches up to the end of the chunk, even where chunk 0 was not sent: index 1
    // alone gives 65536 + 512 bytes. The check covers the chunk's own bytes and leaves the gap
    // before it open.
    const size_t at = size_t(k.index) * 65536;
    ASSERT_EQ(ram.size(), at + 512);
    EXPECT_EQ(Bytes(ram.begin() + static_cast<ptrdiff_t>(at), ram.end()), Bytes(512, 7));
  }
}

// --- The tunnel's other sub-ops ---

TEST_F(Sim7871, TheCdbTunnelReachesTheParameterBlock) {
  // Runs a store and a fetch through the burner. A CDB with data out travels in one D1 66h block,
  // while one with data in needs two: D1 66h carries the CDB, then D2 66h collects the answer.
  build({{"startMode", 3}});
  Bytes parameters(1024);
  for (size_t i = 0; i < parameters.size(); ++i) parameters[i] = uint8_t(i * 3 + 1);
  // The tunnel's payload starts with a 512-byte area holding the CDB, and the data follows it
  // directly. Here that makes 512 + 1024 = 1536 bytes.
  Bytes store(512, 0);
  store[0] = 0x06, store[1] = 0xF6, store[2] = 0xBB;
  store.insert(store.end(), parameters.begin(), parameters.end());
  // The length is given twice: in units of four in the length field (384), and in bytes from byte
  // 52 on, little-endian, where 00 06 is 1536.
  Outcome o = run(commandBlock({kD1, 0x66, 1536 / 4, {{52, 0x00}, {53, 0x06}}}), Dir::Out, store);
  good(o.data);
  ASSERT_FALSE(o.failed());

  // 06 F6 BB with byte 3 set to 1 fetches the block that the same CDB with byte 3 at 0 stores.
  Bytes get(512, 0);
  get[0] = 0x06, get[1] = 0xF6, get[2] = 0xBB, get[3] = 0x01;
  o = run(commandBlock({kD1, 0x66, 128, {{53, 0x02}}}), Dir::Out, get);
  ASSERT_FALSE(o.failed());
  // 00 04 in bytes 52 and 53 asks for 1024 bytes. The data comes without a CDB area in front, so
  // it compares directly with what was stored.
  o = run(commandBlock({kD2, 0x66, 256, {{53, 0x04}}}), Dir::In, {}, 1024);
  good(o.data);
  EXPECT_FALSE(o.failed());
  EXPECT_EQ(Bytes(o.data.data.begin(), o.data.data.begin() + 1024), parameters);
  // A D2 66h block without a CDB before it.
  EXPECT_TRUE(run(commandBlock({kD2, 0x66, 256, {{53, 0x04}}}), Dir::In, {}, 1024).failed());
}

// In a burner both refusals arrive in byte 15 of the completion while the data phase stays good.
// In firmware mode the same unknown sub-op is refused by SCSI status in the data phase, so a
// caller has to look at both places.
TEST_F(Sim7871, UnknownSubOpsAndRefusedCdbsFailInTheCompletion) {
  build({{"startMode", 3}});
  const Outcome unknown = run(commandBlock({kD0, 0x77}), Dir::Out);
  good(unknown.data);
  EXPECT_TRUE(unknown.failed());
  Bytes notTheBurners(512, 0);
  notTheBurners[0] = 0x06, notTheBurners[1] = 0x00, notTheBurners[2] = 0xB1;
  EXPECT_TRUE(run(commandBlock({kD1, 0x66, 128}), Dir::Out, notTheBurners).failed());
  // Firmware mode keeps the W35 model's refusal.
  build();
  // The key is given first, so that the refusal below cannot be put down to a missing key.
  ASSERT_FALSE(key().failed());
  const Outcome w35 = run(commandBlock({kD0, 0x77}), Dir::Out);
  EXPECT_EQ(w35.data.spt.ScsiStatus, 2);
}

// After the jump the drive must not still expect a C3. If it did, the key block that follows would
// run into the unfinished command.
TEST_F(Sim7871, ABurnersJumpWantsNoCompletion) {
  build({{"startMode", 3}});
  const Outcome j = jump(1, false);
  good(j.data);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  // The next block starts a new command.
  EXPECT_FALSE(key().failed());
  // A chunk marked as the last is taken right after the key, which shows that the tunnel and the
  // gate both work after the switch.
  EXPECT_FALSE(chunk(Bytes(512, 3), 0, true).failed());
}

// The busy state shows in different bytes: byte 3 for the preformat (sub-op 10h) and byte 2 for
// the erase (08h). Byte 4 carries the code the test set, during the busy reads and after them.
TEST_F(Sim7871, APreformatStaysBusyForTheReadsATestSet) {
  build({{"startMode", 3}});
  sim::c7871::setBusy(drive(), 0x10, 3, 0xF1);
  // The completion is not read by `run`, because that read would use up one of the three busy
  // answers counted below.
  const Outcome o = run(commandBlock({kD0, 0x10}), Dir::Out, {}, 0, false);
  good(o.data);
  for (int i = 0; i < 3; ++i) {
    const Reply c = in(bridgeCdb(0xC3, 512), 512);
    EXPECT_NE(c.data[3], 0) << i;
    EXPECT_EQ(c.data[2], 0);
    EXPECT_EQ(c.data[4], 0xF1);
  }
  // The fourth read is the first that is not busy.
  const Reply done = in(bridgeCdb(0xC3, 512), 512);
  EXPECT_EQ(done.data[3], 0);
  EXPECT_EQ(done.data[4], 0xF1);
  // An erase busy for good shows byte 2.
  sim::c7871::setBusy(drive(), 0x08, -1, 0);
  run(commandBlock({kD0, 0x08, 0, {{49, 1}}}), Dir::Out, {}, 0, false);
  for (int i = 0; i < 5; ++i) EXPECT_NE(in(bridgeCdb(0xC3, 512), 512).data[2], 0);
}

// Which data-in sub-ops a mode answers, with the lengths and selector bytes they want. A refusal
// shows in the completion while the data phase stays good, which the loop asserts for accepted and
// refused rows alike.
TEST_F(Sim7871, BlocksAnswerInTheirModesOnly) {
  struct Case {
    unsigned mode;
    BlockSpec block;
    uint32_t length;
    bool ok;
  };
  // Rows that share a sub-op show what the answer depends on: 80h is answered in modes 2 and 5 but
  // with 512 and 4096 bytes, and 81h with byte 49 at 90h takes bank 3 in mode 6 but not in mode 3.
  const Case cases[] = {
      {2, {kD2, 0x80, 128}, 512, true},             // boot code: flash ID
      {3, {kD2, 0x80, 128}, 512, false},            // not in the burner
      {5, {kD2, 0x80, 1024}, 4096, true},           // RDT: system information
      {5, {kD2, 0x90, 128, {{59, 8}}}, 512, true},  // RDT: packed IDs
      {5, {kD2, 0x90, 128, {{49, 8}}}, 512, true},  // the same by the read-at command's byte
      {5, {kD2, 0x90, 128}, 512, false},
      {6, {kD2, 0x90, 128}, 512, true},
      {7, {kD2, 0x81, 1536, {{49, 1}}}, 6144, true},  // RMA: the info block
      {6, {kD2, 0x81, 1536, {{49, 1}}}, 6144, false},
      {6, {kD2, 0x81, 128, {{49, 0x90}, {52, 3}}}, 512, true},
      {6, {kD2, 0x81, 128, {{49, 0x90}, {52, 8}}}, 512, false},  // no such bank
      {3, {kD2, 0x81, 128, {{49, 0x90}, {52, 3}}}, 512, false},
      {7, {kD2, 0x8D, 1024}, 4096, true},
      {7, {kD2, 0x88, 128, {{49, 2}}}, 512, true},
      {7, {kD2, 0x80, 128}, 4096 - 4, false},  // a length that disagrees with the sub-op
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " sub-op " + std::to_string(c.block.sub));
    build({{"startMode", c.mode}});
    // The boot code answers nothing here before the key; the burners of the other rows start
    // without one.
    if (c.mode == 2) {
      ASSERT_FALSE(key().failed());
    }
    // The length field is worked out from the row's length, so it agrees with the data phase in
    // each row, whatever the table says. The last row therefore sends 1023 for 4092 bytes and
    // fails because the sub-op wants another length, not because the two disagree.
    BlockSpec b = c.block;
    b.numd = c.length / 4;
    const Outcome o = run(commandBlock(b), Dir::In, {}, c.length);
    good(o.data);
    EXPECT_EQ(o.failed(), !c.ok);
  }
  // The IDs where each mode puts them.
  build({{"startMode", 2}});
  ASSERT_FALSE(key().failed());
  // The flash ID set in `build` sits at byte 384 in the boot code, at byte 8 in mode 5 and at byte
  // 16 in mode 6. A reader of these replies has to know the mode before it can pick the offset.
  const Bytes boot = run(commandBlock({kD2, 0x80, 128}), Dir::In, {}, 512).data.data;
  EXPECT_EQ(Bytes(boot.begin() + 384, boot.begin() + 390), (Bytes{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72}));
  build({{"startMode", 5}});
  const Bytes rdt = run(commandBlock({kD2, 0x90, 128, {{59, 8}}}), Dir::In, {}, 512).data.data;
  EXPECT_EQ(Bytes(rdt.begin() + 8, rdt.begin() + 14), (Bytes{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72}));
  build({{"startMode", 6}});
  const Bytes burner = run(commandBlock({kD2, 0x90, 128}), Dir::In, {}, 512).data.data;
  EXPECT_EQ(Bytes(burner.begin() + 16, burner.begin() + 22), (Bytes{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72}));
}

// 58h and 50h are the letters 'X' and 'P'. The drive keeps the block with its data, and a test can
// look at what arrived last.
TEST_F(Sim7871, ParameterCommandsAreKept) {
  build({{"startMode", 6}});
  Bytes spare(128);
  for (size_t i = 0; i < spare.size(); ++i) spare[i] = uint8_t(i);
  EXPECT_FALSE(run(commandBlock({kD1, 0x58, 32, {{49, 1}, {52, 128}}}), Dir::Out, spare).failed());
  EXPECT_FALSE(run(commandBlock({kD1, 0x50, 128, {{49, 7}}}), Dir::Out, Bytes(512, 0)).failed());
  EXPECT_FALSE(run(commandBlock({kD1, 0x50, 128, {{49, 2}}}), Dir::Out, Bytes(512, 0)).failed());
  // The record is the 512-byte block followed by its payload, hence 512 + 128 bytes.
  const Bytes x = sim::c7871::latestBlock(drive(), 'X');
  ASSERT_EQ(x.size(), 512u + 128);
  EXPECT_EQ(Bytes(x.begin() + 512, x.end()), spare);
  // Two 'P' blocks were sent, with 7 and then 2 in byte 49. The later one is returned.
  EXPECT_EQ(sim::c7871::latestBlock(drive(), 'P')[49], 2);
  // A recorded sub-op answers what the test set.
  sim::c7871::setBlockReply(drive(), 0x53, {1, 2, 3});
  // The reply set has three bytes and the request asks for 512. The fourth byte read is 0, so a
  // short reply is filled up with zeros.
  const Outcome o = run(commandBlock({kD2, 0x53, 128}), Dir::In, {}, 512);
  EXPECT_FALSE(o.failed());
  EXPECT_EQ(Bytes(o.data.data.begin(), o.data.data.begin() + 4), (Bytes{1, 2, 3, 0}));
}

// --- Firmware mode ---

TEST_F(Sim7871, EfuseBitsReadInEveryForm) {
  // Bits are addressed within the bank and counted from the lowest bit of a byte: 717 is byte 89,
  // bit 5 (20h), and 939 is byte 117, bit 3 (08h).
  sim::c7871::setEfuseBit(drive(), 1, 717, true);
  sim::c7871::setEfuseBit(drive(), 1, 939, true);
  const Reply r = in(cdb16({0x06, 0x00, 0xFD, 0x16, 0x01}), 512);
  good(r);
  EXPECT_EQ(r.data[717 / 8], 1 << (717 % 8));
  EXPECT_EQ(r.data[939 / 8], 1 << (939 % 8));
  // Bit 783 (byte 97, bit 7) was not set. It proves that the reply is not simply filled with ones.
  EXPECT_EQ(r.data[783 / 8] & (1 << (783 % 8)), 0);
  // Byte 4 of the CDB picks the bank. Bank 8 and a length other than 512 are both refused as an
  // invalid field.
  EXPECT_EQ(senseOf(in(cdb16({0x06, 0x00, 0xFD, 0x16, 0x08}), 512)), (std::vector<int>{0x05, 0x24, 0x00}));
  EXPECT_EQ(senseOf(in(cdb16({0x06, 0x00, 0xFD, 0x16, 0x01}), 256)), (std::vector<int>{0x05, 0x24, 0x00}));
  // In the firmware burner through the e-fuse trim read of the CDB tunnel.
  good(none(cdb16({0x06, 0xB3, 0x01})));
  // The fuses stay as set while the drive goes from the firmware through the boot code into the
  // burner, so the same bit can be read by the second path.
  ASSERT_FALSE(key().failed());
  ASSERT_NO_FATAL_FAILURE(program(testsupport::burnerImage(testsupport::kFirmwareBurnerMode, 4096)));
  ASSERT_FALSE(jump(2).failed());
  Bytes trim(512, 0);
  // Byte 3 at 03h reads, and byte 4 is the bank, as in the firmware's CDB.
  trim[0] = 0x06, trim[1] = 0xF6, trim[2] = 0x4A, trim[3] = 0x03, trim[4] = 1;
  ASSERT_FALSE(run(commandBlock({kD1, 0x66, 128, {{53, 2}}}), Dir::Out, trim).failed());
  const Outcome o = run(commandBlock({kD2, 0x66, 128, {{53, 2}}}), Dir::In, {}, 512);
  EXPECT_FALSE(o.failed());
  EXPECT_EQ(o.data.data[717 / 8], 1 << (717 % 8));
}

// Rows for the two ways to trim a fuse bit: the D0 03h block and the tunnelled CDB 06 F6 4A 02.
// `trims` is what the drive must have recorded, so a row that succeeds without trimming is told
// from one that trims.
TEST_F(Sim7871, EfuseTrimsAreRecordedInTheFirmwareBurnerAndThroughTheTunnel) {
  struct Case {
    const char* name;
    unsigned mode;
    Bytes block;
    Bytes data;  // the tunnel's CDB block and data
    bool ok;
    std::vector<uint16_t> trims;
  };
  // A 512-byte area with the CDB followed by 512 bytes of data. The bit number goes into byte 4 of
  // the CDB.
  auto tunnelled = [](uint8_t byte3, uint8_t value) {
    Bytes b(1024, 0);
    b[0] = 0x06, b[1] = 0xF6, b[2] = 0x4A, b[3] = byte3, b[4] = value;
    return b;
  };
  // Cuts the data off and leaves the CDB area alone.
  auto cdbOnly = [](Bytes b) {
    b.resize(512);
    return b;
  };
  // Bytes 53 and 54 of the block are a 32-bit word and a bit in it: 2 * 32 + 6 = 70. A bit value
  // of 32 lies outside the word and is refused instead of running on into word 3.
  const Case cases[] = {
      {"block 70 in the firmware burner", 6, commandBlock({kD0, 0x03, 128, {{53, 2}, {54, 6}}}), {}, true, {70}},
      {"block in the RMA burner", 7, commandBlock({kD0, 0x03, 128, {{53, 2}, {54, 6}}}), {}, false, {}},
      {"block in the burner", 3, commandBlock({kD0, 0x03, 128, {{53, 2}, {54, 6}}}), {}, false, {}},
      {"a bit past the word", 6, commandBlock({kD0, 0x03, 128, {{53, 2}, {54, 32}}}), {}, false, {}},
      {"a trim with data", 6, commandBlock({kD1, 0x03, 128, {{54, 1}}}), Bytes(512, 0), false, {}},
      {"tunnelled 06 F6 4A 02 in the burner", 3, commandBlock({kD1, 0x66, 256, {{53, 4}}}), tunnelled(2, 200), true,
       {200}},
      // Without its data the CDB waits as a data-in CDB would; nothing is trimmed.
      {"tunnelled without its data", 3, commandBlock({kD1, 0x66, 128, {{53, 2}}}), cdbOnly(tunnelled(2, 5)), true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build({{"startMode", c.mode}});
    const Outcome o = run(c.block, Dir::Out, c.data);
    good(o.data);
    EXPECT_EQ(o.failed(), !c.ok);
    EXPECT_EQ(sim::c7871::efuseTrims(drive()), c.trims);
  }
  // Power-on forgets them.
  sim::maker::powerCycle(drive());
  EXPECT_TRUE(sim::c7871::efuseTrims(drive()).empty());
}

// Arms a fault or a scripted answer, sends one command block and checks all its phases. Each row
// brings its own machine, and `check` gets the drive as well, because some faults are only visible
// in what the drive did not do.
TEST_F(Sim7871, EachFaultKindShowsOnTheWire) {
  struct Case {
    const char* name;
    unsigned mode;
    std::function<void(sim::Drive&)> arm;
    nlohmann::json sdk;  // the "sdk" section's fields
    BlockSpec block;
    Dir dir;
    uint32_t length;
    std::function<void(const Outcome&, sim::Drive&)> check;
  };
  // Returns a function that arms a one-time command block fault. The fault's opcode is 78710000h
  // with the sub-op in the low byte, so sub-op 58h is matched as 78710058h.
  auto blockFault = [](uint8_t sub, bool failed, uint8_t error, bool ignored) {
    // Captures by value: the returned function runs after `blockFault` has returned, when
    // references to its parameters would be dangling.
    return [=](sim::Drive& d) {
      sim::Fault f;
      f.kind = sim::Fault::Kind::CommandBlock;
      f.opcode = 0x78710000 | sub;
      f.blockFailed = failed;
      f.blockError = error;
      f.blockIgnored = ignored;
      f.remaining = 1;
      d.faults().add(f);
    };
  };
  const auto none = [](sim::Drive&) {};
  const nlohmann::json plain = nlohmann::json::object();
  // Script entries are keyed by the sub-op in decimal: "83" is 53h, "16" is 10h and "128" is 80h.
  // The first row arms a fault for 8Dh but sends 53h, and the loop below checks that it did not
  // fire.
  const Case cases[] = {
      {"block fault: byte 15", 3, blockFault(0x8D, true, 0, false), plain, {kD2, 0x53, 128}, Dir::In, 512,
       [](const Outcome&, sim::Drive&) {}},
      {"block fault on 'X': byte 15", 6, blockFault(0x58, true, 0, false), plain, {kD1, 0x58, 128, {{52, 0}, {53, 2}}},
       Dir::Out, 512,
       [](const Outcome& o, sim::Drive& d) {
         EXPECT_TRUE(o.failed());
         EXPECT_TRUE(sim::c7871::latestBlock(d, 0x58).empty()) << "the drive did not take it";
       }},
      {"block fault: the error code in byte 4", 7, blockFault(0x8D, false, 0xE2, false), plain, {kD2, 0x8D, 1024}, Dir::In,
       4096,
       [](const Outcome& o, sim::Drive&) {
         EXPECT_FALSE(o.failed());
         EXPECT_EQ(o.byte(4), 0xE2);
       }},
      {"block fault: acknowledged and ignored", 2, blockFault(0x12, false, 0, true), plain, {kD1, 0x12, 128, {{49, 4}}},
       Dir::Out, 512,
       [](const Outcome& o, sim::Drive& d) {
         // The completion looks like success, so only the empty program RAM gives the fault away.
         // No key was given either; without the fault this chunk would have failed in the
         // completion.
         EXPECT_FALSE(o.failed());
         EXPECT_EQ(o.byte(4), 0);
         EXPECT_TRUE(sim::c7871::programRam(d).empty());
       }},
      {"tunnelFail: the data phase aborted", 7, none, {{"tunnelFail", {0x88}}}, {kD2, 0x88, 128, {{49, 1}}}, Dir::In, 512,
       [](const Outcome& o, sim::Drive&) { EXPECT_EQ(senseOf(o.data), (std::vector<int>{0x0B, 0x44, 0x00})); }},
      {"script: data in and the status", 3, none, {{"script", {{"83", {{"data", "A1B2C3"}, {"status", 0xF4}}}}}},
       {kD2, 0x53, 128}, Dir::In, 512,
       [](const Outcome& o, sim::Drive&) {
         EXPECT_EQ(Bytes(o.data.data.begin(), o.data.data.begin() + 4), (Bytes{0xA1, 0xB2, 0xC3, 0x00}));
         EXPECT_EQ(o.byte(4), 0xF4);
         EXPECT_FALSE(o.failed());
       }},
      {"script: busy for two completion reads", 6, none, {{"script", {{"16", {{"busyReads", 2}}}}}}, {kD0, 0x10},
       Dir::Out, 0,
       [](const Outcome& o, sim::Drive&) { EXPECT_NE(o.byte(3), 0); }},
      {"script in the boot code, before any key", 2, none, {{"script", {{"128", {{"data", "5A"}}}}}}, {kD2, 0x80, 128},
       Dir::In, 512,
       [](const Outcome& o, sim::Drive&) {
         EXPECT_EQ(o.data.data[0], 0x5A);
         EXPECT_FALSE(o.failed());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build({{"startMode", c.mode}}, c.sdk);
    // Faults are armed after `build`, since they belong to the drive it has just made. The journal
    // is cleared next so that it holds just the phases of this row.
    c.arm(drive());
    sim::vendor::clearJournal(drive());
    // Data out is filled with 33h up to the row's length; length 0 gives the empty data phase of a
    // D0 block.
    const Outcome o = run(commandBlock(c.block), c.dir, c.dir == Dir::Out ? Bytes(c.length, 0x33) : Bytes{},
                          c.length);
    c.check(o, drive());
    // `rfind` with position 0 tests for a prefix. It picks the first row, whose fault names
    // another sub-op, and not the row on 'X', which has different text there.
    if (std::string(c.name).rfind("block fault: byte 15", 0) == 0) {
      // A fault of another sub-op leaves this one alone.
      EXPECT_FALSE(o.failed());
    }
    // Every phase is in the journal with the mode it met.
    const auto j = sim::vendor::journal(drive());
    // Submit, data and completion make three entries. This holds for the aborted data phase as
    // well, because `run` goes on to the completion.
    ASSERT_EQ(j.size(), 3u);
    for (const auto& e : j) EXPECT_EQ(e.mode, c.mode);
  }
}

// Single CDBs in firmware mode against the direction and length they want. All rows share one
// machine, so a row must not change the mode; the last line checks this after the refused jumps.
TEST_F(Sim7871, FirmwareInformationCdbs) {
  struct Case {
    Bytes cdb;
    Dir dir;
    uint32_t length;
    bool ok;
  };
  const Case cases[] = {
      {cdb16({0x06, 0x00, 0xFD, 0x13}), Dir::In, 4096, true},
      {cdb16({0x06, 0x00, 0xFD, 0x13}), Dir::In, 512, false},
      {cdb16({0x06, 0x00, 0xFD, 0x15, 0xF8, 0, 1, 0, 0, 0, 1}), Dir::In, 1, true},
      {cdb16({0x06, 0x00, 0x80}), Dir::In, 4096, true},
      {cdb16({0x06, 0x00, 0x80}), Dir::Out, 4096, false},
      {cdb16({0x06, 0x00, 0xA6}), Dir::Out, 32, true},
      {cdb16({0x06, 0x00, 0xA6}), Dir::Out, 31, false},
      {cdb16({0x06, 0xB3, 0x03}), Dir::None, 0, false},
      {cdb16({0x06, 0xB3, 0x02}), Dir::None, 0, false},  // nothing in program RAM to start
      {cdb16({0x06, 0x00, 0x89, 0x02}), Dir::In, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cdb[1]) + " " + std::to_string(c.cdb[2]) + " " + std::to_string(c.cdb[3]));
    // A buffer of the row's length is passed in for data-in rows too, so one call serves the three
    // directions.
    const Reply r = sendBuffered(h, c.cdb, c.dir, c.length, Bytes(c.length, 0));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spt.ScsiStatus == 0, c.ok);
  }
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
}

TEST_F(Sim7871, TheInfoBlockKeepsWhatTheHostWrote) {
  // Unset, bytes 76-83 hold the sector count.
  Bytes block = in(cdb16({0x06, 0x00, 0xB1}), 6144).data;
  // Brings the block to the full 6144 bytes that are written back below.
  block.resize(6144);
  uint64_t sectors = 0;
  // Little-endian: byte 83 is the highest, so the loop starts there and shifts it upwards.
  for (int i = 7; i >= 0; --i) sectors = (sectors << 8) | block[76 + i];
  EXPECT_EQ(sectors, drive().image().size() / 512);
  // Two bytes far apart are changed, and the rest goes back as it was read. The final comparison
  // thus covers the whole block and not just these two.
  block[1524] = 0x33;
  block[2070] = 0x7B;
  good(out(cdb16({0x06, 0x06, 0x01}), block));
  // The handle is closed before the machine is opened again, and a new one is taken afterwards.
  // What comes back must have been saved with the machine.
  close();
  m->reopen();
  open();
  Bytes back = in(cdb16({0x06, 0x00, 0xB1}), 6144).data;
  back.resize(6144);
  EXPECT_EQ(back, block);
}

// --- Relink and power ---

TEST_F(Sim7871, RelinkDropsTheHandlesAndComesBackAfterTheFailedOpens) {
  // Byte 1524 of the info block at 33h asks the relink to clear the version switch, which is read
  // in byte 247 of the reply to 06 05. With byte 1524 at 0 the switch stays 1.
  for (const bool requested : {true, false}) {
    SCOPED_TRACE(requested);
    build({{"relinkFailedOpens", 2}, {"versionSwitch", 1}});
    Bytes info = in(cdb16({0x06, 0x00, 0xB1}), 6144).data;
    info.resize(6144);
    info[1524] = requested ? 0x33 : 0x00;
    good(out(cdb16({0x06, 0x06, 0x01}), info));
    EXPECT_EQ(in(cdb16({0x06, 0x05}), 528).data[247], 1);
    // This relink CDB has byte 3 set to 1 and is sent as data in with length 0. The command itself
    // succeeds; the loss of the device shows in the next request.
    good(sendBuffered(h, cdb16({0x06, 0x00, 0xCD, 0x01}), Dir::In, 0));
    const Reply dead = inquiry();
    EXPECT_FALSE(dead.ok);
    EXPECT_EQ(dead.error, DWORD(ERROR_DEVICE_NOT_CONNECTED));
    // Two opens fail because "relinkFailedOpens" is 2. The loop has to match that number, as the
    // open after it is expected to work.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr),
                INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_FALSE(inquiry().ok) << "the old handle stays dead";
    // Even after the failed opens have been used up the old handle stays unusable, so the device
    // must be opened again.
    close();
    open();
    EXPECT_EQ(inquiry().data[127], 0xBA);
    EXPECT_EQ(in(cdb16({0x06, 0x05}), 528).data[247], requested ? 0 : 1);
  }
}

// The counterpart of the test above: the settings overrule the usual result. Byte 1524 asks for
// the switch to be cleared, yet it stays 2, and the drive comes back in mode 6 instead of the
// firmware.
TEST_F(Sim7871, RelinkSettingsChooseTheModeAndKeepTheSwitch) {
  build({{"relinkMode", 6}, {"relinkKeepsSwitch", true}, {"versionSwitch", 2}});
  Bytes info = in(cdb16({0x06, 0x00, 0xB1}), 6144).data;
  info.resize(6144);
  info[1524] = 0x33;
  good(out(cdb16({0x06, 0x06, 0x01}), info));
  // The form with byte 3 at 0 goes without a data phase. No failed opens are configured here, so
  // the first open after it works.
  good(none(cdb16({0x06, 0x00, 0xCD, 0x00})));
  close();
  open();
  EXPECT_EQ(inquiry().data[127], 0xBB);
  EXPECT_EQ(sim::c7871::versionSwitch(drive()), 2);
}

// Enters the boot code, gives the key and loads a chunk, so that the power cycle has a mode and a
// key to undo.
TEST_F(Sim7871, APowerCycleReturnsToTheFirmware) {
  good(none(cdb16({0x06, 0xB3, 0x01})));
  ASSERT_FALSE(key().failed());
  ASSERT_FALSE(chunk(Bytes(512, 9), 0, true).failed());
  sim::maker::powerCycle(drive());
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  EXPECT_EQ(inquiry().data[127], 0xBA);
  // The key went with the power: the firmware's vendor sub-ops want it again.
  EXPECT_EQ(run(commandBlock({kD2, 0x80, 1024}), Dir::In, {}, 4096).data.spt.ScsiStatus, 2);
}

// The number passed to `restartAtInquiry` is how many more INQUIRYs still see the old mode. With 1
// the first answer is from the boot code and the second from the burner; with 0 the very next one
// shows the new mode.
TEST_F(Sim7871, ARestartAtAnInquiryChangesTheModeOnceAndCountsOverPowerOns) {
  const auto product = [](const Reply& r) { return std::string(reinterpret_cast<const char*>(&r.data[16]), 9); };
  build({{"startMode", 2}});
  ASSERT_FALSE(key().failed());
  sim::c7871::restartAtInquiry(drive(), Mode::Burner, 1);
  EXPECT_EQ(product(inquiry()), "7871 PRAM");
  // The switch is made by the second INQUIRY and not right after the first, so the mode is still
  // the old one in between.
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  EXPECT_EQ(product(inquiry()), "7871 SQLC");
  EXPECT_EQ(product(inquiry()), "7871 SQLC") << "it stays there";
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Burner);

  // Back into the boot code: the key it was given is gone.
  sim::c7871::restartAtInquiry(drive(), Mode::BootCode, 0);
  EXPECT_EQ(product(inquiry()), "7871 PRAM");
  EXPECT_TRUE(chunk(Bytes(512, 3), 0, true).failed());
  ASSERT_FALSE(key().failed());
  EXPECT_FALSE(chunk(Bytes(512, 3), 0, true).failed());

  build();
  sim::c7871::restartAtInquiry(drive(), Mode::Rdt, 1);
  // The restart is counted across the power cycle: the first INQUIRY after it still shows the
  // firmware's BBh-less byte BAh, and the second shows the mode asked for.
  sim::maker::powerCycle(drive());
  EXPECT_EQ(inquiry().data[127], 0xBA);
  const Reply rdt = inquiry();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rdt.data[20]), 3), "RDT");
  // The modes run from 2 to 7 in these tests. The value 8 is rejected at once with an exception
  // and not at a later INQUIRY.
  EXPECT_THROW(sim::c7871::restartAtInquiry(drive(), static_cast<Mode>(8), 0), std::invalid_argument);
}

// --- Faults and the journal ---

TEST_F(Sim7871, CommandBlockFaultsShowInTheCompletion) {
  // Three faults of different kinds wait at the same time, each for its own sub-op and each for
  // one use. A block of another sub-op does not use them up.
  build({{"startMode", 3}});
  sim::Fault failed;
  failed.kind = sim::Fault::Kind::CommandBlock;
  failed.opcode = 0x78710000 | 0x50;
  failed.blockFailed = true;
  failed.remaining = 1;
  drive().faults().add(failed);
  // Copies the kind and the single use from the first fault, and then has to clear `blockFailed`,
  // or byte 15 would be set along with the code in byte 4.
  sim::Fault coded = failed;
  coded.blockFailed = false;
  coded.blockError = 0xE1;
  coded.opcode = 0x78710000 | 0x10;
  drive().faults().add(coded);
  sim::Fault ignored = failed;
  ignored.blockFailed = false;
  ignored.blockIgnored = true;
  ignored.opcode = 0x78710000 | 0x02;
  drive().faults().add(ignored);

  EXPECT_TRUE(run(commandBlock({kD1, 0x50, 128}), Dir::Out, Bytes(512, 0)).failed());
  EXPECT_FALSE(run(commandBlock({kD1, 0x50, 128}), Dir::Out, Bytes(512, 0)).failed()) << "it fired once";
  const Outcome pre = run(commandBlock({kD0, 0x10}), Dir::Out);
  EXPECT_EQ(pre.byte(4), 0xE1);
  EXPECT_FALSE(pre.failed());
  // The first jump uses up the fault and leaves the burner running; the same jump sent again gets
  // through.
  jump(0, false);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Burner) << "the jump was acknowledged and ignored";
  jump(0, false);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
}

TEST_F(Sim7871, TransportFaultsAndTheJournal) {
  build({{"startMode", 2}});
  // Matches the INQUIRY opcode and fires twice, so the third request is the first to succeed. The
  // caller sees a failed request with a Windows error and not a SCSI status.
  sim::Fault inquiryFails;
  inquiryFails.opcode = 0x12;
  inquiryFails.remaining = 2;
  inquiryFails.win32Error = ERROR_IO_DEVICE;
  drive().faults().add(inquiryFails);
  EXPECT_FALSE(inquiry().ok);
  EXPECT_FALSE(inquiry().ok);
  EXPECT_TRUE(inquiry().ok);

  sim::Fault submit;
  // Three CDB bytes make up the fault's opcode here: 06FEC0h is the submit phase of the tunnel and
  // 06FEC1h the data-out phase.
  submit.opcode = 0x06FEC0;
  submit.remaining = 1;
  submit.win32Error = ERROR_SEM_TIMEOUT;
  drive().faults().add(submit);
  // The other phases are still sent after the timeout. Only the submit's error is of interest
  // here, and the key is given again further down.
  const Outcome o = key();
  EXPECT_EQ(o.submit.error, DWORD(ERROR_SEM_TIMEOUT));
  sim::Fault slow;
  slow.kind = sim::Fault::Kind::Delay;
  slow.opcode = 0x06FEC1;
  slow.delayMs = 700;
  slow.remaining = 1;
  drive().faults().add(slow);
  // Reads the simulated clock, on which the injected delay of 700 ms must show. The bound is a
  // lower one, as the rest of the command may take time as well.
  const uint64_t before = sim::Clock::instance().nowMs();
  ASSERT_FALSE(key().failed());
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 700u);

  const auto journal = sim::vendor::journal(drive());
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().mode, 2);
  size_t timedOut = 0;
  // Adds truth values, so the sum is the number of entries with the timeout. The fault was armed
  // for one use and must appear once.
  for (const auto& e : journal) timedOut += e.win32Error == ERROR_SEM_TIMEOUT;
  EXPECT_EQ(timedOut, 1u);
}


// --- The burners' flash ---

constexpr uint32_t kPage = 16384;

// A drive with a flash of two CEs of two dies, 64 blocks a die counted from die strides of 512.
class Sim7871Flash : public Sim7871 {
 protected:
  // Does what `build` does, with a flash that has a geometry. The old handle and machine go first,
  // for the same reason as there.
  void buildFlash(const nlohmann::json& section) {
    close();
    m.reset();
    m = std::make_unique<ScopedMachine>([section](sim::MachineBuilder& b) {
      sim::DriveSpec d = small(sim::presets::makerNvmeBridge(0, "KLU"));
      d.sections["controller7871"] = section;
      // A die has 64 blocks, but block numbers advance by 512 from die to die. Blocks 0-63 lie on
      // die 0 and 512-575 on die 1, with nothing in between.
      d.sections["flash"] = {{"id", {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90}},
                             {"ces", 2},
                             {"dies", 2},
                             {"blocksPerDie", 64},
                             {"pagesPerBlock", 64},
                             {"pageBytes", kPage},
                             {"spareBytes", 512},
                             {"dieStride", 512}};
      b.addDrive(d);
    });
    open();
  }
  // Replaces the base SetUp and starts in the burner, so the flash commands are available without
  // a key and without loading an image.
  void SetUp() override { buildFlash({{"startMode", 3}}); }

  // A CDB with data out through the tunnel: false when the completion shows a failure.
  bool cdbOut(const Bytes& cdb, const Bytes& data = {}) {
    // The CDB sits at the start of a 512-byte area and the data follows. The CDB must not be
    // longer than that area.
    Bytes payload(512, 0);
    std::copy(cdb.begin(), cdb.end(), payload.begin());
    payload.insert(payload.end(), data.begin(), data.end());
    // The total in bytes goes into bytes 52-54 and a quarter of it into the length field. A page
    // with 64 spare bytes makes 512 + 16448 = 16960 = 4240h, thus 40 42 00 and 4240 units.
    const uint32_t n = static_cast<uint32_t>(payload.size());
    const Outcome o = run(commandBlock({kD1, 0x66, n / 4, {{52, uint8_t(n)}, {53, uint8_t(n >> 8)}, {54, uint8_t(n >> 16)}}}),
                          Dir::Out, payload);
    return !o.failed();
  }
  // A data-in CDB through the tunnel; empty when it failed.
  Bytes cdbIn(const Bytes& cdb, uint32_t length) {
    // First step of a read: the CDB goes out alone. If it is refused there is nothing to collect,
    // and the D2 block is not sent.
    if (!cdbOut(cdb)) return {};
    const Outcome o = run(commandBlock({kD2, 0x66, length / 4,
                                        {{52, uint8_t(length)}, {53, uint8_t(length >> 8)}, {54, uint8_t(length >> 16)}}}),
                          Dir::In, {}, length);
    // An empty result stands for a failure in either step, so the tests compare sizes to tell
    // success from refusal.
    if (o.failed()) return {};
    return Bytes(o.data.data.begin(), o.data.data.begin() + length);
  }
  // Lays out the flash CDBs: sub-op in byte 2, mode in 3, CE in 4, block in 5-6 and page in 7-8,
  // both little-endian, then the option byte and byte 10. Block 519 (die 1, block 7) goes out as
  // 07 02.
  static Bytes direct(uint8_t sub, uint8_t mode, uint8_t ce, uint16_t block, uint16_t page, uint8_t option = 0,
                      uint8_t byte10 = 1) {
    return cdb16({0x06, 0xF6, sub, mode, ce, uint8_t(block), uint8_t(block >> 8), uint8_t(page), uint8_t(page >> 8),
                  option, byte10});
  }
  // Programs one page with EFh. The data is the page followed by its spare, and its length is part
  // of what the burner checks.
  bool write(uint8_t ce, uint16_t block, uint16_t page, const Bytes& data) {
    return cdbOut(direct(0xEF, 0, ce, block, page), data);
  }
  // Reads with F8h, mode 1 and option 10h. The answer is the first 4096 bytes of the page followed
  // by the spare, so the length has to be 4096 plus the spare size the page was written with.
  Bytes frame(uint8_t ce, uint16_t block, uint16_t page, uint32_t length) {
    return cdbIn(direct(0xF8, 1, ce, block, page, 0x10, 0), length);
  }
  // Reads the 16384 bytes of the page without the spare.
  Bytes readPage(uint8_t ce, uint16_t block, uint16_t page) { return cdbIn(direct(0xFF, 0, ce, block, page), kPage); }
  // Erases with CEh. The page field has no meaning here and is sent as 0.
  bool erase(uint8_t ce, uint16_t block) { return cdbOut(direct(0xCE, 0, ce, block, 0, 0, 0)); }
  // The term i / 251 is needed because i * 13 alone repeats after 256 bytes. Each 4096-byte part
  // of a page would then look the same, and a read from the wrong offset would go unnoticed.
  static Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed + i / 251);
    return b;
  }
};

TEST_F(Sim7871Flash, APageWithItsSpareReadsBackByFrameAndPage) {
  struct Case {
    uint32_t spare, frameBytes;
  };
  // 4160 is 4096 + 64 and 4608 is 4096 + 512, the two spare sizes the burner takes.
  for (const Case c : {Case{64, 4160}, Case{512, 4608}}) {
    SCOPED_TRACE(c.spare);
    // Gives pages 1 and 8, so both writes go to block 5 in ascending order, as the flash demands.
    const uint16_t page = static_cast<uint16_t>(c.spare / 64);
    const Bytes data = pattern(kPage + c.spare, uint8_t(c.spare));
    ASSERT_TRUE(write(0, 5, page, data));
    const Bytes f = frame(0, 5, page, c.frameBytes);
    ASSERT_EQ(f.size(), c.frameBytes);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4096), Bytes(data.begin(), data.begin() + 4096));
    // The spare in the frame comes from behind the whole page, at 16384 in the written data, and
    // not from behind its first 4096 bytes.
    EXPECT_EQ(Bytes(f.begin() + 4096, f.end()), Bytes(data.begin() + kPage, data.end()));
    EXPECT_EQ(readPage(0, 5, page), Bytes(data.begin(), data.begin() + kPage));
    // The array holds 512 spare bytes per page. After a write with 64 of them the other 448 keep
    // the erased value FFh.
    const Bytes stored = sim::nand::pageData(drive(), 0, 0, 5, page);
    ASSERT_EQ(stored.size(), kPage + 512u);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + data.size()), data);
    EXPECT_TRUE(std::all_of(stored.begin() + data.size(), stored.end(), [](uint8_t b) { return b == 0xFF; }));
  }
  // Lengths the burner refuses: the page alone, a spare of another size, a frame with another
  // share of the spare.
  for (const size_t n : {size_t(kPage), size_t(kPage + 100), size_t(kPage + 1024)})
    EXPECT_FALSE(write(0, 6, 0, Bytes(n, 0))) << n;
  // Page 8 was written with 512 spare bytes. A frame length that implies 128, or the length of a
  // bare page, gets no answer.
  EXPECT_TRUE(frame(0, 5, 8, 4096 + 128).empty());
  EXPECT_TRUE(frame(0, 5, 8, kPage).empty());
  // The refused writes must not have programmed a part of the page.
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 6, 0), Bytes(kPage + 512, 0xFF));
  // The boot code has no flash commands.
  buildFlash({{"startMode", 2}});
  // The key is given, so the write below fails for want of the command and not for want of the
  // key.
  ASSERT_FALSE(key().failed());
  EXPECT_FALSE(write(0, 5, 0, Bytes(kPage + 64, 0)));
}

TEST_F(Sim7871Flash, TheThreeDPageCommandsNeedBothThreeDFuseBits) {
  // E-fuse bits 783 and 939 (bank 3, bits 15 and 171) mark a 3-D flash only together.
  struct Case {
    const char* name;
    bool bit783, bit939;
  };
  const Case cases[] = {
      {"neither", false, false}, {"783 only", true, false}, {"939 only", false, true}, {"both", true, true}};
  const Bytes data = pattern(kPage + 64, 9);
  // A fresh block for each case, so that pages 0 to 2 can be written in order without an erase.
  uint16_t block = 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The bits are given by bank and position: 3 * 256 + 15 = 783 and 3 * 256 + 171 = 939. Both
    // are written in each case, which also takes back the value of the case before.
    sim::c7871::setEfuseBit(drive(), 3, 15, k.bit783);
    sim::c7871::setEfuseBit(drive(), 3, 171, k.bit939);
    const bool threeD = k.bit783 && k.bit939;
    // Option bit 04h selects the 3-D form. In the frame read it is added to the usual 10h, giving
    // 14h. Without both fuse bits the four commands are refused.
    EXPECT_EQ(cdbOut(direct(0xEF, 0, 0, block, 0, 0x04), data), threeD) << "EF";
    EXPECT_EQ(cdbOut(direct(0xEB, 0, 0, block, 1, 0x04), data), threeD) << "EB";
    EXPECT_EQ(cdbIn(direct(0xF8, 1, 0, block, 0, 0x14, 0), 4160).size(), threeD ? 4160u : 0u) << "F8";
    EXPECT_EQ(cdbIn(direct(0xFF, 0, 0, block, 0, 0x04), kPage).size(), threeD ? size_t(kPage) : 0u) << "FF";
    // A refused program must leave pages 0 and 1 erased, or the later write to page 2 would hide a
    // partial effect.
    if (!threeD) {
      for (const uint16_t page : {0, 1})
        EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, block, page), Bytes(kPage + 512, 0xFF)) << "nothing programmed";
    }
    // The 2-D forms go to either flash.
    EXPECT_TRUE(write(0, block, 2, data));
    EXPECT_EQ(frame(0, block, 2, 4160).size(), 4160u);
    EXPECT_EQ(readPage(0, block, 2).size(), size_t(kPage));
    ++block;
  }
}

TEST_F(Sim7871Flash, ABlocksPagesProgramInAscendingOrderSinceItsErase) {
  const Bytes data = pattern(kPage + 64, 7);
  // Option 40h makes it an SLC-mode program, which the order rule below does not bind.
  const auto slcWrite = [&](uint16_t block, uint16_t page) {
    return cdbOut(direct(0xEF, 0, 0, block, page, 0x40), data);
  };
  // Page 5 is the first one written, so the pages below it are closed until the block is erased.
  ASSERT_TRUE(write(0, 12, 5, data));
  // Below the highest page programmed: a program failure, the page left erased.
  for (const uint16_t page : {0, 4}) {
    EXPECT_FALSE(write(0, 12, page, data)) << page;
    EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 12, page), Bytes(kPage + 512, 0xFF)) << page;
  }
  EXPECT_TRUE(write(0, 12, 6, data)) << "upwards, a page skipped";
  EXPECT_TRUE(write(0, 13, 0, data)) << "another block has its own order";
  EXPECT_TRUE(write(1, 12, 1, data)) << "so has the same block of another CE";
  EXPECT_TRUE(write(0, 512 + 12, 1, data)) << "and of another die";
  // SLC-mode programs keep no order.
  EXPECT_TRUE(slcWrite(12, 2));
  // An erase starts the order again.
  ASSERT_TRUE(erase(0, 12));
  // Page 0 is accepted again. Before the erase it was refused twice over, being below both 5 and
  // 6.
  EXPECT_TRUE(write(0, 12, 0, data));
}

TEST_F(Sim7871Flash, BlocksCountDiesFromTheStride) {
  const Bytes data = pattern(kPage + 64, 3);
  // Block 519 is die 1 (519 / 512) and block 7 on it (519 % 512). `pageData` takes the die and the
  // block on the die apart.
  ASSERT_TRUE(write(1, 512 + 7, 2, data));
  const Bytes onDie1 = sim::nand::pageData(drive(), 1, 1, 7, 2);
  EXPECT_EQ(Bytes(onDie1.begin(), onDie1.begin() + data.size()), data);
  // Block 7 of die 0 stays erased, so the die was not dropped from the number.
  EXPECT_EQ(sim::nand::pageData(drive(), 1, 0, 7, 2)[0], 0xFF);
  Bytes firstFrame(data.begin(), data.begin() + 4096);
  firstFrame.insert(firstFrame.end(), data.begin() + kPage, data.end());
  EXPECT_EQ(frame(1, 512 + 7, 2, 4160), firstFrame);
  // Between a die's last block and the next die's first, past the last die, past the CEs and
  // past the block's pages: nothing there.
  for (const auto& [ce, block, page] : {std::tuple<uint8_t, uint16_t, uint16_t>{0, 64, 0}, {0, 511, 0}, {0, 1024, 0},
                                        {2, 0, 0}, {0, 0, 64}}) {
    SCOPED_TRACE(block);
    EXPECT_FALSE(write(ce, block, page, data));
    EXPECT_TRUE(frame(ce, block, page, 4160).empty());
    // An erase takes no page, so the row with page 64 names an existing block whose erase would be
    // valid. It is left out of this check.
    if (page == 0) {
      EXPECT_FALSE(erase(ce, block));
    }
  }
}

// Covers erase and then the four injected flash faults: failing program, failing erase, flipped
// bits and uncorrectable reads. Each is tied to one page or block, and neighbours are read to show
// that they are unaffected.
TEST_F(Sim7871Flash, EraseAndTheFlashFaults) {
  const Bytes first = pattern(kPage + 512, 1);
  ASSERT_TRUE(write(0, 9, 0, first));
  ASSERT_TRUE(write(0, 9, 1, first));
  ASSERT_TRUE(erase(0, 9));
  const Bytes f = frame(0, 9, 0, 4608);
  ASSERT_EQ(f.size(), 4608u);
  EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](uint8_t b) { return b == 0xFF; }));
  // Page 1 as well as page 0 is erased, since the erase works on the whole block.
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 9, 1), Bytes(kPage + 512, 0xFF));

  // A program that fails leaves the page as it was.
  ASSERT_TRUE(write(0, 9, 3, first));
  sim::nand::setProgramFails(drive(), 0, 0, 9, 3);
  EXPECT_FALSE(write(0, 9, 3, Bytes(kPage + 512, 0)));
  EXPECT_EQ(readPage(0, 9, 3), Bytes(first.begin(), first.begin() + kPage));
  EXPECT_TRUE(write(0, 9, 4, first)) << "only that page fails";
  // An erase that fails leaves the block, whose pages still program.
  sim::nand::setEraseFails(drive(), 0, 0, 9);
  EXPECT_FALSE(erase(0, 9));
  EXPECT_EQ(readPage(0, 9, 4), Bytes(first.begin(), first.begin() + kPage));
  EXPECT_TRUE(write(0, 9, 5, first));
  sim::nand::setEraseFails(drive(), 0, 0, 9, false);
  EXPECT_TRUE(erase(0, 9));

  // Bits flipped in KiB 1 of a page: eleven of them there, none elsewhere.
  ASSERT_TRUE(write(0, 10, 0, first));
  // The list counts flipped bits per KiB of the page: none in KiB 0, eleven in KiB 1, and none in
  // the KiBs that are not listed.
  sim::nand::setReadBitFlips(drive(), 0, 0, 10, 0, {0, 11});
  const Bytes read = readPage(0, 10, 0);
  ASSERT_EQ(read.size(), kPage);
  std::vector<int> flipped(kPage / 1024, 0);
  // The exclusive-or leaves a 1 for each bit that differs, and the sums are kept per KiB. This
  // finds the number of flips and also where they lie.
  for (size_t i = 0; i < kPage; ++i) flipped[i / 1024] += __builtin_popcount(read[i] ^ first[i]);
  std::vector<int> expected(kPage / 1024, 0);
  expected[1] = 11;
  EXPECT_EQ(flipped, expected);
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 10, 0), first) << "the array holds what was written";

  // A page whose reads do not correct: its frame and page reads fail, on the die its block names,
  // until the fault is lifted; its neighbours and the array's bytes stay.
  ASSERT_TRUE(write(1, 512 + 10, 1, first));
  ASSERT_TRUE(write(1, 512 + 10, 2, first));
  ASSERT_TRUE(write(1, 10, 1, first));
  // Block 522 on the wire is block 10 of die 1. The same block number on die 0 was written too, to
  // show that the fault does not reach across dies.
  sim::nand::setReadFails(drive(), 1, 1, 10, 1);
  EXPECT_TRUE(frame(1, 512 + 10, 1, 4608).empty());
  EXPECT_TRUE(readPage(1, 512 + 10, 1).empty());
  EXPECT_EQ(readPage(1, 512 + 10, 2), Bytes(first.begin(), first.begin() + kPage));
  EXPECT_EQ(readPage(1, 10, 1), Bytes(first.begin(), first.begin() + kPage)) << "die 0's block of that number";
  EXPECT_EQ(sim::nand::pageData(drive(), 1, 1, 10, 1), first);
  // Lifting the fault makes the data readable again without another program, since the array was
  // not touched.
  sim::nand::setReadFails(drive(), 1, 1, 10, 1, false);
  EXPECT_EQ(frame(1, 512 + 10, 1, 4608).size(), 4608u);
  EXPECT_EQ(readPage(1, 512 + 10, 1), Bytes(first.begin(), first.begin() + kPage));
}


// --- OTP retry areas and the LDPC mode ---

struct Decoded {
  // The voted table, and whether a bit in it could not be decided because both the copies and the
  // complements were split four to four.
  Bytes table;
  bool ambiguous = false;
};

// The majority vote of the eight copies of an OTP area, and of their complements on a tie.
Decoded decodeOtp(const Bytes& area) {
  // The table's dimensions are in bytes 512 and 520. From byte 528 on come eight pairs of a copy
  // and its complement. For 50 * 1 bytes a pair takes 100 bytes, so copy 1 is at 628; for 50 * 7
  // the pairs end at 528 + 16 * 350 = 6128, within the 8192 bytes.
  const size_t n = area[512], r = area[520], size = n * r;
  Decoded d;
  d.table.assign(size, 0);
  for (size_t i = 0; i < size; ++i)
    for (int bit = 0; bit < 8; ++bit) {
      int ones = 0, complementOnes = 0;
      for (size_t c = 0; c < 8; ++c) {
        // Counts the bit over the eight copies and over the eight complements separately. The
        // complements count only when the copies are tied.
        ones += (area[528 + 2 * size * c + i] >> bit) & 1;
        complementOnes += (area[528 + 2 * size * c + size + i] >> bit) & 1;
      }
      // Five or more copies decide for a 1, three or fewer for a 0.
      bool one = ones > 4;
      if (ones == 4) {
        // The complement holds the bit inverted, so few ones there speak for a 1. With four of
        // them the value falls to 1 but the table is marked ambiguous.
        one = complementOnes <= 4;
        d.ambiguous = d.ambiguous || complementOnes == 4;
      }
      if (one) d.table[i] |= uint8_t(1u << bit);
    }
  return d;
}

TEST_F(Sim7871Flash, OtpRetryAreasDecodeToTheirTables) {
  // Asks the burner for a retry area with BFh, mode 02h. Flags, die offset, CE and pass together
  // name the area, and the length must be 8192 bytes.
  const auto otp = [&](uint8_t flags, uint8_t dieOffset, uint8_t ce, uint8_t pass) {
    return cdbIn(cdb16({0x06, 0xF6, 0xBF, 0x02, flags, dieOffset, ce, pass}), 8192);
  };
  struct Case {
    uint8_t n, r, ce, dieOffset, pass, flags;
  };
  for (const Case c : {Case{50, 1, 0, 0, 0, 0x02}, Case{50, 7, 1, 64, 1, 0x00}}) {
    SCOPED_TRACE(int(c.r));
    Bytes table(size_t(c.n) * c.r);
    // Starts at `r`, so the first `r` bytes stay 0 and the rest gets varying values. A decoder
    // that confused the two dimensions would not return this table.
    for (size_t i = c.r; i < table.size(); ++i) table[i] = uint8_t(0xF0 + i * 7);
    sim::c7871::setOtpRetryArea(drive(), c.ce, c.dieOffset, c.pass, c.flags, c.n, c.r, table);
    const Bytes area = otp(c.flags, c.dieOffset, c.ce, c.pass);
    ASSERT_EQ(area.size(), 8192u);
    EXPECT_EQ(area[512], c.n);
    EXPECT_EQ(area[520], c.r);
    const Decoded d = decodeOtp(area);
    EXPECT_EQ(d.table, table);
    EXPECT_FALSE(d.ambiguous);
    // Another pass, flag set or die of the same CE has no area.
    EXPECT_TRUE(otp(c.flags, c.dieOffset, c.ce, uint8_t(c.pass + 1)).empty());
    // One part of the address is changed at a time. Neither of the neighbours may be answered with
    // the area that was set.
    EXPECT_TRUE(otp(uint8_t(c.flags ^ 1), c.dieOffset, c.ce, c.pass).empty());
    EXPECT_TRUE(otp(c.flags, uint8_t(c.dieOffset + 32), c.ce, c.pass).empty());
  }

  // A bit whose vote ties on the copies and on the complements.
  Bytes table(50, 0);
  // A single 1 at byte 3, bit 2. The entries below spoil that bit in four copies, and with the
  // flag true in four complements, which makes each vote four to four.
  table[3] = 0x04;
  const std::vector<uint8_t> half{0, 1, 2, 3}, otherHalf{4, 5, 6, 7};
  sim::c7871::setOtpRetryArea(drive(), 0, 32, 0, 0, 50, 1, table, {{3, 2, half, false}, {3, 2, otherHalf, true}});
  EXPECT_TRUE(decodeOtp(otp(0, 32, 0, 0)).ambiguous);
  // Ties on the copies alone are settled by the complements.
  sim::c7871::setOtpRetryArea(drive(), 0, 32, 0, 0, 50, 1, table, {{3, 2, half, false}});
  // With the complements intact none of the eight has the bit set, which speaks for a 1, and the
  // table comes out as it was set.
  const Decoded settled = decodeOtp(otp(0, 32, 0, 0));
  EXPECT_FALSE(settled.ambiguous);
  EXPECT_EQ(settled.table, table);

  // A raw area comes back as it was set; the base registers in bytes 0-7.
  const Bytes raw = pattern(8192, 77);
  // A raw area is stored without the copies being built, so it returns even these bytes, which are
  // not a valid table.
  sim::c7871::setOtpRetryAreaBytes(drive(), 1, 0, 1, 1, raw);
  EXPECT_EQ(otp(1, 0, 1, 1), raw);
  sim::c7871::setRetryBaseRegisters(drive(), 1, {1, 2, 3, 4, 5, 6, 7, 8});
  // Mode 03h in byte 3 reads the base registers in place of an area. Eight registers fill the
  // start of the reply, and zeros follow.
  const Bytes base = cdbIn(cdb16({0x06, 0xF6, 0xBF, 0x03, 0x01, 0x00, 0x01, 0x01}), 8192);
  ASSERT_EQ(base.size(), 8192u);
  EXPECT_EQ(Bytes(base.begin(), base.begin() + 10), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0}));
  // Lengths and CEs the burner refuses.
  EXPECT_TRUE(cdbIn(cdb16({0x06, 0xF6, 0xBF, 0x02, 0x01, 0x00, 0x01, 0x01}), 2048).empty());
  // The flash has CEs 0 and 1, so CE 2 is refused.
  EXPECT_TRUE(otp(0, 0, 2, 0).empty());
}

TEST_F(Sim7871Flash, TheRetryRecordAndTheLdpcModeAreKept) {
  // The update's form of a retry table: '2', 1 and a 50-byte record inside 2048 bytes.
  Bytes record(2048, 0);
  record[0] = '2', record[1] = 1;
  for (size_t i = 2; i < 52; ++i) record[i] = uint8_t(i);
  ASSERT_TRUE(cdbOut(cdb16({0x06, 0xF6, 0xBF, 0x00, 0x00, 0x00, 0x01, 0x01}), record));
  // The drive keeps the full 2048 bytes and not just the 52 that carry the record.
  EXPECT_EQ(sim::maker::retryTable(drive(), 0, 0, 1, 1), record);

  // Empty until the host has sent a setting, so a mode of 0 can be told from none at all.
  EXPECT_FALSE(sim::maker::ldpcSetting(drive()));
  Bytes counts(512, 0);
  for (size_t i = 0; i < 8; ++i) counts[i] = uint8_t(0x10 + i);
  // The mode is byte 3 of the CDB, and the first eight bytes of the data are the counts.
  ASSERT_TRUE(cdbOut(cdb16({0x06, 0xF6, 0x15, 0x07, 0x01}), counts));
  const auto ldpc = sim::maker::ldpcSetting(drive());
  ASSERT_TRUE(ldpc);
  EXPECT_EQ(ldpc->mode, 7);
  EXPECT_EQ(ldpc->dummyCounts, (std::array<uint8_t, 8>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
  // The parameter-sized form of 1024 bytes; any other length above 512 stays refused.
  counts.resize(1024, 0);
  counts[0] = 0x20;
  ASSERT_TRUE(cdbOut(cdb16({0x06, 0xF6, 0x15, 0x05, 0x01}), counts));
  EXPECT_EQ(sim::maker::ldpcSetting(drive())->mode, 5);
  EXPECT_EQ(sim::maker::ldpcSetting(drive())->dummyCounts[0], 0x20);
  // The refused command asked for mode 6. The setting must still be the one from the 1024-byte
  // form, mode 5.
  counts.resize(1000);
  EXPECT_FALSE(cdbOut(cdb16({0x06, 0xF6, 0x15, 0x06, 0x01}), counts));
  EXPECT_EQ(sim::maker::ldpcSetting(drive())->mode, 5);
}

// --- The burners' script path ---

// A sequencer script: CAh, L, the opcodes from byte 3, CEh A0h, the address cycles, AEh AFh, padded
// to 512 bytes.
Bytes script(const Bytes& ops, const Bytes& address) {
  // The second byte is the number of opcodes plus one. With seven opcodes it is 8, CEh A0h lands
  // at bytes 10-11, the address at 12-17 and AEh AFh at 18-19.
  Bytes s = {0xCA, uint8_t(ops.size() + 1), 0x00};
  s.insert(s.end(), ops.begin(), ops.end());
  s.push_back(0xCE);
  s.push_back(0xA0);
  Bytes tail = address;
  // The address part is six bytes wide. Five cycles get a zero behind them, and an empty address
  // becomes six zeros.
  tail.resize(6, 0);
  s.insert(s.end(), tail.begin(), tail.end());
  s.push_back(0xAE);
  s.push_back(0xAF);
  s.resize(512, 0);
  return s;
}

// The burner's script path takes three kinds of block: 'Q' fills the data buffer, 'R' runs a
// script on the CE in byte 58, and D2 D1h reads a buffer back. The order matters, since a script
// programs what the last 'Q' brought and D1h returns what the last read script fetched.
TEST_F(Sim7871Flash, ScriptsProgramAndReadThroughTheBurner) {
  // Block 2, page 1 of die 0: six page bits below the block.
  const Bytes address = {0, 0, uint8_t((2 << 6) | 1), 0, 0};
  // A whole page and its 512 spare bytes, so that both buffers can be checked after the read.
  const Bytes data = pattern(kPage + 512, 9);
  // The journal check below counts the scripts of this test, so it starts empty.
  sim::nand::clearScriptJournal(drive());
  EXPECT_FALSE(run(commandBlock({kD1, 'Q', uint32_t(data.size() / 4)}), Dir::Out, data).failed());
  const Bytes program = script({0xC2, 0x80, 0xA0, 0xDC, 0xC2, 0x10, 0xCB}, address);
  EXPECT_FALSE(run(commandBlock({kD1, 'R', 128, {{58, 1}}}), Dir::Out, program).failed());
  EXPECT_EQ(sim::nand::pageData(drive(), 1, 0, 2, 1), data);
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 2, 1)[0], 0xFF) << "CE 1 only";
  const Bytes read = script({0xC2, 0x00, 0xA0, 0xC2, 0x30, 0xCB, 0xDA, 16}, address);
  EXPECT_FALSE(run(commandBlock({kD1, 'R', 128, {{58, 1}}}), Dir::Out, read).failed());
  // Byte 49 selects the buffer: 0 is the page, 5 the spare and 3 the completion, whose first four
  // bytes are zero after success.
  const Outcome o = run(commandBlock({kD2, 0xD1, kPage / 4, {{49, 0}}}), Dir::In, {}, kPage);
  EXPECT_FALSE(o.failed());
  EXPECT_EQ(Bytes(o.data.data.begin(), o.data.data.begin() + kPage), Bytes(data.begin(), data.begin() + kPage));
  const Outcome spare = run(commandBlock({kD2, 0xD1, 128, {{49, 5}}}), Dir::In, {}, 512);
  EXPECT_EQ(Bytes(spare.data.data.begin(), spare.data.data.begin() + 512), Bytes(data.begin() + kPage, data.end()));
  const Outcome completion = run(commandBlock({kD2, 0xD1, 128, {{49, 3}}}), Dir::In, {}, 512);
  EXPECT_EQ(Bytes(completion.data.data.begin(), completion.data.data.begin() + 4), Bytes(4, 0));
  const auto journal = sim::nand::scriptJournal(drive());
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].ce, 1);
  EXPECT_TRUE(journal[0].accepted);
  // The journal credits the program script with the data that 'Q' had loaded, page and spare
  // together.
  EXPECT_EQ(journal[0].dataOutLength, data.size());
  // A script whose frame does not hold, a buffer the burner has not, a block in the wrong phase.
  EXPECT_TRUE(run(commandBlock({kD1, 'R', 128, {{58, 1}}}), Dir::Out, Bytes(512, 0)).failed());
  // Buffer 4 is not one the burner has, although 3 and 5 are.
  EXPECT_TRUE(run(commandBlock({kD2, 0xD1, 128, {{49, 4}}}), Dir::In, {}, 512).failed());
  EXPECT_TRUE(run(commandBlock({kD2, 'R', 128}), Dir::In, {}, 512).failed());
}

// An 'X' block leaves spare entries waiting in the burner, and the next script that programs a
// page uses them up. The test goes through what may come between: a script without data, a second
// page, an 'X' meant for reading and a power cycle.
TEST_F(Sim7871Flash, AWriteSparesEntriesGoIntoThePageTheNextScriptPrograms) {
  // Four 32-byte entries: entry i's bytes all 0x10 + i past a distinct head.
  Bytes entries(128);
  // Entry 1 starts with 60h-6Fh and ends in sixteen bytes of 11h. The two halves differ so that
  // the check can tell which half reached the spare.
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = uint8_t(i % 32 < 16 ? 0x40 + i : 0x10 + i / 32);
  const auto x = [&](uint8_t forRead) {
    return !run(commandBlock({kD1, 'X', 32, {{49, forRead}, {52, 128}}}), Dir::Out, entries).failed();
  };
  // Loads the data and programs it to a page of block 2 on CE 0. The assertions leave just this
  // lambda, hence the wrapping at the calls. Pages go upwards from 1 through the test.
  const auto programPage = [&](uint8_t page, const Bytes& data) {
    const Bytes address = {0, 0, uint8_t((2 << 6) | page), 0, 0};
    ASSERT_FALSE(run(commandBlock({kD1, 'Q', uint32_t(data.size() / 4)}), Dir::Out, data).failed());
    ASSERT_FALSE(run(commandBlock({kD1, 'R', 128, {{58, 0}}}), Dir::Out,
                     script({0xC2, 0x80, 0xA0, 0xDC, 0xC2, 0x10, 0xCB}, address))
                     .failed());
  };
  // Three quarters of a page, 12288 bytes. The data does not reach the spare, so what is found
  // there comes from the entries.
  const Bytes data = pattern(kPage * 3 / 4, 5);
  const Bytes status = script({0xC2, 0x70, 0xDB, 1}, {});
  ASSERT_TRUE(x(0));
  // A script without data between them does not take the entries.
  ASSERT_FALSE(run(commandBlock({kD1, 'R', 128, {{58, 0}}}), Dir::Out, status).failed());
  ASSERT_NO_FATAL_FAILURE(programPage(1, data));
  // The unwritten quarter of the page and the spare are expected erased. Then the first 16 bytes
  // of each 32-byte entry go side by side into the spare, entry i at 16 * i.
  Bytes expected = data;
  expected.resize(kPage + 512, 0xFF);
  for (size_t i = 0; i < 4; ++i)
    std::copy_n(entries.begin() + 32 * i, 16, expected.begin() + kPage + 16 * i);
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 2, 1), expected);

  // Used once: the next page keeps an erased spare; an 'X' for a read gives no page its spare.
  ASSERT_NO_FATAL_FAILURE(programPage(2, data));
  // The same entries with byte 49 at 1 are meant for a read, and page 3 must be programmed without
  // them.
  ASSERT_TRUE(x(1));
  ASSERT_NO_FATAL_FAILURE(programPage(3, data));
  for (uint8_t page : {2, 3}) {
    const Bytes b = sim::nand::pageData(drive(), 0, 0, 2, page);
    EXPECT_EQ(Bytes(b.begin() + kPage, b.end()), Bytes(512, 0xFF)) << int(page);
  }
  // A power cycle forgets the entries.
  ASSERT_TRUE(x(0));
  sim::maker::powerCycle(drive());
  // The fixture's start mode 3 holds at power-on too, so the burner is running again without a key
  // or a load.
  ASSERT_EQ(sim::c7871::mode(drive()), Mode::Burner);
  ASSERT_NO_FATAL_FAILURE(programPage(4, data));
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 2, 4)[kPage], 0xFF);
}

// --- Firmware blocks and the boot ---

class Sim7871Boot : public Sim7871Flash {
 protected:
  // Where `seedFirmwareFlash` puts the firmware, banking and dbt blocks, as CE and block number.
  testsupport::FirmwareFlashLayout layout;
  void SetUp() override {
    close();
    m.reset();
    m = std::make_unique<ScopedMachine>([](sim::MachineBuilder& b) { b.addDrive(testsupport::firmwareFlashDrive()); });
    open();
  }
  // From the firmware or the boot code into the firmware burner.
  void enterBurner() {
    // From the firmware the drive must first go to the boot code; from the boot code the key can
    // be given at once. Not meant to be called while a burner is running.
    if (sim::c7871::mode(drive()) == Mode::Firmware) good(none(cdb16({0x06, 0xB3, 0x01})));
    ASSERT_FALSE(key().failed());
    ASSERT_NO_FATAL_FAILURE(program(testsupport::burnerImage(testsupport::kFirmwareBurnerMode, 4096)));
    ASSERT_FALSE(jump(2).failed());
    ASSERT_EQ(sim::c7871::mode(drive()), Mode::FirmwareBurner);
  }
  // The 16-byte record of page 0 of a block, as the update's scan reads it.
  Bytes record(uint8_t ce, uint32_t block) {
    // The spare follows the 4096 data bytes of the frame, so the record is at 4096-4111. A frame
    // that cannot be read gives an empty vector, and tests that index into it check the size
    // first.
    const Bytes f = frame(ce, static_cast<uint16_t>(block), 0, 4608);
    return f.size() == 4608 ? Bytes(f.begin() + 4096, f.begin() + 4112) : Bytes();
  }
  // A bit of the page's KiB that holds byte `at` reads flipped, for the boot code as for the
  // firmware (a page of a programmed block takes no second program).
  void flipBit(uint8_t ce, uint16_t block, uint16_t page, size_t at) {
    // The list runs up to the KiB that holds the byte, and its last entry asks for one flip. Byte
    // 100 gives a list of one entry; byte 5000 would give five, with the 1 in KiB 4.
    std::vector<uint32_t> perKiB(at / 1024 + 1, 0);
    perKiB.back() = 1;
    // Splits the block number by the stride of 512 into die and block on the die, as the flash
    // commands do.
    sim::nand::setReadBitFlips(drive(), ce, block / 512, block % 512, page, perKiB);
  }
  std::string sdkFirmware() { return drive().spec().sections["sdk"].value("firmware", std::string()); }
  // A code-pointer page whose block table names block `block` of CE 0 and nothing else.
  static Bytes namingBlock(uint16_t block) {
    // Bytes 272-287 are eight little-endian slots of 16 bits, and FFFFh names nothing. Slot 0 gets
    // the block. The other fields and the CRCs stay 0 for the caller to fill in.
    Bytes cp(4096, 0);
    std::fill(cp.begin() + 272, cp.begin() + 288, 0xFF);
    cp[272] = uint8_t(block), cp[273] = uint8_t(block >> 8);
    return cp;
  }
  static Bytes withRecord(Bytes page, char type, size_t copies, size_t spare) {
    // Fills the page up to 16384 bytes and appends the spare in units of 16: the first `copies`
    // hold the record of this type, and the rest are zero. A spare of 64 with 4 copies is full,
    // while 512 with 1 copy has 31 zero units.
    page.resize(kPage, 0);
    const auto r = sim::c7871::pageRecord(type);
    for (size_t c = 0; c < spare / 16; ++c)
      for (size_t i = 0; i < 16; ++i) page.push_back(c < copies ? r[i] : 0);
    return page;
  }
  // The pages of a code block of an image with one 64-sector section, with its spare records: ID,
  // header, the section on pages 2-3, trailer, pad, code pointer.
  static std::vector<Bytes> oneSectionBlock(const Bytes& image, const Bytes& id, const Bytes& cp) {
    // 64 sectors are 32768 bytes, exactly two pages. The result has seven pages with the code
    // pointer at index 6, which is the number the ID page has to give in bytes 36-37.
    const size_t section = testsupport::kCodeSectionsAt;
    return {withRecord(id, 'I', 4, 64),
            withRecord(Bytes(image.begin(), image.begin() + 1024), 'H', 4, 64),
            withRecord(Bytes(image.begin() + section, image.begin() + section + kPage), 'C', 4, 64),
            withRecord(Bytes(image.begin() + section + kPage, image.begin() + section + 2 * kPage), 'C', 4, 64),
            withRecord(Bytes(image.begin() + section + 2 * kPage, image.end()), 'S', 4, 64),
            withRecord(testsupport::padPageFile(), 'A', 4, 64),
            withRecord(cp, 'P', 1, 512)};
  }
};

TEST_F(Sim7871Boot, TheSeededBlocksSitWhereTheirRecordsSay) {
  testsupport::seedFirmwareFlash(drive(), "KLU1B05");
  // The records are read with the burner's frame command, so the burner has to run first. Seeding
  // comes before that and needs no burner.
  ASSERT_NO_FATAL_FAILURE(enterBurner());
  for (const auto& p : layout.firmware) {
    const Bytes r = record(p.ce, p.block);
    ASSERT_EQ(r.size(), 16u);
    // Byte 6 of a record is the page's type and byte 0 its mark: CBh on firmware blocks, BBh on
    // banking blocks, B0h on dbt blocks.
    EXPECT_EQ(r[6], 'I') << int(p.ce) << " " << p.block;
    EXPECT_EQ(r[0], 0xCB);
  }
  for (const auto& p : layout.banking) {
    const Bytes r = record(p.ce, p.block);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0xBB, 0xFF, 0xFF, 0xFF})) << int(p.ce) << " " << p.block;
  }
  for (const auto& p : layout.dbt) {
    const Bytes r = record(p.ce, p.block);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0xB0, 0xAA, 0xAA, 0xDF}));
  }
  // The banking block of die 1 lies on die 1 of its CE; other blocks are erased.
  EXPECT_EQ(sim::nand::pageData(drive(), 1, 1, 5, 0)[kPage], 0xBB);
  // Block 11 is not in the layout and reads as erased.
  EXPECT_EQ(record(0, 11), Bytes(16, 0xFF));
  // Every page of a firmware block carries its record four times, the code-pointer page once.
  const Bytes id = sim::nand::pageData(drive(), 0, 0, 10, 0);
  // Bytes 36-37 of the ID page give the index of the code-pointer page. Before it come 1 + 1 + 6 +
  // 1 + 1 = 10 pages, with indexes 0-9.
  const uint16_t cpIndex = uint16_t(id[36] | id[37] << 8);
  EXPECT_EQ(cpIndex, 10) << "ID, header, six code pages, trailer, pad";
  for (uint16_t page = 0; page <= cpIndex; ++page) {
    const Bytes b = sim::nand::pageData(drive(), 0, 0, 10, page);
    const Bytes first(b.begin() + kPage, b.begin() + kPage + 16);
    const size_t copies = page == cpIndex ? 1 : 4;
    // Compares a truth value with `c < copies`, so the three further places must repeat the record
    // on ordinary pages and must differ from it on the code-pointer page.
    for (size_t c = 1; c < 4; ++c)
      EXPECT_EQ(Bytes(b.begin() + kPage + 16 * c, b.begin() + kPage + 16 * (c + 1)) == first, c < copies) << page;
  }
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 10, cpIndex)[kPage + 6], 'P');
}

TEST_F(Sim7871Boot, ASeededIdPageNamesAnEccModeAndOneWithoutIsRefused) {
  testsupport::seedFirmwareFlash(drive(), "KLU1B05");
  for (const auto& p : layout.firmware)
    EXPECT_EQ(sim::nand::pageData(drive(), p.ce, p.block / 512, p.block % 512, 0)[32], 7) << "the test parts' mode";
  // Byte 32 of the ID page: modes 0 to 8; the package's template byte (A3h) is none.
  struct Case {
    uint8_t mode;
    bool taken;
  };
  // Starts at a block that the seeding left erased and moves on for each case, so the check for an
  // untouched page is valid.
  uint32_t block = 40;
  for (const Case& k : {Case{0, true}, Case{8, true}, Case{9, false}, Case{0xA3, false}}) {
    SCOPED_TRACE(int(k.mode));
    sim::c7871::CodeBlock code = testsupport::firmwareCodeBlock("MODE");
    code.idPage[32] = k.mode;
    if (k.taken) {
      sim::c7871::writeCodeBlock(drive(), 0, block, code);
      EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, block, 0)[32], k.mode);
    } else {
      // The ID page is judged before a page is programmed. A refusal in the middle would leave a
      // block that looks like firmware.
      EXPECT_THROW(sim::c7871::writeCodeBlock(drive(), 0, block, code), std::invalid_argument);
      EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, block, 0), Bytes(kPage + 512, 0xFF)) << "nothing programmed";
    }
    ++block;
  }
}

TEST_F(Sim7871Boot, APowerOnBootsTheSeededVersionAndSavesIt) {
  // The version text is given with a line ending, which must not show up in the revision.
  testsupport::seedFirmwareFlash(drive(), "KLU1B05\r\n");
  sim::maker::powerCycle(drive());
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  EXPECT_EQ(drive().spec().revision, "KLU1B05");
  EXPECT_EQ(sdkFirmware(), "KLU1B05");
  EXPECT_EQ(inquiry().data[127], 0xBA);
  // Closes and reopens the machine to see that the boot stored the version, and not only changed
  // the running drive.
  close();
  m->reopen();
  open();
  EXPECT_EQ(drive().spec().revision, "KLU1B05") << "the machine was saved";
  EXPECT_EQ(sdkFirmware(), "KLU1B05");
}

TEST_F(Sim7871Boot, ABrokenBlockGivesWayToTheNextAndNoneLeavesTheBootCode) {
  // Puts the same version into the four firmware blocks: 10 and 20 on CE 0 and on CE 1.
  testsupport::seedFirmwareFlash(drive(), "FIRST");
  sim::c7871::CodeBlock second = testsupport::firmwareCodeBlock("SECOND");
  second.blockTable = testsupport::firmwareBlockTable(layout.firmware, testsupport::flashMaker(drive()));
  // Replaces the first of the four with another version, so the revision tells which block the
  // drive booted.
  sim::c7871::writeCodeBlock(drive(), 0, 10, second);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  // No power cycle or jump was needed for this. A block written page by page through the burner,
  // in contrast, shows its version only after the next boot.
  EXPECT_EQ(drive().spec().revision, "SECOND");
  ASSERT_NO_FATAL_FAILURE(enterBurner());
  // A bit of section 0's second page.
  flipBit(0, 10, 3, 100);
  jump(0, false);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  EXPECT_EQ(drive().spec().revision, "FIRST");
  EXPECT_EQ(sdkFirmware(), "FIRST");

  // The other three broken too: the ID page, the code pointer and section 2's page.
  ASSERT_NO_FATAL_FAILURE(enterBurner());
  flipBit(0, 20, 0, 50);
  flipBit(1, 10, 10, 266);
  // The six code pages are 2 to 7, so page 7 ends the last section. With the flips on pages 0 and
  // 10 the test hits three different checks of the boot.
  flipBit(1, 20, 7, 5);
  jump(0, false);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&inquiry().data[21]), 4), "PRAM");
  // The power cycle repeats the search with the same result: the flips lie on the pages and are
  // not used up by a failed boot.
  sim::maker::powerCycle(drive());
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  EXPECT_TRUE(chunk(Bytes(512, 1), 0, false).failed()) << "the boot code wants its key";
}

TEST_F(Sim7871Boot, TheFirstPointerPagesBlockTableNamesTheBlocksThatBoot) {
  using Table = std::vector<uint16_t>;
  // An unused slot of the block table.
  const uint16_t none = 0xFFFF;
  // One block to write: its place, the version it would show when booted, and the table in its
  // pointer page.
  struct Block {
    uint8_t ce;
    uint32_t block;
    const char* version;
    Table table;
  };
  // A flash to boot from. `maker` replaces the first ID byte, which decides how the table's
  // numbers are read.
  struct Row {
    const char* name;
    uint8_t maker;
    std::vector<Block> blocks;
    const char* boots;  // nullptr: the boot code
  };
  // The first pointer page found supplies the table, and its slots are tried in order. With 2Ch as
  // maker a slot holds four times the block number: 24 is block 6 and 20 is block 5, while 22 and
  // 6 are no multiples of four and name nothing.
  const Row rows[] = {
      {"the first block in order is not booted when its table names another",
       0xAD,
       {{0, 5, "FIRST", {20, none}}, {0, 20, "NAMED", {none, none}}},
       "NAMED"},
      {"a block on another CE, named in the first pointer page",
       0xAD,
       {{0, 5, "FIRST", {none, none, 512 + 30, none}}, {1, 512 + 30, "CE1DIE1", {}}},
       "CE1DIE1"},
      {"slot 0 before slot 1", 0xAD, {{0, 5, "SLOT1", {7, 5}}, {0, 7, "SLOT0", {}}}, "SLOT0"},
      {"a named block that does not check gives way to the next slot",
       0xAD,
       {{0, 5, "SLOT1", {9, 5}}},
       "SLOT1"},
      // A checking block that only a later pointer page names stays unbooted: the first decides.
      {"a table naming only erased blocks", 0xAD, {{0, 5, "FIRST", {9, none}}, {0, 6, "SECOND", {6, none}}}, nullptr},
      {"an empty table", 0xAD, {{0, 5, "FIRST", {}}}, nullptr},
      {"Micron counts four to a block", 0x2C, {{0, 5, "FIRST", {24, none}}, {0, 6, "NAMED", {}}}, "NAMED"},
      {"Micron: a value that is no block", 0x2C, {{0, 5, "FIRST", {22, 20}}, {0, 6, "NEXT", {}}}, "FIRST"},
      {"Micron: the plain block number names another block",
       0x2C,
       {{0, 5, "FIRST", {6, none}}, {0, 6, "PLAIN", {}}},
       nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    close();
    m.reset();
    // Copied into a local so that the lambda can take it by value.
    const uint8_t maker = r.maker;
    m = std::make_unique<ScopedMachine>([maker](sim::MachineBuilder& b) {
      sim::DriveSpec d = testsupport::firmwareFlashDrive();
      d.sections["flash"]["id"][0] = maker;
      b.addDrive(d);
    });
    open();
    for (const Block& k : r.blocks) {
      sim::c7871::CodeBlock code = testsupport::firmwareCodeBlock(k.version);
      code.blockTable = k.table;
      sim::c7871::writeCodeBlock(drive(), k.ce, k.block, code);
    }
    // Boots from the finished flash. The blocks are written first, because the table of the first
    // one can name blocks that come later in the row.
    sim::maker::powerCycle(drive());
    if (r.boots) {
      EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
      EXPECT_EQ(drive().spec().revision, r.boots);
    } else {
      EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
    }
  }
}

TEST_F(Sim7871Boot, ACodeBlockWrittenByHandBoots) {
  // A flash without firmware blocks runs the built-in firmware.
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  // Kept to show that writing the block changes nothing until the drive boots from it.
  const std::string builtIn = drive().spec().revision;
  ASSERT_NO_FATAL_FAILURE(enterBurner());
  const Bytes image = testsupport::codeImage("HAND01", {64});
  const size_t section = testsupport::kCodeSectionsAt;
  // ID, header, section 0 on pages 2-3, trailer, pad, code pointer.
  Bytes id = testsupport::idPageFile();
  // Marks the page and sets the index of the code pointer to 6: the pages before it are ID,
  // header, two code pages, trailer and pad.
  id[0] = 'I', id[1] = 'D', id[36] = 6, id[37] = 0;
  // The CRC covers the whole page with its own field at zero, so bytes 20-23 are cleared first and
  // filled in afterwards.
  std::fill(id.begin() + 20, id.begin() + 24, 0);
  const uint32_t idCrc = sim::c7871::codeCrc(id.data(), id.size());
  for (int i = 0; i < 4; ++i) id[20 + i] = uint8_t(idCrc >> (8 * i));
  Bytes cp = namingBlock(3);
  cp[0] = 'C', cp[1] = 'P';
  // Describes section 0, with 64 as its length in sectors. Its CRC goes into bytes 392-395 and
  // covers 64 * 512 = 32768 bytes of the image.
  cp[384] = 2, cp[386] = 2, cp[388] = 64;
  const uint32_t sectionCrc = sim::c7871::codeCrc(&image[section], 64 * 512);
  for (int i = 0; i < 4; ++i) cp[392 + i] = uint8_t(sectionCrc >> (8 * i));
  // Computed last, since it covers the section's entry and CRC. Bytes 4-7 are still zero at this
  // point, as the field must be while the sum is taken.
  const uint32_t cpCrc = sim::c7871::codeCrc(cp.data(), cp.size());
  for (int i = 0; i < 4; ++i) cp[4 + i] = uint8_t(cpCrc >> (8 * i));
  const std::vector<Bytes> pages = oneSectionBlock(image, id, cp);
  // The pages then go in ascending order from 0, as the flash demands after an erase.
  ASSERT_TRUE(erase(0, 3));
  for (size_t p = 0; p < pages.size(); ++p) ASSERT_TRUE(write(0, 3, uint16_t(p), pages[p])) << p;
  EXPECT_EQ(drive().spec().revision, builtIn);
  jump(0, false);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  EXPECT_EQ(drive().spec().revision, "HAND01");
  EXPECT_EQ(sdkFirmware(), "HAND01");
}

// With the three CRC fields all at zero the block boots unchecked. One nonzero value turns the
// checking on for all of them, so even a right section CRC fails beside zeros that do not match.
TEST_F(Sim7871Boot, ZeroCrcsBootUncheckedAndANonZeroWrongOneFails) {
  const Bytes image = testsupport::codeImage("ZERO01", {64});
  const size_t section = testsupport::kCodeSectionsAt;
  const auto put32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  // The ID page, header, section 0 on pages 2-3, trailer, pad and code pointer: all three CRCs zero.
  Bytes id = testsupport::idPageFile();
  id[0] = 'I', id[1] = 'D', id[36] = 6, id[37] = 0;
  put32(id, 20, 0);
  // The table names block 3, the block written below. It must stay in step with `block`.
  Bytes cp = namingBlock(3);
  cp[0] = 'C', cp[1] = 'P';
  cp[384] = 2, cp[386] = 2, cp[388] = 64;
  const uint32_t goodSection = sim::c7871::codeCrc(&image[section], 64 * 512);
  struct Row {
    const char* name;
    uint32_t idCrc, cpCrc, sectionCrc;
    bool boots;
  };
  // Each row leaves a single value nonzero, apart from the first. The last row is the telling one:
  // `goodSection` itself is right, but the ID page and the code pointer then have zeros where real
  // sums are due.
  const Row rows[] = {
      {"all zero", 0, 0, 0, true},
      {"a wrong ID CRC", 0x1234, 0, 0, false},
      {"a wrong code-pointer CRC", 0, 0x1234, 0, false},
      {"a wrong section check value", 0, 0, 0x1234, false},
      // A right one makes the others count: their zeros are wrong.
      {"a right section check value beside zero CRCs", 0, 0, goodSection, false},
  };
  const uint16_t block = 3;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Works after each kind of row: a booted one leaves the firmware running and a failed one the
    // boot code, and `enterBurner` accepts both.
    ASSERT_NO_FATAL_FAILURE(enterBurner());
    Bytes i = id, c = cp;
    put32(i, 20, r.idCrc);
    put32(c, 4, r.cpCrc);
    put32(c, 392, r.sectionCrc);
    const std::vector<Bytes> pages = oneSectionBlock(image, i, c);
    // The same block is used again for each row, so it has to be erased before page 0 can be
    // programmed. As the flash holds no other firmware block, a refused one leaves the boot code.
    ASSERT_TRUE(erase(0, block));
    for (size_t p = 0; p < pages.size(); ++p) ASSERT_TRUE(write(0, block, uint16_t(p), pages[p])) << p;
    jump(0, false);
    EXPECT_EQ(sim::c7871::mode(drive()), r.boots ? Mode::Firmware : Mode::BootCode);
    if (r.boots) {
      EXPECT_EQ(drive().spec().revision, "ZERO01");
    }
  }
}

TEST(Sim7871CodeCrc, RunsReflectedFromTheSeedWithoutAFinalXor) {
  // Fewer than four bytes: the seed itself.
  EXPECT_EQ(sim::c7871::codeCrc(nullptr, 0), 0x8299u);
  const uint8_t three[3] = {1, 2, 3};
  // Three bytes make no whole word, so the seed passed as third argument comes back unchanged.
  EXPECT_EQ(sim::c7871::codeCrc(three, 3, 0x1234), 0x1234u);
  // The MSB-first CRC of polynomial 04C11DB7h over bit-reversed bytes, from the seed.
  const uint8_t bytes[8] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  // Works out the expected value bit by bit from the definition, independently of the function
  // under test. 8299h is the default seed.
  uint32_t r = 0x8299;
  for (uint8_t b : bytes) {
    uint8_t rb = 0;
    // Mirrors the bits of the byte: 12h (00010010) becomes 48h (01001000).
    for (int i = 0; i < 8; ++i) rb = uint8_t(rb | (((b >> i) & 1) << (7 - i)));
    r ^= uint32_t(rb) << 24;
    // Shifts one bit out at the top and applies the polynomial when it was a 1. The result is
    // compared as it stands, neither mirrored nor inverted.
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  }
  EXPECT_EQ(sim::c7871::codeCrc(bytes, 8), r);
  EXPECT_EQ(sim::c7871::codeCrc(bytes, 9), r) << "a trailing byte short of a word is not read";
}

}  // namespace
