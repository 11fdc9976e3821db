// The texts the pass-through layer writes for Windows errors, decoder results and command words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmn/CmdBase.h"
#include "cmn/ErrorTexts.h"
#include "platform/win32.h"

namespace {

// The text function takes no argument and works from the thread's last error, so the code is set
// directly before the call. A call placed between the two could overwrite it.
std::string textOf(DWORD code) {
  SetLastError(code);
  return GetLastErrorText();
}

// Besides codes with a text, the table takes codes right beside them: 35 lies in the gap between
// 34 and 36, 316 between 315 and 317, and 488 follows 487. Placeholders such as %1 are expected to
// stay in the text unexpanded. The largest DWORD shows that the number is printed unsigned.
TEST(ErrorTexts, LastErrorTextQuotesTheSystemMessageOrSaysUnknown) {
  const struct {
    DWORD code;
    const char* text;
  } cases[] = {
      {0, "Error(0): The operation completed successfully."},
      {1, "Error(1): Incorrect function."},
      {2, "Error(2): The system cannot find the file specified."},
      {5, "Error(5): Access is denied."},
      {21, "Error(21): The device is not ready."},
      {32, "Error(32): The process cannot access the file because it is being used by another process."},
      {50, "Error(50): The request is not supported."},
      {87, "Error(87): The parameter is incorrect."},
      {112, "Error(112): There is not enough space on the disk."},
      {121, "Error(121): The semaphore timeout period has expired."},
      {170, "Error(170): The requested resource is in use."},
      {182, "Error(182): The operating system cannot run %1."},
      {188, "Error(188): The operating system cannot run %1."},
      {193, "Error(193): %1 is not a valid Win32 application."},
      {196, "Error(196): The operating system cannot run this application program."},
      {199, "Error(199): The operating system cannot run this application program."},
      {317, "Error(317): The system cannot find message text for message number 0x%1 in the message file for %2."},
      {487, "Error(487): Attempt to access invalid address."},
      {35, "Unknown error code 35"},
      {316, "Unknown error code 316"},
      {488, "Unknown error code 488"},
      {1117, "Unknown error code 1117"},
      {4294967295u, "Unknown error code 4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(c.code), c.text) << c.code;
}

TEST(ErrorTexts, ExactlyTheListedCodesHaveTextsWithoutLineEnds) {
  // Both ends of a pair belong to the range, so {0, 34} adds 35 codes and {36, 36} adds one.
  std::vector<DWORD> listed;
  const std::vector<std::pair<DWORD, DWORD>> ranges = {
      {0, 34},    {36, 36},   {38, 39},   {50, 72},   {80, 80},   {82, 89},   {100, 114}, {117, 162},
      {164, 164}, {167, 167}, {170, 170}, {173, 174}, {180, 180}, {182, 183}, {186, 203}, {205, 210},
      {212, 212}, {214, 218}, {220, 224}, {229, 234}, {240, 240}, {254, 255}, {258, 259}, {266, 267},
      {275, 278}, {282, 282}, {288, 288}, {298, 303}, {315, 315}, {317, 318}, {487, 487}};
  for (const auto& [first, last] : ranges)
    for (DWORD c = first; c <= last; ++c) listed.push_back(c);
  // Checks the range table itself before it serves as the reference; a mistyped bound would
  // usually change the sum.
  ASSERT_EQ(listed.size(), 203u);

  std::vector<DWORD> known;
  // The scan goes well past 487, the highest listed code, so a text given to an unlisted code
  // below 2000 also shows up as a difference.
  for (DWORD c = 0; c < 2000; ++c) {
    const std::string t = textOf(c);
    if (t.rfind("Unknown error code ", 0) == 0) continue;
    known.push_back(c);
    const std::string prefix = "Error(" + std::to_string(c) + "): ";
    // This one is an ASSERT because the checks after it build on the prefix: the size comparison
    // means nothing without it, and back() needs a string that is not empty.
    ASSERT_EQ(t.rfind(prefix, 0), 0u) << t;
    EXPECT_GT(t.size(), prefix.size()) << c;
    EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos) << c;
    EXPECT_EQ(t.back(), '.') << c;
  }
  // Both vectors were filled in ascending order, so comparing them element by element compares the
  // two sets of codes.
  EXPECT_EQ(known, listed);
}

TEST(ErrorTexts, CommandErrorNames) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0, "CMD_ERROR_NONE"},
      {1, "CMD_ERROR_OPEN"},
      {2, "CMD_ERROR_IOCTL"},
      {3, "CMD_ERROR_EXEC"},
      {4, "CMD_ERROR_CCTO"},
      {5, "CMD_ERROR_EOM"},
      {6, "CMD_ERROR_ABORT"},
      {7, "CMD_ERROR_IDNF"},
      {8, "CMD_ERROR_UNC"},
      {9, "CMD_ERROR_ICRC"},
      {10, "CMD_ERROR_UNKN"},
      {11, "Unknown Error Code"},
      {4294967295u, "Unknown Error Code"},
  };
  for (const auto& c : cases) EXPECT_EQ(CmdErrorToString(c.code), c.name) << c.code;
}

// Each word is looked up in both tables, and a word known to one must be unknown to the other. The
// two invalid-command words follow the same rule: 0x0000FFFF has a name only as SCSI, 0x0400FFFF
// only as ATA.
TEST(ErrorTexts, CommandNamesComeFromTheirOwnTable) {
  const struct {
    uint32_t word;
    const char* ata;
    const char* scsi;
  } cases[] = {
      {0x0000FFFF, "UnknownCommand", "SCSI_INVALID_COMMAND"},
      {0x0400FFFF, "CMD_INVALID_COMMAND", "UnknownCommand"},
      {CMD_READ_SECTOR_EXT, "CMD_READ_SECTOR_EXT", "UnknownCommand"},
      {CMD_READ_SECTOR_48B, "CMD_READ_SECTOR_48B", "UnknownCommand"},
      {CMD_READ_DMA_EXT, "CMD_READ_DMA_EXT", "UnknownCommand"},
      {CMD_READ_DMA_48B, "CMD_READ_DMA_48B", "UnknownCommand"},
      {CMD_IDENTIFY_DEVICE, "CMD_IDENTIFY_DEVICE", "UnknownCommand"},
      {CMD_SMART_READ_THRESHOLD, "CMD_SMART_READ_THRESHOLD", "UnknownCommand"},
      {CMD_DOWNLOAD_MICROCODE, "CMD_DOWNLOAD_MICROCODE", "UnknownCommand"},
      {CMD_WRITE_DMA, "CMD_WRITE_DMA", "UnknownCommand"},
      {SCSI_INQUIRY, "UnknownCommand", "SCSI_INQUIRY"},
      {SCSI_READ_10, "UnknownCommand", "SCSI_READ_10"},
      {SCSI_READ_32, "UnknownCommand", "SCSI_READ_32"},
      {SCSI_WRITE_32, "UnknownCommand", "SCSI_WRITE_32"},
      {0x000000EC, "UnknownCommand", "UnknownCommand"},  // the bare opcode is not a word
  };
  for (const auto& c : cases) {
    // The same record goes to both name functions, and the test sets nothing in it but the command
    // word.
    CmdBase cmd;
    cmd.command = c.word;
    EXPECT_EQ(AtaCommandName(cmd), c.ata) << std::hex << c.word;
    EXPECT_EQ(ScsiCommandName(cmd), c.scsi) << std::hex << c.word;
  }
}

}  // namespace
