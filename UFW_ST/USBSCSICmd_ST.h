// The controller maker's vendor command set: one object per drive whose operations each build one
// vendor command block and send it by drive letter, open handle or device path, and the state
// those operations share (command banks, the trace of the last five commands, the sequencer
// switch, the flash parameter copies, time-outs and behaviour switches).
//
// The virtual operations are declared in the order the controller classes rely on; operations
// of this class that are not built yet keep their place by being added between their neighbours.
//
// Flash type names the command set uses, and where the flash parameter record keeps them:
//   TLC, 3D, threshold levels, generation, toggle    ED3(), b3D(), LevelCount(), Design(), bToggle()
//   pages per block in the block loops               PagePerBlock (the word-line count on TLC flash)
//   Micron 3D TLC, B16, TLC A6, TLC C6               bMicron3DTLC, isB16, bB17A, bN28A
//   Micron 3D generations of bank column 4           bN18A, bB27A, bB27B, bB27C
//   BiCS2, BiCS3, BiCS4, BiCS4 QLC                   bTSB3D_G1, isBics3, bBiCS4, bBiCS4 with LevelCount() 16
//   YMTC 3D, YMTC DBS (not TLC)                      bYMTC with b3D(), bYMTC_MLC
//   per-plane retry registers, Hynix template and    PerPlaneRetryRegs, bHynixDistNewTemplate,
//   91h status switches, 1024-page blocks,            bHynixStatus91, bBlock1024Pages,
//   bad-column sizes                                 BadColumnSize[2] (the record's work area)
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "MemManager.h"
#include "USBSCSICmd.h"

class myQtTcpSocket;

// An outside receiver of the command object's messages.
class USBSCSICmdLogSink {
 public:
  virtual ~USBSCSICmdLogSink() = default;
  virtual void LogText(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      = 0;
  // A failed command: its code, then -1 and 0.
  virtual void ReportError(int code, int a, int b) = 0;
};

typedef void (*USBSCSICmdMsgCallback)(const char* text);

class USBSCSICmd_ST : public USBSCSICmd {
 public:
  static constexpr uint32_t kBankImageBytes = 206848;
  static constexpr int kBankCount = 256;
  static constexpr int kBankRecordBytes = 10;
  static constexpr int kTraceSlots = 5;
  static constexpr int kIniPathBytes = 516;
  static constexpr int kMessageChars = 1024;          // outputInfo and Log: at most 1023 characters a message
  static constexpr uint32_t kDefaultSTTimeout = 100;  // seconds
  static constexpr uint16_t kControllerCmdBlock = 0x8623;

  // Makes its own log folder and file under `logDir`.
  USBSCSICmd_ST(const UFWDeviceDesc* desc, const char* logDir);
  // Shares a log file the caller holds.
  USBSCSICmd_ST(const UFWDeviceDesc* desc, FILE* sharedLog);
  // On the object's own cleared descriptor, without a log file.
  USBSCSICmd_ST();
  ~USBSCSICmd_ST();

  // ---- Overrides of the bases ----
  // The level is not used: every message goes to outputInfo.
  void Log(int level, const char* format, ...) override
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;
  int Dev_PrepareAccess(uint32_t seed, uint32_t page, uint32_t write, int32_t eccMode, uint8_t letter) override;

  // ---- Operations added by the command set, in their order ----
  virtual int NT_ReservedQuery(void* pointer);
  // Stores how vendor commands travel (0 plain CDBs, 2 a command block in the data phase); the
  // addressing is not used and nothing is sent. 1 when the mode is already the one held.
  virtual int NT_SetCmdBlockMode(uint8_t accessMode, HANDLE handle, char drive, uint32_t mode);
  // The operating-system layer, replaceable by a derived class.
  virtual BOOL MyDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                 LPDWORD returned, LPOVERLAPPED overlapped);
  virtual int OsReserved1();
  virtual int OsReserved2();
  virtual int OsReserved3();
  virtual int OsReserved4();
  virtual int OsReserved5();
  virtual int OsReserved6();
  // "\\.\X:" without buffering, each access mask in turn; the invalid handle (the last try's
  // error kept) when none opens.
  virtual HANDLE MyCreateHandle(char letter);
  // Closes the handle unless it is the invalid value and leaves the invalid value: CloseHandle's
  // answer, 0 when nothing was closed.
  virtual BOOL MyCloseHandle(HANDLE* handle);
  virtual DWORD MyGetLastError();
  virtual DWORD MyGetLogicalDrives();
  // Mode 0: unlock (with retries) and close; mode 1: unlock and keep the handle; others nothing.
  // 0, or 4 when the unlock failed (the handle closed).
  virtual int MyUnlockVolume(int mode, HANDLE* handle);
  // Mode 0: open, lock and dismount; mode 1: lock the handle given, reopening and relocking while
  // the volume is busy, then dismount; mode 2: open and lock. 0, 2 (no volume) or 3 (failed: the
  // handle closed and the variable null).
  virtual int MyLockVolume(int mode, char letter, HANDLE* handle);
  virtual BOOL MyCloseHandleInvalid(HANDLE* handle);
  virtual int OsReservedLetter(char letter);
  virtual int OsReservedLetterValue(char letter, uint32_t value);
  virtual UINT MyGetDriveType(char letter);
  virtual int OsReservedLetterPointer(char letter, void* pointer);
  virtual bool HasCommandSupport();
  // INQUIRY 12 00 00 00 2C: 44 bytes into `buffer` (cleared first); access modes 0 to 2; 1 for no
  // buffer.
  virtual int NT_Inquiry_All(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, const char* path);
  // ---- The senders; results: 0 GOOD, 1 refused arguments or a bank failure, 2 no device or a
  // command over 180 s, 3 a direction other than 0 (out), 1 (in), 2 (none), minus the SCSI status,
  // or the Windows error of the request.
  virtual int NT_CustomCmd(const char* path, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                           uint8_t* buffer, uint32_t timeout);
  // On an open handle, with the bank switch, the trace, one retry and the 180-s watch.
  virtual int NT_CustomCmd_Phy(HANDLE handle, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction,
                               uint32_t length, uint8_t* buffer, uint32_t timeout, uint32_t longBlock = 0);
  virtual int NT_CustomCmd(char drive, const uint8_t* cdb, uint8_t cdbLength);
  // Opens the drive by its letter for this command alone.
  virtual int NT_CustomCmd(char drive, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                           uint8_t* buffer, uint32_t timeout);
  // Straight to the pass-through with 16 CDB bytes: no checks, banks, trace or retry.
  virtual int NT_CustomCmd(HANDLE handle, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                           uint8_t* buffer, uint32_t timeout);
  // 06 05 <six-byte page name, zeros without one> 80: 528 bytes of the named page (the first 512
  // cleared first) by letter, handle or device path; 1 without a buffer, 255 (after the clear)
  // for another access mode. The bank step is skipped for it.
  virtual int NT_ReadPage_All(uint8_t accessMode, HANDLE handle, char drive, const uint8_t* name, uint8_t* buffer,
                              const char* path);
  virtual int NT_ReservedTrue(uint32_t value);
  // 06 56 b2 b3 (byte 4 5Ah when `z`): the 512-byte flash-ID page; the override when its first
  // three bytes are set, the bridge when `_altFlashIdPath`; a second send 3 s after a failure
  // the drive did not end.
  virtual int NT_GetFlashExtendID(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t z, uint8_t b2,
                                  uint8_t b3);
  // On the object's own handle: 06 F6 02 (the first `count` bytes of its 512, at most 512), 06 F6 40
  // (reply byte 0), 06 F6 47 (1 when reply byte 0 is 1, else 0).
  virtual int ST_ReadDieInfo(uint8_t* buffer, uint32_t count);
  virtual int ST_QueryByte(uint8_t a, uint8_t b, uint8_t c, uint8_t* value);
  virtual int ST_QueryFlag(uint8_t* flag);
  // 06 B3 00 00 08, no data although its direction is in; 80 ms after the send whatever it answered.
  virtual int NT_JumpISPMode(bool byHandle, HANDLE handle, char drive);
  // Interface mode to flash clock index; the controller classes map 0-3 to 2, 3, 5, 8.
  virtual uint32_t MapModeCode(uint32_t mode);
  // 06 F6 22, and when reply byte 0 is set the reply back with 06 F6 21: the first failed send's
  // result, else 0; 255 for an access mode other than 0 and 1.
  virtual int ST_HynixCheckWritePortect(uint8_t accessMode, HANDLE handle, char drive);
  virtual uint32_t GetVariantCode();
  // 06 F6 06 a b c (c low byte first), no data: two tries 500 ms apart, only 0 passes.
  virtual int ST_CheckDRY_DQS(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint32_t c);
  // 06 05 52 41 area: 528 bytes in, sent without a bank switch.
  virtual int ST_DumpSRAM(uint8_t byHandle, HANDLE handle, char drive, uint8_t area, uint8_t* buffer);
  // 06 05 52 41 bank 00 01 with 512 bytes out, sent without a bank switch.
  virtual int ST_WriteSRAM(uint8_t accessMode, HANDLE handle, char drive, uint8_t bank, uint8_t* buffer);
  // 06 F6 01 [01 for a non-zero ID mode]: 512 bytes in; through the bridge with `_altFlashIdPath`.
  virtual int ST_FlashGetID(uint8_t byHandle, HANDLE handle, char drive, uint8_t idMode, uint8_t* buffer);
  // ---- Read-retry table, status and parameter block ----
  // 06 F6 BF op flags address CE index, `length` bytes (operation 0 writes); two tries 3 s apart.
  // With SQLRetryRead of [Sorting] set the object's retry store is mirrored first.
  virtual int ST_GetSetRetryTable(uint8_t byHandle, HANDLE handle, char drive, uint8_t operation, uint8_t flags,
                                  uint8_t* buffer, int32_t length, uint8_t ce, uint8_t address, uint8_t index);
  virtual int ST_GetReadWriteStatus(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 F6 BB (byte 3 01 for a get), 1024 bytes, two tries 10 ms apart; the block kept in
  // `_paramBlock` (not after a failed get) and, after a set, installed in the sequencer. A set
  // whose clock index (byte 77) the controller cannot take answers 0xFFFFFFFF, nothing sent.
  virtual int ST_SetGet_Parameter(uint8_t accessMode, HANDLE handle, char drive, int32_t set, uint8_t* block);

  // 06 F6 CC with 1024 bytes out.
  virtual int ST_SetQuickFindIBBuf(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // 06 F6 CD: 512 bytes in after `clearLength` bytes were cleared (none when negative); the
  // time-out grows with the search length (length / 100 + 2 seconds).
  virtual int ST_QuickFindIB(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint32_t start, uint32_t end,
                             uint8_t* buffer, int32_t clearLength, int32_t searchLength, uint8_t e, uint8_t full);
  // ---- The direct page, frame and block commands ----
  // The command is built in a zeroed 512-byte block: bytes 0-15 the CDB, 16-23 the extensions that
  // only a handle sender carrying the whole block (long-block flag 1) takes to the drive. A block
  // outside the block window is refused with 1 and nothing is sent; with `_useSQL` the sequencer
  // form runs instead (not for the frame reads and `ST_DirectPageRead3D`). The block write's
  // source in sequencer mode: one page with mode bit 0, else PagePerBlock x CeilLog2(LevelCount())
  // pages (or none: random data).
  virtual int ST_DirectOneBlockWrite(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                     uint16_t block, uint8_t option, int32_t dataLength, uint8_t* buffer, uint32_t word,
                                     uint8_t alternate);
  // 06 F6 EE (EC with `alternate`) in the 512-byte direct command block, mode bit 7 for a read,
  // the word in bytes 15-18: data out with `write`, else in. A block outside the block window is
  // refused with 1 and nothing is sent.
  virtual int ST_D3PageWriteRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                                 uint16_t page, uint16_t count, uint8_t byteA, uint8_t option, uint32_t dataLength,
                                 uint8_t* buffer, uint32_t word, uint8_t write, uint8_t alternate);
  // Sends nothing: 0.
  virtual int ST_SkipSector(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode, uint8_t ce);
  // 06 F6 EF mode CE block page 08 count (low bytes first), no data: two tries 1 s apart.
  virtual int ST_MarkBad(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                         uint16_t page, uint16_t count);
  // A tagged write (mode bit 2, one page) is sent once; kind 9 needs 7 data bytes (else 1).
  virtual int ST_DirectPageWrite(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                                 uint16_t page, uint16_t count, uint8_t byteA, uint8_t option, int32_t slc,
                                 int32_t dataLength, uint32_t word, uint8_t* buffer, uint8_t tagKind, uint32_t tagValue,
                                 uint8_t tagX, uint8_t tagY, uint8_t byteB, bool alternate);
  // The 3D forms take the page's 4-byte entry of the word-line table (1 without a table).
  virtual int ST_DirectPageWrite3D(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                   uint16_t block, uint16_t page, uint16_t count, uint8_t byteA, uint8_t option,
                                   int32_t slc, int32_t dataLength, uint32_t word, uint8_t* buffer, uint8_t tagKind,
                                   uint32_t tagValue, uint8_t tagX, uint8_t tagY, uint8_t byteB, bool alternate,
                                   const uint8_t* wordLines);
  // 06 F6 15 mode [01 with an image]: the image's eight LDPC bytes (104-111, 208-215 for mode 7)
  // at the head of a 512-byte data block; a length above 512 is refused with 1.
  virtual int ST_SetLdpcMode(uint8_t accessMode, HANDLE handle, char drive, uint32_t dataLength, int32_t mode,
                             const uint8_t* image);
  // 06 F6 EF, bytes 12-15 tagged by kind when mode bit 2 is set (one data-out send), else two
  // data-in tries 500 ms apart.
  virtual int ST_BlockWriteByPage(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                                  uint16_t page, uint16_t count, uint8_t byteA, uint8_t option, int32_t slc,
                                  uint8_t high, uint32_t dataLength, uint8_t byteB, uint8_t* buffer, uint8_t tagKind,
                                  uint32_t tagValue);
  virtual int ST_DirectPageRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                                uint16_t page, uint16_t count, uint8_t threshold, uint8_t option, int32_t slc,
                                uint32_t word, int32_t dataLength, uint8_t* buffer, bool summary);
  virtual int ST_DirectPageRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                                uint16_t page, uint16_t count, uint8_t threshold, uint8_t option, uint32_t word,
                                int32_t dataLength, uint8_t* buffer, bool summary);
  virtual int ST_DirectFrameRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                                 uint16_t page, uint16_t count, uint8_t selector, uint8_t option, int32_t dataLength,
                                 uint8_t* buffer);
  virtual int ST_DirectFrameRead3D(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                   uint16_t block, uint16_t page, uint16_t count, uint8_t selector, uint8_t option,
                                   int32_t dataLength, uint8_t* buffer, const uint8_t* wordLines);
  // 06 F6 CF with the CE as given: 512 bytes out.
  virtual int ST_CopyBackWiteD3(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t ce, uint8_t b,
                                uint8_t* buffer);
  virtual int ST_CopyBackWite(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t ce, uint16_t b, uint8_t c,
                              uint8_t* buffer, uint8_t d, uint8_t e);
  // The sequencer form also when SQLRetryRead of [Sorting] in `_iniPath` is set and `option` is not 0.
  virtual int ST_DirectOneBlockRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                    uint16_t block, uint16_t page, uint16_t count, uint8_t option, uint8_t threshold,
                                    uint8_t byteB, uint32_t dataLength, uint8_t* buffer, uint32_t byteC,
                                    uint8_t summary, uint32_t word);
  // 06 F6 20 mode, or the sequencer's mode with `_useSQL`.
  virtual int ST_HynixTLC16ModeSwitch(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode);
  // Not guarded by the block window.
  virtual int ST_DirectOneBlockErase(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                     uint16_t block, uint32_t word, int32_t dataLength, uint8_t* buffer,
                                     int32_t eraseOption);
  // 06 F6 AA 01 with `length` bytes out, two tries 3 s apart; 0 and nothing sent in sequencer mode.
  virtual int ST_SetPatternTable(uint8_t accessMode, HANDLE handle, char drive, int32_t length, uint8_t* buffer);
  // 06 F6 BD operation, 1024 bytes (in for operation 1): two tries 500 ms apart. The sequencer's
  // store instead in sequencer mode; mirrored into it first when SQLRetryRead of [Sorting] is set.
  virtual int ST_PageBitMapGetSet(uint8_t accessMode, HANDLE handle, char drive, uint8_t operation, uint8_t byte,
                                  uint8_t* buffer);
  // 06 F6 00: the code version and date, 32 bytes in.
  virtual int ST_GetCodeVersionDate(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 F6 AF enable mode value: 512 bytes in. On Micron flash in the T3 mode the value byte is
  // the flash's timing for the clock of that mode.
  virtual int ST_SetFeature(uint8_t accessMode, HANDLE handle, char drive, uint8_t enable, uint8_t* buffer,
                            uint8_t group, uint8_t value, int32_t toggle);
  // 06 F6 44 CE selector set [value-hi value-lo extra when set is 1]: 512 bytes in.
  virtual int ST_SetGetPara(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint8_t selector, uint8_t set,
                            uint16_t value, uint8_t extra, uint8_t* buffer);
  // 06 F6 09 00 00 01, no data; 0 and nothing sent while `_fdResetOn` is 0.
  virtual int ST_CmdFDReset(uint8_t byHandle, HANDLE handle, char drive);
  // 06 05 52 41: 512 bytes in (cleared first).
  virtual int ST_GetSRAM_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 F6 41, no data: starts the controller's firmware.
  virtual int ST_FWInit(uint8_t byHandle, HANDLE handle, char drive);
  // 06 F6 48, no data, on the object's own handle.
  virtual int ST_SendCmd48();
  // 12 bytes 06 F6 46 CE block page value [01]: `sizeKB` KiB in; the sequencer form with
  // `_useSQL` or on B16 flash. Access modes 0 and 1 only.
  virtual int ST_Send_Dist_read(uint8_t accessMode, HANDLE handle, char drive, uint32_t ce, uint16_t block,
                                uint16_t page, uint16_t value, uint8_t* buffer, uint8_t sizeKB, uint32_t kind,
                                uint8_t slc, uint8_t level);
  // 06 F6 43 CE unit: 1024 bytes in.
  virtual int ST_GetUnitID(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t ce, uint8_t unit);
  // 06 F6 A8 00 CE: 512 bytes in (cleared first).
  virtual int ST_GetTSBIdentificationTable(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t ce);
  // 06 F6 A2 00 CE: 4096 bytes in; only the first 512 of the buffer are cleared first.
  virtual int ST_GetTSBRevisionCode(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t ce);
  // 06 F6 14 CE [01] first last (high bytes first), the CE as given: 4096 bytes in (cleared first).
  virtual int ST_ScanBadBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint8_t* buffer, int32_t flag,
                              uint32_t first, uint32_t last);
  // 06 F6 82: 512 bytes in.
  virtual int ST_CheckU3Port(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 F6 85 a degree (high byte first), no data.
  virtual int ST_SetDegree(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, int16_t degree);
  // 06 F6 54 s: loads one bank (`_bankSizeKB` KiB from `code`) into the drive.
  virtual int ST_BankSwitch(bool byHandle, HANDLE handle, char drive, const uint8_t* code);
  // 06 F6 53 s: the drive's bank status (`_bankSizeKB` KiB); byte 4 is the bank it holds.
  virtual int ST_BankBufCheck(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 F6 AC CE selector get count: a get copies the first `count` (0 to 512) bytes of the reply.
  virtual int ST_SetGetFlashFuse(uint8_t accessMode, HANDLE handle, char drive, int32_t get, uint32_t ce,
                                 uint8_t selector, uint8_t* buffer, int32_t count);
  // 06 F6 AD b c d e f a: 512 bytes in. With commands carried as a block in the data phase
  // (`_cmdBlockMode` 2) the reply cannot come back: 1, nothing sent.
  virtual int ST_APGetSetFeature(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                 uint8_t d, uint8_t e, uint8_t f, uint8_t* buffer);
  virtual int ST_Set_pTLCMode(uint8_t accessMode, HANDLE handle, char drive);
  virtual int ST_SetReserved(uint8_t accessMode, HANDLE handle, char drive);
  // The tail that the controller classes fill in.
  virtual void SetReservedValue(uint32_t value);
  virtual bool ReservedFlagA();
  virtual bool ReservedFlagB();
  virtual void ReservedPointerOp(void* pointer);
  virtual int GetACTimingTable(int clockMHz, uint32_t* tADL, uint32_t* tWHR, uint32_t* tWHR2);
  // The burner load of the controller classes: (selector, burner path, option).
  virtual bool InitAccessKey(uint8_t selector, const char* path, uint32_t option);
  virtual int ReadIdentityBytes(uint8_t* buffer, uint32_t length);
  virtual uint32_t LookupTableValue(uint32_t index);
  // The spare marks of a page access: the spare type and which half of the marks goes.
  virtual int TransferTable(uint8_t type, uint8_t half);
  virtual int ST_ReservedFalse();
  virtual int ReservedOpU32(uint32_t value);
  virtual int ReservedOpPair(uint32_t a, uint32_t b);

  // ---- Further senders ----
  // The plain pass-through of the controller classes' firmware mode on the object's own handle:
  // two tries 1000 ms apart.
  int SendCmd(const uint8_t* cdb, bool dataIn, uint8_t* buffer, uint32_t length, int timeout) override;
  // Separate request and answer records: minus the SCSI status the answer carries, or the error.
  int NT_CustomCmd_in_out_Phy(HANDLE handle, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                              uint8_t* buffer, uint32_t timeout);
  // Opens `path` for this command alone; a path of 1024 characters or more is refused with 1.
  int ST_CustomCmd(const char* path, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                   uint8_t* buffer, uint32_t timeout);
  // Unbuffered, each access mask in turn; the invalid handle for a path that does not fit.
  HANDLE ST_CreateHandle(const char* path);
  // The 96-byte direct pass-through record; 1 (record untouched) without a record or CDB or for a
  // CDB over 16 bytes.
  static int SCSIPtBuilder(uint8_t* record, uint8_t cdbLength, const uint8_t* cdb, uint8_t dataIn, uint32_t length,
                           uint32_t timeout, void* buffer);
  // The drive took and ended the command: GOOD or CHECK CONDITION.
  static bool ST_CheckResult(int result);

  // Not virtual: no controller class replaces it.
  int ST_DirectPageRead3D(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                          uint16_t page, uint16_t count, uint8_t threshold, uint8_t option, int32_t slc, uint32_t word,
                          int32_t dataLength, uint8_t* buffer, bool summary, const uint8_t* wordLines);

  // ---- Parameter, fuse, retry-table and maker-mode commands that no controller class replaces ----
  // A copy of `source` with the update's eight changes, set through the virtual slot by handle;
  // the set's result (the source is never changed).
  int SetParameterForUpdate(HANDLE handle, const uint8_t* source);
  // 06 F6 AD i for first <= i < end; every index is sent, the first failure answered.
  int ST_ModifyFlashPara(uint8_t accessMode, HANDLE handle, char drive, uint8_t first, uint8_t end);
  // 12 bytes 06 F6 AD i b a 01 for i < count; every index sent, the first failure answered.
  int ST_T2LAndL2T(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t count);
  int ST_MicroSetRandomize(uint8_t accessMode, HANDLE handle, char drive, uint8_t on);
  // Sends nothing: 0 in sequencer mode or on B16 flash, else 1.
  int ST_SetGetReserved(uint8_t a, uint8_t b, void* pointer);
  int ST_GetB85T_OTP_Table(uint8_t byHandle, HANDLE handle, char drive, uint8_t operation, uint8_t table,
                           uint8_t* buffer);
  // 06 F6 19 00 CE with the CE as given: 4 status bytes, one try. In sequencer mode the buffer
  // holds CE + 1 bytes, or FlhNumber when CE is FlhNumber (every CE).
  int ST_Get_Flash_status(uint8_t byHandle, HANDLE handle, char drive, uint8_t ce, uint8_t* buffer);
  int ST_GetProgramCountStatus(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int ST_GetProgramCountData(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int ST_PBADieGetSet(uint8_t accessMode, HANDLE handle, char drive, uint8_t operation, uint8_t die, uint8_t tlc,
                      uint8_t mode, uint8_t* buffer);
  int ST_Send_Dist_readST(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint16_t block, uint16_t page,
                          uint16_t value, uint8_t* buffer, uint8_t sizeKB);
  // 06 F6 90 a b c d, the 16-bit fields low byte first: 18432 bytes in.
  int ST_XNOR_or_Level_Indicated(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint16_t c,
                                 uint16_t d, uint8_t* buffer);
  int ST_YMTC_Workaround(uint8_t accessMode, HANDLE handle, char drive);

  // ---- SRAM and identification reads (byHandle flag, CE-mapped where a CE is taken) ----
  // 06 F6 57 address length (16 bits each, high byte first) selector: `length` bytes out for
  // selector 0, else in.
  int ST_9436TranSRam(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t address, uint32_t length,
                      int32_t selector);
  int ST_FlashGetID_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t length);
  // 12 bytes 06 56 b2 b3 [5A] (byte 5 30h for the E2 form): 512 bytes in through the commands'
  // own pass-through, up to five more sends 100 ms apart while the status is not GOOD. Access 0
  // opens the letter for the call, 1 takes `handle` (2 for the invalid handle); another is 255.
  int ST_GetFlashExtendID(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t flag5A, uint8_t b2,
                          uint8_t b3);
  int ST_GetE2NANDFlashExtendID(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t flag5A,
                                uint8_t b2, uint8_t b3);
  int ST_GetBootcodeVersion(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int ST_GetMicronUnitID(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t ce);
  int ST_GetFixtureHubID(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int ST_GetHWMDLL90Degree(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int ST_GetFeature(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int ST_CheckModifyFlashPara(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // The three values are not sent; the first 8 bytes are cleared before the 512-byte read.
  int ST_GetInfoBlock(uint8_t byHandle, HANDLE handle, char drive, uint64_t a, uint64_t b, uint64_t c, uint8_t* buffer);
  int ST_GetMicroParePage(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t page);
  int ST_E2NAMEGetEarlyTable(uint8_t byHandle, HANDLE handle, char drive, uint8_t b4, uint8_t b5, uint8_t* buffer);
  int ST_GetData0D(uint8_t byHandle, HANDLE handle, char drive, uint8_t b3, uint32_t value, uint8_t* buffer);
  // 06 F6 B1 operation and five parameter bytes (03 04 00 01 02 without any): operation 1 reads
  // 512 bytes, the others send no data.
  int ST_9418_SetGet_Conversion(uint8_t byHandle, HANDLE handle, char drive, int32_t operation, const uint8_t* params,
                                uint8_t* buffer);

  // ---- Page-level variants and legacy flash commands (byHandle flag; no block window) ----
  // The conversion forms take the CE as given.
  int ST_DirectPageReadByConv(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                              uint16_t page, uint16_t count, uint8_t byteA, uint8_t option, uint8_t byteB,
                              uint32_t dataLength, uint8_t byteC, uint8_t byteD, uint8_t* buffer);
  int ST_DirectPageWriteBufferMode(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                   uint16_t block, uint16_t page, uint16_t count, uint8_t byteA, uint8_t option,
                                   int32_t slc, uint32_t dataLength, uint8_t byteB, uint8_t* buffer);
  // A write mode: bit 0 set (reported as a failed check, and sent all the same, when clear).
  int ST_DirectPageWriteByConv(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                               uint16_t page, uint16_t count, uint8_t byteA, uint8_t option, int32_t slc,
                               uint32_t dataLength, uint8_t byteB, uint8_t* buffer, uint64_t unused, uint8_t byteC,
                               uint8_t byteD);
  int ST_2PlaneCopyBackWrite(uint8_t byHandle, HANDLE handle, char drive, uint32_t a, uint32_t b);
  // 06 F6 05: `sectors` x 512 bytes in (cleared first; more than 65536 bytes refused with 1).
  int ST_DirectRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint64_t unused,
                    uint8_t d, uint8_t e, uint8_t f, uint8_t g, uint8_t h, uint32_t x, uint32_t y, uint32_t sectors,
                    uint8_t i, uint8_t* buffer);
  // 12 bytes 06 F6 04: `sectors` x 512 bytes out (more than 65536 bytes refused with 1).
  int ST_DirectWrite(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                     uint8_t f, uint32_t x, uint32_t y, uint32_t sectors, uint8_t* buffer);
  int ST_DirectErase(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint32_t block);
  // Not the base's erase-all, which stays as the base has it.
  using USBSCSICmd::ST_EraseAll;
  int ST_EraseAll(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint32_t first, uint32_t last);
  int ST_AssignFTAforD1Read(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                            uint8_t e);
  int ST_BadColumn_Read(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint32_t x, uint32_t y);
  // `sectors` x 512 bytes in (cleared first; more than 65536 bytes refused with 1).
  int ST_2A_GetBadBlockInfo(uint8_t byHandle, HANDLE handle, char drive, uint32_t sectors, uint8_t* buffer);

  // ---- Flash control, fuse and feature commands ----
  // 06 F6 09 b a; 0 and nothing sent while `_flashResetOn` is 0.
  int ST_FlashReset(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b);
  int ST_CmdGetFlashFuse(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                         uint8_t* buffer, uint32_t length);
  int ST_CmdGetFlashFuse_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                             uint8_t* buffer, uint32_t length);
  int ST_CmdGetFlashFuse2_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                              uint8_t* buffer, uint32_t length);
  int ST_CmdWriteFlashFuse(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t* buffer,
                           uint32_t length);
  int ST_CmdWriteFlashFuse_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                               uint64_t unused, uint8_t* buffer, uint32_t length);
  int ST_9427CheckUECC(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b);
  int ST_DetectVoltage(uint8_t byHandle, HANDLE handle, char drive, uint8_t a);
  int ST_DisableIPR(uint8_t byHandle, HANDLE handle, char drive, uint8_t ce, uint8_t a);
  // 12-byte blocks 06 F6 20 / 21 / 22; access modes 0 and 1 (255 for another, nothing sent).
  int ST_FAddrSet(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  int ST_FAddrGet(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t* buffer);
  int ST_FAddrReset(uint8_t accessMode, HANDLE handle, char drive);

  // ---- Interface, clock and seed commands (access mode 0 the letter, any other the handle) ----
  int ST_SetClock(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                  uint8_t flag);
  // Speed 10 or 20 (any other sends 00): 512 bytes in.
  int ST_SetToggle1020(uint8_t accessMode, HANDLE handle, char drive, uint8_t speed, uint8_t unused, uint8_t* buffer);
  int ST_SetWindowMidValue(uint8_t accessMode, HANDLE handle, char drive, uint32_t value);
  int ST_ScanPasswindow(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint32_t value, uint8_t* buffer);
  int ST_SetSeed(uint8_t accessMode, HANDLE handle, char drive, uint32_t seed);
  // Two tries 500 ms apart.
  int ST_SetBlockSeed(uint8_t accessMode, HANDLE handle, char drive, uint16_t seed);
  int ST_SetWordOption(uint8_t accessMode, HANDLE handle, char drive, uint32_t value);
  int ST_SetByteOption(uint8_t accessMode, HANDLE handle, char drive, uint8_t value);
  int ST_Set_DummyRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint32_t value, uint8_t b);
  int ST_SetSram(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c);
  // The divider settings of a signed 12-bit trim (bit 3 of `trimHi` its sign) and a multiplier:
  // 0, or 1 with the outputs untouched for a multiplier of 0 or a missing output.
  static int CalcClockSetting(uint8_t trimHi, uint8_t trimLo, uint8_t multiplier, uint8_t* integer, uint8_t* fractionHi,
                              uint8_t* fractionLo);
  static int CalcClockSetting2(uint8_t* fractionHi, uint8_t* fractionLo, uint8_t* integer, uint8_t multiplier,
                               uint8_t trimHi, uint8_t trimLo);

  // ---- Bad-block, bad-column and bitmap commands (access mode 0 the letter, any other the handle) ----
  int ST_MarkBadBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint16_t block);
  int ST_Set_Flash_All_Bad_Column_Collect(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint32_t value,
                                          uint8_t b, uint8_t c, uint8_t d, uint8_t e);
  // Column size code 1 (128), 2 (256), 4 (512), else 0; 1024 bytes for the short form, else 4096,
  // out for a set: two tries 3 s apart.
  int ST_Set_Get_BadColumn(uint8_t accessMode, HANDLE handle, char drive, uint8_t shortForm, uint8_t set,
                           uint8_t* buffer, int32_t columnSize);
  int ST_SectorBitMapGetSet(uint8_t accessMode, HANDLE handle, char drive, uint8_t operation, uint32_t unused,
                            uint8_t* buffer);
  // Sends (set) or collects the bad-column table of an index once: nothing when `*lastIndex`
  // already names it. 0, or 1 for a failed step (`*lastIndex` kept) or no `lastIndex`.
  int ST_SetBadColumnTable(uint8_t accessMode, HANDLE handle, char drive, uint32_t* lastIndex, uint32_t index,
                           int32_t set, uint32_t columnSize, uint8_t collectX, uint8_t collectY, uint32_t step,
                           const FH_Paramater* record, uint8_t* data, uint8_t* output);

  // ---- Block, SRAM, info-block and test transfers (access mode 0 the letter, any other the handle) ----
  int ST_ReadOneBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint32_t block, uint8_t kind,
                      uint8_t flag);
  int ST_WriteOneBlock(uint8_t accessMode, HANDLE handle, char drive, uint32_t block, uint32_t length, uint8_t* buffer);
  int ST_OpenExtentByteRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                            uint32_t length, uint8_t* buffer);
  int ST_OpenExtentByteWrite(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                             uint8_t e);
  int ST_ReliabilityTestingDirectRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint16_t block);
  // `sectors` x 512 bytes out (more than 65536 bytes refused with 1).
  int ST_ReliabilityTestingDirectWrite(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint16_t block,
                                       uint32_t sectors, uint8_t* buffer);
  // `length` bytes out when `write` is not 0, else in.
  int ST_TranSRamThroughFlash(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint32_t address,
                              uint32_t a, uint32_t b, uint32_t length, int32_t write);
  // 06 F6 EF. Mode bit 2: the block tagged by kind, `dataLength` bytes out once. Otherwise two
  // tries 500 ms apart: mode bit 7 reads `dataLength` bytes, a page count other than 1 moves no
  // data, else `dataLength` bytes go out. With commands carried as a block in the data phase
  // (`_cmdBlockMode` 2): 1, nothing sent.
  int ST_WriteIB(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block, uint16_t page,
                 uint16_t count, uint8_t level, uint8_t option, int32_t slc, uint32_t dataLength, uint8_t tag,
                 uint8_t* buffer, uint8_t kind, uint32_t unused, uint8_t t1, uint8_t t2, uint8_t t3, uint8_t t4);
  int ST_PollData(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // Two tries 500 ms apart.
  int ST_PollStatus(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t flag);
  // 06 F6 A0: access 0 reads 512 bytes by the letter; any other goes through the in/out sender.
  int ST_TestINOUT(uint8_t accessMode, HANDLE handle, char drive, uint32_t a, uint32_t b, uint32_t c, uint8_t* buffer);
  int ST_SpecialRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint16_t d,
                     uint16_t e, uint8_t f, uint8_t g, uint8_t h, uint8_t i, uint8_t j, uint16_t length,
                     uint8_t* buffer);
  // 06 FA 01 on the object's own handle: 6 bytes in (cleared first).
  int ST_ReadShortStatus(uint8_t* buffer);

  // ---- Power commands and pass-through utilities ----
  int TPowerOnOff(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c);
  int TPowerResetAll(uint8_t accessMode, HANDLE handle, char drive);
  int TurnFlashPower(uint8_t accessMode, HANDLE handle, char drive, uint8_t on);
  int ST_TurnFlashPower(uint8_t accessMode, HANDLE handle, char drive, uint8_t on);
  // 12 bytes F3 00 42 LUN, LBA and count high bytes first, 2048-byte sectors: 1 for no buffer or
  // more than 65536 bytes, 2 for the invalid handle, 0 with nothing sent for no sectors. Up to 10
  // more sends 100 ms apart while the status is not GOOD; minus the status, or the Windows error.
  int U32l_SCSI_Write_CD_H(HANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer, uint8_t read, uint8_t lun);
  // Destination bytes 0-3 = source bytes 3-0: 0, or 1 for a missing pointer.
  static int ReverseBytes4(const uint8_t* source, uint8_t* destination);
  // Sets bit n mod 8 of byte n / 8: 0, or 1 for no array.
  static int SetBitInBitmap(uint8_t* bytes, uint32_t n);

  // ---- Sequencer mode and the script phases ----
  // On: makes the sequencer object once (`InitSQL`). Off only stops the forms being used.
  void UseSQL(bool on);
  // The object's own flash record for the sequencer, the object when none exists (ECC buffer 2,
  // data buffer 0), the page bitmap marked clear, the data-phase flag on generic devices.
  void InitSQL();
  // Mode: flags in the high nibble (any set: only the data phase of step 1 is sent), step in the
  // low one: 0 script, 1 data then script, 2 script then data in, 3 script then the first
  // PageFrameCnt bytes of a 512-byte status read. Refused with 1, nothing sent: a script whose
  // end byte index (byte 1 + 2) lies past it or does not hold CEh, step 3 with a buffer below
  // PageFrameCnt. A failed phase ends it with that phase's result.
  int _Dev_IssueIOCmd(const uint8_t* script, uint32_t scriptLength, uint8_t mode, uint8_t selector, uint8_t* data,
                      uint32_t dataLength) override;
  // 06 FC 00 n (n = whole 512-byte blocks; the whole length moves). The selector is not used.
  virtual int ISP_WriteData(const uint8_t* data, uint32_t length, uint8_t selector);
  // 06 FE 00 n 00 00 selector: the script in a zeroed buffer rounded up to 512 bytes.
  virtual int ISP_WriteScript(uint8_t selector, const uint8_t* script, uint32_t length);
  // 06 FD selector n, `length` bytes in.
  virtual int ISP_ReadData(uint8_t* buffer, uint32_t length, uint8_t selector);
  // Selector 3: the first little-endian word of the reply, 0 after a failed read.
  int SqlReadStatusWord(uint32_t* word);
  // Selector 4, the reply discarded.
  int SqlReadPhase4();

  // ---- Sequencer forms of the direct commands (the work done with NAND scripts) ----
  // Every form answers 1 when there is no sequencer object. Mode byte: planes 1, 2 with bit 1, 4
  // with bits 1 and 6; cache bit 5; bit 0 picks the operation kind; bit 7 the checked write.
  //
  // Page write: bit 0 clear one dump write of the caller's pages. Bits 0 and 7 with a page count
  // other than 1: pages `page` up to below `count` written from a scratch page and checked, the
  // ECC report of page p going to buffer + 2048 + p x PageSizeK (planes x PageSizeK bytes each),
  // so the buffer must hold `dataLength` bytes reaching past the last report (else 1, nothing
  // sent). Otherwise the pages are written from the first page of the buffer (data shorter than
  // a page repeats from its start; 0 bytes or fewer answer 1).
  int ST2Sql_DirectPageWrite(uint8_t mode, uint8_t ce, uint16_t block, uint16_t page, uint16_t count, int32_t slc,
                             int32_t dataLength, uint8_t* buffer);
  int ST2Sql_DirectPageReadEx(uint8_t mode, uint8_t ce, uint16_t block, uint16_t page, uint16_t count,
                              uint8_t threshold, uint8_t option, int32_t dataLength, uint8_t* buffer, bool summary);
  int ST2Sql_DirectPageRead(uint8_t mode, uint8_t ce, uint16_t block, uint16_t page, uint16_t count, uint8_t threshold,
                            uint8_t option, int32_t dataLength, uint8_t* buffer, bool summary);
  int ST2Sql_DirectOneBlockRead(uint8_t mode, uint8_t ce, uint16_t block, uint16_t page, uint16_t count, uint8_t option,
                                uint8_t threshold, uint32_t dataLength, uint8_t* buffer, uint8_t summary);
  int ST2Sql_DirectOneBlockErase(uint8_t mode, uint8_t ce, uint16_t block);
  // The source is one page with bit 0 set; with it clear PagePerBlock x CeilLog2(LevelCount())
  // pages (random bytes when none is given).
  int ST2Sql_DirectOneBlockWrite(uint8_t mode, uint8_t ce, uint16_t block, uint8_t* buffer);
  // The object's own retry store: operation 0 keeps the table (at most 2048 bytes), 1 hands it back.
  int ST2Sql_GetSetRetryTable(uint8_t operation, uint8_t flags, uint8_t* buffer, int32_t length, uint8_t ce,
                              uint8_t address, uint8_t index);
  // Operation 0 keeps the first 1024 bytes of the buffer, any other hands them back.
  int ST2Sql_PageBitMapGetSet(uint8_t operation, uint8_t* buffer);
  // 14 bytes: bit i of byte 0 (CE i < 8) or of byte 7 (CE 8 + i) for a CE whose status is not E0h.
  int ST2Sql_GetReadWriteStatus(uint8_t* buffer);
  // One status byte per CE read: the buffer holds CE + 1 bytes, FlhNumber when CE is FlhNumber
  // (every CE).
  int ST2Sql_Get_Flash_status(uint8_t ce, uint8_t* buffer, uint8_t statusCommand);
  // Installs `_paramBlock` in the sequencer object.
  int ST2Sql_SetGet_Parameter();
  int ST2Sql_HynixTLC16ModeSwitch(uint8_t mode);
  int ST2Sql_Set_pTLCMode();
  int ST2Sql_Send_Dist_read(uint32_t ce, uint16_t block, uint16_t page, uint16_t value, uint8_t* buffer, uint8_t sizeKB,
                            uint32_t kind, uint8_t slc, uint8_t level);
  // ECC frames a page has for the controller: PageSizeK / 4 on the listed controllers.
  static uint8_t ST2Sql_FramesPerPage(uint32_t deviceType, const FH_Paramater* fh);
  // The page's bit of the CE's bitmap row; a byte outside the bitmap counts as not marked.
  bool ST2Sql_IsPageMarked(uint32_t ce, uint32_t page) const;
  bool ST2Sql_IsGenericDevice() const;
  int ST2Sql_IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                      uint32_t dataLength);
  int ST2Sql_SetVendorLevels(uint32_t ce, uint8_t a, uint8_t b);

  // ---- Burner, card-reader and bridge commands (byHandle: the handle, else the drive letter) ----
  int NT_BootRomDisable_EDO(bool byHandle, HANDLE handle, char drive);
  int NT_BufferReadISPData30(bool byHandle, HANDLE handle, char drive, uint16_t address, uint16_t count,
                             uint8_t selector, uint32_t unused, uint8_t* buffer);
  int NT_BufferReadISPData(bool byHandle, HANDLE handle, char drive, uint16_t address, uint16_t count, uint8_t selector,
                           uint32_t unused, uint8_t* buffer);
  int NT_BurnerState_GetIB(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_BurnerTest1Block(bool byHandle, HANDLE handle, char drive);
  int NT_BurnerVerifyFlash30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a, uint8_t b,
                             uint8_t c);
  int NT_Burner_ScanBAD(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                        uint32_t length, uint8_t* buffer);
  int NT_CardReaderRead(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_CardReaderSend(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_CardReader_ATR_Status(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_CardReader_FW_init(bool byHandle, HANDLE handle, char drive);
  int NT_CardReader_PC2RDR_Status(bool byHandle, HANDLE handle, char drive);
  int NT_CardReader_RDR2PC_Status(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_CheckIBStatus(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_CheckVT(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int CmdWriteFlashFuseAD(bool byHandle, HANDLE handle, char drive, uint8_t value);
  int Direct_Read_Status(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int FlashReset(bool byHandle, HANDLE handle, char drive, uint8_t ce);
  int Get_PowerUpCount(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int BridgeQuery6(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 F0 79 10 (the 512-byte request), then 06 F0 79 12 01 into `buffer` when the first passed.
  int ReadFlashIdByBridge(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int BridgeRead512(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int BridgeWriteSectors(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t count, uint32_t address,
                         bool flag);
  int BridgeFinish(bool byHandle, HANDLE handle, char drive);
  // False for no handle, a failed read or an all-zero ID; an ID with a zero among its first five
  // bytes is logged.
  bool CheckFlashID(HANDLE handle);
  // Sends nothing.
  uint32_t IssueReservedCmd(bool byHandle, HANDLE handle, char drive, const uint8_t* cdb, uint32_t direction,
                            uint32_t length, uint8_t* buffer);

  // ---- Flash and device information reads (byHandle flag, or access mode 0-1 where it says so) ----
  // 06 56 with a length of exactly 1040.
  int NT_GetFlashExtendID_1040(bool byHandle, HANDLE handle, char drive, uint16_t length, uint8_t* buffer);
  // Through the pass-through with up to five retries 100 ms apart.
  int NT_GetFlashUniqueID(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t a, uint8_t b,
                          uint8_t c);
  int NT_GetFlashMode(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetEfuseData70(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetEfuseData(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // The compact e-fuse record O0-O7 into bytes 0-7 of the cleared 528 bytes, also after a failure.
  int NT_GetNowEfuseData(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  int NT_Get_BC(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t p, uint8_t q);
  int NT_GetDieInfo(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetDieInformat(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetOPT(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetVoltage(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  int NT_FlashBitConfiguration(bool byHandle, HANDLE handle, char drive, uint8_t selector);
  // READ CAPACITY(10): last LBA and block length, big-endian as received.
  int NT_GetDriveCapacity(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // MODE SENSE(10) header byte 3 bit 7; the caller's byte kept when the read fails.
  int NT_GetWriteProtect(bool byHandle, HANDLE handle, char drive, uint8_t* writeProtect);

  // ---- Flash identification, scans and the NAND interface (USBSCSICmd_ST_Scans.cpp) ----
  // Refusals send nothing: 1 for a null buffer or pointer (and a scan window length other than
  // 1040), 2 for a buffer size below the fixed reply, 255 for an access mode other than 0 and 1.
  // 06 18: the 64-byte bin record.
  int NT_Get_Bin(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // 06 05 "RA" 5A / F1 50: 1024 bytes, then 80 ms also after a failure.
  int NT_Get_CharInfo(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_Get_FAB(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 05 "RA" F4 C8: the 528-byte OTP information.
  int NT_Get_OTP(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // 06 05 "RA" F4: (byte 149 & 3Fh) x 256 + byte 148 of the 528-byte reply. Any failed send
  // answers 1 and leaves `word` as it was.
  int NT_ReadOTPWord(bool byHandle, HANDLE handle, char drive, uint32_t* word);
  // 06 1A selector: 512 bytes read, only the first 4 cleared before.
  int NT_Get_RDYTime(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t selector);
  int NT_Get_flash_ID_by_CE_Channel_Die(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // A named data area through NT_ReadPage_All: kind 1 "INFO"; kind 2 "IF23" for the interface
  // codes that use it ((code, a, b) one of five triples, or code 96, 103, 104), else "IF2F". Another
  // kind answers 1 and sends nothing.
  int NT_ReadNamedArea(uint8_t accessMode, HANDLE handle, char drive, const char* path, uint8_t* buffer, int32_t kind,
                       uint32_t code, uint32_t a, uint32_t b);
  // 06 95 02: 16384 bytes, time-out 300 s.
  int NT_ReadGroupInfo(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // 06 05 "WE" / "WW" selector: the wear-levelling record, `length` bytes in or out.
  int NT_WearLeveling_read(bool byHandle, HANDLE handle, char drive, uint8_t selector, uint8_t* buffer,
                           uint32_t length);
  int NT_WearLeveling_write(bool byHandle, HANDLE handle, char drive, uint8_t selector, uint8_t* buffer,
                            uint32_t length);
  // 06 94 00 and 06 8B 5A: `length` bytes, cleared first.
  int NT_ScanBadBlocks30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t length);
  int NT_ScanFlashID30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t length);
  // 06 CE 00 00 a b: exactly 1040 bytes.
  int NT_ScanWindow(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint16_t length, uint8_t* buffer);
  // 06 C1 a x y b and its fixed tail: 1032 bytes into a buffer of `size`, cleared first.
  int NT_ScanPage(bool byHandle, HANDLE handle, char drive, uint8_t a, uint16_t x, uint16_t y, uint8_t b,
                  uint8_t* buffer, uint32_t size);
  // 06 89 02 a b x with x low byte first: 512 bytes into a buffer of `size`, cleared first.
  int NT_ScanSector(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint16_t x, uint8_t* buffer,
                    uint32_t size);
  // 06 9E 00 a b x y z: units x 1024 bytes.
  int NT_Send_Dist_read(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint16_t x, uint16_t y, uint16_t z,
                        uint8_t b, uint8_t* buffer, uint8_t units);
  // 06 0E 91 a "OrV" 00 b c, no data, time-out 500 s.
  int NT_Rom_rewrite_flash_ID(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c);
  // The NAND interface's toggle and legacy modes (06 F6). The two misspelt names send the same
  // blocks as the ones they stand beside.
  int NT_Toggle2Legacy(bool byHandle, HANDLE handle, char drive);
  int NT_Toggle2Lagcy(bool byHandle, HANDLE handle, char drive);
  int NT_Legacy2Toggle(bool byHandle, HANDLE handle, char drive);
  int NT_Toggle2LegacyReadId(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_Toggle2LagcyReadId(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_Toggle2LegacyDetectBitNumber(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_Toggle2LegacyGetSupportId(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 F6 45 (toggle to legacy) or AD, index i in byte 3, then b a c, for i below `count` (0
  // means 4): stops at the first failure and answers it. A count outside 0 to 256 is refused
  // with 1: the index is one byte, and a negative count would answer success for nothing sent.
  int NT_T2LAndL2T(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t toLegacy,
                   int32_t count);
  int NT_T2LAndL2T_Rescue(bool byHandle, HANDLE handle, char drive);
  int NT_SortingCodePowerOn(bool byHandle, HANDLE handle, char drive, uint8_t value);

  // ---- Drive state, standard SCSI and maintenance commands (USBSCSICmd_ST_DriveState.cpp) ----
  // MODE SENSE(10) of every page with default values, allocation 296: 18 bytes asked, then 80 ms.
  int NT_ModeSense(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // The 18 bytes of fixed-format sense.
  int NT_RequestSense(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // START STOP UNIT: eject (02), else load and start (03).
  int NT_StartStopDrv(bool byHandle, HANDLE handle, char drive, uint8_t eject);
  int NT_MediaChange(bool byHandle, HANDLE handle, char drive);
  int NT_SetMediaChanged(bool byHandle, HANDLE handle, char drive);
  int NT_SetMediaChange(bool byHandle, HANDLE handle, char drive);
  int NT_SetWriteProtect(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b);
  // 06 CD value, then 80 ms.
  int NT_USB23Switch(bool byHandle, HANDLE handle, char drive, uint8_t value);
  // 0D with A5 value in bytes 10-11: 8 bytes read and dropped.
  int NT_TuningDisk(bool byHandle, HANDLE handle, char drive, uint8_t value);
  // 0E 00 03: the 512-byte firmware version block out.
  int NT_ReviseFWVersion(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // 0E 00 operation: 512 bytes out; bytes 3-4 carry the drive's confirmation value when
  // `confirm` is set, else zero.
  int NT_Password_Op(bool byHandle, HANDLE handle, char drive, uint8_t operation, uint8_t confirm, uint8_t* buffer);
  // 06 83 00 "OrV", then the four name bytes last first.
  int NT_SetCCIDName(bool byHandle, HANDLE handle, char drive, const uint8_t* name);
  // 06 25 a b: the first 4 bytes of `buffer` cleared, then 512 bytes of it out (1 without a
  // buffer); no bank step.
  int NT_Set_Preformat_BlockRatio(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t* buffer);
  // 06 1D with the drive's unlock code in bytes 4-5, by drive letter.
  int NT_Unlock(char drive);
  // The caller's CDB (0 to 16 bytes, 1 otherwise or without one) zero-padded to 16; a time-out of
  // 0 becomes 1200 s.
  int NT_SendCDB(bool byHandle, HANDLE handle, char drive, const uint8_t* cdb, int32_t cdbLength, int32_t direction,
                 int32_t length, uint8_t* buffer, int32_t timeout);
  // TEST UNIT READY through the commands' own pass-through: 1 without a sense buffer, 2 when there
  // is no drive (the letter does not open, the invalid handle, another access mode); the 18 sense
  // bytes the request brought back land in `sense`. Minus the SCSI status, or the Windows error.
  int NT_TestUnitReady(uint8_t accessMode, HANDLE handle, char drive, uint8_t* sense);
  // 06 0D value "LED" in bytes 8-10, time-out 1 s, through the commands' own pass-through.
  int NT_SetLED(uint8_t accessMode, HANDLE handle, char drive, uint8_t value);

  // ---- Info-block, erase-count, sorting and scan-data transfers (USBSCSICmd_ST_Tables.cpp) ----
  int NT_GetIBBuf(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 16384 bytes; the first 1088 cleared.
  int NT_GetIBTable(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetRetryTablePass(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 512 bytes; the first 18 cleared.
  int NT_GetErrCEInfo30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 85 with the block low byte first, then the selector.
  int NT_ErsCntRead(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t block, uint8_t selector);
  int NT_ErsCntWrite(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // Kind 0: 06 E0 with 512 bytes; kind 1: 06 E2 with 32768; any other kind: 06 E2 with 65536.
  int NT_FWSorting30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t kind);
  int NT_FWSorting30Result(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetScanWindow(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // 2048 bytes, cleared first (1 without a buffer).
  int NT_GetDataBlock(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 06 89 01: the 512-byte reply with every 4-byte word from byte 16 on turned to host order;
  // after a failure the caller's 512 bytes stay cleared.
  int NT_GetScanWords(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetScanData(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t length);
  // The first pointer is not used.
  int NT_GetA1Data(bool byHandle, HANDLE handle, char drive, void* unused, uint8_t* buffer, uint32_t length);

  // ---- Firmware authentication, status commands and info block writes ----
  // 06 64 00 / 06 64 01: the drive's 512-byte challenges; 06 65 00 / 06 65 01: the answers.
  int NT_GetWriteInfoBlockRand(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetFWAuthentication(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  int NT_SetWriteInfoBlockRand(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  int NT_SetFWAuthentication(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // The handshake before a guarded info-block write: 0, or 1 when either exchange failed.
  int PreWriteInfoBlock(uint8_t accessMode, HANDLE handle, char drive);
  // Answers the firmware-authentication challenge by the variant of `variant`: 0 when the drive
  // took the answer, else 1.
  int NT_FWAuthentication(uint8_t accessMode, HANDLE handle, char drive, int32_t variant);
  int NT_GetCommandSequence(bool byHandle, HANDLE handle, char drive, uint32_t* sequence);
  int NT_GetISPStatus(bool byHandle, HANDLE handle, char drive, uint32_t* status);
  // The 64-byte reply area copied also after a failed read.
  int NT_GetISPStatus30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_GetFW_CodeAddr(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_Flushcommand(uint8_t accessMode, HANDLE handle, char drive);
  int NT_FingerSwitch_Start(bool byHandle, HANDLE handle, char drive);
  int NT_FingerSwitch_Process(bool byHandle, HANDLE handle, char drive);
  int NT_FingerSwitch_Result(bool byHandle, HANDLE handle, char drive);
  // 06 06 01 with the whole 6144-byte info block; access modes 0 and 1.
  int NT_WriteInfoBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // 06 06 04 with 1024 bytes; the handshake first for an image marked 51 09 at bytes 8-9.
  int NT_WriteInfoBlock_23(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // The same with the handshake unless `kind` is 8022h.
  int NT_WriteInfoBlock_23_K(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, int32_t kind);
  // The handshake, then 06 06 01 with the first 512 bytes.
  int NT_WriteInfoBlock_K(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  int NT_WriteTempInfoBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  // 06 06 02 with 1024 bytes, then 10 ms also after a failure.
  int NT_U3_WriteInfoBlock(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);

  // ---- Sector reads and writes (512-byte sectors) ----
  // The single transfers send their own pass-through record (not through the command senders):
  // `vendor` picks 06 0A / 06 0B ("VR" / "VW", `vendorArg` in byte 11), else READ(10) / WRITE(10)
  // marked "OV" in bytes 6 and 9; `big` the long address (READ/WRITE(16), or (12) marked "OV" in
  // `NT_readwrite_sectors_H`). Results: 0, 1 for no buffer or a count the form cannot carry (past
  // 65535 in the short address, or past 32 bits of bytes), 2 no drive, minus the SCSI status, or
  // the request's Windows error. Up to 10 more sends 100 ms apart while the status is not GOOD.
  int NT_readwrite_sectors_l(char drive, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read, uint8_t vendor,
                             uint8_t vendorArg, uint8_t big);
  int NT_readwrite_sectors_Hl(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                              uint8_t vendor, uint8_t vendorArg, uint8_t big, uint32_t timeout = 180);
  // A non-zero subcode picks the vendor form and goes to byte 6; CDB length 12, 16 for the long form.
  int NT_readwrite_sectors(char drive, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read, uint8_t vendor,
                           uint8_t vendorArg, int32_t subcode, uint8_t big);
  // Up to two more sends after a failure; a request that fails with ERROR_SEM_TIMEOUT in less than
  // half the time-out is sent again without counting, ten times at most, then its error answered.
  int NT_readwrite_sectors_H(HANDLE handle, uint32_t lba, uint32_t count, uint8_t* buffer, uint8_t read, uint8_t vendor,
                             uint8_t vendorArg, int32_t subcode, uint8_t big, int32_t timeout);
  // `_rwVerifyCount` passes (at least one); above 1 every write is read back and compared (1 when
  // the last pass still differs). ERROR_NOT_ENOUGH_MEMORY when the scratch copy cannot be made.
  int NT_readwrite_sectors_verify(char drive, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                  uint8_t vendor, uint8_t vendorArg, uint8_t big);
  // Writes go in pieces of 128 sectors, each verified as above; a read is one transfer.
  int NT_readwrite_sectors_Hverify(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                   uint8_t vendor, uint8_t vendorArg, uint8_t big, uint32_t timeout = 180);
  // Write, read back, compare (a non-null `handle` takes the handle path): 0, 1 for a read, 2 for
  // more than 128 sectors, 16 the write failed, 17 the read-back failed, 18 the data differ.
  int NT_write_verify_sectors(char drive, uint32_t lba, uint32_t count, uint8_t* buffer, uint8_t read, uint8_t vendor,
                              uint8_t vendorArg, HANDLE handle, uint8_t big);
  int NT_write_verify_sectors_ex(char drive, uint32_t lba, uint32_t count, uint8_t* buffer, uint8_t read,
                                 uint8_t vendor, uint8_t vendorArg, HANDLE handle, int32_t subcode, uint8_t big);
  // Sectors as whole blocks of `perBlock` sectors: 1 (nothing sent, the buffer cleared) when they
  // do not divide; a negative first sector or count is refused before the buffer is touched.
  int NT_read_sec2blks(bool byHandle, HANDLE handle, char drive, int32_t first, int32_t count, uint8_t* buffer,
                       uint8_t perBlock, uint8_t vendor, uint8_t vendorArg);
  int NT_write_blks(uint8_t accessMode, HANDLE handle, char drive, uint32_t block, uint32_t blockCount, uint8_t* buffer,
                    uint8_t perBlock, int32_t vendor, uint8_t vendorArg);
  // 06 21 (read) / 06 20 (write), the address low byte first; at most 255 sectors; 2 for the
  // invalid handle whatever the access.
  int NT_sRAM_readwrite_sectors(bool byHandle, HANDLE handle, char drive, uint32_t address, uint32_t count,
                                uint8_t* buffer, uint8_t read);
  int NT_QuickWrite30(bool byHandle, HANDLE handle, char drive, uint32_t lba, uint32_t count, uint16_t argument);

  // ---- Preformat and raw flash commands ----
  // The tag "TSB" when byte 398 of the flash description block is 'T', else "OrVaNe", from byte 3;
  // later fields overwrite it. No description block: 1. Access modes 0 and 1 (else 255, nothing
  // changed); command-bank switching is switched off for good before the send.
  int NT_Direct_Preformat_GenH6(uint8_t accessMode, uint8_t drive, HANDLE handle, uint8_t b2, uint8_t tag,
                                uint32_t unusedA, uint32_t unusedB, uint8_t* buffer, uint32_t unusedC, uint32_t unusedD,
                                uint8_t p, const uint8_t* flashDesc);
  // `values` holds V0-V4 (a null pointer counts as all zero); the ID arrays hold 1 and 4 bytes.
  int NT_Direct_Preformat_GenH(HANDLE handle, uint8_t b2, uint8_t tag, uint32_t unused, uint16_t word,
                               const uint16_t* values, uint8_t ad, uint8_t c2, uint8_t p, const uint8_t* flashDesc,
                               uint32_t code, const uint8_t* firstId, const uint8_t* secondId, uint8_t maker,
                               uint8_t type, uint8_t flag96);
  int NT_EMMC_Preformat_GenH(HANDLE handle, uint32_t x, uint32_t y, uint8_t b2);
  int NT_Direct_Erase(bool byHandle, HANDLE handle, char drive, uint8_t unit, uint16_t block);
  // The page number high byte first when `bigEndian` is set, else low byte first.
  int NT_Direct_Read_Page(bool byHandle, HANDLE handle, char drive, uint8_t unit, uint32_t block, uint32_t page,
                          uint8_t mode, uint8_t bigEndian, uint8_t* buffer, uint32_t length);
  int NT_Direct_Write_Page(bool byHandle, HANDLE handle, char drive, uint8_t unit, uint32_t block, uint32_t page,
                           uint8_t mode, uint8_t bigEndian, uint8_t* buffer);
  int NT_Direct_Write_Page2048(bool byHandle, HANDLE handle, char drive, uint8_t unit, uint32_t block, uint32_t page,
                               uint8_t mode, uint8_t bigEndian, uint8_t* buffer);
  int NT_GetIDBlk(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // Through the commands' own pass-through, up to five more sends 100 ms apart.
  int NT_Direct_Op(uint8_t accessMode, HANDLE handle, char drive, uint8_t selector, uint8_t* buffer);
  int NT_Disk_Op(bool byHandle, HANDLE handle, char drive, uint8_t selector, uint32_t value, uint8_t* buffer);
  // Any number of sectors in pieces of 128 through the verifying wrappers (a null handle: by the
  // drive letter): 0, or 2 at the first piece that fails (the earlier ones stay moved).
  int NT_DevReadSectors(char drive, HANDLE handle, uint8_t* buffer, uint32_t first, uint32_t count);
  int NT_DevWriteSectors(char drive, HANDLE handle, uint8_t* buffer, uint32_t first, uint32_t count);

  // ---- eMMC and system-area commands ----
  int NT_EMMC_AdjustCommonFrequency(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c);
  int NT_EMMC_SwitchDataBusWidth(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b);
  int NT_EMMC_InitializeMMCHosts(bool byHandle, HANDLE handle, char drive);
  int NT_EMMC_SendClocksToeMMC(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b);
  int NT_EMMC_OutputClockToeMMC(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b);
  int NT_EMMC_GetStatus(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer);
  int NT_EMMC_BuildDefaultSystemArea(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NT_EMMC_LoadBR(bool byHandle, HANDLE handle, char drive, uint32_t length, uint8_t* buffer);
  int NT_EMMC_LoadFW(bool byHandle, HANDLE handle, char drive, uint32_t length, uint8_t* buffer);
  int NT_EMMC_StartLED_All(uint8_t accessMode, HANDLE handle, char drive);
  int NT_EraseSystemUnit30(bool byHandle, HANDLE handle, char drive);
  int NT_Erase_Syetem_Code30(bool byHandle, HANDLE handle, char drive);

  // ---- ISP and code-jump commands (16-byte CDBs; by the byHandle flag unless they say otherwise) ----
  // The queries refuse a null buffer, and a size below their fixed reply, with 1 and nothing sent;
  // they clear `size` bytes first. The 16-bit fields carry the low 16 bits of 32-bit arguments.
  int NT_ISPGetConnectType(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t size);
  int NT_ISPGetFlash(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t size);
  int NT_ISPGetStatus(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t size);
  int NT_ISPTestConnect(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t size);
  int NT_ISPIssueConfigFalsh(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a, uint8_t b, uint8_t c,
                             uint8_t d);
  // 538 bytes in when bit 0 of `c` is set, else 512; a null buffer is refused with 1.
  int NT_ISPIssueReadPage(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a, uint8_t b, uint8_t c,
                          uint8_t d, uint8_t e, uint8_t f, uint8_t g);
  // sectors x 512 + 8 bytes in.
  int NT_ISP_DirectRead(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                        uint8_t f, uint8_t sectors, uint8_t h, uint8_t* buffer);
  int NT_ISP_Read_UpdateFWCount(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // Bit 4 of `mode` sets the data direction: in for NT_IspConfigISP and NT_TransferISPData, out for
  // the two _CP forms. These, the verify commands, NT_ISP_Read_UpdateFWCount and the jumps pause
  // 80 ms after the send, also after a failed one.
  int NT_IspConfigISP(bool byHandle, HANDLE handle, char drive, uint32_t sectors, uint8_t mode, uint8_t* buffer);
  int NT_IspConfigISP_CP(bool byHandle, HANDLE handle, char drive, uint8_t value, uint8_t mode, uint8_t* buffer);
  int NT_IspConfigISP_CP30(bool byHandle, HANDLE handle, char drive, uint8_t value, uint8_t mode, uint8_t* buffer);
  // 06 B2 with `last`, else 06 B1; sent without a bank switch.
  int NT_TransferISPData(bool byHandle, HANDLE handle, char drive, uint32_t address, uint32_t sectors, uint8_t mode,
                         uint8_t last, uint8_t* buffer);
  int NT_VerifyBurner(bool byHandle, HANDLE handle, char drive);
  int NT_VerifyFW(bool byHandle, HANDLE handle, char drive, uint8_t value);
  int NT_ISP_EraseAllBlk(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b);
  int NT_ISP_EraseAllBlk30(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint32_t x, uint8_t c,
                           uint32_t y);
  int NT_ISP_Bics3WaferErase(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint32_t x);
  // Mode 0 reads 512 bytes, mode 1 writes them; another mode is refused with 1.
  int NT_ISP_EraseAllBlk_9445Controller(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t mode);
  // Access modes 0 to 2 (2: the device path), 255 for another; sent without a bank switch.
  int NT_ISPSwitchMode(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode, const char* path);
  // Time-out 100 s by drive letter, 1000 s by handle.
  int NT_JumpISPMode30(bool byHandle, HANDLE handle, char drive);
  int NT_JumpISPMode_9445Controller(bool byHandle, HANDLE handle, char drive);
  int NT_JumpBootCode(bool byHandle, HANDLE handle, char drive, uint8_t target);
  int NT_JumpBootCodeByST(bool byHandle, HANDLE handle, char drive, uint8_t target);
  // These two send the same block, and so do the two after them: the names tell the purpose.
  int NT_JumpFWISPMode(bool byHandle, HANDLE handle, char drive);
  int NT_JumpISPModeDisconnect(bool byHandle, HANDLE handle, char drive);
  int NT_JumpISPMode63(bool byHandle, HANDLE handle, char drive);
  int NT_JumpISPModeDisconnect_Security(bool byHandle, HANDLE handle, char drive);

  // ---- NAND test commands (06 0E with the test number in byte 2) ----
  // The commands with an access mode take only 0 (letter) and 1 (handle); any other answers 255
  // with nothing sent. The two test writes carry length / 512, low byte, in byte 9.
  int NAND_WP_TEST_START(bool byHandle, HANDLE handle, char drive);
  int NAND_WP_TEST(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t a);
  int NAND_WP_TEST_END(bool byHandle, HANDLE handle, char drive);
  int NAND_READ_ID_TEST(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer);
  int NAND_BadCol_TEST(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t a);
  int NAND_MLC_TEST1_Write(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t a, uint32_t length,
                           uint32_t b);
  int NAND_SLC_Write(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint32_t length, uint32_t b,
                     uint8_t c);
  // Byte 3 is b with its top bit set; direction in without data.
  int NT_DetectVoltage(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  // ---- Secure-session and private-area commands (12-byte CDBs FF op; by the byHandle flag) ----
  // Arguments are checked before anything is built: 1 for a null pointer the command reads or
  // writes, and for the sizes and lengths each one names. Replies read into a block of the
  // command's own reach the caller only on success.
  // Any 12 bytes the caller builds, time-out 10; access modes 0 and 1 (255 for another); a null
  // CDB or buffer is refused with 1, also with no data.
  int NTU32SS_Command(uint8_t accessMode, HANDLE handle, char drive, uint8_t direction, const uint8_t* cdb,
                      uint8_t* buffer, uint32_t length);
  int NTU3SS__Set_Current_Cipher_Suite(bool byHandle, HANDLE handle, char drive);
  int NTU3SS__RSA_Get_Device_Public_Key(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // The two 64-byte halves into the 128-byte work buffer, which is sent.
  int NTU3SS__RSA_Set_Host_Public_Key(bool byHandle, HANDLE handle, char drive, uint8_t* work, const uint8_t* firstHalf,
                                      const uint8_t* secondHalf);
  int NTU3SS__RSA_Set_Host_Random_Challenge(bool byHandle, HANDLE handle, char drive, uint8_t* work,
                                            const uint8_t* challenge);
  int NTU3SS__RSA_Verify_Device_Public_Key(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NTU3SS__RSA_Get_Device_Random_Challenge(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NTU3SS__RSA_Verify_Host_Public_Key(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NTU3SS__RSA_Set_Host_Secret_Number(bool byHandle, HANDLE handle, char drive, uint8_t* work,
                                         const uint8_t* secret);
  int NTU3SS__RSA_Get_Device_Secret_Number(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NTU3SS__Get_Secure_Session_Type(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a, uint8_t b);
  int NTU3SS__Start_Secure_Access(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a, uint8_t b);
  // 1 to 65536 bytes in.
  int NTU3_Query_Service(bool byHandle, HANDLE handle, char drive, uint16_t service, uint8_t* buffer, uint32_t length);
  int NTU3_Ready_Not_Ready_Pulse(bool byHandle, HANDLE handle, char drive, uint8_t a);
  int NTU3_GetSettings(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  // 512 zero bytes, beginning 0A 80 for mode 1.
  int NTU3_SetSettings(bool byHandle, HANDLE handle, char drive, uint8_t mode);
  int NTU3_Get_Device_Configuration(bool byHandle, HANDLE handle, char drive, uint8_t* buffer);
  int NTU3_Domain_Change_Type(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint16_t c);
  int NTU3_Domain_Set_Flags(bool byHandle, HANDLE handle, char drive, uint8_t a, uint16_t flags);
  // The 16-byte form, 80 ms after the send.
  int NTU3_CD_Lock(bool byHandle, HANDLE handle, char drive, uint8_t lock, uint32_t length, uint8_t* buffer);
  int NTU3_CD_Lock(bool byHandle, HANDLE handle, char drive, uint8_t lock, uint8_t* buffer, uint16_t size);
  // Time-out 1000 s.
  int NTU3_GetHint(bool byHandle, HANDLE handle, char drive, uint16_t page, uint32_t x, uint8_t* buffer, uint16_t size);
  int NTU3__Read_Page(bool byHandle, HANDLE handle, char drive, uint16_t page, uint32_t x, uint8_t* buffer,
                      uint16_t size);
  int NTU3__Write_Page(bool byHandle, HANDLE handle, char drive, uint16_t page, uint8_t* buffer, uint16_t size);
  int NTU3__Scalable_Read_Page(bool byHandle, HANDLE handle, char drive, uint32_t x, uint32_t y, uint8_t* buffer,
                               uint32_t length);
  // 06 0B with x and y big-endian and "VW" in bytes 9-10; 1 to 65536 bytes out.
  int NTU3__Scalable_Write_Page(bool byHandle, HANDLE handle, char drive, uint32_t x, uint16_t y, uint8_t* buffer,
                                uint32_t length);
  // The caller's 32 bytes cleared first.
  int NTU3_Get_Area_Parameters(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer);
  int NTU3_U3PRA__Configure_Private_Area(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer,
                                         uint16_t size);
  // Byte 6 00h for the kinds 1Ch, 1Fh and 21h, else 41h.
  int NTU3_U3PRA__Configure_Private_Area(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer,
                                         uint16_t size, uint8_t kind);
  int NTU3_Open(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer, uint16_t size);
  int NTU3_Open(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer, uint16_t size, uint8_t b);
  int NTU3_Close(bool byHandle, HANDLE handle, char drive, uint8_t a);
  int NTU3_U3PRA__Configure_2nd_Password(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer,
                                         uint16_t length);
  int NTU3_U3PRA__Generate_Random_number(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t size);
  // The 7-byte password in bytes 5-11 as given.
  int NTU__Read_Protected_Page(bool byHandle, HANDLE handle, char drive, uint16_t page, const uint8_t* password,
                               uint8_t* buffer, uint16_t size);
  int NTU__Write_Protected_Page(bool byHandle, HANDLE handle, char drive, uint16_t page, const uint8_t* password,
                                uint8_t* buffer, uint16_t size);
  int NTU__Set_Read_Password(bool byHandle, HANDLE handle, char drive, uint16_t page, const uint8_t* password);
  int NTU__Set_Write_Password(bool byHandle, HANDLE handle, char drive, uint16_t page, const uint8_t* password);

  // ---- Command banks ----
  // Switches bank handling on for firmware that has banks ("HV T" at INQUIRY byte 21, 'z' at byte
  // 12 of the code version): 0, or 1 without an image or for an image whose layout does not fit.
  int InitCommandBanks(uint8_t accessMode, HANDLE handle, char drive, FH_Paramater* fh, const uint8_t* image);
  // Takes a whole bank image (kBankImageBytes) and builds the table from it, as the set-up does;
  // 1 when its layout does not fit the image (switching is left as it was).
  int AdoptBankImage(const uint8_t* image);
  // 0 a bank file, 1 not one (or only its trailer), -1 unreadable or over 204800 bytes.
  int LoadBankFile(const char* path);
  // 0, or 1 (table unchanged) for no entries or an entry naming a column past the record.
  int BuildBankTable();
  uint32_t GetCmdBank(const uint8_t* cdb);
  // 0 with `_curBank` from the drive's reply, 1 when the query failed.
  int ST_BankCheck(bool byHandle, HANDLE handle, char drive);
  uint32_t GetCurBank() const {
    return _curBank;
  }
  bool IsBankSwitchOn() const {
    return _bankSwitchOn;
  }

  // ---- Drive handles and volumes ----
  using USBSCSICmd::MyCreateHandle;
  // "\\.\PHYSICALDRIVEn": buffered on the first try, unbuffered after.
  HANDLE MyCreateHandle(int driveNumber);
  // "\\.\X:": buffered on the first try, unbuffered after; the last try's error kept.
  HANDLE MyOpenVolume(char letter);
  // Closes whatever the variable holds and leaves the invalid value.
  void CloseHandleRaw(HANDLE* handle);
  // Up to 10 tries 300 ms apart; 0 (after 200 ms), or the last error.
  DWORD LockVolume(HANDLE handle);
  // Up to 5 tries; 0 (after 200 ms), or the error of the fourth failure.
  DWORD DismountVolume(HANDLE handle);
  // As MyLockVolume with longer waits; mode 1 answers 16 when the lock is still refused after its
  // retries and 17 when the dismount fails (the handle closed and the variable null on both).
  int MyLockVolume2(int mode, char letter, HANDLE* handle);
  // Up to 10 tries 300 ms apart: 0, or the last error.
  DWORD UnlockVolumeRetry(HANDLE handle);
  // "\\.\ScsiN:", read and write, shared.
  HANDLE NT_OpenScsiPort(uint32_t port);
  // Opens and closes ports 0 to 15; none is ever taken, and `output` (40 bytes) stays as it was.
  HANDLE ScanScsiPorts(uint32_t* port, uint8_t* output);
  // A TCP client connected to `host`:`port` without a time limit; false (logged) when it fails.
  bool InitSocket(const char* host, int port);

  // ---- Log ----
  // One message: to the sink and the callback when set; without a sink also into the log behind
  // the time elapsed since construction ("hh:mm:ss:"). Longer messages are cut at 1023 characters.
  void outputInfo(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // The command wrappers' traces: they do nothing.
  static void DebugPrint(const char*, ...) {}
  static void DebugPrintAlt(const char*, ...) {}
  // Lines of 16 bytes "   %04X: " with '-' after the eighth byte and letters in a text column.
  void DumpBuffer(const uint8_t* buffer, uint32_t length);
  // Appends a titled hex table to `text`, as far as its capacity goes.
  static void DumpBufferToText(TextBuffer* text, const uint8_t* source, uint32_t length);

  // ---- Flash geometry, read-retry tables and temperature (USBSCSICmd_ST_Flash.cpp) ----
  // 1 when the block lies outside the allowed window; the default window allows every block.
  int IsBlockOutsideWindow(int32_t block) const;
  // Whether the flash clock index fits the controller.
  bool IsValidClockIndex(uint32_t index) const;
  // The page budget of a cell mode (D1h SLC, D2h MLC, D3h TLC) under the retry-table limit:
  // 0xFFFFFFFF without a limit, for another selector or for a budget past 32 bits.
  uint32_t GetRetryTableLimit(uint8_t cellMode) const;
  // Page-address bits of a block of the flash in `_FH`.
  uint32_t GetPageBits() const;
  // Whether the bit is clear in the first bitmap, or in the second or third when given.
  static bool IsBitClearInAny(const uint8_t* first, uint32_t bit, const uint8_t* second, const uint8_t* third);
  // Rotate right by one and add, over every byte but 106, 107 and 112.
  static uint32_t CalcInfoChecksum(const uint8_t* buffer, uint32_t length);
  // The flash's raw temperature in degrees, 9999 for flash without a known base.
  int convertTemperature(uint32_t raw, const FH_Paramater* fh);
  // The retry tables for the flash in `_FH` into two buffers of 4096 bytes (SLC mode and TLC
  // mode of TLC flash; MLC flash fills only the first): 0, or 0xFFFFFFFF for Hynix MLC flash.
  uint32_t GetRetryTable(uint8_t* first, uint8_t* second);

  // ---- Accessors ----
  bool IsUseSQL() const {
    return _useSQL;
  }
  uint32_t GetCE(uint32_t ce) const {
    return _ceOverride != -1 ? static_cast<uint32_t>(_ceOverride) : ce;
  }
  int32_t GetCEOverride() const {
    return _ceOverride;
  }
  uint8_t* GetBankImage() const {
    return _bankImage;
  }
  uint32_t GetObjectId() const {
    return _objectId;
  }
  // How vendor commands travel (see NT_SetCmdBlockMode; 2 on controller 8623h).
  uint32_t GetCmdBlockMode() const {
    return _cmdBlockMode;
  }
  // Values only the constructor sets.
  uint32_t GetReserved0() const {
    return 0;
  }
  uint32_t GetReserved1() const {
    return 1;
  }
  uint32_t GetReserved2() const {
    return 0;
  }
  bool GetReservedFlag() const {
    return false;
  }
  // (channel x dies + die) x CEs + CE, dies and CEs from the flash record; the first value is unused.
  uint32_t GetLogicalCEByPhy(uint32_t unused, uint32_t ce, uint32_t die, uint32_t channel) const;
  // ceil(log2 n); 0 for n = 0.
  static uint32_t LogTwo(uint32_t n);

  // ---- Setters ----
  // Not opened or closed here: the owner manages the handles it hands over.
  void SetHandle(HANDLE handle) {
    StoreHandle(handle);
  }
  // Stores the code (command blocks in the data phase on controller 8623h) and reopens the drive.
  HANDLE SetDeviceType(uint32_t type);
  // The same without reopening: the handle belongs to someone else and is left open at the end.
  USBSCSICmd_ST* SetDeviceTypeShared(uint32_t type);
  // Copies the record into the object's own and keeps it as the record in use.
  void SetFlashParameter(FH_Paramater* record);
  // 1 to 65535 s; 0 or a larger value answers 1 and changes nothing.
  int SetSTTimeout(uint32_t seconds);
  // The same, and the base command time-out too.
  int SetSTTimeoutAll(uint32_t seconds);
  USBSCSICmd_ST* SetLongCmdAllowed(bool on);
  USBSCSICmd_ST* SetCEOverride(int32_t ce);
  USBSCSICmd_ST* SetBankCheckOn(uint32_t on);
  USBSCSICmd_ST* SetFdResetOn(uint32_t on);
  USBSCSICmd_ST* SetFlashResetOn(uint32_t on);
  USBSCSICmd_ST* SetLogEveryCdb(uint32_t on);
  void SetBlockWindow(int32_t a, int32_t b, int32_t c, int32_t d);
  USBSCSICmd_ST* SetFlashIdOverride(const uint8_t* id);
  // A path that does not fit (516 characters or more) is refused and logged; the old one stays.
  void SetIniPath(const char* path);
  const char* GetIniPath() const {
    return _iniPath;
  }
  USBSCSICmd_ST* SetMsgCallback(USBSCSICmdMsgCallback callback);
  USBSCSICmd_ST* SetLogSink(USBSCSICmdLogSink* sink);
  USBSCSICmd_ST* SetRetryTableLimit(uint32_t percent);
  // Waits in steps of 100 ms while a command is running; nothing when the value is already held.
  int SetPauseRequest(bool on);

  // Held around the send of a command whose answer has a fixed length: the sender that sends it
  // takes the mark, and a data-in answer that comes short fails (ERROR_INVALID_DATA) instead of
  // passing with its tail cleared. A command refused before it went out leaves no mark behind.
  class WholeAnswer {
   public:
    explicit WholeAnswer(USBSCSICmd_ST& cmd) : _cmd(cmd) { _cmd._wholeAnswerOnce = 1; }
    ~WholeAnswer() { _cmd._wholeAnswerOnce = 0; }
    WholeAnswer(const WholeAnswer&) = delete;
    WholeAnswer& operator=(const WholeAnswer&) = delete;

   private:
    USBSCSICmd_ST& _cmd;
  };

 protected:
  UFWDeviceDesc _ownDesc;
  bool _useSQL;
  bool _handleBorrowed;
  int32_t _startClock;  // milliseconds of the process clock
  myQtTcpSocket* _socket;
  uint32_t _skipBankOnce;
  // Set by `WholeAnswer` for the next send only (see there).
  uint32_t _wholeAnswerOnce;
  bool _refuseInvalidHandle;
  uint32_t _curBank;
  bool _bankSwitchOn;
  uint32_t _peFailCount;
  uint32_t _nonPeFailCount;
  uint16_t _ceBlockList[16][4][6];
  bool _altFlashIdPath;
  bool _skipIoOnInvalidHandle;
  uint8_t** _bankTable;  // 256 records of kBankRecordBytes
  uint32_t _bankSizeKB;
  uint32_t _bankBaseKB;
  uint32_t _cmdBlockMode;
  int32_t _ceOverride;
  USBSCSICmdMsgCallback _msgCallback;
  int32_t _rwVerifyCount;
  FH_Paramater* _fhRef;
  int32_t _blockWindow[4];
  uint32_t _retryTableLimit;
  uint8_t _paramBlock[1024];
  uint32_t _stTimeout;  // seconds
  char _iniPath[kIniPathBytes];
  uint8_t* _bankImage;
  uint32_t _flashResetOn;
  uint32_t _fdResetOn;
  uint32_t _bankCheckOn;
  uint32_t _logEveryCdb;
  bool _longCmdAllowed;
  uint8_t _flashIdOverride[8];
  bool _retryOn;
  // Set and read from different threads.
  std::atomic<bool> _pauseRequest;
  std::atomic<bool> _cmdBusy;
  USBSCSICmdLogSink* _logSink;
  uint32_t _objectId;
  uint8_t _traceCdb[kTraceSlots][16];
  uint8_t _traceData[kTraceSlots][32];
  int32_t _traceIndex;
  HANDLE _scanHandle;
  uint8_t _sqlRetryTable[2048];
  uint8_t _sqlRetryIndex[128];
  uint8_t _sqlPageBitmap[2048];
  bool _sqlPageBitmapSet;

 protected:
  // The addressing of the command wrappers.
  int SendByHandle(bool byHandle, HANDLE handle, char drive, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction,
                   uint32_t length, uint8_t* buffer, uint32_t timeout);
  // Modes 0 (letter), 1 (handle), 2 (path, when `withPath`); 255 for any other.
  int SendByMode(uint8_t accessMode, HANDLE handle, char drive, const char* path, const uint8_t* cdb, uint8_t cdbLength,
                 uint32_t direction, uint32_t length, uint8_t* buffer, uint32_t timeout, bool withPath = true);
  static bool AccessModeOffered(uint8_t accessMode, bool withPath) {
    return accessMode < (withPath ? 3 : 2);
  }
  // The reads of access modes 0 and 1 (255 for another): 1 without a buffer, else its first
  // `cleared` bytes cleared and `length` bytes read, all of them (see `WholeAnswer`).
  int ClearedReadByMode(uint8_t accessMode, HANDLE handle, char drive, const uint8_t* cdb, uint8_t cdbLength,
                        uint32_t length, uint8_t* buffer, uint32_t cleared, uint32_t timeout);
  // The commands' own pass-through: access 0 opens the letter's volume for this request (the open's
  // error when it fails), 1 takes `handle`, any other leaves none (the request fails as Windows
  // fails it). Up to `retries` more sends 100 ms apart while the SCSI status is not GOOD, a read's
  // buffer cleared before each. Minus the SCSI status, or the request's Windows error.
  int SendPassThrough(uint8_t accessMode, HANDLE handle, char drive, const uint8_t* cdb, uint8_t cdbLength,
                      uint32_t direction, uint32_t length, uint8_t* buffer, uint32_t timeout, int retries);
  int SendOwnHandle(const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length, uint8_t* buffer,
                    uint32_t timeout);
  // The two extended flash-ID reads, which differ in byte 5.
  int ExtendIdRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t flag5A, uint8_t b2,
                   uint8_t b3, uint8_t byte5);

 private:
  void Init();
  // The bank step of the senders: 0 to go on, 1 to refuse the command. `skip` is the bank-skip
  // flag the sender took (and cleared) on entry.
  int SwitchBankFor(HANDLE handle, const uint8_t* cdb, uint32_t direction, uint32_t length, bool skip,
                    bool checkAlways, bool reportRefusal);
  // Whether the bank image can hold bank `bank` of the current layout.
  bool BankFits(uint32_t bank) const;
  // The sector ranges: pieces of 128 sectors through the verifying wrappers.
  int MoveSectorRange(char drive, HANDLE handle, uint8_t* buffer, uint32_t first, uint32_t count, uint8_t read);
  // `NT_readwrite_sectors_Hverify` comparing in `scratch`, which a run of calls shares: a read-back
  // area made per piece cost the range more than its compares.
  int VerifiedPieces(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer, uint8_t read, uint8_t vendor,
                     uint8_t vendorArg, uint8_t big, uint32_t timeout, std::vector<uint8_t>& scratch);
  void WriteFailureReport(double elapsedMs, DWORD lastError, int result);
  // Commands are made on several worker threads.
  static std::atomic<uint32_t> s_objectCounter;
};

// A command set object for the network transport; it adds only a descriptor of its own.
class CNTCommandNet : public USBSCSICmd_ST {
 public:
  // The descriptor names the port as its drive number.
  explicit CNTCommandNet(int port);
  CNTCommandNet(const UFWDeviceDesc* desc, FILE* sharedLog);
  CNTCommandNet(const UFWDeviceDesc* desc, const char* logDir);
  CNTCommandNet();
  ~CNTCommandNet();

 protected:
  UFWDeviceDesc _netDesc;
};
