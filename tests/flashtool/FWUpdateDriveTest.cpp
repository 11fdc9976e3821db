// The library's entry functions: the update object's result passes through unchanged.
#include <gtest/gtest.h>

#include "FWUpdateEntry.h"
#include "FlashTestSupport.h"
#include "UFW_ST/GlobalInfo.h"
#include "sim/UsbBridge.h"

using flashtest::ScopedCurrentFolder;
using flashtest::writeFile;

namespace {

class FWUpdateDriveTest : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(cwd.path() / "pkg" / "burner.bin", "BURNER");
    writeFile(cwd.path() / "pkg" / "firmware.bin", "KLU0200R\nimage");
    writeFile(cwd.path() / "pkg" / "flashInfo.csv", "Name\n");
  }

  testsupport::ScopedMachine machine{[](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0)));
    b.addDrive(testsupport::small(sim::presets::makerNvmeBridge(1, "KLU")));
  }};
  ScopedCurrentFolder cwd;
};

}  // namespace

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

TEST_F(FWUpdateDriveTest, SuccessfulUpdateSetsTheDrivesVersionAndRecordsTheFiles) {
  EXPECT_EQ(FWUpdateDrive(1, "pkg\\firmware.bin", "pkg\\burner.bin", "pkg\\flashInfo.csv"), 0);
  machine.reopen();
  const auto& spec = machine->drive(1)->spec();
  EXPECT_EQ(spec.revision, "KLU0200R");
  EXPECT_EQ(spec.sections["flashUpdate"]["burner"], "pkg\\burner.bin");
  EXPECT_EQ(spec.sections["flashUpdate"]["sizes"], nlohmann::json::array({14, 6, 5}));
}

TEST_F(FWUpdateDriveTest, WidePathsAreConvertedInTheOemCodePage) {
  writeFile(cwd.path() / "pkg" / "\x82t\x82.bin", "KLU0300\n");  // "été" in code page 437
  EXPECT_EQ(FWUpdateDriveW(1, L"pkg\\\u00e9t\u00e9.bin", L"pkg\\burner.bin", L"pkg\\flashInfo.csv"), 0);
  EXPECT_EQ(machine->drive(1)->spec().revision, "KLU0300");
  // A character the code page lacks becomes "?": the file is then not found.
  writeFile(cwd.path() / "pkg" / "fw\u4e2d.bin", "KLU0400\n");
  EXPECT_EQ(FWUpdateDriveW(1, L"pkg\\fw\u4e2d.bin", L"pkg\\burner.bin", L"pkg\\flashInfo.csv"),
            GlobalInfo::FirmwareFileNotFound);
  EXPECT_EQ(machine->drive(1)->spec().revision, "KLU0300");
}

TEST_F(FWUpdateDriveTest, ClearInfoBlockFieldPassesItsResultsThrough) {
  EXPECT_EQ(ClearInfoBlockFieldDrive(0), GlobalInfo::NotFirmwareMode);
  EXPECT_EQ(ClearInfoBlockFieldDrive(1), GlobalInfo::Success);
  EXPECT_EQ(ClearInfoBlockFieldDrive(1), GlobalInfo::InfoBlockFieldAlreadyClear);
}
