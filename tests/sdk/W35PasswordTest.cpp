// The W35 family's password bodies on the simulated W35 drive: a mode 7 device (secure LUN 0 at
// F:, public LUN 1 at E:) and a mode 8 device (both areas on LUN 0 at E:).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/LibraryState.h"
#include "device/DeviceSession.h"
#include "features/W35Password.h"
#include "sim/Clock.h"
#include "sim/DeviceLocks.h"
#include "sim/Fault.h"
#include "sim/HidFunction.h"
#include "sim/SdkDevice.h"
#include "sim/Volume.h"

namespace {

using namespace sdktest;

constexpr uint64_t kLunBytes = 16ull << 20;
constexpr uint32_t kSecureDrive = 1;
constexpr uint32_t kPublicDrive = 2;
// A flash of one outside unit (0x800000 sectors) and a secure area of 16 MiB.
constexpr uint64_t kOneUnitFlash = 0x800000ull * 512 + kLunBytes;

nlohmann::json controller(const nlohmann::json& extra) {
  nlohmann::json s = {{"family", "w35"},          {"mode", 7},        {"firmware", "W35B0307"},
                      {"status", {0, 0, 0, 1}},   {"publicUnits", 0}, {"rd", {{"total", kLunBytes / 512}}},
                      {"serial", "W35SERIAL0001"}};
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Mode 7: the secure LUN (no partition table) at F: and the public LUN at E:. Mode 8 and 3: one
// LUN at E: (no partition table either).
// In HID mode (a server run by a non-administrator) the drive answers through its HID function.
// Each LUN's image is the flash of `lunBytes`, which the drive divides as its INFO page's units say.
testsupport::ScopedMachine w35Machine(const nlohmann::json& extra = nlohmann::json::object(), bool hid = false,
                                      uint64_t lunBytes = kLunBytes) {
  nlohmann::json c = controller(extra);
  if (hid) c["hid"] = {{"mode", 2}};
  const uint32_t mode = c["mode"].get<uint32_t>();
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    if (hid) {
      b.system().osProductType = VER_NT_SERVER;
      b.system().administrator = false;
    }
    auto luns = sim::presets::sdkOlderDevice(1, mode == 7 ? 7 : 3, "w35dev");
    for (auto& l : luns) l.capacityBytes = lunBytes;
    nlohmann::json first = luns[0].sections["sdk"];
    for (const auto& [k, v] : c.items()) first[k] = v;
    if (mode == 7) first["secure"] = true;
    luns[0].sections["sdk"] = first;
    for (auto& l : luns) b.addDrive(l);
    if (mode == 7) {
      sim::VolumeSpec secure;
      secure.partitions = {{kSecureDrive, 0}};
      secure.fileSystem = "FAT32";
      secure.mountPoints = {"F:\\"};
      b.withVolume(secure);
      if (lunBytes == kLunBytes) {
        addVolume(b, kPublicDrive, 'E');
      } else {
        // FAT does not reach a flash of whole units.
        b.withLayout(kPublicDrive, {{"Data", kDataGuid, 0, 0}});
        sim::VolumeSpec large;
        large.partitions = {{kPublicDrive, 1}};
        large.fileSystem = "exFAT";
        large.mountPoints = {"E:\\"};
        b.withVolume(large);
      }
    } else {
      // A removable drive keeps its letter whatever its first sectors hold.
      sim::VolumeSpec whole;
      whole.partitions = {{kSecureDrive, 0}};
      whole.fileSystem = "FAT32";
      whole.mountPoints = {"E:\\"};
      b.withVolume(whole);
    }
  });
}

// The drive holds the password "Secret-7" with the secure LUN locked and hidden.
void holdPassword(sim::Machine& m, std::vector<unsigned> status = {1, 0, 0, 0}) {
  setSdkKey(m, "password", padded("Secret-7", 16));
  setSdkKey(m, "secureHidden", true);
  setSdkKey(m, "status", status);
}

// A status block the drive answers in place of its own from the (after + 1)th status read on.
nlohmann::json statusAnswer(const char* data, uint32_t after = 0) {
  nlohmann::json a = {{"cdb", "06 07 00"}, {"data", data}};
  if (after) a["after"] = after;
  return a;
}

std::vector<unsigned> statusOf(sim::Machine& m) {
  const nlohmann::json s = m.drives()[0]->spec().sections["sdk"];
  std::vector<unsigned> st = s.value("status", std::vector<unsigned>{});
  st.resize(8, 0);
  return st;
}

// The W35 commands, the show and hide commands and SYNCHRONIZE CACHE in the order sent, by note.
std::vector<std::string> flowNotes(sim::Machine& m) {
  std::vector<std::string> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
    if (r.note.rfind("06 07 0", 0) == 0 && r.note != "06 07 00 status")
      out.push_back(r.note);
    else if (r.note.rfind("06 B3", 0) == 0 || r.note == "SYNCHRONIZE CACHE")
      out.push_back(r.note);
  return out;
}

const sim::CommandRecord* firstWith(sim::Machine& m, const std::string& prefix) {
  static sim::CommandRecord found;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
    if (hexOf(r.command).rfind(prefix, 0) == 0) {
      found = r;
      return &found;
    }
  return nullptr;
}

// The secure LUN after a reset that found the 8 sectors behind sector 128 marked with 0xA5: 128
// zeroed sectors before the mark, or a sound file system that ends within the LUN.
void checkRebuilt(testsupport::ScopedMachine& m, uint32_t fs) {
  if (fs == 0) {
    std::vector<uint8_t> expected(136 * 512, 0);
    std::fill(expected.begin() + 128 * 512, expected.end(), 0xA5);
    EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 136), expected);
    return;
  }
  checkFileSystem(m, kSecureDrive, fs, kLunBytes / 512);
  const auto mbr = sectorsOf(*m, kSecureDrive, 0, 1);
  const uint64_t end =
      fs == 1 ? uint64_t(formattest::le32(&mbr[454])) + formattest::le32(&mbr[458]) : formattest::le64(&mbr[72]);
  EXPECT_LE(end, kLunBytes / 512);
}

const uint8_t kSecret[] = "Secret-7";
constexpr uint32_t kSecretLength = 8;

class W35Password : public PasswordSuite {};

}  // namespace

TEST_F(W35Password, PasswordArgumentsRefusedBeforeTheDrive) {
  auto m = w35Machine();
  list();
  for (const auto& p : badPasswords()) {
    SCOPED_TRACE(p.what);
    m->log().clear();
    EXPECT_EQ(W35_Login('E', p.password, p.length), 20);
    EXPECT_EQ(W35_SetPassword('E', p.password, p.length, nullptr, 0, 0, "", 0), 20);
    EXPECT_EQ(W35_ChangePassword('E', p.password, p.length, kSecret, kSecretLength, nullptr, 0), 20);
    EXPECT_EQ(W35_ChangePassword('E', kSecret, kSecretLength, p.password, p.length, nullptr, 0), 20);
    EXPECT_EQ(W35_DisablePassword('E', p.password, p.length), 20);
    EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
    EXPECT_EQ(W35_Logout('E', p.password, p.length, 0), 20);
    EXPECT_EQ(countPrefix(*m, "06 07"), 0u);
    EXPECT_EQ(countPrefix(*m, "06 B3"), 0u);
  }
  m->log().clear();
  const std::string label(2048, 'L');
  const uint8_t hint[33] = {};
  EXPECT_EQ(W35_SetPassword('E', kSecret, kSecretLength, nullptr, 0, 1, label.c_str(), 1), 20);
  EXPECT_EQ(W35_SetPassword('E', kSecret, kSecretLength, nullptr, 4, 0, "", 0), 20);
  EXPECT_EQ(W35_SetPassword('E', kSecret, kSecretLength, hint, 33, 0, "", 0), 20);
  EXPECT_EQ(W35_SetPassword('E', kSecret, kSecretLength, nullptr, 0, 2, "", 0), 20);
  EXPECT_EQ(W35_SetPassword('E', kSecret, kSecretLength, nullptr, 0, 0, "", 3), 20);
  EXPECT_EQ(W35_ChangePassword('E', kSecret, kSecretLength, kSecret, kSecretLength, nullptr, 4), 20);
  EXPECT_EQ(W35_ResetPassword('E', label.c_str(), 1), 20);
  EXPECT_EQ(W35_ResetPassword('E', "", 3), 20);
  EXPECT_EQ(W35_Logout('E', kSecret, kSecretLength, 2), 20);
  EXPECT_EQ(W35_Login('1', kSecret, kSecretLength), 20);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
}

TEST_F(W35Password, LogoutWithoutPasswordWhereTheDriveAllowsIt) {
  const struct {
    const char* what;
    nlohmann::json extra;
    int result;
  } cases[] = {
      {"mode 8", {{"mode", 8}}, 0},
      {"RD byte 302 is 0x66", {{"rd", {{"b302", 0x66}, {"total", kLunBytes / 512}}}}, 0},
      {"neither", nlohmann::json::object(), 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Machine(c.extra);
    list();
    setSdkKey(*m, "status", {1, 0, 0, 1});
    m->log().clear();
    EXPECT_EQ(W35_Logout('E', nullptr, 0, 1), c.result);
    EXPECT_EQ(countPrefix(*m, "06 B3 06 00"), c.result == 0 ? 1u : 0u);
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, Login) {
  const struct {
    const char* what;
    std::vector<unsigned> status;
    const char* password;
    nlohmann::json answers;
    int result;
    bool loginSent;
    bool shown;
  } cases[] = {
      {"no password", {0, 0, 0, 1}, "Secret-7", nlohmann::json::array(), 53, false, true},
      {"already unlocked", {1, 0, 0, 1}, "Secret-7", nlohmann::json::array(), 54, false, true},
      {"wrong password", {1, 0, 0, 0}, "Wrong-7", nlohmann::json::array(), 56, true, false},
      {"locked out", {1, 0, 6, 0}, "Secret-7", nlohmann::json::array(), 57, true, false},
      {"right password", {1, 0, 0, 0}, "Secret-7", nlohmann::json::array(), 0, true, true},
      {"SYNCHRONIZE CACHE fails", {1, 0, 0, 0}, "Secret-7", {failing("35")}, 52, true, false},
      {"show fails", {1, 0, 0, 0}, "Secret-7", {failing("06 B3 06 01")}, 58, true, false},
      {"login command fails", {1, 0, 0, 0}, "Secret-7", {failing("06 07 01")}, 56, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Machine();
    list();
    holdPassword(*m, c.status);
    if (c.status[3] == 1) setSdkKey(*m, "secureHidden", false);
    setAnswers(*m, c.answers);
    m->log().clear();
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(W35_Login('E', reinterpret_cast<const uint8_t*>(c.password), std::strlen(c.password)), c.result);
    const uint64_t elapsed = sim::Clock::instance().nowMs() - before;
    EXPECT_EQ(countPrefix(*m, "06 07 01") > 0, c.loginSent);
    EXPECT_EQ(sim::sdk::mediumHidden(*m->drive(kSecureDrive)), !c.shown);
    if (c.result == 0) {
      EXPECT_EQ(flowNotes(*m), (std::vector<std::string>{"06 07 01 login", "SYNCHRONIZE CACHE", "06 B3 06 01 show"}));
      EXPECT_GE(elapsed, 20000u);
      // The readiness wait goes to the drive letter the caller gave.
      EXPECT_GT(countPrefix(*m, "00 00 00 00 00 00", kPublicDrive), 0u);
      const auto login = firstWith(*m, "06 07 01");
      ASSERT_NE(login, nullptr);
      EXPECT_EQ(login->dataOut, std::vector<uint8_t>({'S', 'e', 'c', 'r', 'e', 't', '-', '7', 0, 0, 0, 0, 0, 0, 0, 0}));
    } else {
      EXPECT_LT(elapsed, 20000u);
    }
    if (std::string(c.what) == "wrong password") {
      EXPECT_EQ(statusOf(*m)[2], 1u);
    }
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, Logout) {
  const struct {
    const char* what;
    std::vector<unsigned> status;
    nlohmann::json answers;
    int result;
    bool hidden;
  } cases[] = {
      {"no password", {0, 0, 0, 1}, nlohmann::json::array(), 53, false},
      {"not unlocked", {1, 0, 0, 0}, nlohmann::json::array(), 55, false},
      {"failed logins exactly 6", {1, 0, 6, 1}, nlohmann::json::array(), 57, false},
      {"failed logins 7", {1, 0, 7, 1}, nlohmann::json::array(), 0, true},
      {"unlocked", {1, 0, 0, 1}, nlohmann::json::array(), 0, true},
      {"hide fails", {1, 0, 0, 1}, {failing("06 B3 06 00")}, 21, false},
      // The secure LUN's writes are not known to be on the medium: it is not hidden over them.
      {"SYNCHRONIZE CACHE fails", {1, 0, 0, 1}, {failing("35")}, 21, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Machine({{"rd", {{"total", kLunBytes / 512}, {"b261", 0x5A}}}});
    list();
    setSdkKey(*m, "status", c.status);
    setAnswers(*m, c.answers);
    m->log().clear();
    DeviceRecord* record = nullptr;
    ASSERT_EQ(sdk::state().current->FindByDrive('E', &record, nullptr), 0);
    std::memset(record->rdPage, 0, sizeof record->rdPage);
    EXPECT_EQ(W35_Logout('E', kSecret, kSecretLength, 0), c.result);
    EXPECT_EQ(sim::sdk::mediumHidden(*m->drive(kSecureDrive)), c.hidden);
    EXPECT_EQ(countPrefix(*m, "06 07 01"), 0u);  // the password never travels
    EXPECT_EQ(record->rdPage[261], 0x5A);
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, LogoutThroughTheExportFailsOnARefusedSynchronizeCache) {
  // Through the export, and on the bridge family's twin: a logout whose SYNCHRONIZE CACHE the
  // drive refuses answers a failure, the secure LUN still shown and its password in force; one
  // the drive takes hides it.
  using Body = std::function<int()>;
  const struct {
    const char* what;
    Body call;
  } bodies[] = {
      {"export", [] { return static_cast<int>(UDV_Logout('E', kSecret, kSecretLength, 0)); }},
      {"bridge twin", [] { return W62_Logout('E', kSecret, kSecretLength, 0); }},
  };
  for (const auto& b : bodies) {
    for (const bool refused : {true, false}) {
      SCOPED_TRACE(testing::Message() << b.what << (refused ? ", refused" : ", taken"));
      auto m = w35Machine();
      list();
      holdPassword(*m, {1, 0, 0, 1});
      setSdkKey(*m, "secureHidden", false);
      setAnswers(*m, refused ? nlohmann::json::array({failing("35")}) : nlohmann::json::array());
      m->log().clear();
      EXPECT_EQ(b.call(), refused ? 21 : 0);
      EXPECT_EQ(sim::sdk::mediumHidden(*m->drive(kSecureDrive)), !refused);
      EXPECT_EQ(countPrefix(*m, "06 B3 06 00"), refused ? 0u : 1u);
      EXPECT_EQ(statusOf(*m)[0], 1u);
      UDV_CloseAPI();
    }
  }
}

TEST_F(W35Password, SetWithoutFormat) {
  auto m = w35Machine();
  list();
  m->log().clear();
  const uint8_t five[] = "Ab3#z";
  std::vector<uint8_t> hint(32);
  for (size_t i = 0; i < hint.size(); ++i) hint[i] = static_cast<uint8_t>('a' + i % 26);
  const uint64_t before = sim::Clock::instance().nowMs();
  ASSERT_EQ(W35_SetPassword('E', five, 5, hint.data(), 32, 0, "", 0), 0);
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 2000u + 4000u + 5000u);
  EXPECT_EQ(flowNotes(*m), (std::vector<std::string>{"06 07 03 set", "06 07 01 login", "SYNCHRONIZE CACHE",
                                                     "06 B3 06 01 show", "SYNCHRONIZE CACHE", "06 B3 06 01 show"}));
  const auto set = firstWith(*m, "06 07 03");
  ASSERT_NE(set, nullptr);
  std::vector<uint8_t> expected(48, 0);
  std::memcpy(expected.data(), five, 5);
  std::memcpy(&expected[16], hint.data(), 32);
  EXPECT_EQ(set->dataOut, expected);
  const auto login = firstWith(*m, "06 07 01");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->dataOut, std::vector<uint8_t>({'A', 'b', '3', '#', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(statusOf(*m)[0], 1u);
  EXPECT_FALSE(sim::sdk::mediumHidden(*m->drive(kSecureDrive)));
  // A password in force: setting another is refused, and it logs out and in again.
  EXPECT_EQ(W35_SetPassword('E', kSecret, kSecretLength, nullptr, 0, 0, "", 0), 49);
  EXPECT_EQ(W35_Logout('E', five, 5, 0), 0);
  EXPECT_TRUE(sim::sdk::mediumHidden(*m->drive(kSecureDrive)));
  EXPECT_EQ(W35_Login('E', kSecret, kSecretLength), 56);
  EXPECT_EQ(W35_Login('E', five, 5), 0);
  EXPECT_FALSE(sim::sdk::mediumHidden(*m->drive(kSecureDrive)));
}

TEST_F(W35Password, SetWithTheSecureLunFormatted) {
  for (uint32_t fs : {0u, 1u, 2u}) {
    SCOPED_TRACE(fs);
    auto m = w35Machine();
    list();
    // A mark behind the 128 sectors the zeroing may write.
    const std::vector<uint8_t> mark(512, 0xA5);
    ASSERT_TRUE(m->drive(kSecureDrive)->image().write(128 * 512, mark.data(), mark.size()));
    ASSERT_NE(sectorsOf(*m, kSecureDrive, 0, 1), std::vector<uint8_t>(512, 0));
    m->log().clear();
    ASSERT_EQ(W35_SetPassword('E', kSecret, kSecretLength, nullptr, 0, 1, "SECURE", fs), 0);
    if (fs == 0) {
      EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 128), std::vector<uint8_t>(65536, 0));
      EXPECT_EQ(sectorsOf(*m, kSecureDrive, 128, 1), mark);
    } else {
      checkFileSystem(m, kSecureDrive, fs, kLunBytes / 512);
    }
    EXPECT_EQ(statusOf(*m)[0], 1u);
    EXPECT_FALSE(sim::sdk::mediumHidden(*m->drive(kSecureDrive)));
    EXPECT_TRUE(lockable('F'));
    EXPECT_TRUE(lockable('E'));
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, ALunOfLargeSectorsIsRefusedBeforeThePasswordChanges) {
  // The file system writers address 512-byte sectors. On a secure LUN of 4096-byte blocks the
  // set with a format and the reset are refused before the drive hears a password command, so
  // the password stays as it was; without a format the set goes on.
  const struct {
    const char* what;
    bool reset;
    uint8_t formatSecure;
    uint32_t fileSystem;
    int result;
  } cases[] = {
      {"set with zeros", false, 1, 0, 81}, {"set with FAT", false, 1, 1, 81}, {"set with exFAT", false, 1, 2, 81},
      {"set without format", false, 0, 1, 0}, {"reset with FAT", true, 0, 1, 81}, {"reset with zeros", true, 0, 0, 81},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = c.reset ? w35Machine({{"mode", 8}, {"blockBytes", 4096}}) : w35Machine({{"blockBytes", 4096}});
    list();
    if (c.reset) {
      holdPassword(*m, {1, 0, 3, 0});
      setSdkKey(*m, "secureHidden", false);
    }
    const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 256);
    m->log().clear();
    const int result = c.reset ? W35_ResetPassword('E', "RESET", c.fileSystem)
                               : W35_SetPassword('E', kSecret, kSecretLength, nullptr, 0, c.formatSecure, "SECURE",
                                                 c.fileSystem);
    EXPECT_EQ(result, c.result);
    if (c.result != 0) {
      EXPECT_EQ(flowNotes(*m), std::vector<std::string>());
      EXPECT_EQ(statusOf(*m)[0], c.reset ? 1u : 0u);
      EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 256), before);
    } else {
      EXPECT_EQ(statusOf(*m)[0], 1u);
    }
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, SetWithFormatFailures) {
  const struct {
    const char* what;
    nlohmann::json extra;
    nlohmann::json answers;
    uint32_t lockFailures;
    int result;
    bool setSent;
  } cases[] = {
      {"refusal flag", {{"status", {0, 0, 0, 1, 0, 0, 1, 0}}}, nlohmann::json::array(), 0, 84, false},
      {"wrong after the login", nlohmann::json::object(), {statusAnswer("0001000100000000", 2)}, 0, 58, true},
      {"locked out after the login", nlohmann::json::object(), {statusAnswer("01ff000100000000", 2)}, 0, 58, true},
      {"never shown", nlohmann::json::object(), {statusAnswer("0100000000000000", 3)}, 0, 58, true},
      {"lock refused in every attempt", nlohmann::json::object(), nlohmann::json::array(), 1000, 50, true},
      {"set command fails", nlohmann::json::object(), {failing("06 07 03")}, 0, 59, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Machine(c.extra);
    list();
    const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 128);
    setAnswers(*m, c.answers);
    if (c.lockFailures) failLocks(*m, kSecureDrive, c.lockFailures);
    m->log().clear();
    EXPECT_EQ(W35_SetPassword('E', kSecret, kSecretLength, nullptr, 0, 1, "SECURE", 1), c.result);
    EXPECT_EQ(countPrefix(*m, "06 07 03") > 0, c.setSent);
    EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 128), before);  // nothing written
    m->drive(kSecureDrive)->faults().clear();
    setAnswers(*m, nlohmann::json::array());
    setSdkKey(*m, "secureHidden", false);
    EXPECT_TRUE(lockable('F'));
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, SetWithFormatFailsWhereTheCacheIsNotWrittenAfterTheFormat) {
  // The fresh file system is on the medium only once the drive wrote its cache: a refused
  // SYNCHRONIZE CACHE after the format fails the set (81), one before it does not.
  const struct {
    const char* what;
    nlohmann::json answers;
    int result;
  } cases[] = {
      {"every one refused", nlohmann::json::array({failing("35")}), 81},
      {"the one before the format refused", nlohmann::json::array({failing("35", 0, 1)}), 0},
      {"none refused", nlohmann::json::array(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Machine();
    list();
    setAnswers(*m, c.answers);
    m->log().clear();
    EXPECT_EQ(W35_SetPassword('E', kSecret, kSecretLength, nullptr, 0, 1, "SECURE", 2), c.result);
    EXPECT_EQ(countPrefix(*m, "35"), 2u);
    // A set that fails takes its password back.
    EXPECT_EQ(statusOf(*m)[0], c.result == 0 ? 1u : 0u);
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, Change) {
  const struct {
    const char* what;
    nlohmann::json extra;
    std::vector<unsigned> status;
    const char* oldPassword;
    nlohmann::json answers;
    char drive;
    int result;
    bool loginSent;
    bool setSent;
  } cases[] = {
      {"failed logins 6",
       nlohmann::json::object(),
       {1, 0, 6, 0},
       "Secret-7",
       nlohmann::json::array(),
       'E',
       57,
       false,
       false},
      {"no password",
       nlohmann::json::object(),
       {0, 0, 0, 1},
       "Secret-7",
       nlohmann::json::array(),
       'E',
       53,
       false,
       false},
      {"wrong old password",
       nlohmann::json::object(),
       {1, 0, 0, 0},
       "Wrong-7",
       nlohmann::json::array(),
       'E',
       56,
       true,
       false},
      {"right old password",
       nlohmann::json::object(),
       {1, 0, 0, 0},
       "Secret-7",
       nlohmann::json::array(),
       'E',
       0,
       true,
       true},
      {"another last check",
       nlohmann::json::object(),
       {1, 0, 0, 0},
       "Secret-7",
       {statusAnswer("0105000000000000", 1)},
       'E',
       59,
       true,
       false},
      {"mode 3 without the chip",
       {{"mode", 3}},
       {1, 0, 0, 0},
       "Secret-7",
       nlohmann::json::array(),
       'E',
       34,
       false,
       false},
      {"mode 3 chip 0x9521",
       {{"mode", 3}, {"patches", {{"DEFAULT", {{"382", 0x95}, {"383", 0x21}}}}}},
       {1, 0, 0, 0},
       "Secret-7",
       nlohmann::json::array(),
       'E',
       0,
       true,
       true},
      {"mode 3 chip 0x9427",
       {{"mode", 3}, {"patches", {{"DEFAULT", {{"382", 0x94}, {"383", 0x27}}}}}},
       {1, 0, 0, 0},
       "Secret-7",
       nlohmann::json::array(),
       'E',
       0,
       true,
       true},
  };
  const uint8_t fresh[] = "Fresh-9";
  const uint8_t hint[] = "the ninth";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Machine(c.extra);
    list();
    holdPassword(*m, c.status);
    setAnswers(*m, c.answers);
    m->log().clear();
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(W35_ChangePassword(c.drive, reinterpret_cast<const uint8_t*>(c.oldPassword), std::strlen(c.oldPassword),
                                 fresh, 7, hint, 9),
              c.result);
    EXPECT_EQ(sim::Clock::instance().nowMs() - before >= 2000, c.result == 0);
    EXPECT_EQ(countPrefix(*m, "06 07 01") > 0, c.loginSent);
    EXPECT_EQ(countPrefix(*m, "06 07 03") > 0, c.setSent);
    if (c.setSent) {
      std::vector<uint8_t> expected(48, 0);
      std::memcpy(expected.data(), fresh, 7);
      std::memcpy(&expected[16], hint, 9);
      EXPECT_EQ(firstWith(*m, "06 07 03")->dataOut, expected);
      EXPECT_EQ(m->drives()[0]->spec().sections["sdk"]["password"], padded("Fresh-9", 16));
    }
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, Disable) {
  const struct {
    const char* what;
    unsigned failedLoginPage;
    std::vector<unsigned> status;
    const char* password;
    nlohmann::json answers;
    int result;
    bool disableSent;
  } cases[] = {
      {"default page count 6", 6, {1, 0, 0, 0}, "Secret-7", nlohmann::json::array(), 57, false},
      {"no password", 0, {0, 0, 0, 1}, "Secret-7", nlohmann::json::array(), 53, false},
      {"last check 0", 0, {1, 0, 0, 0}, "Secret-7", nlohmann::json::array(), 0, true},
      {"last check 1", 0, {1, 0, 0, 0}, "Wrong-7", nlohmann::json::array(), 56, false},
      {"last check 0xFF", 0, {1, 0, 6, 0}, "Secret-7", nlohmann::json::array(), 57, false},
      {"another last check", 0, {1, 0, 0, 0}, "Secret-7", {statusAnswer("0107000000000000", 1)}, 59, false},
      {"disable command fails", 0, {1, 0, 0, 0}, "Secret-7", {failing("06 07 02")}, 56, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Machine({{"loginCounter", c.failedLoginPage}});
    list();
    holdPassword(*m, c.status);
    setAnswers(*m, c.answers);
    m->log().clear();
    EXPECT_EQ(W35_DisablePassword('E', reinterpret_cast<const uint8_t*>(c.password), std::strlen(c.password)),
              c.result);
    EXPECT_EQ(countPrefix(*m, "06 07 02") > 0, c.disableSent);
    EXPECT_EQ(statusOf(*m)[0], c.result == 0 ? 0u : (c.what == std::string("no password") ? 0u : 1u));
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, ResetRebuildsTheSecureArea) {
  // FAT puts a partition table in front of the volume, which the simulated machine does not give
  // the letter; the FAT rebuild is the format step the set-password case checks.
  for (uint32_t fs : {0u, 2u}) {
    SCOPED_TRACE(fs);
    // Mode 8: the secure area shares LUN 0 with the public one; the drive's total is its size.
    auto m = w35Machine({{"mode", 8}});
    list();
    holdPassword(*m, {1, 0, 3, 0});
    setSdkKey(*m, "secureHidden", false);
    const std::vector<uint8_t> mark(8 * 512, 0xA5);
    ASSERT_TRUE(m->drive(kSecureDrive)->image().write(128 * 512, mark.data(), mark.size()));
    m->log().clear();
    ASSERT_EQ(W35_ResetPassword('E', "RESET", fs), 0);
    EXPECT_EQ(flowNotes(*m),
              (std::vector<std::string>{"06 B3 06 00 hide", "06 07 08 rebuild", "06 07 05 clear", "SYNCHRONIZE CACHE",
                                        "06 07 05 01 rebuilt", "06 07 08 01 rebuild end", "SYNCHRONIZE CACHE",
                                        "06 B3 06 00 hide"}));
    checkRebuilt(m, fs);
    EXPECT_EQ(statusOf(*m)[0], 0u);
    EXPECT_TRUE(lockable('E'));
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, ResetFailures) {
  const struct {
    const char* what;
    nlohmann::json extra;
    std::vector<unsigned> status;
    nlohmann::json answers;
    int result;
    bool locked;
  } cases[] = {
      {"refusal flag", nlohmann::json::object(), {1, 0, 0, 1, 0, 0, 1, 0}, nlohmann::json::array(), 84, false},
      {"RD value unreadable", nlohmann::json::object(), {1, 0, 0, 1}, {failing("06 05 52 44")}, 23, false},
      // Known from the pages and the LUNs before the drive is touched.
      {"RD total below the outside area", {{"publicUnits", 1}}, {1, 0, 0, 1}, nlohmann::json::array(), 23, false},
      {"never hidden", nlohmann::json::object(), {1, 0, 0, 1}, {statusAnswer("0100000100000000", 3)}, 51, false},
      {"status poll gives up",
       nlohmann::json::object(),
       {1, 0, 0, 1},
       {{{"cdb", "06 07 00"}, {"status", 2}, {"sense", "70 00 05"}, {"after", 4}, {"count", 10}}},
       51,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json extra = c.extra;
    extra["mode"] = 8;
    auto m = w35Machine(extra);
    list();
    holdPassword(*m, c.status);
    setSdkKey(*m, "secureHidden", false);
    const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 8);
    setAnswers(*m, c.answers);
    m->log().clear();
    // Whether the drive heard from the flow while the public volume was locked.
    const auto v = sim::findVolumeByLetter(*m, 'E');
    ASSERT_TRUE(v);
    const std::string key = sim::DeviceLocks::volumeKey(*m, v->guid);
    bool underLock = false;
    m->log().setObserver([&](const sim::CommandRecord& r) {
      if (r.ioctl == IOCTL_SCSI_PASS_THROUGH_DIRECT && sim::DeviceLocks::instance().locked(key)) underLock = true;
    });
    EXPECT_EQ(W35_ResetPassword('E', "RESET", 1), c.result);
    m->log().setObserver(nullptr);
    EXPECT_EQ(underLock, c.locked);
    EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 8), before);
    EXPECT_EQ(countPrefix(*m, "06 07 08"), 0u);
    EXPECT_EQ(statusOf(*m)[0], 1u);
    setAnswers(*m, nlohmann::json::array());
    EXPECT_TRUE(lockable('E'));
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, ResetEndsWithTheAreaRebuiltOrThePasswordInForce) {
  // Every branch of the reset of both families' bodies (the W62 twin opens the drive its own way):
  // the secure LUN of mode 7 or the shared LUN of mode 8, locked or unlocked, each file system,
  // blocks the writers address or not. The drive drops the password as the rebuild begins, so a
  // LUN the rebuild cannot write is refused before it: 0 comes only with the password gone and
  // the area's start rewritten, a failure with the password in force and the area as it was.
  using Body = int (*)(uint8_t, const char*, uint32_t);
  const struct {
    const char* name;
    Body body;
  } bodies[] = {{"W35", W35_ResetPassword}, {"W62", W62_ResetPassword}};
  for (const auto& b : bodies) {
    for (const uint32_t mode : {7u, 8u}) {
      for (const bool locked : {true, false}) {
        for (const uint32_t fileSystem : {0u, 1u, 2u}) {
          for (const uint32_t block : {512u, 4096u}) {
            SCOPED_TRACE(testing::Message() << b.name << " mode " << mode << (locked ? " locked" : " unlocked")
                                            << " file system " << fileSystem << " blocks " << block);
            auto m = w35Machine({{"mode", mode}});
            largeSectors(*m, block);
            list();
            holdPassword(*m, locked ? std::vector<unsigned>{1, 0, 3, 0} : std::vector<unsigned>{1, 0, 0, 1});
            setSdkKey(*m, "secureHidden", locked);
            const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 64);
            m->log().clear();
            const int result = b.body('E', "RESET", fileSystem);
            const bool rewritten = sectorsOf(*m, kSecureDrive, 0, 64) != before;
            if (block == 512) {
              EXPECT_EQ(result, 0);
              EXPECT_TRUE(rewritten);
              EXPECT_EQ(statusOf(*m)[0], 0u);
            } else {
              EXPECT_EQ(result, 81);
              EXPECT_FALSE(rewritten);
              EXPECT_EQ(statusOf(*m)[0], 1u);
              EXPECT_EQ(countPrefix(*m, "06 07 08") + countPrefix(*m, "06 07 05"), 0u);
            }
            UDV_CloseAPI();
          }
        }
      }
    }
  }
}

TEST_F(W35Password, AResetOverATotalPastTheFlashChangesNothing) {
  // A locked drive presents no secure area to measure: an RD total past the flash's user sectors
  // (2^40 sectors on a flash of 16 MiB) would rebuild an area that ends past the flash. Through
  // the export, in both layouts and each file system, the reset is refused before the drive hears
  // anything that changes it: the password in force, the area as it was, no rebuild begun.
  for (const uint32_t mode : {7u, 8u}) {
    for (const uint32_t fileSystem : {0u, 1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " file system " << fileSystem);
      auto m = w35Machine({{"mode", mode}, {"rd", {{"total", 1ull << 40}}}});
      list();
      holdPassword(*m, {1, 0, 3, 0});
      fillArea(*m, kSecureDrive, 0x6B, 64);
      m->log().clear();
      EXPECT_EQ(UDV_ResetPassword('E', "RESET", fileSystem), 23u);
      EXPECT_EQ(flowNotes(*m), std::vector<std::string>());
      EXPECT_EQ(areaOf(*m, kSecureDrive, 0x6B, 64), "kept");
      EXPECT_EQ(statusOf(*m)[0], 1u);
      EXPECT_EQ(W35_Login('E', kSecret, kSecretLength), 0);
      UDV_CloseAPI();
    }
  }
}

TEST_F(W35Password, ResetEndsTheRebuildOnEveryWayOut) {
  // Between 06 07 08 and 06 07 08 01 the drive takes the public LUN's writes into the secure
  // area. Each step after the rebuild command fails in turn: the flow fails, and the drive is
  // told the rebuild is over all the same.
  const struct {
    const char* what;
    nlohmann::json answer;
    int result;  // 0: any failure
  } cases[] = {
      {"the clear refused", failing("06 07 05 00"), 52},          {"the zero write fails", failing("2A"), 52},
      {"the file system's write fails", failing("2A", 1), 0},     {"the cache sync fails", failing("35"), 52},
      {"the rebuilt report refused", failing("06 07 05 01"), 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Machine({{"mode", 8}});
    list();
    holdPassword(*m, {1, 0, 3, 0});
    setSdkKey(*m, "secureHidden", false);
    setAnswers(*m, nlohmann::json::array({c.answer}));
    m->log().clear();
    const int result = W35_ResetPassword('E', "RESET", 1);
    if (c.result) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_NE(result, 0);
    const auto notes = flowNotes(*m);
    const auto rebuild = std::find(notes.begin(), notes.end(), "06 07 08 rebuild");
    ASSERT_NE(rebuild, notes.end());
    EXPECT_EQ(std::count(rebuild, notes.end(), std::string("06 07 08 01 rebuild end")), 1);
    setAnswers(*m, nlohmann::json::array());
    EXPECT_EQ(m->drives()[0]->spec().sections["sdk"].value("rebuilding", true), false);
    EXPECT_TRUE(lockable('E'));
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, ResetFailsWhenTheDriveRefusesTheRebuildOrItsEnd) {
  // A drive that refused the rebuild command would take the zeros and the file system into the
  // public LUN's own sectors; one that refused the end keeps redirecting the public LUN's writes
  // into the secure area. Neither is a reset that worked.
  const struct {
    const char* what;
    const char* refused;
    bool stillRebuilding;
  } cases[] = {
      {"the rebuild refused", "06 07 08 00", false},
      {"the rebuild end refused", "06 07 08 01", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = w35Machine({{"rd", {{"total", kOneUnitFlash / 512}}}, {"publicUnits", 1}}, false, kOneUnitFlash);
    list();
    holdPassword(*m, {1, 0, 6, 0});
    const std::vector<uint8_t> publicBefore = sectorsOf(*m, kPublicDrive, 0, 2048);
    const std::vector<uint8_t> secureBefore = sectorsOf(*m, kSecureDrive, 0, 2048);
    setAnswers(*m, nlohmann::json::array({failing(c.refused)}));
    m->log().clear();
    EXPECT_EQ(W35_ResetPassword('E', "RESET", 1), 52);
    std::vector<std::string> notes;
    for (const auto& r : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) notes.push_back(r.note);
    ASSERT_NE(std::find(notes.begin(), notes.end(), std::string("scripted ") + c.refused), notes.end());
    EXPECT_EQ(sectorsOf(*m, kPublicDrive, 0, 2048), publicBefore);
    if (!c.stillRebuilding) {
      EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 2048), secureBefore);
      EXPECT_EQ(std::count(notes.begin(), notes.end(), std::string("06 07 08 01 rebuild end")), 1);
    }
    EXPECT_EQ(m->drives()[0]->spec().sections["sdk"].value("rebuilding", false), c.stillRebuilding);
    setAnswers(*m, nlohmann::json::array());
    EXPECT_TRUE(lockable('E'));
    UDV_CloseAPI();
  }
}

TEST_F(W35Password, ResetOnTwoLunsRebuildsTheSecureLunAndKeepsThePublicOne) {
  // The public LUN's volume is the one locked: while the drive rebuilds, the writes through it
  // land in the secure area, and the user's public data stays as it was.
  for (uint32_t fs : {0u, 1u, 2u}) {
    SCOPED_TRACE(fs);
    // The secure area is what the RD total leaves beside the INFO page's outside units: the drive
    // divides its flash into one unit of 0x800000 sectors and the secure LUN's 16 MiB.
    auto m = w35Machine({{"rd", {{"total", kOneUnitFlash / 512}}}, {"publicUnits", 1}}, false, kOneUnitFlash);
    list();
    holdPassword(*m, {1, 0, 6, 0});
    const std::vector<uint8_t> mark(8 * 512, 0xA5);
    ASSERT_TRUE(m->drive(kSecureDrive)->image().write(128 * 512, mark.data(), mark.size()));
    const std::vector<uint8_t> publicBefore = sectorsOf(*m, kPublicDrive, 0, 2048);
    m->log().clear();
    ASSERT_EQ(W35_ResetPassword('E', "RESET", fs), 0);
    EXPECT_EQ(flowNotes(*m),
              (std::vector<std::string>{"06 B3 06 00 hide", "06 07 08 rebuild", "06 07 05 clear", "SYNCHRONIZE CACHE",
                                        "06 07 05 01 rebuilt", "06 07 08 01 rebuild end"}));
    // The zeroing and the rebuilt contents went through the locked public volume.
    size_t writes = 0;
    for (const auto& r : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
      if (r.note.rfind("WRITE", 0) != 0) continue;
      ++writes;
      EXPECT_EQ(r.via, "E:") << r.note;
    }
    EXPECT_GT(writes, 1u);
    EXPECT_EQ(sectorsOf(*m, kPublicDrive, 0, 2048), publicBefore);
    checkRebuilt(m, fs);
    const std::vector<unsigned> st = statusOf(*m);
    EXPECT_EQ(st[0], 0u);
    EXPECT_EQ(st[2], 0u);
    EXPECT_TRUE(sim::sdk::mediumHidden(*m->drive(kSecureDrive)));
    EXPECT_EQ(m->drives()[0]->spec().sections["sdk"].value("rebuilding", true), false);
    EXPECT_TRUE(lockable('E'));
    UDV_CloseAPI();
  }
}

namespace {

// Everything asked of the machine outside the HID function: pass-through, volume locks and
// unlocks, dismounts. The listener's serial read of each re-presentation tries the letter it is
// given; a standard user's open of it for reading is refused, so that read never reaches the drive.
std::vector<std::string> outsideHid(sim::Machine& m, const std::string& hidPath) {
  std::vector<std::string> out;
  for (const auto& r : m.log().all()) {
    if (r.note.rfind("HID", 0) == 0) {
      if (r.via != hidPath) out.push_back(r.note + " via " + r.via);
      continue;
    }
    if (r.ioctl == IOCTL_SCSI_PASS_THROUGH_DIRECT || r.ioctl == IOCTL_SCSI_PASS_THROUGH ||
        r.ioctl == FSCTL_LOCK_VOLUME || r.ioctl == FSCTL_UNLOCK_VOLUME || r.ioctl == FSCTL_DISMOUNT_VOLUME)
      out.push_back(r.note + " via " + r.via);
  }
  return out;
}

size_t hidCount(sim::Machine& m, const std::string& prefix) {
  size_t n = 0;
  for (const auto& r : m.log().all())
    if (r.note == "HID exchange" && hexOf(r.command).rfind(prefix, 0) == 0) ++n;
  return n;
}

// TEST UNIT READY through the HID function: the all-zero CDB without data (the all-zero CDB
// that reads 512 bytes is the HID path's page read).
size_t hidReadinessTests(sim::Machine& m) {
  size_t n = 0;
  for (const auto& r : m.log().all())
    if (r.note == "HID exchange" && r.transferLength == 0 &&
        std::all_of(r.command.begin(), r.command.end(), [](uint8_t b) { return b == 0; }))
      ++n;
  return n;
}

}  // namespace

TEST_F(W35Password, HidModeFlowsStayOnTheHidPath) {
  auto m = w35Machine(nlohmann::json::object(), true);
  list();
  ASSERT_EQ(sdk::state().hidMode, 1);
  const std::string path = sim::hid::interfacePath(*m->drive(kSecureDrive));
  ASSERT_FALSE(path.empty());
  // The HID function's listing knows the device by the secure LUN's letter alone.

  m->log().clear();
  ASSERT_EQ(W35_SetPassword('F', kSecret, kSecretLength, nullptr, 0, 0, "", 0), 0);
  EXPECT_TRUE(outsideHid(*m, path).empty());
  EXPECT_EQ(hidCount(*m, "06 07 03"), 1u);
  EXPECT_EQ(hidCount(*m, "06 B3 06 01"), 2u);
  EXPECT_EQ(hidReadinessTests(*m), 0u);
  EXPECT_EQ(statusOf(*m)[0], 1u);

  m->log().clear();
  ASSERT_EQ(W35_Logout('F', kSecret, kSecretLength, 0), 0);
  EXPECT_TRUE(outsideHid(*m, path).empty());
  EXPECT_EQ(hidCount(*m, "06 B3 06 00"), 1u);
  EXPECT_EQ(hidReadinessTests(*m), 0u);

  m->log().clear();
  ASSERT_EQ(W35_Login('F', kSecret, kSecretLength), 0);
  EXPECT_TRUE(outsideHid(*m, path).empty());
  EXPECT_EQ(hidCount(*m, "06 07 01"), 1u);
  EXPECT_EQ(hidCount(*m, "06 B3 06 01"), 1u);
  EXPECT_EQ(hidReadinessTests(*m), 0u);

  m->log().clear();
  const uint8_t fresh[] = "Fresh-9";
  ASSERT_EQ(W35_ChangePassword('F', kSecret, kSecretLength, fresh, 7, nullptr, 0), 0);
  EXPECT_TRUE(outsideHid(*m, path).empty());
  EXPECT_EQ(hidCount(*m, "06 07 03"), 1u);
  EXPECT_EQ(hidReadinessTests(*m), 0u);

  m->log().clear();
  ASSERT_EQ(W35_DisablePassword('F', fresh, 7), 0);
  EXPECT_TRUE(outsideHid(*m, path).empty());
  EXPECT_EQ(hidCount(*m, "06 07 02"), 1u);
  EXPECT_EQ(hidReadinessTests(*m), 0u);
  EXPECT_EQ(statusOf(*m)[0], 0u);
}

TEST_F(W35Password, HidModeSecureAreaWritesWithoutVolumeLocks) {
  // The commander moves no sectors over a HID path (WRITE(10) refuses it), so the flows that write
  // the secure area get there without a lock and report the refused write.
  auto m = w35Machine(nlohmann::json::object(), true);
  list();
  ASSERT_EQ(sdk::state().hidMode, 1);
  const std::string path = sim::hid::interfacePath(*m->drive(kSecureDrive));
  const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 128);

  // No attempts to show the LUN: its size comes from one capacity read on the HID path, beside
  // the reads of its block size before the password is set and where the format begins; the
  // closing steps still show the secure LUN the password now guards.
  m->log().clear();
  EXPECT_EQ(W35_SetPassword('F', kSecret, kSecretLength, nullptr, 0, 1, "SECURE", 0), 81);
  EXPECT_TRUE(outsideHid(*m, path).empty());
  EXPECT_EQ(hidCount(*m, "25") + hidCount(*m, "9E"), 3u);
  EXPECT_EQ(hidCount(*m, "06 07 03"), 1u);
  EXPECT_EQ(hidCount(*m, "06 B3 06 01"), 1u);
  EXPECT_EQ(hidCount(*m, "2A"), 0u);
  EXPECT_EQ(hidReadinessTests(*m), 0u);
  EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 128), before);
  // The set failed: its password was taken back.
  EXPECT_EQ(statusOf(*m)[0], 0u);

  // The reset: its rebuild could not be written, and the drive would drop the password as it
  // begins: refused before it, the password kept.
  holdPassword(*m, {1, 0, 0, 1});
  setSdkKey(*m, "secureHidden", false);
  m->log().clear();
  EXPECT_EQ(W35_ResetPassword('F', "RESET", 0), 81);
  EXPECT_TRUE(outsideHid(*m, path).empty());
  EXPECT_EQ(hidCount(*m, "06 07 08 00"), 0u);
  EXPECT_EQ(hidCount(*m, "06 07 05 00"), 0u);
  EXPECT_EQ(statusOf(*m)[0], 1u);
  EXPECT_EQ(hidCount(*m, "06 07 05 01"), 0u);
  EXPECT_EQ(hidCount(*m, "06 B3"), 0u);
  EXPECT_EQ(hidCount(*m, "2A"), 0u);
  EXPECT_EQ(hidReadinessTests(*m), 0u);
}

namespace {

// The sweeps' view of the drive: whether a password is set, the password the drive holds,
// whether the secure LUN is hidden, whether the secure area kept its data and whether the drive
// still rebuilds it (taking the public LUN's writes there).
std::string sweptState(sim::Machine& m) {
  const nlohmann::json s = m.drives()[0]->spec().sections["sdk"];
  return std::string(statusOf(m)[0] == 1 ? "set" : "none") + " password " + s.value("password", std::string()) +
         (sim::sdk::mediumHidden(*m.drive(kSecureDrive)) ? " hidden" : " shown") + " area " +
         areaOf(m, kSecureDrive, 0x6B, 64) + (s.value("rebuilding", false) ? " rebuilding" : "");
}

// A sweep's preparation: the drive holds the password with `status` (the secure LUN shown when
// it is unlocked) over a secure area of marked sectors.
std::function<void(sim::Machine&)> holding(std::vector<unsigned> status) {
  return [status](sim::Machine& m) {
    holdPassword(m, status);
    if (status[3] == 1) setSdkKey(m, "secureHidden", false);
    fillArea(m, kSecureDrive, 0x6B, 64);
  };
}

}  // namespace

TEST_F(W35Password, ChangingCallsUnderEachFailedStep) {
  const auto state = sweptState;
  const auto empty = [](sim::Machine& m) { fillArea(m, kSecureDrive, 0x6B, 64); };
  const auto machine = [] { return w35Machine(); };
  const uint8_t fresh[] = "Fresh-9";
  const SweepFlow flows[] = {
      {"W35 set with FAT", machine, empty, [] { return UDV_SetPassword('E', kSecret, kSecretLength, 1, "S", 1); },
       // The format written and the closing steps failed: the area wiped as asked, the password
       // taken back.
       state,
       {{"none password  shown area changed", {UDV_ERR_FORMAT, UDV_ERR_LOGIN_REJECTED, UDV_ERR_MEDIA_DETACH}}}, {}},
      {"W35 set alone", machine, empty, [] { return UDV_SetPassword('E', kSecret, kSecretLength, 0, "", 0); }, state,
       {}, {}},
      {"W35 clear", machine, holding({1, 0, 0, 1}), [] { return UDV_DisablePassword('E', kSecret, kSecretLength); },
       state, {}, {}},
      {"W35 login", machine, holding({1, 0, 0, 0}), [] { return UDV_Login('E', kSecret, kSecretLength); }, state, {},
       {}},
      {"W35 logout", machine, holding({1, 0, 0, 1}), [] { return UDV_Logout('E', kSecret, kSecretLength, 0); }, state,
       {}, {}},
      {"W35 change", machine, holding({1, 0, 0, 1}),
       [&fresh] { return UDV_ChangePassword('E', kSecret, kSecretLength, fresh, 7); }, state, {}, {}},
  };
  for (const SweepFlow& flow : flows) {
    const SweepCount n = sweep(flow);
    std::printf("%s: %zu commands x 4 ways, %zu failure codes\n", flow.what.c_str(), n.steps, n.failures);
  }
}

namespace {

// The reset of `body` under each failed step, locked or unlocked, with each file system given:
// 0 only with the password gone and the secure area rewritten; a failure with the password in
// force over the area as it was, or with both gone as the result names it (the drive dropped the
// password and wiped the area's start, and the rebuild's later steps or its file system failed;
// a drive that refused the rebuild's end still rebuilds). The reset hides the secure LUN of an
// unlocked drive first, and hiding locks it: a failure before the clear leaves the password and
// the data as they were behind a locked LUN, which only the password shows again.
void sweepResets(const char* name, int (*body)(uint8_t, const char*, uint32_t), bool locked,
                 std::initializer_list<uint32_t> fileSystems) {
  const char* const kFileSystems[] = {"no file system", "FAT", "exFAT"};
  const std::vector<NamedState> named = {
      {"none password  hidden area changed", {UDV_ERR_SET_PASSWORD, UDV_ERR_FORMAT}},
      {"none password  shown area changed", {UDV_ERR_SET_PASSWORD, UDV_ERR_FORMAT}},
      {"none password  hidden area changed rebuilding", {UDV_ERR_SET_PASSWORD}},
      {"none password  shown area changed rebuilding", {UDV_ERR_SET_PASSWORD}},
      {"set password " + padded("Secret-7", 16) + " hidden area kept", {}},
  };
  for (const uint32_t fs : fileSystems) {
    const SweepFlow flow{std::string(name) + " reset " + (locked ? "locked, " : "unlocked, ") + kFileSystems[fs],
                         [] { return w35Machine(); },
                         holding(locked ? std::vector<unsigned>{1, 0, 3, 0} : std::vector<unsigned>{1, 0, 0, 1}),
                         [body, fs] { return static_cast<UDV_RESULT>(body('E', "RESET", fs)); },
                         sweptState,
                         named,
                         {}};
    // The caller of a reset does not know the owner's password: no run may leave the old data
    // to it, nor to the library's own.
    SweepGuard guard;
    guard.drive = kSecureDrive;
    const SweepCount n = sweep(flow, {}, guard);
    std::printf("%s: %zu commands x 4 ways, %zu failure codes\n", flow.what.c_str(), n.steps, n.failures);
  }
}

int exportedReset(uint8_t drive, const char* label, uint32_t fileSystem) {
  return static_cast<int>(UDV_ResetPassword(drive, label, fileSystem));
}

}  // namespace

// Each file system once on each family's body, each body locked and unlocked, formatted and not;
// a case each, as each sweep runs minutes under the sanitizers.
TEST_F(W35Password, ResetLockedWithoutFormatUnderEachFailedStep) {
  sweepResets("W35", exportedReset, true, {0u});
}

TEST_F(W35Password, ResetLockedWithFatUnderEachFailedStep) {
  sweepResets("W35", exportedReset, true, {1u});
}

TEST_F(W35Password, TwinResetLockedWithExFatUnderEachFailedStep) {
  sweepResets("W62", W62_ResetPassword, true, {2u});
}

TEST_F(W35Password, ResetUnlockedWithExFatUnderEachFailedStep) {
  sweepResets("W35", exportedReset, false, {2u});
}

TEST_F(W35Password, TwinResetUnlockedWithoutFormatUnderEachFailedStep) {
  sweepResets("W62", W62_ResetPassword, false, {0u});
}

TEST_F(W35Password, TwinResetUnlockedWithFatUnderEachFailedStep) {
  sweepResets("W62", W62_ResetPassword, false, {1u});
}

TEST_F(W35Password, HidModeCallsUnderEachFailedStep) {
  // In HID mode every command goes through the drive's HID function; each is failed in turn as
  // the controller fails one (refused, failed status, gone).
  const auto machine = [] { return w35Machine(nlohmann::json::object(), true); };
  const auto empty = [](sim::Machine& m) { fillArea(m, kSecureDrive, 0x6B, 64); };
  const uint8_t fresh[] = "Fresh-9";
  const SweepFlow flows[] = {
      {"W35 set alone in HID mode", machine, empty,
       [] { return UDV_SetPassword('F', kSecret, kSecretLength, 0, "", 0); }, sweptState, {}, {}},
      {"W35 clear in HID mode", machine, holding({1, 0, 0, 1}),
       [] { return UDV_DisablePassword('F', kSecret, kSecretLength); }, sweptState, {}, {}},
      {"W35 change in HID mode", machine, holding({1, 0, 0, 1}),
       [&fresh] { return UDV_ChangePassword('F', kSecret, kSecretLength, fresh, 7); }, sweptState, {}, {}},
  };
  for (const SweepFlow& flow : flows) {
    const SweepCount n = sweep(flow);
    EXPECT_GT(n.hidSteps, 0u) << flow.what;
    EXPECT_EQ(n.hidSteps, n.steps) << flow.what;
    EXPECT_GT(n.failures, 0u) << flow.what;
    std::printf("%s: %zu commands x 3 ways, %zu failure codes\n", flow.what.c_str(), n.steps, n.failures);
  }
}
