// The volume lock, as the layer takes it before it writes under a mounted file system.
#include <gtest/gtest.h>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "cmn/SystemUtil.h"
#include "platform/win32.h"

namespace {
HANDLE openVolume(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}
}  // namespace

TEST(LockVolume, OneHandleHoldsTheLockUntilItUnlocksOrCloses) {
  testsupport::ScopedMachine m(testsupport::volumeMachine);
  HANDLE first = openVolume("\\\\.\\S:");
  HANDLE second = openVolume("\\\\.\\S:");
  HANDLE other = openVolume("\\\\.\\P:");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);

  // Windows locks a volume only for the one handle open on it.
  SetLastError(0);
  EXPECT_FALSE(SystemUtil::LockVolume(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(SystemUtil::LockVolume(other));  // another volume is free
  CloseHandle(second);
  EXPECT_TRUE(SystemUtil::LockVolume(first));
  EXPECT_TRUE(SystemUtil::LockVolume(first));  // again by its holder

  second = openVolume("\\\\.\\S:");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_FALSE(SystemUtil::LockVolume(second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  DWORD n = 0;
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(second, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_TRUE(DeviceIoControl(first, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_TRUE(DeviceIoControl(first, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_FALSE(SystemUtil::LockVolume(second));  // first is still open

  // Closing the other handle lets the last one lock.
  CloseHandle(first);
  EXPECT_TRUE(SystemUtil::LockVolume(second));
  // Closing the holder frees the lock.
  CloseHandle(second);
  HANDLE third = openVolume("\\\\.\\S:");
  EXPECT_TRUE(SystemUtil::LockVolume(third));
  CloseHandle(third);
  CloseHandle(other);
}
