/*
 * Models the ATA security feature set as a small state machine and connects it to the device. The
 * configuration holds the passwords, level and enabled flag, while powerOn derives the locked and
 * frozen flags and refills the attempt counter. A command enters through securityCommand, goes
 * through execute to its handler, and comes back as an Outcome that says whether to abort, note
 * changed state or erase the media. An erase needs ERASE PREPARE first, and noteCommand drops that
 * preparation when another command comes between.
 */
#include "sim/AtaSecurity.h"
#include "sim/JsonField.h"

#include <cstdio>
#include <string>

#include "sim/AtaDevice.h"
#include "sim/Clock.h"
#include "sim/DiskImage.h"

namespace sim {

namespace {

// The data block of SET PASSWORD, UNLOCK, ERASE UNIT and DISABLE PASSWORD.
constexpr int kControlWord = 0;                   // bit 0 identifier (1 master), bit 1 enhanced erase, bit 8 level
constexpr int kPasswordByte = 2;                  // words 1..16
constexpr int kMasterIdWord = 17;                 // SET PASSWORD of the master password: its new identifier
// 120000 ms, the factor that securityCommand applies to the configured erase times.
constexpr uint64_t kEraseUnitMs = 2 * 60 * 1000;  // words 89 and 90 count units of 2 minutes

// Words are stored low byte first: bytes 02 01 give 0x0102.
uint16_t blockWord(const uint8_t* block, int n) {
  return static_cast<uint16_t>(block[2 * n] | block[2 * n + 1] << 8);
}

bool namesMaster(const uint8_t* block) {
  return blockWord(block, kControlWord) & 0x0001;
}

AtaPassword blockPassword(const uint8_t* block) {
  AtaPassword p{};
  for (size_t i = 0; i < p.size(); ++i) p[i] = block[kPasswordByte + i];
  return p;
}

std::string toHex(const AtaPassword& p) {
  std::string text;
  // Room for two hex digits and the terminating zero.
  char digits[3];
  for (uint8_t b : p) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

// Reads two digits per byte. Text of the wrong length, or with a pair that sscanf cannot read,
// gives a zero-filled array instead of a partly read password.
AtaPassword fromHex(const std::string& text) {
  AtaPassword p{};
  if (text.size() != 2 * p.size()) return p;
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2X", &v) != 1) return AtaPassword{};
    p[i] = static_cast<uint8_t>(v);
  }
  return p;
}

}  // namespace

AtaSecurityConfig AtaSecurityConfig::fromJson(const nlohmann::json& j) {
  AtaSecurityConfig c;
  c.enabled = jsonField(j, "enabled", c.enabled);
  c.levelMaximum = jsonField(j, "levelMaximum", c.levelMaximum);
  c.frozenAtPowerOn = jsonField(j, "frozenAtPowerOn", c.frozenAtPowerOn);
  c.enhancedErase = jsonField(j, "enhancedErase", c.enhancedErase);
  c.masterPasswordId = jsonField(j, "masterPasswordId", c.masterPasswordId);
  c.userPassword = fromHex(jsonField(j, "userPassword", std::string()));
  c.masterPassword = fromHex(jsonField(j, "masterPassword", std::string()));
  return c;
}

nlohmann::json AtaSecurityConfig::toJson() const {
  return {{"enabled", enabled},
          {"levelMaximum", levelMaximum},
          {"frozenAtPowerOn", frozenAtPowerOn},
          {"enhancedErase", enhancedErase},
          {"masterPasswordId", masterPasswordId},
          {"userPassword", toHex(userPassword)},
          {"masterPassword", toHex(masterPassword)}};
}

AtaSecurity::AtaSecurity(const bool& supported, AtaSecurityConfig& state) : supported_(supported), state_(state) {}

void AtaSecurity::powerOn() {
  // Setting a password does not lock the drive by itself; the lock takes effect here, at the next
  // power-on.
  locked_ = supported_ && state_.enabled;
  frozen_ = supported_ && state_.frozenAtPowerOn;
  erasePrepared_ = false;
  attemptsLeft_ = kPasswordAttempts;
}

uint16_t AtaSecurity::word85Bit1() const {
  return supported_ && state_.enabled ? 0x0002 : 0;
}

uint16_t AtaSecurity::word92() const {
  return supported_ ? state_.masterPasswordId : 0;
}

// Builds the word from the live flags: a supported drive that is enabled and locked gives 0x0001 +
// 0x0002 + 0x0004 = 0x0007.
uint16_t AtaSecurity::word128() const {
  if (!supported_) return 0;
  return static_cast<uint16_t>(0x0001 | (state_.enabled ? 0x0002 : 0) | (locked_ ? 0x0004 : 0) |
                               (frozen_ ? 0x0008 : 0) | (attemptsExceeded() ? 0x0010 : 0) |
                               (state_.enhancedErase ? 0x0020 : 0) | (state_.levelMaximum ? 0x0100 : 0));
}

// For an ERASE PREPARE this has to run before execute; called afterwards, it would clear the flag
// that the command has just set.
void AtaSecurity::noteCommand(uint8_t opcode) {
  if (opcode != kAtaSecurityEraseUnit) erasePrepared_ = false;
}

AtaSecurity::Outcome AtaSecurity::execute(uint8_t opcode, const uint8_t* block) {
  // An empty Outcome is the refusal that securityCommand turns into an abort. Checking the block
  // here lets the handlers read it without a null test of their own.
  if (!supported_ || (carriesBlock(opcode) && !block)) return {};
  switch (opcode) {
    case kAtaSecuritySetPassword:
      return setPassword(block);
    case kAtaSecurityUnlock:
      return unlock(block);
    case kAtaSecurityErasePrepare:
      if (frozen_) return {};
      erasePrepared_ = true;
      return {true};
    case kAtaSecurityEraseUnit:
      return eraseUnit(block);
    case kAtaSecurityFreezeLock:
      // A locked drive refuses the freeze. Once frozen, it refuses every password command and
      // erase until powerOn sets the flag anew.
      if (locked_) return {};
      frozen_ = true;
      return {true};
    case kAtaSecurityDisablePassword:
      return disablePassword(block);
    default:
      return {};
  }
}

bool AtaSecurity::passwordMatches(const uint8_t* block, bool allowMasterAtMaximum) {
  if (namesMaster(block)) {
    // At the maximum level the master password only erases; it never unlocks.
    if (state_.levelMaximum && !allowMasterAtMaximum) return false;
    return blockPassword(block) == state_.masterPassword;
  }
  // The user password counts only while security is enabled; the master password above has no such
  // condition.
  return state_.enabled && blockPassword(block) == state_.userPassword;
}

// Leaves the master password, its identifier, the frozen flag and the attempt counter as they are.
void AtaSecurity::disable() {
  state_.enabled = false;
  state_.levelMaximum = false;
  state_.userPassword = AtaPassword{};
  locked_ = false;
}

AtaSecurity::Outcome AtaSecurity::setPassword(const uint8_t* block) {
  if (locked_ || frozen_) return {};
  if (namesMaster(block)) {
    state_.masterPassword = blockPassword(block);
    const uint16_t id = blockWord(block, kMasterIdWord);
    // Identifiers 0x0000 and 0xFFFF leave the old one in place, though the password itself has
    // already been replaced.
    if (id != 0x0000 && id != 0xFFFF) state_.masterPasswordId = id;
  } else {
    // Setting the user password enables security; the drive stays unlocked until power-off.
    state_.userPassword = blockPassword(block);
    state_.levelMaximum = blockWord(block, kControlWord) & 0x0100;
    state_.enabled = true;
  }
  // The fields are accepted, eraseMedia, enhanced and stateChanged, in that order.
  return {true, false, false, true};
}

AtaSecurity::Outcome AtaSecurity::unlock(const uint8_t* block) {
  if (frozen_ || attemptsExceeded()) return {};
  // An unlocked drive accepts the command without looking at the password, so no attempt is spent.
  if (!locked_) return {true};
  if (!passwordMatches(block, false)) {
    --attemptsLeft_;
    return {};
  }
  locked_ = false;
  // No state change is reported, since locked_ is not part of the saved configuration.
  return {true};
}

AtaSecurity::Outcome AtaSecurity::eraseUnit(const uint8_t* block) {
  const bool prepared = erasePrepared_;
  // The preparation is used up whatever happens next, so a retry after a wrong password needs a
  // new ERASE PREPARE.
  erasePrepared_ = false;
  if (frozen_ || !prepared || attemptsExceeded()) return {};
  const bool enhanced = blockWord(block, kControlWord) & 0x0002;
  if (enhanced && !state_.enhancedErase) return {};
  // The master password is accepted here even at the maximum level. A mismatch draws on the same
  // attempt counter as unlock.
  if (!passwordMatches(block, true)) {
    --attemptsLeft_;
    return {};
  }
  // Nothing above tests locked_, so a locked drive can be erased, and it comes out unlocked with
  // security off.
  disable();
  return {true, true, enhanced, true};
}

AtaSecurity::Outcome AtaSecurity::disablePassword(const uint8_t* block) {
  if (locked_ || frozen_) return {};
  if (!state_.enabled) return {true};
  if (!passwordMatches(block, false)) return {};
  disable();
  return {true, false, false, true};
}

// ---- The device core's door to the feature set ---------------------------------------------

AtaResponse AtaDevice::securityCommand(AtaRequest& req) {
  const uint8_t op = req.current.command;
  const AtaSecurity::Outcome o = security_.execute(op, AtaSecurity::carriesBlock(op) ? req.data.data() : nullptr);
  if (!o.accepted) return aborted(req);
  if (o.stateChanged) stateChanged_ = true;
  if (o.eraseMedia) {
    // The erase runs inside the command, as on a drive: the host waits for its whole length.
    const uint16_t units = o.enhanced ? cfg_.enhancedSecurityEraseMinutes : cfg_.securityEraseMinutes;
    // The configured values count units of two minutes: 30 units are 3600000 ms, which a
    // timeScale_ of 0.001 cuts to 3600 ms.
    Clock::instance().sleepMs(static_cast<uint64_t>(double(units) * kEraseUnitMs * timeScale_));
    if (!image_.discard(0, cfg_.sectors * 512)) return aborted(req);
    // The buffer is separate from the image, so discarding the sectors does not clear it.
    hostBuffer_.fill(0);
  }
  return completed(req, AtaSecurity::carriesBlock(op) ? 512 : 0);
}

}  // namespace sim
