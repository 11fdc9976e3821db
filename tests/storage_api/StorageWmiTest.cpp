#include "api/StorageWmi.h"

#include <gtest/gtest.h>

#include <thread>

#include "TestMachine.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

ScopedMachine ssdAndDisk() {
  return ScopedMachine([](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataSystemSsd(0)));
    auto hdd = small(sim::presets::sataDataSsd(3));
    hdd.sections["wmi"]["mediaType"] = 3;  // a hard disk
    b.addDrive(hdd);
    b.addDrive(small(sim::presets::nvmeSsd(4)));
  });
}

bool isSsd(int drive, bool start = false) {
  bool flag = start;
  getAllDrives(drive, flag);
  return flag;
}

}  // namespace

TEST(getAllDrives, SetsTheFlagOnlyForTheMatchingSolidStateDrive) {
  auto m = ssdAndDisk();
  EXPECT_TRUE(isSsd(0));
  EXPECT_TRUE(isSsd(4));
  EXPECT_FALSE(isSsd(3));       // media type 3 leaves it as it was
  EXPECT_TRUE(isSsd(3, true));  // ... and never clears it
  EXPECT_FALSE(isSsd(7));
}

TEST(getAllDrives, SkipsARowWhoseDeviceIdIsNoNumber) {
  auto m = ssdAndDisk();
  sim::WmiObject bad{
      "MSFT_PhysicalDisk",
      {{"DeviceId", sim::CimType::String, std::string("abc")}, {"MediaType", sim::CimType::UInt16, int64_t(4)}}};
  m->wmi().extraObjects.insert(m->wmi().extraObjects.begin(), {"root\\microsoft\\windows\\storage", bad});
  EXPECT_TRUE(isSsd(4));  // the rows after the bad one are still read
}

TEST(getAllDrives, KeepsTheFlagWhenWmiFailsAndLeavesComAsItFoundIt) {
  auto m = ssdAndDisk();
  std::thread([&m] {
    m->wmi().connectError = WBEM_E_ACCESS_DENIED;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(isSsd(0));
    EXPECT_TRUE(isSsd(0, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not connect. Error code = 0x80041003\nCould not connect. Error code = 0x80041003\n");
    m->wmi().connectError = 0;

    m->wmi().queryErrors["msft_physicaldisk"] = WBEM_E_INVALID_CLASS;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(isSsd(0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Query for MSFT_PhysicalDisk. Error code = 0x80041010\n");

    // Every path uninitialised what it initialised: the thread may now choose another model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
}

// A caller whose thread lives in a single-threaded apartment keeps it: the function's own
// initialisation fails with RPC_E_CHANGED_MODE and must not be undone.
TEST(getAllDrives, LeavesTheCallersApartmentStanding) {
  auto m = ssdAndDisk();
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_TRUE(isSsd(0));
    // Still the caller's apartment: a second initialisation of the same model is counted.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // balanced: free again
    CoUninitialize();
  }).join();
}

TEST(StorageApi_ConnectStorageWmi, ConnectsOrLeavesNothingBehind) {
  auto m = ssdAndDisk();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  ASSERT_EQ(StorageApi::ConnectStorageWmi(&locator, &services), S_OK);
  ASSERT_NE(locator, nullptr);
  ASSERT_NE(services, nullptr);
  services->Release();
  locator->Release();

  m->wmi().connectError = WBEM_E_ACCESS_DENIED;
  testing::internal::CaptureStdout();
  EXPECT_EQ(StorageApi::ConnectStorageWmi(&locator, &services), WBEM_E_ACCESS_DENIED);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(locator, nullptr);
  EXPECT_EQ(services, nullptr);
  CoUninitialize();
}
