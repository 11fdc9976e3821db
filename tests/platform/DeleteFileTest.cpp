// Deleting files by path: through a drive letter the file leaves the volume's image too; what
// Windows refuses is refused with its last error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/MachineBuilder.h"
#include "sim/Volume.h"

namespace {

void ntfsAtE(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
  b.withLayout(0, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
  sim::VolumeSpec v;
  v.partitions = {{0, 1}};
  v.fileSystem = "NTFS";
  v.mountPoints = {"E:\\"};
  v.files = {{"gone.txt", "bye"}, {"kept.txt", "stays"}, {"folder\\inner.txt", "in"}, {"locked.txt", "ro"}};
  b.withVolume(v);
}

}  // namespace

TEST(DeleteFile, ALetterPathLeavesTheFolderAndTheImage) {
  testsupport::ScopedMachine m(ntfsAtE);
  ASSERT_NE(GetFileAttributesA("E:\\gone.txt"), INVALID_FILE_ATTRIBUTES);
  SetLastError(0xDEADBEEF);
  EXPECT_TRUE(DeleteFileA("E:\\gone.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(GetFileAttributesA("E:\\gone.txt"), INVALID_FILE_ATTRIBUTES);

  const auto v = sim::findVolumeByLetter(*m, 'E');
  ASSERT_TRUE(v);
  const auto image = testsupport::extractVolume(*m, *v, m.dir() / "e.ntfs");
  int status = 0;
  testsupport::runCommand("ntfscat " + image.string() + " /gone.txt", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(testsupport::runCommand("ntfscat " + image.string() + " /kept.txt"), "stays");
}

TEST(DeleteFile, WhatWindowsRefuses) {
  testsupport::ScopedMachine m(ntfsAtE);
  ::chmod((m->letterFolder('E') / "locked.txt").c_str(), 0444);
  const struct {
    const char* path;
    DWORD error;
  } cases[] = {
      {"E:\\folder", ERROR_ACCESS_DENIED},
      {"E:\\locked.txt", ERROR_ACCESS_DENIED},
      {"E:\\none.txt", ERROR_FILE_NOT_FOUND},
      {"E:\\nofolder\\none.txt", ERROR_PATH_NOT_FOUND},
      {"", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastError(0xDEADBEEF);
    EXPECT_FALSE(DeleteFileA(c.path));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_NE(GetFileAttributesA("E:\\folder\\inner.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA("E:\\locked.txt"), INVALID_FILE_ATTRIBUTES);
}
