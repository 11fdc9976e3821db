// The drive letters a program finds with GetLogicalDrives, and the disk and partition behind each
// through IOCTL_STORAGE_GET_DEVICE_NUMBER on the volume opened without access rights.
#include <gtest/gtest.h>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"

using testsupport::ScopedMachine;

namespace {

// The struct keeps the call's result, its error and its output together, so a test can check a
// failed call as closely as a successful one.
struct Answer {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD returned = 0;
  STORAGE_DEVICE_NUMBER number{};
};

// The path has no trailing backslash, so it names the volume itself and not its root directory:
// 'C' gives \\.\C:. A smaller outLen only understates the buffer, which stays full size.
Answer deviceNumberOf(char letter, DWORD outLen = sizeof(STORAGE_DEVICE_NUMBER)) {
  const std::string path = std::string("\\\\.\\") + letter + ":";
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  Answer a;
  // The filler shows up a field the call leaves unwritten; with zeros, an untouched DeviceNumber
  // would pass for drive 0.
  a.number.DeviceType = a.number.DeviceNumber = a.number.PartitionNumber = 0xDEADBEEF;
  a.ok = DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &a.number, outLen, &a.returned, nullptr);
  // The error is read before CloseHandle, which could overwrite it.
  a.error = a.ok ? 0 : GetLastError();
  CloseHandle(h);
  return a;
}

}  // namespace

TEST(GetLogicalDrives, OneBitPerDriveLetterOfAVolume) {
  ScopedMachine m(testsupport::volumeMachine);
  // Bit 0 stands for A, so C, L, M, P, R and S are bits 2, 11, 12, 15, 17 and 18, together
  // 0x69804.
  const DWORD expected = 1u << ('C' - 'A') | 1u << ('L' - 'A') | 1u << ('M' - 'A') | 1u << ('P' - 'A') |
                         1u << ('R' - 'A') | 1u << ('S' - 'A');
  EXPECT_EQ(GetLogicalDrives(), expected);

  // This machine is set up while m is still in scope, and the expected 0 holds only if it now
  // answers the calls.
  ScopedMachine empty([](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::nvmeSsd(0))); });
  EXPECT_EQ(GetLogicalDrives(), 0u);
}

TEST(IoctlStorageGetDeviceNumber, NamesTheDiskAndPartitionOfAVolume) {
  ScopedMachine m(testsupport::volumeMachine);
  struct Case {
    char letter;
    DWORD drive;
    DWORD partition;
  };
  for (const Case c : {Case{'C', 0, 3}, Case{'M', 0, 4}, Case{'R', 0, 5}, Case{'P', 2, 2}}) {
    SCOPED_TRACE(c.letter);
    const Answer a = deviceNumberOf(c.letter);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.returned, sizeof(STORAGE_DEVICE_NUMBER));
    EXPECT_EQ(a.number.DeviceType, static_cast<DWORD>(FILE_DEVICE_DISK));
    EXPECT_EQ(a.number.DeviceNumber, c.drive);
    EXPECT_EQ(a.number.PartitionNumber, c.partition);
  }
  // A volume across two disks has no one device number.
  const Answer span = deviceNumberOf('S');
  EXPECT_FALSE(span.ok);
  EXPECT_EQ(span.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  // One byte less than the structure must already fail, with no partial answer.
  const Answer shortBuffer = deviceNumberOf('C', sizeof(STORAGE_DEVICE_NUMBER) - 1);
  EXPECT_FALSE(shortBuffer.ok);
  EXPECT_EQ(shortBuffer.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}
