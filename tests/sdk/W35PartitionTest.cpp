// The W35 family's partition bodies and the W62 twins on a simulated W35 device in mode 7 (secure
// LUN 0 at F:, public LUN 1 at E:) whose flash holds two resize units (2 x 0x800000 sectors).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/LibraryState.h"
#include "api/UdvExports.h"
#include "features/W35Partition.h"
#include "features/W35Password.h"
#include "sim/SdkDevice.h"

namespace {

using namespace sdktest;

constexpr uint64_t kUnit = 0x800000;
constexpr uint64_t kTotal = 2 * kUnit;
constexpr uint32_t kSecureDrive = 1;
constexpr uint32_t kPublicDrive = 2;

testsupport::ScopedMachine w35Device(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"family", "w35"},          {"mode", 7},        {"firmware", "W35B0307"},
                      {"status", {0, 0, 0, 1}},   {"publicUnits", 1}, {"rd", {{"total", kTotal}}},
                      {"serial", "W35SERIAL0002"}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  const uint32_t mode = c["mode"].get<uint32_t>();
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, mode == 3 ? 3 : 7, "w35part");
    for (auto& l : luns) l.capacityBytes = kTotal * 512;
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
