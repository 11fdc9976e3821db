// The USB branch of the drive scan and refresh on the maker's drives, the older family, UASP
// drives and plain SAT drives; the controller SDK lookups through the SDK's shared library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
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
#include "sim/Clock.h"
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
  if (!firmware.empty()) s.sections["sdk"]["firmware"] = firmware;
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
  // Leaves the library closed, as the storage layer's next initialisation would.
  void TearDown() override { UDV_CloseAPI(); }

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
      // The maker's drives: descriptor texts, the firmware text as the SDK reads it from the W35
      // drive and the W62 bridges (eight characters), the bridge's health block (life left is
      // the available spare).
      {0, "KLU", "VMK2402A00077", "KLU1V0R1", "UASP", 311 - 273, 100, 1843621000ull},
      {1, "Portable KNU 2TB", "VMK2402A00077", "KNU2V1R0", "UASP", 38, 100, 1843621000ull},
      {2, "KMU", "VMK2402A00077", "WL0A0102", "UASP", 38, 100, 1843621000ull},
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

// Sets a key of the drive's "sdk" section, as the drive's own state.
void setSdkKey(sim::Machine& m, uint32_t drive, const char* key, const nlohmann::json& value) {
  sim::Drive& d = *m.drive(drive);
  d.spec().sections["sdk"][key] = value;
  m.save(d);
}

// Exits with `code` and says why when `ok` is false (the checks of a death test's child).
void require(bool ok, int code, const std::string& what) {
  if (ok) return;
  std::cerr << what << std::endl;
  std::_Exit(code);
}

bool has(const std::string& out, const std::string& line) {
  return out.find(line) != std::string::npos;
}

TEST_F(UsbScan, SdkInitialisationFailures) {
  // The storage layer closes the library only before it initialises it again, and only once it
  // initialised it itself: a library the test initialised first makes the layer's own
  // initialisation fail (76). That needs a process in which the layer has not yet initialised
  // the library, so the scans run in a child of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::optional<ScopedMachine> m(std::in_place, makerMachine);
        uint32_t version = 0;
        require(UDV_InitAPI(&version) == 0, 2, "the test's initialisation failed");
        // "KLU": a failed initialisation ends the scan with FAIL; the drive keeps the identity
        // Windows reports, without a firmware version, and nothing of the device is read.
        sDriveInfo info;
        info.identify.model = "as passed";
        testing::internal::CaptureStdout();
        require(scan(0, info) == FAIL, 3, "KLU scan did not fail");
        std::string out = testing::internal::GetCapturedStdout();
        require(has(out, "[ERROR] UDV_InitAPI ERROR!! - return code = 0x4c\n"), 4, out);
        require(has(out, "[ERROR] Scan Info - KLU_SDK_Init() failed\n"), 5, out);
        require(info.identify.model == "KLU" && info.name == "\\\\.\\PhysicalDrive0", 6, info.identify.model);
        require(info.identify.firmware.empty() && info.smartAttributes.empty(), 7, info.identify.firmware);
        // "KNU": both attempts fail: FAIL.
        info.identify.model = "as passed";
        testing::internal::CaptureStdout();
        require(scan(1, info) == FAIL, 8, "KNU scan did not fail");
        out = testing::internal::GetCapturedStdout();
        size_t attempts = 0;
        for (size_t at = out.find("KNU_SDK_Init() failed"); at != std::string::npos;
             at = out.find("KNU_SDK_Init() failed", at + 1))
          ++attempts;
        require(attempts == 2, 9, out);
        require(info.identify.model == "Portable KNU 2TB" && info.identify.firmware.empty(), 10, info.identify.model);
        // Without the process's exit handlers: the child only reports its checks.
        m.reset();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(UsbScan, SdkDeviceReadFailures) {
  ScopedMachine m(makerMachine);
  // "KNU": its system page cannot be read: the library's error, twice, and the scan goes on
  // without a version.
  setSdkKey(*m, 1, "tunnelFail", {0x80});
  sDriveInfo info;
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan(1, info), OK);
  std::string out = testing::internal::GetCapturedStdout();
  size_t failures = 0;
  for (size_t at = out.find("KNU_GetFirmwareVersion() failed"); at != std::string::npos;
       at = out.find("KNU_GetFirmwareVersion() failed", at + 1))
    ++failures;
  EXPECT_EQ(failures, 2u) << out;
  EXPECT_TRUE(has(out, "[ERROR] UDV_GetDeviceInfo() return failed - 21\n")) << out;
  EXPECT_EQ(info.identify.firmware, "");
  EXPECT_EQ(info.identify.model, "Portable KNU 2TB");
  EXPECT_FALSE(info.smartAttributes.empty());
  // "KLU": its advanced information cannot be read: one failure, and the scan goes on.
  setSdkKey(*m, 0, "answers", nlohmann::json::array({{{"cdb", "C6 00 80"}, {"status", 2}, {"sense", "70 00 05"}}}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(scan(0, info), OK);
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "[ERROR] UDV_GetDeviceInfo() return failed - 21\n")) << out;
  EXPECT_TRUE(has(out, "[ERROR] Scan Info - KLU_GetFirmwareVersion() failed\n")) << out;
  EXPECT_EQ(info.identify.firmware, "");
  // The faults gone, the next scan reads the versions again.
  setSdkKey(*m, 0, "answers", nlohmann::json::array());
  setSdkKey(*m, 1, "tunnelFail", nlohmann::json::array());
  EXPECT_EQ(scan(0, info), OK);
  EXPECT_EQ(info.identify.firmware, "KLU1V0R1");
  EXPECT_EQ(scan(1, info), OK);
  EXPECT_EQ(info.identify.firmware, "KNU2V1R0");
}

TEST_F(UsbScan, ConcurrentScansOfTwoKluDrivesTakeTurnsInTheLibrary) {
  // The library keeps one device list and no lock of its own: the scan's lock is what keeps two
  // threads from initialising and listing it at once.
  ScopedMachine m([](sim::MachineBuilder& b) {
    for (uint32_t n = 0; n < 2; ++n) {
      sim::DriveSpec s = maker(n, "KLU", n ? "KLU2V0R2" : "KLU1V0R1");
      s.serial += std::to_string(n);  // two devices, not two LUNs of one
      b.addDrive(s);
      volumeAt(b, n, n ? "G:\\" : "F:\\");
    }
  });
  std::string firmware[2];
  eRetCode results[2] = {FAIL, FAIL};
  testing::internal::CaptureStdout();
  {
    std::vector<std::thread> threads;
    for (uint32_t n = 0; n < 2; ++n)
      threads.emplace_back([&, n] {
        for (int round = 0; round < 3; ++round) {
          sPHYDRVINFO drive;
          sDriveInfo info;
          if (!OpenPhysicalDrive(n, drive)) return;
          results[n] = ScanDrive_UsbBus(drive, n, false, info, nullptr);
          ClosePhysicalDrive(drive);
          firmware[n] = info.identify.firmware;
          if (results[n] != OK) return;
        }
      });
    for (auto& t : threads) t.join();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(results[0], OK);
  EXPECT_EQ(results[1], OK);
  EXPECT_EQ(firmware[0], "KLU1V0R1");
  EXPECT_EQ(firmware[1], "KLU2V0R2");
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
    std::optional<sim::Fault> fault;  // none: the bridge answers a block of zeros
  } cases[] = {
      {"request fails", sim::Fault{sim::Fault::Kind::FailRequest}},
      {"reply cut", sim::Fault{sim::Fault::Kind::ShortReply}},
      {"block of zeros", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m(makerMachine);
    if (c.fault) {
      sim::Fault f = *c.fault;
      f.opcode = 0xE6;
      m->drive(0)->faults().add(f);
    } else {
      sim::NvmeHealthLog zeros;
      zeros.temperatureKelvin = 0;
      zeros.availableSpare = 0;
      zeros.availableSpareThreshold = 0;
      zeros.percentageUsed = 0;
      const auto block = zeros.block();
      ASSERT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }));
      m->drive(0)->editSection("bridge", [&](nlohmann::json& j) { j["nvmeHealth"] = zeros.toJson(); });
    }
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
  void TearDown() override { UDV_CloseAPI(); }
};

// The reads of a W35 drive's advanced information (the last request of each device information
// call) since `from` records of the log, and the volumes they went through.
struct PageReads {
  size_t count = 0;
  std::set<std::string> via;
};
PageReads pageReads(sim::Machine& m, size_t from) {
  static const std::vector<uint8_t> kAdvanced = {0xC6, 0x00, 0x80};
  PageReads reads;
  const auto all = m.log().all();
  for (size_t i = from; i < all.size(); ++i) {
    const auto& r = all[i];
    if (r.ioctl != IOCTL_SCSI_PASS_THROUGH_DIRECT || r.command.size() < kAdvanced.size() ||
        !std::equal(kAdvanced.begin(), kAdvanced.end(), r.command.begin()))
      continue;
    ++reads.count;
    reads.via.insert(r.via);
  }
  return reads;
}

TEST_F(ControllerSdk, InitialisationClosesAnEarlierOne) {
  ScopedMachine m(makerMachine);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_SDK_Init(), 1);
  EXPECT_EQ(KLU_SDK_Init(), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string lines = "[INFO] UDV_InitAPI successfully\n[INFO] SDK Version = 20251114\n";
  const size_t first = out.find(lines);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(lines, first + 1), std::string::npos) << out;
  // The library is open once the layer initialised it.
  EXPECT_EQ(UDV_CloseAPI(), 0u);
  EXPECT_EQ(UDV_CloseAPI(), 77u);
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
  testing::internal::CaptureStdout();
  ASSERT_EQ(KLU_SDK_Init(), 1);
  testing::internal::GetCapturedStdout();
  // The first letter answers: the library is asked once, and reads the device through a volume of
  // its own.
  size_t from = m->log().size();
  char version[11] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_GetFirmwareVersion(0, version), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(version, "KLU1V0R1");
  const PageReads once = pageReads(*m, from);
  EXPECT_EQ(once.count, 1u);
  EXPECT_EQ(once.via, (std::set<std::string>{"F:"}));

  // A disk without a volume: the library is not asked.
  from = m->log().size();
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_GetFirmwareVersion(1, version), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] There is no volume found with given disk\n");
  EXPECT_EQ(m->log().size(), from);
  // No letter answers: the last failure is told.
  sim::Drive& d = *m->drive(0);
  d.spec().sections["sdk"]["answers"] =
      nlohmann::json::array({{{"cdb", "C6 00 80"}, {"status", 2}, {"sense", "70 00 05"}}});
  m->save(d);
  from = m->log().size();
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_GetFirmwareVersion(0, version), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERROR] UDV_GetDeviceInfo() return failed - 21\n"), std::string::npos) << out;
  const PageReads both = pageReads(*m, from);
  EXPECT_EQ(both.count, 1u);
  EXPECT_EQ(both.via, once.via);
  EXPECT_EQ(KLU_GetFirmwareVersion(0, nullptr), 0);

  // Why one read for two letters: the listing keeps one letter for each LUN of a device, and E:
  // and F: lie on the same LUN, so the later letter is the one listed. The library answers E:
  // with "no device" before any request, and the lookup goes on to F:.
  std::vector<uint8_t> record(kSdkDeviceInfoSize, 0);
  record[0] = kSdkDeviceInfoSize & 0xFF;
  record[1] = kSdkDeviceInfoSize >> 8;
  from = m->log().size();
  EXPECT_EQ(UDV_GetDeviceInfo('E', record.data()), 34u);
  EXPECT_EQ(m->log().size(), from);
  EXPECT_EQ(UDV_GetDeviceInfo('F', record.data()), 21u);
  EXPECT_EQ(pageReads(*m, from).count, 1u);
}

TEST_F(ControllerSdk, ListingWithoutADeviceWaitsOnTheLayersClock) {
  // The library and the program share one layer: its pauses between the listing's attempts run
  // on the test's virtual clock, and the machine it answers from is the test's.
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(tessel(0));
    b.addDrive(small(sim::presets::usbBridgedSsd(1)));
  });
  sim::VirtualTimeScope virtualTime;
  const uint64_t before = sim::Clock::instance().nowMs();
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_SDK_Init(), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sim::Clock::instance().nowMs() - before, 2u * 1500u);
}

TEST_F(ControllerSdk, TheLibraryThroughTheProgramsLink) {
  ScopedMachine m(makerMachine);
  std::vector<uint8_t> info(kSdkDeviceInfoSize, 0);
  info[0] = 0x35;
  info[1] = 0x01;                                       // 309
  EXPECT_EQ(UDV_GetDeviceInfo('F', info.data()), 75u);  // not initialised
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), 0u);
  EXPECT_EQ(version, 0x20251114u);
  EXPECT_EQ(UDV_InitAPI(&version), 76u);
  std::vector<uint8_t> tokens(kSdkTokenSlots * kSdkTokenSize, 0);
  for (uint32_t i = 0; i < kSdkTokenSlots; ++i) tokens[i * kSdkTokenSize] = kSdkTokenSize;
  uint32_t count = kSdkTokenSlots;
  uint32_t none[1] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(UDV_ListTokens(tokens.data(), &count, none, none, 0, 0), 0u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(count, 3u);  // the three maker drives, not the others
  EXPECT_EQ(UDV_GetDeviceInfo('F', nullptr), 20u);
  EXPECT_EQ(UDV_GetDeviceInfo('Q', info.data()), 34u);
  EXPECT_EQ(UDV_GetDeviceInfo('F', info.data()), 0u);
  EXPECT_EQ(UDV_CloseAPI(), 0u);
  EXPECT_EQ(UDV_CloseAPI(), 77u);
}

TEST_F(ControllerSdk, TheLibrarysVolumeHandleAndTheProgramsLockShareOneTable) {
  // While the library reads a device through its own handle on the volume, the program's lock of
  // that volume is refused, as Windows refuses a lock while another handle is open; once the call
  // has closed its handle, the lock is granted. A library with a layer of its own would keep its
  // handles where the program's lock never sees them.
  ScopedMachine m(makerMachine);
  testing::internal::CaptureStdout();
  ASSERT_EQ(KLU_SDK_Init(), 1);
  testing::internal::GetCapturedStdout();
  HANDLE volume = CreateFileA("\\\\.\\F:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  auto lockVolume = [&] {
    DWORD returned = 0;
    return DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
  };
  int attempts = 0;
  bool lockedDuringCall = true;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (r.via != "F:" || attempts++) return;
    lockedDuringCall = lockVolume();
  });
  char version[11] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(KLU_GetFirmwareVersion(0, version), 1);
  testing::internal::GetCapturedStdout();
  m->log().setObserver(nullptr);
  EXPECT_GT(attempts, 0);
  EXPECT_FALSE(lockedDuringCall);
  EXPECT_STREQ(version, "KLU1V0R1");
  EXPECT_TRUE(lockVolume());
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  CloseHandle(volume);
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
