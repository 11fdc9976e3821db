// The simulated 7871 boot code checks the access key the command set sends: the two must agree,
// or the burner tests would pass against a drive no real one resembles.
#include <gtest/gtest.h>

#include "FirmwarePackage.h"
#include "UFW_ST/VendorGuardValues.h"
#include "sim/Controller7871.h"

TEST(Burner7871Key, TheSimulatedBootCodeChecksTheLibrarysKey) {
  EXPECT_EQ(testsupport::kBurnerAccessKey, vendorguard::kAccessKey);
  EXPECT_EQ(sim::c7871::kAccessKey, vendorguard::kAccessKey);
}
