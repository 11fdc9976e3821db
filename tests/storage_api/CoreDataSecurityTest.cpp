// The ATA security state of CoreData: classification of IDENTIFY words 82, 85 and 128, the
// commands each state allows, and the state read from a drive.
#include <gtest/gtest.h>

#include <string>

#include "AtaBlocks.h"
#include "TestMachine.h"
#include "cmn/CmdBase.h"
#include "cmn/CoreData.h"

using atablocks::IdentifyImage;
using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// Both texts are compared character by character, so any change of wording in the messages has to
// be repeated here.
const char kFrozenText[] = "Drive is frozen. Unfrozen drive first and try again";
const char kLockedText[] = "Drive is locked. Unlock drive first and try again";

// The positions in this array are the columns of `allowed` in SecurityCommandsAllowedPerState. A
// command added or moved here needs the same change in each row there.
const uint32_t kSecurityCommands[] = {CMD_SET_PASSWORD, CMD_UNLOCK,      CMD_ERASE_PREPARE,
                                      CMD_ERASE_UNIT,   CMD_FREEZE_LOCK, CMD_DISABLE_PASSWORD};

}  // namespace

// Words 89 and 90 (erase times) vary along the table to show they play no part.
TEST(CoreData, SecurityStateClassification) {
  // Bit 1 of word 82 means security is supported, bit 1 of word 85 that it is enabled. Word 128
  // repeats these in bits 0 and 1, then has locked in bit 2, frozen in bit 3, counter expired in
  // bit 4 and level maximum in bit 8. So 0x0027 with word 85 enabled is supported, enabled and
  // locked, which is SEC4; 0x002F is frozen as well, a mix that no state covers.
  struct Case {
    const char* what;
    uint16_t w82, w85, w89, w90, w128;
    AtaSecurityState fromWords;
    // The two columns differ only in the last three rows, where word 128 contradicts word 82 or
    // 85. With word 85 at 0x7469 and word 128 at 0x0023, the raw words disagree about "enabled",
    // while the decoded form follows word 85 and gives SEC1.
    AtaSecurityState fromFeatures;  // the decoded form cannot see word 128 bits 0 and 1
  } cases[] = {
      {"not supported", 0x7469, 0x7469, 0, 0, 0x0000, SecurityNotSupported, SecurityNotSupported},
      {"not supported whatever word 128 says", 0x7469, 0x7469, 2, 2, 0x013F, SecurityNotSupported,
       SecurityNotSupported},
      {"SEC1", 0x746B, 0x7469, 2, 4, 0x0021, SEC1, SEC1},
      {"SEC2", 0x746B, 0x7469, 0, 0, 0x0029, SEC2, SEC2},
      {"SEC2 at level maximum", 0x746B, 0x7469, 30, 30, 0x0109, SEC2, SEC2},
      {"SEC4", 0x746B, 0x746B, 2, 4, 0x0027, SEC4, SEC4},
      {"SEC4 with the counter expired", 0x746B, 0x746B, 2, 4, 0x0037, SEC4, SEC4},
      {"SEC5", 0x746B, 0x746B, 0, 0, 0x0023, SEC5, SEC5},
      {"SEC5 at level maximum", 0x746B, 0x746B, 0xFF, 0xFF, 0x0123, SEC5, SEC5},
      {"SEC6", 0x746B, 0x746B, 2, 4, 0x002B, SEC6, SEC6},
      {"locked and frozen", 0x746B, 0x746B, 2, 4, 0x002F, SecurityInconsistent, SecurityInconsistent},
      {"disabled but locked", 0x746B, 0x7469, 2, 4, 0x0025, SecurityInconsistent, SecurityInconsistent},
      {"disabled at level maximum", 0x746B, 0x7469, 2, 4, 0x0121, SecurityInconsistent, SecurityInconsistent},
      {"word 128 says not supported", 0x746B, 0x7469, 2, 4, 0x0020, SecurityInconsistent, SEC1},
      {"word 128 says enabled, word 85 not", 0x746B, 0x7469, 2, 4, 0x0023, SecurityInconsistent, SEC1},
      {"word 85 says enabled, word 128 not", 0x746B, 0x746B, 2, 4, 0x0021, SecurityInconsistent, SEC5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IdentifyImage image;
    image.word(82, c.w82).word(85, c.w85).word(89, c.w89).word(90, c.w90).word(128, c.w128);
    EXPECT_EQ(c.fromWords, GetSecurityState(image.data()));
    tATAIdentifyData id;
    // Both overloads judge the same image, so a difference between the two results comes from what
    // the decoding keeps.
    DecodeIdentify(image.data(), "", id);
    EXPECT_EQ(c.fromFeatures, GetSecurityState(id.features));
  }
}

TEST(CoreData, SecurityCommandsAllowedPerState) {
  // Allowed commands per state, in the order of kSecurityCommands: set password, unlock, erase
  // prepare, erase unit, freeze lock, disable password; and the message of a refusal.
  struct Case {
    uint32_t state;
    bool allowed[6];
    // "untouched" is the text the message holds before the call, so those rows expect a refusal
    // that writes nothing. The empty text of SEC1 and SEC5 is never compared, because they allow
    // all six commands.
    const char* refusal;
  } cases[] = {
      {SEC1, {true, true, true, true, true, true}, ""},
      {SEC2, {false, false, false, false, true, false}, kFrozenText},
      {SEC4, {false, true, true, true, false, false}, kLockedText},
      {SEC5, {true, true, true, true, true, true}, ""},
      {SEC6, {false, false, false, false, true, false}, kFrozenText},
      {SecurityInconsistent, {false, false, false, false, false, false}, "untouched"},
      {SecurityNotSupported, {false, false, false, false, false, false}, "untouched"},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < std::size(kSecurityCommands); ++i) {
      SCOPED_TRACE(testing::Message() << "state " << std::hex << c.state << " command " << kSecurityCommands[i]);
      // Set again for each command, since a refusal would otherwise leave its text behind for the
      // next check.
      std::string message = "untouched";
      EXPECT_EQ(c.allowed[i], IsSecurityCommandAllowed(c.state, kSecurityCommands[i], message));
      EXPECT_EQ(c.allowed[i] ? "untouched" : c.refusal, message);
    }
  }
  // Words that are not security commands are never allowed.
  for (uint32_t command : {uint32_t(CMD_IDENTIFY_DEVICE), uint32_t(CMD_SMART_READ_DATA), 0u}) {
    std::string message;
    EXPECT_FALSE(IsSecurityCommandAllowed(SEC1 | SEC2 | SEC4 | SEC5 | SEC6, command, message));
  }
}

TEST(CoreData, PasswordCommandsCarryABlock) {
  // ERASE PREPARE and FREEZE LOCK transfer no data, so they carry no password block. F1h alone is
  // the ATA opcode of SECURITY SET PASSWORD; it is rejected although CMD_SET_PASSWORD is accepted,
  // so callers must pass the CMD constant and not the bare opcode.
  const std::pair<uint32_t, bool> cases[] = {
      {CMD_SET_PASSWORD, true},   {CMD_UNLOCK, true},       {CMD_ERASE_UNIT, true},       {CMD_DISABLE_PASSWORD, true},
      {CMD_ERASE_PREPARE, false}, {CMD_FREEZE_LOCK, false}, {CMD_IDENTIFY_DEVICE, false}, {0x000000F1, false},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(want, IsPasswordCommand(command)) << std::hex << command;
}

// The state read from simulated drives, as a drive reports it at power-on.
TEST(CoreData, SecurityStateOfADrive) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataDataSsd(0)));
    auto frozen = small(sim::presets::sataDataSsd(1));
    frozen.sections["ata"]["securityState"] = {{"frozenAtPowerOn", true}};
    b.addDrive(frozen);
    auto locked = small(sim::presets::sataDataSsd(2));
    // A drive with a password set comes up locked, so "enabled" alone leads to SEC4 here; SEC5
    // would need an unlock first.
    locked.sections["ata"]["securityState"] = {{"enabled", true}};
    b.addDrive(locked);
    auto none = small(sim::presets::sataDataSsd(3));
    none.sections["ata"]["security"] = false;
    b.addDrive(none);
    b.addDrive(small(sim::presets::sataDataSsd(4)));
  });
  sim::Fault abortIdentify;
  abortIdentify.kind = sim::Fault::Kind::AtaError;
  // ECh is IDENTIFY DEVICE. Drive 4 is otherwise set up like drive 0, so the aborted command alone
  // turns SEC1 into SecurityInconsistent.
  abortIdentify.opcode = 0xEC;
  m->drive(4)->faults().add(abortIdentify);

  const std::pair<const char*, AtaSecurityState> cases[] = {
      {"\\\\.\\PhysicalDrive0", SEC1},
      {"\\\\.\\PhysicalDrive1", SEC2},
      {"\\\\.\\PhysicalDrive2", SEC4},
      {"\\\\.\\PhysicalDrive3", SecurityNotSupported},
      {"\\\\.\\PhysicalDrive4", SecurityInconsistent},  // IDENTIFY aborted: nothing was read
      {"\\\\.\\PhysicalDrive9", SecurityInconsistent},  // no such drive
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    // The explicit std::string picks the overload that takes a device path; the others take raw
    // IDENTIFY data or decoded features.
    EXPECT_EQ(want, GetSecurityState(std::string(path)));
  }
  std::string message;
  // Feeds the state read from the locked drive straight into the permission check, as a caller
  // would before sending a command.
  EXPECT_FALSE(
      IsSecurityCommandAllowed(GetSecurityState(std::string("\\\\.\\PhysicalDrive2")), CMD_SET_PASSWORD, message));
  EXPECT_EQ(kLockedText, message);
}
