// Locks of a drive device and the write rule of mounted volumes: one handle at a time holds a
// drive's lock and the others can neither read nor write it meanwhile; a write through the drive
// to sectors of a mounted volume is refused until the volume is locked or dismounted.
#include <gtest/gtest.h>

#include <vector>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

namespace {

HANDLE openDevice(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

bool control(HANDLE h, DWORD code) {
  DWORD n = 0;
  return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &n, nullptr) != FALSE;
}

// The error of a one-sector write at `sector`, 0 when it went through.
DWORD writeAt(HANDLE h, uint64_t sector) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(sector * 512);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return GetLastError();
  std::vector<uint8_t> data(512, 0x3C);
  DWORD n = 0;
  return WriteFile(h, data.data(), 512, &n, nullptr) ? 0 : GetLastError();
}

DWORD readAt(HANDLE h, uint64_t sector) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(sector * 512);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return GetLastError();
  std::vector<uint8_t> data(512);
  DWORD n = 0;
  return ReadFile(h, data.data(), 512, &n, nullptr) ? 0 : GetLastError();
}

void machineWithVolume(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::usbBridgedSsd(0), 16ull << 20));
  b.withLayout(0, {{"", "0x06", 2048, 0}}, false);
  sim::VolumeSpec v;
  v.partitions = {{0, 1}};
  v.fileSystem = "FAT";
  v.mountPoints = {"V:\\"};
  b.withVolume(v);
}

}  // namespace

TEST(DriveLock, OneHandleHoldsTheDriveAndTheOthersWait) {
  testsupport::ScopedMachine m(
      [](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::usbBridgedSsd(0))); });
  HANDLE first = openDevice("\\\\.\\PhysicalDrive0");
  HANDLE second = openDevice("\\\\.\\PhysicalDrive0");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(control(first, FSCTL_LOCK_VOLUME));
  EXPECT_FALSE(control(second, FSCTL_LOCK_VOLUME));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(writeAt(second, 10), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(readAt(second, 10), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(writeAt(first, 10), 0u);
  EXPECT_FALSE(control(second, FSCTL_UNLOCK_VOLUME));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_TRUE(control(first, FSCTL_UNLOCK_VOLUME));
  EXPECT_EQ(writeAt(second, 10), 0u);

  // Closing the holder gives the lock back.
  EXPECT_TRUE(control(second, FSCTL_LOCK_VOLUME));
  CloseHandle(second);
  EXPECT_TRUE(control(first, FSCTL_LOCK_VOLUME));
  CloseHandle(first);
  EXPECT_EQ(m->log().forIoctl(FSCTL_LOCK_VOLUME).size(), 4u);
}

TEST(DriveLock, MountedVolumeRefusesWritesThroughTheDriveUntilLockedOrDismounted) {
  testsupport::ScopedMachine m(machineWithVolume);
  HANDLE drive = openDevice("\\\\.\\PhysicalDrive0");
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(writeAt(drive, 1), 0u);  // before the volume
  EXPECT_EQ(writeAt(drive, 2048), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(writeAt(drive, 32767), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(readAt(drive, 2048), 0u);

  HANDLE volume = openDevice("\\\\.\\V:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(control(volume, FSCTL_LOCK_VOLUME));
  EXPECT_EQ(writeAt(drive, 2048), 0u);
  EXPECT_TRUE(control(volume, FSCTL_UNLOCK_VOLUME));
  EXPECT_EQ(writeAt(drive, 2049), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(control(volume, FSCTL_DISMOUNT_VOLUME));
  EXPECT_EQ(writeAt(drive, 2049), 0u);
  CloseHandle(volume);
  CloseHandle(drive);
}

TEST(DriveLock, VolumeLockAndDismountFailAsTheirDriveIsToldTo) {
  testsupport::ScopedMachine m(machineWithVolume);
  sim::Fault f{sim::Fault::Kind::FailRequest, FSCTL_DISMOUNT_VOLUME};
  f.win32Error = ERROR_ACCESS_DENIED;
  f.remaining = 1;
  m->drive(0)->faults().add(f);
  HANDLE volume = openDevice("\\\\.\\V:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(control(volume, FSCTL_DISMOUNT_VOLUME));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(control(volume, FSCTL_DISMOUNT_VOLUME));
  CloseHandle(volume);
}

// As on Windows, a volume is locked only by the one handle open on it: another handle of its
// device, or a file on it, makes the lock fail until it is closed.
TEST(DriveLock, AVolumeLockIsRefusedWhileAnotherHandleOrAFileIsOpenOnIt) {
  testsupport::ScopedMachine m(machineWithVolume);
  HANDLE volume = openDevice("\\\\.\\V:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  const struct {
    const char* name;
    const char* path;
    DWORD access;
    DWORD disposition;
  } others[] = {
      {"another handle of the device", "\\\\.\\V:", GENERIC_READ, OPEN_EXISTING},
      {"a handle of the device without access rights", "\\\\.\\V:", 0, OPEN_EXISTING},
      {"a file being written", "V:\\open.txt", GENERIC_WRITE, CREATE_ALWAYS},
      {"a file being read", "V:\\open.txt", GENERIC_READ, OPEN_EXISTING},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    HANDLE other =
        CreateFileA(o.path, o.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, o.disposition, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(control(volume, FSCTL_LOCK_VOLUME));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(other);
    EXPECT_TRUE(control(volume, FSCTL_LOCK_VOLUME));
    EXPECT_TRUE(control(volume, FSCTL_UNLOCK_VOLUME));
  }
  // A file of another volume is no hindrance.
  HANDLE elsewhere = CreateFileA("C:\\elsewhere.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_TRUE(control(volume, FSCTL_LOCK_VOLUME));
  if (elsewhere != INVALID_HANDLE_VALUE) CloseHandle(elsewhere);
  CloseHandle(volume);
}

TEST(DriveLock, TheRunningSystemsVolumeCanBeNeitherLockedNorDismounted) {
  testsupport::ScopedMachine m(testsupport::volumeMachine);
  HANDLE system = openDevice("\\\\.\\C:");
  ASSERT_NE(system, INVALID_HANDLE_VALUE);
  for (DWORD code : {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}) {
    SetLastError(0);
    EXPECT_FALSE(control(system, code)) << code;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << code;
  }
  CloseHandle(system);
  // Another volume of the same machine still can.
  HANDLE other = openDevice("\\\\.\\M:");
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(control(other, FSCTL_LOCK_VOLUME));
  EXPECT_TRUE(control(other, FSCTL_DISMOUNT_VOLUME));
  CloseHandle(other);
}
