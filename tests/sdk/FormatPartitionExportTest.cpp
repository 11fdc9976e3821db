// The partition format export on simulated older-family devices: mode 7 (secure LUN 0 at F:
// without a partition table, public LUN 1 at E: with one), mode 21 (CD-ROM E:, secure F:) and
// mode 30 (a CD-ROM LUN alone), with the volume lock watched while the commands pass.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/LibraryState.h"
#include "api/UdvExports.h"
#include "device/DeviceSession.h"
#include "features/FormatStep.h"
#include "sim/Clock.h"
#include "sim/DeviceLocks.h"
#include "sim/SdkDevice.h"
#include "sim/Volume.h"

namespace {

using namespace sdktest;

constexpr uint64_t kLunBytes = 16ull << 20;
constexpr uint32_t kSecureDrive = 1;
constexpr uint32_t kPublicDrive = 2;

testsupport::ScopedMachine mode7(const nlohmann::json& extra = nlohmann::json::object()) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, 7, "fmt");
    for (auto& l : luns) l.capacityBytes = kLunBytes;
    luns[0].sections["sdk"]["secure"] = true;
    for (const auto& [k, v] : extra.items()) luns[0].sections["sdk"][k] = v;
    for (auto& l : luns) b.addDrive(l);
    sim::VolumeSpec v;
    v.partitions = {{kSecureDrive, 0}};
    v.fileSystem = "FAT32";
    v.mountPoints = {"F:\\"};
    b.withVolume(v);
    addVolume(b, kPublicDrive, 'E');
  });
}

// Mode 21 or 30 on drives 1 (CD-ROM, E:) and 2 (F:).
testsupport::ScopedMachine cdromDevice(uint32_t mode) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, 21, "cd");
    luns[1].capacityBytes = kLunBytes;
    luns[0].sections["sdk"]["mode"] = mode;
    for (auto& l : luns) b.addDrive(l);
    addMode21Volumes(b);
  });
}

void setLunKey(sim::Machine& m, uint32_t drive, const char* key, const nlohmann::json& value) {
  m.drive(drive)->spec().sections["sdk"][key] = value;
  m.save(*m.drive(drive));
}

uint32_t jsonFieldOf(sim::Machine& m, uint32_t drive, const char* key) {
  return m.drive(drive)->spec().sections["sdk"].value(key, 0u);
}

std::string labelOf(char letter) {
  char root[4] = {letter, ':', '\\', 0};
  char label[64] = {};
  char fs[16] = {};
  if (!GetVolumeInformationA(root, label, sizeof label, nullptr, nullptr, nullptr, fs, sizeof fs)) return "<none>";
  return label;
}

std::string volumeKeyOf(sim::Machine& m, char letter) {
  const auto v = sim::findVolumeByLetter(m, letter);
  return v ? sim::DeviceLocks::volumeKey(m, v->guid) : std::string();
}

// The pass-through requests with the state of one volume as each reached the drive.
struct Step {
  std::string note;
  std::string via;
  bool locked;
  bool dismounted;
  uint64_t ms;
};
class Watch {
 public:
  Watch(sim::Machine& m, const std::string& key) : m_(m) {
    m.log().setObserver([this, key](const sim::CommandRecord& r) {
      if (r.ioctl != IOCTL_SCSI_PASS_THROUGH_DIRECT) return;
      const auto& locks = sim::DeviceLocks::instance();
      steps.push_back({r.note, r.via, locks.locked(key), locks.dismounted(key), sim::Clock::instance().nowMs()});
    });
  }
  ~Watch() { m_.log().setObserver(nullptr); }
  std::vector<Step> steps;

 private:
  sim::Machine& m_;
};

size_t writes(sim::Machine& m, uint32_t drive) {
  return countPrefix(m, "2A", drive) + countPrefix(m, "8A", drive) + countPrefix(m, "FF 05 01") +
         countPrefix(m, "06 86");
}

// The error of a one-sector write through the drive's own handle at the start of the volume of
// `letter` (0 when the write went through).
DWORD rawWriteError(sim::Machine& m, uint32_t drive, char letter) {
  const auto v = sim::findVolumeByLetter(m, letter);
  if (!v || v->extents.empty()) return ERROR_NOT_FOUND;
  const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(drive);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<uint8_t> sector(512, 0);
  DWORD error = 0;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(v->extents.front().offset);
  DWORD written = 0;
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) ||
      !ReadFile(h, sector.data(), static_cast<DWORD>(sector.size()), &written, nullptr) ||
      !SetFilePointerEx(h, at, nullptr, FILE_BEGIN) ||
      !WriteFile(h, sector.data(), static_cast<DWORD>(sector.size()), &written, nullptr))
    error = GetLastError();
  CloseHandle(h);
  return error;
}

class FormatPartitionExport : public PasswordSuite {};

}  // namespace

TEST_F(FormatPartitionExport, FatAndExFatUnderTheVolumeLockInOrder) {
  for (uint32_t fs : {1u, 2u}) {
    SCOPED_TRACE(fs);
    auto m = mode7();
    list();
    // A byte of the RD page that the listing's copy does not have yet.
    setSdkKey(*m, "patches", {{"RD", {{"100", 0x77}}}});
    const std::string key = volumeKeyOf(*m, 'E');
    ASSERT_FALSE(key.empty());
    // The other LUN's volume, dismounted earlier, is not this LUN's medium.
    const std::string otherKey = volumeKeyOf(*m, 'F');
    ASSERT_FALSE(otherKey.empty());
    sim::DeviceLocks::instance().dismount(otherKey, {sim::DeviceLocks::driveKey(*m, kSecureDrive)});
    m->log().clear();
    Watch w(*m, key);
    ASSERT_EQ(UDV_FormatPartition('E', "QUILL", fs), 0u);
    checkFileSystem(m, kPublicDrive, fs, kLunBytes / 512);
    if (fs == 1) {
      EXPECT_EQ(labelOf('E'), "QUILL");
    }

    const auto& s = w.steps;
    size_t firstWrite = s.size(), lastWrite = 0, change = s.size();
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i].note.rfind("WRITE", 0) == 0) {
        firstWrite = std::min(firstWrite, i);
        lastWrite = i;
        EXPECT_EQ(s[i].via, "E:") << i;
        EXPECT_TRUE(s[i].locked && s[i].dismounted) << i;
      }
      if (s[i].note == "06 30 media change") change = i;
    }
    ASSERT_LT(firstWrite, s.size());
    // The readiness wait before the writer runs through the locked, dismounted volume.
    ASSERT_GT(firstWrite, 0u);
    size_t ready = 0;
    while (ready < firstWrite && s[ready].note != "TEST UNIT READY") ++ready;
    ASSERT_LT(ready, firstWrite);
    EXPECT_TRUE(s[ready].locked && s[ready].dismounted);
    // Then the media change, still under the lock; 4000 ms and the release's 1000 ms later the
    // readiness wait by the letter with the volume free.
    ASSERT_GT(change, lastWrite);
    ASSERT_LT(change, s.size());
    EXPECT_TRUE(s[change].locked);
    ASSERT_EQ(change + 2, s.size()) << s.back().note;
    EXPECT_EQ(s[change + 1].note, "TEST UNIT READY");
    EXPECT_FALSE(s[change + 1].locked);
    EXPECT_GE(s[change + 1].ms - s[change].ms, 5000u);
    EXPECT_EQ(jsonFieldOf(*m, kPublicDrive, "mediaChanges"), 1u);
    // The media change mounted the new file system: the volume is no longer dismounted, and the
    // drive refuses writes into it through a handle that holds no lock.
    EXPECT_FALSE(sim::DeviceLocks::instance().dismounted(key));
    EXPECT_TRUE(sim::DeviceLocks::instance().dismounted(otherKey));
    EXPECT_EQ(rawWriteError(*m, kPublicDrive, 'E'), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(lockable('E'));
    // exFAT aligns to the unit of the RD page read now, which the listed record keeps.
    DeviceRecord* r = nullptr;
    uint32_t index = 0;
    ASSERT_EQ(sdk::state().current->FindByDrive('E', &r, &index), 0);
    EXPECT_EQ(r->rdPage[100], fs == 2 ? 0x77 : 0x00);
    UDV_CloseAPI();
  }
}

TEST_F(FormatPartitionExport, EmptyLabelAndTheSecureLunWithoutATable) {
  auto m = mode7();
  list();
  ASSERT_EQ(UDV_FormatPartition('F', "", 1), 0u);
  checkFileSystem(m, kSecureDrive, 1, kLunBytes / 512);
  // The letter stayed with the LUN, whose volume is now a partition: no label entry.
  EXPECT_EQ(labelOf('F'), "");
  ASSERT_EQ(UDV_FormatPartition('F', "SECOND", 2), 0u);
  checkFileSystem(m, kSecureDrive, 2, kLunBytes / 512);
  EXPECT_EQ(labelOf('F'), "SECOND");
}

TEST_F(FormatPartitionExport, CdromLetterFormatsTheSecureLun) {
  {
    auto m = cdromDevice(21);
    list();
    const auto cd = sectorsOf(*m, 1, 0, 16);
    ASSERT_EQ(UDV_FormatPartition('E', "SEC", 1), 0u);
    checkFileSystem(m, 2, 1, kLunBytes / 512);
    EXPECT_EQ(labelOf('F'), "SEC");
    EXPECT_EQ(sectorsOf(*m, 1, 0, 16), cd);
    EXPECT_EQ(jsonFieldOf(*m, 2, "mediaChanges"), 1u);
    UDV_CloseAPI();
  }
  // A layout with a CD-ROM LUN alone has no LUN to format.
  auto m = cdromDevice(30);
  list();
  m->log().clear();
  EXPECT_EQ(UDV_FormatPartition('E', "SEC", 1), 34u);
  EXPECT_EQ(writes(*m, 2), 0u);
}

TEST_F(FormatPartitionExport, CdromOutsideThePublicOnlyLayoutIsNoLetterOfTheDevice) {
  // Mode 3 lays out a public LUN alone (drive 1, E:); the device's CD-ROM (drive 2, F:) is no LUN
  // of that layout, so the listing gives the device no F: and the format of F: never reaches the
  // public LUN.
  auto m = testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, 21, "pub");
    luns[0].sections["sdk"]["mode"] = 3;
    luns[0].sections["sdk"].erase("cdrom");
    luns[0].product = "Pocket SSD P30";
    luns[0].capacityBytes = kLunBytes;
    luns[1].sections["sdk"]["cdrom"] = true;
    luns[1].product = "Pocket SSD CD";
    for (auto& l : luns) b.addDrive(l);
    addVolume(b, 1, 'E');
    sim::VolumeSpec cd;
    cd.partitions = {{2, 0}};
    cd.mountPoints = {"F:\\"};
    b.withVolume(cd);
  });
  list();
  ASSERT_EQ(GetDriveTypeA("F:\\"), static_cast<UINT>(DRIVE_CDROM));
  DeviceRecord* r = nullptr;
  uint32_t index = 0;
  ASSERT_EQ(sdk::state().current->FindByDrive('E', &r, &index), 0);
  EXPECT_NE(sdk::state().current->FindByDrive('F', &r, &index), 0);
  const auto pub = sectorsOf(*m, 1, 0, 16);
  m->log().clear();
  EXPECT_EQ(UDV_FormatPartition('F', "PUB", 1), 34u);
  EXPECT_EQ(writes(*m, 1) + writes(*m, 2), 0u);
  EXPECT_EQ(sectorsOf(*m, 1, 0, 16), pub);
  EXPECT_EQ(jsonFieldOf(*m, 1, "mediaChanges"), 0u);
  EXPECT_TRUE(lockable('E'));
}

TEST_F(FormatPartitionExport, RefusalsAndFailures) {
  const struct {
    const char* what;
    std::function<void(sim::Machine&)> setup;
    UDV_RESULT result;
    bool waitedAfter;
  } cases[] = {
      {"write-protected", [](sim::Machine& m) { setLunKey(m, kPublicDrive, "writeProtect", true); }, 84, false},
      {"lock refused", [](sim::Machine& m) { failLocks(m, kPublicDrive, 100); }, 50, true},
      {"never ready", [](sim::Machine& m) { setLunKey(m, kPublicDrive, "noMedium", true); }, 93, true},
      {"writer fails", [](sim::Machine& m) { setAnswers(m, nlohmann::json::array({failing("2A")})); }, 81, true},
      {"RD unreadable", [](sim::Machine& m) { setAnswers(m, nlohmann::json::array({failing("06 05 52 44")})); }, 21,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = mode7();
    list();
    const auto before = sectorsOf(*m, kPublicDrive, 0, 64);
    c.setup(*m);
    m->log().clear();
    const uint32_t fs = std::string(c.what) == "RD unreadable" ? 2 : 1;
    EXPECT_EQ(UDV_FormatPartition('E', "X", fs), c.result);
    EXPECT_EQ(sectorsOf(*m, kPublicDrive, 0, 64), before);  // nothing written
    EXPECT_EQ(countPrefix(*m, "06 30"), 0u);
    // The closing readiness wait by the letter ran on every path that reached the lock.
    const auto all = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().note == "TEST UNIT READY" || all.back().note == "REQUEST SENSE", c.waitedAfter)
        << all.back().note;
    m->drive(kPublicDrive)->faults().clear();
    setAnswers(*m, nlohmann::json::array());
    setLunKey(*m, kPublicDrive, "writeProtect", false);
    EXPECT_TRUE(lockable('E'));
    UDV_CloseAPI();
  }
}

TEST_F(FormatPartitionExport, ArgumentsRefusedBeforeTheDriveIsTouched) {
  auto m = mode7();
  list();
  m->log().clear();
  EXPECT_EQ(UDV_FormatPartition('E', "X", 0), 20u);
  EXPECT_EQ(UDV_FormatPartition('E', "X", 3), 20u);
  EXPECT_EQ(UDV_FormatPartition('E', nullptr, 1), 20u);
  EXPECT_EQ(UDV_FormatPartition('4', "X", 1), 20u);
  EXPECT_EQ(m->log().size(), 0u);
  EXPECT_EQ(UDV_FormatPartition('Q', "X", 1), 34u);
  UDV_CloseAPI();
  EXPECT_EQ(UDV_FormatPartition('E', "X", 1), 75u);
}

TEST_F(FormatPartitionExport, IndexModeHasNoVolumeToLock) {
  // The physical drives are scanned from number 0 on.
  auto m = testsupport::ScopedMachine([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 32ull << 20));
    addVolume(b, 0, 'C');
    for (auto& l : sim::presets::sdkOlderDevice(1, 3, "idx")) b.addDrive(testsupport::small(l, 32ull << 20));
    addVolume(b, 1, 'E');
  });
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), 0u);
  uint8_t tokens[32 * 19] = {};
  for (int i = 0; i < 32; ++i) tokens[i * 19] = 19;
  uint32_t count = 32, none[1] = {};
  testing::internal::CaptureStdout();
  const UDV_RESULT listed = UDV_ListTokens(tokens, &count, none, none, 0, 1);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(listed, 0u);
  const auto before = sectorsOf(*m, 1, 0, 64);
  EXPECT_EQ(UDV_FormatPartition(1, "X", 1), 50u);
  EXPECT_EQ(sectorsOf(*m, 1, 0, 64), before);
}

TEST_F(FormatPartitionExport, HidModeWritersAreRefused) {
  auto m = testsupport::ScopedMachine([](sim::MachineBuilder& b) {
    b.system().osProductType = VER_NT_SERVER;
    b.system().administrator = false;
    sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1));
    s.sections["sdk"] = {{"family", "older"}, {"hid", {{"mode", 2}}}};
    b.addDrive(s);
    addVolume(b, 1, 'E');
  });
  list();
  ASSERT_EQ(sdk::state().hidMode, 1);
  EXPECT_EQ(UDV_FormatPartition('E', "X", 1), 81u);
  // A standard user opens no volume to read or write; an administrator finds it free.
  m->system().administrator = true;
  EXPECT_TRUE(lockable('E'));
}

TEST_F(FormatPartitionExport, FatRefusesALunBeyondThirtyTwoBitsBeforeLocking) {
  auto m = testsupport::ScopedMachine([](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, 3, "big");
    luns[0].capacityBytes = (0x100000000ull + 2048) * 512;
    for (auto& l : luns) b.addDrive(l);
    sim::VolumeSpec raw;
    raw.partitions = {{1, 0}};
    raw.mountPoints = {"E:\\"};
    b.withVolume(raw);
  });
  list();
  const std::string key = volumeKeyOf(*m, 'E');
  m->log().clear();
  Watch w(*m, key);
  EXPECT_EQ(UDV_FormatPartition('E', "X", 1), 81u);
  for (const auto& s : w.steps) {
    EXPECT_FALSE(s.locked) << s.note;
    EXPECT_EQ(s.note.rfind("WRITE", 0), std::string::npos) << s.note;
  }
}

TEST_F(FormatPartitionExport, ALunOfLargeSectorsIsRefusedBeforeLocking) {
  // The writers address 512-byte sectors: on a LUN of 4096-byte blocks each structure would land
  // at an eighth of its place. Neither file system is written; 512-byte blocks are formatted.
  for (const uint32_t block : {4096u, 512u}) {
    for (const uint32_t fileSystem : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(block) + " " + std::to_string(fileSystem));
      auto m = testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
        auto luns = sim::presets::sdkOlderDevice(1, 3, "large");
        luns[0].capacityBytes = kLunBytes;
        luns[0].sections["sdk"]["blockBytes"] = block;
        for (auto& l : luns) b.addDrive(l);
        sim::VolumeSpec raw;
        raw.partitions = {{1, 0}};
        raw.mountPoints = {"E:\\"};
        b.withVolume(raw);
      });
      list();
      const std::string key = volumeKeyOf(*m, 'E');
      m->log().clear();
      Watch w(*m, key);
      EXPECT_EQ(UDV_FormatPartition('E', "X", fileSystem), block == 512 ? 0u : 81u);
      size_t written = 0;
      for (const auto& s : w.steps) {
        if (block != 512) {
          EXPECT_FALSE(s.locked) << s.note;
        }
        if (s.note.rfind("WRITE", 0) == 0) ++written;
      }
      EXPECT_EQ(written > 0, block == 512);
      UDV_CloseAPI();
    }
  }
}

TEST_F(FormatPartitionExport, TheFormatStepRefusesLargeSectorsItself) {
  // The step every flow formats with judges the LUN's blocks on its own, whatever its caller
  // asked before: on 4096-byte blocks no file system (nor the zeroing) is written.
  for (const uint32_t block : {4096u, 512u}) {
    for (const uint32_t fileSystem : {0u, 1u, 2u}) {
      // exFAT is written with the unit its flows read from the drive: the 512-byte control
      // writes zeros and FAT.
      if (block == 512 && fileSystem == 2) continue;
      SCOPED_TRACE(testing::Message() << "blocks " << block << " file system " << fileSystem);
      auto m = mode7({{"blockBytes", block}});
      CDeviceSession session;
      ASSERT_EQ(session.SetTarget('F', nullptr, 0), 0);
      const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 128);
      m->log().clear();
      char label[2048] = "STEP";
      EXPECT_EQ(FormatLunStep(session, fileSystem, kLunBytes / 512, 0, label, label, 1), block == 512 ? 0 : 81);
      EXPECT_EQ(countPrefix(*m, "2A") + countPrefix(*m, "8A") == 0, block != 512);
      EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 128) == before, block != 512);
    }
  }
}

TEST_F(FormatPartitionExport, W35DriveGoesToItsFamilysBody) {
  auto m = mode7({{"family", "w35"}, {"status", {1, 0, 0, 0}}});
  list();
  m->log().clear();
  // The W35 body formats the drive itself: its writes, not the older family's media change.
  EXPECT_EQ(UDV_FormatPartition('E', "X", 1), 0u);
  EXPECT_GT(countPrefix(*m, "2A"), 0u);
  EXPECT_EQ(countPrefix(*m, "06 30"), 0u);
}

TEST_F(FormatPartitionExport, FormatsUnderEachFailedStep) {
  // A format answers 0 only with a sound file system on the LUN; a failure may leave the area it
  // was asked to wipe part written (the code names it), never the old data under a success.
  const struct {
    const char* what;
    char letter;
    uint32_t drive;
    uint32_t fileSystem;
  } cases[] = {{"secure LUN, FAT", 'F', kSecureDrive, 1}, {"public LUN, exFAT", 'E', kPublicDrive, 2}};
  for (const auto& c : cases) {
    SweepFlow flow{std::string("format ") + c.what,
                   [] { return mode7(); },
                   [&](sim::Machine& m) { fillArea(m, c.drive, 0x6B, 64); },
                   [&] { return UDV_FormatPartition(static_cast<uint8_t>(c.letter), "SWEEP", c.fileSystem); },
                   [&](sim::Machine& m) { return areaOf(m, c.drive, 0x6B, 64); },
                   {{"changed", {UDV_ERR_FORMAT, UDV_ERR_WRITE_FAILED, UDV_ERR_COMMAND_FAILED}}},
                   [&](testsupport::ScopedMachine& m) { checkFileSystem(m, c.drive, c.fileSystem, kLunBytes / 512); }};
    const SweepCount n = sweep(flow);
    std::printf("%s: %zu commands x 4 ways, %zu failure codes\n", flow.what.c_str(), n.steps, n.failures);
  }
}
