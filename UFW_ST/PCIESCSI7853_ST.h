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
  // 'X' behind the key: byte 1 = 0 for the first half, else 1; the command's answer.
  virtual int SetSpareData(uint8_t* data, int32_t length, uint8_t firstHalf);
  virtual void CodeWriteHook();
  // Not built for this controller yet: it reports the check and answers 1, nothing sent.
  virtual int Dev_WriteCodeBlock(const char* imagePath, const char* infoDumpPath, USBSCSICmd_ST* cmd, uint8_t* apBlock,
                                 uint8_t* infoBlock, uint32_t unusedA, int32_t blockCount, uint32_t clockIndex,
                                 uint32_t interfaceMode, uint32_t unusedB, const uint8_t* tableA, const uint8_t* tableB,
                                 uint32_t unusedC, uint32_t unusedD, uint32_t unusedE, uint32_t unusedF,
                                 uint8_t sequencerMode);
  // 10, 30, 40, 200, 332, 400, 533, 677, 800 MHz to 0-8; -1 for any other clock.
  virtual int GetClockIndex(uint32_t clockMHz);
  virtual uint32_t GetFixedCode();
  // One command page and its data (header 66h with the padded size P = 512 + the data rounded up
  // to 512): mode 0 both out in one D1h transfer of P bytes, mode 1 the page out then `length`
  // bytes in with D2h straight into `data` (tried even after a failed page), mode 2 the page
  // alone; mode 1 without data is mode 2. 0, or -2 when a transfer failed or the call was
  // refused (another mode, a negative length, no data buffer): nothing sent then.
  virtual int Issue512CdbCmd(const uint8_t* page, uint8_t* data, int32_t length, int32_t mode, uint32_t timeout);
  // Not built for this controller yet either: the check reported, 1, nothing sent.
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

  // ---- Device parameters, the DDR buffer, the script path and the spare marks ----
  // 'X', 'Q', 'R' and the buffer read (D2h D1h) go behind the access key: a refused key is
  // answered and the command not sent. The one-byte parameter commands answer -1 on any failure.
  static constexpr uint32_t kSpareMarkBytes = 256;
  static constexpr uint32_t kSpareHalfBytes = 128;
  static constexpr uint32_t kSpareRecordBytes = 32;
  static constexpr uint32_t kSpareRecordsPerHalf = 4;
  static constexpr int kVendorTimeout = 15;  // seconds
  static constexpr uint32_t kClockEntries = 12;
  static constexpr uint32_t kBitGroupRows = 7;
  static constexpr uint32_t kBitGroupColumns = 32;
  static constexpr uint32_t kTestPatternBytes = 512;
  static constexpr uint32_t kCopyBytes = 24576;
  static constexpr uint32_t kCopyOffset = 3072;

  // Low nibble of the mode: 1 data then script, 2 script then the data read back, 3 script then
  // the first `dataLength` bytes of the 512-byte error report; a high nibble set sends only the
  // data. 0, or 1, 2, 3 for the failed write, trigger and read (each logged); 2 for a script the
  // staging buffer cannot hold, 3 for a report read of more than 512 bytes (nothing sent).
  int _Dev_IssueIOCmd(const uint8_t* script, uint32_t scriptLength, uint8_t mode, uint8_t selector, uint8_t* data,
                      uint32_t dataLength) override;
  int Dev_ReadBuffer(uint8_t selector, uint8_t* buffer, uint32_t length) override;
  int Dev_WriteBuffer(uint8_t index, uint8_t* buffer, uint32_t length) override;
  int Dev_SetParamT(uint32_t value) override;
  int Dev_QueryValue(uint8_t mode, uint32_t* value) override;
  int Dev_SetParamS(uint32_t value) override;
  int Dev_SetEccMode(uint8_t mode) override;
  int Dev_SetParam4(uint8_t value) override;
  // 'V': the low 16 bits of each seed (the page's first).
  int Dev_SetFWSeed(uint32_t seedA, uint32_t seedB) override;
  // The ECC mode of the full page size over PageSizeK / 4 frames; -1 below 4 KiB pages (nothing
  // sent).
  int Dev_SetEccModeBySize(uint32_t pageBytes) override;
  // The ECC mode (-1: by the record's full page size), the seeds (the page as seed A), then the
  // spare marks of the type; the first failure answered.
  int Dev_PrepareAccess(uint32_t seed, uint32_t page, uint32_t half, int32_t eccMode, uint8_t type) override;
  // The records of `count` frames (at most four) in both halves of the 256-byte buffer.
  void PrepareSpareBuf(uint8_t* buffer, uint8_t type, uint8_t count, uint8_t index, int32_t size) override;
  bool HasCommandSupport() override;
  uint32_t GetVariantCode() override;
  // Interface modes 0-3 to the clock indexes 2, 3, 5, 8; another mode is reported, 0.
  uint32_t MapModeCode(uint32_t mode) override;
  // The flash clock in MHz by index; 0 outside the table.
  uint32_t LookupTableValue(uint32_t index) override;
  // The spare marks: two records on 8 KiB pages, else four; the first half when `half` is set.
  int TransferTable(uint8_t type, uint8_t half) override;
  int ISP_WriteData(const uint8_t* data, uint32_t length, uint8_t selector) override;
  // The script on CE `selector` with no data, in the object's CE group.
  int ISP_WriteScript(uint8_t selector, const uint8_t* script, uint32_t length) override;
  int ISP_ReadData(uint8_t* buffer, uint32_t length, uint8_t selector) override;

  int Dev_SetParamU(uint32_t value);
  int Dev_WriteDDR(const uint8_t* data, int32_t length, uint32_t unused);
  // 'R' with the script staged in the dummy buffer; byte 10 = group x CeStride + CE. 1 for a
  // script the buffer cannot hold (nothing sent).
  virtual int Dev_TriggerDDR(uint32_t ce, const uint8_t* script, uint32_t scriptLength, int32_t dataLength,
                             uint8_t ceGroup);
  int Dev_ReadDDR(uint8_t* data, int32_t length, uint8_t selector);
  // The script at the start of the cleared dummy buffer: its length rounded up to 512, or -1 for
  // a script of 8192 bytes or more (reported, nothing copied).
  int StageDummyBuf(const uint8_t* data, int32_t length);
  // The ECC mode of the full page size over size / 4096 frames; -1 below 4096 bytes.
  static int EccModeBySize(int32_t pageBytes);
  // The [R53] driving and termination settings, with the flash's own limits.
  void LoadFlashDrivingSettings();
  static float ComputeTapWindow(uint16_t a, uint16_t b, uint16_t c, uint16_t d);
  // 7 rows of 32 bit groups, each row padded with -1.
  static const int32_t* GetBitGroupTable();
  // Whole copies of the 512-byte test pattern, then the start of one; 1 for no buffer or length.
  static int FillTestPattern(uint8_t* buffer, uint32_t length);
  static void CopyBuffer24K(uint32_t unused, uint8_t* destination, const uint8_t* source);
  // The marks every object of the program shares.
  static uint8_t* SpareMarkBuffer();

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
