// The ATA security feature set of the simulated ATA device: user and master passwords, the
// locked and frozen states, the password attempt counter and the erase that SECURITY ERASE
// PREPARE arms and SECURITY ERASE UNIT carries out. Like the device core it speaks registers and
// 512-byte blocks only.
//
// States as the ATA standard names them: SEC1 disabled, SEC2 disabled and frozen, SEC4 enabled
// and locked, SEC5 enabled and unlocked, SEC6 enabled, unlocked and frozen. What a power cycle
// keeps (the passwords, whether a user password is set, the level) is in AtaSecurityConfig, saved
// with the machine; locked, frozen, the attempt counter and an armed erase start over at power-on.
#pragma once

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace sim {

using AtaPassword = std::array<uint8_t, 32>;

struct AtaSecurityConfig {
  bool enabled = false;                // a user password is set
  bool levelMaximum = false;           // master password capability: maximum (the master cannot unlock)
  bool frozenAtPowerOn = false;        // the host firmware freezes the drive at every start
  bool enhancedErase = true;           // word 128 bit 5
  uint16_t masterPasswordId = 0xFFFE;  // word 92; FFFEh is the factory master password
  AtaPassword userPassword{};
  AtaPassword masterPassword{};

  // Passwords are kept as 64 hexadecimal digits; a missing or malformed one reads as zeros.
  static AtaSecurityConfig fromJson(const nlohmann::json& j);
  nlohmann::json toJson() const;
};

// ATA security commands (opcodes).
constexpr uint8_t kAtaSecuritySetPassword = 0xF1;
constexpr uint8_t kAtaSecurityUnlock = 0xF2;
constexpr uint8_t kAtaSecurityErasePrepare = 0xF3;
constexpr uint8_t kAtaSecurityEraseUnit = 0xF4;
constexpr uint8_t kAtaSecurityFreezeLock = 0xF5;
constexpr uint8_t kAtaSecurityDisablePassword = 0xF6;

class AtaSecurity {
 public:
  static constexpr int kPasswordAttempts = 5;  // failed tries before the counter expires

  static bool isSecurityCommand(uint8_t opcode) { return opcode >= 0xF1 && opcode <= 0xF6; }
  // SET PASSWORD, UNLOCK, ERASE UNIT and DISABLE PASSWORD send one 512-byte block to the drive.
  static bool carriesBlock(uint8_t opcode) {
    return opcode == kAtaSecuritySetPassword || opcode == kAtaSecurityUnlock || opcode == kAtaSecurityEraseUnit ||
           opcode == kAtaSecurityDisablePassword;
  }

  // `supported` is whether the drive has the feature set at all; `state` lives in the device's
  // configuration and outlives this object.
  AtaSecurity(const bool& supported, AtaSecurityConfig& state);

  // What the drive does at power-on: locked when a user password is set, frozen when the host
  // firmware freezes it, the attempt counter full, no erase armed.
  void powerOn();

  bool locked() const { return locked_; }
  bool frozen() const { return frozen_; }
  bool attemptsExceeded() const { return attemptsLeft_ == 0; }
  int attemptsLeft() const { return attemptsLeft_; }
  bool erasePrepared() const { return erasePrepared_; }

  uint16_t word85Bit1() const;  // security enabled
  uint16_t word92() const;      // master password identifier
  uint16_t word128() const;     // security status

  // Every command the drive receives passes here first: anything but ERASE UNIT disarms a
  // prepared erase.
  void noteCommand(uint8_t opcode);
  // A locked drive refuses to read or write its media.
  bool allowsMediaAccess() const { return !locked_; }

  struct Outcome {
    bool accepted = false;      // false: the drive aborts the command
    bool eraseMedia = false;    // ERASE UNIT accepted: the caller erases the whole user area
    bool enhanced = false;      // ... with the enhanced erase
    bool stateChanged = false;  // what a power cycle keeps has changed and must be saved
  };
  // One security command; `block` is its 512-byte data block for the commands that carry one.
  Outcome execute(uint8_t opcode, const uint8_t* block);

 private:
  Outcome setPassword(const uint8_t* block);
  Outcome unlock(const uint8_t* block);
  Outcome eraseUnit(const uint8_t* block);
  Outcome disablePassword(const uint8_t* block);
  // Compares the block's password with the user or master password its identifier names; a
  // mismatch counts against the attempt counter.
  bool passwordMatches(const uint8_t* block, bool allowMasterAtMaximum);
  void disable();

  const bool& supported_;
  AtaSecurityConfig& state_;
  bool locked_ = false;
  bool frozen_ = false;
  bool erasePrepared_ = false;
  int attemptsLeft_ = kPasswordAttempts;
};

}  // namespace sim
