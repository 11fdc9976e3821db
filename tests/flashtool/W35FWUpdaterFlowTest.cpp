// The whole USB firmware update through the library's entry, in virtual time, on a simulated 7871
// drive whose flash holds the firmware blocks of an old version: the drive ends in its firmware
// running the package's image, and every failure stops with its code and leaves what it reached.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Class7871Support.h"
#include "VersionEndCheck.h"
#include "FWUpdateEntry.h"
#include "FirmwarePackage.h"
#include "FirmwareTableSweep.h"
#include "StepFaultSweep.h"
#include "UFW_ST/CuvsISP7871.h"
#include "UFW_ST/GlobalInfo.h"
#include "UFW_ST/W35FWUpdater.h"
#include "platform/Platform.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"
#include "sim/MakerController.h"
#include "sim/NandSequencer.h"

using namespace test7871;
using testsupport::FlashPart;

namespace {

// What reached the drive in one update.
struct Reached {
  size_t requests = 0;  // every command that reached the drive (the adapter's property queries stay with the port)
  size_t relinks = 0;
  size_t erases = 0;      // tunnelled 06 F6 CE
  size_t pageWrites = 0;  // tunnelled 06 F6 EF
  size_t infoWrites = 0;  // 06 06 01
};

class UpdateFlow7871 : public Class7871 {
 public:
  // The drive the update works on.
  sim::Drive& drive() { return *(*m)->drive(number_); }
  uint32_t number_ = 0;
  const Bytes image = testsupport::codeImage("KLU1B06", {64, 0, 96, 8});
  FlashPart part = FlashPart::ToshibaMlc;
  // The version the seeded blocks hold.
  std::string oldVersion = "KLU1B05";
  // A file whose next read stops short, for as long as the case runs.
  std::unique_ptr<platform::ShortReadOnce> shortRead;

  void SetUp() override {
    Class7871::SetUp();
    std::filesystem::create_directories("MP_Log/F1");
    files(testsupport::firmwarePackage(image));
  }
  // The three files of the update in the current folder.
  void files(const Bytes& package, const Bytes& burner = testsupport::burnerImage(testsupport::kBurnerMode, 8192)) {
    flashtest::writeFile("firmware.bin", std::string(package.begin(), package.end()));
    flashtest::writeFile("burner.bin", std::string(burner.begin(), burner.end()));
    flashtest::writeFile("flash.csv", testsupport::flashPartsCsv());
  }
  // A drive of `p` in firmware mode whose flash holds version "KLU1B05"; byte 247 of its version
  // page as `botSwitch` says. A Hynix part's dies carry their OTP retry tables. `flash` in place
  // of firmwareFlash(p) when given.
  void machineWith(FlashPart p, uint8_t botSwitch = 1, const nlohmann::json& controller = nlohmann::json::object(),
                   const testsupport::FirmwareFlashLayout& layout = testsupport::FirmwareFlashLayout(),
                   uint32_t number = 0, const nlohmann::json& flash = nullptr) {
    part = p;
    number_ = number;
    m.reset();
    m = std::make_unique<ScopedMachine>([&](sim::MachineBuilder& b) {
      sim::DriveSpec d = testsupport::firmwareFlashDrive();
      d.number = number;
      d.sections["flash"] = flash.is_null() ? testsupport::firmwareFlash(p) : flash;
      d.sections["controller7871"] = controller;
      d.sections["controller7871"]["versionSwitch"] = botSwitch;
      b.addDrive(d);
    });
    // The drive boots the seeded blocks when it powers on.
    testsupport::seedAndBoot(drive(), oldVersion, layout);
    if (!controller.contains("startMode")) {
      ASSERT_EQ((*m)->drive(number)->spec().revision, oldVersion);
    }
    clear();
  }
  void clear() {
    sim::vendor::clearJournal(drive());
    (*m)->log().clear();
  }
  int update(uint8_t number = 0) { return FWUpdateDrive(number, "firmware.bin", "burner.bin", "flash.csv"); }
  // One update with request k of a sound run failed as `way` says, judged after a power cycle.
  testsupport::FaultedRun faultedUpdate(const std::vector<testsupport::SweptRequest>& sound, size_t k,
                                        testsupport::StepFault way, testsupport::SweepTally& tally) {
    return testsupport::faultedRun(**m, number_, sound, k, way, tally, GlobalInfo::Success,
                                   [this] { return update(static_cast<uint8_t>(number_)); });
  }
  // What the sweeps ask of this suite: its machine and drive, its update and one faulted update.
  testsupport::TableSweep sweepOfThisUpdater() {
    testsupport::TableSweep t;
    t.machine = [this]() -> sim::Machine& { return **m; };
    t.drive = [this]() -> sim::Drive& { return drive(); };
    t.update = [this] { return update(); };
    t.faulted = [this](const std::vector<testsupport::SweptRequest>& sound, size_t k, testsupport::StepFault way,
                       testsupport::SweepTally& tally) { return faultedUpdate(sound, k, way, tally); };
    t.success = GlobalInfo::Success;
    return t;
  }
  // The info block as the drive keeps it, read through a command object of the test's own.
  Bytes infoBlock() {
    UFWDeviceDesc d{};
    Cmd7871 c(&d, "logs");
    if (c.SetDeviceType(kType7871) == INVALID_HANDLE_VALUE) return {};
    c.Get_Running_Mode_7871();
    Bytes info(6144, 0);
    if (c.NT_ReadAllInfo(1, c.GetHandle(), 0, 0, info.data(), nullptr) != 0) return {};
    return info;
  }
  Reached reached() {
    Reached r;
    for (const sim::CommandRecord& c : (*m)->log().all()) {
      if (c.ioctl == IOCTL_STORAGE_QUERY_PROPERTY) continue;
      ++r.requests;
      const Bytes& k = c.command;
      if (k.size() >= 4 && k[0] == 0x06 && k[1] == 0x00 && k[2] == 0xCD) ++r.relinks;
      if (k.size() >= 3 && k[0] == 0x06 && k[1] == 0x06 && k[2] == 0x01) ++r.infoWrites;
      if (k.size() >= 3 && k[0] == 0x06 && k[1] == 0xFE && k[2] == 0xC1 && c.dataOut.size() >= 3 &&
          c.dataOut[0] == 0x06 && c.dataOut[1] == 0xF6) {
        if (c.dataOut[2] == 0xCE) ++r.erases;
        if (c.dataOut[2] == 0xEF) ++r.pageWrites;
      }
    }
    return r;
  }
  void fail(int opcode, int remaining = -1, sim::Fault::Kind kind = sim::Fault::Kind::FailRequest, int after = 0) {
    sim::Fault f;
    f.kind = kind;
    f.opcode = opcode;
    f.remaining = remaining;
    f.after = after;
    drive().faults().add(f);
  }
  // Runs `f` once, when the tunnel carries the update's first page write (the old image has booted
  // for the relink by then); the case's update ends the watch.
  void onFirstPageWrite(std::function<void()> f) {
    (*m)->log().setObserver([f, done = false](const sim::CommandRecord& r) mutable {
      if (done || r.dataOut.size() < 3 || r.dataOut[0] != 0x06 || r.dataOut[1] != 0xF6 || r.dataOut[2] != 0xEF) return;
      done = true;
      f();
    });
  }
  // The 06 F6 CDBs of sub-op `sub` the tunnel carried, each with the data out behind it.
  std::vector<Bytes> tunnelled(uint8_t sub) {
    std::vector<Bytes> out;
    for (const sim::CommandRecord& r : (*m)->log().all())
      if (r.command.size() >= 3 && r.command[0] == 0x06 && r.command[1] == 0xFE && r.command[2] == 0xC1 &&
          r.dataOut.size() >= 16 && r.dataOut[0] == 0x06 && r.dataOut[1] == 0xF6 && r.dataOut[2] == sub)
        out.push_back(r.dataOut);
    return out;
  }
  // The AP block the last tunnelled 06 F6 BB carried, from the vendor journal (its newest
  // requests); empty when none.
  Bytes lastApSent() {
    const auto j = journal();
    for (auto e = j.rbegin(); e != j.rend(); ++e)
      if (e->cdb.size() >= 3 && e->cdb[2] == 0xC1 && e->dataOut.size() > 512 && e->dataOut[0] == 0x06 &&
          e->dataOut[1] == 0xF6 && e->dataOut[2] == 0xBB)
        return Bytes(e->dataOut.begin() + 512, e->dataOut.end());
    return {};
  }
  // The CDBs of the machine's log whose first bytes are `head`.
  size_t sent(const Bytes& head) {
    size_t n = 0;
    for (const sim::CommandRecord& r : (*m)->log().all())
      if (r.command.size() >= head.size() && std::equal(head.begin(), head.end(), r.command.begin())) ++n;
    return n;
  }
};

struct FailureCase {
  const char* name;
  int result;
  std::function<void(UpdateFlow7871&)> arrange;
  // What must hold of the wire afterwards.
  std::function<void(const Reached&)> check;
  FlashPart part = FlashPart::ToshibaMlc;
  nlohmann::json controller = nlohmann::json::object();
  testsupport::FirmwareFlashLayout layout = testsupport::FirmwareFlashLayout();
};

TEST_F(UpdateFlow7871, TheWholeUpdateBootsTheNewImage) {
  // Two blocks on each CE, or all four on CE 0.
  const testsupport::FirmwareFlashLayout twoCes, ceZero{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}};
  struct Case {
    FlashPart part;
    uint8_t botSwitch;
    bool capacity;
    const testsupport::FirmwareFlashLayout* layout;
  } cases[] = {
      {FlashPart::Hynix3dTlc, 1, false, &twoCes},     {FlashPart::MicronN28a, 1, true, &twoCes},
      {FlashPart::ToshibaMlc, 1, false, &twoCes},     {FlashPart::ToshibaMlc, 0, false, &twoCes},
      {FlashPart::SamsungMlc, 1, false, &twoCes},     {FlashPart::IntelB27a, 1, false, &twoCes},
      {FlashPart::Hynix3dTlc, 1, false, &ceZero},     {FlashPart::MicronN28a, 1, true, &ceZero},
      {FlashPart::ToshibaMlc, 1, false, &ceZero},     {FlashPart::SamsungMlc, 1, false, &ceZero},
      {FlashPart::IntelB27a, 1, false, &ceZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.part) << " switch " << int(c.botSwitch)
                                    << (c.layout == &ceZero ? " all four blocks on CE 0" : ""));
    ASSERT_NO_FATAL_FAILURE(machineWith(c.part, c.botSwitch, nlohmann::json::object(), *c.layout));
    Bytes before = infoBlock();
    ASSERT_EQ(before.size(), 6144u);
    clear();
    ASSERT_EQ(update(), GlobalInfo::Success);
    EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
    EXPECT_EQ(drive().spec().revision, "KLU1B06");
    EXPECT_EQ(drive().spec().sections["sdk"]["firmware"], "KLU1B06");
    EXPECT_EQ(sent({0x06, 0x00, 0xCD, 0x02}), c.botSwitch ? 1u : 0u) << "the relink";
    EXPECT_EQ(sim::c7871::versionSwitch(drive()), 0);
    const Bytes after = infoBlock();
    ASSERT_EQ(after.size(), 6144u);
    EXPECT_EQ(after[1524], 0);
    EXPECT_EQ(after[1331], 0);
    const bool capacityChanged = !std::equal(after.begin() + 2436, after.begin() + 2444, before.begin() + 2436) ||
                                 after[2070] != before[2070];
    EXPECT_EQ(capacityChanged, c.capacity);
    if (c.capacity) {
      EXPECT_EQ(after[2070], 0x7B);
    }
    // It boots the new image again when it powers on.
    sim::maker::powerCycle(drive());
    EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
    EXPECT_EQ(drive().spec().revision, "KLU1B06");
  }
}

TEST_F(UpdateFlow7871, FailuresStopWithTheirCodeAndLeaveWhatTheyReached) {
  using testsupport::PackageDefect;
  const auto nothingButTheModeRead = [](const Reached& r) {
    EXPECT_EQ(r.requests, 1u) << "the INQUIRY of the first step";
  };
  const auto noInfoWrite = [](const Reached& r) {
    EXPECT_EQ(r.infoWrites, 0u);
    EXPECT_EQ(r.erases, 0u);
  };
  const auto noFlashWrite = [](const Reached& r) {
    EXPECT_EQ(r.erases, 0u);
    EXPECT_EQ(r.pageWrites, 0u);
  };
  const auto wrote = [](const Reached& r) { EXPECT_GT(r.pageWrites, 0u); };
  const auto package = [](PackageDefect d) {
    return [d](UpdateFlow7871& t) { t.files(testsupport::malformedPackage(d, t.image)); };
  };
  const auto remove = [](const char* name) { return [name](UpdateFlow7871&) { std::filesystem::remove(name); }; };
  const auto empty = [](const char* name) { return [name](UpdateFlow7871&) { flashtest::writeFile(name, ""); }; };
  // A file of 2 GiB (sparse): the target's ftell cannot give its length.
  const auto huge = [](const char* name) {
    return [name](UpdateFlow7871&) { std::filesystem::resize_file(name, uintmax_t{1} << 31); };
  };
  // One byte short of the length its reader took.
  const auto cutShort = [](const char* name) {
    return [name](UpdateFlow7871& t) {
      t.shortRead = std::make_unique<platform::ShortReadOnce>(name, std::filesystem::file_size(name) - 1);
    };
  };
  const auto folder = [](const char* name) {
    return [name](UpdateFlow7871&) {
      std::filesystem::remove(name);
      std::filesystem::create_directory(name);
    };
  };
  // Undecodable OTP areas of every die for the table of `flags`: no pass of them reads.
  const auto spoilOtp = [](uint8_t flags) {
    return [flags](UpdateFlow7871& t) {
      for (uint8_t ce = 0; ce < 2; ++ce)
        for (uint8_t die = 0; die < 2; ++die)
          for (uint8_t pass = 0; pass < 2; ++pass)
            sim::c7871::setOtpRetryAreaBytes(t.drive(), ce, uint8_t(die * 64), pass, flags, Bytes(8192, 0));
    };
  };
  const FailureCase cases[] = {
      {"no burner (nor firmware)", GlobalInfo::BurnerFileNotFound,
       [](UpdateFlow7871&) {
         std::filesystem::remove("burner.bin");
         std::filesystem::remove("firmware.bin");
       },
       nothingButTheModeRead},
      {"an empty burner", GlobalInfo::BurnerFileReadFailed, empty("burner.bin"), nothingButTheModeRead},
      {"a folder in the burner's place", GlobalInfo::BurnerFileNotFound, folder("burner.bin"), nothingButTheModeRead},
      {"a burner too long to take", GlobalInfo::BurnerFileLengthFailed, huge("burner.bin"), nothingButTheModeRead},
      {"a burner read short", GlobalInfo::BurnerFileReadFailed, cutShort("burner.bin"), nothingButTheModeRead},
      // The longest length that is taken (sparse; nothing of it is read).
      {"a burner of 2 GiB less a byte", GlobalInfo::BurnerFileReadFailed,
       [](UpdateFlow7871& t) {
         std::filesystem::resize_file("burner.bin", (uintmax_t{1} << 31) - 1);
         t.shortRead = std::make_unique<platform::ShortReadOnce>("burner.bin", 0);
       },
       nothingButTheModeRead},
      {"a firmware read short", GlobalInfo::FirmwareFileReadFailed, cutShort("firmware.bin"), nothingButTheModeRead},
      {"a CSV read short", GlobalInfo::CsvFileReadFailed, cutShort("flash.csv"), nothingButTheModeRead},
      {"no firmware", GlobalInfo::FirmwareFileNotFound, remove("firmware.bin"), nothingButTheModeRead},
      {"a firmware too long to take", GlobalInfo::FirmwareFileLengthFailed, huge("firmware.bin"),
       nothingButTheModeRead},
      {"an empty firmware", GlobalInfo::FirmwareFileReadFailed, empty("firmware.bin"), nothingButTheModeRead},
      {"no CSV", GlobalInfo::CsvFileNotFound, remove("flash.csv"), nothingButTheModeRead},
      {"an empty CSV", GlobalInfo::CsvFileReadFailed, empty("flash.csv"), nothingButTheModeRead},
      {"a CSV too long to take", GlobalInfo::CsvFileLengthFailed, huge("flash.csv"), nothingButTheModeRead},
      {"the marker at byte 0", GlobalInfo::FirmwareSizeUnknown, package(PackageDefect::MarkerAtStart),
       nothingButTheModeRead},
      {"an image the write cannot walk", GlobalInfo::FirmwareSizeUnknown,
       [](UpdateFlow7871& t) {
         Bytes broken = t.image;
         broken[3] ^= 1;
         t.files(testsupport::firmwarePackage(broken));
       },
       nothingButTheModeRead},
      {"a short ID page", GlobalInfo::FirmwareIdPageMissing, package(PackageDefect::ShortIdPage),
       nothingButTheModeRead},
      {"no pad page", GlobalInfo::FirmwarePadPageMissing, package(PackageDefect::NoPadPage), nothingButTheModeRead},
      {"the drive in its boot code", GlobalInfo::NotFirmwareMode, nullptr, nothingButTheModeRead,
       FlashPart::ToshibaMlc, {{"startMode", 2}}},
      {"the info block does not read", GlobalInfo::InfoBlockReadFailed, [](UpdateFlow7871& t) { t.fail(0x0600B1); },
       noInfoWrite},
      {"the version page does not read", GlobalInfo::VersionPageReadFailed,
       [](UpdateFlow7871& t) { t.fail(0x0605); }, noInfoWrite},
      {"the info block does not write", GlobalInfo::InfoBlockWriteFailed, [](UpdateFlow7871& t) { t.fail(0x0606); },
       [](const Reached& r) { EXPECT_EQ(r.relinks, 0u); }},
      {"the BOT selector not kept", GlobalInfo::BotSelectorNotKept,
       [](UpdateFlow7871& t) {
         sim::Fault f;
         f.kind = sim::Fault::Kind::Garbage;
         f.opcode = 0x0600B1;
         f.after = 1;
         f.remaining = 1;
         f.dataOnly = true;
         f.offset = 1524;
         f.length = 1;
         t.drive().faults().add(f);
       },
       [](const Reached& r) { EXPECT_EQ(r.relinks, 0u) << "no relink"; }},
      {"the relink refused", GlobalInfo::RelinkFailed, [](UpdateFlow7871& t) { t.fail(0x0600CD); }, noFlashWrite},
      {"the drive back in its boot code", GlobalInfo::RelinkFailed, nullptr, noFlashWrite, FlashPart::ToshibaMlc,
       {{"relinkMode", 2}}},
      {"the switch still asked", GlobalInfo::BotSwitchStillAsked, nullptr, noFlashWrite, FlashPart::ToshibaMlc,
       {{"relinkKeepsSwitch", true}}},
      // Each refusal is the command set's two tries.
      {"the jump to the boot code refused twice", GlobalInfo::JumpToBootCodeFailed,
       [](UpdateFlow7871& t) { t.fail(0x06B3, 4); }, noFlashWrite},
      {"an empty flash-ID page", GlobalInfo::FlashIdEmpty,
       [](UpdateFlow7871&) { flashtest::writeFile("FAKE_FLASH_ID.bin", std::string(512, '\0')); }, noFlashWrite},
      {"a corrupt burner", GlobalInfo::BurnerLoadFailed,
       [](UpdateFlow7871& t) {
         t.files(testsupport::firmwarePackage(t.image), testsupport::corruptBurnerImage(testsupport::kBurnerMode, 8192));
       },
       noFlashWrite},
      {"the SLC-mode OTP tables do not read", GlobalInfo::RetryTableD1Failed, spoilOtp(2), noFlashWrite,
       FlashPart::Hynix3dTlc},
      {"the TLC-mode OTP tables do not read", GlobalInfo::RetryTableD3Failed, spoilOtp(0), noFlashWrite,
       FlashPart::Hynix3dTlc},
      {"three firmware blocks", GlobalInfo::FirmwareBlocksNotFound, nullptr,
       [](const Reached& r) { EXPECT_EQ(r.pageWrites, 0u); }, FlashPart::ToshibaMlc, nlohmann::json::object(),
       testsupport::FirmwareFlashLayout{{{0, 10}, {0, 20}, {1, 10}}, {{0, 30}}, {}}},
      {"an erase that fails", GlobalInfo::FirmwareEraseFailed,
       [](UpdateFlow7871& t) { sim::nand::setEraseFails(t.drive(), 0, 0, 20); },
       [](const Reached& r) { EXPECT_EQ(r.pageWrites, 0u); }},
      {"a page that never reads back", GlobalInfo::CodeWriteFailed,
       [](UpdateFlow7871& t) { sim::nand::setReadBitFlips(t.drive(), 0, 0, 20, 4, {0, 11}); }, wrote},
      {"a code-pointer page that does not program", GlobalInfo::CodePointerWriteFailed,
       [](UpdateFlow7871& t) { sim::nand::setProgramFails(t.drive(), 0, 0, 20, 10); }, wrote},
      // Ten bits of every KiB of a code page of every block read flipped: the write's read-back
      // takes them, the boot's section check does not, and the old blocks are gone by then.
      {"written blocks the boot check refuses", GlobalInfo::NotFirmwareMode,
       [](UpdateFlow7871& t) {
         t.onFirstPageWrite([&t] {
           for (uint8_t ce : {0, 1})
             for (uint32_t block : {10u, 20u})
               sim::nand::setReadBitFlips(t.drive(), ce, 0, block, 4, std::vector<uint32_t>(16, 10));
         });
       },
       wrote},
      // All four blocks on CE 0, all rewritten; the table names 10 and 11. Two bits of a code page
      // of both read flipped: the write's read-back passes (few bits a KiB), the boot's section
      // CRC does not, and the boot finds nothing in the blocks the table names.
      {"written blocks the boot check refuses, all four blocks on CE 0", GlobalInfo::NotFirmwareMode,
       [](UpdateFlow7871& t) {
         for (uint32_t block : {10u, 11u}) sim::nand::setReadBitFlips(t.drive(), 0, 0, block, 4, {2});
       },
       [](const Reached& r) {
         EXPECT_GT(r.pageWrites, 0u);
         EXPECT_EQ(r.infoWrites, 1u) << "only the switch's: no final info block";
       },
       FlashPart::ToshibaMlc, nlohmann::json::object(),
       testsupport::FirmwareFlashLayout{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(machineWith(c.part, 1, c.controller, c.layout));
    std::filesystem::remove_all("burner.bin");
    files(testsupport::firmwarePackage(image));
    std::filesystem::remove("FAKE_FLASH_ID.bin");
    if (c.arrange) c.arrange(*this);
    clear();
    EXPECT_EQ(update(), c.result);
    (*m)->log().setObserver(nullptr);
    c.check(reached());
    EXPECT_NE(drive().spec().revision, "KLU1B06") << "the new image does not run";
    if (shortRead) {
      EXPECT_TRUE(shortRead->fired());
    }
    shortRead.reset();
  }
}

// The version rows of both updaters, with the boot of a new block that fails besides: a block
// written beside the erased one that boots nothing leaves no firmware to run.
TEST_F(UpdateFlow7871, TheEndCheckTakesOnlyATextThatTellsThePackageApart) {
  using testsupport::VersionEnd;
  const testsupport::FirmwareFlashLayout fourOnCeZero{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}};
  struct Case {
    testsupport::VersionEndRow row;
    bool newBlockFailsItsBoot;  // two bits of a code page of block 11 read flipped for the boot
    int result;
    bool written;      // the flash was touched
    const char* runs;  // the drive's version afterwards; null: it boots none
  };
  std::vector<Case> cases;
  for (const testsupport::VersionEndRow& row : testsupport::versionEndRows()) {
    const int result = row.end == VersionEnd::Runs           ? GlobalInfo::Success
                       : row.end == VersionEnd::UnreadBefore ? GlobalInfo::VersionPageReadFailed
                                                             : GlobalInfo::CodeWriteFailed;
    cases.push_back({row, false, result, row.written(), row.runs()});
  }
  cases.push_back({{"texts alike in eight characters, the new block failing", "KLU1B05_01", "KLU1B05_02", {},
                    VersionEnd::Indistinct},
                   true, GlobalInfo::CodeWriteFailed, false, "KLU1B05_01"});
  cases.push_back({{"a text that differs, the new block failing", "KLU1B05", "KLU1B06", {}, VersionEnd::Runs},
                   true, GlobalInfo::NotFirmwareMode, true, nullptr});
  // Every maker's flash.
  for (const FlashPart flashPart : {FlashPart::ToshibaMlc, FlashPart::Hynix3dTlc, FlashPart::MicronN28a,
                                    FlashPart::SamsungMlc, FlashPart::IntelB27a})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row.name << ", part " << int(flashPart));
    oldVersion = c.row.old;
    ASSERT_NO_FATAL_FAILURE(machineWith(flashPart, 1, nlohmann::json::object(), fourOnCeZero));
    files(testsupport::firmwarePackage(testsupport::codeImage(c.row.package, {64, 0, 96, 8})));
    if (c.newBlockFailsItsBoot) sim::nand::setReadBitFlips(drive(), 0, 0, 11, 4, {2});
    for (const sim::Fault& f : c.row.faults) drive().faults().add(f);
    // Every firmware block is written: beside a block 11 that fails its boot, block 10 holds the
    // new image, and the drive runs it.
    const bool newImageBesideIt = c.newBlockFailsItsBoot && c.written;
    const char* runs = newImageBesideIt ? c.row.package : c.runs;
    clear();
    EXPECT_EQ(update(), newImageBesideIt ? GlobalInfo::Success : c.result);
    drive().faults().clear();
    const Reached r = reached();
    EXPECT_EQ(r.erases + r.pageWrites > 0, c.written);
    if (!c.written) {
      EXPECT_EQ(r.infoWrites, 0u) << "nothing changed";
    }
    sim::maker::powerCycle(drive());
    if (runs) {
      EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
      EXPECT_EQ(drive().spec().revision, runs);
    } else {
      EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
    }
  }
  oldVersion = "KLU1B05";
}

// Every firmware-block layout the drive boots, on every maker's flash, updated once and then
// again, each run judged by what the drive runs after a power cycle. The write erases the blocks
// of the CEs other than 0 before its first new block: a layout without a block on CE 0 would be
// left with nothing to boot, and is refused with no firmware block touched.
TEST_F(UpdateFlow7871, EveryLayoutTheDriveBootsIsUpdatedTwiceOrRefusedUntouched) {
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
      {"one on CE 0, three on CE 1", Layout{{{0, 10}, {1, 10}, {1, 11}, {1, 20}}, {}, {}}, true},
      {"four on CE 1", Layout{{{1, 10}, {1, 20}, {1, 11}, {1, 21}}, {}, {}}, false},
  };
  size_t runs = 0;
  for (const FlashPart flashPart : {FlashPart::ToshibaMlc, FlashPart::Hynix3dTlc, FlashPart::MicronN28a,
                                    FlashPart::SamsungMlc, FlashPart::IntelB27a})
    for (const Case& c : layouts) {
      SCOPED_TRACE(testing::Message() << c.name << ", part " << int(flashPart));
      ASSERT_NO_FATAL_FAILURE(machineWith(flashPart, 1, nlohmann::json::object(), c.layout));
      std::vector<Bytes> before;
      for (const testsupport::BlockPlace& p : c.layout.firmware)
        before.push_back(sim::nand::pageData(drive(), p.ce, 0, p.block, 2));
      for (const char* version : {"KLU1B06", "KLU1B07"}) {
        SCOPED_TRACE(version);
        files(testsupport::updatePackage(version));
        clear();
        const int result = update();
        ++runs;
        const Reached r = reached();
        sim::maker::powerCycle(drive());
        ASSERT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
        if (!c.updates) {
          EXPECT_EQ(result, GlobalInfo::FirmwareBlocksNotFound);
          EXPECT_EQ(r.erases + r.pageWrites, 0u);
          for (size_t k = 0; k < before.size(); ++k) {
            const testsupport::BlockPlace& p = c.layout.firmware[k];
            EXPECT_EQ(sim::nand::pageData(drive(), p.ce, 0, p.block, 2), before[k]) << int(p.ce) << "/" << p.block;
          }
          EXPECT_EQ(drive().spec().revision, oldVersion);
          break;
        }
        EXPECT_EQ(result, GlobalInfo::Success);
        EXPECT_EQ(drive().spec().revision, version);
      }
    }
  std::printf("[ table    ] flash tool layouts: %zu runs\n", runs);
}

// A drive updated by other tools may keep, in blocks its table does not name, another image whose
// eight characters are the package's. Blocks 10 and 11 hold "KLU1B07" and boot, 20 and 21
// "KLU1B05_01"; the package is "KLU1B05_02". The pages of block 11 behind its ID page read with
// two bits a KiB flipped: within the read-back's allowance, past the boot's CRCs. A write that
// left block 11 the only new block would have the drive boot block 20, whose text passes the end
// check; every firmware block gets the new image, and the drive runs it. Judged by the drive: the
// whole version it boots after a power cycle, and every block's header page, so that no block
// keeps an image another boot could take for the package's.
TEST_F(UpdateFlow7871, AnotherImageWithThePackagesTextDoesNotPassForIt) {
  for (const FlashPart flashPart : {FlashPart::ToshibaMlc, FlashPart::MicronN28a, FlashPart::SamsungMlc}) {
    SCOPED_TRACE(int(flashPart));
    oldVersion = "KLU1B07";
    ASSERT_NO_FATAL_FAILURE(
        machineWith(flashPart, 1, nlohmann::json::object(), testsupport::FirmwareFlashLayout{{{0, 10}, {0, 11}}, {}, {}}));
    testsupport::seedFirmwareFlash(drive(), "KLU1B05_01", testsupport::FirmwareFlashLayout{{{0, 20}, {0, 21}}, {}, {}});
    sim::maker::powerCycle(drive());
    ASSERT_EQ(drive().spec().revision, "KLU1B07");
    files(testsupport::updatePackage("KLU1B05_02"));
    for (uint32_t page = 1; page < 24; ++page)
      sim::nand::setReadBitFlips(drive(), 0, 0, 11, page, std::vector<uint32_t>(16, 2));
    clear();
    EXPECT_EQ(update(), GlobalInfo::Success);
    sim::maker::powerCycle(drive());
    EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
    EXPECT_EQ(drive().spec().revision, "KLU1B05_02");
    for (const uint32_t block : {10u, 11u, 20u, 21u})
      EXPECT_EQ(sim::c7871::codeVersion(sim::nand::pageData(drive(), 0, 0, block, 1).data()), "KLU1B05_02") << block;
  }
  oldVersion = "KLU1B05";
}

// The scan ends once it holds four firmware and four banking blocks: an image further up the
// flash is never seen by it, yet the boot code takes it when none of the new blocks' pointer
// pages checks. Blocks 40 and 41 hold "KLU1B05_01", whose eight characters are the package's
// "KLU1B05_02"; the ID pages of the four new blocks read with two bits a KiB flipped (within the
// read-back's allowance, past the boot's CRC). The drive then runs block 40's image, which no
// version text tells from the package's: the update is refused before anything is erased.
TEST_F(UpdateFlow7871, AnImageTheScanDidNotReachWithThePackagesTextRefusesTheUpdate) {
  const testsupport::FirmwareFlashLayout layout{
      {{0, 10}, {0, 11}, {0, 20}, {0, 21}}, {{0, 2}, {0, 3}, {1, 2}, {1, 3}}, {}};
  for (const FlashPart flashPart : {FlashPart::ToshibaMlc, FlashPart::MicronN28a, FlashPart::SamsungMlc}) {
    for (const bool sharesText : {true, false}) {
      SCOPED_TRACE(testing::Message() << int(flashPart) << (sharesText ? ", text shared" : ", text apart"));
      oldVersion = "KLU1B07";
      ASSERT_NO_FATAL_FAILURE(machineWith(flashPart, 1, nlohmann::json::object(), layout));
      testsupport::seedFirmwareFlash(drive(), sharesText ? "KLU1B05_01" : "KLU1B04",
                                     testsupport::FirmwareFlashLayout{{{0, 40}, {0, 41}}, {}, {}});
      sim::maker::powerCycle(drive());
      ASSERT_EQ(drive().spec().revision, "KLU1B07");
      files(testsupport::updatePackage("KLU1B05_02"));
      onFirstPageWrite([this] {
        for (const uint32_t block : {10u, 11u, 20u, 21u})
          sim::nand::setReadBitFlips(drive(), 0, 0, block, 0, std::vector<uint32_t>(16, 2));
      });
      clear();
      const int result = update();
      (*m)->log().setObserver(nullptr);
      const Reached r = reached();
      sim::maker::powerCycle(drive());
      if (sharesText) {
        // Refused with every firmware block as it was: the old image still boots.
        EXPECT_EQ(result, GlobalInfo::CodeWriteFailed);
        EXPECT_EQ(r.pageWrites, 0u);
        EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
        EXPECT_EQ(drive().spec().revision, "KLU1B07");
      } else {
        // Written; the drive boots block 40's other image, and the end check sees it.
        EXPECT_NE(result, GlobalInfo::Success);
        EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
        EXPECT_EQ(drive().spec().revision, "KLU1B04");
      }
    }
  }
  oldVersion = "KLU1B05";
}

// A flash record of the drive's part with fields the write cannot work from (the downloaded
// table may give 0 for any of them) is refused before the scan, whose banking blocks it erases:
// after a power cycle every block holds what it held and the old image boots.
TEST_F(UpdateFlow7871, AFlashRecordWithZeroOrOddFieldsIsRefusedBeforeAnyErase) {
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
  for (const FlashPart flashPart : {FlashPart::ToshibaMlc, FlashPart::Hynix3dTlc, FlashPart::MicronN28a})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", part " << int(flashPart));
      ASSERT_NO_FATAL_FAILURE(machineWith(flashPart, 1, nlohmann::json::object(), layout));
      flashtest::writeFile("flash.csv", testsupport::flashInfoHeader() +
                                            testsupport::flashPartRow(flashPart, 64, 2, c.changed));
      // Each block's first page (banking blocks counted in die strides of 512).
      const auto firstPages = [&] {
        std::vector<Bytes> pages;
        for (const auto* places : {&layout.firmware, &layout.banking})
          for (const testsupport::BlockPlace& p : *places)
            pages.push_back(sim::nand::pageData(drive(), p.ce, p.block / 512, p.block % 512, 0));
        return pages;
      };
      const std::vector<Bytes> before = firstPages();
      clear();
      const int result = update();
      // No firmware blocks are found with nothing counted; a page the write does not lay out is its refusal.
      EXPECT_TRUE(result == GlobalInfo::FirmwareBlocksNotFound || result == GlobalInfo::CodeWriteFailed) << result;
      const Reached r = reached();
      EXPECT_EQ(r.erases, 0u);
      EXPECT_EQ(r.pageWrites, 0u);
      sim::maker::powerCycle(drive());
      EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
      EXPECT_EQ(drive().spec().revision, oldVersion);
      const std::vector<Bytes> after = firstPages();
      for (size_t k = 0; k < before.size(); ++k)
        EXPECT_TRUE(after[k] == before[k]) << "block " << k << " of the firmware and banking blocks changed";
      std::printf("[ record   ] %s, part %d: result %d\n", c.name, int(flashPart), result);
    }
}

TEST_F(UpdateFlow7871, AFinalInfoBlockThatDoesNotWriteFailsTheUpdate) {
  // The switch's write passes; the final block's (both of the command set's tries) is refused.
  ASSERT_NO_FATAL_FAILURE(machineWith(FlashPart::ToshibaMlc));
  fail(0x0606, -1, sim::Fault::Kind::FailRequest, 1);
  EXPECT_EQ(update(), GlobalInfo::InfoBlockWriteFailed);
  EXPECT_EQ(reached().infoWrites, 3u);
  EXPECT_EQ(sent({0x06, 0x00, 0xCD, 0x02}), 1u) << "the relink between them";
  // The image is in; the block keeps what the switch left in it.
  EXPECT_EQ(drive().spec().revision, "KLU1B06");
}

TEST_F(UpdateFlow7871, AKeptPageWhoseCrcNoLongerHoldsStopsBeforeCeZeroIsErased) {
  // Two bits of the page flip where the read does not notice (bytes 1024 and 1536): carried over,
  // they would go into every new block under a fresh CRC.
  struct Case {
    FlashPart part;
    uint32_t page;  // of CE 0's block 20, the block the read pass reads
  };
  for (const Case& c : {Case{FlashPart::ToshibaMlc, 0}, Case{FlashPart::Hynix3dTlc, 0}}) {
    SCOPED_TRACE(int(c.part));
    ASSERT_NO_FATAL_FAILURE(machineWith(c.part));
    const Bytes before10 = sim::nand::pageData(drive(), 0, 0, 10, 0), before20 = sim::nand::pageData(drive(), 0, 0, 20, 0);
    sim::nand::setReadBitFlips(drive(), 0, 0, 20, c.page, {0, 2});
    clear();
    EXPECT_EQ(update(), GlobalInfo::CodeWriteFailed);
    const Reached r = reached();
    EXPECT_EQ(r.pageWrites, 0u);
    // The scan's banking blocks aside, no firmware block is erased: the pages are checked first.
    std::vector<std::pair<uint8_t, uint32_t>> firmwareErases;
    for (const Bytes& e : tunnelled(0xCE)) {
      const uint32_t block = e[5] | e[6] << 8;
      if (block == 10 || block == 20) firmwareErases.emplace_back(e[4], block);
    }
    EXPECT_EQ(firmwareErases, (std::vector<std::pair<uint8_t, uint32_t>>{}));
    EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 10, 0), before10);
    EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 20, 0), before20);
  }
  // A Hynix block the update wrote keeps its retry-record page before its code-pointer page, as
  // its ID page says: the next update carries that page over, and checks it first.
  ASSERT_NO_FATAL_FAILURE(machineWith(FlashPart::Hynix3dTlc));
  ASSERT_EQ(update(), GlobalInfo::Success);
  files(testsupport::firmwarePackage(testsupport::codeImage("KLU1B07", {64, 0, 96, 8})));
  const Bytes id = sim::nand::pageData(drive(), 0, 0, 20, 0);
  const uint32_t retryPage = id[223] | id[224] << 8;
  ASSERT_EQ(retryPage + 1, uint32_t(id[36] | id[37] << 8));
  sim::nand::setReadBitFlips(drive(), 0, 0, 20, retryPage, {0, 2});
  clear();
  EXPECT_EQ(update(), GlobalInfo::CodeWriteFailed);
  EXPECT_EQ(reached().pageWrites, 0u);
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 20, 0), id);
}

TEST_F(UpdateFlow7871, TheModeFoundBeforeTheBurnerLoadDecidesIt) {
  // The mode reads of the update on a drive whose byte 247 is set: the first step's, the reopen's
  // after the relink, the boot-code jump's check, the two flash-ID reads' and the code writer's
  // init; then the one that decides the burner load.
  constexpr unsigned kReadsBefore = 6;
  struct Case {
    Mode found;
    int result;
    bool jumpIgnored = false;
  } cases[] = {
      {Mode::Burner, GlobalInfo::Success},
      {Mode::Burner, GlobalInfo::JumpToBootCodeFailed, true},
      {Mode::Firmware, GlobalInfo::UnexpectedMode},
      {Mode::Rdt, GlobalInfo::UnexpectedMode},
      {Mode::FirmwareBurner, GlobalInfo::UnexpectedMode},
      {Mode::RmaBurner, GlobalInfo::UnexpectedMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.found) << (c.jumpIgnored ? ", the jump ignored" : ""));
    ASSERT_NO_FATAL_FAILURE(machineWith(FlashPart::ToshibaMlc));
    sim::c7871::restartAtInquiry(drive(), c.found, kReadsBefore);
    if (c.jumpIgnored) {
      // The firmware's jump of the eighth step passes; the burner's is acknowledged and ignored.
      sim::Fault f;
      f.kind = sim::Fault::Kind::CommandBlock;
      f.opcode = 0x78710000 | 0x02;
      f.blockIgnored = true;
      f.after = 1;
      f.remaining = 1;
      drive().faults().add(f);
    }
    clear();
    EXPECT_EQ(update(), c.result);
    size_t bootJumps = 0, programRam = 0;
    // The command blocks as submitted (06 FE C0): sub-op at byte 48, the jump's target at 49.
    for (const sim::CommandRecord& r : (*m)->log().all()) {
      const Bytes& k = r.command;
      if (k.size() < 3 || k[0] != 0x06 || k[1] != 0xFE || k[2] != 0xC0 || r.dataOut.size() < 50) continue;
      bootJumps += r.dataOut[48] == 0x02 && r.dataOut[49] == 1;
      programRam += r.dataOut[48] == 0x12;
    }
    const Reached r = reached();
    if (c.result == GlobalInfo::Success) {
      EXPECT_EQ(bootJumps, 1u) << "the burner sent back to the boot code";
      EXPECT_GT(programRam, 0u);
      EXPECT_EQ(drive().spec().revision, "KLU1B06");
      continue;
    }
    EXPECT_EQ(bootJumps, c.jumpIgnored ? 1u : 0u);
    EXPECT_EQ(programRam, 0u) << "no burner load";
    EXPECT_EQ(r.erases + r.pageWrites, 0u);
    EXPECT_EQ(sim::c7871::mode(drive()), c.found) << "the drive left where it was found";
  }
}

TEST_F(UpdateFlow7871, AHynixFlashOfMoreLogicalCEsThanTheRecordsHoldReadsNoOtp) {
  // Logical CEs are CEs x dies (x one channel), the dies a power of two: 40 and 48 are the
  // counts nearest the bound that a flash of up to eight CEs gives.
  struct Case {
    uint8_t ces;
    uint8_t dies;
    int result;
    size_t otpReads;  // both tables of every die, the first pass reading
  } cases[] = {
      {5, 8, GlobalInfo::Success, 5 * 8 * 2},
      {6, 8, GlobalInfo::RetryTableD1Failed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.ces) << " CEs of " << int(c.dies) << " dies");
    ASSERT_NO_FATAL_FAILURE(machineWith(FlashPart::Hynix3dTlc, 1, nlohmann::json::object(),
                                        testsupport::FirmwareFlashLayout(), 0,
                                        testsupport::firmwareFlash(FlashPart::Hynix3dTlc, 64, c.ces, c.dies)));
    flashtest::writeFile("flash.csv", testsupport::flashInfoHeader() +
                                          testsupport::flashPartRow(FlashPart::Hynix3dTlc, 64, c.dies));
    // Every die's areas (the die offset is a byte: dies four apart share theirs).
    for (uint8_t ce = 0; ce < c.ces; ++ce)
      for (uint8_t die = 0; die < c.dies; ++die) {
        sim::c7871::setOtpRetryArea(drive(), ce, uint8_t(die * 64), 1, 2, 50, 1, testsupport::otpTable(1, ce, die));
        sim::c7871::setOtpRetryArea(drive(), ce, uint8_t(die * 64), 1, 0, 50, 7, testsupport::otpTable(7, ce, die));
      }
    clear();
    EXPECT_EQ(update(), c.result);
    size_t otpReads = 0;
    for (const Bytes& b : tunnelled(0xBF)) otpReads += b[3] == 0x02;
    EXPECT_EQ(otpReads, c.otpReads);
    EXPECT_EQ(drive().spec().revision, c.result == GlobalInfo::Success ? "KLU1B06" : "KLU1B05");
    if (c.result != GlobalInfo::Success) {
      const Reached r = reached();
      EXPECT_EQ(r.erases + r.pageWrites, 0u);
    }
  }
}

// Bits 783 and 939: bank 3, bits 15 and 171 of it.
constexpr uint32_t kBit783InBank = 15;
constexpr uint32_t kBit939InBank = 171;

TEST_F(UpdateFlow7871, BothThreeDBitsSetTheFrameReadsAndTheApBit) {
  ASSERT_NO_FATAL_FAILURE(machineWith(FlashPart::ToshibaMlc));
  sim::c7871::setEfuseBit(drive(), 3, kBit783InBank, true);
  sim::c7871::setEfuseBit(drive(), 3, kBit939InBank, true);
  clear();
  ASSERT_EQ(update(), GlobalInfo::Success);
  EXPECT_EQ(drive().spec().revision, "KLU1B06");
  const auto ldpc = tunnelled(0x15);
  ASSERT_FALSE(ldpc.empty());
  for (const Bytes& l : ldpc) EXPECT_EQ(l[3], 7) << "LDPC mode 7";
  const auto reads = tunnelled(0xF8);
  ASSERT_FALSE(reads.empty());
  for (const Bytes& f : reads) EXPECT_EQ(f[9], 0x14) << "the 3-D frame read";
  EXPECT_NE(lastApSent().at(223) & 0x10, 0) << "the AP's 3-D bit";
}

TEST_F(UpdateFlow7871, AnEfuseBitThatDoesNotReadStopsBeforeTheScan) {
  // Both bits set: a failed read taken for a set bit would ask for the frame reads.
  for (int failing : {0, 1}) {
    SCOPED_TRACE(failing == 0 ? "bit 783" : "bit 939");
    ASSERT_NO_FATAL_FAILURE(machineWith(FlashPart::ToshibaMlc));
    sim::c7871::setEfuseBit(drive(), 3, kBit783InBank, true);
    sim::c7871::setEfuseBit(drive(), 3, kBit939InBank, true);
    sim::Fault f;
    f.kind = sim::Fault::Kind::CommandBlock;
    f.opcode = 0x06F64A;
    f.cdbPrefix = {0x06, 0xF6, 0x4A, 0x03, 0x03};  // a read of bank 3
    f.after = failing;
    f.remaining = 1;
    drive().faults().add(f);
    clear();
    EXPECT_EQ(update(), GlobalInfo::BurnerLoadFailed);
    EXPECT_EQ(tunnelled(0x4A).size(), 3u + failing) << "bit 717 twice, then bank 3";
    EXPECT_TRUE(tunnelled(0xF8).empty()) << "no frame read";
    EXPECT_TRUE(tunnelled(0x15).empty()) << "no LDPC mode";
    const Reached r = reached();
    EXPECT_EQ(r.erases, 0u);
    EXPECT_EQ(r.pageWrites, 0u);
    EXPECT_NE(drive().spec().revision, "KLU1B06");
  }
}

TEST_F(UpdateFlow7871, AMicronRetryLoadThatFailsStillEndsInSuccess) {
  ASSERT_NO_FATAL_FAILURE(machineWith(FlashPart::MicronN28a));
  sim::Fault f;
  f.kind = sim::Fault::Kind::CommandBlock;
  f.opcode = 0x06F6BF;
  f.cdbPrefix = {0x06, 0xF6, 0xBF, 0x00};  // the table load
  drive().faults().add(f);
  clear();
  EXPECT_EQ(update(), GlobalInfo::Success);
  EXPECT_EQ(drive().spec().revision, "KLU1B06");
  size_t loads = 0;
  for (const Bytes& b : tunnelled(0xBF)) loads += b[3] == 0x00;
  EXPECT_GE(loads, 2u) << "the loads of both tables were sent";
  size_t failed = 0;
  for (const sim::CommandRecord& r : (*m)->log().all()) failed += r.note.find("(fault)") != std::string::npos;
  EXPECT_EQ(failed, loads) << "and every one failed";
}

TEST_F(UpdateFlow7871, AHynixPackageWithoutItsTableIsWrittenWithoutTablePages) {
  ASSERT_NO_FATAL_FAILURE(machineWith(FlashPart::Hynix3dTlc));
  files(testsupport::firmwarePackage(image, 0));
  ASSERT_EQ(update(), GlobalInfo::Success);
  EXPECT_EQ(drive().spec().revision, "KLU1B06");
  // ID page bytes 216-218 as the package's ID page has them: no table pages announced.
  const Bytes id = sim::nand::pageData(drive(), 0, 0, 20, 0);
  const Bytes file = testsupport::idPageFile();
  EXPECT_EQ(Bytes(id.begin() + 216, id.begin() + 219), Bytes(file.begin() + 216, file.begin() + 219));
}

TEST_F(UpdateFlow7871, DriveNumbersAbove127OpenTheirOwnDrive) {
  ASSERT_NO_FATAL_FAILURE(machineWith(FlashPart::ToshibaMlc, 0, nlohmann::json::object(),
                                      testsupport::FirmwareFlashLayout(), 200));
  EXPECT_EQ(update(200), GlobalInfo::Success);
  EXPECT_EQ((*m)->drive(200)->spec().revision, "KLU1B06");
}

TEST_F(UpdateFlow7871, ClearInfoBlockFieldByLetter) {
  struct Case {
    const char* name;
    Mode mode;
    uint8_t field;
    int fault;
    int result;
  } cases[] = {
      {"the field set", Mode::Firmware, 0x5A, 0, GlobalInfo::Success},
      {"the field clear", Mode::Firmware, 0, 0, GlobalInfo::InfoBlockFieldAlreadyClear},
      {"not in firmware mode", Mode::BootCode, 0x5A, 0, GlobalInfo::NotFirmwareMode},
      {"the read fails", Mode::Firmware, 0x5A, 0x0600B1, GlobalInfo::InfoBlockReadFailed},
      {"the write fails", Mode::Firmware, 0x5A, 0x0606, GlobalInfo::InfoBlockWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.reset();
    m = std::make_unique<ScopedMachine>([](sim::MachineBuilder& b) { machineIn(b, Mode::Firmware); });
    Bytes info = infoBlock();
    ASSERT_EQ(info.size(), 6144u);
    info[2481] = c.field;
    {
      UFWDeviceDesc d{};
      Cmd7871 w(&d, "logs");
      ASSERT_NE(w.SetDeviceType(kType7871), INVALID_HANDLE_VALUE);
      w.Get_Running_Mode_7871();
      ASSERT_EQ(w.NT_WriteInfoBlock(1, w.GetHandle(), 0, info.data()), 0);
    }
    if (c.mode != Mode::Firmware) {
      (*m)->drive(0)->spec().sections["controller7871"]["startMode"] = static_cast<unsigned>(c.mode);
      sim::maker::powerCycle(drive());
    }
    if (c.fault) fail(c.fault);
    clear();
    const size_t handles = platform::openHandleCount();
    {
      W35FWUpdater u;
      EXPECT_EQ(u.ClearInfoBlockField('E'), c.result);
      EXPECT_EQ(platform::openHandleCount(), handles + 1) << "only the volume's handle";
    }
    EXPECT_EQ(platform::openHandleCount(), handles);
    drive().faults().clear();
    const Reached r = reached();
    // A refused write is the command set's two tries.
    EXPECT_EQ(r.infoWrites, c.result == GlobalInfo::Success ? 1u : c.result == GlobalInfo::InfoBlockWriteFailed ? 2u : 0u);
    if (c.mode == Mode::Firmware) {
      const Bytes after = infoBlock();
      ASSERT_EQ(after.size(), 6144u);
      EXPECT_EQ(after[2481], c.result == GlobalInfo::Success ? 0 : c.field);
    }
  }
}

// Every SCSI request of a sound clear failed in turn, in each way a drive fails one, judged by
// the drive's info block after a power cycle: 0 only with the field clear; a failure leaves the
// rest of the block as it was and the field as it was or clear.
TEST_F(UpdateFlow7871, EveryStepOfClearInfoBlockFieldFailedInTurn) {
  using testsupport::StepFault;
  Bytes before;
  const auto fresh = [this, &before] {
    m.reset();
    m = std::make_unique<ScopedMachine>([](sim::MachineBuilder& b) { machineIn(b, Mode::Firmware); });
    before = infoBlock();
    ASSERT_EQ(before.size(), 6144u);
    before[2481] = 0x5A;
    UFWDeviceDesc d{};
    Cmd7871 w(&d, "logs");
    ASSERT_NE(w.SetDeviceType(kType7871), INVALID_HANDLE_VALUE);
    w.Get_Running_Mode_7871();
    ASSERT_EQ(w.NT_WriteInfoBlock(1, w.GetHandle(), 0, before.data()), 0);
  };
  const auto clearField = [] {
    W35FWUpdater u;
    return u.ClearInfoBlockField('E');
  };
  ASSERT_NO_FATAL_FAILURE(fresh());
  clear();
  ASSERT_EQ(clearField(), GlobalInfo::Success);
  const std::vector<testsupport::SweptRequest> sound = testsupport::sweptRequests(**m, 0);
  ASSERT_FALSE(sound.empty());
  testsupport::SweepTally tally;
  tally.requests = sound.size();
  tally.step = 1;
  for (size_t k = 0; k < sound.size(); ++k)
    for (StepFault way : {StepFault::Refused, StepFault::Short, StepFault::Failed, StepFault::Gone}) {
      if (!testsupport::stepFaultApplies(way, sound[k])) continue;
      ASSERT_NO_FATAL_FAILURE(fresh());
      clear();
      const auto [result, where] =
          testsupport::faultedRun(**m, 0, sound, k, way, tally, GlobalInfo::Success, clearField);
      const Bytes after = infoBlock();
      ASSERT_EQ(after.size(), 6144u) << where;
      Bytes rest = after;
      rest[2481] = before[2481];
      EXPECT_EQ(rest, before) << where << ": the rest of the block";
      if (result == GlobalInfo::Success) {
        EXPECT_EQ(after[2481], 0) << where;
      } else {
        EXPECT_TRUE(after[2481] == 0 || after[2481] == 0x5A) << where;
      }
    }
  std::printf("[ sweep    ] clear of the info-block field: %s\n", tally.summary().c_str());
}

TEST_F(UpdateFlow7871, ConcurrentUpdatesOfTwoDrivesRunOneAfterTheOther) {
  m.reset();
  m = std::make_unique<ScopedMachine>([](sim::MachineBuilder& b) {
    for (uint32_t n : {0u, 1u}) {
      sim::DriveSpec d = testsupport::firmwareFlashDrive();
      d.number = n;
      testsupport::withFirmwareFlash(d, FlashPart::ToshibaMlc);
      b.addDrive(d);
    }
  });
  for (uint32_t n : {0u, 1u}) testsupport::seedAndBoot(*(*m)->drive(n), "KLU1B05");
  clear();
  int results[2] = {-1, -1};
  std::thread first([&] { results[0] = update(0); });
  std::thread second([&] { results[1] = update(1); });
  first.join();
  second.join();
  EXPECT_EQ(results[0], GlobalInfo::Success);
  EXPECT_EQ(results[1], GlobalInfo::Success);
  for (uint32_t n : {0u, 1u}) EXPECT_EQ((*m)->drive(n)->spec().revision, "KLU1B06") << n;
  // The requests of one update all come before the other's.
  size_t switches = 0;
  uint32_t last = UINT32_MAX;
  for (const sim::CommandRecord& r : (*m)->log().all()) {
    if (last != UINT32_MAX && r.drive != last) ++switches;
    last = r.drive;
  }
  EXPECT_EQ(switches, 1u);
}

// The sweeps run one set-up a case, so that CTest spreads them over the cores, each process
// within its time.
class UpdateFlow7871Sweep : public UpdateFlow7871, public testing::WithParamInterface<size_t> {};

using testsupport::SweptFlash;

const std::vector<SweptFlash>& sweptFlashes() {
  static const std::vector<SweptFlash> flashes = {
      {"Toshiba", FlashPart::ToshibaMlc, testsupport::FirmwareFlashLayout()},
      {"MicronFourOnCe0", FlashPart::MicronN28a,
       testsupport::FirmwareFlashLayout{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}}},
      {"Hynix", FlashPart::Hynix3dTlc, testsupport::FirmwareFlashLayout()},
  };
  return flashes;
}

// Every SCSI request of a sound update failed in turn, in each way a drive fails one: the update
// answers 0 only when the drive, powered on again, runs the package's image; otherwise it answers
// a failure and the drive still boots an image, the old one or the new.
TEST_P(UpdateFlow7871Sweep, EveryStepFailedInTurn) {
  const SweptFlash& flash = sweptFlashes().at(GetParam() / testsupport::kSweptWays);
  testsupport::TableSweep t = sweepOfThisUpdater();
  t.arrange = [&] { machineWith(flash.part, 1, nlohmann::json::object(), flash.layout); };
  t.before = "KLU1B05";
  t.version = "KLU1B06";
  t.label = std::string("flash tool, ") + flash.name;
  testsupport::sweepEveryStep(testsupport::kSweptWay[GetParam() % testsupport::kSweptWays], t);
}

INSTANTIATE_TEST_SUITE_P(Flashes, UpdateFlow7871Sweep, testing::Range<size_t>(0, sweptFlashes().size() * testsupport::kSweptWays),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return testsupport::sweptFlashCase(sweptFlashes(), info.param);
                         });

class UpdateFlow7871Table : public UpdateFlow7871, public testing::WithParamInterface<size_t> {};

using testsupport::SweptSetup;

const std::vector<SweptSetup>& sweptSetups() {
  const testsupport::SweptLayouts& l = testsupport::sweptLayouts();
  const auto& [twoACe, fourOnCe0, fourOnCe1, oneAndThree, threeAndOne, earlyStop, plain] = l;
  static const std::vector<SweptSetup> setups = {
      {"TwoACeFirst", FlashPart::MicronN28a, twoACe, false, plain, nullptr, false},
      {"OneAndThreeSecond", FlashPart::ToshibaMlc, oneAndThree, true, plain, nullptr, false},
      {"ThreeAndOneFirst", FlashPart::IntelB27a, threeAndOne, false, plain, nullptr, false},
      {"FourOnCe0Second", FlashPart::Hynix3dTlc, fourOnCe0, true, plain, nullptr, false},
      // 59 code pages of 16 KiB: with the ID, header, trailer, pad and pointer pages, the block's 64.
      {"AnImageToTheBlocksLastPage", FlashPart::ToshibaMlc, twoACe, false, {1888}, nullptr, false},
      {"AnImagePastTheScansEndSharingTheFirstCharacters", FlashPart::ToshibaMlc, earlyStop, false, plain, "KLU1B0",
       false},
      {"FourOnCe1", FlashPart::SamsungMlc, fourOnCe1, false, plain, nullptr, true},
  };
  return setups;
}

// The sweep over a table of drives: every layout the drive boots (and the one it refuses), every
// maker, a first and a second update, an image that fills the block to its last page, a flash
// whose scan ends before another image that shares the package's first characters.
TEST_P(UpdateFlow7871Table, EveryStepFailedInTurn) {
  const size_t si = GetParam();
  const SweptSetup& su = sweptSetups().at(si);
  testsupport::TableSweep t = sweepOfThisUpdater();
  t.version = su.second ? "KLU1B07" : "KLU1B06";
  t.before = su.second ? "KLU1B06" : oldVersion;
  t.arrange = [&] {
    ASSERT_NO_FATAL_FAILURE(machineWith(su.part, 1, nlohmann::json::object(), su.layout));
    ASSERT_NO_FATAL_FAILURE(testsupport::seedOtherImage(drive(), su, oldVersion));
    if (su.second) {
      files(testsupport::updatePackage("KLU1B06"));
      ASSERT_EQ(update(), GlobalInfo::Success);
      sim::maker::powerCycle(drive());
      ASSERT_EQ(drive().spec().revision, "KLU1B06");
    }
    files(testsupport::firmwarePackage(testsupport::codeImage(t.version, su.sections)));
    clear();
  };
  t.label = "flash tool table";
  testsupport::sweepTable(si, su, t);
}

INSTANTIATE_TEST_SUITE_P(Drives, UpdateFlow7871Table, testing::Range<size_t>(0, sweptSetups().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return std::string(sweptSetups().at(info.param).name);
                         });

}  // namespace
