// The password exports on the simulated drives: the older family's flows on a mode 7 device
// (secure LUN 0 at F:, public LUN 1 at E:) and on one-LUN devices (mode 8 and 3 at E:), the W35
// hand-over and the W62 drive.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/LibraryState.h"
#include "api/UdvExports.h"
#include "device/DeviceSession.h"
#include "sim/Clock.h"
#include "sim/DeviceLocks.h"
#include "sim/Fault.h"
#include "sim/SdkDevice.h"
#include "sim/Volume.h"

namespace {

using namespace sdktest;

constexpr uint64_t kLunBytes = 16ull << 20;
constexpr uint32_t kSecureDrive = 1;
constexpr uint32_t kPublicDrive = 2;
constexpr unsigned kA0 = 0xA0, kA1 = 0xA1, kA2 = 0xA2, kA3 = 0xA3;

// Mode 7: the secure LUN (no partition table) at F: and the public LUN at E:. Modes 8 and 3: one
// LUN at E:.
testsupport::ScopedMachine olderMachine(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json c = {{"family", "older"}, {"mode", 7}, {"rd", {{"total", kLunBytes / 512}, {"b261", 0x5A}}}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  const uint32_t mode = c["mode"].get<uint32_t>();
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    if (c.contains("hid")) {
      // A user without the rights to pass commands through reaches the drive over HID only.
      b.system().osProductType = VER_NT_SERVER;
      b.system().administrator = false;
    }
    auto luns = sim::presets::sdkOlderDevice(1, mode == 7 ? 7 : 3, "olddev");
    for (auto& l : luns) l.capacityBytes = kLunBytes;
    nlohmann::json first = luns[0].sections["sdk"];
    for (const auto& [k, v] : c.items()) first[k] = v;
    if (mode == 7) first["secure"] = true;
    luns[0].sections["sdk"] = first;
    for (auto& l : luns) b.addDrive(l);
    sim::VolumeSpec v;
    v.partitions = {{kSecureDrive, 0}};
    v.fileSystem = "FAT32";
    v.mountPoints = {mode == 7 ? "F:\\" : "E:\\"};
    b.withVolume(v);
    if (mode == 7) addVolume(b, kPublicDrive, 'E');
  });
}

const uint8_t kSecret[] = "Secret-7";
constexpr uint32_t kSecretLength = 8;
const uint8_t kWrong[] = "Wrong-77";
const uint8_t kFresh[] = "Fresh-9";
constexpr uint32_t kFreshLength = 7;

nlohmann::json sectionOf(sim::Machine& m) {
  return m.drives()[0]->spec().sections["sdk"];
}

unsigned stateOf(sim::Machine& m) {
  return sectionOf(m).value("passwordState", kA0);
}

// The drive holds "Secret-7" in `state` (0xA1 or 0xA2).
void holdPassword(sim::Machine& m, unsigned state) {
  setSdkKey(m, "password", padded("Secret-7", 16));
  setSdkKey(m, "passwordState", state);
}

// Scripted answers of one LUN alone (each LUN counts its own requests).
void setAnswersOn(sim::Machine& m, uint32_t drive, const nlohmann::json& answers) {
  m.drive(drive)->spec().sections["sdk"]["answers"] = answers;
  m.save(*m.drive(drive));
}

// A block as the command log keeps it: its first 64 bytes.
std::vector<uint8_t> kept(const std::vector<uint8_t>& block) {
  return std::vector<uint8_t>(block.begin(), block.begin() + std::min<size_t>(block.size(), 64));
}

// The password commands, the media change, the counter block and sector writes in order.
std::vector<std::string> flowNotes(sim::Machine& m) {
  std::vector<std::string> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
    if (r.note.rfind("0E", 0) == 0 || r.note.rfind("0D", 0) == 0 || r.note.rfind("06 30", 0) == 0 ||
        r.note.rfind("06 06 00", 0) == 0)
      out.push_back(r.note);
    else if (r.note.rfind("WRITE", 0) == 0 && (out.empty() || out.back() != "WRITE"))
      out.push_back("WRITE");
  return out;
}

std::vector<sim::CommandRecord> commandsWith(sim::Machine& m, const std::string& prefix) {
  std::vector<sim::CommandRecord> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
    if (hexOf(r.command).rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

size_t passwordCommands(sim::Machine& m) {
  return countPrefix(m, "0E") + countPrefix(m, "0D") + countPrefix(m, "06 07");
}

enum class Op { Set, Login, Logout, Change, Disable, Reset };

const char* nameOf(Op op) {
  switch (op) {
    case Op::Set:
      return "set";
    case Op::Login:
      return "login";
    case Op::Logout:
      return "logout";
    case Op::Change:
      return "change";
    case Op::Disable:
      return "disable";
    case Op::Reset:
      return "reset";
  }
  return "";
}

UDV_RESULT run(Op op, const uint8_t* password = kSecret, uint32_t length = kSecretLength, char drive = 'E') {
  const uint8_t d = static_cast<uint8_t>(drive);
  switch (op) {
    case Op::Set:
      return UDV_SetPassword(d, password, length, 0, "", 0);
    case Op::Login: {
      testing::internal::CaptureStdout();
      const UDV_RESULT r = UDV_Login(d, password, length);
      testing::internal::GetCapturedStdout();
      return r;
    }
    case Op::Logout:
      return UDV_Logout(d, password, length, 0);
    case Op::Change:
      return UDV_ChangePassword(d, password, length, kFresh, kFreshLength);
    case Op::Disable:
      return UDV_DisablePassword(d, password, length);
    case Op::Reset:
      return UDV_ResetPassword(d, "RESET", 0);
  }
  return 0;
}

class PasswordExports : public PasswordSuite {};

}  // namespace

TEST_F(PasswordExports, ArgumentsRefusedBeforeAnyCommand) {
  auto m = olderMachine();
  list();
  for (const auto& p : badPasswords()) {
    SCOPED_TRACE(p.what);
    m->log().clear();
    EXPECT_EQ(UDV_SetPassword('E', p.password, p.length, 0, "", 0), 20u);
    EXPECT_EQ(UDV_SetPassword_Hint('E', p.password, p.length, nullptr, 0, 0, "", 0), 20u);
    EXPECT_EQ(UDV_Login('E', p.password, p.length), 20u);
    EXPECT_EQ(UDV_ChangePassword('E', p.password, p.length, kSecret, kSecretLength), 20u);
    EXPECT_EQ(UDV_ChangePassword_Hint('E', kSecret, kSecretLength, p.password, p.length, nullptr, 0), 20u);
    EXPECT_EQ(UDV_DisablePassword('E', p.password, p.length), 20u);
    EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
    // The logout learns from the drive whether it needs a password: nothing goes to the drive's
    // password commands.
    holdPassword(*m, kA2);
    EXPECT_EQ(UDV_Logout('E', p.password, p.length, 0), 20u);
    EXPECT_EQ(passwordCommands(*m), 0u);
  }
  m->log().clear();
  const uint8_t hint[33] = {};
  uint8_t lockState = 0x5A;
  uint32_t failed = 0, limit = 0;
  uint8_t out[40] = {};
  const UDV_RESULT results[] = {
      UDV_SetPassword_Hint('E', kSecret, kSecretLength, hint, 33, 0, "", 0),
      UDV_SetPassword_Hint('E', kSecret, kSecretLength, nullptr, 4, 0, "", 0),
      UDV_ChangePassword_Hint('E', kSecret, kSecretLength, kFresh, kFreshLength, hint, 33),
      UDV_ChangePassword_Hint('E', kSecret, kSecretLength, kFresh, kFreshLength, nullptr, 4),
      UDV_SetPassword('E', kSecret, kSecretLength, 2, "", 0),
      UDV_SetPassword('E', kSecret, kSecretLength, 0, "", 3),
      UDV_SetPassword('E', kSecret, kSecretLength, 0, nullptr, 0),
      UDV_ResetPassword('E', "", 3),
      UDV_ResetPassword('E', nullptr, 0),
      UDV_Logout('E', kSecret, kSecretLength, 2),
      UDV_Login('1', kSecret, kSecretLength),
      UDV_GetPassword_Hint('E', out, 33),
      UDV_GetPassword_Hint('E', out, 0),
      UDV_GetPassword_Hint('E', nullptr, 8),
      UDV_GetStatus('E', nullptr, &failed, &limit),
      UDV_GetStatus('E', &lockState, nullptr, &limit),
      UDV_GetStatus('E', &lockState, &failed, nullptr),
      UDV_Support_Logout_NonPW('E', nullptr),
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], 20u) << i;
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
  UDV_CloseAPI();
  EXPECT_EQ(UDV_Login('E', kSecret, kSecretLength), 75u);
  EXPECT_EQ(UDV_GetPassword_Hint('E', out, 8), 75u);
  EXPECT_EQ(UDV_GetStatus('E', &lockState, &failed, &limit), 75u);
}

TEST_F(PasswordExports, LogoutWithoutPasswordWhereTheDriveAllowsIt) {
  const struct {
    const char* what;
    nlohmann::json extra;
    const uint8_t* password;
    uint32_t length;
    UDV_RESULT result;
  } cases[] = {
      {"RD byte 302 is 0x66, null password", {{"rd", {{"b302", 0x66}}}}, nullptr, 0, 0},
      {"RD byte 302 is 0x66, any length", {{"rd", {{"b302", 0x66}}}}, nullptr, 40, 0},
      {"mode 8, empty password", {{"mode", 8}}, kSecret, 0, 0},
      {"mode 8, 17 bytes", {{"mode", 8}}, kSecret, 17, 20},
      {"mode 8, null with a length", {{"mode", 8}}, nullptr, 4, 20},
      {"neither, null password", nlohmann::json::object(), nullptr, 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = olderMachine(c.extra);
    list();
    holdPassword(*m, kA2);
    m->log().clear();
    EXPECT_EQ(UDV_Logout('E', c.password, c.length, 1), c.result);
    const auto logins = commandsWith(*m, "0E 00 00");
    ASSERT_EQ(logins.size(), c.result == 0 ? 1u : 0u);
    if (c.result == 0) {
      EXPECT_EQ(logins[0].dataOut, std::vector<uint8_t>(64, 0));  // no password travels
      EXPECT_EQ(logins[0].transferLength, 512u);
      EXPECT_EQ(stateOf(*m), kA1);
    }
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, StateAgainstEveryExport) {
  // The drive's state before, the export and what it answers; the state after.
  const struct {
    unsigned state;
    Op op;
    UDV_RESULT result;
    unsigned after;
  } cases[] = {
      {kA0, Op::Set, 0, kA2},      {kA0, Op::Login, 53, kA0},  {kA0, Op::Logout, 53, kA0},  {kA0, Op::Change, 53, kA0},
      {kA0, Op::Disable, 53, kA0}, {kA0, Op::Reset, 53, kA0},  {kA3, Op::Set, 0, kA2},      {kA3, Op::Login, 53, kA3},
      {kA3, Op::Logout, 53, kA3},  {kA3, Op::Change, 53, kA3}, {kA3, Op::Disable, 53, kA3}, {kA3, Op::Reset, 53, kA3},
      {kA1, Op::Set, 49, kA1},     {kA1, Op::Login, 0, kA2},   {kA1, Op::Logout, 55, kA1},  {kA1, Op::Change, 0, kA1},
      {kA1, Op::Disable, 0, kA0},  {kA1, Op::Reset, 0, kA0},   {kA2, Op::Set, 49, kA2},     {kA2, Op::Login, 54, kA2},
      {kA2, Op::Logout, 0, kA1},   {kA2, Op::Change, 0, kA2},  {kA2, Op::Disable, 0, kA0},  {kA2, Op::Reset, 0, kA0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.op)) + " from " + std::to_string(c.state));
    auto m = olderMachine();
    list();
    if (c.state == kA1 || c.state == kA2) holdPassword(*m, c.state);
    setSdkKey(*m, "passwordState", c.state);
    m->log().clear();
    EXPECT_EQ(run(c.op), c.result);
    EXPECT_EQ(stateOf(*m), c.after);
    // A refusal sends no password command after the status read.
    if (c.result != 0) {
      EXPECT_EQ(countPrefix(*m, "0E"), 0u);
    }
    if (c.result == 0 && c.op == Op::Change) {
      EXPECT_EQ(sectionOf(*m)["password"], padded("Fresh-9", 16));
    }
    // The secure LUN has a medium exactly while no password locks it.
    EXPECT_EQ(sim::sdk::mediumHidden(*m->drive(kSecureDrive)), c.after == kA1);
    EXPECT_TRUE(lockable('E'));
    if (c.after != kA1) {
      EXPECT_TRUE(lockable('F'));
    }
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, WrongPasswordAndTheFailedLoginCount) {
  const struct {
    Op op;
    unsigned state;
  } ops[] = {{Op::Login, kA1}, {Op::Logout, kA2}, {Op::Change, kA1}, {Op::Disable, kA2}};
  const struct {
    const char* what;
    unsigned count;
    const uint8_t* password;
    UDV_RESULT result;
    bool sent;
    unsigned countAfter;
  } counts[] = {
      {"count 0, wrong password", 0, kWrong, 56, true, 1},
      {"count 5, wrong password", 5, kWrong, 56, true, 6},
      {"count 6", 6, kSecret, 57, false, 6},
      {"count 9", 9, kSecret, 57, false, 9},
  };
  for (const auto& o : ops) {
    for (const auto& c : counts) {
      SCOPED_TRACE(std::string(nameOf(o.op)) + ", " + c.what);
      auto m = olderMachine({{"loginCounter", c.count}});
      list();
      holdPassword(*m, o.state);
      m->log().clear();
      EXPECT_EQ(run(o.op, c.password, 8), c.result);
      EXPECT_EQ(countPrefix(*m, "0E") > 0, c.sent);
      EXPECT_EQ(sectionOf(*m).value("loginCounter", 0u), c.countAfter);
      EXPECT_EQ(stateOf(*m), o.state);
      if (c.result == 56) {
        const auto counter = commandsWith(*m, "06 06 00");
        ASSERT_EQ(counter.size(), 1u);
        EXPECT_EQ(counter[0].dataOut[0], c.countAfter);
      }
      UDV_CloseAPI();
    }
  }
}

TEST_F(PasswordExports, LockedOutDrive) {
  const struct {
    Op op;
    unsigned state;
    UDV_RESULT result;
  } cases[] = {
      {Op::Set, kA0, 85},   {Op::Change, kA1, 85}, {Op::Disable, kA1, 85},
      {Op::Reset, kA1, 85}, {Op::Login, kA1, 58},  {Op::Logout, kA2, 58},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nameOf(c.op));
    auto m = olderMachine({{"lockedOut", true}});
    list();
    if (c.state != kA0) holdPassword(*m, c.state);
    m->log().clear();
    EXPECT_EQ(run(c.op), c.result);
    EXPECT_EQ(stateOf(*m), c.state);
    EXPECT_EQ(countPrefix(*m, "06 06 00"), 0u);
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, SetSendsTheBlockAndKeepsTheHint) {
  auto m = olderMachine();
  list();
  const uint8_t five[] = "Ab3#z";
  std::vector<uint8_t> hint(32);
  for (size_t i = 0; i < hint.size(); ++i) hint[i] = static_cast<uint8_t>('a' + i % 26);
  const uint64_t before = sim::Clock::instance().nowMs();
  ASSERT_EQ(UDV_SetPassword_Hint('E', five, 5, hint.data(), 32, 0, "", 0), 0u);
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 2000u + 4000u);
  const auto set = commandsWith(*m, "0E 00 01 55 AA");
  ASSERT_EQ(set.size(), 1u);
  std::vector<uint8_t> expected(512, 0);
  std::memcpy(&expected[16], five, 5);
  std::memcpy(&expected[32], hint.data(), 32);
  EXPECT_EQ(set[0].dataOut, kept(expected));
  EXPECT_EQ(stateOf(*m), kA2);
  uint8_t first8[8] = {};
  EXPECT_EQ(UDV_GetPassword_Hint('E', first8, 8), 0u);
  EXPECT_EQ(std::vector<uint8_t>(first8, first8 + 8), std::vector<uint8_t>(hint.begin(), hint.begin() + 8));
  uint8_t whole[32] = {};
  EXPECT_EQ(UDV_GetPassword_Hint('E', whole, 32), 0u);
  EXPECT_EQ(std::vector<uint8_t>(whole, whole + 32), hint);

  // The plain form sends an empty hint.
  ASSERT_EQ(UDV_DisablePassword('E', five, 5), 0u);
  m->log().clear();
  ASSERT_EQ(UDV_SetPassword('E', kSecret, kSecretLength, 0, "", 0), 0u);
  const auto plain = commandsWith(*m, "0E 00 01");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(plain[0].dataOut.begin() + 32, plain[0].dataOut.end()), std::vector<uint8_t>(32, 0));
}

TEST_F(PasswordExports, SetWithTheSecureLunFormatted) {
  for (uint32_t fs : {1u, 2u, 0u}) {
    SCOPED_TRACE(fs);
    auto m = olderMachine();
    list();
    const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 64);
    m->log().clear();
    const uint64_t start = sim::Clock::instance().nowMs();
    ASSERT_EQ(UDV_SetPassword('F', kSecret, kSecretLength, 1, "SECURE", fs), 0u);
    EXPECT_GE(sim::Clock::instance().nowMs() - start, 2000u + 4000u + 1000u + 4000u);
    if (fs == 0)
      EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 64), before);
    else
      checkFileSystem(m, kSecureDrive, fs, kLunBytes / 512);
    const std::vector<std::string> want = {"0D status", "0D 01 clear", "0E 00 01 set", "0D status"};
    std::vector<std::string> have = flowNotes(*m);
    ASSERT_GE(have.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(have.begin(), have.begin() + 4), want);
    EXPECT_EQ(have.back(), "06 30 media change");
    EXPECT_EQ(stateOf(*m), kA2);
    EXPECT_TRUE(lockable('F'));
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, SetWithFormatFailures) {
  const struct {
    const char* what;
    nlohmann::json extra;
    nlohmann::json answers;
    int lockFailures;
    UDV_RESULT result;
    bool setSent;
    unsigned after;
  } cases[] = {
      {"write-protected secure LUN", {{"writeProtect", true}}, nlohmann::json::array(), 0, 84, false, kA0},
      {"lock refused", nlohmann::json::object(), nlohmann::json::array(), 100, 50, false, kA0},
      {"wrong password reported", nlohmann::json::object(),
       nlohmann::json::array({{{"cdb", "0D 00 00 00 08"}, {"data", "a0 b0 00 00 00 00 00 00"}}}), 0, 52, true, kA2},
      {"clearing request fails", nlohmann::json::object(), nlohmann::json::array({failing("0D 00 00 00 00 01")}), 0, 81,
       false, kA0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = olderMachine(c.extra);
    list();
    const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 64);
    // The state check goes through E:, the flow's later commands through the secure LUN.
    setAnswersOn(*m, kSecureDrive, c.answers);
    if (c.lockFailures) failLocks(*m, kSecureDrive, c.lockFailures);
    m->log().clear();
    EXPECT_EQ(UDV_SetPassword('E', kSecret, kSecretLength, 1, "SECURE", 1), c.result);
    EXPECT_EQ(countPrefix(*m, "0E 00 01") > 0, c.setSent);
    EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 64), before);  // nothing written
    EXPECT_EQ(stateOf(*m), c.after);
    // The closing steps ran: the readiness wait on the secure LUN, the volume free.
    if (c.result != 84) {
      EXPECT_GT(countPrefix(*m, "00 00 00 00 00 00", kSecureDrive), 0u);
    }
    m->drive(kSecureDrive)->faults().clear();
    setAnswersOn(*m, kSecureDrive, nlohmann::json::array());
    EXPECT_TRUE(lockable('F'));
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, LoginShowsTheSecureLunAndNamesItsLetter) {
  auto m = olderMachine();
  list();
  holdPassword(*m, kA1);
  EXPECT_TRUE(sim::sdk::mediumHidden(*m->drive(kSecureDrive)));
  m->log().clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(UDV_Login('E', kSecret, kSecretLength), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tokenDriveIdentifier  F\n"), std::string::npos) << out;
  const auto login = commandsWith(*m, "0E 00 00 55 AA");
  ASSERT_EQ(login.size(), 1u);
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data(), kSecret, kSecretLength);
  EXPECT_EQ(login[0].dataOut, kept(block));
  EXPECT_EQ(login[0].via, "F:");
  EXPECT_FALSE(sim::sdk::mediumHidden(*m->drive(kSecureDrive)));
  EXPECT_EQ(stateOf(*m), kA2);
}

TEST_F(PasswordExports, LoginSignalsAMediaChangeOnlyWhereTheControllerNeedsIt) {
  const struct {
    unsigned chip;
    bool signalled;
  } cases[] = {{0x9436, true}, {0x9427, true}, {0x9523, true}, {0x9503, true}, {0x9383, false}, {0x9521, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip);
    auto m = olderMachine({{"controllerCode", c.chip}});
    list();
    holdPassword(*m, kA1);
    m->log().clear();
    EXPECT_EQ(run(Op::Login), 0u);
    const auto notes = flowNotes(*m);
    EXPECT_EQ(notes.back() == "06 30 media change", c.signalled);
    EXPECT_EQ(countPrefix(*m, "06 30"), c.signalled ? 1u : 0u);
    // Either way the secure LUN is there afterwards.
    EXPECT_FALSE(sim::sdk::mediumHidden(*m->drive(kSecureDrive)));
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, LoginInModeEightHoldsThePublicVolume) {
  auto m = olderMachine({{"mode", 8}});
  list();
  holdPassword(*m, kA1);
  std::string key;
  for (const auto& v : sim::listVolumes(*m))
    if (v.letter() == 'E') key = sim::DeviceLocks::volumeKey(*m, v.guid);
  ASSERT_FALSE(key.empty());
  bool lockedAtLogin = false;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (r.note == "0E 00 00 login") lockedAtLogin = sim::DeviceLocks::instance().locked(key);
  });
  EXPECT_EQ(run(Op::Login), 0u);
  m->log().setObserver(nullptr);
  EXPECT_TRUE(lockedAtLogin);
  EXPECT_TRUE(lockable('E'));

  // A lock that fails changes nothing for the login: the command goes to the target it had.
  holdPassword(*m, kA1);
  failLocks(*m, kSecureDrive, 100);
  EXPECT_EQ(run(Op::Login), 0u);
  EXPECT_EQ(stateOf(*m), kA2);
}

TEST_F(PasswordExports, ALunOfLargeSectorsIsRefusedBeforeThePasswordChanges) {
  // The file system writers address 512-byte sectors. On a secure LUN of 4096-byte blocks a set
  // or reset that would format (or wipe) it is refused before the drive hears a password
  // command, so the password stays as it was; a set that formats nothing goes on.
  const struct {
    const char* what;
    bool reset;
    uint8_t formatSecure;
    uint32_t fileSystem;
    UDV_RESULT result;
    unsigned after;
  } cases[] = {
      {"set with FAT", false, 1, 1, 81, kA0},
      {"set with exFAT", false, 1, 2, 81, kA0},
      {"set formatting nothing", false, 1, 0, 0, kA2},
      {"set without format", false, 0, 1, 0, kA2},
      // An unlocked area shows its blocks: refused before the password is cleared (a locked one
      // is pinned with the reset's end states).
      {"reset with FAT", true, 0, 1, 81, kA2},
      {"reset formatting nothing", true, 0, 0, 81, kA2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = olderMachine({{"blockBytes", 4096}});
    list();
    if (c.reset) holdPassword(*m, kA2);
    const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 64);
    m->log().clear();
    const UDV_RESULT result = c.reset ? UDV_ResetPassword('E', "RESET", c.fileSystem)
                                      : UDV_SetPassword('E', kSecret, kSecretLength, c.formatSecure, "S", c.fileSystem);
    EXPECT_EQ(result, c.result);
    if (c.result != 0) {
      EXPECT_EQ(countPrefix(*m, "0E"), 0u);
      EXPECT_EQ(countPrefix(*m, "0D 00 00 00 00 01"), 0u);
    }
    EXPECT_EQ(stateOf(*m), c.after);
    EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 64), before);
    // A locked drive keeps its secure LUN hidden; every other ends with the volume free.
    if (c.after != kA1) {
      EXPECT_TRUE(lockable('F'));
    }
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, ResetOfALockedDriveWithoutFormat) {
  // The password goes only with the area's contents: the start is zeroed under the temporary
  // password, which then goes too.
  auto m = olderMachine();
  list();
  holdPassword(*m, kA1);
  m->log().clear();
  ASSERT_EQ(UDV_ResetPassword('E', "RESET", 0), 0u);
  EXPECT_EQ(flowNotes(*m), (std::vector<std::string>{"0D status", "0D 01 clear", "0E 00 01 set", "0D status", "WRITE",
                                                     "06 30 media change", "0E 00 01 set", "0D status"}));
  EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 128), std::vector<uint8_t>(128 * 512, 0));
  EXPECT_EQ(stateOf(*m), kA0);
  EXPECT_EQ(sectionOf(*m)["password"], "");
}

TEST_F(PasswordExports, ResetOfAnUnlockedDriveWipesWithFatFirst) {
  auto m = olderMachine();
  list();
  holdPassword(*m, kA2);
  m->log().clear();
  ASSERT_EQ(UDV_ResetPassword('E', "RESET", 0), 0u);
  EXPECT_EQ(flowNotes(*m), (std::vector<std::string>{"0D status", "WRITE", "0D 01 clear"}));
  checkFileSystem(m, kSecureDrive, 1, kLunBytes / 512);
  EXPECT_EQ(stateOf(*m), kA0);
  EXPECT_TRUE(lockable('F'));
}

TEST_F(PasswordExports, ResetRebuildsUnderTheTemporaryPassword) {
  const struct {
    uint32_t mode;
    std::vector<std::string> notes;
  } cases[] = {
      // Kept during the format, removed once it is written.
      {7,
       {"0D status", "0D 01 clear", "0E 00 01 set", "0D status", "WRITE", "06 30 media change", "0E 00 01 set",
        "0D status"}},
      {8,
       {"0D status", "0D 01 clear", "0E 00 01 set", "0D status", "WRITE", "06 30 media change", "0E 00 01 set",
        "0D status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto m = olderMachine({{"mode", c.mode}});
    list();
    holdPassword(*m, kA1);
    m->log().clear();
    ASSERT_EQ(UDV_ResetPassword('E', "RESET", 2), 0u);
    EXPECT_EQ(flowNotes(*m), c.notes);
    const auto sets = commandsWith(*m, "0E 00 01");
    ASSERT_EQ(sets.size(), 2u);
    std::vector<uint8_t> setting(512, 0), removing(512, 0);
    std::memcpy(&setting[16], "7193", 4);
    std::memcpy(&removing[0], "7193", 4);
    EXPECT_EQ(sets[0].dataOut, kept(setting));
    EXPECT_EQ(sets[1].dataOut, kept(removing));
    checkFileSystem(m, kSecureDrive, 2, kLunBytes / 512);
    EXPECT_EQ(stateOf(*m), kA0);
    EXPECT_EQ(sectionOf(*m)["password"], "");
    EXPECT_TRUE(lockable(c.mode == 7 ? 'F' : 'E'));
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, ResetThatFailsAfterTheClearPutsTheAreaOutOfReach) {
  // Once the forgotten password is cleared, an area the rebuild did not write is put out of
  // everyone's reach: its start zeroed in the LUN's own blocks with no password left (81), or,
  // where nothing can be written, locked behind a password made for the call (49). The temporary
  // password stays only over an area that was rebuilt.
  enum class End { Wiped, Sealed, RebuiltUnderTemporary };
  const struct {
    const char* what;
    uint32_t mode;
    uint32_t block;
    nlohmann::json answers;
    int lockFailuresAfter;  // < 0: none
    UDV_RESULT result;
    End end;
  } cases[] = {
      {"the format and every write fail", 8, 512, nlohmann::json::array({failing("2A"), failing("8A")}), -1, 49,
       End::Sealed},
      {"the status poll fails", 7, 512, nlohmann::json::array({failing("0D 00 00 00 08", 0, 6)}), -1, 81, End::Wiped},
      {"the first lock fails", 7, 512, nlohmann::json::array(), 0, 49, End::Sealed},
      {"the second lock fails", 8, 512, nlohmann::json::array(), 1, 49, End::Sealed},
      {"blocks the writers cannot address", 7, 4096, nlohmann::json::array(), -1, 81, End::Wiped},
      {"the temporary password's removal fails", 8, 512, nlohmann::json::array({failing("0E 00 01", 1)}), -1, 52,
       End::RebuiltUnderTemporary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = olderMachine({{"mode", c.mode}, {"blockBytes", c.block}});
    list();
    holdPassword(*m, kA1);
    fillArea(*m, kSecureDrive, 0x6B, 64);
    const std::vector<uint8_t> old = sectorsOf(*m, kSecureDrive, 0, 64);
    // The state check goes through E:; in mode 7 the rebuild talks to the secure LUN.
    setAnswersOn(*m, kSecureDrive, c.answers);
    if (c.lockFailuresAfter >= 0) failLocks(*m, kSecureDrive, 100, c.lockFailuresAfter);
    m->log().clear();
    EXPECT_EQ(UDV_ResetPassword('E', "RESET", 2), c.result);
    m->drive(kSecureDrive)->faults().clear();
    setAnswersOn(*m, kSecureDrive, nlohmann::json::array());
    const std::string password = sectionOf(*m).value("password", std::string());
    switch (c.end) {
      case End::Wiped:
        EXPECT_EQ(stateOf(*m), kA0);
        EXPECT_EQ(password, "");
        EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 128), std::vector<uint8_t>(128 * 512, 0));
        break;
      case End::Sealed:
        EXPECT_EQ(stateOf(*m), kA1);
        EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 64), old);
        EXPECT_EQ(password.size(), 32u);
        EXPECT_NE(password, padded("Secret-7", 16));
        EXPECT_NE(password, padded("7193", 16));
        break;
      case End::RebuiltUnderTemporary:
        EXPECT_EQ(password, padded("7193", 16));
        EXPECT_NE(sectorsOf(*m, kSecureDrive, 0, 64), old);
        break;
    }
    EXPECT_FALSE(oldDataReadable(*m, kSecureDrive, old));
    UDV_CloseAPI();
  }
  // Each sealed reset makes a password of its own.
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto m = olderMachine();
    list();
    holdPassword(*m, kA1);
    failLocks(*m, kSecureDrive, 100);
    EXPECT_EQ(UDV_ResetPassword('E', "RESET", 1), 49u);
    made.push_back(sectionOf(*m).value("password", std::string()));
    UDV_CloseAPI();
  }
  EXPECT_NE(made[0], made[1]);
  EXPECT_NE(made[1], made[2]);
}

TEST_F(PasswordExports, ResetInHidModeRefusesBeforeThePasswordChanges) {
  // The commander moves no sectors over a HID path, and every reset writes the area.
  for (const unsigned state : {kA1, kA2}) {
    for (const uint32_t fileSystem : {0u, 1u, 2u}) {
      SCOPED_TRACE(testing::Message() << std::hex << state << " file system " << fileSystem);
      auto m = olderMachine({{"hid", {{"mode", 2}}}});
      list();
      ASSERT_EQ(sdk::state().hidMode, 1);
      holdPassword(*m, state);
      fillArea(*m, kSecureDrive, 0x6B, 64);
      const std::vector<uint8_t> old = sectorsOf(*m, kSecureDrive, 0, 64);
      EXPECT_EQ(UDV_ResetPassword('E', "RESET", fileSystem), 81u);
      EXPECT_EQ(stateOf(*m), state);
      EXPECT_EQ(sectionOf(*m)["password"], padded("Secret-7", 16));
      EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 64), old);
      EXPECT_FALSE(oldDataReadable(*m, kSecureDrive, old));
      UDV_CloseAPI();
    }
  }
}

TEST_F(PasswordExports, ResetRefusesAStatusTheDriveDoesNotDefine) {
  // A status read answered in full with a state no drive defines (all zeros, all ones) says
  // nothing of the password: taken for "locked", it would lead the reset to clear the owner's
  // password before a rebuild that cannot work. Refused before the drive hears of the reset.
  for (const char* answer : {"00 00 00 00 00 00 00 00", "FF FF FF FF FF FF FF FF"}) {
    for (const uint32_t block : {512u, 4096u}) {
      for (const uint32_t fileSystem : {0u, 1u, 2u}) {
        SCOPED_TRACE(testing::Message() << answer << ", " << block << " bytes, file system " << fileSystem);
        auto m = olderMachine({{"blockBytes", block}});
        list();
        holdPassword(*m, kA1);
        fillArea(*m, kSecureDrive, 0x6B, 64);
        const std::vector<uint8_t> old = sectorsOf(*m, kSecureDrive, 0, 64);
        setAnswers(*m, nlohmann::json::array({{{"cdb", "0D 00 00 00 08"}, {"data", answer}}}));
        m->log().clear();
        EXPECT_EQ(UDV_ResetPassword('E', "RESET", fileSystem), 21u);
        EXPECT_EQ(countPrefix(*m, "0D 00 00 00 00 01"), 0u);
        EXPECT_EQ(countPrefix(*m, "0E 00 01"), 0u);
        setAnswers(*m, nlohmann::json::array());
        EXPECT_EQ(stateOf(*m), kA1);
        EXPECT_EQ(sectionOf(*m)["password"], padded("Secret-7", 16));
        EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 64), old);
        EXPECT_FALSE(oldDataReadable(*m, kSecureDrive, old));
        UDV_CloseAPI();
      }
    }
  }
}

TEST_F(PasswordExports, ResetWritesNothingWhereItsLockFailed) {
  // The unlocked area cannot be wiped without its volume: the password stays as it was.
  auto m = olderMachine();
  list();
  holdPassword(*m, kA2);
  const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 64);
  failLocks(*m, kSecureDrive, 1000);
  m->log().clear();
  EXPECT_EQ(UDV_ResetPassword('E', "RESET", 1), 50u);
  EXPECT_EQ(countPrefix(*m, "2A"), 0u);
  EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 64), before);
  EXPECT_EQ(countPrefix(*m, "0E 00 01"), 0u);
  EXPECT_EQ(countPrefix(*m, "0D 00 00 00 00 01"), 0u);
  EXPECT_EQ(stateOf(*m), kA2);
  EXPECT_EQ(sectionOf(*m)["password"], padded("Secret-7", 16));
}

TEST_F(PasswordExports, ResetEndsWithTheAreaRebuiltOrOutOfReach) {
  // Every branch of the reset on the older family: the LUN a reset rebuilds (the secure LUN of
  // mode 7, the one LUN of modes 8 and 3), locked or unlocked, each file system, blocks the
  // writers address or not. A reset answers 0 only with the password gone and the area's start
  // rewritten. A refusal the flow could judge before it cleared the password leaves the owner's
  // password and the area as they were; a locked LUN of large blocks, which shows its blocks only
  // once the password is cleared, ends with its start zeroed in its own blocks and no password.
  // No answer leaves the old data open to one who lacks the owner's password.
  for (const uint32_t mode : {7u, 8u, 3u}) {
    for (const unsigned state : {kA1, kA2}) {
      for (const uint32_t fileSystem : {0u, 1u, 2u}) {
        for (const uint32_t block : {512u, 4096u}) {
          SCOPED_TRACE(testing::Message() << "mode " << mode << (state == kA1 ? " locked" : " unlocked")
                                          << " file system " << fileSystem << " blocks " << block);
          auto m = olderMachine({{"mode", mode}, {"blockBytes", block}});
          list();
          holdPassword(*m, state);
          fillArea(*m, kSecureDrive, 0x6B, 64);
          const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 64);
          m->log().clear();
          const UDV_RESULT result = UDV_ResetPassword('E', "RESET", fileSystem);
          const bool wiped = sectorsOf(*m, kSecureDrive, 0, 64) != before;
          // Only a locked secure LUN hides its blocks until the password is cleared.
          const bool judgedFirst = block == 512 || state == kA2 || mode != 7;
          if (block == 512) {
            EXPECT_EQ(result, 0u);
            EXPECT_TRUE(wiped);
            EXPECT_EQ(stateOf(*m), kA0);
            EXPECT_EQ(sectionOf(*m)["password"], "");
            if (fileSystem != 0) checkFileSystem(m, kSecureDrive, fileSystem, kLunBytes / 512);
          } else if (judgedFirst) {
            EXPECT_EQ(result, 81u);
            EXPECT_FALSE(wiped);
            EXPECT_EQ(stateOf(*m), state);
            EXPECT_EQ(sectionOf(*m)["password"], padded("Secret-7", 16));
            EXPECT_EQ(countPrefix(*m, "0E") + countPrefix(*m, "0D 00 00 00 00 01"), 0u);
          } else {
            EXPECT_EQ(result, 81u);
            EXPECT_EQ(sectorsOf(*m, kSecureDrive, 0, 128), std::vector<uint8_t>(128 * 512, 0));
            EXPECT_EQ(stateOf(*m), kA0);
            EXPECT_EQ(sectionOf(*m)["password"], "");
          }
          EXPECT_FALSE(oldDataReadable(*m, kSecureDrive, before));
          UDV_CloseAPI();
        }
      }
    }
  }
}

TEST_F(PasswordExports, OtherFamilies) {
  // A W35 drive reaches its family's bodies with the export's arguments.
  {
    auto m = olderMachine({{"family", "w35"}, {"status", {1, 0, 0, 0}}, {"secureHidden", true}});
    list();
    setSdkKey(*m, "password", padded("Secret-7", 16));
    m->log().clear();
    EXPECT_EQ(run(Op::Login, kWrong, 8), 56u);
    const auto login = commandsWith(*m, "06 07 01");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(std::string(login[0].dataOut.begin(), login[0].dataOut.begin() + 8), "Wrong-77");
    EXPECT_EQ(countPrefix(*m, "0E") + countPrefix(*m, "0D"), 0u);
    uint8_t lockState = 0x5A;
    uint32_t failed = 0, limit = 0;
    EXPECT_EQ(UDV_GetStatus('E', &lockState, &failed, &limit), 0u);
    EXPECT_EQ(lockState, 0);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(limit, 6u);
  }
  UDV_CloseAPI();
  // A W62 drive runs the older flow, but has nothing to disable with and no lock state.
  {
    auto m = w62Machine(false, nlohmann::json::object());
    list();
    setAnswers(*m, nlohmann::json::array({{{"cdb", "0D 00 00 00 08"}, {"data", "a0 00 00 00 00 00 00 00"}}}));
    m->log().clear();
    // Its one LUN is public: no secure LUN to set a password on, but one to reset.
    EXPECT_EQ(run(Op::Set), 34u);
    EXPECT_EQ(run(Op::Reset), 53u);
    EXPECT_EQ(countPrefix(*m, "0D 00 00 00 08"), 1u);
    EXPECT_EQ(countPrefix(*m, "06 07"), 0u);
    m->log().clear();
    EXPECT_EQ(UDV_DisablePassword('E', kSecret, kSecretLength), 100u);
    uint8_t lockState = 0x5A;
    uint32_t failed = 77, limit = 0;
    EXPECT_EQ(UDV_GetStatus('E', &lockState, &failed, &limit), 100u);
    EXPECT_EQ(lockState, 0x5A);
    EXPECT_EQ(failed, 77u);
    EXPECT_EQ(limit, 6u);
    EXPECT_EQ(countPrefix(*m, "0D") + countPrefix(*m, "0E") + countPrefix(*m, "06 07"), 0u);
  }
}

TEST_F(PasswordExports, StatusOfEachFamily) {
  const struct {
    unsigned state;
    uint8_t lockState;
  } older[] = {{kA0, 0}, {kA1, 0}, {kA2, 1}, {kA3, 2}};
  for (const auto& c : older) {
    SCOPED_TRACE(c.state);
    auto m = olderMachine({{"passwordState", c.state}, {"loginCounter", 3}});
    list();
    uint8_t lockState = 0x5A;
    uint32_t failed = 0, limit = 0;
    EXPECT_EQ(UDV_GetStatus('E', &lockState, &failed, &limit), 0u);
    EXPECT_EQ(lockState, c.lockState);
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(limit, 6u);
    UDV_CloseAPI();
  }
  const struct {
    std::vector<unsigned> status;
    UDV_RESULT result;
    uint8_t lockState;
  } w35[] = {
      {{0, 0, 2, 1}, 0, 2}, {{1, 0, 2, 0}, 0, 0},     {{1, 0, 2, 1}, 0, 1},     {{0, 0, 2, 0}, 0, 0},
      {{0, 0, 2, 7}, 0, 0}, {{2, 0, 2, 1}, 21, 0x5A}, {{1, 0, 2, 2}, 21, 0x5A},
  };
  for (const auto& c : w35) {
    SCOPED_TRACE(testing::PrintToString(c.status));
    auto m = olderMachine({{"family", "w35"}, {"status", c.status}});
    list();
    uint8_t lockState = 0x5A;
    uint32_t failed = 77, limit = 77;
    EXPECT_EQ(UDV_GetStatus('E', &lockState, &failed, &limit), c.result);
    EXPECT_EQ(lockState, c.lockState);
    EXPECT_EQ(failed, c.result == 0 ? 2u : 77u);
    EXPECT_EQ(limit, c.result == 0 ? 6u : 77u);
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, LogoutWithoutPasswordSupport) {
  for (unsigned b302 : {0x66u, 0x65u}) {
    SCOPED_TRACE(b302);
    auto m = olderMachine({{"rd", {{"b302", b302}, {"b261", 0x5A}}}});
    list();
    DeviceRecord* record = nullptr;
    ASSERT_EQ(sdk::state().current->FindByDrive('E', &record, nullptr), 0);
    std::memset(record->rdPage, 0, sizeof record->rdPage);
    uint8_t supported = 7;
    EXPECT_EQ(UDV_Support_Logout_NonPW('E', &supported), 0u);
    EXPECT_EQ(supported, b302 == 0x66 ? 1 : 0);
    EXPECT_EQ(record->rdPage[261], 0x5A);
    EXPECT_EQ(record->rdPage[302], b302);
    UDV_CloseAPI();
  }
}

TEST_F(PasswordExports, ResetUnderEachFailedStep) {
  // Each device command of a sound reset fails in turn in each way. A reset answers 0 only with
  // the password gone and the area rewritten; every other answer is a failure code, and the old
  // data is never left to one who lacks the owner's password: after a power cycle it reads back
  // neither without a password nor with the password the library carries.
  const struct {
    const char* what;
    uint32_t mode;
    unsigned state;
    uint32_t fileSystem;
  } cases[] = {{"mode 7, locked, FAT", 7, kA1, 1},
               {"mode 7, unlocked, nothing asked", 7, kA2, 0},
               {"mode 8, locked, exFAT", 8, kA1, 2},
               {"mode 3, locked, nothing asked", 3, kA1, 0}};
  for (const auto& c : cases) {
    std::vector<Step> steps;
    {
      auto m = olderMachine({{"mode", c.mode}});
      list();
      holdPassword(*m, c.state);
      m->log().clear();
      ASSERT_EQ(UDV_ResetPassword('E', "RESET", c.fileSystem), 0u);
      steps = stepsOf(*m);
      UDV_CloseAPI();
    }
    ASSERT_GT(steps.size(), 10u);
    size_t runs = 0;
    for (size_t k = 0; k < steps.size(); ++k) {
      for (const StepFault& how : stepFaults()) {
        SCOPED_TRACE(testing::Message() << c.what << ": command " << k << " (" << steps[k].note << ") " << how.how);
        auto m = olderMachine({{"mode", c.mode}});
        list();
        holdPassword(*m, c.state);
        fillArea(*m, kSecureDrive, 0x6B, 64);
        const std::vector<uint8_t> before = sectorsOf(*m, kSecureDrive, 0, 64);
        failStep(*m, steps[k], how);
        const UDV_RESULT result = UDV_ResetPassword('E', "RESET", c.fileSystem);
        m->drive(kSecureDrive)->faults().clear();
        if (c.mode == 7) m->drive(kPublicDrive)->faults().clear();
        const bool wiped = sectorsOf(*m, kSecureDrive, 0, 64) != before;
        const bool passwordGone = stateOf(*m) == kA0 || stateOf(*m) == kA3;
        if (result == 0) {
          EXPECT_TRUE(passwordGone);
          EXPECT_TRUE(wiped);
        }
        EXPECT_FALSE(oldDataReadable(*m, kSecureDrive, before)) << "result " << result;
        ++runs;
        UDV_CloseAPI();
      }
    }
    std::printf("reset, %s: %zu commands, %zu runs\n", c.what, steps.size(), runs);
  }
}

TEST_F(PasswordExports, ChangingCallsUnderEachFailedStep) {
  // The password state, the password the drive holds and whether the secure area kept its data.
  const auto state = [](sim::Machine& m) {
    std::ostringstream s;
    s << std::hex << stateOf(m) << " password " << sectionOf(m).value("password", std::string()) << " area "
      << areaOf(m, kSecureDrive, 0x6B, 64);
    return s.str();
  };
  const auto holding = [](unsigned st) {
    return [st](sim::Machine& m) {
      holdPassword(m, st);
      fillArea(m, kSecureDrive, 0x6B, 64);
    };
  };
  const auto empty = [](sim::Machine& m) { fillArea(m, kSecureDrive, 0x6B, 64); };
  const auto machine = [] { return olderMachine(); };
  const SweepFlow flows[] = {
      // A format that fails part way has wiped the area it was asked to wipe; the password goes.
      {"set with FAT",
       machine,
       empty,
       [] { return UDV_SetPassword('E', kSecret, kSecretLength, 1, "S", 1); },
       state,
       {{"a0 password  area changed", {UDV_ERR_FORMAT}}},
       {}},
      {"set alone",
       machine,
       empty,
       [] { return UDV_SetPassword('E', kSecret, kSecretLength, 0, "", 0); },
       state,
       {},
       {}},
      {"clear", machine, holding(kA2), [] { return UDV_DisablePassword('E', kSecret, kSecretLength); }, state, {}, {}},
      {"login", machine, holding(kA1), [] { return UDV_Login('E', kSecret, kSecretLength); }, state, {}, {}},
      {"logout", machine, holding(kA2), [] { return UDV_Logout('E', kSecret, kSecretLength, 0); }, state, {}, {}},
      {"change",
       machine,
       holding(kA2),
       [] { return UDV_ChangePassword('E', kSecret, kSecretLength, kFresh, kFreshLength); },
       state,
       {},
       {}},
  };
  for (const SweepFlow& flow : flows) {
    const SweepCount n = sweep(flow);
    std::printf("%s: %zu commands x 4 ways, %zu failure codes\n", flow.what.c_str(), n.steps, n.failures);
  }
}

namespace {

// The drive's password state, whose password it holds (the owner's, none, another) and whether
// the secure area kept its data: the older reset's view, judged after a power cycle.
std::string resetState(sim::Machine& m) {
  const std::string p = sectionOf(m).value("password", std::string());
  std::ostringstream s;
  s << std::hex << stateOf(m)
    << (p.empty()                     ? " no password"
        : p == padded("Secret-7", 16) ? " the owner's password"
                                      : " another password")
    << " area " << areaOf(m, kSecureDrive, 0x6B, 64);
  return s.str();
}

// A reset's drive: the older device of `extra` holding the owner's password in `state` over a
// marked secure area, with `answers` scripted on the secure LUN.
SweepSetup resetSetup(const std::string& what, const nlohmann::json& extra, unsigned state, Outcome outcome,
                      const nlohmann::json& answers = nlohmann::json::array()) {
  return {what, [extra] { return olderMachine(extra); },
          [state, answers](sim::Machine& m) {
            holdPassword(m, state);
            fillArea(m, kSecureDrive, 0x6B, 64);
            if (!answers.empty()) setAnswers(m, answers);
          },
          outcome};
}

// The reset's failures: the area's start wiped with no password (81), the area kept behind a
// password made for the call (49), or the owner's password still over the area as it was.
// An unlocked area is wiped before the password is touched: a failure after the wipe may leave
// the owner's password over it.
const std::vector<NamedState> kResetFailures = {{"a0 no password area changed", {UDV_ERR_FORMAT}},
                                                {"a1 another password area kept", {UDV_ERR_LOCKED}},
                                                {"a2 the owner's password area changed", {}}};

void sweepResetTable(uint32_t fileSystem, const std::vector<SweepSetup>& setups) {
  const SweepFlow flow{"older reset, file system " + std::to_string(fileSystem),
                       nullptr,
                       nullptr,
                       [fileSystem] { return UDV_ResetPassword('E', "RESET", fileSystem); },
                       resetState,
                       kResetFailures,
                       {}};
  SweepGuard guard;
  guard.drive = kSecureDrive;
  const SweepCount n = sweep(flow, setups, guard);
  std::printf("%s: %zu set-ups, up to %zu commands, %zu runs, %zu failure codes (%s)\n", flow.what.c_str(), n.setups,
              n.steps, n.runs, n.failures, n.table.c_str());
}

}  // namespace

TEST_F(PasswordExports, ResetOverDrivesUnderEachFailedStep) {
  // Each device command of a sound reset fails in turn, over drives of each mode, locked and
  // unlocked, with 512 and 4096-byte blocks and full answers of nonsense, judged after a power
  // cycle: 0 only with the password gone and the area rewritten and flushed; a failure never
  // leaves the old data to one who lacks the owner's password (the library's own password tried),
  // and a drive the reset can judge first is left as it was.
  const nlohmann::json zeros8 = {{{"cdb", "0D 00 00 00 08"}, {"data", "00 00 00 00 00 00 00 00"}}};
  const nlohmann::json ones8 = {{{"cdb", "0D 00 00 00 08"}, {"data", "FF FF FF FF FF FF FF FF"}}};
  sweepResetTable(1, {resetSetup("mode 7, locked, 512", {{"mode", 7}}, kA1, Outcome::Succeeds),
                      resetSetup("mode 3, unlocked, 512", {{"mode", 3}}, kA2, Outcome::Succeeds),
                      resetSetup("mode 8, unlocked, 4096", {{"mode", 8}, {"blockBytes", 4096}}, kA2, Outcome::Refuses),
                      resetSetup("mode 7, locked, status all 0x00", {{"mode", 7}}, kA1, Outcome::Refuses, zeros8)});
}
