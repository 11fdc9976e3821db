// The USB bridge command layer: a controller behind a USB bridge that answers the controller
// maker's 16-byte vendor command blocks (first byte 06h). It takes the controller from its
// firmware into the ROM code, installs and verifies the ISP code, reads the flash IDs and
// re-arranges the chip-enable mode, moves data to and from the controller's buffers, sends NAND
// sequencer scripts, and carries the member copies of every transport (which send SCSI requests
// through slot 24 and its request recorder).
#pragma once

#include <cstdint>
#include <cstdio>

#include "ParamToBuffer.h"
#include "UFWFlashCmd.h"

class USBSCSICmd : public UFWFlashCmd {
 public:
  // Device type code of the layer: USB bridge with vendor commands, generic controller.
  static constexpr uint32_t kDeviceType = 0x01010000;
  // Bytes of the INQUIRY area the layer asks into (44 of them move) and of a flash-ID reply.
  static constexpr uint32_t kInquiryBufferBytes = 528;
  static constexpr uint32_t kFlashIdBytes = 512;
  // The longest ISP body the 16-bit sector fields of the program and read-back blocks address.
  static constexpr uint32_t kMaxBodySectors = 0xFFFF;

  USBSCSICmd(const UFWDeviceDesc* desc, const char* logDir);
  USBSCSICmd(const UFWDeviceDesc* desc, FILE* sharedLog);
  ~USBSCSICmd();

  // ---- Slots 4 to 14 ----
  // A sequencer script (mode: low nibble 1 write, 2 read data, 3 read the SRAM block; a high
  // nibble set sends only the data phase). -1 for a script over 512 bytes or a mode-3 buffer
  // below the page's frame count (nothing sent).
  int _Dev_IssueIOCmd(const uint8_t* script, uint32_t scriptLength, uint8_t mode, uint8_t option, uint8_t* buffer,
                      uint32_t length) override;
  // Firmware to ISP code from the burner image: 0, or 1 when the ISP code cannot be installed.
  int Dev_InitDrive(const char* burnerPath) override;
  // The 512-byte flash-ID reply of chip-enable mode 0.
  int Dev_GetFlashID(uint8_t* buffer) override;
  // 0 once the ROM code answers, 2 after five rounds without it.
  int USB_JumpBackISP(bool jump, bool quiet) override;
  // Controller buffers; the length is a whole number of sectors, at most 255 (-1 otherwise).
  int Dev_ReadBuffer(uint8_t index, uint8_t* buffer, uint32_t length) override;
  int Dev_WriteBuffer(uint8_t index, uint8_t* buffer, uint32_t length) override;
  int Dev_SetParamT(uint32_t value) override;
  int Dev_QueryValue(uint8_t mode, uint32_t* value) override;
  int Dev_SetParamS(uint32_t value) override;
  int Dev_SetEccMode(uint8_t mode) override;
  int Dev_SetParam4(uint8_t value) override;

  // ---- Slot 23: the controller classes fill the spare area ----
  // The spare records of `count` frames in both halves of a `size`-byte buffer.
  virtual void PrepareSpareBuf(uint8_t* buffer, uint8_t type, uint8_t count, uint8_t index, int32_t size);

  // ---- Slots 24 to 37: the member transports ----
  virtual int MyIssueSCSICmdHandle(HANDLE handle, const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length,
                                   int timeout, uint32_t type, uint8_t cdbLength);
  virtual int MyIssueSCSICmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout);
  virtual int MyIssueATACmd(const uint8_t* previous, uint8_t* current, uint8_t* returned, int direction,
                            uint8_t* buffer, uint32_t length, bool direct, bool is48Bit, int timeout, bool dma);
  virtual int MyIssueNVMeCmd(const uint8_t* param, uint8_t opcode, int direction, uint8_t* buffer, uint32_t length,
                             int timeout, bool quiet);
  virtual int IdentifyATA(HANDLE handle, uint8_t* buffer, uint32_t length, uint32_t type);
  virtual int MyIssueATACmdHandle(HANDLE handle, const uint8_t* previous, uint8_t* current, uint8_t* returned,
                                  int direction, uint8_t* buffer, uint32_t length, bool direct, bool is48Bit,
                                  int timeout, bool dma, uint32_t type);
  virtual int MyIssueNVMeCmdHandle(HANDLE handle, const uint8_t* param, uint8_t opcode, int direction, uint8_t* buffer,
                                   uint32_t length, int timeout, bool quiet, uint32_t type);
  virtual int JMS583_Bridge_Flow(HANDLE handle, const uint8_t* command, int bridgeDirection, uint8_t unused,
                                 uint8_t bridgeFlag, int timeout, uint8_t* buffer, uint32_t length);
  virtual int NvmeBridge_SendSQ(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* submission);
  virtual int NvmeBridge_ReadCQ(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* completion);
  virtual int NvmeBridge_Trigger(HANDLE handle, int timeout, uint8_t bridgeFlag);
  virtual int NvmeBridge_ReadData(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* buffer, uint32_t length);
  virtual int NvmeBridge_WriteData(HANDLE handle, int timeout, uint8_t bridgeFlag, uint8_t* buffer, uint32_t length);
  virtual int JMS583_BridgeReset(uint8_t driveNumber, bool i2cMode);

  // ---- Slot 38 ----
  // Installs the ISP image of `path`: true when installed and verified.
  virtual bool USB_ISPInstall(const char* path, bool quiet);

  // ---- Member transports outside the slot table ----
  int Inquiry(HANDLE handle, uint8_t* buffer, bool extended, uint8_t allocation);
  HANDLE MyCreateHandle(uint8_t numberOrLetter, bool physical, bool scsiPort);
  int Bridge_I2c_Write(HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length);
  int Bridge_I2c_READ(HANDLE handle, uint8_t device, uint8_t reg, uint8_t* buffer, uint16_t length);
  int NvmeBridge_Power(HANDLE handle, uint8_t kind, int timeout, uint8_t* reply);
  int BridgeGetVersion(HANDLE handle, uint8_t* buffer);

  // ---- The ROM and ISP code ----
  // The installed image from memory: true when installed and verified.
  bool USB_ISPInstallFromBuffer(const uint8_t* image, uint32_t length, bool quiet);
  int USB_GetFlashID(uint8_t* buffer, uint8_t ceMode, uint8_t b);
  // The new chip-enable mode (0, 2, 4 or 6), after asking the IDs in it.
  int USB_ReArrangeCE();
  // INQUIRY (36 bytes, 68 extended) into a kInquiryBufferBytes buffer: up to 3 tries. Data
  // buffers of every request must keep the adapter's alignment (8 bytes is enough).
  int USB_Inquiry(uint8_t* buffer, bool extended);
  int USB_JumpROM();
  // Offsets and lengths in bytes (sent in sectors); bit 4 of the mode reads instead of writing.
  int USB_ISPProgram(uint32_t offset, uint32_t length, bool b2, uint8_t mode, uint8_t* buffer);
  int USB_ISPStatus(uint8_t* buffer);
  // `count` sectors of the installed body into `buffer`, cleared first: up to three tries 200 ms
  // apart; an answer shorter than the count asks is a failed try (ERROR_INVALID_DATA).
  int USB_ISPReadBack(uint16_t sector, uint16_t count, uint8_t* buffer);
  int USB_ISPJump(uint8_t mode);
  int USB_GetISPVersion(uint8_t* buffer);
  int USB_SetFlashParameter(uint8_t* block);
  bool USB_SetupSmartISP();

  const uint8_t* GetFlashParamBlock() const { return _flashParamBlock; }
  // For the next `MyIssueSCSICmdHandle` alone: the command told the drive its length, so a
  // data-in answer that comes short fails (ERROR_INVALID_DATA). The ATA pass-through's bridge
  // forms set it around their send.
  void SetScsiWholeOnce(bool on) { _scsiWholeOnce = on; }

 protected:
  // Sent as it lies: the port refuses a data buffer that breaks the adapter's alignment.
  alignas(8) uint8_t _flashParamBlock[FH_PARAM_BLOCK_BYTES];

 private:
  bool _scsiWholeOnce = false;
  void Init();
  // The 16 bytes of a command block as "06 FC 04 ..." for the log.
  static void CdbText(const uint8_t* cdb, char* text, size_t size);
  void LogInquiry(const char* title, const uint8_t* inquiry);
  // Logs a failed sequencer phase with the script and reports it.
  void SequencerPhaseFailed(const char* phase, const uint8_t* cdb, int result, const uint8_t* script,
                            uint32_t scriptLength);
};
