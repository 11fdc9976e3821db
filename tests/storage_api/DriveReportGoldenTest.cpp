// The drive report of scanned drives of the simulated machine and the drive dump, compared with
// golden texts in tests/data/drive_report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TestMachine.h"
#include "api/DriveReport.h"
#include "api/DriveScan.h"
#include "sim/MachineBuilder.h"

using namespace StorageApi;

namespace {

std::string goldenPath(const std::string& name) {
  return std::string(QSTEN2_TEST_DATA_DIR) + "/drive_report/" + name;
}

// QSTEN2_WRITE_GOLDEN=1 writes the texts instead (to be read through before they are kept).
void expectGolden(const std::string& name, const std::string& text) {
  // Only the variable's presence counts, so even the value 0 selects writing. Nothing is compared
  // in that mode.
  if (std::getenv("QSTEN2_WRITE_GOLDEN")) {
    // Binary mode here and for reading keeps line ends untranslated, so the comparison is byte for
    // byte.
    std::ofstream(goldenPath(name), std::ios::binary) << text;
    return;
  }
  std::ifstream in(goldenPath(name), std::ios::binary);
  // ASSERT leaves only this function, so a missing golden file does not stop the caller from
  // checking the others.
  ASSERT_TRUE(in.good()) << name;
  std::ostringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(golden.str(), text) << name;
}

// One drive per way of connection: SATA with a GPT layout, NVMe without a layout, and USB with an
// MBR layout. Only partition 2 of drive 0 has a volume, so the texts cover partitions with and
// without one.
void reportMachine(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0)));
  b.addDrive(testsupport::small(sim::presets::nvmeSsd(1)));
  b.addDrive(testsupport::small(sim::presets::usbBridgedSsd(2)));
  b.withLayout(0, {{"EFI system partition", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 2048, 8192},
                   {"Basic data partition", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
  b.withLayout(2, {{"", "0x07", 2048, 0}}, false);
  sim::VolumeSpec v;
  v.partitions = {{0, 2}};
  v.mountPoints = {"E:\\"};
  v.fileSystem = "FAT";
  v.label = "DATA";
  b.withVolume(v);
}

}  // namespace

TEST(DriveReport, GoldenTextsOfScannedDrives) {
  testsupport::ScopedMachine m(reportMachine);
  std::vector<sDriveInfo> drives;
  ASSERT_EQ(ScanDrive(drives, false, true, nullptr), OK);
  // Stops the test before the indexing below could go past the end.
  ASSERT_EQ(drives.size(), 3u);
  expectGolden("sata.txt", DriveReportToString(drives[0], 0));
  // The indent of 2 makes this the one golden text that covers an indented report.
  expectGolden("nvme.txt", DriveReportToString(drives[1], 2));
  expectGolden("usb.txt", DriveReportToString(drives[2], 0));
  expectGolden("dump.txt", FsUtil::DumpDrivesText(drives));
}
