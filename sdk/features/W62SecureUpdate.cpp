// The W62 family's secure update: the drive receives the signed information block of its key
// (through the bridge's firmware download and commit, or the raw 0x99 command on a bridge without
// the short form), then the handshake runs: 0xC4, the drive's 1024-byte buffer, the challenge and
// its answer, the key step and the reply 0xC6 that switches on the drive's command encryption.
// No value of the key material is printed.
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/UdvResult.h"
#include "device/DeviceList.h"
#include "features/ScsiFunction.h"
#include "features/W62Device.h"
#include "security/AesEngine.h"
#include "security/KeyMaterial.h"
#include "security/ModuleSecurity.h"
#include "security/SecureKeyInfo.h"
#include "transport/NvmeTunnel.h"

namespace {

constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kIdentifyBytes = 4096;
constexpr uint32_t kDriveBufferBytes = 1024;
constexpr uint32_t kBlockBytes = 512;
constexpr uint32_t kDownloadPiece = 65536;
constexpr uint32_t kRawOpcode = 0x99;
constexpr uint32_t kWrite8020HeaderWord = 0x12060000;

// System page fields.
constexpr uint32_t kSecurityLevel = 377;
constexpr uint32_t kProtectState = 378;
constexpr uint32_t kControllerName = 402;
// Identify Controller: the firmware update granularity in 4096-byte units.
constexpr uint32_t kGranularity = 319;

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The controller code of the drive's key material: its four-character name read as hexadecimal
// digits ("9452" is 0x9452); false for any other name.
bool controllerCodeOf(const char* name, uint32_t* code) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = name[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else
      return false;
    v = (v << 4) | digit;
  }
  *code = v;
  return true;
}

bool needsInformationBlock(uint8_t protect, uint8_t level) {
  return protect == 1 || protect == 5 || protect == 15 || (protect == 3 && (level == 3 || level == 4));
}

// The key check's failure as the update prints it.
int checkFailureCode(int32_t answer) {
  if (answer >= -3 && answer <= -1) return 67;
  if (answer >= -11 && answer <= -4) return 136;
  if (answer == -12) return 68;
  return 69;
}

// The block through the bridge's firmware download and commit, the image a whole number of the
// drive's update granularity.
int sendThroughFirmwareCommands(uint8_t drive, CNvmeAdapter& adapter, const std::vector<uint8_t>& block) {
  std::vector<uint8_t> identify(kIdentifyBytes, 0);
  if (adapter.IdentifyShort(drive, 0, 0, identify.data(), kIdentifyBytes, 1) != 0) {
    std::printf("mp_issue_identify_command_fail %d\n", 29);
    return UDV_ERR_COMMAND_FAILED;
  }
  const uint8_t units = identify[kGranularity];
  const uint32_t granularity = (units == 0 || units == 0xFF) ? 4096u : units * 4096u;
  const uint32_t imageBytes = (static_cast<uint32_t>(block.size()) + granularity - 1) / granularity * granularity;
  std::vector<uint8_t> image(imageBytes, 0);
  std::memcpy(image.data(), block.data(), block.size());
  std::printf("Firmware Download\n");
  if (adapter.DownloadFirmwareShort(drive, image.data(), static_cast<int32_t>(imageBytes), kDownloadPiece) != 0) {
    std::printf("Firmware Download Fail. %d\n", 63);
    return UDV_ERR_COMMAND_FAILED;
  }
  std::printf("Firmware Commit\n");
  if (adapter.CommitFirmwareShort(drive, 0, 0) != 0) {
    std::printf("Firmware Commit Fail %d\n", 64);
    return UDV_ERR_COMMAND_FAILED;
  }
  return 0;
}

// A bridge whose INQUIRY header word is 0x12060000 takes the block with the 0x80/0x20 write. The
// update reads no header word, so this way is never taken; it stays for such a bridge.
int sendThroughWrite8020(uint8_t drive, CNvmeAdapter& adapter, std::vector<uint8_t> block) {
  if (adapter.Write8020(drive, block.data(), static_cast<uint32_t>(block.size()), 1) != 0) {
    std::printf("Send VUC Secure info Fail.%d", 63);
    return UDV_ERR_COMMAND_FAILED;
  }
  return 0;
}

int sendRaw(CSCSIFunction& f, const std::vector<uint8_t>& block) {
  std::printf("Send VUC Secure info(USB Interface\n");
  std::vector<uint8_t> data(kPageBytes, 0);
  std::memcpy(data.data(), block.data(), block.size());
  if (f.SendRawCommand(0, kPageBytes, kRawOpcode, data.data()) != 0) {
    std::printf("Send VUC Secure info Fail %d\n", 63);
    return UDV_ERR_HIDDEN_SIZE;
  }
  return 0;
}

// Opens the challenge with the fixed pair, writes the four words and seals it under the session
// key it carries: the answer the key check expects.
void answerChallenge(CAesEngine& engine, uint8_t* challenge, uint32_t controller, uint32_t selector) {
  uint8_t pair[keymaterial::kHandshakePairBytes];
  uint8_t plain[kBlockBytes];
  uint8_t sessionKey[ModuleSecurity::kSessionKeyBytes];
  keymaterial::HandshakePair(pair);
  engine.XtsSector(kAesDecrypt, 0, challenge, plain, pair, 1);
  std::memcpy(sessionKey, plain + ModuleSecurity::kSessionKeyOffset, sizeof sessionKey);
  putLe32(plain + 320, controller);
  putLe32(plain + 324, selector);
  putLe32(plain + 328, kBlockBytes);
  putLe32(plain + 332, kDriveBufferBytes);
  engine.XtsSector(kAesEncrypt, 0, plain, challenge, sessionKey, 1);
  keymaterial::Wipe(pair, sizeof pair);
  keymaterial::Wipe(plain, sizeof plain);
  keymaterial::Wipe(sessionKey, sizeof sessionKey);
}

int secureUpdate(uint8_t drive, uint32_t selector, CSCSIFunction& f, CNvmeAdapter& adapter, uint8_t shortForm) {
  std::vector<uint8_t> system(kPageBytes, 0);
  if (adapter.Read80(drive, system.data(), kPageBytes, shortForm) != 0) return UDV_ERR_COMMAND_FAILED;
  CAesEngine engine;
  char name[5];
  std::snprintf(name, sizeof name, "%c%c%c%c", system[kControllerName], system[kControllerName + 1],
                system[kControllerName + 2], system[kControllerName + 3]);
  std::printf("controler_name %s\n", name);
  const uint32_t nameLength = static_cast<uint32_t>(std::strlen(name));
  // The value of bytes 384-385 belongs to the drive's key material: only the label is printed.
  std::printf("vuc_key_temp");
  uint8_t level = system[kSecurityLevel];
  const uint8_t protect = system[kProtectState];
  if (level != 2 && level != 3 && level != 4) {
    std::printf("Security Level Not 2 or 3 Or 4");
    return UDV_ERR_SECURITY_LEVEL;
  }
  if (protect == 4) {
    std::printf("Protect State 4, Dont Need VUC Encrypy");
    return UDV_ERR_PROTECTED;
  }
  // The key material is keyed by the controller code; the name's length would name no key.
  uint32_t controller = 0;
  if (nameLength != 4 || !controllerCodeOf(name, &controller)) return UDV_ERR_COMMAND_FAILED;
  SecureKeyInfo info;
  if (!info.IsReady()) return 0;

  if (needsInformationBlock(protect, level)) {
    std::vector<uint8_t> block(kSecureInfoBlockBytes, 0);
    BuildSecureKeyInfo(block.data(), selector, kSecureComponentBytes, kSecureInfoBlockBytes, 1, controller);
    const uint32_t headerWord = 0;  // not read by the update
    int r;
    if (shortForm && headerWord == kWrite8020HeaderWord && (level == 3 || level == 4))
      r = sendThroughWrite8020(drive, adapter, block);
    else if (shortForm)
      r = sendThroughFirmwareCommands(drive, adapter, block);
    else
      r = sendRaw(f, block);
    if (r != 0) return r;
  }

  if (adapter.SendKey(drive, shortForm) != 0) return UDV_ERR_COMMAND_FAILED;
  std::printf("Send Handshake");
  if (adapter.SendC4(drive, shortForm) != 0) {
    std::printf("Send Handshake Fail %d\n", 65);
    return UDV_ERR_COMMAND_FAILED;
  }
  std::printf("Receive Encryption\n");
  std::vector<uint8_t> received(kDriveBufferBytes, 0);
  if (adapter.ReadC5(drive, received.data(), kDriveBufferBytes, shortForm) != 0) {
    std::printf("Receive Encryption Fail%d\n", 66);
    return UDV_ERR_COMMAND_FAILED;
  }
  std::printf("Read System Info\n");
  std::fill(system.begin(), system.end(), 0);
  if (adapter.Read80(drive, system.data(), kPageBytes, shortForm) != 0) return UDV_ERR_COMMAND_FAILED;
  level = system[kSecurityLevel];

  uint8_t challenge[kBlockBytes] = {};
  uint8_t keyTable[80] = {};
  ModuleSecurity::MakeChallenge(adapter, drive, challenge, keyTable);
  answerChallenge(engine, challenge, controller, selector);
  uint8_t key[32] = {};
  const int32_t answer =
      ModuleSecurity::CheckResponse(adapter, drive, received.data(), key, challenge, level, keyTable, shortForm);
  keymaterial::Wipe(keyTable, sizeof keyTable);
  keymaterial::Wipe(key, sizeof key);
  if (answer != 0) {
    std::printf("%d\n", checkFailureCode(answer));
    return UDV_ERR_COMMAND_FAILED;
  }
  std::printf("Set Encryption");
  if (adapter.WriteC6(drive, received.data(), kBlockBytes, shortForm) != 0) {
    std::printf("Set Encryption Fail%d\n", 70);
    return UDV_ERR_COMMAND_FAILED;
  }
  return 0;
}

}  // namespace

int W62_SecureFirmwareUpdate(uint8_t drive, uint32_t mode) {
  if (mode != 1 && mode != 2) return UDV_ERR_INVALID_PARAMETER;
  const uint32_t selector = mode == 1 ? keymaterial::kSecureUpdateKeyIndex : keymaterial::kSecureUpdateAltKeyIndex;
  return W62RunFlow(drive, [&](CSCSIFunction& f, DeviceRecord&, CNvmeAdapter& adapter, uint8_t shortForm) {
    return secureUpdate(drive, selector, f, adapter, shortForm);
  });
}
