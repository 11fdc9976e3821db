// FsUtil's drive letters, volume GUID names, drive geometry, partition type texts and the small
// path helpers.
#include <gtest/gtest.h>

#include <fstream>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "cmn/FsUtil.h"
#include "platform/win32.h"
#include "sim/Volume.h"

using testsupport::ScopedMachine;

namespace {

// One 1 MiB unformatted partition per letter, each at its letter.
std::function<void(sim::MachineBuilder&)> lettersMachine(const std::string& letters) {
  // The closure copies letters, because the returned function outlives the reference parameter.
  // With no letters the drive gets neither layout nor volumes, which is the case the tests use for
  // an unreadable letter list.
  return [letters](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
    if (letters.empty()) return;
    std::vector<sim::PartitionSpec> parts;
    // 2048 sectors of 512 bytes make 1 MiB, so even the 24 letters C to Z fit on the 64 MiB drive.
    for (size_t i = 0; i < letters.size(); ++i) parts.push_back({"", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 2048});
    b.withLayout(0, parts);
    for (size_t i = 0; i < letters.size(); ++i) {
      sim::VolumeSpec v;
      // Partition numbers start at 1, so for "DC" letter D sits on partition 1 and C on partition
      // 2.
      v.partitions = {{0, static_cast<uint32_t>(i + 1)}};
      v.mountPoints = {std::string(1, letters[i]) + ":\\"};
      b.withVolume(v);
    }
  };
}

// Both ends are included: 'C' to 'Y' gives 23 letters, which leaves just Z free.
std::string lettersFrom(char first, char last) {
  std::string s;
  for (char c = first; c <= last; ++c) s.push_back(c);
  return s;
}

// The caller owns the handle and has to close it.
HANDLE openDrive(uint32_t n) {
  return CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(n)).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

TEST(FsUtil, FreeDriveLetterIsTheLowestFreeOneOrTheNextWhenThatWasPassedIn) {
  // The letter passed in counts only when it equals the lowest free one: with C and D used, 'E'
  // moves on to 'F', while 'Z' still gives 'E'. When Z is the last free letter and is also passed
  // in, nothing follows it, so the result is EMPTY. On FAIL and EMPTY the caller's letter stays as
  // it was.
  struct Case {
    std::string used;
    char in;
    StorageApi::eRetCode rc;
    char out;
  } cases[] = {
      {"CD", 'E', StorageApi::OK, 'F'},  // the previous choice gives the next letter
      {"CD", 'Z', StorageApi::OK, 'E'},
      {"CD", '?', StorageApi::OK, 'E'},
      {"", 'C', StorageApi::FAIL, 'C'},  // no letter at all: the letter list cannot be read
      {"DX", 'A', StorageApi::OK, 'C'},  // A and B are never handed out
      {lettersFrom('C', 'Y'), 'C', StorageApi::OK, 'Z'},
      {lettersFrom('C', 'Y'), 'Z', StorageApi::EMPTY, 'Z'},
      {lettersFrom('C', 'Z'), 'E', StorageApi::EMPTY, 'E'},
  };
  for (const auto& c : cases) {
    ScopedMachine m(lettersMachine(c.used));
    char letter = c.in;
    EXPECT_EQ(FsUtil::GetFreeDriveLetter(&letter), c.rc) << c.used << " " << c.in;
    EXPECT_EQ(letter, c.out) << c.used << " " << c.in;

    char first = '?', second = '?';
    // C to Z is 24 letters, so a pair needs at most 22 in use. With 23 used, 23 + 2 = 25 exceeds
    // 24 and the answer is EMPTY, although a single letter could still be found.
    const StorageApi::eRetCode two = c.used.empty()            ? StorageApi::FAIL
                                     : c.used.size() + 2 <= 24 ? StorageApi::OK
                                                               : StorageApi::EMPTY;
    EXPECT_EQ(FsUtil::GetTwoFreeDriveLetters(&first, &second), two) << c.used;
  }
}

TEST(FsUtil, DriveLettersComeWithOrWithoutTheirBackslash) {
  // D is created before C, so the results below also show that the list comes in letter order.
  ScopedMachine m(lettersMachine("DC"));
  // The old entry must vanish: the list is replaced, not appended to.
  std::vector<std::string> letters = {"stale"};
  EXPECT_EQ(FsUtil::GetDriveLetters(&letters, true), StorageApi::OK);
  EXPECT_EQ(letters, (std::vector<std::string>{"C:\\", "D:\\"}));
  EXPECT_EQ(FsUtil::GetDriveLetters(&letters, false), StorageApi::OK);
  EXPECT_EQ(letters, (std::vector<std::string>{"C", "D"}));

  std::set<char> used = {'Q'}, free;
  FsUtil::GetUsedDriveLetters(&used);
  EXPECT_EQ(used, (std::set<char>{'C', 'D', 'Q'}));  // added to what the caller had
  // Unlike GetUsedDriveLetters, the split starts both sets afresh, so D and Q disappear. The empty
  // string is skipped and "E:" counts as E, leaving 24 - 2 = 22 free letters, the first being D.
  FsUtil::SplitDriveLetters({"C", "", "E:"}, &used, &free);
  EXPECT_EQ(used, (std::set<char>{'C', 'E'}));
  EXPECT_EQ(free.size(), 22u);
  EXPECT_EQ(*free.begin(), 'D');
  // A record without a letter holds '?'. It shows up among the used ones but takes nothing from
  // the free set, hence 24 - 1 = 23.
  FsUtil::sVolumeRecord c, none;
  c.letter = 'C';
  FsUtil::SplitVolumeLetters({c, none}, &used, &free);
  EXPECT_EQ(used, (std::set<char>{'?', 'C'}));
  EXPECT_EQ(free.count('C'), 0u);
  EXPECT_EQ(free.size(), 23u);

  // From here on the calls see this newer machine, though the first is still in scope. A failed
  // read empties the letter list but leaves the set of used letters alone.
  ScopedMachine empty(lettersMachine(""));
  EXPECT_EQ(FsUtil::GetDriveLetters(&letters, true), StorageApi::FAIL);
  EXPECT_TRUE(letters.empty());
  used = {'Q'};
  FsUtil::GetUsedDriveLetters(&used);
  EXPECT_EQ(used, std::set<char>{'Q'});
}

TEST(FsUtil, VolumeGuidOfAMountPoint) {
  ScopedMachine m(testsupport::volumeMachine);
  const std::string c = sim::findVolumeByLetter(*m, 'C')->name();  // \\?\Volume{...}\ .
  std::string guid = "unset";
  testing::internal::CaptureStdout();
  EXPECT_EQ(FsUtil::GetVolumeGuid("C:", &guid), 0);
  // Dropping the four leading characters and the final backslash removes five in all, hence size -
  // 5.
  EXPECT_EQ(guid, c.substr(4, c.size() - 5));
  // A folder mount point resolves to the volume mounted there, here the one lettered M, not to the
  // volume of C that holds the folder.
  EXPECT_EQ(FsUtil::GetVolumeGuid("C:\\Media", &guid), 0);
  EXPECT_EQ(guid, "Volume" + sim::findVolumeByLetter(*m, 'M')->guid);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  guid = "unset";
  // gtest allows one stdout capture at a time, so the earlier one had to be collected before this
  // starts.
  testing::internal::CaptureStdout();
  EXPECT_EQ(FsUtil::GetVolumeGuid("Q:", &guid), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] Failed to get GUID\n");
  EXPECT_EQ(guid, "unset");
}

TEST(FsUtil, DriveGeometryRaisesASectorSizeBelow512) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    // A reported sector size of 0 comes back as 512, while 4096 on the next drive passes through
    // unchanged.
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0))).sections["geometry"] = {{"bytesPerSector", 0}};
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1))).sections["geometry"] = {{"bytesPerSector", 4096}};
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(2)));
  });
  const struct {
    uint32_t drive;
    uint32_t bytesPerSector;
  } cases[] = {{0, 512}, {1, 4096}, {2, 512}};
  for (const auto& c : cases) {
    HANDLE h = openDrive(c.drive);
    uint64_t size = 0;
    uint32_t sector = 0;
    EXPECT_TRUE(FsUtil::GetDriveGeometry(h, &size, &sector));
    EXPECT_EQ(size, 64ull << 20);
    EXPECT_EQ(sector, c.bytesPerSector) << c.drive;
    CloseHandle(h);
  }

  // The fault is added only after the loop, which needs a working reply from drive 2.
  // ERROR_IO_DEVICE is the 1117 in the message below.
  m->drive(2)->faults().add({sim::Fault::Kind::FailRequest, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, -1, ERROR_IO_DEVICE});
  HANDLE h = openDrive(2);
  uint64_t size = 7;
  uint32_t sector = 7;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(FsUtil::GetDriveGeometry(h, &size, &sector));
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind from position 0 tests for a prefix, so the system's own error text after the dash is
  // left open.
  EXPECT_EQ(out.rfind("[ERROR] GetDriveGeometry() failed: 1117 - ", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(size, 7u);
  CloseHandle(h);
}

TEST(FsUtil, DriveGeometryRefusesAShortOrGarbledReply) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::sataDataSsd(0))); });
  struct Case {
    const char* what;
    sim::Fault::Kind kind;
    uint64_t length;
  };
  // DISK_GEOMETRY_EX has 24 bytes of geometry and then the 8-byte disk size, which ends at byte
  // 32. A 20-byte reply stops just before the sector size, and 31 bytes lack one byte of the disk
  // size.
  const Case cases[] = {
      {"nothing", sim::Fault::Kind::ShortReply, 0},
      {"half", sim::Fault::Kind::ShortReply, 20},
      {"all but the size's last byte", sim::Fault::Kind::ShortReply, 31},
      {"garbled", sim::Fault::Kind::Garbage, 0},
  };
  for (const auto& c : cases) {
    sim::Fault f;
    f.kind = c.kind;
    f.ioctl = IOCTL_DISK_GET_DRIVE_GEOMETRY_EX;
    f.length = c.length;
    f.exactLength = true;
    // The fault strikes once, so the second call on the same handle succeeds.
    f.remaining = 1;
    m->drive(0)->faults().add(f);
    HANDLE h = openDrive(0);
    uint64_t size = 7;
    uint32_t sector = 7;
    // The capture only keeps the error output out of the test log; its text is not compared.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(FsUtil::GetDriveGeometry(h, &size, &sector)) << c.what;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(size, 7u) << c.what;
    EXPECT_TRUE(FsUtil::GetDriveGeometry(h, &size, &sector)) << c.what;  // the next reply is whole
    EXPECT_EQ(size, 64ull << 20) << c.what;
    CloseHandle(h);
  }
}

TEST(FsUtil, PartitionTypeNamesByStyle) {
  // The GPT name shares a union with the MBR fields, so it is filled for GPT entries only. It
  // holds 36 characters, and a shorter name ends at the zeros left by the initialiser.
  auto entry = [](PARTITION_STYLE style, const std::u16string& name = u"") {
    PARTITION_INFORMATION_EX p{};
    p.PartitionStyle = style;
    if (style == PARTITION_STYLE_GPT)
      for (size_t i = 0; i < name.size() && i < 36; ++i) p.Gpt.Name[i] = name[i];
    return p;
  };
  const std::u16string full36(36, u'x');
  const struct {
    PARTITION_INFORMATION_EX partition;
    std::wstring text;
  } cases[] = {
      {entry(PARTITION_STYLE_MBR), L"MRB partition"},
      {entry(PARTITION_STYLE_GPT, u"Basic data partition"), L"Basic data partition"},
      {entry(PARTITION_STYLE_GPT, full36), std::wstring(36, L'x')},  // no terminator: all 36
      {entry(PARTITION_STYLE_GPT), L""},
      {entry(PARTITION_STYLE_RAW), L"Raw partition"},
      {entry(static_cast<PARTITION_STYLE>(7)), L"Unknown partition"},
  };
  for (const auto& c : cases) EXPECT_EQ(FsUtil::GetPartitionTypeName(c.partition), c.text);
  EXPECT_EQ(FsUtil::GetMbrPartitionTypeName(), L"MRB partition");
}

TEST(FsUtil, PathHelpers) {
  // The first run of digits counts, so "disk 3 of 7" gives 3. Without digits, or above 2147483647,
  // the number keeps its preset -5.
  const struct {
    const char* path;
    StorageApi::eRetCode rc;
    int32_t number;
  } disks[] = {
      {"\\\\.\\PhysicalDrive12", StorageApi::OK, 12},
      {"disk 3 of 7", StorageApi::OK, 3},
      {"\\\\.\\PhysicalDrive", StorageApi::INVALID_ARG, -5},
      {"\\\\.\\PhysicalDrive99999999999", StorageApi::INVALID_ARG, -5},  // too large for an int
  };
  for (const auto& d : disks) {
    int32_t n = -5;
    EXPECT_EQ(FsUtil::ParseDiskNumber(d.path, &n), d.rc) << d.path;
    EXPECT_EQ(n, d.number) << d.path;
  }
  char letter = 'x';
  EXPECT_EQ(FsUtil::GetPathLetter("\\\\.\\E:", &letter), StorageApi::OK);
  EXPECT_EQ(letter, 'E');
  // A digit is no drive letter. Here failure overwrites the output with '?', whereas
  // ParseDiskNumber leaves its output untouched.
  EXPECT_EQ(FsUtil::GetPathLetter("\\\\.\\1:", &letter), StorageApi::FAIL);
  EXPECT_EQ(letter, '?');

  FsUtil::sVolumeRecord r;
  r.letter = 'D';
  r.isSystem = true;
  r.label = L"x";
  r.capacity = 5;
  r.extents.push_back({});
  // The reset value is 1, not 0, so starting from 0 makes the change visible. The letter alone
  // survives the reset.
  r.bitLocker = 0;
  FsUtil::ResetVolumeRecord(r);
  EXPECT_EQ(r.letter, 'D');
  EXPECT_FALSE(r.isSystem);
  EXPECT_TRUE(r.label.empty() && r.extents.empty());
  EXPECT_EQ(r.capacity, 0u);
  EXPECT_EQ(r.bitLocker, 1u);
}

TEST(FsUtil, FileSizeAndExistenceThroughDriveLetters) {
  ScopedMachine m(testsupport::volumeMachine);
  // The temporary stream closes at the end of this statement, so all ten bytes are written before
  // the size is read.
  std::ofstream(m->letterFolder('C') / "Windows" / "log.txt") << "0123456789";
  uint64_t size = 99;
  EXPECT_TRUE(FsUtil::GetFileSize("C:\\Windows\\log.txt", &size));
  EXPECT_EQ(size, 10u);
  // A missing file sets the size to 0 instead of keeping the old value.
  EXPECT_FALSE(FsUtil::GetFileSize("C:\\Windows\\none.txt", &size));
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(FsUtil::FileExists("C:\\Windows\\log.txt"));
  // A folder does not count as a file.
  EXPECT_FALSE(FsUtil::FileExists("C:\\Windows"));
  EXPECT_FALSE(FsUtil::FileExists("C:\\Windows\\none.txt"));

  HANDLE h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(FsUtil::OpenVolume("\\\\.\\C:", &h), StorageApi::OK);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Clearing the closed handle lets the last check show that a failed open leaves no usable handle
  // behind.
  h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(FsUtil::OpenVolume("\\\\.\\Q:", &h), StorageApi::FAIL);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
}
