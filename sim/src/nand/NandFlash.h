// The NAND flash behind the maker controller's sequencer: chip enables with dies, planes, blocks
// and pages, driven cycle by cycle (command, address, data in, data out) as the sequencer's
// opcodes drive the flash bus. The array is kept sparse and, when a store file is given, in an
// append-only file that replays on the next start (it outlives a power cycle of the controller).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace sim {
namespace nand {

struct Config {
  std::vector<uint8_t> id;  // answered to 90h
  uint32_t ces = 1;
  uint32_t dies = 1;  // LUNs per CE
  uint32_t planes = 1;
  uint32_t blocksPerDie = 64;
  uint32_t pagesPerBlock = 64;  // P: the word lines with "wordline" addressing
  uint32_t extraPages = 0;      // E: the extra page count of 3D flash
  uint32_t pagesPerWordLine = 1;
  uint32_t pageBytes = 4096;
  uint32_t spareBytes = 0;
  uint32_t frames = 4;           // ECC frames per page
  uint32_t errorCountWidth = 1;  // 1 or 4 bytes a frame
  bool wordLineAddressing = true;
  uint32_t busyReads = 0;  // status reads that show busy after each operation
  uint32_t rowCycles = 3;  // row address cycles of erase, program and read (4 on six-cycle parts)
  // A page programmed again without an erase, or a native page programmed after pages two word
  // lines above it, reads back corrupted (otherwise a second program keeps the AND of both).
  bool strictProgramOrder = false;
  // Block addresses of the firmware's page operations: die d starts at d x the stride (0: the
  // blocks of a die, so die = block / blocksPerDie).
  uint32_t dieStride = 0;

  uint32_t registerBytes() const { return pageBytes + spareBytes; }
  uint32_t pagesPerBlockTotal() const;
  // Page bits of a row address, by the rules the library's address builder follows.
  uint32_t pageBits() const;
  // Block bits of a row, above the page bits; the LUN bits lie above them, as a chip decodes them.
  uint32_t blockBits() const;
  uint32_t addressCycles() const { return rowCycles + 2; }
  uint32_t blockStride() const { return dieStride ? dieStride : std::max<uint32_t>(blocksPerDie, 1); }
};

struct PageKey {
  uint32_t ce, die, block, page;
  bool operator<(const PageKey& o) const {
    return std::tie(ce, die, block, page) < std::tie(o.ce, o.die, o.block, o.page);
  }
};

class Flash {
 public:
  Flash(Config config, std::filesystem::path store);

  const Config& config() const { return config_; }

  // ---- The bus, one cycle at a time ----
  void command(uint32_t ce, uint8_t cmd);
  void address(uint32_t ce, uint8_t a);
  void dataIn(uint32_t ce, uint8_t d);
  uint8_t dataOut(uint32_t ce);
  // Page data: `n` bytes into the addressed page register at its column; the count taken.
  size_t pageIn(uint32_t ce, const uint8_t* data, size_t n);
  // Up to `n` bytes of the page register from its column.
  std::vector<uint8_t> pageOut(uint32_t ce, size_t n);
  // The spare bytes of the page register the CE's data output comes from (the last page read).
  std::vector<uint8_t> outRegisterSpare(uint32_t ce) const;
  // The sequencer's wait: false when the CE never gets ready.
  bool waitReady(uint32_t ce);
  // The error count of each frame of the page whose data the CE put out last (of the last page
  // loaded before any output).
  std::vector<uint32_t> lastReadErrors(uint32_t ce) const;
  // The volatile state after power-on: registers, features, modes. The array and what tests set
  // stay.
  void powerOn();

  // ---- The controller firmware's own page operations (the direct vendor commands) ----
  // The block counts over the dies of the CE (die = block / the die stride, the block of the die
  // the rest); the page is the page of the block. Each answers false for an address outside the
  // array or a failing block, and then changes nothing. A native program (not `slc`) below a page
  // programmed since the block's erase fails too: multi-level cells take a block's pages upwards.
  bool firmwareProgram(uint32_t ce, uint32_t block, uint32_t page, const uint8_t* data, size_t n, bool slc);
  bool firmwareRead(uint32_t ce, uint32_t block, uint32_t page, std::vector<uint8_t>& out) const;
  bool firmwareErase(uint32_t ce, uint32_t block);
  // What a status read of the CE answers now (it takes a queued byte or a busy read, as 70h
  // does): E0h, E1h after a failed program or erase, 80h busy.
  uint8_t firmwareStatus(uint32_t ce);

  // Splits a block address of the firmware's page operations into (die, block of the die):
  // false when it lies outside the array.
  bool firmwareBlock(uint32_t block, uint32_t& die, uint32_t& inDie) const;

  // ---- Tests ----
  // Faults of the firmware's page operations: the data of a page read back with bits flipped,
  // `perKiB[k]` of them in its KiB k; a page whose program fails (the page keeps what it held);
  // a block whose erase fails (programs still work).
  void setReadBitFlips(uint32_t ce, uint32_t die, uint32_t block, uint32_t page, const std::vector<uint32_t>& perKiB);
  void setProgramFails(uint32_t ce, uint32_t die, uint32_t block, uint32_t page, bool on);
  void setEraseFails(uint32_t ce, uint32_t die, uint32_t block, bool on);
  // A page whose reads by the firmware do not correct (the array keeps its data).
  void setReadFails(uint32_t ce, uint32_t die, uint32_t block, uint32_t page, bool on);
  // Whether the firmware's read of the page (its block counted over the dies) does not correct.
  bool firmwareReadFails(uint32_t ce, uint32_t block, uint32_t page) const;
  std::vector<uint8_t> pageData(uint32_t ce, uint32_t die, uint32_t block, uint32_t page) const;
  bool pageIsSlc(uint32_t ce, uint32_t die, uint32_t block, uint32_t page) const;
  bool pageProgrammed(uint32_t ce, uint32_t die, uint32_t block, uint32_t page) const;
  // The page the CE's last array read loaded (false before any, or outside the array).
  bool lastReadPage(uint32_t ce, PageKey& key) const;
  // Whether a page of the array was ever programmed or a block erased (power cycles keep it).
  bool everWritten() const { return everWritten_; }
  // Every program of the CE's pages through the bus (power cycles keep it), oldest first, with the pass prefix (09h,
  // 0Dh) the program came with, 0 for none. An erase does not clear it: a test sees a page programmed twice between
  // erases by its place in the list.
  struct ProgramEvent {
    uint32_t die, block, page;
    uint8_t pass;
  };
  std::vector<ProgramEvent> programLog(uint32_t ce) const;
  void clearProgramLog(uint32_t ce);
  // lun -1: the CE's own features (EFh/EEh).
  std::array<uint8_t, 4> feature(uint32_t ce, int lun, uint8_t address) const;
  void queueStatus(uint32_t ce, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> statusQueue(uint32_t ce) const;
  void markFailing(uint32_t ce, uint32_t die, uint32_t block);
  void setNeverReady(uint32_t ce, bool on);
  void fitParts(uint32_t rowCycles, uint32_t pagesPerBlock) {
    config_.rowCycles = rowCycles;
    config_.pagesPerBlock = pagesPerBlock;
  }
  void setErrorCounts(uint32_t ce, uint32_t die, uint32_t block, uint32_t page, const std::vector<uint32_t>& counts);
  // The page's counts read 0 while every listed feature (LUN -1: the CE's own) holds its value.
  struct FeatureValue {
    int lun;
    uint8_t address;
    std::array<uint8_t, 4> params;
  };
  void setErrorCountsCleared(uint32_t ce, uint32_t die, uint32_t block, uint32_t page,
                             const std::vector<FeatureValue>& when);
  // Command cycles the model took without acting on them, in order.
  std::vector<uint8_t> recordedCommands(uint32_t ce) const;
  // What the chip refused (an address outside the array, cycles that do not make a command, a
  // plane group it cannot run, a LUN it does not have) and the pages it corrupted, in order.
  std::vector<std::string> faults(uint32_t ce) const;
  void clearFaults(uint32_t ce);
  // The test-mode registers of a die (0 to 511; page select through register FFh).
  uint8_t testRegister(uint32_t ce, uint32_t die, uint32_t index) const;
  void setTestRegister(uint32_t ce, uint32_t die, uint32_t index, uint8_t value);
  bool inTestMode(uint32_t ce) const;
  // Registers of the EBh/EAh commands by their first two address bytes (DF80h, 8204h ...).
  uint8_t makerRegister(uint32_t ce, uint16_t address) const;
  void setMakerRegister(uint32_t ce, uint16_t address, uint8_t value);
  // Registers of 36h ... 16h and 37h, by CE, die and address.
  uint8_t readRegister(uint32_t ce, uint32_t die, uint8_t address) const;
  void setReadRegister(uint32_t ce, uint32_t die, uint8_t address, uint8_t value);
  // OTP pages by CE, die byte and page command; zeros when unset.
  void setOtpPage(uint32_t ce, uint8_t die, uint8_t page, const std::vector<uint8_t>& bytes);
  bool inOtpMode(uint32_t ce) const;
  // The sequencer's C3 operands on the CE.
  void scriptMark(uint32_t ce, uint8_t operand);
  std::vector<uint8_t> scriptMarks(uint32_t ce) const;

 private:
  struct Row {
    bool valid = false;
    uint32_t die = 0, block = 0, page = 0;
    uint32_t plane = 0;
  };
  struct Register {
    std::vector<uint8_t> bytes;
    uint32_t column = 0;
    std::vector<uint32_t> errors;  // the frame error counts of the page loaded
  };
  struct Ce {
    bool testMode = false;                                    // after 5Ch C5h, until FFh
    std::map<uint32_t, uint8_t> pageSelect;                   // register FFh by die
    std::map<std::pair<uint32_t, uint32_t>, uint8_t> tests;   // (die, register)
    int registerOut = -1;                                     // latched for the next data output
    std::map<uint16_t, uint8_t> makerRegisters;               // EBh/EAh
    std::vector<std::pair<uint8_t, uint8_t>> readRegisterIn;  // 36h pairs waiting for 16h
    std::vector<uint8_t> marks;                               // C3 operands
    // OTP mode: 78h with three row cycles names the die; 17h 04h 19h DAh enter the mode, FFh
    // leaves it. In the mode 00h, two columns, the page's command cycle, two rows and 30h load it.
    bool otpDieNamed = false;
    uint8_t otpDie = 0;
    int otpEntry = 0;
    bool otpMode = false;
    int otpPage = -1;
    uint8_t cmd = 0;  // the command whose address cycles are coming
    std::vector<uint8_t> addr;
    enum class Out { None, Status, Id, Feature, Page, Register } out = Out::None;
    std::vector<uint8_t> outBytes;
    size_t outAt = 0;
    bool slc = false;
    uint32_t wordLinePage = 0;  // 1-3: the page of the word line; 0 none
    uint8_t passPrefix = 0;     // 09h or 0Dh before a TLC program: which pass it is
    // Planar TLC without page prefixes takes a word line's pages in order, each confirmed with
    // 1Ah, and programs them together on the last page's 10h.
    struct Staged {
      Row row;
      std::vector<uint8_t> bytes;
    };
    std::vector<Staged> staged;
    std::vector<ProgramEvent> programs;
    bool dataInput = false;  // after 80h/81h and its address
    Row programRow;
    std::vector<Row> queued;  // planes queued by 11h, 32h or D1h
    Row readRow;
    std::vector<Row> readPlanes;  // the planes of the last array read (a cache read moves them all)
    uint32_t cacheNext = 0;       // the next page a cache read brings
    bool cacheOn = false;
    bool cacheEnded = false;  // after 3Fh: a repeated 3Fh brings nothing more
    uint32_t outPlane = 0;
    std::map<uint32_t, Register> registers;  // by die x planes + plane
    uint32_t busyLeft = 0;
    bool failed = false;
    // A cache program (15h) hands its page to the array and takes the next one at once: the first
    // status read after it finds the array still busy (ARDY clear, FAIL not yet valid); the page's
    // outcome then shows in FAIL, and after the next program of the run in FAILC.
    bool cacheArrayBusy = false;
    bool cachedProgram = false;  // the last operation was a cache program
    bool cachedFailed = false;   // its outcome
    bool failedBefore = false;   // FAILC: the cache program before this program failed
    // The LUNs the last program, erase or array read ran on: 78h of another LUN finds it idle.
    std::set<uint32_t> operationDies;
    std::deque<uint8_t> statusQueue;
    bool neverReady = false;
    uint32_t selectedDie = 0;
    std::map<uint32_t, uint8_t> dieValue;
    std::map<std::pair<int, uint8_t>, std::array<uint8_t, 4>> features;
    std::pair<int, uint8_t> featureAt{-1, 0};
    std::vector<uint8_t> featureIn;
    std::vector<uint32_t> lastErrors;
    std::vector<uint8_t> recorded;
    std::vector<std::string> faults;
    bool groupBroken = false;  // a plane of the queued group was refused: so is its confirm
  };
  struct Page {
    std::vector<uint8_t> bytes;
    bool slc = false;
  };

  Ce& ce(uint32_t n);
  const Ce* ceIf(uint32_t n) const;
  Row decode(const uint8_t* rowBytes, size_t count, uint32_t wordLinePage) const;
  Row rowOf(const Ce& c) const;
  Register& reg(Ce& c, const Row& r);
  void load(uint32_t ceNumber, Ce& c, const Row& r);
  void program(uint32_t ceNumber, Ce& c, bool cached);
  void stage(Ce& c);
  void addStaged(Ce& c, const std::vector<Row>& rows);
  bool stagesWordLines(const Ce& c) const;
  void programRow(uint32_t ceNumber, Ce& c, const Row& r, const std::vector<uint8_t>& bytes, bool& fail);
  void erase(uint32_t ceNumber, Ce& c);
  uint8_t status(Ce& c);
  void finishOperation(Ce& c, bool fail, const std::vector<Row>& rows);
  void resetCycle(Ce& c);
  // Whether the cycles so far open a page's data input: 80h or 81h and the configured address
  // cycles.
  bool programSetupHolds(const Ce& c) const;
  // The fault texts of a confirm whose setup does not hold.
  std::string programSetupFault(uint8_t confirm, const Ce& c) const;
  std::string readSetupFault(uint8_t confirm, const Ce& c) const;
  std::string eraseSetupFault(uint8_t confirm, const Ce& c) const;
  // Refuses what the cycles so far ask: FAIL in the status, a fault entry, nothing done.
  void refuse(Ce& c, const std::string& what);
  // Whether the rows of one operation can run together: one row, or one of each plane of a die.
  bool groupRunnable(const std::vector<Row>& rows) const;
  std::string rowText(const Row& r) const;

  void storeProgram(const PageKey& k, const Page& p);
  void storeErase(uint32_t ce, uint32_t die, uint32_t block);
  void replay();

  Config config_;
  std::filesystem::path store_;
  std::map<PageKey, Page> pages_;
  bool everWritten_ = false;
  std::map<uint32_t, Ce> ces_;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> failing_;
  std::map<PageKey, std::vector<uint32_t>> errors_;
  std::map<PageKey, std::vector<FeatureValue>> clearedBy_;
  std::map<PageKey, std::vector<uint32_t>> bitFlips_;
  std::set<PageKey> programFails_;
  std::set<PageKey> readFails_;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> eraseFails_;
  // Test-mode registers set by tests, as the flash holds them after power-on.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint8_t> presetTests_;
  // Read registers (ce, die, address) as written, and as tests preset them for power-on.
  std::map<std::tuple<uint32_t, uint32_t, uint8_t>, uint8_t> readRegisters_;
  std::map<std::tuple<uint32_t, uint32_t, uint8_t>, uint8_t> presetReadRegisters_;
  std::map<std::tuple<uint32_t, uint8_t, uint8_t>, std::vector<uint8_t>> otpPages_;
};

}  // namespace nand
}  // namespace sim
