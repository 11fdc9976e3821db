// The vendor command object's operating-system layer on a simulated maker drive with volume E:, in
// virtual time: the openers and their access masks, closing, volume locks with their retries and
// waits, unlocks, the SCSI port scan and the socket set-up.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "VendorCmdTestSupport.h"
#include "myQtSocket/myQtSocket.h"

using namespace vendortest;

namespace {

// For an open fault the `ioctl` field holds the access mask to match, not a control code. The
// default `remaining` of -1 refuses without end; a positive count is used up one refusal at a
// time.
sim::Fault failOpen(uint32_t mask, uint32_t error, int remaining = -1) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailOpen;
  f.ioctl = mask;
  f.win32Error = error;
  f.remaining = remaining;
  return f;
}

// The count has no default here, because the retry tests depend on exactly how many requests are
// refused before one gets through.
sim::Fault failFsctl(uint32_t code, uint32_t error, int remaining) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  f.ioctl = code;
  f.win32Error = error;
  f.remaining = remaining;
  return f;
}

class CommandObjectOsLayer : public VendorCmdFixture {
 protected:
  void SetUp() override {
    VendorCmdFixture::SetUp();
    cmd = make();
  }
  // Faults pile up on the drive until they are cleared, and those with a count of -1 never run
  // out. Tests that go through several cases therefore clear them between cases.
  void addFault(const sim::Fault& f) { drive().faults().add(f); }
  std::unique_ptr<VendorCmd> cmd;
};

}  // namespace

TEST_F(CommandObjectOsLayer, OpenersTryTheAccessMasksInOrder) {
  enum class Opener { Letter, Number, Volume };
  struct Row {
    Opener opener;
    bool allRefused;
  };
  const Row rows[] = {{Opener::Letter, false}, {Opener::Number, false}, {Opener::Volume, false},
                      {Opener::Letter, true},  {Opener::Number, true},  {Opener::Volume, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(row.opener) << (row.allRefused ? " all refused" : " first"));
    // Without this, the endless refusals of an earlier row would also hit the openers of the next
    // one.
    drive().faults().clear();
    if (row.allRefused) {
      // Each mask refused with its own error: the caller sees the last one's.
      addFault(failOpen(0xC0000000, ERROR_ACCESS_DENIED));
      addFault(failOpen(0xE0000000, ERROR_SHARING_VIOLATION));
      addFault(failOpen(0xF0000000, ERROR_ACCESS_DENIED));
      addFault(failOpen(0xF2000000, ERROR_WRITE_PROTECT));
    } else {
      // The read-and-write mask is refused, the next one is not; the later ones would be once.
      addFault(failOpen(0xC0000000, ERROR_ACCESS_DENIED));
      // These one-time refusals act as a tripwire. An opener that went on to the third mask would
      // use up its fault, and the direct open further down would then succeed instead of failing
      // with ERROR_GEN_FAILURE.
      addFault(failOpen(0xF0000000, ERROR_GEN_FAILURE, 1));
      addFault(failOpen(0xF2000000, ERROR_GEN_FAILURE, 1));
    }
    const size_t before = platform::openHandleCount();
    HANDLE h = row.opener == Opener::Letter   ? cmd->MyCreateHandle('E')
               : row.opener == Opener::Number ? cmd->MyCreateHandle(0)
                                              : cmd->MyOpenVolume('E');
    if (row.allRefused) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(cmd->MyGetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
      // Four refused attempts must not leave a handle behind.
      EXPECT_EQ(platform::openHandleCount(), before);
    } else {
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(platform::openHandleCount(), before + 1);
      EXPECT_TRUE(cmd->MyCloseHandle(&h));
      // The third mask was never tried: its refusal is still waiting.
      const char* path = row.opener == Opener::Number ? "\\\\.\\PHYSICALDRIVE0" : "\\\\.\\E:";
      // This open goes past the command object and uses the third mask itself, so it meets the
      // fault only if the opener left it untouched.
      HANDLE third =
          CreateFileA(path, 0xF0000000, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_EQ(third, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
      // If the tripwire was already used up, the probe's own handle is closed here so that it does
      // not upset the handle count of later rows.
      if (third != INVALID_HANDLE_VALUE) CloseHandle(third);
    }
  }
}

TEST_F(CommandObjectOsLayer, ClosingLeavesTheInvalidValue) {
  HANDLE none = INVALID_HANDLE_VALUE;
  // Closing an already invalid handle answers false and leaves the variable alone, so a second
  // close through the same variable is harmless.
  EXPECT_FALSE(cmd->MyCloseHandle(&none));
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(cmd->MyCloseHandleInvalid(&none));
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);

  const size_t before = platform::openHandleCount();
  HANDLE a = cmd->MyOpenVolume('E');
  HANDLE b = cmd->MyCreateHandle(0);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(cmd->MyCloseHandle(&a));
  EXPECT_EQ(a, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(cmd->MyCloseHandleInvalid(&b));
  EXPECT_EQ(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::openHandleCount(), before);
}

TEST_F(CommandObjectOsLayer, LockVolumeRetriesInVirtualTime) {
  HANDLE h = cmd->MyOpenVolume('E');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  addFault(failFsctl(FSCTL_LOCK_VOLUME, ERROR_ACCESS_DENIED, 3));
  uint64_t t0 = now();
  EXPECT_EQ(cmd->LockVolume(h), 0u);
  // Three refusals cost 300 ms each and the successful lock waits another 200 ms: 3 * 300 + 200 =
  // 1100.
  EXPECT_EQ(now() - t0, 3 * 300u + 200u);
  // Mode 1 unlocks but keeps the handle open, which is why `h` can be locked again below.
  ASSERT_EQ(cmd->MyUnlockVolume(1, &h), 0);

  // Ten refusals match the number of attempts in one LockVolume call. The call gives up after 10 *
  // 300 = 3000 ms, without the 200 ms that follow a success, and the fault is then used up.
  addFault(failFsctl(FSCTL_LOCK_VOLUME, ERROR_ACCESS_DENIED, 10));
  t0 = now();
  EXPECT_EQ(cmd->LockVolume(h), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(now() - t0, 10 * 300u);
  EXPECT_EQ(cmd->LockVolume(h), 0u);  // the eleventh request is the volume's own answer

  // Five failures: the fourth one's code is the answer.
  addFault(failFsctl(FSCTL_DISMOUNT_VOLUME, ERROR_LOCK_VIOLATION, 3));
  // The three faults add up to five refusals, taken in the order they were added: three lock
  // violations, the device error, then not ready. The reported code is the fourth, not the last.
  addFault(failFsctl(FSCTL_DISMOUNT_VOLUME, ERROR_IO_DEVICE, 1));
  addFault(failFsctl(FSCTL_DISMOUNT_VOLUME, ERROR_NOT_READY, 1));
  EXPECT_EQ(cmd->DismountVolume(h), static_cast<DWORD>(ERROR_IO_DEVICE));
  t0 = now();
  EXPECT_EQ(cmd->DismountVolume(h), 0u);
  // All five refusals were spent by the call before, so this one succeeds at the first request and
  // costs just the 200 ms wait.
  EXPECT_EQ(now() - t0, 200u);
  cmd->MyCloseHandle(&h);
}

TEST_F(CommandObjectOsLayer, MyLockVolumeAnswersAndHandles) {
  constexpr DWORD kOther = ERROR_LOCK_VIOLATION;
  // A case of MyLockVolume. `variable` is the state the caller's handle must be left in: open on
  // success, null after a refused lock or dismount, and still invalid when there was no volume or
  // handle to work on. `elapsedMs` is virtual time and pins down the number of attempts.
  struct Row {
    const char* name;
    int mode;
    char letter;
    std::vector<sim::Fault> faults;
    int answer;
    enum { Null, Open, Invalid } variable;
    uint64_t elapsedMs;
  };
  // The sums follow the steps. A full success is 200 for the lock, 200 for the dismount and 10 at
  // the end; mode 2 skips the dismount. A refused lock is ten requests of 300 ms, 3000 in all, and
  // refused dismounts add no time to the lock's 200. In mode 1 a fault count of 10 uses up the
  // first attempt and 20 the first two, so the second attempt or the first reopen is the one that
  // locks. The longest case has five attempts of 3000 plus 200 and two waits of 1000, 17200 ms.
  const Row rows[] = {
      {"mode 0 locked and dismounted", 0, 'E', {}, 0, Row::Open, 200 + 200 + 10},
      {"mode 0 lock refused", 0, 'E', {failFsctl(FSCTL_LOCK_VOLUME, ERROR_ACCESS_DENIED, -1)}, 3, Row::Null, 3000},
      {"mode 0 dismount refused", 0, 'E', {failFsctl(FSCTL_DISMOUNT_VOLUME, kOther, -1)}, 3, Row::Null, 200},
      {"mode 2 locked", 2, 'E', {}, 0, Row::Open, 200 + 10},
      {"mode 2 lock refused", 2, 'E', {failFsctl(FSCTL_LOCK_VOLUME, ERROR_ACCESS_DENIED, -1)}, 3, Row::Null, 3000},
      // Access refused: no relock after the second attempt.
      {"mode 1 access denied",
       1,
       'E',
       {failFsctl(FSCTL_LOCK_VOLUME, ERROR_ACCESS_DENIED, -1)},
       3,
       Row::Null,
       3000 + 200 + 3000},
      // Any other refusal: two reopens, five lock attempts in all.
      {"mode 1 other error",
       1,
       'E',
       {failFsctl(FSCTL_LOCK_VOLUME, kOther, -1)},
       3,
       Row::Null,
       3000 + 200 + 3000 + 1000 + 3000 + 3000 + 1000 + 3000},
      {"mode 1 second attempt locks",
       1,
       'E',
       {failFsctl(FSCTL_LOCK_VOLUME, kOther, 10)},
       0,
       Row::Open,
       3000 + 200 + 200 + 200 + 10},
      {"mode 1 first reopen locks",
       1,
       'E',
       {failFsctl(FSCTL_LOCK_VOLUME, kOther, 20)},
       0,
       Row::Open,
       3000 + 200 + 3000 + 1000 + 200 + 200 + 10},
      {"mode 0 no volume", 0, 'Q', {}, 2, Row::Invalid, 0},
      {"mode 1 no handle", 1, 'E', {}, 2, Row::Invalid, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    drive().faults().clear();
    for (const auto& f : row.faults) addFault(f);
    // Taken before the handle for mode 1 is opened. A refused lock must come back to this count,
    // which shows that MyLockVolume closed the caller's own handle too.
    const size_t before = platform::openHandleCount();
    HANDLE h = INVALID_HANDLE_VALUE;
    // Mode 1 works on a handle the caller already has, while modes 0 and 2 open their own. The row
    // without a handle is recognised by its name, so a change of that name has to be made here as
    // well.
    if (row.mode == 1 && std::string(row.name) != "mode 1 no handle") {
      h = cmd->MyOpenVolume(row.letter);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    const uint64_t t0 = now();
    EXPECT_EQ(cmd->MyLockVolume(row.mode, row.letter, &h), row.answer);
    EXPECT_EQ(now() - t0, row.elapsedMs);
    switch (row.variable) {
      case Row::Null:
        // A refusal leaves null, not INVALID_HANDLE_VALUE, so a caller has to test for both values
        // before using the handle.
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(platform::openHandleCount(), before);
        break;
      case Row::Invalid:
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(platform::openHandleCount(), before);
        break;
      case Row::Open:
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // One more than at the start holds for mode 1 too: even after a reopen just one handle is
        // left, so the replaced one was closed.
        EXPECT_EQ(platform::openHandleCount(), before + 1);
        drive().faults().clear();
        // Mode 0 of the unlock also closes the handle, which brings the count back to where the
        // row began.
        EXPECT_EQ(cmd->MyUnlockVolume(0, &h), 0);
        EXPECT_EQ(platform::openHandleCount(), before);
        break;
    }
  }
}

TEST_F(CommandObjectOsLayer, MyLockVolume2AnswersSixteenAndSeventeen) {
  HANDLE h = cmd->MyOpenVolume('E');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  addFault(failFsctl(FSCTL_LOCK_VOLUME, ERROR_LOCK_VIOLATION, -1));
  // This variant tells the two refusals apart, 16 for the lock and 17 for the dismount, where
  // MyLockVolume answers 3 for both. Either way the handle is given up and the variable becomes
  // null.
  EXPECT_EQ(cmd->MyLockVolume2(1, 'E', &h), 16);
  EXPECT_EQ(h, nullptr);

  drive().faults().clear();
  // The refused lock gave up the first handle, so a new one is needed before the dismount can be
  // tried.
  h = cmd->MyOpenVolume('E');
  addFault(failFsctl(FSCTL_DISMOUNT_VOLUME, ERROR_LOCK_VIOLATION, -1));
  EXPECT_EQ(cmd->MyLockVolume2(1, 'E', &h), 17);
  EXPECT_EQ(h, nullptr);

  drive().faults().clear();
  const size_t before = platform::openHandleCount();
  // Mode 0 opens the volume itself and stores the handle here, so it starts from an invalid value.
  h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(cmd->MyLockVolume2(0, 'E', &h), 0);
  EXPECT_EQ(platform::openHandleCount(), before + 1);
  EXPECT_EQ(cmd->MyUnlockVolume(0, &h), 0);
  EXPECT_EQ(platform::openHandleCount(), before);
}

TEST_F(CommandObjectOsLayer, MyUnlockVolumeModes) {
  struct Row {
    int mode;
    bool unlocks;
    int answer;
    bool stillOpen;
    uint64_t elapsedMs;
  };
  // Mode 0 closes the handle whether or not the unlock works. Mode 1 keeps it open after a success
  // but closes it after a refusal. Mode 5 answers 0 in 10 ms and keeps the handle open even when
  // unlocking is refused. The 3000 ms of modes 0 and 1 are ten refused requests of 300 ms.
  const Row rows[] = {{0, true, 0, false, 10},    {0, false, 4, false, 3000}, {1, true, 0, true, 10},
                      {1, false, 4, false, 3000}, {5, true, 0, true, 10},     {5, false, 0, true, 10}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << (row.unlocks ? " unlocks" : " refused"));
    drive().faults().clear();
    const size_t before = platform::openHandleCount();
    HANDLE h = INVALID_HANDLE_VALUE;
    // Mode 2 opens and locks without dismounting, so every row starts from a locked volume and one
    // open handle.
    ASSERT_EQ(cmd->MyLockVolume(2, 'E', &h), 0);
    if (!row.unlocks) addFault(failFsctl(FSCTL_UNLOCK_VOLUME, ERROR_NOT_LOCKED, -1));
    const uint64_t t0 = now();
    EXPECT_EQ(cmd->MyUnlockVolume(row.mode, &h), row.answer);
    EXPECT_EQ(now() - t0, row.elapsedMs);
    if (row.stillOpen) {
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(platform::openHandleCount(), before + 1);
      // In these rows MyUnlockVolume left the handle to the caller, so the test has to close it
      // before the final count.
      cmd->MyCloseHandle(&h);
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(platform::openHandleCount(), before);
  }
}

TEST_F(CommandObjectOsLayer, UnlockVolumeRetryGivesUpAfterTenRequests) {
  HANDLE h = cmd->MyOpenVolume('E');
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Not locked: every unlock request is refused.
  const uint64_t t0 = now();
  // The volume's own refusal is retried like any other: ten requests of 300 ms, then the last
  // error is the answer.
  EXPECT_EQ(cmd->UnlockVolumeRetry(h), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_EQ(now() - t0, 3000u);
  // Ten refusals counted by a fault that lets the eleventh through.
  addFault(failFsctl(FSCTL_UNLOCK_VOLUME, ERROR_IO_DEVICE, 10));
  // The fault matches unlock requests only, so the lock still succeeds. The volume has to be
  // locked, or the eleventh unlock would be refused as not locked instead of answering 0.
  ASSERT_EQ(cmd->LockVolume(h), 0u);
  EXPECT_EQ(cmd->UnlockVolumeRetry(h), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(cmd->UnlockVolumeRetry(h), 0u);
  cmd->MyCloseHandle(&h);
}

TEST_F(CommandObjectOsLayer, ScanScsiPortsClosesEveryPortItOpens) {
  const size_t before = platform::openHandleCount();
  uint8_t output[40];
  // A fill pattern that the scan would visibly disturb if it wrote anything to the output.
  std::memset(output, 0x5A, sizeof output);
  // Starting at 99 makes the 0 below a value written by the scan rather than one left from the
  // set-up.
  uint32_t port = 99;
  EXPECT_EQ(cmd->ScanScsiPorts(&port, output), INVALID_HANDLE_VALUE);
  EXPECT_EQ(port, 0u);  // the drive's port was opened
  for (uint8_t b : output) EXPECT_EQ(b, 0x5A);
  // The object must not keep the port either: the answer, its member and the handle count all have
  // to show that nothing stayed open.
  EXPECT_EQ(cmd->_scanHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::openHandleCount(), before);
}

TEST_F(CommandObjectOsLayer, DriveTypesAndLetters) {
  EXPECT_EQ(cmd->MyGetDriveType('E'), static_cast<UINT>(GetDriveTypeA("E:\\")));
  EXPECT_NE(cmd->MyGetDriveType('E'), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  EXPECT_EQ(cmd->MyGetDriveType('Q'), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  const DWORD letters = cmd->MyGetLogicalDrives();
  EXPECT_EQ(letters, GetLogicalDrives());
  // Bit 0 stands for A, so E is bit 4 (0x10) and Q is bit 16 (0x10000).
  EXPECT_TRUE(letters & (1u << ('E' - 'A')));
  EXPECT_FALSE(letters & (1u << ('Q' - 'A')));
  EXPECT_EQ(cmd->OsReservedLetter('E'), 1);
  EXPECT_EQ(cmd->OsReservedLetterValue('E', 3), 0);
  EXPECT_EQ(cmd->OsReservedLetterPointer('E', nullptr), 0);
  EXPECT_EQ(cmd->OsReserved1() + cmd->OsReserved2() + cmd->OsReserved3() + cmd->OsReserved4() + cmd->OsReserved5() +
                cmd->OsReserved6(),
            0);
}

namespace {

// A machine whose one drive sits behind SCSI port 3, leaving port 0 empty. An opener that ignored
// its argument would then fail one of the two checks.
class PortThree : public ::testing::Test {
 protected:
  testsupport::ScopedMachine m{[](sim::MachineBuilder& b) {
    sim::DriveSpec d = makerDrive();
    d.sections["bridge"]["port"] = 3;
    b.addDrive(d);
  }};
};

}  // namespace

TEST_F(PortThree, NtOpenScsiPortOpensThePortOfItsNumber) {
  USBSCSICmd_ST cmd;
  HANDLE three = cmd.NT_OpenScsiPort(3);
  EXPECT_NE(three, INVALID_HANDLE_VALUE);
  EXPECT_EQ(cmd.NT_OpenScsiPort(0), INVALID_HANDLE_VALUE);
  // CloseHandleRaw takes the address of the handle because it also resets the variable to the
  // invalid value.
  cmd.CloseHandleRaw(&three);
  EXPECT_EQ(three, INVALID_HANDLE_VALUE);
}

namespace {

// Winsock calls fail until WSAStartup has succeeded in the process. 0x0202 asks for version 2.2,
// and each successful start needs its WSACleanup.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};

}  // namespace

TEST_F(Sockets, InitSocketConnectsOrLogsTheFailure) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  // Port 0 lets the system choose a free port, so the test does not collide with one in use.
  // getsockname reads the choice back after the bind.
  a.sin_port = 0;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The listener never calls accept. A connection completes once it is in the backlog, so one
  // place is enough for the single successful connect.
  ASSERT_EQ(listen(listener, 1), 0);
  int length = sizeof a;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  // The address structure holds the port in network byte order, while InitSocket takes a plain
  // number.
  const int port = ntohs(a.sin_port);

  USBSCSICmd_ST cmd;
  RecordingSink sink;
  cmd.SetLogSink(&sink);
  EXPECT_TRUE(cmd.InitSocket("127.0.0.1", port));
  EXPECT_TRUE(sink.lines.empty());
  // The listener gone: the next connection is refused.
  closesocket(listener);
  EXPECT_FALSE(cmd.InitSocket("127.0.0.1", port));
  // The successful connection logged nothing, so this single line belongs to the refused one.
  ASSERT_EQ(sink.lines.size(), 1u);
  // `rfind` with position 0 can match only at the start of the line, so the method's name must
  // come first.
  EXPECT_EQ(sink.lines[0].rfind("USBSCSICmd_ST::InitSocket ", 0), 0u) << sink.lines[0];
}
