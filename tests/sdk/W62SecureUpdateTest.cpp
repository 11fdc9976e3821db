// The W62 secure update against the simulated bridge and the drive's secure side: the checks of
// the system page, the information block by either way, the handshake, and every step's failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "StepSweep.h"
#include "api/W62Entries.h"
#include "sim/Clock.h"
#include "VucTestSupport.h"
#include "features/W62Device.h"
#include "security/ModuleSecurity.h"
#include "sim/W62Security.h"

namespace {

using namespace sdktest;
using vuctest::capture;

// A W62 bridge reached by the short form ("NVMe", "USB DISK 4"), or a drive reached by the long form.
testsupport::ScopedMachine w62Drive(bool bridge, const nlohmann::json& secure = nlohmann::json::object(),
                                    const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json sdk = {{"secure", secure}};
  for (const auto& [k, v] : extra.items()) sdk[k] = v;
  return w62Machine(bridge, sdk);
}

sim::w62::SecureState stateOf(testsupport::ScopedMachine& m) {
  return sim::w62::secureState(*m->drive(1));
}

// The tunnel blocks (by their sub-command word) and raw commands the drive received, in order.
std::vector<std::string> received(sim::Machine& m) {
  std::vector<std::string> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
    if (r.command.empty()) continue;
    if (r.command[0] == 0x99) out.push_back("99");
    const bool block = (r.command[0] == 0x06 && r.command[2] == 0xC0) || (r.command[0] == 0xB5 && r.command[3] == 0xC0);
    if (!block || r.dataOut.size() < 52) continue;
    char text[16];
    const uint32_t sub = r.dataOut[48] | (r.dataOut[49] << 8);
    std::snprintf(text, sizeof text, "%X", sub);
    out.push_back(text);
  }
  return out;
}

size_t count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

class W62SecureUpdate : public testing::Test {
 protected:
  ~W62SecureUpdate() override {
    sdk::state().listA.Clear();
    sdk::state().listB.Clear();
  }
  int run(testsupport::ScopedMachine& m, uint32_t mode, std::string* printed = nullptr,
          const W62ResponseCheck& check = &ModuleSecurity::CheckResponse) {
    EXPECT_EQ(initAndList(), 1u);
    m->log().clear();
    int r = -1;
    const std::string text = capture([&] { r = W62SecureFirmwareUpdateWith('E', mode, check); });
    UDV_CloseAPI();
    if (printed) *printed = text;
    return r;
  }
  LibraryReset reset_;
};

}  // namespace

TEST_F(W62SecureUpdate, WholeRunsSetTheDrivesCommandEncryption) {
  struct Case {
    bool bridge;
    uint32_t level;
    uint32_t mode;
    uint32_t keyIndex;
  } cases[] = {{true, 3, 1, 35}, {true, 4, 2, 1315}, {false, 3, 2, 1315}, {false, 4, 1, 35}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + (c.bridge ? " bridge" : " raw"));
    auto m = w62Drive(c.bridge, {{"level", c.level}});
    std::string printed;
    ASSERT_EQ(run(m, c.mode, &printed), 0) << printed;
    EXPECT_TRUE(stateOf(m).commandEncryption);
    // The information block as the drive took it: the mode's key, for controller 0x9452.
    EXPECT_EQ(stateOf(m).keyIndex, c.keyIndex);
    const std::vector<std::string> want =
        c.bridge ? std::vector<std::string>{"0", "80", "6FF", "11FF", "10FF", "0", "C4", "C5", "80", "0", "80", "C6"}
                 : std::vector<std::string>{"0", "80", "99", "0", "C4", "C5", "80", "0", "80", "C6"};
    EXPECT_EQ(received(*m), want);
    const std::string head =
        c.bridge ? "controler_name 9452\nvuc_key_tempBuildSecureKeyInfo\nFirmware Download\nFirmware Commit\n"
                 : "controler_name 9452\nvuc_key_tempBuildSecureKeyInfo\nSend VUC Secure info(USB Interface\n";
    EXPECT_EQ(printed.rfind(head, 0), 0u) << printed;
    EXPECT_NE(printed.find("Send HandshakeReceive Encryption\nRead System Info\n"), std::string::npos);
    EXPECT_EQ(printed.substr(printed.size() - 14), "Set Encryption");
  }
}

TEST_F(W62SecureUpdate, ChecksBeforeAnythingIsSent) {
  auto m = w62Drive(true);
  m->log().clear();
  EXPECT_EQ(W62_SecureFirmwareUpdate('E', 3), 20);
  EXPECT_EQ(W62_SecureFirmwareUpdate('E', 0), 20);
  EXPECT_TRUE(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).empty());

  struct Case {
    nlohmann::json secure;
    int result;
    const char* tail;
  } cases[] = {
      {{{"level", 2}, {"protect", 4}}, 103, "Protect State 4, Dont Need VUC Encrypy"},
      {{{"level", 5}}, 104, "Security Level Not 2 or 3 Or 4"},
      {{{"controllerName", "VLZZ52"}}, 21, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    auto d = w62Drive(true, c.secure);
    std::string printed;
    EXPECT_EQ(run(d, 1, &printed), c.result);
    EXPECT_EQ(printed.rfind("controler_name ", 0), 0u) << printed;
    EXPECT_EQ(printed.substr(printed.find('\n') + 1), std::string("vuc_key_temp") + c.tail);
    // The key command and the system page only.
    EXPECT_EQ(received(*d), (std::vector<std::string>{"0", "80"}));
  }
}

TEST_F(W62SecureUpdate, KeyMaterialWordIsNotPrinted) {
  auto m = w62Drive(true, {{"word384", 0xBEEF}});
  std::string printed;
  ASSERT_EQ(run(m, 1, &printed), 0);
  EXPECT_EQ(printed.find("beef"), std::string::npos);
  EXPECT_EQ(printed.find("0x"), std::string::npos);
}

TEST_F(W62SecureUpdate, ProtectStateDecidesTheInformationBlock) {
  struct Case {
    uint32_t protect;
    uint32_t level;
    bool block;
  } cases[] = {{0, 3, false}, {1, 2, true}, {5, 3, true}, {15, 3, true}, {3, 2, false}, {3, 4, true}, {2, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.protect) + "/" + std::to_string(c.level));
    auto m = w62Drive(true, {{"protect", c.protect}, {"level", c.level}});
    std::string printed;
    const int r = run(m, 1, &printed);
    const std::vector<std::string> got = received(*m);
    EXPECT_EQ(count(got, "11FF"), c.block ? 1u : 0u);
    EXPECT_EQ(count(got, "C4"), 1u);
    // A drive that never took a block has no key for the handshake.
    EXPECT_EQ(r, c.block ? 0 : 21);
    if (!c.block) {
      EXPECT_NE(printed.find("Send Handshake Fail 65\n"), std::string::npos) << printed;
    }
  }
}

TEST_F(W62SecureUpdate, ImageFollowsTheDrivesGranularity) {
  struct Case {
    uint32_t fwug;
    uint32_t bytes;
  } cases[] = {{2, 8192}, {0, 4096}, {0xFF, 4096}, {1, 4096}, {20, 81920}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fwug);
    auto m = w62Drive(true, nlohmann::json::object(), {{"fwug", c.fwug}});
    ASSERT_EQ(run(m, 1), 0);
    // The pieces: at most 65536 bytes each, at their offsets (dword 14 in dwords).
    uint32_t total = 0;
    for (const auto& r : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
      if (r.command.size() < 4 || r.command[0] != 0xB5 || r.command[3] != 0xC0 || r.dataOut[49] != 0x11) continue;
      const uint32_t numd = vuctest::le32(&r.dataOut[40]), offset = vuctest::le32(&r.dataOut[56]) * 4;
      EXPECT_EQ(offset, total);
      EXPECT_LE(numd * 4, 65536u);
      total += numd * 4;
    }
    EXPECT_EQ(total, c.bytes);
    EXPECT_TRUE(stateOf(m).commandEncryption);
  }
}

TEST_F(W62SecureUpdate, EachFailingStepGivesTwentyOne) {
  struct Case {
    unsigned failing;  // sub-command whose data phase fails
    const char* printed;
  } cases[] = {
      {0x06FF, "mp_issue_identify_command_fail 29\n"}, {0x11FF, "Firmware Download Fail. 63\n"},
      {0x10FF, "Firmware Commit Fail 64\n"},           {0xC4, "Send Handshake Fail 65\n"},
      {0xC5, "Receive Encryption Fail66\n"},           {0xC6, "Set Encryption Fail70\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    auto m = w62Drive(true, nlohmann::json::object(), {{"tunnelFail", {c.failing}}});
    std::string printed;
    EXPECT_EQ(run(m, 1, &printed), 21);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_FALSE(stateOf(m).commandEncryption);
  }
  // The key step finds the drive's checksum wrong: -13, printed as 69.
  auto m = w62Drive(true, {{"faults", {"checksum"}}});
  std::string printed;
  EXPECT_EQ(run(m, 1, &printed), 21);
  EXPECT_NE(printed.find("Read System Info\nExtracted last number: 1\nExtracted last number: 1\n69\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(count(received(*m), "C6"), 0u);
}

TEST_F(W62SecureUpdate, KeyTheDriveDoesNotHoldIsRefused) {
  // The drive holds key 35 only: the block for 1315 is refused at the commit (bridge) or the raw
  // command (23), and nothing of the handshake follows.
  for (bool bridge : {true, false}) {
    SCOPED_TRACE(bridge ? "bridge" : "raw");
    auto m = w62Drive(bridge, {{"keys", {35}}});
    std::string printed;
    EXPECT_EQ(run(m, 2, &printed), bridge ? 21 : 23);
    EXPECT_NE(printed.find(bridge ? "Firmware Commit Fail 64\n" : "Send VUC Secure info Fail 63\n"), std::string::npos)
        << printed;
    EXPECT_FALSE(stateOf(m).infoAccepted);
    EXPECT_EQ(count(received(*m), "C4"), 0u);
  }
}

TEST_F(W62SecureUpdate, EachFailureOfTheKeyCheckIsPrintedByItsRange) {
  // The library's own check runs against the drive (its key command and system-page read), and
  // then its answer is replaced by the code of the case: codes the drive side cannot bring about
  // take the same road as those it can.
  struct Case {
    int32_t answer;
    int printed;
  } cases[] = {{-1, 67}, {-3, 67}, {-4, 136}, {-5, 136}, {-11, 136}, {-12, 68}, {-13, 69}, {-16, 69}, {21, 69}};
  for (bool bridge : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.answer) + (bridge ? " bridge" : " raw"));
      auto m = w62Drive(bridge);
      uint32_t calls = 0, level = 0, shortForm = 2;
      const W62ResponseCheck check = [&](CNvmeAdapter& adapter, uint8_t drive, uint8_t* received, uint8_t* keyOut,
                                         const uint8_t* challenge, uint32_t securityLevel, uint8_t* keyTable,
                                         uint8_t form) {
        ++calls, level = securityLevel, shortForm = form;
        const int32_t real =
            ModuleSecurity::CheckResponse(adapter, drive, received, keyOut, challenge, securityLevel, keyTable, form);
        EXPECT_EQ(real, 0);  // the drive answered well: only the case's code fails the update
        return c.answer;
      };
      std::string printed;
      EXPECT_EQ(run(m, 1, &printed, check), 21);
      EXPECT_EQ(calls, 1u);
      EXPECT_EQ(level, 3u);  // from the system page read after the drive's buffer
      EXPECT_EQ(shortForm, bridge ? 1u : 0u);
      const std::string tail =
          "Read System Info\nExtracted last number: 1\nExtracted last number: 1\n" + std::to_string(c.printed) + "\n";
      ASSERT_GE(printed.size(), tail.size());
      EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail) << printed;
      // Nothing after the check: no reply, so the drive's command encryption stays off.
      const std::vector<std::string> got = received(*m);
      EXPECT_EQ(count(got, "C6"), 0u);
      EXPECT_EQ(got.back(), "80");  // the check's own system-page read was the last command
      EXPECT_FALSE(stateOf(m).commandEncryption);
    }
  }
  // The same check passing through its real answer completes the update.
  auto m = w62Drive(true);
  EXPECT_EQ(run(m, 1, nullptr,
                [](CNvmeAdapter& a, uint8_t d, uint8_t* r, uint8_t* k, const uint8_t* ch, uint32_t l, uint8_t* t,
                   uint8_t f) { return ModuleSecurity::CheckResponse(a, d, r, k, ch, l, t, f); }),
            0);
  EXPECT_TRUE(stateOf(m).commandEncryption);
  // No check: refused before the drive is opened.
  m->log().clear();
  EXPECT_EQ(W62SecureFirmwareUpdateWith('E', 1, W62ResponseCheck()), 20);
  EXPECT_TRUE(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).empty());
}

TEST_F(W62SecureUpdate, UpdateUnderEachFailedStep) {
  sim::VirtualTimeScope virtualTime;
  const auto state = [](sim::Machine& m) {
    const auto s = sim::w62::secureState(*m.drive(1));
    return std::string(s.commandEncryption ? "encrypted" : "plain") + " key " + std::to_string(s.keyIndex);
  };
  for (const bool bridge : {true, false}) {
    // A drive that took the information block but not the handshake's end keeps its commands plain:
    // the key it took is no change a caller sees. The last reply's completion lost leaves the
    // encryption on under 21: no page the drive shows tells the host which way it went.
    const SweepFlow flow{bridge ? "secure update over the bridge" : "secure update on the drive",
                         [bridge] { return w62Drive(bridge); },
                         {},
                         [] { return W62Entry_SecureFirmwareUpdate('E', 1); },
                         state,
                         {{"plain key 35", {}}, {"encrypted key 35", {UDV_ERR_COMMAND_FAILED}}},
                         {}};
    const SweepCount n = sweep(flow);
    std::printf("%s: %zu commands x 4 ways, %zu failure codes\n", flow.what.c_str(), n.steps, n.failures);
  }
}
