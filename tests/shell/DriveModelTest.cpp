// The drive details model: texts and tool flags derived from the drive record, the partition
// sums, the two writable sizes, and the bus-type names.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "DataStorage.h"
#include "DriveModel.h"
#include "ShellTestSupport.h"
#include "SupportedDevices.h"
#include "api/DriveScan.h"

using shelltest::partition;
using shelltest::record;
using shelltest::storeHolds;

namespace {

class DriveModelTest : public ::testing::Test {
 protected:
  shelltest::StoreFixture fixture_;
};

}  // namespace

TEST_F(DriveModelTest, TextsAndToolFlagsFromTheRecord) {
  struct Case {
    const char* model;
    const char* transfer;
    const char* spec;
    uint8_t bus;
    uint32_t bits;
    bool listed;
    // expected
    const char* transferShown;
    const char* interfaceShown;
    bool clone, selfTest, erase, firmware, maker, uasp, qrzOrKlu;
  };
  const Case cases[] = {
      {"Velmora KNU 1TB", "PCIe Gen3 x4", "NVMe 1.3", 17, 0xF, true,  //
       "PCIe 3.0x4", "NVMe", true, true, true, true, true, false, true},
      {"Velmora KNU 1TB", "SATA 6Gb/s", "SATA 3.2", 11, 0xF, true,  //
       "SATA 6Gb/s", "SATA", true, true, true, true, true, false, true},
      {"Generic SSD", "Unknown", "SATA 3.2", 11, 0, false,  //
       "", "SATA", false, false, false, false, false, false, false},
      {"Velmora KNU 2TB", "PCIe Gen3 x4", "NVMe 1.3", 17, 0, true,  //
       "PCIe 3.0x4", "NVMe", false, false, false, false, false, false, true},
      // NVMe with bit 3: firmware update whatever the model; bit 3 clear: none even when listed.
      {"Generic NVMe", "PCIe 4.0x4", "NVMe 1.4", 17, 0x8, false,  //
       "PCIe 4.0x4", "NVMe", false, false, false, true, true, false, false},
      {"Generic NVMe", "PCIe 4.0x4", "NVMe 1.4", 17, 0x7, true,  //
       "PCIe 4.0x4", "NVMe", true, true, true, false, true, false, false},
      // UASP with bit 2 and none of the model texts: no secure erase; the same without UASP has it.
      {"Portable SSD", "USB 3.2", "UASP", 7, 0x4, false,  //
       "USB 3.2", "USB", false, false, false, false, true, true, false},
      {"Portable SSD", "USB 3.2", "SCSI", 7, 0x4, false,  //
       "USB 3.2", "USB", false, false, true, false, true, false, false},
      {"Velmora KM200", "USB 3.2", "UASP", 7, 0x4, false,  //
       "USB 3.2", "USB", false, false, true, false, true, true, true},
      {"Velmora QRZ 500", "USB 3.2", "UASP", 7, 0xC, false,  //
       "USB 3.2", "USB", false, false, true, true, true, true, true},
      {"Velmora KL3", "USB 3.2", "SCSI", 7, 0x8, false,  //
       "USB 3.2", "USB", false, false, false, true, true, false, false},
      {"Velmora KN 1TB", "USB 3.2", "SCSI", 7, 0x8, false,  //
       "USB 3.2", "USB", false, false, false, true, true, false, true},
      {"Other SATA", "SATA 6Gb/s", "SATA 3.2", 11, 0x8, false,  //
       "SATA 6Gb/s", "SATA", false, false, false, false, true, false, false},
      {"Other SATA", "SATA 6Gb/s", "SATA 3.2", 11, 0x8, true,  //
       "SATA 6Gb/s", "SATA", false, false, false, true, true, false, false},
      {"Virtual Disk", "Unknown mode", "", 14, 0, false,  //
       "", "Virtual", false, false, false, false, false, false, false},
      {"Odd Bus", "x", "", 99, 0, false,  //
       "x", "", false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " bus " + std::to_string(c.bus) + " bits " + std::to_string(c.bits));
    clearSupportedDevices();
    if (c.listed) setSupportedDevices({QString::fromLatin1(c.model)});
    storeHolds({record(0, c.model, c.bus, c.spec, c.transfer)});
    DriveInfo* info = DataStorage::instance()->drives().at(0);
    ASSERT_EQ(info->isSupported(), c.listed);
    info->setSupportedFeatures(c.bits);

    DriveModel m(0);
    EXPECT_EQ(m.modelNumber(), c.model);
    EXPECT_EQ(m.transferMode(), c.transferShown);
    EXPECT_EQ(m.property("transferMode").toString(), c.transferShown);
    EXPECT_EQ(m.interfaceDrive(), c.interfaceShown);
    EXPECT_EQ(m.isNVMe(), c.bus == 17);
    EXPECT_EQ(m.isSupportDiskClone(), c.clone);
    EXPECT_EQ(m.isSupportSelfTest(), c.selfTest);
    EXPECT_EQ(m.isSupportSecureErase(), c.erase);
    EXPECT_EQ(m.isSupportFirmwareUppdate(), c.firmware);
    EXPECT_EQ(m.isVelmoraDevice(), c.maker);
    EXPECT_EQ(m.isUASP(), c.uasp);
    EXPECT_EQ(m.isQRZorKLu(), c.qrzOrKlu);
  }
}

TEST_F(DriveModelTest, IdentityGaugesAndPartitionSums) {
  StorageApi::sDriveInfo r = record(0, "Velmora KNU 1TB");
  r.offline = 1;
  r.temperature = 47;
  r.partitions = {partition('C', L"Basic data partition", 2000, L"Windows", 512 * 300),
                  partition(0, L"Recovery partition", 1000, L"", 512 * 1000), partition('D', L"", 4000, L"Data", 0)};
  storeHolds({r});
  DriveModel m(0);
  EXPECT_EQ(m.serial(), "SN0");
  EXPECT_EQ(m.firmwareVersion(), "FW0");
  EXPECT_EQ(m.specVersion(), "NVMe 1.4");
  EXPECT_EQ(m.capacity(), 1000000u);
  EXPECT_EQ(m.property("capacity").toDouble(), 1000000.0);
  EXPECT_EQ(m.totalW(), 1ull << 31);
  EXPECT_FALSE(m.isOnlineDisk());
  EXPECT_EQ(m.nameDisk(), "Disk 0");
  EXPECT_EQ(m.volume(), 7000u);
  EXPECT_EQ(m.totalUsedSpace(), 1300u);
  EXPECT_EQ(m.partitionsModel()->rowCount(), 3);
  EXPECT_EQ(m.temperatureModel()->currentValue(), 47);
  EXPECT_EQ(m.healthModel()->currentValue(), 98);
  EXPECT_EQ(m.healthModel()->description(), "1.00 TB Written");
  // The three progress models know their drive.
  for (ProgressModel* p : {m.selfTestProgress(), m.secureEraseProgress(), m.diskCloneProgress()})
    EXPECT_EQ(p->driveIndex(), 0);
  // Variant properties carry the owned objects themselves.
  EXPECT_EQ(m.property("temperatureModel").value<TemperatureModel*>(), m.temperatureModel());
  EXPECT_EQ(m.property("healthModel").value<DriveHealthModel*>(), m.healthModel());
  EXPECT_EQ(m.property("partitonModel").value<PartitionsModel*>(), m.partitionsModel());
  EXPECT_EQ(m.property("diskCloneProgress").value<ProgressModel*>(), m.diskCloneProgress());
  EXPECT_EQ(m.totalCloneSize(), 7000ull * 512);
}

TEST_F(DriveModelTest, WithoutPartitionsTheSumsAreZero) {
  storeHolds({record(0, "A")});
  DriveModel m(0);
  EXPECT_EQ(m.volume(), 0u);
  EXPECT_EQ(m.totalUsedSpace(), 0u);
  EXPECT_EQ(m.totalCloneSize(), 0u);
}

TEST_F(DriveModelTest, AnIndexOutsideTheStoreReadsEmpty) {
  storeHolds({record(0, "A")});
  for (qint64 index : {qint64(1), qint64(-1), qint64(40000)}) {
    DriveModel m(index);
    EXPECT_EQ(m.modelNumber(), "");
    EXPECT_EQ(m.capacity(), 0u);
    EXPECT_EQ(m.partitionsModel()->rowCount(), 0);
    m.refreshGauges();
    m.refreshPartitions();
    EXPECT_EQ(m.temperatureModel()->currentValue(), 0);
  }
}

TEST_F(DriveModelTest, SettersSignalAsTheyShould) {
  storeHolds({record(0, "A", 17, "NVMe 1.4", "x")});
  DriveModel m(0);
  QSignalSpy changed(&m, &DriveModel::totalAllocatedSpaceChanged);
  m.setVolume(0);
  EXPECT_EQ(changed.count(), 0);
  m.setVolume(5);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(m.volume(), 5u);
  m.setTotalUsedSpace(0);
  EXPECT_EQ(changed.count(), 2);
  m.setTotalUsedSpace(0);
  EXPECT_EQ(changed.count(), 3);
  EXPECT_TRUE(m.setProperty("volume", QVariant::fromValue<quint64>(9)));
  EXPECT_EQ(m.volume(), 9u);
}

TEST_F(DriveModelTest, GaugesFollowTheRecordOnRefresh) {
  storeHolds({record(0, "A")});
  DriveModel m(0);
  const quint64 writtenBefore = m.totalW();
  DriveInfo* info = DataStorage::instance()->drives().at(0);
  info->setTemperature(61);
  info->setHealthValue(150);
  info->setTotalWritten(1ull << 32);
  m.refreshGauges();
  EXPECT_EQ(m.temperatureModel()->currentValue(), 61);
  EXPECT_EQ(m.healthModel()->currentValue(), 0);
  EXPECT_EQ(m.healthModel()->description(), "2.00 TB Written");
  EXPECT_EQ(m.totalW(), writtenBefore);  // the model's own figure stays
}

TEST_F(DriveModelTest, ScannedSimulatedDrives) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0)));
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1)));
  });
  DataStorage::instance()->clearDrives();
  for (int number : {0, 1}) {
    StorageApi::sDriveInfo r;
    ASSERT_EQ(StorageApi::ScanDrive(number, r, false, true, nullptr), StorageApi::OK) << number;
    DataStorage::instance()->updateFromScan(r);
  }
  DriveModel sata(0);
  DriveModel nvme(1);
  EXPECT_FALSE(sata.modelNumber().isEmpty());
  EXPECT_EQ(sata.interfaceDrive(), "SATA");
  EXPECT_FALSE(sata.isNVMe());
  EXPECT_EQ(nvme.interfaceDrive(), "NVMe");
  EXPECT_TRUE(nvme.isNVMe());
  EXPECT_TRUE(nvme.isOnlineDisk());
  EXPECT_EQ(nvme.capacity(), DataStorage::instance()->drives().at(1)->capacity());
  EXPECT_EQ(nvme.nameDisk(), "Disk 1");
  DataStorage::instance()->clearDrives();
}

TEST(DriveModelBusNames, Table) {
  const std::pair<int, const char*> names[] = {
      {0, "UNKNOWN"}, {1, "Scsi"},      {2, "Atapi"},    {3, "ATA"},
      {4, "1394"},    {5, "Ssa"},       {6, "Fibre"},    {7, "USB"},
      {8, "RAID"},    {9, "iScsi"},     {10, "Sas"},     {11, "SATA"},
      {12, "Sd"},     {13, "Mmc"},      {14, "Virtual"}, {15, "FileBackedVirtual"},
      {16, "Spaces"}, {17, "NVMe"},     {18, "SCM"},     {19, "Ufs"},
      {20, "Max"},    {21, "Reserved"}, {22, ""},        {-1, ""}};
  for (const auto& [bus, name] : names) EXPECT_EQ(DriveModel::busTypeName(bus), name) << bus;
}
