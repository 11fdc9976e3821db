// The security feature set of the simulated SATA SSD, driven as a host drives it through ATA
// pass-through: passwords, locked and frozen states, the attempt counter, the erase, and what a
// power cycle (closing and reopening the machine) keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"
#include "sim/Clock.h"
#include "sim/Drive.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// A simulated SATA drive is taken through the states of ATA security, and after the steps that
// matter IDENTIFY word 128 or a sector read shows where it stands. The fixture's ata() sends the
// commands, with a 512-byte password block where one is needed, and reports whether the drive
// accepted them. Locking shows only after powerCycle(), so tests that need a locked drive set a
// password first and then restart. The last two tests skip the handle: one asks the devices
// directly, the other takes a configuration through JSON and back.
constexpr uint8_t kSetPassword = sim::kAtaSecuritySetPassword;
constexpr uint8_t kUnlock = sim::kAtaSecurityUnlock;
constexpr uint8_t kErasePrepare = sim::kAtaSecurityErasePrepare;
constexpr uint8_t kEraseUnit = sim::kAtaSecurityEraseUnit;
constexpr uint8_t kFreezeLock = sim::kAtaSecurityFreezeLock;
constexpr uint8_t kDisablePassword = sim::kAtaSecurityDisablePassword;
constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kReadSectors = 0x20;

// Word 128 bits.
constexpr uint16_t kSupported = 0x0001;
constexpr uint16_t kEnabled = 0x0002;
// Set when a drive with a user password powers up; media reads then fail until an unlock or an
// erase.
constexpr uint16_t kLocked = 0x0004;
// While set, changes to passwords and the erase are refused. A power cycle ends it.
constexpr uint16_t kFrozen = 0x0008;
// Set by the fifth wrong password; from then on even the right one is refused until the next power
// cycle.
constexpr uint16_t kExceeded = 0x0010;
constexpr uint16_t kEnhanced = 0x0020;
constexpr uint16_t kMaximum = 0x0100;

struct Password {
  // Goes into bit 0 of the control word and tells the drive which of its two passwords the text is
  // meant for.
  bool master = false;
  std::string text;
  uint16_t control = 0;  // extra bits of word 0: 0x0002 enhanced erase, 0x0100 level maximum
  // Sent in bytes 34 and 35 of the block; after a master password is set, IDENTIFY word 92 reports
  // it.
  uint16_t masterId = 0;
};

class SimAtaSecurity : public ::testing::Test {
 protected:
  ScopedMachine m{[](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0))); }};
  HANDLE h = INVALID_HANDLE_VALUE;

  void SetUp() override { open(); }
  void TearDown() override { CloseHandle(h); }
  // Shared by SetUp() and powerCycle(). A failed ASSERT leaves this function but not the test that
  // called it.
  void open() {
    h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  // Power off and on: the machine is closed and opened again from its saved state.
  void powerCycle() {
    // The handle goes first, because reopen() replaces the machine it belongs to. Tests must not
    // keep references to the old drive across this call.
    CloseHandle(h);
    m.reopen();
    open();
  }

  // One command through IOCTL_ATA_PASS_THROUGH; true when the drive completed it without ERR.
  bool ata(uint8_t command, const Password* block = nullptr, std::vector<uint8_t>* dataIn = nullptr,
           uint8_t count = 0) {
    // A password block is one sector, a read takes 512 bytes per count, and other commands move
    // nothing. A read therefore needs a count of at least 1; block and dataIn are not meant to be
    // passed together.
    const size_t dataBytes = block ? 512 : dataIn ? 512u * count : 0;
    std::vector<uint8_t> buf(80 + dataBytes, 0);
    auto* apt = reinterpret_cast<ATA_PASS_THROUGH_EX*>(buf.data());
    apt->Length = sizeof(ATA_PASS_THROUGH_EX);
    apt->AtaFlags = ATA_FLAGS_DRDY_REQUIRED | (block ? ATA_FLAGS_DATA_OUT : 0) | (dataIn ? ATA_FLAGS_DATA_IN : 0);
    apt->DataTransferLength = static_cast<ULONG>(dataBytes);
    apt->DataBufferOffset = 80;
    apt->TimeOutValue = 30;
    apt->CurrentTaskFile[1] = block ? 1 : count;
    // LBA addressing with the LBA registers left at 0, so a read starts at sector 0.
    apt->CurrentTaskFile[5] = 0x40;
    apt->CurrentTaskFile[6] = command;
    if (block) {
      uint8_t* d = buf.data() + 80;
      // Joins the master bit with the extra bits: a user password at level maximum gives 0x0100,
      // stored low byte first as 00h 01h.
      const uint16_t control = static_cast<uint16_t>((block->master ? 1 : 0) | block->control);
      d[0] = static_cast<uint8_t>(control);
      d[1] = static_cast<uint8_t>(control >> 8);
      // The field is 32 bytes wide. Longer text is cut, and shorter text is followed by the zeros
      // the buffer began with, which are part of the password the drive compares.
      std::memcpy(d + 2, block->text.data(), std::min<size_t>(32, block->text.size()));
      d[34] = static_cast<uint8_t>(block->masterId);
      d[35] = static_cast<uint8_t>(block->masterId >> 8);
    }
    DWORD returned = 0;
    const DWORD inBytes = block ? static_cast<DWORD>(buf.size()) : 80;
    const BOOL sent = DeviceIoControl(h, IOCTL_ATA_PASS_THROUGH, buf.data(), inBytes, buf.data(),
                                      static_cast<DWORD>(buf.size()), &returned, nullptr);
    // A refusal by the drive still counts as a sent request, so a failed call is an error of the
    // test and never an expected refusal.
    EXPECT_TRUE(sent) << "command " << std::hex << int(command);
    if (dataIn) dataIn->assign(buf.begin() + 80, buf.end());
    // Bit 0 of the returned status is ERR. The bytes were handed to dataIn above even if it is
    // set.
    return sent && !(apt->CurrentTaskFile[6] & 0x01);
  }
  uint16_t identifyWord(int n) {
    std::vector<uint8_t> id;
    // This is a real command to the drive, so it also cancels a pending ERASE PREPARE. Word 128
    // comes from bytes 256 and 257.
    EXPECT_TRUE(ata(kIdentify, nullptr, &id, 1));
    return id.size() == 512 ? static_cast<uint16_t>(id[2 * n] | id[2 * n + 1] << 8) : 0xDEAD;
  }
  bool readFirstSector() {
    std::vector<uint8_t> data;
    return ata(kReadSectors, nullptr, &data, 1);
  }
  sim::AtaDevice& device() { return *m->drive(0)->ata(); }
};

const Password kUser{false, "correct horse"};
const Password kWrongUser{false, "wrong horse"};

}  // namespace

// The state machine walked step by step, with word 128 after each step.
TEST_F(SimAtaSecurity, PasswordLifecycleAcrossPowerCycles) {
  struct Step {
    const char* what;
    uint8_t command;  // 0: power cycle
    const Password* block;
    bool accepted;
    uint16_t word128;
  };
  // No step sets a master password, so this one cannot match. It is tried right after a power
  // cycle, when the attempts are restored, so the refusal is due to the password and not to the
  // counter.
  const Password master{true, "not the master password"};
  // The order matters: each row starts in the state the row before it left. The five wrong
  // passwords, for instance, need the lock from the power cycle above them, and the row after them
  // shows that the counter blocks the right password too.
  const Step steps[] = {
      {"unlock in SEC1 changes nothing", kUnlock, &kUser, true, kSupported | kEnhanced},
      {"set user password: SEC5", kSetPassword, &kUser, true, kSupported | kEnabled | kEnhanced},
      {"freeze: SEC6", kFreezeLock, nullptr, true, kSupported | kEnabled | kFrozen | kEnhanced},
      {"set password refused while frozen", kSetPassword, &kUser, false, kSupported | kEnabled | kFrozen | kEnhanced},
      {"disable refused while frozen", kDisablePassword, &kUser, false, kSupported | kEnabled | kFrozen | kEnhanced},
      {"erase prepare refused while frozen", kErasePrepare, nullptr, false,
       kSupported | kEnabled | kFrozen | kEnhanced},
      {"power cycle: SEC4", 0, nullptr, true, kSupported | kEnabled | kLocked | kEnhanced},
      {"freeze refused while locked", kFreezeLock, nullptr, false, kSupported | kEnabled | kLocked | kEnhanced},
      {"set password refused while locked", kSetPassword, &kUser, false, kSupported | kEnabled | kLocked | kEnhanced},
      {"wrong password 1", kUnlock, &kWrongUser, false, kSupported | kEnabled | kLocked | kEnhanced},
      {"wrong password 2", kUnlock, &kWrongUser, false, kSupported | kEnabled | kLocked | kEnhanced},
      {"wrong password 3", kUnlock, &kWrongUser, false, kSupported | kEnabled | kLocked | kEnhanced},
      {"wrong password 4", kUnlock, &kWrongUser, false, kSupported | kEnabled | kLocked | kEnhanced},
      {"wrong password 5: counter expired", kUnlock, &kWrongUser, false,
       kSupported | kEnabled | kLocked | kExceeded | kEnhanced},
      {"right password refused once expired", kUnlock, &kUser, false,
       kSupported | kEnabled | kLocked | kExceeded | kEnhanced},
      {"power cycle restores the counter", 0, nullptr, true, kSupported | kEnabled | kLocked | kEnhanced},
      {"a wrong master password is refused", kUnlock, &master, false, kSupported | kEnabled | kLocked | kEnhanced},
      {"user password unlocks: SEC5", kUnlock, &kUser, true, kSupported | kEnabled | kEnhanced},
      {"disable with a wrong password", kDisablePassword, &kWrongUser, false, kSupported | kEnabled | kEnhanced},
      {"disable: SEC1", kDisablePassword, &kUser, true, kSupported | kEnhanced},
      {"power cycle stays SEC1", 0, nullptr, true, kSupported | kEnhanced},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.command == 0) {
      // No command is sent here, so the accepted value of such a row is not looked at.
      powerCycle();
    } else {
      EXPECT_EQ(s.accepted, ata(s.command, s.block));
    }
    EXPECT_EQ(s.word128, identifyWord(128));
    // Word 85 bit 1 must agree with the enabled bit of word 128 in every state.
    EXPECT_EQ((s.word128 & kEnabled) != 0, (identifyWord(85) & 0x0002) != 0);
  }
}

TEST_F(SimAtaSecurity, LockedDriveRefusesMediaUntilUnlocked) {
  ASSERT_TRUE(readFirstSector());
  ASSERT_TRUE(ata(kSetPassword, &kUser));
  EXPECT_TRUE(readFirstSector());  // setting a password does not lock until power-off
  powerCycle();
  // The restart has locked the drive, and the same read that worked before it is now refused.
  EXPECT_FALSE(readFirstSector());
  ASSERT_TRUE(ata(kUnlock, &kUser));
  EXPECT_TRUE(readFirstSector());
}

TEST_F(SimAtaSecurity, MasterPasswordAtEachLevel) {
  // The 0 adds no control bits; 0x1234 is the identifier expected in word 92.
  const Password master{true, "master secret", 0, 0x1234};
  ASSERT_TRUE(ata(kSetPassword, &master));
  EXPECT_EQ(0x1234, identifyWord(92));
  EXPECT_EQ(kSupported | kEnhanced, identifyWord(128));  // a master password alone enables nothing

  // Level high: the master password unlocks.
  ASSERT_TRUE(ata(kSetPassword, &kUser));
  // The user password set above has to lock the drive first, or the unlock would prove nothing.
  powerCycle();
  EXPECT_TRUE(ata(kUnlock, &master));

  // Level maximum: the master password no longer unlocks, but it still erases.
  const Password userAtMaximum{false, "correct horse", 0x0100};
  // Accepted because the master password has just unlocked the drive; a locked one refuses SET
  // PASSWORD.
  ASSERT_TRUE(ata(kSetPassword, &userAtMaximum));
  EXPECT_EQ(kSupported | kEnabled | kEnhanced | kMaximum, identifyWord(128));
  powerCycle();
  EXPECT_FALSE(ata(kUnlock, &master));
  // The erase lasts minutes on the drive's clock, so virtual time must be in place before it
  // starts.
  sim::VirtualTimeScope virtualTime;
  ASSERT_TRUE(ata(kErasePrepare));
  EXPECT_TRUE(ata(kEraseUnit, &master));
  // The erase removes the user password, and the enabled, locked and maximum bits go with it.
  EXPECT_EQ(kSupported | kEnhanced, identifyWord(128));
  EXPECT_TRUE(readFirstSector());
}

TEST_F(SimAtaSecurity, EraseUnitClearsTheDataAndTakesItsTime) {
  sim::VirtualTimeScope virtualTime;
  std::vector<uint8_t> pattern(4096, 0x5A);
  // Planted 1 MiB into the image, past the first sector that the other reads use.
  ASSERT_TRUE(m->drive(0)->image().write(1 << 20, pattern.data(), pattern.size()));
  ASSERT_TRUE(ata(kSetPassword, &kUser));

  // ERASE UNIT must come right after ERASE PREPARE, with the right password.
  EXPECT_FALSE(ata(kEraseUnit, &kUser));
  ASSERT_TRUE(ata(kErasePrepare));
  // Called for its side effect: the IDENTIFY comes between prepare and erase.
  identifyWord(128);
  EXPECT_FALSE(ata(kEraseUnit, &kUser)) << "another command in between disarms the erase";
  ASSERT_TRUE(ata(kErasePrepare));
  EXPECT_FALSE(ata(kEraseUnit, &kWrongUser));
  std::vector<uint8_t> back(4096, 0);
  // Reads the image itself, so the check sends the drive no command.
  ASSERT_TRUE(m->drive(0)->image().read(1 << 20, back.data(), back.size()));
  EXPECT_EQ(pattern, back) << "a refused erase leaves the data";

  const uint64_t before = sim::Clock::instance().nowMs();
  // The refused attempts do not count as preparation, so the real erase gets its own ERASE
  // PREPARE.
  ASSERT_TRUE(ata(kErasePrepare));
  // The same password as kUser, with the bit for the enhanced erase. Two units of two minutes make
  // at least 240000 ms on the clock.
  const Password enhanced{false, "correct horse", 0x0002};
  ASSERT_TRUE(ata(kEraseUnit, &enhanced));
  // Word 90 of the preset: 2 units of 2 minutes.
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 4u * 60 * 1000);
  ASSERT_TRUE(m->drive(0)->image().read(1 << 20, back.data(), back.size()));
  EXPECT_EQ(std::vector<uint8_t>(4096, 0), back);
  EXPECT_EQ(kSupported | kEnhanced, identifyWord(128)) << "the erase disables security";
  // If security were still enabled, the drive would come up locked and the read would fail.
  powerCycle();
  EXPECT_TRUE(readFirstSector());
}

TEST(SimAtaSecurityConfig, FrozenAtPowerOnAndUnsupported) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    auto frozen = small(sim::presets::sataSystemSsd(0));
    // Overrides two fields of the preset. Without the enhanced erase bit, word 128 should be
    // 0x0001 | 0x0008 = 0x0009.
    frozen.sections["ata"]["securityState"] = {{"frozenAtPowerOn", true}, {"enhancedErase", false}};
    b.addDrive(frozen);
    auto none = small(sim::presets::sataDataSsd(1));
    none.sections["ata"]["security"] = false;
    b.addDrive(none);
  });
  sim::AtaDevice& frozen = *m->drive(0)->ata();
  const auto id = frozen.identifyData();
  EXPECT_EQ(kSupported | kFrozen, id[256] | id[257] << 8);

  sim::AtaDevice& none = *m->drive(1)->ata();
  const auto noneId = none.identifyData();
  EXPECT_EQ(0, noneId[256] | noneId[257] << 8);
  EXPECT_EQ(0, noneId[164] & 0x02) << "word 82 bit 1";
  sim::AtaRequest freeze;
  // The request's command register returns as the status, so bit 0 of the result below is ERR: a
  // drive without the feature aborts the command.
  freeze.current.command = kFreezeLock;
  EXPECT_TRUE(none.execute(freeze).current.command & 0x01);
}

TEST(SimAtaSecurityConfig, KeepsPasswordsInTheMachineState) {
  sim::AtaSecurityConfig c;
  c.enabled = true;
  c.levelMaximum = true;
  c.masterPasswordId = 0x0042;
  // Sets the first and last of the 32 bytes, with zeros between and a value outside ASCII, so a
  // conversion that treated the password as text would lose part of it.
  c.userPassword[0] = 'a';
  c.userPassword[31] = 0xFF;
  c.masterPassword[5] = 0x10;
  const sim::AtaSecurityConfig back = sim::AtaSecurityConfig::fromJson(c.toJson());
  EXPECT_TRUE(back.enabled);
  EXPECT_TRUE(back.levelMaximum);
  EXPECT_EQ(0x0042, back.masterPasswordId);
  EXPECT_EQ(c.userPassword, back.userPassword);
  EXPECT_EQ(c.masterPassword, back.masterPassword);
  // A damaged entry reads as an empty password rather than failing the machine.
  const auto damaged = sim::AtaSecurityConfig::fromJson({{"userPassword", "12zz"}});
  EXPECT_EQ(sim::AtaPassword{}, damaged.userPassword);
}
