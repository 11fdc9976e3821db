// The machine identity both programs report: the first interface that is not the loopback gives
// the address part (down or without an address alike), the disk serial is trimmed, and the MD5 is
// written as 32 lower-case hex digits. Expected digests come from md5sum.
#include <gtest/gtest.h>

#include "MachineIdentity.h"

TEST(MachineIdentity, FirstNonLoopbackInterfaceGivesTheAddress) {
  const struct {
    QList<NetworkInterfaceFacts> interfaces;
    const char* expected;
  } cases[] = {
      {{{true, "00:00:00:00:00:00"}, {false, "AA:BB:CC:DD:EE:FF"}, {false, "11:22:33:44:55:66"}}, "AA:BB:CC:DD:EE:FF"},
      {{{false, ""}, {false, "AA:BB:CC:DD:EE:FF"}}, ""},  // the first one counts, even without an address
      {{{true, "00:00:00:00:00:00"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firstHardwareAddress(c.interfaces), c.expected);
}

TEST(MachineIdentity, DigestOfAddressAndTrimmedSerial) {
  const struct {
    const char* address;
    const char* serial;
    const char* expected;
  } cases[] = {
      {"AA:BB:CC:DD:EE:FF", "  SECOND0002 \r\n", "80d65ba0eec8cd9577f8aad4fbb8f19a"},
      {"", "SECOND0002", "21f7a9729d040137a2a4a5a3deb9daa0"},
      {"02:42:AC:11:00:02", "", "37433a93ff91c7ef96506b7d6cc793ec"},
      {"", "", "d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const auto& c : cases) EXPECT_EQ(machineIdentity(c.address, c.serial), c.expected) << c.address;
}
