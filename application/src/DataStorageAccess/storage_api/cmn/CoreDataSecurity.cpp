// The ATA security state of a drive, from IDENTIFY DEVICE words 82, 85 and 128, and which
// security commands that state allows.
#include <array>

#include "api/StorageApi.h"
#include "cmn/CmdBase.h"
#include "cmn/CoreData.h"

namespace {

bool bit(uint16_t value, int b) {
  return (value >> b) & 1;
}

// States of a drive that supports the feature set, given whether a user password is set.
AtaSecurityState classify(bool enabled, bool locked, bool frozen, bool masterMaximum) {
  if (enabled) {
    if (locked) return frozen ? SecurityInconsistent : SEC4;
    return frozen ? SEC6 : SEC5;
  }
  if (locked) return SecurityInconsistent;
  if (frozen) return SEC2;
  return masterMaximum ? SecurityInconsistent : SEC1;
}

// Allowed states per command.
constexpr uint32_t kPasswordChangeStates = SEC1 | SEC5;
constexpr uint32_t kUnlockOrEraseStates = SEC1 | SEC4 | SEC5;
constexpr uint32_t kFreezeStates = SEC1 | SEC2 | SEC5 | SEC6;

uint32_t allowedStates(uint32_t command) {
  switch (command) {
    case CMD_SET_PASSWORD:
    case CMD_DISABLE_PASSWORD:
      return kPasswordChangeStates;
    case CMD_UNLOCK:
    case CMD_ERASE_UNIT:
    case CMD_ERASE_PREPARE:
      return kUnlockOrEraseStates;
    case CMD_FREEZE_LOCK:
      return kFreezeStates;
    default:
      return 0;
  }
}

}  // namespace

AtaSecurityState GetSecurityState(const uint8_t* identify) {
  if (!identify) return SecurityInconsistent;
  const bool supported = bit(AtaWord(identify, 82), 1);
  if (!supported) return SecurityNotSupported;
  const bool enabled = bit(AtaWord(identify, 85), 1);
  const uint16_t status = AtaWord(identify, 128);
  if (bit(status, 0) != supported || bit(status, 1) != enabled) return SecurityInconsistent;
  return classify(enabled, bit(status, 2), bit(status, 3), bit(status, 8));
}

AtaSecurityState GetSecurityState(const tATAFeatures& f) {
  if (!f.security) return SecurityNotSupported;
  return classify(f.password, f.locked, f.frozen, f.masterPw);
}

bool ReadIdentify(const std::string& path, uint8_t* buffer) {
  if (!buffer) return false;
  HANDLE drive = INVALID_HANDLE_VALUE;
  if (!OpenDeviceHandle(path, drive)) return false;
  // A drive that aborts IDENTIFY returns no data: its state is unknown, not "not supported".
  const bool read = ReadAtaBlock(drive, CMD_IDENTIFY_DEVICE, buffer);
  CloseDeviceHandle(drive);
  return read;
}

AtaSecurityState GetSecurityState(const std::string& path) {
  std::array<uint8_t, kAtaBlockBytes> identify{};
  if (!ReadIdentify(path, identify.data())) return SecurityInconsistent;
  return GetSecurityState(identify.data());
}

bool IsSecurityCommandAllowed(uint32_t state, uint32_t command, std::string& message) {
  if (state & allowedStates(command)) return true;
  if (state == SEC2 || state == SEC6)
    message = "Drive is frozen. Unfrozen drive first and try again";
  else if (state == SEC4)
    message = "Drive is locked. Unlock drive first and try again";
  return false;
}

bool IsPasswordCommand(uint32_t command) {
  return command == CMD_SET_PASSWORD || command == CMD_UNLOCK || command == CMD_ERASE_UNIT ||
         command == CMD_DISABLE_PASSWORD;
}
