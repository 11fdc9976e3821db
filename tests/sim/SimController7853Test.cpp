// The simulated 7853 controller, driven by commands built by hand on both of its paths: NVMe
// vendor commands in "NvmeMini" records on "\\.\Scsi3:", and the same commands in the ATA vendor
// tunnel behind a SAT bridge (key E0h, submission 31h/F1h, data phase F2h or F3h). Every scenario
// runs on both paths: the key gate, the DDR buffer and the sequencer, the spare halves, the ISP
// path with its jumps and the revision the drive reports, the page transfer to the firmware's
// handlers, power cycles, the faults and the journal.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Controller7853.h"
#include "sim/Drive.h"
#include "sim/NandSequencer.h"

using testsupport::ScopedMachine;
using testsupport::small;
using namespace scsitest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKey = 0x5EC0DE53;
constexpr uint8_t kKeyDevice = 0xB4;
constexpr uint32_t kRegister = 2048 + 64;
const Bytes kFlashId = {0x98, 0x3A, 0x98, 0xA3, 0x76, 0x51, 0x08, 0x14};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 11 + seed);
  return b;
}

void putU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
uint32_t getU32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// A vendor block: byte 0 the sub-operation, then the bytes given from byte 1; `length` (when not
// 0) in bytes 4-7.
Bytes block(uint8_t sub, std::initializer_list<uint8_t> rest = {}, uint32_t length = 0) {
  Bytes b(16, 0);
  b[0] = sub;
  std::copy(rest.begin(), rest.end(), b.begin() + 1);
  if (length) putU32(&b[4], length);
  return b;
}

// A script: CA L 01, the body, CE, A0, the tail (column, row), AE AF; staged in 512 bytes.
Bytes script(std::initializer_list<uint8_t> body, uint32_t row) {
  Bytes s{0xCA, uint8_t(body.size() + 1), 0x01};
  s.insert(s.end(), body);
  s.push_back(0xCE);
  s.push_back(0xA0);
  const uint8_t tail[6] = {0, 0, uint8_t(row), uint8_t(row >> 8), uint8_t(row >> 16), 0};
  s.insert(s.end(), tail, tail + 6);
  s.push_back(0xAE);
  s.push_back(0xAF);
  s.resize(512, 0);
  return s;
}

// A script that reads page `row` of the CE into the page register and out (3 KiB).
Bytes readScript(uint32_t row) {
  return script({0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xC2, 0x05, 0xAB, 0x00, 0xAB, 0x00, 0xC2, 0xE0, 0xDA, 0x03},
                row);
}

enum class Kind { Nvme, Sat };

// One path to the controller. `send` moves the command's data both ways: data out as given, data
// in sized by the caller and filled.
class Path {
 public:
  virtual ~Path() = default;
  // The access key: D0h 00h on NVMe, E0h on ATA; `good` false sends a wrong one.
  virtual bool key(bool good) = 0;
  // One vendor command; `keyed` first sends the key where this path's commands need it (the
  // access key on NVMe, E0h before the submission and before the data phase on ATA).
  virtual bool send(uint8_t opcode, const Bytes& blk, Bytes& data, bool keyed = true) = 0;
  // The revision text the drive reports (Identify Controller bytes 64-71, IDENTIFY words 23-26).
  virtual std::string revision() = 0;
  bool send(uint8_t opcode, const Bytes& blk, bool keyed = true) {
    Bytes none;
    return send(opcode, blk, none, keyed);
  }
};

class NvmePath : public Path {
 public:
  NvmePath() {
    port_ = CreateFileA("\\\\.\\Scsi3:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(port_, INVALID_HANDLE_VALUE);
  }
  ~NvmePath() override { CloseHandle(port_); }
  bool key(bool good) override {
    Bytes none;
    return run(0xD0, block(0x00, {}, good ? kKey : kKey ^ 0x100), none, 0);
  }
  bool send(uint8_t opcode, const Bytes& blk, Bytes& data, bool keyed) override {
    if (keyed && !key(true)) return false;
    return run(opcode, blk, data, static_cast<uint32_t>(data.size() / 4));
  }
  std::string revision() override {
    Bytes id(4096, 0);
    std::vector<uint32_t> dwords(16, 0);
    dwords[0] = 0x06;
    dwords[10] = 1;
    if (!record(dwords, 2, id)) return "identify failed";
    return std::string(reinterpret_cast<const char*>(&id[64]), 8);
  }
  // A raw command: dwords as given.
  bool record(const std::vector<uint32_t>& dwords, uint32_t direction, Bytes& data) {
    constexpr size_t kRecord = 153, kDataAt = 152;
    Bytes r(kRecord + data.size(), 0);
    putU32(&r[0], 28);
    std::memcpy(&r[4], "NvmeMini", 8);
    putU32(&r[12], 30);
    putU32(&r[16], 0xE0002000);
    putU32(&r[24], static_cast<uint32_t>(r.size() - 28));
    for (size_t i = 0; i < dwords.size(); ++i) putU32(&r[52 + 4 * i], dwords[i]);
    putU32(&r[132], direction);
    putU32(&r[140], direction == 1 ? static_cast<uint32_t>(r.size()) : 0);
    putU32(&r[148], direction == 2 ? static_cast<uint32_t>(r.size()) : uint32_t(kRecord));
    if (direction == 1) std::copy(data.begin(), data.end(), r.begin() + kDataAt);
    DWORD n = 0;
    if (!DeviceIoControl(port_, IOCTL_SCSI_MINIPORT, r.data(), DWORD(r.size()), r.data(), DWORD(r.size()), &n,
                         nullptr))
      return false;
    lastStatus = static_cast<uint16_t>(getU32(&r[116 + 12]) >> 17);
    if (getU32(&r[20]) != 0 || lastStatus != 0) return false;
    if (direction == 2) std::copy(r.begin() + kDataAt, r.begin() + kDataAt + data.size(), data.begin());
    return true;
  }
  uint16_t lastStatus = 0;  // SC in bits 7:0, SCT in bits 10:8

 private:
  bool run(uint8_t opcode, const Bytes& blk, Bytes& data, uint32_t dword10) {
    std::vector<uint32_t> d(16, 0);
    d[0] = opcode;
    d[10] = dword10;
    for (int i = 0; i < 4; ++i) d[12 + i] = getU32(&blk[4 * i]);
    const uint32_t direction = opcode == 0xD2 ? 2 : data.empty() ? 0 : 1;
    return record(d, direction, data);
  }
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

class SatPath : public Path {
 public:
  SatPath() {
    h_ = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h_, INVALID_HANDLE_VALUE);
  }
  ~SatPath() override { CloseHandle(h_); }
  bool key(bool good) override {
    const uint32_t k = good ? kKey : kKey ^ 0x100;
    return ok(sendBuffered(h_, sat12(kNonData, 0, 0, uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), uint8_t(k >> 24),
                                     kKeyDevice, 0xE0),
                           Dir::None, 0));
  }
  bool send(uint8_t opcode, const Bytes& blk, Bytes& data, bool keyed) override {
    // The submission: the 64-byte command (opcode, dword 10 the data in dwords, the block in
    // dwords 12-15), zeros to 512 bytes.
    Bytes submission(512, 0);
    submission[0] = opcode;
    putU32(&submission[40], static_cast<uint32_t>(data.size() / 4));
    std::copy(blk.begin(), blk.end(), submission.begin() + 48);
    if (keyed && !key(true)) return false;
    if (!ok(sendBuffered(h_, sat12(kPioOut, kOutBlocks, 0xF1, 1, 0, 0, 0, 0xA0, 0x31), Dir::Out, 512, submission)))
      return false;
    if (keyed && !key(true)) return false;
    // Lengths that are no whole count of sectors go under a zero count, which this bridge takes
    // as the host's transfer.
    const uint32_t n = static_cast<uint32_t>(data.size());
    const uint8_t count = n % 512 == 0 && n / 512 < 256 ? uint8_t(n / 512) : 0;
    if (opcode == 0xD2) {
      const Reply r = sendBuffered(h_, sat12(kPioIn, kInBlocks, 0xF3, count, 0, 0, 0, 0xE0, 0x21), Dir::In, n);
      if (!ok(r)) return false;
      std::copy(r.data.begin(), r.data.begin() + n, data.begin());
      return true;
    }
    if (data.empty()) {
      const Bytes zeros(512, 0);
      return ok(sendBuffered(h_, sat12(kPioOut, kOutBlocks, 0xF2, 1, 0, 0, 0, 0xA0, 0x31), Dir::Out, 512, zeros));
    }
    return ok(sendBuffered(h_, sat12(kPioOut, kOutBlocks, 0xF2, count, 0, 0, 0, 0xA0, 0x31), Dir::Out, n, data));
  }
  std::string revision() override {
    const Reply r = sendBuffered(h_, sat12(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC), Dir::In, 512);
    if (!ok(r)) return "identify failed";
    return ataString(&r.data[46], 8);
  }

 private:
  static bool ok(const Reply& r) { return r.ok && r.spt.ScsiStatus == 0; }
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

nlohmann::json controller() {
  return {{"accessKey", kKey}, {"keyDevice", kKeyDevice}, {"romRevision", "EAR77001"}, {"burnerRevision", "ECB77002"}};
}

nlohmann::json flash() {
  return {{"id", kFlashId}, {"ces", 2},         {"blocksPerDie", 32}, {"pagesPerBlock", 64},
          {"pageBytes", 2048},  {"spareBytes", 64}, {"frames", 4}};
}

// Drive 0: an NVMe drive under the OpenFabrics miniport on port 3 (firmware "VN7R2B10").
// Drive 1: an ATA drive behind a SAT bridge that moves the host's transfer under a zero count
// (firmware "SB53F001").
void machine(sim::MachineBuilder& b) {
  sim::DriveSpec nvme = small(sim::presets::nvmeSsd(0));
  nvme.revision = "VN7R2B10";
  nvme.sections["nvme"]["openFabricsDriver"] = true;
  nvme.sections["bridge"] = {{"port", 3}};
  nvme.sections["controller7853"] = controller();
  nvme.sections["flash"] = flash();
  b.addDrive(nvme);
  sim::DriveSpec sat = small(sim::presets::usbBridgedSsd(1));
  sat.sections["ata"]["firmware"] = "SB53F001";
  sat.sections["bridge"]["satHostLength"] = true;
  sat.sections["controller7853"] = controller();
  sat.sections["flash"] = flash();
  b.addDrive(sat);
}

class SimController7853 : public ::testing::TestWithParam<Kind> {
 protected:
  sim::VirtualTimeScope time;
  ScopedMachine m{machine};
  std::unique_ptr<Path> p;

  void SetUp() override { open(); }
  void open() {
    p.reset();
    if (GetParam() == Kind::Nvme)
      p = std::make_unique<NvmePath>();
    else
      p = std::make_unique<SatPath>();
  }
  sim::Drive& drive() { return *m->drive(GetParam() == Kind::Nvme ? 0 : 1); }
  std::string firmware() const { return GetParam() == Kind::Nvme ? "VN7R2B10" : "SB53F001"; }
  sim::c7853::Stage stage() { return sim::c7853::stage(drive()); }
  bool jump(uint8_t target) {
    Bytes zeros(512, 0);
    return p->send(0xD0, block(0x02, {target}), zeros);
  }
  // The ISP chunks of `image` as the burner load sends them: 64 KiB chunks, the last with mode 4.
  bool load(const Bytes& image) {
    const size_t chunk = 65536;
    for (size_t at = 0; at < image.size(); at += chunk) {
      const size_t n = std::min(chunk, image.size() - at);
      const bool last = at + n == image.size();
      Bytes data(image.begin() + at, image.begin() + at + n);
      Bytes b = block(0x12, {uint8_t(last ? 4 : 0)}, static_cast<uint32_t>(at));
      putU32(&b[8], static_cast<uint32_t>(n));
      if (!p->send(0xD1, b, data)) return false;
    }
    return true;
  }
  // Into the ROM code, a burner image in, and on to the burner: the flash's stage.
  void toBurner() {
    ASSERT_TRUE(jump(1));
    ASSERT_TRUE(load(sim::c7853::makeBurnerImage(1024)));
    ASSERT_TRUE(jump(2));
    ASSERT_EQ(stage(), sim::c7853::Stage::Burner);
  }
  // A CDB page through the page transfer; data in through the D2h 66h that follows.
  bool page(const Bytes& cdb, const Bytes& out, Bytes* in = nullptr) {
    Bytes data((512 + out.size() + 511) / 512 * 512, 0);
    std::copy(cdb.begin(), cdb.begin() + std::min<size_t>(cdb.size(), 512), data.begin());
    std::copy(out.begin(), out.end(), data.begin() + 512);
    if (!p->send(0xD1, block(0x66, {}, static_cast<uint32_t>(data.size())), data)) return false;
    return !in || p->send(0xD2, block(0x66, {}, static_cast<uint32_t>(in->size())), *in);
  }
  Bytes ddr(uint8_t selector, uint32_t n) {
    Bytes data(n, 0xEE);
    EXPECT_TRUE(p->send(0xD2, block(0xD1, {selector}, n), data));
    return data;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, SimController7853, ::testing::Values(Kind::Nvme, Kind::Sat),
                         [](const auto& info) { return info.param == Kind::Nvme ? "Nvme" : "Sat"; });

TEST_P(SimController7853, TheKeyGatesItsCommandsUntilTheNextStageChange) {
  Bytes data = pattern(600, 1);
  EXPECT_FALSE(p->send(0xD1, block('Q', {}, 600), data, false));
  EXPECT_FALSE(p->key(false));
  EXPECT_FALSE(p->send(0xD1, block('Q', {}, 600), data, false));
  EXPECT_TRUE(sim::c7853::ddrBuffer(drive()).empty());
  EXPECT_TRUE(p->send(0xD1, block('Q', {}, 600), data));
  EXPECT_EQ(sim::c7853::ddrBuffer(drive()), data);
  // Not gated: the parameter commands (the tunnel itself takes no command without E0h before it).
  Bytes sixteen(16, 0);
  EXPECT_EQ(p->send(0xD1, block('T', {7}), sixteen, false), GetParam() == Kind::Nvme);
  // A jump changes the stage: the key given before it no longer opens the gate.
  ASSERT_TRUE(jump(1));
  EXPECT_FALSE(p->send(0xD1, block('Q', {}, 600), data, false));
  EXPECT_TRUE(p->send(0xD1, block('Q', {}, 600), data));
}

TEST_P(SimController7853, ADdrWriteThenAProgramAndAReadScriptOnTheSequencer) {
  toBurner();
  const Bytes data = pattern(600, 9);
  Bytes q = data;
  ASSERT_TRUE(p->send(0xD1, block('Q', {}, 600), q));
  // Program block 3 page 5 of CE 1 from the first KiB of the DDR buffer.
  const uint32_t row = 3 << 6 | 5;
  Bytes r = block('R', {}, 512);
  r[8] = 1;   // KiB of data
  r[10] = 1;  // CE group 0 x stride + CE 1
  Bytes program = script({0xC0, 0x80, 0xA0, 0xDC, 0xC1, 0x10, 0xCC, 0xCB}, row);
  ASSERT_TRUE(p->send(0xD1, r, program));
  Bytes expected(kRegister, 0xFF);
  std::copy(data.begin(), data.end(), expected.begin());
  std::fill(expected.begin() + 600, expected.begin() + 1024, 0);
  EXPECT_EQ(sim::nand::pageData(drive(), 1, 0, 3, 5), expected);
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 3, 5), Bytes(kRegister, 0xFF));  // the other CE

  // Read it back: the page register (data and spare) replaces the DDR buffer.
  Bytes read = readScript(row);
  r[8] = 3;
  ASSERT_TRUE(p->send(0xD1, r, read));
  EXPECT_EQ(ddr(0, 600), data);
  EXPECT_EQ(ddr(0, kRegister), expected);
  EXPECT_EQ(ddr(5, 64), Bytes(64, 0xFF));  // the spare of the page read
  const Bytes report = ddr(2, 512);
  EXPECT_EQ(getU32(&report[508]), 0u);  // the script completed
  EXPECT_EQ(sim::nand::scriptJournal(drive()).back().ce, 1);

  // A frame that does not hold runs nothing; a CE outside the array is refused.
  Bytes broken = read;
  broken[0] = 0xCB;
  EXPECT_FALSE(p->send(0xD1, r, broken));
  r[10] = 2;
  EXPECT_FALSE(p->send(0xD1, r, read));
  // Selector 3: the completion word alone, here of a script stopped on a CE that never gets ready.
  EXPECT_EQ(ddr(3, 8), Bytes(8, 0));
  sim::nand::setNeverReady(drive(), 1, true);
  r[10] = 1;
  ASSERT_TRUE(p->send(0xD1, r, read));
  const Bytes word = ddr(3, 512);
  EXPECT_NE(getU32(&word[0]), 0u);
  EXPECT_EQ(getU32(&word[0]), getU32(&ddr(2, 512)[508]));
  EXPECT_EQ(Bytes(word.begin() + 4, word.end()), Bytes(508, 0));
  // An unknown DDR selector.
  Bytes any(512, 0);
  EXPECT_FALSE(p->send(0xD2, block(0xD1, {4}, 512), any));
}

TEST_P(SimController7853, APageReadsBackThroughTheSeedAndModeItWasWrittenWith) {
  toBurner();
  auto set = [&](uint8_t sub, std::initializer_list<uint8_t> rest) {
    Bytes sixteen(16, 0);
    return p->send(0xD1, block(sub, rest), sixteen);
  };
  Bytes r = block('R', {}, 512);
  // Programs `row` of CE 0 with the first KiB of `data`; reads its first KiB back.
  auto program = [&](uint32_t row, const Bytes& data) {
    Bytes q = data;
    ASSERT_TRUE(p->send(0xD1, block('Q', {}, 1024), q));
    Bytes s = script({0xC0, 0x80, 0xA0, 0xDC, 0xC1, 0x10, 0xCC, 0xCB}, row);
    r[8] = 1;
    ASSERT_TRUE(p->send(0xD1, r, s));
  };
  auto readBack = [&](uint32_t row) {
    Bytes s = readScript(row);
    r[8] = 3;
    EXPECT_TRUE(p->send(0xD1, r, s));
    return ddr(0, 1024);
  };
  const Bytes data = pattern(1024, 9);
  const Bytes first = pattern(128, 1), second = pattern(128, 2);
  ASSERT_TRUE(set('V', {0x05, 0x00, 0x77, 0x00}));
  ASSERT_TRUE(set('P', {3}));
  Bytes x = first;
  ASSERT_TRUE(p->send(0xD1, block('X', {0}, 128), x));
  x = second;
  ASSERT_TRUE(p->send(0xD1, block('X', {1}, 128), x));
  const uint32_t row = 4 << 6 | 1;
  program(row, data);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), sim::nand::pageData(drive(), 0, 0, 4, 1).begin()));
  Bytes marks = first;
  marks.insert(marks.end(), second.begin(), second.end());
  struct Case {
    const char* name;
    Bytes seed;
    uint8_t mode;
    bool same;
  };
  const Case cases[] = {{"another seed", {0x06, 0x00, 0x77, 0x00}, 3, false},
                        {"the seed's other half", {0x05, 0x00, 0x78, 0x00}, 3, false},
                        {"another ECC mode", {0x05, 0x00, 0x77, 0x00}, 4, false},
                        {"the seed and mode it was written with", {0x05, 0x00, 0x77, 0x00}, 3, true}};
  // Other spare halves in the controller now: the read brings the page's own.
  x = Bytes(128, 0x33);
  ASSERT_TRUE(p->send(0xD1, block('X', {0}, 128), x));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(set('V', {k.seed[0], k.seed[1], k.seed[2], k.seed[3]}));
    ASSERT_TRUE(set('P', {k.mode}));
    EXPECT_EQ(readBack(row) == data, k.same);
    EXPECT_EQ(ddr(5, 256), marks);
  }
  // A seed refused before the program: the page keeps the seed before it, and the seed meant
  // for it reads it wrong.
  sim::c7853::failSubOp(drive(), {0xD1, 'V', 1});
  EXPECT_FALSE(set('V', {0x09, 0x00, 0x09, 0x00}));
  program(row + 1, data);
  ASSERT_TRUE(set('V', {0x09, 0x00, 0x09, 0x00}));
  EXPECT_NE(readBack(row + 1), data);
  // An erase takes a page's coding with its data: the page written again by the firmware's
  // direct command reads back as it went, whatever seed and mode are in force.
  ASSERT_TRUE(page({0x06, 0xF6, 0xCE, 0x00, 0x00, 0x04, 0x00}, {}));
  const Bytes direct = pattern(kRegister, 5);
  ASSERT_TRUE(page({0x06, 0xF6, 0xEF, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}, direct));
  ASSERT_TRUE(set('V', {0x06, 0x00, 0x77, 0x00}));
  ASSERT_TRUE(set('P', {4}));
  EXPECT_EQ(readBack(row), Bytes(direct.begin(), direct.begin() + 1024));
}

TEST_P(SimController7853, TheSpareHalves) {
  struct Case {
    uint8_t half;
    size_t length;
    bool ok;
  };
  const Case cases[] = {{0, 128, true}, {1, 64, true}, {2, 64, false}, {0, 129, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.half) + " " + std::to_string(k.length));
    Bytes data = pattern(k.length, k.half);
    EXPECT_EQ(p->send(0xD1, block('X', {k.half}, static_cast<uint32_t>(k.length)), data), k.ok);
    if (k.ok) {
      EXPECT_EQ(sim::c7853::spareHalf(drive(), k.half), data);
    }
  }
  EXPECT_EQ(sim::c7853::spareHalf(drive(), 0), pattern(128, 0));
}

TEST_P(SimController7853, TheIspImageAndTheJumpsSetTheRevision) {
  EXPECT_EQ(p->revision(), firmware());
  EXPECT_FALSE(jump(2));  // the firmware does not start a burner
  const Bytes image = sim::c7853::makeBurnerImage(800 * 512);
  EXPECT_FALSE(load(image));  // ISP chunks belong to the ROM code
  ASSERT_TRUE(jump(1));
  EXPECT_EQ(p->revision(), "EAR77001");
  ASSERT_TRUE(load(image));
  EXPECT_EQ(sim::c7853::ispImage(drive()), image);
  ASSERT_TRUE(jump(2));
  EXPECT_EQ(stage(), sim::c7853::Stage::Burner);
  EXPECT_EQ(p->revision(), "ECB77002");
  // In the burner the flash-ID page comes through the page transfer.
  Bytes ids(512, 0);
  ASSERT_TRUE(page({0x06, 0x56}, {}, &ids));
  Bytes expected(512, 0);
  for (int ce = 0; ce < 2; ++ce) std::copy(kFlashId.begin(), kFlashId.end(), expected.begin() + 16 * ce);
  EXPECT_EQ(ids, expected);

  // Back to the ROM code; a corrupt image keeps it there.
  ASSERT_TRUE(jump(1));
  EXPECT_EQ(p->revision(), "EAR77001");
  Bytes corrupt = image;
  corrupt[100000] ^= 0x01;
  ASSERT_TRUE(load(corrupt));
  EXPECT_TRUE(jump(2));
  EXPECT_EQ(stage(), sim::c7853::Stage::Rom);
  EXPECT_EQ(p->revision(), "EAR77001");
  // A chunk that leaves a gap behind the chunks before it.
  Bytes chunk(512, 0);
  Bytes gap = block(0x12, {0}, 65536 * 2);
  putU32(&gap[8], 512);
  ASSERT_TRUE(load(Bytes(image.begin(), image.begin() + 65536)));
  EXPECT_FALSE(p->send(0xD1, gap, chunk));
}

TEST_P(SimController7853, TheStageSurvivesClosingAndAPowerCycleStartsTheFirmware) {
  ASSERT_TRUE(jump(1));
  open();
  EXPECT_EQ(p->revision(), "EAR77001");
  sim::c7853::powerCycle(drive());
  EXPECT_EQ(stage(), sim::c7853::Stage::Firmware);
  EXPECT_EQ(p->revision(), firmware());
  // The power cycle forgot the key.
  Bytes data(16, 1);
  EXPECT_FALSE(p->send(0xD1, block('Q', {}, 16), data, false));
}

TEST_P(SimController7853, FlashWorkRunsOnlyUnderTheBurner) {
  const Bytes parameters = pattern(1024, 5);
  const Bytes read = readScript(3 << 6 | 5);
  Bytes r = block('R', {}, 512);
  r[8] = 3;
  auto refused = [&](const char* where) {
    SCOPED_TRACE(where);
    sim::c7853::clearJournal(drive());
    EXPECT_FALSE(page({0x06, 0xF6, 0xBB}, parameters));
    Bytes ids(512, 0);
    EXPECT_FALSE(page({0x06, 0x56}, {}, &ids));
    Bytes sent = read;
    EXPECT_FALSE(p->send(0xD1, r, sent));
    size_t outside = 0;
    for (const auto& x : sim::c7853::journal(drive()))
      if (x.note == "flash work outside the burner") {
        EXPECT_NE(x.stage, sim::c7853::Stage::Burner);
        ++outside;
      }
    // The BBh page, the 06 56 page and the script (the D2h 66h that follows has no page).
    EXPECT_EQ(outside, 3u);
    EXPECT_TRUE(sim::nand::scriptJournal(drive()).empty());
  };
  refused("the firmware");
  ASSERT_TRUE(jump(1));
  refused("the ROM code");
  ASSERT_TRUE(load(sim::c7853::makeBurnerImage(1024)));
  ASSERT_TRUE(jump(2));
  EXPECT_TRUE(page({0x06, 0xF6, 0xBB}, parameters));
  Bytes sent = read;
  EXPECT_TRUE(p->send(0xD1, r, sent));
  EXPECT_EQ(sim::nand::scriptJournal(drive()).size(), 1u);
}

TEST_P(SimController7853, ABurnerThatFallsBackToTheRomCode) {
  drive().editSection("controller7853", [](nlohmann::json& s) { s["burnerFallsBackAfter"] = 2; });
  toBurner();
  EXPECT_EQ(p->revision(), "ECB77002");
  EXPECT_EQ(p->revision(), "ECB77002");
  EXPECT_EQ(p->revision(), "EAR77001");
  EXPECT_EQ(stage(), sim::c7853::Stage::Rom);
  // The ROM code asks for the key again and serves no flash work.
  Bytes data(600, 1);
  EXPECT_FALSE(p->send(0xD1, block('Q', {}, 600), data, false));
  EXPECT_FALSE(page({0x06, 0xF6, 0xBB}, pattern(1024, 5)));
  // A new burner counts its own identities.
  ASSERT_TRUE(load(sim::c7853::makeBurnerImage(1024)));
  ASSERT_TRUE(jump(2));
  EXPECT_EQ(p->revision(), "ECB77002");
  EXPECT_EQ(stage(), sim::c7853::Stage::Burner);
}

TEST_P(SimController7853, ThePageTransferReachesTheFirmwareHandlers) {
  toBurner();
  // 06 F6 BB: the parameter block stored, and read back by the get form.
  const Bytes parameters = pattern(1024, 5);
  ASSERT_TRUE(page({0x06, 0xF6, 0xBB}, parameters));
  Bytes back(1024, 0);
  ASSERT_TRUE(page({0x06, 0xF6, 0xBB, 0x01}, {}, &back));
  EXPECT_EQ(back, parameters);
  // 06 56: the flash-ID page.
  Bytes ids(512, 0xEE);
  ASSERT_TRUE(page({0x06, 0x56}, {}, &ids));
  EXPECT_TRUE(std::equal(kFlashId.begin(), kFlashId.end(), ids.begin() + 16));
  // The answers a test sets, and the info pages kept.
  sim::c7853::setPageReply(drive(), 0x14, pattern(4096, 2));
  Bytes scan(4096, 0);
  ASSERT_TRUE(page({0x06, 0xF6, 0x14, 0x00, 0x10, 0x00}, {}, &scan));
  EXPECT_EQ(scan, pattern(4096, 2));
  sim::c7853::setPageReply(drive(), 0x81, pattern(3000, 3));
  Bytes windows(3072, 0xEE);
  ASSERT_TRUE(page({0x06, 0xF6, 0x81, 0x01}, {}, &windows));
  Bytes expected = pattern(3000, 3);
  expected.resize(3072, 0);
  EXPECT_EQ(windows, expected);
  Bytes odd(4096, 0);
  EXPECT_FALSE(page({0x06, 0xF6, 0x81, 0x01}, {}, &odd));  // 3072 or 65536 only
  ASSERT_TRUE(page({0x06, 0xF6, 0x17}, pattern(12288, 4)));
  ASSERT_EQ(sim::c7853::infoPages(drive()).size(), 1u);
  EXPECT_EQ(sim::c7853::infoPages(drive())[0], pattern(12288, 4));
  // The direct page commands on the array: write page 2 of block 6 on CE 0, read it back.
  // The page carries whole sectors: the register's 2112 bytes go padded to 2560.
  const Bytes one = pattern(kRegister, 8);
  ASSERT_TRUE(page({0x06, 0xF6, 0xCE, 0x00, 0x00, 0x06, 0x00}, {}));  // erase block 6
  ASSERT_TRUE(page({0x06, 0xF6, 0xEF, 0x00, 0x00, 0x06, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00}, one));
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 6, 2), one);
  Bytes readBack(kRegister, 0);
  ASSERT_TRUE(page({0x06, 0xF6, 0xFF, 0x00, 0x00, 0x06, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00}, {}, &readBack));
  EXPECT_EQ(readBack, one);
  // A page the host rounded up to whole KiB: the zeros past the register are taken, and a read
  // of that length answers zeros past it.
  Bytes rounded = pattern(kRegister, 9);
  rounded.resize(3072, 0);
  ASSERT_TRUE(page({0x06, 0xF6, 0xEF, 0x00, 0x00, 0x06, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00}, rounded));
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 6, 3), pattern(kRegister, 9));
  Bytes roundedBack(3072, 0xEE);
  ASSERT_TRUE(page({0x06, 0xF6, 0xFF, 0x00, 0x00, 0x06, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00}, {}, &roundedBack));
  EXPECT_EQ(roundedBack, rounded);
  // More than a page register of data is refused: a tail that is not zero, or a whole KiB more.
  rounded[kRegister + 900] = 1;
  EXPECT_FALSE(page({0x06, 0xF6, 0xEF, 0x00, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00}, rounded));
  rounded[kRegister + 900] = 0;
  rounded.resize(kRegister + 1024, 0);
  EXPECT_FALSE(page({0x06, 0xF6, 0xEF, 0x00, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00}, rounded));
  EXPECT_FALSE(page({0x06, 0xF6, 0xEF, 0x00, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00}, pattern(2600, 1)));
  // A CDB outside the handlers, and an answer without its page.
  EXPECT_FALSE(page({0x06, 0xF6, 0x02}, {}));
  EXPECT_FALSE(page({0x12, 0x00, 0x00, 0x00, 0x24}, {}));
  Bytes orphan(512, 0);
  EXPECT_FALSE(p->send(0xD2, block(0x66, {}, 512), orphan));
  // The padded size must be the data's.
  Bytes data(1024, 0);
  EXPECT_FALSE(p->send(0xD1, block(0x66, {}, 512), data));
}

TEST_P(SimController7853, ParametersAndFlashIds) {
  for (uint8_t sub : {'T', 'S', 'U', 'P', 'V'}) {
    Bytes data(16, 0);
    const Bytes b = block(sub, {uint8_t(sub + 1), 0x22, 0x33, 0x44});
    ASSERT_TRUE(p->send(0xD1, b, data));
    EXPECT_EQ(sim::c7853::parameter(drive(), sub), b);
  }
  Bytes twenty(20, 0);
  EXPECT_FALSE(p->send(0xD1, block('T', {1}), twenty));
  Bytes ids(512, 0xEE);
  ASSERT_TRUE(p->send(0xD2, block(0x90), ids));
  Bytes expected(512, 0);
  std::copy(kFlashId.begin(), kFlashId.end(), expected.begin());
  std::copy(kFlashId.begin(), kFlashId.end(), expected.begin() + 8);
  EXPECT_EQ(ids, expected);
  Bytes unknown(16, 0);
  EXPECT_FALSE(p->send(0xD1, block(0x42), unknown));
}

TEST_P(SimController7853, FaultsAsConfiguredAndTheJournal) {
  sim::c7853::clearJournal(drive());
  {
    SCOPED_TRACE("a failing sub-operation, once");
    sim::c7853::failSubOp(drive(), {0xD1, 'Q', 1, 1, 0x0D});
    Bytes data(512, 3);
    EXPECT_FALSE(p->send(0xD1, block('Q', {}, 512), data));
    if (GetParam() == Kind::Nvme) {
      EXPECT_EQ(static_cast<NvmePath&>(*p).lastStatus, 0x10D);
    }
    EXPECT_TRUE(p->send(0xD1, block('Q', {}, 512), data));
    std::vector<sim::c7853::Request> q;
    for (const auto& r : sim::c7853::journal(drive()))
      if (r.opcode == 0xD1 && r.subOp == 'Q') q.push_back(r);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].note, "injected");
    EXPECT_FALSE(q[0].ok);
    EXPECT_TRUE(q[1].ok);
    EXPECT_EQ(q[1].dataBytes, 512u);
  }
  {
    SCOPED_TRACE("a jump acknowledged but ignored");
    drive().editSection("controller7853", [](nlohmann::json& s) { s["ignoreJumps"] = 1; });
    EXPECT_TRUE(jump(1));
    EXPECT_EQ(stage(), sim::c7853::Stage::Firmware);
    EXPECT_TRUE(jump(1));
    EXPECT_EQ(stage(), sim::c7853::Stage::Rom);
  }
  {
    SCOPED_TRACE("a burner that keeps the ROM revision");
    drive().editSection("controller7853", [](nlohmann::json& s) { s["identifyKeepsRom"] = true; });
    ASSERT_TRUE(load(sim::c7853::makeBurnerImage(1024)));
    ASSERT_TRUE(jump(2));
    EXPECT_EQ(stage(), sim::c7853::Stage::Burner);
    EXPECT_EQ(p->revision(), "EAR77001");
  }
  {
    SCOPED_TRACE("the journal: path, stage and sub-operation of every command");
    const auto j = sim::c7853::journal(drive());
    std::vector<std::pair<sim::c7853::Stage, uint8_t>> seen;
    for (const auto& r : j) {
      EXPECT_EQ(r.ata, GetParam() == Kind::Sat);
      if (r.opcode == 0xD0 && r.subOp == 0x02) seen.emplace_back(r.stage, r.block[1]);
    }
    const std::vector<std::pair<sim::c7853::Stage, uint8_t>> jumps = {
        {sim::c7853::Stage::Firmware, 1}, {sim::c7853::Stage::Firmware, 1}, {sim::c7853::Stage::Rom, 2}};
    EXPECT_EQ(seen, jumps);
    EXPECT_EQ(j.back().stage, sim::c7853::Stage::Rom);
  }
}

TEST_P(SimController7853, TheKeyIsJournalledWithItsStageOnEitherPath) {
  using sim::c7853::Stage;
  sim::c7853::clearJournal(drive());
  EXPECT_TRUE(p->key(true));
  EXPECT_FALSE(p->key(false));
  ASSERT_TRUE(jump(1));
  EXPECT_TRUE(p->key(true));
  std::vector<std::pair<Stage, bool>> keys;
  for (const auto& r : sim::c7853::journal(drive())) {
    EXPECT_EQ(r.ata, GetParam() == Kind::Sat);
    if (r.opcode == 0xD0 && r.subOp == 0x00) {
      keys.emplace_back(r.stage, r.ok);
      EXPECT_EQ(r.note, r.ok ? "" : "access key");
    }
  }
  // The tunnel sends a key before the submission and another before the data phase.
  std::vector<std::pair<Stage, bool>> expected = {{Stage::Firmware, true}, {Stage::Firmware, false},
                                                  {Stage::Firmware, true}};
  if (GetParam() == Kind::Sat) expected.emplace_back(Stage::Firmware, true);
  expected.emplace_back(Stage::Rom, true);
  EXPECT_EQ(keys, expected);
}

// The two other roads Windows gives a vendor admin command: the inbox NVMe driver's protocol
// command on the disk (drive 0), and the RAID driver's "IntelNvm" pass-through on its port
// "\\.\Scsi2:" (drive 1). Each sends one command and moves its data both ways.
using Road = std::function<bool(uint8_t opcode, const Bytes& blk, Bytes& data)>;

void otherRoads(sim::MachineBuilder& b) {
  sim::DriveSpec inbox = small(sim::presets::nvmeSsd(0));
  inbox.sections["controller7853"] = controller();
  inbox.sections["flash"] = flash();
  b.addDrive(inbox);
  sim::DriveSpec raid = small(sim::presets::nvmeSsd(1));
  raid.adapterBusType = BusTypeRAID;
  raid.sections["nvme"]["behindRaidDriver"] = true;
  raid.sections["bridge"] = {{"port", 2}, {"path", 1}};
  raid.sections["controller7853"] = controller();
  raid.sections["flash"] = flash();
  b.addDrive(raid);
}

bool protocolCommand(HANDLE disk, uint8_t opcode, const Bytes& blk, Bytes& data) {
  constexpr size_t kCommandAt = offsetof(STORAGE_PROTOCOL_COMMAND, Command);
  constexpr size_t kDataAt = kCommandAt + STORAGE_PROTOCOL_COMMAND_LENGTH_NVME;
  Bytes b(kDataAt + data.size(), 0);
  STORAGE_PROTOCOL_COMMAND pc{};
  pc.Version = STORAGE_PROTOCOL_STRUCTURE_VERSION;
  pc.Length = sizeof(STORAGE_PROTOCOL_COMMAND);
  pc.ProtocolType = ProtocolTypeNvme;
  pc.Flags = STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST;
  pc.CommandLength = STORAGE_PROTOCOL_COMMAND_LENGTH_NVME;
  pc.TimeOutValue = 15;
  pc.CommandSpecific = STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND;
  if (!data.empty() && opcode == 0xD1) {
    pc.DataToDeviceBufferOffset = kDataAt;
    pc.DataToDeviceTransferLength = static_cast<DWORD>(data.size());
    std::copy(data.begin(), data.end(), b.begin() + kDataAt);
  } else if (!data.empty()) {
    pc.DataFromDeviceBufferOffset = kDataAt;
    pc.DataFromDeviceTransferLength = static_cast<DWORD>(data.size());
  }
  std::memcpy(b.data(), &pc, kCommandAt);
  putU32(&b[kCommandAt], opcode);
  putU32(&b[kCommandAt + 40], static_cast<uint32_t>(data.size() / 4));
  std::copy(blk.begin(), blk.end(), b.begin() + kCommandAt + 48);
  DWORD n = 0;
  if (!DeviceIoControl(disk, IOCTL_STORAGE_PROTOCOL_COMMAND, b.data(), DWORD(b.size()), b.data(), DWORD(b.size()), &n,
                       nullptr))
    return false;
  if (getU32(&b[offsetof(STORAGE_PROTOCOL_COMMAND, ReturnStatus)]) != STORAGE_PROTOCOL_STATUS_SUCCESS) return false;
  if (opcode == 0xD2) std::copy(b.begin() + kDataAt, b.end(), data.begin());
  return true;
}

bool intelNvm(HANDLE port, uint8_t opcode, const Bytes& blk, Bytes& data) {
  // SRB_IO_CONTROL, the version and SCSI address (path 1), the command, its completion entry, the
  // queue, the data's offset and length, reserved bytes, the data.
  constexpr size_t kDataAt = 164;
  Bytes r(kDataAt + data.size(), 0);
  putU32(&r[0], 28);
  std::memcpy(&r[4], "IntelNvm", 8);
  putU32(&r[12], 30);
  putU32(&r[16], 0xF0002808);
  putU32(&r[24], static_cast<uint32_t>(r.size() - 28));
  r[29] = 1;
  putU32(&r[32], opcode);
  putU32(&r[32 + 40], static_cast<uint32_t>(data.size() / 4));
  std::copy(blk.begin(), blk.end(), r.begin() + 32 + 48);
  putU32(&r[116], kDataAt);
  putU32(&r[120], static_cast<uint32_t>(data.size()));
  if (opcode == 0xD1) std::copy(data.begin(), data.end(), r.begin() + kDataAt);
  DWORD n = 0;
  if (!DeviceIoControl(port, IOCTL_SCSI_MINIPORT, r.data(), DWORD(r.size()), r.data(), DWORD(r.size()), &n, nullptr))
    return false;
  if (getU32(&r[20]) != 0 || (getU32(&r[96 + 12]) >> 17) != 0) return false;
  if (opcode == 0xD2) std::copy(r.begin() + kDataAt, r.end(), data.begin());
  return true;
}

TEST(SimController7853Roads, TheInboxDriversAndTheRaidDriversRoadsReachTheController) {
  sim::VirtualTimeScope time;
  ScopedMachine m{otherRoads};
  HANDLE disk = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE port = CreateFileA("\\\\.\\Scsi2:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  struct Case {
    const char* name;
    uint32_t drive;
    Road send;
  };
  const Case cases[] = {
      {"the inbox driver's protocol command", 0,
       [&](uint8_t op, const Bytes& blk, Bytes& data) { return protocolCommand(disk, op, blk, data); }},
      {"the RAID driver's pass-through", 1,
       [&](uint8_t op, const Bytes& blk, Bytes& data) { return intelNvm(port, op, blk, data); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Drive& d = *m->drive(c.drive);
    Bytes data = pattern(600, 9);
    Bytes none;
    EXPECT_FALSE(c.send(0xD1, block('Q', {}, 600), data));  // no key yet
    EXPECT_TRUE(sim::c7853::ddrBuffer(d).empty());
    ASSERT_TRUE(c.send(0xD0, block(0x00, {}, kKey), none));
    ASSERT_TRUE(c.send(0xD1, block('Q', {}, 600), data));
    EXPECT_EQ(sim::c7853::ddrBuffer(d), data);
    Bytes back(600, 0xEE);
    ASSERT_TRUE(c.send(0xD2, block(0xD1, {0}, 600), back));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(c.send(0xD0, block(0x02, {1}), none));
    EXPECT_EQ(sim::c7853::stage(d), sim::c7853::Stage::Rom);
    const auto j = sim::c7853::journal(d);
    ASSERT_EQ(j.size(), 5u);
    for (const auto& r : j) EXPECT_FALSE(r.ata);
    EXPECT_FALSE(j[0].ok);
    EXPECT_EQ(j[0].note, "no access key");
    EXPECT_EQ(j.back().subOp, 0x02);
    EXPECT_EQ(j.back().stage, sim::c7853::Stage::Firmware);
  }
  CloseHandle(disk);
  CloseHandle(port);
}

// On NVMe the controller checks what only that path can get wrong: dword 10 against the data.
TEST(SimController7853Nvme, DwordTenMustMatchTheData) {
  sim::VirtualTimeScope time;
  ScopedMachine m{machine};
  NvmePath p;
  Bytes none;
  ASSERT_TRUE(p.key(true));
  std::vector<uint32_t> d(16, 0);
  d[0] = 0xD1;
  d[10] = 100;  // 400 bytes, 600 sent
  d[12] = 'Q';
  d[13] = 600;
  Bytes data(600, 1);
  EXPECT_FALSE(p.record(d, 1, data));
  EXPECT_EQ(p.lastStatus, 0x02);
  d[10] = 150;
  EXPECT_TRUE(p.record(d, 1, data));
  // The NVMe core's own admin commands stay; its configured vendor answers do not apply.
  EXPECT_TRUE(m->drive(0)->nvme()->vendorCommands().empty());
}

}  // namespace
