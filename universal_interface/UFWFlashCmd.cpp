/*
 * Sends 16-byte command blocks over the object's own handle and device type. The flash command
 * builds its block and passes it to the virtual SendCmd, so a subclass overriding that also
 * carries the flash commands. SetDeviceType must have opened the handle before anything is sent.
 * The network flag starts false and does not change the path a command takes.
 */
#include "UFWFlashCmd.h"

#include <cstdio>

#include "UFWCheck.h"

NetSCSICmd::NetSCSICmd(const UFWDeviceDesc* desc, const char* logDir) : UFWSCSICmd(desc, logDir), _useNet(false) {}

NetSCSICmd::NetSCSICmd(const UFWDeviceDesc* desc, FILE* sharedLog) : UFWSCSICmd(desc, sharedLog), _useNet(false) {}

NetSCSICmd::~NetSCSICmd() = default;

int NetSCSICmd::SendCmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout) {
  return _static_MyIssueSCSICmdHandle(GetHandle(), cdb, dataIn, buffer, length, timeout, GetDeviceType(), 16);
}

// Both switches report a flag that was not already in the state they set, as the controller
// tools always did; nothing in the program calls them.
void NetSCSICmd::UseNetOn() {
  UFW_CHECK(_useNet);
  _useNet = true;
}

void NetSCSICmd::UseNetOff() {
  UFW_CHECK(!_useNet);
  _useNet = false;
}

UFWFlashCmd::UFWFlashCmd(const UFWDeviceDesc* desc, const char* logDir) : NetSCSICmd(desc, logDir) {}

UFWFlashCmd::UFWFlashCmd(const UFWDeviceDesc* desc, FILE* sharedLog) : NetSCSICmd(desc, sharedLog) {}

UFWFlashCmd::~UFWFlashCmd() = default;

int UFWFlashCmd::ST_EraseAll() {
  std::fputs("UFWFlashCmd::ST_EraseAll\n", stdout);
  return 0;
}

int UFWFlashCmd::ST_FlashCmdCE(uint8_t, void*, uint8_t, uint8_t a, uint8_t b, uint16_t c, uint8_t e, int, int,
                               uint32_t v) {
  // The value c goes low byte first: 0x1234 becomes 34 12. A nonzero v sets byte 9 to 4 and byte
  // 10 to its low byte, so 0x105 gives 04 05; zero leaves both bytes 0.
  const uint8_t cdb[16] = {0x06,
                           0xF6,
                           0xCE,
                           a,
                           b,
                           static_cast<uint8_t>(c),
                           static_cast<uint8_t>(c >> 8),
                           0,
                           0,
                           static_cast<uint8_t>(v ? 4 : 0),
                           static_cast<uint8_t>(v ? v & 0xFF : 0),
                           0,
                           0,
                           0,
                           0,
                           e};
  return SendCmd(cdb, true, nullptr, 0, GetTimeout());
}

int UFWFlashCmd::ST_ReservedOp(uint8_t, void*, uint8_t) {
  return 0;
}
