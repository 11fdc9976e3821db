// The W35 family's partition bodies and the W62 twins on a simulated W35 device in mode 7 (secure
// LUN 0 at F:, public LUN 1 at E:) whose flash holds two resize units (2 x 0x800000 sectors).
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/LibraryState.h"
#include "api/UdvExports.h"
#include "features/W35Partition.h"
#include "features/W35Password.h"
#include "sim/DeviceLocks.h"
#include "sim/SdkDevice.h"
#include "sim/Volume.h"

namespace {

using namespace sdktest;

constexpr uint64_t kUnit = 0x800000;
constexpr uint64_t kTotal = 2 * kUnit;
constexpr uint32_t kSecureDrive = 1;
constexpr uint32_t kPublicDrive = 2;

// With `systemDisk` a disk of the machine's own at drive 0, where a scan of the drive numbers
// starts.
testsupport::ScopedMachine w35Device(const nlohmann::json& extra = nlohmann::json::object(), bool systemDisk = false,
                                     uint64_t flashSectors = kTotal) {
  nlohmann::json c = {{"family", "w35"},          {"mode", 7},        {"firmware", "W35B0307"},
                      {"status", {0, 0, 0, 1}},   {"publicUnits", 1}, {"rd", {{"total", kTotal}}},
                      {"serial", "W35SERIAL0002"}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  const uint32_t mode = c["mode"].get<uint32_t>();
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    if (systemDisk) b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 32ull << 20));
    auto luns = sim::presets::sdkOlderDevice(1, mode == 3 ? 3 : 7, "w35part");
    for (auto& l : luns) l.capacityBytes = flashSectors * 512;
    nlohmann::json first = luns[0].sections["sdk"];
    for (const auto& [k, v] : c.items()) first[k] = v;
    if (mode != 3) first["secure"] = true;
    luns[0].sections["sdk"] = first;
    for (auto& l : luns) b.addDrive(l);
    sim::VolumeSpec v;
    v.partitions = {{kSecureDrive, 0}};
    v.fileSystem = "exFAT";
    v.mountPoints = {mode == 3 ? "E:\\" : "F:\\"};
    b.withVolume(v);
    if (mode != 3) {
      v.partitions = {{kPublicDrive, 0}};
      v.mountPoints = {"E:\\"};
      b.withVolume(v);
    }
  });
}

// The W35 commands, the show and hide, SYNCHRONIZE CACHE and the runs of writes, in order.
std::vector<std::string> flowNotes(sim::Machine& m) {
  std::vector<std::string> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
    const std::string& n = r.note;
    if ((n.rfind("06 07", 0) == 0 && n != "06 07 00 status") || n.rfind("06 B3", 0) == 0 ||
        n.rfind("SYNCHRONIZE", 0) == 0)
      out.push_back(n);
    else if (n.rfind("WRITE", 0) == 0 && (out.empty() || out.back() != "WRITE"))
      out.push_back("WRITE");
  }
  return out;
}

// The FAT volume a flow wrote on the image (behind its partition table), checked by fsck and
// lying within `sectors`.
void checkFatWithin(testsupport::ScopedMachine& m, uint32_t drive, uint64_t sectors) {
  checkFileSystem(m, drive, 1, sectors);
  const auto mbr = sectorsOf(*m, drive, 0, 1);
  EXPECT_LE(uint64_t(formattest::le32(&mbr[454])) + formattest::le32(&mbr[458]), sectors);
}

// The file system of either kind a flow wrote on the image behind its partition table, checked
// by fsck and lying within `sectors`.
void checkWithin(testsupport::ScopedMachine& m, uint32_t drive, uint32_t fileSystem, uint64_t sectors) {
  if (fileSystem == 1) return checkFatWithin(m, drive, sectors);
  const auto mbr = sectorsOf(*m, drive, 0, 1);
  const uint64_t first = formattest::le32(&mbr[454]);
  const uint64_t count = formattest::le32(&mbr[458]);
  EXPECT_EQ(mbr[450], 0x07);
  EXPECT_LE(first + count, sectors);
  const auto boot = sectorsOf(*m, drive, first, 1);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(&boot[3]), 8), "EXFAT   ");
  EXPECT_LE(formattest::le64(&boot[72]), count);
  const auto volume = m.dir() / "volume.img";
  ASSERT_TRUE(formattest::extractVolume(m->drive(drive)->image().path(), first, count, volume));
  std::string out;
  EXPECT_EQ(formattest::run("fsck.exfat -n '" + volume.string() + "'", &out), 0) << out;
}

void fill(sim::Machine& m, uint32_t drive, uint8_t value) {
  const std::vector<uint8_t> b(256 * 512, value);
  ASSERT_TRUE(m.drive(drive)->image().write(0, b.data(), b.size()));
}

std::vector<unsigned> statusOf(sim::Machine& m) {
  return m.drives()[0]->spec().sections["sdk"].value("status", std::vector<unsigned>{});
}

class W35Partition : public PasswordSuite {};

}  // namespace

TEST_F(W35Partition, ResizeArgumentsRefusedBeforeTheDriveIsTouched) {
  auto m = w35Device();
  list();
  m->log().clear();
  for (const uint64_t size : {uint64_t(0), uint64_t(0x200000001), uint64_t(0x800001), kUnit + 1})
    EXPECT_EQ(W35_ResizePublicPartition('E', size, "P", "S", 1), 20) << size;
  EXPECT_EQ(W35_ResizePublicPartition('E', kUnit, "P", "S", 3), 20);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
  // The largest size passes the checks (and the drive, whose flash is smaller, is then asked).
  EXPECT_EQ(W35_ResizePublicPartition('E', 0x200000000, "P", "S", 1), 20);
  EXPECT_GT(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
  EXPECT_EQ(countPrefix(*m, "06 07 04"), 0u);
}

TEST_F(W35Partition, ResizeRebuildsBothAreas) {
  auto m = w35Device({{"rebuildAfter", 3}});
  list();
  m->log().clear();
  // Zeros for both areas: a file system written into the public LUN would show the simulated
  // machine a new partition that it mounts at once, under the volume the flow holds.
  fill(*m, kPublicDrive, 0x5A);
  fill(*m, kSecureDrive, 0x5B);
  ASSERT_EQ(UDV_ResizePublicPartition('E', kUnit, "PUBLIC", "SECURE", 0), 0u);
  EXPECT_EQ(flowNotes(*m),
            (std::vector<std::string>{"SYNCHRONIZE CACHE", "06 B3 06 00 hide", "06 B3 06 00 hide", "06 07 04 resize",
                                      "WRITE", "06 07 08 rebuild", "06 07 05 clear", "WRITE", "SYNCHRONIZE CACHE",
                                      "06 07 05 01 rebuilt", "SYNCHRONIZE CACHE", "06 07 08 01 rebuild end",
                                      "06 B3 06 01 show"}));
  const auto resize = countPrefix(*m, "06 07 04 00 01");
  EXPECT_EQ(resize, 1u);  // one unit in bytes 3-4
  // The zeroing write is repeated until the drive reports the rebuild (three status reads).
  EXPECT_EQ(countPrefix(*m, "2A 00 00 00 00 00 4F 00 08"), 3u);
  for (const uint32_t drive : {kPublicDrive, kSecureDrive}) {
    EXPECT_EQ(sectorsOf(*m, drive, 0, 128), std::vector<uint8_t>(128 * 512, 0)) << drive;
    EXPECT_NE(sectorsOf(*m, drive, 128, 1), std::vector<uint8_t>(512, 0)) << drive;
  }
  EXPECT_EQ(statusOf(*m)[3], 1u);  // shown again
}

TEST_F(W35Partition, ResizeWritesBothFileSystems) {
  for (const uint32_t fileSystem : {1u, 2u}) {
    SCOPED_TRACE(fileSystem);
    auto m = w35Device({{"rebuildAfter", 2}});
    list();
    fill(*m, kPublicDrive, 0x5A);
    fill(*m, kSecureDrive, 0x5B);
    m->log().clear();
    ASSERT_EQ(W35_ResizePublicPartition('E', kUnit, "PUBLIC", "SECURE", fileSystem), 0);
    EXPECT_EQ(countPrefix(*m, "06 07 04 00 01"), 1u);
    // The public LUN keeps the new size, the secure area what is left of the flash.
    checkWithin(m, kPublicDrive, fileSystem, kUnit);
    checkWithin(m, kSecureDrive, fileSystem, kTotal - kUnit);
    EXPECT_EQ(statusOf(*m)[3], 1u);
    EXPECT_TRUE(lockable('E'));
    UDV_CloseAPI();
  }
}

TEST_F(W35Partition, ResizeFailures) {
  const struct {
    const char* what;
    nlohmann::json extra;
    nlohmann::json answers;
    uint64_t size;
    int locksFail;
    int result;
    bool resized;
  } cases[] = {
      {"mode 12", {{"mode", 12}}, nlohmann::json::array(), kUnit, 0, 34, false},
      {"the refusal flag", {{"status", {0, 0, 0, 1, 0, 0, 1}}}, nlohmann::json::array(), kUnit, 0, 84, false},
      {"a password", {{"status", {1, 0, 0, 0}}}, nlohmann::json::array(), kUnit, 0, 49, false},
      {"the whole flash", nlohmann::json::object(), nlohmann::json::array(), kTotal, 0, 20, false},
      {"never hidden", nlohmann::json::object(), nlohmann::json::array(), kUnit, 0, 51, false},
      {"every lock fails", nlohmann::json::object(), nlohmann::json::array(), kUnit, 100, 50, false},
      {"the resize command fails", nlohmann::json::object(), nlohmann::json::array({failing("06 07 04")}), kUnit, 0, 21,
       false},
      {"the rebuild is never reported", {{"rebuildNever", true}}, nlohmann::json::array(), kUnit, 0, 52, true},
      {"the show fails", nlohmann::json::object(), nlohmann::json::array({failing("06 B3 06 01")}), kUnit, 0, 58, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Device(c.extra);
    if (!c.answers.empty()) setAnswers(*m, c.answers);
    if (std::string(c.what) == "never hidden") {
      // Through the public LUN the drive refuses to hide and reports the secure LUN shown.
      m->drive(kPublicDrive)->spec().sections["sdk"]["answers"] = nlohmann::json::array(
          {failing("06 B3 06 00"), {{"cdb", "06 07 00"}, {"data", "0000000100000000"}, {"after", 1}}});
      m->save(*m->drive(kPublicDrive));
    }
    list();
    if (c.locksFail) failLocks(*m, kPublicDrive, c.locksFail);
    const auto before = sectorsOf(*m, kPublicDrive, 0, 1);
    m->log().clear();
    EXPECT_EQ(W35_ResizePublicPartition('E', c.size, "P", "S", 0), c.result);
    EXPECT_EQ(countPrefix(*m, "06 07 04 00 01") == 1, c.resized || c.result == 21 || c.result == 0);
    if (!c.resized) {
      EXPECT_EQ(sectorsOf(*m, kPublicDrive, 0, 1), before);
    }
    if (!c.locksFail) {
      EXPECT_TRUE(lockable('E'));
    }
    UDV_CloseAPI();
  }
}

TEST_F(W35Partition, ResizeEndsTheRebuildOnEveryWayOut) {
  // Each step between 06 07 08 and 06 07 08 01 fails in turn: the resize fails, and the drive is
  // told the rebuild is over all the same, so it stops taking the public LUN's writes into the
  // secure area.
  // The writes before the secure area's file system: the public one's, and the zero writes.
  uint32_t publicFatWrites = 0;
  {
    auto m = w35Device();
    list();
    m->log().clear();
    ASSERT_EQ(UDV_ResizePublicPartition('E', kUnit, "P", "S", 1), 0u);
    bool rebuilding = false;
    for (const auto& r : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
      if (r.note == "06 07 08 rebuild") rebuilding = true;
      if (r.command.empty() || r.command[0] != 0x2A) continue;
      if (rebuilding && hexOf(r.command).rfind("2A 00 00 00 00 00 4F 00 08", 0) != 0) break;
      ++publicFatWrites;
    }
    UDV_CloseAPI();
  }
  struct Case {
    const char* what;
    nlohmann::json extra;
    nlohmann::json answers;
    uint32_t fileSystem;
    int result;  // 0: any failure
  };
  const Case cases[] = {
      {"the clear refused", nlohmann::json::object(), nlohmann::json::array({failing("06 07 05 00")}), 0, 52},
      {"the zero write fails", nlohmann::json::object(), nlohmann::json::array({failing("2A 00 00 00 00 00 4F 00 08")}),
       0, 52},
      {"the rebuild is never reported", {{"rebuildNever", true}}, nlohmann::json::array(), 0, 52},
      {"the secure file system's write fails", nlohmann::json::object(),
       nlohmann::json::array({failing("2A", publicFatWrites)}), 1, 0},
      {"the cache sync fails", nlohmann::json::object(), nlohmann::json::array({failing("35", 1)}), 0, 52},
      {"the rebuilt report refused", nlohmann::json::object(), nlohmann::json::array({failing("06 07 05 01")}), 0, 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Device(c.extra);
    setAnswers(*m, c.answers);
    list();
    fill(*m, kPublicDrive, 0x5A);
    fill(*m, kSecureDrive, 0x5B);
    m->log().clear();
    const int result = static_cast<int>(UDV_ResizePublicPartition('E', kUnit, "P", "S", c.fileSystem));
    if (c.result) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_NE(result, 0);
    const auto notes = flowNotes(*m);
    const auto rebuild = std::find(notes.begin(), notes.end(), "06 07 08 rebuild");
    ASSERT_NE(rebuild, notes.end());
    EXPECT_EQ(std::count(rebuild, notes.end(), std::string("06 07 08 01 rebuild end")), 1);
    setAnswers(*m, nlohmann::json::array());
    EXPECT_EQ(m->drives()[0]->spec().sections["sdk"].value("rebuilding", true), false);
    UDV_CloseAPI();
  }
}

TEST_F(W35Partition, ResizeFailsWhenTheDriveRefusesTheRebuildOrItsEnd) {
  // A drive that refused the rebuild command would take the secure area's zeros and file system
  // into the public LUN just written; one that refused the end keeps redirecting the public
  // LUN's writes. Neither is a resize that worked.
  const struct {
    const char* what;
    const char* refused;
    bool stillRebuilding;
  } cases[] = {
      {"the rebuild refused", "06 07 08 00", false},
      {"the rebuild end refused", "06 07 08 01", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Device();
    setAnswers(*m, nlohmann::json::array({failing(c.refused)}));
    list();
    fill(*m, kSecureDrive, 0x5B);
    m->log().clear();
    EXPECT_EQ(UDV_ResizePublicPartition('E', kUnit, "P", "S", 1), 52u);
    std::vector<std::string> notes;
    for (const auto& r : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) notes.push_back(r.note);
    const auto refused = std::find(notes.begin(), notes.end(), std::string("scripted ") + c.refused);
    ASSERT_NE(refused, notes.end());
    if (!c.stillRebuilding) {
      // Nothing meant for the secure area was written: the public LUN keeps the file system the
      // resize gave it, and the window was closed all the same.
      EXPECT_EQ(std::count_if(refused, notes.end(), [](const std::string& n) { return n.rfind("WRITE", 0) == 0; }), 0);
      EXPECT_EQ(std::count(refused, notes.end(), std::string("06 07 08 01 rebuild end")), 1);
      EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 256), std::vector<uint8_t>(256 * 512, 0x5B));
      checkWithin(m, kPublicDrive, 1, kUnit);
    }
    EXPECT_EQ(m->drives()[0]->spec().sections["sdk"].value("rebuilding", false), c.stillRebuilding);
    UDV_CloseAPI();
  }
}

TEST_F(W35Partition, FormatKeepsTheSecureLunAsItWas) {
  for (const unsigned shown : {0u, 1u}) {
    SCOPED_TRACE(shown);
    auto m = w35Device({{"status", {0, 0, 0, shown}}});
    list();
    m->log().clear();
    ASSERT_EQ(W35_FormatPartition('E', "FRESH", 1, 0, 0), 0);
    const std::string again = shown ? "06 B3 06 01 show" : "06 B3 06 00 hide";
    EXPECT_EQ(flowNotes(*m),
              (std::vector<std::string>{"SYNCHRONIZE CACHE", again, "WRITE", "SYNCHRONIZE CACHE", again}));
    checkFatWithin(m, kPublicDrive, kTotal);
    UDV_CloseAPI();
  }
}

TEST_F(W35Partition, FormatRefusalsAndFailures) {
  {
    auto m = w35Device();
    list();
    m->log().clear();
    EXPECT_EQ(W35_FormatPartition('E', "X", 0, 0, 0), 20);
    EXPECT_EQ(W35_FormatPartition('E', std::string(2048, 'L').c_str(), 2, 0, 0), 20);
    EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("the refusal flag");
    auto m = w35Device({{"status", {0, 0, 0, 1, 0, 0, 1}}});
    list();
    EXPECT_EQ(W35_FormatPartition('E', "X", 1, 0, 0), 84);
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("the lock fails");
    auto m = w35Device();
    list();
    failLocks(*m, kPublicDrive, 100);
    const auto before = sectorsOf(*m, kPublicDrive, 0, 1);
    EXPECT_EQ(W35_FormatPartition('E', "X", 1, 0, 0), 50);
    EXPECT_EQ(sectorsOf(*m, kPublicDrive, 0, 1), before);
    UDV_CloseAPI();
  }
  for (const uint32_t fileSystem : {1u, 2u}) {
    // The writers address 512-byte sectors: a LUN of 4096-byte blocks is refused before the
    // secure LUN is shown or its volume taken.
    SCOPED_TRACE("a LUN of large sectors " + std::to_string(fileSystem));
    auto m = w35Device({{"blockBytes", 4096}});
    list();
    const auto before = sectorsOf(*m, kSecureDrive, 0, 64);
    const auto v = sim::findVolumeByLetter(*m, 'F');
    ASSERT_TRUE(v);
    const std::string key = sim::DeviceLocks::volumeKey(*m, v->guid);
    bool underLock = false;
    m->log().setObserver([&](const sim::CommandRecord& r) {
      if (r.ioctl == IOCTL_SCSI_PASS_THROUGH_DIRECT && sim::DeviceLocks::instance().locked(key)) underLock = true;
    });
    m->log().clear();
    EXPECT_EQ(W35_FormatPartition('F', "X", fileSystem, 0, 0), 81);
    m->log().setObserver(nullptr);
    EXPECT_FALSE(underLock);
    EXPECT_EQ(countPrefix(*m, "06 B3"), 0u);
    EXPECT_EQ(countPrefix(*m, "2A"), 0u);
    EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 64), before);
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("mode 3 shows and hides nothing");
    auto m = w35Device({{"mode", 3}});
    list();
    m->log().clear();
    EXPECT_EQ(W35_FormatPartition('E', "X", 1, 0, 0), 0);
    EXPECT_EQ(countPrefix(*m, "06 B3"), 0u);
    UDV_CloseAPI();
  }
}

TEST_F(W35Partition, TwinsOpenTheDriveWithoutItsPages) {
  // The default page's chip code reads zero to the twin: mode 3 with chip 0x9521 has no secure LUN.
  {
    auto m = w35Device({{"mode", 3}, {"controllerCode", 0x9521}, {"status", {1, 0, 0, 1}}});
    list();
    const uint8_t old[] = "Secret-7";
    const uint8_t fresh[] = "Fresh-9";
    setSdkKey(*m, "password", padded("Secret-7", 16));
    EXPECT_EQ(W62_ChangePassword('E', old, 8, fresh, 7, nullptr, 0), 34);
    EXPECT_EQ(W35_ChangePassword('E', old, 8, fresh, 7, nullptr, 0), 0);
    UDV_CloseAPI();
  }
  // The failed-login count of the default page reads zero to the twin: it sends the login.
  {
    auto m = w35Device({{"status", {1, 0, 0, 1}}, {"loginCounter", 6}});
    list();
    const uint8_t secret[] = "Secret-7";
    setSdkKey(*m, "password", padded("Secret-7", 16));
    m->log().clear();
    EXPECT_EQ(W35_DisablePassword('E', secret, 8), 57);
    EXPECT_EQ(countPrefix(*m, "06 07 01"), 0u);
    EXPECT_EQ(W62_DisablePassword('E', secret, 8), 0);
    EXPECT_EQ(countPrefix(*m, "06 07 01"), 1u);
    UDV_CloseAPI();
  }
  // The partition twins send the same commands.
  {
    auto m = w35Device();
    list();
    m->log().clear();
    ASSERT_EQ(W62_ResizePublicPartition('E', kUnit, "P", "S", 0), 0);
    EXPECT_EQ(countPrefix(*m, "06 07 04 00 01"), 1u);
    m->log().clear();
    ASSERT_EQ(W62_FormatPartition('E', "X", 1, 0, 0), 0);
    checkFatWithin(m, kPublicDrive, kUnit);  // the LUN's new size
    UDV_CloseAPI();
  }
}

TEST_F(W35Partition, ResizeRefusesLargeSectorsBeforeTheDriveChanges) {
  // Both areas are written through the public LUN after the boundary moves: on 4096-byte blocks
  // the resize of either family's body is refused before the secure LUN is hidden or the new size
  // is sent, and the drive keeps its division.
  using Body = int (*)(uint8_t, uint64_t, const char*, const char*, uint32_t);
  const struct {
    const char* name;
    Body body;
  } bodies[] = {{"W35", W35_ResizePublicPartition}, {"W62", W62_ResizePublicPartition}};
  for (const auto& b : bodies) {
    for (const uint32_t fileSystem : {0u, 1u, 2u}) {
      SCOPED_TRACE(testing::Message() << b.name << " file system " << fileSystem);
      auto m = w35Device();
      largeSectors(*m);
      list();
      m->log().clear();
      EXPECT_EQ(b.body('E', kUnit, "P", "S", fileSystem), 81);
      EXPECT_EQ(flowNotes(*m), std::vector<std::string>());
      UDV_CloseAPI();
    }
  }
}

TEST_F(W35Partition, ATotalBeyondWhatTheLunsPresentIsRefusedBeforeTheDriveChanges) {
  // The drive divided its flash one unit and one, as its LUNs present it; the RD total names three
  // units, which no division of this flash holds. The resize, whose layout divides that total, is
  // refused before the drive hears anything that changes it, as the device information refuses
  // the total. A total the LUNs hold goes on.
  const nlohmann::json shown = {0, 0, 0, 1};
  const struct {
    const char* what;
    uint64_t total;
    nlohmann::json status;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"resize, zeros", 3 * kUnit, shown, [] { return W35_ResizePublicPartition('E', 2 * kUnit, "P", "S", 0); }, 23},
      {"resize, exFAT", 3 * kUnit, shown, [] { return W35_ResizePublicPartition('E', 2 * kUnit, "P", "S", 2); }, 23},
      {"resize through the export", 3 * kUnit, shown,
       [] { return static_cast<int>(UDV_ResizePublicPartition('E', 2 * kUnit, "P", "S", 0)); }, 23},
      {"resize, bridge twin", 3 * kUnit, shown, [] { return W62_ResizePublicPartition('E', 2 * kUnit, "P", "S", 0); },
       23},
      {"resize, a total the LUNs hold", 2 * kUnit, shown,
       [] { return W35_ResizePublicPartition('E', kUnit, "P", "S", 0); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Device({{"rd", {{"total", c.total}}}, {"status", c.status}, {"areaSizes", {kUnit, kUnit}}}, false,
                       3 * kUnit);
    setSdkKey(*m, "password", padded("Secret-7", 16));
    list();
    fillArea(*m, kPublicDrive, 0x5A, 64);
    fillArea(*m, kSecureDrive, 0x6B, 64);
    m->log().clear();
    EXPECT_EQ(c.call(), c.result);
    if (c.result != 0) {
      EXPECT_EQ(flowNotes(*m), std::vector<std::string>());
      EXPECT_EQ(statusOf(*m), c.status.get<std::vector<unsigned>>());
      EXPECT_EQ(areaOf(*m, kPublicDrive, 0x5A, 64), "kept");
      EXPECT_EQ(areaOf(*m, kSecureDrive, 0x6B, 64), "kept");
      EXPECT_EQ(m->drives()[0]->spec().sections["sdk"]["areaSizes"], nlohmann::json({kUnit, kUnit}));
    } else {
      EXPECT_EQ(areaOf(*m, kPublicDrive, 0x5A, 64), "changed");
    }
    UDV_CloseAPI();
  }
}

TEST_F(W35Partition, AResetOverATotalBeyondWhatTheLunsPresentIsRefusedBeforeTheDriveChanges) {
  // The drive divided its flash of three units one and two, as its LUNs present it; the RD total
  // names four, so the area the reset rebuilds would end a unit past the secure LUN. The reset is
  // refused before the drive hears anything that changes it, on both families' bodies and each
  // file system; a total the LUNs hold is rebuilt within the secure LUN.
  const nlohmann::json shown = {0, 0, 0, 1};
  const struct {
    const char* what;
    uint64_t total;
    std::function<int()> call;
    int result;
    bool unitEach = false;  // the LUNs present a unit each
  } cases[] = {
      {"FAT through the export", 4 * kUnit, [] { return static_cast<int>(UDV_ResetPassword('E', "RESET", 1)); }, 23},
      {"exFAT through the export", 4 * kUnit, [] { return static_cast<int>(UDV_ResetPassword('E', "RESET", 2)); },
       23},
      {"no file system", 4 * kUnit, [] { return W35_ResetPassword('E', "RESET", 0); }, 23},
      {"bridge twin, FAT", 4 * kUnit, [] { return W62_ResetPassword('E', "RESET", 1); }, 23},
      {"a total the LUNs hold", 3 * kUnit, [] { return static_cast<int>(UDV_ResetPassword('E', "RESET", 2)); }, 0},
      // The flash holds three units, but the drive divided only two of them into its LUNs.
      {"within the flash, past the LUNs", 3 * kUnit,
       [] { return static_cast<int>(UDV_ResetPassword('E', "RESET", 1)); }, 23, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json section = {{"rd", {{"total", c.total}}}, {"status", shown}};
    if (c.unitEach) section["areaSizes"] = {kUnit, kUnit};
    auto m = w35Device(section, false, 3 * kUnit);
    list();
    fillArea(*m, kPublicDrive, 0x5A, 64);
    fillArea(*m, kSecureDrive, 0x6B, 64);
    m->log().clear();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(areaOf(*m, kPublicDrive, 0x5A, 64), "kept");
    if (c.result != 0) {
      EXPECT_EQ(flowNotes(*m), std::vector<std::string>());
      EXPECT_EQ(statusOf(*m), shown.get<std::vector<unsigned>>());
      EXPECT_EQ(areaOf(*m, kSecureDrive, 0x6B, 64), "kept");
    } else {
      EXPECT_EQ(areaOf(*m, kSecureDrive, 0x6B, 64), "changed");
      // The rebuilt volume ends within the secure LUN's two units.
      const auto mbr = sectorsOf(*m, kSecureDrive, 0, 1);
      EXPECT_EQ(mbr[450], 0x07);
      EXPECT_LE(uint64_t(formattest::le32(&mbr[454])) + formattest::le32(&mbr[458]), 2 * kUnit);
    }
    UDV_CloseAPI();
  }
}

TEST_F(W35Partition, FormatFailsOnARefusedSynchronizeCache) {
  // The format's writes reach the medium only with a SYNCHRONIZE CACHE the drive takes. One
  // refused before the format stops it with nothing written; one refused after it fails the
  // format, the secure LUN still shown or hidden again as it was. Where nothing is shown or
  // hidden (mode 3), the writes are still synchronised and judged.
  const struct {
    const char* what;
    uint32_t mode;
    unsigned shown;
    nlohmann::json answers;
    int result;
    bool written;
  } cases[] = {
      {"the first refused, shown", 7, 1, nlohmann::json::array({failing("35", 0, 1)}), 21, false},
      {"the first refused, hidden", 7, 0, nlohmann::json::array({failing("35", 0, 1)}), 21, false},
      {"the second refused, shown", 7, 1, nlohmann::json::array({failing("35", 1, 1)}), 81, true},
      {"the second refused, hidden", 7, 0, nlohmann::json::array({failing("35", 1, 1)}), 81, true},
      {"both refused", 7, 1, nlohmann::json::array({failing("35")}), 21, false},
      {"mode 3, refused", 3, 1, nlohmann::json::array({failing("35")}), 81, true},
      {"mode 3, taken", 3, 1, nlohmann::json::array(), 0, true},
  };
  using Body = int (*)(uint8_t, const char*, uint32_t, uint8_t, int32_t);
  for (const Body body : {static_cast<Body>(W35_FormatPartition), static_cast<Body>(W62_FormatPartition)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (body == W35_FormatPartition ? " W35" : " W62"));
      auto m = w35Device({{"mode", c.mode}, {"status", {0, 0, 0, c.shown}}});
      list();
      const uint32_t drive = c.mode == 3 ? kSecureDrive : kPublicDrive;
      fillArea(*m, drive, 0x5A, 64);
      setAnswers(*m, c.answers);
      m->log().clear();
      EXPECT_EQ(body('E', "X", 1, 0, 0), c.result);
      EXPECT_EQ(areaOf(*m, drive, 0x5A, 64), c.written ? "changed" : "kept");
      EXPECT_EQ(statusOf(*m)[3], c.shown);
      UDV_CloseAPI();
    }
  }
}

TEST_F(W35Partition, MediaChangedPresentsTheSecureLunAsItIs) {
  const struct {
    const char* what;
    unsigned shown;
    nlohmann::json answers;
    UDV_RESULT result;
    std::vector<std::string> notes;
  } cases[] = {
      {"hidden", 0, nlohmann::json::array(), 0, {"SYNCHRONIZE CACHE", "06 B3 06 00 hide"}},
      {"shown", 1, nlohmann::json::array(), 0, {"SYNCHRONIZE CACHE", "06 B3 06 01 show"}},
      {"neither", 2, nlohmann::json::array(), 0, {}},
      {"the hide fails", 0, nlohmann::json::array({failing("06 B3 06 00")}), 51, {"SYNCHRONIZE CACHE"}},
      {"the show fails", 1, nlohmann::json::array({failing("06 B3 06 01")}), 58, {"SYNCHRONIZE CACHE"}},
      {"the status fails", 1, nlohmann::json::array({failing("06 07 00")}), 21, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Device({{"status", {0, 0, 0, c.shown}}});
    list();
    if (!c.answers.empty()) setAnswers(*m, c.answers);
    m->log().clear();
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(UDV_SetDevice_MediaChanged('E'), c.result);
    EXPECT_EQ(flowNotes(*m), c.notes);
    EXPECT_EQ(countPrefix(*m, "06 B3"), c.shown < 2 && c.result != 21 ? 1u : 0u);
    // The drive is given its pause after a media change it took.
    if (c.result == 0) {
      EXPECT_GE(sim::Clock::instance().nowMs() - before, 4000u);
    }
    EXPECT_EQ(statusOf(*m)[3], c.shown);
    UDV_CloseAPI();
  }
}

namespace {

// Every command a flow sent, with the drive it went to, leaving out what the two openings read
// (the W35 opening its pages, the bridge's opening the INQUIRY data of a drive number).
std::vector<std::string> wire(sim::Machine& m) {
  std::vector<std::string> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
    const std::string hex = hexOf(r.command);
    if (hex.rfind("06 05 ", 0) == 0 || hex.rfind("12 ", 0) == 0) continue;
    out.push_back(std::to_string(r.drive) + ": " + hex);
  }
  return out;
}

using TwinCall = std::function<int(uint8_t)>;
struct Twins {
  const char* what;
  nlohmann::json extra;
  bool password;
  TwinCall w35;
  TwinCall w62;
};

const uint8_t kTwinSecret[] = "Secret-7";
const uint8_t kTwinFresh[] = "Fresh-9";

std::vector<Twins> twins() {
  const nlohmann::json hidden = {{"status", {1, 0, 0, 0}}};
  const nlohmann::json shown = {{"status", {1, 0, 0, 1}}};
  const nlohmann::json open = {{"status", {0, 0, 0, 1}}};
  return {
      {"login", hidden, true, [](uint8_t d) { return W35_Login(d, kTwinSecret, 8); },
       [](uint8_t d) { return W62_Login(d, kTwinSecret, 8); }},
      {"logout", shown, true, [](uint8_t d) { return W35_Logout(d, kTwinSecret, 8, 0); },
       [](uint8_t d) { return W62_Logout(d, kTwinSecret, 8, 0); }},
      {"set", open, false, [](uint8_t d) { return W35_SetPassword(d, kTwinSecret, 8, nullptr, 0, 0, "", 0); },
       [](uint8_t d) { return W62_SetPassword(d, kTwinSecret, 8, nullptr, 0, 0, "", 0); }},
      {"change", shown, true,
       [](uint8_t d) { return W35_ChangePassword(d, kTwinSecret, 8, kTwinFresh, 7, nullptr, 0); },
       [](uint8_t d) { return W62_ChangePassword(d, kTwinSecret, 8, kTwinFresh, 7, nullptr, 0); }},
      {"disable", shown, true, [](uint8_t d) { return W35_DisablePassword(d, kTwinSecret, 8); },
       [](uint8_t d) { return W62_DisablePassword(d, kTwinSecret, 8); }},
      {"reset", hidden, true, [](uint8_t d) { return W35_ResetPassword(d, "", 0); },
       [](uint8_t d) { return W62_ResetPassword(d, "", 0); }},
      {"resize", open, false, [](uint8_t d) { return W35_ResizePublicPartition(d, kUnit, "P", "S", 0); },
       [](uint8_t d) { return W62_ResizePublicPartition(d, kUnit, "P", "S", 0); }},
      {"format", open, false, [](uint8_t d) { return W35_FormatPartition(d, "X", 1, 0, 0); },
       [](uint8_t d) { return W62_FormatPartition(d, "X", 1, 0, 0); }},
  };
}

}  // namespace

TEST_F(W35Partition, TwinsSendTheSameCommands) {
  for (const uint8_t indexMode : {0, 1}) {
    for (const auto& t : twins()) {
      SCOPED_TRACE(testing::Message() << t.what << (indexMode ? " in index mode" : ""));
      std::vector<std::string> sent[2];
      int results[2] = {-1, -1};
      for (int twin = 0; twin < 2; ++twin) {
        auto m = w35Device(t.extra, indexMode != 0);
        if (t.password) setSdkKey(*m, "password", padded("Secret-7", 16));
        ASSERT_EQ(initAndList(indexMode), 1u);
        m->log().clear();
        // The public LUN: E: by letter, its drive's number in index mode.
        const uint8_t drive = indexMode ? static_cast<uint8_t>(kPublicDrive) : uint8_t('E');
        results[twin] = (twin ? t.w62 : t.w35)(drive);
        sent[twin] = wire(*m);
        UDV_CloseAPI();
      }
      // In index mode there is no volume to hold: the flows that hold one stop where they lock it.
      if (!indexMode) {
        EXPECT_EQ(results[0], 0);
      }
      EXPECT_EQ(results[1], results[0]);
      EXPECT_FALSE(sent[0].empty());
      EXPECT_EQ(sent[1], sent[0]);
    }
  }
}

TEST_F(W35Partition, TwinsAnswerWithTheirOpenersCodes) {
  auto m = w35Device();
  list();
  // A drive the list does not hold: both openings give 34 before any command.
  m->log().clear();
  EXPECT_EQ(W35_FormatPartition('Q', "X", 1, 0, 0), 34);
  EXPECT_EQ(W62_FormatPartition('Q', "X", 1, 0, 0), 34);
  EXPECT_EQ(W35_Login('Q', kTwinSecret, 8), 34);
  EXPECT_EQ(W62_Login('Q', kTwinSecret, 8), 34);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
  // An INFO page the drive does not give: the W35 opening fails with 21, the bridge's reads none.
  setAnswers(*m, nlohmann::json::array({failing("06 05 49 4E 46 4F")}));
  EXPECT_EQ(W35_FormatPartition('E', "X", 1, 0, 0), 21);
  EXPECT_EQ(countPrefix(*m, "2A"), 0u);
  EXPECT_EQ(W62_FormatPartition('E', "X", 1, 0, 0), 0);
  checkFatWithin(m, kPublicDrive, kTotal);
}

namespace {

// The resize of `body` under each failed step, from one unit of three public to two.
void sweepResize(const char* name, int (*body)(uint8_t, uint64_t, const char*, const char*, uint32_t)) {
  // A flash of three units, one of them public, resized to two by the body. The
  // state: the public units the drive holds, the division its LUNs take once rebuilt, whether it
  // still rebuilds, whether the secure LUN is shown and whether each area kept its data. 0 comes
  // only with the new division and both areas rewritten; a failure leaves the old state or one its
  // code names.
  const auto state = [](sim::Machine& m) {
    const nlohmann::json s = m.drives()[0]->spec().sections["sdk"];
    return "units " + std::to_string(s.value("publicUnits", 0u)) + " areas " +
           (s.contains("areaSizes") ? s["areaSizes"].dump() : std::string("[]")) +
           (s.value("rebuilding", false) ? " rebuilding" : "") + (statusOf(m)[3] == 1 ? " shown" : " hidden") +
           " public " + areaOf(m, kPublicDrive, 0x5A, 64) + " secure " + areaOf(m, kSecureDrive, 0x6B, 64);
  };
  const auto prepare = [](sim::Machine& m) {
    fillArea(m, kPublicDrive, 0x5A, 64);
    fillArea(m, kSecureDrive, 0x6B, 64);
  };
  const auto machine = [] { return w35Device({{"rd", {{"total", 3 * kUnit}}}}, false, 3 * kUnit); };
  // From the resize command on the drive holds the new size: a failure after it leaves the
  // drive resized, its secure LUN hidden, as far as the flow came: the public area not yet
  // written (its format failed), written without the rebuild (the rebuild failed), both written
  // (the rebuild's end steps, the secure area's format or the show failed), or the drive still
  // rebuilding (it refused the rebuild's end).
  const std::string divided = " areas [" + std::to_string(2 * kUnit) + "," + std::to_string(kUnit) + "]";
  const std::vector<NamedState> named = {
      {"units 2 areas [] hidden public kept secure kept", {UDV_ERR_FORMAT}},
      {"units 2 areas [] hidden public changed secure kept", {UDV_ERR_SET_PASSWORD, UDV_ERR_FORMAT}},
      {"units 2 areas [] hidden public changed secure changed", {UDV_ERR_SET_PASSWORD}},
      {"units 2" + divided + " hidden public changed secure changed",
       {UDV_ERR_SET_PASSWORD, UDV_ERR_FORMAT, UDV_ERR_LOGIN_REJECTED}},
      {"units 2" + divided + " rebuilding hidden public changed secure changed", {UDV_ERR_SET_PASSWORD}},
  };
  {
    const SweepFlow flow{std::string(name) + " resize 1 to 2 units",
                         machine,
                         prepare,
                         [body] { return static_cast<UDV_RESULT>(body('E', 2 * kUnit, "P", "S", 0)); },
                         state,
                         named,
                         {}};
    const SweepCount n = sweep(flow);
    std::printf("%s: %zu commands x 4 ways, %zu failure codes\n", flow.what.c_str(), n.steps, n.failures);
  }
}

int exportedResize(uint8_t drive, uint64_t size, const char* publicLabel, const char* secureLabel, uint32_t fs) {
  return static_cast<int>(UDV_ResizePublicPartition(drive, size, publicLabel, secureLabel, fs));
}

}  // namespace

TEST_F(W35Partition, ResizeUnderEachFailedStep) {
  sweepResize("W35", exportedResize);
}

TEST_F(W35Partition, TwinResizeUnderEachFailedStep) {
  sweepResize("W62", W62_ResizePublicPartition);
}
