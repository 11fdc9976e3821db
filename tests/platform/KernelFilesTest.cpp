// Conformance of the stand-in's file and device calls with documented Windows behaviour: the
// result, the last error (set to a sentinel first), the bytes returned and a guard byte after
// the caller's buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Clock.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// No test here expects this value as a result, so a call that leaves the last error alone cannot
// pass the check by luck.
constexpr DWORD kSentinel = 0xDEADBEEF;

// Shares reading and writing, so several handles from this helper can be open on one drive
// together, as the long write test needs. An absent drive gives INVALID_HANDLE_VALUE.
HANDLE openDrive(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// The number given to each preset is the one in its PhysicalDrive path. The gap between 1 and 5
// leaves absent numbers, such as 2, for the tests to ask for.
ScopedMachine drives015() {
  return ScopedMachine([](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataSystemSsd(0)));
    b.addDrive(small(sim::presets::nvmeSsd(1)));
    b.addDrive(small(sim::presets::usbBridgedSsd(5)));
  });
}

}  // namespace

TEST(CreateFile, OpensPresentDrivesAndFailsAbsentOnesAsWindowsDoes) {
  auto m = drives015();
  // The path with physicaldrive5 in lower case checks that device names match whatever their case.
  // Number 2 falls in the gap between present drives and 16 lies beyond the last of them.
  struct Case {
    const char* path;
    bool opens;
  } cases[] = {
      {"\\\\.\\PhysicalDrive0", true},  {"\\\\.\\PhysicalDrive1", true},   {"\\\\.\\physicaldrive5", true},
      {"\\\\.\\PhysicalDrive2", false}, {"\\\\.\\PhysicalDrive16", false},
  };
  for (const auto& c : cases) {
    SetLastError(kSentinel);
    HANDLE h = openDrive(c.path);
    if (c.opens) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.path;
      // A successful open is expected to clear the last error, not just leave it: the sentinel
      // must have become ERROR_SUCCESS.
      EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << c.path;
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << c.path;
    }
  }
}

TEST(CreateFile, ClosedHandleValueIsHandedOutAgainLowestFirst) {
  auto m = drives015();
  // The order of these opens matters: the first takes the lower value, so closing it leaves a free
  // value below the one still in use.
  HANDLE a = openDrive("\\\\.\\PhysicalDrive0");
  HANDLE b = openDrive("\\\\.\\PhysicalDrive1");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_NE(a, b);
  ASSERT_TRUE(CloseHandle(a));
  HANDLE c = openDrive("\\\\.\\PhysicalDrive5");
  // The second handle is still open, so the value just freed is the lowest one available, even
  // though a different drive is opened.
  EXPECT_EQ(c, a);

  // A second close of a stale value fails as on Windows.
  ASSERT_TRUE(CloseHandle(c));
  SetLastError(kSentinel);
  // No open may come between the two closes: it could be given the same value again, and this call
  // would then close a live handle instead of failing.
  EXPECT_FALSE(CloseHandle(c));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(b);
}

// Windows checks a new open against every open handle of the device: what it does (read,
// write) must be shared by them, and what they do must be shared by it. A handle that neither
// reads nor writes (access 0, for queries) is neither checked nor counted.
TEST(CreateFile, SharingOfADriveOrAVolumeIsCheckedAsWindowsChecksIt) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    testsupport::dataVolumeAtE(b);
    b.addDrive(small(sim::presets::nvmeSsd(1)));
  });
  // Short names keep each row of the table on part of a line. A row gives the first handle's
  // access and sharing, the second's, and whether the second open succeeds.
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = R | W, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE,
                  SRW = SR | SW;
  // Both directions count. {RW, SR, R, SRW} opens, because the second only reads, which the first
  // shares, and itself shares all that the first does. {RW, SRW, R, SR} is refused, because the
  // first writes and the second does not share writing.
  const struct {
    DWORD access1, share1, access2, share2;
    bool second;
  } cases[] = {
      {RW, SRW, RW, SRW, true}, {RW, SR, RW, SRW, false},         {RW, SR, R, SRW, true}, {R, SR, R, SR, true},
      {R, SRW, RW, SR, true},   {RW, SRW, R, SR, false},          {RW, 0, 0, 0, true},    {RW, 0, R, SRW, false},
      {0, 0, RW, 0, true},      {GENERIC_ALL, SRW, R, SR, false}, {R, SR, W, SRW, false}, {W, SW, W, SW, true},
      {R, SRW, R, SW, false},
  };
  // The volume path takes 49 characters, namely 4 for the prefix, 6 for "Volume", 38 for the
  // braced GUID and 1 for the closing backslash, so 64 bytes leave room for it and its zero.
  char guidPath[64] = {};
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("E:\\", guidPath, sizeof guidPath));
  guidPath[std::strlen(guidPath) - 1] = 0;  // "\\?\Volume{...}" names the volume device without the slash
  // Each device is opened under two different names, so a check that compared path texts instead
  // of devices would miss the conflicts.
  const struct {
    const char* first;
    const char* second;
  } devices[] = {
      {"\\\\.\\PhysicalDrive0", "\\\\.\\physicaldrive0"},
      {"\\\\.\\E:", guidPath},
  };
  for (const auto& d : devices) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(d.second) + " " + std::to_string(c.access1) + "/" + std::to_string(c.share1) + " then " +
                   std::to_string(c.access2) + "/" + std::to_string(c.share2));
      HANDLE first = CreateFileA(d.first, c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
      // Nothing else is open on the device at this point, so the first open has to succeed
      // whatever access and sharing the row gives it.
      ASSERT_NE(first, INVALID_HANDLE_VALUE);
      SetLastError(kSentinel);
      HANDLE second = CreateFileA(d.second, c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
      if (c.second) {
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        // Closed here already, because the open that shares nothing further down would be refused
        // while this handle still reads or writes.
        CloseHandle(second);
      } else {
        EXPECT_EQ(second, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      }
      // Another device is not concerned, and the device is free again once the handle is closed.
      HANDLE other = CreateFileA("\\\\.\\PhysicalDrive1", RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(other, INVALID_HANDLE_VALUE);
      CloseHandle(other);
      ASSERT_TRUE(CloseHandle(first));
      // Asks for reading and writing and shares neither, the strictest open there is for a device:
      // one reading or writing handle left over from this row would make it fail.
      HANDLE alone = CreateFileA(d.second, RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(alone, INVALID_HANDLE_VALUE);
      CloseHandle(alone);
    }
  }
}

// Files are shared as devices are: by a letter folder's path and by a host path alike, between
// two opens of this process, and an open refused for its sharing leaves the file as it was (an
// "always" disposition empties it only once it stands).
TEST(CreateFile, SharingOfAFileIsCheckedAsWindowsChecksIt) {
  ScopedMachine m([](sim::MachineBuilder&) {});
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = R | W, D = 0x00010000 /* DELETE */, SR = FILE_SHARE_READ,
                  SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE, SRW = SR | SW, ALL = SR | SW | SD;
  // The rows with D test sharing for deletion in both directions. {D, ALL, R, SR} is refused
  // because the second open does not share the deleting the first asked for, and adding SD lets it
  // through. GENERIC_ALL includes deleting too, so a second open that shares only SRW is refused.
  const struct {
    DWORD access1, share1, access2, share2;
    bool second;
  } cases[] = {
      {RW, SRW, RW, SRW, true}, {RW, SR, RW, SRW, false}, {RW, SR, R, SRW, true},   {R, SR, R, SR, true},
      {R, SRW, RW, SR, true},   {RW, SRW, R, SR, false},  {RW, 0, 0, 0, true},      {RW, 0, R, SRW, false},
      {0, 0, RW, 0, true},      {R, SR, W, ALL, false},   {W, SW, W, SW, true},     {R, SRW, R, SW, false},
      {R, SR, D, ALL, false},   {R, ALL, D, ALL, true},   {D, ALL, R, SR, false},   {D, ALL, R, SR | SD, true},
      {GENERIC_ALL, ALL, R, SRW, false},
  };
  const std::filesystem::path host = m.dir() / "shared.bin";
  // The folder behind the letter must exist before the streams below can create files in it.
  std::filesystem::create_directories(m->letterFolder('C'));
  const std::filesystem::path letter = m->letterFolder('C') / "shared.bin";
  const std::string letterPath = "C:\\shared.bin";
  // The letter path is opened first as C: and then as c:, so both spellings have to lead to the
  // same file for a conflict to be seen. The last member is where the test itself finds that file
  // on the host.
  const struct {
    const char* name;
    std::string first, second;
    std::filesystem::path file;
  } names[] = {
      {"host path", host.string(), host.string(), host},
      {"letter path", letterPath, "c:\\shared.bin", letter},
  };
  for (const auto& n : names) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(n.name) + " " + std::to_string(c.access1) + "/" + std::to_string(c.share1) +
                   " then " + std::to_string(c.access2) + "/" + std::to_string(c.share2));
      {
        // Every row starts from the same 4 bytes. The stream is a temporary, so it is flushed and
        // closed at the end of the statement, before the first CreateFileA.
        std::ofstream(n.file, std::ios::binary) << "kept";
      }
      HANDLE first = CreateFileA(n.first.c_str(), c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(first, INVALID_HANDLE_VALUE);
      SetLastError(kSentinel);
      HANDLE second = CreateFileA(n.second.c_str(), c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
      if (c.second) {
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        CloseHandle(second);
      } else {
        EXPECT_EQ(second, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // Tries the refused open again with CREATE_ALWAYS. Adding writing to the access cannot
        // lift the conflict, since a wider request still asks for all that was refused before.
        HANDLE emptying = CreateFileA(n.second.c_str(), c.access2 | W, c.share2, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_EQ(emptying, INVALID_HANDLE_VALUE);
        // 4 is the length of "kept". If the file were emptied before the sharing check, the size
        // would be 0 here.
        EXPECT_EQ(std::filesystem::file_size(n.file), 4u);
      }
      ASSERT_TRUE(CloseHandle(first));
      // Succeeds only if the refused opens left nothing behind that still counts against the file.
      HANDLE alone = CreateFileA(n.second.c_str(), RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(alone, INVALID_HANDLE_VALUE);
      CloseHandle(alone);
    }
  }
}

// Deleting, renaming and replacing a file open it for deleting on Windows: an open that does not
// share deleting keeps the file where it is.
TEST(CreateFile, AFileOpenWithoutSharingDeletingStaysWhereItIs) {
  ScopedMachine m([](sim::MachineBuilder&) {});
  std::filesystem::create_directories(m->letterFolder('C'));
  const std::filesystem::path file = m->letterFolder('C') / "kept.bin";
  const std::filesystem::path other = m->letterFolder('C') / "other.bin";
  // The held handle only reads, so the rows differ just in what it shares. Sharing writing does
  // not help: only FILE_SHARE_DELETE lets the three steps through.
  const struct {
    const char* name;
    DWORD share;  // of the open held meanwhile
    bool allowed;
  } cases[] = {
      {"reading shared alone", FILE_SHARE_READ, false},
      {"reading and writing shared", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"deleting shared", FILE_SHARE_READ | FILE_SHARE_DELETE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the replace step the held file is the target, not the file being moved, so the check has
    // to cover the file about to be overwritten as well.
    const struct {
      const char* name;
      std::function<BOOL()> run;
    } steps[] = {
        {"delete", [] { return DeleteFileA("C:\\kept.bin"); }},
        {"rename", [] { return MoveFileExW(L"C:\\kept.bin", L"C:\\moved.bin", 0); }},
        {"replace", [] { return MoveFileExW(L"C:\\other.bin", L"C:\\kept.bin", MOVEFILE_REPLACE_EXISTING); }},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      // An allowed rename leaves moved.bin behind, and a rename with flags 0 does not replace an
      // existing target. Removing it first keeps the steps independent of their order; a file that
      // is not there is no error for remove.
      std::filesystem::remove(m->letterFolder('C') / "moved.bin");
      // Written anew for each step, since an allowed one uses the files up: delete and rename take
      // kept.bin away, and replace takes other.bin.
      std::ofstream(file, std::ios::binary) << "kept";
      std::ofstream(other, std::ios::binary) << "other";
      HANDLE held = CreateFileA("C:\\kept.bin", GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
      SetLastError(kSentinel);
      const BOOL done = step.run();
      // A BOOL is true for any nonzero value, so it is turned into a bool before the comparison.
      EXPECT_EQ(done != FALSE, c.allowed);
      if (!c.allowed) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_TRUE(std::filesystem::exists(file));
        // Matters for the replace step: a refusal must leave the source in place as well as the
        // target.
        EXPECT_TRUE(std::filesystem::exists(other));
      }
      CloseHandle(held);
    }
  }
}

// Another process that goes through the layer is refused as this one is: a program that would
// write a file this process holds without sharing writing cannot open it, and can once it is closed.
TEST(CreateFile, SharingOfAFileHoldsAgainstAnotherProcess) {
  ScopedMachine m([](sim::MachineBuilder&) {});
  std::filesystem::create_directories(m->letterFolder('C'));
  const std::filesystem::path file = m->letterFolder('C') / "held.bin";
  {
    std::ofstream(file, std::ios::binary) << "original";
  }
  // Runs the probe program on the held file, waits for it to end and returns its exit code, which
  // the test reads as a Win32 error: 0 once the write is done, ERROR_SHARING_VIOLATION when it is
  // refused. 0xFFFFFFFF means the program could not be started or its code not read.
  const auto childWrites = [&] {
    // Kept in a string of its own because CreateProcessA takes the command line as a writable
    // buffer.
    std::string line = "simprobe writefile \"C:\\held.bin\" swapped";
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
      return static_cast<DWORD>(0xFFFFFFFF);
    // Has to come before the exit code is read: until the process ends, GetExitCodeProcess reports
    // STILL_ACTIVE.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(pi.hProcess, &code);
    // CreateProcessA hands over two handles, thread and process, and the caller has to close both.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  };
  // Opens the file anew by its host path on each call, so it shows what is stored at that moment.
  const auto text = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Shares reading alone. The child wants to write, and that is what gets it refused.
  HANDLE held = CreateFileA("C:\\held.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(childWrites(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(text(), "original");
  ASSERT_TRUE(CloseHandle(held));
  EXPECT_EQ(childWrites(), 0u);
  // The child overwrites from the start without shortening the file: the 7 bytes of "swapped"
  // replace "origina", and the final "l" of the 8-byte original remains.
  EXPECT_EQ(text(), "swappedl");
}

// MAXIMUM_ALLOWED alone asks for whatever may be had: an administrator's open of a drive or volume
// reads and writes, or only reads where another handle shares reading alone, and is refused where
// it may not even read.
TEST(CreateFile, MaximumAllowedGetsWhatTheOtherHandlesSharingLeaves) {
  ScopedMachine m([](sim::MachineBuilder& b) { testsupport::dataVolumeAtE(b); });
  constexpr DWORD R = GENERIC_READ, RW = GENERIC_READ | GENERIC_WRITE, SR = FILE_SHARE_READ,
                  SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // The reads and writes columns apply only where opens is true; in the last row there is no
  // handle to try them on.
  const struct {
    const char* name;
    DWORD access1, share1;  // the handle open before; 0/0 for none
    bool opens, reads, writes;
  } cases[] = {
      {"alone", 0, 0, true, true, true},
      {"beside a reader that shares reading and writing", R, SRW, true, true, true},
      {"beside a reader that shares reading only", R, SR, true, true, false},
      {"beside a writer that shares reading only", RW, SR, true, true, false},
      {"beside a handle that shares nothing", RW, 0, false, false, false},
  };
  for (const char* device : {"\\\\.\\PhysicalDrive0", "\\\\.\\E:"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(device) + " " + c.name);
      HANDLE first = INVALID_HANDLE_VALUE;
      // An access of 0 in the table means that no earlier handle is opened, so the device is free.
      if (c.access1) {
        first = CreateFileA(device, c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
      }
      SetLastError(kSentinel);
      // Shares both reading and writing, so nothing the earlier handle does can cause a refusal.
      // What is granted then depends on that handle's sharing alone.
      HANDLE h = CreateFileA(device, MAXIMUM_ALLOWED, SRW, nullptr, OPEN_EXISTING, 0, nullptr);
      if (!c.opens) {
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      } else {
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // One whole sector, since raw disk I/O refuses partial ones.
        std::vector<uint8_t> sector(512);
        DWORD done = 0;
        EXPECT_EQ(ReadFile(h, sector.data(), 512, &done, nullptr) != FALSE, c.reads);
        LARGE_INTEGER start{};
        // The read moved the file pointer to 512. Going back to 0 makes the write store the same
        // bytes in the sector they came from, so the contents stay unchanged for the next row.
        ASSERT_TRUE(SetFilePointerEx(h, start, nullptr, FILE_BEGIN));
        SetLastError(kSentinel);
        const bool wrote = WriteFile(h, sector.data(), 512, &done, nullptr) != FALSE;
        EXPECT_EQ(wrote, c.writes);
        if (!c.writes) {
          // The open itself went through, only without the right to write. The write therefore
          // fails on the handle's access, not with a sharing violation.
          EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        CloseHandle(h);
      }
      if (first != INVALID_HANDLE_VALUE) CloseHandle(first);
    }
  }
}

TEST(DeviceIoControl, AdapterQueryReportsEachDrivesBus) {
  auto m = drives015();
  const struct {
    const char* path;
    BYTE bus;
  } cases[] = {{"\\\\.\\PhysicalDrive0", BusTypeSata},
               {"\\\\.\\PhysicalDrive1", BusTypeNvme},
               {"\\\\.\\PhysicalDrive5", BusTypeUsb}};
  for (const auto& c : cases) {
    HANDLE h = openDrive(c.path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = StorageAdapterProperty;
    q.QueryType = PropertyStandardQuery;
    // One byte longer than the size passed to the call and filled with 0xCC, so the last byte
    // shows a write beyond the end.
    std::vector<uint8_t> out(sizeof(STORAGE_ADAPTER_DESCRIPTOR) + 1, 0xCC);
    DWORD n = 0;
    SetLastError(kSentinel);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out.data(),
                                sizeof(STORAGE_ADAPTER_DESCRIPTOR), &n, nullptr));
    EXPECT_EQ(n, sizeof(STORAGE_ADAPTER_DESCRIPTOR));
    EXPECT_EQ(out.back(), 0xCC) << "wrote past the buffer";
    STORAGE_ADAPTER_DESCRIPTOR a{};
    // Copied out because a byte vector holds no descriptor object to read through a cast pointer.
    std::memcpy(&a, out.data(), sizeof a);
    EXPECT_EQ(a.BusType, c.bus) << c.path;
    EXPECT_EQ(a.Size, sizeof(STORAGE_ADAPTER_DESCRIPTOR));
    CloseHandle(h);
  }
}

// Shows the usual two steps for a descriptor of variable length: ask with room for the header
// only, take the full size from it, then ask again with a buffer of that size.
TEST(DeviceIoControl, HeaderOnlyQueryTellsTheFullSizeAndDescriptorTextsFollowOffsets) {
  auto m = drives015();
  HANDLE h = openDrive("\\\\.\\PhysicalDrive1");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Zeroed, which leaves QueryType at PropertyStandardQuery, whose value is 0.
  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageDeviceProperty;
  STORAGE_DESCRIPTOR_HEADER hdr{};
  DWORD n = 0;
  // A buffer too short for the whole descriptor is no error here: the call fills the header and
  // counts just those bytes as returned.
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &hdr, sizeof hdr, &n, nullptr));
  EXPECT_EQ(n, sizeof hdr);
  // Stops the test unless there is text after the fixed part. It also ensures that the buffer made
  // from this size is long enough for the copy of the descriptor below.
  ASSERT_GT(hdr.Size, sizeof(STORAGE_DEVICE_DESCRIPTOR));

  std::vector<uint8_t> buf(hdr.Size);
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, buf.data(), hdr.Size, &n, nullptr));
  EXPECT_EQ(n, hdr.Size);
  STORAGE_DEVICE_DESCRIPTOR d{};
  std::memcpy(&d, buf.data(), sizeof d);
  EXPECT_EQ(d.BusType, BusTypeNvme);
  // An offset of 0 means that the drive gives no such text. Reading on would take the start of the
  // descriptor itself for a string.
  ASSERT_NE(d.ProductIdOffset, 0u);
  ASSERT_NE(d.SerialNumberOffset, 0u);
  // Offsets count from the start of the descriptor, so they are added to the start of the buffer,
  // not to the end of the fixed structure.
  EXPECT_STREQ(reinterpret_cast<const char*>(buf.data() + d.ProductIdOffset), "Velmora VN780 2TB");
  EXPECT_STREQ(reinterpret_cast<const char*>(buf.data() + d.SerialNumberOffset), "VMN2404C00012AB7");
  CloseHandle(h);
}

TEST(DeviceIoControl, RefusesBadHandlesUnknownCodesAndShortBuffers) {
  auto m = drives015();
  HANDLE h = openDrive("\\\\.\\PhysicalDrive0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t out[64] = {};
  // Starts at a value other than 0, so that the zero count checked after the unknown code is not
  // simply the initial one.
  DWORD n = 77;

  SetLastError(kSentinel);
  // A handle value that no open in this test returned.
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x7F0), IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, out,
                               sizeof out, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  SetLastError(kSentinel);
  EXPECT_FALSE(DeviceIoControl(h, CTL_CODE(0x22, 0x999, METHOD_BUFFERED, 0), nullptr, 0, out, sizeof out, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(n, 0u);

  SetLastError(kSentinel);
  // GET_DISK_ATTRIBUTES takes 16 bytes, two 4-byte fields and one of 8, so 8 bytes are too few
  // even though the array behind them is larger.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, out, 8, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // A query shorter than property id and query type is refused.
  SetLastError(kSentinel);
  // The two leading fields take 4 bytes each, so an input length of 4 covers the property id but
  // not the query type.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, out, 4, out, sizeof out, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
}

TEST(DeviceIoControl, DiskAttributesAndTrimFollowTheMachine) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    auto s = small(sim::presets::sataDataSsd(0));
    // The preset is changed before addDrive, so the machine is built with these states and the two
    // queries have to report them.
    s.offline = true;
    s.trimEnabled = false;
    b.addDrive(s);
  });
  HANDLE h = openDrive("\\\\.\\PhysicalDrive0");
  GET_DISK_ATTRIBUTES a{};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &a, sizeof a, &n, nullptr));
  EXPECT_EQ(a.Attributes & DISK_ATTRIBUTE_OFFLINE, DISK_ATTRIBUTE_OFFLINE);

  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageDeviceTrimProperty;
  DEVICE_TRIM_DESCRIPTOR t{};
  // Set to the opposite of the expected answer: the 0 checked below must then have been written by
  // the call.
  t.TrimEnabled = 1;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &t, sizeof t, &n, nullptr));
  EXPECT_EQ(n, sizeof t);
  EXPECT_EQ(t.TrimEnabled, 0);
  CloseHandle(h);
}

TEST(DeviceIoControl, InjectedFaultsFailGarbleAndVanish) {
  auto m = drives015();
  // Gives the test the simulated drive behind the handle, so faults can be added while the handle
  // stays open.
  sim::Drive* d = m->drive(0);
  HANDLE h = openDrive("\\\\.\\PhysicalDrive0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageAdapterProperty;
  STORAGE_ADAPTER_DESCRIPTOR a{};
  DWORD n = 0;

  sim::Fault fail;
  fail.kind = sim::Fault::Kind::FailRequest;
  // Ties the fault to this one control code; together with a remaining count of 1 it hits just the
  // next property query.
  fail.ioctl = IOCTL_STORAGE_QUERY_PROPERTY;
  fail.win32Error = ERROR_ACCESS_DENIED;
  fail.remaining = 1;
  d->faults().add(fail);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &a, sizeof a, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // It fired once; the next request succeeds.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &a, sizeof a, &n, nullptr));
  // This good answer also serves as the reference that the garbled one is compared with further
  // down.
  EXPECT_EQ(a.BusType, BusTypeSata);

  sim::Fault garbage;
  garbage.kind = sim::Fault::Kind::Garbage;
  garbage.remaining = 1;
  d->faults().add(garbage);
  STORAGE_ADAPTER_DESCRIPTOR g{};
  // A garbled reply still counts as success, so the caller gets no error and can only notice it
  // from the contents.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &g, sizeof g, &n, nullptr));
  EXPECT_NE(std::memcmp(&g, &a, sizeof g), 0);

  // The open handle and a new open fail differently once the drive is gone: the handle reports
  // ERROR_DEVICE_NOT_CONNECTED, while the path no longer opens at all.
  d->setPresent(false);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &a, sizeof a, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(openDrive("\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST(ReadFile, BytesWrittenToADriveReadBackAfterTheMachineIsReopened) {
  auto m = drives015();
  std::vector<uint8_t> data(1024);
  // The bytes run 3, 10, 17 and wrap at 256: index 36 gives 255 and index 37 gives 262 - 256 = 6.
  // Shifted or blank data would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  {
    HANDLE h = openDrive("\\\\.\\PhysicalDrive1");
    LARGE_INTEGER at{};
    // Sector 40, byte 20480: a raw offset has to lie on a sector boundary, as the length does.
    at.QuadPart = 40 * 512;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    CloseHandle(h);
  }
  // The handle used for writing was closed at the end of the block above, so none is open across
  // the reopen and the data has to come from what the machine kept.
  m.reopen();
  HANDLE h = openDrive("\\\\.\\PhysicalDrive1");
  LARGE_INTEGER at{};
  at.QuadPart = 40 * 512;
  // A new handle starts at offset 0, so the position has to be set again before reading.
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  std::vector<uint8_t> back(1024);
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
  EXPECT_EQ(n, back.size());
  EXPECT_EQ(back, data);

  // Raw disk I/O is in whole sectors.
  SetLastError(kSentinel);
  // 100 is not a multiple of the 512-byte sector.
  EXPECT_FALSE(ReadFile(h, back.data(), 100, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The count was 1024 after the read before, so the refused read must have set it to 0.
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
}

TEST(ReadFile, InjectedMediaErrorFailsOnlyTheReadsThatTouchIt) {
  auto m = drives015();
  sim::Fault bad;
  bad.kind = sim::Fault::Kind::IoErrorAt;
  // 4096 / 512 = 8, so the fault covers exactly sector 8.
  bad.offset = 4096;
  bad.length = 512;
  m->drive(0)->faults().add(bad);
  HANDLE h = openDrive("\\\\.\\PhysicalDrive0");
  std::vector<uint8_t> buf(4096);
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, buf.data(), 4096, &n, nullptr));  // sectors 0..7
  SetLastError(kSentinel);
  // The first read left the file pointer at 4096, so this one covers bytes 4096 to 8191 without a
  // seek, and its very first sector is the bad one.
  EXPECT_FALSE(ReadFile(h, buf.data(), 4096, &n, nullptr));  // sectors 8..15 hold the bad one
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CRC));
  CloseHandle(h);
}

// A drive answers a status query while another thread writes 16 MiB to it: the write holds the
// drive one piece at a time (each piece held back 100 ms here), not for its whole length.
TEST(WriteFile, ConcurrentStatusQueryIsAnsweredWhileALongWriteRuns) {
  auto m = drives015();
  sim::Fault slow;
  slow.kind = sim::Fault::Kind::Delay;
  slow.opcode = 0x2A;  // WRITE(10), what a raw write is sent as
  // The delay applies to this opcode only, so the polling reads and the status query are not
  // slowed down by it themselves.
  slow.delayMs = 100;
  m->drive(0)->faults().add(slow);
  const std::vector<uint8_t> data(16u << 20, 0x5A);
  // Set by the writer thread and read by this one while both run, so it has to be atomic.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // The writer has a handle of its own, and with it a file pointer of its own, which the seeks
    // of the polling loop do not move.
    HANDLE w = openDrive("\\\\.\\PhysicalDrive0");
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(w, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    EXPECT_EQ(n, data.size());
    // Set right after the write returns and before the handle is closed, so it marks the end of
    // the write itself.
    written = true;
    CloseHandle(w);
  });
  HANDLE h = openDrive("\\\\.\\PhysicalDrive0");
  // Once its first piece is on the disk the write is under way, with 15 pieces (1.5 s) to go.
  std::vector<uint8_t> sector(512);
  bool started = false;
  // Gives up after 30000 tries with a sleep of 1 ms each, at least 30 seconds, so a write that
  // never starts ends in a failure instead of an endless loop.
  for (int tries = 0; tries < 30000 && !started; ++tries) {
    LARGE_INTEGER zero{};
    DWORD n = 0;
    // Each read moves the pointer on by 512, so without this the loop would walk along the disk
    // instead of watching sector 0.
    ASSERT_TRUE(SetFilePointerEx(h, zero, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, sector.data(), 512, &n, nullptr));
    // The writer fills the disk from offset 0 with 0x5A, so a first sector full of that byte shows
    // that its first piece has arrived.
    started = sector == std::vector<uint8_t>(512, 0x5A);
    if (!started) Sleep(1);
  }
  ASSERT_TRUE(started);
  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageDeviceProperty;
  q.QueryType = PropertyStandardQuery;
  STORAGE_DESCRIPTOR_HEADER header{};
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, &header, sizeof header, &n, nullptr));
  // Had the query been held until the last piece was written, the flag would normally be set by
  // now.
  EXPECT_FALSE(written.load()) << "the query waited for the whole write";
  // The writer has to be finished before the contents are compared, or the end of the 16 MiB could
  // still be on its way.
  writer.join();

  std::vector<uint8_t> back(data.size());
  LARGE_INTEGER zero{};
  // The polling reads left the pointer at 512, so it goes back to 0 for the full comparison.
  ASSERT_TRUE(SetFilePointerEx(h, zero, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &n, nullptr));
  EXPECT_EQ(n, back.size());
  EXPECT_TRUE(back == data);
  CloseHandle(h);
}

TEST(Sleep, VirtualTimeAdvancesTheTickCountAtOnce) {
  // Has to exist before the first tick count is taken, so that both readings come from the virtual
  // clock.
  sim::VirtualTimeScope virtualTime;
  const ULONGLONG before = GetTickCount64();
  Sleep(30000);
  // An exact match is possible because only Sleep moves this clock: real time spent between the
  // two readings adds nothing.
  EXPECT_EQ(GetTickCount64() - before, 30000u);
}
