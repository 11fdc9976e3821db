// Small computations over the flash record and shared buffers, and the read-retry table choice.
#include <cstring>
#include <string>

#include "LoadBurner.h"
#include "RetryTables.h"
#include "UFWCheck.h"
#include "USBSCSICmd_ST.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr uint32_t kRetryBufferBytes = 4096;

// The flash type names of the table rules, read from the record's flags.
struct FlashKind {
  uint8_t maker;
  bool tlc;
  bool bics2, bics3, bics4, bics4Qlc, ymtc3D, ymtcDbsMlc;
  uint8_t design;
  explicit FlashKind(const FH_Paramater& fh)
      : maker(fh.id[0]),
        tlc(fh.ED3() != 0),
        bics2(fh.bTSB3D_G1 != 0),
        bics3(fh.isBics3 != 0),
        bics4(fh.bBiCS4 != 0),
        bics4Qlc(fh.bBiCS4 != 0 && fh.LevelCount() == 16),
        ymtc3D(fh.bYMTC != 0 && fh.b3D() != 0),
        ymtcDbsMlc(fh.bYMTC_MLC != 0),
        design(fh.Design()) {}
  bool micron() const { return maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL; }
  bool sandisk() const { return maker == 0x01 || maker == FH_MAKER_SANDISK; }
};

// Die capacity class in GB from ID bytes 1 and 2: 0 for an ID byte 1 outside the list.
// `sandiskFirst` adds the two codes the SanDisk SLC-mode rules know.
uint32_t capacityFromId(const FH_Paramater& fh, bool sandiskFirst) {
  uint32_t base = 0;
  switch (fh.id[1]) {
    case 0x3A:
      base = 16;
      break;
    case 0x3C:
      base = 32;
      break;
    case 0x3E:
      base = 64;
      break;
    case 0x48:
      base = 128;
      break;
    case 0x35:
    case 0x37:
      base = sandiskFirst ? 32 : 0;
      break;
    default:
      break;
  }
  return base >> (fh.id[2] & 3);
}

// The record keeps no capacity: the die's size in MiB from its geometry; divided by 1024 it is
// the class in GB (16, 32, 64 for the 128, 256, 512 Gb dies).
uint32_t capacityFromGeometry(const FH_Paramater& fh) {
  const uint64_t bytes = static_cast<uint64_t>(fh.Block_Per_Die) * fh.PagePerBlockD3 * fh.PageDataBytes();
  return static_cast<uint32_t>((bytes >> 20) / 1024);
}

// SanDisk TLC rules: the ID's class, else the geometry's.
uint32_t sandiskCapacity(const FH_Paramater& fh, bool first) {
  const bool listed = fh.id[1] == 0x3A || fh.id[1] == 0x3C || fh.id[1] == 0x3E || fh.id[1] == 0x48 ||
                      (first && (fh.id[1] == 0x35 || fh.id[1] == 0x37));
  return listed ? capacityFromId(fh, first) : capacityFromGeometry(fh);
}

uint32_t ceilLog2(uint64_t n) {
  uint32_t bits = 0;
  while (bits < 64 && (uint64_t{1} << bits) < n) ++bits;
  return bits;
}

}  // namespace

int USBSCSICmd_ST::IsBlockOutsideWindow(int32_t block) const {
  for (int32_t w : _blockWindow)
    if (w == -1) return 0;
  if ((block >= 0 && block <= 10) || (block >= 256 && block <= 259)) return 0;
  if (block >= _blockWindow[0] && block <= _blockWindow[1]) return 0;
  return block < _blockWindow[2] || block > _blockWindow[3] ? 1 : 0;
}

bool USBSCSICmd_ST::IsValidClockIndex(uint32_t index) const {
  const uint16_t controller = static_cast<uint16_t>(GetDeviceType() & 0xFFFF);
  const bool known = controller == 0x7846 || controller == 0x7853 || controller == 0x7871 || controller == 0x7889;
  const bool generic = _cmdBlockMode == 0 && !known;
  return generic ? index >= 15 : index < 16;
}

uint32_t USBSCSICmd_ST::GetRetryTableLimit(uint8_t cellMode) const {
  if (_retryTableLimit == 0) return kNoLimit;
  const uint64_t pages = _FH->PagePerBlock;
  const uint64_t limit = _retryTableLimit;
  uint64_t budget;
  if (cellMode == 0xD1 || cellMode == 0xD2) {
    budget = pages * limit / 100;
  } else if (cellMode == 0xD3) {
    // Whole word lines only.
    const uint64_t k = _FH->LevelCount() == 16 ? 4 : 3;
    budget = (pages * k * limit / 100) / k * k;
  } else {
    return kNoLimit;
  }
  return budget > kNoLimit ? kNoLimit : static_cast<uint32_t>(budget);
}

uint32_t USBSCSICmd_ST::GetPageBits() const {
  const FH_Paramater& fh = *_FH;
  const bool tlc = fh.ED3() != 0;
  const uint8_t maker = fh.id[0];
  const bool micron = maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL;
  uint64_t n = fh.PagePerBlock;
  // The record counts word lines on TLC flash; these makers address every page of them.
  if (tlc && !(micron && fh.Design() == 0x16) && (micron || maker == FH_MAKER_YMTC)) n *= fh.LevelCount() == 16 ? 4 : 3;
  if (fh.bBlock1024Pages) n = 1024;
  const uint32_t bits = ceilLog2(n);
  return tlc && bits < 8 ? 8 : bits;
}

bool USBSCSICmd_ST::IsBitClearInAny(const uint8_t* first, uint32_t bit, const uint8_t* second, const uint8_t* third) {
  const uint32_t at = bit / 8;
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  if (!(first[at] & mask)) return true;
  if (!second) return false;
  if (!(second[at] & mask)) return true;
  if (!third) return false;
  return !(third[at] & mask);
}

uint32_t USBSCSICmd_ST::CalcInfoChecksum(const uint8_t* buffer, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // The checksum's own place in the block.
    if (i == 106 || i == 107 || i == 112) continue;
    sum = (sum >> 1 | sum << 31) + buffer[i];
  }
  return sum;
}

int USBSCSICmd_ST::convertTemperature(uint32_t raw, const FH_Paramater* fh) {
  constexpr int kBics3Base = -42;
  constexpr int kB16Base = -37;
  if (!fh) fh = _FH.get();
  outputInfo("%s:BICS3_BASE=%d, B16_BASE=%d, isBics3=%d, isB16%d, buf[0]=%d", "USBSCSICmd_ST::convertTemperature",
             kBics3Base, kB16Base, fh->isBics3, fh->isB16, static_cast<int>(raw));
  if (fh->bTSB3D_G1 || fh->isBics3) return static_cast<int>(raw) + kBics3Base;
  if (fh->isB16) return static_cast<int>(raw) + kB16Base;
  return 9999;
}

uint32_t USBSCSICmd_ST::GetRetryTable(uint8_t* first, uint8_t* second) {
  const FH_Paramater& fh = *_FH;
  const FlashKind k(fh);
  alignas(8) uint8_t work[kRetryBufferBytes] = {};
  bool chosen = false;

  // Logs the message and puts the table at the start of the work buffer; the bytes after it
  // keep what they held.
  auto take = [&](const char* message, const char* table) {
    outputInfo("%s", message);
    const RetryTable* t = FindRetryTable(table);
    if (UFW_CHECK(t != nullptr) && t->size() <= sizeof work) std::memcpy(work, t->bytes, t->size());
    chosen = true;
  };

  if (k.tlc) {
    if (k.maker == FH_MAKER_HYNIX) {
      chosen = true;
      std::memcpy(first, work, sizeof work);
      std::memcpy(second, work, sizeof work);
    } else {
      // SLC mode.
      if (!k.sandisk()) {
        if (k.design == 0x24)
          take("+ Set Retry Table (24 eD3 D1).", "24 eD3 D1");
        else if (k.design > 0x24)
          take("+ Set Retry Table (32 eD3 D1).", "32 eD3 D1");
        else if (k.design == 0x16)
          take("+ Set Retry Table (A19 eD3 D1).", "A19 eD3 D1");
        else if (k.design == 0x15 && k.maker == FH_MAKER_TOSHIBA)
          take("+ Set Retry Table (1z eD3 D1).", "1z eD3 D1");
        else if (k.design == 0x14 && k.maker == FH_MAKER_TOSHIBA)
          take("+ Set Retry Table (TSB Bics2 D1).", "TSB Bics2 D1");
        else if (k.bics4Qlc)
          take("+ Set Retry Table (TSB Bics4 QLC D1).", "TSB Bics4 QLC D1");
        else if (k.bics4)
          take("+ Set Retry Table (Bics4 D1).", "Bics4 D1");
        else if (k.ymtc3D)
          take("+ Set Retry Table (YMTC 3D D1).", "YMTC 3D D1");
        else if (k.ymtcDbsMlc)
          take("+ Set Retry Table (YMTC DBS MLC D1).", "YMTC DBS MLC D1");
        else if (!k.micron())
          take("+ Set Retry Table (19 eD3 D1).", "19 eD3 D1");
        else
          take("Set Retry Table (IM D1).", "IM D1");
      } else {
        const uint32_t c = sandiskCapacity(fh, true);
        if (k.bics2) {
          take("+ Set Retry Table (SD Bics2 D1).", "SD Bics2 D1");
        } else if (k.bics3) {
          if (c == 16)
            take("+ Set Retry Table (SD Bics3 eD3 D1 128Gb).", "SD Bics3 eD3 D1 128Gb");
          else if (c == 32)
            take("+ Set Retry Table (SD Bics3 eD3 D1 256Gb Normal).", "SD Bics3 eD3 D1 256Gb Normal");
          else if (c == 64)
            take("+ Set Retry Table (TSB Bics3 eD3 D1 512Gb).", "TSB Bics3 eD3 D1 512Gb");
          else
            chosen = true;  // no table for this die, on purpose
        } else if (!k.bics4) {
          take("+ Set Retry Table (24 eD3 D1).", "19 eD3 D1");
        } else if (c == 32) {
          take("+ Set Retry Table (SD Bics4 eD3 D1 256Gb).", "SD Bics4 eD3 D1 256Gb");
        } else if (c == 64) {
          take("+ Set Retry Table (SD Bics4 eD3 D1 512Gb).", "SD Bics4 eD3 D1 512Gb");
        } else {
          UFW_FAIL("bSetRetryTable");
        }
      }
      std::memcpy(first, work, sizeof work);

      // TLC mode.
      if (k.micron()) {
        take("Set Retry Table (IM D2).\r\n", "IM D1");
      } else if (!k.sandisk()) {
        if (k.design == 0x24) {
          take("+ Set Retry Table (24 eD3).", "24 eD3");
        } else if (k.design > 0x24) {
          take("+ Set Retry Table (32 eD3).", "32 eD3");
        } else if (k.design == 0x16) {
          take("+ Set Retry Table (A19 eD3).", "A19 eD3");
        } else if (k.design == 0x15 && k.maker == FH_MAKER_TOSHIBA) {
          take("+ Set Retry Table (1z TSB eD3 D3 ).", "1z TSB eD3 D3");
        } else if ((k.design == 0x14 && k.maker == FH_MAKER_TOSHIBA) || k.bics2) {
          take("+ Set Retry Table (TSB Bics2 eD3 D3).", "TSB Bics2 eD3 D3");
        } else if (k.bics3) {
          const uint32_t c = capacityFromId(fh, false);
          if (c == 16)
            take("+ Set Retry Table (TSB Bics3 eD3 D3 128Gb).", "TSB Bics3 eD3 D3 128Gb");
          else if (c == 32)
            take("+ Set Retry Table (TSB Bics3 eD3 D3 256Gb).", "TSB Bics3 eD3 D3 256Gb");
          else if (c == 64)
            take("+ Set Retry Table (TSB Bics3 eD3 D3 512Gb).", "TSB Bics3 eD3 D3 512Gb");
        } else if (k.bics4Qlc) {
          take(" + Set Retry Table (TSB Bics4 QLC D3).", "TSB Bics4 QLC D3");
        } else if (!k.bics4) {
          if (k.ymtc3D)
            take("+ Set Retry Table (YMTC 3D D3).", "YMTC 3D D3");
          else if (!k.ymtcDbsMlc)
            take("+ Set Retry Table (19 TSB eD3 D3).", "19 TSB eD3 D3");
          else
            take("+ Set Retry Table (YMTC DBS MLC D2).", "YMTC DBS MLC D2");
        } else if (capacityFromId(fh, false) == 64) {
          take("+ Set Retry Table (TSB Bics4 eD3 D3 512Gb).", "TSB Bics4 eD3 D3 512Gb");
        } else {
          take("+ Set Retry Table (TSB Bics4 eD3 D3).", "TSB Bics4 eD3 D3");
        }
      } else {
        const uint32_t c = sandiskCapacity(fh, false);
        if (k.design == 0x24) {
          take("+ Set Retry Table (24 eD3 D1).", "19 eD3 D1");
        } else if (k.design == 0x16) {
          take("+ Set Retry Table (Sandisk A19 D3).", "Sandisk A19 D3");
        } else if (k.design == 0x15) {
          take("+ Set Retry Table (1z SD eD3 D3).", "1z SD eD3 D3");
        } else if (k.bics2) {
          take("+ Set Retry Table (SD Bics2 D3).", "SD Bics2 D3");
        } else if (k.bics3) {
          if (k.maker == 0x01)
            take("+ Set Retry Table (TSB Bics3 eD3 D3).", "TSB Bics3 eD3 D3");
          else if (c == 16)
            take("+ Set Retry Table (SD Bics3 eD3 D3 128Gb).", "SD Bics3 eD3 D3 128Gb");
          else if (c == 32)
            take("+ Set Retry Table (TSB Bics3 eD3 D3 256Gb).", "TSB Bics3 eD3 D3 256Gb [SanDisk]");
          else if (c == 64)
            take("+ Set Retry Table (TSB Bics3 eD3 D3 512Gb).", "TSB Bics3 eD3 D3 512Gb [SanDisk]");
        } else if (!k.bics4) {
          take("+ Set Retry Table (24 eD3 D1).", "24 eD3 D1 [SanDisk D3]");
        } else if (c == 32) {
          take("+ Set Retry Table (SD Bics4 eD3 D3 256Gb).", "SD Bics4 eD3 D3 256Gb");
        } else if (c == 64) {
          take("+ Set Retry Table (SD Bics4 eD3 D3 512Gb).", "SD Bics4 eD3 D3 512Gb");
        } else {
          take("+ Set Retry Table (TSB Bics4 D3).", "TSB Bics4 D3");
        }
      }
      std::memcpy(second, work, sizeof work);
    }
  } else {
    if (k.maker == FH_MAKER_HYNIX) return kNoLimit;
    if (!k.micron()) {
      if (k.maker == FH_MAKER_SANDISK && k.design < 26) {
        if (k.design == 0x15)
          take("+ Set Retry Table (Sandisk 1z D2).", "Sandisk 1z D2");
        else
          take("+ Set Retry Table (Sandisk 19 D2).", "Sandisk 19 D2");
      } else if (k.maker == FH_MAKER_TOSHIBA && k.design == 0x16) {
        take("+ Set Retry Table (Sandisk 19 D2).", "Sandisk 19 D2 [Toshiba]");
      } else if (k.maker == FH_MAKER_TOSHIBA && k.design == 0x15) {
        take("+ Set Retry Table (1z D2).", "1z D2");
      } else if (k.maker == FH_MAKER_SAMSUNG) {
        take("+ Set Retry Table (SAMSUNG D2).", "SAMSUNG D2");
      } else {
        take("+ Set Retry Table (D2).", "D2");
      }
    } else if (k.maker == FH_MAKER_MICRON && FH_IdIsAny(fh, {{0x84, 0x64, 0x54, 0xA9}})) {
      take("Set Retry Table (IM L95B).\r\n", "IM L95B");
    } else {
      take("Set Retry Table (IM D2).\r\n", "IM D2");
    }
    std::memcpy(first, work, sizeof work);
  }

  if (!chosen) return 0;
  outputInfo("Retry Table***************");
  const uint32_t steps = work[0];
  const uint32_t perStep = work[1];
  for (uint32_t s = 0; s < steps && 2 + (s + 1) * perStep <= sizeof work; ++s) {
    std::string line;
    char hex[4];
    for (uint32_t j = 0; j < perStep; ++j) {
      std::snprintf(hex, sizeof hex, "%02x", work[2 + s * perStep + j]);
      if (j) line += ',';
      line += hex;
    }
    outputInfo("%s", line.c_str());
  }
  return 0;
}

int LoadBurner(USBSCSICmd_ST* command, const BurnerLoader& loader) {
  char name[128] = {};
  switch (command->GetFH()->id[0]) {
    case FH_MAKER_HYNIX:
      std::snprintf(name, sizeof name, "%s", "B7871_Hynix.bin");
      break;
    case FH_MAKER_MICRON:
    case FH_MAKER_INTEL:
      std::snprintf(name, sizeof name, "%s", "B7871_Micron.bin");
      break;
    case FH_MAKER_TOSHIBA:
      std::snprintf(name, sizeof name, "%s", "B7871_TSB.bin");
      break;
    default:
      break;
  }
  if (!PathFileExistsA(name)) return 1;
  return loader ? loader(name) : 1;
}
