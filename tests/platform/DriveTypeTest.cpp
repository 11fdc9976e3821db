// GetDriveTypeA by the drive behind a letter's volume, or the letter's folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestMachine.h"
#include "platform/win32.h"

TEST(GetDriveTypeA, KindsAsATable) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    testsupport::dataVolumeAtE(b);  // a fixed SATA drive
    b.addDrive(testsupport::small(sim::presets::makerUsbDrive(1)));
    b.withLayout(1, {{"Data", "0x0C", 0, 0}}, false);
    sim::VolumeSpec usb;
    usb.partitions = {{1, 1}};
    usb.mountPoints = {"F:\\"};
    b.withVolume(usb);
  });
  std::filesystem::create_directories(m->letterFolder('G'));  // a letter that is only a folder
  const struct {
    const char* root;
    UINT type;
  } cases[] = {
      {"E:\\", DRIVE_FIXED},        {"e:\\", DRIVE_FIXED},       {"F:\\", DRIVE_REMOVABLE},
      {"F:", DRIVE_REMOVABLE},      {"G:\\", DRIVE_FIXED},       {"H:\\", DRIVE_NO_ROOT_DIR},
      {"E:\\x", DRIVE_NO_ROOT_DIR}, {"1:\\", DRIVE_NO_ROOT_DIR}, {"", DRIVE_NO_ROOT_DIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(GetDriveTypeA(c.root), c.type);
  }
  EXPECT_EQ(GetDriveTypeA(nullptr), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}
