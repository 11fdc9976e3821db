// The firmware writer's flash work: the burner start, the e-fuse bits, the firmware-block scan and
// the update of the four firmware blocks, each page written, read back and compared, then each
// block's code-pointer page and the dummy pages behind the code block.
#include "CuvsISP7871.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstring>

#include "FH_Paramater.h"
#include "GlobalInfo.h"
#include "MemManager.h"
#include "USBSCSI7871.h"
#include "VendorBlock.h"

using fwupdater::le16;
using fwupdater::putLe16;
using fwupdater::putLe32;

namespace {

constexpr int kEfuseBankBytes = 512;
constexpr int kEfuseBitsPerBank = 256;
// A bank's bits lie in its first 32 bytes; the program form clears them before the read back.
constexpr int kEfuseBitBytes = 32;

// The burner's parameter buffer.
constexpr int kApCodeWriteAt = 16;
constexpr unsigned char kApCodeWriteBit = 0x80;
constexpr int kApEccAt = 32;
constexpr int kApMicronAt = 59;
constexpr unsigned char kApMicronSubTypeBit = 0x08;
constexpr int kApClockAt = 77;
constexpr unsigned char kApClock = 2;
constexpr int kApEfuseAt = 222;
constexpr int kAp3DAt = 223;
constexpr unsigned char kAp3DBit = 0x10;
constexpr unsigned char kMicronSubType = 6;

constexpr unsigned char kHynixMaker = 0xAD;
constexpr unsigned char kMicronMaker = 0x2C;
constexpr unsigned char kIntelMaker = 0x89;

// Reads: the scan's first frame with its 512 spare bytes, the full pages' first frame with the
// 64 bytes of spare records, a page's 4 KiB of data.
constexpr int kScanFrameBytes = 4608;
constexpr int kFullFrameBytes = 4160;
constexpr int kFrameDataBytes = 4096;
constexpr int kRecordBytes = 16;
constexpr int kSpareRecordsBytes = 64;
constexpr int kLdpcFullPages = 7;
constexpr unsigned char kScanEccMode = 7;

// The retry-table command carries the 50-byte D1 record behind the word 0132h.
constexpr int kRetryTransferBytes = 2048;
constexpr unsigned kRetryTableWord = 0x0132;
constexpr int kD1RecordBytes = 50;
constexpr int kD3RecordBytes = 350;
// The retry-record page: D1 records at 0, D3 records at 2048, the CRC of its 16 KiB at 16380.
constexpr int kRetryPageBytes = 16384;
constexpr int kRetryD3At = 2048;
constexpr int kRetryCrcAt = 16380;

// Page content.
constexpr int kHeaderPageBytes = 1024;
constexpr int kIdCrcAt = 20;
constexpr int kIdEccClassAt = 32;
constexpr int kCpCrcAt = 4;
constexpr int kSectorBytes = 512;
constexpr int kSectionSlots = 6;
// ID-page fields that place the pages of a code block: the code-pointer index, the pad page, the
// table pages and the retry-record page.
constexpr std::pair<int, int> kIdLayoutFields[] = {{36, 2}, {112, 2}, {216, 3}, {223, 3}};
constexpr int kIdCodePointerIndexAt = 36;
constexpr int kIdRetryPageAt = 223;

// The direct commands: every write is one page with the page's spare behind it (option 5); the
// read pass reads with option 1, the write pass and the scan with 0 and 1.
constexpr unsigned char kWriteOption = 5;
constexpr unsigned char kReadPassOption = 1;
constexpr unsigned char kWritePassOption = 0;
constexpr unsigned char kScanOption = 1;

constexpr unsigned char kDbtMark[4] = {0xB0, 0xAA, 0xAA, 0xDF};
constexpr unsigned char kBankingMark[4] = {0xBB, 0xFF, 0xFF, 0xFF};
enum BlockKind { kOtherBlock = 0, kFirmwareBlock = 1, kDbtBlock = 2, kBankingBlock = 3 };

constexpr int kFirmwareBlocks = 4;
constexpr int kBlock99 = 99;
constexpr int kBlock99Stored = 0xFFFF;
constexpr int kNoBlock = -1;
constexpr unsigned char kDummyByte = 0xAA;

// ID-page bytes 220 and 103 while programming.
constexpr int kSnapshotMarkerValue = 0x33;
constexpr unsigned char kSnapshotSubCommand = 0x57;
constexpr int kSnapshotTableAt = 104;
constexpr int kSnapshotClass7TableAt = 208;
constexpr int kClass7 = 7;

const QString kStars = QStringLiteral("!!!!!**********************!!!!!");

uint32_t pageCrc(const unsigned char* page, int bytes) {
  return CuvsISP7871::R53_FW_CRC32(reinterpret_cast<const unsigned*>(page), static_cast<unsigned>(bytes));
}

// Whether a page read back from the flash still carries the CRC it was written with (over
// `bytes` with the four CRC bytes taken as zero). The burner's own code write leaves the field
// zero: such a page has no CRC to check.
bool crcHolds(const unsigned char* page, int bytes, int at) {
  const uint32_t stored = uint32_t(page[at]) | uint32_t(page[at + 1]) << 8 | uint32_t(page[at + 2]) << 16 |
                          uint32_t(page[at + 3]) << 24;
  if (stored == 0) return true;
  std::vector<unsigned char> copy(page, page + bytes);
  std::fill_n(copy.begin() + at, 4, 0);
  return pageCrc(copy.data(), bytes) == stored;
}

// Copies up to `bytes` from `at` of `source`, never past its end.
void copyFrom(unsigned char* out, const std::vector<unsigned char>& source, size_t at, size_t bytes) {
  if (at >= source.size()) return;
  std::memcpy(out, source.data() + at, std::min(bytes, source.size() - at));
}

int classify(const unsigned char* record) {
  if (record[6] == 'I') return kFirmwareBlock;
  if (std::memcmp(record, kDbtMark, sizeof kDbtMark) == 0) return kDbtBlock;
  if (std::memcmp(record, kBankingMark, sizeof kBankingMark) == 0) return kBankingBlock;
  return kOtherBlock;
}

}  // namespace

void CuvsISP7871::log(const QString& line) const {
  if (m_command) m_command->outputInfo(line);
}

// --- Set-up ---

int CuvsISP7871::init(USBSCSI7871* command, int mode) {
  if (!command) return 1;
  if (command->Get_Running_Mode_7871() == GlobalInfo::BOOTCODE_MODE) return 0;
  m_command = command;
  m_mode = mode;
  takeFlashRecord(command->GetParam());
  if (!m_flhNumber || !m_dieNumber || !m_blockPerDie || !m_mapPageCount) return 1;
  return m_totalCe ? 0 : 1;
}

int CuvsISP7871::loadBurner(char* burner, unsigned length) {
  if (!m_command || !m_command->InitDrive(burner, length)) return -1;
  log(QStringLiteral("load burner pass"));
  if (m_bFWBurner) return 0;
  m_flash = m_command->GetParam();
  const auto sendParameters = [this] {
    m_command->Dev_ParameterInit(nullptr, 0);
    unsigned char* ap = m_command->Dev_GetApParameter();
    ap[kApClockAt] = kApClock;
    ap[kApEfuseAt] = 0;
    const unsigned char maker = m_flash->ID[0];
    if ((maker == kMicronMaker || maker == kIntelMaker) && m_flash->FlashSubType == kMicronSubType)
      ap[kApMicronAt] |= kApMicronSubTypeBit;
    m_command->ST_Set_Parameter(ap);
  };
  sendParameters();
  m_command->InitFlashInfoBuf(nullptr, nullptr, 0, m_mode);
  m_command->ResetBurner();
  sendParameters();
  return 0;
}

int CuvsISP7871::uvs7871ReadEfuse(unsigned char* buffer, int bank) {
  if (!m_command || !buffer) return 1;
  return m_command->Trim_Efuse(true, buffer, bank);
}

int CuvsISP7871::uvs7871ReadEfuse(int bit, bool read) {
  if (!m_command || bit < 0) return -1;
  const int bank = bit / kEfuseBitsPerBank, byte = bit % kEfuseBitsPerBank / 8, position = bit % 8;
  unsigned char buffer[kEfuseBankBytes] = {};
  int result = 0;
  if (read) {
    // The firmware and the firmware burners answer the e-fuse read; the burner (and the boot code)
    // would answer it with nothing at all, every bit 0: there the burner's own e-fuse read serves.
    const int mode = m_command->runningMode();
    const bool efuseRead = mode >= GlobalInfo::FW_MODE && mode <= GlobalInfo::RMA_BURNER_MODE;
    const int sent = efuseRead ? m_command->NT_ReadEfuse(bank, buffer) : m_command->Trim_Efuse(true, buffer, bank);
    if (sent != 0) return -1;
    result = buffer[byte] >> position & 1;
  } else {
    buffer[byte] = static_cast<unsigned char>(1u << position);
    if (m_command->Trim_Efuse(false, buffer, bank) != 0) return -1;
    std::memset(buffer, 0, kEfuseBitBytes);
    if (m_command->Trim_Efuse(true, buffer, bank) != 0 || !(buffer[byte] >> position & 1)) return -1;
  }
  log(QString::asprintf("W35_Read_Efuse_bit: %d, bank: %d, byteNum: %d, bitNum: %d, result: %d", bit, bank, byte,
                        position, result));
  return result;
}

// --- The firmware blocks ---

int CuvsISP7871::GetLogicalCEByPhy(int, int ce, int die, int channel) const {
  return ce + (die + channel * static_cast<int>(m_dieNumber)) * static_cast<int>(m_flhNumber);
}

int CuvsISP7871::setRetryTable(int ce, int logicalCe, bool hexLine) {
  unsigned char buffer[kRetryTransferBytes] = {};
  putLe16(buffer, kRetryTableWord);
  const long at = static_cast<long>(logicalCe) * kD1RecordBytes;
  if (at >= 0 && at + kD1RecordBytes <= kRetryAreaBytes) std::memcpy(buffer + 2, m_d1RetryTables + at, kD1RecordBytes);
  if (m_command->ST_GetSetRetryTable(0, 0, buffer, kRetryTransferBytes, static_cast<unsigned char>(ce), 0, 0) == 0)
    return 0;
  log(hexLine ? QString::asprintf("** Set Retry Table Error >>>> 0x%x", 1)
              : QStringLiteral("** Set Retry Table Error >>>> %1").arg(1));
  return 1;
}

int CuvsISP7871::eraseBlock(int ce, int block) {
  // The erase answers no data: a data phase asked for after it would fail a block that erased.
  return m_command->ST_DirectOneBlockErase(kScanOption, static_cast<unsigned char>(ce),
                                          static_cast<unsigned short>(block), 0, 0, nullptr, 0);
}

int CuvsISP7871::GetFWBlock(bool, unsigned char firstCe, unsigned char ceCount, int firstDie, int dieEnd,
                            int firstBlock, int blockCount) {
  if (!m_command || !m_flash) return 1;
  const bool hynix = m_flash->ID[0] == kHynixMaker;
  const int stride = static_cast<int>(m_flash->DieBlockStride);
  std::vector<int> status(ceCount);
  std::vector<unsigned char> frame(kScanFrameBytes);
  m_lastScan = ScanStop();
  m_lastScan.firstCe = firstCe, m_lastScan.ceCount = ceCount, m_lastScan.dieEnd = dieEnd;
  m_lastScan.firstBlock = firstBlock, m_lastScan.blockCount = blockCount;
  for (int die = firstDie; die < dieEnd; ++die) {
    for (int channel = 0; channel < static_cast<int>(m_channelNumber); ++channel) {
      for (int j = firstBlock; j < firstBlock + blockCount; ++j) {
        const int address = j + die * stride;
        log(QString::asprintf("Find FW Block: %d, Find Banking FW Block: %d", static_cast<int>(m_fwBlocks.size()),
                              static_cast<int>(m_bankingBlocks.size())));
        std::fill(status.begin(), status.end(), kOtherBlock);
        if (m_fwBlocks.size() > 3 && m_bankingBlocks.size() > 3) {
          m_lastScan.stopped = true;
          m_lastScan.die = die, m_lastScan.channel = channel, m_lastScan.block = j;
          return 0;
        }
        for (int k = 0; k < ceCount; ++k) {
          const int ce = firstCe + k;
          const auto ceByte = static_cast<unsigned char>(ce);
          const auto blockWord = static_cast<unsigned short>(address);
          std::fill(frame.begin(), frame.end(), 0);
          int read;
          if (m_b3D) {
            m_command->ST_SetLdpcMode(0, kLdpcFullPages, m_idPage);
            read = m_command->ST_DirectFrameRead3D(kScanOption, ceByte, blockWord, 0, 0, 0, frame.data(),
                                                   kScanFrameBytes);
          } else {
            m_command->Dev_SetEccMode(kScanEccMode);
            if (hynix && setRetryTable(ce, GetLogicalCEByPhy(0, ce, die, channel), true) != 0) return 1;
            read = m_command->ST_DirectFrameRead(kScanOption, ceByte, blockWord, 0, 0, 0, frame.data(), kScanFrameBytes);
          }
          log(QString::asprintf("USB_ScanBlock CE:%d  Block:%d", ce, address));
          if (read != 0) return read;
          status[k] = classify(frame.data() + kFrameDataBytes);
          if (status[k] == kFirmwareBlock) log(QString::asprintf("FW Block CE:%d  Block:%d", ce, address));
          if (status[k] == kDbtBlock) log(QString::asprintf("DBT Block CE:%d  Block:%d", ce, address));
          if (status[k] == kBankingBlock) log(QString::asprintf("Banking FW Block CE:%d  Block:%d", ce, address));
        }
        for (int k = 0; k < ceCount; ++k) {
          const int ce = firstCe + k;
          if (status[k] == kFirmwareBlock) {
            m_fwBlocks.emplace_back(ce, address);
            log(QString::asprintf("Find FW Block at CE:%d  Block:%d", ce, address));
          } else if (status[k] == kBankingBlock) {
            m_bankingBlocks.emplace_back(ce, address);
            eraseBlock(ce, address);
            log(QString::asprintf("DirectOneBlockErase CE:%d  Block:%d", ce, address));
          }
        }
      }
    }
  }
  return 0;
}

int CuvsISP7871::readScanFrame(int ce, int die, int channel, int address, unsigned short page,
                               std::vector<unsigned char>& frame) {
  const auto ceByte = static_cast<unsigned char>(ce);
  const auto blockWord = static_cast<unsigned short>(address);
  frame.assign(kScanFrameBytes, 0);
  if (m_b3D) {
    m_command->ST_SetLdpcMode(0, kLdpcFullPages, m_idPage);
    return m_command->ST_DirectFrameRead3D(kScanOption, ceByte, blockWord, page, 0, 0, frame.data(), kScanFrameBytes);
  }
  m_command->Dev_SetEccMode(kScanEccMode);
  if (m_flash->ID[0] == kHynixMaker && setRetryTable(ce, GetLogicalCEByPhy(0, ce, die, channel), true) != 0) return 1;
  return m_command->ST_DirectFrameRead(kScanOption, ceByte, blockWord, page, 0, 0, frame.data(), kScanFrameBytes);
}

int CuvsISP7871::findTextBeyondScan(const QByteArray& text, bool& found) {
  found = false;
  if (!m_lastScan.stopped || text.isEmpty()) return 0;
  if (!m_command || !m_flash) return 1;
  // The version text of a code image: its header page's bytes 16-25, ended early by NUL, CR or LF.
  constexpr int kVersionAt = 16;
  constexpr int kVersionChars = 10;
  const ScanStop& s = m_lastScan;
  const int stride = static_cast<int>(m_flash->DieBlockStride);
  std::vector<unsigned char> frame;
  for (int die = s.die; die < s.dieEnd; ++die)
    for (int channel = die == s.die ? s.channel : 0; channel < static_cast<int>(m_channelNumber); ++channel) {
      const bool resume = die == s.die && channel == s.channel;
      for (int j = resume ? s.block : s.firstBlock; j < s.firstBlock + s.blockCount; ++j) {
        const int address = j + die * stride;
        for (int ce = s.firstCe; ce < s.firstCe + s.ceCount; ++ce) {
          if (const int read = readScanFrame(ce, die, channel, address, 0, frame)) return read;
          if (classify(frame.data() + kFrameDataBytes) != kFirmwareBlock) continue;
          if (const int read = readScanFrame(ce, die, channel, address, 1, frame)) return read;
          QByteArray version;
          for (int i = kVersionAt; i < kVersionAt + kVersionChars; ++i) {
            const char ch = static_cast<char>(frame[static_cast<size_t>(i)]);
            if (ch == 0 || ch == '\r' || ch == '\n') break;
            version += ch;
          }
          version = version.left(text.size());
          while (version.endsWith(' ')) version.chop(1);
          log(QString::asprintf("Code block beyond the scan CE:%d  Block:%d  ", ce, address) +
              QString::fromLatin1(version));
          if (version == text) {
            found = true;
            return 0;
          }
        }
      }
    }
  return 0;
}

// --- The update ---

int CuvsISP7871::layOut(const char* image, std::vector<unsigned char>& copy, int idByte2) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(image);
  if (!bytes || m_codeLength <= 0 || !codeImageComplete(bytes, static_cast<unsigned long>(m_codeLength))) return 0;
  copy.assign(bytes, bytes + m_codeLength);
  if (!ParsingBinFile(copy.data())) return 0;
  InitialCodePointer(nullptr);
  PrepareIDpage(nullptr, 0, -1, -1);
  if (idByte2) m_idPage[2] = static_cast<unsigned char>(idByte2);
  return finishIDpage();
}

int CuvsISP7871::writeFWCode(char* image, int ce, int block, int idByte2, unsigned char*, bool writeLastPage,
                             unsigned char*, bool readPass, bool useSavedPages) {
  if (!m_command || !m_flash || !pageBytesKnown()) return kCommandFailed;
  std::vector<unsigned char> code;
  const int n = layOut(image, code, idByte2);
  if (n <= 0) {
    log(QStringLiteral("Code image does not lay out: nothing written"));
    return kCommandFailed;
  }
  if (!writeLastPage && !m_codePointerCopy) {
    m_codePointerCopy = new unsigned char[kPageBytes];
    std::memcpy(m_codePointerCopy, m_codePointerPage, kPageBytes);
  }
  const bool hynix = m_flash->ID[0] == kHynixMaker;
  int error = 0;
  const auto note = [&error](int result) {
    if (result != 0 && error == 0) error = result;
  };
  if (hynix) note(m_command->ST_HynixTLC16ModeSwitch(1));
  const unsigned pageSize = pageBytes();
  const auto pageCount = static_cast<size_t>(n);
  if (readPass) {
    m_savedPages.assign(pageCount, std::vector<unsigned char>(std::max<unsigned>(pageSize, kFullFrameBytes), 0));
    if (hynix && setRetryTable(ce, GetLogicalCEByPhy(0, ce, block / std::max(1u, m_flash->DieBlockStride), 0), false))
      return kRetryTableFailed;
  } else if (useSavedPages && m_savedPages.size() < pageCount) {
    // Without the read pass the kept pages would go out as zeros.
    log(QStringLiteral("No pages read from the firmware block: nothing written"));
    return kCommandFailed;
  }
  unsigned char* ap = m_command->Dev_GetApParameter();
  ap[kApCodeWriteAt] |= kApCodeWriteBit;
  ap[kApEccAt] = 0;
  if (m_b3D) ap[kAp3DAt] |= kAp3DBit;
  m_command->ST_Set_Parameter(ap);

  unsigned codePages = 0;
  for (int s = 0; s < kSections; ++s) codePages += m_sectionSizes[s] ? sectionPages(m_sectionSizes[s]) : 0;
  const unsigned tablePages = m_appendedTable && m_appendedTableSize ? (m_appendedTableSize + pageSize - 1) / pageSize : 0;
  const unsigned afterCodePage = codePages + 2, padPage = codePages + 3, firstTablePage = codePages + 4;
  const unsigned char eccClass = m_idPage[kIdEccClassAt];
  const unsigned char option = readPass ? kReadPassOption : kWritePassOption;
  const auto ceByte = static_cast<unsigned char>(ce);
  const auto blockWord = static_cast<unsigned short>(block);

  // The section walk: the section of the next code page, its sectors left and the image position.
  int section = -1;
  unsigned left = 0;
  size_t cursor = kSectionsAt;
  const auto nextSection = [&] {
    const uint16_t sizes[kSectionSlots] = {m_sectionSizes[0], m_sectionSizes[1], m_sectionSizes[2],
                                           m_sectionSizes[3], m_sectionSizes[4], m_sixthSize};
    do {
      ++section;
    } while (section < kSectionSlots && sizes[section] == 0);
    left = section < kSectionSlots ? sizes[section] : 0;
  };
  nextSection();

  std::vector<unsigned char> page(std::max<unsigned>(pageSize, kRetryPageBytes) + kSpareRecordsBytes);
  std::vector<unsigned char> readBack(std::max<unsigned>(pageSize, kFullFrameBytes));
  unsigned char spare[kSpareBufferBytes];
  for (unsigned i = 0; i < pageCount; ++i) {
    log(QStringLiteral("pageIdx %1").arg(i));
    std::fill(page.begin(), page.end(), 0);
    const unsigned char* saved = useSavedPages && i < m_savedPages.size() ? m_savedPages[i].data() : nullptr;
    unsigned char kind = 0, value = 0;
    bool full = false;
    if (i == 0) {
      kind = 'I';
      full = true;
      std::memcpy(page.data(), m_idPage, kPageBytes);
      if (saved) {
        std::memcpy(page.data(), saved, kPageBytes);
        // The kept page's fields that place the pages describe the old code block: an image of
        // other sizes would leave a block whose code-pointer page the boot code does not find.
        for (const auto& [at, bytes] : kIdLayoutFields) std::memcpy(&page[at], m_idPage + at, bytes);
        page[2] = static_cast<unsigned char>((page[2] & ~1u) | (block & 1));
        putLe32(&page[kIdCrcAt], 0);
        putLe32(&page[kIdCrcAt], pageCrc(page.data(), kPageBytes));
      }
    } else if (i == 1) {
      kind = 'H';
      full = true;
      copyFrom(page.data(), code, 0, kHeaderPageBytes);
      cursor = kSectionsAt;
    } else if (i < afterCodePage) {
      kind = 'C';
      value = static_cast<unsigned char>(section);
      if (section < kSectionSlots) {
        const unsigned sectors = std::min(left, 2 * m_pageSizeK);
        copyFrom(page.data(), code, cursor, size_t(sectors) * kSectorBytes);
        cursor += size_t(sectors) * kSectorBytes;
        left -= sectors;
        if (left == 0) nextSection();
      }
      m_command->ST_SetLdpcMode(0, eccClass, m_idPage);
    } else if (i == afterCodePage) {
      kind = 'S';
      full = true;
      copyFrom(page.data(), code, cursor, kAfterCodeBytes);
    } else if (i == padPage) {
      kind = 'A';
      if (m_contentLoaded)
        std::memcpy(page.data(), m_padReplacement, kPadReplacementBytes);
      else
        std::memcpy(page.data(), m_padPage, std::min<size_t>(kPadPageBytes, pageSize));
      note(m_command->ST_SetLdpcMode(0, eccClass, m_idPage));
      if (saved) std::memcpy(page.data(), saved, std::min<size_t>(kPadPageBytes, pageSize));
    } else if (i >= firstTablePage && i < firstTablePage + tablePages) {
      kind = 'T';
      const size_t at = size_t(i - firstTablePage) * pageSize;
      std::memcpy(page.data(), m_appendedTable + at, std::min<size_t>(pageSize, m_appendedTableSize - at));
      m_command->ST_SetLdpcMode(0, eccClass, m_idPage);
    } else if (hynix && i == pageCount - 2) {
      kind = 'R';
      // The records of the logical CEs, each area within its half of the page's 16 KiB.
      const size_t ces = size_t(m_totalCe);
      std::memcpy(page.data(), m_d1RetryTables, std::min<size_t>(ces * kD1RecordBytes, kRetryD3At));
      std::memcpy(&page[kRetryD3At], m_d3RetryTables, std::min<size_t>(ces * kD3RecordBytes, kRetryCrcAt - kRetryD3At));
      putLe32(&page[kRetryCrcAt], pageCrc(page.data(), kRetryPageBytes));
      m_command->ST_SetLdpcMode(0, eccClass, m_idPage);
      // The kept page is the old block's retry records only where its ID page put them here and
      // its code-pointer page behind them; an old block of another layout has other content at
      // this page (its code-pointer page, say), and the records the update read are written.
      const unsigned char* oldId = useSavedPages && !m_savedPages.empty() ? m_savedPages[0].data() : nullptr;
      if (saved && oldId && le16(oldId + kIdRetryPageAt) == i && le16(oldId + kIdCodePointerIndexAt) == i + 1)
        std::memcpy(page.data(), saved, pageSize);
    } else if (i == pageCount - 1) {
      kind = 'P';
      full = true;
      std::memcpy(page.data(), saved ? saved : m_codePointerPage, kPageBytes);
    }
    PrepareSpareBuf(spare, kind, value);
    for (int k = 0; k < kSpareRecordsBytes / kRecordBytes; ++k) std::memcpy(&page[pageSize + k * kRecordBytes], spare, kRecordBytes);
    if (!writeLastPage && i == pageCount - 1) return kWritten;
    if (full) m_command->ST_SetLdpcMode(0, kLdpcFullPages, m_idPage);
    const auto pageWord = static_cast<unsigned short>(i);
    const int length = static_cast<int>(pageSize) + kSpareRecordsBytes;
    if (!readPass)
      note(m_b3D ? m_command->ST_DirectPageWrite3D(kWriteOption, ceByte, blockWord, pageWord, 0, false, 1, 0, 0, 0,
                                                   false, 0, 0, 0, 0, page.data(), length)
                 : m_command->ST_DirectPageWrite(kWriteOption, ceByte, blockWord, pageWord, 0, false, 1, 0, 0, 0,
                                                 false, 0, 0, 0, 0, page.data(), length));
    std::fill(readBack.begin(), readBack.end(), 0);
    const int readBytes = full ? kFullFrameBytes : static_cast<int>(pageSize);
    if (full)
      note(m_b3D ? m_command->ST_DirectFrameRead3D(option, ceByte, blockWord, pageWord, 0, 0, readBack.data(), readBytes)
                 : m_command->ST_DirectFrameRead(option, ceByte, blockWord, pageWord, 0, 0, readBack.data(), readBytes));
    else
      note(m_b3D ? m_command->ST_DirectPageRead3D(option, ceByte, blockWord, pageWord, 0, false, 1, 0, 0, false,
                                                  readBack.data(), readBytes)
                 : m_command->ST_DirectPageRead(option, ceByte, blockWord, pageWord, 0, false, 1, 0, 0, false,
                                                readBack.data(), readBytes));
    if (error != 0) return kCommandFailed;
    if (readPass) {
      std::memcpy(m_savedPages[i].data(), readBack.data(), static_cast<size_t>(readBytes));
      log(QStringLiteral("Read from Flash success! ce %1 ,blk %2 ,page %3").arg(ce).arg(block).arg(i));
      continue;
    }
    int differing = 0;
    const bool differs = Utilities().DiffBitCheckPerK(page.data(), readBack.data(), full ? kFrameDataBytes : readBytes,
                                                      kDiffBitsPerK, nullptr, &differing);
    log(QStringLiteral("ce %1 ,blk %2 ,page %3 ,writeCodePageDiff=%4").arg(ce).arg(block).arg(i).arg(differing));
    if (differs) return kReadBackDiffers;
  }
  return kWritten;
}

bool CuvsISP7871::savedPagesHold() const {
  if (m_savedPages.empty() || m_pagesPerCodeBlock < 2) return false;
  const unsigned char* id = m_savedPages[0].data();
  if (!crcHolds(id, kPageBytes, kIdCrcAt)) return false;
  // The retry-record page is kept only where the old ID page places it (writeFWCode).
  const auto retry = static_cast<unsigned>(m_pagesPerCodeBlock - 2);
  const bool kept = m_flash && m_flash->ID[0] == kHynixMaker && le16(id + kIdRetryPageAt) == retry &&
                    le16(id + kIdCodePointerIndexAt) == retry + 1 && retry < m_savedPages.size() &&
                    m_savedPages[retry].size() >= static_cast<size_t>(kRetryPageBytes);
  return !kept || crcHolds(m_savedPages[retry].data(), kRetryPageBytes, kRetryCrcAt);
}

int CuvsISP7871::WriteCPCode(unsigned char* cp, int ce, int block, USBSCSI7871* command, int, bool,
                             bool useSavedSpare) {
  if (!cp || !command || !m_flash || !pageBytesKnown() || m_pagesPerCodeBlock <= 0) return kReadBackDiffers;
  const unsigned pageSize = pageBytes();
  putLe32(cp + kCpCrcAt, 0);
  putLe32(cp + kCpCrcAt, pageCrc(cp, kPageBytes));
  command->ST_SetLdpcMode(0, kLdpcFullPages, m_idPage);
  std::vector<unsigned char> buffer(std::max<unsigned>(pageSize, kPageBytes) + kSpareBufferBytes, 0);
  std::memcpy(buffer.data(), cp, kPageBytes);
  unsigned char* spare = &buffer[pageSize];
  PrepareSpareBuf(spare, 'P', 0);
  const auto last = static_cast<size_t>(m_pagesPerCodeBlock - 1);
  if (useSavedSpare && last < m_savedPages.size()) {
    std::memcpy(spare, m_savedPages[last].data() + kFrameDataBytes, 7);
    spare[4] = static_cast<unsigned char>((spare[4] & ~1u) | (block & 1));
  }
  const auto ceByte = static_cast<unsigned char>(ce);
  const auto blockWord = static_cast<unsigned short>(block);
  const auto pageWord = static_cast<unsigned short>(last);
  const int length = static_cast<int>(pageSize) + kSpareBufferBytes;
  const int written = m_b3D ? command->ST_DirectPageWrite3D(kWriteOption, ceByte, blockWord, pageWord, 0, false, 1, 0,
                                                            0, 0, false, 0, 0, 0, 0, buffer.data(), length)
                            : command->ST_DirectPageWrite(kWriteOption, ceByte, blockWord, pageWord, 0, false, 1, 0, 0,
                                                          0, false, 0, 0, 0, 0, buffer.data(), length);
  std::vector<unsigned char> frame(kFullFrameBytes, 0);
  const int read = m_b3D ? command->ST_DirectFrameRead3D(kWritePassOption, ceByte, blockWord, pageWord, 0, 0,
                                                         frame.data(), kFullFrameBytes)
                         : command->ST_DirectFrameRead(kWritePassOption, ceByte, blockWord, pageWord, 0, 0, frame.data(),
                                                       kFullFrameBytes);
  int differing = 0;
  const bool differs =
      Utilities().DiffBitCheckPerK(cp, frame.data(), kFrameDataBytes, kDiffBitsPerK, nullptr, &differing);
  log(QString::asprintf("ce %2d ,blk %5d ,page %5d ,writeCodePageDiff=%d", ce, block, static_cast<int>(last), differing));
  // A command that failed is a page not written, whatever came back.
  return differs || written != 0 || read != 0 ? kReadBackDiffers : 0;
}

int CuvsISP7871::uvsUpdateCodePointerPage(int listIndex, int entries, int* blockTable) {
  if (!m_codePointerCopy || !blockTable || listIndex < 0 || size_t(listIndex) >= m_writeList.size() || entries < 0 ||
      size_t(entries) > m_writeList.size())
    return 1;
  const int tableEntries = static_cast<int>(2 * std::max(m_totalCe, 2u));
  for (int k = 0; k < entries; ++k) {
    const int ce = m_writeList[size_t(k)].first, slot = ce * 2 | (k & 1);
    if (slot < 0 || slot >= tableEntries) continue;
    BuildCPBuffer(m_codePointerCopy, ce, k & 1, blockTable[slot]);
  }
  const auto& [ce, block] = m_writeList[size_t(listIndex)];
  return WriteCPCode(m_codePointerCopy, ce, block, m_command, 0, false, true) != 0 ? 1 : 0;
}

bool CuvsISP7871::uvsWriteDummyPage(int ceCount, int copies, int* blockTable) {
  log(kStars);
  // The table has room for two CEs at least, which the pass always covers.
  const int tableEntries = static_cast<int>(2 * std::max(m_totalCe, 2u));
  for (int i = 0; i < ceCount; ++i) {
    for (int copy = 0; copy < copies; ++copy) {
      const int at = i * 2 + copy;
      if (!blockTable || at >= tableEntries) continue;
      const int block = blockTable[at];
      // An entry without a block (or one stored as FFFFh) names no block of this update: the dummy
      // pages would go into a block that holds other data.
      if (block == kNoBlock || block == kBlock99Stored) continue;
      if (WriteDummyCode(nullptr, i, block) != 0) {
        log(QString::asprintf("Write Dummy FAIL in CE%2d Block%2d", i, block));
        return true;
      }
      log(QString::asprintf("Write Dummy success in CE%2d Block%2d", i, block));
    }
  }
  log(kStars);
  return false;
}

int CuvsISP7871::WriteDummyCode(unsigned char*, int ce, int block) {
  if (!m_command || !m_flash || !pageBytesKnown()) return 0;
  const unsigned pageSize = pageBytes();
  std::vector<unsigned char> page(pageSize + kSpareBufferBytes, kDummyByte);
  PrepareSpareBuf(&page[pageSize], 'D', 0);
  const auto ceByte = static_cast<unsigned char>(ce);
  const auto blockWord = static_cast<unsigned short>(block);
  const int length = static_cast<int>(page.size());
  const int last = static_cast<int>(m_flash->PagePerBlock);
  for (int p = m_pagesPerCodeBlock; p < last; ++p) {
    const auto pageWord = static_cast<unsigned short>(p);
    if (m_b3D)
      m_command->ST_DirectPageWrite3D(kWriteOption, ceByte, blockWord, pageWord, 0, false, 1, 0, 0, 0, false, 0, 0, 0,
                                      0, page.data(), length);
    else
      m_command->ST_DirectPageWrite(kWriteOption, ceByte, blockWord, pageWord, 0, false, 1, 0, 0, 0, false, 0, 0, 0, 0,
                                    page.data(), length);
  }
  log(QString::asprintf("Write Dummy Page, ce %2d ,blk %5d ,page %5d ~ page %5d", ce, block, m_pagesPerCodeBlock, last));
  return 0;
}

int CuvsISP7871::uvs7871UpdateFw(char* package, int codeLength, unsigned char) {
  m_codeLength = codeLength;
  m_blockTable.assign(2 * std::max(m_totalCe, 2u), kNoBlock);
  m_contentLoaded = true;
  m_writeList = m_fwBlocks;
  m_idValues.byte220 = kSnapshotMarkerValue;
  m_idValues.snapshot = kSnapshotMarkerValue;
  // The code-pointer copy and the pages of the read pass belong to this update only.
  struct Release {
    CuvsISP7871* w;
    ~Release() {
      delete[] w->m_codePointerCopy;
      w->m_codePointerCopy = nullptr;
      w->m_savedPages.clear();
    }
  } release{this};
  if (m_fwBlocks.size() != kFirmwareBlocks) return kNotFourBlocks;
  if (!m_command || !m_flash) return kCodeBlockRefused;

  std::sort(m_writeList.begin(), m_writeList.end());
  for (size_t i = 0; i < m_writeList.size(); ++i) {
    const auto& [ce, block] = m_writeList[i];
    const int slot = ce * 2 | static_cast<int>(i & 1);
    if (slot >= 0 && size_t(slot) < m_blockTable.size()) m_blockTable[size_t(slot)] = block == kBlock99 ? kBlock99Stored : block;
  }
  std::swap(m_writeList[0], m_writeList[1]);
  std::swap(m_writeList[2], m_writeList[3]);

  // What the code block needs is known before anything is erased.
  std::vector<unsigned char> code;
  const int pages = layOut(package, code, 0);
  if (pages <= 0) {
    log(QStringLiteral("Code image does not lay out: nothing erased"));
    return kCodeBlockRefused;
  }
  if (m_b3D && pages > kSeededPages) {
    log(QStringLiteral("Code block of %1 pages: the 3-D page commands reach %2 pages: nothing erased")
            .arg(pages)
            .arg(kSeededPages));
    return kCodeBlockRefused;
  }

  // The blocks of the CEs other than 0 are erased before any new block is written, and the block
  // table gives each block the slot of its CE and its place in the sorted list: the old image must
  // stay in CE 0 until a new block boots, which takes two blocks there. With fewer, a write that
  // stops leaves nothing to boot: with none the old image is gone at once; with one, the first
  // new block (on CE 1) names only blocks already erased once that one block is rewritten.
  if (std::count_if(m_fwBlocks.begin(), m_fwBlocks.end(), [](const BlockEntry& b) { return b.first == 0; }) < 2) {
    log(QStringLiteral("Fewer than two firmware blocks on CE 0: the old image would be erased before a new one boots"));
    return kNotFourBlocks;
  }
  {
    // Every block takes its kept pages from this read, made before anything is erased (the block
    // may be one the first erases take): erased after a read that failed, the blocks would be
    // written with zeros for them and none would boot.
    const auto [ce, block] = m_writeList[0];
    if (writeFWCode(package, ce, block, 0, nullptr, true, nullptr, true, true) != kWritten) {
      log(QString::asprintf("*******CE%d BLK%d read code fail*******", ce, block));
      return kBlockWriteFailed;
    }
    // A kept page damaged where the read did not notice would be carried into every new block
    // under a fresh CRC: its own CRC must still hold.
    if (!savedPagesHold()) {
      log(QString::asprintf("*******CE%d BLK%d kept pages fail their CRC*******", ce, block));
      return kBlockWriteFailed;
    }
  }
  for (const auto& [ce, block] : m_fwBlocks) {
    if (ce == 0) continue;
    log(QString::asprintf("*******Erase CE%d BLK%d*******", ce, block));
    if (eraseBlock(ce, block) != 0) return kEraseFailed;
  }
  for (size_t i = 0; i < m_writeList.size(); ++i) {
    const auto [ce, block] = m_writeList[i];
    log(QString::asprintf("*******Erase CE%d BLK%d*******", ce, block));
    if (eraseBlock(ce, block) != 0) return kEraseFailed;
    if (writeFWCode(package, ce, block, 0, nullptr, false, nullptr, false, true) != kWritten) {
      eraseBlock(ce, block);
      log(QString::asprintf("*******CE%d BLK%d write code fail*******", ce, block));
      return kBlockWriteFailed;
    }
    log(QString::asprintf("*******CE%d BLK%d write code success*******", ce, block));
    if (uvsUpdateCodePointerPage(static_cast<int>(i), kFirmwareBlocks, m_blockTable.data()) != 0) {
      log(QStringLiteral("Write CodePointer FAIL"));
      return kCodePointerFailed;
    }
  }
  delete[] m_codePointerCopy;
  m_codePointerCopy = nullptr;
  m_savedPages.clear();
  uvsWriteDummyPage(2, 2, m_blockTable.data());
  return kUpdated;
}

// --- Operations no flow calls ---

int CuvsISP7871::uvsSetSnapWR(int eccClass) {
  if (!m_idValues.snapshot) return 0;
  if (!m_command) return 1;
  unsigned char block[fwupdater::kCommandBlockBytes] = {};
  block[0] = fwupdater::kOpcodeToDrive;
  putLe32(block + fwupdater::kTransferWordsAt, fwupdater::kCommandBlockBytes / 4);
  block[fwupdater::kSubCommandAt] = kSnapshotSubCommand;
  const unsigned char* table = m_idPage + (eccClass == kClass7 ? kSnapshotClass7TableAt : kSnapshotTableAt);
  block[50] = table[0];
  block[51] = table[1];
  std::memcpy(block + 56, table + 2, 6);
  unsigned char data[fwupdater::kCommandBlockBytes] = {};
  return m_command->Nvme3PassVenderCmd(block, data, fwupdater::kCommandBlockBytes, fwupdater::kToDrive,
                                       fwupdater::kFixedTimeoutSeconds);
}

void CuvsISP7871::writeFile(unsigned char* data, int length, int ce, int block, int page, bool written) {
  if (!data || length < 0) return;
  const QString folder = QString::fromLatin1(written ? "sortingAPI_write" : "sortingAPI_read");
  QDir().mkpath(folder);
  QFile file(QDir(folder).filePath(QString::asprintf("CE_%d_BLOCK_%d_PAGE_%d.bin", ce, block, page)));
  if (!file.open(QIODevice::WriteOnly)) {
    qDebug() << "Cannot open file for writing:" << file.errorString();
    return;
  }
  file.write(reinterpret_cast<const char*>(data), length);
}
