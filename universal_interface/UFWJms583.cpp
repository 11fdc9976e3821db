// The JMS583 USB-to-NVMe bridge: the NVMe flow in steps and the bridge's control requests.
#include <cstring>

#include "UFWCheck.h"
#include "UFWInterface.h"
#include "UFWPort.h"

namespace {

// The submission, completion and power blocks and the DF transfers all have this one size.
constexpr uint32_t kBlock = 512;
constexpr uint8_t kI2cDevice = 0x48;
constexpr int kI2cTimeout = 30;
constexpr int kPowerTimeout = 30;
constexpr int kPollTimeout = 15;
// Each poll sleeps 200 ms first, so giving up takes at least 20 x 200 ms = 4 s, plus the time of
// the requests themselves.
constexpr int kReadyPolls = 20;

// Power request kinds.
constexpr uint8_t kPowerOff = 1;
constexpr uint8_t kPowerOn = 4;
constexpr uint8_t kReadyMode1 = 7;
constexpr uint8_t kReadyMode2 = 12;

// With `whole`, the CDB told the bridge the length: a data-in answer that comes short fails.
int bridgeRequest(UFWPort& port, HANDLE h, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length,
                  int timeout, bool whole = false) {
  return port.Scsi(h, cdb, dataIn, buffer, length, timeout, UFW_BRIDGE_TYPE, 16, whole);
}

int bridgeRequest(HANDLE h, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout) {
  return bridgeRequest(UFWStaticPort(), h, cdb, dataIn, buffer, length, timeout);
}

// Op 0xC0 reads and 0xC1 writes; the transfer direction follows from it. The length is stored most
// significant byte first: one byte written to register 1 of device 0x48 gives FF 04 C1 00 48 00 01
// 00 01, the rest zero.
int i2c(UFWPort& port, HANDLE h, uint8_t op, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) {
  const uint8_t cdb[16] = {
      0xFF, 0x04, op, 0, device, 0, reg, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return bridgeRequest(port, h, cdb, op == 0xC0, buffer, length, kI2cTimeout);
}

// The product revision of an INQUIRY reply (from byte 8 on) names a bridge that needs the I2C
// sequence.
bool revisionNeedsI2c(const uint8_t* inquiry, size_t bytes) {
  static const char* const kRevisions[] = {"V2", "V3", "V4", "V5", "V6"};
  // Every neighbouring pair is compared, not just one fixed field; `i + 1 < bytes` keeps the
  // second character inside, so with 68 bytes the last pair is 66 and 67.
  for (size_t i = 8; i + 1 < bytes; ++i)
    for (const char* r : kRevisions)
      if (inquiry[i] == r[0] && inquiry[i + 1] == r[1]) return true;
  return false;
}

// Opens the drive and asks INQUIRY (68 bytes); false, with the drive closed again, when it fails.
bool openBridge(UFWPort& port, uint8_t driveNumber, const char* name, HANDLE& h, uint8_t* inquiry) {
  // On true the caller owns `h` and must close it on each of its own exits; on false there is
  // nothing left to close.
  h = port.Open(driveNumber);
  UFW_CHECK(h != INVALID_HANDLE_VALUE);
  if (port.Inquiry(h, inquiry, true, 68) == 0) return true;
  UFWLoger::SLog("%s:Inquiry fail\n", name);
  UFWInterface::CloseDeviceHandle(h);
  return false;
}

struct I2cWrite {
  uint8_t reg;
  uint8_t value;
};

// The class-level forms: straight to the system, their own steps.
class StaticPort final : public UFWPort {
 public:
  const char* Name(const char* staticName, const char*) const override { return staticName; }
  bool Member() const override { return false; }
  const UFWInterface* Sender() const override { return nullptr; }
  int Scsi(HANDLE h, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout, uint32_t type,
           uint8_t cdbLength, bool whole) override {
    return ufwcore::DirectScsiRequest(h, cdb, dataIn, buffer, length, timeout, type, cdbLength, whole);
  }
  int Inquiry(HANDLE h, uint8_t* buffer, bool extended, uint8_t allocation) override {
    return UFWInterface::_static_Inquiry(h, buffer, extended, allocation);
  }
  int Ata(HANDLE h, const uint8_t* previous, uint8_t* current, uint8_t* returned, int direction, uint8_t* buffer,
          uint32_t length, bool direct, bool is48Bit, int timeout, bool dma, uint32_t type) override {
    return UFWInterface::_static_MyIssueATACmdHandle(h, previous, current, returned, direction, buffer, length, direct,
                                                     is48Bit, timeout, dma, type);
  }
  HANDLE Open(uint8_t driveNumber) override { return UFWInterface::_static_MyCreateHandle(driveNumber, true, false); }
  int Flow(HANDLE h, const uint8_t* command, int bridgeDirection, uint8_t unused, uint8_t bridgeFlag, int timeout,
           uint8_t* buffer, uint32_t length) override {
    return UFWInterface::_static_JMS583_Bridge_Flow(h, command, bridgeDirection, unused, bridgeFlag, timeout, buffer,
                                                    length);
  }
  // A step passes through the port twice: BridgeFlow calls SendSQ, which reaches FlowStep through
  // NvmeBridge_SendSQ, and FlowStep calls Scsi. A call from FlowStep back to one of these step
  // methods would never end.
  int SendSQ(HANDLE h, int timeout, uint8_t flag, uint8_t* submission) override {
    return UFWInterface::NvmeBridge_SendSQ(h, timeout, flag, submission);
  }
  int Trigger(HANDLE h, int timeout, uint8_t flag) override {
    return UFWInterface::NvmeBridge_Trigger(h, timeout, flag);
  }
  int ReadData(HANDLE h, int timeout, uint8_t flag, uint8_t* buffer, uint32_t length) override {
    return UFWInterface::NvmeBridge_ReadData(h, timeout, flag, buffer, length);
  }
  int WriteData(HANDLE h, int timeout, uint8_t flag, uint8_t* buffer, uint32_t length) override {
    return UFWInterface::NvmeBridge_WriteData(h, timeout, flag, buffer, length);
  }
  int ReadCQ(HANDLE h, int timeout, uint8_t flag, uint8_t* completion) override {
    return UFWInterface::NvmeBridge_ReadCQ(h, timeout, flag, completion);
  }
  int I2cWrite(HANDLE h, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) override {
    return UFWInterface::_static_Bridge_I2c_Write(h, device, reg, buffer, length);
  }
  int I2cRead(HANDLE h, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) override {
    return UFWInterface::_static_Bridge_I2c_READ(h, device, reg, buffer, length);
  }
  int Power(HANDLE h, uint8_t kind, int timeout, uint8_t* reply) override {
    return UFWInterface::_static_NvmeBridge_Power(h, kind, timeout, reply);
  }
  int Version(HANDLE h, uint8_t* buffer) override { return UFWInterface::_static_BridgeGetVersion(h, buffer); }
};

}  // namespace

UFWPort& UFWStaticPort() {
  static StaticPort port;
  return port;
}

// A1 <flag | step> 00 <length, 24 bits, most significant byte first>.
int ufwcore::FlowStep(UFWPort& port, HANDLE h, uint8_t step, uint8_t flag, bool dataIn, uint8_t* buffer,
                      uint32_t length, int timeout) {
  // A nonzero flag sets the top bit of the step byte: step 0x02 with a flag and 4096 bytes gives
  // A1 82 00 00 10 00. Only 24 bits of the length fit, so it must stay below 0x1000000 or the CDB
  // and the transfer would disagree.
  const uint8_t cdb[16] = {0xA1,
                           static_cast<uint8_t>((flag ? 0x80 : 0) | step),
                           0,
                           static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length)};
  return bridgeRequest(port, h, cdb, dataIn, buffer, length, timeout, true);
}

int UFWInterface::NvmeBridge_SendSQ(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* submission) {
  return ufwcore::FlowStep(UFWStaticPort(), handle, 0x00, bridgeFlag, false, submission, kBlock, timeout);
}

int UFWInterface::NvmeBridge_Trigger(HANDLE handle, int timeout, uint8_t bridgeFlag) {
  return ufwcore::FlowStep(UFWStaticPort(), handle, 0x01, bridgeFlag, true, nullptr, 0, timeout);
}

int UFWInterface::NvmeBridge_ReadData(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* buffer,
                                      uint32_t length) {
  return ufwcore::FlowStep(UFWStaticPort(), handle, 0x02, bridgeFlag, true, buffer, length, timeout);
}

int UFWInterface::NvmeBridge_WriteData(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* buffer,
                                       uint32_t length) {
  return ufwcore::FlowStep(UFWStaticPort(), handle, 0x03, bridgeFlag, false, buffer, length, timeout);
}

int UFWInterface::NvmeBridge_ReadCQ(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* completion) {
  return ufwcore::FlowStep(UFWStaticPort(), handle, 0x0F, bridgeFlag, true, completion, kBlock, timeout);
}

int UFWInterface::_static_JMS583_Bridge_Flow(HANDLE handle, const uint8_t* command, int bridgeDirection,
                                             uint8_t /*unused*/, uint8_t bridgeFlag, int timeout, uint8_t* buffer,
                                             uint32_t length) {
  return ufwcore::BridgeFlow(UFWStaticPort(), handle, command, bridgeDirection, bridgeFlag, timeout, buffer, length);
}

// `command` must hold 64 bytes. A failing transport step ends the flow and its result is passed on
// as it is, while a bad NVMe status becomes -1.
int ufwcore::BridgeFlow(UFWPort& port, HANDLE handle, const uint8_t* command, int bridgeDirection, uint8_t bridgeFlag,
                        int timeout, uint8_t* buffer, uint32_t length) {
  const char* const kName = port.Name("UFWInterface::_static_JMS583_Bridge_Flow", "USBSCSICmd::JMS583_Bridge_Flow");
  // Byte 48 is the low byte of command dword 12. With the value 2 the completion is not fetched,
  // so 0 then means that the bridge took the steps, not that the drive reported success.
  const bool skipCompletion = command[48] == 2;
  uint8_t block[kBlock] = {};
  // Block layout: the marker in bytes 0-3, zeros in 4-7, the command in 8-71, zeros to the end.
  std::memcpy(block, "NVME", 4);
  std::memcpy(block + 8, command, UFW_NVME_COMMAND_BYTES);
  int r = port.SendSQ(handle, timeout, bridgeFlag, block);
  if (r != 0) {
    UFWLoger::SLog("%s:Nvme Bridge Send SQ Fail\n", kName);
    return r;
  }
  // The bridge's numbers are not the caller's: 0 means data-out here but no data in
  // UFWNvmeDirection, so a direction has to be converted before it gets here.
  switch (bridgeDirection) {
    case UFW_BRIDGE_NO_DATA:
      r = port.Trigger(handle, timeout, bridgeFlag);
      if (r != 0) UFWLoger::SLog("%s:Nvme Bridge Trigger Fail\n", kName);
      break;
    case UFW_BRIDGE_DATA_OUT:
      r = port.WriteData(handle, timeout, bridgeFlag, buffer, length);
      if (r != 0) UFWLoger::SLog("%s:Nvme Bridge Write Data Fail\n", kName);
      break;
    case UFW_BRIDGE_DATA_IN:
      r = port.ReadData(handle, timeout, bridgeFlag, buffer, length);
      if (r != 0) UFWLoger::SLog("%s:Nvme Bridge Read Data Fail\n", kName);
      break;
    default:
      UFW_FAIL("bridge direction 0, 1 or 2");
      return -1;
  }
  if (r != 0) return r;
  if (skipCompletion) return 0;
  // The block still holds the submission; clearing it keeps old command bytes from being read as a
  // status.
  std::memset(block, 0, sizeof block);
  r = port.ReadCQ(handle, timeout, bridgeFlag, block);
  if (!UFW_CHECK(r == 0)) return r;
  // The 16-byte completion entry starts at byte 8, so its status field lies in bytes 22-23, with
  // the phase bit lowest. The status code is the next 8 bits and the type the 3 after them: 16 02
  // gives code 0x0B and type 1, which counts as done; 02 00 gives code 1 and type 0, which returns
  // -1.
  const unsigned sc = (block[22] >> 1) + (block[23] & 1) * 128;
  const unsigned sct = (block[23] >> 1) & 7;
  // Firmware activations that ask for a reset count as done.
  const bool ok = sc == 0 || sc == 0xFE || (sct == 1 && (sc == 0x0B || sc == 0x10 || sc == 0x11));
  return ok ? 0 : -1;
}

int UFWInterface::_static_Bridge_I2c_Write(HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer,
                                           uint16_t length) {
  return ufwcore::I2cWrite(UFWStaticPort(), handle, device, reg, buffer, length);
}

int ufwcore::I2cWrite(UFWPort& port, HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) {
  if (i2c(port, handle, 0xC1, device, reg, buffer, length) != 0)
    UFWLoger::SLog("Bridge_I2c_Write fail but don't care!\n");
  return 0;
}

int UFWInterface::_static_Bridge_I2c_READ(HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer,
                                          uint16_t length) {
  return ufwcore::I2cRead(UFWStaticPort(), handle, device, reg, buffer, length);
}

// A failed read still returns 0, so the caller's byte has to hold a usable value beforehand; both
// callers below start it at 0.
int ufwcore::I2cRead(UFWPort& port, HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length) {
  if (i2c(port, handle, 0xC0, device, reg, buffer, length) != 0)
    UFWLoger::SLog("Bridge_I2c_READ fail but don't care!\n");
  return 0;
}

int UFWInterface::_static_NvmeBridge_Power(HANDLE handle, uint8_t kind, int timeout, uint8_t* reply) {
  return ufwcore::BridgePower(UFWStaticPort(), handle, kind, timeout, reply);
}

// The reply buffer is required for each kind, even 5, which reads nothing into it; for the others
// it must take 512 bytes.
int ufwcore::BridgePower(UFWPort& port, HANDLE handle, uint8_t kind, int timeout, uint8_t* reply) {
  if (!reply) return -1;
  uint8_t block[kBlock] = {};
  std::memcpy(block, "NVME", 4);
  if (kind == kReadyMode1 || kind == kReadyMode2) block[8] = 0x1C;
  block[72] = kind;
  int r = FlowStep(port, handle, 0x00, 0, false, block, kBlock, timeout);
  if (kind == 5) return r;
  // The ready kinds fetch their reply with the step of ReadData, the others with that of ReadCQ.
  // The result is that of this fetch; kind 5 has no reply, so there the submission decides.
  const uint8_t step = (kind == kReadyMode1 || kind == kReadyMode2) ? 0x02 : 0x0F;
  r = FlowStep(port, handle, step, 0, true, reply, kBlock, timeout);
  return r;
}

int UFWInterface::_static_BridgeGetVersion(HANDLE handle, uint8_t* buffer) {
  return ufwcore::BridgeVersion(UFWStaticPort(), handle, buffer);
}

int ufwcore::BridgeVersion(UFWPort& port, HANDLE handle, uint8_t* buffer) {
  const uint8_t cdb[16] = {0xE0, 0xF4, 0xE7};
  return bridgeRequest(port, handle, cdb, true, buffer, 16, 15);
}

int UFWInterface::_static_JMS583_BridgeReset(uint8_t driveNumber, bool i2cMode) {
  return ufwcore::BridgeReset(UFWStaticPort(), driveNumber, i2cMode);
}

// Switches the drive's power off, waits a second, switches it on and gives it time to come up.
// Success is the drive number, so 0 is a success for drive 0 and only a negative result is a
// failure.
int ufwcore::BridgeReset(UFWPort& port, uint8_t driveNumber, bool i2cMode) {
  const char* const kName = port.Name("UFWInterface::_static_JMS583_BridgeReset", "USBSCSICmd::JMS583_BridgeReset");
  HANDLE h = INVALID_HANDLE_VALUE;
  uint8_t inquiry[512];
  if (!openBridge(port, driveNumber, kName, h, inquiry)) return -1;
  // The result of the version request is not tested: bytes left at zero match none of the tests
  // below, and mode 0 falls back to a fixed wait.
  uint8_t version[16] = {};
  port.Version(h, version);
  // Later lines override earlier ones, so their order matters. Bytes 12-15 of C3 01 01 03 give
  // mode 1 and then 2; C3 01 02 05 stays at 1; FE 01 01 00 gives 2.
  int mode = 0;
  if (version[12] == 0xC3 && version[13] == 0x01 && version[14] >= 1) mode = 1;
  if (version[12] == 0xC3 && version[13] == 0x01 && version[14] == 0x01 && version[15] >= 3) mode = 2;
  if (version[12] == 0xFE && version[13] == 0x01 && version[14] >= 1) mode = 2;
  const bool useI2c = i2cMode || revisionNeedsI2c(inquiry, 68);

  // Each `message` needs exactly one %s, for the name. Failing exits after the open go through
  // here, as the handle would otherwise stay open.
  auto fail = [&](const char* message) {
    UFWLoger::SLog(message, kName);
    UFWInterface::CloseDeviceHandle(h);
    return -1;
  };
  uint8_t value = 0;
  auto write1 = [&](uint8_t reg, uint8_t v) {
    value = v;
    return port.I2cWrite(h, kI2cDevice, reg, &value, 1);
  };
  if (useI2c) {
    UFWLoger::SLog("%s:I2c_write cmd 0x01 and write value 0x18 to addr 0x48\n", kName);
    if (write1(1, 0x18) != 0) return fail("%s:Bridge_I2c_Write fail\n");
    UFWLoger::SLog("%s:I2c_write cmd 0x03 and write value 0x18 to addr 0x48\n", kName);
    if (write1(3, 0x18) != 0) return fail("%s:Bridge I2C Init Fail\n");
  }
  uint8_t reply[kBlock] = {};
  UFWLoger::SLog("%s:Bridge Power Off\n", kName);
  if (port.Power(h, kPowerOff, kPowerTimeout, reply) != 0) return fail("%s:Bridge Power Off Fail\n");
  uint8_t i2cByte = 0;
  if (useI2c) {
    if (port.Power(h, kPowerOff, kPowerTimeout, reply) != 0) return fail("%s:Bridge Power Off Fail\n");
    UFWLoger::SLog("%s:I2c_read cmd 0x0 from 0x48 and set to _i2c_buffer[0]\n", kName);
    if (port.I2cRead(h, kI2cDevice, 0, &i2cByte, 1) != 0) return fail("%s:Bridge_I2c_Read fail\n");
    UFWLoger::SLog("%s:I2c_read buffer 0x%X\n", kName, i2cByte);
    // Bits 6 and 7 of register 1 are set by the middle write and cleared by the two around it,
    // which keep only bits 3 and 4. With 0x5A read, the values are 0x18, 0xDA, 0x18.
    for (uint8_t v : {static_cast<uint8_t>(i2cByte & 0x18), static_cast<uint8_t>(i2cByte | 0xC0),
                      static_cast<uint8_t>(i2cByte & 0x18)}) {
      UFWLoger::SLog("%s:I2c_write cmd 1 to 0x48 with buf=0x%X\n", kName, v);
      write1(1, v);
    }
  }
  UFWLoger::SLog("Sleep::(%d)\n", 1000);
  Sleep(1000);
  if (useI2c) {
    // After the pause register 1 gets the masked value again, then the byte read with bits 0 and 1
    // set: 0x5A gives 0x18 and 0x5B. Both writes precede the power-on request.
    write1(1, static_cast<uint8_t>(i2cByte & 0x18));
    write1(1, static_cast<uint8_t>(i2cByte | 3));
  }
  if (port.Power(h, kPowerOn, kPowerTimeout, reply) != 0) return fail("%s:Bridge Init Fail\n");
  // Mode 0 has no ready query to send, so a fixed 5 s stands in for the polling and the drive's
  // state is not looked at.
  if (mode == 0) {
    Sleep(5000);
    UFWInterface::CloseDeviceHandle(h);
    return driveNumber;
  }
  // Running out of polls is not an error: the handle is closed and the drive number returned
  // either way, so success does not prove that the drive is ready.
  for (int poll = 0; poll < kReadyPolls; ++poll) {
    // The result of the query is ignored, so a marker left from the previous poll or from the
    // power-on reply must not survive in the buffer.
    std::memset(reply, 0, sizeof reply);
    Sleep(200);
    UFWLoger::SLog("%s:wait nvme ready...", kName);
    port.Power(h, mode == 1 ? kReadyMode1 : kReadyMode2, kPollTimeout, reply);
    const bool nvme = std::memcmp(reply, "NVME", 4) == 0;
    // Mode 1 waits for bit 0 of byte 4, mode 2 for bytes 4-6 to be zero. A cleared reply would
    // pass the mode 2 test, so the marker must be tested as well.
    const bool ready = nvme && (mode == 1 ? (reply[4] & 1) != 0 : reply[4] == 0 && reply[5] == 0 && reply[6] == 0);
    if (ready) {
      UFWLoger::SLog("%s:ready for using.", kName);
      Sleep(500);
      break;
    }
  }
  UFWInterface::CloseDeviceHandle(h);
  return driveNumber;
}

// Works like the first half of BridgeReset but leaves the drive off, and returns 0 instead of the
// drive number.
int UFWInterface::_static_JMS583_BridgOff(uint8_t driveNumber, bool i2cMode) {
  static const char* const kName = "UFWInterface::_static_JMS583_BridgOff";
  HANDLE h = INVALID_HANDLE_VALUE;
  uint8_t inquiry[512];
  if (!openBridge(UFWStaticPort(), driveNumber, kName, h, inquiry)) return -1;
  const bool useI2c = i2cMode || revisionNeedsI2c(inquiry, 68);
  uint8_t value = 0;
  uint8_t i2cByte = 0;
  if (useI2c) {
    for (const I2cWrite w : {I2cWrite{1, 0x18}, I2cWrite{3, 0x18}}) {
      value = w.value;
      _static_Bridge_I2c_Write(h, kI2cDevice, w.reg, &value, 1);
    }
    // Read before the power-off, unlike in BridgeReset; the byte is needed for the writes after
    // it.
    if (_static_Bridge_I2c_READ(h, kI2cDevice, 0, &i2cByte, 1) != 0) {
      SLog("%s:Bridge_I2c_Read fail\n", kName);
      CloseDeviceHandle(h);
      return -1;
    }
  }
  uint8_t reply[kBlock] = {};
  if (_static_NvmeBridge_Power(h, kPowerOff, kPowerTimeout, reply) != 0) {
    SLog("%s:Bridge Power Off", kName);
    CloseDeviceHandle(h);
    return -1;
  }
  if (useI2c)
    for (uint8_t v : {static_cast<uint8_t>(i2cByte & 0x18), static_cast<uint8_t>(i2cByte | 0xC0),
                      static_cast<uint8_t>(i2cByte & 0x18)}) {
      SLog("%s:I2c_write cmd 1 to 0x48 with buf=0x%X", kName, v);
      value = v;
      _static_Bridge_I2c_Write(h, kI2cDevice, 1, &value, 1);
    }
  CloseDeviceHandle(h);
  return 0;
}

int UFWInterface::_static_C2012_PowerOnOff(uint8_t driveNumber, uint8_t a, uint8_t b, uint8_t c, uint8_t on,
                                           bool extra) {
  HANDLE h = _static_MyCreateHandle(driveNumber, true, false);
  uint8_t inquiry[512];
  if (_static_Inquiry(h, inquiry, true, 68) != 0) {
    SLog("%s:Inquiry fail\n", "UFWInterface::_static_C2012_PowerOnOff");
    CloseDeviceHandle(h);
    return 1;
  }
  const uint8_t cdb[16] = {0x06, 0xF0, 0x84, a, b, c, on, 0, static_cast<uint8_t>(extra ? 1 : 0)};
  // No data follows the command, hence the null buffer with length 0; the arguments travel in the
  // CDB.
  const int r = bridgeRequest(h, cdb, true, nullptr, 0, 30);
  CloseDeviceHandle(h);
  return r;
}

int UFWInterface::_static_BridgeWriteDF01(HANDLE handle, uint8_t* buffer) {
  // Bytes 2-3 hold the length least significant byte first, 00 02 for 0x0200 = 512, unlike the A1
  // and I2C commands. `buffer` must hold all 512 bytes.
  const uint8_t cdb[16] = {0xDF, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0x01, 0x10, 0x00, 0xFB};
  return bridgeRequest(handle, cdb, false, buffer, kBlock, 5);
}

int UFWInterface::_static_BridgeReadDF10(HANDLE handle, uint8_t* buffer) {
  // The command tells the bridge its 512 bytes (bytes 2-3): an answer that comes short is no
  // block, and nothing of it stays in the buffer.
  const uint8_t cdb[16] = {0xDF, 0x10, 0x00, 0x02, 0, 0, 0, 0, 0x01, 0x10, 0x00, 0xFA};
  // Clearing beforehand makes bytes the bridge did not deliver read as zero and not as the
  // caller's old data.
  if (buffer) std::memset(buffer, 0, kBlock);
  const int r = bridgeRequest(UFWStaticPort(), handle, cdb, true, buffer, kBlock, 5, true);
  if (r != 0 && buffer) std::memset(buffer, 0, kBlock);
  return r;
}
