/*
 * Checks what a PartitionInfo derives from a storage layer partition record: role and name, sizes
 * in sectors, BitLocker text and the OS flag, and then how its writers signal and what a copy
 * keeps. The records come from one helper that fills in harmless defaults, and a test changes the
 * fields it is about before it builds the object. The OS flag depends on folders of the volume, so
 * that test sets up a simulated machine first.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <filesystem>

#include "PartitionInfo.h"
#include "TestMachine.h"

namespace {

using Guid = StorageApi::Guid;

// GPT type GUIDs as the partition entries hold them on disk and in memory (mixed endian).
const Guid kBasicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
const Guid kRecovery = {0xA4, 0xBB, 0x94, 0xDE, 0xD1, 0x06, 0x40, 0x4D, 0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC};
const Guid kMsReserved = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                          0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};
const Guid kEfiSystem = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                         0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
const Guid kLinuxData = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                         0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

// Builds a record of 2048 sectors of 512 bytes. Without GPT the type is zeroed whatever was
// passed, and `bitLocker` starts at 4, a state that shows no text.
StorageApi::sPartEntry entry(bool gpt, const Guid& type, const wchar_t* name) {
  StorageApi::sPartEntry e;
  e.isGpt = gpt ? 1 : 0;
  e.typeId = gpt ? type : Guid{};
  e.name = name;
  e.sectors = 2048;
  e.length = 2048 * 512;
  e.offset = 1 << 20;
  e.volume.bitLocker = 4;
  return e;
}

}  // namespace

// In the first four rows the type GUID is a known one and wins over the name: the record named
// "Basic data" with the recovery type gets role 3 and the name "Recovery partition". In the other
// rows a word in the name picks the role, 7 when none fits, and the name is kept as it was.
TEST(PartitionInfo, TypeGuidDecidesFirstThenTheNameThenTheType) {
  const struct {
    bool gpt;
    Guid type;
    const wchar_t* name;
    int role;
    const char* roleName;
  } cases[] = {
      {true, kBasicData, L"EFI system partition", 1, "Basic data partition"},
      {true, kRecovery, L"Basic data", 3, "Recovery partition"},
      {true, kMsReserved, L"Microsoft reserved partition", 4, "Microsoft reserved partition"},
      {true, kEfiSystem, L"EFI system partition", 5, "EFI system partition"},
      {true, kLinuxData, L"the system disk", 5, "the system disk"},
      {true, kLinuxData, L"Extended data", 2, "Extended data"},
      {true, kLinuxData, L"Recovery tools", 3, "Recovery tools"},
      {true, kLinuxData, L"my reserved space", 4, "my reserved space"},
      {true, kLinuxData, L"System", 7, "System"},  // the words are case-sensitive
      {true, kLinuxData, L"", 7, ""},
      {false, {}, L"MRB partition", 7, "MRB partition"},
      {false, {}, L"Extended", 2, "Extended"},
      {false, {}, L"Raw partition", 7, "Raw partition"},
  };
  for (const auto& c : cases) {
    PartitionInfo p(entry(c.gpt, c.type, c.name), nullptr);
    EXPECT_EQ(p.role(), c.role) << p.roleName().toStdString();
    EXPECT_EQ(p.roleName(), QString::fromUtf8(c.roleName));
    EXPECT_EQ(p.type(), PartitionInfo::Primary);
  }
}

TEST(PartitionInfo, SizesAreInSectorsAndTheLargerOfPartitionAndVolume) {
  auto e = entry(true, kBasicData, L"Basic data partition");
  e.volume.capacity = 4096ull * 512 + 100;  // the volume reports more than the partition
  // The 511 extra bytes do not fill a sector, so the expected 1000 shows that the division rounds
  // down. The 100 extra bytes of capacity are dropped the same way.
  e.volume.used = 1000ull * 512 + 511;
  e.volume.present = 1;
  e.volume.letter = 'E';
  e.volume.label = L"Data";
  e.volume.fileSystem = L"NTFS";
  // Unlike the volume's sizes, the offset is not divided by 512: `startSector` must give this very
  // number.
  e.offset = 123456789;
  e.partitionId = kLinuxData;
  PartitionInfo p(e, nullptr);
  EXPECT_EQ(p.capacity(), 4096u);
  EXPECT_EQ(p.usedSpace(), 1000u);
  EXPECT_EQ(p.letter(), 'E');
  EXPECT_EQ(p.volumeName(), "Data");
  EXPECT_EQ(p.fileSystem(), "NTFS");
  EXPECT_EQ(p.startSector(), 123456789u);
  // The first three groups of the text hold the bytes of `kLinuxData` in reverse within each
  // group, while the last eight bytes keep their order.
  EXPECT_EQ(p.id(), QUuid(QStringLiteral("{0fc63daf-8483-4772-8e79-3d69d8477de4}")));

  e.volume.capacity = 100 * 512;  // smaller volume: the partition's length
  EXPECT_EQ(PartitionInfo(e, nullptr).capacity(), 2048u);
}

TEST(PartitionInfo, ReservedPartitionCountsWhollyUsedAndShowsNoBitLocker) {
  auto e = entry(true, kMsReserved, L"Microsoft reserved partition");
  // For another type, state 0 would read "BitLocker Encrypted" and the volume of 1 GiB would win
  // as the larger size. The reserved type overrides both: the state becomes 4, and capacity and
  // used space are the partition's own 2048 sectors.
  e.volume.bitLocker = 0;
  e.volume.capacity = 1 << 30;
  PartitionInfo p(e, nullptr);
  EXPECT_EQ(p.capacity(), 2048u);
  EXPECT_EQ(p.usedSpace(), 2048u);
  EXPECT_EQ(p.bitLockerState(), 4u);
  EXPECT_EQ(p.bitLockerString(), "");
}

TEST(PartitionInfo, BitLockerTextForProtectedEncryptingAndDecryptingVolumes) {
  const struct {
    uint32_t state;
    const char* text;
  } cases[] = {{0, "BitLocker Encrypted"}, {1, ""}, {2, "BitLocker Encrypted"}, {3, "BitLocker Encrypted"}, {4, ""}};
  for (const auto& c : cases) {
    auto e = entry(true, kBasicData, L"x");
    e.volume.bitLocker = c.state;
    EXPECT_EQ(PartitionInfo(e, nullptr).bitLockerString(), QString::fromUtf8(c.text)) << c.state;
  }
}

TEST(PartitionInfo, OsPartitionIsTheUpperCaseLetterWhoseVolumeHoldsWindowsSystem32) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  std::filesystem::create_directories(m->letterFolder('C') / "Windows" / "System32");
  std::filesystem::create_directories(m->letterFolder('D') / "Windows");
  // The lower-case 'c' fails although C has the folders, 0 stands for no letter, D has Windows but
  // no System32 in it, and for E no folder was made.
  const struct {
    char letter;
    bool os;
  } cases[] = {{'C', true}, {'c', false}, {0, false}, {'D', false}, {'E', false}};
  for (const auto& c : cases) {
    auto e = entry(true, kBasicData, L"x");
    e.volume.letter = c.letter;
    EXPECT_EQ(PartitionInfo(e, nullptr).isOSPartition(), c.os) << c.letter;
  }
}

TEST(PartitionInfo, WritersEmitOnlyOnAChange) {
  PartitionInfo p(entry(true, kBasicData, L"x"), nullptr);
  QSignalSpy data(&p, &PartitionInfo::dataChanged);
  QSignalSpy os(&p, &PartitionInfo::isOSPartitionChanged);
  const struct {
    const char* property;
    QVariant same;
    QVariant other;
  } cases[] = {
      {"usedSpace", qulonglong(0), qulonglong(7)},
      {"capacity", qulonglong(2048), qulonglong(9)},
      {"fileSystem", QString(), QStringLiteral("FAT32")},
      {"roleName", QStringLiteral("Basic data partition"), QStringLiteral("y")},
      {"letter", QVariant::fromValue(char(0)), QVariant::fromValue(char('F'))},
      {"role", QVariant::fromValue(PartitionInfo::BasicData), QVariant::fromValue(PartitionInfo::Other)},
      {"type", QVariant::fromValue(PartitionInfo::Primary), QVariant::fromValue(PartitionInfo::Logical)},
  };
  int expected = 0;
  // Each property is first written with the value it already holds, which must emit nothing, and
  // then with a new one, which must emit `dataChanged` exactly once. `expected` thus grows by one
  // per row, up to 7.
  for (const auto& c : cases) {
    ASSERT_TRUE(p.setProperty(c.property, c.same)) << c.property;
    EXPECT_EQ(data.count(), expected) << c.property;
    ASSERT_TRUE(p.setProperty(c.property, c.other)) << c.property;
    EXPECT_EQ(data.count(), ++expected) << c.property;
    EXPECT_EQ(p.property(c.property), c.other) << c.property;
  }
  // The OS flag has a signal of its own, so the count of `dataChanged` must stay where the loop
  // left it.
  p.setIsOSPartition(false);
  EXPECT_EQ(os.count(), 0);
  p.setIsOSPartition(true);
  EXPECT_EQ(os.count(), 1);
  EXPECT_EQ(data.count(), expected);
  // The text follows from the BitLocker state, so writing it through the property system must be
  // refused.
  EXPECT_FALSE(p.setProperty("bitLockerString", QStringLiteral("x")));
}

TEST(PartitionInfo, CopyTakesEveryMemberButTheTypeAndHasNoParent) {
  QObject owner;
  auto e = entry(true, kBasicData, L"x");
  e.volume.letter = 'G';
  e.volume.bitLocker = 2;
  e.volume.used = 512 * 10;
  PartitionInfo p(e, nullptr);
  // The parent and the Logical type differ from what a new object has, so a copy that took them
  // over would fail the checks below.
  p.setParent(&owner);
  p.setType(PartitionInfo::Logical);
  p.setIsOSPartition(true);
  PartitionInfo copy(p);
  EXPECT_EQ(copy.parent(), nullptr);
  EXPECT_EQ(copy.type(), PartitionInfo::Primary);
  EXPECT_EQ(copy.letter(), 'G');
  EXPECT_EQ(copy.usedSpace(), 10u);
  EXPECT_EQ(copy.capacity(), p.capacity());
  EXPECT_EQ(copy.role(), p.role());
  EXPECT_EQ(copy.roleName(), p.roleName());
  EXPECT_EQ(copy.startSector(), p.startSector());
  EXPECT_EQ(copy.bitLockerString(), "BitLocker Encrypted");
  EXPECT_TRUE(copy.isOSPartition());
  EXPECT_EQ(copy.drive(), p.drive());
  // A QObject deletes the children it still has when it is destroyed, and `p` lives on the stack,
  // so it leaves `owner` first.
  p.setParent(nullptr);
}
