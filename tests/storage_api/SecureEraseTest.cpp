// The secure erase over the simulated machine: the zero pass of drives on USB (chunks, progress,
// the image read back afterwards, failures, cancel, lock and dismount failures) and the format
// method through the "lanebridge_x64.dll" stand-in with the diskpart rescan.
#include "api/SecureErase.h"

#include <QString>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "TestMachine.h"
#include "api/StorageApi.h"
#include "api/Uasp.h"
#include "cmn/FsUtil.h"
#include "cmn/SystemUtil.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/DeviceLocks.h"
#include "sim/Lanebridge.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"

using namespace StorageApi;
using testsupport::ScopedMachine;
using testsupport::small;

namespace {

const std::string kDrive0 = "\\\\.\\PhysicalDrive0";
const std::string kDrive1 = "\\\\.\\PhysicalDrive1";
const char* const kProgramFolder = "C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0";

constexpr uint64_t kSector = 512;

// Sectors filled with their own number (every sector by default), so that what stays unerased
// shows.
void fillImage(sim::Drive& d, uint64_t first = 0, uint64_t count = UINT64_MAX) {
  std::vector<uint8_t> sector(kSector);
  // Written as a difference because first + count would overflow with the default count of
  // UINT64_MAX and a first sector above 0.
  for (uint64_t s = first; s < d.image().size() / kSector && s - first < count; ++s) {
    // The + 1 makes sector 0 start with 1. The value wraps at 256, so sector 255 starts with 0,
    // but the bytes of a sector count upwards and no sector comes out as all zeros.
    for (size_t i = 0; i < kSector; ++i) sector[i] = static_cast<uint8_t>(s + i + 1);
    ASSERT_TRUE(d.image().write(s * kSector, sector.data(), kSector));
  }
}

// Sectors [first, first + count) of the image that are all zero.
uint64_t zeroSectors(sim::Drive& d, uint64_t first, uint64_t count) {
  // The range has to lie inside the image: a read that fails is reported as a test failure, and
  // the count goes on with whatever the buffer holds.
  std::vector<uint8_t> sector(kSector);
  uint64_t zeros = 0;
  for (uint64_t s = first; s < first + count; ++s) {
    EXPECT_TRUE(d.image().read(s * kSector, sector.data(), kSector));
    bool zero = true;
    for (uint8_t b : sector) zero = zero && b == 0;
    zeros += zero ? 1 : 0;
  }
  return zeros;
}

size_t requests(sim::Machine& m, uint32_t ioctl) {
  return m.log().forIoctl(ioctl).size();
}

sim::DriveSpec usbDrive(uint64_t sectors) {
  return small(sim::presets::usbBridgedSsd(0), sectors * kSector);
}

// A FAT volume over the whole drive, with or without a drive letter.
void fatVolume(sim::MachineBuilder& b, uint32_t drive, const std::string& mount) {
  // The partition starts at sector 2048, so a drive with a volume must be larger than that. The
  // tests with volumes use 32768 sectors (16 MiB), those without mostly 1000.
  b.withLayout(drive, {{"", "0x06", 2048, 0}}, false);
  sim::VolumeSpec v;
  // Refers to partition 1 of the layout set just above.
  v.partitions = {{drive, 1}};
  v.fileSystem = "FAT";
  if (!mount.empty()) v.mountPoints = {mount};
  b.withVolume(v);
}

// Tells whether a drive or volume can be locked now, which fails while a lock of the erase is
// still held. An open that fails counts as not lockable too. Closing the handle gives the probe's
// own lock back.
bool lockable(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool locked = DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr) != FALSE;
  CloseHandle(h);
  return locked;
}

class ZeroPass : public ::testing::Test {
 protected:
  // Under virtual time the pauses between attempts are not waited for, and their sum can be
  // checked exactly.
  sim::VirtualTimeScope virtualTime_;
  // Lives for one test and is shared by the erases in it. Tests that loop over cases and compare
  // the failure text empty it before each erase.
  sProgress progress_;
  // The 7 is deliberately no drive number of these machines: what gets erased has to follow from
  // the path.
  eRetCode erase(const std::string& path = kDrive0) { return SecureErase(7, path, &progress_, 1); }
};

// The program installed in the machine, with the helper library beside it or not.
class FormatMethod : public ::testing::Test {
 protected:
  // Drive 1 is the one to erase. Its volume has no letter, so it has to be found through the drive
  // it lies on.
  FormatMethod()
      : machine_([](sim::MachineBuilder& b) {
          b.addDrive(small(sim::presets::sataSystemSsd(0)));
          b.addDrive(small(sim::presets::nvmeSsd(1)));
          fatVolume(b, 1, "");  // no drive letter
        }) {
    platform::setProgramPath(std::string(kProgramFolder) + "\\Qsten2.exe");
    sim::resetLanebridge();
    // The function found by an earlier case is not this machine's.
    ForgetVucFormatNvmFunction();
  }
  // The program path is global and would otherwise still point to this folder in later tests.
  ~FormatMethod() override { platform::setProgramPath({}); }

  eRetCode erase() { return SecureErase(7, kDrive1, &progress_, 1); }
  // Key under which the lock table knows the volume on drive 1, or an empty string when there is
  // none. Take it before the erase, which wipes the partition table that the volume comes from.
  std::string volumeKey() {
    for (const sim::Volume& v : sim::listVolumes(*machine_))
      if (v.extents.front().drive == 1) return sim::DeviceLocks::volumeKey(*machine_, v.guid);
    return {};
  }

  ScopedMachine machine_;
  sProgress progress_;
};

}  // namespace

// ---- Zero pass ----------------------------------------------------------------------------------

TEST_F(ZeroPass, ThousandSectorsAreWrittenInChunksAndReadBackZero) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
  fillImage(*m->drive(0));
  // Declared after the machine and so destroyed before it; the observer refers to this list and is
  // therefore removed right after the erase.
  std::vector<std::pair<uint64_t, uint32_t>> writes;  // first sector, sectors
  m->drive(0)->setWriteObserver(
      [&](uint64_t offset, uint32_t length) { writes.emplace_back(offset / kSector, length / kSector); });
  EXPECT_EQ(erase(), OK);
  m->drive(0)->setWriteObserver(nullptr);
  // 1000 sectors make three chunks of 256 and a rest of 1000 - 768 = 232. The list also shows that
  // the chunks are written in ascending order, without gaps and once each.
  EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 256}, {256, 256}, {512, 256}, {768, 232}}));
  EXPECT_EQ(progress_.total.load(), 1000u);
  EXPECT_EQ(progress_.current.load(), 1024u);  // four chunks of 256, the last one counted whole
  EXPECT_EQ(zeroSectors(*m->drive(0), 0, 1000), 1000u);
  // One lock and one unlock: the erase succeeded in a single pass.
  EXPECT_EQ(requests(*m, FSCTL_LOCK_VOLUME), 1u);
  EXPECT_EQ(requests(*m, FSCTL_UNLOCK_VOLUME), 1u);
  EXPECT_EQ(requests(*m, IOCTL_DISK_UPDATE_PROPERTIES), 1u);
  EXPECT_TRUE(lockable(kDrive0.c_str()));  // the drive's lock is given back
}

// The rows change what WMI tells about the same USB drive. isUASP() answers differently, yet the
// drive must be zeroed in each case.
TEST_F(ZeroPass, EveryDriveOnUsbIsZeroedWhateverWmiSaysOfIt) {
  const struct {
    const char* name;
    nlohmann::json wmi;  // the drive's controller as WMI shows it
    int32_t connectError;
    bool uasp;
  } cases[] = {
      {"listed as UASP", nlohmann::json::object(), 0, true},
      {"behind a controller that is not USB",
       {{"controllerName", "Generic SCSI Controller"}, {"controllerDeviceId", "PCI\\VEN_1000&DEV_0097\\4&SAS"}},
       0,
       false},
      {"on no controller", {{"associated", false}}, 0, false},
      {"WMI unreachable", nlohmann::json::object(), static_cast<int32_t>(WBEM_E_TRANSPORT_FAILURE), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m([&](sim::MachineBuilder& b) {
      sim::DriveSpec s = usbDrive(1000);
      // An empty object leaves the preset's WMI data as it is.
      if (!c.wmi.empty()) s.sections["wmi"] = c.wmi;
      b.addDrive(s);
    });
    m->wmi().connectError = c.connectError;
    // Confirms that the row has the intended effect on isUASP() before the erase is judged;
    // otherwise the rows could all test the same situation.
    ASSERT_EQ(isUASP(QString::fromStdString(kDrive0)), c.uasp);
    fillImage(*m->drive(0));
    EXPECT_EQ(erase(), OK) << progress_.failureText();
    EXPECT_EQ(zeroSectors(*m->drive(0), 0, 1000), 1000u);
  }
}

TEST_F(ZeroPass, ChunkThatKeepsFailingFailsTheEraseWithItsRange) {
  struct Case {
    // The failure text names the whole chunk around this sector: 300 lies in 256-511, and 999 in
    // the last chunk, 768-999.
    uint64_t badSector;
    // Code 5, access denied, becomes NO_PERMISSION, while the I/O error 1117 becomes FAIL.
    uint32_t error;
    eRetCode result;
    const char* text;
  };
  const Case cases[] = {
      {300, 1117, FAIL, "Failed to write disk 1117 (sectors 256-511)"},
      {300, 5, NO_PERMISSION, "Failed to write disk 5 (sectors 256-511)"},
      {999, 1117, FAIL, "Failed to write disk 1117 (sectors 768-999)"},  // the last, shorter chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
    fillImage(*m->drive(0));
    // The fault is given no number of hits, so it meets every attempt at the chunk.
    sim::Fault bad{sim::Fault::Kind::IoErrorAt};
    bad.offset = c.badSector * kSector;
    bad.length = kSector;
    bad.win32Error = c.error;
    m->drive(0)->faults().add(bad);
    const uint64_t start = sim::Clock::instance().nowMs();
    progress_.setFailureText("");
    EXPECT_EQ(erase(), c.result);
    EXPECT_EQ(progress_.failureText(), c.text);
    // Four attempts, 100 ms apart; more than 1 % was written, so the pass is not run again.
    EXPECT_EQ(sim::Clock::instance().nowMs() - start, 300u);
    EXPECT_EQ(requests(*m, FSCTL_LOCK_VOLUME), 1u);
    // The chunks after the failing one stay as they were.
    const uint64_t chunkEnd = (c.badSector / 256 + 1) * 256;
    // For sector 300 the next chunk starts at 512 and 488 sectors are checked. For sector 999 it
    // would start at 1024, past the end, and the unsigned 1000 - chunkEnd would wrap around.
    if (chunkEnd < 1000) {
      EXPECT_EQ(zeroSectors(*m->drive(0), chunkEnd, 1000 - chunkEnd), 0u);
    }
  }
}

TEST_F(ZeroPass, WriteThatSucceedsOnARetryIsNoFailure) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
  fillImage(*m->drive(0));
  sim::Fault twice{sim::Fault::Kind::IoErrorAt};
  // Sector 600 lies in the third chunk, 512-767, so chunks before and after it are written
  // normally.
  twice.offset = 600 * kSector;
  twice.length = kSector;
  // Four attempts are what a chunk gets, so this is the largest number of failures that an erase
  // can still survive.
  twice.remaining = 3;  // attempts 1 to 3 fail, the fourth goes through
  m->drive(0)->faults().add(twice);
  EXPECT_EQ(erase(), OK);
  EXPECT_EQ(zeroSectors(*m->drive(0), 0, 1000), 1000u);
}

TEST_F(ZeroPass, CancelEndsWithAbortedAndNoRestart) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
  fillImage(*m->drive(0));
  // Sets the cancel during the first write, which shows that the flag is looked at between chunks.
  m->drive(0)->setWriteObserver([&](uint64_t, uint32_t) { progress_.cancel.store(1); });
  EXPECT_EQ(erase(), ABORTED);
  m->drive(0)->setWriteObserver(nullptr);
  EXPECT_EQ(progress_.current.load(), 256u);  // the chunk under way is finished
  EXPECT_EQ(zeroSectors(*m->drive(0), 0, 256), 256u);
  EXPECT_EQ(zeroSectors(*m->drive(0), 256, 744), 0u);
  // A single lock request: after a cancel no further pass is started, unlike after a lock failure.
  EXPECT_EQ(requests(*m, FSCTL_LOCK_VOLUME), 1u);
}

TEST_F(ZeroPass, LockFailureEndsWithNoPermissionAfterEveryAttempt) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
  fillImage(*m->drive(0));
  sim::Fault denied{sim::Fault::Kind::FailRequest, FSCTL_LOCK_VOLUME};
  denied.win32Error = ERROR_ACCESS_DENIED;
  m->drive(0)->faults().add(denied);
  EXPECT_EQ(erase(), NO_PERMISSION);
  EXPECT_EQ(progress_.failureText(), "Failed to lock device 5");
  // Two attempts per pass; three passes, each followed (access denied, nothing written) by the
  // one retry run of three passes of its own.
  EXPECT_EQ(requests(*m, FSCTL_LOCK_VOLUME), 24u);
  EXPECT_EQ(zeroSectors(*m->drive(0), 0, 1000), 0u);
  // The fault would refuse the probe's lock as well, so it has to go before the lock is tested.
  m->drive(0)->faults().clear();
  EXPECT_TRUE(lockable(kDrive0.c_str()));
}

TEST_F(ZeroPass, DismountFailureEndsWithNoPermissionAndLeavesTheVolumesUnlocked) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(usbDrive(32768));
    fatVolume(b, 0, "U:\\");
  });
  // No error code is set, and the text below shows 1117. The result is NO_PERMISSION all the same:
  // for a failed dismount it does not depend on the code being access denied.
  m->drive(0)->faults().add(sim::Fault{sim::Fault::Kind::FailRequest, FSCTL_DISMOUNT_VOLUME});
  std::vector<uint8_t> before(kSector);
  // Sector 2048 is the first of the partition, so this keeps the start of the file system for the
  // comparison after the erase.
  ASSERT_TRUE(m->drive(0)->image().read(2048 * kSector, before.data(), kSector));
  EXPECT_EQ(erase(), NO_PERMISSION);
  EXPECT_EQ(progress_.failureText(), "Failed to unmount file system 1117");
  // Three passes; the drive stays locked from the first attempt of each to its end.
  EXPECT_EQ(requests(*m, FSCTL_LOCK_VOLUME), 3u);
  std::vector<uint8_t> after(kSector);
  ASSERT_TRUE(m->drive(0)->image().read(2048 * kSector, after.data(), kSector));
  EXPECT_EQ(before, after);  // the file system was not touched
  m->drive(0)->faults().clear();
  // Checks the volume and the drive separately, since a lock could be left on either.
  EXPECT_TRUE(lockable("\\\\.\\U:"));
  EXPECT_TRUE(lockable(kDrive0.c_str()));
}

TEST_F(ZeroPass, MountedVolumeIsDismountedAndOverwritten) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(usbDrive(32768));
    fatVolume(b, 0, "U:\\");
  });
  EXPECT_EQ(erase(), OK);
  // The drive is not filled beforehand; what has to disappear is the partition table and the file
  // system's own sectors.
  EXPECT_EQ(zeroSectors(*m->drive(0), 0, 32768), 32768u);
}

TEST_F(ZeroPass, OnlyTheVolumesOfTheErasedDriveMatterAndTheirHoldersStopIt) {
  constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const struct {
    const char* name;
    const char* held;  // a volume, or a file on one, that someone has open
    // Share mode 0 keeps the erase from opening the volume at all, error 32 (sharing violation).
    // With sharing allowed the open works and the lock is refused, error 5 (access denied).
    DWORD share;
    // The files do not exist yet and are created; a volume can only be opened as existing.
    DWORD disposition;
    eRetCode result;
    const char* text;
  } cases[] = {
      {"a volume of another drive held", "\\\\.\\V:", 0, OPEN_EXISTING, OK, ""},
      {"a file open on another drive's volume", "V:\\open.txt", kShared, CREATE_ALWAYS, OK, ""},
      {"the erased drive's volume held", "\\\\.\\U:", 0, OPEN_EXISTING, NO_PERMISSION,
       "Failed to unmount file system 32"},
      // Windows locks a volume only for the one handle open on it.
      {"the erased drive's volume open elsewhere", "\\\\.\\U:", kShared, OPEN_EXISTING, NO_PERMISSION,
       "Failed to unmount file system 5"},
      {"a file open on the erased drive's volume", "U:\\open.txt", kShared, CREATE_ALWAYS, NO_PERMISSION,
       "Failed to unmount file system 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drive 1 with U: is erased here, and drive 0 with V: is the one that must not matter.
    ScopedMachine m([](sim::MachineBuilder& b) {
      b.addDrive(small(sim::presets::usbBridgedSsd(0), 32768 * kSector));
      fatVolume(b, 0, "V:\\");
      b.addDrive(small(sim::presets::usbBridgedSsd(1), 32768 * kSector));
      fatVolume(b, 1, "U:\\");
    });
    // Stays open during the whole erase, playing the other program that uses the volume.
    HANDLE held = CreateFileA(c.held, GENERIC_READ | GENERIC_WRITE, c.share, nullptr, c.disposition, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    progress_.setFailureText("");
    EXPECT_EQ(erase(kDrive1), c.result);
    EXPECT_EQ(progress_.failureText(), c.text);
    // The partition table is overwritten only when the drive's volumes are all out of the way.
    EXPECT_EQ(zeroSectors(*m->drive(1), 0, 1), c.result == OK ? 1u : 0u);
    CloseHandle(held);
  }
}

TEST_F(ZeroPass, ThePathsDriveNumberIsReadInAnyCaseAndAPathWithoutOneIsAFailure) {
  for (const char* path : {"\\\\.\\PhysicalDrive0", "\\\\.\\physicaldrive0", "\\\\.\\PHYSICALDRIVE0"}) {
    SCOPED_TRACE(path);
    ScopedMachine m([](sim::MachineBuilder& b) {
      b.addDrive(usbDrive(32768));
      fatVolume(b, 0, "U:\\");
    });
    std::string key;
    // The machine has one volume, so the loop ends with its key. It is taken before the erase
    // removes the partition table.
    for (const sim::Volume& v : sim::listVolumes(*m)) key = sim::DeviceLocks::volumeKey(*m, v.guid);
    EXPECT_EQ(erase(path), OK) << progress_.failureText();
    // An erase that read no drive number from the path could not have matched this volume to the
    // drive, so the dismount shows that the spelling was understood.
    EXPECT_TRUE(sim::DeviceLocks::instance().dismounted(key));
    EXPECT_EQ(zeroSectors(*m->drive(0), 0, 32768), 32768u);
  }
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
  // The number must be there and must end the path: "PhysicalDrive0x" has a digit but is refused
  // because of what follows it.
  for (const char* path : {"\\\\.\\PhysicalDrive", "\\\\.\\C:", "", "\\\\.\\PhysicalDrive0x"}) {
    SCOPED_TRACE(path);
    // Clears the code left by earlier calls, so that the one checked below comes from this call.
    SetLastError(ERROR_SUCCESS);
    // The handle is invalid on purpose: the path has to be rejected, with its own error code,
    // before the handle matters.
    EXPECT_FALSE(SystemUtil::DismountDriveVolumes(INVALID_HANDLE_VALUE, path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(ZeroPass, AWriteThatMovesLessThanAskedIsAFailure) {
  const struct {
    uint64_t stopAt;  // sector before which the write stops
    const char* text;
  } cases[] = {
      {900, "Failed to write disk 29 (sectors 768-999)"},  // the last, shorter chunk
      {300, "Failed to write disk 29 (sectors 256-511)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
    fillImage(*m->drive(0));
    // The write reports no error of its own but moves fewer bytes, so the erase has to compare the
    // count. The text then carries 29, ERROR_WRITE_FAULT.
    sim::Fault shortWrite{sim::Fault::Kind::ShortWrite};
    shortWrite.offset = c.stopAt * kSector;
    shortWrite.length = kSector;
    m->drive(0)->faults().add(shortWrite);
    progress_.setFailureText("");
    EXPECT_EQ(erase(), FAIL);
    EXPECT_EQ(progress_.failureText(), c.text);
    // From the stopping point on the old contents remain: 100 sectors for 900, and 700 for 300,
    // where the later chunks were not written either.
    EXPECT_EQ(zeroSectors(*m->drive(0), c.stopAt, 1000 - c.stopAt), 0u);
  }
}

TEST_F(ZeroPass, ACancelSetBeforeTheEraseEndsItBeforeTheFirstWrite) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
  fillImage(*m->drive(0));
  size_t writes = 0;
  m->drive(0)->setWriteObserver([&](uint64_t, uint32_t) { ++writes; });
  progress_.cancel.store(1);
  EXPECT_EQ(erase(), ABORTED);
  m->drive(0)->setWriteObserver(nullptr);
  EXPECT_EQ(writes, 0u);
  EXPECT_EQ(zeroSectors(*m->drive(0), 0, 1000), 0u);
  // The erase does not reset the flag, so a caller that reuses the record has to clear it before
  // the next erase.
  EXPECT_EQ(progress_.cancel.load(), 1u);
}

TEST_F(ZeroPass, MissingRecordIsRefusedBeforeTheDriveIsOpened) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
  EXPECT_EQ(SecureErase(0, kDrive0, nullptr, 1), INVALID_ARG);
  // The empty log shows that the argument is checked before a single request reaches the machine.
  EXPECT_EQ(m->log().size(), 0u);
}

TEST_F(ZeroPass, DriveThatDoesNotOpenGivesItsCode) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(1000)); });
  // The machine has no drive 4. The result is compared as a number, because the open failure has a
  // code of its own. The 2 in the text is Windows' "file not found".
  EXPECT_EQ(static_cast<int32_t>(erase("\\\\.\\PhysicalDrive4")), kSecureEraseOpenFailed);
  EXPECT_EQ(progress_.failureText(), "Failed to open device 2");
}

// ---- Format method ------------------------------------------------------------------------------

TEST_F(FormatMethod, LibraryFormatsTheOpenedDriveAndDiskpartRescans) {
  ASSERT_TRUE(sim::installLanebridge(*machine_, kProgramFolder));
  const std::string letterless = volumeKey();  // while the partition table is there
  ASSERT_FALSE(letterless.empty());
  // Filling the whole drive would destroy the partition table and with it the volume that the
  // erase is to dismount.
  fillImage(*machine_->drive(1), 100000, 64);  // inside the volume, past its file system's tables
  const uint64_t sectors = machine_->drive(1)->image().size() / kSector;
  EXPECT_EQ(erase(), OK);
  const auto calls = sim::lanebridgeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].drive, 1);  // the drive of the path, not the caller's slot id 7
  EXPECT_EQ(calls[0].arg2, 3u);
  EXPECT_EQ(calls[0].arg3, 1);
  EXPECT_EQ(calls[0].arg4, 0u);
  // The OR is 0 only if all three arguments are 0.
  EXPECT_EQ(calls[0].arg5 | calls[0].arg6 | calls[0].arg7, 0);
  EXPECT_EQ(calls[0].arg8, 1);
  EXPECT_EQ(zeroSectors(*machine_->drive(1), 0, sectors), sectors);
  const auto runs = sim::StandInJournal::runs(machine_->stateDir(), "diskpart");
  ASSERT_EQ(runs.size(), 1u);
  // The rescan makes Windows look at the disks again after the format has removed the partition
  // table.
  EXPECT_NE(runs[0].script.find("rescan"), std::string::npos);
  // The letterless volume of the drive was dismounted first.
  EXPECT_TRUE(sim::DeviceLocks::instance().dismounted(letterless));

  // A second erase uses the function it found.
  EXPECT_EQ(erase(), OK);
  // Still one load after two erases, while the calls went up to two: the function is kept between
  // erases.
  EXPECT_EQ(sim::lanebridgeLoads(), 1u);
  EXPECT_EQ(sim::lanebridgeCalls().size(), 2u);
}

TEST_F(FormatMethod, MissingLibraryFailsAndIsLookedForAgain) {
  // The fixture does not install the library; the tests that need it do so themselves.
  EXPECT_EQ(erase(), FAIL);
  EXPECT_EQ(progress_.failureText(), "Failed to get format drive function");
  EXPECT_TRUE(sim::StandInJournal::runs(machine_->stateDir(), "diskpart").empty());

  ASSERT_TRUE(sim::installLanebridge(*machine_, kProgramFolder));
  // The failed search must not be remembered: the same process finds the library once it is there.
  EXPECT_EQ(erase(), OK);
  EXPECT_EQ(sim::lanebridgeLoads(), 1u);
}

TEST_F(FormatMethod, RefusalOfTheLibraryIsAFailure) {
  ASSERT_TRUE(sim::installLanebridge(*machine_, kProgramFolder));
  fillImage(*machine_->drive(1));
  sim::setLanebridgeResult(9);
  EXPECT_EQ(erase(), FAIL);
  EXPECT_EQ(progress_.failureText(), "Failed to format drive");
  EXPECT_EQ(zeroSectors(*machine_->drive(1), 0, 64), 0u);
  // The rescan belongs to a finished format and is not run after a refused one.
  EXPECT_TRUE(sim::StandInJournal::runs(machine_->stateDir(), "diskpart").empty());
}

TEST_F(FormatMethod, VolumeThatCannotBeDismountedStopsTheFormat) {
  ASSERT_TRUE(sim::installLanebridge(*machine_, kProgramFolder));
  // The volume cannot be locked and so not dismounted. The library must then not be called, since
  // it would format underneath a volume in use.
  machine_->drive(1)->faults().add(sim::Fault{sim::Fault::Kind::FailRequest, FSCTL_LOCK_VOLUME});
  EXPECT_EQ(erase(), NO_PERMISSION);
  EXPECT_EQ(progress_.failureText(), "Failed to unmount file system 1117");
  EXPECT_TRUE(sim::lanebridgeCalls().empty());
}

// ---- The writers ----------------------------------------------------------------------------------

TEST_F(FormatMethod, APathInAnotherCaseStillDismountsTheDrivesVolumes) {
  ASSERT_TRUE(sim::installLanebridge(*machine_, kProgramFolder));
  const std::string key = volumeKey();
  ASSERT_FALSE(key.empty());
  // Only the spelling of the path differs from the other tests. The volume must still be matched
  // to drive 1, or it would stay mounted during the format.
  EXPECT_EQ(SecureErase(7, "\\\\.\\physicaldrive1", &progress_, 1), OK) << progress_.failureText();
  EXPECT_TRUE(sim::DeviceLocks::instance().dismounted(key));
}

TEST(FsUtilWriteSectors, FormsWriteWhereTheyAreTold) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(usbDrive(64)); });
  HANDLE h = CreateFileA(kDrive0.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> block(4 * kSector, 0xA5);
  // This form writes a ready buffer, here sectors 10 to 13, and returns the number of bytes
  // written: 4 x 512 = 2048.
  EXPECT_EQ(FsUtil::WriteSectors(h, block.data(), 10, 4, kSector), int64_t(4 * kSector));
  auto fill = [](uint8_t* buffer, uint64_t size, uint8_t*) { std::fill(buffer, buffer + size, uint8_t(0x5A)); };
  // This form has the callback fill the buffer and returns 1 for success, not a byte count. Five
  // sectors in chunks of two are written as 2 + 2 + 1, so the last chunk is shorter.
  EXPECT_EQ(FsUtil::WriteSectors(h, 20, 5, kSector, 2, fill, nullptr), 1);
  EXPECT_EQ(FsUtil::WriteSectors(h, 0, 0, kSector, 2, fill, nullptr), 1);  // nothing to write
  CloseHandle(h);
  std::vector<uint8_t> s(kSector);
  auto first = [&](uint64_t sector) {
    EXPECT_TRUE(m->drive(0)->image().read(sector * kSector, s.data(), kSector));
    return s[0];
  };
  // The drive starts out zero, so the sectors just outside each range (9, 14 and 25) show that
  // neither form wrote too early or too far.
  EXPECT_EQ(first(9), 0);
  EXPECT_EQ(first(10), 0xA5);
  EXPECT_EQ(first(13), 0xA5);
  EXPECT_EQ(first(14), 0);
  EXPECT_EQ(first(20), 0x5A);
  EXPECT_EQ(first(24), 0x5A);
  EXPECT_EQ(first(25), 0);
}
