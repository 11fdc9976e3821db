// The NAND sequencer commands: script builders that spell out the flash's command, address and
// data cycles for the controller's sequencer, one class per flash maker.
//
// A script (at most 256 bytes):
//   CA L flags  body...  CE  A0 t0 t1 t2 t3 t4 t5  AE AF
// L counts the bytes from offset 3 up to and including the end byte CE; the six tail bytes are the
// address `BuildAddress` makes (two column bytes, then the row: page bits low, block above). The
// transport gets L + 12 bytes. Body opcodes: C2 command, AB address, DE data byte out, DB n bytes
// in, CB wait ready, CF 01 option, C0/C1/CC a compact group with A0 (tail column and row), A3 (tail
// row) or AA (the same as A0 in a data output after an array read), DC page data out, DA page
// data in, C3 (Hynix distribution read).
//
// `SQLCmd` holds the scripts every maker shares (status, wait, reset, one command, features, die
// select) and the one door scripts leave by, `IssueSQL`; the maker classes add erase, program,
// read and their vendor operations; the leaf classes the block operations callers use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "FH_Paramater.h"
#include "UFWCheck.h"

class UFWSCSICmd;
class SQLCmd;

// A new sequencer object for the flash of `fh`, carrying its scripts through `command`; the
// caller owns it.
SQLCmd* CreateSQLCmd(UFWSCSICmd* command, const FH_Paramater* fh, uint8_t eccBufferAddr, uint8_t dataBufferAddr);

class SQLCmd {
 public:
  static constexpr uint32_t kScriptBytes = 256;
  static constexpr uint32_t kReplyBytes = 512;
  static constexpr int kCeStatusEntries = 32;
  static constexpr uint32_t kPollReads = 4001;

  SQLCmd();
  virtual ~SQLCmd();
  SQLCmd(const SQLCmd&) = delete;
  SQLCmd& operator=(const SQLCmd&) = delete;

  // Results: 0, or the transport's code, unless an operation says otherwise.

  // ---- The operations, in their order ----
  // Mode: 0 no data, 1 write (program data), 2 read, 3 read the ECC buffer.
  virtual uint32_t IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                            uint32_t dataLength);
  virtual uint32_t BlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix, int8_t waitMode,
                              uint8_t sixAddress) = 0;
  virtual uint32_t PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                               uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache, uint8_t cacheLast,
                               int8_t waitMode, uint8_t sixAddress) = 0;
  virtual uint32_t PageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                            int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput, uint8_t eccRead,
                            uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36, int8_t waitMode,
                            uint8_t sixAddress) = 0;
  // With `record`, the CE's entry reads 80h while the read runs and the status after it. A
  // failed read hands back 0.
  virtual uint32_t ReadStatus(uint8_t ce, uint8_t* status, uint8_t command, uint8_t record);
  virtual uint32_t WaitReady(uint8_t ce);
  virtual uint32_t Reset(uint8_t ce, uint8_t command);
  virtual uint32_t GetFlashRegister(uint8_t ce, uint32_t offset, uint8_t* table, uint8_t die) = 0;
  virtual uint32_t SetFlashRegister(uint8_t ce, uint32_t offset, uint8_t value, uint8_t die) = 0;
  // lun -1: SET FEATURES (EFh); else the LUN form (D5h).
  virtual uint32_t SetFeature(uint8_t ce, uint8_t address, const uint8_t* params, uint8_t option, int8_t lun);
  // The four parameters; zeros after a failed read.
  virtual uint32_t GetFeature(uint8_t ce, uint8_t address, uint8_t* params, uint8_t option, int8_t lun);
  // 0 when the die answers `value` to its status, 1 on a failure or a mismatch.
  virtual uint32_t SelectDie(uint8_t ce, uint8_t die, uint8_t value);
  virtual uint32_t SetReadOffset(uint8_t ce, uint8_t slc, uint32_t count, const uint8_t* offsets, uint32_t block) = 0;
  // The die's OTP page into `data` (by the leaf's size flag): Hynix TLC and 3D leaves only.
  virtual uint32_t GetOTP(uint8_t ce, uint8_t die, uint8_t sizeFlag, uint8_t* data) = 0;
  virtual uint32_t ReadRetryRegisters(uint8_t ce, uint8_t* out) = 0;
  // The block operations ("D1": SLC mode). The block is the first of its plane group; a count of
  // 0 runs to the end of the block.
  virtual uint32_t PlaneEraseD1(uint8_t ce, uint32_t block, uint8_t planes) = 0;
  virtual uint32_t PlaneErase(uint8_t ce, uint32_t block, uint8_t planes) = 0;
  virtual uint32_t DumpWriteD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                               uint32_t pageLength, uint8_t planes, int8_t cache) = 0;
  virtual uint32_t DumpWrite(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                             uint32_t pageLength, uint8_t planes, int8_t cache) = 0;
  virtual uint32_t GroupWriteD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                                int32_t pageLength, uint8_t pattern, uint8_t planes, int8_t cache) = 0;
  virtual uint32_t GroupWrite(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                              int32_t pageLength, uint8_t pattern, uint8_t planes, int8_t cache) = 0;
  virtual uint32_t DumpReadD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                              uint32_t pageLength, uint8_t planes, uint8_t cache) = 0;
  virtual uint32_t DumpRead(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                            uint32_t pageLength, uint8_t planes, uint8_t cache) = 0;
  virtual uint32_t GroupReadDataD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                                   uint32_t pageLength, uint8_t planes, uint8_t cache) = 0;
  virtual uint32_t GroupReadData(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                                 uint32_t pageLength, uint8_t planes, uint8_t cache) = 0;
  virtual uint32_t GroupReadEccD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                                  uint32_t eccLength, uint8_t planes, uint8_t cache) = 0;
  virtual uint32_t GroupReadEcc(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                                uint32_t eccLength, uint8_t planes, uint8_t cache) = 0;
  virtual uint32_t DistRead(uint8_t ce, uint32_t block, uint32_t page, uint32_t shift, uint8_t* data, int32_t length,
                            int32_t mode, uint8_t extraCommand, uint8_t oneRegister) = 0;
  // Vendor mode and the flash ID: the makers that have them replace these.
  virtual uint32_t EnterVendorMode(uint8_t ce);
  virtual uint32_t ExitVendorMode(uint8_t ce);
  virtual uint32_t GetVendorValue(uint32_t ce, uint32_t* out);
  virtual uint32_t SendCommand(uint8_t ce, uint8_t command, uint8_t wait);
  virtual uint32_t ReadFlashID(uint8_t ce, uint8_t* out);
  virtual uint32_t ShiftReadList(uint8_t ce, uint8_t lun, uint32_t block, uint32_t page, uint8_t* data, uint8_t* mask,
                                 int32_t length) = 0;
  virtual uint32_t ShiftRead(uint8_t ce, uint8_t lun, uint32_t block, uint32_t page, uint8_t* data, uint8_t level,
                             int32_t length) = 0;
  virtual uint32_t ReadVendorStatus(uint8_t ce, uint8_t* out) = 0;
  virtual uint32_t SetVendorLevels(uint8_t ce, uint8_t a, uint8_t b) = 0;
  // The block number addresses use: the same number here.
  virtual uint32_t MapBlock(uint32_t block);
  // The six tail bytes for the page and block; `extraPages` is the extra page count of 3D flash of
  // Micron, Intel and YMTC (else 0). The answer means nothing.
  virtual uint32_t BuildAddress(uint8_t* tail, uint32_t page, uint32_t block, int32_t extraPages);
  // ceil(log2 n), 0 for n 0 and 1.
  virtual uint32_t CeilLog2(uint32_t n);
  // The pages of one block that an SLC (D1) group write reaches and its read takes back: a caller
  // that lays out a block page by page knows before any erase whether it fits. A form without
  // leaf page orders of its own puts no bound below the block's.
  virtual uint32_t GroupPagesD1();

  // ---- Settings ----
  void SetRunMode(uint32_t mode) { _runMode = mode; }
  void SetHynixTLC16Mode(uint8_t mode) { _hynixTLC16Mode = mode; }
  void SetFlashCmdTable(uint8_t* table) { _flashCmdTable = table; }
  void SetEraseWaitMode(uint8_t mode) { _eraseWaitMode = mode; }
  void SetErasePrefix(uint8_t on) { _erasePrefix = on != 0; }
  void SetpTLCMode(uint8_t on) { _pTLCMode = on != 0; }
  void SetNoDataCycle(uint8_t on) { _noDataCycle = on != 0; }
  void SetDataPhaseFlag(uint8_t on) { _dataPhaseFlag = on != 0; }
  bool DataPhaseFlag() const { return _dataPhaseFlag; }
  // The last status of the flash's CEs (`FlhNumber` of them, at most 32).
  void GetCEStatus(uint8_t* out) const;

  UFWSCSICmd* Command() const { return _scsi; }
  const FH_Paramater* Flash() const { return _fh; }
  uint8_t EccBufferAddr() const { return _eccBufferAddr; }
  uint8_t DataBufferAddr() const { return _dataBufferAddr; }
  // 1: the address cycles of erase, program and read are spelled out (AB steps).
  uint8_t SixAddress() const { return _sixAddress; }

  // ---- The erase, program and read bodies over the installed command-byte table ----
  // The table's entries by role: 1 SLC prefix, 2 native prefix of Micron/Intel/YMTC 3D flash, 3/5
  // erase setup and confirm, 6 between the planes of a Hynix erase, 7/8/9 program setup (one
  // plane, first, other planes), 11/12/13/14 program confirm (last plane, other planes, cache, TLC
  // page before the last of its word line), 15/16/17 read setup (one plane, other, last), 18/19
  // data output, 20/22 read confirm (last plane, other planes), 24/25 cache read and its end, 34
  // program confirm of a word line's last page on Hynix 3D TLC flash.
  //
  // A ce equal to `FlhNumber` (above 1) erases every CE. Wait 1 puts the wait opcode in the
  // script, 0 polls after it (an erase poll that runs out answers ERROR_TIMEOUT), other values
  // neither. Refused with 1, nothing sent: no table, 0 planes, a TLC operation whose pages per
  // word line come out 0, and a script that would not fit its 256 bytes.
  uint32_t TableBlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix, int8_t waitMode,
                           uint8_t sixAddress);
  // Page type: the high nibble the page's index in its word line; a low nibble asks for a TLC
  // pass prefix (1: 09h, else 0Dh).
  uint32_t TablePageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                            uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache, uint8_t cacheLast,
                            int8_t waitMode, uint8_t sixAddress);
  // The array read and the data output, in one script when the confirm byte is 30h and the
  // script waits, else in two (the data output addressing the word line the array read did).
  uint32_t TablePageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                         int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput, uint8_t eccRead,
                         uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36, int8_t waitMode,
                         uint8_t sixAddress);

  // ---- Status polling of the builders ----
  // Erase: (status AND E0h) = E0h; program and read (status AND 60h) = 40h, 20h after a cache
  // operation.
  static constexpr uint8_t kEraseMask = 0xE0, kEraseReady = 0xE0;
  static constexpr uint8_t kPageMask = 0x60, kPageReady = 0x40, kCacheReady = 0x20;
  // Status 70h with the CE's entry recorded until (status AND mask) = value, at most kPollReads
  // times. Running out answers ERROR_TIMEOUT when `judged` (erase), else 0: a ready flash (E0h)
  // never meets the program and read conditions, so running out cannot mean failure there.
  uint32_t PollStatus(uint8_t ce, uint8_t mask, uint8_t value, bool judged);

 protected:
  // Writes CA, L, the flags, the body, CE and the tail into `script` (256 bytes): its length, or
  // 0 when it would not fit (nothing written).
  uint32_t AssembleScript(uint8_t* script, uint8_t flags, const uint8_t* body, uint32_t bodyLength, uint32_t page,
                          uint32_t block, int32_t extraPages);
  // The library's report of an operation this class does not support: 0.
  uint32_t NotSupported();
  // Micron, Intel or YMTC 3D flash, whose native operations take a prefix and whose addresses
  // count the extra pages.
  bool IsMicronIntelYmtc3D() const;
  int32_t ExtraPages() const;
  // The SLC prefix into `body`: the table's, C2 DAh in the Hynix 16 nm TLC mode, none (reported)
  // in that mode on flash that is not `hynix`.
  void AddSlcPrefix(std::vector<uint8_t>& body, const uint8_t* t, bool hynix) const;
  // The erase and program bodies over the command-byte table `t`, for the installed table and
  // for the makers whose own bytes fit one; `hynix`: the Hynix differences (the byte between the
  // planes of an erase, the confirm of a 3D word line's last page, the 16 nm TLC mode's prefix).
  uint32_t EraseBody(const uint8_t* t, bool hynix, uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes,
                     uint8_t prefix, int8_t waitMode, uint8_t sixAddress);
  uint32_t ProgramBody(const uint8_t* t, bool hynix, uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase,
                       uint8_t slc, uint8_t* data, uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache,
                       uint8_t cacheLast, int8_t waitMode, uint8_t sixAddress);
  // The address and confirm of an array read with read setup 00h (Toshiba and Micron flash) into
  // `body`: 30h, 32h for a plane before the last, 31h for a cache read after its start (ready at
  // kCacheReady, into `expected`), 3Fh alone for the cache's end. The confirm.
  uint8_t ArrayReadSetup(std::vector<uint8_t>& body, const uint8_t* a, bool tlc, uint8_t planes, bool lastPlane,
                         uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t sixAddress, uint8_t* expected);

  UFWSCSICmd* _scsi;
  const FH_Paramater* _fh;
  uint8_t _eccBufferAddr;
  uint8_t _dataBufferAddr;
  uint8_t _hynixTLC16Mode;
  uint8_t* _flashCmdTable;
  uint8_t _ceStatus[kCeStatusEntries];
  uint8_t _sixAddress;
  uint8_t _eraseWaitMode;
  bool _erasePrefix;
  bool _pTLCMode;
  bool _noDataCycle;
  bool _dataPhaseFlag;
  uint32_t _runMode;

 private:
  friend SQLCmd* CreateSQLCmd(UFWSCSICmd*, const FH_Paramater*, uint8_t, uint8_t);
};

// Toshiba and SanDisk flash: the erase, program and read scripts with the Toshiba command bytes
// (or the table-driven bodies when a command-byte table is installed). Its leaves supply the
// block operations; its test-mode and register operations come with them.
class TSBSQLCmd : public SQLCmd {
 public:
  TSBSQLCmd() : _vendorMode(0) {}
  ~TSBSQLCmd() override = default;

  // As the table-driven bodies; the erase then reads the status of every CE it erased once more,
  // and a program's setup byte follows the plane alone (81h on a plane other than the first of
  // MLC flash, else 80h).
  uint32_t BlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix, int8_t waitMode,
                      uint8_t sixAddress) override;
  uint32_t PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                       uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache, uint8_t cacheLast,
                       int8_t waitMode, uint8_t sixAddress) override;
  uint32_t PageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                    int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput, uint8_t eccRead,
                    uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36, int8_t waitMode,
                    uint8_t sixAddress) override;
  // The test-mode and register operations. Registers number 256 or more (the flash's family);
  // beyond 256 the page select is register FFh. An offset at or beyond the count is refused with
  // 1 and nothing sent.
  uint32_t GetFlashRegister(uint8_t ce, uint32_t offset, uint8_t* table, uint8_t die) override;
  uint32_t SetFlashRegister(uint8_t ce, uint32_t offset, uint8_t value, uint8_t die) override;
  uint32_t GetOTP(uint8_t ce, uint8_t a, uint8_t b, uint8_t* data) override;
  uint32_t ReadRetryRegisters(uint8_t ce, uint8_t* out) override;
  uint32_t ReadVendorStatus(uint8_t ce, uint8_t* out) override;
  // Modes 0 to 3 (or the one-register form): a read with the shift in the read-level registers;
  // modes 1 to 3 between an entry and an exit of the vendor mode. Another mode is refused with 1.
  uint32_t DistRead(uint8_t ce, uint32_t block, uint32_t page, uint32_t shift, uint8_t* data, int32_t length,
                    int32_t mode, uint8_t extraCommand, uint8_t oneRegister) override;
  uint32_t EnterVendorMode(uint8_t ce) override;
  uint32_t ExitVendorMode(uint8_t ce) override;
  uint32_t GetVendorValue(uint32_t ce, uint32_t* out) override;
  uint32_t ReadFlashID(uint8_t ce, uint8_t* out) override;
  // Three reads of the page; mask bits are 1 where the first two agree. A length of 0 or below is
  // refused with 1.
  uint32_t ShiftReadList(uint8_t ce, uint8_t lun, uint32_t block, uint32_t page, uint8_t* data, uint8_t* mask,
                         int32_t length) override;
  uint32_t ShiftRead(uint8_t ce, uint8_t lun, uint32_t block, uint32_t page, uint8_t* data, uint8_t level,
                     int32_t length) override;
  // FFh keeps a level's default (20h, 48h).
  uint32_t SetVendorLevels(uint8_t ce, uint8_t a, uint8_t b) override;
  // The test-mode entry by flash generation: 3D TLC, planar designs 15h, 16h and 19h; other flash
  // is refused with 1.
  virtual uint32_t TSB_Entry(uint8_t ce);

 protected:
  // A script with a zero address tail.
  uint32_t FixedScript(uint8_t* script, const std::vector<uint8_t>& body);

  uint8_t _vendorMode;  // 1 while the flash is in its test mode
};

// The block operations of the Toshiba leaves, one loop per operation around the page scripts;
// the leaves differ in their page ranges and page numbers.
class TSBLeafSQLCmd : public TSBSQLCmd {
 public:
  enum class Cell { Mlc, Tlc, Tlc3D };

  uint32_t SetReadOffset(uint8_t ce, uint8_t slc, uint32_t count, const uint8_t* offsets, uint32_t block) override;
  uint32_t PlaneEraseD1(uint8_t ce, uint32_t block, uint8_t planes) override;
  uint32_t PlaneErase(uint8_t ce, uint32_t block, uint8_t planes) override;
  uint32_t DumpWriteD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                       uint8_t planes, int8_t cache) override;
  uint32_t DumpWrite(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                     uint8_t planes, int8_t cache) override;
  uint32_t GroupWriteD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, int32_t pageLength,
                        uint8_t pattern, uint8_t planes, int8_t cache) override;
  uint32_t GroupWrite(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, int32_t pageLength,
                      uint8_t pattern, uint8_t planes, int8_t cache) override;
  uint32_t DumpReadD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                      uint8_t planes, uint8_t cache) override;
  uint32_t DumpRead(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                    uint8_t planes, uint8_t cache) override;
  uint32_t GroupReadDataD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                           uint32_t pageLength, uint8_t planes, uint8_t cache) override;
  uint32_t GroupReadData(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                         uint8_t planes, uint8_t cache) override;
  uint32_t GroupReadEccD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t eccLength,
                          uint8_t planes, uint8_t cache) override;
  uint32_t GroupReadEcc(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t eccLength,
                        uint8_t planes, uint8_t cache) override;

  // The pages of a block in SLC (D1) or native mode.
  uint32_t PageLimit(bool d1);
  uint32_t GroupPagesD1() override { return _fh ? PageLimit(true) : 0; }
  // The run's page count: 0 for a first page at or past the limit.
  uint32_t ClampCount(bool d1, uint32_t first, uint32_t count);

 protected:
  TSBLeafSQLCmd(Cell cell, const char* name, const FH_Paramater* fh);
  void LogOperation(const char* operation);
  uint32_t Bits();
  uint32_t Write(const char* operation, bool d1, bool group, uint8_t ce, uint32_t block, uint32_t first, uint32_t count,
                 uint8_t* data, uint32_t pageLength, uint8_t pattern, uint8_t planes, int8_t cache);
  uint32_t Read(const char* operation, bool d1, uint8_t dataPhase, uint8_t ecc, uint8_t ce, uint32_t block,
                uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength, uint8_t planes, uint8_t cache);

  Cell _cell;
  const char* _name;
};

// Two-bit planar flash.
class TSBD2_SQLCmd : public TSBLeafSQLCmd {
 public:
  explicit TSBD2_SQLCmd(const FH_Paramater* fh) : TSBLeafSQLCmd(Cell::Mlc, "TSBD2_SQLCmd", fh) {}
};

// TLC planar flash: native writes program a word line's pages together, in the flash's pass order.
class TSBD3_SQLCmd : public TSBLeafSQLCmd {
 public:
  explicit TSBD3_SQLCmd(const FH_Paramater* fh) : TSBLeafSQLCmd(Cell::Tlc, "TSBD3_SQLCmd", fh) {}
  // Step n of a block's write (0 to 3W - 1, W word lines): the word line, and its pass (1 to 3)
  // in `type`. Each word line gets passes 1, 2 and 3 in order: the next word line's first pass
  // before this one's second, the one before's third after it.
  uint32_t TlcProgramOrder(uint32_t n, uint8_t* type);
};

// 3D flash.
class TSB3D_SQLCmd : public TSBLeafSQLCmd {
 public:
  explicit TSB3D_SQLCmd(const FH_Paramater* fh) : TSBLeafSQLCmd(Cell::Tlc3D, "TSB3D_SQLCmd", fh) {}
};

// The scripts of Micron, Intel and YMTC flash (or the table-driven bodies when a command-byte
// table is installed): the DAh/DFh erase and read, the EBh register write and the distribution
// read through the trim registers. The makers differ in their program setup and confirm bytes.
class MicronFamilySQLCmd : public SQLCmd {
 public:
  // Refused with 1, nothing sent: 0 planes, a script past its 256 bytes, a TLC data output
  // without pages per word line.
  uint32_t BlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix, int8_t waitMode,
                      uint8_t sixAddress) override;
  // A read with 30h that does not wait gets its data output after the poll.
  uint32_t PageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                    int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput, uint8_t eccRead,
                    uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36, int8_t waitMode,
                    uint8_t sixAddress) override;
  uint32_t GetFlashRegister(uint8_t ce, uint32_t offset, uint8_t* table, uint8_t die) override;
  // EBh with the register's two bytes; the die is not addressed.
  uint32_t SetFlashRegister(uint8_t ce, uint32_t offset, uint8_t value, uint8_t die) override;
  uint32_t GetOTP(uint8_t ce, uint8_t a, uint8_t b, uint8_t* data) override;
  uint32_t ReadRetryRegisters(uint8_t ce, uint8_t* out) override;
  // B16 flash only: the page read with the offset in the trim registers, which get their former
  // values back. A failed register read ends it before anything is changed; after a failed write
  // or read the registers already changed are put back. The first failure is answered.
  uint32_t DistRead(uint8_t ce, uint32_t block, uint32_t page, uint32_t shift, uint8_t* data, int32_t length,
                    int32_t mode, uint8_t extraCommand, uint8_t rawPage) override;
  uint32_t ShiftReadList(uint8_t ce, uint8_t lun, uint32_t block, uint32_t page, uint8_t* data, uint8_t* mask,
                         int32_t length) override;
  uint32_t ShiftRead(uint8_t ce, uint8_t lun, uint32_t block, uint32_t page, uint8_t* data, uint8_t level,
                     int32_t length) override;
  uint32_t ReadVendorStatus(uint8_t ce, uint8_t* out) override;
  uint32_t SetVendorLevels(uint8_t ce, uint8_t a, uint8_t b) override;

  static constexpr uint32_t kNoWordLine = 0xFFFF;
  // The word line of a page of B16 flash and its kind ('S', 'M' or 'T'), or kNoWordLine.
  uint32_t PageTypeIndex(int32_t page, char* kind);

 protected:
  MicronFamilySQLCmd() = default;
  int32_t MicronExtraPages() const;
  // The program script; `ymtc`: YMTC's setup (81h on the later planes of 3D TLC flash too) and
  // its 1Ah confirm for a TLC page before its word line's last.
  uint32_t ProgramScript(bool ymtc, uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc,
                         uint8_t* data, uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache,
                         uint8_t cacheLast, int8_t waitMode, uint8_t sixAddress);
};

// Micron and Intel flash: program setup 80h (81h on a plane other than the first of planar MLC
// flash) and confirms 11h, 15h, 10h. Its leaves supply the block operations.
class MicronSQLCmd : public MicronFamilySQLCmd {
 public:
  MicronSQLCmd() = default;
  ~MicronSQLCmd() override = default;

  uint32_t PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                       uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache, uint8_t cacheLast,
                       int8_t waitMode, uint8_t sixAddress) override;
};

// YMTC flash: the Micron family's scripts with its own program bytes (81h on a plane other than
// the first unless the flash is planar TLC; 1Ah for a TLC page before its word line's last). A
// multi-plane operation on flash that is not TLC is reported and still sent.
class YMTCSQLCmd : public MicronFamilySQLCmd {
 public:
  YMTCSQLCmd() = default;
  ~YMTCSQLCmd() override = default;

  uint32_t BlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix, int8_t waitMode,
                      uint8_t sixAddress) override;
  uint32_t PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                       uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache, uint8_t cacheLast,
                       int8_t waitMode, uint8_t sixAddress) override;
  uint32_t PageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                    int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput, uint8_t eccRead,
                    uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36, int8_t waitMode,
                    uint8_t sixAddress) override;

 private:
  void CheckPlaneMode(uint8_t planes) const;
};

// Hynix flash: the erase and program scripts with the Hynix bytes (D1h between the planes of an
// erase, 1Ah/22h and 23h on TLC), the read with its own cache and data-output forms, the 37h/36h
// register access, the 91h status and the distribution read through the read registers.
class HynixSQLCmd : public SQLCmd {
 public:
  HynixSQLCmd() = default;
  ~HynixSQLCmd() override = default;

  uint32_t BlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix, int8_t waitMode,
                      uint8_t sixAddress) override;
  uint32_t PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                       uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache, uint8_t cacheLast,
                       int8_t waitMode, uint8_t sixAddress) override;
  uint32_t PageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                    int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput, uint8_t eccRead,
                    uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36, int8_t waitMode,
                    uint8_t sixAddress) override;
  // 37h: the register's value into `table[0]` (0 after a failed read). The die is not addressed.
  uint32_t GetFlashRegister(uint8_t ce, uint32_t offset, uint8_t* table, uint8_t die) override;
  // 36h <register> <value> 16h.
  uint32_t SetFlashRegister(uint8_t ce, uint32_t offset, uint8_t value, uint8_t die) override;
  // The four retry registers (38h-3Bh) of design 16h flash, else the eight from B0h, in one script.
  uint32_t ReadRetryRegisters(uint8_t ce, uint8_t* out) override;
  // The page read at read level `level`, by the flash generation's template. Registers saved
  // before it get their values back after it; a failed save ends it before the read (with what
  // it already wrote put back). The read's result, else the first failed write-back.
  uint32_t DistRead(uint8_t ce, uint32_t block, uint32_t page, uint32_t level, uint8_t* data, int32_t length,
                    int32_t mode, uint8_t extraCommand, uint8_t oneRegister) override;
  uint32_t ShiftReadList(uint8_t ce, uint8_t lun, uint32_t block, uint32_t page, uint8_t* data, uint8_t* mask,
                         int32_t length) override;
  uint32_t ShiftRead(uint8_t ce, uint8_t lun, uint32_t block, uint32_t page, uint8_t* data, uint8_t level,
                     int32_t length) override;
  // 91h, on flash whose record allows it.
  uint32_t ReadVendorStatus(uint8_t ce, uint8_t* out) override;
  uint32_t SetVendorLevels(uint8_t ce, uint8_t a, uint8_t b) override;

 protected:
  // A script with a zero address tail.
  uint32_t FixedScript(uint8_t* script, const std::vector<uint8_t>& body);
};

// The block operations of the Hynix, YMTC and Micron leaves: one run frame (bound, pattern fill, stamp,
// plane loop, last flag, first failure) over the maker's builders; each leaf says which pages a
// run programs and reads.
template <class Maker>
class MakerLeafSQLCmd : public Maker {
 public:
  // Nothing to set up for these makers: nothing sent, 0.
  uint32_t SetReadOffset(uint8_t, uint8_t, uint32_t, const uint8_t*, uint32_t) override { return 0; }
  // None where the form cannot address its SLC pages.
  uint32_t GroupPagesD1() override {
    return this->_fh && Writable(true) ? std::min(Bound(true), ReadBound(true)) : 0;
  }
  uint32_t PlaneEraseD1(uint8_t ce, uint32_t block, uint8_t planes) override;
  uint32_t PlaneErase(uint8_t ce, uint32_t block, uint8_t planes) override;
  // A start at or past the block's end is an empty run (0); a count of 0, or one past the end,
  // runs to the end. Refused with 1, nothing sent: native pages without pages per word line.
  uint32_t DumpWriteD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                       uint8_t planes, int8_t cache) override;
  uint32_t DumpWrite(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                     uint8_t planes, int8_t cache) override;
  // Patterns: 0 random bytes, 1 the byte index halved at even offsets, 2 the caller's pages, 3 FFh;
  // 0 and 1 carry the block and the run's page at every 256 bytes. A negative length is refused.
  uint32_t GroupWriteD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, int32_t pageLength,
                        uint8_t pattern, uint8_t planes, int8_t cache) override;
  uint32_t GroupWrite(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, int32_t pageLength,
                      uint8_t pattern, uint8_t planes, int8_t cache) override;
  // Reads of a run: plane p's page i lands at data + (p x count + i) x length. One plane without
  // the cache: one script per page; several: the array reads of a page's planes, then their
  // transfers; with the cache: each page's transfer follows the next page's array reads. The
  // bounds of the writes hold; TLC reads without pages per word line are refused with 1.
  uint32_t DumpReadD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                      uint8_t planes, uint8_t cache) override;
  uint32_t DumpRead(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                    uint8_t planes, uint8_t cache) override;
  uint32_t GroupReadDataD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                           uint32_t pageLength, uint8_t planes, uint8_t cache) override;
  uint32_t GroupReadData(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t pageLength,
                         uint8_t planes, uint8_t cache) override;
  // The ECC result of each page: the low byte of the length counts its bytes.
  uint32_t GroupReadEccD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t eccLength,
                          uint8_t planes, uint8_t cache) override;
  uint32_t GroupReadEcc(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t eccLength,
                        uint8_t planes, uint8_t cache) override;

  // One page program of a run: page (or word line), SLC flag, page-type byte, and where its data
  // lies in the caller's buffer, in pages.
  struct Program {
    uint32_t page;
    uint8_t slc;
    uint8_t type;
    uint32_t slot;
  };

 protected:
  MakerLeafSQLCmd(const char* name, const FH_Paramater* fh) : _name(name) { this->_fh = fh; }
  // Pages of one word line.
  uint32_t Bits() { return this->CeilLog2(this->_fh->LevelCount()); }
  // The run bound of the form, in the iterations of its run.
  virtual uint32_t Bound(bool d1) = 0;
  // Whether the form can address its pages at all.
  virtual bool Writable(bool d1) = 0;
  // The programs of iteration i, run value v (start + i).
  virtual void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) = 0;
  // The erase of the leaf; the maker's erase of the block group by default.
  virtual uint32_t Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes);
  // The page a read of run value v addresses, and its SLC flag; the bound of the reads.
  virtual uint32_t ReadPage(bool d1, uint32_t v, uint8_t* slc) {
    *slc = d1 ? 1 : 0;
    return v;
  }
  virtual uint32_t ReadBound(bool d1) { return Bound(d1); }
  // Whether a group write with a pattern outside 0 to 3 is reported (the buffer is left as it is).
  virtual bool ReportsUnknownPattern(bool d1) { return d1; }
  // Feature D2h cleared and command 40h: the die leaves its TLC mode before an SLC erase. Their
  // results do not decide the erase's.
  void LeaveTlcMode(uint8_t ce);
  void LogOperation(const char* operation);

 private:
  uint32_t Write(const char* operation, bool d1, bool group, uint8_t ce, uint32_t block, uint32_t first, uint32_t count,
                 uint8_t* data, int32_t pageLength, uint8_t pattern, uint8_t planes, int8_t cache);
  uint32_t Read(const char* operation, bool d1, uint8_t group, uint8_t ecc, uint8_t ce, uint32_t block, uint32_t first,
                uint32_t count, uint8_t* data, uint32_t pageLength, uint8_t planes, uint8_t cache);
  const char* _name;
};
extern template class MakerLeafSQLCmd<HynixSQLCmd>;
extern template class MakerLeafSQLCmd<YMTCSQLCmd>;
extern template class MakerLeafSQLCmd<MicronSQLCmd>;

// The Micron and Intel leaves: two-bit planar, TLC planar and 3D flash. A group write with an
// unknown pattern writes the buffer as it is, unreported.
class MicronLeafSQLCmd : public MakerLeafSQLCmd<MicronSQLCmd> {
 public:
  // Planar flash has no read offsets to set: reported, nothing sent, 0.
  uint32_t SetReadOffset(uint8_t ce, uint8_t slc, uint32_t count, const uint8_t* offsets, uint32_t block) override;

 protected:
  using MakerLeafSQLCmd::MakerLeafSQLCmd;
  bool ReportsUnknownPattern(bool) override { return false; }
};
// SLC runs on the even pages, with the SLC prefix.
class IMD2_SQLCmd : public MicronLeafSQLCmd {
 public:
  explicit IMD2_SQLCmd(const FH_Paramater* fh) : MicronLeafSQLCmd("IMD2_SQLCmd", fh) {}

 protected:
  uint32_t ReadPage(bool d1, uint32_t v, uint8_t* slc) override;
  uint32_t Bound(bool d1) override;
  bool Writable(bool) override { return true; }
  void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) override;
};
// SLC runs address the die after it left its TLC mode (the SLC erase does that), without a
// prefix. A native run programs each page of its sequence once, at its own number, with its
// index in the word line as page type: a block written so reads back page for page.
class IMD3_SQLCmd : public MicronLeafSQLCmd {
 public:
  explicit IMD3_SQLCmd(const FH_Paramater* fh) : MicronLeafSQLCmd("IMD3_SQLCmd", fh) {}

 protected:
  uint32_t ReadPage(bool d1, uint32_t v, uint8_t* slc) override;
  uint32_t Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) override;
  uint32_t Bound(bool d1) override;
  bool Writable(bool d1) override;
  void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) override;
};
// The parts whose rows take six address cycles get them spelled out. Native pages are
// programmed as the word line's last page type.
class IM3D_SQLCmd : public MicronLeafSQLCmd {
 public:
  explicit IM3D_SQLCmd(const FH_Paramater* fh) : MicronLeafSQLCmd("IM3D_SQLCmd", fh) {
    if (fh && (fh->bB17A || fh->bN28A)) _sixAddress = 1;
  }
  // Up to four offset bytes as read-retry feature 89h, read back: the first transport failure,
  // else 1 when the read-back differs, else 0. More than four bytes are reported; the first four
  // are written.
  uint32_t SetReadOffset(uint8_t ce, uint8_t slc, uint32_t count, const uint8_t* offsets, uint32_t block) override;

 protected:
  uint32_t Bound(bool d1) override;
  bool Writable(bool d1) override;
  void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) override;
};

// The Hynix leaves: two-bit planar, TLC planar and 3D flash. SLC runs of two-bit flash take the
// even pages; an erase of 0 planes erases one.
class HynixLeafSQLCmd : public MakerLeafSQLCmd<HynixSQLCmd> {
 protected:
  using MakerLeafSQLCmd::MakerLeafSQLCmd;
  // Reset, select die `die` (78h), enter the OTP mode (17h 04h 19h DAh), read the page that
  // `selector` names into `data` (`kib` KiB), reset out of the mode: one script.
  uint32_t ReadOtpPage(uint8_t ce, uint8_t die, uint8_t selector, uint32_t kib, uint8_t* data);
  uint32_t Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) override;
};
class HYXD2_SQLCmd : public HynixLeafSQLCmd {
 public:
  explicit HYXD2_SQLCmd(const FH_Paramater* fh) : HynixLeafSQLCmd("HYXD2_SQLCmd", fh) {}
  // Two-bit flash has no OTP page to read: nothing sent, 0.
  uint32_t GetOTP(uint8_t ce, uint8_t die, uint8_t sizeFlag, uint8_t* data) override;

 protected:
  uint32_t ReadPage(bool d1, uint32_t v, uint8_t* slc) override;
  uint32_t Bound(bool d1) override;
  bool Writable(bool) override { return true; }
  void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) override;
};
// Native runs count program steps: each gives one word line's pages one of their three passes.
class HYXD3_SQLCmd : public HynixLeafSQLCmd {
 public:
  explicit HYXD3_SQLCmd(const FH_Paramater* fh) : HynixLeafSQLCmd("HYXD3_SQLCmd", fh) {}
  // Page 22h: 576 bytes with the size flag, else 4496; `data` holds 1 or 5 KiB.
  uint32_t GetOTP(uint8_t ce, uint8_t die, uint8_t sizeFlag, uint8_t* data) override;
  // Step `step` of a native block write: the word line, and its pass (1 to 3) in `type`. Each
  // word line gets its passes in order, over 3 x the word lines of the block.
  virtual uint32_t TlcProgramStep(uint32_t step, uint8_t* type);

 protected:
  uint32_t Bound(bool d1) override;
  // The opening steps address word lines 0 to 2: a native write needs three.
  bool Writable(bool d1) override;
  void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) override;
};
class HYX3D_SQLCmd : public HynixLeafSQLCmd {
 public:
  explicit HYX3D_SQLCmd(const FH_Paramater* fh) : HynixLeafSQLCmd("HYX3D_SQLCmd", fh) {}
  // The page by the flash generation: 816 bytes with the size flag, else 5616; `data` holds 1 or
  // 6 KiB. A generation without an OTP page for the cells is refused with 1, nothing sent.
  uint32_t GetOTP(uint8_t ce, uint8_t die, uint8_t sizeFlag, uint8_t* data) override;

 protected:
  uint32_t Bound(bool d1) override;
  bool Writable(bool d1) override;
  void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) override;
};

// The YMTC leaves. Erases of 0 planes, and of more than one on two-bit flash, are refused.
class YmtcLeafSQLCmd : public MakerLeafSQLCmd<YMTCSQLCmd> {
 protected:
  using MakerLeafSQLCmd::MakerLeafSQLCmd;
  uint32_t Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) override;
};
class YMTCD2_SQLCmd : public YmtcLeafSQLCmd {
 public:
  explicit YMTCD2_SQLCmd(const FH_Paramater* fh) : YmtcLeafSQLCmd("YMTCD2_SQLCmd", fh) {}

 protected:
  uint32_t ReadPage(bool d1, uint32_t v, uint8_t* slc) override;
  uint32_t Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) override;
  uint32_t Bound(bool d1) override;
  bool Writable(bool) override { return true; }
  void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) override;
};
// Its SLC forms program native pages one at a time; an SLC erase switches the die with feature
// D2h and command 40h first. Native runs program one word line per iteration.
class YMTCD3_SQLCmd : public YmtcLeafSQLCmd {
 public:
  explicit YMTCD3_SQLCmd(const FH_Paramater* fh) : YmtcLeafSQLCmd("YMTCD3_SQLCmd", fh) {}

 protected:
  // Native reads address pages, n to a word line.
  uint32_t ReadPage(bool d1, uint32_t v, uint8_t* slc) override;
  uint32_t ReadBound(bool d1) override;
  uint32_t Erase(bool d1, uint8_t ce, uint32_t block, uint8_t planes) override;
  uint32_t Bound(bool d1) override;
  bool Writable(bool d1) override;
  void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) override;
};
// 3D flash always gets its address cycles spelled out.
class YMTC3D_SQLCmd : public YmtcLeafSQLCmd {
 public:
  explicit YMTC3D_SQLCmd(const FH_Paramater* fh) : YmtcLeafSQLCmd("YMTC3D_SQLCmd", fh) { _sixAddress = 1; }

 protected:
  uint32_t Bound(bool d1) override;
  bool Writable(bool d1) override;
  void Programs(bool d1, bool group, uint32_t v, uint32_t i, std::vector<Program>& out) override;
};

// Samsung flash: the shared scripts only; every maker and leaf operation is not supported.
class SamsungSQLCmd : public SQLCmd {
 public:
  SamsungSQLCmd() = default;
  ~SamsungSQLCmd() override = default;

  uint32_t BlockErase(uint8_t, uint32_t, uint8_t, uint8_t, uint8_t, int8_t, uint8_t) override;
  uint32_t PageProgram(uint8_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t*, uint32_t, uint8_t, uint8_t, uint8_t,
                       uint8_t, int8_t, uint8_t) override;
  uint32_t PageRead(uint8_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t*, int32_t, uint8_t, uint8_t, uint8_t,
                    uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, int8_t, uint8_t) override;
  uint32_t GetFlashRegister(uint8_t, uint32_t, uint8_t*, uint8_t) override;
  uint32_t SetFlashRegister(uint8_t, uint32_t, uint8_t, uint8_t) override;
  uint32_t SetReadOffset(uint8_t, uint8_t, uint32_t, const uint8_t*, uint32_t) override;
  uint32_t GetOTP(uint8_t, uint8_t, uint8_t, uint8_t*) override;
  uint32_t ReadRetryRegisters(uint8_t, uint8_t*) override;
  uint32_t PlaneEraseD1(uint8_t, uint32_t, uint8_t) override;
  uint32_t PlaneErase(uint8_t, uint32_t, uint8_t) override;
  uint32_t DumpWriteD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, int8_t) override;
  uint32_t DumpWrite(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, int8_t) override;
  uint32_t GroupWriteD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, uint8_t, uint8_t, int8_t) override;
  uint32_t GroupWrite(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, uint8_t, uint8_t, int8_t) override;
  uint32_t DumpReadD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override;
  uint32_t DumpRead(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override;
  uint32_t GroupReadDataD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override;
  uint32_t GroupReadData(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override;
  uint32_t GroupReadEccD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override;
  uint32_t GroupReadEcc(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override;
  uint32_t DistRead(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, int32_t, uint8_t, uint8_t) override;
  uint32_t ShiftReadList(uint8_t, uint8_t, uint32_t, uint32_t, uint8_t*, uint8_t*, int32_t) override;
  uint32_t ShiftRead(uint8_t, uint8_t, uint32_t, uint32_t, uint8_t*, uint8_t, int32_t) override;
  uint32_t ReadVendorStatus(uint8_t, uint8_t*) override;
  uint32_t SetVendorLevels(uint8_t, uint8_t, uint8_t) override;
};
