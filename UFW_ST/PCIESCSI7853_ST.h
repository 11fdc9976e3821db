// The vendor command set of drives built on the 7853 controller. The controller takes no vendor
// CDBs as SCSI commands: every exchange is an NVMe vendor command (D0h no data, D1h data to the
// drive, D2h data from it) whose parameters travel in a 16-byte vendor block, sent through the
// storage miniport or, on the ATA interface kinds, tunnelled in ATA commands. Most commands are
// preceded by the access-key command. CDBs travel in 512-byte command pages (Issue512CdbCmd).
#pragma once

#include <cstdint>
#include <cstdio>

#include "USBSCSICmd_ST.h"

class PCIESCSI7853_ST : public USBSCSICmd_ST {
 public:
  // SCSI-miniport NVMe (kind 06h), controller 7853h.
  static constexpr uint32_t kDeviceType = 0x06087853;
  static constexpr int kCommandTimeout = 20;  // seconds, every command of the ATA tunnel
  static constexpr int kKeyTimeout = 15;      // seconds, the NVMe key and identify commands
  static constexpr uint32_t kPageBytes = 512;
  static constexpr uint32_t kIdentifyBytes = 4096;
  static constexpr uint32_t kDummyBytes = 8192;
  static constexpr uint32_t kTraceChars = 4096;
  static constexpr uint32_t kFixedCode = 26;
  // Issue512CdbCmd modes.
  enum : int { kPageAndDataOut = 0, kPageOutDataIn = 1, kPageOnly = 2 };
  // Directions of MyIssueNVMeCmd.
  enum : int { kNoData = 0, kFromDrive = 1, kToDrive = 2 };

  // Makes its own log folder and file under `logDir`.
  PCIESCSI7853_ST(const UFWDeviceDesc* desc, const char* logDir);
  // Shares a log file the caller holds.
  PCIESCSI7853_ST(const UFWDeviceDesc* desc, FILE* sharedLog);
  ~PCIESCSI7853_ST();

  // The defaults: device type code (written as it stands: the drive is not reopened), command
  // time-out, and every member of the class.
  void InitMembers();

  // ---- Slots of the bases ----
  // Non-ATA kinds: the transport's NVMe request with every argument as given. ATA kinds (02h,
  // 04h, 05h): the key, the 64-byte command in a 512-byte submission (31h F1h), the key again and
  // the data phase (31h F2h out, 21h F3h in; 512 zero bytes out when there is no data), each with
  // the object's command time-out; the caller's time-out and quiet flag are not used there. 0, the
  // transport's result, or 1 when a step of the tunnel failed (the later ones are not sent).
  int MyIssueNVMeCmd(const uint8_t* param, uint8_t opcode, int direction, uint8_t* buffer, uint32_t length, int timeout,
                     bool quiet) override;
  // The seven characters of the firmware revision (no terminator) after the key and a controller
  // identify: 0, or 1. The length is not used.
  int ReadIdentityBytes(uint8_t* out, uint32_t length) override;

  // ---- Operations the class adds, in their order ----
  // Not built for this controller yet: each reports the check and answers 1, nothing sent.
  virtual int SetSpareData(uint8_t* data, int32_t length, uint8_t firstHalf);
  virtual void CodeWriteHook();
  virtual int Dev_WriteCodeBlock(const char* imagePath, const char* infoDumpPath, USBSCSICmd_ST* cmd, uint8_t* apBlock,
                                 uint8_t* infoBlock, uint32_t unusedA, int32_t blockCount, uint32_t clockIndex,
                                 uint32_t interfaceMode, uint32_t unusedB, const uint8_t* tableA, const uint8_t* tableB,
                                 uint32_t unusedC, uint32_t unusedD, uint32_t unusedE, uint32_t unusedF,
                                 uint8_t sequencerMode);
  virtual int GetClockIndex(uint32_t clockMHz);
  virtual uint32_t GetFixedCode();
  // One command page and its data (header 66h with the padded size P = 512 + the data rounded up
  // to 512): mode 0 both out in one D1h transfer of P bytes, mode 1 the page out then `length`
  // bytes in with D2h straight into `data` (tried even after a failed page), mode 2 the page
  // alone; mode 1 without data is mode 2. 0, or -2 when a transfer failed or the call was
  // refused (another mode, a negative length, no data buffer): nothing sent then.
  virtual int Issue512CdbCmd(const uint8_t* page, uint8_t* data, int32_t length, int32_t mode, uint32_t timeout);
  virtual int GetBurnerFileNames(FH_Paramater* fh, char* burnerName, char* firmwareName);
  virtual int ApplyOfflineSettings(USBSCSICmd_ST* logObject, uint8_t* page);
  virtual int ST_SendInfoPages(uint8_t* buffer);

  // ---- Commands of the class ----
  // Fills a zeroed 64-byte NVMe command for the ATA tunnel from the vendor block; 0.
  static int FillNvmeCommand(const uint8_t* block, int direction, int opcode, int length, uint8_t* command);
  // The access-key command (ATA kinds: SetAPKeyATA; else D0h with the key in dword 13, 15 s).
  int SetAPKey();
  // E0h with the key in SECTOR COUNT and LBA low, mid, high, no data.
  int SetAPKeyATA();
  // The controller identity and FWVersionText from it. ATA kinds: IDENTIFY DEVICE words 23-26 (the
  // IDENTIFY answer; `buffer` is not filled). Other kinds: the key (its answer ignored), then NVMe
  // Identify into `buffer`, which must hold 4096 bytes (else 1, nothing sent); 1 when it fails
  // (the text unchanged), else 0.
  int IdentifyController(uint8_t* buffer, int32_t length);
  // The parameter block (1024 bytes) behind page 06 F6 BB, bytes 224-227 from the four driving
  // and termination members; the addressing is not used. Issue512CdbCmd's answer.
  int ST_Set_Parameter(uint8_t accessMode, HANDLE handle, uint8_t drive, uint8_t* block);
  // Up to 4096 characters into the trace file and a flush; nothing while it is not open.
  void TraceToFile(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  const char* GetFWVersionText() const {
    return FWVersionText;
  }

 protected:
  // Whether the object's interface kind carries NVMe commands in the ATA tunnel.
  bool IsAtaKind() const;
  // One tunnel command (features, count, LBA low, mid, high, device, command) with the object's
  // command time-out: the transport's result, or 1 when the drive ended it with ERR.
  int SendTunnelAta(const uint8_t* registers, int direction, uint8_t* data, uint32_t bytes);

  uint32_t FlashDriving;    // parameter byte 224
  uint32_t FlashODT;        // parameter byte 225
  uint32_t ControlDriving;  // parameter byte 226
  uint32_t ControlODT;      // parameter byte 227
  uint16_t LastQcTime;      // low 16 bits of the time of the last QC report
  uint16_t SectionSectors[6];
  uint32_t SectionCRC[5];
  alignas(8) uint8_t _dummyBuf[kDummyBytes];
  char FWVersionText[8];
  // What the scan-window command keeps of its answer: bytes 1024-1279, 256-257 and 512-1023.
  uint8_t _scanWindowTail[256];
  uint16_t _scanWindowWord;
  uint8_t _scanWindowMid[512];
  uint8_t FlashIdCache[512];
  FILE* _traceFile;  // never opened by the program
};
