// Conformance of the stand-in's volume calls with documented Windows behaviour: the result, the
// last error (set to a sentinel first) and what is written into the caller's buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <map>
#include <memory>
#include <vector>

#include "StepFaultSweep.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/CommandLog.h"
#include "sim/Fault.h"
#include "sim/Machine.h"
#include "sim/Volume.h"
#include "sim/VolumeRequests.h"

using testsupport::ScopedMachine;

namespace {

// Builds machines with known volumes, calls the Win32 volume functions on them and compares the
// answers with what the simulation itself reports about the same volumes. The first tests take one
// function each, with its good and bad arguments and its room rules. The later ones run a fixed
// list of requests on volume L:, first undisturbed to see how they are logged, then with one fault
// at a time to see which step fails and with which error. Requests served by the volume layer and
// commands answered by a drive have separate logs and separate faults, and several tests depend on
// that separation.
constexpr DWORD kSentinel = 0xDEADBEEF;

// Collects the volume names through a search handle. FindFirstVolumeW already delivers the first
// name, so the loop stores before it asks for the next. If the search cannot be opened the list is
// empty.
std::vector<std::wstring> listVolumeNames() {
  std::vector<std::wstring> names;
  wchar_t buf[MAX_PATH];
  HANDLE h = FindFirstVolumeW(buf, MAX_PATH);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(buf);
  while (FindNextVolumeW(h, buf, MAX_PATH));
  // Read before the handle is closed, because a further call could replace the last error. It
  // shows that the search ended for lack of volumes and not through a failure.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindVolumeClose(h));
  return names;
}

// Widens character by character, which is right for plain ASCII such as GUID volume names, but not
// for UTF-8 text beyond it.
std::wstring wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

}  // namespace

TEST(FindFirstVolume, ListsEveryVolumeOnceAndRefusesAShortBuffer) {
  ScopedMachine m(testsupport::volumeMachine);
  std::vector<std::wstring> expected;
  // The comparison of whole vectors covers the order as well: a volume listed twice, left out or
  // moved would fail it.
  for (const auto& v : sim::listVolumes(*m)) expected.push_back(wide(v.name()));
  EXPECT_EQ(listVolumeNames(), expected);

  // Far too short: a GUID volume name has 49 characters, and its closing zero makes 50.
  wchar_t small[10];
  SetLastError(kSentinel);
  EXPECT_EQ(FindFirstVolumeW(small, 10), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  // A drive handle is no search handle.
  HANDLE drive = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  SetLastError(kSentinel);
  EXPECT_FALSE(FindVolumeClose(drive));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(drive));

  // A drive without any volume. The same short buffer now gives another error than above, as there
  // is no name that would have to fit into it.
  ScopedMachine empty([](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::nvmeSsd(0))); });
  SetLastError(kSentinel);
  EXPECT_EQ(FindFirstVolumeW(small, 10), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
}

TEST(GetVolumePathNamesForVolumeName, ListsMountPointsAndTellsTheRoomNeeded) {
  ScopedMachine m(testsupport::volumeMachine);
  const std::wstring media = wide(sim::findVolumeByLetter(*m, 'M')->name());
  // The length is given because the list contains zeros, at which a plain literal would be cut.
  // "C:\Media\" with its zero is 10, "M:\" with its zero 4, and the zero that ends the list makes
  // 15.
  const std::wstring expected(L"C:\\Media\\\0M:\\\0\0", 15);

  std::vector<wchar_t> buf(64, L'#');
  DWORD needed = 0;
  SetLastError(kSentinel);
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(media.c_str(), buf.data(), 64, &needed));
  EXPECT_EQ(needed, expected.size());
  EXPECT_EQ(std::wstring(buf.data(), expected.size()), expected);
  // The cell after the list keeps its mark, so nothing was written past the reported length.
  EXPECT_EQ(buf[expected.size()], L'#');

  SetLastError(kSentinel);
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(media.c_str(), buf.data(), 5, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // The failed call still reports the full length, so a caller can allocate that much and ask
  // again.
  EXPECT_EQ(needed, expected.size());

  // A volume without mount points has the empty list.
  std::wstring spare;
  // Looks for a volume on drive 1 that has neither a letter nor a folder.
  for (const auto& v : sim::listVolumes(*m))
    if (v.mountPoints.empty() && v.extents[0].drive == 1) spare = wide(v.name());
  ASSERT_TRUE(GetVolumePathNamesForVolumeNameW(spare.c_str(), buf.data(), 64, &needed));
  // An empty list is just its closing zero, so the length is 1 and not 0.
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(buf[0], L'\0');

  // The first name lacks the closing backslash and the second is a drive path; both have the wrong
  // form. The third has the right form but belongs to no volume, and so gets a different error.
  const struct {
    std::wstring name;
    DWORD error;
  } bad[] = {
      {media.substr(0, media.size() - 1), ERROR_INVALID_NAME},
      {L"C:\\", ERROR_INVALID_NAME},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& b : bad) {
    SetLastError(kSentinel);
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(b.name.c_str(), buf.data(), 64, &needed));
    EXPECT_EQ(GetLastError(), b.error);
  }
}

TEST(GetVolumeInformation, NamesTheFileSystemOfRootsAndRefusesWhatIsNone) {
  ScopedMachine m(testsupport::volumeMachine);
  const std::wstring span = wide(sim::findVolumeByLetter(*m, 'S')->name());
  // A root may be a letter, a mounted folder in any case of letters, or a GUID name. The refusals
  // differ by reason: R: exists but has no file system that is recognized, "C:" lacks its
  // backslash, "C:\Windows\" is a folder but no mount point, and Q: is not there.
  struct Case {
    std::wstring root;
    DWORD error;
    const wchar_t* label;
    const wchar_t* fs;
  } cases[] = {
      {L"C:\\", 0, L"Windows", L"NTFS"},
      {L"c:\\media\\", 0, L"Media", L"exFAT"},
      {span, 0, L"Span", L"NTFS"},
      {L"R:\\", ERROR_UNRECOGNIZED_VOLUME, nullptr, nullptr},
      {L"C:", ERROR_INVALID_NAME, nullptr, nullptr},
      {L"C:\\Windows\\", ERROR_DIR_NOT_ROOT, nullptr, nullptr},
      {L"Q:\\", ERROR_PATH_NOT_FOUND, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The question marks make sure that a matching label or file system name was really written by
    // the call.
    wchar_t label[64] = L"?", fs[16] = L"?";
    DWORD serial = 0, maxComponent = 0, flags = 0;
    SetLastError(kSentinel);
    const BOOL ok = GetVolumeInformationW(c.root.c_str(), label, 64, &serial, &maxComponent, &flags, fs, 16);
    if (c.error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_STREQ(label, c.label);
    EXPECT_STREQ(fs, c.fs);
    EXPECT_NE(serial, 0u);
    EXPECT_EQ(maxComponent, 255u);
  }
  // "Windows" needs 8 characters with its zero, so 3 are too few. The other outputs may be null
  // when they are not wanted.
  wchar_t tiny[3];
  SetLastError(kSentinel);
  EXPECT_FALSE(GetVolumeInformationW(L"C:\\", tiny, 3, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
}

TEST(GetDiskFreeSpaceEx, ReportsTheVolumeThatHoldsThePath) {
  ScopedMachine m(testsupport::volumeMachine);
  // The expected numbers are read straight from each volume's file system, past the Win32 call
  // under test.
  sim::FileSystemInfo c, media;
  ASSERT_TRUE(sim::readFileSystem(*m, *sim::findVolumeByLetter(*m, 'C'), c));
  ASSERT_TRUE(sim::readFileSystem(*m, *sim::findVolumeByLetter(*m, 'M'), media));
  struct Case {
    std::string path;
    // The file system whose numbers must come back. For "C:\Media\" it is that of the volume
    // mounted there, not that of C:, although the path begins with C:.
    const sim::FileSystemInfo* fs;
    DWORD error;
  } cases[] = {
      {"C:\\", &c, 0},
      {"C:\\Windows\\System32\\", &c, 0},
      {"C:\\Media\\", &media, 0},
      {sim::findVolumeByLetter(*m, 'C')->name(), &c, 0},
      {"C:\\NoSuchFolder\\", nullptr, ERROR_PATH_NOT_FOUND},
      {"Q:\\", nullptr, ERROR_PATH_NOT_FOUND},
      {"R:\\", nullptr, ERROR_UNRECOGNIZED_VOLUME},
  };
  for (const auto& k : cases) {
    ULARGE_INTEGER available{}, total{}, free{};
    SetLastError(kSentinel);
    const BOOL ok = GetDiskFreeSpaceExA(k.path.c_str(), &available, &total, &free);
    if (k.error) {
      EXPECT_FALSE(ok) << k.path;
      EXPECT_EQ(GetLastError(), k.error) << k.path;
      continue;
    }
    ASSERT_TRUE(ok) << k.path;
    // The call answers in bytes, the file system in clusters, hence the product.
    EXPECT_EQ(total.QuadPart, k.fs->totalClusters * k.fs->bytesPerCluster) << k.path;
    EXPECT_EQ(free.QuadPart, k.fs->freeClusters * k.fs->bytesPerCluster) << k.path;
    // No quota is at work, so the caller may use all the free space.
    EXPECT_EQ(available.QuadPart, free.QuadPart) << k.path;
  }
}

TEST(GetLogicalDriveStrings, ListsTheLettersInOrderAndTellsTheRoomNeeded) {
  ScopedMachine m(testsupport::volumeMachine);
  // Six letters at 4 characters each ("C:\" and a zero) make 24; the zero that ends the list is
  // the 25th.
  const std::string expected("C:\\\0L:\\\0M:\\\0P:\\\0R:\\\0S:\\\0\0", 25);
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  // Success counts the list without its last zero, so 24. With room for only 24 the answer is 25,
  // the room needed, and the buffer stays untouched.
  EXPECT_EQ(GetLogicalDriveStringsA(sizeof buf, buf), 24u);
  EXPECT_EQ(std::string(buf, 25), expected);
  EXPECT_EQ(buf[25], '#');
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(GetLogicalDriveStringsA(24, buf), 25u);
  EXPECT_EQ(buf[0], '#');
}

TEST(GetVolumeNameForVolumeMountPoint, GivesTheGuidNameOfRootsAndMountedFolders) {
  ScopedMachine m(testsupport::volumeMachine);
  const std::string c = sim::findVolumeByLetter(*m, 'C')->name();
  const std::string media = sim::findVolumeByLetter(*m, 'M')->name();
  struct Case {
    std::string mountPoint;
    // The room told to the call. A GUID name is 49 characters plus a zero, so 49 is the largest
    // value that must still fail.
    DWORD chars;
    std::string name;
    DWORD error;
  } cases[] = {
      {"C:\\", MAX_PATH, c, 0},
      {"c:\\Media\\", MAX_PATH, media, 0},
      {c, MAX_PATH, c, 0},
      {"C:", MAX_PATH, "", ERROR_INVALID_NAME},
      {"Q:\\", MAX_PATH, "", ERROR_FILE_NOT_FOUND},
      {"C:\\Windows\\", MAX_PATH, "", ERROR_NOT_A_REPARSE_POINT},
      {"C:\\", 49, "", ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto& k : cases) {
    char buf[MAX_PATH] = {};
    SetLastError(kSentinel);
    const BOOL ok = GetVolumeNameForVolumeMountPointA(k.mountPoint.c_str(), buf, k.chars);
    // The outcome is compared first, as a truth value: BOOL promises no more than non-zero for
    // success.
    EXPECT_EQ(ok != FALSE, k.error == 0) << k.mountPoint;
    if (ok)
      EXPECT_EQ(buf, k.name);
    else
      EXPECT_EQ(GetLastError(), k.error) << k.mountPoint;
  }
}

TEST(GetWindowsDirectory, IsOnCAndTellsTheRoomNeeded) {
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  // 3 characters for "C:\" and 7 for "Windows" make 10; a buffer of 10 has no place for the zero,
  // and the answer is then 11.
  EXPECT_EQ(GetWindowsDirectoryA(buf, sizeof buf), 10u);
  EXPECT_STREQ(buf, "C:\\Windows");
  EXPECT_EQ(GetWindowsDirectoryA(buf, 10), 11u);
}

TEST(QueryDosDevice, NamesTheKernelDeviceOfAVolumeByGuidOrLetter) {
  ScopedMachine m(testsupport::volumeMachine);
  const auto volumes = sim::listVolumes(*m);
  // With a single volume the numbering by position below would hardly be tested.
  ASSERT_GE(volumes.size(), 2u);
  std::vector<std::wstring> devices;
  for (size_t i = 0; i < volumes.size(); ++i) {
    SCOPED_TRACE(volumes[i].guid);
    // The GUID name without "\\?\" and the closing backslash, in the letters Windows lists it.
    const std::wstring name = L"Volume" + wide(volumes[i].guid);
    wchar_t buf[MAX_PATH];
    // The buffer starts full of letters, so both closing zeros checked below must come from the
    // call.
    std::fill(std::begin(buf), std::end(buf), L'x');
    SetLastError(kSentinel);
    const DWORD stored = QueryDosDeviceW(name.c_str(), buf, MAX_PATH);
    // Device numbers follow the order of the volume list and start at 1: the volume at index 0 is
    // HarddiskVolume1.
    const std::wstring device = L"\\Device\\HarddiskVolume" + std::to_wstring(i + 1);
    ASSERT_EQ(stored, device.size() + 2);  // the name, its zero and the zero that ends the list
    EXPECT_EQ(std::wstring(buf), device);
    EXPECT_EQ(buf[device.size() + 1], L'\0');
    devices.push_back(device);
    // A volume without a letter gives zero here and is asked for by its GUID only.
    if (const char letter = volumes[i].letter()) {
      // The device name of a letter is "c:" without a backslash, and the lower case must do as
      // well. With the backslash it is a path and no device name, as the list of unknown names
      // below shows.
      const wchar_t byLetter[] = {static_cast<wchar_t>(std::tolower(letter)), L':', L'\0'};
      ASSERT_EQ(QueryDosDeviceW(byLetter, buf, MAX_PATH), stored);
      EXPECT_EQ(std::wstring(buf), device);
    }
    // One character short of the list's room.
    SetLastError(kSentinel);
    EXPECT_EQ(QueryDosDeviceW(name.c_str(), buf, stored - 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  }
  wchar_t buf[MAX_PATH];
  for (const wchar_t* unknown : {L"Q:", L"Volume{00000000-0000-0000-0000-000000000000}", L"C:\\", L""}) {
    SetLastError(kSentinel);
    EXPECT_EQ(QueryDosDeviceW(unknown, buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
}

TEST(VolumeDevice, OpensByLetterAndGuidAndReportsItsDiskExtents) {
  ScopedMachine m(testsupport::volumeMachine);
  const sim::Volume span = *sim::findVolumeByLetter(*m, 'S');
  // The closing backslash is cut off: with it the name means the root folder of the volume,
  // without it the volume device itself.
  const std::string guidPath = span.name().substr(0, span.name().size() - 1);
  for (const std::string& path : {std::string("\\\\.\\S:"), guidPath, std::string("\\??\\S:")}) {
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    // The structure already contains one extent, so one more makes room for the two of this
    // volume. The last byte is a guard and is left out of the size given to the call.
    std::vector<uint8_t> out(sizeof(VOLUME_DISK_EXTENTS) + sizeof(DISK_EXTENT) + 1, 0xCC);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out.data(), out.size() - 1,
                                &returned, nullptr));
    EXPECT_EQ(returned, offsetof(VOLUME_DISK_EXTENTS, Extents) + 2 * sizeof(DISK_EXTENT));
    EXPECT_EQ(out.back(), 0xCC);
    // Copied out of the byte vector instead of read through a cast pointer. The second extent lies
    // beyond the one-element array of the structure, so it is fetched by its offset.
    VOLUME_DISK_EXTENTS head;
    std::memcpy(&head, out.data(), sizeof head);
    ASSERT_EQ(head.NumberOfDiskExtents, 2u);
    DISK_EXTENT second;
    std::memcpy(&second, out.data() + offsetof(VOLUME_DISK_EXTENTS, Extents) + sizeof(DISK_EXTENT), sizeof second);
    // The volume spans two drives: its extents lie on disk 1 and then on disk 2, in the order the
    // simulation lists them.
    EXPECT_EQ(head.Extents[0].DiskNumber, 1u);
    EXPECT_EQ(static_cast<uint64_t>(head.Extents[0].StartingOffset.QuadPart), span.extents[0].offset);
    EXPECT_EQ(second.DiskNumber, 2u);
    EXPECT_EQ(static_cast<uint64_t>(second.ExtentLength.QuadPart), span.extents[1].length);

    // Room for one extent: the count tells the caller how much to give.
    SetLastError(kSentinel);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out.data(),
                                 sizeof(VOLUME_DISK_EXTENTS), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    std::memcpy(&head, out.data(), sizeof head);
    // The count is filled in although the call failed; without it the caller could not work out
    // the size for a second try.
    EXPECT_EQ(head.NumberOfDiskExtents, 2u);

    // The volume's first sector is the partition's, read through the drive.
    uint8_t sector[512];
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, sector, sizeof sector, &read, nullptr));
    EXPECT_EQ(read, 512u);
    // An NTFS boot sector has its eight-character name at byte 3, after the jump instruction.
    // Finding it at offset 0 of the handle shows that reads start at the partition and not at the
    // start of the disk.
    EXPECT_EQ(std::memcmp(sector + 3, "NTFS    ", 8), 0);
    EXPECT_TRUE(CloseHandle(h));
  }
  for (const char* path : {"\\\\.\\Q:", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}"}) {
    SetLastError(kSentinel);
    EXPECT_EQ(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
}

TEST(VolumeDevice, AFileWrittenThroughItsLetterReachesTheVolumesImage) {
  ScopedMachine m(testsupport::volumeMachine);
  HANDLE h = CreateFileA("C:\\Windows\\System32\\qsten2.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const char text[] = "seen from the image\n";
  DWORD written = 0;
  // The size without the literal's closing zero, so the file holds the text alone.
  ASSERT_TRUE(WriteFile(h, text, sizeof text - 1, &written, nullptr));
  // Until the handle closes, the file lives in the letter folder only.
  const auto c = *sim::findVolumeByLetter(*m, 'C');
  auto ntfs = testsupport::extractVolume(*m, c, m.dir() / "c.img");
  // The image is read by a separate NTFS tool, so the check does not rest on the layer's own view
  // of the file. Searching for the text, and not comparing the output, leaves open what the tool
  // prints for a file it does not find.
  EXPECT_EQ(testsupport::runCommand("ntfscat " + ntfs.string() + " /Windows/System32/qsten2.txt").find(text),
            std::string::npos);
  ASSERT_TRUE(CloseHandle(h));
  // The extracted image is a copy of one moment, so it has to be made anew after each change.
  ntfs = testsupport::extractVolume(*m, c, m.dir() / "c.img");
  EXPECT_EQ(testsupport::runCommand("ntfscat " + ntfs.string() + " /Windows/System32/qsten2.txt"), text);

  // Written again, shorter: the image follows.
  h = CreateFileA("C:\\Windows\\System32\\qsten2.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_TRUE(WriteFile(h, "short", 5, &written, nullptr));
  ASSERT_TRUE(CloseHandle(h));
  ntfs = testsupport::extractVolume(*m, c, m.dir() / "c.img");
  // Equality and not a search: a rest of the longer first text after "short" would show here.
  EXPECT_EQ(testsupport::runCommand("ntfscat " + ntfs.string() + " /Windows/System32/qsten2.txt"), "short");
}

TEST(GetFileAttributesEx, ReportsFilesAndFoldersOfLetterAndHostPaths) {
  ScopedMachine m(testsupport::volumeMachine);
  // Written through the host's folder and not through the layer, so the attributes must come from
  // the file that lies there. The temporary stream has closed it by the end of the line.
  std::ofstream(m->letterFolder('C') / "Windows" / "notes.txt") << "12345";
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExA("C:\\Windows\\notes.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  // A FILETIME counts 100-nanosecond units from 1601, so any present-day time has a high part that
  // is not zero.
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  EXPECT_TRUE(GetFileAttributesA("C:\\Windows") & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(GetFileAttributesA(m.dir().c_str()) & FILE_ATTRIBUTE_DIRECTORY);

  // The error tells what is missing: the file in a folder that exists, or the folder itself.
  const struct {
    const char* path;
    DWORD error;
  } missing[] = {{"C:\\Windows\\none.txt", ERROR_FILE_NOT_FOUND}, {"C:\\NoFolder\\none.txt", ERROR_PATH_NOT_FOUND}};
  for (const auto& k : missing) {
    SetLastError(kSentinel);
    EXPECT_EQ(GetFileAttributesA(k.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), k.error) << k.path;
  }
}

namespace {

using sim::Served;

// One request of a volume's life, as the program makes it: what the log records, and the call.
struct VolumeStep {
  const char* name;
  // The kind of request that the log record must be classified as.
  Served served;
  // Zero for requests that are no device control, such as the open, the raw read and write, and
  // the calls by path.
  uint32_t ioctl;
  const char* note;
  // The handle is passed by reference because the steps share it: the first one opens it, and a
  // later one closes it and marks it invalid.
  std::function<DWORD(HANDLE&)> call;  // 0, or the last error of a failed call
};

// Turns a control call into 0 or its last error, as the steps need it. Only the length request
// gets an output buffer; the lock, dismount and unlock codes return no data.
DWORD control(HANDLE h, DWORD code) {
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  const bool out = code == IOCTL_DISK_GET_LENGTH_INFO;
  return DeviceIoControl(h, code, nullptr, 0, out ? &length : nullptr, out ? sizeof length : 0, &returned, nullptr)
             ? 0
             : GetLastError();
}

// The order matters. The handle must be open before it is used, the read must fill the sector
// before the write puts it back, and the tests below refer to steps by index: 0 open, 1 lock, 2
// dismount, 3 length, 4 read, 5 write, 6 unlock, 7 information, 8 free space.
std::vector<VolumeStep> volumeSteps() {
  // Shared by the read and the write step. The shared pointer keeps the buffer alive in the stored
  // calls after this function has returned.
  auto sector = std::make_shared<std::vector<uint8_t>>(512);
  return {
      {"open", Served::Volume, 0, "volume open",
       [](HANDLE& h) -> DWORD {
         h = CreateFileA("\\\\.\\L:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
         return h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
       }},
      {"lock", Served::Volume, FSCTL_LOCK_VOLUME, "volume control", [](HANDLE& h) { return control(h, FSCTL_LOCK_VOLUME); }},
      {"dismount", Served::Volume, FSCTL_DISMOUNT_VOLUME, "volume control",
       [](HANDLE& h) { return control(h, FSCTL_DISMOUNT_VOLUME); }},
      {"length", Served::Volume, IOCTL_DISK_GET_LENGTH_INFO, "volume control",
       [](HANDLE& h) { return control(h, IOCTL_DISK_GET_LENGTH_INFO); }},
      {"read", Served::RawRead, 0, "raw read",
       [sector](HANDLE& h) -> DWORD {
         DWORD moved = 0;
         return ReadFile(h, sector->data(), 512, &moved, nullptr) && moved == 512 ? 0 : GetLastError();
       }},
      {"write", Served::RawWrite, 0, "raw write",
       [sector](HANDLE& h) -> DWORD {
         // The boot sector goes back as it was, so that the file system stays readable.
         DWORD moved = 0;
         // The read has moved the file pointer on by 512 bytes; without going back to 0 the boot
         // sector would be written over the second sector.
         LARGE_INTEGER start{};
         if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return GetLastError();
         return WriteFile(h, sector->data(), 512, &moved, nullptr) && moved == 512 ? 0 : GetLastError();
       }},
      {"unlock", Served::Volume, FSCTL_UNLOCK_VOLUME, "volume control", [](HANDLE& h) { return control(h, FSCTL_UNLOCK_VOLUME); }},
      {"information", Served::Volume, 0, "volume information",
       [](HANDLE& h) -> DWORD {
         CloseHandle(h);
         // The remaining steps work by path. Marking the handle invalid keeps runVolumeSteps from
         // closing it a second time.
         h = INVALID_HANDLE_VALUE;
         wchar_t fs[16];
         return GetVolumeInformationW(L"L:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 16) ? 0 : GetLastError();
       }},
      {"free space", Served::Volume, 0, "volume free space",
       [](HANDLE&) -> DWORD {
         ULARGE_INTEGER free{};
         return GetDiskFreeSpaceExA("L:\\", &free, nullptr, nullptr) ? 0 : GetLastError();
       }},
  };
}

// Runs the steps until one fails: its index, or the count when none did.
size_t runVolumeSteps(const std::vector<VolumeStep>& steps, DWORD& error) {
  // One handle goes through all steps. After a full run it is already closed by the information
  // step, so the close at the end matters when an earlier step failed with the volume open.
  HANDLE h = INVALID_HANDLE_VALUE;
  size_t i = 0;
  for (error = 0; i < steps.size(); ++i)
    if ((error = steps[i].call(h)) != 0) break;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return i;
}

// The records of drive 0 made while it lives, the drive's commands and the volume layer's
// requests in the order they were made.
class Recorded {
 public:
  // The callback holds its own reference to the list. It copies records_ while watch_ is being
  // built, which works only because records_ is declared first and members are initialized in that
  // order.
  explicit Recorded(sim::Machine& m)
      : watch_(m, {0}, [records = records_](const sim::CommandRecord& r) { records->push_back(r); }) {}
  // Returns a copy, so a list taken earlier does not grow when more requests are made.
  std::vector<sim::CommandRecord> records() const { return *records_; }

 private:
  std::shared_ptr<std::vector<sim::CommandRecord>> records_ = std::make_shared<std::vector<sim::CommandRecord>>();
  testsupport::RequestWatch watch_;
};

}  // namespace

TEST(VolumeRequests, AreLoggedInOrderWithWhereTheyCameThroughApartFromTheDrivesCommands) {
  ScopedMachine m("volumeMachine", testsupport::volumeMachine);
  const auto steps = volumeSteps();
  const uint64_t partition = sim::findVolumeByLetter(*m, 'L')->extents.front().offset;
  // Both logs are emptied before the run, so the later counts cover only the requests made from
  // here on.
  m->log().clear();
  sim::volumeLevelLog(*m).clear();
  Recorded recorded(*m);
  DWORD error = 0;
  ASSERT_EQ(runVolumeSteps(steps, error), steps.size()) << error;
  const auto records = recorded.records();
  // One record for each step: closing the handle and moving the file pointer leave none.
  ASSERT_EQ(records.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(sim::servedBy(records[i]), steps[i].served);
    EXPECT_EQ(records[i].ioctl, steps[i].ioctl);
    EXPECT_EQ(records[i].note, steps[i].note);
    // The letter is recorded for the handle's requests and for the two calls by path alike.
    EXPECT_EQ(records[i].via, "L:");
    EXPECT_EQ(records[i].error, 0u);
  }
  // Records 4 and 5 are the raw read and write. Both were made at offset 0 of the volume, and the
  // record gives the place on the drive, which is the start of the partition.
  EXPECT_EQ(sim::rawOffset(records[4]), partition);
  EXPECT_EQ(sim::rawOffset(records[5]), partition);
  EXPECT_EQ(records[5].transferLength, 512u);
  EXPECT_EQ(records[5].bytesOut, 512u);
  // What a drive was itself sent stays countable as it was: none of these passed its dispatcher.
  EXPECT_TRUE(m->log().all().empty());
  EXPECT_EQ(sim::volumeLevelLog(*m).all().size(), steps.size());
  // A command the drive answers, between them, keeps its place in the whole order.
  HANDLE volume = CreateFileA("\\\\.\\L:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  DISK_GEOMETRY_EX geometry{};
  DWORD returned = 0;
  // The geometry is asked through a volume handle but answered by the drive, so it goes to the
  // drive's log.
  EXPECT_TRUE(DeviceIoControl(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                              &returned, nullptr));
  EXPECT_TRUE(CloseHandle(volume));
  const auto drive = m->log().all();
  // The drive's log has the geometry command alone; the open before it belongs to the volume
  // layer.
  ASSERT_EQ(drive.size(), 1u);
  EXPECT_EQ(drive[0].ioctl, static_cast<uint32_t>(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX));
  const auto whole = recorded.records();
  // Two more than the steps: the second open and the geometry command, in the order they were
  // made, although they are kept in different logs.
  ASSERT_EQ(whole.size(), steps.size() + 2);
  EXPECT_EQ(whole[steps.size()].note, "volume open");
  EXPECT_EQ(whole[steps.size() + 1].ioctl, static_cast<uint32_t>(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX));
}

TEST(VolumeRequests, FailOneAtATimeInEachWayADriveFailsThem) {
  using testsupport::StepFault;
  const auto steps = volumeSteps();
  // The steps of an undisturbed run. The sweep needs them to place a fault at the k-th request.
  std::vector<testsupport::SweptStep> sound;
  {
    ScopedMachine m("volumeMachine", testsupport::volumeMachine);
    testsupport::StepRecorder recorder(*m, {0});
    DWORD error = 0;
    ASSERT_EQ(runVolumeSteps(steps, error), steps.size());
    sound = recorder.steps();
  }
  ASSERT_EQ(sound.size(), steps.size());
  for (size_t k = 0; k < steps.size(); ++k)
    for (const StepFault way : {StepFault::Refused, StepFault::Failed, StepFault::Gone}) {
      SCOPED_TRACE(std::string(steps[k].name) + " " + testsupport::stepFaultName(way));
      // A new machine for each of the 27 combinations (9 steps, 3 ways), so that a volume left
      // locked or a drive left gone by one cannot affect the next.
      ScopedMachine m("volumeMachine", testsupport::volumeMachine);
      sim::volumeLevelLog(*m).clear();
      DWORD error = 0;
      size_t failed = 0;
      {
        // Armed only for the run itself; the block ends before the log is examined.
        testsupport::StepArm arm(*m, {0}, sound, k, way);
        failed = runVolumeSteps(steps, error);
      }
      // Every step is one the volume layer serves (the drive's dispatcher sees none of them).
      const auto records = sim::volumeLevelLog(*m).all();
      // All steps before the faulty one must succeed, and the run must stop exactly there.
      EXPECT_EQ(failed, k);
      // The first sector of a gone drive's volume is no longer there to open or ask about.
      const bool vanished = way == StepFault::Gone && (k == 0 || k >= 7);
      // The first condition that holds decides. For the read (k = 4) a gone drive gives
      // ERROR_DEVICE_NOT_CONNECTED and both other ways ERROR_CRC. For the lock (k = 1) a refusal
      // gives ERROR_ACCESS_DENIED and a failure ERROR_IO_DEVICE. A failed open (k = 0) is the
      // exception with ERROR_SHARING_VIOLATION.
      DWORD expected = way == StepFault::Gone    ? static_cast<DWORD>(vanished ? ERROR_FILE_NOT_FOUND : ERROR_DEVICE_NOT_CONNECTED)
                       : steps[k].served == Served::RawRead ? DWORD{ERROR_CRC}
                       : way == StepFault::Refused          ? DWORD{ERROR_ACCESS_DENIED}
                       : k == 0                             ? DWORD{ERROR_SHARING_VIOLATION}
                                                            : DWORD{ERROR_IO_DEVICE};
      // The last two steps name the volume by its root path, and a root that is gone is a path not
      // found, while the open reports a file not found.
      if (vanished && k >= 7) expected = ERROR_PATH_NOT_FOUND;
      EXPECT_EQ(error, expected);
      if (!vanished) {
        // The k steps that succeeded and the one that failed; a failed request is logged too, with
        // its error. Where the volume has vanished no record is demanded.
        ASSERT_EQ(records.size(), k + 1);
        EXPECT_EQ(records.back().error, expected);
        EXPECT_EQ(sim::servedBy(records.back()), steps[k].served);
      }
    }
  // A fault naming the volume layer's requests leaves the drive's own commands alone.
  ScopedMachine m("volumeMachine", testsupport::volumeMachine);
  // The fault names no control code. It lets the open pass and hits the first control request, so
  // the run below ends at index 1, the lock.
  sim::Fault named;
  named.kind = sim::Fault::Kind::FailRequest;
  sim::volumeLevelFaults(*m, 0).add(named);
  HANDLE drive = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(control(drive, IOCTL_DISK_GET_LENGTH_INFO), 0u);
  EXPECT_TRUE(CloseHandle(drive));
  DWORD error = 0;
  EXPECT_EQ(runVolumeSteps(steps, error), 1u);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_DEVICE));
  // ... and a fault meant for the drive's command leaves the volume's own request of that code
  // alone: it still waits for the drive's.
  sim::volumeLevelFaults(*m, 0).clear();
  sim::Fault length;
  length.kind = sim::Fault::Kind::FailRequest;
  length.ioctl = IOCTL_DISK_GET_LENGTH_INFO;
  // Good for one request only. If the volume's own length request used it up, the drive's command
  // at the end would succeed and the last check would fail.
  length.remaining = 1;
  m->drive(0)->faults().add(length);
  EXPECT_EQ(runVolumeSteps(steps, error), steps.size()) << error;
  drive = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(control(drive, IOCTL_DISK_GET_LENGTH_INFO), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_TRUE(CloseHandle(drive));
}

TEST(VolumeRequests, OfAVolumeWhoseDriveIsGoneFailAsAVanishedDevice) {
  ScopedMachine m("volumeMachine", testsupport::volumeMachine);
  const auto steps = volumeSteps();
  HANDLE h = INVALID_HANDLE_VALUE;
  // The volume is opened while the drive is still there, as the case is about a handle that
  // outlives its drive.
  ASSERT_EQ(steps[0].call(h), 0u);
  m->drive(0)->setPresent(false);
  std::vector<sim::CommandRecord> records;
  {
    Recorded recorded(*m);
    // Lock, length, read and write: control requests and raw transfers must fail in the same way.
    for (const size_t i : {1, 3, 4, 5}) {
      SCOPED_TRACE(steps[i].name);
      EXPECT_EQ(steps[i].call(h), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    }
    // Taken inside the block, while the watch still exists.
    records = recorded.records();
  }
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) EXPECT_EQ(r.error, static_cast<uint32_t>(ERROR_DEVICE_NOT_CONNECTED)) << r.note;
  // The handle stays valid without its drive and can be closed normally.
  EXPECT_TRUE(CloseHandle(h));
  SetLastError(kSentinel);
  // A new open fails differently from the old handle: the volume can no longer be found, so the
  // error is a missing file and not a lost connection.
  EXPECT_EQ(CreateFileA("\\\\.\\L:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  m->drive(0)->setPresent(true);
}
