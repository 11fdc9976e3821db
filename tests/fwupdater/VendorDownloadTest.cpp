// The vendor firmware download on the simulated drives: WRITE BUFFER in chunks on the W35 drive and
// the W62 bridge's USB3 mode, the NVMe image download and commit with the slot log checks in its
// USB4 mode, the mode check, and the files refused before anything is sent.
// Before Qt's headers, whose "slots" it uses as a name.
#include "sim/NvmeController.h"

#include <QDir>
#include <cstdio>
#include <fstream>
#include <string>

#include "FirmwarePackage.h"
#include "GlobalInfo.h"
#include "UpdaterTestSupport.h"
#include "W35FWUpdater.h"
#include "sim/UpdaterDrives.h"

using namespace fwtest;

namespace {

struct WriteBuffer {
  uint8_t mode = 0;
  uint32_t offset = 0, length = 0, timeout = 0;
  Bytes data;
};

uint32_t be24(const uint8_t* p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
  return b;
}

// A code image of `bytes` bytes in all: `sectors` of section data, zero padding after the trailer.
Bytes codeImageOf(const std::string& version, uint16_t sectors, size_t bytes) {
  Bytes image = testsupport::codeImage(version, {sectors});
  image.resize(bytes, 0);
  return image;
}

class VendorDownload : public UpdaterTest {
 public:
  using UpdaterTest::fault;

 protected:
  char drive0[2] = "0";
  char path[16] = "firmware.bin";

  void write(const Bytes& bytes, const char* name = "firmware.bin") {
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  int runW35() {
    W35FWUpdater u;
    return u.DLMC_W35(drive0, path);
  }
  int runW62() {
    W35FWUpdater u;
    return u.DLMC_W62(drive0, path);
  }
  std::vector<WriteBuffer> writeBuffers() {
    std::vector<WriteBuffer> v;
    for (const auto& e : journal()) {
      if (e.cdb.empty() || e.cdb[0] != 0x3B) continue;
      v.push_back({static_cast<uint8_t>(e.cdb[1] & 0x1F), be24(&e.cdb[3]), be24(&e.cdb[6]), e.timeout, e.dataOut});
    }
    return v;
  }
  // The tunnelled sub-commands of the journal in order (USB3: byte 48; USB4: byte 48, or the
  // standard command word FFh | opcode << 8) with their data-out bytes.
  std::vector<std::pair<uint32_t, Bytes>> tunnelled() {
    std::vector<std::pair<uint32_t, Bytes>> v;
    for (const auto& e : journal()) {
      const bool usb3 = e.cdb.size() > 2 && e.cdb[0] == 0x06 && e.cdb[1] == 0xFE;
      const bool usb4 = e.cdb.size() > 3 && (e.cdb[0] == 0xB5 || e.cdb[0] == 0xA2) && e.cdb[1] == 0xFE;
      if (!usb3 && !usb4) continue;
      const uint8_t stage = usb3 ? e.cdb[2] : e.cdb[3];
      if (stage == 0xC0 && e.dataOut.size() > 49)
        v.push_back({e.dataOut[48] == 0xFF ? 0xFFu | uint32_t(e.dataOut[49]) << 8 : e.dataOut[48], {}});
      else if (stage == 0xC1 && !v.empty())
        v.back().second = e.dataOut;
    }
    return v;
  }
  void buildUsb3(Mode mode = Mode::Firmware) {
    sim::DriveSpec d = testsupport::small(sim::updater::presets::w62Bridge(0, "usb3"));
    d.sections["controller7871"] = {{"startMode", static_cast<unsigned>(mode)}};
    build({d});
  }
  void clearJournal() {
    sim::vendor::clearJournal(drive());
    (*m)->log().clear();
    debug.clear();
  }
};

}  // namespace

// ---- W35 ----

TEST_F(VendorDownload, W35SendsAllButTheTailInChunksThenActivates) {
  build(Mode::Firmware);
  // 13856 bytes of image (a code image padded out), then the 6144-byte tail the drive never gets.
  const Bytes image = codeImageOf("W35NEW01", 21, 13856);
  Bytes file = image;
  const Bytes tail = pattern(6144, 0x5A);
  file.insert(file.end(), tail.begin(), tail.end());
  ASSERT_EQ(file.size(), 20000u);
  write(file);
  clearJournal();

  EXPECT_EQ(runW35(), 0);
  // The key and the name check go first, through the tunnel.
  const auto t = tunnelled();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[0].first, 0x00u);
  EXPECT_EQ(t[1].first, 0x85u);
  const auto w = writeBuffers();
  ASSERT_EQ(w.size(), 5u);
  const uint32_t offsets[] = {0, 4096, 8192, 12288};
  const uint32_t lengths[] = {4096, 4096, 4096, 1568};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w[i].mode, 0x0E);
    EXPECT_EQ(w[i].offset, offsets[i]);
    EXPECT_EQ(w[i].length, lengths[i]);
    EXPECT_EQ(w[i].timeout, 10u);
    EXPECT_EQ(w[i].data, Bytes(image.begin() + offsets[i], image.begin() + offsets[i] + lengths[i]));
  }
  EXPECT_EQ(w[4].mode, 0x0F);
  EXPECT_EQ(w[4].length, 0u);
  EXPECT_TRUE(w[4].data.empty());
  EXPECT_TRUE(debug.has(QString::asprintf(
      "DLMC(loop:3): %02x %02x %02x %02x %02x %02x %02x %02x ......,   len:1568, offset: 0x3000\r\n", image[12288],
      image[12289], image[12290], image[12291], image[12292], image[12293], image[12294], image[12295])));
  EXPECT_TRUE(debug.has("DLMC(loop:0): 43 4f 44 45 20 42 4c 4f ......,   len:4096, offset: 0x0\r\n"));

  // The drive runs the new image: its firmware version page names it.
  EXPECT_EQ(drive().spec().revision, "W35NEW01");
  std::vector<char> version(4096, 0);
  W35FWUpdater u;
  ASSERT_EQ(u.GetFwVersion(version.data(), drive0), 0);
  EXPECT_EQ(std::string(version.data() + 410, 8), "W35NEW01");
}

TEST_F(VendorDownload, W35FailuresEndTheDownloadWithTheirCodes) {
  struct Case {
    const char* name;
    Mode mode;
    nlohmann::json sdk;
    std::function<void(VendorDownload&)> arrange;
    bool codeImage;
    int expected;
    size_t writeBuffers;  // WRITE BUFFER commands sent
  };
  const auto noArrange = [](VendorDownload&) {};
  const Case cases[] = {
      {"the key refused", Mode::Firmware, {{"tunnelFail", {0}}}, noArrange, true, GlobalInfo::_APKEY_FAIL, 0},
      {"boot code", Mode::BootCode, {}, noArrange, true, GlobalInfo::_NOT_FW_MODE, 0},
      {"the name check stays on", Mode::Firmware, {{"tunnelFail", {0x85}}}, noArrange, true,
       GlobalInfo::_DLMC_NO_CHECK_FW_NAME_FAIL, 0},
      // The second chunk is refused, twice: the drive gets no activation.
      {"a chunk refused", Mode::Firmware, {},
       [](VendorDownload& t) {
         sim::Fault f = failing(0x3B, ERROR_IO_DEVICE);
         f.after = 1;
         t.fault(f);
       },
       true, GlobalInfo::_DLMC_WRITE_FW_FAIL, 3},
      // The firmware refuses to activate what is no code image (the refused activation is tried
      // twice).
      {"the activation refused", Mode::Firmware, {}, noArrange, false, GlobalInfo::_DLMC_WRITE_LAST_FW_FAIL, 6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::DriveSpec d = w35(k.mode);
    if (!k.sdk.is_null()) d.sections["sdk"].update(k.sdk);
    build({d});
    const std::string before = drive().spec().revision;
    Bytes file = k.codeImage ? codeImageOf("W35NEW01", 21, 13856) : pattern(13856, 3);
    file.resize(20000, 0x77);
    write(file);
    k.arrange(*this);
    clearJournal();
    EXPECT_EQ(runW35(), k.expected);
    const auto w = writeBuffers();
    EXPECT_EQ(w.size(), k.writeBuffers);
    const bool activationSent = !w.empty() && w.back().mode == 0x0F;
    EXPECT_EQ(activationSent, k.expected == GlobalInfo::_DLMC_WRITE_LAST_FW_FAIL);
    EXPECT_EQ(drive().spec().revision, before);
  }
}

TEST_F(VendorDownload, W35FilesWithoutAnImageAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    long size;  // -1: no file
    int expected;
  };
  const Case cases[] = {{"no file", -1, GlobalInfo::_FW_NOT_EXIST},
                        {"empty", 0, GlobalInfo::_FW_SIZE},
                        {"100 bytes", 100, GlobalInfo::_FW_SIZE},
                        {"the tail alone", 6144, GlobalInfo::_FW_SIZE},
                        // WRITE BUFFER's offsets end at 16 MiB.
                        {"beyond 16 MiB", (16 << 20) + 6144 + 1, GlobalInfo::_FW_SIZE}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    build(Mode::Firmware);
    QFile::remove("firmware.bin");
    if (k.size >= 0) write(pattern(static_cast<size_t>(k.size), 1));
    clearJournal();
    EXPECT_EQ(runW35(), k.expected);
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(requests().empty());
    // The name check is as the drive had it.
    EXPECT_TRUE(sim::updater::nameCheckOn(drive()));
  }
}

// A file that is all tail has nothing to download: sending a zero-length piece would be the
// activation itself, and would activate what an earlier download left in the drive.
TEST_F(VendorDownload, W35TailOnlyFileDoesNotActivateAnEarlierDownload) {
  build(Mode::Firmware);
  Bytes file = codeImageOf("W35OLD99", 21, 13856);
  file.resize(20000, 0);
  write(file);
  // The earlier run's activation never reached the drive.
  sim::Fault f = failing(0x3B, ERROR_IO_DEVICE);
  f.cdbPrefix = {0x3B, 0x0F};
  fault(f);
  ASSERT_EQ(runW35(), GlobalInfo::_DLMC_WRITE_LAST_FW_FAIL);
  ASSERT_EQ(sim::updater::downloadBuffer(drive()).size(), 13856u);
  drive().faults().clear();
  const std::string before = drive().spec().revision;

  write(pattern(6144, 9));
  clearJournal();
  EXPECT_EQ(runW35(), GlobalInfo::_FW_SIZE);
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(drive().spec().revision, before);
  EXPECT_EQ(sim::updater::downloadBuffer(drive()).size(), 13856u);
}

// ---- W62, USB3 ----

TEST_F(VendorDownload, W62Usb3SendsTheWholeFileWithItsProgress) {
  buildUsb3();
  const Bytes image = codeImageOf("W62U3NEW", 10, 8192);
  ASSERT_EQ(testsupport::codeImage("W62U3NEW", {10}).size(), 8192u);
  write(image);
  clearJournal();
  EXPECT_EQ(runW62(), 0);
  const auto w = writeBuffers();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].offset, 0u);
  EXPECT_EQ(w[0].length, 4096u);
  // The last chunk is a full one.
  EXPECT_EQ(w[1].offset, 4096u);
  EXPECT_EQ(w[1].length, 4096u);
  EXPECT_EQ(w[1].data, Bytes(image.begin() + 4096, image.end()));
  EXPECT_EQ(w[2].mode, 0x0F);
  for (const auto& b : w) EXPECT_EQ(b.timeout, 1000u);
  const QStringList lines = debug.lines();
  const int first = lines.indexOf("!!!!~~~~~~~~~~~~~~~write FW bin 4096/8192(50.00%)\r\n");
  const int second = lines.indexOf("!!!!~~~~~~~~~~~~~~~write FW bin 8192/8192(100.00%)\r\n");
  const int activate = lines.indexOf("Activate FW bin");
  EXPECT_TRUE(lines.contains("!!!!~~~~~~~~~~~~~~~~~Check U3U4 Mode"));
  ASSERT_GE(first, 0);
  EXPECT_TRUE(lines[first + 1].startsWith("DLMC(loop:0): 43 4f 44 45"));
  EXPECT_GT(second, first);
  EXPECT_GT(activate, second);
  EXPECT_EQ(drive().spec().revision, "W62U3NEW");
}

TEST_F(VendorDownload, W62Usb3BootCodePassesTheModeCheckAndStops) {
  buildUsb3(Mode::BootCode);
  write(codeImageOf("W62U3NEW", 10, 8192));
  clearJournal();
  EXPECT_EQ(runW62(), GlobalInfo::_NOT_FW_MODE);
  EXPECT_TRUE(writeBuffers().empty());
  // The check found the boot code: it sent no USB4 command.
  for (const auto& e : journal()) EXPECT_NE(e.cdb[0], 0xB5);
}

// ---- W62, USB4 ----

TEST_F(VendorDownload, W62Usb4DownloadsThePaddedImageAndCommitsSlot1) {
  buildUsb4({{"fwug", 2}});
  const Bytes image = sim::makeFirmwareImage("WL0B0200", 10000);
  write(image);
  clearJournal();
  EXPECT_EQ(runW62(), 0);
  std::vector<Bytes> pieces;
  std::vector<uint32_t> order;
  for (const auto& [command, data] : tunnelled()) {
    order.push_back(command);
    if (command == 0x11FF) pieces.push_back(data);
  }
  // Key, system information (the mode check), key, system information (the running mode),
  // Identify, the slot log, two pieces, the commit, the slot log again.
  EXPECT_EQ(order, (std::vector<uint32_t>{0x00, 0x80, 0x00, 0x80, 0x06FF, 0x02FF, 0x11FF, 0x11FF, 0x10FF, 0x02FF}));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], Bytes(image.begin(), image.begin() + 8192));
  Bytes rest(image.begin() + 8192, image.end());
  rest.resize(8192, 0);
  EXPECT_EQ(pieces[1], rest);

  const Bytes log = sim::updater::slotLog(drive());
  EXPECT_EQ(log[0] >> 4, 1);
  EXPECT_EQ(std::string(log.begin() + 8, log.begin() + 16), "WL0B0200");
  const QStringList lines = debug.lines();
  const int dump = lines.indexOf("~~~~~~~Dump Get Log Page - Firmware Slot Information Log");
  ASSERT_GE(dump, 0);
  EXPECT_EQ(lines.indexOf(" 15:8  | Firmware Revision for Slot 1                      | WL0A0102"), dump - 7);
  EXPECT_EQ(lines.indexOf(" 15:8  | Firmware Revision for Slot 1                      | WL0B0200"), dump + 4);
}

TEST_F(VendorDownload, TheSlotLogLines) {
  buildUsb4();
  Bytes log(512, 0);
  log[0] = 0x32;
  const std::string slot1 = "ABCDEFGH", slot7 = "7654321Z";
  std::copy(slot1.begin(), slot1.end(), log.begin() + 8);
  std::copy(slot7.begin(), slot7.end(), log.begin() + 56);
  W35FWUpdater u;
  debug.clear();
  u.Show_FW_Slot_Info(log.data());
  EXPECT_EQ(debug.lines(),
            (QStringList{"[Info] Firmware Slot Information Log",
                         "  0:0  | Active Firmware Info : FirmwareSlot               | 2",
                         "  0:0  | Active Firmware Info : NextActive                 | 3",
                         " 15:8  | Firmware Revision for Slot 1                      | ABCDEFGH",
                         " 23:16 | Firmware Revision for Slot 2                      | ",
                         " 31:24 | Firmware Revision for Slot 3                      | ",
                         " 39:32 | Firmware Revision for Slot 4                      | ",
                         " 47:40 | Firmware Revision for Slot 5                      | ",
                         " 55:48 | Firmware Revision for Slot 6                      | ",
                         " 63:56 | Firmware Revision for Slot 7                      | 7654321Z"}));
}

TEST_F(VendorDownload, W62ChecksEndTheDownloadWithTheirCodes) {
  auto after = [](uint8_t byte0, const std::string& slot1) {
    Bytes log(512, 0);
    log[0] = byte0;
    std::copy(slot1.begin(), slot1.end(), log.begin() + 8);
    return hexOf(log);
  };
  struct Case {
    const char* name;
    nlohmann::json sdk;
    std::function<void(VendorDownload&)> arrange;
    int expected;
    const char* line;
  };
  const auto none = [](VendorDownload&) {};
  const Case cases[] = {
      {"Identify refused", {{"tunnelFail", {0x06FF}}}, none, GlobalInfo::_GET_IDENTIFY_CTL_FAIL, nullptr},
      {"the slot log refused", {{"tunnelFail", {0x02FF}}}, none, GlobalInfo::_GET_LOG_PAGE_FAIL, nullptr},
      {"a piece refused", {{"tunnelFail", {0x11FF}}}, none, GlobalInfo::_DOWNLOAD_IMG_LOOP_FAIL, nullptr},
      {"the commit refused", {{"tunnelFail", {0x10FF}}}, none, GlobalInfo::_COMMIT_IMG_LOOP_FAIL, nullptr},
      {"another slot active", {{"slotLogAfterCommit", after(0x12, "WL0B0200")}}, none,
       GlobalInfo::_DLMC_CHECK_FW_SLOT_INFO_FAIL, nullptr},
      {"next active not slot 1", {{"slotLogAfterCommit", after(0x21, "WL0B0200")}}, none,
       GlobalInfo::_DLMC_CHECK_FW_SLOT_NEXT_ACTIVE_FAIL, "~~~~~~~Next Active Not 1(current is 2)"},
      {"slot 1 without a revision", {{"slotLogAfterCommit", after(0x11, "")}}, none,
       GlobalInfo::_DLMC_CHECK_FW_SLOT_FWNAME_EMPTY, nullptr},
      {"INQUIRY refused", {},
       [](VendorDownload& t) { t.fault(failing(0x12, ERROR_IO_DEVICE)); }, GlobalInfo::_Check_U3U4Mode_FAIL, nullptr},
      {"another chip", {{"secure", {{"controllerName", "ZI9000"}}}}, none, GlobalInfo::_Check_U3U4Mode_FAIL, nullptr},
      {"the key refused", {{"tunnelFail", {0}}}, none, GlobalInfo::_Check_U3U4Mode_FAIL,
       "~~~~~~~~~~~~~~~~~~~~~~~~ Set AP KEY  fail, result:  -2"},
      {"the system information refused", {{"tunnelFail", {0x80}}}, none, GlobalInfo::_Check_U3U4Mode_FAIL, nullptr},
      {"the bridge in its boot code", {{"usb4Mode", "bootcode"}}, none, GlobalInfo::_NOT_FW_MODE, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    buildUsb4(k.sdk.is_null() ? nlohmann::json::object() : k.sdk);
    write(sim::makeFirmwareImage("WL0B0200", 10000));
    k.arrange(*this);
    clearJournal();
    EXPECT_EQ(runW62(), k.expected);
    if (k.line) {
      EXPECT_TRUE(debug.has(k.line)) << debug.lines().join('\n').toStdString();
    }
  }
  // A USB3 bridge whose drive runs neither firmware nor boot code.
  buildUsb3(Mode::Burner);
  write(codeImageOf("W62U3NEW", 10, 8192));
  EXPECT_EQ(runW62(), GlobalInfo::_Check_U3U4Mode_FAIL);
}

TEST_F(VendorDownload, W62RefusesAMissingOrEmptyFileBeforeAnythingIsSent) {
  for (const bool usb4 : {false, true}) {
    for (const long size : {-1L, 0L}) {
      SCOPED_TRACE(std::string(usb4 ? "USB4 " : "USB3 ") + std::to_string(size));
      if (usb4) {
        buildUsb4();
      } else {
        buildUsb3();
      }
      QFile::remove("firmware.bin");
      if (size == 0) write({});
      clearJournal();
      EXPECT_EQ(runW62(), size < 0 ? GlobalInfo::_FW_NOT_EXIST : GlobalInfo::_FW_SIZE);
      EXPECT_TRUE(journal().empty());
      EXPECT_TRUE(requests().empty());
    }
  }
  // Beyond the reach of WRITE BUFFER's offsets the USB3 bridge gets only the mode check's INQUIRY.
  buildUsb3();
  write(pattern((16 << 20) + 1, 1));
  clearJournal();
  EXPECT_EQ(runW62(), GlobalInfo::_FW_SIZE);
  for (const auto& e : journal()) EXPECT_EQ(e.cdb[0], 0x12);

  // Called on their own, without a drive, the steps refuse rather than crash.
  W35FWUpdater u;
  unsigned char one = 1;
  EXPECT_EQ(u.DLMC_W62_U4(nullptr, 0), GlobalInfo::_FW_SIZE);
  EXPECT_EQ(u.DLMC_W62_U4(&one, 1), GlobalInfo::_OPEN_HANDLE_FAIL);
  EXPECT_EQ(u.DLMC_W62_U3(path), GlobalInfo::_OPEN_HANDLE_FAIL);
  EXPECT_EQ(u.Check_U3U4_Mode(), GlobalInfo::_INQUIRY_FAIL);
}
