// The library's entry functions: the update object's result passes through unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FWUpdateEntry.h"
#include "FirmwarePackage.h"
#include "FlashTestSupport.h"
#include "UFW_ST/GlobalInfo.h"
#include "UFW_ST/USBSCSI7871_ST.h"
#include "sim/Clock.h"
#include "sim/UsbBridge.h"

using flashtest::ScopedCurrentFolder;
using flashtest::writeFile;

namespace {

// Gives each test its own working folder with a complete package and a simulated machine with two
// drives: drive 0 is a SATA system disk and drive 1 is the bridge drive that can be updated. Drive
// 1 carries the partition mounted as E:.
class FWUpdateDriveTest : public testing::Test {
 protected:
  // Runs before each test, so an update made by one test is not seen by the next: drive 1 starts
  // again at version "0100".
  void SetUp() override {
    std::filesystem::create_directories(cwd.path() / "MP_Log" / "F1");
    writeFile(cwd.path() / "pkg" / "burner.bin", testsupport::text(testsupport::burnerImage(testsupport::kBurnerMode, 8192)));
    writeFile(cwd.path() / "pkg" / "firmware.bin", testsupport::text(testsupport::updatePackage("KLU0200R")));
    writeFile(cwd.path() / "pkg" / "flashInfo.csv", testsupport::flashPartsCsv());
    // The drive runs version "0100" from its firmware blocks.
    testsupport::seedAndBoot(*machine->drive(1), "0100");
  }

  // Members are built in the order of declaration and destroyed in reverse, so the virtual time is
  // in place before the machine and outlives it.
  sim::VirtualTimeScope time;
  testsupport::ScopedMachine machine{[](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0)));
    sim::DriveSpec klu = testsupport::small(sim::presets::makerNvmeBridge(1, "KLU"));
    testsupport::withFirmwareFlash(klu);
    b.addDrive(klu);
    b.withLayout(1, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 2048, 40960}});
    sim::VolumeSpec data;
    data.partitions = {{1, 1}};
    data.fileSystem = "NTFS";
    data.mountPoints = {"E:\\"};
    b.withVolume(data);
  }};
  // The package paths in the tests are relative and resolve against this folder.
  ScopedCurrentFolder cwd;
};

}  // namespace

// Each row breaks one input, except the fourth, where all three files are missing and the burner's
// code must win. Drive 0 is of the wrong kind and drive 9 isn't on the machine; both give
// NotFirmwareMode.
TEST_F(FWUpdateDriveTest, ResultsOfTheUpdatePassThroughUnchanged) {
  struct Case {
    uint8_t drive;
    const char* firmware;
    const char* burner;
    const char* csv;
    int expected;
  } cases[] = {
      {1, "pkg\\firmware.bin", "pkg\\missing.bin", "pkg\\flashInfo.csv", GlobalInfo::BurnerFileNotFound},
      {1, "pkg\\missing.bin", "pkg\\burner.bin", "pkg\\flashInfo.csv", GlobalInfo::FirmwareFileNotFound},
      {1, "pkg\\firmware.bin", "pkg\\burner.bin", "pkg\\missing.csv", GlobalInfo::CsvFileNotFound},
      {1, "pkg\\missing.bin", "pkg\\missing.bin", "pkg\\missing.csv", GlobalInfo::BurnerFileNotFound},  // burner first
      {0, "pkg\\firmware.bin", "pkg\\burner.bin", "pkg\\flashInfo.csv", GlobalInfo::NotFirmwareMode},
      {9, "pkg\\firmware.bin", "pkg\\burner.bin", "pkg\\flashInfo.csv", GlobalInfo::NotFirmwareMode},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FWUpdateDrive(c.drive, c.firmware, c.burner, c.csv), c.expected) << c.firmware << " " << c.burner;
  EXPECT_EQ(machine->drive(1)->spec().revision, "0100");  // nothing was updated
}

// Runs one full update with valid inputs, then checks the version the drive reports, the version
// recorded in its sdk section and the mode it ends in.
TEST_F(FWUpdateDriveTest, SuccessfulUpdateSetsTheDrivesVersionAndRecordsTheFiles) {
  EXPECT_EQ(FWUpdateDrive(1, "pkg\\firmware.bin", "pkg\\burner.bin", "pkg\\flashInfo.csv"), 0);
  machine.reopen();
  const auto& spec = machine->drive(1)->spec();
  // The drive boots the package's image (its version at image bytes 16-25) from its flash.
  EXPECT_EQ(spec.revision, "KLU0200R");
  EXPECT_EQ(spec.sections["sdk"]["firmware"], "KLU0200R");
  // The update must end with the drive back in firmware mode, not left in the burner.
  EXPECT_EQ(sim::c7871::mode(*machine->drive(1)), sim::c7871::Mode::Firmware);
}

// The file is stored under its code page bytes, where 0x82 stands for é, and opened through the
// wide path. The update succeeds only if U+00E9 is converted to 0x82.
TEST_F(FWUpdateDriveTest, WidePathsAreConvertedInTheOemCodePage) {
  writeFile(cwd.path() / "pkg" / "\x82t\x82.bin", testsupport::text(testsupport::updatePackage("KLU0300")));  // "été" in code page 437
  EXPECT_EQ(FWUpdateDriveW(1, L"pkg\\\u00e9t\u00e9.bin", L"pkg\\burner.bin", L"pkg\\flashInfo.csv"), 0);
  EXPECT_EQ(machine->drive(1)->spec().revision, "KLU0300");
  // A character the code page lacks becomes "?": the file is then not found.
  writeFile(cwd.path() / "pkg" / "fw\u4e2d.bin", testsupport::text(testsupport::updatePackage("KLU0400")));
  // The file exists under its real name, so the not-found result comes from the converted name
  // "fw?.bin".
  EXPECT_EQ(FWUpdateDriveW(1, L"pkg\\fw\u4e2d.bin", L"pkg\\burner.bin", L"pkg\\flashInfo.csv"),
            GlobalInfo::FirmwareFileNotFound);
  // Still the version from the first call: the failed one changed nothing.
  EXPECT_EQ(machine->drive(1)->spec().revision, "KLU0300");
}

// Prepares a nonzero field through the device class, then clears it by drive letter. The inner
// block ends the device object's life before the entry function is called on the same drive.
TEST_F(FWUpdateDriveTest, ClearInfoBlockFieldPassesItsResultsThrough) {
  // The field as the drive's maker left it.
  {
    UFWDeviceDesc desc{};
    desc.driveNumber = 1;
    USBSCSI7871_ST c(&desc, "");
    // These steps use ASSERT because each needs the one before it: without a handle neither the
    // read nor the write can work.
    ASSERT_NE(c.SetDeviceType(USBSCSI7871_ST::kDeviceType), INVALID_HANDLE_VALUE);
    ASSERT_EQ(c.Get_Running_Mode_7871(), 4);
    uint8_t info[6144] = {};
    ASSERT_EQ(c.NT_ReadAllInfo(1, c.GetHandle(), 0, 0, info, nullptr), 0);
    // The whole block is read, one byte is changed and the block is written back, so the other
    // bytes keep their values. The nonzero value gives the first clear something to do.
    info[2480] = 0x5A;
    ASSERT_EQ(c.NT_WriteInfoBlock(1, c.GetHandle(), 0, info), 0);
  }
  EXPECT_EQ(ClearInfoBlockFieldDrive('C'), GlobalInfo::NotFirmwareMode);
  // The order of these two calls matters: the first clears the field, and the second finds it
  // clear and reports that instead of Success.
  EXPECT_EQ(ClearInfoBlockFieldDrive('E'), GlobalInfo::Success);
  EXPECT_EQ(ClearInfoBlockFieldDrive('E'), GlobalInfo::InfoBlockFieldAlreadyClear);
}
