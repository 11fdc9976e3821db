// The disk and volume requests of a disk clone: layout, geometry and length on disks and volumes,
// the NTFS allocation bitmap, free space and file-system queries, and the faults of raw I/O.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/Volume.h"

using testsupport::ScopedMachine;

namespace {

// Type GUID of a Windows basic data partition; both partitions carry it, so the type does not tell
// the NTFS one from the FAT32 one.
const char* const kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// Drive 0 (128 MiB, GPT): partition 1 NTFS at N: (64 MiB) with a few files, partition 2 FAT32 at
// F: (40 MiB, enough clusters for FAT32).
ScopedMachine machine() {
  return ScopedMachine([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 128ull << 20));
    // Lengths are in 512-byte sectors: 131072 make 64 MiB and 81920 make 40 MiB, the lengths
    // LengthInfoRequest expects of N: and F:. DriveLayoutRequest counts on there being exactly two
    // entries.
    b.withLayout(0, {{"Data", kBasic, 2048, 131072}, {"Fat", kBasic, 0, 81920}});
    sim::VolumeSpec n;
    n.partitions = {{0, 1}};
    n.fileSystem = "NTFS";
    n.mountPoints = {"N:\\"};
    // big.bin needs 74 clusters of 4096 bytes (300000 / 4096 is a little over 73), so the bitmap
    // and free-space tests see clusters taken by file data.
    n.files = {{"big.bin", std::string(300000, 'b')}, {"small.txt", "s"}};
    b.withVolume(n);
    sim::VolumeSpec f;
    f.partitions = {{0, 2}};
    f.fileSystem = "FAT32";
    f.mountPoints = {"F:\\"};
    b.withVolume(f);
  });
}

// With access 0 the handle can still send requests that need no rights. Sharing both ways lets
// several handles be open on one device.
HANDLE open(const char* path, DWORD access) {
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

TEST(DriveLayoutRequest, ASmallBufferGetsInsufficientBufferAndAFittingOneEveryEntry) {
  auto m = machine();
  HANDLE h = open("\\\\.\\PhysicalDrive0", 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The structure is declared with one PARTITION_INFORMATION_EX already inside, so the size is
  // taken from where the entries start, plus two whole entries. Adding to sizeof the structure
  // would count one entry too many.
  const size_t need = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 2 * sizeof(PARTITION_INFORMATION_EX);
  std::vector<uint8_t> buf(need);
  DWORD n = 0;
  // One byte less than needed, to pin the exact limit: the call must fail here and succeed with
  // the full size.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), static_cast<DWORD>(need - 1),
                               &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), static_cast<DWORD>(need), &n,
                              nullptr));
  EXPECT_EQ(n, need);
  DRIVE_LAYOUT_INFORMATION_EX head{};
  // Only the part before the entries is copied, because head has room for one entry while the
  // buffer holds two.
  std::memcpy(&head, buf.data(), offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
  EXPECT_EQ(head.PartitionCount, 2u);
  CloseHandle(h);
}

TEST(GeometryRequest, ADiskAndItsVolumesAnswerWithTheDisksGeometryAndSize) {
  auto m = machine();
  for (const char* path : {"\\\\.\\PhysicalDrive0", "\\\\.\\N:", "\\\\.\\F:"}) {
    // No access rights are needed for the geometry.
    HANDLE h = open(path, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DISK_GEOMETRY_EX g{};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof g, &n, nullptr)) << path;
    // The volumes give 128 MiB too, not their own 64 and 40 MiB: the geometry is that of the disk
    // beneath. A volume's own length comes from IOCTL_DISK_GET_LENGTH_INFO.
    EXPECT_EQ(g.DiskSize.QuadPart, 128ll << 20) << path;
    EXPECT_EQ(g.Geometry.BytesPerSector, 512u) << path;
    CloseHandle(h);
  }
}

TEST(LengthInfoRequest, GivesTheDisksOrVolumesLengthToAReadingHandleOnly) {
  auto m = machine();
  struct Case {
    const char* path;
    LONGLONG length;
  };
  for (const Case& c :
       {Case{"\\\\.\\PhysicalDrive0", 128ll << 20}, Case{"\\\\.\\N:", 64ll << 20}, Case{"\\\\.\\F:", 40ll << 20}}) {
    GET_LENGTH_INFORMATION info{};
    DWORD n = 0;
    // The length request has read access built into its code, unlike the geometry request, so a
    // handle opened with access 0 is refused even with a large enough buffer.
    HANDLE none = open(c.path, 0);
    EXPECT_FALSE(DeviceIoControl(none, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.path;
    CloseHandle(none);
    HANDLE h = open(c.path, GENERIC_READ);
    // With the access granted, a buffer one byte short now fails for its size, which keeps the two
    // refusals apart.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info - 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << c.path;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &n, nullptr)) << c.path;
    EXPECT_EQ(n, sizeof info);
    EXPECT_EQ(info.Length.QuadPart, c.length) << c.path;
    CloseHandle(h);
  }
}

TEST(ControlCodeAccess, AHandleSendsOnlyTheCodesWhoseRequiredAccessItWasGranted) {
  // The I/O manager refuses a code whose required access the handle lacks, before the driver
  // sees it; a code that is let through may still fail for its own reasons (empty buffers here).
  auto m = machine();
  // The access each control code demands, which Windows encodes in the code itself; reads and
  // writes must both be met when both are set.
  struct Code {
    DWORD code;
    bool reads;
    bool writes;
  };
  const Code codes[] = {{IOCTL_STORAGE_QUERY_PROPERTY, false, false},
                        {IOCTL_DISK_GET_LENGTH_INFO, true, false},
                        {IOCTL_SCSI_PASS_THROUGH, true, true},
                        {IOCTL_ATA_PASS_THROUGH, true, true},
                        {IOCTL_STORAGE_PROTOCOL_COMMAND, true, true}};
  const DWORD accesses[] = {
      0, GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE, FILE_READ_DATA, MAXIMUM_ALLOWED};
  for (const char* path : {"\\\\.\\PhysicalDrive0", "\\\\.\\N:"}) {
    for (const DWORD access : accesses) {
      HANDLE h = open(path, access);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << " " << access;
      // MAXIMUM_ALLOWED is granted reading and writing on a device nobody else holds.
      const bool reads = access & (GENERIC_READ | FILE_READ_DATA | MAXIMUM_ALLOWED);
      // FILE_READ_DATA is absent here, as it grants reading alone. The three pass-through codes
      // are therefore let through only for GENERIC_READ | GENERIC_WRITE and MAXIMUM_ALLOWED.
      const bool writes = access & (GENERIC_WRITE | MAXIMUM_ALLOWED);
      for (const Code& c : codes) {
        std::vector<uint8_t> out(64);
        DWORD n = 0;
        // Clears the error so that an ERROR_ACCESS_DENIED left by the code before cannot be taken
        // for this one's.
        SetLastError(ERROR_SUCCESS);
        const BOOL ok = DeviceIoControl(h, c.code, nullptr, 0, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
        // A need that is not there counts as met. For a GENERIC_READ handle the property query and
        // the length pass, while the pass-through codes fail on writes.
        const bool allowed = (!c.reads || reads) && (!c.writes || writes);
        if (allowed)
          EXPECT_TRUE(ok || GetLastError() != ERROR_ACCESS_DENIED)
              << path << " access " << access << " code " << c.code;
        else
          EXPECT_TRUE(!ok && GetLastError() == ERROR_ACCESS_DENIED)
              << path << " access " << access << " code " << c.code;
      }
      // Closed before the next access is tried, since the MAXIMUM_ALLOWED round expects no other
      // handle on the device.
      CloseHandle(h);
    }
  }
}

TEST(VolumeBitmapRequest, AgreesWithTheAllocationNtfsclusterReportsAndTellsOfMoreData) {
  auto m = machine();
  HANDLE h = open("\\\\.\\N:", GENERIC_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Zeroed, so the bitmap is asked for from cluster 0.
  STARTING_LCN_INPUT_BUFFER start{};
  // A small reply first: its header and as many bits as fit, with ERROR_MORE_DATA.
  std::vector<uint8_t> small(1024);
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, small.data(),
                               static_cast<DWORD>(small.size()), &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // The failed call has still filled the buffer: 16 bytes of header and 1008 of bitmap, enough for
  // 8064 clusters.
  EXPECT_EQ(n, small.size());
  VOLUME_BITMAP_BUFFER head{};
  // The header is two 64-bit numbers, StartingLcn and BitmapSize. sizeof the structure would also
  // take in the first bitmap byte and padding, hence the plain 16.
  std::memcpy(&head, small.data(), 16);
  // BitmapSize counts all clusters from the start to the volume's end, not just those that fitted,
  // so the short reply is enough to size the full buffer.
  const uint64_t clusters = static_cast<uint64_t>(head.BitmapSize.QuadPart);
  // mkntfs keeps the partition's last sector for the backup boot sector.
  EXPECT_EQ(clusters, (64ull << 20) / 4096 - 1);

  // One bit per cluster, rounded up to whole bytes: 16383 clusters take 2048 bytes, 2064 with the
  // header.
  std::vector<uint8_t> whole(16 + (clusters + 7) / 8);
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, whole.data(),
                              static_cast<DWORD>(whole.size()), &n, nullptr));
  // The header is compared as well, so the short reply must name the same start and size as the
  // whole one.
  EXPECT_EQ(std::memcmp(small.data(), whole.data(), small.size()), 0);
  uint64_t used = 0;
  // The lowest bit of a byte is its first cluster: cluster 13 is bit 5 of bitmap byte 1, which is
  // whole[17]. A set bit means in use.
  for (uint64_t i = 0; i < clusters; ++i) used += (whole[16 + i / 8] >> (i % 8)) & 1;

  // ntfscluster's count of used clusters over the same volume.
  const auto v = sim::findVolumeByLetter(*m, 'N');
  // ntfscluster works on a file of the host, so the volume is first copied out of the simulated
  // drive.
  const auto img = testsupport::extractVolume(*m, *v, m.dir() / "n.img");
  const std::string out = testsupport::runCommand("ntfscluster -i " + img.string());
  const int64_t freeClusters = testsupport::numberAfter(out, "clusters of free space");
  const int64_t total = testsupport::numberAfter(out, "bytes per volume") / 4096;
  // Without a volume size from the tool the comparisons below would mean nothing, so the test
  // stops and shows the output.
  ASSERT_GT(total, 0) << out;
  EXPECT_EQ(static_cast<int64_t>(clusters), total);
  EXPECT_EQ(static_cast<int64_t>(used), total - freeClusters) << out;

  // A start inside the volume is rounded down to a whole byte; one past the end is refused.
  start.StartingLcn.QuadPart = 13;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, whole.data(),
                              static_cast<DWORD>(whole.size()), &n, nullptr));
  std::memcpy(&head, whole.data(), 16);
  // Start 13 lies in the byte of clusters 8 to 15, so the reply begins at 8 and its size shrinks
  // by 8, from 16383 to 16375.
  EXPECT_EQ(head.StartingLcn.QuadPart, 8);
  EXPECT_EQ(static_cast<uint64_t>(head.BitmapSize.QuadPart), clusters - 8);
  // Clusters are numbered from 0, so their count is the first number past the end.
  start.StartingLcn.QuadPart = static_cast<LONGLONG>(clusters);
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &start, sizeof start, whole.data(),
                               static_cast<DWORD>(whole.size()), &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
}

TEST(GetDiskFreeSpace, ReportsClusterSizesAndCountsOfTheRoot) {
  auto m = machine();
  DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA("N:\\", &spc, &bps, &freeClusters, &total));
  // Only the product is fixed, not how the cluster is split into sectors.
  EXPECT_EQ(spc * bps, 4096u);
  // 16383, the same count the volume bitmap gives.
  EXPECT_EQ(total, (64u << 20) / 4096 - 1);
  EXPECT_LT(freeClusters, total);
  // A path below the root is refused, and so is a letter without a volume.
  EXPECT_FALSE(GetDiskFreeSpaceA("N:\\folder\\", &spc, &bps, &freeClusters, &total));
  EXPECT_FALSE(GetDiskFreeSpaceA("Q:\\", &spc, &bps, &freeClusters, &total));
}

TEST(GetVolumeInformationA, NamesTheFileSystemAndRefusesABadNameWith123) {
  auto m = machine();
  char fs[16] = {};
  // Every result but the file system's name is optional and passed as null.
  ASSERT_TRUE(GetVolumeInformationA("N:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "NTFS");
  ASSERT_TRUE(GetVolumeInformationA("F:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "FAT32");
  struct Case {
    const char* path;
    DWORD error;
  };
  // A root must end in a backslash, so the first three are malformed names. "N:\x\" is well formed
  // but not a root, and "Q:\" is a root with no volume behind it, so each gets its own error.
  for (const Case& c :
       {Case{"N:", ERROR_INVALID_NAME}, Case{"\\\\.\\N:", ERROR_INVALID_NAME}, Case{"N:\\x", ERROR_INVALID_NAME},
        Case{"N:\\x\\", ERROR_DIR_NOT_ROOT}, Case{"Q:\\", ERROR_PATH_NOT_FOUND}}) {
    EXPECT_FALSE(GetVolumeInformationA(c.path, nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs)) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

TEST(DiskFaults, SeekReadAndWriteFailAndReadsEndShortOrEmptyAtTheChosenOffset) {
  auto m = machine();
  // Faults are put on the simulated drive itself and act on requests of the handle opened below,
  // even when added after it was opened.
  sim::Drive* d = m->drive(0);
  HANDLE h = open("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<char> buf(65536);
  DWORD n = 0;
  LARGE_INTEGER at{};

  sim::Fault seek;
  seek.kind = sim::Fault::Kind::SeekFail;
  seek.offset = 1 << 20;
  seek.win32Error = ERROR_SEEK;
  seek.remaining = 1;
  d->faults().add(seek);
  at.QuadPart = 1 << 20;
  EXPECT_FALSE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEEK));
  // This seek also sets the place, 1 MiB, from which the reads below go on.
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));  // only once

  sim::Fault shortRead;
  shortRead.kind = sim::Fault::Kind::ShortRead;
  // 4096 bytes past the current position. The first read stops there with 4096 bytes and the
  // second starts there and gets none, both reporting success; that spends the two uses, and the
  // third read is full.
  shortRead.offset = (1 << 20) + 4096;
  shortRead.remaining = 2;
  d->faults().add(shortRead);
  ASSERT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr));
  EXPECT_EQ(n, 4096u);
  ASSERT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr));
  EXPECT_EQ(n, 0u);  // starting at the fault's place: nothing
  ASSERT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr));
  EXPECT_EQ(n, buf.size());

  sim::Fault io;
  io.kind = sim::Fault::Kind::IoErrorAt;
  io.offset = 8 << 20;
  io.length = 512;
  d->faults().add(io);
  at.QuadPart = 8 << 20;
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  EXPECT_FALSE(ReadFile(h, buf.data(), 512, &n, nullptr));
  // Seeks again so that the next transfer starts at the same sector, wherever the failed read left
  // the position.
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  EXPECT_FALSE(WriteFile(h, buf.data(), 512, &n, nullptr));
  CloseHandle(h);
}
