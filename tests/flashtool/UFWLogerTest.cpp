// The library's logger: log folders and files, levels, the newline rule, hex dumps, and the
// device request wrapper's record and replay against a simulated drive.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "FlashTestSupport.h"
#include "UFWCheck.h"
#include "UFWLoger.h"
#include "platform/win32.h"
#include "sim/Clock.h"

using flashtest::readFile;
using flashtest::ScopedCurrentFolder;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The one entry below `dir`.
std::filesystem::path onlyEntry(const std::filesystem::path& dir) {
  std::filesystem::path found;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    found = e.path();
    ++n;
  }
  // EXPECT does not stop the function: with no entry it returns an empty path, with several the
  // last one listed, and the test goes on with a recorded failure.
  EXPECT_EQ(n, 1) << dir;
  return found;
}

}  // namespace

TEST(UFWLoger, LogFolderAndFileAreNamedAfterTheStampWithLetterOrNumber) {
  ScopedCurrentFolder cwd;
  struct Case {
    int id;
    bool number;
    const char* suffix;
  } cases[] = {{'E', false, "_E"}, {3, true, "_3"}};
  for (const auto& c : cases) {
    // A separate parent folder for each case, named like the suffix, so that onlyEntry finds a
    // single log folder in it.
    std::filesystem::create_directory(cwd.path() / c.suffix);
    {
      // The inner scope destroys the logger before the file is looked up and read.
      UFWLoger log((std::string("./") + c.suffix).c_str(), c.id, c.number);
      log.Log(1, "hello");
    }
    const auto folder = onlyEntry(cwd.path() / c.suffix);
    const std::string stamp = folder.filename().string();
    // Four digits, five groups of a dash and two digits, then the suffix. The id 'E' is written as
    // a letter, and 3 with the flag true as a number.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(std::string("\\d{4}(-\\d{2}){5}") + c.suffix))) << stamp;
    EXPECT_EQ(onlyEntry(folder).filename().string(), stamp + ".log");
    EXPECT_EQ(readFile(folder / (stamp + ".log")), "hello\n");
  }
}

TEST(UFWLoger, LevelsNewlinesAndTheCutInFileAndOnStandardOutput) {
  ScopedCurrentFolder cwd;
  const std::string longText(3000, 'a');
  std::string file;
  {
    UFWLoger log(".", 1, true);
    // The default level is 2, which is why the level 3 line is dropped while levels 1 and 2 pass.
    EXPECT_EQ(log.GetLevel(), 2);
    CaptureStdout();
    log.Log(3, "dropped\n");
    log.Log(2, "two");
    log.Log(1, "one\n");
    // An empty text still produces a line of its own, the added newline.
    log.Log(1, "");
    // 3000 characters are cut to 2046 plus the newline, 2047 in total. The logger without a file
    // adds no newline and so keeps one more character of the text.
    log.Log(1, "%s", longText.c_str());
    const std::string out = GetCapturedStdout();
    // With a file open, standard output gets the same added newline.
    EXPECT_EQ(out, "two\none\n\n" + std::string(2046, 'a') + "\n");
    // Copied into a string declared outside, because the file is read after the logger is gone.
    file = log.GetLogPath();
  }
  EXPECT_EQ(readFile(file), "two\none\n\n" + std::string(2046, 'a') + "\n");

  // Without a file: no newline is added and the text keeps its 2047 characters.
  const auto entries = [&cwd] { return std::distance(std::filesystem::directory_iterator(cwd.path()), {}); };
  const auto before = entries();
  UFWLoger bare("", 0, true);
  CaptureStdout();
  bare.Log(2, "two");
  bare.Log(1, "%s", longText.c_str());
  bare.Log(3, "dropped");
  EXPECT_EQ(GetCapturedStdout(), "two" + std::string(2047, 'a'));
  EXPECT_STREQ(bare.GetLogPath(), "");
  EXPECT_EQ(entries(), before);  // an empty path writes no file
}

TEST(UFWLoger, DumpsOfSixteenAndSeventeenBytes) {
  ScopedCurrentFolder cwd;
  uint8_t bytes[17];
  // Gives 00, 11, up to FF for the first sixteen bytes; the seventeenth is 16 * 11h = 110h, cut to
  // 10h by the cast.
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<uint8_t>(i * 0x11);
  const std::string header =
      "-------------------------%d--------------------------\n"
      "----- 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
      "-----------------------------------------------------\n";
  const std::string row0 = "00000 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF \n";
  const std::string closing = "----------------------------------------------------\n";
  struct Case {
    int length;
    // A row ends with its own newline once it has sixteen bytes, and the dump adds one more at the
    // end. So 16 bytes leave a blank line, while with 17 that newline ends the short second row,
    // whose offset 00010 is hexadecimal.
    std::string body;
  } cases[] = {{16, row0 + "\n"}, {17, row0 + "00010 10 \n"}};
  for (const auto& c : cases) {
    std::string path;
    {
      // The length doubles as the id, which keeps the two log folders apart even if both get the
      // same time stamp.
      UFWLoger log(".", c.length, true);
      CaptureStdout();
      log.LogBuffer(bytes, c.length, true);
      GetCapturedStdout();
      path = log.GetLogPath();
    }
    std::string head = header;
    head.replace(head.find("%d"), 2, std::to_string(c.length));
    EXPECT_EQ(readFile(path), head + c.body + closing) << c.length;

    // The static dump to a plain FILE must give the same text as the logger's. Mode "w" empties
    // the file left by the previous case.
    FILE* f = std::fopen("dump.txt", "w");
    UFWLoger::DumpBuffer(f, bytes, c.length);
    std::fclose(f);
    EXPECT_EQ(readFile("dump.txt"), head + c.body + closing) << c.length;
  }
}

TEST(UFWLoger, MissingParentFolderLogsToStandardOutputOnlyAndIsDestroyedCleanly) {
  ScopedCurrentFolder cwd;
  // Clears earlier reports, so the exact comparison below counts this block alone.
  UFWTakeCheckReports();
  {
    UFWLoger log("no_such_folder", 'E', false);
    EXPECT_NE(std::string(log.GetLogPath()), "");  // the path is set, but no file is open
    EXPECT_EQ(log.GetLogFile(), nullptr);
    CaptureStdout();
    log.Log(1, "still here\n");
    EXPECT_EQ(GetCapturedStdout(), "still here\n");
    log.FlushLog();
  }
  EXPECT_FALSE(std::filesystem::exists(cwd.path() / "no_such_folder"));
  // A single report for the whole life of the logger, destructor included, since the reports are
  // taken after the scope ends.
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"_logf != nullptr"});

  UFWLoger closed("no_such_folder", 2, true);
  // Closing with no file open is allowed and also empties the path that the constructor had set.
  closed.CloseLog();
  EXPECT_STREQ(closed.GetLogPath(), "");
}

TEST(UFWLoger, SharedFileIsWrittenButNeverClosed) {
  ScopedCurrentFolder cwd;
  FILE* f = std::fopen("shared.log", "w");
  {
    UFWLoger log(f);
    CaptureStdout();
    log.Log(1, "a");
    GetCapturedStdout();
  }
  // fputs returns a non-negative value on success, so the stream must have survived the logger's
  // destructor.
  EXPECT_GE(std::fputs("b\n", f), 0);  // still open
  std::fclose(f);
  EXPECT_EQ(readFile("shared.log"), "a\nb\n");
}

namespace {

// The 96-byte request block of the library's SCSI requests.
struct RequestBlock {
  // With 8-byte pointers this structure takes 56 bytes, and 56 + 4 + 32 + 4 = 96. The assertion
  // below stops the build where the layout differs, since the tests pass 96 as the block size.
  SCSI_PASS_THROUGH_DIRECT spt;
  uint32_t filler;
  uint8_t sense[32];
  uint8_t tail[4];
};
static_assert(sizeof(RequestBlock) == 96, "request block");

RequestBlock inquiry(uint8_t* data) {
  RequestBlock r;
  // Clears the padding as well, which matters because a test compares whole blocks with memcmp.
  std::memset(&r, 0, sizeof r);
  r.spt.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  r.spt.CdbLength = 6;
  r.spt.SenseInfoLength = 24;
  r.spt.DataIn = SCSI_IOCTL_DATA_IN;
  r.spt.DataTransferLength = 36;
  r.spt.TimeOutValue = 10;
  r.spt.DataBuffer = data;
  // Offset of sense within the block: 56 bytes of request plus the 4 of filler.
  r.spt.SenseInfoOffset = 60;
  const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  std::memcpy(r.spt.Cdb, cdb, 6);
  return r;
}

// Parts of the name: request index 0, record number 7, the control code in decimal (4D014h =
// 315412) and the CDB as sixteen hex bytes, where 24 is the allocation length 36. Changing the
// request in inquiry() changes this name.
constexpr char kRecordName[] = "0_7_315412_12000000240000000000000000000000";

class RecordReplay : public testing::Test {
 protected:
  void SetUp() override {
    drive = CreateFileA("\\\\.\\PhysicalDrive2", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseHandle(drive); }

  // Records one INQUIRY as request 0 of record number 7; returns its data.
  std::string recordOne() {
    UFWLoger log("", 0, true);
    log.SetRecordNumber(7);
    log.SetRecord(1);
    uint8_t data[36] = {};
    RequestBlock r = inquiry(data);
    DWORD returned = 0;
    CaptureStdout();
    EXPECT_TRUE(log.LogDeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, 96, &r, 96, &returned));
    // One message for the record file and one for the journal.
    EXPECT_EQ(GetCapturedStdout(), "The file 'data2' was opened\nThe file 'data2' was opened\n");
    // The counter moves on after a recorded request and supplies the first number of a record's
    // name.
    EXPECT_EQ(log.GetRequestCounter(), 1);
    return std::string(reinterpret_cast<char*>(data), 36);
  }

  // Every pass-through request fails as with the drive pulled out.
  void driveGone() {
    sim::Fault f;
    f.ioctl = IOCTL_SCSI_PASS_THROUGH_DIRECT;
    f.win32Error = ERROR_DEVICE_NOT_CONNECTED;
    machine->drive(2)->faults().add(f);
  }

  // Built before SetUp opens PhysicalDrive2 and destroyed after TearDown has closed it.
  testsupport::ScopedMachine machine{
      [](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::usbBridgedSsd(2))); }};
  ScopedCurrentFolder cwd;
  HANDLE drive = INVALID_HANDLE_VALUE;
};

}  // namespace

TEST_F(RecordReplay, RecordFileAndJournalLineHoldTheRequest) {
  const std::string data = recordOne();
  EXPECT_EQ(data.substr(8, 6), "USB3.2");  // what the drive answered
  const std::string bytes = readFile(cwd.path() / "command_log_7" / kRecordName);
  // Layout of a record: 16 bytes of header, the 36 data bytes, then the 96-byte request block,
  // which therefore starts at 16 + 36 = 52.
  ASSERT_EQ(bytes.size(), 16u + 36u + 96u);
  // Byte 1 is the result, 1 for success, and byte 2 the data length, 24h = 36. The explicit 16 is
  // needed because the text contains zero bytes.
  const std::string header("\x00\x01\x24\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  EXPECT_EQ(bytes.substr(0, 16), header);
  EXPECT_EQ(bytes.substr(16, 36), data);
  RequestBlock block;
  std::memcpy(&block, bytes.data() + 52, 96);
  EXPECT_EQ(block.spt.ScsiStatus, 0);
  EXPECT_EQ(block.spt.DataTransferLength, 36u);
  EXPECT_EQ(block.spt.Cdb[0], 0x12);
  EXPECT_EQ(readFile(cwd.path() / "command_log_7" / "write.txt"),
            std::string("[DIO]command_log_7\\") + kRecordName + "_36\n");
}

TEST_F(RecordReplay, ReplayAnswersFromTheRecordWithoutTouchingTheDrive) {
  const std::string recorded = recordOne();
  const size_t sent = machine->log().size();
  UFWLoger log("", 0, true);
  log.SetRecordNumber(7);
  log.SetReplay(1);
  uint8_t data[36] = {};
  RequestBlock r = inquiry(data);
  // A status the drive did not give; it turns to 0 only if the recorded block is copied over this
  // one.
  r.spt.ScsiStatus = 0x55;
  DWORD returned = 0;
  EXPECT_TRUE(log.LogDeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, 96, &r, 96, &returned));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 36), recorded);
  EXPECT_EQ(r.spt.ScsiStatus, 0);                         // the recorded block came back
  // The block in the file still holds the pointer of the recording run. Replay has to put the
  // current caller's pointer back, or the block would refer to a buffer that no longer exists.
  EXPECT_EQ(r.spt.DataBuffer, static_cast<void*>(data));  // with the caller's data pointer
  EXPECT_EQ(machine->log().size(), sent);
  // Replay keeps its own journal, compare.txt, with the same line format as write.txt.
  EXPECT_EQ(readFile(cwd.path() / "command_log_7" / "compare.txt"),
            std::string("[DIO]command_log_7\\") + kRecordName + "_36\n");
}

TEST_F(RecordReplay, ARecordOfAFailedRequestFailsItsReplay) {
  driveGone();
  UFWLoger recorder("", 0, true);
  recorder.SetRecordNumber(7);
  recorder.SetRecord(1);
  uint8_t data[36] = {};
  RequestBlock r = inquiry(data);
  DWORD returned = 0;
  CaptureStdout();
  EXPECT_FALSE(recorder.LogDeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, 96, &r, 96, &returned));
  GetCapturedStdout();
  EXPECT_EQ(recorder.GetRequestCounter(), 1);
  // A failed request is recorded and counted too, with the result byte 0, so that a replay can
  // fail at the same place.
  EXPECT_EQ(readFile(cwd.path() / "command_log_7" / kRecordName)[1], '\0');

  // The drive would answer now; the replay answers as the record says, without asking it.
  machine->drive(2)->faults().clear();
  const size_t sent = machine->log().size();
  UFWLoger log("", 0, true);
  log.SetRecordNumber(7);
  log.SetReplay(1);
  RequestBlock again = inquiry(data);
  SetLastError(0);
  EXPECT_FALSE(log.LogDeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &again, 96, &again, 96, &returned));
  // The replay reports ERROR_IO_DEVICE and not the ERROR_DEVICE_NOT_CONNECTED seen while
  // recording. The last error was set to 0 first, so the value comes from this call.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(log.GetRequestCounter(), 1);
  EXPECT_EQ(machine->log().size(), sent);
}

TEST_F(RecordReplay, FailedReplaysFailTheCallAndLeaveTheBuffersUntouched) {
  recordOne();
  const auto record = cwd.path() / "command_log_7" / kRecordName;
  const std::string good = readFile(record);
  std::string wrongLength = good;
  // Byte 2 of the header is the data length; 35 disagrees with the 36 bytes requested while the
  // file size stays right.
  wrongLength[2] = 35;
  struct Case {
    const char* what;
    std::string content;  // empty: no record file
    DWORD error;
  } cases[] = {
      {"missing", "", ERROR_FILE_NOT_FOUND},
      {"wrong size", good.substr(0, good.size() - 1), ERROR_INVALID_DATA},
      {"wrong length", wrongLength, ERROR_INVALID_DATA},
  };
  sim::VirtualTimeScope virtualTime;
  for (const auto& c : cases) {
    // Removes what the previous case left, which the "missing" case depends on.
    std::filesystem::remove(record);
    if (!c.content.empty()) flashtest::writeFile(record, c.content);
    UFWLoger log("", 0, true);
    log.SetRecordNumber(7);
    log.SetReplay(1);
    uint8_t data[36];
    std::memset(data, 0xCC, sizeof data);
    RequestBlock r = inquiry(data);
    // The copy, the CCh filling and the value 12345 mark the three outputs a failed replay must
    // not change: block, data and returned count.
    const RequestBlock before = r;
    DWORD returned = 12345;
    SetLastError(0);
    CaptureStdout();
    EXPECT_FALSE(log.LogDeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, 96, &r, 96, &returned)) << c.what;
    GetCapturedStdout();
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << c.what;
    EXPECT_EQ(returned, 12345u) << c.what;
    for (uint8_t b : data) ASSERT_EQ(b, 0xCC) << c.what;
  }
}

TEST_F(RecordReplay, RecordingKeepsTheDeviceResultWhenTheRecordCannotBeWritten) {
  // A file where the record folder should be: neither the record nor the journal can be opened.
  flashtest::writeFile(cwd.path() / "command_log_7", "x");
  driveGone();
  UFWLoger log("", 0, true);
  log.SetRecordNumber(7);
  log.SetRecord(1);
  uint8_t data[36] = {};
  RequestBlock r = inquiry(data);
  DWORD returned = 0;
  UFWTakeCheckReports();
  CaptureStdout();
  EXPECT_FALSE(log.LogDeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, 96, &r, 96, &returned));
  EXPECT_EQ(GetCapturedStdout(), "The file 'data2' was not opened\nThe file 'data2' was not opened\n");
  // The device's error must outlive the failed attempts to open the record files, because the
  // caller relies on it after the wrapper returns.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(UFWTakeCheckReports().size(), 1u);  // the record failure is reported
  // Nothing was written, so the index is not used up, in contrast to a failed request whose record
  // could be stored.
  EXPECT_EQ(log.GetRequestCounter(), 0);

  // And with both switches off the wrapper only forwards.
  machine->drive(2)->faults().clear();
  UFWLoger plain("", 0, true);
  EXPECT_TRUE(plain.LogDeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, 96, &r, 96, &returned));
  // The one entry is the plain file created at the start, so forwarding left nothing on disk.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd.path()), {}), 1);
}
