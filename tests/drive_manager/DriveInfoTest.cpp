/*
 * Checks DriveInfo against hand-made scan records, without scanning a drive. The helpers build a
 * record with known values, and the tests construct or refill a DriveInfo from it, then compare
 * its properties, its partition and SMART lists, and the signals it sends. The supported-device
 * list is shared by the whole process, so the fixture empties it before and after each test, and a
 * test that needs entries loads them first. The last test builds a drive on a worker thread and
 * checks that its parts follow it to the thread that will use it.
 */
#include <gtest/gtest.h>

#include <QPointer>
#include <QMetaProperty>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <fstream>

#include "DriveInfo.h"
#include "SupportedDevices.h"
#include "TestMachine.h"

namespace {

// A letter of 0 stands for a partition without one. The length is kept in step with the sectors:
// 1000 * 512 = 512000 bytes.
StorageApi::sPartEntry part(const wchar_t* name, char letter) {
  StorageApi::sPartEntry e;
  e.name = name;
  e.sectors = 1000;
  e.length = 1000 * 512;
  e.volume.letter = letter;
  e.volume.bitLocker = 4;
  return e;
}

// The name carries the id in decimal, so 0x0105 becomes "attr261". Only the low part of the raw
// value is set.
StorageApi::sSmartAttribute attr(uint16_t id, uint32_t raw) {
  StorageApi::sSmartAttribute a;
  a.ID = id;
  a.value = 100;
  a.threshold = 10;
  a.rawLow = raw;
  a.name = "attr" + std::to_string(id);
  return a;
}

// Values are chosen so that mix-ups show: the totals differ (11 and 22), and the temperature is
// negative to catch an unsigned conversion. Attribute 5 is inserted before 1, and each ID differs
// from its map key (0x0105 under 0x05), so a test can tell which of the two was taken.
StorageApi::sDriveInfo record(const std::string& model, const std::string& vendor = "") {
  StorageApi::sDriveInfo r;
  r.name = "\\\\.\\PhysicalDrive3";
  r.index = 3;
  r.identify.vendor = vendor;
  r.identify.model = model;
  r.identify.serial = "SN-1";
  r.identify.firmware = "FW1.0";
  r.identify.configId = "CFG";
  r.identify.capacity = 123456;
  r.temperature = -5;
  r.lifeLeft = 97;
  r.totalRead = 11;
  r.totalWritten = 22;
  r.offline = 1;
  r.busType = 17;
  r.specVersion = "NVMe 1.4";
  r.transferMode = "PCIe Gen4 x4";
  r.smartAttributes[0x05] = attr(0x0105, 5);
  r.smartAttributes[0x01] = attr(0x0101, 1);
  r.partitions = {part(L"EFI system partition", 0), part(L"Basic data partition", 'D')};
  return r;
}

// The simulated machine has no drives, so the record's index 3 matches nothing that could be
// queried. The machine also provides the directory that useList() writes to.
class DriveInfoTest : public ::testing::Test {
 protected:
  DriveInfoTest() : machine_([](sim::MachineBuilder&) {}) { clearSupportedDevices(); }
  ~DriveInfoTest() override { clearSupportedDevices(); }

  // The supported-device list as the cache file gives it, levels as written.
  void useList(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    // Each entry is "name-level" with 0x80 subtracted from every byte, so 'K' (0x4B) is stored as
    // 0xCB. The '?' that ends an entry is written unshifted. Shifted ASCII has its high bit set,
    // so the two can't be confused.
    const auto file = machine_.dir() / "Qsten2SDL";
    std::string bytes;
    for (const auto& e : entries) {
      for (unsigned char c : e.first + "-" + std::to_string(e.second)) bytes.push_back(static_cast<char>(c - 0x80));
      bytes.push_back('?');
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the load below reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    loadSupportedDevices(QString::fromStdString(machine_.dir().string()));
    // A failure here ends only useList(); the calling test still runs on, with the wrong list.
    ASSERT_EQ(supportedDevices().size(), static_cast<int>(entries.size()));
  }

  testsupport::ScopedMachine machine_;
};

std::vector<quint64> ids(const QList<SmartInfo>& list) {
  std::vector<quint64> out;
  for (const auto& s : list) out.push_back(s.id());
  return out;
}

}  // namespace

TEST_F(DriveInfoTest, FillsEveryPropertyFromTheScanRecord) {
  DriveInfo d(record("Some NVMe 1TB", "NVMe"), nullptr);
  EXPECT_EQ(d.name(), "\\\\.\\PhysicalDrive3");
  EXPECT_EQ(d.index(), 3u);
  EXPECT_EQ(d.bustype(), 17);
  EXPECT_EQ(d.specVersion(), "NVMe 1.4");
  EXPECT_EQ(d.transferMode(), "PCIe Gen4 x4");
  EXPECT_EQ(d.modelNumber(), "Some NVMe 1TB");
  EXPECT_EQ(d.serialNumber(), "SN-1");
  EXPECT_EQ(d.vendor(), "NVMe");
  EXPECT_EQ(d.configureId(), "CFG");
  EXPECT_EQ(d.capacity(), 123456u);
  EXPECT_EQ(d.currentFwVersion(), "FW1.0");
  // The scan record has no field for this, so it starts empty.
  EXPECT_EQ(d.avaiableFwVersion(), "");
  EXPECT_EQ(d.temperature(), -5);
  EXPECT_EQ(d.healthValue(), 97u);
  EXPECT_EQ(d.totalRead(), 11u);
  EXPECT_EQ(d.totalWritten(), 22u);
  EXPECT_TRUE(d.offline());
  EXPECT_FALSE(d.isSystemDrive());
  EXPECT_EQ(ids(d.smartAttributes()), (std::vector<quint64>{0x0101, 0x0105}));  // key order
  ASSERT_EQ(d.partitions().size(), 2);
  EXPECT_EQ(d.partitions()[0]->roleName(), "EFI system partition");
  EXPECT_EQ(d.partitions()[1]->letter(), 'D');
  EXPECT_EQ(d.partitions()[1]->drive(), &d);
  EXPECT_EQ(d.partitions()[1]->parent(), &d);  // a child: it moves with the drive
  EXPECT_TRUE(d.selfTestLogs().isEmpty());
}

// A list name matches anywhere in the model, and its level becomes the feature bits. The maker
// name, in model or vendor and in any case, then adds bit 0: "Velmora LEVEL2" gives 2 | 1 = 3.
// That bit alone doesn't make a drive supported, as "Velmora X5" shows with 1 and false.
TEST_F(DriveInfoTest, SupportLevelLastListMatchWinsAndTheMakerNameGivesBitZero) {
  useList({{"KM1", 255}, {"KM10", 253}, {"LEVEL2", 2}, {"ZZZ", 255}});
  const struct {
    const char* model;
    const char* vendor;
    uint features;
    bool supported;
  } cases[] = {
      {"VELMORA KM100 1TB", "", 253, true},  // KM1 then KM10 match: the later one
      {"KM1", "", 255, true},
      {"Velmora X5", "", 1, false},
      {"X5", "velMORA", 1, false},
      {"Other SSD", "Acme", 0, false},
      {"Velmora LEVEL2", "", 3, true},
      {"Acme LEVEL2", "", 2, true},
  };
  for (const auto& c : cases) {
    DriveInfo d(record(c.model, c.vendor), nullptr);
    EXPECT_EQ(d.supportedFeatures(), c.features) << c.model;
    EXPECT_EQ(d.isSupported(), c.supported) << c.model;
  }
}

// The match is case-sensitive. "km5" falls through to the drive itself, which doesn't exist on
// this machine, so the answer is false.
TEST_F(DriveInfoTest, ModelNamingKmCountsAsSolidState) {
  EXPECT_TRUE(DriveInfo(record("Velmora KM5"), nullptr).isSSD());
  EXPECT_FALSE(DriveInfo(record("Velmora km5"), nullptr).isSSD());  // no such drive number here
}

TEST_F(DriveInfoTest, RefillsKeepOrderAndOwnershipAndSignalEachList) {
  DriveInfo d(record("X"), nullptr);
  QPointer<PartitionInfo> old = d.partitions()[0];
  // The spies are attached after construction, so they count only the refills below.
  QSignalSpy partitions(&d, &DriveInfo::partitionsChanged);
  QSignalSpy smart(&d, &DriveInfo::smartAttributesChanged);
  QSignalSpy data(&d, &DriveInfo::dataChanged);

  auto r = record("X");
  r.partitions = {part(L"a", 'C'), part(L"b", 'E'), part(L"c", 0)};
  r.smartAttributes.clear();
  r.smartAttributes[0xC2] = attr(0x00C2, 30);
  r.smartAttributes[0x09] = attr(0x0009, 900);
  r.smartAttributes[0xF1] = attr(0x00F1, 77);
  r.temperature = 41;
  r.lifeLeft = 80;
  r.totalRead = 123456;
  r.totalWritten = 654321;
  d.updatePartitions(r);
  // No event loop has run since the refill, so the deletion must be immediate and not deferred.
  // Pointers taken from partitions() are invalid after updatePartitions().
  EXPECT_TRUE(old.isNull());  // the old objects are deleted
  ASSERT_EQ(d.partitions().size(), 3);
  EXPECT_EQ(d.partitions()[0]->roleName(), "a");
  EXPECT_EQ(d.partitions()[2]->roleName(), "c");
  for (PartitionInfo* p : d.partitions()) {
    EXPECT_EQ(p->drive(), &d);
    EXPECT_EQ(p->parent(), &d);  // so that it moves with the drive
  }
  EXPECT_TRUE(d.isSystemDrive());
  EXPECT_EQ(partitions.count(), 1);

  d.updateSmart(r);
  EXPECT_EQ(ids(d.smartAttributes()), (std::vector<quint64>{0x0009, 0x00C2, 0x00F1}));
  EXPECT_EQ(d.smartAttributes()[2].rawValue(), 77u);
  EXPECT_EQ(d.temperature(), 41);
  EXPECT_EQ(d.healthValue(), 80u);
  // The refresh carries the totals too.
  EXPECT_EQ(d.totalRead(), 123456u);
  EXPECT_EQ(d.totalWritten(), 654321u);
  EXPECT_EQ(smart.count(), 1);

  r.partitions.clear();  // after an erase
  d.updatePartitions(r);
  EXPECT_TRUE(d.partitions().isEmpty());
  EXPECT_TRUE(d.isSystemDrive());  // never cleared
  EXPECT_EQ(partitions.count(), 2);
  EXPECT_EQ(data.count(), 0);
}

// Starts from an empty DriveInfo so that the spies are in place before fillData() runs; the
// filling constructor would signal too early to be seen.
TEST_F(DriveInfoTest, DriveWithoutPartitionsSignalsAnEmptyListAndIsNoSystemDrive) {
  auto r = record("X");
  r.partitions.clear();
  DriveInfo d(nullptr);
  QSignalSpy partitions(&d, &DriveInfo::partitionsChanged);
  QSignalSpy data(&d, &DriveInfo::dataChanged);
  d.fillData(r);
  EXPECT_EQ(partitions.count(), 1);
  EXPECT_EQ(data.count(), 0);  // fillData announces only the lists
  EXPECT_TRUE(d.partitions().isEmpty());
  EXPECT_FALSE(d.isSystemDrive());
}

TEST_F(DriveInfoTest, SelfTestResultsTakeTheLogFieldsAndAnEmptyListKeepsThem) {
  DriveInfo d(nullptr);
  QSignalSpy logs(&d, &DriveInfo::selfTestLogsChanged);
  StorageApi::sSelfTestLog a{1, 0x2F, 1000, 7, 0};
  // The error address needs more than 32 bits, so a narrowing conversion would show.
  StorageApi::sSelfTestLog b{2, 0x07, 1001, 3, 0x123456789ull};
  d.setSelfTestLogs({a, b});
  ASSERT_EQ(d.selfTestLogs().size(), 2);
  const SelfTestResult second = d.selfTestLogs()[1];
  EXPECT_EQ(second.type, 2u);
  EXPECT_EQ(second.statusCode, 0x07);
  EXPECT_EQ(second.powerOnHours, 1001u);
  EXPECT_EQ(second.failedSegment, 3u);
  EXPECT_EQ(second.firstErrLBA, 0x123456789ull);
  EXPECT_EQ(logs.count(), 1);

  // An empty list still signals but leaves the two earlier results in place. A list with entries
  // replaces them and doesn't append, as the next call shows.
  d.setSelfTestLogs({});
  EXPECT_EQ(d.selfTestLogs().size(), 2);
  EXPECT_EQ(logs.count(), 2);

  d.setSelfTestLogs({b});
  ASSERT_EQ(d.selfTestLogs().size(), 1);
  EXPECT_EQ(d.selfTestLogs()[0].type, 2u);
  // QML reads the entries through the property.
  const auto viaProperty = d.property("selfTestLogs").value<QVector<SelfTestResult>>();
  EXPECT_EQ(viaProperty, d.selfTestLogs());
}

TEST_F(DriveInfoTest, WritersEmitTheirNotifySignalOnlyOnAChange) {
  DriveInfo d(record("X"), nullptr);
  // Each value must differ from what record("X") gives, for example bus type 11 against 17, or the
  // second write would be no change and send nothing.
  const struct {
    const char* property;
    QVariant other;
  } cases[] = {
      {"name", QStringLiteral("n")},
      {"bustype", QVariant::fromValue(uchar(11))},
      {"specVersion", QStringLiteral("s")},
      {"transferMode", QStringLiteral("t")},
      {"modelNumber", QStringLiteral("m")},
      {"serialNumber", QStringLiteral("sn")},
      {"vendor", QStringLiteral("v")},
      {"configureId", QStringLiteral("c")},
      {"capacity", qulonglong(9)},
      {"temperature", qlonglong(70)},
      {"healthValue", qulonglong(1)},
      {"totalRead", qulonglong(5)},
      {"totalWritten", qulonglong(6)},
      {"offline", false},
      {"isSSD", true},
      {"isSystemDrive", true},
      {"supportedFeatures", uint(8)},
      {"currentFwVersion", QStringLiteral("FW2")},
      {"avaiableFwVersion", QStringLiteral("FW3")},
  };
  const QMetaObject* mo = d.metaObject();
  for (const auto& c : cases) {
    // A misspelt name gives index -1 and an invalid property, which the ASSERT below catches.
    const QMetaProperty prop = mo->property(mo->indexOfProperty(c.property));
    ASSERT_TRUE(prop.hasNotifySignal()) << c.property;
    // The "2" is the prefix that Qt's SIGNAL() macro puts before a signature, and the string form
    // of QSignalSpy expects it.
    QSignalSpy spy(&d, QByteArray("2") + prop.notifySignal().methodSignature());
    ASSERT_TRUE(d.setProperty(c.property, d.property(c.property))) << c.property;
    EXPECT_EQ(spy.count(), 0) << c.property;
    ASSERT_TRUE(d.setProperty(c.property, c.other)) << c.property;
    EXPECT_EQ(spy.count(), 1) << c.property;
    EXPECT_EQ(d.property(c.property), c.other) << c.property;
  }
  // This property can be read but not written, so setProperty() refuses.
  EXPECT_FALSE(d.setProperty("selfTestLogs", QVariant::fromValue(QVector<SelfTestResult>{})));
}

TEST_F(DriveInfoTest, ADriveMadeOnAWorkerThreadMovesWithItsPartsToTheWindowsThread) {
  auto r = record("X");
  r.partitions = {part(L"a", 'C'), part(L"b", 'E')};
  r.smartAttributes[0x09] = attr(0x0009, 900);
  DriveInfo* drive = nullptr;
  // The move has to run on the worker, because Qt lets an object be pushed only from the thread it
  // lives in. The null parent matters too: an object with a parent can't be moved.
  QThread* worker = QThread::create([&] {
    drive = new DriveInfo(r, nullptr);
    drive->moveWithPartsToThread(QCoreApplication::instance()->thread());
  });
  worker->start();
  // The lambda uses this test's locals by reference, so the worker must finish before they are
  // read. On a timeout the test stops ahead of the delete, since destroying a running QThread
  // aborts the program.
  ASSERT_TRUE(worker->wait(30000));
  delete worker;
  ASSERT_NE(drive, nullptr);
  QThread* window = QThread::currentThread();
  EXPECT_EQ(drive->thread(), window);
  ASSERT_EQ(drive->partitions().size(), 2);
  for (PartitionInfo* p : drive->partitions()) EXPECT_EQ(p->thread(), window);
  ASSERT_EQ(drive->smartAttributes().size(), static_cast<int>(r.smartAttributes.size()));
  // SMART entries are list elements, not child objects like the partitions, so their thread is
  // checked separately.
  for (const SmartInfo& a : drive->smartAttributes()) EXPECT_EQ(a.thread(), window);
  // A refresh rebuilt on the window's thread stays there too.
  drive->updateSmart(r);
  for (const SmartInfo& a : drive->smartAttributes()) EXPECT_EQ(a.thread(), window);
  delete drive;
}
