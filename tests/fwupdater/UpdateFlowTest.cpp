// The update on the simulated W35 from its firmware to the boot code: the files read in order,
// the switch to bulk-only transport with the relink, the transport check, the jump and the flash
// ID; each failure with its code, its fail block (or none) and the drive's mode afterwards.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "FirmwarePackage.h"
#include "FirmwareTableSweep.h"
#include "StepFaultSweep.h"
#include "VersionEndCheck.h"
#include "GlobalInfo.h"
#include "W35FWUpdater.h"
#include "UpdaterTestSupport.h"
#include "sim/CommandLog.h"
#include "sim/MakerController.h"
#include "sim/NandSequencer.h"

using namespace fwtest;

namespace {

using testsupport::FlashPart;

void writeFile(const std::string& name, const Bytes& bytes) {
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void writeFile(const std::string& name, const std::string& text) { writeFile(name, Bytes(text.begin(), text.end())); }

// What a run's log shows after its header, line by line without the time stamps.
QStringList logLines() {
  const QStringList runs = QDir("MP_Log/F1/001122AABBCC").entryList(QDir::Files);
  if (runs.size() != 1) return {"runs: " + QString::number(runs.size())};
  QFile f("MP_Log/F1/001122AABBCC/" + runs[0]);
  if (!f.open(QIODevice::ReadOnly)) return {"unreadable"};
  QStringList lines;
  for (QString line : QString::fromUtf8(f.readAll()).split("\r\n")) {
    if (line.startsWith('[') && line.size() > 11 && line[9] == ']') line = line.mid(11);
    lines << line;
  }
  return lines.mid(3);
}

class UpdateFlow : public UpdaterTest {
 protected:
  // The W35 as drive 0 in `mode`, its flash the `part`'s, needing the switch when `versionSwitch`;
  // a power tower of drive 0 as drive 1. The package, burner and CSV in the current folder.
  void machine(Mode mode = Mode::Firmware, nlohmann::json controller = nlohmann::json::object(),
               FlashPart part = FlashPart::Hynix3dTlc, nlohmann::json sdk = nlohmann::json::object()) {
    sim::DriveSpec d = w35(mode);
    d.sections["controller7871"].update(controller);
    d.sections["flash"] = testsupport::firmwareFlash(part);
    d.sections["sdk"].update(sdk);
    build({d, sim::updater::presets::powerTower(1, 0)});
    writeFile("package.bin", testsupport::firmwarePackage(testsupport::codeImage("QS20T01", {64, 96, 32})));
    writeFile("burner.bin", testsupport::burnerImage(testsupport::kBurnerMode, 70000));
    writeFile("flashinfo.csv", testsupport::flashPartsCsv());
  }
  // The machine with the drive's flash holding firmware "KLU1B05" (booted from it), and the
  // package of `version` laid out as those blocks are.
  void seeded(FlashPart part = FlashPart::Hynix3dTlc, nlohmann::json controller = {{"versionSwitch", 1}},
              const std::string& version = "QS20T02",
              const testsupport::FirmwareFlashLayout& layout = testsupport::FirmwareFlashLayout(),
              const std::string& old = "KLU1B05") {
    machine(Mode::Firmware, controller, part);
    testsupport::seedAndBoot(drive(), old, layout);
    writeFile("package.bin", testsupport::updatePackage(version));
    sim::vendor::clearJournal(drive());
  }
  // The drive's information block, through a command object of the test's own.
  Bytes infoBlock() {
    USBSCSI7871 c;
    const HANDLE h = c.MyCreateHandle(0);
    if (h == INVALID_HANDLE_VALUE) return {};
    c.Set_SCSI_Handle(h);
    Bytes info(6144, 0);
    if (c.NT_ReadAllInfo(info.data()) != 0) return {};
    return info;
  }
  bool setInfoByte(size_t at, uint8_t value) {
    Bytes info = infoBlock();
    if (info.size() != 6144) return false;
    info[at] = value;
    USBSCSI7871 c;
    c.Set_SCSI_Handle(c.MyCreateHandle(0));
    return c.NT_WriteInfoBlock(info.data()) == 0;
  }
  int run(const char* tower = nullptr, unsigned console = 0, const char* drive = "0",
          const char* firmware = "package.bin", const char* burner = "burner.bin", const char* csv = "flashinfo.csv",
          W35FWUpdater* kept = nullptr) {
    W35FWUpdater own;
    W35FWUpdater& u = kept ? *kept : own;
    std::string f = firmware ? firmware : "", b = burner ? burner : "", c = csv ? csv : "", d = drive,
                t = tower ? tower : "";
    return u.UpdateFw(firmware ? f.data() : nullptr, burner ? b.data() : nullptr, csv ? c.data() : nullptr, d.data(),
                      console, tower ? t.data() : nullptr);
  }
  // The CDBs drive `n` received whose first bytes are `head`, in order (the machine's whole log:
  // the drive's journal keeps its newest requests only).
  std::vector<Bytes> sentAll(std::initializer_list<uint8_t> head, uint32_t n = 0) {
    const Bytes h(head);
    std::vector<Bytes> out;
    for (const sim::CommandRecord& r : (*m)->log().all())
      if (r.drive == n && r.command.size() >= h.size() && std::equal(h.begin(), h.end(), r.command.begin()))
        out.push_back(r.command);
    return out;
  }
  bool sent(std::initializer_list<uint8_t> head, uint32_t n = 0) { return !sentAll(head, n).empty(); }
  // One update with request k of a sound run failed as `way` says, judged after a power cycle.
  testsupport::FaultedRun faultedRun(const std::vector<testsupport::SweptRequest>& sound, size_t k,
                                     testsupport::StepFault way, testsupport::SweepTally& tally) {
    return testsupport::faultedRun(**m, 0, sound, k, way, tally, 0, [this] { return run(); });
  }
  // What the sweeps ask of this suite: its machine and drive, its update and one faulted update.
  testsupport::TableSweep sweepOfThisUpdater() {
    testsupport::TableSweep t;
    t.machine = [this]() -> sim::Machine& { return **m; };
    t.drive = [this]() -> sim::Drive& { return drive(); };
    t.update = [this] { return run(); };
    t.faulted = [this](const std::vector<testsupport::SweptRequest>& sound, size_t k, testsupport::StepFault way,
                       testsupport::SweepTally& tally) { return faultedRun(sound, k, way, tally); };
    t.success = 0;
    return t;
  }
  static bool hasFailBlock(const QStringList& lines) { return lines.contains("[ Fail Info ]"); }
  // `expected` appear in `lines` in this order (other lines between them).
  static ::testing::AssertionResult inOrder(const QStringList& lines, const QStringList& expected) {
    int at = 0;
    for (const QString& e : expected) {
      const int found = lines.indexOf(e, at);
      if (found < 0) return ::testing::AssertionFailure() << "missing after line " << at << ": " << e.toStdString()
                                                          << "\n" << lines.join("\n").toStdString();
      at = found + 1;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(UpdateFlow, FromTheFirmwareThroughTheRelinkToTheBootCode) {
  machine(Mode::Firmware, {{"versionSwitch", 1}, {"relinkFailedOpens", 2}});
  // The flash holds no read-retry tables: the update stops at the first, with the burner running.
  EXPECT_EQ(run(), GlobalInfo::_GET_RRT_D1);
  const QStringList lines = logLines();
  EXPECT_TRUE(inOrder(lines, {"UpdateFw Start", "Running mode: FW_MODE",
                              "-------------- Load Files done --------------",
                              "-------------- Switch to BOT --------------", "not n28", "1",
                              "-------------- Need to relink to BOT --------------", "Get Invalid handle, sleep 2 sec",
                              "Get Invalid handle, sleep 2 sec", "Running mode: FW_MODE",
                              "-------------- Change to BOT success --------------",
                              "-------------- Jump to BootCode success --------------",
                              "-------------- Flash ID --------------", "-------------- Jump to Burner success --------------",
                              "[ Fail Info ]", "         Error Code : 0x26"}));
  EXPECT_EQ(lines.count("Get Invalid handle, sleep 2 sec"), 2);
  // The flash ID's first five bytes under the dump's header: the Hynix part's.
  EXPECT_EQ(lines.filter("00000000 : ad de 14 a7 42 ").size(), 1);
  // The block written before the relink: the marks set, byte 1331 cleared, the rest as read.
  std::vector<Bytes> written;
  for (const auto& e : journal())
    if (e.cdb.size() >= 3 && e.cdb[0] == 0x06 && e.cdb[1] == 0x06 && e.cdb[2] == 0x01) written.push_back(e.dataOut);
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(written[0].size(), 6144u);
  EXPECT_EQ(written[0][1331], 0);
  EXPECT_EQ(Bytes(written[0].begin() + 1523, written[0].begin() + 1526), Bytes({0x33, 0x33, 0x33}));
  EXPECT_TRUE(sent({0x06, 0x00, 0xCD, 0x02}));
  EXPECT_TRUE(sent({0x06, 0xB3, 0x01}));
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Burner);
  // Back in the boot code, the drive no longer needs the switch.
  EXPECT_EQ(sim::c7871::versionSwitch(drive()), 0);
}

TEST_F(UpdateFlow, TheTransportSwitchAndItsCheck) {
  struct Case {
    const char* name;
    nlohmann::json controller;
    FlashPart part;
    nlohmann::json sdk;
    int result;
    bool relinked;
    const char* decision;
    Mode after;
  };
  const nlohmann::json none = nlohmann::json::object();
  const Case cases[] = {
      {"no switch needed", {{"versionSwitch", 0}}, FlashPart::Hynix3dTlc, none, GlobalInfo::_GET_RRT_D1, false, "0",
       Mode::Burner},
      {"switched", {{"versionSwitch", 1}}, FlashPart::Hynix3dTlc, none, GlobalInfo::_GET_RRT_D1, true, "1", Mode::Burner},
      {"the mark not read back", {{"versionSwitch", 1}}, FlashPart::Hynix3dTlc, {{"infoBlockKeeps1524", false}},
       GlobalInfo::_NOT_BOT, false, "1", Mode::Firmware},
      {"the drive not back", {{"versionSwitch", 1}, {"relinkFailedOpens", 5}}, FlashPart::Hynix3dTlc, none,
       GlobalInfo::_RELINK, true, "1", Mode::Firmware},
      {"the old transport still", {{"versionSwitch", 1}, {"relinkKeepsSwitch", true}}, FlashPart::Hynix3dTlc, none,
       GlobalInfo::_CHANGE_BOT, true, "1", Mode::Firmware},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QDir("MP_Log").removeRecursively();
    machine(Mode::Firmware, k.controller, k.part, k.sdk);
    EXPECT_EQ(run(), k.result);
    const QStringList lines = logLines();
    EXPECT_TRUE(inOrder(lines, {"-------------- Switch to BOT --------------", k.decision}));
    EXPECT_EQ(sent({0x06, 0x00, 0xCD}), k.relinked);
    EXPECT_EQ(lines.contains("-------------- Need to relink to BOT --------------"), std::string(k.decision) == "1");
    // These codes end the update without a fail block.
    EXPECT_EQ(hasFailBlock(lines), k.result == GlobalInfo::_GET_RRT_D1);
    if (k.result != GlobalInfo::_RELINK) {
      EXPECT_EQ(sim::c7871::mode(drive()), k.after);
    }
  }
}

TEST_F(UpdateFlow, AMicronN28FlashDecidesByThePageList) {
  for (int needs : {0, 1}) {
    SCOPED_TRACE(needs);
    QDir("MP_Log").removeRecursively();
    machine(Mode::Firmware, {{"versionSwitch", needs}}, FlashPart::MicronN28a);
    sim::vendor::clearJournal(drive());
    run();
    const QStringList lines = logLines();
    EXPECT_TRUE(inOrder(lines, {"-------------- Switch to BOT --------------", "n28", needs ? "1" : "0"}));
    EXPECT_EQ(sent({0x06, 0x00, 0xCD}), needs == 1);
    // The version page is not what decides.
    EXPECT_FALSE(sent({0x06, 0x05}));
  }
}

TEST_F(UpdateFlow, TheFailuresBeforeTheWriter) {
  const auto refusing = [](int opcode, std::vector<uint8_t> prefix = {}) {
    sim::Fault f = failing(opcode, ERROR_IO_DEVICE);
    f.cdbPrefix = std::move(prefix);
    return f;
  };
  sim::Fault noFlashId;
  noFlashId.kind = sim::Fault::Kind::CommandBlock;
  noFlashId.opcode = 0x78710080;
  noFlashId.blockFailed = true;
  struct Case {
    const char* name;
    Mode mode;
    std::function<void()> prepare;
    std::function<int()> call;
    int result;
    bool failBlock;
    Mode after;
  };
  const auto plain = [this] { return run(); };
  const auto nothing = [] {};
  const auto withFault = [this](sim::Fault f) { return [this, f] { fault(f); }; };
  const std::vector<Case> cases = {
      {"a console setting", Mode::Firmware, nothing, [this] { return run(nullptr, 1); },
       GlobalInfo::_CONSOLE_SETTING_FAIL, true, Mode::Firmware},
      {"the tower not opening", Mode::Firmware, nothing, [this] { return run("7"); }, GlobalInfo::_OPEN_HANDLE_FAIL,
       true, Mode::Firmware},
      {"the drive not opening", Mode::Firmware, nothing, [this] { return run(nullptr, 0, "6"); },
       GlobalInfo::_OPEN_HANDLE_FAIL, true, Mode::Firmware},
      {"no burner", Mode::Firmware, nothing, [this] { return run(nullptr, 0, "0", "missing.bin", "missing.bin"); },
       GlobalInfo::_BURNER_NOT_EXIST, true, Mode::Firmware},
      {"an empty burner", Mode::Firmware, [] { writeFile("burner.bin", Bytes{}); }, plain, GlobalInfo::_BURNER_LENGTH,
       true, Mode::Firmware},
      {"no firmware", Mode::Firmware, [] { QFile::remove("package.bin"); }, plain, GlobalInfo::_FW_NOT_EXIST, true,
       Mode::Firmware},
      {"an empty firmware", Mode::Firmware, [] { writeFile("package.bin", Bytes{}); }, plain, GlobalInfo::_FW_LENGTH,
       true, Mode::Firmware},
      {"no CSV", Mode::Firmware, [] { QFile::remove("flashinfo.csv"); }, plain, GlobalInfo::_CSV_NOT_EXIST, true,
       Mode::Firmware},
      {"an empty CSV", Mode::Firmware, [] { writeFile("flashinfo.csv", Bytes{}); }, plain, GlobalInfo::_CSV_LENGTH,
       true, Mode::Firmware},
      {"the boot code", Mode::BootCode, nothing, plain, GlobalInfo::_NOT_FW_MODE, true, Mode::BootCode},
      {"a burner", Mode::Burner, nothing, plain, GlobalInfo::_NOT_FW_MODE, true, Mode::Burner},
      {"the info block unreadable", Mode::Firmware, withFault(refusing(0x0600B1)), plain, GlobalInfo::_READ_INFO,
       false, Mode::Firmware},
      {"the info block unwritable", Mode::Firmware, withFault(refusing(0x060601)), plain, GlobalInfo::_WRITE_INFO,
       false, Mode::Firmware},
      {"the version page failing", Mode::Firmware, withFault(refusing(0x0605)), plain, GlobalInfo::_READ_VERSION,
       false, Mode::Firmware},
      // Every INQUIRY with EVPD: the page list of the transport check.
      {"the page list failing", Mode::Firmware, withFault(refusing(0x12, {0x12, 0x01})), plain,
       GlobalInfo::_INQUIRY_PAGE_CODE, false, Mode::Firmware},
      {"the jump refused", Mode::Firmware, withFault(refusing(0x06B3)), plain, GlobalInfo::_JUMP_BOOT, true,
       Mode::Firmware},
      {"no flash ID", Mode::Firmware, withFault(noFlashId), plain, GlobalInfo::_ID_ISSUE, true, Mode::BootCode},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QDir("MP_Log").removeRecursively();
    machine(k.mode, {{"versionSwitch", 1}});
    k.prepare();
    EXPECT_EQ(k.call(), k.result);
    const QStringList lines = logLines();
    EXPECT_EQ(hasFailBlock(lines), k.failBlock) << lines.join("\n").toStdString();
    if (k.failBlock) {
      EXPECT_TRUE(lines.contains("         Error Message : " + errorCodeKey(static_cast<unsigned>(k.result))));
    }
    EXPECT_EQ(sim::c7871::mode(drive()), k.after);
  }
}

TEST_F(UpdateFlow, FilesAreReadInOrderAfterTheModeAndBeforeItIsChecked) {
  // A drive in its boot code is refused only after all three files were read: a missing CSV
  // still shows first.
  machine(Mode::BootCode);
  QFile::remove("flashinfo.csv");
  EXPECT_EQ(run(), GlobalInfo::_CSV_NOT_EXIST);
  // A missing burner shows before a missing firmware file.
  QDir("MP_Log").removeRecursively();
  machine(Mode::Firmware);
  QFile::remove("burner.bin");
  QFile::remove("package.bin");
  EXPECT_EQ(run(), GlobalInfo::_BURNER_NOT_EXIST);
  EXPECT_TRUE(logLines().contains("Running mode: FW_MODE"));
}

TEST_F(UpdateFlow, ThePowerTowerCyclesTheDriveBeforeItIsOpened) {
  machine();
  const uint64_t before = now();
  EXPECT_EQ(run("1"), GlobalInfo::_GET_RRT_D1);
  EXPECT_TRUE(sent({0x06, 0xF0, 0x08, 0x00, 0x55, 0xFF, 0x00}, 1));
  EXPECT_TRUE(sent({0x06, 0xF0, 0x08, 0x00, 0x55, 0xFF, 0xFF}, 1));
  EXPECT_GE(now() - before, 3000u);
  // Without a tower, or with an empty text, nothing goes to it.
  for (const char* tower : {static_cast<const char*>(nullptr), ""}) {
    machine();
    EXPECT_EQ(run(tower), GlobalInfo::_GET_RRT_D1);
    EXPECT_TRUE(journal(1).empty());
  }
}

TEST_F(UpdateFlow, TheWholeUpdateRewritesTheFirmwareBlocksAndTheDriveRunsTheNewImage) {
  seeded();
  ASSERT_TRUE(setInfoByte(1331, 0x5A));
  // The drive's modes along the way, as each request leaves it.
  std::vector<Mode> modes;
  (*m)->log().setObserver([this, &modes](const sim::CommandRecord& r) {
    const Mode now = sim::c7871::mode(drive());
    if (r.drive == 0 && (modes.empty() || modes.back() != now)) modes.push_back(now);
  });
  EXPECT_EQ(run(), 0);
  (*m)->log().setObserver(nullptr);
  EXPECT_EQ(modes, (std::vector<Mode>{Mode::Firmware, Mode::BootCode, Mode::Burner, Mode::Firmware}));
  QStringList lines = logLines();
  ASSERT_FALSE(lines.isEmpty());
  // The run ends with a stamped "End" and no line end behind it.
  EXPECT_EQ(lines.last(), "End");
  EXPECT_FALSE(hasFailBlock(lines));
  EXPECT_TRUE(inOrder(lines, {"UpdateFw Start", "Running mode: FW_MODE",
                              "-------------- Load Files done --------------",
                              "-------------- Switch to BOT --------------", "not n28", "1",
                              "-------------- Need to relink to BOT --------------", "Running mode: FW_MODE",
                              "-------------- Change to BOT success --------------",
                              "-------------- Jump to BootCode success --------------",
                              "-------------- Flash ID --------------", "Running mode: BOOTCODE_MODE",
                              "-------------- Jump to Burner success --------------",
                              "-------------- Get Retry Read Table success --------------",
                              "-------------- Program FW success --------------", "Running mode: FW_MODE",
                              "-------------- Update FW success --------------", "End"}));
  EXPECT_EQ(lines.filter(QRegularExpression("^Chip ID:  [0-9a-f]{16}$")).size(), 1);
  // The modes along the way: the jump to the boot code, the burner started, the jump back.
  // The firmware's jump to the boot code went as the firmware takes it.
  EXPECT_EQ(sentAll({0x06, 0xB3}).size(), 1u);
  EXPECT_TRUE(sent({0x06, 0xB3, 0x01}));
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  // The four blocks hold the new image's first code page.
  const Bytes image = testsupport::codeImage("QS20T02", {64, 0, 96, 8});
  for (const testsupport::BlockPlace& b : testsupport::FirmwareFlashLayout().firmware) {
    SCOPED_TRACE(::testing::Message() << int(b.ce) << "/" << b.block);
    const Bytes code = sim::nand::pageData(drive(), b.ce, b.block / 512, b.block % 512, 2);
    ASSERT_GE(code.size(), 16384u);
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + 16384, image.begin() + 512));
    // Its ID page names page 11 (I H C x6 S A R P) as the code-pointer page, which holds it.
    const Bytes id = sim::nand::pageData(drive(), b.ce, b.block / 512, b.block % 512, 0);
    EXPECT_EQ(id[36] | id[37] << 8, 11);
    const Bytes cp = sim::nand::pageData(drive(), b.ce, b.block / 512, b.block % 512, 11);
    EXPECT_EQ(Bytes(cp.begin(), cp.begin() + 2), Bytes({'C', 'P'}));
  }
  // The drive runs the new image, the transport marks are cleared and its own byte 1331 is back.
  EXPECT_EQ(drive().spec().revision, "QS20T02");
  EXPECT_EQ(sim::c7871::versionSwitch(drive()), 0);
  const Bytes info = infoBlock();
  ASSERT_EQ(info.size(), 6144u);
  EXPECT_EQ(Bytes(info.begin() + 1523, info.begin() + 1526), Bytes({0, 0, 0}));
  EXPECT_EQ(info[1331], 0x5A);
  std::vector<char> version(4096, 0);
  W35FWUpdater u;
  char drive0[] = "0";
  ASSERT_EQ(u.GetFwVersion(version.data(), drive0), 0);
  EXPECT_EQ(std::string(version.data() + 410, 8), "QS20T02 ");
  EXPECT_EQ(drive().spec().sections["sdk"]["firmware"], "QS20T02");
}

TEST_F(UpdateFlow, TheFailuresFromTheWriterOn) {
  const Bytes image = testsupport::codeImage("QS20T02", {64, 0, 96, 8});
  const auto package = [](const Bytes& bytes) { return [bytes] { writeFile("package.bin", bytes); }; };
  // The tunnelled burner command whose first bytes are `head` fails.
  const auto burnerCommandFails = [this](Bytes head) {
    return [this, head] {
      failTunnelledDataPhase([head](const Bytes& b) { return std::equal(head.begin(), head.end(), b.begin()); });
    };
  };
  sim::Fault finalJumpIgnored;
  finalJumpIgnored.kind = sim::Fault::Kind::CommandBlock;
  finalJumpIgnored.opcode = 0x78710002;
  finalJumpIgnored.blockIgnored = true;
  finalJumpIgnored.after = 2;  // past the jumps to the boot code and the burner
  // Once the final jump's block (sub-op 02h, target 0) is submitted, its phase (06 FE C1, both of
  // the transport's tries) fails: the burner never gets the jump, and the command reports it.
  const auto finalJumpFails = [this] {
    auto armed = std::make_shared<bool>(false);
    (*m)->log().setObserver([this, armed](const sim::CommandRecord& r) {
      if (*armed || r.drive != 0 || r.command.size() < 3 || r.command[0] != 0x06 || r.command[1] != 0xFE ||
          r.command[2] != 0xC0 || r.dataOut.size() < 50 || r.dataOut[48] != 0x02 || r.dataOut[49] != 0)
        return;
      *armed = true;
      fault(failing(0x06FEC1, ERROR_IO_DEVICE, 2));
    });
  };
  sim::Fault otherVersion;
  otherVersion.kind = sim::Fault::Kind::Garbage;
  otherVersion.opcode = 0x060080;
  otherVersion.dataOnly = true;
  otherVersion.offset = 410;
  otherVersion.length = 8;
  const auto nand = [this](std::function<void(sim::Drive&)> f) { return [this, f] { f(drive()); }; };
  testsupport::FirmwareFlashLayout five;
  five.firmware.push_back({1, 50});
  // Once the boot code has taken the flash-ID block (06 FE C0, sub-op 80h), the drive's mode no
  // longer reads.
  const auto modeLostAfterTheFlashId = [this] {
    auto armed = std::make_shared<bool>(false);
    (*m)->log().setObserver([this, armed](const sim::CommandRecord& r) {
      if (*armed || r.drive != 0 || r.command.size() < 3 || r.command[0] != 0x06 || r.command[1] != 0xFE ||
          r.command[2] != 0xC0 || r.dataOut.size() <= 48 || r.dataOut[48] != 0x80)
        return;
      *armed = true;
      fault(failing(0x12, ERROR_IO_DEVICE));
    });
  };
  // Die 1 of CE 1 holds no readable OTP retry area of these flags (2: the SLC table, 0: the TLC
  // one); the other dies' areas still decode.
  const auto otpUnreadable = [nand](uint8_t flags) {
    return nand([flags](sim::Drive& d) { sim::c7871::setOtpRetryAreaBytes(d, 1, 64, 1, flags, Bytes(8192, 0)); });
  };
  // The first block written is CE 0's block 20 (each CE's higher block first); the new layout
  // I H C x6 S A R P puts its code-pointer page at 11, which the writer writes on its own after
  // the block's other pages.
  constexpr uint32_t kCodePointerPage = 11;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int result;
    Mode after;
    testsupport::FirmwareFlashLayout layout = testsupport::FirmwareFlashLayout();
    QStringList logged = {};  // in this order
  };
  const std::vector<Case> cases = {
      {"neither boot code nor burner after the jump", modeLostAfterTheFlashId, GlobalInfo::_MODE_ISSUE, Mode::BootCode,
       {}, {"-------------- Flash ID --------------", "Running mode: fw_not_support"}},
      {"the D1 retry table unreadable", otpUnreadable(2), GlobalInfo::_GET_RRT_D1, Mode::Burner, {},
       {"-------------- Jump to Burner success --------------"}},
      {"the D3 retry table unreadable", otpUnreadable(0), GlobalInfo::_GET_RRT_D3, Mode::Burner, {},
       {"-------------- Jump to Burner success --------------"}},
      {"the code-pointer page", nand([](sim::Drive& d) { sim::nand::setProgramFails(d, 0, 0, 20, kCodePointerPage); }),
       GlobalInfo::_FW_CP, Mode::Burner, {}, {"*******CE0 BLK20 write code success*******", "Write CodePointer FAIL"}},
      {"a fifth firmware block", [] {}, GlobalInfo::_FW_BLOCK, Mode::Burner, five},
      // The CSV has no row for the drive's flash: the record stays empty and the scan finds nothing.
      {"an unknown flash",
       [] { writeFile("flashinfo.csv", testsupport::flashInfoHeader() + testsupport::flashPartRow(FlashPart::ToshibaMlc)); },
       GlobalInfo::_FW_BLOCK, Mode::Burner},
      {"the burner refused",
       [] { writeFile("burner.bin", testsupport::corruptBurnerImage(testsupport::kBurnerMode, 70000)); },
       GlobalInfo::_LOAD_BURNER, Mode::BootCode},
      {"e-fuse bank 5 unreadable", burnerCommandFails({0x06, 0xF6, 0x4A}), GlobalInfo::_READ_EFUSE_FAIL, Mode::Burner},
      // A package the programming would refuse is refused before the drive leaves its firmware.
      {"no package marker", package(image), GlobalInfo::_FW_SIZE, Mode::Firmware},
      {"no ID page", package(testsupport::malformedPackage(testsupport::PackageDefect::NoIdPage, image)),
       GlobalInfo::_FW_APP_ID_PAGE, Mode::Firmware},
      {"no pad page", package(testsupport::malformedPackage(testsupport::PackageDefect::NoPadPage, image)),
       GlobalInfo::_FW_APP_PAD_PAGE, Mode::Firmware},
      {"an empty Hynix table",
       package(testsupport::firmwarePackage(image, {{"id_page.bin", testsupport::idPageFile()},
                                                    {"pad_page.bin", testsupport::padPageFile()},
                                                    {"HynixV5HT.bin", {}}})),
       GlobalInfo::_FW_HT, Mode::Burner},
      {"an erase failing", nand([](sim::Drive& d) { sim::nand::setEraseFails(d, 0, 0, 20); }), GlobalInfo::_FW_ERASE,
       Mode::Burner},
      {"a write failing", nand([](sim::Drive& d) { sim::nand::setProgramFails(d, 0, 0, 20, 3); }),
       GlobalInfo::_LOAD_FW, Mode::Burner, {}, {"*******CE0 BLK20 write code fail*******"}},
      {"the final jump not reaching the firmware", [this, finalJumpIgnored] { fault(finalJumpIgnored); },
       GlobalInfo::_NOT_FW_MODE, Mode::Burner},
      {"the final jump failing", finalJumpFails, GlobalInfo::_JUMP_BOOT,
       Mode::Burner, {}, {"-------------- Program FW success --------------"}},
      // Back in its firmware the drive names the version it runs on its version page.
      // The read before the update passes; the one after it fails.
      {"the running version not read",
       [this] {
         sim::Fault f = failing(0x060080, ERROR_IO_DEVICE);
         f.after = 1;
         fault(f);
       },
       GlobalInfo::_LOAD_FW,
       Mode::Firmware, {}, {"Running mode: FW_MODE", "The running firmware's version does not read"}},
      {"another version running", [this, otherVersion] { fault(otherVersion); }, GlobalInfo::_LOAD_FW, Mode::Firmware,
       {}, {"Running mode: FW_MODE"}},
      // The kept ID page reads with two bits flipped (bytes 1024 and 1536) where the read does not
      // notice: its CRC no longer holds, and nothing of CE 0 is erased.
      {"a kept ID page whose CRC does not hold",
       nand([](sim::Drive& d) { sim::nand::setReadBitFlips(d, 0, 0, 20, 0, {0, 2}); }), GlobalInfo::_LOAD_FW,
       Mode::Burner, {}, {"*******CE0 BLK20 kept pages fail their CRC*******"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QDir("MP_Log").removeRecursively();
    seeded(FlashPart::Hynix3dTlc, {{"versionSwitch", 1}}, "QS20T02", k.layout);
    k.prepare();
    EXPECT_EQ(run(), k.result);
    (*m)->log().setObserver(nullptr);
    const QStringList lines = logLines();
    EXPECT_TRUE(hasFailBlock(lines)) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines.contains("         Error Message : " + errorCodeKey(static_cast<unsigned>(k.result))));
    EXPECT_FALSE(lines.contains("-------------- Update FW success --------------"));
    EXPECT_TRUE(inOrder(lines, k.logged));
    EXPECT_EQ(sim::c7871::mode(drive()), k.after);
    if (k.result == GlobalInfo::_FW_SIZE || k.result == GlobalInfo::_FW_APP_ID_PAGE ||
        k.result == GlobalInfo::_FW_APP_PAD_PAGE) {
      EXPECT_FALSE(sent({0x06, 0xB3})) << "no jump";
    }
    if (std::string(k.name) == "a kept ID page whose CRC does not hold") {
      // CE 0's blocks keep the old image's first code page.
      const Bytes old = testsupport::firmwareCodeBlock("KLU1B05").image;
      for (uint32_t block : {10u, 20u}) {
        const Bytes code = sim::nand::pageData(drive(), 0, 0, block, 2);
        EXPECT_TRUE(std::equal(code.begin(), code.begin() + 64, old.begin() + 512)) << block;
      }
    }
  }
}

// The version rows of both updaters, on the two flash makers whose firmware blocks lie apart.
TEST_F(UpdateFlow, TheEndCheckTakesOnlyATextThatTellsThePackageApart) {
  using testsupport::VersionEnd;
  const testsupport::FirmwareFlashLayout fourOnCeZero{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}};
  for (const FlashPart part : {FlashPart::ToshibaMlc, FlashPart::Hynix3dTlc})
  for (const testsupport::VersionEndRow& k : testsupport::versionEndRows()) {
    SCOPED_TRACE(testing::Message() << k.name << ", part " << int(part));
    const int result = k.end == VersionEnd::Runs           ? 0
                       : k.end == VersionEnd::UnreadBefore ? GlobalInfo::_READ_VERSION
                                                           : GlobalInfo::_LOAD_FW;
    QDir("MP_Log").removeRecursively();
    seeded(part, {{"versionSwitch", 1}}, k.package, fourOnCeZero, k.old);
    ASSERT_EQ(drive().spec().revision, k.old);
    (*m)->log().clear();
    for (const sim::Fault& f : k.faults) fault(f);
    EXPECT_EQ(run(), result);
    drive().faults().clear();
    EXPECT_EQ(sent({0x06, 0xFE}), k.written()) << "the bridge tunnel carries the burner's commands";
    EXPECT_EQ(sent({0x06, 0x06, 0x01}), k.written()) << "the info block is written only once the drive changes";
    sim::maker::powerCycle(drive());
    EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
    EXPECT_EQ(drive().spec().revision, k.runs());
  }
}

// A drive updated by other tools may keep another image whose eight characters are the
// package's. Blocks 10 and 11 hold "KLU1B07" and boot, 20 and 21 "KLU1B05_01"; the package is
// "KLU1B05_02"; the pages of block 11 behind its ID page read with two bits a KiB flipped (within
// the read-back's allowance, past the boot's CRCs). Every firmware block gets the new image and
// the drive runs it. Where the scan ends (four firmware and four banking blocks found) before
// such an image (blocks 40 and 41), and the new blocks' ID pages read as the boot cannot take
// them, the drive would run that image, which no version text tells apart: the update is refused
// before anything is written.
TEST_F(UpdateFlow, AnotherImageWithThePackagesTextDoesNotPassForIt) {
  using Layout = testsupport::FirmwareFlashLayout;
  struct Case {
    const char* name;
    Layout booted, other;
    const char* otherVersion;
    bool idPagesFail;  // the new blocks' ID pages read with bits flipped, once the write starts
    int result;
    const char* runs;
  };
  const Case cases[] = {
      {"other blocks the scan finds", Layout{{{0, 10}, {0, 11}}, {}, {}}, Layout{{{0, 20}, {0, 21}}, {}, {}},
       "KLU1B05_01", false, 0, "KLU1B05_02"},
      {"an image past the scan's end, its text shared",
       Layout{{{0, 10}, {0, 11}, {0, 20}, {0, 21}}, {{0, 2}, {0, 3}, {1, 2}, {1, 3}}, {}},
       Layout{{{0, 40}, {0, 41}}, {}, {}}, "KLU1B05_01", true, GlobalInfo::_LOAD_FW, "KLU1B07"},
      {"an image past the scan's end, its text apart",
       Layout{{{0, 10}, {0, 11}, {0, 20}, {0, 21}}, {{0, 2}, {0, 3}, {1, 2}, {1, 3}}, {}},
       Layout{{{0, 40}, {0, 41}}, {}, {}}, "KLU1B04", true, GlobalInfo::_LOAD_FW, "KLU1B04"},
  };
  for (const FlashPart part : {FlashPart::ToshibaMlc, FlashPart::MicronN28a, FlashPart::SamsungMlc})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", part " << int(part));
      QDir("MP_Log").removeRecursively();
      seeded(part, {{"versionSwitch", 1}}, "KLU1B05_02", c.booted, "KLU1B07");
      testsupport::seedFirmwareFlash(drive(), c.otherVersion, c.other);
      sim::maker::powerCycle(drive());
      ASSERT_EQ(drive().spec().revision, "KLU1B07");
      bool written = false;
      (*m)->log().setObserver([&](const sim::CommandRecord& r) {
        if (written || r.dataOut.size() < 3 || r.dataOut[0] != 0x06 || r.dataOut[1] != 0xF6 || r.dataOut[2] != 0xEF)
          return;
        written = true;
        for (const testsupport::BlockPlace& b : c.booted.firmware)
          if (c.idPagesFail) sim::nand::setReadBitFlips(drive(), b.ce, 0, b.block, 0, std::vector<uint32_t>(16, 2));
      });
      if (!c.idPagesFail)
        for (uint32_t page = 1; page < 24; ++page)
          sim::nand::setReadBitFlips(drive(), 0, 0, 11, page, std::vector<uint32_t>(16, 2));
      EXPECT_EQ(run(), c.result);
      (*m)->log().setObserver(nullptr);
      const bool shared = std::string(c.otherVersion).substr(0, 8) == "KLU1B05_";
      if (c.idPagesFail) {
        EXPECT_EQ(written, !shared) << "a refusal writes no page";
      }
      sim::maker::powerCycle(drive());
      EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
      EXPECT_EQ(drive().spec().revision, c.runs);
      // A success leaves no block with an image another boot could take for the package's.
      if (c.result != 0) continue;
      for (const Layout* l : {&c.booted, &c.other})
        for (const testsupport::BlockPlace& b : l->firmware) {
          EXPECT_EQ(sim::c7871::codeVersion(sim::nand::pageData(drive(), b.ce, 0, b.block, 1).data()), "KLU1B05_02")
              << int(b.ce) << "/" << b.block;
        }
    }
}

// A flash record of the drive's part with fields the write cannot work from (the downloaded
// table may give 0 for any of them) is refused before the scan, whose banking blocks it erases:
// after a power cycle every block holds what it held and the old image boots.
TEST_F(UpdateFlow, AFlashRecordWithZeroOrOddFieldsIsRefusedBeforeAnyErase) {
  struct Case {
    const char* name;
    std::map<int, uint8_t> changed;
  };
  const Case cases[] = {
      {"no pages a block", {{17, 0}, {18, 0}}},
      {"no page bytes", {{33, 0}, {34, 0}}},
      {"pages of less than a KiB", {{33, 0xE8}, {34, 0x03}}},
      {"no blocks", {{31, 0}, {32, 0}}},
      {"no planes", {{4, 0}}},
  };
  const testsupport::FirmwareFlashLayout layout;
  for (const FlashPart part : {FlashPart::ToshibaMlc, FlashPart::Hynix3dTlc, FlashPart::MicronN28a})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", part " << int(part));
      QDir("MP_Log").removeRecursively();
      seeded(part, {{"versionSwitch", 1}}, "QS20T02", layout);
      writeFile("flashinfo.csv", testsupport::flashInfoHeader() + testsupport::flashPartRow(part, 64, 2, c.changed));
      // Each block's first page (banking blocks counted in die strides of 512).
      const auto firstPages = [&] {
        std::vector<Bytes> pages;
        for (const auto* places : {&layout.firmware, &layout.banking})
          for (const testsupport::BlockPlace& p : *places)
            pages.push_back(sim::nand::pageData(drive(), p.ce, p.block / 512, p.block % 512, 0));
        return pages;
      };
      const std::vector<Bytes> before = firstPages();
      (*m)->log().clear();
      const int result = run();
      // No firmware blocks are found with nothing counted; a page the write does not lay out is its refusal.
      EXPECT_TRUE(result == GlobalInfo::_FW_BLOCK || result == GlobalInfo::_LOAD_FW) << result;
      size_t erases = 0, writes = 0;
      for (const sim::CommandRecord& r : (*m)->log().all())
        if (r.drive == 0 && r.command.size() >= 3 && r.command[0] == 0x06 && r.command[1] == 0xFE &&
            r.command[2] == 0xC1 && r.dataOut.size() >= 3 && r.dataOut[0] == 0x06 && r.dataOut[1] == 0xF6) {
          erases += r.dataOut[2] == 0xCE;
          writes += r.dataOut[2] == 0xEF;
        }
      EXPECT_EQ(erases, 0u);
      EXPECT_EQ(writes, 0u);
      sim::maker::powerCycle(drive());
      EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
      EXPECT_EQ(drive().spec().revision, "KLU1B05");
      const std::vector<Bytes> after = firstPages();
      for (size_t k = 0; k < before.size(); ++k)
        EXPECT_TRUE(after[k] == before[k]) << "block " << k << " of the firmware and banking blocks changed";
      std::printf("[ record   ] %s, part %d: result %d\n", c.name, int(part), result);
    }
}

// Every firmware-block layout the drive boots, on every maker's flash, updated once and then
// again, each run judged by what the drive runs after a power cycle. The write erases the blocks
// of the CEs other than 0 before its first new block, and its block table names blocks by their
// CE and place: with fewer than two blocks on CE 0 a write that stopped would leave nothing to
// boot, and such a layout is refused with no firmware block touched.
TEST_F(UpdateFlow, EveryLayoutTheDriveBootsIsUpdatedTwiceOrRefusedUntouched) {
  using Layout = testsupport::FirmwareFlashLayout;
  struct Case {
    const char* name;
    Layout layout;
    bool updates;
  };
  const Case layouts[] = {
      {"two blocks a CE", Layout{{{0, 10}, {0, 20}, {1, 10}, {1, 20}}, {}, {}}, true},
      {"four on CE 0", Layout{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}}, true},
      {"three on CE 0, one on CE 1", Layout{{{0, 10}, {0, 11}, {0, 20}, {1, 10}}, {}, {}}, true},
      {"one on CE 0, three on CE 1", Layout{{{0, 10}, {1, 10}, {1, 11}, {1, 20}}, {}, {}}, false},
      {"four on CE 1", Layout{{{1, 10}, {1, 20}, {1, 11}, {1, 21}}, {}, {}}, false},
  };
  size_t runs = 0;
  for (const FlashPart part : {FlashPart::ToshibaMlc, FlashPart::Hynix3dTlc, FlashPart::MicronN28a,
                               FlashPart::SamsungMlc, FlashPart::IntelB27a})
    for (const Case& c : layouts) {
      SCOPED_TRACE(testing::Message() << c.name << ", part " << int(part));
      QDir("MP_Log").removeRecursively();
      seeded(part, {{"versionSwitch", 1}}, "QS20T02", c.layout);
      ASSERT_EQ(drive().spec().revision, "KLU1B05");
      std::vector<Bytes> before;
      for (const testsupport::BlockPlace& p : c.layout.firmware)
        before.push_back(sim::nand::pageData(drive(), p.ce, 0, p.block, 2));
      for (const char* version : {"QS20T02", "QS20T03"}) {
        SCOPED_TRACE(version);
        writeFile("package.bin", testsupport::updatePackage(version));
        QDir("MP_Log").removeRecursively();
        const int result = run();
        ++runs;
        sim::maker::powerCycle(drive());
        ASSERT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
        if (!c.updates) {
          EXPECT_EQ(result, GlobalInfo::_FW_BLOCK);
          for (size_t k = 0; k < before.size(); ++k) {
            const testsupport::BlockPlace& p = c.layout.firmware[k];
            EXPECT_EQ(sim::nand::pageData(drive(), p.ce, 0, p.block, 2), before[k]) << int(p.ce) << "/" << p.block;
          }
          EXPECT_EQ(drive().spec().revision, "KLU1B05");
          break;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(drive().spec().revision, version);
      }
    }
  std::printf("[ table    ] updater library layouts: %zu runs\n", runs);
}

TEST_F(UpdateFlow, WithEfuseBits783And939SetTheUpdateRunsInTheThreeDMode) {
  struct Case {
    const char* name;
    bool bit783, bit939;
    int failingRead;  // the bank-3 read that fails: 0 bit 783's, 1 bit 939's, -1 none
    int result;
    bool threeD;
  };
  const Case cases[] = {
      {"neither bit", false, false, -1, 0, false},
      {"both bits", true, true, -1, 0, true},
      {"bit 783 only", true, false, -1, 0, false},
      {"bit 939 only", false, true, -1, 0, false},
      // A bit that does not read is no set bit: both set, a failed read refuses the update.
      {"bit 783 unreadable", true, true, 0, GlobalInfo::_LOAD_BURNER, false},
      {"bit 939 unreadable", true, true, 1, GlobalInfo::_LOAD_BURNER, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QDir("MP_Log").removeRecursively();
    seeded();
    // Bits 783 and 939: bank 3, bits 15 and 171.
    sim::c7871::setEfuseBit(drive(), 3, 15, k.bit783);
    sim::c7871::setEfuseBit(drive(), 3, 171, k.bit939);
    if (k.failingRead >= 0) {
      auto seen = std::make_shared<int>(0);
      const int failing = k.failingRead;
      failTunnelledDataPhase([seen, failing](const Bytes& b) {
        return b[1] == 0xF6 && b[2] == 0x4A && b[3] == 3 && b[4] == 3 && (*seen)++ == failing;
      });
    }
    EXPECT_EQ(run(), k.result);
    (*m)->log().setObserver(nullptr);
    EXPECT_EQ(drive().spec().revision, k.result == 0 ? "QS20T02" : "KLU1B05");
    // The page writes take the 3-D form; the parameter buffer (behind its 06 F6 BB block) carries
    // byte 223 bit 10h. The journal keeps whole data, the machine's log only the first bytes.
    bool writes = false, writes3D = false, bit223 = false;
    for (const sim::CommandRecord& r : (*m)->log().all())
      if (r.drive == 0 && r.command.size() >= 3 && r.command[0] == 0x06 && r.command[1] == 0xFE &&
          r.command[2] == 0xC1 && r.dataOut.size() >= 10 && r.dataOut[0] == 0x06 && r.dataOut[1] == 0xF6 &&
          r.dataOut[2] == 0xEF) {
        writes = true;
        writes3D = writes3D || (r.dataOut[9] & 0x04);
      }
    for (const auto& e : journal())
      if (e.cdb.size() >= 3 && e.cdb[0] == 0x06 && e.cdb[1] == 0xFE && e.cdb[2] == 0xC1 && e.dataOut.size() > 512 + 223 &&
          e.dataOut[0] == 0x06 && e.dataOut[1] == 0xF6 && e.dataOut[2] == 0xBB && (e.dataOut[512 + 223] & 0x10))
        bit223 = true;
    EXPECT_EQ(writes, k.result == 0);
    EXPECT_EQ(writes3D, k.threeD);
    EXPECT_EQ(bit223, k.threeD);
  }
}

TEST_F(UpdateFlow, HynixRetryRecordsFillTheAreasPerLogicalCeAndTheRetryPage) {
  seeded();
  W35FWUpdater u;
  EXPECT_EQ(run(nullptr, 0, "0", "package.bin", "burner.bin", "flashinfo.csv", &u), 0);
  // The one channel's CEs and dies: a die's CEs side by side, die 1's behind die 0's. Each
  // place's OTP holds its own 50 x 1 SLC-mode (D1) and 50 x 7 TLC-mode (D3) tables.
  struct Place {
    uint8_t ce, die;
    int logical;
  };
  const Place places[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 2}, {1, 1, 3}};
  Bytes d1, d3;
  for (const Place& p : places) {
    SCOPED_TRACE(::testing::Message() << "CE " << int(p.ce) << " die " << int(p.die));
    const Bytes slc = testsupport::otpTable(1, p.ce, p.die), tlc = testsupport::otpTable(7, p.ce, p.die);
    ASSERT_EQ(slc.size(), 50u);
    ASSERT_EQ(tlc.size(), 350u);
    EXPECT_EQ(Bytes(u.d1RetryTables() + 50 * p.logical, u.d1RetryTables() + 50 * (p.logical + 1)), slc);
    EXPECT_EQ(Bytes(u.d3RetryTables() + 350 * p.logical, u.d3RetryTables() + 350 * (p.logical + 1)), tlc);
    d1.insert(d1.end(), slc.begin(), slc.end());
    d3.insert(d3.end(), tlc.begin(), tlc.end());
  }
  // Nothing past the four logical CEs.
  EXPECT_TRUE(std::all_of(u.d1RetryTables() + d1.size(), u.d1RetryTables() + 16384, [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(u.d3RetryTables() + d3.size(), u.d3RetryTables() + 16384, [](uint8_t v) { return v == 0; }));

  // On the wire: before the read pass of CE 0's first block the burner is given that CE's D1
  // record (logical CE 0) behind the word 0132h. CE 1 has no read pass: its last table is the
  // scan's, sent before the records were copied in, so empty.
  const Bytes ce0 = sim::maker::retryTable(drive(), 0, 0, 0, 0), ce1 = sim::maker::retryTable(drive(), 0, 0, 1, 0);
  ASSERT_GE(ce0.size(), 52u);
  ASSERT_GE(ce1.size(), 52u);
  EXPECT_EQ(Bytes(ce0.begin(), ce0.begin() + 2), Bytes({0x32, 0x01}));
  EXPECT_EQ(Bytes(ce0.begin() + 2, ce0.begin() + 52), Bytes(d1.begin(), d1.begin() + 50));
  Bytes empty(52, 0);
  empty[0] = 0x32, empty[1] = 0x01;
  EXPECT_EQ(Bytes(ce1.begin(), ce1.begin() + 52), empty);

  // Every new block's retry page (10, before the code-pointer page, as its ID page says): the D1
  // records at 0, the D3 records at 2048, the rest of the records' room empty, its spare 'R'.
  const std::array<uint8_t, 16> record = sim::c7871::pageRecord('R');
  for (const testsupport::BlockPlace& b : testsupport::FirmwareFlashLayout().firmware) {
    SCOPED_TRACE(::testing::Message() << int(b.ce) << "/" << b.block);
    const Bytes id = sim::nand::pageData(drive(), b.ce, b.block / 512, b.block % 512, 0);
    EXPECT_EQ(id[223] | id[224] << 8, 10);
    const Bytes r = sim::nand::pageData(drive(), b.ce, b.block / 512, b.block % 512, 10);
    ASSERT_GE(r.size(), 16384u + 16);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + long(d1.size())), d1);
    EXPECT_TRUE(std::all_of(r.begin() + long(d1.size()), r.begin() + 2048, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(Bytes(r.begin() + 2048, r.begin() + 2048 + long(d3.size())), d3);
    EXPECT_TRUE(std::all_of(r.begin() + 2048 + long(d3.size()), r.begin() + 16380, [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(Bytes(r.begin() + 16384, r.begin() + 16384 + 16), Bytes(record.begin(), record.end()));
  }
  EXPECT_EQ(drive().spec().revision, "QS20T02");
}

TEST_F(UpdateFlow, AWholeUpdateOfAMicronN28FlashDecidedByThePageList) {
  for (int needs : {1, 0}) {
    SCOPED_TRACE(needs);
    QDir("MP_Log").removeRecursively();
    seeded(FlashPart::MicronN28a, {{"versionSwitch", needs}});
    EXPECT_EQ(run(), 0);
    const QStringList lines = logLines();
    EXPECT_FALSE(hasFailBlock(lines)) << lines.join("\n").toStdString();
    EXPECT_TRUE(inOrder(lines, {"-------------- Switch to BOT --------------", "n28", needs ? "1" : "0",
                                "-------------- Change to BOT success --------------",
                                "-------------- Program FW success --------------", "Running mode: FW_MODE",
                                "-------------- Update FW success --------------", "End"}));
    EXPECT_FALSE(lines.contains("not n28"));
    EXPECT_EQ(sent({0x06, 0x00, 0xCD}), needs == 1);
    // The page list decides and checks; the version page is never asked for.
    EXPECT_TRUE(sent({0x12, 0x01}));
    EXPECT_FALSE(sent({0x06, 0x05}));
    EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
    EXPECT_EQ(drive().spec().revision, "QS20T02");
    EXPECT_EQ(drive().spec().sections["sdk"]["firmware"], "QS20T02");
    EXPECT_EQ(sim::c7871::versionSwitch(drive()), 0);
    const Bytes info = infoBlock();
    ASSERT_EQ(info.size(), 6144u);
    EXPECT_EQ(Bytes(info.begin() + 1523, info.begin() + 1526), Bytes({0, 0, 0}));
  }
}

// The sweeps run one set-up a case, so that CTest spreads them over the cores, each process
// within its time.
class UpdateFlowSweep : public UpdateFlow, public testing::WithParamInterface<size_t> {};

using testsupport::SweptFlash;

const std::vector<SweptFlash>& sweptFlashes() {
  static const std::vector<SweptFlash> flashes = {
      {"Toshiba", FlashPart::ToshibaMlc, testsupport::FirmwareFlashLayout()},
      {"HynixFourOnCe0", FlashPart::Hynix3dTlc,
       testsupport::FirmwareFlashLayout{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}}},
  };
  return flashes;
}

// Every SCSI request of a sound update failed in turn, in each way a drive fails one: the update
// answers 0 only when the drive, powered on again, runs the package's image; otherwise it answers
// a failure and the drive still boots an image, the old one or the new.
TEST_P(UpdateFlowSweep, EveryStepFailedInTurn) {
  const SweptFlash& flash = sweptFlashes().at(GetParam() / testsupport::kSweptWays);
  testsupport::TableSweep t = sweepOfThisUpdater();
  t.arrange = [&] {
    QDir("MP_Log").removeRecursively();
    seeded(flash.part, {{"versionSwitch", 1}}, "QS20T02", flash.layout);
    (*m)->log().clear();
  };
  t.before = "KLU1B05";
  t.version = "QS20T02";
  t.label = std::string("updater library, ") + flash.name;
  testsupport::sweepEveryStep(testsupport::kSweptWay[GetParam() % testsupport::kSweptWays], t);
}

INSTANTIATE_TEST_SUITE_P(Flashes, UpdateFlowSweep, testing::Range<size_t>(0, sweptFlashes().size() * testsupport::kSweptWays),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return testsupport::sweptFlashCase(sweptFlashes(), info.param);
                         });

class UpdateFlowTable : public UpdateFlow, public testing::WithParamInterface<size_t> {};

using testsupport::SweptSetup;

const std::vector<SweptSetup>& sweptSetups() {
  const testsupport::SweptLayouts& l = testsupport::sweptLayouts();
  const auto& [twoACe, fourOnCe0, fourOnCe1, oneAndThree, threeAndOne, earlyStop, plain] = l;
  static const std::vector<SweptSetup> setups = {
      {"TwoACeFirst", FlashPart::MicronN28a, twoACe, false, plain, nullptr, false},
      {"ThreeAndOneSecond", FlashPart::IntelB27a, threeAndOne, true, plain, nullptr, false},
      {"FourOnCe0Second", FlashPart::SamsungMlc, fourOnCe0, true, plain, nullptr, false},
      {"AnImageToTheBlocksLastPage", FlashPart::ToshibaMlc, twoACe, false, {1888}, nullptr, false},
      {"AnImagePastTheScansEndSharingTheFirstCharacters", FlashPart::Hynix3dTlc, earlyStop, false, plain, "QS20T0",
       false},
      {"OneAndThree", FlashPart::ToshibaMlc, oneAndThree, false, plain, nullptr, true},
      {"FourOnCe1", FlashPart::Hynix3dTlc, fourOnCe1, false, plain, nullptr, true},
  };
  return setups;
}

// The sweep over a table of drives, as the flash tool's: every layout the drive boots (and the
// ones this updater refuses), every maker, a first and a second update, an image that fills the
// block to its last page, a flash whose scan ends before another image sharing the package's
// first characters.
TEST_P(UpdateFlowTable, EveryStepFailedInTurn) {
  const size_t si = GetParam();
  const SweptSetup& su = sweptSetups().at(si);
  testsupport::TableSweep t = sweepOfThisUpdater();
  t.version = su.second ? "QS20T03" : "QS20T02";
  t.before = su.second ? "QS20T02" : "KLU1B05";
  t.arrange = [&] {
    QDir("MP_Log").removeRecursively();
    seeded(su.part, {{"versionSwitch", 1}}, "QS20T02", su.layout);
    ASSERT_NO_FATAL_FAILURE(testsupport::seedOtherImage(drive(), su, "KLU1B05"));
    if (su.second) {
      ASSERT_EQ(run(), 0);
      QDir("MP_Log").removeRecursively();
      sim::maker::powerCycle(drive());
      ASSERT_EQ(drive().spec().revision, "QS20T02");
    }
    writeFile("package.bin", testsupport::firmwarePackage(testsupport::codeImage(t.version, su.sections)));
    (*m)->log().clear();
  };
  t.label = "updater library table";
  testsupport::sweepTable(si, su, t);
}

INSTANTIATE_TEST_SUITE_P(Drives, UpdateFlowTable, testing::Range<size_t>(0, sweptSetups().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return std::string(sweptSetups().at(info.param).name);
                         });

}  // namespace
