// The W35 drive, the W62 bridge and the power tower as the firmware updater reaches them, driven
// by requests written by hand: the page list and the switch, the direct system page, WRITE BUFFER
// download and activation, the name check, controller memory, the slot log and the firmware
// commit of the USB4 bridge, the short form's CRC, the firmware-mode jump and the tower.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Controller7871.h"
#include "sim/Drive.h"
#include "sim/NvmeController.h"
#include "sim/UpdaterDrives.h"
#include "sim/UsbBridge.h"
#include "sim/VendorController.h"

using testsupport::ScopedMachine;
using testsupport::small;
using namespace scsitest;
using sim::c7871::Mode;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes u4Cdb(uint8_t op, uint8_t phase, uint32_t length) {
  Bytes c(12, 0);
  c[0] = op;
  c[1] = 0xFE;
  c[3] = phase;
  c[6] = uint8_t(length >> 24);
  c[7] = uint8_t(length >> 16);
  c[8] = uint8_t(length >> 8);
  c[9] = uint8_t(length);
  return c;
}

void putLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A command block (512 bytes long form, 64 short form): opcode, NUMD, byte 48 on and bytes set.
Bytes block(size_t size, uint8_t opcode, uint32_t bytes, uint32_t sub, std::vector<std::pair<size_t, uint8_t>> set = {}) {
  Bytes b(size, 0);
  b[0] = opcode;
  putLe32(b, 40, bytes / 4);
  putLe32(b, 48, sub);
  for (const auto& [at, v] : set) b[at] = v;
  return b;
}

Bytes block512(uint8_t opcode, uint32_t bytes, uint8_t sub) {
  return block(512, opcode, bytes, sub);
}

Bytes keyBlock(size_t size) {
  Bytes b = block(size, 0xD0, 0, 0);
  putLe32(b, 52, sim::c7871::kAccessKey);
  return b;
}

Bytes writeBufferCdb(uint8_t mode, uint32_t offset, uint32_t length) {
  return {0x3B, mode, 0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), uint8_t(length >> 16),
          uint8_t(length >> 8), uint8_t(length), 0};
}

std::vector<int> senseOf(const Reply& r) {
  if (r.sense.size() < 14) return {};
  return {r.sense[2] & 0x0F, r.sense[12], r.sense[13]};
}
const std::vector<int> kInvalidField = {0x05, 0x24, 0x00};

std::string text(const Bytes& b, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(&b[at]), n);
}

// A code image of the package builder of about `bytes` bytes (padded to them).
Bytes codeImageOf(const std::string& version, size_t bytes) {
  Bytes image = testsupport::codeImage(version, {4, 8});
  if (image.size() < bytes) image.resize(bytes, 0);
  return image;
}

class SimUpdaterDrives : public ::testing::Test {
 protected:
  std::unique_ptr<ScopedMachine> m;
  HANDLE h = INVALID_HANDLE_VALUE;

  void build(const sim::DriveSpec& spec, const std::vector<sim::DriveSpec>& more = {}) {
    close();
    m.reset();
    m = std::make_unique<ScopedMachine>([&](sim::MachineBuilder& b) {
      b.addDrive(spec);
      for (const auto& s : more) b.addDrive(s);
    });
    open();
  }
  static sim::DriveSpec w35(const nlohmann::json& c7871 = nlohmann::json::object()) {
    sim::DriveSpec d = small(sim::presets::makerNvmeBridge(0, "KLU"));
    d.sections["controller7871"] = c7871;
    d.sections["flash"] = {{"id", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72}}, {"ces", 2}};
    return d;
  }
  static sim::DriveSpec w62(const std::string& link) { return small(sim::updater::presets::w62Bridge(0, link)); }
  void open(uint32_t n = 0) {
    close();
    h = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(n)).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  void TearDown() override { close(); }
  sim::Drive& drive(uint32_t n = 0) { return *(*m)->drive(n); }

  Reply none(const Bytes& c) { return sendBuffered(h, c, Dir::None, 0); }
  Reply in(const Bytes& c, uint32_t n) { return sendBuffered(h, c, Dir::In, n); }
  Reply out(const Bytes& c, const Bytes& data) {
    return sendBuffered(h, c, Dir::Out, static_cast<uint32_t>(data.size()), data);
  }
  static bool good(const Reply& r) { return r.ok && r.spt.ScsiStatus == 0; }

  // Long form: block, data phase, completion (byte 15 the failure, byte 4 the status).
  Reply longRun(const Bytes& b, Dir dir, uint32_t length = 0, Bytes* completion = nullptr) {
    out(bridgeCdb(0xC0, 512), b);
    Reply data = dir == Dir::In ? in(bridgeCdb(0xC2, length), length) : out(bridgeCdb(0xC1, 0), {});
    const Reply c = in(bridgeCdb(0xC3, 512), 512);
    if (completion) *completion = c.data;
    return data;
  }
  // Short form: entry, data phase, completion status (bytes 14-15 >> 1).
  Reply shortRun(const Bytes& entry, Dir dir, const Bytes& data = {}, uint32_t length = 0, uint16_t* status = nullptr,
                 Reply* submit = nullptr) {
    const Reply s = out(u4Cdb(0xB5, 0xC0, 64), entry);
    if (submit) *submit = s;
    Reply r;
    if (dir == Dir::In)
      r = in(u4Cdb(0xA2, 0xC2, length), length);
    else if (data.empty())
      r = out(u4Cdb(0xB5, 0xC1, 512), Bytes(512, 0));
    else
      r = out(u4Cdb(0xB5, 0xC1, uint32_t(data.size())), data);
    const Reply c = in(u4Cdb(0xA2, 0xC3, 16), 16);
    if (status) *status = uint16_t((c.data[14] | c.data[15] << 8) >> 1);
    return r;
  }

  // The download in pieces, then the activation; the activation's reply.
  Reply download(const Bytes& image, size_t piece, size_t skipPiece = SIZE_MAX) {
    for (size_t at = 0, i = 0; at < image.size(); at += piece, ++i) {
      if (i == skipPiece) continue;
      const Bytes p(image.begin() + at, image.begin() + std::min(image.size(), at + piece));
      const Reply r = out(writeBufferCdb(0x0E, uint32_t(at), uint32_t(p.size())), p);
      if (!good(r)) return r;
    }
    return none(writeBufferCdb(0x0F, 0, 0));
  }
  void nameCheckOff() {
    longRun(keyBlock(512), Dir::Out);
    Bytes c;
    longRun(block(512, 0xD0, 0, 0x85, {{49, 0x12}}), Dir::Out, 0, &c);
    ASSERT_EQ(c[15], 0);
  }
};

// --- The W35 in firmware mode ---

TEST_F(SimUpdaterDrives, ThePageListNamesTheSwitchPageWhileTheSwitchIsPending) {
  struct Case {
    uint8_t versionSwitch;
    bool relinkFirst;
    std::vector<uint8_t> pages;
  };
  const Case cases[] = {{0, false, {0x00, 0x80}}, {1, false, {0x00, 0x80, 0xB0, 0xB1, 0xB2}}, {1, true, {0x00, 0x80}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.versionSwitch) * 10 + c.relinkFirst);
    build(w35({{"versionSwitch", c.versionSwitch}}));
    if (c.relinkFirst) {
      // The info block asks for the switch (byte 1524 33h); the relink makes it.
      Reply t = in(cdb16({0x06, 0x00, 0xB1}), 6144);
      ASSERT_TRUE(good(t));
      t.data[1524] = 0x33;
      ASSERT_TRUE(good(out(cdb16({0x06, 0x06, 0x01}), Bytes(t.data.begin(), t.data.begin() + 6144))));
      ASSERT_TRUE(good(none(cdb16({0x06, 0x00, 0xCD, 0x01}))));
      drive().setPresent(true);
      open();
    }
    const Reply r = in({0x12, 0x01, 0x00, 0x00, 0xFF, 0x00}, 255);
    ASSERT_TRUE(good(r));
    ASSERT_EQ(r.data[3], c.pages.size());
    EXPECT_EQ(Bytes(r.data.begin() + 4, r.data.begin() + 4 + c.pages.size()), c.pages);
    EXPECT_EQ(r.spt.DataTransferLength, 4 + c.pages.size());
    // The updater looks for the switch page at byte 8.
    EXPECT_EQ(r.data[8] == 0xB2, c.pages.size() == 5);
  }
}

TEST_F(SimUpdaterDrives, TheDirectSystemPageCarriesTheCeCountAndTheFirmwareText) {
  sim::DriveSpec d = w35();
  d.sections["sdk"]["firmware"] = "W35B0304";
  build(d);
  const Reply r = in(cdb16({0x06, 0x00, 0x80}), 4096);
  ASSERT_TRUE(good(r));
  EXPECT_EQ(r.data[0], 2);
  EXPECT_EQ(text(r.data, 410, 8), "W35B0304");
  // The tunnel's system page and C6 00 80 are the same page.
  longRun(keyBlock(512), Dir::Out);
  const Reply t = longRun(block(512, 0xD2, 4096, 0x80), Dir::In, 4096);
  EXPECT_EQ(Bytes(t.data.begin(), t.data.begin() + 4096), Bytes(r.data.begin(), r.data.begin() + 4096));
  const Reply c6 = in(cdb16({0xC6, 0x00, 0x80}), 4096);
  EXPECT_EQ(c6.data[0], 2);
  // A wrong length is refused.
  EXPECT_EQ(senseOf(in(cdb16({0x06, 0x00, 0x80}), 512)), kInvalidField);
}

TEST_F(SimUpdaterDrives, ControllerMemoryAndThePadPage) {
  sim::DriveSpec d = w35();
  d.sections["sdk"]["a0Word"] = 0x9452A1B2u;
  build(d);
  longRun(keyBlock(512), Dir::Out);
  Bytes b = block(512, 0xD2, 512, 0xA0);
  putLe32(b, 52, sim::updater::kSramWordAddress - 2);
  const Reply r = longRun(b, Dir::In, 512);
  ASSERT_TRUE(good(r));
  EXPECT_EQ(r.data[0], uint8_t(sim::updater::kSramWordAddress - 2));
  EXPECT_EQ(Bytes(r.data.begin() + 2, r.data.begin() + 6), (Bytes{0xB2, 0xA1, 0x52, 0x94}));
  const Reply pad = in(cdb16({0x06, 0x00, 0xFD, 0x14}), 8192);
  EXPECT_TRUE(good(pad));
  EXPECT_EQ(pad.spt.DataTransferLength, 8192u);
}

struct DownloadCase {
  const char* name;
  std::string link;  // "" the W35
};
void PrintTo(const DownloadCase& c, std::ostream* os) {
  *os << c.name;
}

class SimUpdaterDownload : public SimUpdaterDrives, public ::testing::WithParamInterface<DownloadCase> {
 protected:
  void SetUp() override {
    build(GetParam().link.empty() ? w35() : w62(GetParam().link));
  }
  bool onW35() const { return GetParam().link.empty(); }
  void nameCheckOffIfW35() {
    if (onW35()) nameCheckOff();
  }
  std::string firmware() { return drive().spec().sections["sdk"].value("firmware", std::string()); }
};

TEST_P(SimUpdaterDownload, AnImageInPiecesActivatedBecomesTheFirmware) {
  nameCheckOffIfW35();
  const Bytes image = codeImageOf("W35C0506", 10000);
  ASSERT_TRUE(good(download(image, 4096)));
  EXPECT_EQ(drive().spec().revision, "W35C0506");
  EXPECT_EQ(firmware(), "W35C0506");
  longRun(keyBlock(512), Dir::Out);
  const Reply sys = longRun(block(512, 0xD2, 4096, 0x80), Dir::In, 4096);
  EXPECT_EQ(text(sys.data, 410, 8), "W35C0506");
  EXPECT_TRUE(sim::updater::downloadBuffer(drive()).empty());
}

TEST_P(SimUpdaterDownload, RefusedActivationsLeaveTheFirmware) {
  const std::string before = drive().spec().revision;
  struct Case {
    const char* name;
    bool nameCheck;
    Bytes image;
    size_t skip;
  };
  Bytes damaged = codeImageOf("W35C0506", 10000);
  damaged[3] ^= 0xFF;
  Bytes shortTable = testsupport::codeImage("W35C0506", {4, 8});
  shortTable.resize(shortTable.size() - 1);
  const Case cases[] = {{"name check on", true, codeImageOf("W35C0506", 10000), SIZE_MAX},
                        {"not an image", false, damaged, SIZE_MAX},
                        {"cut short", false, shortTable, SIZE_MAX},
                        {"a gap", false, codeImageOf("W35C0506", 10000), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The W62 checks no firmware name.
    if (c.nameCheck && !onW35()) continue;
    SetUp();
    if (!c.nameCheck) nameCheckOffIfW35();
    const Reply r = download(c.image, 4096, c.skip);
    EXPECT_EQ(senseOf(r), kInvalidField);
    EXPECT_EQ(drive().spec().revision, before);
  }
}

TEST_P(SimUpdaterDownload, PiecesThatDoNotFollowOnAndOtherModesAreRefused) {
  ASSERT_TRUE(good(out(writeBufferCdb(0x0E, 0, 4096), Bytes(4096, 1))));
  for (uint32_t offset : {8192u, 2048u, 4097u})
    EXPECT_EQ(senseOf(out(writeBufferCdb(0x0E, offset, 512), Bytes(512, 2))), kInvalidField) << offset;
  EXPECT_EQ(sim::updater::downloadBuffer(drive()), Bytes(4096, 1));
  ASSERT_TRUE(good(out(writeBufferCdb(0x0E, 4096, 512), Bytes(512, 2))));
  EXPECT_EQ(sim::updater::downloadBuffer(drive()).size(), 4608u);
  // A piece at offset 0 starts afresh.
  ASSERT_TRUE(good(out(writeBufferCdb(0x0E, 0, 512), Bytes(512, 3))));
  EXPECT_EQ(sim::updater::downloadBuffer(drive()), Bytes(512, 3));
  EXPECT_EQ(senseOf(out(writeBufferCdb(0x05, 0, 512), Bytes(512, 1))), kInvalidField);
  EXPECT_EQ(senseOf(out(writeBufferCdb(0x0E, 0, 512), Bytes(256, 1))), kInvalidField);
}

INSTANTIATE_TEST_SUITE_P(Drives, SimUpdaterDownload,
                         ::testing::Values(DownloadCase{"W35", ""}, DownloadCase{"W62usb3", "usb3"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(SimUpdaterDrives, TheNameCheckComesBackAtPowerOn) {
  build(w35());
  nameCheckOff();
  EXPECT_FALSE(sim::updater::nameCheckOn(drive()));
  close();
  drive().setPresent(false);
  drive().setPresent(true);
  EXPECT_TRUE(sim::updater::nameCheckOn(drive()));
}

TEST_F(SimUpdaterDrives, TheFirmwareModeJumpNeedsNoKeyButTheBootCodeDoes) {
  build(w35());
  ASSERT_TRUE(good(none(cdb16({0x06, 0xB3, 0x01}))));
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  Bytes c;
  const Bytes chunk(4096, 0x5A);
  out(bridgeCdb(0xC0, 512), block(512, 0xD1, 4096, 0x12));
  out(bridgeCdb(0xC1, 4096), chunk);
  c = in(bridgeCdb(0xC3, 512), 512).data;
  EXPECT_EQ(c[15], 1);
  EXPECT_TRUE(sim::c7871::programRam(drive()).empty());
}

TEST_F(SimUpdaterDrives, TheFirmwareBurnerReadsTheSystemPage) {
  build(w35({{"startMode", 6}}));
  longRun(keyBlock(512), Dir::Out);
  Bytes c;
  const Reply r = longRun(block(512, 0xD2, 4096, 0x80), Dir::In, 4096, &c);
  ASSERT_TRUE(good(r));
  EXPECT_EQ(c[15], 0);
  EXPECT_EQ(r.data[0], 2);
}

// --- The W62 bridge ---

TEST_F(SimUpdaterDrives, TheTwoLinksShowInInquiryAndTheSystemPage) {
  struct Case {
    std::string link, usb4Mode;
    bool nvme;
    uint8_t byte127, byte148;
    char byte412;  // over the firmware text "WL0A0102" at 410
  };
  const Case cases[] = {{"usb3", "", false, 0xBA, 0, '0'},
                        {"usb4", "", true, 0x00, 3, '0'},
                        {"usb4", "rdt", true, 0x00, 2, '0'},
                        {"usb4", "bootcode", true, 0x00, 0, 'R'},
                        {"usb4", "burner", true, 0x00, 0, 'B'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " " + c.usb4Mode);
    sim::DriveSpec d = w62(c.link);
    if (!c.usb4Mode.empty()) d.sections["sdk"]["usb4Mode"] = c.usb4Mode;
    build(d);
    const Reply r = in({0x12, 0, 0, 0, 0xFF, 0}, 255);
    ASSERT_TRUE(good(r));
    EXPECT_EQ(text(r.data, 8, 4) == "NVMe", c.nvme);
    EXPECT_EQ(r.data[127], c.byte127);
    shortRun(keyBlock(64), Dir::Out);
    const Reply s = shortRun(block(64, 0xD2, 4096, 0x80), Dir::In, {}, 4096);
    ASSERT_TRUE(good(s));
    EXPECT_EQ(s.data[148], c.byte148);
    EXPECT_EQ(s.data[412], c.byte412);
    EXPECT_EQ(text(s.data, 400, 6), "ZI9452");
  }
}

TEST_F(SimUpdaterDrives, Usb4CommitsAQsfwImageToSlotOne) {
  build(w62("usb4"));
  shortRun(keyBlock(64), Dir::Out);
  const Reply id = shortRun(block(64, 0xD2, 4096, 0x06FF, {{52, 1}}), Dir::In, {}, 4096);
  EXPECT_EQ(id.data[319], 1);
  const auto slotLog = [&] {
    return shortRun(block(64, 0xD2, 512, 0x02FF, {{52, 3}}), Dir::In, {}, 512).data;
  };
  const Bytes before = slotLog();
  EXPECT_EQ(before[0], 0x11);
  const auto sendImage = [&](const Bytes& image) {
    for (size_t at = 0; at < image.size(); at += 4096) {
      Bytes b = block(64, 0xD1, 4096, 0x11FF);
      putLe32(b, 56, uint32_t(at / 4));
      uint16_t st = 0xFFFF;
      shortRun(b, Dir::Out, Bytes(image.begin() + at, image.begin() + at + 4096), 0, &st);
      ASSERT_EQ(st, 0);
    }
  };
  const auto commit = [&](uint8_t slot, uint8_t action) {
    uint16_t st = 0xFFFF;
    shortRun(block(64, 0xD0, 0, 0x10FF, {{52, uint8_t(slot + 8 * action)}}), Dir::Out, {}, 0, &st);
    return st;
  };
  struct Refusal {
    const char* name;
    Bytes image;
    uint8_t slot;
    uint16_t status;
  };
  Bytes damaged = sim::makeFirmwareImage("W62Z0901", 8192);
  damaged[100] ^= 1;
  for (const Refusal& c : {Refusal{"damaged", damaged, 1, 0x0107},
                           Refusal{"slot 2", sim::makeFirmwareImage("W62Z0901", 8192), 2, 0x0002}}) {
    SCOPED_TRACE(c.name);
    sendImage(c.image);
    EXPECT_EQ(commit(c.slot, 1), c.status);
    EXPECT_EQ(slotLog(), before);
  }
  sendImage(sim::makeFirmwareImage("W62Z0901", 8192));
  EXPECT_EQ(commit(1, 1), 0);
  const Bytes after = slotLog();
  EXPECT_EQ(after[0] >> 4, 1);
  EXPECT_EQ(text(after, 8, 8), "W62Z0901");
}

TEST_F(SimUpdaterDrives, TheShortFormChecksANonZeroCrc) {
  build(w62("usb4"));
  // A zero CRC field is not checked; a wrong one is refused before the command reaches the drive.
  Reply submit;
  shortRun(keyBlock(64), Dir::Out, {}, 0, nullptr, &submit);
  EXPECT_TRUE(good(submit));
  Bytes wrong = block(64, 0xD2, 4096, 0x80);
  putLe32(wrong, 60, 0x1234);
  EXPECT_FALSE(good(out(u4Cdb(0xB5, 0xC0, 64), wrong)));
}

// --- The burner's page write ---

TEST_F(SimUpdaterDrives, ThePageWriteKeepsItsMarkerAndSeedPerPage) {
  sim::DriveSpec d = small(testsupport::firmwareFlashDrive());
  d.sections["controller7871"] = {{"startMode", 3}};
  build(d);
  // Byte 9 asks for the 3-D write, which only a 3-D flash takes.
  testsupport::markThreeDFlash(drive());
  // The marker path: option 5, count 1, one transfer of the CDB block and page + 64 spare bytes.
  const auto write = [&](uint16_t block, uint16_t page, const std::vector<std::pair<size_t, uint8_t>>& fields) {
    Bytes payload(512, 0);
    const Bytes head = {0x06, 0xF6, 0xEF, 0x05, 0x00, uint8_t(block), uint8_t(block >> 8), uint8_t(page),
                        uint8_t(page >> 8), 0x14, 0x01};
    std::copy(head.begin(), head.end(), payload.begin());
    for (const auto& [at, v] : fields) payload[at] = v;
    payload.resize(512 + 16384 + 64, 0x3C);
    Bytes c;
    Bytes b = block512(0xD1, uint32_t(payload.size()), 0x66);
    putLe32(b, 52, uint32_t(payload.size()));
    out(bridgeCdb(0xC0, 512), b);
    const Reply r = out(bridgeCdb(0xC1, uint32_t(payload.size())), payload);
    c = in(bridgeCdb(0xC3, 512), 512).data;
    return good(r) && c[15] == 0;
  };
  ASSERT_TRUE(write(3, 0, {{12, 'C'}, {13, 'P'}, {19, 0x3A}, {20, 0x71}, {21, 0xC5}, {22, 0x0E}}));
  ASSERT_TRUE(write(3, 1, {{12, 0xAB}, {13, 0xCD}, {19, 1}, {20, 2}, {21, 3}, {22, 4}, {23, 5}}));
  EXPECT_EQ(sim::c7871::pageWriteFields(drive(), 0, 3, 0),
            (Bytes{'C', 'P', 0, 0, 0, 0, 0, 0x3A, 0x71, 0xC5, 0x0E, 0}));
  EXPECT_EQ(sim::c7871::pageWriteFields(drive(), 0, 3, 1), (Bytes{0xAB, 0xCD, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(sim::c7871::pageWriteFields(drive(), 0, 3, 2).empty());
  // A write the burner refuses (a page past the block) leaves nothing.
  EXPECT_FALSE(write(3, 64, {{12, 'C'}, {13, 'Z'}}));
  EXPECT_TRUE(sim::c7871::pageWriteFields(drive(), 0, 3, 64).empty());
}

// --- Faults ---

TEST_F(SimUpdaterDrives, CompletionFaultsShowOnTheWire) {
  struct Case {
    const char* name;
    std::string link;  // "" the W35 (long form)
    std::string fault;
    uint8_t byte14, byte15;
  };
  const Case cases[] = {{"long EE07", "", "EE07", 0xEE, 0x07},
                        {"long 14", "", "14", 0x01, 0x00},
                        {"short EE07", "usb4", "EE07", 0xEE, 0x07},
                        {"short 14", "usb4", "14", 0x01, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DriveSpec d = c.link.empty() ? w35() : w62(c.link);
    // The key block (command word 0) completes with the fault; the system page read does not.
    d.sections["sdk"]["completionFaults"] = {{"0", c.fault}};
    build(d);
    const bool shortForm = !c.link.empty();
    const Bytes key = keyBlock(shortForm ? 64 : 512);
    if (shortForm) {
      out(u4Cdb(0xB5, 0xC0, 64), key);
      out(u4Cdb(0xB5, 0xC1, 512), Bytes(512, 0));
    } else {
      out(bridgeCdb(0xC0, 512), key);
      out(bridgeCdb(0xC1, 0), {});
    }
    const Reply r = shortForm ? in(u4Cdb(0xA2, 0xC3, 16), 16) : in(bridgeCdb(0xC3, 512), 512);
    ASSERT_TRUE(good(r));
    EXPECT_EQ(r.data[14], c.byte14);
    EXPECT_EQ(r.data[15], c.byte15);
    const auto j = sim::vendor::journal(drive());
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.back().cdb[shortForm ? 3 : 2], 0xC3);
    Bytes clean;
    if (shortForm) {
      uint16_t st = 0xFFFF;
      shortRun(block(64, 0xD2, 4096, 0x80), Dir::In, {}, 4096, &st);
      EXPECT_EQ(st, 0);
    } else {
      longRun(block(512, 0xD2, 4096, 0x80), Dir::In, 4096, &clean);
      EXPECT_EQ(clean[14], 0);
      EXPECT_EQ(clean[15], 0);
    }
  }
}

TEST_F(SimUpdaterDrives, TheInfoBlockMayDropTheSwitchRequest) {
  for (bool keeps : {true, false}) {
    SCOPED_TRACE(keeps);
    sim::DriveSpec d = w35();
    if (!keeps) d.sections["sdk"]["infoBlockKeeps1524"] = false;
    build(d);
    Reply t = in(cdb16({0x06, 0x00, 0xB1}), 6144);
    ASSERT_TRUE(good(t));
    Bytes table(t.data.begin(), t.data.begin() + 6144);
    table[1524] = 0x33;
    table[1523] = 0x44;
    ASSERT_TRUE(good(out(cdb16({0x06, 0x06, 0x01}), table)));
    // The journal keeps what was sent, also where the drive kept its own byte.
    const auto j = sim::vendor::journal(drive());
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.back().cdb[2], 0x01);
    EXPECT_TRUE(j.back().dataOut == table);
    const Reply back = in(cdb16({0x06, 0x00, 0xB1}), 6144);
    EXPECT_EQ(back.data[1524], keeps ? 0x33 : 0x00);
    EXPECT_EQ(back.data[1523], 0x44);
  }
}

// --- The power tower ---

TEST_F(SimUpdaterDrives, ThePowerTowerTakesTheDriveAwayAndBack) {
  build(w35(), {small(sim::updater::presets::powerTower(1, 0))});
  ASSERT_TRUE(good(none(cdb16({0x06, 0xB3, 0x01}))));
  ASSERT_EQ(sim::c7871::mode(drive(0)), Mode::BootCode);
  open(1);
  const auto tower = [&](uint8_t p) { return none(cdb16({0x06, 0xF0, 0x08, 0x00, 0x55, 0xFF, p})); };
  ASSERT_TRUE(good(tower(0)));
  EXPECT_FALSE(drive(0).present());
  ASSERT_TRUE(good(tower(0xFF)));
  EXPECT_TRUE(drive(0).present());
  EXPECT_EQ(sim::c7871::mode(drive(0)), Mode::Firmware);
  EXPECT_EQ(senseOf(tower(0x01)), kInvalidField);
  EXPECT_EQ(senseOf(in({0x12, 0, 0, 0, 0xFF, 0}, 255)), (std::vector<int>{0x05, 0x20, 0x00}));
  // The tower's journal holds what it was sent.
  const auto j = sim::vendor::journal(drive(1));
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].cdb[6], 0x00);
  EXPECT_EQ(j[1].cdb[6], 0xFF);
  EXPECT_EQ(j[3].cdb[0], 0x12);
}

}  // namespace
