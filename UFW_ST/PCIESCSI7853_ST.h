// The vendor command set of drives built on the 7853 controller. The controller takes no vendor
// CDBs as SCSI commands: every exchange is an NVMe vendor command (D0h no data, D1h data to the
// drive, D2h data from it) whose parameters travel in a 16-byte vendor block, sent through the
// storage miniport or, on the ATA interface kinds, tunnelled in ATA commands. Most commands are
// preceded by the access-key command. CDBs travel in 512-byte command pages (Issue512CdbCmd).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

  // ---- The CDB senders ----
  // The CDB (16 bytes, or a whole 512-byte page with `longBlock`) in a command page through
  // Issue512CdbCmd behind the key, the direction (0 out, 1 in, 2 none) as its mode. "UserIOTimeOut"
  // of [Sorting], when set, replaces the caller's time-out. A CDB outside IsSupportedCdb is logged
  // and reported as a failed check, then sent all the same. -1 when the key is refused (nothing
  // sent), else Issue512CdbCmd's answer; 1 without a CDB. The handle and CDB length are not used.
  int NT_CustomCmd_Phy(HANDLE handle, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                       uint8_t* buffer, uint32_t timeout, uint32_t longBlock = 0) override;
  using USBSCSICmd_ST::NT_CustomCmd;
  // The same without the check, the setting and the whole page; the drive number is not used.
  int NT_CustomCmd(char drive, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                   uint8_t* buffer, uint32_t timeout) override;
  // 06 F6 and one of the sub-operations the controller's firmware takes in a command page.
  static bool IsSupportedCdb(const uint8_t* cdb);

  // ---- Small overrides ----
  // The long INQUIRY (68 bytes) on `handle` whatever the access mode; 1 without a buffer.
  int NT_Inquiry_All(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, const char* path) override;
  // 06 F6 14, the CE through GetCE, the low 16 bits of each value little-endian: 4096 bytes in
  // (not cleared first), 30 s. The flag is not used.
  int ST_ScanBadBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint8_t* buffer, int32_t flag,
                      uint32_t first, uint32_t last) override;
  int ST_HynixTLC16ModeSwitch(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode) override;
  // The operations below send nothing: 0, and -1 for ST_QuickFindIB.
  int NT_ReadPage_All(uint8_t accessMode, HANDLE handle, char drive, const uint8_t* name, uint8_t* buffer,
                      const char* path) override;
  int NT_JumpISPMode(bool byHandle, HANDLE handle, char drive) override;
  int ST_HynixCheckWritePortect(uint8_t accessMode, HANDLE handle, char drive) override;
  int ST_CheckDRY_DQS(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint32_t c) override;
  int ST_DumpSRAM(uint8_t byHandle, HANDLE handle, char drive, uint8_t area, uint8_t* buffer) override;
  int ST_WriteSRAM(uint8_t accessMode, HANDLE handle, char drive, uint8_t bank, uint8_t* buffer) override;
  int ST_SetQuickFindIBBuf(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) override;
  int ST_QuickFindIB(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint32_t start, uint32_t end,
                     uint8_t* buffer, int32_t clearLength, int32_t searchLength, uint8_t e, uint8_t full) override;
  int ST_GetCodeVersionDate(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) override;
  int ST_GetSRAM_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) override;
  int ST_FWInit(uint8_t byHandle, HANDLE handle, char drive) override;
  int ST_CheckU3Port(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) override;
  int ST_SetDegree(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, int16_t degree) override;
  int ST_APGetSetFeature(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                         uint8_t e, uint8_t f, uint8_t* buffer) override;
  int ST_SetReserved(uint8_t accessMode, HANDLE handle, char drive) override;

  // ---- The flash ID, the ID page's flash parameters and the burner names ----
  static constexpr uint32_t kFlashIdPageBytes = 512;
  static constexpr uint32_t kFlashIdEntries = 32;
  static constexpr uint32_t kFlashIdEntryBytes = 16;
  static constexpr uint32_t kBurnerNameBytes = 64;
  static constexpr uint32_t kScanListEntries = 100;
  // The 512-byte flash-ID page, one 16-byte entry per CE (the 8 ID bytes, then zeros).
  // "FAKE_FLASH_ID.bin" in the current folder, when it opens, gives up to 512 bytes instead and
  // nothing is sent (a warning line in the log). Else behind the key: the page from the cache
  // when "R53GetFlashIDFromBootONLY" of [Sorting] is set and the cache holds one; in the burner
  // (third revision character 'B') 06 56 through the page transfer; else the vendor read 90h,
  // whose 32 IDs of 8 bytes are spread into the entries. A read that succeeded is cached. With a
  // CE override the page becomes that CE's entry among the entries present (the first entry of
  // the page for a position past them). 0, or the failed read's answer. The addressing and the
  // three further arguments are not used.
  int NT_GetFlashExtendID(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t z, uint8_t b2,
                          uint8_t b3) override;
  // tADL, tWHR, tWHR2 for a flash clock in MHz: 100-200, 266, 333, 400 and 50 or less. Another
  // clock is logged and reported as a failed check, the outputs left as they were. 0.
  int GetACTimingTable(int clockMHz, uint32_t* tADL, uint32_t* tWHR, uint32_t* tWHR2) override;

  // ---- Operations the class adds, in their order ----
  // 'X' behind the key: byte 1 = 0 for the first half, else 1; the command's answer.
  virtual int SetSpareData(uint8_t* data, int32_t length, uint8_t firstHalf);
  virtual void CodeWriteHook();
  // Writes the firmware image of `imagePath` (or, without one, the firmware name for the flash) as
  // one code block on every CE: the ID page, the header page, the code sections, the trailer,
  // the code-pointer page and the info block, each page read back and compared. Outside
  // sequencer mode the first of the first 128 blocks that keeps a random test page on every CE
  // is chosen; sequencer mode writes block 0 through the object's sequencer. `cmd` sends and
  // takes the log lines; the caller's parameter block is sent back unchanged at the end.
  // 0 written; 1 refused before anything was erased (the flash cannot run the clock, a page
  // layout the builders cannot hold, an image that did not open or is no whole code block, the
  // drive refused the parameter block or the sequencer's first seed); 2 written, but a CE failed
  // a read-back (its block erased, the following pages not sent to it) or kept a block ahead of
  // the chosen one that did not take its erase, or the drive did not take the caller's block
  // back (it stays in raw access); -1 no usable block, or sequencer mode without a sequencer.
  // A code block of more pages than the sequencer's SLC writes reach is refused with 1 too.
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
  // The burner and firmware-burner names (each within kBurnerNameBytes) by the flash type; "ATA"
  // behind the burner name on the ATA kinds, then ".bin". A null record: only those endings,
  // behind the text the burner buffer holds. 0.
  virtual int GetBurnerFileNames(FH_Paramater* fh, char* burnerName, char* firmwareName);
  // The offline page (the first 4096 bytes of the info block) patched in place: the target
  // temperature of [R53] behind every '%' of the byte script, then the cache write mode, and the
  // page logged through `logObject`. 0; -1 for a null argument (nothing changed).
  virtual int ApplyOfflineSettings(USBSCSICmd_ST* logObject, uint8_t* page);
  // 06 F6 17 with the 12288 bytes out, the ST time-out.
  virtual int ST_SendInfoPages(uint8_t* buffer);

  // ---- The code block's pages (PCIESCSI7853_ST_CodeBlock.cpp) ----
  static constexpr uint32_t kImageHeaderBytes = 512;
  static constexpr uint32_t kImageTrailerBytes = 1536;
  static constexpr uint32_t kImageMarkBytes = 16;
  static constexpr uint32_t kImageSections = 6;
  static constexpr uint32_t kCodeSections = 5;
  static constexpr uint32_t kInfoBlockBytes = 8192;
  static constexpr uint32_t kOfflinePageBytes = 4096;
  static constexpr uint32_t kDirectSpareRecordBytes = 16;
  // The mark a code block image begins with.
  static const uint8_t kCodeBlockMark[kImageMarkBytes];
  // The ID page on the process's template for an interface mode, a flash clock index and a
  // block count (-1: the record's blocks per die): 4096 bytes into `out`.
  void BuildIDPage(uint8_t* out, uint32_t interfaceMode, uint32_t clockIndex, int32_t blockCount);
  // The code-pointer page on the process's template for the section members and the block list
  // (eight entries, the first two used); also the ID page's page count. 4096 bytes into `out`.
  void BuildCodePointerPage(uint8_t* out, const uint16_t* blockList);
  // The image's section sizes into the members when it begins with the mark; else nothing.
  void ParseCodeBlockHeader(const uint8_t* image);
  // The five section entries of a code-pointer page at byte 384 from SectionSectors and
  // SectionCRC, the first section from page 2 and an empty one a zero entry that takes no page;
  // the first page after the sections.
  uint32_t FillSectionEntries(uint8_t* codePointerPage) const;
  // `count` 16-byte spare records of the direct path at `buffer`.
  static void FillSpareEntries(uint8_t* buffer, uint8_t type, uint8_t count, uint8_t index);
  // The read-retry, ECC and table settings of the info block (at least 7172 bytes, the first
  // 4096 also the offline page, which ApplyOfflineSettings then patches). Tables: entry count,
  // entry size, then the data (null: none); the first is cut to 1024 bytes, the second to 2048.
  // 0, or -1 for a null argument, a block without "INFOBLOCK" at 726 or a page size without a
  // whole ECC frame (the settings then untouched).
  int FillInfoBlockSettings(USBSCSICmd_ST* logObject, const FH_Paramater* fh, uint8_t* infoBlock,
                            const uint8_t* identity, const uint8_t* firstTable, const uint8_t* secondTable);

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
  // The window time in picoseconds; 0 for a clock of 0.
  static float ComputeTapWindow(uint16_t a, uint16_t b, uint16_t c, uint16_t d);
  // 7 rows of 32 bit groups, each row padded with -1.
  static const int32_t* GetBitGroupTable();
  // Whole copies of the 512-byte test pattern, then the start of one; 1 for no buffer or length.
  static int FillTestPattern(uint8_t* buffer, uint32_t length);
  static void CopyBuffer24K(uint32_t unused, uint8_t* destination, const uint8_t* source);
  // The marks every object of the program shares.
  static uint8_t* SpareMarkBuffer();

  // 06 F6 81: byte 3 01h for the result alone, else (both option flags set) the second flag
  // shifted by 2 OR the first by 1, with 10h for window kind 1 and 20h for kind 2; 3072 bytes in
  // for the result alone, else 65536, the ST time-out. On success three ranges of the answer are
  // kept (bytes 256-257, 512-1023, 1024-1279). The transfer's answer.
  int ST_ScanWindows(uint8_t* buffer, int kind, uint8_t resultOnly, uint8_t firstFlag, uint8_t secondFlag);
  // The flash parameters (bytes 256-322) into the process's ID-page template for an interface
  // mode, a flash clock index and a block count (-1: the record's blocks per die).
  void FillIdPageFlashParams(uint32_t interfaceMode, uint32_t clockIndex, int32_t blockCount);
  // 100 block numbers (unused ones FFFFFFFFh): 0-29, from the middle of the die, and down from its
  // last block; the first `count` (at most 100, none below 0) copied out.
  static void BuildScanBlockList(uint32_t* out, int32_t count, const FH_Paramater* fh);
  // The value less 42 for Toshiba flash of the BiCS kinds; -1000 otherwise.
  static int TsbOffsetValue(uint8_t value, const FH_Paramater* fh);
  // 5 + the pages, by `divisor`, of the five section sizes at header bytes 128-137 (halved); -1
  // for no path, a file that does not open or a divisor below 1.
  static int CountImagePages(const char* path, int32_t divisor);

  // ---- PE blocks, L3 block lists and QC reports in the flash's result pages ----
  // Each read or write runs in raw access: SetParameterForUpdate with the caller's 1024-byte
  // parameter block, the direct command by handle, then the unchanged block set again. Page
  // buffers hold PageSize rounded up to 1 KiB and are cleared before each read, so a read that
  // failed finds nothing. The flash's object gives the geometry and keeps the counters, the PE
  // list and the time of the last QC report; the sending object sends and takes the log lines.
  static constexpr uint32_t kQcRecordBytes = 144;
  static constexpr uint32_t kL3RecordBytes = 768;
  static constexpr int kPeListCes = 16;
  static constexpr int kPeListDies = 4;
  static constexpr int kPeListEntries = 6;
  // Whether one of the buffer's 8-byte slots holds "PE BLOCK".
  static bool PageHasPeMark(const uint8_t* buffer, int length);
  // Page 1 of the block carries the mark.
  bool IsPeBlock(HANDLE handle, const uint8_t* param, const FH_Paramater* fh, uint8_t ce, uint16_t block);
  // Three passes over each die (the first 50 blocks, 50 from the middle, 50 down from the last):
  // the marked blocks into `out` until it holds `capacity`; their count.
  int FindPeBlocks(HANDLE handle, const uint8_t* param, const FH_Paramater* fh, uint8_t ce, uint16_t* out,
                   int capacity);
  // Erases the block on that CE only, writes the mark into page 1 and logs how it read back: 0
  // marked; 1 refused before anything reached the flash (no block or record, a CE the flash does
  // not have, a page size no buffer takes or a record without a data size, the raw-access block
  // refused); 2 the erase, the write or the read failed, the page read back more than 10 bits a
  // KiB off, or the caller's parameter block was not taken back. The other operations that work
  // under raw access answer their failure (false, 0, -1) when it was not taken back.
  int MarkPeBlock(HANDLE handle, const uint8_t* param, const FH_Paramater* fh, uint8_t ce, uint16_t block);
  // The L3 record of each CE (the first of the bit-group candidates whose last page decodes),
  // its PE and NON_PE blocks and the failed ones counted: 0, or -1 with both counters at -1
  // when a CE had none or the flash has no CE.
  int ListL3Blocks(PCIESCSI7853_ST* flash, USBSCSICmd_ST* sender, const uint8_t* param);
  // The QC and L3 records in a page run of the block; `records[ce]` (room for `pageCount`
  // records) and `lastPage[ce]` may be null. The number of records found.
  int FindQcReports(PCIESCSI7853_ST* flash, uint8_t** records, uint8_t* lastPage, USBSCSICmd_ST* sender,
                    const uint8_t* param, uint8_t ce, uint16_t block, uint16_t firstPage, int pageCount,
                    bool countFailures);
  // One QC record's lines; sets the flash record's SsdBinPass and the QC time. 0.
  int PrintQcReport(PCIESCSI7853_ST* flash, USBSCSICmd_ST* sender, const uint8_t* record, uint8_t ce);
  // One L3 record's lines; the PE blocks kept in the flash object's list (six a die, for the
  // CEs and dies the list has). 0.
  int PrintPeBlockList(PCIESCSI7853_ST* flash, USBSCSICmd_ST* sender, const uint8_t* record, uint8_t ce,
                       bool countFailures);
  // "h:m:s", the hours kept to 16 bits.
  static std::string FormatHms(uint64_t seconds);

  // ---- The burner installation and the code jumps (PCIESCSI7853_ST_Burner.cpp) ----
  static constexpr uint32_t kIspChunkBytes = 65536;
  static constexpr uint32_t kIspChunkSectors = kIspChunkBytes / kPageBytes;
  static constexpr uint32_t kIspJumpRom = 1;
  static constexpr uint32_t kIspJumpBurner = 2;
  static constexpr int kBurnerChecks = 17;
  static constexpr int kRomJumpTries = 3;
  static constexpr int kJumpBackTries = 5;
  // Into the burner of `path`: the flash identified from the default database (frame divisor 4,
  // its result not judged), the identity, the key; unless the path begins "NA" (the running code
  // left alone): the ROM code (three tries 500 ms apart), the key, the file loaded, 200 ms, the
  // key, then up to 17 identities 1 s apart until the burner runs. Then a new sequencer object
  // replaces the object's. 1 ready, 0 failed (logged).
  int Dev_InitDrive(const char* path) override;
  // NT_GetFlashExtendID by the object's handle into 512 bytes.
  int Dev_GetFlashID(uint8_t* buffer) override;
  // The key, then up to five identities: 0 as soon as one shows the ROM code, else a jump to it
  // (a refused jump logged and the next try at once; 1 s after a good one). 2 after five tries.
  // The arguments are not used.
  int USB_JumpBackISP(bool jump, bool quiet) override;
  // The burner load: `path`, or with none the first burner name for the object's flash, through
  // Dev_InitDrive. Whether the drive is ready. The other arguments are not used.
  bool InitAccessKey(uint8_t selector, const char* path, uint32_t option) override;
  // The raw burner image of `path` in 64 KiB chunks (the last one flagged), each behind the key,
  // 500 ms, the key, the jump into the burner, 5 s, and two identities: 0 when the burner runs, 1
  // otherwise (logged); the image buffer is released on every path.
  int USB_ISPProgPRAM(const char* path);
  // One chunk of `size` bytes: mode 0, 2 with `alternative`, 4 for the last chunk, whose offset is
  // counted in 64 KiB units (else in `size` units) from `index`. The command's answer.
  int USB_ISPProgPRAM(uint8_t* data, uint32_t size, uint8_t alternative, uint8_t last, uint32_t index);
  // D0h 02h with the target (kIspJumpRom, kIspJumpBurner) and 512 zero bytes. The command's answer.
  int USB_ISPJumpCode(uint32_t target);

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
  uint64_t LastQcTime;      // the time stamp of the last QC report printed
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
