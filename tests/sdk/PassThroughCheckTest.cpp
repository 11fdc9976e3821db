// The pass-through check with a session: the session's allowed byte and its commander's target.
#include <gtest/gtest.h>

#include "SdkTestSupport.h"
#include "device/DeviceSession.h"
#include "device/PassThroughCheck.h"
#include "platform/SecurityLibrary.h"

TEST(DetectPassThroughMode, WritesTheSessionAsTheAnswerSays) {
  const struct {
    const char* name;
    uint32_t product;
    bool administrator;
    bool readable;
    int result;
    // Expected both in the out parameter and in the session's own field; 0x77 means the call left
    // them as they were.
    uint8_t allowed;
    uint8_t targetKind;
  } cases[] = {
      {"workstation", VER_NT_WORKSTATION, false, true, 0, 1, kTargetLetter},
      {"server, administrator", VER_NT_SERVER, true, true, 0, 1, kTargetLetter},
      {"server, no administrator", VER_NT_SERVER, false, true, 0, 0, kTargetHidPath},
      {"version unreadable", VER_NT_SERVER, false, false, 2, 0x77, kTargetLetter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = sdktest::systemMachine([&](sim::SystemBoard& s) {
      s.osProductType = c.product;
      s.administrator = c.administrator;
      s.osVersionReadable = c.readable;
    });
    CDeviceSession session;
    // Starting from the letter kind, only the server row without administrator rights has to show
    // a switch, to kTargetHidPath.
    session.SetTargetKind(kTargetLetter);
    // 0x77 is neither 0 nor 1, so a result that was never written cannot pass for an answer.
    session.passThroughAllowed = 0x77;
    uint8_t allowed = 0x77;
    EXPECT_EQ(DetectPassThroughMode(&session, &allowed), c.result);
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(session.passThroughAllowed, c.allowed);
    EXPECT_EQ(session.GetTargetKind(), c.targetKind);
  }
}

TEST(DetectPassThroughMode, ClosesEveryTokenItOpens) {
  auto m = sdktest::systemMachine([](sim::SystemBoard& s) { s.osProductType = VER_NT_SERVER; });
  // The lowest free handle is handed out first: a leaked token would move it.
  HANDLE probe = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(probe, nullptr);
  // Closed at once, so this handle value is free again when detection runs.
  CloseHandle(probe);
  uint8_t allowed = 0;
  // A null session is accepted: the answer then comes back through the out parameter alone.
  ASSERT_EQ(DetectPassThroughMode(nullptr, &allowed), 0);
  EXPECT_EQ(allowed, 1);
  HANDLE after = CreateThread(
      nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
  // A handle still open from the call would occupy this value and push the new thread to another.
  EXPECT_EQ(after, probe);
  // Created suspended, the thread must be resumed first, or the infinite wait would never return.
  ResumeThread(after);
  WaitForSingleObject(after, INFINITE);
  CloseHandle(after);
}
