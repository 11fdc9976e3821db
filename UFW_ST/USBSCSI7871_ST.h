// The vendor command set of the USB drives built on the 7871 controller. In firmware and RDT mode
// the drive takes the vendor CDBs of the command set; its boot code and burners take only 512-byte
// command blocks (D0h no data, D1h data to the drive, D2h data from it), which the host tunnels
// through the USB bridge with the bridge commands 06 FE C0 (the block), C1/C2 (its data) and C3
// (the completion). CDBs reach the boot code and the burners inside such blocks (Issue512CdbCmd).
// The running mode the drive reported last (Get_Running_Mode_7871) picks the path.
#pragma once

#include <cstdint>
#include <cstdio>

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
  int SCSIWriteReadData(bool in, uint8_t* data, uint32_t length, int timeout);
  // 1 when the completion's byte 15 reports failure, else the transfer's status.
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

 private:
  void InitMembers7871(const UFWDeviceDesc* desc);
  // One block D1h with 512 zero bytes of data.
  int SendZeroDataBlock(const uint8_t* block);
  // The C3 transfer alone: its status.
  int ReadCompletion(uint8_t* completion, int timeout);
  // The preformat (true) or erase poll after the block's data phase.
  int PollCompletion(bool preformat, uint8_t* completion);

  alignas(8) uint8_t ApParameter[kApParameterBytes];
};
