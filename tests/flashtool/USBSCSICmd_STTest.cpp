// The vendor command object on a simulated maker drive in virtual time: member defaults of every
// constructor, object numbers, CE mapping, the log line with its elapsed time and outlets, hex
// dumps, the device type setters with their handles, and the plain setters.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VendorCmdTestSupport.h"

using namespace vendortest;

namespace {

std::vector<std::string> g_callbackTexts;
// The callback is a plain function and has no object to store into, so the texts go to a vector at
// namespace scope. It outlives one test, and a test must clear it before counting. The text is
// copied, so the pointer need not stay valid after the call.
void keepText(const char* text) {
  g_callbackTexts.emplace_back(text);
}

// Counts overlapping hits too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Shared by the three constructor cases; the caller's SCOPED_TRACE tells which one failed. A
// failed ASSERT leaves this helper but not the calling test, which goes on with its own checks.
void expectDefaults(VendorCmd& c) {
  EXPECT_TRUE(c._refuseInvalidHandle);
  EXPECT_TRUE(c._retryOn);
  EXPECT_FALSE(c._useSQL);
  EXPECT_FALSE(c._handleBorrowed);
  EXPECT_FALSE(c._longCmdAllowed);
  EXPECT_EQ(c._stTimeout, 100u);
  EXPECT_EQ(c._flashResetOn, 1u);
  EXPECT_EQ(c._fdResetOn, 1u);
  EXPECT_EQ(c._ceOverride, -1);
  EXPECT_EQ(c._traceIndex, -1);
  for (int w : c._blockWindow) EXPECT_EQ(w, -1);
  for (auto& ce : c._ceBlockList)
    for (auto& die : ce)
      for (uint16_t b : die) ASSERT_EQ(b, 0xFFFF);
  // The pointer is checked first with ASSERT, because the loops below would read through a null
  // table. ASSERT inside the loops also stops at the first wrong byte instead of reporting
  // thousands.
  ASSERT_NE(c._bankTable, nullptr);
  for (int i = 0; i < USBSCSICmd_ST::kBankCount; ++i)
    for (int k = 0; k < USBSCSICmd_ST::kBankRecordBytes; ++k) ASSERT_EQ(c._bankTable[i][k], 0xFF) << i << "," << k;
  ASSERT_NE(c.GetBankImage(), nullptr);
  for (uint32_t i = 0; i < USBSCSICmd_ST::kBankImageBytes; ++i) ASSERT_EQ(c.GetBankImage()[i], 0) << i;
  EXPECT_EQ(c.GetHandle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(c._scanHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(c.GetDeviceType(), 0u);
  EXPECT_EQ(c._cmdBlockMode, 0u);
  EXPECT_EQ(c._socket, nullptr);
  EXPECT_EQ(c._fhRef, nullptr);
  EXPECT_STREQ(c.GetIniPath(), "");
  EXPECT_EQ(c.GetCEOverride(), -1);
  EXPECT_EQ(c.GetReserved0(), 0u);
  EXPECT_EQ(c.GetReserved1(), 1u);
  EXPECT_EQ(c.GetReserved2(), 0u);
  EXPECT_FALSE(c.GetReservedFlag());
}

class CommandObject : public VendorCmdFixture {};

}  // namespace

TEST_F(CommandObject, EveryConstructorTakesTheMemberDefaults) {
  {
    VendorCmd byFolder(&desc, "logs");
    SCOPED_TRACE("log folder");
    expectDefaults(byFolder);
    EXPECT_NE(byFolder.GetLogFile(), nullptr);
  }
  {
    // The stream belongs to the test. The inner scope destroys the object before fclose, so a
    // destructor that closed the stream as well would make this a second close. The file is read
    // back after fclose, when the buffered text has been written out.
    FILE* shared = std::fopen("shared.log", "w");
    ASSERT_NE(shared, nullptr);
    {
      VendorCmd byFile(&desc, shared);
      SCOPED_TRACE("shared log");
      expectDefaults(byFile);
      byFile.outputInfo("into the shared file");
    }
    std::fclose(shared);
    EXPECT_NE(flashtest::readFile("shared.log").find("into the shared file"), std::string::npos);
  }
  {
    VendorCmd byDefault;
    SCOPED_TRACE("default");
    expectDefaults(byDefault);
    EXPECT_EQ(byDefault.GetLogFile(), nullptr);
    EXPECT_EQ(byDefault.GetDeviceDesc().letter, 0);
  }
}

// The numbers are compared relative to the first object, since earlier tests in the same process
// have already used some. The network class draws from the same counter, so making another object
// between these three would break the sums.
TEST_F(CommandObject, ObjectsTakeConsecutiveNumbers) {
  VendorCmd a(&desc, "logs");
  VendorCmd b;
  CNTCommandNet net(7);
  EXPECT_EQ(b.GetObjectId(), a.GetObjectId() + 1);
  EXPECT_EQ(net.GetObjectId(), a.GetObjectId() + 2);
}

TEST(CommandObjectProcess, TheFirstObjectOfAProcessIsNumberZero) {
  // The test runs twice: the parent starts this binary again with the variable set, and the child
  // takes this branch. Without the variable check the child would start children of its own
  // without end.
  if (std::getenv("QSTEN2_FIRST_OBJECT_CHILD")) {
    // The child: this case alone, no object made before.
    auto first = std::make_unique<USBSCSICmd_ST>();
    auto second = std::make_unique<USBSCSICmd_ST>();
    EXPECT_EQ(first->GetObjectId(), 0u);
    EXPECT_EQ(second->GetObjectId(), 1u);
    return;
  }
  // This raises the parent's count above zero. A child that was merely forked would inherit that
  // count, which is why the program image is replaced with execve below.
  USBSCSICmd_ST before;  // this process has made objects already
  char self[4096] = {};
  // readlink adds no terminator. The zeroed array and the length one short of its size keep the
  // path a valid string.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::vector<std::string> env{"QSTEN2_FIRST_OBJECT_CHILD=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  // The pointers are taken after the last string has been added. Growing the vector moves its
  // strings, which would leave earlier pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The filter must match the suite and test name exactly. After a rename gtest would find no test
  // to run and, by default, still exit with 0, so the parent would pass without checking anything.
  std::string filter = "--gtest_filter=CommandObjectProcess.TheFirstObjectOfAProcessIsNumberZero";
  char* argv[] = {self, filter.data(), nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(self, argv, envp.data());
    // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, and 127 makes the parent's last check fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only for a normal exit, so a child killed by a signal must fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CommandObject, CeMappingAndLogTwo) {
  auto c = make();
  EXPECT_EQ(c->GetCE(5), 5u);
  c->SetCEOverride(2);
  EXPECT_EQ(c->GetCE(5), 2u);

  c->fh().FlhNumber = 1;
  c->fh().DieNumber = 1;
  // The override of 2 set above is still in force, yet 1 is expected here and 7 below, so this
  // mapping does not pass through it. The 99 does not show in either result. With both counts at
  // 2, three ones give 1 + 2 + 4 = 7.
  EXPECT_EQ(c->GetLogicalCEByPhy(99, 1, 0, 0), 1u);
  c->fh().FlhNumber = 2;
  c->fh().DieNumber = 2;
  EXPECT_EQ(c->GetLogicalCEByPhy(99, 1, 1, 1), 7u);

  // The logarithm is rounded up: 4 gives 2, 5 gives 3, and both 0 and 1 give 0. The last two rows
  // need 32, one more than the highest bit number of a uint32_t, so a loop that shifts a 32-bit
  // one up to the value would not end properly there.
  const struct {
    uint32_t n, log;
  } cases[] = {{0, 0},
               {1, 0},
               {2, 1},
               {3, 2},
               {4, 2},
               {5, 3},
               {1024, 10},
               {1025, 11},
               {0x80000000u, 31},
               {0x80000001u, 32},
               {0xFFFFFFFFu, 32}};
  for (const auto& k : cases) EXPECT_EQ(USBSCSICmd_ST::LogTwo(k.n), k.log) << k.n;
}

TEST_F(CommandObject, LogLinesCarryTheElapsedTimeInVirtualTime) {
  auto c = make();
  Sleep(75 * 1000);
  c->outputInfo("after %d s", 75);
  // The sleeps add up: 75 s, then 5400 - 75 = 5325 s, which makes 5400 s or 01:30:00 since the
  // object was made.
  Sleep((90 * 60 - 75) * 1000);
  c->outputInfo("after an hour and a half");
  const std::string log = c->logText();
  EXPECT_NE(log.find("00:01:15:after 75 s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("01:30:00:after an hour and a half\n"), std::string::npos) << log;
}

TEST_F(CommandObject, SinkAndCallbackReceiveTheText) {
  auto c = make();
  RecordingSink sink;
  g_callbackTexts.clear();
  // A sink takes the place of the log file, while a callback is served in addition to whichever of
  // the two is in use. Both receive the bare text, without time stamp or line end.
  c->SetLogSink(&sink);
  c->outputInfo("only the sink %d", 1);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"only the sink 1"});
  EXPECT_EQ(c->logText().find("only the sink"), std::string::npos);

  c->SetLogSink(nullptr)->SetMsgCallback(keepText);
  c->outputInfo("callback and file");
  EXPECT_EQ(g_callbackTexts, std::vector<std::string>{"callback and file"});
  EXPECT_EQ(count(c->logText(), "callback and file"), 1u);

  c->SetLogSink(&sink);
  c->outputInfo("both outlets");
  EXPECT_EQ(sink.lines.back(), "both outlets");
  EXPECT_EQ(g_callbackTexts.back(), "both outlets");
  EXPECT_EQ(c->logText().find("both outlets"), std::string::npos);
}

TEST_F(CommandObject, LongMessagesAreCutAndPercentSignsReachTheFileAsTheyAre) {
  auto c = make();
  RecordingSink sink;
  c->SetLogSink(&sink);
  const std::string big(2000, 'x');
  c->outputInfo("%s", big.c_str());
  ASSERT_EQ(sink.lines.size(), 1u);
  // 1023 characters remain of the 2000, as a 1024-byte buffer with its terminator would hold.
  EXPECT_EQ(sink.lines[0], std::string(1023, 'x'));

  c->SetLogSink(nullptr);
  // The percent signs arrive through an argument. If the finished text were used as a format again
  // on its way to the file, %d and %s would read arguments that do not exist.
  c->Log(3, "rate %s", "100%d %s");
  EXPECT_NE(c->logText().find("rate 100%d %s\n"), std::string::npos) << c->logText();
}

TEST_F(CommandObject, DumpBufferWritesOffsetHexAndLetters) {
  auto c = make();
  RecordingSink sink;
  c->SetLogSink(&sink);
  uint8_t b[20];
  for (int i = 0; i < 20; ++i) b[i] = static_cast<uint8_t>(i);
  // Byte 31h is the digit 1 and still expects a dot, while 41h and 7Ah appear as A and z: this
  // dump shows letters alone. The 20 bytes split into 16 and 4, and the short second line is not
  // padded before its letters.
  b[0] = 0x41;
  b[1] = 0x31;
  b[16] = 0x7A;
  c->DumpBuffer(b, 20);
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "   0000: 41 31 02 03 04 05 06 07-08 09 0A 0B 0C 0D 0E 0F   A...............");
  EXPECT_EQ(sink.lines[1], "   0010: 7A 11 12 13   z...");
}

TEST_F(CommandObject, DumpBufferToTextAppendsATitledTableWithinTheCapacity) {
  TextBuffer text(4096);
  text.Clear();
  text.AppendFormat("head");
  uint8_t b[18];
  const char* letters = "Ab3-xyz_0123456789";
  std::memcpy(b, letters, 18);
  // The table is added behind "head", and 18 in the title is the byte count. Unlike DumpBuffer it
  // shows digits as well as letters, prints hex in lower case, and leaves the incomplete last row
  // without letters or line end.
  USBSCSICmd_ST::DumpBufferToText(&text, b, 18);
  const std::string got = text.Data();
  EXPECT_EQ(got,
            "head\n-----------------------18------------------------\n"
            "----- 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
            "-----------------------------------------------------\n"
            "00000 41 62 33 2d 78 79 7a 5f 30 31 32 33 34 35 36 37 Ab3.xyz.01234567\n"
            "00010 38 39 ");

  // When the capacity runs out, the title line is cut in the middle and no later row is added.
  TextBuffer tiny(40);
  tiny.Clear();
  USBSCSICmd_ST::DumpBufferToText(&tiny, b, 18);
  EXPECT_EQ(std::string(tiny.Data()), "\n-----------------------18--------------");
}

TEST_F(CommandObject, SetDeviceTypeReopensTheDriveAndPicksTheCommandBlockMode) {
  const size_t before = platform::openHandleCount();
  auto c = make();
  HANDLE h = c->SetDeviceType(UFW_TYPE_USB_FW_UPDATE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(c->GetHandle(), h);
  EXPECT_EQ(c->_cmdBlockMode, 0u);
  EXPECT_EQ(platform::openHandleCount(), before + 1);

  // This call closes the handle kept in h, so from here on the handle must be taken from
  // GetHandle(). The handle count shows that the old one is not leaked.
  ASSERT_NE(c->SetDeviceType(0x01018623), INVALID_HANDLE_VALUE);
  EXPECT_EQ(c->_cmdBlockMode, 2u);
  EXPECT_EQ(c->GetDeviceType(), 0x01018623u);
  EXPECT_EQ(platform::openHandleCount(), before + 1);  // the old handle was closed

  c->SetDeviceType(0x06000000);
  EXPECT_EQ(c->_cmdBlockMode, 0u);
  ASSERT_NE(c->GetHandle(), INVALID_HANDLE_VALUE);
  // An adapter, not a disk: it takes only its miniport's requests.
  uint8_t geometry[256] = {};
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(c->GetHandle(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                               &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  c.reset();
  EXPECT_EQ(platform::openHandleCount(), before);
}

TEST_F(CommandObject, ABorrowedHandleOutlivesTheObject) {
  const size_t before = platform::openHandleCount();
  auto owner = opened();
  HANDLE h = owner->GetHandle();
  {
    VendorCmd borrower(&desc, "logs");
    // The handle has to be set before the shared type setter, which opens nothing and marks the
    // handle as borrowed. That mark keeps the destructor from closing it.
    borrower.SetHandle(h);
    EXPECT_EQ(borrower.SetDeviceTypeShared(0x01018623), &borrower);
    EXPECT_EQ(borrower._cmdBlockMode, 2u);
    EXPECT_TRUE(borrower._handleBorrowed);
    EXPECT_EQ(borrower.GetHandle(), h);
  }
  EXPECT_EQ(platform::openHandleCount(), before + 1);
  uint8_t sector[512];
  DWORD read = 0;
  // A real read shows that the handle still works after the borrower is gone, beyond merely being
  // counted as open.
  EXPECT_TRUE(ReadFile(h, sector, sizeof sector, &read, nullptr));
  owner.reset();
  EXPECT_EQ(platform::openHandleCount(), before);
}

TEST_F(CommandObject, Setters) {
  auto c = make();
  // SetSTTimeout changes the vendor time-out and leaves the general one at 10; the All variant
  // sets both. 0 means accepted and 1 refused.
  EXPECT_EQ(c->SetSTTimeout(5), 0);
  EXPECT_EQ(c->_stTimeout, 5u);
  EXPECT_EQ(c->GetTimeout(), 10);
  EXPECT_EQ(c->SetSTTimeoutAll(9), 0);
  EXPECT_EQ(c->_stTimeout, 9u);
  EXPECT_EQ(c->GetTimeout(), 9);
  EXPECT_EQ(c->SetSTTimeout(0xFFFF), 0);
  EXPECT_EQ(c->_stTimeout, 0xFFFFu);
  // A time-out the port would refuse (0), or one that used to lose its high bits (0x10000 became
  // 0), changes nothing.
  for (uint32_t refused : {0u, 0x10000u, 0x00030005u}) {
    SCOPED_TRACE(refused);
    c->SetSTTimeoutAll(7);
    EXPECT_EQ(c->SetSTTimeout(refused), 1);
    EXPECT_EQ(c->SetSTTimeoutAll(refused), 1);
    EXPECT_EQ(c->_stTimeout, 7u);
    EXPECT_EQ(c->GetTimeout(), 7);
  }

  // The value held: back at once, even while a command runs.
  c->_cmdBusy = true;
  const uint64_t t0 = now();
  EXPECT_EQ(c->SetPauseRequest(false), 0);
  EXPECT_EQ(now(), t0);
  c->_cmdBusy = false;
  EXPECT_EQ(c->SetPauseRequest(true), 0);
  EXPECT_TRUE(c->_pauseRequest);

  c->SetBlockWindow(1, 2, 3, 4);
  EXPECT_EQ(c->_blockWindow[0], 1);
  EXPECT_EQ(c->_blockWindow[3], 4);

  RecordingSink sink;
  c->SetLogSink(&sink);
  auto record = flashtest::zeroRecord();
  const uint8_t id[FH_ID_BYTES] = {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72, 0x08};
  std::memcpy(record->id, id, sizeof id);
  // The log line shows ID bytes 1 to 5, without the first and the seventh. The object keeps both a
  // copy and the caller's pointer, so the record has to stay alive while _fhRef is in use.
  record->PagePerBlock = 1152;
  record->FlhNumber = 4;
  c->SetFlashParameter(record.get());
  EXPECT_EQ(c->_fhRef, record.get());
  EXPECT_EQ(std::memcmp(&c->fh(), record.get(), sizeof(FH_Paramater)), 0);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"Flash id=3c 98 b3 76 72"});

  // 515 characters and the terminator fill 516 bytes. A path of 516 or more is refused whole and
  // logged, and the former path stays, because a cut path could name another file.
  const std::string fits(515, 'p');
  c->SetIniPath(fits.c_str());
  EXPECT_EQ(std::string(c->GetIniPath()), fits);
  const std::string tooLong(600, 'q');
  c->SetIniPath(tooLong.c_str());
  EXPECT_EQ(std::string(c->GetIniPath()), fits);
  EXPECT_EQ(c->_iniPath[USBSCSICmd_ST::kIniPathBytes - 1], 0);
  EXPECT_NE(sink.all().find("SetIniPath"), std::string::npos);
  const std::string exact(516, 'r');
  c->SetIniPath(exact.c_str());
  EXPECT_EQ(std::string(c->GetIniPath()), fits);
}

TEST_F(CommandObject, ReservedOperationsAnswerTheirConstants) {
  auto c = make();
  EXPECT_EQ(c->Dev_PrepareAccess(UFWSCSICmd::kDefaultFWSeed, 12, 1, -1, 'C'), 0);
  EXPECT_EQ(c->NT_ReservedQuery(nullptr), 0);
  EXPECT_TRUE(c->HasCommandSupport());
  EXPECT_EQ(c->NT_ReservedTrue(5), 1);
  EXPECT_EQ(c->MapModeCode(3), 0u);
  EXPECT_EQ(c->GetVariantCode(), 1u);
  EXPECT_EQ(c->ST_SetReserved(1, INVALID_HANDLE_VALUE, 'E'), 0);
  // The sum 7 + 8 + 9 = 24 shows that the call leaves the three outputs as they were, although it
  // returns success.
  uint32_t a = 7, b = 8, d = 9;
  EXPECT_EQ(c->GetACTimingTable(266, &a, &b, &d), 0);
  EXPECT_EQ(a + b + d, 24u);
  EXPECT_FALSE(c->InitAccessKey(0, "burner.bin", 0));
  EXPECT_FALSE(c->ReservedFlagA());
  EXPECT_FALSE(c->ReservedFlagB());
  EXPECT_EQ(c->ReadIdentityBytes(nullptr, 0), 0);
  EXPECT_EQ(c->LookupTableValue(3), 0u);
  EXPECT_EQ(c->TransferTable('C', 0), 0);
  EXPECT_EQ(c->ST_ReservedFalse(), 0);
  EXPECT_EQ(c->ReservedOpU32(1), 0);
  EXPECT_EQ(c->ReservedOpPair(1, 2), 0);
  EXPECT_TRUE(journal().empty());
}

TEST_F(CommandObject, AnUnwritableLogFolderSendsTheLinesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  {
    // The parent folder does not exist, so no log file can be opened. The constructor still
    // succeeds, and the lines keep their time stamp on standard output.
    VendorCmd c(&desc, "missing/parent");
    c.outputInfo("to the console");
    EXPECT_EQ(c.GetLogFile(), nullptr);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("00:00:00:to the console"), std::string::npos) << out;
}
