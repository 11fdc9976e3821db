// The NAND flash behind a maker controller and its sequencer, as tests see them.
//
// Settings in DriveSpec::sections["flash"], all optional:
//   "id"               array of bytes   the flash ID: 90h answers it, and the controller's flash-ID
//                                       reply 06 56 gives it for every CE when "flashIds" is unset
//   "ces", "dies"      CEs, and dies (LUNs) per CE (default 1, 1)
//   "planes"           default 1; a block's plane is block modulo planes
//   "blocksPerDie"     default 64
//   "dieStride"        the block address where die 1 starts in the firmware's direct commands (die
//                      d at d x the stride; default "blocksPerDie", at least that)
//   "pagesPerBlock"    P, default 64: the word lines with "wordline" addressing
//   "extraPages"       E, the extra page count of 3D flash (default 0)
//   "pagesPerWordLine" 1 to 4 (default 1)
//   "pageBytes", "spareBytes"   default 4096 and 0: the page register holds both
//   "frames"           ECC frames per page (default 4)
//   "errorCountWidth"  1 or 4 bytes per frame in the error report (default 1)
//   "addressing"       "wordline" (prefixes 01h-03h pick the page of the word line addressed) or
//                      "linear" (every page has its own row address); default "wordline"
//   "busyReads"        status reads that show busy (80h) after each operation (default 0)
// Row addresses follow the library's address builder: page bits from the larger of P and E (13
// above 4096 ... 9 above 256 for P; 7 for P 128, 6 for P 64, else 8), the block above them, the
// die above the blocks.
//
// The sequencer (ISP stage): 06 FC <buffer> <n> stores data in a buffer (n whole 512-byte blocks
// and a remainder below one more; the same for 06 FD) (0: the page data DC
// takes, data and spare a page); 06 FE with byte 3 the 512-byte script blocks and byte 6 the CE
// runs the script in them; 06 FD <s> <n> answers buffer s: 0 what DB and DA read, 2 the frame
// error counts of the last page read, 3 the completion word (0, or 1 + the index of the opcode
// that failed, little-endian), 4 the block `setReplyBlock` set. A script whose frame does not
// hold ends in CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN PARAMETER LIST and runs
// nothing. While the controller's "sequencerData"/"sequencerSram" bytes (or setSequencerFill)
// are set, a trigger answers with them and runs nothing.
//
// Toshiba test mode, per CE: 5Ch C5h enter it, FFh leaves it; 55h or 56h <register> <value>
// writes a register of the selected die (register FFh is the page select: registers 256 to 511 on
// page 1); 00h <register> 5Fh answers the register to the next data output; a read confirmed with
// AEh loads the page register as 30h does. Other test-mode commands are recorded.
//
// Hynix read registers, per CE and die: 36h <register> <value> ... 16h writes them, 37h
// <register> answers one to the next data output. C3 <operand> in a script is recorded.
//
// Status: E0h ready and passed, E1h after an erase or program of a failing block, 80h for the
// busy reads after an operation, the queued bytes first, 80h for ever on a never-ready CE.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {
class Drive;

namespace nand {

constexpr size_t kScriptsKept = 1024;

struct ScriptEntry {
  std::vector<uint8_t> script;        // L + 12 bytes; every byte sent when the frame did not hold
  uint8_t ce = 0;                     // trigger byte 6
  std::array<uint8_t, 16> trigger{};  // the 06 FE block
  uint32_t dataOutLength = 0;         // bytes 06 FC 00 brought since the script before
  bool accepted = false;              // the frame held and the script ran
  uint32_t completion = 0;
  int readBuffer = -1;  // the first 06 FD after it: its buffer and length
  uint32_t readLength = 0;
};

// Oldest first, the newest kScriptsKept.
std::vector<ScriptEntry> scriptJournal(Drive& d);
void clearScriptJournal(Drive& d);

// Every program of the CE's pages through the sequencer, oldest first: the page of the block
// (word line x pages per word line + the page of the word line) and the TLC pass prefix it came
// with (09h, 0Dh; 0 none). Planar TLC without page prefixes (addressing "wordline", more than one
// page per word line) takes a word line's pages in order, each but the last confirmed with 1Ah,
// and programs them together on the last page's 10h.
struct ProgramEvent {
  uint32_t die, block, page;
  uint8_t pass;
};
std::vector<ProgramEvent> programLog(Drive& d, uint32_t ce);
void clearProgramLog(Drive& d, uint32_t ce);

// Data and spare as programmed; an erased page reads FFh.
std::vector<uint8_t> pageData(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page);
bool pageIsSlc(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page);
// lun -1: the features of SET/GET FEATURES (EFh/EEh); else D5h/D4h of that LUN.
std::array<uint8_t, 4> feature(Drive& d, uint32_t ce, int lun, uint8_t address);
void queueStatus(Drive& d, uint32_t ce, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> statusQueue(Drive& d, uint32_t ce);
// Erases and programs of the block report FAIL.
void markFailingBlock(Drive& d, uint32_t ce, uint32_t die, uint32_t block);
// Faults of the firmware's direct commands (06 F6): a read of the page gives its data with `perKiB[k]` bits
// flipped in KiB k (empty: none); a program of the page (a sequencer's too) fails and leaves it as it was; an
// erase of the block fails (its programs still work); a read of the page (page, block or frame read) does not
// correct and ends in MEDIUM ERROR, UNRECOVERED READ ERROR, the array keeping its data (the sequencer's raw reads
// still give it). Power cycles keep them.
void setReadBitFlips(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page,
                     const std::vector<uint32_t>& perKiB);
void setProgramFails(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page, bool on = true);
void setEraseFails(Drive& d, uint32_t ce, uint32_t die, uint32_t block, bool on = true);
void setReadFails(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page, bool on = true);
void setNeverReady(Drive& d, uint32_t ce, bool on);
// The row cycles (3 or 4, as "rowCycles") and the pages a block of the fitted parts: a test that
// drives parts of several kinds through one drive changes them between its cases.
void fitParts(Drive& d, uint32_t rowCycles, uint32_t pagesPerBlock);
// The error count of each frame a read of the page reports (default 0).
void setErrorCounts(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page,
                    const std::vector<uint32_t>& counts);
// The read offsets under which the page's counts fall to 0: every listed feature (LUN -1: SET
// FEATURES EFh of the CE, else D5h of that LUN; addresses such as 89h/8Ah, 12h-14h, 87h/97h,
// 8Bh/9Bh) holds its four values. Under any other values the counts stand.
struct ClearingFeature {
  int lun;
  uint8_t address;
  std::array<uint8_t, 4> params;
};
void setErrorCountsCleared(Drive& d, uint32_t ce, uint32_t die, uint32_t block, uint32_t page,
                           const std::vector<ClearingFeature>& when);
// What 06 FD 4 answers (512 bytes, zero-padded).
void setReplyBlock(Drive& d, const std::vector<uint8_t>& bytes);
// Command cycles the model does not know, kept in order and otherwise ignored.
std::vector<uint8_t> recordedCommands(Drive& d, uint32_t ce);
// Test-mode registers (0 to 511) of a die; a preset value is also the one after power-on.
uint8_t testRegister(Drive& d, uint32_t ce, uint32_t die, uint32_t index);
void setTestRegister(Drive& d, uint32_t ce, uint32_t die, uint32_t index, uint8_t value);
bool inTestMode(Drive& d, uint32_t ce);
// The registers of EBh <a1> <a2> <a3> <value> (the values written to DF 80h are also recorded)
// and EAh <a1> <a2> <a3>, which answers four bytes, the register first, to the next data output.
uint8_t makerRegister(Drive& d, uint32_t ce, uint16_t address);
void setMakerRegister(Drive& d, uint32_t ce, uint16_t address, uint8_t value);
// The read registers of 36h <register> <value> ... 16h (several pairs before one 16h take effect
// together) and 37h <register>, which answers the register to the next data output; per CE and
// selected die. A preset value is also the one after power-on.
uint8_t readRegister(Drive& d, uint32_t ce, uint32_t die, uint8_t address);
void setReadRegister(Drive& d, uint32_t ce, uint32_t die, uint8_t address, uint8_t value);
// The Hynix OTP pages: 78h <row of three cycles> names the die (the third cycle), 17h 04h 19h
// DAh enter the OTP mode, where 00h, two column cycles, the page's command cycle (22h, 2Eh ...),
// two row cycles and 30h load the page that tests set for the CE, die and page (zeros otherwise);
// FFh leaves the mode. Outside it these commands keep their usual meaning.
void setOtpPage(Drive& d, uint32_t ce, uint8_t die, uint8_t page, const std::vector<uint8_t>& bytes);
bool inOtpMode(Drive& d, uint32_t ce);
// The operands of the C3 opcodes the CE's scripts carried, in order.
std::vector<uint8_t> scriptMarks(Drive& d, uint32_t ce);

}  // namespace nand
}  // namespace sim
