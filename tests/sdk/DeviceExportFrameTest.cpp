// The frame of a device export: state and drive checks, the export's own checks, the per-call
// device object and the codes a flow raises.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "SdkTestSupport.h"
#include "api/ExportFrame.h"

// A row passes three gates: the drive byte, the result of the checks lambda, then the flow itself.
// A refusal at either of the first two must come back as the result without the flow being
// entered, which bodyRuns pins.
TEST(RunDeviceExport, ChecksInOrderAndCodesRaisedByTheFlow) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard&) {});
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
  enum Body { Ok, RaiseCode, NoMemory, Logic };
  const struct {
    const char* name;
    uint8_t indexMode;
    uint8_t drive;
    UDV_RESULT checks;
    Body body;
    UDV_RESULT result;
    bool bodyRuns;
  } cases[] = {
      {"letter", 0, 'E', 0, Ok, UDV_OK, true},
      {"lower-case letter", 0, 'e', 0, Ok, UDV_OK, true},
      {"number outside index mode", 0, 3, 0, Ok, UDV_ERR_INVALID_PARAMETER, false},
      {"digit character", 0, '3', 0, Ok, UDV_ERR_INVALID_PARAMETER, false},
      {"number in index mode", 1, 3, 0, Ok, UDV_OK, true},
      {"bad argument", 0, 'E', UDV_ERR_INVALID_PARAMETER, Ok, UDV_ERR_INVALID_PARAMETER, false},
      {"raised code", 0, 'E', 0, RaiseCode, UDV_ERR_VOLUME_BUSY, true},
      {"allocation failure", 0, 'E', 0, NoMemory, UDV_ERR_COMMAND_FAILED, true},
      {"other exception", 0, 'E', 0, Logic, UDV_ERR_COMMAND_FAILED, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, since the same byte 3 is refused with index mode 0 and accepted with index
    // mode 1.
    sdk::state().indexMode = c.indexMode;
    bool ran = false;
    // Capturing starts just before the call and ends right after it, so err holds what this one
    // export printed.
    testing::internal::CaptureStderr();
    const UDV_RESULT r = sdk::RunDeviceExport(
        "UDV_Test", c.drive, [&] { return c.checks; },
        [&](CSCSIFunction& f) -> UDV_RESULT {
          // Set before the switch, so that a flow that leaves by an exception still counts as
          // having run.
          ran = true;
          EXPECT_EQ(f.session().passThroughAllowed, 1);
          switch (c.body) {
            case RaiseCode:
              // Raise leaves by an exception, so the case needs no break. Falling through would
              // throw bad_alloc and turn the expected busy code into UDV_ERR_COMMAND_FAILED.
              sdk::Raise(UDV_ERR_VOLUME_BUSY);
            case NoMemory:
              throw std::bad_alloc();
            case Logic:
              throw std::logic_error("broken");
            case Ok:
              break;
          }
          return UDV_OK;
        });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(ran, c.bodyRuns);
    // Standard exceptions lose their detail in the common result code, so the frame prints the
    // export's name and what() to stderr. A raised code reaches the caller as it is and prints
    // nothing.
    if (c.body == NoMemory) {
      EXPECT_EQ(err, std::string("UDV_Test: ") + std::bad_alloc().what() + "\n");
    } else if (c.body == Logic) {
      EXPECT_EQ(err, "UDV_Test: broken\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(RunDeviceExport, HidModeReachesTheDeviceObject) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard& s) {
    // A server product type without administrator rights makes UDV_InitAPI choose HID mode 1, and
    // the frame then hands the flow a session with pass-through switched off.
    s.osProductType = VER_NT_SERVER;
    s.administrator = false;
  });
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
  ASSERT_EQ(sdk::state().hidMode, 1);
  // Neither 0 nor 1, so a flow that did not run cannot satisfy the last check.
  int allowed = -1;
  EXPECT_EQ(sdk::RunDeviceExport(
                "UDV_Test", 'E', [] { return UDV_OK; },
                [&](CSCSIFunction& f) {
                  allowed = f.session().passThroughAllowed;
                  return UDV_OK;
                }),
            UDV_OK);
  EXPECT_EQ(allowed, 0);
}
