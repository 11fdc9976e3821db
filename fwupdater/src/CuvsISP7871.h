// The firmware writer: programs a firmware package's code image into the drive's firmware blocks
// while the burner runs. It uploads the burner, reads e-fuse bits, finds the firmware blocks, and
// rewrites them page by page (the ID page, the header, the code sections, the trailer, pad, table
// and retry-record pages), each page read back and compared, then each block's code-pointer page
// and the dummy pages behind the code block.
#pragma once

#include <QByteArray>
#include <QThread>
#include <cstdint>
#include <utility>
#include <vector>

class USBSCSI7871;
class FH_Paramater;

class CuvsISP7871 : public QThread {
  Q_OBJECT

 public:
  static constexpr int kPageBytes = 4096;
  static constexpr int kPadPageBytes = 8192;
  static constexpr int kPadReplacementBytes = 2048;
  static constexpr int kRetryAreaBytes = 16384;
  static constexpr int kSpareBufferBytes = 512;
  static constexpr int kSections = 5;
  static constexpr int kSectionTableAt = 128;
  static constexpr int kSectionsAt = 512;
  static constexpr int kAfterCodeBytes = 2560;

  // The values PrepareIDpage writes or keeps; -1 keeps the template's byte.
  struct IdPageValues {
    int byte219 = 0;
    int byte220 = 0;
    int byte221 = -1;
    int byte222 = -1;
    int snapshot = 0;
  };

  // A (CE, block) pair of the block lists.
  using BlockEntry = std::pair<int, int>;

  // uvs7871UpdateFw's results.
  enum UpdateResult {
    kUpdated = 0,
    // Not four firmware blocks, or fewer than two of them on CE 0 (whose blocks alone keep the
    // old image while the other CEs' are erased ahead of the write); nothing erased.
    kNotFourBlocks = 7,
    kEraseFailed = 8,
    kCodePointerFailed = 9,
    // A code block the flash cannot take (refused before anything is erased).
    kCodeBlockRefused = 10,
    kBlockWriteFailed = 255,
  };
  // writeFWCode's results.
  enum WriteResult { kWritten = 0, kRetryTableFailed = 1, kReadBackDiffers = 2, kCommandFailed = 4 };
  static constexpr int kDiffBitsPerK = 10;
  // The 3-D page commands carry a seed for the first pages of a block only.
  static constexpr int kSeededPages = 128;

  CuvsISP7871(USBSCSI7871* command, int mode);
  // Frees the appended-table copy, the code-pointer copy and the saved pages.
  ~CuvsISP7871() override;
  CuvsISP7871(const CuvsISP7871&) = delete;
  CuvsISP7871& operator=(const CuvsISP7871&) = delete;

  // Takes the flash record and copies the geometry the pages are built for.
  void takeFlashRecord(FH_Paramater* record);

  // --- Set-up ---
  // 0 at once, nothing changed, while the drive runs its boot code; 1 for no command object.
  // Otherwise takes the command object, the mode value and its flash record with the geometry:
  // 1 when a CE, die, block or page count is 0, else 0.
  int init(USBSCSI7871* command, int mode);
  // Uploads the burner and, unless a firmware burner runs, sends the parameter buffer twice around
  // the flash record's refresh and a burner reset: 0, or -1 when the burner does not start.
  int loadBurner(char* burner, unsigned length);
  // One 512-byte e-fuse bank through the burner: the command's result.
  int uvs7871ReadEfuse(unsigned char* buffer, int bank);
  // One e-fuse bit: read, 0 or 1 (-1 when its bank does not read); programmed (read false), 0 when
  // it reads back set, else -1.
  int uvs7871ReadEfuse(int bit, bool read);

  // --- The firmware blocks ---
  // Whether the flash record counts what the scan and the write count with: a CE, a die, blocks a
  // die, pages a block and a plane (a flash the table has no row for counts none; the downloaded
  // table may give 0 for any of them); and whether it gives pages of whole KiB. The update asks
  // both before the scan, which erases the banking blocks it finds.
  bool recordCounts() const { return m_flash && m_flhNumber && m_dieNumber && m_blockPerDie && m_mapPageCount && m_plane; }
  bool recordPageSize() const { return pageBytesKnown(); }
  // Scans page 0 of the blocks of the range: firmware blocks into the firmware-block list, banking
  // blocks into the banking list (each erased), DBT blocks logged. Stops once both lists hold more
  // than three blocks. 0; 1 when a Hynix retry table is refused; a failing read's result.
  int GetFWBlock(bool ignored, unsigned char firstCe, unsigned char ceCount, int firstDie, int dieEnd, int firstBlock,
                 int blockCount);
  // The blocks the last GetFWBlock stopped before reaching, read and nothing else: whether one of
  // them holds a code block whose version text, in its first text.size() characters (trailing
  // spaces dropped), is `text`. 0; a failing read's result (1 for a refused retry table).
  int findTextBeyondScan(const QByteArray& text, bool& found);
  // Rewrites the four firmware blocks with the package's code image (its first codeLength bytes).
  int uvs7871UpdateFw(char* package, int codeLength, unsigned char ignored);
  // Reads (readPass) or writes the code block at (ce, block), each written page read back and
  // compared. Without writeLastPage it stops before the code-pointer page. useSavedPages takes the
  // ID, pad, retry-record and code-pointer pages from the read pass.
  int writeFWCode(char* image, int ce, int block, int idByte2, unsigned char* ignored, bool writeLastPage,
                  unsigned char* ignored2, bool readPass, bool useSavedPages);
  // Whether the pages the read pass kept still carry their CRCs: the ID page, and the retry-record
  // page where the old block's ID page places it as the write does.
  bool savedPagesHold() const;
  // Writes `page` as the code block's last page and checks it read back: 0, or 2.
  int WriteCPCode(unsigned char* page, int ce, int block, USBSCSI7871* command, int ignored, bool ignored2,
                  bool useSavedSpare);
  // Puts the write list's first `entries` blocks of the block table into the code-pointer copy
  // and writes it into the block of write-list entry listIndex: 0, or 1.
  int uvsUpdateCodePointerPage(int listIndex, int entries, int* blockTable);
  // Dummy pages into `copies` blocks of CEs 0 to ceCount - 1: false when all went.
  bool uvsWriteDummyPage(int ceCount, int copies, int* blockTable);
  // Fills the pages of the block behind the code block with AAh: always 0.
  int WriteDummyCode(unsigned char* ignored, int ce, int block);
  int GetLogicalCEByPhy(int ignored, int ce, int die, int channel) const;
  // The snapshot settings of an ECC class: the command's result, or 0 outside programming.
  int uvsSetSnapWR(int eccClass);
  // Debug dump of a page into "sortingAPI_write" or "sortingAPI_read" of the current folder.
  void writeFile(unsigned char* data, int length, int ce, int block, int page, bool written);

  // --- The code image ---
  // Whether `length` bytes hold the image's mark, header, present sections and the bytes after
  // them; the writer reads nothing of an image that fails this.
  static bool codeImageComplete(const unsigned char* image, unsigned long length);
  // Takes the section table and the section CRCs of an image that codeImageComplete accepted.
  // False, and the table left as it was, when the image lacks the code-block mark.
  bool ParsingBinFile(unsigned char* image);
  // The code CRC over the whole 32-bit words of `byteCount` bytes (any alignment).
  static uint32_t R53_FW_CRC32(const unsigned* values, unsigned byteCount);

  // --- The pages ---
  void InitialCodePointer(unsigned char* out);
  void PrepareIDpage(unsigned char* out, int rdtMode, int blockBase, int blockCount);
  void PrepareIDpageForRDTBurner(int rdtMode, int blockBase, int blockCount);
  // The ID page's entries of the appended table's pages and, for Hynix flash, of the retry-table
  // page, then its CRC; the pages of the code block.
  int finishIDpage();
  // The ID page's per-frame dummy table of an ECC frame class.
  void CalculatePerFrameDummy(int eccClass);
  // The ECC frame class of the flash's frames; -1 when its page holds no whole frame.
  int eccFrameClass() const;
  // A 512-byte spare buffer: the record of page kind `kind`, the rest zero.
  static void PrepareSpareBuf(unsigned char* out, unsigned char kind, unsigned char value);
  // Takes the package's ID page (4096 bytes), pad page (8192 bytes) and, when `table` is not null,
  // a copy of its appended table.
  void initialContentFromFile(const unsigned char* idPage, const unsigned char* padPage, const unsigned char* table,
                              unsigned long tableSize);
  static int LogTwo(int n);
  void BuildCPBuffer(unsigned char* page, int ce, int copy, int block);

  // --- State the updater hands over and reads back ---
  void setCodeLength(int length) { m_codeLength = length; }
  int codeLength() const { return m_codeLength; }
  unsigned char* d1RetryTables() { return m_d1RetryTables; }
  unsigned char* d3RetryTables() { return m_d3RetryTables; }
  void setContentLoaded(bool loaded) { m_contentLoaded = loaded; }
  bool contentLoaded() const { return m_contentLoaded; }
  IdPageValues& idPageValues() { return m_idValues; }
  const unsigned char* idPage() const { return m_idPage; }
  const unsigned char* codePointerPage() const { return m_codePointerPage; }
  const unsigned char* padPage() const { return m_padPage; }
  const unsigned char* appendedTable() const { return m_appendedTable; }
  unsigned long appendedTableSize() const { return m_appendedTableSize; }
  uint16_t sectionSize(int section) const { return m_sectionSizes[section]; }
  uint16_t sixthSize() const { return m_sixthSize; }
  uint32_t sectionCrc(int section) const { return m_sectionCrcs[section]; }
  FH_Paramater* flashRecord() const { return m_flash; }
  int pagesPerCodeBlock() const { return m_pagesPerCodeBlock; }
  void set3D(bool on) { m_b3D = on; }
  bool is3D() const { return m_b3D; }
  void setFWBurner(bool on) { m_bFWBurner = on; }
  const std::vector<BlockEntry>& fwBlocks() const { return m_fwBlocks; }
  const std::vector<BlockEntry>& bankingBlocks() const { return m_bankingBlocks; }
  const std::vector<BlockEntry>& writeList() const { return m_writeList; }
  // The block table the last update built (2 entries a CE, two CEs at least).
  const std::vector<int>& blockTable() const { return m_blockTable; }

 private:
  // The pages a section of `sectors` 512-byte units takes by the code-pointer page's count.
  unsigned sectionPages(unsigned sectors) const;
  void log(const QString& line) const;
  // Builds the code-pointer page and the finished ID page (byte 2 replaced by a nonzero idByte2) of
  // `image` (copied, the code length's bytes): the pages of the code block, or 0 for an image that
  // does not lay out.
  int layOut(const char* image, std::vector<unsigned char>& copy, int idByte2);
  // The D1 record of logical CE `logicalCe` for `ce` in the retry-table command: 0, or 1 (logged).
  int setRetryTable(int ce, int logicalCe, bool hexLine);
  int eraseBlock(int ce, int block);
  bool pageBytesKnown() const { return m_pageSizeK > 0; }
  unsigned pageBytes() const { return m_pageSizeK * 1024; }

  int m_codeLength = 0;
  unsigned char m_padReplacement[kPadReplacementBytes];
  unsigned char m_d1RetryTables[kRetryAreaBytes];
  unsigned char m_d3RetryTables[kRetryAreaBytes];
  USBSCSI7871* m_command = nullptr;
  FH_Paramater* m_flash = nullptr;
  unsigned m_totalCe = 0;
  unsigned m_flhNumber = 0;
  unsigned m_dieNumber = 0;
  unsigned m_channelNumber = 0;
  unsigned m_blockPerDie = 0;
  unsigned m_mapPageCount = 0;
  unsigned m_pageSize = 0;
  unsigned m_pageSizeK = 0;
  unsigned m_plane = 0;
  uint16_t m_sectionSizes[kSections] = {};
  uint16_t m_sixthSize = 0;
  uint32_t m_sectionCrcs[kSections] = {};
  unsigned char m_idPage[kPageBytes];
  unsigned char m_codePointerPage[kPageBytes];
  unsigned char m_padPage[kPadPageBytes];
  unsigned char* m_codePointerCopy = nullptr;
  int m_pagesPerCodeBlock = 0;
  unsigned char* m_appendedTable = nullptr;
  unsigned long m_appendedTableSize = 0;
  IdPageValues m_idValues;
  bool m_b3D = false;
  int m_mode = 0;
  bool m_contentLoaded = false;
  bool m_bFWBurner = false;
  std::vector<BlockEntry> m_fwBlocks;
  std::vector<BlockEntry> m_bankingBlocks;
  // Where the last scan stopped once both lists were full, and the range it was given.
  struct ScanStop {
    bool stopped = false;
    int die = 0, channel = 0, block = 0;
    int firstCe = 0, ceCount = 0, dieEnd = 0, firstBlock = 0, blockCount = 0;
  } m_lastScan;
  // Frame 0 of (ce, block, page) as the scan reads it.
  int readScanFrame(int ce, int die, int channel, int address, unsigned short page, std::vector<unsigned char>& frame);
  std::vector<BlockEntry> m_writeList;
  std::vector<std::vector<unsigned char>> m_savedPages;
  std::vector<int> m_blockTable;
};
