// IDENTIFY DEVICE decoding: identity texts, capacity, feature fields, version and transfer-mode
// texts, and the dump of a 512-byte block.
#include <array>
#include <cstdio>

#include "cmn/CoreData.h"
#include "cmn/StringUtil.h"

namespace {

// The identity texts: first word and length in words (two characters each).
constexpr int kSerialWord = 10;
constexpr int kSerialWords = 10;
constexpr int kFirmwareWord = 23;
constexpr int kFirmwareWords = 4;
constexpr int kModelWord = 27;
constexpr int kModelWords = 20;
// The model is the longest of the three texts, so its length sizes the buffer in identifyText. A
// longer field added here has to raise this constant, as the copy there has no bounds check of its
// own.
constexpr int kLongestTextWords = kModelWords;

uint8_t bit(uint16_t value, int b) {
  return static_cast<uint8_t>((value >> b) & 1);
}

// An ATA string field of `words` words: reading order, cut at the first zero byte, trimmed.
std::string identifyText(const uint8_t* buffer, int firstWord, int words) {
  // Holds at most kLongestTextWords words; `words` must not exceed that.
  std::array<uint8_t, 2 * kLongestTextWords> bytes{};
  CopyIdentifyString(bytes.data(), buffer + 2 * firstWord, words, 1);
  // A field that fills its whole width has no terminating zero, so the scan also stops at 2 *
  // words: a serial of 20 characters gives length 20.
  size_t length = 0;
  while (length < size_t(2 * words) && bytes[length] != 0) ++length;
  std::string text(reinterpret_cast<const char*>(bytes.data()), length);
  return Trim(text);
}

// Words 100..103 count the sectors of a drive with 48-bit addressing. A drive without it leaves
// them zero and counts its sectors in words 60..61 alone.
uint64_t userCapacity(const uint8_t* buffer) {
  // Each word is widened before its shift, because a uint16_t promotes to int and a shift by 32 or
  // 48 would be undefined there.
  const uint64_t lba48 = uint64_t(AtaWord(buffer, 100)) | uint64_t(AtaWord(buffer, 101)) << 16 |
                         uint64_t(AtaWord(buffer, 102)) << 32 | uint64_t(AtaWord(buffer, 103)) << 48;
  // The choice rests on the count itself, not on the 48-bit feature bit (word 83 bit 10): any
  // non-zero value in words 100..103 wins.
  if (lba48 != 0) return lba48;
  // Word 60 is the low half: 0xFFFF there and 0x0FFF in word 61 give 0x0FFFFFFF, or 268435455
  // sectors.
  return uint64_t(AtaWord(buffer, 60)) | uint64_t(AtaWord(buffer, 61)) << 16;
}

// Highest set bit of `value` from bit `from` down to bit `to`, or -1.
int highestBit(uint16_t value, int from, int to) {
  // Both ends are included. For 0x01F0 with `from` 15 and `to` 4 the scan stops at bit 8.
  for (int b = from; b >= to; --b)
    if (bit(value, b)) return b;
  return -1;
}

// `mode` indexes the table unchecked and must be 0..6. GetTransferModeTexts keeps to this by
// scanning seven bits and skipping the call on -1.
const char* ultraDmaText(int mode) {
  static const char* const kTexts[] = {"UDMA/16", "UDMA/25", "UDMA/33", "UDMA/44", "UDMA/66", "UDMA/100", "UDMA/133"};
  return kTexts[mode];
}

struct MinorVersion {
  // Compared with the whole of word 81. The search is linear, so the entries need no order, but a
  // repeated code would hide its later entry.
  uint16_t code;
  const char* text;
};

// The minor version numbers of the ATA/ATAPI and ACS standards.
const MinorVersion kMinorVersions[] = {
    {0x0001, "ATA (ATA-1) X3T9.2 781D prior to revision 4"},
    {0x0002, "ATA-1 published, ANSI X3.221-1994"},
    {0x0003, "ATA (ATA-1) X3T10 781D revision 4"},
    {0x0004, "ATA-2 published, ANSI X3.279-1996"},
    {0x0005, "ATA-2 X3T10 948D prior to revision 2k"},
    {0x0006, "ATA-3 X3T10 2008D revision 1"},
    {0x0007, "ATA-2 X3T10 948D revision 2k"},
    {0x0008, "ATA-3 X3T10 2008D revision 0"},
    {0x0009, "ATA-2 X3T10 948D revision 3"},
    {0x000A, "ATA-3 published, ANSI X3.298-199x"},
    {0x000B, "ATA-3 X3T10 2008D revision 6"},
    {0x000C, "ATA-3 X3T13 2008D revision 7 and 7a"},
    {0x000D, "ATA/ATAPI-4 X3T13 1153D version 6"},
    {0x000E, "ATA/ATAPI-4 T13 1153D version 13"},
    {0x000F, "ATA/ATAPI-4 X3T13 1153D version 7"},
    {0x0010, "ATA/ATAPI-4 T13 1153D version 18"},
    {0x0011, "ATA/ATAPI-4 T13 1153D version 15"},
    {0x0012, "ATA/ATAPI-4 published, ANSI INCITS 317-1998"},
    {0x0013, "ATA/ATAPI-5 T13 1321D version 3"},
    {0x0014, "ATA/ATAPI-4 T13 1153D version 14"},
    {0x0015, "ATA/ATAPI-5 T13 1321D version 1"},
    {0x0016, "ATA/ATAPI-5 published, ANSI INCITS 340-2000"},
    {0x0017, "ATA/ATAPI-4 T13 1153D version 17"},
    {0x0018, "ATA/ATAPI-6 T13 1410D version 0"},
    {0x0019, "ATA/ATAPI-6 T13 1410D version 3a"},
    {0x001A, "ATA/ATAPI-7 T13 1532D version 1"},
    {0x001B, "ATA/ATAPI-6 T13 1410D version 2"},
    {0x001C, "ATA/ATAPI-6 T13 1410D version 1"},
    {0x001D, "ATA/ATAPI-7 published ANSI INCITS 397-2005."},
    {0x001E, "ATA/ATAPI-7 T13 1532D version 0"},
    {0x001F, "ACS-3 Revision 3b"},
    {0x0021, "ATA/ATAPI-7 T13 1532D version 4a"},
    {0x0022, "ATA/ATAPI-6 published, ANSI INCITS 361-2002"},
    {0x0027, "ATA8-ACS version 3c"},
    {0x0028, "ATA8-ACS version 6"},
    {0x0029, "ATA8-ACS version 4"},
    {0x0031, "ACS-2 Revision 2"},
    {0x0033, "ATA8-ACS version 3e"},
    {0x0039, "ATA8-ACS version 4c"},
    {0x0042, "ATA8-ACS version 3f"},
    {0x0052, "ATA8-ACS version 3b"},
    {0x005E, "ACS-4 Revision 5"},
    {0x006D, "ACS-3 Revision 5"},
    {0x0082, "ACS-2 published, ANSI INCITS 482-2012"},
    {0x009C, "ACS-4 published, ANSI INCITS 529-2018"},
    {0x0107, "ATA8-ACS version 2d"},
    {0x010A, "ACS-3 published, ANSI INCITS 522-2014"},
    {0x0110, "ACS-2 Revision 3"},
    {0x011B, "ACS-3 Revision 4"},
};

// Assigns every field of tATAFeatures, so nothing from an earlier decode survives in `f`.
void decodeFeatures(const uint8_t* buffer, tATAFeatures& f) {
  const uint16_t w82 = AtaWord(buffer, 82);
  const uint16_t w128 = AtaWord(buffer, 128);
  f.security = bit(w82, 1);
  f.password = bit(AtaWord(buffer, 85), 1);
  f.locked = bit(w128, 2);
  f.frozen = bit(w128, 3);
  f.exceeded = bit(w128, 4);
  f.masterPw = bit(w128, 8);
  f.eraseTime = AtaWord(buffer, 89);
  f.enhancedTime = AtaWord(buffer, 90);
  f.downloadMicrocode = bit(AtaWord(buffer, 83), 0);
  f.lba48Mode = bit(AtaWord(buffer, 83), 10);
  f.selfTest = bit(AtaWord(buffer, 84), 1);
  f.smart = bit(w82, 0);
  f.dma = bit(AtaWord(buffer, 49), 8);
  GetMaxDmaMode(AtaWord(buffer, 63), AtaWord(buffer, 88), f.maxDmaMode);
  GetAtaMajorVersion(AtaWord(buffer, 80), f.ataVersion);
  f.ncq = bit(AtaWord(buffer, 76), 8);
  f.trim = bit(AtaWord(buffer, 169), 0);
  f.overProvision = bit(AtaWord(buffer, 168), 14);
}

}  // namespace

void tATAIdentifyData::clear() {
  name.clear();
  model.clear();
  serial.clear();
  firmware.clear();
  userCapacity = 0;
  index = 0;
  features.clear();
}

// The buffers must not overlap: with a swap, the first write of a pair would destroy the byte that
// the second one reads. A null pointer on either side leaves the destination as it was.
void CopyIdentifyString(uint8_t* destination, const uint8_t* source, int words, uint8_t swap) {
  if (!destination || !source) return;
  const int first = swap ? 1 : 0;  // any non-zero swap swaps; reads stay inside the two bytes
  for (int i = 0; i < words; ++i) {
    destination[2 * i] = source[2 * i + first];
    destination[2 * i + 1] = source[2 * i + (first ^ 1)];
  }
}

// The standard gives 0000h and FFFFh the meaning "version not reported", hence 0. Drives that set
// only bits below 4 also get 0, although GetAtaMajorVersionText names them: 0x000E gives 0 here
// and "ATA-3" there.
void GetAtaMajorVersion(uint16_t word80, uint8_t& out) {
  if (word80 == 0x0000 || word80 == 0xFFFF) {
    out = 0;
    return;
  }
  const int k = highestBit(word80, 15, 4);
  out = static_cast<uint8_t>(k < 0 ? 0 : k);
}

void GetAtaMajorVersionText(uint16_t word80, std::string& out) {
  out.clear();
  if (word80 == 0x0000 || word80 == 0xFFFF) return;
  const int k = highestBit(word80, 14, 1);  // bit 15 is reserved
  // From bit 9 on the ACS number runs seven behind the bit: 0x07F0 has bit 10 as its highest and
  // gives "ACS-3".
  if (k >= 9)
    out = "ACS-" + std::to_string(k - 7);
  else if (k == 8)
    out = "ATA8-ACS";
  else if (k >= 4)
    out = "ATA/ATAPI-" + std::to_string(k);
  else if (k >= 1)
    out = "ATA-" + std::to_string(k);
}

// A code outside the table leaves `out` empty, which DecodeIdentify takes as "no minor version".
void GetAtaMinorVersionText(uint16_t word81, std::string& out) {
  out.clear();
  for (const MinorVersion& m : kMinorVersions) {
    if (m.code == word81) {
      out = m.text;
      return;
    }
  }
}

void GetMaxDmaMode(uint16_t word63, uint16_t word88, uint8_t& out) {
  // Ultra DMA mode n counts when it is both supported (bit n) and selected (bit n + 8).
  int ultra = 0;
  // Word 88 = 0x407F supports modes 0 to 6 and has mode 6 selected (bit 14), so the result is
  // 0x86. With 0x007F nothing is selected and `ultra` stays 0.
  for (int n = 6; n >= 1; --n) {
    if (bit(word88, n) && bit(word88, n + 8)) {
      ultra = n;
      break;
    }
  }
  // Multiword modes follow the same pairing in word 63: 0x0407 has bits 2 and 10 set and gives 2.
  int multiword = 0;
  if (bit(word63, 2) && bit(word63, 10))
    multiword = 2;
  else if (bit(word63, 1) && bit(word63, 9))
    multiword = 1;
  // A drive that reports a selected mode of both kinds contradicts itself and gets no mode.
  if (ultra && multiword)
    out = 0;
  else if (multiword)
    out = static_cast<uint8_t>(multiword);
  else if (ultra)
    out = static_cast<uint8_t>(0x80 + ultra);
  else
    out = 0;
}

// The stages run from the oldest interface to the link speed, and each overwrites what the ones
// before it left, so their order decides the result. With word 88 = 0x407F both texts become
// "UDMA/133"; word 76 = 0x010E turns them into "----" and "SATA/600"; word 77 = 0x0006 then sets
// `current` to "SATA/600".
void GetTransferModeTexts(uint16_t word63, uint16_t word76, uint16_t word77, uint16_t word88, std::string& current,
                          std::string& supported) {
  current.clear();
  supported.clear();
  if (word63 & 0x0700) current = supported = "PIO/DMA";  // a multiword DMA mode is selected
  const int supportedUltra = highestBit(word88, 6, 0);
  if (supportedUltra >= 0) supported = ultraDmaText(supportedUltra);
  const int selectedUltra = highestBit(word88, 14, 8);
  if (selectedUltra >= 0) current = ultraDmaText(selectedUltra - 8);

  // Serial ATA capabilities: the highest signalling speed the drive supports.
  if (word76 == 0xFFFF) {
    current = supported = "----";
  } else if (word76 != 0) {
    // Remains only when word 76 is non-zero but has none of bits 1 to 4 set.
    current = supported = "SATA/150";
    if (bit(word76, 4)) {
      current = supported = "----";
    } else if (bit(word76, 3)) {
      // Word 76 tells what the drive can do, not what it is using, so `current` stays a
      // placeholder until word 77 supplies the speed.
      current = "----";
      supported = "SATA/600";
    } else if (bit(word76, 2)) {
      current = "----";
      supported = "SATA/300";
    } else if (bit(word76, 1)) {
      current = "----";
      supported = "SATA/150";
    }
  }
  // The speed the link negotiated.
  switch ((word77 >> 1) & 0x7) {
    case 3:
      current = "SATA/600";
      break;
    case 2:
      current = "SATA/300";
      break;
    case 1:
      current = "SATA/150";
      break;
    // Any other code, 0 included, keeps the text of the earlier stages, which may be "----".
    default:
      break;
  }
}

// Leaves `vendor` and `index` alone, and sets `specVersion` and `transferMode` only when a text
// was found. Pass a fresh record, as ListAtaDrives does, so that no text of another drive remains.
void DecodeIdentify(const uint8_t* buffer, std::string path, tATAIdentifyData& out) {
  out.name = std::move(path);
  // Without a block only the path is stored.
  if (!buffer) return;
  out.model = identifyText(buffer, kModelWord, kModelWords);
  out.serial = identifyText(buffer, kSerialWord, kSerialWords);
  out.firmware = identifyText(buffer, kFirmwareWord, kFirmwareWords);
  out.userCapacity = userCapacity(buffer);
  decodeFeatures(buffer, out.features);

  std::string major;
  std::string minor;
  GetAtaMajorVersionText(AtaWord(buffer, 80), major);
  GetAtaMinorVersionText(AtaWord(buffer, 81), minor);
  if (!major.empty()) out.specVersion = major;
  // Words 80 = 0x07F0 and 81 = 0x006D give "ACS-3 | ACS-3 Revision 5".
  if (!minor.empty()) out.specVersion = out.specVersion.empty() ? minor : out.specVersion + " | " + minor;

  std::string current;
  std::string supported;
  GetTransferModeTexts(AtaWord(buffer, 63), AtaWord(buffer, 76), AtaWord(buffer, 77), AtaWord(buffer, 88), current,
                       supported);
  // "----" counts as a text here, so the supported mode is used only when no stage set a current
  // one: word 88 = 0x003F with words 63, 76 and 77 zero gives "UDMA/100".
  if (!current.empty())
    out.transferMode = current;
  else if (!supported.empty())
    out.transferMode = supported;
}

std::string IdentifyDumpText(const uint8_t* buffer) {
  std::string text;
  if (!buffer) return text;
  constexpr int kBytesPerLine = 16;
  char digits[8];
  for (int line = 0; line < int(kAtaBlockBytes) / kBytesPerLine; ++line) {
    const uint8_t* row = buffer + line * kBytesPerLine;
    // The number counts rows, not bytes: 0001 starts at byte 16, and the last row is 001F.
    std::snprintf(digits, sizeof digits, "%04X", line);
    text += digits;
    text += " | ";
    for (int i = 0; i < kBytesPerLine; ++i) {
      std::snprintf(digits, sizeof digits, "%02X ", row[i]);
      text += digits;
    }
    text += " | ";
    // Bytes appear in block order, so the identity strings read with the two characters of each
    // word exchanged. Bytes outside printable ASCII become "." to keep the column 16 wide.
    for (int i = 0; i < kBytesPerLine; ++i) text += (row[i] >= 0x20 && row[i] <= 0x7E) ? char(row[i]) : '.';
    text += '\n';
  }
  return text;
}
