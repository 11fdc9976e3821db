// The USB branch of the drive scan and refresh on the maker's drives, the older family, UASP
// drives and plain SAT drives; the controller SDK lookups over the SDK stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestMachine.h"
#include "api/DriveScan.h"
#include "api/StorageApi.h"
#include "api/UsbBus.h"
#include "cmn/ControllerSdk.h"
#include "cmn/CoreData.h"
#include "platform/win32.h"
#include "sim/ControllerSdk.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

using namespace StorageApi;
using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// One volume on the whole drive, at `letter`.
void volumeAt(sim::MachineBuilder& b, uint32_t drive, const std::string& mount) {
  b.withLayout(drive, {{"", "0x07", 2048, 0}}, false);
  sim::VolumeSpec v;
  v.partitions = {{drive, 1}};
  v.mountPoints = {mount};
  b.withVolume(v);
}

sim::DriveSpec maker(uint32_t n, const std::string& product, const std::string& firmware = "") {
  sim::DriveSpec s = small(sim::presets::makerNvmeBridge(n, product));
  if (!firmware.empty()) s.sections["sdk"] = {{"firmware", firmware}};
  return s;
}

sim::DriveSpec tessel(uint32_t n) {
  sim::DriveSpec s = small(sim::presets::usbBridgedSsd(n));
  s.product = "Tessel QRZ";
  s.vendor = "Velmora";
  s.serial = "TQ0042";
  return s;
}

class UsbScan : public ::testing::Test {
 protected:
  void SetUp() override { QK27Sim_Reset(); }
  void TearDown() override { QK27Sim_Reset(); }

  eRetCode scan(uint32_t number, sDriveInfo& info, bool readSmart = true, sProgress* progress = nullptr) {
    sPHYDRVINFO drive;
    EXPECT_TRUE(OpenPhysicalDrive(number, drive));
    const eRetCode r = ScanDrive_UsbBus(drive, number, readSmart, info, progress);
    ClosePhysicalDrive(drive);
    return r;
  }
};

void makerMachine(sim::MachineBuilder& b) {
  b.addDrive(maker(0, "KLU", "KLU1V0R105"));
  volumeAt(b, 0, "F:\\");
  b.addDrive(maker(1, "Portable KNU 2TB", "KNU2V1R007"));
  volumeAt(b, 1, "G:\\");
  b.addDrive(maker(2, "KMU"));
  volumeAt(b, 2, "H:\\");
  b.addDrive(tessel(3));
  b.addDrive(small(sim::presets::uaspNvmeEnclosure(4, "e6")));
  b.addDrive(small(sim::presets::usbBridgedSsd(5)));
}

}  // namespace

TEST_F(UsbScan, EveryProductBranch) {
  ScopedMachine m(makerMachine);
  struct Case {
    uint32_t drive;
    const char* model;
    const char* serial;
    const char* firmware;
    const char* specVersion;
    int64_t temperature;
    uint64_t lifeLeft;
    uint64_t totalRead;
  } const cases[] = {
      // The maker's drives: descriptor texts, the SDK's firmware, the bridge's health block
      // (life left is the available spare).
      {0, "KLU", "VMK2402A00077", "KLU1V0R105", "UASP", 311 - 273, 100, 1843621000ull},
      {1, "Portable KNU 2TB", "VMK2402A00077", "KNU2V1R007", "UASP", 38, 100, 1843621000ull},
      {2, "KMU", "VMK2402A00077", "MF01000001", "UASP", 38, 100, 1843621000ull},
      // The older family: descriptor texts, S.M.A.R.T. through SAT.
      {3, "Tessel QRZ", "TQ0042", "VS5R1A02", "UASP", 35, 97, 0},
      // A UASP drive: identity and health through its tunnel.
      {4, "Velmora VN780 2TB", "VMN2404C00012AB7", "VN7R2B11", "UASP", 37, 98, 8233412000ull},
      // A plain SAT drive.
      {5, "Velmora VS560 500GB", "VM2209C0004711", "VS5R1A02", nullptr, 35, 97, 0},
  };
  for (const Case& c : cases) {
    sDriveInfo info;
    ASSERT_EQ(scan(c.drive, info), OK) << c.drive;
    EXPECT_EQ(info.identify.model, c.model) << c.drive;
    EXPECT_EQ(info.identify.serial, c.serial) << c.drive;
    EXPECT_EQ(info.identify.firmware, c.firmware) << c.drive;
    if (c.specVersion) {
      EXPECT_EQ(info.specVersion, c.specVersion) << c.drive;
    }
    EXPECT_EQ(info.temperature, c.temperature) << c.drive;
    EXPECT_EQ(info.lifeLeft, c.lifeLeft) << c.drive;
    if (c.totalRead) {
      EXPECT_EQ(info.totalRead, c.totalRead) << c.drive;
    }
    EXPECT_FALSE(info.smartAttributes.empty()) << c.drive;
    EXPECT_EQ(info.name, "\\\\.\\PhysicalDrive" + std::to_string(c.drive));
  }
  sDriveInfo klu;
  ASSERT_EQ(scan(0, klu), OK);
  EXPECT_EQ(klu.identify.vendor, "Velmora");
  EXPECT_EQ(klu.totalWritten, 2210457000ull);
  EXPECT_EQ(klu.identify.capacity, (64ull << 20) / 512);
  uint32_t low = 0, high = 0;
  ASSERT_TRUE(GetSmartAttributeRaw(klu.smartAttributes, 380 & 0xFF, low, high));
  EXPECT_EQ(low, 1417u);
  sDriveInfo uasp;
  ASSERT_EQ(scan(4, uasp), OK);
  EXPECT_EQ(uasp.transferMode, "Unknown");
}

TEST_F(UsbScan, SdkFailures) {
  ScopedMachine m(makerMachine);
  // "KLU": a failed initialisation ends the scan with FAIL; the drive keeps the identity
  // Windows reports, without a firmware version.
  QK27Sim_Fail(QK27SIM_INIT, 5, -1);
  sDriveInfo info;
  info.identify.model = "as passed";
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan(0, info), FAIL);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERROR] UDV_InitAPI ERROR!! - return code = 0x5\n"), std::string::npos);
  EXPECT_NE(out.find("[ERROR] Scan Info - KLU_SDK_Init() failed\n"), std::string::npos);
  EXPECT_EQ(info.identify.model, "KLU");
  EXPECT_EQ(info.name, "\\\\.\\PhysicalDrive0");
  EXPECT_EQ(info.identify.firmware, "");
  EXPECT_TRUE(info.smartAttributes.empty());

  // "KNU": two attempts; the second initialisation succeeds.
  QK27Sim_Reset();
  QK27Sim_Fail(QK27SIM_INIT, 5, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan(1, info), OK);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERROR] Scan Info - KNU_SDK_Init() failed\n"),
            std::string::npos);
  EXPECT_EQ(QK27Sim_Calls(QK27SIM_INIT), 2);
  EXPECT_EQ(info.identify.firmware, "KNU2V1R007");
  // Both fail: FAIL.
  QK27Sim_Reset();
  QK27Sim_Fail(QK27SIM_INIT, 5, 2);
  info.identify.model = "as passed";
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan(1, info), FAIL);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(QK27Sim_Calls(QK27SIM_INIT), 2);
  EXPECT_EQ(info.identify.model, "Portable KNU 2TB");
  // The version lookup fails twice: the scan goes on without a version.
  QK27Sim_Reset();
  QK27Sim_Fail(QK27SIM_GET_INFO, 21, -1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan(1, info), OK);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERROR] Scan Info - KNU_GetFirmwareVersion() failed\n"),
            std::string::npos);
  EXPECT_EQ(QK27Sim_Calls(QK27SIM_INIT), 2);
  EXPECT_EQ(info.identify.firmware, "");
}

TEST_F(UsbScan, ProgressWithoutSmartAndCancel) {
  ScopedMachine m(makerMachine);
  sDriveInfo info;
  sProgress progress;
  EXPECT_EQ(scan(5, info, false, &progress), OK);
  EXPECT_EQ(progress.current.load(), 5u);
  EXPECT_TRUE(info.smartAttributes.empty());
  EXPECT_EQ(info.identify.model, "Velmora VS560 500GB");

  sProgress full;
  EXPECT_EQ(scan(5, info, true, &full), OK);
  EXPECT_EQ(full.current.load(), 4u);

  for (uint32_t n : {0u, 5u}) {
    sProgress cancelled;
    cancelled.cancel = 1;
    sDriveInfo untouched;
    sPHYDRVINFO drive;
    ASSERT_TRUE(OpenPhysicalDrive(n, drive));
    EXPECT_EQ(ScanDrive_UsbBus(drive, n, true, untouched, &cancelled), ABORTED);
    EXPECT_EQ(drive.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(cancelled.result.load(), ABORTED);
    EXPECT_EQ(cancelled.finished.load(), 1);
    EXPECT_TRUE(untouched.identify.model.empty());
  }
}

TEST_F(UsbScan, FailedReadsOfAPlainDrive) {
  ScopedMachine m(makerMachine);
  // S.M.A.R.T. data fails after IDENTIFY: the identity stays and the scan says FAIL, with or
  // without a progress record.
  for (bool withProgress : {false, true}) {
    m->drive(5)->faults().clear();
    sim::Fault f{sim::Fault::Kind::AtaError};
    f.after = 1;
    m->drive(5)->faults().add(f);
    sDriveInfo info;
    sProgress progress;
    EXPECT_EQ(scan(5, info, true, withProgress ? &progress : nullptr), FAIL) << withProgress;
    EXPECT_EQ(info.identify.model, "Velmora VS560 500GB");
    EXPECT_TRUE(info.smartAttributes.empty());
    if (withProgress) {
      EXPECT_EQ(progress.current.load(), 1u + 4);
    }
  }
  // IDENTIFY fails: no identity of the drive's own, FAIL with the one Windows reports.
  m->drive(5)->faults().clear();
  m->drive(5)->faults().add(sim::Fault{sim::Fault::Kind::AtaError});
  sDriveInfo info;
  info.identify.model = "as passed";
  EXPECT_EQ(scan(5, info), FAIL);
  EXPECT_EQ(info.identify.model, m->drive(5)->spec().product);
  EXPECT_EQ(info.name, "\\\\.\\PhysicalDrive5");
  EXPECT_TRUE(info.smartAttributes.empty());
}

TEST_F(UsbScan, SmartThroughSatIsCheckedAndReadOnceMore) {
  ScopedMachine m(makerMachine);
  sDriveInfo clean;
  ASSERT_EQ(scan(5, clean), OK);
  uint32_t hours = 0, high = 0;
  ASSERT_TRUE(GetSmartAttributeRaw(clean.smartAttributes, 9, hours, high));
  const struct {
    const char* name;
    int garbled;  // how many S.M.A.R.T. data reads come back garbled
    eRetCode result;
  } cases[] = {
      {"one garbled read, read again", 1, OK},
      {"garbled twice", 2, FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m->drive(5)->faults().clear();
    sim::Fault f{sim::Fault::Kind::Garbage};
    f.opcode = 0xB0;  // SMART
    f.dataOnly = true;
    f.offset = 2;  // four bytes of the first attribute's entry
    f.length = 4;
    f.remaining = c.garbled;
    m->drive(5)->faults().add(f);
    sDriveInfo info;
    EXPECT_EQ(scan(5, info), c.result);
    EXPECT_EQ(info.identify.model, clean.identify.model);  // the identity stays either way
    if (c.result == OK) {
      uint32_t got = 0;
      ASSERT_TRUE(GetSmartAttributeRaw(info.smartAttributes, 9, got, high));
      EXPECT_EQ(got, hours);
    } else {
      EXPECT_TRUE(info.smartAttributes.empty());
    }
  }
  // The refresh of the older family reads the same way: garbled twice is a failed refresh.
  m->drive(3)->faults().clear();
  sim::Fault f{sim::Fault::Kind::Garbage};
  f.opcode = 0xB0;
  f.dataOnly = true;
  f.offset = 2;
  f.length = 4;
  m->drive(3)->faults().add(f);
  HANDLE h = OpenPhysicalDriveHandle(3);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  sDriveInfo refreshed;
  EXPECT_EQ(RefreshSmart_UsbBus(h, &refreshed), -1);
  CloseHandle(h);
}

TEST_F(UsbScan, TheMakersHealthBlockFailedCutOrZeroIsAFailureWithTheIdentityKept) {
  const struct {
    const char* name;
    sim::Fault fault;
  } cases[] = {
      {"request fails", sim::Fault{sim::Fault::Kind::FailRequest}},
      {"reply cut", sim::Fault{sim::Fault::Kind::ShortReply}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m(makerMachine);
    sim::Fault f = c.fault;
    f.opcode = 0xE6;
    m->drive(0)->faults().add(f);
    sDriveInfo info;
    EXPECT_EQ(scan(0, info), FAIL);
    EXPECT_EQ(info.identify.model, "KLU");
    EXPECT_EQ(info.identify.serial, "VMK2402A00077");
    EXPECT_TRUE(info.smartAttributes.empty());
    EXPECT_EQ(info.temperature, 0);
    HANDLE h = OpenPhysicalDriveHandle(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    sDriveInfo refreshed;
    EXPECT_EQ(RefreshSmart_UsbBus(h, &refreshed), -1);
    CloseHandle(h);
  }
}

TEST_F(UsbScan, DrivesWithoutAnIdentityOfTheirOwnAreListedByWhatWindowsReports) {
  const struct {
    const char* name;
    std::function<sim::DriveSpec()> spec;
  } cases[] = {
      {"a bridge without SAT",
       [] {
         sim::DriveSpec s = small(sim::presets::usbBridgedSsd(0));
         s.sections["bridge"] = {{"sat", false}};
         return s;
       }},
      {"a pooled disk (bus 16)",
       [] {
         sim::DriveSpec s = small(sim::presets::usbBridgedSsd(0));
         s.adapterBusType = 16;
         s.deviceBusType = 16;
         s.sections["bridge"] = {{"sat", false}};
         return s;
       }},
      {"a UASP enclosure whose tunnels fail",
       [] {
         sim::DriveSpec s = small(sim::presets::uaspNvmeEnclosure(0, "e6"));
         s.sections["bridge"]["tunnelFault"] = "fail";
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::DriveSpec spec = c.spec();
    ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(spec); });
    sDriveInfo info;
    EXPECT_EQ(StorageApi::ScanDrive(0, info, true, true, nullptr), FAIL);
    EXPECT_EQ(info.name, "\\\\.\\PhysicalDrive0");
    EXPECT_EQ(info.identify.model, spec.product);
    EXPECT_EQ(info.identify.capacity, (64ull << 20) / 512);
    EXPECT_EQ(info.busType, spec.adapterBusType);
  }
}

TEST_F(UsbScan, AnAllZeroIdentifyIsNoIdentity) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    sim::DriveSpec s = small(sim::presets::usbBridgedSsd(0));
    s.sections["bridge"] = {{"zeroIdentify", true}};
    b.addDrive(s);
  });
  sDriveInfo info;
  info.identify.model = "as passed";
  EXPECT_EQ(scan(0, info), FAIL);
  EXPECT_EQ(info.identify.model, m->drive(0)->spec().product);
}

TEST_F(UsbScan, GeometryFailureKeepsTheIdentifyCapacity) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    sim::DriveSpec s = small(sim::presets::usbBridgedSsd(0));
    s.sections["ata"]["sectors"] = 1000000;  // what IDENTIFY reports, unlike the disk's size
    b.addDrive(s);
  });
  m->drive(0)->faults().add(sim::Fault{sim::Fault::Kind::FailRequest, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX});
  sDriveInfo info;
  ASSERT_EQ(scan(0, info), OK);
  EXPECT_EQ(info.identify.capacity, 1000000u);
  m->drive(0)->faults().clear();
  ASSERT_EQ(scan(0, info), OK);
  EXPECT_EQ(info.identify.capacity, (64ull << 20) / 512);
}

TEST_F(UsbScan, ConcurrentScansOfTwoThreadsAreSerialised) {
  ScopedMachine m(makerMachine);
  std::atomic<bool> secondStarted{false};
  std::atomic<bool> held{false};
  // The first scan's first request waits until the second thread has asked for its scan.
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (r.drive == 5 && !held.exchange(true)) {
      while (!secondStarted) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  sDriveInfo a, b;
  std::thread first([&] { scan(5, a); });
  while (!held) std::this_thread::yield();
  std::thread second([&] {
    secondStarted = true;
    scan(3, b);
  });
  first.join();
  second.join();
  m->log().setObserver(nullptr);
  // Every request of one scan comes before every request of the other.
  std::vector<uint32_t> order;
  for (const auto& r : m->log().all())
    if ((r.drive == 5 || r.drive == 3) && (order.empty() || order.back() != r.drive)) order.push_back(r.drive);
  EXPECT_EQ(order, (std::vector<uint32_t>{5, 3}));
  EXPECT_EQ(a.identify.model, "Velmora VS560 500GB");
  EXPECT_EQ(b.identify.model, "Tessel QRZ");
}

TEST_F(UsbScan, RefreshPerProduct) {
  ScopedMachine m(makerMachine);
  struct Case {
    uint32_t drive;
    int32_t result;
  } const cases[] = {{0, 0}, {1, -1}, {2, -1}, {3, 0}, {4, -1}, {5, -1}};
  for (const Case& c : cases) {
    HANDLE h = CreateFileA(("\\\\.\\PhysicalDrive" + std::to_string(c.drive)).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    sDriveInfo info;
    EXPECT_EQ(RefreshSmart_UsbBus(h, &info), c.result) << c.drive;
    EXPECT_EQ(info.smartAttributes.empty(), c.result != 0) << c.drive;
    if (c.drive == 0) {
      EXPECT_EQ(info.temperature, 38);
      EXPECT_EQ(info.lifeLeft, 100u);
      // The host totals are refreshed too, as the scan sets them.
      EXPECT_EQ(info.totalRead, 1843621000ull);
      EXPECT_EQ(info.totalWritten, 2210457000ull);
    }
    if (c.drive == 3) {
      EXPECT_EQ(info.temperature, 35);
    }
    CloseHandle(h);
  }
  EXPECT_EQ(RefreshSmart_UsbBus(INVALID_HANDLE_VALUE, nullptr), -1);
}

TEST(ParseBridgeHealthBlock, FieldsOfTheBlock) {
  uint8_t block[512] = {};
  block[1] = 0x37;  // 311 K
  block[2] = 0x01;
  block[3] = 97;
  block[4] = 10;
  block[32] = 0xE8;  // 1000 units
  block[33] = 0x03;
  block[39] = 0x01;  // and 2^56
  block[48] = 5;
  block[112] = 0x10;
  block[117] = 0x01;  // 2^40 + 16 power cycles
  block[118] = 0xFF;  // beyond the six bytes read
  block[128] = 7;
  block[144] = 3;
  SmartAttributeMap map;
  EXPECT_EQ(ParseBridgeHealthBlock(block, map), 0);
  auto raw = [&](uint16_t id) {
    uint32_t low = 0, high = 0;
    EXPECT_TRUE(GetSmartAttributeRaw(map, id & 0xFF, low, high)) << id;
    return uint64_t(high) << 32 | low;
  };
  EXPECT_EQ(raw(382), 311u);
  EXPECT_EQ(raw(383), 97u);
  EXPECT_EQ(raw(384), 10u);
  EXPECT_EQ(raw(377), (1ull << 56) + 1000);
  EXPECT_EQ(raw(378), 5u);
  EXPECT_EQ(raw(379), (1ull << 40) + 16);
  EXPECT_EQ(raw(380), 7u);
  EXPECT_EQ(raw(381), 3u);
  EXPECT_EQ(map.size(), 8u);
  EXPECT_EQ(map.at(382 & 0xFF).kind, 1u);
}

class ControllerSdk : public ::testing::Test {
 protected:
  void SetUp() override { QK27Sim_Reset(); }
  void TearDown() override { QK27Sim_Reset(); }
};

TEST_F(ControllerSdk, InitialisationClosesAnEarlierOne) {
  ScopedMachine m(makerMachine);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_SDK_Init(), 1);
  EXPECT_EQ(KLU_SDK_Init(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[INFO] UDV_InitAPI successfully\n[INFO] SDK Version = 20417\n"), std::string::npos);
  EXPECT_GE(QK27Sim_Calls(QK27SIM_CLOSE), 1);
  EXPECT_EQ(QK27Sim_Calls(QK27SIM_LIST), 2);
  // A failed enumeration does not fail the initialisation.
  QK27Sim_Fail(QK27SIM_LIST, 20, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_SDK_Init(), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERROR] Find device ERROR!! 20\n"), std::string::npos);
}

TEST_F(ControllerSdk, FirmwareVersionByTheDisksLetters) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(maker(0, "KLU", "KLU1V0R105"));
    b.withLayout(0, {{"", "0x07", 2048, 40000}, {"", "0x07", 0, 0}}, false);
    sim::VolumeSpec e;
    e.partitions = {{0, 1}};
    e.mountPoints = {"E:\\"};
    b.withVolume(e);
    sim::VolumeSpec f;
    f.partitions = {{0, 2}};
    f.mountPoints = {"F:\\"};
    b.withVolume(f);
    b.addDrive(maker(1, "KLU"));
  });
  ASSERT_EQ(KLU_SDK_Init(), 1);
  // The SDK does not answer for E: but for F:.
  QK27Sim_Fail(QK27SIM_GET_INFO, 34, 1);
  char version[11] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_GetFirmwareVersion(0, version), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(version, "KLU1V0R105");
  EXPECT_STREQ(QK27Sim_AskedLetters(), "EF");

  // A disk without a volume: the SDK is not asked.
  QK27Sim_Reset();
  ASSERT_EQ(KLU_SDK_Init(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_GetFirmwareVersion(1, version), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] There is no volume found with given disk\n");
  EXPECT_STREQ(QK27Sim_AskedLetters(), "");
  // No letter answers.
  QK27Sim_Fail(QK27SIM_GET_INFO, 19, -1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_GetFirmwareVersion(0, version), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] UDV_GetDeviceInfo() return failed - 19\n");
  EXPECT_EQ(KLU_GetFirmwareVersion(0, nullptr), 0);
}

TEST_F(ControllerSdk, StandInChecksItsArguments) {
  ScopedMachine m(makerMachine);
  std::vector<uint8_t> info(kSdkDeviceInfoSize, 0);
  info[0] = 0x35;
  info[1] = 0x01;                                       // 309
  EXPECT_EQ(UDV_GetDeviceInfo('F', info.data()), 75u);  // not initialised
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), 0u);
  EXPECT_EQ(UDV_InitAPI(&version), 76u);
  EXPECT_EQ(UDV_GetDeviceInfo('F', nullptr), 20u);
  EXPECT_EQ(UDV_GetDeviceInfo('1', info.data()), 20u);
  EXPECT_EQ(UDV_GetDeviceInfo('Q', info.data()), 34u);
  EXPECT_EQ(UDV_GetDeviceInfo('F', info.data()), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + kSdkFirmwareOffset), "KLU1V0R105");
  info[0] = 19;
  EXPECT_EQ(UDV_GetDeviceInfo('F', info.data()), 20u);
  std::vector<uint8_t> tokens(2 * kSdkTokenSize, 0);
  tokens[0] = tokens[kSdkTokenSize] = 19;
  uint32_t count = 2;
  // Three maker drives do not fit two slots.
  EXPECT_EQ(UDV_ListTokens(tokens.data(), &count, nullptr, nullptr, 0, 0), 20u);
  EXPECT_EQ(UDV_CloseAPI(), 0u);
  EXPECT_EQ(UDV_CloseAPI(), 77u);
}

TEST_F(ControllerSdk, ListVolumeNamesTakesDriveLettersOnly) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataSystemSsd(0)));
    b.addDrive(maker(1, "KLU"));
    std::vector<sim::PartitionSpec> parts;
    for (int i = 0; i < 18; ++i)
      parts.push_back({"p" + std::to_string(i), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 4096});
    b.withLayout(1, parts);
    for (uint32_t i = 0; i < 17; ++i) {
      sim::VolumeSpec v;
      v.partitions = {{1, i + 1}};
      v.mountPoints = {std::string(1, static_cast<char>('D' + i)) + ":\\"};
      b.withVolume(v);
    }
    // The eighteenth volume is mounted in a folder of D: only.
    sim::VolumeSpec folder;
    folder.partitions = {{1, 18}};
    folder.mountPoints = {"D:\\Mnt\\"};
    b.withVolume(folder);
  });
  std::vector<char> letters;
  EXPECT_EQ(ListVolumeNames(1, &letters), 1);
  ASSERT_EQ(letters.size(), 17u);
  for (size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(letters[i], static_cast<char>('D' + i));
  EXPECT_EQ(ListVolumeNames(0, &letters), 1);
  EXPECT_TRUE(letters.empty());
  EXPECT_EQ(ListVolumeNames(1, nullptr), 0);
}
