// The vendor command set of the USB drives built on the 7871 controller. In firmware and RDT mode
// the drive takes the vendor CDBs of the command set; its boot code and burners take only 512-byte
// command blocks (D0h no data, D1h data to the drive, D2h data from it), which the host tunnels
// through the USB bridge with the bridge commands 06 FE C0 (the block), C1/C2 (its data) and C3
// (the completion). CDBs reach the boot code and the burners inside such blocks (Issue512CdbCmd).
// The running mode the drive reported last (Get_Running_Mode_7871) picks the path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <vector>

#include "PCIESCSI7853_ST.h"

class USBSCSI7871_ST : public PCIESCSI7853_ST {
 public:
  // USB vendor SCSI (kind 01h), controller 7871h: the code the creator sets to open the drive.
  static constexpr uint32_t kDeviceType = 0x01017871;
  static constexpr uint32_t kBlockBytes = 512;
  static constexpr uint32_t kApParameterBytes = 2048;
  static constexpr uint32_t kApParamCopyBytes = 16384;
  static constexpr uint32_t kPageImageBytes = 4096;
  static constexpr uint32_t kPadPageBytes = 8192;
  static constexpr uint32_t kSeedTableBytes = 32;
  static constexpr uint32_t kFixedCode = 12;
  static constexpr int kBlockTimeout = 20;        // seconds, command blocks and the capacity CDBs
  static constexpr int kPollReadTimeout = 2000;   // seconds, one completion read of a preformat or erase
  static constexpr uint32_t kPollPassMs = 1000;   // the wait of each poll pass
  static constexpr int kPollFailuresAllowed = 5;  // failed completion reads a poll outlives
  // A preformat or erase poll gives up this long after its first completion read: a drive whose
  // completion stays busy would otherwise hold the caller's thread for good.
  static constexpr uint64_t kPollDeadlineMs = 2000ull * 1000;
  static constexpr int kSimpleCmdTimeout = 10;  // seconds, the relink and the two other plain CDBs
  static constexpr int kF6Cmd47Timeout = 15;    // seconds

  // Directions of Nvme3PassVenderCmd, Issue512CdbCmd and the dispatcher.
  enum : int { kDataOut = 0, kDataIn = 1, kNoTransfer = 2 };
  // Command-block opcodes and sub-ops.
  enum : uint8_t { kOpNoData = 0xD0, kOpDataOut = 0xD1, kOpDataIn = 0xD2 };
  enum : uint8_t { kSubJump = 0x02, kSubErase = 0x08, kSubPreformat = 0x10, kSubCdbTunnel = 0x66 };
  // Phases of the bridge command 06 FE.
  enum : uint8_t { kPhaseSubmit = 0xC0, kPhaseDataOut = 0xC1, kPhaseDataIn = 0xC2, kPhaseCompletion = 0xC3 };
  // GlobalInfo::RunningMode values.
  enum : int {
    kModeReadFailed = 0,
    kModeNotSupported = 1,
    kModeBootCode = 2,
    kModeBurner = 3,
    kModeFirmware = 4,
    kModeRdt = 5,
    kModeFirmwareBurner = 6,
    kModeRmaBurner = 7
  };

  // Makes its own log folder and file under `logDir`.
  USBSCSI7871_ST(const UFWDeviceDesc* desc, const char* logDir);
  // Shares a log file the caller holds.
  USBSCSI7871_ST(const UFWDeviceDesc* desc, FILE* sharedLog);
  ~USBSCSI7871_ST();
  USBSCSI7871_ST(const USBSCSI7871_ST&) = delete;
  USBSCSI7871_ST& operator=(const USBSCSI7871_ST&) = delete;

  // ---- Slots the class replaces ----
  // Straight into the object's log file (no elapsed-time stamp, no sink).
  void Log(int level, const char* format, ...) override
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;
  // The flash-ID page by the object's handle.
  int Dev_GetFlashID(uint8_t* buffer) override;
  // Block D1h 'P' with the mode in byte 49; the object's record in use refreshed first.
  int Dev_SetEccMode(uint8_t mode) override;
  // Block D1h 'V' with the low 16 bits of each seed in bytes 49-50 and 51-52.
  int Dev_SetFWSeed(uint32_t seedA, uint32_t seedB) override;
  // Interface mode 0-3 to flash clock index 2, 3, 5, 8; another mode is reported and gives 0.
  uint32_t MapModeCode(uint32_t mode) override;
  void CodeWriteHook() override;
  uint32_t GetFixedCode() override;
  // The CDB tunnel: direction 0 the CDB block with the data behind it in one D1h block, 1 the
  // CDB block then a D2h block into `data` (length 0: as 2), 2 the CDB block alone. 0, or -2 when
  // any send failed or the call was refused (another direction, no block, data missing).
  int Issue512CdbCmd(const uint8_t* cdbBlock, uint8_t* data, int32_t length, int32_t direction,
                     uint32_t timeout) override;
  // Both burner file names by flash type, each within 64 characters; 0, nothing written for a
  // null record.
  int GetBurnerFileNames(FH_Paramater* fh, char* burnerName, char* firmwareName) override;
  // The dispatcher every vendor CDB of the command set passes: in firmware and RDT mode the CDB
  // (16 bytes) on the object's own handle, elsewhere through the tunnel. Outside those modes a
  // CDB the boot code and burners do not take is refused with ERROR_NOT_SUPPORTED, nothing sent.
  // The handle is not used; `longBlock` set: `cdb` is a whole 512-byte block.
  int NT_CustomCmd_Phy(HANDLE handle, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                       uint8_t* buffer, uint32_t timeout, uint32_t longBlock = 0) override;
  using PCIESCSI7853_ST::NT_CustomCmd;
  // The volume of `drive` must open for the command to go (1 when it does not); it goes on the
  // object's own handle, and the volume is closed again.
  int NT_CustomCmd(char drive, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                   uint8_t* buffer, uint32_t timeout) override;

  // ---- Operations the class adds, in their order ----
  // Block D1h 'V': page index % 256 in bytes 49-50, seed word (index / 16) % 8 of `table` in
  // bytes 51-54, byte 55 = 1. 1 for a negative index or no table, nothing sent.
  virtual int Dev_SetFWSeedTable(int pageIndex, const uint8_t* table);
  // The access key that opens the boot code to command blocks: block D0h 00h, the key in bytes
  // 52-55. The transport's answer.
  virtual int USB_SetAPKey();
  // READ CAPACITY(10) into `buffer` (512 bytes; the first 12 cleared), through SendCmd; 1 for a
  // null buffer, nothing sent. The addressing arguments are not used.
  virtual int NT_GetDriveCapacity(uint8_t accessMode, HANDLE handle, uint8_t drive, uint8_t* buffer);
  // The same with SERVICE ACTION IN(16) READ CAPACITY(16), allocation 12.
  virtual int NT_GetDriveCapacity_4T(uint8_t accessMode, HANDLE handle, uint8_t drive, uint8_t* buffer);

  // ---- AP parameters, seeds, capacity and trim ----
  uint8_t* Dev_GetApParameter();
  // The AP parameter buffer from the object's record; 1 when the Hynix page read fails, else 0.
  // The text and the option byte are not used.
  int Dev_ParameterInit(const char* text, uint8_t option);
  // UNMAP with the parameter list as it stands (at most 255 bytes: the CDB's length byte); 1 for
  // a null list or a longer one, nothing sent.
  int NT_trim(uint8_t accessMode, HANDLE handle, uint8_t drive, uint32_t length, uint8_t* list);

  // ---- The transport ----
  // One command block with its data phase and completion. 0, the failing bridge transfer's
  // status, 1 when the completion reports failure, a preformat's or erase's error code, or
  // ERROR_TIMEOUT when such a poll passed its deadline.
  int Nvme3PassVenderCmd(const uint8_t* block, uint8_t* data, uint32_t length, int direction, int timeout);
  int SCSISendSQ(const uint8_t* block, int timeout);
  // A data-in phase that answers fewer bytes than it asks for fails (ERROR_INVALID_DATA).
  int SCSIWriteReadData(bool in, uint8_t* data, uint32_t length, int timeout);
  // 1 when the completion's byte 15 reports failure, else the transfer's status (ERROR_INVALID_DATA
  // for a completion of fewer than 512 bytes).
  int SCSIReadCQ(uint8_t* completion, int timeout);
  // A zeroed tunnel block (sub-op 66h) for `length` bytes in `direction`; 0.
  int BuildNvmeVendor(uint8_t* block, uint32_t length, int direction);
  // Whether the drive's code takes the CDB: anything in firmware and RDT mode, else 06 F6 xx
  // with xx in the boot code's table.
  bool CheckSupportCmd(const uint8_t* cdb) const;
  // The running mode from INQUIRY, stored in RunningMode; 0 (stored mode kept) when INQUIRY
  // fails, -1 without an open handle.
  int Get_Running_Mode_7871();
  // 06 00 CD n: the drive drops its USB link and attaches again.
  int ST_Relink(uint8_t n);
  int SyncCache();
  int ST_Cmd31(uint8_t n);
  // The vendor page 06 F6 47 through the tunnel: 512 bytes in.
  int ST_F6Cmd47(uint8_t* buffer);
  // The 16-byte bridge command of one phase for `length` bytes.
  static void BuildBridgeCdb(uint8_t* cdb, uint8_t phase, uint32_t length);

  // ---- Information and e-fuse commands (USBSCSI7871_ST_Info.cpp) ----
  // Each serves the running modes it names. In a mode it does not serve it answers
  // ERROR_NOT_SUPPORTED at once, nothing sent and the buffer untouched, as the dispatcher answers
  // a CDB it refuses. A null buffer gives 1 and an access mode the command does not offer 255
  // (after the stated clear). The CDB forms go by access mode (0 by letter, 1 on `handle`, 2 on
  // the device path), 16 bytes with time-out 30; the block forms with time-out 20. Where the
  // device path takes a command without its bank switch, the skip is raised for that path alone:
  // the other senders of this class never clear it.
  static constexpr int kInfoCdbTimeout = 30;
  static constexpr int kEfuseTunnelTimeout = 15;
  static constexpr uint32_t kInfoBlockBytes = 6144;
  static constexpr uint32_t kVersionPageBytes = 528;
  static constexpr uint32_t kAreaBytes = 4096;
  static constexpr uint32_t kInquiryPageBytes = 255;
  static constexpr uint32_t kPsidBytes = 32;
  // Firmware and RDT: 06 00 B1 (the first 512 bytes cleared) by access mode; RMA burner: block
  // D2h 81h with byte 49 = 1. 6144 bytes in.
  int NT_ReadAllInfo(uint8_t accessMode, HANDLE handle, char drive, uint8_t unused, uint8_t* buffer, const char* path);
  // Any mode: INQUIRY of vital-product-data page 0, 255 bytes (cleared first).
  int NT_InquiryPageCode(uint8_t accessMode, HANDLE handle, char drive, uint8_t unused, uint8_t* buffer,
                         const char* path);
  // Any mode: 06 05, 528 bytes in (the first 512 cleared).
  int NT_ReadVersionPage_All(uint8_t accessMode, HANDLE handle, char drive, uint8_t unused, uint8_t* buffer,
                             const char* path);
  // Any mode: 06 05 <six page bytes, zeros without them> 80h, 528 bytes in (the first 512 cleared).
  int NT_ReadPage_All(uint8_t accessMode, HANDLE handle, char drive, const uint8_t* name, uint8_t* buffer,
                      const char* path) override;
  // Firmware and RDT: 06 00 FD 16 index by letter or handle (the device path is not offered);
  // firmware and RMA burners: block D2h 81h, byte 49 = 90h, byte 52 = index. 512 bytes in.
  int NT_ReadEfuse(uint8_t accessMode, HANDLE handle, char drive, uint8_t index, uint8_t* buffer);
  // Firmware burner only: block D0h 03h with value / 32 in byte 53 and value % 32 in byte 54.
  int NT_TrimEfuse(uint8_t accessMode, HANDLE handle, char drive, uint8_t value, uint8_t* buffer);
  // Any mode: 06 00 FD 13 by letter or handle, 4096 bytes in (the first 512 cleared).
  int NT_ReadIDPage(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // Firmware: 06 00 80 by access mode (the first 512 cleared); RDT and RMA burner: block D2h 80h.
  // 4096 bytes in.
  int NT_ReadSystemInfo(uint8_t accessMode, HANDLE handle, char drive, uint8_t unused, uint8_t* buffer,
                        const char* path);
  // RMA burner only: block D2h 8Dh, 4096 bytes in.
  int NT_ReadRMAInfo(uint8_t accessMode, HANDLE handle, char drive, uint8_t unused, uint8_t* buffer);
  // RMA burner only: block D2h 88h with the index in byte 49, 512 bytes in.
  int NT_GetBlockStatus(uint8_t accessMode, HANDLE handle, char drive, uint8_t index, uint8_t* buffer);
  // Any mode: 06 07 op by access mode; op 0 reads `length` bytes, another op writes them.
  int NT_Secure_Op(uint8_t accessMode, HANDLE handle, char drive, uint8_t op, uint32_t length, uint8_t* buffer,
                   const char* path);
  // Any mode: 06 07 00 01 by access mode, `length` bytes in.
  int GetWriteProtectStatus(uint8_t accessMode, HANDLE handle, char drive, uint32_t length, uint8_t* buffer,
                            const char* path);
  // Any mode: 06 00 FD 15 F8 00 01 00 00 00 01 by access mode, 1 byte in.
  int USB_CheckLane(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, const char* path);
  // Any mode: 06 00 A6 by access mode, 32 bytes out.
  int USB_UpdatePSID(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, const char* path);
  // 06 F6 41 through the tunnel without data (time-out 15); the burner's answer is not judged.
  void ResetBurner();
  // Firmware and RMA burners: NT_ReadEfuse (read, index = value) or NT_TrimEfuse on the object's
  // handle. Any other mode: 06 F6 4A (2 + read) value through the tunnel, 512 bytes in (read) or
  // out from the buffer, time-out 15. 1 for a null buffer, nothing sent.
  int Trim_Efuse(bool read, uint8_t* buffer, uint8_t value);

  // ---- Burner installation, code jumps and the flash ID (USBSCSI7871_ST_Burner.cpp) ----
  static constexpr uint32_t kBurnerChunkBytes = 65536;
  // The chunk index travels in one byte: a longer burner would wrap it and overwrite its start.
  static constexpr uint32_t kMaxBurnerChunks = 256;
  static constexpr int kJumpCdbTimeout = 30;     // seconds, 06 B3 in firmware mode
  static constexpr int kJumpBlockTimeout = 100;  // seconds, the jump block
  static constexpr uint32_t kJumpPauseMs = 100;
  static constexpr uint32_t kBurnerSettleMs = 500;
  static constexpr uint32_t kFlashIdBytes = 512;
  enum : int { kJumpFirmware = 0, kJumpBootCode = 1, kJumpBurner = 2 };
  // Whether a burner of `bytes` fits the chunk indexes program RAM is addressed by.
  static bool BurnerFitsChunkIndex(uint64_t bytes);
  // Firmware mode: 06 B3 target on the object's handle; otherwise block D0h 02h with the target in
  // byte 49. A pause of 100 ms follows either, also after a failure. The transport's answer.
  int USB_ISPJumpCode(int target);
  // One chunk of program RAM: block D1h 12h, byte 49 = 4 for the last chunk (else 0), byte 54 the
  // index; `length` bytes out.
  int USB_ISPProgPRAM(uint8_t* chunk, uint32_t length, uint8_t unused, uint8_t last, uint8_t index);
  // The same at `address` (bytes 56-59), byte 49 = 6 for the last chunk (else 2).
  int USB_ISPProgMEM(uint8_t* chunk, uint32_t length, uint32_t address, uint8_t unused, uint8_t last, uint8_t index);
  // The burner file into program RAM in 64 KiB chunks, the last one flagged, then 500 ms: 0, or 1
  // (logged) when the file cannot be read, is empty or longer than the chunk index reaches, or a
  // chunk fails.
  int USB_ISPProgPRAM(const char* path);
  // From boot code, burner or firmware into a burner loaded from `path`: 1 when the drive then
  // runs a burner (modes 3, 6, 7), 0 otherwise (logged).
  int Dev_InitDrive(const char* path) override;
  // The burner load by file: `path`, or the first burner name for the object's flash; the key,
  // then Dev_InitDrive. Whether the burner runs.
  bool InitAccessKey(uint8_t selector, const char* path, uint32_t option) override;
  // The 512-byte flash-ID page by running mode (read again first, after the key): RDT block D2h
  // 90h with byte 59 = 8 (32 packed IDs spread into 16-byte records), boot code D2h 80h (CE 0's ID
  // moved to bytes 0-5), firmware 06 56 on `handle`, firmware and RMA burners D2h 90h, any other
  // mode 06 56 through the tunnel. "FAKE_FLASH_ID.bin" in the working folder replaces the drive's
  // answer (its first 512 bytes; a warning in the log). The last transfer's answer.
  int NT_GetFlashExtendID(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t z, uint8_t b2,
                          uint8_t b3) override;
  // 'X': block D1h 58h with byte 49 = 0 before a page write (else 1) and the length in bytes
  // 52-55; the spare bytes out. 1 for a negative length or missing data, nothing sent.
  int SetSpareData(uint8_t* data, int32_t length, uint8_t forWrite) override;
  // 06 FE 05 00 08 00 00 20 through SendCmd, 512 bytes in; 1 for a null buffer.
  int USB_ReadIspBlock(uint8_t* buffer, uint32_t timeout);
  // START STOP UNIT with 2 (eject) or 3 (load) on the object's handle.
  int NT_StartStopUnit(uint8_t eject);
  // Block D1h 66h of 1024 bytes: a CDB area 06 F6 BB, then the caller's 512-byte parameter block;
  // 1 for a null block.
  int ST_SetParameterTunnelled(uint8_t unusedA, HANDLE unusedHandle, uint8_t unusedB, const uint8_t* parameters);
  // Block D0h 08h with byte 49 = 1; the transport polls the erase.
  int USB_Erase();

  // ---- The burner from memory and the pages of the sequencer code write
  //      (USBSCSI7871_ST_BurnerMemory.cpp) ----
  // The burner load from memory: the key (false, logged, when it is refused), then Dev_InitDrive.
  // Whether the burner runs.
  bool InitDrive(const uint8_t* burner, uint32_t length);
  // From boot code, burner or firmware into the burner image `burner`: 1 when the drive then runs
  // a burner (modes 3, 6, 7), 0 otherwise (logged). The mode read after the jump is stored in
  // RunningMode also when the read failed (0, or -1 without a handle).
  int Dev_InitDrive(const uint8_t* burner, uint32_t length);
  // The image into program RAM in 64 KiB chunks, the last one flagged, then 500 ms: 0, or 1
  // (logged) for no image, one longer than the chunk index reaches, or a failed chunk.
  int USB_ISPProgPRAM(const uint8_t* burner, uint32_t length);
  // 4096 bytes into IdPage and 8192 into PadPage (a null page leaves its member as it is); a copy
  // of the Hynix table replaces the earlier one when a table of non-zero length is given.
  void initialContentFromFile(const uint8_t* idPage, const uint8_t* padPage, const uint8_t* hynixTable,
                              uint32_t hynixLength);
  // An MP-bin file behind a 4096-byte ID page: the process's ID-page template with `idByte` in its
  // byte 352, then the file's bytes, all of which are sent in 64 KiB chunks (USB_ISPProgPRAMEx
  // with `mode`) without the settle pause. Mode 1 first builds the object's ID page. The combined
  // image goes to "W35_ID_PAGE_DUMP.bin" in the working folder when that can be created. 0, or 1
  // (logged) when the file does not open or read, the image is longer than the chunk index
  // reaches (nothing sent), or a chunk fails.
  int ISP_ProgramMPBin(const char* path, uint8_t mode, uint8_t idByte);
  // The program-RAM chunk with `mode` in byte 50.
  int USB_ISPProgPRAMEx(uint8_t* chunk, uint32_t length, uint8_t unused, uint8_t last, uint8_t index, uint8_t mode);

 private:
  // Shared by both burner loads. Firmware and burner mode first go back to the boot code (false,
  // logged, when a jump fails); the stored mode is read again after the jump.
  bool LeaveForBootCode();
  // The jump into the loaded burner and the mode it reports; `storeFailedRead`: a failed mode
  // read is stored too.
  int StartLoadedBurner(bool storeFailedRead);
  // Logs the refusal of an image longer than the chunk index reaches; whether it was refused.
  bool RefuseBurnerSize(uint64_t bytes);
  // The file of a burner load, open for reading, and its size from the end position (-1 when it
  // cannot be told); null (logged) when it does not open.
  std::unique_ptr<FILE, int (*)(FILE*)> OpenBurnerFile(const char* path, long& size);
  // The chunk loop of a burner load with its log lines, up to "ISP Prog Burner Code OK.": 0, or 1
  // at the first failed chunk. `exMode` -1: the plain chunk command, else USB_ISPProgPRAMEx with it.
  int ProgramChunks(uint8_t* image, uint32_t length, int exMode);

 public:
  // ---- The script path, the timing tables and fields (USBSCSI7871_ST_Script.cpp) ----
  // Command blocks with time-out 20. The inherited script issue, buffer reads and writes reach the
  // drive through these three phases.
  // 'Q' (51h): `length` bytes out, bytes 52-55 the length.
  int Dev_WriteDDR(const uint8_t* data, int32_t length, uint32_t unused);
  // 'R' (52h): the script staged zero-padded to whole 512-byte units, words 128, bytes 52-55 the
  // padded length, byte 58 the CE; the data length and the CE group are not sent. 1 for a script
  // of 8192 bytes or more, nothing sent.
  int Dev_TriggerDDR(uint32_t ce, const uint8_t* script, uint32_t scriptLength, int32_t dataLength,
                     uint8_t ceGroup) override;
  // D2h D1h: the buffer of `selector` (byte 49), `length` bytes in.
  int Dev_ReadDDR(uint8_t* data, int32_t length, uint8_t selector);
  int ISP_WriteData(const uint8_t* data, uint32_t length, uint8_t selector) override;
  int ISP_ReadData(uint8_t* buffer, uint32_t length, uint8_t selector) override;
  // The flash clock in MHz by index 0-15; 0 outside the table.
  uint32_t LookupTableValue(uint32_t index) override;
  // tADL, tWHR, tWHR2 for a clock in MHz; a clock without a row is logged and the outputs are
  // left as they were. 0.
  int GetACTimingTable(int clockMHz, uint32_t* tADL, uint32_t* tWHR, uint32_t* tWHR2) override;
  // The flash timing fields of a parameter record (40 bytes or more) into the code page: the wide
  // layout at 1946-2037, or the short one at 119-140 for Toshiba flash and N48R parts. 0.
  int FillTimingParams(uint8_t* page, const uint8_t* source);

  // ---- Maintenance commands, page dumps and the volume label (USBSCSI7871_ST_Maintenance.cpp) ----
  // Tunnels: a 512-byte CDB block through Issue512CdbCmd, time-out 15 unless named; their 0 or -2.
  // Blocks: Nvme3PassVenderCmd with time-out 20; the transport's answer.
  static constexpr int kTunnelTimeout = 15;
  static constexpr int kQuickFindTimeout = 2000;
  static constexpr uint32_t kQuickFindBytes = 16384;
  static constexpr uint32_t kPairPageBytes = 1024;
  static constexpr uint32_t kBuffer16KBytes = 16384;
  static constexpr uint32_t kLabelChars = 261;
  static constexpr uint32_t kLabelCopyChars = 20;
  int ST_F6Cmd18();
  // 06 F6 5D a b c pair[1] pair[0] d (b, c: their low bytes), 512 bytes in.
  int ST_F6Cmd5D(uint8_t a, uint32_t b, uint32_t c, const uint8_t* pair, uint8_t* buffer, uint8_t d);
  int ST_F6Cmd0F(uint8_t n, uint8_t* buffer);
  int ST_F6Cmd00(uint8_t* buffer);
  // Time-out: the object's ST time-out.
  int ST_F6Cmd09(uint8_t n);
  // 06 F6 CC n n, 16384 bytes in, time-out 2000.
  int ST_F6CmdCC(uint8_t n, uint8_t* buffer);
  int ST_F6Cmd5A(uint8_t n);
  int ST_F6Cmd5B(uint8_t n);
  int ST_F6Cmd56D0(uint8_t* buffer);
  int ST_F6Cmd56D8(uint8_t* buffer);
  int USB_BootCmd30(uint8_t* buffer, uint32_t length, uint32_t unused, uint8_t a, uint8_t b);
  int USB_BootCmdC0(uint8_t* buffer, uint32_t length, uint32_t unused);
  int USB_BootCmdF1(uint8_t* buffer, uint32_t length, uint8_t index, uint32_t value);
  int USB_BootCmdF3();
  // Mode 1: 06 00 FD 17 on the object's handle, 16384 bytes in (time-out 10); mode 0: the key,
  // then block D1h 11h with 16384 bytes out; another mode: 0, nothing sent.
  int USB_Buffer16K(int mode, uint8_t* buffer);
  // 06 B3 06 on `handle`: byte 3 = 1 for a nonzero kind, byte 4 = 1 for kind 2. Time-out 10.
  int NT_JumpISPMode6(uint32_t unusedA, HANDLE handle, uint32_t unusedB, int kind);
  // `size` bytes into "write/CE_<ce>_BLOCK_<block>_PAGE_<page>.bin" (or "verify/...") of the
  // working folder, the folder made when missing. 0 when written, 1 when the file cannot be made
  // or written.
  int DumpPageToFile(const uint8_t* data, uint32_t size, int ce, int block, int page, bool write);
  static bool FileExists(const char* path);
  // The label and file-system name of "<letter>:\", each copied without terminator when it has
  // at most 20 characters. 0.
  int GetVolumeLabel(char letter, char* label, char* fileSystem);
  // The label of "<letter>:\" set, or cleared with `clear`. 0.
  int SetVolumeLabel(char letter, const char* label, bool clear);

  // ---- Thin commands (USBSCSI7871_ST_Thin.cpp) ----
  // Blocks with time-out 20 and the caller's buffer and length; the transport's answer.
  static constexpr uint32_t kPreformatPauseMs = 500;
  int USB_BlockOut10(uint8_t* buffer, uint32_t length);
  int USB_BlockOut53(uint8_t* buffer, uint32_t length);
  int USB_BlockNone60(uint8_t* buffer, uint32_t length);
  int USB_BlockInE0(uint8_t* buffer, uint32_t length);
  int USB_BlockInD2(uint8_t* buffer, uint32_t length);
  int USB_BlockErase08(uint8_t* buffer, uint32_t length, uint8_t option);
  int USB_BlockOut30(uint8_t* buffer, uint8_t last, uint32_t length, uint32_t address, uint32_t unused);
  int USB_BlockIn88(uint8_t* buffer, uint32_t length, uint8_t option);
  // Direction 1 (in): D2h B2h, else D1h 33h out.
  int USB_BlockXfer33(uint32_t direction, uint32_t option, uint8_t* buffer, uint32_t length);
  int USB_BlockInB1(uint8_t* buffer, uint32_t length);
  int USB_BlockOut32(uint8_t* buffer, uint32_t length);
  int USB_BlockOut36(uint8_t* buffer, uint32_t length, bool flag);
  int USB_BlockInF6(uint8_t* buffer, uint32_t length, uint8_t a, uint8_t b, uint8_t c);
  int USB_BlockIn80(uint8_t* buffer, uint32_t length);
  // Kind 1: USB_BlockOut32, else USB_BlockOut10; then 500 ms, also after a failure.
  int USB_PreformatSelect(uint8_t* buffer, uint32_t length, int kind);
  // RDT: the key, then D2h 8Eh with `length` bytes in; burner: 06 F6 99 (512 bytes in, the ST
  // time-out), its first 16 bytes (at most `length`) copied. Another mode: ERROR_NOT_SUPPORTED,
  // nothing sent and the buffer untouched.
  int USB_ReadModeInfo(uint8_t* buffer, uint32_t length);
  // RDT: D2h 90h with byte 59 = 8, `length` bytes in, no address; firmware: 06 00 90 08 with the
  // address's low five bytes in CDB bytes 5-9, 512 bytes in (a buffer below 512 bytes: 1, nothing
  // sent). Another mode: ERROR_NOT_SUPPORTED, nothing sent.
  int USB_ReadAt(uint8_t* buffer, uint32_t length, uint64_t address);
  int NT_Vendor32(uint8_t a, uint8_t b);
  int NT_Vendor0089(uint8_t* buffer, uint32_t length);
  int NT_Vendor00FD(uint8_t* buffer);
  // 06 F6 x a b with x 25h for Hynix, 43h for Toshiba, else A5h: 512 bytes in, time-out 15.
  int ST_VendorF6ByMaker(uint8_t a, uint8_t b, uint8_t* buffer);
  int ST_VendorF640(uint8_t a, uint8_t b, uint8_t c, uint8_t* buffer);
  // For i = 0 to 8: i x 64 for an even i, i, 2i, ..., 64i for an odd one.
  static void BuildScaledValueList(std::vector<uint32_t>& list, uint32_t s);

  // ---- The pages of the sequencer code write and the page-header read (USBSCSI7871_ST_Pages.cpp) ----
  // They patch IdPage and CodePointerPage in place, over what the firmware loader copied in: a
  // field a build does not set keeps its byte. Multi-byte fields are little-endian.
  static constexpr uint32_t kSpareAreaBytes = 256;
  static constexpr uint32_t kSpareGroupEntries = 4;
  static constexpr uint32_t kSpareEntryBytes = 32;
  static constexpr uint32_t kInPageEntryBytes = 16;
  static constexpr uint32_t kSpareEntryBufferBytes = 512;
  static constexpr uint32_t kPageHeaderBytes = 512;
  static constexpr uint32_t kPageHeaderReadBytes = 64;
  static constexpr uint8_t kPageHeaderSelector = 5;
  static constexpr uint32_t kHeaderPageReadBytes = 4096;
  static constexpr uint32_t kHeaderReadAreaBytes = 1024;
  static constexpr uint32_t kDummyCountsAt = 104;      // the data ECC mode's per-frame counts
  static constexpr uint32_t kDummyCountsMode7At = 208;  // ECC mode 7's
  enum : int { kSpareGroupWrite = 0, kSpareGroupRead = 1 };
  // The sequencer's spare area: for each of the two groups (bytes 0-127 go before a page write,
  // 128-255 before a read) `count` 32-byte entries of the kind from (4 x group + entry) x 32.
  // 'P' takes SparePByteEven or SparePByteOdd by the parity of CodeWriteSettings[6]; `value` is the
  // code section of a 'C' entry. A size other than 256, no area or more than four entries a group
  // is reported as a failed check and nothing is written.
  void PrepareSpareBuf(uint8_t* buffer, uint8_t type, uint8_t count, uint8_t value, int32_t size) override;
  // `count` 16-byte entries of the kind at `spare` (the bytes behind a page's data), as the vendor
  // page write carries them; at most four (a failed check, nothing written, for more).
  void FillSpareEntries(uint8_t* spare, uint8_t type, uint8_t count, uint8_t value);
  // `buffer` (512 bytes) cleared and one 16-byte entry of the kind at its start; 15.
  int BuildSpareEntry(uint8_t* buffer, uint8_t type, uint8_t value);
  // The dummy bytes of each frame of a PageSize page for an ECC mode, as 16-bit counts into
  // IdPage from byte 208 (mode 7) or 104: the remainder after the whole frames spread evenly, the
  // last frame taking what is left. A page without a whole frame writes nothing.
  void CalculatePerFrameDummy(uint32_t eccMode);
  // Block D1h 'W' with the first eight bytes of the mode's counts in IdPage (bytes 50-51 and
  // 56-61), 512 zero bytes out: while CodeWriteSettings[4] is 0 nothing is sent and the answer is 0.
  int SendFrameDummy(uint32_t eccMode);
  // The same whatever CodeWriteSettings[4] holds.
  int SendFrameDummyUnchecked(uint32_t eccMode);
  // The ID page in IdPage, copied to `out` (4096 bytes): the mark, the geometry, the ECC mode of a
  // frame, the flash type, CodeWriteSettings[0-4] and their dummy counts, and the flash parameters
  // (FillIdPageFlashParams with a, b, c). Bytes 36-37 and 112-113 are the code-pointer page's.
  void BuildIDPage(uint8_t* out, uint32_t a, uint32_t b, uint32_t c);
  // Bytes 256-293 of IdPage: the flash ID and type code, the interface value `a` (byte 269), the
  // geometry with `c` blocks (0xFFFFFFFF: the record's blocks per die) and the [R53] driving and
  // termination values. `b` is not used. It hides the 7853 class's form, which fills the process's
  // ID-page template.
  void FillIdPageFlashParams(uint32_t a, uint32_t b, uint32_t c);
  // The code-pointer page in CodePointerPage from the process's template, copied to `out` (4096
  // bytes): the five section entries from page 2 (an empty section a zero entry that takes no
  // page), and in IdPage the code-pointer page's index (bytes 36-37) and the pad page's (112).
  void BuildCodePointerPage(uint8_t* out, const void* unused);
  // The ECC mode of a frame of `frameBytes` (data and spare).
  static uint8_t EccModeOfFrame(uint32_t frameBytes);
  // The flash type code of ID-page byte 265; -1 for a flash the table does not name.
  static int FlashTypeCode7871(const FH_Paramater& fh);
  // The 512-byte header of page 0 of `block` on `ce`, read through `cmd`'s sequencer with the
  // code pages' seed, ECC mode 7 and the 'I' spare entry: the first 64 bytes are the page's spare
  // as the controller read it. The OR of every step's answer; 1 without a sequencer or an output.
  int ReadPageHeader(USBSCSICmd_ST* cmd, uint32_t ce, uint32_t block, uint8_t* out);

  // ---- The sequencer code write's last pages (USBSCSI7871_ST_CodeWrite.cpp) ----
  // Each page gets the code pages' seed (seed A 0, then the page index % 256), and with the
  // sequencer flag its kind's spare entry through 'X' before the leaf's SLC write and read-back;
  // without it the in-page entries and the direct page commands by handle.
  static constexpr int kCodeCompareThreshold = 10;  // differing bits a KiB
  enum : int { kCodeWriteOk = 0, kCodeWriteNoImage = 1, kCodeWriteMismatch = 2, kCodeWriteReadFailed = 4 };
  // The code-pointer page into page CodePageCount - 1 (its bytes 4-7 cleared first; from
  // PageCopies with `fromCopies`), written with ECC mode 7, its dummies and the seed-table word
  // with UseSeedTable, then read back and its 4096 bytes compared: 0, or 2 on a difference (also
  // for no page count or no copy to take, and for a set-up, write or read command the drive
  // failed: the page is not written when a set-up command failed).
  int WriteCPCode(uint8_t* content, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd, uint32_t unused,
                  uint8_t sequencer, uint8_t fromCopies);
  // Pages CodePageCount to PagePerBlock - 1 (with the sequencer, to the last of its SLC pages)
  // written with AAh bytes, nothing read back: 0, or the first failed set-up command's or write's
  // answer (every page is tried).
  int WriteDummyCode(const void* unusedA, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd, uint32_t unusedB,
                     uint8_t sequencer);
  // The set-up of WriteCPCode without the seed-table word, then a read of the code-pointer page
  // whose data is dropped. 0.
  int ReadCPCode(const void* unusedA, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd, uint32_t unusedB,
                 uint8_t sequencer);
  // The code block of an image into `block` of `ce` through `cmd` (which it leaves in sequencer
  // mode): the ID page (BuildIDPage with a, b, c; byte 2 = `idByte2` when non-zero), the header,
  // the code sections, the trailer, the parameter page from PadPage, the Hynix table's pages, on
  // Hynix flash the read-retry page of the D1 and D3 records, and the code-pointer page (kept in
  // CodeBuffer and not written with `pointerLater` 0). Each page is read back and compared, or
  // with `readOnly` only read into PageCopies; `fromCopies` takes the ID, parameter, table,
  // retry and pointer pages from PageCopies. The image is CodeWriteSettings[7] bytes in memory
  // (`inMemory`), else a file (the firmware burner name for a null path) read whole, or its first
  // [7] bytes when that is set and smaller. 0; 1 when the image cannot be had or is no code image,
  // or the flash, a section or the copies do not fit the block's layout or the sequencer's SLC
  // pages of a block (nothing sent then); 2 at
  // the first page that differs; 4 at the first page whose write or read-back fails, or one of
  // whose set-up commands (seed, ECC mode, frame dummies, seed table, spare entry) the drive
  // failed (that page is not written).
  int writeFWCode(const void* image, const void* unusedA, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd,
                  uint32_t unusedB, const void* unusedC, const void* unusedD, const void* unusedE, uint32_t c,
                  uint32_t b, uint32_t a, uint32_t unusedF, const uint8_t* d1Records, const uint8_t* d3Records,
                  uint32_t unusedG, uint32_t unusedH, uint32_t unusedI, uint32_t unusedJ, uint32_t unusedK,
                  uint32_t idByte2, uint8_t sequencer, const uint8_t* parameters, uint8_t pointerLater,
                  const uint8_t* padRecord, uint8_t inMemory, uint8_t readOnly, uint8_t fromCopies);
  // A 16-bit count at byte 272 + 4a + 2b of a code-pointer page, times 4 for Micron and Intel
  // flash other than N48R. A place past the page is reported, nothing written.
  void BuildCPBuffer(uint8_t* page, uint32_t a, uint32_t b, uint32_t count);
  uint8_t* GetCodeBuffer() { return CodeBuffer; }

 private:
  // The page buffer of the code write: PageSize rounded up to 1 KiB, with room for four in-page
  // entries behind the page's data and at least the 4096-byte code-pointer page.
  uint32_t CodePageBufferBytes() const;
  // The seeds of page `page`: seed A 0, then the page index % 256, both with the code pages' seed.
  int SendPageSeeds(uint32_t page);
  // The page's spare: its kind's entries through 'X' (group 0, from `area`) with the sequencer,
  // else in-page entries behind the data in `buffer`. The 'X' block's answer (0 without the
  // sequencer).
  int PreparePageSpare(bool sequencer, uint8_t type, uint8_t count, uint8_t value, uint8_t* area, uint8_t* buffer);
  // Group 1 of `area` through 'X' before the read-back.
  int SendReadSpare(uint8_t* area);
  // The page written (unless `readOnly`) and read back: with the sequencer the leaf's SLC forms of
  // `length` bytes with 'X' group 1 between them, else the direct commands by handle of the whole
  // buffer. The write's failure, else the read's answer (else the 'X' block's before the read).
  int WriteAndReadPage(USBSCSICmd_ST* cmd, bool sequencer, uint32_t ce, uint32_t block, uint32_t page,
                       uint8_t* write, uint8_t* read, uint32_t length, bool readOnly, uint8_t* area);
  // Why the code write cannot take the record or the image (logged), or null when it can.
  const char* CodeWriteRefusal(const std::vector<uint8_t>& image, const uint8_t* parameters, const uint8_t* padRecord,
                               const uint8_t* d1Records, const uint8_t* d3Records) const;
  // The image of the code write: in memory or from the file; false (logged) when there is none.
  bool LoadCodeImage(const void* source, bool inMemory, std::vector<uint8_t>& image);
  void FreePageCopies();
  int WritePage(USBSCSICmd_ST* cmd, bool sequencer, uint32_t ce, uint32_t block, uint32_t page, uint8_t* write,
                uint32_t length);

 public:
  // ---- Members: the update and the code writer set most of them ----
  uint32_t CodeWriteSettings[8];
  uint8_t ApParamCopy[kApParamCopyBytes];
  uint8_t UseApParamCopy;
  uint32_t SparePByteEven;
  uint32_t SparePByteOdd;
  uint8_t UseSeedTable;
  uint8_t SeedTable[kSeedTableBytes];
  const UFWDeviceDesc* DeviceDesc;  // not owned
  uint8_t IdPage[kPageImageBytes];
  uint8_t* IdPageCursor[2];
  uint8_t CodePointerPage[kPageImageBytes];
  uint8_t* CodePointerCursor[2];
  uint8_t PadPage[kPadPageBytes];
  uint32_t RunningMode;
  uint8_t* CodeBuffer;  // owned, 4096 bytes
  uint32_t CodePageCount;
  uint8_t* HynixTable;  // owned
  uint32_t HynixTableLength;
  uint8_t** PageCopies;  // owned, PageCopyCount buffers
  uint32_t PageCopyCount;
  // The word-line table the 3-D direct commands take: one zero 4-byte entry per 16 pages of a
  // block of the record's flash, sized on each call; null while the record has no pages (the
  // 3-D commands refuse to go without a table).
  const uint8_t* Get3DReadContext() {
    const FH_Paramater* fh = GetFH();
    const size_t bytes = fh ? (size_t(fh->PagePerBlock) + 15) / 16 * 4 : 0;
    if (ReadContext3D.size() != bytes) ReadContext3D.assign(bytes, 0);
    return ReadContext3D.empty() ? nullptr : ReadContext3D.data();
  }
  std::vector<uint8_t> ReadContext3D;

 protected:
  // A zeroed command block with its opcode, data length in words and sub-op.
  static void StartBlock(uint8_t* block, uint8_t opcode, uint32_t words, uint8_t sub);
  static void PutU32(uint8_t* p, uint32_t v);

 private:
  void InitMembers7871(const UFWDeviceDesc* desc);
  bool ModeIs(std::initializer_list<int> modes) const;
  // The CDB form of an information command (see above); `withPath`: the device path is offered.
  // `whole`: the answer has the length asked for, and one that comes short fails.
  int InfoCdb(uint8_t accessMode, HANDLE handle, char drive, const char* path, const uint8_t* cdb, uint32_t direction,
              uint32_t length, uint8_t* buffer, uint32_t cleared, bool skipBank, bool withPath = true,
              bool whole = false);
  // The block form: `opcode` D2h reads `length` bytes into `buffer`, D0h moves none.
  int InfoBlock(const uint8_t* block, uint32_t length, uint8_t* buffer);
  // One block D1h with 512 zero bytes of data.
  int SendZeroDataBlock(const uint8_t* block);
  // The C3 transfer alone: its status.
  int ReadCompletion(uint8_t* completion, int timeout);
  // SendCmd's two tries, each failing when a data-in answer comes short of `length`.
  int SendWholeCmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout);
  // The preformat (true) or erase poll after the block's data phase.
  int PollCompletion(bool preformat, uint8_t* completion);

  alignas(8) uint8_t ApParameter[kApParameterBytes];
};
