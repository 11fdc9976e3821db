// The device of a command object: a copy of the caller's descriptor, the open handle, the device
// type code whose top byte picks the transport, the command time-out; and every transport of the
// library as class-level functions over a handle (SCSI, ATA by interface kind, NVMe through the
// storage miniport or a JMS583 USB-to-NVMe bridge, and the bridge's own control requests).
#pragma once

#include <cstdint>
#include <cstdio>

#include "UFWDeviceDesc.h"
#include "UFWLoger.h"

// ATA task file registers in the system's order: features (error on return), sector count, LBA
// low, mid, high, device, command (status on return), reserved.
constexpr int UFW_TASKFILE_BYTES = 8;

// Directions of an ATA request.
enum UFWAtaDirection : int { UFW_ATA_NO_DATA = 0, UFW_ATA_DATA_IN = 1, UFW_ATA_DATA_OUT = 2 };
// Directions of an NVMe request as the caller gives them.
enum UFWNvmeDirection : int { UFW_NVME_NO_DATA = 0, UFW_NVME_FROM_DEVICE = 1, UFW_NVME_TO_DEVICE = 2 };
// Directions of a JMS583 flow.
enum UFWBridgeDirection : int { UFW_BRIDGE_DATA_OUT = 0, UFW_BRIDGE_DATA_IN = 1, UFW_BRIDGE_NO_DATA = 2 };

constexpr int UFW_SCSI_BLOCK_BYTES = 96;    // SCSI_PASS_THROUGH_DIRECT, filler, 32-byte sense, 4 bytes
constexpr int UFW_NVME_RECORD_BYTES = 153;  // the miniport record with one data byte
constexpr int UFW_NVME_PARAM_BYTES = 16;    // the parameter block of an NVMe request
constexpr int UFW_NVME_COMMAND_BYTES = 64;
constexpr int UFW_ATA_BUFFERED_DATA = 512;        // data bytes the buffered native ATA block carries
constexpr uint32_t UFW_BRIDGE_TYPE = 0x01000000;  // every bridge request goes out as kind 0x01
// The result of a native ATA request on a handle that is not open.
constexpr int UFW_ATA_NO_HANDLE = static_cast<int>(0xFFFFFF00u);
// The result of an NVMe request on a handle that is not open.
constexpr int UFW_NVME_NO_HANDLE = -256;

class UFWInterface : public UFWLoger {
 public:
  UFWInterface(const UFWDeviceDesc* desc, const char* logDir);
  UFWInterface(const UFWDeviceDesc* desc, FILE* sharedLog);
  ~UFWInterface();

  // Slot 1: a SCSI request on the object's handle with its type, CDB length 16.
  virtual int IssueSCSICmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout);
  // Slot 2: an ATA request by the object's interface kind.
  virtual int IssueATACmd(const uint8_t* previous, uint8_t* current, uint8_t* returned, int direction, uint8_t* buffer,
                          uint32_t length, bool direct, bool is48Bit, int timeout, bool dma);
  // Slot 3: an NVMe request by the object's interface kind.
  virtual int IssueNVMeCmd(const uint8_t* param, uint8_t opcode, int direction, uint8_t* buffer, uint32_t length,
                           int timeout, bool quiet);

  // Stores the code and opens the drive again by its number (through the SCSI port for kind
  // 0x06); the new handle, invalid when the open failed.
  HANDLE SetDeviceType(uint32_t type);
  void SetTimeout(int seconds);
  int GetTimeout() const { return _timeout; }
  const UFWDeviceDesc& GetDeviceDesc() const { return _desc; }
  uint32_t GetDeviceType() const { return _deviceType; }
  HANDLE GetHandle() const { return _handle; }
  // The alignment mask of `handle`'s adapter (see ufwcore::AlignedTransfer). The adapter behind an
  // open handle does not change: for the handle the object opened itself it is asked at the first
  // buffer that needs it and kept until that handle is closed. Any other handle (a caller's, one
  // opened for a single command) is asked each time, as the object cannot tell when it is closed
  // and its number given to another device.
  uintptr_t AdapterMaskFor(HANDLE handle) const;

  // ---- Device open ----
  // "\\.\Scsi%d:" (scsiPort; physical must then be set too), "\\.\PHYSICALDRIVE%d" (physical)
  // or "\\.\%C:" with the letter; the invalid handle when it cannot be opened.
  static HANDLE _static_MyCreateHandle(uint8_t numberOrLetter, bool physical, bool scsiPort);
  static HANDLE _static_OpenScsiPort(uint8_t port);
  static void CloseDeviceHandle(HANDLE& handle);

  // ---- SCSI ----
  // Fills the 96-byte block; -1 for a CDB longer than 16 bytes.
  static int SCSIPtBuilder(uint8_t* block, uint8_t cdbLength, const uint8_t* cdb, uint8_t dataIn, uint32_t length,
                           int timeout, uint32_t type);
  // The negated SCSI status (0 GOOD, -2 CHECK CONDITION), the system's error when the request
  // fails, -1 when the CDB is too long (nothing sent).
  static int _static_MyIssueSCSICmdHandle(HANDLE handle, const uint8_t* cdb, bool dataIn, uint8_t* buffer,
                                          uint32_t length, int timeout, uint32_t type, uint8_t cdbLength);
  // INQUIRY into a 512-byte buffer, up to 3 tries 200 ms apart; allocation 0 means 68 (extended)
  // or 36.
  static int _static_Inquiry(HANDLE handle, uint8_t* buffer, bool extended, uint8_t allocation);
  // The same on "\\.\PHYSICALDRIVE%d"; 1 when the drive cannot be opened.
  static int _static_Inquiry(uint8_t driveNumber, uint8_t* buffer, bool extended, uint8_t allocation);

  // ---- ATA ----
  static void ATAPtBuilder(uint8_t* block, uint16_t flags, uint32_t length, int timeout, const uint8_t* previous,
                           const uint8_t* current, bool is48Bit);
  static int _static_MyIssueATACmdHandle(HANDLE handle, const uint8_t* previous, uint8_t* current, uint8_t* returned,
                                         int direction, uint8_t* buffer, uint32_t length, bool direct, bool is48Bit,
                                         int timeout, bool dma, uint32_t type);
  // IDENTIFY DEVICE into a 512-byte buffer: 0, or 1 on any failure.
  static int _static_IdentifyATA(HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t type);

  // ---- NVMe ----
  // 0, -1 (refused or failed status), -256 (no handle), 1 (no NVMe transport for the kind) or
  // the system's error.
  static int _static_MyIssueNVMeCmdHandle(HANDLE handle, const uint8_t* param, uint8_t opcode, int direction,
                                          uint8_t* buffer, uint32_t length, int timeout, bool quiet, uint32_t type);
  // The letter of the first volume on disk `driveNumber`, or 0; `deviceType` receives the
  // volume's device type when one is found.
  static char _static_GetDriveLetter(uint8_t driveNumber, uint32_t* deviceType);
  // CRC-16/XMODEM (polynomial 1021h, initial 0, no reflection, no final XOR).
  static uint16_t Crc16Ccitt(const uint8_t* bytes, uint32_t count);
  static uint16_t SwapBytes16(uint16_t value) { return static_cast<uint16_t>(value << 8 | value >> 8); }

  // ---- JMS583 bridge ----
  // The NVMe flow: submission, then the data or trigger step, then (unless command byte 48 is 2)
  // the completion. 0, the first failing step's result, or -1.
  static int _static_JMS583_Bridge_Flow(HANDLE handle, const uint8_t* command, int bridgeDirection, uint8_t unused,
                                        uint8_t bridgeFlag, int timeout, uint8_t* buffer, uint32_t length);
  // One step each; the submission and completion blocks are 512 bytes.
  static int NvmeBridge_SendSQ(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* submission);
  static int NvmeBridge_Trigger(HANDLE handle, int timeout, uint8_t bridgeFlag);
  static int NvmeBridge_ReadData(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* buffer, uint32_t length);
  static int NvmeBridge_WriteData(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* buffer, uint32_t length);
  static int NvmeBridge_ReadCQ(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* completion);
  // I2C on the bridge's bus; always 0 (a failure is only written).
  static int _static_Bridge_I2c_Write(HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length);
  static int _static_Bridge_I2c_READ(HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length);
  // A power request of `kind` with its 512-byte reply (none for kind 5); -1 without a reply buffer.
  static int _static_NvmeBridge_Power(HANDLE handle, uint8_t kind, int timeout, uint8_t* reply);
  // E0 F4 E7: 16 bytes.
  static int _static_BridgeGetVersion(HANDLE handle, uint8_t* buffer);
  // Bridge reset: the drive number, or -1 for a failed INQUIRY, power request or I2C step.
  static int _static_JMS583_BridgeReset(uint8_t driveNumber, bool i2cMode);
  // Bridge power-off: 0, or -1.
  static int _static_JMS583_BridgOff(uint8_t driveNumber, bool i2cMode);
  // 06 F0 84: vendor power on / off; 1 when the INQUIRY before it fails.
  static int _static_C2012_PowerOnOff(uint8_t driveNumber, uint8_t a, uint8_t b, uint8_t c, uint8_t on, bool extra);
  // DF 01 (512 bytes out) and DF 10 (512 bytes in).
  static int _static_BridgeWriteDF01(HANDLE handle, uint8_t* buffer);
  static int _static_BridgeReadDF10(HANDLE handle, uint8_t* buffer);

 protected:
  // The interface kind of the object's device type.
  uint8_t Kind() const { return UFWTypeKind(_deviceType); }
  // The code alone, for constructors: the drive is opened by SetDeviceType.
  void SetDeviceTypeCode(uint32_t type) { _deviceType = type; }
  // Takes a handle as it is: the one held before is neither closed nor kept.
  void StoreHandle(HANDLE handle) {
    _handle = handle;
    _ownHandle = false;
    _maskKnown = false;
  }

 private:
  void CopyDescriptor(const UFWDeviceDesc* desc);

  UFWDeviceDesc _desc;
  HANDLE _handle;
  uint32_t _deviceType;
  int _timeout;
  bool _ownHandle = false;  // `_handle` was opened by SetDeviceType
  mutable bool _maskKnown = false;
  mutable uintptr_t _mask = 0;  // the adapter's alignment mask of `_handle` once known
};
