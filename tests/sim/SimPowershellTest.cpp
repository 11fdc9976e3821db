// The powershell stand-in: the system disk's serial number query, and refusals of anything else.
#include <gtest/gtest.h>

#include "RunProgram.h"
#include "TestMachine.h"

using testsupport::runProgram;

namespace {

// Drive 0 without a letter, drive 1 holding C: and E:; the serial numbers are padded as drives
// report them.
void twoDrives(sim::MachineBuilder& b) {
  auto first = testsupport::small(sim::presets::sataDataSsd(0));
  first.serial = "FIRST0001";
  b.addDrive(first);
  auto second = testsupport::small(sim::presets::sataDataSsd(1));
  // The blanks on both sides must not reach the output: the cases below expect exactly
  // "SECOND0002" and a line break.
  second.serial = "  SECOND0002   ";
  b.addDrive(second);
  b.withLayout(1, {{"", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 2048},
                   {"", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 2048}});
  const char* letters[] = {"C:\\", "E:\\"};
  // Partition numbers count from 1, so i = 0 puts C: on partition 1 of drive 1 and i = 1 puts E:
  // on partition 2.
  for (uint32_t i = 0; i < 2; ++i) {
    sim::VolumeSpec v;
    v.partitions = {{1, i + 1}};
    v.mountPoints = {letters[i]};
    b.withVolume(v);
  }
}

}  // namespace

// C and E both lead to drive 1, so the first three rows expect the same serial whatever the letter
// case, spacing, quoting or switch spelling. FIRST0001 in the output would mean the letter was not
// followed to its disk. Z has no volume and ends with code 1.
TEST(SimPowershell, SerialNumberOfTheDiskHoldingALetter) {
  testsupport::ScopedMachine m(twoDrives);
  const struct {
    const char* line;
    DWORD code;
    const char* output;
  } cases[] = {
      {"powershell.exe -C \"(get-partition -DriveLetter C | get-disk).SerialNumber\"", 0, "SECOND0002\r\n"},
      {"powershell.exe -Command \"(Get-Partition -driveletter e|Get-Disk).serialnumber\"", 0, "SECOND0002\r\n"},
      {"powershell -C (get-partition -DriveLetter C | get-disk).SerialNumber", 0, "SECOND0002\r\n"},
      {"powershell.exe -C \"(get-partition -DriveLetter Z | get-disk).SerialNumber\"", 1,
       "Get-Partition : No MSFT_Partition objects found with property 'DriveLetter' equal to 'Z'.\r\n"},
      {"powershell.exe -C \"Remove-Item C:\\x\"", 1,
       "The term 'Remove-Item C:\\x' is not recognized as the name of a cmdlet, function, script file, or operable "
       "program.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = runProgram(c.line);
    // Checked first, since exit code and output mean nothing for a program that did not start.
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.output, c.output);
  }
}
