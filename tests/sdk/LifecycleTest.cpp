// The lifecycle exports: information text, initialisation, close, the HID-mode query and the
// notification stubs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SdkTestSupport.h"
#include "api/ExportFrame.h"
#include "platform/SecurityLibrary.h"

namespace {

// A device export reduced to the frame: what the frame answers before any device work.
UDV_RESULT frameOnly(uint8_t drive) {
  return sdk::RunDeviceExport(
      "frameOnly", drive, [] { return UDV_OK; }, [](CSCSIFunction&) { return UDV_OK; });
}

const uint8_t kAccessCode[12] = {'k', '7', 'w', '2', 'q', '9', 't', '4', 'v', '6', 'z', 0};

}  // namespace

TEST(UdvLifecycle, StateMachineAsATable) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard&) {});
  uint32_t version = 0;
  uint32_t isHid = 7;
  enum Step { Init, Close, IsHid, Frame, Register, Remove };
  const struct {
    Step step;
    UDV_RESULT result;
  } steps[] = {
      {Frame, UDV_ERR_NOT_INITIALISED},
      {IsHid, UDV_ERR_NOT_INITIALISED},
      {Register, UDV_ERR_NOT_SUPPORTED},
      {Remove, UDV_ERR_NOT_SUPPORTED},
      {Close, UDV_ERR_CLOSE_WITHOUT_INIT},
      {Init, UDV_OK},
      {Register, UDV_ERR_NOT_SUPPORTED},
      {Remove, UDV_ERR_NOT_SUPPORTED},
      {Init, UDV_ERR_ALREADY_INITIALISED},
      {IsHid, UDV_OK},
      {Frame, UDV_OK},
      {Close, UDV_OK},
      {Close, UDV_ERR_CLOSE_WITHOUT_INIT},
      {Frame, UDV_ERR_NOT_INITIALISED},
      {Register, UDV_ERR_NOT_SUPPORTED},
      {Remove, UDV_ERR_NOT_SUPPORTED},
      {Init, UDV_OK},
      {IsHid, UDV_OK},
      {Close, UDV_OK},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    UDV_RESULT r = 0;
    switch (s.step) {
      case Init:
        r = UDV_InitAPI(&version);
        break;
      case Close:
        r = UDV_CloseAPI();
        break;
      case IsHid:
        r = UDV_isHID(&isHid);
        break;
      case Frame:
        r = frameOnly('E');
        break;
      case Register:
        r = UDV_RegisterDeviceNotification(&version, &isHid);
        break;
      case Remove:
        r = UDV_RemoveDeviceNotification(&version);
        break;
    }
    EXPECT_EQ(r, s.result);
  }
  EXPECT_EQ(version, 0x20251114u);
  EXPECT_EQ(isHid, 0u);  // a Windows 10 workstation may use pass-through
}

TEST(UdvLifecycle, SecondInitialisationLeavesTheFirstIntact) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard&) {});
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
  UDV_CTimer* timer = sdk::state().timer;
  ASSERT_NE(timer, nullptr);
  sdk::state().current = &sdk::state().listB;  // as a listing leaves it
  uint32_t again = 0xAAAAAAAA;
  EXPECT_EQ(UDV_InitAPI(&again), UDV_ERR_ALREADY_INITIALISED);
  EXPECT_EQ(again, 0xAAAAAAAAu);
  EXPECT_EQ(sdk::state().timer, timer);
  EXPECT_EQ(sdk::state().current, &sdk::state().listB);
  EXPECT_EQ(sdk::state().initialised, 1);
}

TEST(UdvLifecycle, NullVersionIsRefusedAndInitialisesNothing) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard&) {});
  EXPECT_EQ(UDV_InitAPI(nullptr), UDV_ERR_INVALID_PARAMETER);
  EXPECT_EQ(sdk::state().initialised, 0);
  EXPECT_EQ(sdk::state().timer, nullptr);
  EXPECT_EQ(UDV_CloseAPI(), UDV_ERR_CLOSE_WITHOUT_INIT);
  uint32_t version = 0;
  EXPECT_EQ(UDV_InitAPI(&version), UDV_OK);
}

TEST(UdvLifecycle, InitialisationSetsListsAndCloseClearsOnlyTheCurrentOne) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard&) {});
  sdk::LibraryState& s = sdk::state();
  s.listA.setTag(7);
  s.listB.setTag(9);
  s.indexMode = 1;
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
  EXPECT_EQ(s.current, &s.listA);
  EXPECT_EQ(s.listA.tag(), 0u);
  EXPECT_EQ(s.listB.tag(), 1u);
  EXPECT_EQ(s.indexMode, 1);  // kept until the next listing

  // Two listings: B, then A current; closing clears A only.
  CDeviceList scanned;
  DeviceRecord* r = nullptr;
  ASSERT_EQ(scanned.GetAt(0, &r), 0);
  r->lunCount = 1;
  r->lunLetters[0] = 'E';
  const uint32_t tagBefore = s.currentTag;
  ASSERT_EQ(sdk::CommitListing(scanned, 1), 0);
  ASSERT_EQ(sdk::CommitListing(scanned, 1), 0);
  ASSERT_EQ(s.current, (tagBefore & 1) ? &s.listB : &s.listA);
  CDeviceList& other = s.current == &s.listA ? s.listB : s.listA;
  ASSERT_EQ(UDV_CloseAPI(), UDV_OK);
  EXPECT_EQ(s.current->count(), 0u);
  EXPECT_EQ(other.count(), 1u);  // the other list keeps its records
  EXPECT_EQ(s.timer, nullptr);
  EXPECT_EQ(s.indexMode, 1);

  // Close then initialise again: both lists empty, list A current, index mode as it was.
  ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
  EXPECT_EQ(s.listA.count() + s.listB.count(), 0u);
  EXPECT_EQ(s.current, &s.listA);
  EXPECT_EQ(s.indexMode, 1);
}

TEST(UdvLifecycle, AfterInitialisationEveryLetterIsUnknown) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard&) {});
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
  uint32_t index = 0;
  for (uint8_t letter : {'C', 'e', 'Z'}) EXPECT_EQ(sdk::state().current->FindIndex(letter, &index), 3);
}

TEST(GetDllInfo, AccessCodeGivesTheWholeTextInEveryState) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard&) {});
  std::string expected;
  for (const char* line : {"For : QK27_SDK", "Version : 20120426", "Version : Standard ver 1.11 , 2012.04.26",
                           "Chip : 9383, 9394", "F/W : QK27", "Mode : ", "AES : Disable", "Function List:"})
    expected += std::string(line) + "\r\n";
  const char* names[] = {"GetDllInfo",
                         "UDV_isHID",
                         "UDV_isReady_HIDmode",
                         "UDV_InitAPI",
                         "UDV_CloseAPI",
                         "UDV_ListTokens",
                         "UDV_GetDeviceInfo",
                         "UDV_ReadHiddenArea",
                         "UDV_WriteHiddenArea",
                         "UDV_WriteBlockCDROM",
                         "UDV_ReadBlockCDROM",
                         "UDV_SetDevice_MediaChanged",
                         "UDV_SetPassword",
                         "UDV_Login",
                         "UDV_Logout",
                         "UDV_ChangePassword",
                         "UDV_DisablePassword",
                         "UDV_ResetPassword",
                         "UDV_ResizeCDPartition",
                         "UDV_ResizePublicPartition",
                         "UDV_GetStatus",
                         "UDV_SetWriteProtect",
                         "UDV_GetWriteProtect",
                         "UDV_SetWriteProtect_Temporarily",
                         "UDV_SetPID",
                         "UDV_SetVID",
                         "UDV_SetVendorName",
                         "UDV_SetProductionName",
                         "UDV_SetInquiryRevision",
                         "UDV_GetInquiryRevision",
                         "UDV_FormatPartition",
                         "UDV_GetUnitSize",
                         "UDV_SetSerialNumber"};
  ASSERT_EQ(sizeof names / sizeof names[0], 33u);
  for (const char* n : names) expected += "\t" + std::string(n) + "\r\n";
  ASSERT_EQ(expected.size(), 811u);

  uint32_t version = 0;
  for (int phase = 0; phase < 3; ++phase) {  // before initialisation, initialised, after close
    SCOPED_TRACE(phase);
    if (phase == 1) {
      ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
    }
    if (phase == 2) {
      ASSERT_EQ(UDV_CloseAPI(), UDV_OK);
    }
    std::vector<uint8_t> buffer(900, 0xEE);
    std::memcpy(buffer.data(), kAccessCode, sizeof kAccessCode);
    EXPECT_EQ(GetDllInfo(buffer.data()), UDV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), expected);
    EXPECT_EQ(buffer[811], 0);
    EXPECT_EQ(buffer[812], 0xEE);  // 812 bytes, not one more

    // The same eleven characters followed by any non-zero byte: the version word only.
    std::vector<uint8_t> other(900, 0xEE);
    std::memcpy(other.data(), kAccessCode, 11);
    other[11] = 'x';
    const std::vector<uint8_t> before = other;
    EXPECT_EQ(GetDllInfo(other.data()), UDV_OK);
    EXPECT_EQ(std::vector<uint8_t>(other.begin(), other.begin() + 4), (std::vector<uint8_t>{0x14, 0x11, 0x25, 0x20}));
    EXPECT_TRUE(std::equal(other.begin() + 4, other.end(), before.begin() + 4));

    EXPECT_EQ(GetDllInfo(nullptr), UDV_ERR_INVALID_PARAMETER);
  }
}

namespace {

struct SystemCase {
  const char* name;
  uint32_t major;
  uint32_t product;
  bool administrator;
  bool libraryLoads;
  const char* missing;
  const char* failing;
  bool readable;
  uint32_t isHid;          // what UDV_isHID writes (when it answers 0)
  UDV_RESULT isHidResult;  // 0, or 1 when the version cannot be read
  uint8_t hidModeFlag;     // UDV_InitAPI's flag
  bool libraryLoaded;      // whether the check loaded the security library at all
};

const SystemCase kSystemCases[] = {
    {"windows 10 workstation", 10, 1, false, true, nullptr, nullptr, true, 0, UDV_OK, 0, false},
    {"windows 6 workstation", 6, 1, false, true, nullptr, nullptr, true, 0, UDV_OK, 0, false},
    {"windows 5 workstation", 5, 1, false, true, nullptr, nullptr, true, 1, UDV_OK, 1, true},
    {"server, administrator", 10, 3, true, true, nullptr, nullptr, true, 0, UDV_OK, 0, true},
    {"server, no administrator", 10, 3, false, true, nullptr, nullptr, true, 1, UDV_OK, 1, true},
    {"domain controller, no administrator", 6, 2, false, true, nullptr, nullptr, true, 1, UDV_OK, 1, true},
    {"server, library missing", 10, 3, false, false, nullptr, nullptr, true, 0, UDV_OK, 0, true},
    {"server, FreeSid missing", 10, 3, false, true, "FreeSid", nullptr, true, 0, UDV_OK, 0, true},
    {"server, CheckTokenMembership missing", 10, 3, false, true, "CheckTokenMembership", nullptr, true, 0, UDV_OK, 0,
     true},
    {"server, OpenProcessToken fails", 10, 3, false, true, nullptr, "OpenProcessToken", true, 0, UDV_OK, 0, true},
    {"server, DuplicateToken fails", 10, 3, false, true, nullptr, "DuplicateToken", true, 0, UDV_OK, 0, true},
    {"server, AllocateAndInitializeSid fails", 10, 3, false, true, nullptr, "AllocateAndInitializeSid", true, 0, UDV_OK,
     0, true},
    {"server, CheckTokenMembership fails", 10, 3, false, true, nullptr, "CheckTokenMembership", true, 0, UDV_OK, 0,
     true},
    {"version unreadable", 10, 3, false, true, nullptr, nullptr, false, 0xABCD, UDV_ERR_OS_VERSION, 0, false},
};

}  // namespace

TEST(UdvIsHid, HidModeOverTheSystemMatrix) {
  for (const SystemCase& c : kSystemCases) {
    SCOPED_TRACE(c.name);
    sdktest::LibraryReset reset;
    auto m = sdktest::systemMachine([&](sim::SystemBoard& s) {
      s.osMajorVersion = c.major;
      s.osProductType = c.product;
      s.administrator = c.administrator;
      s.securityLibraryLoads = c.libraryLoads;
      if (c.missing) s.securityFunctionsMissing = {c.missing};
      if (c.failing) s.securityCallsFailing = {c.failing};
      s.osVersionReadable = c.readable;
    });
    platform::resetSecurityLibraryUse();
    uint32_t version = 0;
    ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
    EXPECT_EQ(sdk::state().hidMode, c.hidModeFlag);
    EXPECT_EQ(platform::securityLibraryUse().loads > 0, c.libraryLoaded);
    if (!c.libraryLoaded) {
      EXPECT_EQ(platform::securityLibraryUse().tokenCalls, 0);
    }
    uint32_t isHid = 0xABCD;
    EXPECT_EQ(UDV_isHID(&isHid), c.isHidResult);
    EXPECT_EQ(isHid, c.isHid);
    EXPECT_EQ(UDV_isHID(nullptr), UDV_ERR_INVALID_PARAMETER);
  }
}

TEST(UdvIsHid, AnswersAfreshNotFromTheStoredFlag) {
  sdktest::LibraryReset reset;
  auto m = sdktest::systemMachine([](sim::SystemBoard& s) {
    s.osProductType = 3;
    s.administrator = true;
  });
  uint32_t version = 0;
  ASSERT_EQ(UDV_InitAPI(&version), UDV_OK);
  EXPECT_EQ(sdk::state().hidMode, 0);
  m->system().administrator = false;  // the user's rights changed since initialisation
  uint32_t isHid = 0;
  EXPECT_EQ(UDV_isHID(&isHid), UDV_OK);
  EXPECT_EQ(isHid, 1u);
  EXPECT_EQ(sdk::state().hidMode, 0);
}
