// FsUtil's volume side: the volume list with letters, folder mounts, RAW volumes and BitLocker
// states, the attachment of volumes to partitions, and sizes as independent tools read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "cmn/FsUtil.h"
#include "platform/win32.h"
#include "sim/PartitionTable.h"
#include "sim/Volume.h"

using testsupport::ScopedMachine;

namespace {

// COM for the life of the object on the calling thread, as a caller of the list would have it.
struct ComScope {
  // SUCCEEDED also accepts S_FALSE, the answer on a thread that already has COM, and that answer
  // needs its own CoUninitialize as well. The tests declare this object after the machine, so COM
  // ends before the machine is torn down.
  ComScope() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  ~ComScope() { CoUninitialize(); }
};

// Matches on the volume name because a letter can be '?' for several volumes. The result points
// into the list and is good only while the list is unchanged; a volume that is not listed gives
// nullptr.
const FsUtil::sVolumeRecord* byName(const std::vector<FsUtil::sVolumeRecord>& list, const sim::Volume& v) {
  for (const auto& r : list)
    if (r.volumeName == v.name()) return &r;
  return nullptr;
}

// Finds the expected volume through the simulator alone, so FsUtil is never checked against
// itself. Only a volume's first extent is compared: the spanned volume is found as drive 1,
// partition 1, and not through its second piece on drive 2.
sim::Volume partitionVolume(sim::Machine& m, uint32_t drive, uint32_t number) {
  sim::PartitionTable t;
  sim::readPartitionTable(m.drive(drive)->image().path(), t);
  for (const auto& p : t.partitions)
    if (p.number == number)
      for (auto& v : sim::listVolumes(m))
        if (v.extents[0].drive == drive && v.extents[0].offset == p.startSector * 512) return v;
  // The function returns a value, so a fatal ASSERT cannot be used here; the failure is recorded
  // and an empty volume goes back.
  ADD_FAILURE() << "no volume on partition " << number << " of drive " << drive;
  return {};
}

// The partition list of a drive as the partition scan fills it.
StorageApi::sDriveInfo driveRecord(sim::Machine& m, uint32_t drive) {
  StorageApi::sDriveInfo info;
  // The attachment takes the disk number from this name, so the number at its end decides which
  // volumes the drive can receive.
  info.name = "\\\\.\\PhysicalDrive" + std::to_string(drive);
  sim::PartitionTable t;
  sim::readPartitionTable(m.drive(drive)->image().path(), t);
  for (const auto& p : t.partitions) {
    StorageApi::sPartEntry e;
    e.number = p.number;
    // The table counts sectors while volume extents count bytes; both offset and length are
    // converted so that they can be compared.
    e.offset = p.startSector * 512;
    e.length = p.sectors * 512;
    // 4 is the unknown state. A partition that no volume attaches to must still show it
    // afterwards.
    e.volume.bitLocker = 4;
    info.partitions.push_back(e);
  }
  return info;
}

}  // namespace

TEST(FsUtil, ListVolumesShowsLettersFolderMountsRawVolumesAndBitLockerStates) {
  ScopedMachine m(testsupport::volumeMachine);
  ComScope com;
  std::vector<FsUtil::sVolumeRecord> list(3);  // whatever it held is replaced
  ASSERT_EQ(FsUtil::ListVolumes(&list), StorageApi::OK);
  // The nine rows below look up only volumes they expect; this count catches extra records, such
  // as the spanned volume listed once for each of its disks.
  ASSERT_EQ(list.size(), sim::listVolumes(*m).size());

  struct Case {
    uint32_t drive, partition;
    char letter;
    const wchar_t* mountPaths;
    const wchar_t* label;
    const wchar_t* fileSystem;
    uint32_t bitLocker;
    size_t extents;
  } cases[] = {
      {0, 1, '?', L"", L"", L"FAT32", 4, 1},  // no path for the shell to name: unknown
      {0, 3, 'C', L"C:\\", L"Windows", L"NTFS", 0, 1},
      {0, 4, 'M', L"M:\\", L"Media", L"exFAT", 2, 1},  // the letter wins over the folder listed first
      {0, 5, 'R', L"R:\\", L"", L"RAW", 3, 1},
      {0, 6, 'L', L"L:\\", L"Locked", L"NTFS", 4, 1},  // the property cannot be read
      {1, 1, 'S', L"S:\\", L"Span", L"NTFS", 0, 2},
      {1, 2, '?', L"C:\\Spare\\", L"", L"RAW", 1, 1},  // a folder mount only; property 9
      {1, 3, '?', L"", L"", L"RAW", 4, 1},
      {2, 2, 'P', L"P:\\", L"", L"RAW", 0, 1},
  };
  for (const auto& c : cases) {
    // The row names a partition, and the volume's name is looked up from it, so the expectations
    // do not depend on the order of the list.
    const sim::Volume v = partitionVolume(*m, c.drive, c.partition);
    const FsUtil::sVolumeRecord* r = byName(list, v);
    ASSERT_NE(r, nullptr) << c.drive << "/" << c.partition;
    EXPECT_EQ(r->letter, c.letter) << c.drive << "/" << c.partition;
    EXPECT_EQ(r->isSystem, c.letter == 'C');
    EXPECT_EQ(r->mountPaths, c.mountPaths);
    EXPECT_EQ(r->label, c.label);
    EXPECT_EQ(r->fileSystem, c.fileSystem);
    EXPECT_EQ(r->bitLocker, c.bitLocker) << c.drive << "/" << c.partition;
    // Fatal, because the first extent is read next. Only the spanned volume has two, and its first
    // one lies on the row's drive.
    ASSERT_EQ(r->extents.size(), c.extents);
    EXPECT_EQ(r->extents[0].diskNumber, c.drive);
    EXPECT_EQ(static_cast<uint64_t>(r->extents[0].startingOffset), v.extents[0].offset);
    // The wide string is built so that the text is compared and not two pointers. A RAW volume has
    // no file system to ask for sizes, so all three stay zero.
    if (std::wstring(c.fileSystem) == L"RAW") {
      EXPECT_EQ(r->capacity, 0u);
      EXPECT_EQ(r->used, 0u);
      EXPECT_EQ(r->free, 0u);
    } else {
      EXPECT_GT(r->capacity, 0u);
      // This only ties the three sizes to each other; their true values are compared with other
      // tools in a later test.
      EXPECT_EQ(r->used, r->capacity - r->free);
    }
  }
}

TEST(FsUtil, BitLockerStateFollowsTheProtectionValueAndNeedsComOnTheThread) {
  ScopedMachine m(testsupport::volumeMachine);
  const sim::Volume c = *sim::findVolumeByLetter(*m, 'C');
  // The whole configuration is loaded once and saved again after each change. The iterator below
  // points into this vector, so nothing may be added to it or removed from it.
  auto configs = sim::loadVolumeConfig(m->stateDir());
  auto cConfig = std::find_if(configs.begin(), configs.end(), [](const sim::VolumeConfig& v) {
    return !v.mountPoints.empty() && v.mountPoints[0] == "C:\\";
  });
  ASSERT_NE(cConfig, configs.end());

  {
    // The block ends COM before the second half starts its thread. On Windows a thread that never
    // initialized COM can use a multithreaded apartment that another thread keeps alive, which
    // would hide the case tested there.
    ComScope com;
    const struct {
      int property;
      uint32_t state;
    } table[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 0}, {6, 0}, {0, 1}, {7, 1}, {sim::kBitLockerUnreadable, 4}};
    for (const auto& t : table) {
      // Each value is saved before the state is asked for, so a state remembered from the previous
      // pass would fail. Properties 0 and 7 lie outside 1 to 6 and give state 1, as 2 does; an
      // unreadable property gives 4.
      cConfig->bitLocker = t.property;
      ASSERT_TRUE(sim::saveVolumeConfig(m->stateDir(), configs));
      EXPECT_EQ(FsUtil::GetBitLockerState(c.name()), t.state) << t.property;
    }
    // A well-formed name that belongs to no volume gives the unknown state too.
    EXPECT_EQ(FsUtil::GetBitLockerState("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"), 4u);
  }

  // The drive manager's threads have no COM: every state is unknown, the rest of the list is whole.
  cConfig->bitLocker = 1;
  // Property 1 reads as state 0 when COM is there, so a 4 on this volume below can come only from
  // the thread's lack of COM.
  ASSERT_TRUE(sim::saveVolumeConfig(m->stateDir(), configs));
  std::vector<FsUtil::sVolumeRecord> list;
  // Starts as a failure, so OK can come only from the call in the thread.
  StorageApi::eRetCode rc = StorageApi::FAIL;
  // The join comes before the list and the code are read, so the two threads need no lock.
  std::thread([&] { rc = FsUtil::ListVolumes(&list); }).join();
  ASSERT_EQ(rc, StorageApi::OK);
  // Without this an empty list would pass the loop below with nothing checked.
  ASSERT_FALSE(list.empty());
  for (const auto& r : list) EXPECT_EQ(r.bitLocker, 4u) << r.volumeName;
  const FsUtil::sVolumeRecord* onC = byName(list, c);
  ASSERT_NE(onC, nullptr);
  EXPECT_EQ(onC->fileSystem, L"NTFS");
  EXPECT_GT(onC->capacity, 0u);
}

TEST(FsUtil, ListVolumesFailsWhenTheVolumeListCannotBeRead) {
  // Windows always has a volume; without one the volume search itself fails.
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::nvmeSsd(0))); });
  // Stale records show that a failed call also empties the list instead of leaving old volumes in
  // it.
  std::vector<FsUtil::sVolumeRecord> list(2);
  EXPECT_EQ(FsUtil::ListVolumes(&list), StorageApi::FAIL);
  EXPECT_TRUE(list.empty());
  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(FsUtil::EnumVolumeNames(&names), StorageApi::FAIL);
  EXPECT_TRUE(names.empty());
}

// The matching works on records alone, so this test needs neither a simulated machine nor COM.
TEST(FsUtil, VolumesAttachToThePartitionsThatWhollyHoldThem) {
  using V = FsUtil::sVolumeRecord;
  auto volume = [](const char* name, std::vector<FsUtil::sVolumeExtent> extents, char letter) {
    V v;
    v.volumeName = name;
    v.letter = letter;
    v.extents = std::move(extents);
    v.capacity = 1000;
    v.free = 400;
    v.used = 600;
    v.fileSystem = L"NTFS";
    v.bitLocker = 0;
    return v;
  };
  constexpr int64_t MiB = 1 << 20;
  const std::vector<V> volumes = {
      volume("span", {{1, 1 * MiB, 32 * MiB}, {2, 1 * MiB, 32 * MiB}}, 'S'),
      volume("past", {{1, 40 * MiB, 10 * MiB}}, 'P'),  // reaches 2 MiB past its partition
      volume("other", {{3, 1 * MiB, 32 * MiB}}, 'O'),
  };
  // The label and the unknown state are markers: they must survive on a partition that gets no
  // volume and be replaced on one that does.
  auto partition = [](uint64_t offset, uint64_t length) {
    StorageApi::sPartEntry e;
    e.offset = offset;
    e.length = length;
    e.volume.bitLocker = 4;
    e.volume.label = L"kept";
    return e;
  };
  // Disk 1 has partitions from 1 to 33 MiB and from 33 to 48 MiB. "past" runs from 40 to 50 MiB,
  // so it starts inside the second one but ends beyond it.
  StorageApi::sPartInfo disk1 = {partition(1 * MiB, 32 * MiB), partition(33 * MiB, 15 * MiB)};
  StorageApi::sPartInfo disk2 = {partition(1 * MiB, 40 * MiB)};
  // The span's piece runs from 1 to 33 MiB. This partition ends at 33 MiB too but starts at 2 MiB,
  // so only the check of the start can refuse it.
  StorageApi::sPartInfo disk2Short = {partition(2 * MiB, 31 * MiB)};

  FsUtil::MatchVolumesToPartitions(volumes, 1, disk1);
  FsUtil::MatchVolumesToPartitions(volumes, 2, disk2);
  FsUtil::MatchVolumesToPartitions(volumes, 2, disk2Short);
  EXPECT_EQ(disk1[0].volume.present, 1);
  // "other" has the same offset and length but lies on disk 3. It comes last in the list, so if
  // the disk number were ignored its 'O' would replace the 'S' here.
  EXPECT_EQ(disk1[0].volume.letter, 'S');
  EXPECT_EQ(disk1[0].volume.volumeName, "span");
  EXPECT_EQ(disk1[0].volume.used, 600u);
  EXPECT_EQ(disk1[0].volume.bitLocker, 0u);
  EXPECT_EQ(disk1[1].volume.present, 0);  // "past" does not fit
  EXPECT_EQ(disk1[1].volume.label, L"kept");
  EXPECT_EQ(disk1[1].volume.bitLocker, 4u);
  EXPECT_EQ(disk2[0].volume.letter, 'S');  // the span's extent on the second disk
  EXPECT_EQ(disk2Short[0].volume.present, 0);

  // When two volumes fit one partition, the last in list order wins.
  const std::vector<V> twice = {volume("first", {{1, 1 * MiB, 4 * MiB}}, 'F'),
                                volume("second", {{1, 8 * MiB, 4 * MiB}}, 'G')};
  // The partition already carries 'S' from the earlier call, so this also shows that a new match
  // overwrites an old one. Both volumes, at 1 to 5 MiB and 8 to 12 MiB, fit inside it.
  FsUtil::MatchVolumesToPartitions(twice, 1, disk1);
  EXPECT_EQ(disk1[0].volume.letter, 'G');

  // Lengths that would overflow match nothing.
  StorageApi::sPartInfo huge = {partition(1 * MiB, 32 * MiB)};
  // Taken as unsigned, the length -1 is the largest 64-bit value, and 2 MiB plus it wraps round to
  // 2 MiB - 1. A plain comparison of ends would find that below the partition's 33 MiB and accept
  // the volume.
  FsUtil::MatchVolumesToPartitions({volume("wrap", {{1, 2 * MiB, -1}}, 'W')}, 1, huge);
  EXPECT_EQ(huge[0].volume.present, 0);
}

TEST(FsUtil, AttachVolumesFillsThePartitionsOfScannedDrives) {
  ScopedMachine m(testsupport::volumeMachine);
  ComScope com;
  std::vector<StorageApi::sDriveInfo> drives = {driveRecord(*m, 0), driveRecord(*m, 1), driveRecord(*m, 2)};
  EXPECT_EQ(FsUtil::AttachVolumesAll(drives), StorageApi::OK);
  // The index is one less than the partition number: entry 2 is partition 3, the one that holds C.
  EXPECT_EQ(drives[0].partitions[2].volume.letter, 'C');
  EXPECT_EQ(drives[0].partitions[2].volume.fileSystem, L"NTFS");
  EXPECT_EQ(drives[0].partitions[1].volume.present, 0);  // the reserved partition has no volume
  EXPECT_EQ(drives[0].partitions[1].volume.bitLocker, 4u);
  EXPECT_EQ(drives[1].partitions[0].volume.letter, 'S');
  // The spanned volume attaches on both drives, here through its second extent.
  EXPECT_EQ(drives[2].partitions[0].volume.letter, 'S');
  EXPECT_EQ(drives[1].partitions[1].volume.mountPaths, L"C:\\Spare\\");

  // A fresh record, so the letter below can come only from the call for a single drive.
  StorageApi::sDriveInfo one = driveRecord(*m, 2);
  EXPECT_EQ(FsUtil::AttachVolumes(one), StorageApi::OK);
  EXPECT_EQ(one.partitions[1].volume.letter, 'P');
  // A drive name without a number gets no volume data.
  StorageApi::sDriveInfo nameless = driveRecord(*m, 0);
  // The partitions are still those of drive 0. If a missing number were read as 0, C would attach
  // to entry 2 and the last check would fail.
  nameless.name = "\\\\.\\PhysicalDrive";
  EXPECT_EQ(FsUtil::AttachVolumes(nameless), StorageApi::OK);
  EXPECT_EQ(nameless.partitions[2].volume.present, 0);
}

// A drive's own scan lists only the volumes on its disk: the same records, in the same order, as
// the whole list holds for them, and the same attachment to the drive's partitions.
TEST(FsUtil, TheVolumesOfOneDiskAreTheWholeListsVolumesOnThatDisk) {
  ScopedMachine m(testsupport::volumeMachine);
  ComScope com;
  std::vector<FsUtil::sVolumeRecord> all;
  ASSERT_EQ(FsUtil::ListVolumes(&all), StorageApi::OK);
  auto same = [](const FsUtil::sVolumeRecord& a, const FsUtil::sVolumeRecord& b) {
    bool extents = a.extents.size() == b.extents.size();
    // The extent counts are compared first, and the loop stops at the first difference, so neither
    // list is read past its end.
    for (size_t i = 0; extents && i < a.extents.size(); ++i)
      extents = a.extents[i].diskNumber == b.extents[i].diskNumber &&
                a.extents[i].startingOffset == b.extents[i].startingOffset &&
                a.extents[i].extentLength == b.extents[i].extentLength;
    return extents && a.volumeName == b.volumeName && a.letter == b.letter && a.isSystem == b.isSystem &&
           a.mountPaths == b.mountPaths && a.label == b.label && a.fileSystem == b.fileSystem &&
           a.capacity == b.capacity && a.used == b.used && a.free == b.free && a.bitLocker == b.bitLocker;
  };
  // Disk 1 and disk 2 share the spanned volume; disk 7 holds none.
  const struct {
    uint32_t disk;
    size_t volumes;
  } cases[] = {{0, 5}, {1, 3}, {2, 2}, {7, 0}};
  // The counts for the three disks add up to ten for nine volumes, because the spanned one belongs
  // to disks 1 and 2. Filtering the whole list keeps its order, which the comparison by index
  // relies on.
  for (const auto& c : cases) {
    std::vector<FsUtil::sVolumeRecord> expected;
    for (const auto& r : all)
      if (std::any_of(r.extents.begin(), r.extents.end(),
                      [&](const FsUtil::sVolumeExtent& e) { return e.diskNumber == c.disk; }))
        expected.push_back(r);
    EXPECT_EQ(expected.size(), c.volumes) << c.disk;
    std::vector<FsUtil::sVolumeRecord> mine(2);  // whatever it held is replaced
    // A disk without volumes is EMPTY and not FAIL, which is kept for a volume list that cannot be
    // read. The two stale records must be gone in that case as well.
    EXPECT_EQ(FsUtil::ListVolumesOnDisk(c.disk, &mine), c.volumes ? StorageApi::OK : StorageApi::EMPTY) << c.disk;
    ASSERT_EQ(mine.size(), expected.size()) << c.disk;
    for (size_t i = 0; i < mine.size(); ++i) EXPECT_TRUE(same(mine[i], expected[i])) << c.disk << ": " << i;
  }
  for (uint32_t disk = 0; disk < 3; ++disk) {
    // Both copies start from the same record, so any difference afterwards comes from the way the
    // volumes were found.
    StorageApi::sDriveInfo whole = driveRecord(*m, disk), own = whole;
    FsUtil::MatchVolumesToPartitions(all, disk, whole.partitions);
    ASSERT_EQ(FsUtil::AttachVolumes(own), StorageApi::OK);
    ASSERT_EQ(own.partitions.size(), whole.partitions.size());
    for (size_t i = 0; i < own.partitions.size(); ++i) {
      const StorageApi::sVolumeInfo& a = own.partitions[i].volume;
      const StorageApi::sVolumeInfo& b = whole.partitions[i].volume;
      EXPECT_TRUE(a.present == b.present && a.letter == b.letter && a.volumeName == b.volumeName &&
                  a.mountPaths == b.mountPaths && a.label == b.label && a.fileSystem == b.fileSystem &&
                  a.capacity == b.capacity && a.used == b.used && a.free == b.free && a.bitLocker == b.bitLocker)
          << disk << ": partition " << i;
    }
  }
}

TEST(FsUtil, SizesAreWhatIndependentToolsReadAndFollowAFileWrittenThroughTheLetter) {
  constexpr const char* kData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  ScopedMachine m([&](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), 96ull << 20));
    b.withLayout(0, {{"Data", kData, 0, 40 * 2048}, {"Boot", kData, 0, 0}});
    sim::VolumeSpec ntfs, fat;
    ntfs.partitions = {{0, 1}};
    ntfs.fileSystem = "NTFS";
    ntfs.mountPoints = {"C:\\"};
    ntfs.files = {{"Users\\", ""}};
    fat.partitions = {{0, 2}};
    fat.fileSystem = "FAT32";
    fat.mountPoints = {"F:\\"};
    b.withVolume(ntfs);
    b.withVolume(fat);
  });
  const sim::Volume c = *sim::findVolumeByLetter(*m, 'C');
  const sim::Volume f = *sim::findVolumeByLetter(*m, 'F');
  auto toolSizes = [&](const sim::Volume& v, uint64_t* capacity, uint64_t* free) {
    // The image is a copy taken at this moment, so each call extracts it again; a file written in
    // between would not show in an older copy.
    const auto file = testsupport::extractVolume(*m, v, m.dir() / "volume.img");
    if (v.letter() == 'C') {
      // The NTFS tool reports volume size and free space in clusters, so both are multiplied by
      // the cluster size to get bytes.
      const std::string out = testsupport::runCommand("ntfsinfo -m " + file.string());
      const int64_t cluster = testsupport::numberAfter(out, "Cluster Size:");
      *capacity = cluster * testsupport::numberAfter(out, "Volume Size in Clusters:");
      *free = cluster * testsupport::numberAfter(out, "Free Clusters:");
    } else {
      // With -n the checker changes nothing in the image. It prints used and total clusters as a
      // pair, such as "3/100", so free space is their difference.
      const std::string out = testsupport::runCommand("fsck.fat -n -v " + file.string());
      // "       512 bytes per cluster"
      const size_t key = out.find(" bytes per cluster");
      // The number stands before its key, so the text is cut from the start of that line up to the
      // key; stoll skips the leading blanks.
      const int64_t cluster = std::stoll(out.substr(out.rfind('\n', key) + 1, key - out.rfind('\n', key) - 1));
      const int64_t used = testsupport::numberAfter(out, " files, ");
      // The search for the slash starts at the file count, since an earlier slash in the output,
      // as in a path, would be taken for the one between the two numbers.
      const int64_t total = testsupport::numberAfter(out.substr(out.find('/', out.find(" files, "))), "/");
      *capacity = cluster * total;
      *free = cluster * (total - used);
    }
  };
  auto record = [&](const sim::Volume& v) {
    FsUtil::sVolumeRecord r;
    EXPECT_EQ(FsUtil::GetVolumeInfo(v.name(), &r), StorageApi::OK);
    return r;
  };
  auto write = [](const char* path, size_t bytes) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    const std::string data(bytes, 'q');
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    // The handle is closed before the sizes are read again, so the tools see a finished file.
    EXPECT_TRUE(CloseHandle(h));
  };

  for (const sim::Volume* v : {&c, &f}) {
    uint64_t capacity = 0, free = 0;
    toolSizes(*v, &capacity, &free);
    FsUtil::sVolumeRecord before = record(*v);
    EXPECT_EQ(before.capacity, capacity) << v->letter();
    EXPECT_EQ(before.free, free) << v->letter();

    const std::string path = std::string(1, v->letter()) + ":\\report.bin";
    write(path.c_str(), 1 << 20);
    // Both the tool and the layer are asked again. Free space must agree exactly, and must have
    // dropped by at least the 1 MiB of the file, since whole clusters are taken.
    toolSizes(*v, &capacity, &free);
    const FsUtil::sVolumeRecord after = record(*v);
    EXPECT_EQ(after.free, free) << v->letter();
    EXPECT_GE(before.free - after.free, 1u << 20) << v->letter();
  }
  // Equal sizes would not prove that the file can be read, so a separate tool reads it back from a
  // new copy and must return all 1048576 bytes.
  const auto ntfs = testsupport::extractVolume(*m, c, m.dir() / "c.img");
  EXPECT_EQ(testsupport::runCommand("ntfscat " + ntfs.string() + " /report.bin").size(), 1u << 20);
  // The "@@" suffix gives mtools the byte offset of the volume inside the whole drive image, so
  // nothing is extracted for FAT.
  const std::string fatImage = m->drive(0)->image().path().string() + "@@" + std::to_string(f.extents[0].offset);
  EXPECT_NE(testsupport::runCommand("mdir -b -i " + fatImage + " ::/").find("report.bin"), std::string::npos);
}

TEST(FsUtil, VolumeInfoByPathReadsTheLettersVolumeAndKeepsItsNames) {
  ScopedMachine m(testsupport::volumeMachine);
  FsUtil::sVolumeRecord r;
  // The query by path fills in neither the volume name nor the BitLocker state, so these values
  // must come back untouched. That is also why this test needs no COM.
  r.volumeName = "kept";
  r.bitLocker = 3;
  ASSERT_EQ(FsUtil::GetVolumeInfoByPath("C:\\", &r), StorageApi::OK);
  EXPECT_EQ(r.letter, 'C');
  EXPECT_EQ(r.label, L"Windows");
  EXPECT_EQ(r.fileSystem, L"NTFS");
  EXPECT_GT(r.capacity, r.free);
  ASSERT_EQ(r.extents.size(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(r.extents[0].startingOffset), sim::findVolumeByLetter(*m, 'C')->extents[0].offset);
  EXPECT_EQ(r.volumeName, "kept");
  EXPECT_EQ(r.bitLocker, 3u);

  // A RAW volume fails before its extents are added.
  FsUtil::sVolumeRecord raw;
  // R: exists but has no file system to describe; Q: below has no volume at all. Both give the
  // same FAIL.
  EXPECT_EQ(FsUtil::GetVolumeInfoByPath("R:\\", &raw), StorageApi::FAIL);
  EXPECT_TRUE(raw.extents.empty());
  EXPECT_EQ(FsUtil::GetVolumeInfoByPath("Q:\\", &raw), StorageApi::FAIL);
}
