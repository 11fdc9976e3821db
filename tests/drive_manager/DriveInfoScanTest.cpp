// DriveInfos made from scans of simulated drives.
#include <gtest/gtest.h>

#include "DriveInfo.h"
#include "SupportedDevices.h"
#include "TestMachine.h"
#include "api/DriveScan.h"

namespace {

// Returns a value, so it can't use ASSERT_EQ, which needs a void function. A failed scan is
// reported with the drive number, and the test goes on with whatever the record holds.
StorageApi::sDriveInfo scan(int number) {
  StorageApi::sDriveInfo record;
  EXPECT_EQ(StorageApi::ScanDrive(number, record, true, true, nullptr), StorageApi::OK) << number;
  return record;
}

// Compares field by field, then walks both SMART lists in step, which relies on DriveInfo keeping
// the record's key order. The size check has to be an ASSERT, because with a longer list the
// iterator would run past the end of the map. It leaves only this helper, so the caller carries
// on.
void expectSameAsRecord(const DriveInfo& d, const StorageApi::sDriveInfo& r) {
  EXPECT_EQ(d.name().toStdString(), r.name);
  EXPECT_EQ(d.index(), r.index);
  EXPECT_EQ(d.bustype(), r.busType);
  EXPECT_EQ(d.modelNumber().toStdString(), r.identify.model);
  EXPECT_EQ(d.serialNumber().toStdString(), r.identify.serial);
  EXPECT_EQ(d.vendor().toStdString(), r.identify.vendor);
  EXPECT_EQ(d.currentFwVersion().toStdString(), r.identify.firmware);
  EXPECT_EQ(d.capacity(), r.identify.capacity);
  EXPECT_EQ(d.specVersion().toStdString(), r.specVersion);
  EXPECT_EQ(d.transferMode().toStdString(), r.transferMode);
  EXPECT_EQ(d.temperature(), r.temperature);
  EXPECT_EQ(d.healthValue(), r.lifeLeft);
  EXPECT_EQ(d.totalWritten(), r.totalWritten);
  ASSERT_EQ(static_cast<size_t>(d.smartAttributes().size()), r.smartAttributes.size());
  auto it = r.smartAttributes.begin();
  for (const SmartInfo& s : d.smartAttributes()) {
    EXPECT_EQ(s.id(), it->second.ID);
    EXPECT_EQ(s.attributeName().toStdString(), it->second.name);
    ++it;
  }
  EXPECT_EQ(static_cast<size_t>(d.partitions().size()), r.partitions.size());
}

}  // namespace

TEST(DriveInfoScanned, SataNvmeAndUsbDrivesCarryTheirRecords) {
  // With the list empty, the feature value 1 can come only from the maker name, and isSupported()
  // has to stay false.
  clearSupportedDevices();
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0))).sections["wmi"] = {{"mediaType", 4}};
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1))).sections["wmi"] = {{"mediaType", 4}};
    b.addDrive(testsupport::small(sim::presets::usbBridgedSsd(2))).sections["wmi"] = {{"mediaType", 3}};
  });
  // Media type 4, set on drives 0 and 1, must read as solid state, and the 3 on the USB drive must
  // not.
  const struct {
    int number;
    uchar bus;
    bool ssd;
  } cases[] = {{0, 11, true}, {1, 17, true}, {2, 7, false}};
  for (const auto& c : cases) {
    const StorageApi::sDriveInfo record = scan(c.number);
    DriveInfo d(record, nullptr);
    SCOPED_TRACE(c.number);
    expectSameAsRecord(d, record);
    EXPECT_EQ(d.bustype(), c.bus);
    EXPECT_EQ(d.isSSD(), c.ssd);
    EXPECT_EQ(d.supportedFeatures(), 1u);  // every preset names the maker
    EXPECT_FALSE(d.isSupported());
  }
  EXPECT_EQ(DriveInfo(scan(1), nullptr).modelNumber(), "Velmora VN780 2TB");
  EXPECT_EQ(DriveInfo(scan(0), nullptr).modelNumber(), "Velmora VS560 500GB");
}

TEST(DriveInfoScanned, SystemDrivePartitionsGiveRolesNamesCapacitiesAndTheOsPartition) {
  // The ull suffix matters: 2048 << 20 is 2^31, too large for a 32-bit int. It gives 4194304
  // sectors of 512 bytes.
  constexpr uint64_t kBytes = 2048ull << 20;
  testsupport::ScopedMachine m([&](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kBytes));
    b.withLayout(0, sim::presets::windowsGptLayout(kBytes / 512));
    for (auto& v : sim::presets::windowsVolumes(0)) b.withVolume(std::move(v));
  });
  const StorageApi::sDriveInfo record = scan(0);
  DriveInfo d(record, nullptr);
  EXPECT_TRUE(d.isSystemDrive());
  const auto parts = d.partitions();
  ASSERT_EQ(parts.size(), 4);
  // The recovery partition sits at the end, its start rounded down to 2048 sectors: 4194304 - 34 +
  // 1 - 1228800 = 2965471, which rounds to 2963456. The Windows partition fills the gap from
  // 239616 (2048 + 204800 + 32768) up to there, so 2723840 sectors.
  const uint64_t windowsSectors = (kBytes / 512 - 34 + 1 - 1228800) / 2048 * 2048 - (2048 + 204800 + 32768);
  const struct {
    int role;
    const char* roleName;
    uint64_t capacity;
    char letter;
    bool os;
  } expected[] = {
      {5, "EFI system partition", 204800, '?', false},       // a volume without a letter
      {4, "Microsoft reserved partition", 32768, 0, false},  // no volume
      {1, "Basic data partition", windowsSectors, 'C', true},
      {3, "Recovery partition", 1228800, '?', false},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i]->role(), expected[i].role);
    EXPECT_EQ(parts[i]->roleName(), QString::fromUtf8(expected[i].roleName));
    EXPECT_EQ(parts[i]->capacity(), expected[i].capacity);
    EXPECT_EQ(parts[i]->letter(), expected[i].letter);
    EXPECT_EQ(parts[i]->isOSPartition(), expected[i].os);
  }
  // Equal to the partition's whole capacity: without a volume to ask for free space, all of it
  // counts as used.
  EXPECT_EQ(parts[1]->usedSpace(), 32768u);
  EXPECT_EQ(parts[2]->fileSystem(), "NTFS");
  EXPECT_EQ(parts[2]->volumeName(), "Windows");
  EXPECT_GT(parts[2]->usedSpace(), 0u);
  EXPECT_EQ(parts[0]->fileSystem(), "FAT32");
}
