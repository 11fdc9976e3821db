// The command blocks a running burner takes (06 F6 <operation>): parameters, e-fuses, LDPC and
// retry settings, the direct flash commands with their page-write markers; and the burner start:
// the upload into the boot code's program memory and the jump into it.
#include <QDebug>
#include <QString>
#include <cstring>
#include <vector>

#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "VendorBlock.h"

using namespace fwupdater;

namespace {

constexpr unsigned char kBurnerOperation = 0xF6;
constexpr int kBlockOut = 0;   // the block and the data out in one transfer
constexpr int kBlockIn = 1;    // the block, then the data in
constexpr int kBlockOnly = 2;  // the block alone

// The burner gets the whole 1024 bytes whatever the mode. At most the first 8 carry values and the
// rest stay zero.
constexpr int kLdpcPayloadBytes = 1024;
constexpr int kLdpcSourceBytes = 8;
constexpr int kLdpcModeSeven = 7;
// Where the 8 copied bytes start in the source: mode 7 reads bytes 208-215 and other modes read
// bytes 104-111, so a non-null source must hold at least 216 or 112 bytes.
constexpr int kLdpcSourceAtModeSeven = 208;
constexpr int kLdpcSourceAt = 104;

// Operation codes for byte 2 of the block. The alternate page read and page write differ from the
// plain ones in bit 2 alone (0xFF/0xFB, 0xEF/0xEB).
constexpr unsigned char kFrameRead = 0xF8;
constexpr unsigned char kPageRead = 0xFF;
constexpr unsigned char kPageReadAlternate = 0xFB;
constexpr unsigned char kPageWrite = 0xEF;
constexpr unsigned char kPageWriteAlternate = 0xEB;
constexpr unsigned char kBlockErase = 0xCE;
constexpr unsigned char kFrameReadMode = 0x10;
// The frame-read bit 0x10 together with the 3-D bit 0x04, so one OR into the mode byte sets both.
constexpr unsigned char kFrameRead3DMode = 0x14;
constexpr unsigned char kPageFlagMode = 0x40;
constexpr unsigned char k3DMode = 0x04;
// Same bit of byte 9 as k3DMode, but in an erase it tells that byte 10 holds a nonzero erase
// option. An erase is never seeded, so the two uses do not meet in one block.
constexpr unsigned char kEraseOptionMode = 0x04;
// Option bits of a page write: 2 a one-page write carries the spare marker; 7 the data come back.
constexpr unsigned char kOptionMarker = 0x04;
constexpr unsigned char kOptionDataIn = 0x80;
// A 3-D command has its 4-byte seed here, in bytes 19-22. A marker taken from the page data puts
// its last five bytes at the same place, in 19-23.
constexpr size_t kSeedAt = 19;
// Two of these go to bytes 12-13 of the block and the other five to bytes 19-23.
constexpr int kMarkerDataBytes = 7;

constexpr DWORD kAfterUploadMs = 500;
constexpr int kSramReadBytes = 16;
constexpr int kJumpToBootCode = 1;
constexpr int kJumpToBurner = 2;

// A command block with 06 F6 <operation> at its start, the rest zero.
void commandBlock(unsigned char* block, unsigned char operation) {
  // Callers pass an uninitialised stack array, so the clearing is what makes each byte they do not
  // set reach the burner as 0.
  std::memset(block, 0, kCommandBlockBytes);
  block[0] = 0x06;
  block[1] = kBurnerOperation;
  block[2] = operation;
}

}  // namespace

namespace fwupdater {

// The fields of the direct flash commands' block, as its layout places them.
struct DirectFields {
  unsigned char operation = 0;
  unsigned char option = 0;
  unsigned char ce = 0;
  unsigned short block = 0;
  unsigned short page = 0;
  unsigned char mode = 0;          // byte 9, the operation's bits included
  bool pageField = true;           // bytes 7-8 (an erase leaves them 0)
  unsigned short count = 0;        // bytes 10-11 (a frame read's frame, an erase's option: byte 10)
  // Kept as int so that -1 can mean absent while 0-255 all remain valid byte values.
  int byte12 = -1, byte13 = -1;    // -1: not part of the command
  bool hasValue = false;           // bytes 15-18
  unsigned value = 0;
  bool seeded = false;             // 3-D: the page's seed at 19-22
};

}  // namespace fwupdater

namespace {

// Fills the fields of a frame read. It carries neither byte 12 nor a 32-bit argument, so those
// bytes of the block stay 0.
DirectFields frameFields(unsigned char option, unsigned char ce, unsigned short block, unsigned short page,
                         unsigned char mode, unsigned char frame, bool threeD) {
  DirectFields f;
  f.operation = kFrameRead;
  f.option = option;
  f.ce = ce;
  f.block = block;
  f.page = page;
  // The operation's bits are ORed over the caller's mode: mode 0x01 becomes 0x11 for a 2-D read
  // and 0x15 for a 3-D one.
  f.mode = static_cast<unsigned char>(mode | (threeD ? kFrameRead3DMode : kFrameReadMode));
  // The frame number fits one byte, so it fills byte 10 and leaves byte 11 at 0 when the count is
  // stored as 16 bits.
  f.count = frame;
  f.seeded = threeD;
  return f;
}

// Page reads and writes: the operation, the flag's bit and the 3-D bit in byte 9, the count,
// byte 12 (and byte 13 of a write) and the 32-bit argument.
DirectFields pageFields(unsigned char operation, unsigned char option, unsigned char ce, unsigned short block,
                        unsigned short page, unsigned char mode, bool flag, unsigned short count, unsigned char byte12,
                        int byte13, unsigned value, bool threeD) {
  DirectFields f;
  f.operation = operation;
  f.option = option;
  f.ce = ce;
  f.block = block;
  f.page = page;
  // With mode 0x01, the flag set and a 3-D page, byte 9 becomes 0x01 | 0x40 | 0x04 = 0x45.
  f.mode = static_cast<unsigned char>(mode | (flag ? kPageFlagMode : 0) | (threeD ? k3DMode : 0));
  f.count = count;
  f.byte12 = byte12;
  // Reads pass -1 here, which leaves byte 13 at 0; writes pass a real byte.
  f.byte13 = byte13;
  f.hasValue = true;
  f.value = value;
  f.seeded = threeD;
  return f;
}

}  // namespace

// Turns the fields into the 512-byte block. On false the block has not been touched, so it still
// holds whatever was on the caller's stack and must not be sent. Only seeded fields can fail,
// which is why the 2-D commands and the erase ignore the result.
bool USBSCSI7871::buildDirect(unsigned char* block, const DirectFields& f) {
  // The seed table covers the first pages of a block only; past it there is no seed to send.
  if (f.seeded && f.page >= kSeededPages) {
    qDebug() << "USBSCSI7871: no 3-D seed for page" << f.page;
    return false;
  }
  commandBlock(block, f.operation);
  block[3] = f.option;
  block[4] = f.ce;
  putLe16(block + 5, f.block);
  if (f.pageField) putLe16(block + 7, f.page);
  block[9] = f.mode;
  putLe16(block + 10, f.count);
  if (f.byte12 >= 0) block[12] = static_cast<unsigned char>(f.byte12);
  if (f.byte13 >= 0) block[13] = static_cast<unsigned char>(f.byte13);
  if (f.hasValue) putLe32(block + 15, f.value);
  // One seed serves 16 consecutive pages: page 37 takes entry 37 / 16 = 2, and page 127, the last
  // one accepted, takes entry 7.
  if (f.seeded) std::memcpy(block + kSeedAt, m_seedTable[f.page / kPagesPerSeed], kSeedEntryBytes);
  return true;
}

// --- Command-block commands ---

int USBSCSI7871::ResetBurner() {
  unsigned char block[kCommandBlockBytes];
  commandBlock(block, 0x41);
  return Issue512CdbCmd(block, nullptr, 0, kBlockOnly, 15);
}

// Writes into the caller's buffer before sending it: bytes 224-227 are replaced by the low bytes
// of the four trailer values, whatever the caller had put there. The buffer must hold all 1024
// bytes.
int USBSCSI7871::ST_Set_Parameter(unsigned char* parameters) {
  for (int i = 0; i < kParameterTrailerValues; ++i)
    parameters[kParameterTrailerAt + i] = static_cast<unsigned char>(m_parameterTrailer[i]);
  unsigned char block[kCommandBlockBytes];
  commandBlock(block, 0xBB);
  return Issue512CdbCmd(block, parameters, kApParameterBytes, kBlockOut, 10);
}

// Moves one 512-byte bank in either direction, so the buffer must hold that much for a read as
// well as for a write. Only the low byte of the value travels, in byte 4.
int USBSCSI7871::Trim_Efuse(bool read, unsigned char* buffer, int value) {
  unsigned char block[kCommandBlockBytes];
  commandBlock(block, 0x4A);
  block[3] = read ? 3 : 2;
  block[4] = static_cast<unsigned char>(value);
  return Issue512CdbCmd(block, buffer, kEfuseBankBytes, read ? kBlockIn : kBlockOut, 15);
}

int USBSCSI7871::ST_SetLdpcMode(int, int mode, const unsigned char* source) {
  unsigned char block[kCommandBlockBytes];
  commandBlock(block, 0x15);
  block[3] = static_cast<unsigned char>(mode);
  // Tells the burner whether the payload carries values. Without a source the payload still goes
  // out, all zero.
  block[4] = source ? 1 : 0;
  unsigned char payload[kLdpcPayloadBytes] = {};
  if (source)
    std::memcpy(payload, source + (mode == kLdpcModeSeven ? kLdpcSourceAtModeSeven : kLdpcSourceAt), kLdpcSourceBytes);
  return Issue512CdbCmd(block, payload, kLdpcPayloadBytes, kBlockOut, 10);
}

int USBSCSI7871::ST_HynixTLC16ModeSwitch(unsigned char on) {
  unsigned char block[kCommandBlockBytes];
  commandBlock(block, 0x20);
  block[3] = on;
  return Issue512CdbCmd(block, nullptr, 0, kBlockIn, 5);
}

// The arguments skip byte 5, which stays 0. The answer is always 512 bytes, so the buffer must
// hold that many whichever operation is asked for.
int USBSCSI7871::ST_PBADieGetSet(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                                 unsigned char* buffer) {
  unsigned char block[kCommandBlockBytes];
  commandBlock(block, 0x02);
  block[3] = a;
  block[4] = b;
  block[6] = c;
  block[7] = d;
  return Issue512CdbCmd(block, buffer, kCommandBlockBytes, kBlockIn, 10);
}

int USBSCSI7871::ST_GetSetRetryTable(unsigned char op, unsigned char b, unsigned char* buffer, int length,
                                     unsigned char e, unsigned char f, unsigned char g) {
  unsigned char block[kCommandBlockBytes];
  commandBlock(block, 0xBF);
  // Operation 0 sends the buffer to the burner; any other value fills it from the burner. The
  // buffer therefore has to be ready before the call in the first case and is overwritten in the
  // second.
  block[3] = op;
  block[4] = b;
  // The order in the block differs from that of the parameters: f goes to byte 5 and e to byte 6.
  block[5] = f;
  block[6] = e;
  block[7] = g;
  return Issue512CdbCmd(block, buffer, length, op == 0 ? kBlockOut : kBlockIn, 20);
}

int USBSCSI7871::ST_DirectFrameRead(unsigned char option, unsigned char ce, unsigned short block,
                                    unsigned short page, unsigned char mode, unsigned char frame,
                                    unsigned char* buffer, int length) {
  // The command block is called cdb in the direct commands because `block` is the flash block
  // number there.
  unsigned char cdb[kCommandBlockBytes];
  buildDirect(cdb, frameFields(option, ce, block, page, mode, frame, false));
  return Issue512CdbCmd(cdb, buffer, length, kBlockIn, 20);
}

int USBSCSI7871::ST_DirectFrameRead3D(unsigned char option, unsigned char ce, unsigned short block,
                                      unsigned short page, unsigned char mode, unsigned char frame,
                                      unsigned char* buffer, int length) {
  unsigned char cdb[kCommandBlockBytes];
  // A page of 128 or more ends here with -2 and nothing sent. Going on would send an unfilled
  // block.
  if (!buildDirect(cdb, frameFields(option, ce, block, page, mode, frame, true))) return -2;
  return Issue512CdbCmd(cdb, buffer, length, kBlockIn, 20);
}

int USBSCSI7871::ST_DirectPageRead(unsigned char option, unsigned char ce, unsigned short block, unsigned short page,
                                   unsigned char mode, bool flag, unsigned short count, unsigned char byte12,
                                   unsigned value, bool alternate, unsigned char* buffer, int length) {
  unsigned char cdb[kCommandBlockBytes];
  // The -1 marks byte 13 as not part of a read, and the final false keeps the seed and the 3-D bit
  // out.
  buildDirect(cdb, pageFields(alternate ? kPageReadAlternate : kPageRead, option, ce, block, page, mode, flag, count,
                              byte12, -1, value, false));
  return Issue512CdbCmd(cdb, buffer, length, kBlockIn, 10);
}

int USBSCSI7871::ST_DirectPageRead3D(unsigned char option, unsigned char ce, unsigned short block,
                                     unsigned short page, unsigned char mode, bool flag, unsigned short count,
                                     unsigned char byte12, unsigned value, bool alternate, unsigned char* buffer,
                                     int length) {
  unsigned char cdb[kCommandBlockBytes];
  if (!buildDirect(cdb, pageFields(alternate ? kPageReadAlternate : kPageRead, option, ce, block, page, mode, flag,
                                   count, byte12, -1, value, true)))
    return -2;
  return Issue512CdbCmd(cdb, buffer, length, kBlockIn, 20);
}

// Common end of both page writes: it builds the block, then either sends it as it stands or lays a
// spare marker over some of its bytes first. `threeD` must agree with `f`, since here it only
// decides the direction of an unmarked transfer.
int USBSCSI7871::directPageWrite(const DirectFields& f, bool threeD, int spareKind, unsigned short spareWord,
                                 unsigned char spareA, unsigned char spareB, unsigned char* data, int length) {
  unsigned char cdb[kCommandBlockBytes];
  if (!buildDirect(cdb, f)) return -2;
  // Both conditions are needed: a write of several pages goes out unmarked even with the option
  // bit set, and its spare kind is ignored.
  const bool marked = (f.option & kOptionMarker) != 0 && f.count == 1;
  if (!marked) {
    // Data go out only for a 2-D write of exactly one page without option bit 7. Count 1 with
    // option 0x00 is sent from `data`, whereas count 3, option 0x80 or a 3-D page makes `data` the
    // buffer that receives the answer.
    const bool dataIn = threeD || (f.option & kOptionDataIn) != 0 || f.count != 1;
    return Issue512CdbCmd(cdb, data, length, dataIn ? kBlockIn : kBlockOut, 10);
  }
  // The markers are written after buildDirect, so they replace the caller's bytes 12 and 13. The
  // kinds that also set byte 15 replace the low byte of the 32-bit argument.
  switch (spareKind) {
    case kSpareCP:
      cdb[12] = 'C', cdb[13] = 'P';
      break;
    case kSpareCZWord:
      cdb[12] = 'C', cdb[13] = 'Z';
      // The word goes in high byte first, so 0x1234 gives 0x12 in byte 14 and 0x34 in byte 15.
      cdb[14] = static_cast<unsigned char>(spareWord >> 8);
      cdb[15] = static_cast<unsigned char>(spareWord);
      break;
    case kSpareIB:
      cdb[12] = 'I', cdb[13] = 'B';
      cdb[14] = spareA;
      cdb[15] = spareB;
      break;
    case kSpareAA:
      cdb[12] = 0xAA, cdb[13] = 0xAA;
      break;
    case kSpareIBM:
      cdb[12] = 'I', cdb[13] = 'B', cdb[14] = 'M';
      break;
    case kSpareCK:
      cdb[12] = 'C', cdb[13] = 'K';
      break;
    case kSpareOKS:
      cdb[12] = 'O', cdb[13] = 'K', cdb[14] = 'S';
      break;
    case kSpareCZEA:
      cdb[12] = 'C', cdb[13] = 'Z', cdb[14] = 0xEA;
      break;
    case kSpareFromData:
      // The marker comes from the page's first bytes: a shorter page has none to give.
      if (!data || length < kMarkerDataBytes) return -2;
      cdb[12] = data[0], cdb[13] = data[1];
      // Data bytes 2-6 land in block bytes 19-23, so on a 3-D write they take the place of the
      // seed.
      std::memcpy(cdb + kSeedAt, data + 2, kMarkerDataBytes - 2);
      break;
    // Any other kind sends the block with bytes 12 and 13 as the caller passed them.
    default:
      break;
  }
  // A marked write always sends its data out, for 3-D pages and with option bit 7 set as well.
  return Issue512CdbCmd(cdb, data, length, kBlockOut, 10);
}

int USBSCSI7871::ST_DirectPageWrite(unsigned char option, unsigned char ce, unsigned short block, unsigned short page,
                                    unsigned char mode, bool flag, unsigned short count, unsigned char byte12,
                                    unsigned char byte13, unsigned value, bool alternate, int spareKind,
                                    unsigned short spareWord, unsigned char spareA, unsigned char spareB,
                                    unsigned char* data, int length) {
  return directPageWrite(pageFields(alternate ? kPageWriteAlternate : kPageWrite, option, ce, block, page, mode, flag,
                                    count, byte12, byte13, value, false),
                         false, spareKind, spareWord, spareA, spareB, data, length);
}

int USBSCSI7871::ST_DirectPageWrite3D(unsigned char option, unsigned char ce, unsigned short block,
                                      unsigned short page, unsigned char mode, bool flag, unsigned short count,
                                      unsigned char byte12, unsigned char byte13, unsigned value, bool alternate,
                                      int spareKind, unsigned short spareWord, unsigned char spareA,
                                      unsigned char spareB, unsigned char* data, int length) {
  // 3-D is passed twice: in the fields it sets the mode bit and asks for the seed, and as the
  // second argument it steers the transfer direction.
  return directPageWrite(pageFields(alternate ? kPageWriteAlternate : kPageWrite, option, ce, block, page, mode, flag,
                                    count, byte12, byte13, value, true),
                         true, spareKind, spareWord, spareA, spareB, data, length);
}

int USBSCSI7871::ST_DirectOneBlockErase(unsigned char option, unsigned char ce, unsigned short block,
                                        unsigned char eraseOption, unsigned value, unsigned char* buffer,
                                        int length) {
  DirectFields f;
  f.operation = kBlockErase;
  f.option = option;
  f.ce = ce;
  f.block = block;
  // An erase addresses a whole block, so the page bytes 7-8 stay 0.
  f.pageField = false;
  // An erase option of 2 gives 0x04 in byte 9 and 2 in byte 10; option 0 leaves both at 0.
  f.mode = eraseOption != 0 ? kEraseOptionMode : 0;
  f.count = eraseOption;
  f.hasValue = true;
  f.value = value;
  unsigned char cdb[kCommandBlockBytes];
  buildDirect(cdb, f);
  return Issue512CdbCmd(cdb, buffer, length, kBlockIn, 10);
}

bool USBSCSI7871::ST_CheckResult(int result) {
  return result == 0 || result == -2;
}

// --- Burner start ---

int USBSCSI7871::USB_ISPProgPRAM(char* burner, unsigned size) {
  // A burner of 150000 bytes gives 2 full chunks and a rest of 18928, sent as indexes 0, 1 and 2.
  // A size of 0 sends no chunk and returns 0.
  const unsigned chunks = size / kBurnerChunkBytes;
  const unsigned rest = size % kBurnerChunkBytes;
  outputInfo(QStringLiteral("ISP Program Burner:  (Bin No Header)"));
  outputInfo(QString::asprintf("Burner Code Size= %lu bytes. loop=%d, remin.=%d", static_cast<unsigned long>(size),
                               static_cast<int>(chunks), static_cast<int>(rest)));
  // The chunk index travels in one byte: a larger burner would wrap it and write its tail over its
  // start in program memory.
  if (chunks + (rest != 0 ? 1 : 0) > kMaxBurnerChunks) {
    outputInfo(QString::asprintf("ISP Program Burner Code too large: %u chunks of 64 KiB at most !!", kMaxBurnerChunks));
    return -1;
  }
  auto* const bytes = reinterpret_cast<unsigned char*>(burner);
  // Sends one chunk by the path the burner type needs. The memory path also gets the size of the
  // whole burner, the same for every chunk, while the program-RAM path gets only the chunk's own
  // length.
  const auto send = [&](unsigned index, unsigned length, bool last) {
    unsigned char* chunk = bytes + static_cast<size_t>(index) * kBurnerChunkBytes;
    return m_bFWBurner ? USB_ISPProgMEM(chunk, length, size, 0, last, index)
                       : USB_ISPProgPRAM(chunk, length, 0, last, index);
  };
  for (unsigned i = 0; i < chunks; ++i) {
    // Exactly one chunk carries the last mark. When the size is a multiple of 64 KiB it is the
    // final full chunk (131072 bytes: index 1), otherwise it is the rest sent after the loop.
    if (send(i, kBurnerChunkBytes, rest == 0 && i + 1 == chunks) != 0) {
      outputInfo(QString::asprintf("ISP Program Burner Code Failed_loop:%d !!\n", static_cast<int>(i)));
      return -1;
    }
    outputInfo(QString::asprintf("%d done", static_cast<int>(i)));
  }
  if (rest != 0) {
    if (send(chunks, rest, true) != 0) {
      outputInfo(QStringLiteral("ISP Program Burner Code Failed_lasted !!"));
      return -1;
    }
    outputInfo(QStringLiteral("last part done"));
  }
  outputInfo(QStringLiteral("ISP Prog Burner Code OK."));
  // Holds the caller back for half a second after the last chunk, so that the memory read and the
  // jump in Dev_InitDrive do not follow the upload at once.
  Sleep(kAfterUploadMs);
  return 0;
}

// Works from the stored running mode and does not query it first, so the mode must be current when
// this is called. A drive in any mode other than the firmware's skips the jump to the boot code
// and goes straight to the key.
bool USBSCSI7871::Dev_InitDrive(char* burner, unsigned size) {
  // The burner's flash parameters; a flash the table does not know still gets its burner.
  InitFlashInfoBuf(nullptr, nullptr, 0, 1);
  if (m_runningMode == GlobalInfo::FW_MODE) {
    if (USB_ISPJumpCode(kJumpToBootCode) != 0) {
      outputInfo(QStringLiteral("JUMP BOOTCODE FAIL"));
      return false;
    }
    // The boot code takes no CDB: what follows must go through the tunnel, which the stored mode
    // chooses.
    Get_Running_Mode_7871();
  }
  // The key must come after the jump, because it is the boot code now running that has to accept
  // the upload.
  if (USB_SetAPKey() != 0) return false;
  if (USB_ISPProgPRAM(burner, size) != 0) {
    outputInfo(QStringLiteral("Err: ISP program fail"));
    return false;
  }
  // Read for the log only: its result does not stop the start, and the buffer begins as zeros so
  // that a read that brings nothing shows 0.
  unsigned char word[kSramReadBytes] = {};
  USB_Direct_Read_SRAM(word, kBurnerSramAddress, kSramReadBytes);
  outputInfo(QString::asprintf("Read SRAM address: 0x%X, value: 0x%x", kBurnerSramAddress, le32(word)));
  if (USB_ISPJumpCode(kJumpToBurner) != 0) {
    outputInfo(QStringLiteral("Load burner pass but jump ISP fail.."));
    return false;
  }
  // A jump that returns 0 does not yet prove that the burner runs. The mode is asked again, and
  // only one of the two burner modes counts as success.
  const int mode = Get_Running_Mode_7871();
  if (mode != GlobalInfo::FW_BURNER_MODE && mode != GlobalInfo::BURNER_MODE) {
    outputInfo(QStringLiteral("Load burner pass but jump ISP fail...."));
    return false;
  }
  return true;
}

// Gives the key to the code running now, before Dev_InitDrive reads the flash IDs or jumps.
// Dev_InitDrive sends it again, as by then the boot code may have taken over. A refused key ends
// the start before anything else is sent.
bool USBSCSI7871::InitDrive(char* burner, unsigned size) {
  if (USB_SetAPKey() != 0) return false;
  return Dev_InitDrive(burner, size);
}
