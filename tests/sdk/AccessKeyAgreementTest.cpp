// The maker's tunnel key is kept three times: by the flash-tool library (its guard values), by this
// SDK (the bridge key) and by the simulated W35 drive. They must be one value.
#include <gtest/gtest.h>

#include <cstring>

#include "../../UFW_ST/VendorGuardValues.h"
#include "MakerMachine.h"
#include "TestMachine.h"
#include "sim/MachineBuilder.h"
#include "transport/NvmeTunnel.h"

namespace {

testsupport::ScopedMachine w35Drive() {
  return testsupport::ScopedMachine([](sim::MachineBuilder& b) {
    sim::DriveSpec maker = testsupport::small(sim::presets::makerUsbDrive(0));
    maker.sections["sdk"] = {{"family", "w35"}};
    testsupport::makerWithVolume(b, maker);
  });
}

// The key command of the long form with `key` in command dword 13.
int sendKey(uint32_t key) {
  uint8_t block[CNvmepassCommand::kLongBlock] = {0xD0};
  std::memcpy(&block[52], &key, 4);
  CNvmepassCommand t;
  return t.Execute('E', block, nullptr, 0, kDataOut, 10, INVALID_HANDLE_VALUE);
}

}  // namespace

TEST(AccessKeyAgreement, TheLibraryTheSdkAndTheSimulatedDriveHoldOneKey) {
  EXPECT_EQ(vendorguard::kAccessKey, kBridgeKey);
  auto m = w35Drive();
  // The drive takes the library's key and refuses any other.
  EXPECT_NE(sendKey(vendorguard::kAccessKey ^ 0x00010000u), 0);
  EXPECT_EQ(sendKey(vendorguard::kAccessKey), 0);
}
