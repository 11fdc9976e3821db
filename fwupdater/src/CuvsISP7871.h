// The firmware writer: programs a firmware package's code image into the drive's firmware blocks
// while the burner runs. This part of it builds the pages of a code block from the image and the
// package's appended files: the code-pointer page, the ID page and the pages' spare records.
#pragma once

#include <QThread>
#include <cstdint>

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

  // What the programming step was last handed (until the step itself is built).
  struct ProgrammingCall {
    int calls = 0;
    const char* package = nullptr;
    int codeLength = 0;
  };

  CuvsISP7871(USBSCSI7871* command, int mode);
  ~CuvsISP7871() override;
  CuvsISP7871(const CuvsISP7871&) = delete;
  CuvsISP7871& operator=(const CuvsISP7871&) = delete;

  // Takes the flash record and copies the geometry the pages are built for.
  void takeFlashRecord(FH_Paramater* record);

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

  // The programming step: records what it is handed and reports 0 until the writer's flash
  // programming takes its place.
  int uvs7871UpdateFw(char* package, int codeLength, unsigned char ignored);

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
  const ProgrammingCall& programmingCall() const { return m_programmingCall; }

 private:
  // The pages a section of `sectors` 512-byte units takes by the code-pointer page's count.
  unsigned sectionPages(unsigned sectors) const;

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
  ProgrammingCall m_programmingCall;
};
