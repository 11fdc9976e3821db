/*
 * Finds a drive's firmware blocks in flash and replaces their contents with a new code image, by
 * way of a USBSCSI7871_ST command object. GetFWBlock fills FwBlocks, and uvs7871UpdateFw drives
 * the rest. ParsingBinFile records section sizes and CRCs, InitialCodePointer turns them into page
 * numbers, PrepareIDpage adds the geometry, and writeFWCode lays down the pages, so these steps
 * depend on their order. A read pass first keeps an old block in PageCache, from which later
 * writes restore ID, pad and retry-record data. WriteCPCode adds the code-pointer page last, after
 * the block's other pages have passed their compare.
 */
#include "CuvsISP7871.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "PageTemplates.h"
#include "UFWCheck.h"
#include "USBSCSI7871_ST.h"
#include "USBSCSICmd_ST_Internal.h"
#include "VendorGuardValues.h"

static_assert((UFWSCSICmd::kDefaultFWSeed & 0xFFFF) == vendorguard::kCodePageSeed,
              "the command object's seed and the code CRC start from the same code-page seed");

namespace {

// A bank travels as a 512-byte transfer, but its 256 bits occupy just the first 32 bytes of it.
constexpr uint32_t kEfuseBankBytes = 512;
constexpr uint32_t kEfuseBitsPerBank = 256;
constexpr uint32_t kApClockIndexAt = 77;
constexpr uint8_t kApClockIndex = 2;
constexpr uint32_t kApEfuseAt = 222;
constexpr uint32_t kApMicronFlagsAt = 59;
constexpr uint8_t kApMicronClass6Bit = 0x08;
constexpr uint8_t kMicronClass6 = 6;
constexpr uint8_t kRetryRecordMark[2] = {'2', 1};
constexpr uint8_t kDbtMark[4] = {0xB0, 0xAA, 0xAA, 0xDF};
constexpr uint8_t kBankingMark[4] = {0xBB, 0xFF, 0xFF, 0xFF};

// ID-page fields.
constexpr uint32_t kIdCodePointerAt = 36;
constexpr uint32_t kIdEccModeAt = 32;
constexpr uint32_t kIdDummyModeAt = 103;
constexpr uint32_t kIdDummyAt = 104;
constexpr uint32_t kIdDummyMode7At = 208;
constexpr uint32_t kIdPadPageAt = 112;
constexpr uint32_t kIdSettingsAt = 219;
constexpr uint32_t kIdFlashIdAt = 256;
constexpr uint32_t kIdFlashTypeAt = 265;
constexpr uint32_t kIdFrameBytes = 4096;   // F = bytes with spare / this
constexpr uint32_t kFrameOverhead = 4128;  // a frame's bytes besides its parity
// Sentinel for "no value given": PrepareIDpage then leaves the file's byte in place, and
// PrepareIDpageForRDTBurner falls back on the flash record's block count.
constexpr uint32_t kKeepByte = 0xFFFFFFFF;

// Code-pointer page fields.
constexpr uint32_t kCpCrcAt = 4;
constexpr uint32_t kCpTrailerAt = 262;
constexpr uint32_t kCpBlockTableAt = 272;
constexpr uint32_t kCpEntriesAt = 384;
constexpr uint32_t kCpEntryBytes = 16;
constexpr uint16_t kFirstSectionPage = 2;  // page 0 the ID page, page 1 the header page

// Stores the low 16 bits, least significant byte first; higher bits are dropped without notice, so
// 0x12345 is stored as 45 23.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Mirrors the bit order, so bit 0 becomes bit 31: 1 turns into 0x80000000. Applying it twice gives
// the value back, which R53_FW_CRC32 relies on when it converts the seed and the result.
uint32_t Reverse32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

bool MicronOrIntel(const FH_Paramater& fh) {
  return fh.maker() == FH_MAKER_MICRON || fh.maker() == FH_MAKER_INTEL;
}

using stcmd::BitsPerCell;

}  // namespace

// Fh and the geometry counts start empty even when a command object is passed, so init or
// loadBurner has to run before the methods that check Fh can do their work.
CuvsISP7871::CuvsISP7871(USBSCSI7871_ST* cmd, uint32_t frameSizeK)
    : CodeLength(0),
      PadBlock{},
      D1RetryRecords{},
      D3RetryRecords{},
      Cmd(cmd),
      Fh(nullptr),
      LogicalCECount(0),
      FlhNumber(0),
      DieNumber(0),
      ChannelNumber(0),
      Block_Per_Die(0),
      BlockPageCount(0),
      EfuseBit717(0),
      SectionSectors{},
      SectionCRC{},
      IdPage{},
      CodePointerPage{},
      PadPage{},
      CodePageCount(0),
      HynixTableLength(0),
      IdPageSettings{},
      DummyBlockCount(0),
      FrameSizeK(frameSizeK),
      UsePadBlock(0),
      FrameRead3D(0) {}

CuvsISP7871::~CuvsISP7871() = default;

// Copies the geometry out of the flash record and derives LogicalCECount as CEs x dies x channels,
// for example 2 x 2 x 1 = 4. In boot-code mode it returns 0 before touching a member, so success
// there does not mean that Fh is set. A zero count returns 1, with the members already
// overwritten.
int CuvsISP7871::init(USBSCSI7871_ST* cmd, uint32_t frameSizeK) {
  if (!cmd) return 1;
  if (cmd->Get_Running_Mode_7871() == USBSCSI7871_ST::kModeBootCode) return 0;
  Cmd = cmd;
  FrameSizeK = frameSizeK;
  Fh = Cmd->GetFH();
  FlhNumber = Fh->FlhNumber;
  DieNumber = Fh->DieNumber;
  ChannelNumber = Fh->ChannelNumber();
  Block_Per_Die = Fh->Block_Per_Die;
  BlockPageCount = Fh->PagePerBlock;
  if (FlhNumber == 0 || DieNumber == 0 || Block_Per_Die == 0 || BlockPageCount == 0) return 1;
  LogicalCECount = FlhNumber * DieNumber * ChannelNumber;
  return LogicalCECount == 0 ? 1 : 0;
}

// Starts the burner, reads the flash record again through it and sends the parameter block on both
// sides of ResetBurner. The block is patched from Fh, so the record has to be renewed before
// SendParameterBlock runs. The counts copied by init, LogicalCECount among them, are not refreshed
// here.
int CuvsISP7871::loadBurner(const uint8_t* burner, uint32_t length) {
  if (!Cmd || !Cmd->InitDrive(burner, length)) return -1;
  // The lookup of an empty ID only logs its miss; the record is read again through the burner.
  const uint8_t noId[9] = {};
  Cmd->FindFlashInDB(noId);
  Fh = Cmd->GetFH();
  if (SendParameterBlock() != 0) return -1;
  Cmd->InitFlashInfoBuf(nullptr, nullptr, 0, static_cast<int>(FrameSizeK));
  Cmd->ResetBurner();
  if (SendParameterBlock() != 0) return -1;
  return 0;
}

// Rebuilds the parameter block with Dev_ParameterInit, patches it for this flash and sends it. The
// patches have to follow the rebuild, because they are made in the buffer that Dev_GetApParameter
// hands out. An e-fuse bit that cannot be read returns -1 before anything is sent.
int CuvsISP7871::SendParameterBlock() {
  Cmd->Dev_ParameterInit(nullptr, 0);
  uint8_t* ap = Cmd->Dev_GetApParameter();
  EfuseBit717 = uvs7871ReadEfuse(kEfuseBitParameter);
  // A bit the drive did not report is no bit at all: the burner would otherwise run its flash
  // with settings nobody read.
  if (EfuseBit717 < 0) {
    Cmd->Log(1, "E-fuse bit %d does not read: no parameter block sent\n", kEfuseBitParameter);
    return -1;
  }
  AdjustApParameter(ap, *Fh, EfuseBit717);
  Cmd->ST_Set_Parameter(1, Cmd->GetHandle(), 0, ap);
  return 0;
}

// Patches three places in the block. The Micron/Intel flag is OR-ed in, which keeps the other bits
// of that byte, while the clock index and the e-fuse byte are overwritten. The e-fuse byte becomes
// 1 for a nonzero value and 0 otherwise.
void CuvsISP7871::AdjustApParameter(uint8_t* ap, FH_Paramater& fh, int efuseBit717) {
  ap[kApClockIndexAt] = kApClockIndex;
  ap[kApEfuseAt] = efuseBit717 != 0 ? 1 : 0;
  if (MicronOrIntel(fh) && fh.RowValid() == kMicronClass6) ap[kApMicronFlagsAt] |= kApMicronClass6Bit;
}

// A null page pointer leaves the stored page as it is; a page that is given must hold as many
// bytes as the member it fills. The Hynix table is copied into memory the object owns, and pointer
// and length change together, after the allocation has succeeded, so a failed allocation keeps the
// former pair.
void CuvsISP7871::initialContentFromFile(const uint8_t* idPage, const uint8_t* padPage, const uint8_t* hynixTable,
                                         uint32_t hynixLength) {
  if (idPage) std::memcpy(IdPage, idPage, sizeof IdPage);
  if (padPage) std::memcpy(PadPage, padPage, sizeof PadPage);
  if (!hynixTable || hynixLength == 0) return;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[hynixLength]);
  if (!copy) return;
  std::memcpy(copy.get(), hynixTable, hynixLength);
  HynixTable = std::move(copy);
  HynixTableLength = hynixLength;
}

// Returns the bit as 0 or 1, or -1 if it cannot be read. Bit 717 lies in bank 717 / 256 = 2 with
// 205 left over, hence in byte 25, bit 5. Banks past 255 are refused because the command takes the
// bank number in one byte.
int CuvsISP7871::uvs7871ReadEfuse(int bit) {
  if (!Cmd || bit < 0) return -1;
  const uint32_t n = static_cast<uint32_t>(bit);
  const uint32_t bank = n / kEfuseBitsPerBank;
  const uint32_t byte = (n % kEfuseBitsPerBank) / 8;
  const uint32_t inByte = (n % kEfuseBitsPerBank) % 8;
  if (bank > 0xFF) return -1;
  alignas(8) uint8_t buffer[kEfuseBankBytes] = {};
  if (Cmd->Trim_Efuse(true, buffer, static_cast<uint8_t>(bank)) != 0) return -1;
  return (buffer[byte] >> inByte) & 1;
}

int CuvsISP7871::GetLogicalCEByPhy(int, int ce, int die, int channel) const {
  if (!Cmd) return 0;
  return static_cast<int>(
      Cmd->GetLogicalCEByPhy(0, static_cast<uint32_t>(ce), static_cast<uint32_t>(die), static_cast<uint32_t>(channel)));
}

// Sorts a block by the first seven bytes of its metadata. Byte 6 is where PrepareSpareBuf puts the
// page type, and it is tested first, so an 'I' there means firmware whatever the leading four
// bytes hold.
int CuvsISP7871::Classify(const uint8_t* m) {
  if (m[6] == 'I') return kBlockFirmware;
  if (std::memcmp(m, kDbtMark, 4) == 0) return kBlockDbt;
  if (std::memcmp(m, kBankingMark, 4) == 0) return kBlockBanking;
  return kBlockOther;
}

// Sends the D1 record of one logical CE, placed directly behind the two mark bytes. Returns 0 when
// the command accepts it and 1 both for a refused command and for a logical CE outside the store.
int CuvsISP7871::SetRetryRecord(int ce, int logicalCe) {
  // The record travels in a 512-byte block at the head of the command's 2048-byte transfer. A
  // logical CE past the record store has no record to send.
  alignas(8) uint8_t record[kRetryRecordTransferBytes] = {};
  const size_t at = size_t(logicalCe) * kD1RecordBytes;
  int result = 1;
  if (logicalCe >= 0 && at + kD1RecordBytes <= sizeof D1RetryRecords) {
    std::memcpy(record, kRetryRecordMark, sizeof kRetryRecordMark);
    std::memcpy(record + sizeof kRetryRecordMark, D1RetryRecords + at, kD1RecordBytes);
    result = Cmd->ST_GetSetRetryTable(1, Cmd->GetHandle(), 0, 0, 0, record, kRetryRecordTransferBytes,
                                      static_cast<uint8_t>(ce), 0, 0);
  }
  if (result == 0) return 0;
  Cmd->outputInfo("** Set Retry Table Error >>>> 0x%x", 1);
  return 1;
}

// Reads one frame with its metadata and returns the command's status. The 3-D path sets the LDPC
// mode with the ID page; the other path sets the ECC mode and, on Hynix flash, needs the CE's
// retry record accepted first. recordRefused tells the caller that the read was not attempted for
// lack of that record.
int CuvsISP7871::ReadScanFrame(int ce, int logicalCe, uint16_t block, uint8_t* frame, bool& recordRefused,
                               uint16_t page) {
  recordRefused = false;
  const HANDLE h = Cmd->GetHandle();
  const uint8_t ceByte = static_cast<uint8_t>(ce);
  if (FrameRead3D) {
    Cmd->ST_SetLdpcMode(1, h, 0, kSpareBufferBytes, kScanEccMode, IdPage);
    return Cmd->ST_DirectFrameRead3D(1, h, 0, 1, ceByte, block, page, 1, 0, 0, kScanFrameBytes, frame,
                                     Cmd->Get3DReadContext());
  }
  Cmd->Dev_SetEccMode(kScanEccMode);
  if (Fh->maker() == FH_MAKER_HYNIX && SetRetryRecord(ce, logicalCe) != 0) {
    recordRefused = true;
    return 1;
  }
  return Cmd->ST_DirectFrameRead(1, h, 0, 1, ceByte, block, page, 1, 0, 0, kScanFrameBytes, frame);
}

// Walks dies, channels and blocks, reading each block number on the given CEs, and appends finds
// to FwBlocks and BankingBlocks without clearing them. Banking blocks are erased as they are
// found. The flash address is block + die x BlockPerDiePow2, so with 2048 blocks a die, block 5 of
// die 1 is 2053. LastScan keeps the range and the stopping point for FindTextBeyondScan. A failed
// read ends the scan with its status.
int CuvsISP7871::GetFWBlock(bool, int firstCe, int ceCount, int firstDie, int endDie, int firstBlock, int blockCount) {
  if (!Cmd || !Fh) return 1;
  const uint32_t stride = Fh->BlockPerDiePow2;
  std::vector<int> status;
  LastScan = ScanStop();
  LastScan.firstCe = firstCe, LastScan.ceCount = ceCount, LastScan.endDie = endDie;
  LastScan.firstBlock = firstBlock, LastScan.blockCount = blockCount;
  for (int die = firstDie; die < endDie; ++die) {
    for (uint32_t channel = 0; channel < ChannelNumber; ++channel) {
      for (int block = firstBlock; block < firstBlock + blockCount; ++block) {
        const int address = block + die * static_cast<int>(stride);
        Cmd->Log(1, "gFWBlock.size() %d\n", static_cast<int>(FwBlocks.size()));
        // Both lists must be full before the scan stops early. The test comes before the block is
        // read, so the position saved here is the first one not yet looked at, and a later search
        // can resume exactly there.
        if (FwBlocks.size() >= kFirmwareBlocksWanted && BankingBlocks.size() >= kFirmwareBlocksWanted) {
          LastScan.stopped = true;
          LastScan.die = die, LastScan.channel = static_cast<int>(channel), LastScan.block = block;
          return 0;
        }
        status.clear();
        for (int ce = firstCe; ce < firstCe + ceCount; ++ce) {
          const int logicalCe = GetLogicalCEByPhy(0, ce, die, static_cast<int>(channel));
          alignas(8) uint8_t frame[kScanFrameBytes] = {};
          bool refused = false;
          const int result = ReadScanFrame(ce, logicalCe, static_cast<uint16_t>(address), frame, refused);
          if (refused) return 1;
          const uint8_t* m = frame + kFrameDataBytes;
          Cmd->Log(1, "USB_ScanBlock CE:%d  Block:%d\n", ce, address);
          const int kind = Classify(m);
          if (kind == kBlockFirmware) Cmd->Log(1, "FW Block CE:%d  Block:%d\n", ce, address);
          if (kind == kBlockDbt) Cmd->Log(1, "DBT Block CE:%d  Block:%d\n", ce, address);
          if (kind == kBlockBanking) Cmd->Log(1, "Banking FW Block CE:%d  Block:%d\n", ce, address);
          status.push_back(kind);
          // Leaving here, before the second loop over the CEs, means that a failed read neither
          // lists nor erases a block for this block number.
          if (result != 0) return result;
        }
        // The kinds gathered above are acted on only after the block number has been read on the
        // whole CE range, so an erase does not fall between two of those reads.
        for (int ce = firstCe; ce < firstCe + ceCount; ++ce) {
          const int kind = status[static_cast<size_t>(ce - firstCe)];
          if (kind == kBlockFirmware) FwBlocks.emplace_back(ce, address);
          if (kind != kBlockBanking) continue;
          BankingBlocks.emplace_back(ce, address);
          alignas(8) uint8_t unused[kSpareBufferBytes] = {};
          Cmd->ST_DirectOneBlockErase(1, Cmd->GetHandle(), 0, 0, static_cast<uint8_t>(ce),
                                      static_cast<uint16_t>(address), 0, kSpareBufferBytes, unused, 0);
          Cmd->Log(1, "DirectOneBlockErase CE:%d  Block:%d", ce, address);
        }
      }
    }
  }
  return 0;
}

// Searches the part of the range that GetFWBlock left unread for a firmware block whose version
// starts with the given text. A scan that ran to its end, or an empty text, leaves nothing to
// search: found stays false and the result is 0. A failed read returns nonzero, so callers must
// look at the result before they trust found.
int CuvsISP7871::FindTextBeyondScan(const std::string& text, bool& found) {
  found = false;
  if (!LastScan.stopped || text.empty()) return 0;
  if (!Cmd || !Fh) return 1;
  const uint32_t stride = Fh->BlockPerDiePow2;
  const ScanStop& s = LastScan;
  for (int die = s.die; die < s.endDie; ++die) {
    const int firstChannel = die == s.die ? s.channel : 0;
    for (int channel = firstChannel; channel < static_cast<int>(ChannelNumber); ++channel) {
      // Only the die and channel where the scan stopped resume in the middle; later channels and
      // dies start at firstBlock again. A stop at die 0, channel 1, block 7 continues with block 7
      // there and then with firstBlock on the next channel.
      const bool resume = die == s.die && channel == s.channel;
      for (int block = resume ? s.block : s.firstBlock; block < s.firstBlock + s.blockCount; ++block) {
        const int address = block + die * static_cast<int>(stride);
        for (int ce = s.firstCe; ce < s.firstCe + s.ceCount; ++ce) {
          const int logicalCe = GetLogicalCEByPhy(0, ce, die, channel);
          alignas(8) uint8_t frame[kScanFrameBytes] = {};
          bool refused = false;
          int result = ReadScanFrame(ce, logicalCe, static_cast<uint16_t>(address), frame, refused);
          if (result != 0 || refused) return result != 0 ? result : 1;
          if (Classify(frame + kFrameDataBytes) != kBlockFirmware) continue;
          // The header page: the image's first bytes, its version text at 16-25.
          result = ReadScanFrame(ce, logicalCe, static_cast<uint16_t>(address), frame, refused, 1);
          if (result != 0 || refused) return result != 0 ? result : 1;
          constexpr uint32_t kVersionAt = 16, kVersionChars = 10;
          std::string version;
          for (uint32_t i = kVersionAt; i < kVersionAt + kVersionChars; ++i) {
            const char ch = static_cast<char>(frame[i]);
            if (ch == 0 || ch == '\r' || ch == '\n') break;
            version += ch;
          }
          // Cutting the version to the text's length makes this a prefix match: "AB12" matches a
          // stored "AB12.3". Trailing blanks are removed from the stored version but not from the
          // text, so a text ending in a space does not match, nor does one longer than ten
          // characters.
          version = version.substr(0, text.size());
          while (!version.empty() && version.back() == ' ') version.pop_back();
          Cmd->Log(1, "Code block beyond the scan CE:%d  Block:%d  %s\n", ce, address, version.c_str());
          if (version == text) {
            found = true;
            return 0;
          }
        }
      }
    }
  }
  return 0;
}

// ---- The code image, its CRC and the control pages ----

uint32_t CuvsISP7871::R53_FW_CRC32(const void* words, uint32_t byteCount) {
  // The reflected CRC-32 update from the bit-reversed seed, without the final complement. zlib's
  // crc32 (at the platform's speed over whole images) complements its register going in and
  // coming out, so the register is handed over complemented and taken back the same way.
  uLong reg = ~Reverse32(vendorguard::kCodePageSeed);
  // Works on whole 32-bit words: a tail of one to three bytes is left out of the CRC. Below four
  // bytes the two complements and reversals cancel out, and the seed itself is returned.
  if (byteCount >= 4) reg = crc32(reg, static_cast<const Bytef*>(words), byteCount / 4 * 4);
  return Reverse32(~static_cast<uint32_t>(reg));
}

namespace {

// Reads a little-endian sector count from the header's section table without a bounds check, so
// the caller must already know that the image reaches past the table.
uint16_t SectionCount(const uint8_t* image, uint32_t index) {
  const uint32_t at = CuvsISP7871::kSectionTableAt + 2 * index;
  return static_cast<uint16_t>(image[at] | image[at + 1] << 8);
}

// Where the sections of an image end: the header sector and the five sections.
uint64_t SectionsEnd(const uint8_t* image) {
  uint64_t end = CuvsISP7871::kCodeSectionsAt;
  for (uint32_t i = 0; i < CuvsISP7871::kSections; ++i)
    end += uint64_t(SectionCount(image, i)) * CuvsISP7871::kSectorBytes;
  return end;
}

}  // namespace

// Stricter than ParsingBinFile: besides the mark and the sections, the image must hold a full
// header page and the trailer behind the last section, since writeFWCode copies both. The length
// is tested before the mark or the table is read.
int CuvsISP7871::CheckCodeImage(const uint8_t* image, uint32_t codeLength) {
  if (!image || codeLength < kHeaderPageBytes || std::memcmp(image, kCodeMark, kCodeMarkBytes) != 0)
    return kImageRefused;
  return SectionsEnd(image) + kTrailerBytes > codeLength ? kImageRefused : 0;
}

// Takes the section sizes from the header and computes a CRC for each section, the sections lying
// back to back from kCodeSectionsAt. InitialCodePointer and writeFWCode work from these members,
// so this has to run before them. Empty sections keep a CRC of 0.
int CuvsISP7871::ParsingBinFile(const uint8_t* image, uint32_t length) {
  if (!image || length < kCodeMarkBytes || std::memcmp(image, kCodeMark, kCodeMarkBytes) != 0) return kNoCodeMark;
  if (length < kCodeSectionsAt) return kSectionsPastImage;
  uint16_t sectors[kSectionTableEntries];
  for (uint32_t i = 0; i < kSectionTableEntries; ++i) sectors[i] = SectionCount(image, i);
  // A package header may name sections the image does not hold: nothing is read past its end.
  if (SectionsEnd(image) > length) return kSectionsPastImage;
  // The members change only from here on, so a refused image leaves the sizes and CRCs of the
  // previous one intact.
  std::memcpy(SectionSectors, sectors, sizeof SectionSectors);
  std::memset(SectionCRC, 0, sizeof SectionCRC);
  uint32_t at = kCodeSectionsAt;
  for (uint32_t i = 0; i < kSections; ++i) {
    const uint32_t bytes = uint32_t(sectors[i]) * kSectorBytes;
    if (bytes != 0) SectionCRC[i] = R53_FW_CRC32(image + at, bytes);
    at += bytes;
  }
  return kParsed;
}

// Builds the code-pointer page from its template and the section table, and also writes the
// resulting pad-page and code-pointer indexes into IdPage. PrepareIDpage must therefore run
// afterwards to pass them on. With 16 KiB pages, a section of 100 sectors is 50 KiB and takes 4
// pages. The caller's buffer is optional; the member is filled in either case.
void CuvsISP7871::InitialCodePointer(uint8_t* out) {
  if (!UFW_CHECK(Fh != nullptr)) return;
  uint8_t* cp = CodePointerPage;
  std::memcpy(cp, CPdata, kPageImageBytes);
  const uint16_t section1 = SectionSectors[1];
  cp[0] = 'C', cp[1] = 'P', cp[2] = 1;
  Put16(cp + 8, 1);
  cp[11] = 1;
  cp[16] = 0;
  cp[256] = 0, cp[257] = 0;
  cp[258] = static_cast<uint8_t>((section1 & 0xC0) >> 6);
  cp[259] = static_cast<uint8_t>(section1);
  Put16(cp + 260, 1);
  cp[264] = 0;
  cp[265] = 5;
  cp[266] = 0x40;
  const uint32_t pageK = Fh->PageSizeK;
  uint16_t start = kFirstSectionPage;
  for (uint32_t i = 0; i < kSections; ++i) {
    uint8_t* e = cp + kCpEntriesAt + kCpEntryBytes * i;
    const uint32_t sectors = SectionSectors[i];
    const uint32_t kib = sectors >> 1;
    // A record without a page size (a database byte) has no pages to count: 0, not a crash.
    const uint32_t pages = pageK == 0 ? 0 : kib / pageK + (kib % pageK ? 1 : 0);
    Put16(e, start);
    Put16(e + 2, pages);
    Put16(e + 4, sectors);
    Put32(e + 8, SectionCRC[i]);
    // An empty section gets an all-zero entry, start page included. It adds no pages, so the next
    // section starts where this one would have.
    if (sectors == 0) std::memset(e, 0, kCpEntryBytes);
    start = static_cast<uint16_t>(start + pages);
  }
  // By now start is the page behind the last section, which holds the trailer; the pad page and
  // the code-pointer page follow. Sections filling ten pages from page 2 give trailer 12, pad 13
  // and code pointer 14. writeFWCode moves the last index when it inserts more pages.
  Put16(cp + kCpTrailerAt, start);
  IdPage[kIdPadPageAt] = static_cast<uint8_t>(start + 1);
  IdPage[kIdPadPageAt + 1] = 0;
  Put16(IdPage + kIdCodePointerAt, static_cast<uint16_t>(start + 2));
  // The CRC covers its own field as zeros, so the field has to be cleared first; otherwise the
  // result would depend on what the template or an earlier run left there.
  Put32(cp + kCpCrcAt, 0);
  Put32(cp + kCpCrcAt, R53_FW_CRC32(cp, kPageImageBytes));
  if (out) std::memcpy(out, cp, kPageImageBytes);
}

// Gives half of a mode's parity bytes in a frame, so a frame takes kFrameOverhead + 2 x this
// value: mode 7 gives 4128 + 608 = 4736 bytes. A mode outside the table counts as no parity.
uint32_t CuvsISP7871::EccParity(uint32_t eccMode) {
  static constexpr uint32_t kParity[9] = {256, 240, 224, 208, 176, 144, 128, 304, 288};
  return eccMode < 9 ? kParity[eccMode] : 0;
}

// Picks the mode with the largest parity that fits the frame. The mode numbers do not follow
// parity size, hence the order of the tests. A frame of 4584 bytes leaves (4584 - 4128) / 2 = 228,
// which fits 224 and gives mode 2. Anything below 144 falls to mode 6, the smallest parity.
uint8_t CuvsISP7871::EccModeForFrame(uint32_t frameBytes) {
  // Unsigned on purpose: a frame below the overhead wraps to the largest parity.
  const uint32_t p = (frameBytes - kFrameOverhead) / 2;
  if (p >= 304) return 7;
  if (p >= 288) return 8;
  if (p >= 256) return 0;
  if (p >= 240) return 1;
  if (p >= 224) return 2;
  if (p >= 208) return 3;
  if (p >= 176) return 4;
  if (p < 144) return 6;
  return 5;
}

// Maps the flash record's family flags to the type byte of the ID page. The first match wins, so
// the order decides when a record has several flags set; bB27 needs the fifth ID byte as well to
// choose between 9 and 14. With -1 the caller leaves the type byte alone.
int CuvsISP7871::FlashTypeCode(const FH_Paramater& fh) {
  const uint8_t id4 = fh.id[4];
  const bool mlc21 = fh.Design() == 21 && fh.LevelCount() == 4;
  if (fh.bTSB3D_G1) return 0;
  if (fh.isBics3 || fh.isBics3S || fh.bTSB_F2) return 1;
  if (fh.bBiCS4) return 2;
  if (fh.bTSB_EB) return 3;
  if (fh.isB16) return 4;
  if (fh.bB17A) return 5;
  if (fh.bN18A) return 8;
  if (fh.bB27 && id4 == 0xA2) return 9;
  if (fh.bN28A) return 10;
  if (fh.maker() == FH_MAKER_TOSHIBA && mlc21) return 11;
  if (fh.maker() == FH_MAKER_SANDISK && mlc21) return 12;
  if (fh.bHynix3D_90) return 13;
  if (fh.bB27 && id4 == 0xE6) return 14;
  if (fh.bB05A) return 15;
  if (fh.bHynixV5) return 16;
  if (fh.bHynixV6) return 17;
  return -1;
}

// Lays the geometry and settings over the ID page that came from the file, and copies the result
// out if asked. Bytes not named here keep the file's values, and the page indexes come from
// InitialCodePointer, which has to run first. The CRC field is left at zero; writeFWCode fills it
// after its own changes.
void CuvsISP7871::PrepareIDpage(uint8_t* out, uint32_t a, uint32_t b, uint32_t c) {
  if (!UFW_CHECK(Fh != nullptr)) return;
  const FH_Paramater& fh = *Fh;
  uint8_t* id = IdPage;
  const uint8_t head[8] = {'I', 'D', 0x12, '3', '3', 0, 0, 0};
  std::memcpy(id, head, sizeof head);
  Put32(id + 20, 0);
  id[24] = static_cast<uint8_t>(LogTwo(2u * fh.PageSizeK));
  id[25] = static_cast<uint8_t>(LogTwo(fh.PagePerBlock) + (fh.bN48R ? 2 : 0));
  // PageSize includes the spare area: 18336 bytes give 18336 / 4096 = 4 frames, and the ECC mode
  // below is then judged from 18336 / 4 = 4584 bytes a frame.
  const uint32_t frames = fh.PageSize / kIdFrameBytes;
  id[26] = static_cast<uint8_t>(frames);
  std::memset(id + 27, 0, 4);
  // Pages under one 4 KiB frame have no frame size to judge: the file's mode stands.
  if (frames != 0) id[kIdEccModeAt] = EccModeForFrame(fh.PageSize / frames);
  id[33] = '3';
  id[34] = 0;
  id[35] = fh.bN48R ? 0x3B : (fh.bHynix3D || fh.bTSB3D_G4 || fh.bBiCS4_B7) ? 0xA2 : 0xDA;
  // Clearing starts at byte 38, directly behind the two-byte code-pointer index at 36, which has
  // to survive.
  std::memset(id + 38, 0, 10);
  Put16(id + 98, 0);
  const uint8_t flashFields[8] = {0, 0, 3, 0, 5, 0, 3, 1};
  std::memcpy(id + 56, flashFields, sizeof flashFields);
  id[65] = '3';
  id[80] = id[82] = id[84] = id[86] = 0;
  id[159] = 8;
  id[kIdSettingsAt] = static_cast<uint8_t>(IdPageSettings[0]);
  id[kIdSettingsAt + 1] = static_cast<uint8_t>(IdPageSettings[1]);
  if (IdPageSettings[2] != kKeepByte) id[kIdSettingsAt + 2] = static_cast<uint8_t>(IdPageSettings[2]);
  if (IdPageSettings[3] != kKeepByte) id[kIdSettingsAt + 3] = static_cast<uint8_t>(IdPageSettings[3]);
  // A nonzero setting also requests the per-frame dummy counts, once for the page's own ECC mode
  // and once for mode 7, which has a table of its own. The ECC mode byte must be settled before
  // this point.
  if (IdPageSettings[4] != 0) {
    id[kIdDummyModeAt] = static_cast<uint8_t>(IdPageSettings[4]);
    CalculatePerFrameDummy(id[kIdEccModeAt]);
    CalculatePerFrameDummy(7);
  }
  PrepareIDpageForRDTBurner(a, b, c);
  if (out) std::memcpy(out, id, kPageImageBytes);
}

// Fills the flash description from byte 256 on. The parameter a goes straight into byte 269, and c
// is a block count that replaces the record's own unless it is the keep value; the middle
// parameter has no effect.
void CuvsISP7871::PrepareIDpageForRDTBurner(uint32_t a, uint32_t, uint32_t c) {
  if (!UFW_CHECK(Fh != nullptr)) return;
  const FH_Paramater& fh = *Fh;
  uint8_t* id = IdPage;
  std::memcpy(id + kIdFlashIdAt, fh.id, 6);
  const int type = FlashTypeCode(fh);
  if (type >= 0) id[kIdFlashTypeAt] = static_cast<uint8_t>(type);
  if (fh.bYMTC) id[266] |= 0x02;
  id[268] = fh.bToggle() == 'T' ? 1 : 0;
  id[269] = static_cast<uint8_t>(a);
  id[270] = 0;
  id[271] = 2;
  id[272] = fh.DieNumber;
  const uint8_t planes = fh.Plane();
  id[273] = planes;
  // The plane count is a database byte: a record with none has no blocks a plane (0), not a crash.
  int32_t perPlane = 0;
  // With c left at the keep value, 2048 blocks a die on 2 planes give 1024 blocks a plane.
  if (planes != 0)
    perPlane = c != kKeepByte ? static_cast<int32_t>(c) / planes : static_cast<int32_t>(fh.Block_Per_Die / planes);
  Put16(id + 274, static_cast<uint32_t>(perPlane));
  const uint8_t bits = static_cast<uint8_t>(BitsPerCell(fh.LevelCount()));
  Put16(id + 276, fh.BlockPerDiePow2);
  Put16(id + 278, fh.PagePerBlock);
  Put16(id + 280, fh.PagePerBlock * bits);
  Put16(id + 282, uint32_t(fh.PageSizeK) * 1024);
  Put16(id + 284, fh.PageSize);
  id[286] = static_cast<uint8_t>(fh.PageSizeK / 4);
  id[287] = bits;
  id[291] = 4, id[292] = 4, id[293] = 3;
}

// Spreads the bytes that whole frames leave over in a page, as one 16-bit count per frame. A page
// of 18336 bytes in mode 2 holds four frames of 4576 and leaves 32, giving 8 for each frame. Mode
// 7 writes to a separate table, so the two results do not overwrite each other.
void CuvsISP7871::CalculatePerFrameDummy(uint32_t eccMode) {
  if (!UFW_CHECK(Fh != nullptr)) return;
  const uint32_t frame = kFrameOverhead + 2 * EccParity(eccMode);
  const uint32_t size = Fh->PageSize;
  const uint32_t n = size / frame;
  // A page smaller than one frame has no frame to spread its spare over.
  if (n == 0) return;
  const uint32_t rest = size - n * frame;
  // Counts are rounded down to even numbers and the last frame takes the remainder, so the sum
  // still equals rest: 38 bytes over four frames become 8, 8, 8 and 14.
  const uint32_t d = rest / n & ~1u;
  const uint32_t last = rest - d * (n - 1);
  // PageSize is at most 65535 + 255 bytes, so n stays under 16 and the counts inside the page.
  uint8_t* base = IdPage + (eccMode == 7 ? kIdDummyMode7At : kIdDummyAt);
  for (uint32_t k = 0; k + 1 < n; ++k) Put16(base + 2 * k, d);
  Put16(base + 2 * (n - 1), last);
}

// Fills the block from the page behind the code image to its end with 0xAA data under type 'D'.
// CodePageCount comes from the latest writeFWCode call, so that call must have been made for the
// same layout.
int CuvsISP7871::WriteDummyCode(int ce, int block) {
  if (!UFW_CHECK(Cmd != nullptr && Fh != nullptr)) return 1;
  const uint32_t pageBytes = uint32_t(Fh->PageSizeK) * 1024;
  std::vector<uint8_t> page(pageBytes + kSpareBufferBytes, 0xAA);
  PrepareSpareBuf(page.data() + pageBytes, 'D', 0);
  const HANDLE h = Cmd->GetHandle();
  const uint8_t ceByte = static_cast<uint8_t>(ce);
  const uint16_t blockNumber = static_cast<uint16_t>(block);
  int first = 0;
  for (uint32_t p = CodePageCount; p < Fh->PagePerBlock; ++p) {
    const uint16_t at = static_cast<uint16_t>(p);
    const int result =
        FrameRead3D ? Cmd->ST_DirectPageWrite3D(1, h, 0, 0, ceByte, blockNumber, at, 1, 0, 0, 0,
                                                static_cast<int32_t>(pageBytes + 64), 0, page.data(), 0, 0, 0, 0, 0,
                                                false, Cmd->Get3DReadContext())
                    : Cmd->ST_DirectPageWrite(1, h, 0, 0, ceByte, blockNumber, at, 1, 0, 0, 0,
                                              static_cast<int32_t>(page.size()), 0, page.data(), 0, 0, 0, 0, 0, false);
    // Keeps the first failure but goes on writing, so one bad page does not leave the remaining
    // ones unfilled.
    if (first == 0) first = result;
  }
  Cmd->Log(1, "Write Dummy Page, ce %2d ,blk %5d ,page %5d ~ page %5d \n", ce, block, static_cast<int>(CodePageCount),
           static_cast<int>(Fh->PagePerBlock));
  return first;
}

// Fills up the blocks named in the table, where entry 2 x logical CE + slot holds a block number.
// The work is best effort: a failed block is logged and skipped, and the method returns 0
// regardless, so its result says nothing about the writes.
int CuvsISP7871::uvsWriteDummyPage(int ces, int slots, const IntMemMgr& table) {
  if (!UFW_CHECK(Cmd != nullptr)) return 0;
  const int32_t* entries = table.Data();
  const int64_t count = int64_t(table.GetCol()) * table.GetRow();
  Cmd->Log(1, "!!!!!**********************!!!!!");
  for (int ce = 0; ce < ces; ++ce) {
    const int logicalCe = GetLogicalCEByPhy(0, ce, 0, 0);
    for (int slot = 0; slot < slots; ++slot) {
      const int64_t at = 2 * int64_t(logicalCe) + slot;
      // A drive with one logical CE has two entries, and a CE without firmware blocks keeps -1.
      if (!entries || at < 0 || at >= count || entries[at] < 0) continue;
      const int block = entries[at];
      if (WriteDummyCode(ce, block) != 0) {
        Cmd->Log(1, "Write Dummy FAIL in CE%2d Block%2d", ce, block);
        continue;
      }
      Cmd->Log(1, "Write Dummy success in CE%2d Block%2d", ce, block);
      ++Cmd->CodeWriteSettings[6];
      ++DummyBlockCount;
    }
  }
  Cmd->Log(1, "!!!!!**********************!!!!!");
  return 0;
}

int CuvsISP7871::LogTwo(uint32_t n) {
  return static_cast<int>(USBSCSICmd_ST::LogTwo(n));
}

// Builds the 16-byte metadata record at the head of a cleared spare buffer. Byte 6 holds the page
// type that Classify later looks for, and byte 5 holds the section number for code pages. Types
// without a case of their own, such as 'D' or 'H', use the common record.
void CuvsISP7871::PrepareSpareBuf(uint8_t* spare, char type, uint8_t section) {
  std::memset(spare, 0, kSpareBufferBytes);
  const uint8_t record[kRecordBytes] = {0xCB, 0xFF, 0xFF, 0xFF, 0, 0,   static_cast<uint8_t>(type), 0, 0, 0xFF,
                                        0xFF, 0,    0,    0,    0, 0x11};
  std::memcpy(spare, record, sizeof record);
  switch (type) {
    case 'I':
      spare[4] = 0x12, spare[5] = 0xCF;
      break;
    case 'C':
      spare[5] = section;
      break;
    case 'P':
      spare[5] = 0xF3;
      break;
    default:
      break;
  }
}

// Enters one block number in the code-pointer page, at 272 + 4 x logical CE + 2 x slot: logical CE
// 1, slot 1 lands at 278. The slot must be 0 or 1, or it would run into the next CE's entry. The
// page's CRC is stale afterwards until WriteCPCode renews it.
void CuvsISP7871::BuildCPBuffer(uint8_t* codePointerPage, uint32_t logicalCe, uint32_t slot, uint32_t block) {
  if (!UFW_CHECK(Fh != nullptr)) return;
  const uint64_t at = kCpBlockTableAt + 4ull * logicalCe + 2ull * slot;
  // A logical CE past the page has no slot in it.
  if (!UFW_CHECK(at + 2 <= kPageImageBytes)) return;
  // Micron and Intel flash, except with bN48R set, store four times the block number, so block 5
  // becomes 20.
  const uint32_t value = MicronOrIntel(*Fh) && !Fh->bN48R ? block * 4 : block;
  Put16(codePointerPage + at, value);
}

// ---- The code-block write ----

namespace {

constexpr uint32_t kIdCrcAt = 20;
constexpr uint32_t kIdTableAt = 216;
// The table index and count fill bytes 216 to 218, the four settings 219 to 222, and the
// retry-record index and count 223 to 225. Each index is directly followed by its count, which
// lets writeFWCode carry such a pair over as three bytes.
constexpr uint32_t kIdRetryPageAt = 223;
constexpr uint32_t kIdRetryCountAt = 225;
constexpr uint32_t kMinPageBytes = 8192;
constexpr uint32_t kRetryPageBytes = 16384;
constexpr uint32_t kRetryD3At = 2048;
constexpr uint32_t kRetryCrcAt = 16380;
constexpr uint32_t kMaxDummyCounts = 4;  // the ID page's per-frame dummy counts of one mode
constexpr uint32_t kMetaBytes = 64;      // the record four times behind the page data
// One frame's 4096 data bytes plus the 64 metadata bytes, the amount read back for pages written
// in the scan ECC mode.
constexpr uint32_t kFrameWithMeta = 4160;
constexpr uint32_t kApEccAt = 32;
constexpr uint32_t kApFlagsAt = 16;
constexpr uint8_t kApFlagsCodeWrite = 0x80;
constexpr uint32_t kAp3DAt = 223;
constexpr uint8_t kAp3DFlag = 0x10;

// Recomputes a page's CRC in place with its field counted as zeros, the same rule that CrcHolds
// checks by. It must be the last change made to the page.
void RenewCrc(uint8_t* page, uint32_t bytes, uint32_t at) {
  Put32(page + at, 0);
  Put32(page + at, CuvsISP7871::R53_FW_CRC32(page, bytes));
}

// Whether a page read back from the flash still carries the CRC it was written with (over
// `bytes` with the four CRC bytes taken as zero). The burner's own code write leaves the field
// zero: such a page has no CRC to check.
bool CrcHolds(const uint8_t* page, uint32_t bytes, uint32_t at) {
  const uint32_t stored = uint32_t(page[at]) | uint32_t(page[at + 1]) << 8 | uint32_t(page[at + 2]) << 16 |
                          uint32_t(page[at + 3]) << 24;
  if (stored == 0) return true;
  // The check needs the field zeroed, so it works on a copy and leaves the cached page untouched.
  std::vector<uint8_t> copy(page, page + bytes);
  Put32(copy.data() + at, 0);
  return CuvsISP7871::R53_FW_CRC32(copy.data(), bytes) == stored;
}

// Counts the whole frames of one ECC mode in a page with spare: 18336 bytes in mode 7 hold 18336 /
// 4736 = 3.
uint32_t FramesOfMode(uint32_t pageWithSpare, uint32_t eccMode) {
  return pageWithSpare / (kFrameOverhead + 2 * CuvsISP7871::EccParity(eccMode));
}

}  // namespace

// Makes the value odd for an odd block and even for an even one: 4 for block 7 becomes 5, 5 for
// block 8 becomes 4. It cannot wrap, since 1 is added only to even values and subtracted only from
// odd ones.
uint8_t CuvsISP7871::MatchParity(uint8_t value, int block) {
  const bool oddBlock = (block & 1) != 0;
  const bool oddValue = (value & 1) != 0;
  if (oddBlock && !oddValue) return static_cast<uint8_t>(value + 1);
  if (!oddBlock && oddValue) return static_cast<uint8_t>(value - 1);
  return value;
}

// Refuses flash on which the block layout or its arithmetic would break, and logs why. The order
// of the tests matters: a page under one frame is turned away before the frame division in the
// last branch, which would otherwise divide by zero. LogicalCECount is the one set by init.
int CuvsISP7871::CheckGeometry() {
  if (!UFW_CHECK(Cmd != nullptr && Fh != nullptr)) return kGeometryRefused;
  const FH_Paramater& fh = *Fh;
  const uint32_t pageBytes = uint32_t(fh.PageSizeK) * 1024;
  const bool hynix = fh.maker() == FH_MAKER_HYNIX;
  const char* why = nullptr;
  // The counts come from the downloaded table, which may give 0 for any of them.
  if (fh.FlhNumber == 0 || fh.DieNumber == 0) {
    why = "no CE or no die";
  } else if (fh.Block_Per_Die == 0) {
    why = "no blocks a die";
  } else if (fh.PagePerBlock == 0) {
    why = "no pages a block";
  } else if (pageBytes < kMinPageBytes) {
    why = "pages under 8 KiB";
  } else if (hynix && pageBytes < kRetryPageBytes) {
    why = "Hynix pages under 16 KiB";
  } else if (LogicalCECount == 0) {
    why = "no logical CE";
  } else if (hynix && kRetryD3At + uint64_t(kD3RecordBytes) * LogicalCECount > kRetryCrcAt) {
    why = "more logical CEs than the retry-record page holds";
  } else if (fh.Plane() == 0) {
    why = "no plane count";
  } else if (fh.PageSize < kIdFrameBytes) {
    why = "a page with spare under one frame";
  } else {
    // Two ECC modes are in use, the one PrepareIDpage will put into the ID page and the scan mode
    // for the special pages, and both must yield one to four frames.
    const uint32_t idMode = EccModeForFrame(fh.PageSize / (fh.PageSize / kIdFrameBytes));
    for (uint32_t mode : {idMode, uint32_t(kScanEccMode)}) {
      const uint32_t frames = FramesOfMode(fh.PageSize, mode);
      // The counts of one mode run into the ID page's next fields past four frames.
      if (frames == 0 || frames > kMaxDummyCounts) why = "frames the ID page cannot describe";
    }
  }
  if (!why) return 0;
  Cmd->Log(1, "Code write refused: %s\n", why);
  return kGeometryRefused;
}

// InitialCodePointer counts pages from whole KiB, while writeFWCode fills them by sectors, and the
// two must agree or the page indexes would be off. With 16 KiB pages, 33 sectors count as 16 KiB
// and one page but fill two, so such an image is refused.
int CuvsISP7871::CheckSectionPages() const {
  const uint32_t pageK = Fh ? Fh->PageSizeK : 0;
  if (pageK == 0) return kImageRefused;
  for (uint32_t i = 0; i < kSections; ++i) {
    const uint32_t sectors = SectionSectors[i];
    const uint32_t kib = sectors >> 1;
    const uint32_t counted = kib / pageK + (kib % pageK ? 1 : 0);
    const uint32_t filled = (sectors + 2 * pageK - 1) / (2 * pageK);
    if (counted != filled) return kImageRefused;
  }
  return 0;
}

// Writes one page unless this is a read pass, then reads it back. Special pages return a single
// frame with metadata, 4160 bytes; ordinary pages return the full data area. The buffer must hold
// the page data plus 64 metadata bytes, and readBack a full page.
int CuvsISP7871::TransferCodePage(int ce, int block, uint16_t page, bool special, bool readPass, uint8_t* buffer,
                                  uint8_t* readBack) {
  const HANDLE h = Cmd->GetHandle();
  const uint8_t ceByte = static_cast<uint8_t>(ce);
  const uint16_t blockNumber = static_cast<uint16_t>(block);
  const uint32_t pageBytes = uint32_t(Fh->PageSizeK) * 1024;
  const int32_t writeBytes = static_cast<int32_t>(pageBytes + kMetaBytes);
  int status = 0;
  // Every status counts, the 3-D ones too: a failed read would otherwise leave zeros in the cache
  // that the restored pages carry into the drive's firmware blocks.
  if (FrameRead3D) {
    const uint8_t* lines = Cmd->Get3DReadContext();
    if (!readPass)
      status = Cmd->ST_DirectPageWrite3D(1, h, 0, 0, ceByte, blockNumber, page, 1, 0, 0, 0, writeBytes, 0, buffer, 0, 0,
                                         0, 0, 0, false, lines);
    const int read = special ? Cmd->ST_DirectFrameRead3D(1, h, 0, 1, ceByte, blockNumber, page, 1, 0, 0,
                                                         static_cast<int32_t>(kFrameWithMeta), readBack, lines)
                             : Cmd->ST_DirectPageRead3D(1, h, 0, 0, ceByte, blockNumber, page, 1, 0, 0, 0, 0,
                                                        static_cast<int32_t>(pageBytes), readBack, false, lines);
    return status != 0 ? status : read;
  }
  if (!readPass)
    status = Cmd->ST_DirectPageWrite(1, h, 0, 0, ceByte, blockNumber, page, 1, 0, 0, 0, writeBytes, 0, buffer, 0, 0, 0,
                                     0, 0, false);
  // A failed write stays a failure whatever its read back answers.
  const int read = special ? Cmd->ST_DirectFrameRead(1, h, 0, 1, ceByte, blockNumber, page, 1, 0, 0,
                                                     static_cast<int32_t>(kFrameWithMeta), readBack)
                           : Cmd->ST_DirectPageRead(1, h, 0, 0, ceByte, blockNumber, page, 1, 0, 0, 0, 0,
                                                    static_cast<int32_t>(pageBytes), readBack, false);
  return status != 0 ? status : read;
}

// Lays out one firmware block page by page: ID, header, code sections, trailer, pad, Hynix table,
// retry records, code pointer. With readPass the same walk only reads, filling PageCache. With
// restore, ID, pad and retry-record data come from that cache. Without withCodePointer the last
// page is left for WriteCPCode. The image argument is either the image itself or, when
// imageIsBuffer is false, a file path; its length is CodeLength in both cases. The walk stops at
// the first page that fails.
int CuvsISP7871::writeFWCode(const void* image, int ce, int block, uint8_t idByte2, uint8_t*, bool withCodePointer,
                             uint8_t*, bool imageIsBuffer, bool readPass, bool restore) {
  if (!UFW_CHECK(Cmd != nullptr && Fh != nullptr)) return kCommandFailed;
  std::vector<uint8_t> fileImage;
  const uint8_t* code = static_cast<const uint8_t*>(image);
  if (!imageIsBuffer) {
    std::FILE* f = image ? std::fopen(static_cast<const char*>(image), "rb") : nullptr;
    // A missing path, a file that does not open and one shorter than CodeLength give the same
    // result, before the flash is touched.
    if (!f) return kRecordRefused;
    fileImage.resize(CodeLength);
    const size_t got = CodeLength ? std::fread(fileImage.data(), 1, CodeLength, f) : 0;
    std::fclose(f);
    if (got != CodeLength) return kRecordRefused;
    code = fileImage.data();
  }
  // Nothing goes to the flash for an image the walk below would read past, or for flash the
  // layout does not fit.
  if (CheckCodeImage(code, CodeLength) != 0 || ParsingBinFile(code, CodeLength) != kParsed) return kImageRefused;
  if (CheckGeometry() != 0) return kGeometryRefused;
  if (CheckSectionPages() != 0) return kImageRefused;
  const uint32_t P = uint32_t(Fh->PageSizeK) * 1024;
  const bool hynix = Fh->maker() == FH_MAKER_HYNIX;
  uint8_t localCp[kPageImageBytes];
  // Has to come before PrepareIDpage: it puts the pad and code-pointer indexes into IdPage, and
  // the copy taken below needs them.
  InitialCodePointer(localCp);
  // The first call without a code pointer keeps this page. Later calls leave it alone, so the
  // block numbers entered by uvsUpdateCodePointerPage stay in it from one block to the next.
  if (!withCodePointer && !SavedCodePointerPage) {
    SavedCodePointerPage.reset(new uint8_t[kPageImageBytes]);
    std::memcpy(SavedCodePointerPage.get(), localCp, kPageImageBytes);
  }
  uint8_t id[kPageImageBytes];
  PrepareIDpage(id, 0, kKeepByte, kKeepByte);
  if (idByte2 != 0) id[2] = idByte2;
  // count is the index of the code-pointer page, which moves back by each page inserted before it.
  // Starting from 14, a two-page table makes it 16 and the Hynix retry-record page makes it 17,
  // for N = 18 pages.
  uint32_t count = uint32_t(id[kIdCodePointerAt]) | uint32_t(id[kIdCodePointerAt + 1]) << 8;
  uint32_t T = 0;
  if (HynixTable && HynixTableLength > 0) {
    // Rounded up to whole pages: a table of 20000 bytes on 16 KiB pages takes 2. It starts
    // directly behind the pad page.
    T = (HynixTableLength + P - 1) / P;
    id[kIdTableAt] = static_cast<uint8_t>(id[kIdPadPageAt] + 1);
    id[kIdTableAt + 1] = 0;
    id[kIdTableAt + 2] = static_cast<uint8_t>(T);
    count += T;
  }
  const uint32_t H = hynix ? 1 : 0;
  const HANDLE h = Cmd->GetHandle();
  count += H;
  Put16(id + kIdCodePointerAt, count);
  if (hynix) {
    Put16(id + kIdRetryPageAt, count - 1);
    id[kIdRetryCountAt] = static_cast<uint8_t>(LogicalCECount * 400 / 4096 + 1);
  }
  // Comes after the last change to id, because the CRC covers the indexes patched above.
  RenewCrc(id, kPageImageBytes, kIdCrcAt);
  const uint32_t N = count + 1;
  // Checked before any page is written, since the walk below indexes PageCache up to N - 1.
  if (restore && PageCache.size() < N) {
    Cmd->Log(1, "No pages read from the firmware block to restore\n");
    return kCommandFailed;
  }
  if (hynix) Cmd->ST_HynixTLC16ModeSwitch(1, h, 0, 1);
  CodePageCount = N;
  // A read pass discards the earlier cache at once and starts from zeroed pages of full size, so a
  // pass that fails leaves zeros behind. Callers must check its result before they restore from
  // it.
  if (readPass) {
    PageCache.clear();
    for (uint32_t p = 0; p < N; ++p) {
      PageCache.emplace_back(new uint8_t[P]);
      std::memset(PageCache.back().get(), 0, P);
    }
    if (hynix && SetRetryRecord(ce, GetLogicalCEByPhy(0, ce, 0, 0)) != 0) return kRecordRefused;
  }
  uint8_t* ap = Cmd->Dev_GetApParameter();
  ap[kApEccAt] = 0;
  ap[kApFlagsAt] |= kApFlagsCodeWrite;
  if (FrameRead3D) ap[kAp3DAt] |= kAp3DFlag;
  if (Cmd->ST_SetGet_Parameter(1, h, 0, 1, ap) != 0) return kCommandFailed;

  std::vector<uint8_t> page(P + kSpareBufferBytes);
  std::vector<uint8_t> readBack(P);
  uint8_t record[kSpareBufferBytes] = {};
  uint32_t cursor = 0;
  uint32_t section = 0;
  uint32_t left = SectionSectors[0];
  // Moves on to the next section that has sectors left. With counts 0, 40, 0, 8, 8 the walk starts
  // at section 1 and goes on to 3 and 4. When none is left, section equals kSections, and the code
  // branch copies nothing more.
  auto nextSection = [&] {
    while (section < kSections && left == 0) left = ++section < kSections ? SectionSectors[section] : 0;
  };
  nextSection();
  // These indexes are counted back from the end, so they hold with or without table and retry
  // pages. For N = 18, H = 1 and T = 2, code ends at page 11, the trailer is page 12 and the pad
  // page 13, matching what InitialCodePointer recorded.
  const uint32_t lastCode = N - (H + 4) - T;
  const uint32_t trailer = N - (H + 3) - T;
  const uint32_t pad = N - (H + 2) - T;
  for (uint32_t p = 0; p < N; ++p) {
    std::memset(page.data(), 0, P);
    std::fill(readBack.begin(), readBack.end(), 0);
    bool special = true;
    char type = 0;
    uint8_t* data = page.data();
    const uint8_t* cached = restore ? PageCache[p].get() : nullptr;
    // Marks the page as an ordinary one and selects the ID page's ECC mode. Pages that do not call
    // this remain special and get the scan mode just before the transfer, so the mode is set
    // afresh for each page.
    auto ordinary = [&] {
      special = false;
      Cmd->ST_SetLdpcMode(1, h, 0, kSpareBufferBytes, id[kIdEccModeAt], id);
    };
    if (p == 0) {
      type = 'I';
      std::memcpy(data, id, kPageImageBytes);
      if (cached) {
        std::memcpy(data, cached, kPageImageBytes);
        // The old page's indexes of the code-pointer, pad, table and retry-record pages describe
        // the old layout: a new image of other section sizes, or a retry-record page the old block
        // lacked, would leave a block whose code-pointer page the boot does not find.
        std::memcpy(data + kIdCodePointerAt, id + kIdCodePointerAt, 2);
        std::memcpy(data + kIdPadPageAt, id + kIdPadPageAt, 2);
        if (T != 0) std::memcpy(data + kIdTableAt, id + kIdTableAt, 3);
        if (hynix) std::memcpy(data + kIdRetryPageAt, id + kIdRetryPageAt, 3);
        // Byte 2 must match the odd or even number of the block being written, not of the block
        // the page was read from. The CRC is renewed after it, as it covers that byte too.
        data[2] = MatchParity(data[2], block);
        RenewCrc(data, kPageImageBytes, kIdCrcAt);
      }
    } else if (p == 1) {
      type = 'H';
      std::memcpy(data, code, kHeaderPageBytes);
      cursor = kCodeSectionsAt;
    } else if (p <= lastCode) {
      ordinary();
      if (section < kSections) {
        // A page holds sectors of one section only, and the rest of it stays zero. With 32 sectors
        // a page, a section of 100 fills pages of 32, 32, 32 and 4.
        const uint32_t sectors = left < 2 * Fh->PageSizeK ? left : 2 * Fh->PageSizeK;
        std::memcpy(data, code + cursor, sectors * kSectorBytes);
        cursor += sectors * kSectorBytes;
        left -= sectors;
        // The record must be built before nextSection moves the section number on. That is also
        // why the common PrepareSpareBuf call further down leaves out type 'C'.
        PrepareSpareBuf(record, 'C', static_cast<uint8_t>(section));
        nextSection();
      }
      type = 'C';
    } else if (p == trailer) {
      type = 'S';
      // The cursor has passed the last section by now and stands at the trailer; CheckCodeImage
      // has made sure that the image holds it in full.
      std::memcpy(data, code + cursor, kTrailerBytes);
    } else if (p == pad) {
      ordinary();
      type = 'A';
      if (UsePadBlock)
        std::memcpy(data, PadBlock, kPadBlockBytes);
      else
        std::memcpy(data, PadPage, kPadPageBytes);
      // The old block's pad page takes precedence over both new sources when restoring.
      if (cached) std::memcpy(data, cached, kPadPageBytes);
    } else if (p < pad + 1 + T) {
      ordinary();
      type = 'T';
      // Offset of this page within the table. The last page takes what remains: for 20000 bytes on
      // 16384-byte pages, the second copies 3616.
      const uint32_t at = (p - pad - 1) * P;
      const uint32_t bytes = HynixTableLength - at < P ? HynixTableLength - at : P;
      std::memcpy(data, HynixTable.get() + at, bytes);
    } else if (hynix && p == N - 2) {
      ordinary();
      type = 'R';
      // The cached page counts as retry records only if the old ID page placed them at this index.
      // Otherwise the page is built from the stored D1 and D3 records under a new CRC.
      if (cached && OldRetryPageAt(N)) {
        std::memcpy(data, cached, P);
      } else {
        std::memcpy(data, D1RetryRecords, size_t(kD1RecordBytes) * LogicalCECount);
        std::memcpy(data + kRetryD3At, D3RetryRecords, size_t(kD3RecordBytes) * LogicalCECount);
        RenewCrc(data, kRetryPageBytes, kRetryCrcAt);
      }
    } else {
      type = 'P';
      std::memcpy(data, localCp, kPageImageBytes);
    }
    if (type != 'C') PrepareSpareBuf(record, type, 0);
    // Ends the walk ahead of the code-pointer page, which is written separately once its block
    // numbers are known.
    if (!withCodePointer && p == N - 1) break;
    for (uint32_t k = 0; k < kMetaBytes / kRecordBytes; ++k) std::memcpy(data + P + k * kRecordBytes, record, kRecordBytes);
    if (special) Cmd->ST_SetLdpcMode(1, h, 0, kSpareBufferBytes, kScanEccMode, id);
    const int status = TransferCodePage(ce, block, static_cast<uint16_t>(p), special, readPass, data, readBack.data());
    const uint32_t kept = special ? kFrameWithMeta : P;
    if (readPass) {
      // Special pages are cached with their metadata behind the frame data; WriteCPCode takes its
      // spare bytes from there.
      std::memcpy(PageCache[p].get(), readBack.data(), kept);
      if (status == 0) Cmd->Log(1, "Read from Flash success! ce %2d ,blk %5d ,page %5d\n", ce, block, int(p));
    }
    if (status != 0) return kCommandFailed;
    if (readPass) continue;
    int total = 0;
    // Only the first frame of a special page was read back, so only that much can be compared.
    const bool differs = Utilities().DiffBitCheckPerK(data, readBack.data(), special ? kFrameDataBytes : P,
                                                      kDiffBitsPerK, nullptr, &total);
    Cmd->Log(1, "ce %2d ,blk %5d ,page %5d ,writeCodePageDiff=%d \n", ce, block, int(p), total);
    if (differs) return kReadBackDiffers;
  }
  return kWritten;
}

// Tells whether the cached block has its retry-record page second to last and its code-pointer
// page last, going by its own ID page. For 18 pages the indexes must be 16 and 17. If not, the
// cached page at that place holds something else and must not be restored as retry records.
bool CuvsISP7871::OldRetryPageAt(uint32_t pages) const {
  if (pages < 2 || PageCache.size() < pages) return false;
  const uint8_t* id = PageCache[0].get();
  const auto le16 = [](const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8; };
  return le16(id + kIdRetryPageAt) == pages - 2 && le16(id + kIdCodePointerAt) == pages - 1;
}

// Writes the code-pointer page as the last page of a block and compares the read back. The page
// number comes from CodePageCount, so writeFWCode must have run for this layout. The CRC is
// renewed in the caller's buffer itself. Bad arguments, a failed command and a failed compare
// share one nonzero result.
int CuvsISP7871::WriteCPCode(uint8_t* cpPage, int ce, int block, USBSCSI7871_ST* cmd, int, int, bool restore) {
  if (!UFW_CHECK(cmd != nullptr && Fh != nullptr && cpPage != nullptr && CodePageCount > 0)) return kReadBackDiffers;
  const uint32_t P = uint32_t(Fh->PageSizeK) * 1024;
  if (P < kMinPageBytes) return kReadBackDiffers;
  const uint16_t at = static_cast<uint16_t>(CodePageCount - 1);
  RenewCrc(cpPage, kPageImageBytes, kCpCrcAt);
  const HANDLE h = cmd->GetHandle();
  cmd->ST_SetLdpcMode(1, h, 0, kSpareBufferBytes, kScanEccMode, IdPage);
  std::vector<uint8_t> buffer(P + kSpareBufferBytes, 0);
  std::memcpy(buffer.data(), cpPage, kPageImageBytes);
  uint8_t* spare = buffer.data() + P;
  PrepareSpareBuf(spare, 'P', 0);
  // Carries over the first seven metadata bytes of the old code-pointer page and matches byte 4 to
  // the new block's odd or even number. Without enough cached pages, the fresh 'P' record is used.
  if (restore && PageCache.size() >= CodePageCount) {
    std::memcpy(spare, PageCache[at].get() + kFrameDataBytes, 7);
    spare[4] = MatchParity(spare[4], block);
  }
  const uint8_t ceByte = static_cast<uint8_t>(ce);
  const uint16_t blockNumber = static_cast<uint16_t>(block);
  std::vector<uint8_t> frame(kFrameWithMeta, 0);
  int status;
  if (FrameRead3D) {
    const uint8_t* lines = cmd->Get3DReadContext();
    status = cmd->ST_DirectPageWrite3D(1, h, 0, 0, ceByte, blockNumber, at, 1, 0, 0, 0,
                                       static_cast<int32_t>(P + kMetaBytes), 0, buffer.data(), 0, 0, 0, 0, 0, false,
                                       lines);
    // OR-ing the two statuses keeps a failed write visible even when the read after it succeeds.
    status |= cmd->ST_DirectFrameRead3D(1, h, 0, 1, ceByte, blockNumber, at, 1, 0, 0,
                                        static_cast<int32_t>(kFrameWithMeta), frame.data(), lines);
  } else {
    status = cmd->ST_DirectPageWrite(1, h, 0, 0, ceByte, blockNumber, at, 1, 0, 0, 0,
                                     static_cast<int32_t>(buffer.size()), 0, buffer.data(), 0, 0, 0, 0, 0, false);
    status |= cmd->ST_DirectFrameRead(1, h, 0, 1, ceByte, blockNumber, at, 1, 0, 0,
                                      static_cast<int32_t>(kFrameWithMeta), frame.data());
  }
  // A command that failed is a page not written, whatever the compare of what came back says.
  if (status != 0) return kReadBackDiffers;
  return Utilities().DiffBitCheckPerK(cpPage, frame.data(), kFrameDataBytes, kDiffBitsPerK, nullptr, nullptr)
             ? kReadBackDiffers
             : 0;
}

// Enters the block numbers for the first count work blocks in the saved page, then writes that
// page to the block at index. The entries are filled in again on every call, so each block's copy
// names the blocks of the whole set and not just its own.
int CuvsISP7871::uvsUpdateCodePointerPage(int index, int count, const IntMemMgr& table) {
  if (!UFW_CHECK(Cmd != nullptr && SavedCodePointerPage != nullptr)) return 1;
  if (index < 0 || size_t(index) >= WorkBlocks.size() || count < 0 || size_t(count) > WorkBlocks.size()) return 1;
  const int32_t* entries = table.Data();
  const int64_t size = int64_t(table.GetCol()) * table.GetRow();
  for (int k = 0; k < count; ++k) {
    // WorkBlocks supplies only the CE here, and the place in the list picks the slot; the block
    // number itself comes from the table. The order of the two blocks of one CE therefore does not
    // change what is stored.
    const int logicalCe = GetLogicalCEByPhy(0, WorkBlocks[size_t(k)].first, 0, 0);
    const int64_t at = 2 * int64_t(logicalCe) + (k & 1);
    // A slot past the table has no block to name.
    if (!entries || at < 0 || at >= size) continue;
    BuildCPBuffer(SavedCodePointerPage.get(), static_cast<uint32_t>(logicalCe), uint32_t(k & 1),
                  static_cast<uint32_t>(entries[at]));
  }
  Cmd->Log(1, "!!!!!**********************!!!!! \n");
  const auto [ce, block] = WorkBlocks[size_t(index)];
  if (WriteCPCode(SavedCodePointerPage.get(), ce, block, Cmd, 1, 1, true) != 0) {
    Cmd->Log(1, "Write CodePointer FAIL in CE%2d Block%2d \n", ce, block);
    return 1;
  }
  Cmd->Log(1, "Write CodePointer success in CE%2d Block%2d \n", ce, block);
  ++Cmd->CodeWriteSettings[6];
  Cmd->Log(1, "!!!!!**********************!!!!! \n");
  return 0;
}

// Runs the whole update: checks, one read pass over an old block, erasing the blocks outside CE 0,
// then erase, write and code pointer for each block in turn, and dummy pages at the end.
// GetFWBlock must have filled FwBlocks first, and the length used is CodeLength. Returns 7 for an
// unsuitable set of blocks, 8 for a failed erase, 9 for a failed code pointer, -1 for a failed
// read or write and 0 when done; a refused image or geometry returns its own code.
int CuvsISP7871::uvs7871UpdateFw(const uint8_t* image, uint32_t, int, const uint8_t*, uint32_t) {
  if (!UFW_CHECK(Cmd != nullptr && Fh != nullptr)) return kGeometryRefused;
  // Two entries for each logical CE; -1 marks a slot without a block, which uvsWriteDummyPage
  // skips.
  IntMemMgr table(static_cast<int>(2 * LogicalCECount), 1);
  table.MemSet(-1);
  UsePadBlock = 1;
  Cmd->UseApParamCopy = 1;
  std::memcpy(Cmd->ApParamCopy, PadBlock, kPadBlockBytes);
  WorkBlocks = FwBlocks;
  const int n = static_cast<int>(kFirmwareBlocksWanted);
  Cmd->CodeWriteSettings[1] = Cmd->CodeWriteSettings[4] = 51;
  // A nonzero IdPageSettings[4] also makes PrepareIDpage fill in the per-frame dummy counts, so it
  // must be set before the first writeFWCode call.
  IdPageSettings[4] = IdPageSettings[1] = 51;
  if (FwBlocks.size() != kFirmwareBlocksWanted) return 7;
  // Everything the write would refuse is refused before the first flash command.
  if (CheckCodeImage(image, CodeLength) != 0 || ParsingBinFile(image, CodeLength) != kParsed) return kImageRefused;
  if (CheckGeometry() != 0) return kGeometryRefused;
  if (CheckSectionPages() != 0) return kImageRefused;
  std::sort(WorkBlocks.begin(), WorkBlocks.end());
  // Turns a CE order of 0, 0, 1, 1 into 0, 1, 0, 1. In this method it affects just the order in
  // which the first erase loop visits the blocks; the writes follow WorkBlocks.
  if (FwBlocks[1].first == 0 && FwBlocks[2].first == 1) std::swap(FwBlocks[1], FwBlocks[2]);
  const int32_t entries = table.GetCol() * table.GetRow();
  // Each logical CE's two slots name its first two blocks in that order. With two blocks a CE
  // that is every block; with more on one CE (all four on CE 0), slots taken by the list's place
  // alone would name the CE's last two blocks, and a drive written one block only would boot
  // the old code they still hold: the first two hold the new code whichever flash it is.
  std::map<int, int> taken;
  // WorkBlocks is sorted by CE and then by block, so the lower block gets slot 0. With CEs 0 and 1
  // as logical CEs 0 and 1, the list (0,4), (0,6), (1,4), (1,6) fills the table with 4, 6, 4, 6.
  for (const auto& [ce, block] : WorkBlocks) {
    const int logicalCe = GetLogicalCEByPhy(0, ce, 0, 0);
    const int slot = taken[logicalCe]++;
    const int at = 2 * logicalCe + slot;
    if (slot < 2 && at >= 0 && at < entries) table.Set(block, at, 0);
  }
  // Done after the table is filled, so the slots keep their order while the writing order changes:
  // where a pair shares a CE, the block in slot 1 is rewritten first, and slot 0 keeps the old
  // image until that one is finished. Both swaps need four entries, which the size check above
  // provides.
  std::swap(WorkBlocks[0], WorkBlocks[1]);
  std::swap(WorkBlocks[2], WorkBlocks[3]);
  Cmd->UseSQL(false);
  const HANDLE h = Cmd->GetHandle();
  auto eraseBlock = [&](int ce, int block) {
    alignas(8) uint8_t unused[kSpareBufferBytes] = {};
    return Cmd->ST_DirectOneBlockErase(1, h, 0, 0, static_cast<uint8_t>(ce), static_cast<uint16_t>(block), 0,
                                       kSpareBufferBytes, unused, 0);
  };
  // The blocks of the CEs other than 0 are erased before any new block is written: the old image
  // must stay in a block of CE 0 until then, or a write that stops leaves nothing to boot.
  if (std::none_of(FwBlocks.begin(), FwBlocks.end(), [](const std::pair<int, int>& b) { return b.first == 0; })) {
    Cmd->Log(1, "*******No firmware block on CE 0: the old image would be erased before the new one is written******* \n");
    return 7;
  }
  {
    // The ID, pad and retry-record pages of every block come from this read, made before anything
    // is erased (the block may be one the first erases take): a block erased after a read that
    // failed would get zeros for them, and the drive would keep no bootable block.
    const auto [ce, block] = WorkBlocks[0];
    // Reads with the code-pointer page included, because WriteCPCode later takes metadata from the
    // cached copy of that page as well.
    const int read = writeFWCode(image, ce, block, 0, nullptr, true, nullptr, true, true, false);
    Cmd->UseSQL(false);
    // A successful read is not enough: the cached first page must also begin with "ID", or the
    // block does not hold the page that the writes are going to restore.
    if (read != kWritten || PageCache.empty() || PageCache[0][0] != 'I' || PageCache[0][1] != 'D') {
      Cmd->Log(1, "*******CE%d BLK%d read firmware block fail******* \n", ce, block);
      return -1;
    }
    // A page damaged where the read did not notice would be carried into every new block under
    // a fresh CRC: its own CRC must still hold.
    const bool hynix = Fh->maker() == FH_MAKER_HYNIX;
    if (!CrcHolds(PageCache[0].get(), kPageImageBytes, kIdCrcAt) ||
        (hynix && OldRetryPageAt(CodePageCount) &&
         !CrcHolds(PageCache[CodePageCount - 2].get(), kRetryPageBytes, kRetryCrcAt))) {
      Cmd->Log(1, "*******CE%d BLK%d firmware block pages fail their CRC******* \n", ce, block);
      return -1;
    }
  }
  for (const auto& [ce, block] : FwBlocks) {
    // Blocks on CE 0 keep the old image for now and are erased one at a time in the loop below,
    // each just before its own write.
    if (ce == 0) continue;
    Cmd->Log(1, "*******Erase CE%d BLK%d******* \n", ce, block);
    if (eraseBlock(ce, block) != 0) return 8;
  }
  // Every firmware block gets the new image, whatever the flash: a drive left with one of them
  // (the others erased) is one whose next scan finds too few to update it again.
  for (size_t k = 0; k < WorkBlocks.size(); ++k) {
    const auto [ce, block] = WorkBlocks[k];
    Cmd->Log(1, "*******Erase CE%d BLK%d******* \n", ce, block);
    const int erased = eraseBlock(ce, block);
    Cmd->UseSQL(false);
    if (erased != 0) return 8;
    // Writes the block without its code-pointer page and restores the cached pages. If this fails,
    // the partly written block is erased again and the update ends, leaving the blocks not yet
    // reached as they are.
    if (writeFWCode(image, ce, block, 0, nullptr, false, nullptr, true, false, true) != kWritten) {
      eraseBlock(ce, block);
      Cmd->Log(1, "*******CE%d BLK%d write code fail******* \n", ce, block);
      return -1;
    }
    Cmd->Log(1, "*******CE%d BLK%d write code success******* \n", ce, block);
    Cmd->SparePByteEven = Cmd->SparePByteOdd = 0;
    // The code pointer goes in only after the rest of the block has been written and compared, and
    // before the next block is erased.
    if (uvsUpdateCodePointerPage(static_cast<int>(k), n, table) != 0) {
      Cmd->Log(1, "Write CodePointer FAIL \n");
      return 9;
    }
  }
  // Covers CEs 0 and 1 with two slots each. It runs after the last block is complete, and a
  // failure here is logged without changing the result of the update.
  uvsWriteDummyPage(2, 2, table);
  Cmd->Log(1, "!!!!!**********************!!!!! \n");
  for (int k = 0; k < n; ++k)
    Cmd->Log(1, "Write success in CE%2d Block%2d \n", WorkBlocks[size_t(k)].first, WorkBlocks[size_t(k)].second);
  Cmd->Log(1, "!!!!!**********************!!!!!\n");
  return 0;
}
