// The pass-through road of the device transport on a simulated SDK device, checked in the
// machine's command log, and the volume operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "TestMachine.h"
#include "sim/Fault.h"
#include "sim/SdkDevice.h"
#include "transport/ScsiTransport.h"

namespace {

// Disk 1 carries one partition that is mounted as F:, so the letter F and the drive number 1 lead
// to the same drive. The tests use both names and would lose that equivalence if the layout or the
// mount point changed.
void sdkDeviceAtF(sim::MachineBuilder& b) {
  sim::DriveSpec maker = testsupport::small(sim::presets::makerUsbDrive(1));
  maker.sections["sdk"] = {{"family", "older"}};
  b.addDrive(maker);
  b.withLayout(1, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
  sim::VolumeSpec data;
  data.partitions = {{1, 1}};
  data.fileSystem = "FAT32";
  data.mountPoints = {"F:\\"};
  b.withVolume(data);
}

// INQUIRY (12h) with 96 in byte 4 as the allocation length, the size of the buffers it is sent
// with. The array is padded to 16 bytes because the tests pass a CDB length of 16.
const uint8_t kInquiry[16] = {0x12, 0, 0, 0, 96, 0};
const uint8_t kUnknownVendor[16] = {0x06, 0x77};
const uint8_t kTestUnitReady[16] = {};

// The handles the next three opens get: a handle the transport leaked would take one of them.
std::vector<HANDLE> nextHandles() {
  std::vector<HANDLE> handles;
  // All three stay open until the loop is done, because closing inside it could give the same
  // value three times and hide a leak of a neighbouring one.
  for (int i = 0; i < 3; ++i)
    handles.push_back(CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr));
  for (HANDLE h : handles) CloseHandle(h);
  return handles;
}

}  // namespace

TEST(CSCSITransport, ArgumentAndTargetFailuresAsATable) {
  testsupport::ScopedMachine m(sdkDeviceAtF);
  uint8_t data[96];
  const uint8_t longCdb[17] = {0x12};
  enum Target { Unset, Letter, DiskNumber, MissingLetter };
  const struct {
    const char* name;
    Target target;
    const uint8_t* cdb;
    uint8_t direction;
    uint8_t* data;
    uint32_t length;
    uint16_t cdbLength;
    int result;
    // Pass-through commands expected in the log. A refusal of the arguments or a failed open
    // leaves 0, while a check condition counts 1 because the command did reach the device.
    size_t sent;
  } cases[] = {
      {"unset target", Unset, kInquiry, 1, data, 96, 16, 255, 0},
      {"disk-number target", DiskNumber, kInquiry, 1, data, 96, 16, 1, 0},
      {"null command block", Letter, nullptr, 1, data, 96, 16, 1, 0},
      {"length without buffer", Letter, kInquiry, 1, nullptr, 96, 16, 1, 0},
      {"CDB of 17 bytes", Letter, longCdb, 1, data, 96, 17, 3, 0},
      {"direction 5", Letter, kInquiry, 5, data, 96, 16, 4, 0},
      {"no volume at the letter", MissingLetter, kInquiry, 1, data, 96, 16, 2, 0},
      {"check condition", Letter, kUnknownVendor, 1, data, 96, 16, -2, 1},
      {"good", Letter, kInquiry, 1, data, 96, 16, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one machine, so without this the counts would add up: the last row would find
    // 2 commands instead of 1.
    m->log().clear();
    const std::vector<HANDLE> before = nextHandles();
    {
      // The inner block ends the transport's life before the handle values are compared, so a
      // handle it closes only in its destructor does not count as leaked.
      CSCSITransport t;
      if (c.target == Letter) {
        ASSERT_EQ(t.SetTarget('F', nullptr, 0), 0);
      } else if (c.target == MissingLetter) {
        ASSERT_EQ(t.SetTarget('Q', nullptr, 0), 0);
      } else if (c.target == DiskNumber) {
        ASSERT_EQ(t.SetDiskNumberTarget(1), 0);
      }
      EXPECT_EQ(t.Send(c.cdb, c.direction, c.data, c.length, 10, c.cdbLength), c.result);
    }
    EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), c.sent);
    EXPECT_EQ(nextHandles(), before);  // every handle opened was closed
  }
  EXPECT_EQ(static_cast<uint32_t>(-2), 0xFFFFFFFEu);
}

TEST(CSCSITransport, RequestAsTheCommandLogShowsIt) {
  testsupport::ScopedMachine m(sdkDeviceAtF);
  uint8_t data[96];
  const struct {
    const char* name;
    uint8_t letter;
    // With 0 the first argument of SetTarget is a drive letter, with 1 it is a physical drive
    // number.
    uint32_t byNumber;
    std::string via;
  } cases[] = {{"letter", 'F', 0, "F:"}, {"lower-case letter", 'f', 0, "F:"}, {"physical drive", 1, 1, "disk 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m->log().clear();
    CSCSITransport t;
    ASSERT_EQ(t.SetTarget(c.letter, nullptr, c.byNumber), 0);
    ASSERT_EQ(t.Send(kInquiry, 1, data, sizeof data, 20, 16), 0);
    const auto log = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].via, c.via);
    // INQUIRY is a 6-byte command, yet 16 is logged: the length comes from the caller and not from
    // the opcode.
    EXPECT_EQ(log[0].cdbLength, 16u);
    EXPECT_EQ(log[0].timeout, 20u);
    EXPECT_EQ(log[0].flags, static_cast<uint32_t>(SCSI_IOCTL_DATA_IN));
  }
}

// The id the layer gives the next thread (ids advance by a fixed step, so a thread made in
// between shows as a gap).
DWORD nextThreadId() {
  // Creating this probe thread uses up an id itself, so two calls in a row differ by exactly one
  // step.
  HANDLE h = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
  const DWORD id = GetThreadId(h);
  ResumeThread(h);
  WaitForSingleObject(h, 5000);
  CloseHandle(h);
  return id;
}

// A pass-through command makes no timer thread: only the HID road pauses on one.
TEST(CSCSITransport, PassThroughMakesNoTimerThreadTheHidRoadDoes) {
  testsupport::ScopedMachine m(sdkDeviceAtF);
  uint8_t data[96];
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // With made-up ids: 100 and 104 give a step of 4, and before becomes 108. If the two commands
  // make no thread, the next probe gets 112, which is before + step.
  const DWORD first = nextThreadId();
  const DWORD step = nextThreadId() - first;
  DWORD before = nextThreadId();
  {
    CSCSITransport byHandle;
    ASSERT_EQ(byHandle.SetTarget(0, h, 0), 0);
    EXPECT_EQ(byHandle.Send(kInquiry, 1, data, sizeof data, 10, 16), 0);
    CSCSITransport byName;
    ASSERT_EQ(byName.SetTarget('F', nullptr, 0), 0);
    EXPECT_EQ(byName.Send(kInquiry, 1, data, sizeof data, 10, 16), 0);
  }
  EXPECT_EQ(nextThreadId(), before + step);
  before = nextThreadId();
  {
    const char path[] = "\\\\?\\hid#none";
    CSCSITransport hid;
    // No command is sent on this transport: setting the target and ending the object are enough to
    // use up one id. With before at 116 that thread takes 120 and the probe gets 124, two steps
    // on.
    ASSERT_EQ(hid.SetHidTarget(path, sizeof path, 2), 0);
  }
  EXPECT_EQ(nextThreadId(), before + 2 * step);
  CloseHandle(h);
}

TEST(CSCSITransport, SystemErrorPassesThrough) {
  testsupport::ScopedMachine m(sdkDeviceAtF);
  sim::Fault f;
  f.ioctl = IOCTL_SCSI_PASS_THROUGH_DIRECT;
  f.win32Error = ERROR_IO_DEVICE;
  m->drive(1)->faults().add(f);
  uint8_t data[96];
  CSCSITransport t;
  ASSERT_EQ(t.SetTarget('F', nullptr, 0), 0);
  EXPECT_EQ(t.Send(kInquiry, 1, data, sizeof data, 10, 16), static_cast<int>(ERROR_IO_DEVICE));
}

TEST(CSCSITransport, ShortInquiryByNameZeroesTheRestByHandleKeepsIt) {
  testsupport::ScopedMachine m(sdkDeviceAtF);
  uint8_t byName[96];
  std::memset(byName, 0xEE, sizeof byName);
  CSCSITransport t;
  ASSERT_EQ(t.SetTarget('F', nullptr, 0), 0);
  ASSERT_EQ(t.Send(kInquiry, 1, byName, sizeof byName, 10, 16), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(byName) + 36, 4), "OVMP");
  // The device's answer ends at byte 43. By name the transport overwrites the rest of the 96 bytes
  // with zeros, so nothing the caller had there survives.
  for (size_t i = 44; i < sizeof byName; ++i) EXPECT_EQ(byName[i], 0) << i;

  HANDLE h = CreateFileA("\\\\.\\F:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t byHandle[96];
  std::memset(byHandle, 0xEE, sizeof byHandle);
  CSCSITransport th;
  // The handle wins over the letter given with it: the kind becomes 2, and Send works on the
  // caller's handle without taking over its ownership.
  ASSERT_EQ(th.SetTarget('F', h, 0), 0);
  ASSERT_EQ(th.GetKind(), 2);
  ASSERT_EQ(th.Send(kInquiry, 1, byHandle, sizeof byHandle, 10, 16), 0);
  EXPECT_EQ(std::memcmp(byHandle, byName, 44), 0);
  for (size_t i = 44; i < sizeof byHandle; ++i) EXPECT_EQ(byHandle[i], 0xEE) << i;
  // The caller's handle stays open.
  DWORD returned = 0;
  STORAGE_DEVICE_NUMBER n{};
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &returned, nullptr));
  CloseHandle(h);
  CSCSITransport invalid;
  // An invalid handle is stored without complaint and fails only in Send, with 2. The letter F is
  // no fallback, although a volume is mounted there.
  ASSERT_EQ(invalid.SetTarget('F', INVALID_HANDLE_VALUE, 0), 0);
  EXPECT_EQ(invalid.Send(kInquiry, 1, byHandle, sizeof byHandle, 10, 16), 2);
}

TEST(CSCSITransport, TestUnitReadyHandsBackSenseOnlyIntoAGivenBuffer) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    sdkDeviceAtF(b);
    b.addDrive(testsupport::small(sim::presets::makerUsbDrive(2))).sections["sdk"] = {{"family", "older"},
                                                                                      {"noMedium", true}};
  });
  const struct {
    const char* name;
    uint8_t target;
    int result;
    uint8_t senseKey;
    uint8_t asc;
  } cases[] = {{"ready", 1, 0, 0, 0}, {"no medium", 2, -2, 0x02, 0x3A}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CSCSITransport t;
    ASSERT_EQ(t.SetTarget(c.target, nullptr, 1), 0);
    // Length 0 is passed, yet 18 bytes of sense data are written, so a caller that gives a buffer
    // must provide that room. The fill also shows that a ready drive's zeros were copied: an
    // untouched byte 2 would give 0Eh.
    std::vector<uint8_t> buffer(32, 0xEE);
    EXPECT_EQ(t.Send(kTestUnitReady, 2, buffer.data(), 0, 10, 16), c.result);
    // Fixed-format sense data hold the sense key in the low four bits of byte 2 and the additional
    // code in byte 12. 02h with 3Ah means not ready, medium not present.
    EXPECT_EQ(buffer[2] & 0x0F, c.senseKey);
    EXPECT_EQ(buffer[12], c.asc);
    EXPECT_EQ(buffer[18], 0xEE);  // 18 bytes, no more
    // A null buffer: nothing is copied (no write through a null pointer).
    EXPECT_EQ(t.Send(kTestUnitReady, 2, nullptr, 0, 10, 16), c.result);
  }
}

TEST(CSCSITransport, VolumeLockDismountUnlockAndDevicePath) {
  testsupport::ScopedMachine m(sdkDeviceAtF);
  CSCSITransport t;
  ASSERT_EQ(t.SetTarget('F', nullptr, 0), 0);
  HANDLE a = t.Open('F');
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  HANDLE b = t.Open('F');
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  // Windows refuses the lock while any other handle is open on the volume.
  EXPECT_FALSE(t.LockVolume(a));
  t.Close(b);
  EXPECT_TRUE(t.LockVolume(a));
  EXPECT_TRUE(t.DismountVolume(a));
  // While it is locked another handle's write is refused.
  b = t.Open('F');
  // The open itself may be refused under the lock, and the test accepts that; when it succeeds,
  // the write is what has to fail.
  if (b != INVALID_HANDLE_VALUE) {
    std::vector<uint8_t> sector(512, 0x5A);
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(b, sector.data(), 512, &written, nullptr));
    EXPECT_EQ(written, 0u);
    // Closing matters for the later steps: a handle left open here would make the lock on the next
    // `b` fail even after `a` is closed.
    t.Close(b);
  }
  EXPECT_TRUE(t.UnlockVolume(a));
  b = t.Open('F');
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(t.LockVolume(b));  // `a` is still open
  t.Close(a);
  EXPECT_TRUE(t.LockVolume(b));
  EXPECT_TRUE(t.UnlockVolume(b));
  t.Close(b);
  t.Close(INVALID_HANDLE_VALUE);

  CSCSITransport drive;
  ASSERT_EQ(drive.SetTarget(1, nullptr, 1), 0);
  HANDLE d = drive.Open(1);
  EXPECT_NE(d, INVALID_HANDLE_VALUE);
  drive.Close(d);
  CSCSITransport missing;
  ASSERT_EQ(missing.SetTarget(7, nullptr, 1), 0);
  EXPECT_EQ(missing.Open(7), INVALID_HANDLE_VALUE);

  char path[32] = "untouched";
  EXPECT_EQ(GetDevicePathOfLetter(t, 'F', path), 0);
  EXPECT_STREQ(path, "\\\\.\\PhysicalDrive1");
  std::strcpy(path, "untouched");
  EXPECT_EQ(GetDevicePathOfLetter(t, 'Q', path), 1);
  EXPECT_STREQ(path, "untouched");
}

TEST(CSCSITransport, TargetSettersAndRequestBlock) {
  CSCSITransport t;
  EXPECT_EQ(t.GetKind(), 0);
  EXPECT_EQ(t.SetTarget('3', nullptr, 0), 1);
  EXPECT_EQ(t.GetKind(), 0);
  EXPECT_EQ(t.SetHidTarget(nullptr, 10, 1), 1);
  EXPECT_EQ(t.SetHidTarget("\\\\?\\hid#x", 0, 1), 1);
  EXPECT_EQ(t.SetHidTarget("\\\\?\\hid#x", 9, 2), 0);
  EXPECT_EQ(t.GetKind(), 3);
  EXPECT_EQ(t.GetReportMode(), 2);
  EXPECT_EQ(t.SetKind(6), 1);
  EXPECT_EQ(t.SetKind(4), 0);

  uint8_t buffer[8];
  PassThroughDirectRequest r;
  // CCh in every byte makes the zeros expected below prove that the builder clears what it does
  // not set.
  std::memset(&r, 0xCC, sizeof r);
  const uint8_t cdb[16] = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  ASSERT_EQ(CSCSITransport::BuildPassThroughDirect(r, cdb, 10, buffer, sizeof buffer, 30), 0);
  // 56 is the size of SCSI_PASS_THROUGH_DIRECT in a 64-bit build. The sense bytes start at 60,
  // four bytes past its end, and a change to the request's layout must keep the offset and the
  // array in step.
  EXPECT_EQ(r.spt.Length, 56);
  EXPECT_EQ(r.spt.TargetId, 1);
  EXPECT_EQ(r.spt.CdbLength, 10);
  EXPECT_EQ(r.spt.SenseInfoLength, 24);
  EXPECT_EQ(r.spt.SenseInfoOffset, 60u);
  EXPECT_EQ(r.spt.DataTransferLength, 8u);
  EXPECT_EQ(r.spt.TimeOutValue, 30u);
  EXPECT_EQ(r.spt.DataBuffer, buffer);
  EXPECT_EQ(r.spt.Cdb[0], 0x28);
  EXPECT_EQ(r.spt.Cdb[10], 0);  // beyond the command's own block
  EXPECT_EQ(r.sense[0], 0);
  // A null command block gives 3 here, the same as 17 bytes, whereas Send answers a null block
  // with 1 and sends nothing.
  EXPECT_EQ(CSCSITransport::BuildPassThroughDirect(r, nullptr, 10, buffer, 8, 30), 3);
  EXPECT_EQ(CSCSITransport::BuildPassThroughDirect(r, cdb, 17, buffer, 8, 30), 3);
}

// The four access and flag pairs are tried in order: each refused mask moves the open on to the
// next, and only all four refused fail the command.
TEST(CSCSITransport, OpenTriesTheFourAccessPairsInOrder) {
  // C0000000h is read and write; the next masks add generic execute, generic all and maximum
  // allowed in turn.
  const DWORD masks[] = {0xC0000000u, 0xE0000000u, 0xF0000000u, 0xF2000000u};
  uint8_t data[96];
  for (int refused = 0; refused <= 4; ++refused) {
    SCOPED_TRACE(std::to_string(refused) + " refused");
    for (const bool byNumber : {false, true}) {
      testsupport::ScopedMachine m(sdkDeviceAtF);
      for (int i = 0; i < refused; ++i) {
        sim::Fault f;
        f.kind = sim::Fault::Kind::FailOpen;
        // For an open fault this field carries the access mask to refuse, not a control code.
        f.ioctl = masks[i];
        f.win32Error = ERROR_ACCESS_DENIED;
        m->drive(1)->faults().add(f);
      }
      CSCSITransport t;
      ASSERT_EQ(t.SetTarget(byNumber ? 1 : 'F', nullptr, byNumber ? 1 : 0), 0);
      // With 2 refused, the first two masks fail, the third opens the drive and one command is
      // logged. With 4 there is nothing left to try: result 2 and no command.
      EXPECT_EQ(t.Send(kInquiry, 1, data, sizeof data, 10, 16), refused == 4 ? 2 : 0);
      EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), refused == 4 ? 0u : 1u);
    }
  }
}

// The names Open forms and the device path of a letter: a CD-ROM LUN's volume names its CD-ROM
// device, a volume on disk 2 the physical drive, a letter without a volume nothing.
TEST(CSCSITransport, OpenNamesAndDevicePathsOfLetters) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    for (auto& lun : sim::presets::sdkOlderDevice(1, 21)) b.addDrive(lun);
    b.addDrive(testsupport::small(sim::presets::makerUsbDrive(3)));
    sdktest::addMode21Volumes(b);
  });
  CSCSITransport t;
  char path[32] = "untouched";
  EXPECT_EQ(GetDevicePathOfLetter(t, 'E', path), 0);
  EXPECT_STREQ(path, "\\\\.\\CDROM0");
  EXPECT_EQ(GetDevicePathOfLetter(t, 'F', path), 0);
  EXPECT_STREQ(path, "\\\\.\\PhysicalDrive2");
  std::strcpy(path, "untouched");
  EXPECT_EQ(GetDevicePathOfLetter(t, 'G', path), 1);
  EXPECT_STREQ(path, "untouched");

  // Kind 5 number 3 opens "\\.\PhysicalDrive3"; the letter F opens "\\.\F:" (the log names both).
  uint8_t data[96];
  const struct {
    uint8_t letter;
    uint32_t byNumber;
    const char* via;
  } opens[] = {{3, 1, "disk 3"}, {'F', 0, "F:"}};
  for (const auto& o : opens) {
    SCOPED_TRACE(o.via);
    // The machine is shared by both rows, so the clear makes log[0] the command of this row.
    m->log().clear();
    CSCSITransport byName;
    ASSERT_EQ(byName.SetTarget(o.letter, nullptr, o.byNumber), 0);
    ASSERT_EQ(byName.Send(kInquiry, 1, data, sizeof data, 10, 16), 0);
    const auto log = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].via, o.via);
  }
}
