// The drive scan over every bus: records in drive order with identity, attributes, partitions
// and volumes, the progress counts, cancel and failure results, the SATA branch and the
// S.M.A.R.T. refresh, and the partition reader.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TestMachine.h"
#include "api/DriveReport.h"
#include "api/DriveScan.h"
#include "api/StorageApi.h"
#include "cmn/CoreData.h"
#include "cmn/FsUtil.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

using namespace StorageApi;
using testsupport::ScopedMachine;
using testsupport::small;

namespace {

constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kSmart = 0xB0;

sim::DriveSpec sata(uint32_t n) {
  sim::DriveSpec s = small(sim::presets::sataSystemSsd(n));
  return s;
}

// An NVMe drive behind a RAID-mode controller: the adapter says RAID, the device NVMe.
sim::DriveSpec nvmeBehindRaid(uint32_t n) {
  sim::DriveSpec s = small(sim::presets::nvmeSsd(n));
  s.adapterBusType = 8;
  // Real drives pad the serial with leading blanks.
  s.sections["nvme"]["serial"] = "    VMN2404C00012AB7";
  return s;
}

void threeDrives(sim::MachineBuilder& b) {
  b.addDrive(sata(0));
  b.addDrive(nvmeBehindRaid(2));
  b.addDrive(small(sim::presets::usbBridgedSsd(3)));
  b.withLayout(0, {{"EFI system partition", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 2048, 8192},
                   {"Basic data partition", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
  b.withLayout(3, {{"", "0x07", 2048, 4096}, {"", "0x0C", 0, 0}}, false);
  sim::VolumeSpec v;
  v.partitions = {{0, 2}};
  v.mountPoints = {"E:\\"};
  b.withVolume(v);
}

uint32_t commandsTo(sim::Machine& m, uint32_t drive, uint32_t ioctl) {
  uint32_t n = 0;
  for (const auto& r : m.log().all())
    if (r.drive == drive && r.ioctl == ioctl) ++n;
  return n;
}

// The ATA command of a logged ATA pass-through request (the task file's command register).
int ataCommand(const sim::CommandRecord& r) {
  return r.ioctl == IOCTL_ATA_PASS_THROUGH && r.command.size() >= 7 ? r.command[6] : -1;
}

}  // namespace

TEST(ScanDrive, AllDrivesInOrderWithTheirRecords) {
  ScopedMachine m(threeDrives);
  std::vector<sDriveInfo> drives(2);
  sProgress progress;
  ASSERT_EQ(ScanDrive(drives, false, true, &progress), OK);
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].index, 0u);
  EXPECT_EQ(drives[1].index, 2u);
  EXPECT_EQ(drives[2].index, 3u);

  const sDriveInfo& s = drives[0];
  EXPECT_EQ(s.name, "\\\\.\\PhysicalDrive0");
  EXPECT_EQ(s.identify.model, "Velmora VS560 1TB");  // trailing blanks of the ATA field gone
  EXPECT_EQ(s.identify.serial, "VM2310A0001234");
  EXPECT_EQ(s.identify.firmware, "VS5R1A04");
  EXPECT_EQ(s.busType, 11);
  EXPECT_EQ(s.temperature, 35);
  ASSERT_EQ(s.smartAttributes.count(9), 1u);
  EXPECT_EQ(s.smartAttributes.at(9).rawLow, 2741u);
  ASSERT_EQ(s.partitions.size(), 2u);
  EXPECT_EQ(s.partitions[0].name, L"EFI system partition");
  EXPECT_EQ(s.partitions[1].volume.letter, 'E');
  EXPECT_EQ(s.partitions[1].volume.present, 1);

  const sDriveInfo& n = drives[1];
  EXPECT_EQ(n.busType, 17);  // the device's own bus behind the RAID adapter
  EXPECT_EQ(n.identify.serial, "VMN2404C00012AB7");
  EXPECT_EQ(n.identify.model, "Velmora VN780 2TB");
  EXPECT_FALSE(n.smartAttributes.empty());

  const sDriveInfo& u = drives[2];
  EXPECT_EQ(u.busType, 7);
  EXPECT_EQ(u.identify.model, "Velmora VS560 500GB");
  EXPECT_EQ(u.smartAttributes.at(9).rawLow, 2741u);
  ASSERT_EQ(u.partitions.size(), 2u);
  EXPECT_EQ(u.partitions[0].name, L"MRB partition");

  // Six steps for each of the 13 missing numbers; SATA 1+4+1, NVMe 1+6+1, USB 1+4+1.
  EXPECT_EQ(progress.current.load(), 13u * 6 + 6 + 8 + 6);
  EXPECT_EQ(progress.total.load(), 96u);
  EXPECT_EQ(progress.finished.load(), 1);
  EXPECT_EQ(progress.result.load(), OK);
}

TEST(ScanDrive, DriveFifteenIsTheLastOneProbed) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(sata(15));
    b.addDrive(sata(16));
  });
  std::vector<sDriveInfo> drives;
  ASSERT_EQ(ScanDrive(drives, false, false, nullptr), OK);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].index, 15u);
  EXPECT_EQ(drives[0].name, "\\\\.\\PhysicalDrive15");
}

TEST(ScanDrive, NoDrivesIsNoPermission) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(sata(0)); });
  m->drive(0)->setPresent(false);
  std::vector<sDriveInfo> drives(1);
  sProgress progress;
  EXPECT_EQ(ScanDrive(drives, false, true, &progress), NO_PERMISSION);
  EXPECT_TRUE(drives.empty());
  EXPECT_EQ(progress.result.load(), NO_PERMISSION);
  EXPECT_EQ(progress.current.load(), 96u);
  EXPECT_EQ(progress.finished.load(), 1);
}

TEST(ScanDrive, CancelAfterAnOpenKeepsTheRecordsSoFar) {
  ScopedMachine m(threeDrives);
  sProgress progress;
  // The cancel arrives while drive 2 is scanned; the NVMe scan does not test it, the all-drives
  // scan does after the next open.
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (r.drive == 2) progress.cancel = 1;
  });
  std::vector<sDriveInfo> drives;
  EXPECT_EQ(ScanDrive(drives, false, true, &progress), ABORTED);
  m->log().setObserver(nullptr);
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[1].index, 2u);
  EXPECT_EQ(progress.result.load(), ABORTED);
  EXPECT_EQ(progress.finished.load(), 1);
  EXPECT_EQ(commandsTo(*m, 3, IOCTL_STORAGE_QUERY_PROPERTY), 0u);
}

// A cancel seen by the bus scan: it closes the drive, and nothing more reaches that handle.
TEST(ScanDrive, CancelInsideTheBusScanSendsNothingMoreOnTheClosedDrive) {
  ScopedMachine m(threeDrives);
  sProgress progress;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (ataCommand(r) == kIdentify) progress.cancel = 1;
  });
  sDriveInfo info;
  info.identify.model = "as passed";
  EXPECT_EQ(ScanDrive(0, info, true, true, &progress), ABORTED);
  m->log().setObserver(nullptr);
  EXPECT_EQ(info.identify.model, "as passed");
  EXPECT_EQ(progress.result.load(), ABORTED);
  EXPECT_EQ(progress.finished.load(), 1);
  const auto all = m->log().all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(ataCommand(all.back()), kIdentify) << "requests after the cancel: " << all.back().note;

  // The same in the all-drives scan: the record is kept without status or partitions.
  m->log().clear();
  sProgress again;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (ataCommand(r) == kIdentify) again.cancel = 1;
  });
  std::vector<sDriveInfo> drives;
  EXPECT_EQ(ScanDrive(drives, false, true, &again), ABORTED);
  m->log().setObserver(nullptr);
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_TRUE(drives[0].partitions.empty());
  EXPECT_EQ(ataCommand(m->log().all().back()), kIdentify);
}

// No drive is opened after the last one, so only the bus scan's own result can end the run ABORTED.
TEST(ScanDrive, CancelInsideTheLastDrivesBusScanEndsAborted) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(nvmeBehindRaid(0));
    b.addDrive(sata(4));
  });
  sProgress progress;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (r.drive == 4 && ataCommand(r) == kIdentify) progress.cancel = 1;
  });
  std::vector<sDriveInfo> drives;
  EXPECT_EQ(ScanDrive(drives, false, true, &progress), ABORTED);
  m->log().setObserver(nullptr);
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[1].index, 4u);
  EXPECT_TRUE(drives[1].partitions.empty());
  EXPECT_EQ(progress.result.load(), ABORTED);
  EXPECT_EQ(progress.finished.load(), 1);
  EXPECT_EQ(ataCommand(m->log().all().back()), kIdentify);
}

TEST(ScanDrive, ByNumberAndByPath) {
  ScopedMachine m(threeDrives);
  sDriveInfo info;
  sProgress progress;
  ASSERT_EQ(ScanDrive(3, info, true, true, &progress), OK);
  EXPECT_EQ(info.index, 3u);
  EXPECT_EQ(info.name, "\\\\.\\PhysicalDrive3");
  EXPECT_EQ(info.trimEnabled, 0);
  EXPECT_EQ(progress.total.load(), 6u);
  EXPECT_EQ(progress.current.load(), 6u);
  EXPECT_EQ(progress.result.load(), OK);

  ASSERT_EQ(ScanDrive(0, info, true, false, nullptr), OK);
  EXPECT_EQ(info.trimEnabled, 1);
  EXPECT_TRUE(info.smartAttributes.empty());
  EXPECT_EQ(info.partitions[1].volume.letter, 'E');

  sDriveInfo byPath;
  byPath.index = 2;
  ASSERT_EQ(ScanDrive(std::string("\\\\.\\PhysicalDrive2"), byPath, true, true, nullptr), OK);
  EXPECT_EQ(byPath.index, 2u);
  EXPECT_EQ(byPath.trimEnabled, 0);  // not read by path
  EXPECT_EQ(byPath.identify.model, "Velmora VN780 2TB");

  // Absent drives leave the record as it was.
  sDriveInfo untouched;
  untouched.identify.model = "kept";
  sProgress none;
  EXPECT_EQ(ScanDrive(1, untouched, true, true, &none), ABORTED);
  EXPECT_EQ(ScanDrive(std::string("\\\\.\\PhysicalDrive9"), untouched, true, true, nullptr), ABORTED);
  EXPECT_EQ(ScanDrive(-1, untouched, true, true, nullptr), ABORTED);
  EXPECT_EQ(untouched.identify.model, "kept");
  EXPECT_EQ(none.finished.load(), 0);
  // An adapter that cannot be read, or a TRIM property (by number only).
  m->drive(0)->faults().add(sim::Fault{sim::Fault::Kind::FailRequest, IOCTL_STORAGE_QUERY_PROPERTY});
  EXPECT_EQ(ScanDrive(0, untouched, true, true, nullptr), ABORTED);
  EXPECT_EQ(untouched.identify.model, "kept");
}

TEST(ScanDrive, BusScanFailureIsReportedWithTheRecordStored) {
  ScopedMachine m(threeDrives);
  // S.M.A.R.T. data fails: the identity, adapter and partitions are kept, the scan says FAIL.
  sim::Fault f{sim::Fault::Kind::AtaError};
  f.opcode = kSmart;
  m->drive(0)->faults().add(f);
  for (sProgress* progress : {static_cast<sProgress*>(nullptr), new sProgress}) {
    sDriveInfo info;
    EXPECT_EQ(ScanDrive(0, info, true, true, progress), FAIL);
    EXPECT_EQ(info.identify.model, "Velmora VS560 1TB");
    EXPECT_TRUE(info.smartAttributes.empty());
    EXPECT_EQ(info.partitions.size(), 2u);
    EXPECT_EQ(info.busType, 11);
    if (progress) {
      EXPECT_EQ(progress->result.load(), FAIL);
      EXPECT_EQ(progress->finished.load(), 1);
      delete progress;
    }
  }
  // In the all-drives scan the record is kept and the scan goes on.
  std::vector<sDriveInfo> drives;
  EXPECT_EQ(ScanDrive(drives, false, true, nullptr), OK);
  EXPECT_EQ(drives.size(), 3u);
}

TEST(ScanDriveSataBus, FailuresWithAndWithoutAProgressRecord) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(sata(0)); });
  struct Case {
    int failAfter;  // ATA commands that pass before the failing one (-1: none fails)
    eRetCode result;
    uint64_t current;
    bool identity;
    size_t attributes;
  } const cases[] = {
      {0, FAIL, 5, false, 0},     // IDENTIFY
      {1, FAIL, 1 + 4, true, 0},  // S.M.A.R.T. data
      {2, FAIL, 2 + 3, true, 0},  // thresholds
      {-1, OK, 4, true, 17},
  };
  for (const Case& c : cases) {
    for (bool withProgress : {true, false}) {
      m->drive(0)->faults().clear();
      if (c.failAfter >= 0) {
        sim::Fault f{sim::Fault::Kind::AtaError};
        f.after = c.failAfter;
        m->drive(0)->faults().add(f);
      }
      sPHYDRVINFO drive;
      ASSERT_TRUE(OpenPhysicalDrive(0, drive));
      sDriveInfo info;
      info.identify.model = "as passed";
      sProgress progress;
      const eRetCode r = ScanDrive_SataBus(drive, 0, true, info, withProgress ? &progress : nullptr);
      ClosePhysicalDrive(drive);
      EXPECT_EQ(r, c.result) << c.failAfter << withProgress;
      EXPECT_EQ(info.identify.model, c.identity ? "Velmora VS560 1TB" : "as passed") << c.failAfter;
      EXPECT_EQ(info.smartAttributes.size(), c.attributes) << c.failAfter;
      if (withProgress) {
        EXPECT_EQ(progress.current.load(), c.current) << c.failAfter;
      }
    }
  }
}

TEST(ScanDriveSataBus, WithoutSmartAndOnCancel) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(sata(0)); });
  sPHYDRVINFO drive;
  ASSERT_TRUE(OpenPhysicalDrive(0, drive));
  sDriveInfo info;
  sProgress progress;
  EXPECT_EQ(ScanDrive_SataBus(drive, 0, false, info, &progress), OK);
  EXPECT_EQ(progress.current.load(), 5u);
  EXPECT_TRUE(info.smartAttributes.empty());
  EXPECT_EQ(info.identify.serial, "VM2310A0001234");

  sProgress cancelled;
  cancelled.cancel = 1;
  sDriveInfo untouched;
  EXPECT_EQ(ScanDrive_SataBus(drive, 0, true, untouched, &cancelled), ABORTED);
  EXPECT_EQ(drive.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(cancelled.result.load(), ABORTED);
  EXPECT_EQ(cancelled.finished.load(), 1);
  EXPECT_TRUE(untouched.identify.model.empty());
}

// A 2 TB NVMe drive formatted with 512-byte or with 4096-byte blocks is the same 2 TB: the record
// keeps 512-byte sectors whatever the block size, and the report shows 1863 GB for both, the
// Windows NVMe driver's path and the RAID driver's alike.
TEST(ScanDrive, AnNvmeDriveKeepsItsSizeInEitherBlockFormat) {
  for (const bool raid : {false, true}) {
    for (const uint32_t blockSize : {512u, 4096u}) {
      SCOPED_TRACE(testing::Message() << blockSize << (raid ? " behind the RAID driver" : ""));
      ScopedMachine m([&](sim::MachineBuilder& b) {
        sim::DriveSpec s = sim::presets::nvmeSsd(0);
        s.sections["nvme"]["blockSize"] = blockSize;
        s.sections["nvme"]["behindRaidDriver"] = raid;
        b.addDrive(s);
      });
      sDriveInfo info;
      ASSERT_EQ(ScanDrive(0, info, true, true, nullptr), OK);
      EXPECT_EQ(info.identify.capacity, 3907029168u);
      EXPECT_NE(IdentifyToString(info.identify, 0).find("Capacity(GB): 1863\n"), std::string::npos)
          << IdentifyToString(info.identify, 0);
    }
  }
}

TEST(RefreshSmart, EveryBus) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(sata(0));
    b.addDrive(small(sim::presets::nvmeSsd(1)));
    sim::DriveSpec sas = small(sim::presets::usbBridgedSsd(2));
    sas.adapterBusType = sas.deviceBusType = 10;  // SAS: the bridge's way
    sas.product = "Tessel QRZ";
    b.addDrive(sas);
    b.addDrive(small(sim::presets::usbBridgedSsd(3)));
  });
  sDriveInfo info;
  info.index = 7;
  info.identify.model = "cleared";
  ASSERT_EQ(RefreshSmart("\\\\.\\PhysicalDrive0", info), OK);
  EXPECT_EQ(info.index, 7u);
  EXPECT_TRUE(info.identify.model.empty());
  EXPECT_EQ(info.temperature, 35);
  EXPECT_EQ(info.busType, 11);
  EXPECT_EQ(info.maxTransferSectors, 256u);
  EXPECT_FALSE(info.smartAttributes.empty());
  EXPECT_TRUE(info.name.empty());

  ASSERT_EQ(RefreshSmart("\\\\.\\PhysicalDrive1", info), OK);
  EXPECT_EQ(info.busType, 17);
  EXPECT_EQ(info.smartAttributes.count(382 & 0xFF), 1u);

  ASSERT_EQ(RefreshSmart("\\\\.\\PhysicalDrive2", info), OK);
  EXPECT_EQ(info.busType, 10);
  EXPECT_EQ(info.smartAttributes.at(9).rawLow, 2741u);

  // A plain USB drive is not refreshed.
  EXPECT_EQ(RefreshSmart("\\\\.\\PhysicalDrive3", info), FAIL);
  EXPECT_EQ(RefreshSmart("\\\\.\\PhysicalDrive5", info), NO_PERMISSION);
  EXPECT_TRUE(info.smartAttributes.empty());

  m->drive(0)->faults().add(sim::Fault{sim::Fault::Kind::AtaError});
  EXPECT_EQ(RefreshSmart("\\\\.\\PhysicalDrive0", info), FAIL);
  EXPECT_TRUE(info.smartAttributes.empty());
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(RefreshSmart_SataBus(h, info), -1);
  m->drive(0)->faults().clear();
  EXPECT_EQ(RefreshSmart_SataBus(h, info), 0);
  EXPECT_EQ(info.temperature, 35);
  CloseHandle(h);
}

TEST(ScanPartition, LayoutsAndFailures) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(sata(0));
    b.addDrive(sata(1));
    b.addDrive(sata(2));
    b.withLayout(0, {{"EFI system partition", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 2048, 8192},
                     {"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
    b.withLayout(1, {{"", "0x07", 2048, 4096}, {"", "0x0C", 0, 0}}, false);
  });
  sPartInfo parts;
  ASSERT_EQ(ScanPartitionByPath("\\\\.\\PhysicalDrive0", parts), OK);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, L"EFI system partition");
  EXPECT_EQ(parts[0].number, 1u);
  EXPECT_EQ(parts[0].offset, 2048u * 512);
  EXPECT_EQ(parts[0].length, 8192u * 512);
  EXPECT_EQ(parts[0].sectors, 8192u);
  EXPECT_EQ(parts[0].isGpt, 1);
  // The EFI system partition type, as the GUID lies in memory.
  const Guid efi = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(parts[0].typeId, efi);
  EXPECT_NE(parts[0].partitionId, Guid{});
  EXPECT_EQ(parts[1].name, L"Data");

  ASSERT_EQ(ScanPartitionByPath("\\\\.\\PhysicalDrive1", parts), OK);
  ASSERT_EQ(parts.size(), 2u);  // the two empty MBR slots are not listed
  EXPECT_EQ(parts[0].name, L"MRB partition");
  EXPECT_EQ(parts[1].name, L"MRB partition");
  EXPECT_EQ(parts[0].isGpt, 0);
  EXPECT_EQ(parts[0].typeId, Guid{});

  EXPECT_EQ(ScanPartitionByPath("\\\\.\\PhysicalDrive2", parts), NOT_FOUND);
  EXPECT_TRUE(parts.empty());
  EXPECT_EQ(ScanPartitionByPath("\\\\.\\PhysicalDrive7", parts), NO_PERMISSION);

  m->drive(0)->faults().add(sim::Fault{sim::Fault::Kind::FailRequest, IOCTL_DISK_GET_DRIVE_LAYOUT_EX});
  EXPECT_EQ(ScanPartitionByPath("\\\\.\\PhysicalDrive0", parts), NOT_SUPPORT);
  m->drive(0)->faults().clear();
  // A reply cut short: only whole entries are read, whatever the count says.
  sim::Fault cut{sim::Fault::Kind::ShortReply, IOCTL_DISK_GET_DRIVE_LAYOUT_EX};
  cut.length = 48 + 144 + 10;
  m->drive(0)->faults().add(cut);
  EXPECT_EQ(ScanPartitionByPath("\\\\.\\PhysicalDrive0", parts), OK);
  EXPECT_EQ(parts.size(), 1u);
}

// The Windows side of the same drive: the disk driver's geometry counts sectors of the block size
// in use, and the disk's length is the whole 2 TB in either format.
TEST(ScanDrive, AnNvmeDriveAnswersItsGeometryInTheBlockSizeInUse) {
  for (const uint32_t blockSize : {512u, 4096u}) {
    SCOPED_TRACE(blockSize);
    ScopedMachine m([&](sim::MachineBuilder& b) {
      sim::DriveSpec s = sim::presets::nvmeSsd(0);
      s.sections["nvme"]["blockSize"] = blockSize;
      b.addDrive(s);
    });
    const uint64_t whole = 3907029168ull * 512;
    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_GEOMETRY_EX g{};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof g, &n, nullptr));
    EXPECT_EQ(g.Geometry.BytesPerSector, blockSize);
    EXPECT_EQ(static_cast<uint64_t>(g.DiskSize.QuadPart), whole);
    const uint64_t counted = static_cast<uint64_t>(g.Geometry.Cylinders.QuadPart) * g.Geometry.TracksPerCylinder *
                             g.Geometry.SectorsPerTrack * g.Geometry.BytesPerSector;
    EXPECT_LE(counted, whole);
    EXPECT_GT(counted, whole - 255ull * 63 * blockSize);
    GET_LENGTH_INFORMATION length{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &n, nullptr));
    EXPECT_EQ(static_cast<uint64_t>(length.Length.QuadPart), whole);
    uint64_t size = 0;
    uint32_t sector = 0;
    EXPECT_TRUE(FsUtil::GetDriveGeometry(h, &size, &sector));
    EXPECT_EQ(size, whole);
    EXPECT_EQ(sector, blockSize);
    CloseHandle(h);
  }
}
