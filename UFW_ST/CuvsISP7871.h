// The ISP code writer of the 7871 USB drives: it writes the controller firmware straight into the
// NAND flash while the drive runs its boot code and a burner. The update makes one writer, sets it
// up against the drive's command object, installs the burner, finds the firmware blocks and then
// writes the code block (the ID page, the header, the code sections, the trailer, pad, table and
// retry-record pages and the code-pointer page) into them.
//
// The writer owns neither the command object nor its flash record. Every flash command is a plain
// vendor command of the command object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "FH_Paramater.h"
#include "MemManager.h"

class USBSCSI7871_ST;

class CuvsISP7871 {
 public:
  static constexpr uint32_t kPadBlockBytes = 2048;
  static constexpr uint32_t kRetryRecordStoreBytes = 16384;
  static constexpr uint32_t kD1RecordBytes = 50;   // one logical CE's record of selector 209
  static constexpr uint32_t kD3RecordBytes = 350;  // one logical CE's record of selector 211
  static constexpr uint32_t kPageImageBytes = 4096;
  static constexpr uint32_t kPadPageBytes = 8192;
  static constexpr uint32_t kSpareBufferBytes = 512;
  static constexpr uint32_t kRecordBytes = 16;
  // The first frame of a page as the scan reads it: its 4096 data bytes, then the spare.
  static constexpr uint32_t kScanFrameBytes = 4608;
  static constexpr uint32_t kFrameDataBytes = 4096;
  // The retry-record command carries a 512-byte block inside a 2048-byte transfer.
  static constexpr uint32_t kRetryRecordTransferBytes = 2048;
  static constexpr size_t kFirmwareBlocksWanted = 4;
  static constexpr uint32_t kSections = 5;
  static constexpr uint32_t kSectionTableEntries = 6;
  static constexpr uint32_t kSectorBytes = 512;
  static constexpr uint32_t kCodeSectionsAt = 512;  // the code sections start behind the header sector
  static constexpr uint32_t kSectionTableAt = 128;
  static constexpr uint32_t kCodeMarkBytes = 16;
  static constexpr uint8_t kCodeMark[kCodeMarkBytes] = {'C', 'O', 'D',  'E',  ' ',  'B',  'L',  'O',
                                                        'C', 'K', 0x55, 0xAA, 0xAA, 0x55, 0x00, 0xFF};
  // E-fuse bits: 717 the burner's parameter block reads; 783 and 939 (both 1) ask for the 3-D
  // frame read.
  static constexpr int kEfuseBitParameter = 717;
  static constexpr int kEfuseBit3DA = 783;
  static constexpr int kEfuseBit3DB = 939;
  // The ECC mode of the scan's reads and of the 3-D frame read's LDPC setting.
  static constexpr uint8_t kScanEccMode = 7;
  // What the page-0 metadata record of a scanned block says.
  enum : int { kBlockOther = 0, kBlockFirmware = 1, kBlockDbt = 2, kBlockBanking = 3 };
  // ParsingBinFile's results.
  enum : int { kParsed = 0, kNoCodeMark = 1, kSectionsPastImage = 2 };
  // The code write's answer to an image it cannot walk.
  static constexpr int kImageRefused = 3;
  static constexpr uint32_t kHeaderPageBytes = 1024;  // the 'H' page: image bytes 0-1023
  static constexpr uint32_t kTrailerBytes = 2560;     // the 'S' page behind the last section

  using BlockPair = std::pair<int32_t, int32_t>;  // (CE, block)

  CuvsISP7871(USBSCSI7871_ST* cmd, uint32_t frameSizeK);
  ~CuvsISP7871();
  CuvsISP7871(const CuvsISP7871&) = delete;
  CuvsISP7871& operator=(const CuvsISP7871&) = delete;

  // 1 for no command object; 0 at once, nothing changed, while the drive runs its boot code (the
  // call is then only a mode probe). Otherwise takes the arguments, the command object's record
  // and its geometry: 1 when a CE, die, block or page count is 0 or the logical CE count is 0
  // (a count kept as it was in the first case), else 0.
  int init(USBSCSI7871_ST* cmd, uint32_t frameSizeK);
  // Installs the burner image and sends the AP parameter block twice, around the record's refresh
  // through the burner and a burner reset. 0; -1 when the burner does not start, or when the
  // e-fuse bit the parameter block carries does not read (no block is sent then).
  int loadBurner(const uint8_t* burner, uint32_t length);
  // 4096 bytes into IdPage, 8192 into PadPage; a copy of the Hynix table when one of non-zero
  // length is given.
  void initialContentFromFile(const uint8_t* idPage, const uint8_t* padPage, const uint8_t* hynixTable,
                              uint32_t hynixLength);
  // One e-fuse bit: 0 or 1, -1 when its bank does not read (or for a negative bit).
  int uvs7871ReadEfuse(int bit);
  // The firmware-block scan over dies, channels, blocks and CEs (in that nesting): firmware
  // blocks into FwBlocks, banking blocks into BankingBlocks (each erased as it is found), DBT
  // blocks logged and left. It stops once both lists hold four blocks. 0; 1 when a Hynix retry
  // record is refused; a failing frame read's status. The flag is not used.
  int GetFWBlock(bool flag, int firstCe, int ceCount, int firstDie, int endDie, int firstBlock, int blockCount);
  // The blocks the last GetFWBlock stopped before reaching, read and nothing else: whether one of
  // them holds a code block whose version text, in its first `text`.size() characters (trailing
  // spaces dropped), is `text`. 0; a failing frame read's status (1 for a refused retry record).
  int FindTextBeyondScan(const std::string& text, bool& found);
  // The logical CE of a physical position, from the command object's record.
  int GetLogicalCEByPhy(int unused, int ce, int die, int channel) const;

  // ---- The code image, its CRC and the control pages ----
  // The code CRC over byteCount / 4 little-endian words (trailing bytes ignored): reflected
  // CRC-32 of 04C11DB7h started from the bit reversal of the code-page seed, no final XOR.
  static uint32_t R53_FW_CRC32(const void* words, uint32_t byteCount);
  // The section table and the section CRCs of a code image of `length` bytes. A missing mark, or
  // sections that pass the image's end, leave both members as they were.
  int ParsingBinFile(const uint8_t* image, uint32_t length);
  // Whether the first `codeLength` bytes of a package hold a code image the code write can walk:
  // at least 1024 bytes, the mark, and the header sector, the five sections and the trailer within
  // them. 0, or kImageRefused. It needs no flash, so the update can ask before it sends anything.
  static int CheckCodeImage(const uint8_t* image, uint32_t codeLength);
  // The code-pointer page from the template, the section table and CRCs; sets the ID page's
  // code-pointer and pad page indexes. The page is copied to `out` (4096 bytes).
  void InitialCodePointer(uint8_t* out);
  // The ID page's fields from the record and IdPageSettings, then the burner fields; the page is
  // copied to `out` (4096 bytes).
  void PrepareIDpage(uint8_t* out, uint32_t a, uint32_t b, uint32_t c);
  // ID-page bytes 256-293; `b` is not used; `c` other than FFFFFFFFh replaces the blocks a die.
  void PrepareIDpageForRDTBurner(uint32_t a, uint32_t b, uint32_t c);
  // The per-frame dummy counts of an ECC mode into the ID page (at 208 for mode 7, else 104).
  void CalculatePerFrameDummy(uint32_t eccMode);
  static int LogTwo(uint32_t n);
  // Zeroes the 512 bytes and writes the 16-byte metadata record of a page type.
  static void PrepareSpareBuf(uint8_t* spare, char type, uint8_t section);
  // One block-table entry of the code-pointer page.
  void BuildCPBuffer(uint8_t* codePointerPage, uint32_t logicalCe, uint32_t slot, uint32_t block);

  // The burner's settings in the AP parameter block: the clock index (byte 77), e-fuse bit 717
  // (byte 222) and, for a Micron or Intel row of class 6, bit 3 of byte 59.
  static void AdjustApParameter(uint8_t* ap, FH_Paramater& fh, int efuseBit717);
  // ---- Dummy pages behind the code block ----
  // Every page of the block from CodePageCount on gets P bytes of AAh and one 'D' record in its
  // spare; every page is tried. 0, or the status of the first write that failed.
  int WriteDummyCode(int ce, int block);
  // WriteDummyCode for slots 0 to slots - 1 of CEs 0 to ces - 1 of the block table (entry
  // 2 x logical CE + slot); a slot that holds -1 or lies past the table has no block and is
  // skipped, and a block that fails is logged and the fill goes on. 0.
  int uvsWriteDummyPage(int ces, int slots, const IntMemMgr& table);

  // ---- The code-block write ----
  // The write's results.
  enum : int { kWritten = 0, kRecordRefused = 1, kReadBackDiffers = 2, kCommandFailed = 4 };
  static constexpr int kGeometryRefused = -1;
  static constexpr int kDiffBitsPerK = 10;
  // Whether the flash record allows the code-block layout: a CE, a die, blocks and pages a block
  // counted, pages of at least 8192 data bytes (16384 and at most 40 logical CEs on Hynix flash,
  // for the retry-record page), a page with spare holding whole frames of the ID page's ECC mode
  // and of mode 7, at most four of each (the per-frame dummy counts of the ID page have room for
  // four), a plane count and a logical CE. 0, or kGeometryRefused (logged). The update asks it
  // before the scan, which erases the banking blocks it finds.
  int CheckGeometry();
  // Whether every section of the parsed table fills as many pages as its code-pointer entry
  // counts: 0, or kImageRefused.
  int CheckSectionPages() const;
  // Reads (readPass) or writes one code block at (ce, block). `image` is the code image, or a
  // file path when imageIsBuffer is false (CodeLength bytes of it are read; 1 when it does not
  // open or is shorter). A non-zero idByte2 replaces byte 2 of the built ID page. Without
  // withCodePointer the loop stops before the code-pointer page, and the first such call keeps
  // that page in SavedCodePointerPage. With restore the ID, pad and retry-record pages come from
  // PageCache. `work` and `settings` play no part. kWritten, kRecordRefused, kReadBackDiffers,
  // kCommandFailed; kImageRefused for an image it cannot walk, kGeometryRefused for flash the
  // layout does not fit (nothing sent in either case).
  int writeFWCode(const void* image, int ce, int block, uint8_t idByte2, uint8_t* work, bool withCodePointer,
                  uint8_t* settings, bool imageIsBuffer, bool readPass, bool restore);
  // The update of the four firmware blocks with `image` (CodeLength bytes; the other arguments
  // are not used), every block written whatever the flash: 0; 7 not four firmware blocks or
  // none of them on CE 0 (the blocks of the other CEs are erased before the first new block is
  // written), 3 an image the write cannot walk, -1 flash the layout does not fit (these before
  // any flash command), -1 a read pass that failed (before anything is erased) or a block that
  // did not write, 8 a failed erase, 9 a failed code-pointer page.
  int uvs7871UpdateFw(const uint8_t* image, uint32_t codeLength, int ceMode, const uint8_t* table,
                      uint32_t tableLength);
  // Whether the block the read pass read keeps its retry-record page where a code block of
  // `pages` pages has it (its ID page names that page and the code-pointer page behind it): only
  // then is the cached page a retry-record page to carry over.
  bool OldRetryPageAt(uint32_t pages) const;
  // Writes `page` (4096 bytes, its CRC renewed) as the last page of the code block at (ce,
  // block) and checks its first frame read back: 0, or 2 when it differs (or a command failed).
  int WriteCPCode(uint8_t* page, int ce, int block, USBSCSI7871_ST* cmd, int unusedA, int unusedB, bool restore);
  // Fills SavedCodePointerPage's block table with entries 0 to count - 1 of WorkBlocks and writes
  // it into WorkBlocks[index]: 0, or 1.
  int uvsUpdateCodePointerPage(int index, int count, const IntMemMgr& table);

  // The ECC mode ID-page byte 32 gives a frame of `frameBytes` (data plus spare of one frame).
  static uint8_t EccModeForFrame(uint32_t frameBytes);
  // The parity bytes a frame of an ECC mode carries (0 outside modes 0-8).
  static uint32_t EccParity(uint32_t eccMode);
  // The flash-type code of ID-page byte 265; -1 when no rule matches.
  static int FlashTypeCode(const FH_Paramater& fh);

  // ---- Members ----
  uint32_t CodeLength;
  uint8_t PadBlock[kPadBlockBytes];
  uint8_t D1RetryRecords[kRetryRecordStoreBytes];
  uint8_t D3RetryRecords[kRetryRecordStoreBytes];
  USBSCSI7871_ST* Cmd;  // not owned
  FH_Paramater* Fh;     // the command object's, not owned
  uint32_t LogicalCECount;
  uint32_t FlhNumber;
  uint32_t DieNumber;
  uint32_t ChannelNumber;
  uint32_t Block_Per_Die;
  uint32_t BlockPageCount;
  int32_t EfuseBit717;
  uint16_t SectionSectors[kSectionTableEntries];
  uint32_t SectionCRC[kSections];
  uint8_t IdPage[kPageImageBytes];
  uint8_t CodePointerPage[kPageImageBytes];
  uint8_t PadPage[kPadPageBytes];
  std::unique_ptr<uint8_t[]> SavedCodePointerPage;
  uint32_t CodePageCount;
  std::unique_ptr<uint8_t[]> HynixTable;
  uint32_t HynixTableLength;
  // ID-page bytes 219, 220, 221, 222 and the dummy-frame mode.
  uint32_t IdPageSettings[5];
  uint32_t DummyBlockCount;
  uint32_t FrameSizeK;
  uint8_t UsePadBlock;
  std::vector<BlockPair> FwBlocks;
  std::vector<BlockPair> BankingBlocks;
  // Where the last GetFWBlock's walk stopped once both lists were full (die, channel, block) and
  // the range it was given; `stopped` false when it walked the whole range.
  struct ScanStop {
    bool stopped = false;
    int die = 0, channel = 0, block = 0;
    int firstCe = 0, ceCount = 0, endDie = 0, firstBlock = 0, blockCount = 0;
  } LastScan;
  std::vector<BlockPair> WorkBlocks;
  std::vector<std::unique_ptr<uint8_t[]>> PageCache;
  uint8_t FrameRead3D;

 private:
  // The AP parameter block with byte 222 from e-fuse bit 717, sent to the burner: 0, or -1 when
  // the bit does not read (nothing sent).
  int SendParameterBlock();
  // Reads the first frame of page 0 of `block` on `ce` into `frame` (4608 bytes): the status of
  // the read; 1 (logged) when the Hynix retry record is refused.
  int ReadScanFrame(int ce, int logicalCe, uint16_t block, uint8_t* frame, bool& recordRefused, uint16_t page = 0);
  static int Classify(const uint8_t* record);
  // Sends the Hynix retry record of a logical CE for `ce`: 0, or 1 (logged) when it is refused or
  // the CE has no record.
  int SetRetryRecord(int ce, int logicalCe);
  // Byte `value` with its parity matched to the block number's.
  static uint8_t MatchParity(uint8_t value, int block);
  // One page read or written and read back by writeFWCode; S as the loop keeps it.
  int TransferCodePage(int ce, int block, uint16_t page, bool special, bool readPass, uint8_t* buffer,
                       uint8_t* readBack);
};
