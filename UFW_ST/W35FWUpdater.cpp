// The update's read-retry tables: the built-in Micron tables, and the Hynix tables each die keeps
// in its one-time-programmable area, read through the burner and voted over their copies.
#include "W35FWUpdater.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "FH_Paramater.h"
#include "RetryTables.h"
#include "SortingManager.h"
#include "UFWCheck.h"
#include "USBSCSI7871_ST.h"

namespace {

constexpr uint8_t kL95bId[5] = {0x2C, 0x84, 0x64, 0x54, 0xA9};
constexpr uint8_t kHynixSlotPartId[6] = {0xAD, 0xDE, 0x94, 0xEB, 0x74, 0x44};
constexpr size_t kVersionedTables = 12;

// ST_GetSetRetryTable's sub-modes.
enum : uint8_t { kLoadTable = 0, kReadOtpArea = 2, kReadBaseRegisters = 3 };

// The Hynix MLC OTP area's copy slots: eight 128-byte slots from byte 514, each a 64-byte table
// (eight steps of eight registers) and its complement; the first eight bytes of a good slot repeat
// the area's header (bytes 0-7).
constexpr uint32_t kSlotsAt = 514;
constexpr uint32_t kSlotBytes = 128;
constexpr uint32_t kSlotTableBytes = 64;
constexpr uint32_t kHeaderBytes = 8;
// The majority layout of the older parts: 64-byte copies from byte 528 up to byte 1040.
constexpr uint32_t kMajorityStride = 64;
constexpr uint32_t kMajorityEnd = 1040;
constexpr int kMajorityVotes = 5;

// Offsets of the built table's rows 0-7 over the base registers, for registers 0-3 and again 4-7.
constexpr uint8_t kBaseRowOffsets[8][4] = {
    {0x00, 0x00, 0x00, 0x00}, {0x03, 0x04, 0x04, 0x02}, {0x0E, 0x07, 0xFE, 0xFB}, {0x09, 0xFA, 0xFC, 0xF6},
    {0x04, 0xF8, 0xFA, 0xF4}, {0xFB, 0xF6, 0xF8, 0xF0}, {0xF1, 0xF3, 0xF6, 0xEC}, {0xE7, 0xDD, 0xE0, 0xDA},
};

bool bothCountsAre8Or12(const uint8_t* area) {
  const uint8_t a = area[RetryTableManager::kOtpCountAt], b = area[RetryTableManager::kOtpSecondCountAt];
  return (a == 8 && b == 8) || (a == 12 && b == 12);
}

// The first slot whose table repeats the header and whose second half is its exact complement,
// as a table of eight steps of eight registers: true when one is found.
bool takeSlot(const uint8_t* area, uint8_t* table) {
  for (uint32_t c = 0; c < 8; ++c) {
    const uint8_t* slot = area + kSlotsAt + kSlotBytes * c;
    if (std::memcmp(slot, area, kHeaderBytes) != 0) continue;
    bool complement = true;
    for (uint32_t i = 0; i < kSlotTableBytes && complement; ++i)
      complement = slot[kSlotTableBytes + i] == static_cast<uint8_t>(~slot[i]);
    if (!complement) continue;
    table[0] = 8;
    table[1] = 8;
    std::memcpy(table + 2, slot, kSlotTableBytes);
    return true;
  }
  return false;
}

}  // namespace

RetryTableManager::RetryTableManager()
    : _reserved0(0), _reserved1(0), FH(nullptr), _cmd(nullptr), _settings{}, _sorting(nullptr), _result{} {}

void RetryTableManager::Init(FH_Paramater* fh, USBSCSI7871_ST* cmd, _ReplacegTC settings, SortingManager* sorting) {
  FH = fh;
  _cmd = cmd;
  _settings = settings;
  _sorting = sorting;
}

void RetryTableManager::RTManager_InitialRetryTableVersion() {
  _versions.clear();
  size_t count = 0;
  const RetryTable* set = RetryTableSet(&count);
  for (size_t i = 0; i < std::min(count, kVersionedTables); ++i) _versions[&set[i]] = 1;
}

bool RetryTableManager::IsAddressCycleRetryReadFlash(const FH_Paramater* fh) const {
  return fh && (fh->bB37R || fh->bB47R || fh->bN48R);
}

int RetryTableManager::FL_SwitchPBADie(int channel) {
  const uint8_t kind = _settings.bytes[0];
  if (kind == 0 || !_cmd || !FH) return 0;
  alignas(8) uint8_t reply[512] = {};
  _cmd->ST_PBADieGetSet(1, _cmd->GetHandle(), 0, 1, static_cast<uint8_t>(channel), FH->ED3(), kind, reply);
  return 0;
}

bool RetryTableManager::PartNameHas(const char* text) const {
  const char* name = FH->FlashName;
  const size_t length = strnlen(name, sizeof FH->FlashName);
  return std::search(name, name + length, text, text + std::strlen(text)) != name + length;
}

int RetryTableManager::ReadOtpArea(uint8_t subMode, uint8_t flags, uint8_t* area) {
  return _cmd->ST_GetSetRetryTable(1, _cmd->GetHandle(), 0, subMode, flags, area, kOtpAreaBytes, 0, 0, 1);
}

int RetryTableManager::RTManager_HynixOTPRR_Calc(const uint8_t* otp, uint8_t* record, int n, int r, int selector) {
  if (!otp || !record) return 1;
  const int size = n * r;
  if (n <= 0 || r <= 0 || size > static_cast<int>(kTableBytes)) return 1;
  if (FH && FH->ED3()) {
    if (r != (selector == kSelectorD3 ? 7 : 1)) return 1;
  } else if (r != 5) {
    return 1;
  }
  // The eight copies and their complements must lie inside the area the burner read.
  if (kOtpCopiesAt + 2u * kOtpCopies * static_cast<uint32_t>(size) > kOtpAreaBytes) return 1;

  std::memset(record + 2, 0, static_cast<size_t>(r));
  int rows = 1;
  bool ambiguous = false;
  std::vector<uint8_t> step(static_cast<size_t>(r));
  for (int s = 0; s < n; ++s) {
    for (int g = 0; g < r; ++g) {
      const int at = s * r + g;
      uint8_t value = 0;
      for (int b = 0; b < 8; ++b) {
        int ones = 0, complementOnes = 0;
        for (uint32_t c = 0; c < kOtpCopies; ++c) {
          const uint8_t* copy = otp + 2 * size * static_cast<int>(c);
          ones += (copy[at] >> b) & 1;
          complementOnes += (copy[size + at] >> b) & 1;
        }
        bool bit = ones > 4;
        if (ones == 4) {
          // The complements settle a tie on the copies; a tie there too leaves the bit unknown.
          bit = complementOnes <= 4;
          if (complementOnes == 4) ambiguous = true;
        }
        if (bit) value = static_cast<uint8_t>(value | (1u << b));
      }
      step[static_cast<size_t>(g)] = value;
    }
    const bool zero = std::all_of(step.begin(), step.end(), [](uint8_t v) { return v == 0; });
    if (rows == 1 && zero) continue;
    std::memcpy(record + 2 + rows * r, step.data(), step.size());
    ++rows;
  }
  if (size >= 512 || rows < n) return 1;
  record[0] = static_cast<uint8_t>(n);
  record[1] = static_cast<uint8_t>(r);
  return ambiguous ? 1 : 0;
}

int RetryTableManager::RTManager_CheckHynixRetryTable16nm(int selector, int readSelector) {
  if (!FH || !_cmd || !_sorting) return -1;
  const uint8_t flags = static_cast<uint8_t>(((FH->id[5] & 0x80) && !FH->bHynix3D ? 1 : 0) |
                                             (readSelector == kSelectorD1 ? 2 : 0));
  alignas(8) uint8_t idPage[kIdPageBytes] = {};
  _cmd->NT_GetFlashExtendID(true, _cmd->GetHandle(), 0, idPage, 0, 0, 0);

  uint8_t passes[2] = {0, 0};
  int passCount = 1;
  if (FH->bHynix3D_80) {
    if (idPage[6] == 0x00) {
      passes[0] = 1;
    } else if (idPage[6] == 0xAD) {
      passes[0] = 0, passes[1] = 2, passCount = 2;
    } else {
      return -1;
    }
  } else if (FH->bHynix3D_90) {
    passes[0] = 1, passes[1] = 0, passCount = 2;
  }
  const bool anotherPassAllowed = FH->bHynix3D_80 || FH->bHynix3D_90 || FH->bHynixV5 || FH->bHynixV6;
  const int dieStride = FH->bHynix3D_90 || (FH->bHynixV6 && FH->id[1] == 0x89) ? 64 : 32;

  std::unique_ptr<uint8_t[]> area(new uint8_t[kOtpAreaBytes]);
  for (int ce = 0; ce < FH->FlhNumber; ++ce) {
    for (int channel = 0; channel < FH->ChannelNumber(); ++channel) {
      FL_SwitchPBADie(channel);
      for (int die = 0; die < FH->DieNumber; ++die) {
        const int lce = _sorting->GetLogicalCEByPhy(0, ce, die, channel);
        int decodeSelector = 0;
        int dieOffset = die * dieStride;
        if (selector == kSelectorD3) {
          decodeSelector = kSelectorD3;
        } else if (selector == kSelectorD1) {
          decodeSelector = kSelectorD1;
          if (!FH->ED3()) dieOffset = die * 16;
        } else {
          continue;
        }
        uint8_t* record = _sorting->GetRetryTable(lce, decodeSelector);
        // A logical CE the keeper holds no record for has nowhere to keep its table.
        if (!record) return -1;
        for (int p = 0; p < passCount; ++p) {
          std::memset(area.get(), 0, kOtpAreaBytes);
          if (_cmd->ST_GetSetRetryTable(1, _cmd->GetHandle(), 0, kReadOtpArea, flags, area.get(), kOtpAreaBytes,
                                        static_cast<uint8_t>(ce), static_cast<uint8_t>(dieOffset), passes[p]) != 0)
            return -1;
          if (RTManager_HynixOTPRR_Calc(area.get() + kOtpCopiesAt, record, area[kOtpCountAt], area[kOtpRegistersAt],
                                        decodeSelector) == 0)
            break;
          if (p + 1 >= passCount || !anotherPassAllowed) return -1;
        }
      }
    }
  }
  return 0;
}

int RetryTableManager::RTManager_CheckHynixRetryTable(uint8_t* table) {
  if (!FH || !_cmd || !table) return 1;
  const uint8_t flags = FH->id[5] & 0x80 ? 1 : 0;
  std::unique_ptr<uint8_t[]> area(new uint8_t[kOtpAreaBytes]());
  const int read = ReadOtpArea(kReadOtpArea, flags, area.get());
  if (read != 0) return read;
  const uint32_t n = area[kOtpCountAt], r = area[kOtpRegistersAt];
  const bool namedPart = PartNameHas("8T2E") || PartNameHas("8T2F");

  if (std::memcmp(FH->id, kHynixSlotPartId, sizeof kHynixSlotPartId) == 0) {
    if (!bothCountsAre8Or12(area.get()) && namedPart) return 1;
    if (n * r >= kTableBytes) return 1;
    if (takeSlot(area.get(), table)) return 0;
    std::unique_ptr<uint8_t[]> base(new uint8_t[kOtpAreaBytes]());
    const int baseRead = ReadOtpArea(kReadBaseRegisters, flags, base.get());
    if (baseRead != 0) return baseRead;
    table[0] = 9;
    table[1] = 8;
    uint8_t* rows = table + 2;
    for (int k = 0; k < 8; ++k)
      for (int g = 0; g < 8; ++g) rows[k * 8 + g] = static_cast<uint8_t>(base[g] + kBaseRowOffsets[k][g % 4]);
    for (int g = 0; g < 8; ++g) rows[64 + g] = g % 4 == 0 ? static_cast<uint8_t>(base[g] & 0x0F) : base[g];
    return 0;
  }

  uint32_t length = 32;
  if (namedPart) {
    if (!bothCountsAre8Or12(area.get())) return 1;
    length = n * r;
  }
  if (n * r >= kTableBytes) return 1;
  // The table's bytes follow its two count bytes inside the 2048-byte table.
  if (length > kTableBytes - 2) return 1;
  if (FH->Design() < 32) {
    for (uint32_t i = 0; i < length; ++i) {
      uint8_t value = 0;
      for (int b = 0; b < 8; ++b) {
        int ones = 0;
        for (uint32_t at = kOtpCopiesAt + i; at < kMajorityEnd; at += kMajorityStride) ones += (area[at] >> b) & 1;
        if (ones >= kMajorityVotes) value = static_cast<uint8_t>(value | (1u << b));
      }
      table[2 + i] = value;
    }
    table[0] = static_cast<uint8_t>(n);
    table[1] = static_cast<uint8_t>(r);
    return 0;
  }
  if (takeSlot(area.get(), table)) return 0;
  table[0] = 1;
  table[1] = 8;
  std::memcpy(table + 2, area.get(), kHeaderBytes);
  return 1;
}

int RetryTableManager::RTManager_SetRetryTable(int selector, uint8_t, uint8_t targetCE, bool set) {
  if (!UFW_CHECK(FH && _cmd && _sorting)) return 1;
  uint8_t table[kTableBytes] = {};
  RTManager_InitialRetryTableVersion();
  const uint8_t maker = FH->maker();
  const bool hynix = maker == FH_MAKER_HYNIX;
  const int records = _sorting->GetLogicalCECnt();

  if (maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL) {
    const bool l95b = !FH->ED3() && std::memcmp(FH->id, kL95bId, sizeof kL95bId) == 0;
    const RetryTable* builtIn = FindRetryTable(l95b ? "IM L95B" : "IM D1");
    if (builtIn) std::memcpy(table, builtIn->bytes, builtIn->size());
  } else if (hynix && FH->ED3()) {
    if (FH->bHynixD3) _cmd->outputInfo("**Set Retry Table (HY D3 16NM)");
    if (FH->bHynix3D) _cmd->outputInfo("**Set Retry Table (HY 3D TLC)");
    if (RTManager_CheckHynixRetryTable16nm(selector, selector) != 0) return 1;
  } else if (hynix) {
    if ((PartNameHas("8T2E") || PartNameHas("8T2F")) && !FH->bHynixMlcPerCeRead) {
      if (RTManager_CheckHynixRetryTable(table) != 0) {
        const RetryTable* fallback = FindRetryTable("HY 16NM D2");
        std::memset(table, 0, sizeof table);
        if (fallback) std::memcpy(table, fallback->bytes, fallback->size());
      }
      std::memset(table + 2, 0, table[1]);
      for (int lce = 0; lce < records; ++lce) _sorting->SetRetryTable(lce, table, selector);
    } else if (RTManager_CheckHynixRetryTable16nm(selector, selector == kSelectorD1 ? kSelectorD3 : selector) != 0) {
      return 1;
    }
  }

  if (IsAddressCycleRetryReadFlash(FH)) table[0] = 8;

  if (!hynix) {
    for (int lce = 0; lce < records; ++lce) _sorting->SetRetryTable(lce, table, selector);
  } else if (const uint8_t* first = _sorting->GetRetryTable(0, selector == kSelectorD3 ? kSelectorD3 : kSelectorD1)) {
    // Every logical CE's record holds its own table; the caller gets logical CE 0's.
    std::memcpy(table, first, kTableBytes);
  }

  if (set) {
    return _cmd->ST_GetSetRetryTable(1, _cmd->GetHandle(), 0, kLoadTable, 0, table, kTableBytes, targetCE, 0, 1) != 0
               ? -1
               : 0;
  }
  std::memcpy(_result, table, kTableBytes);
  return 0;
}

int RetryTableManager::RTManager_GetRetryTableBuffer(int selector, bool targetCE, uint8_t* out) {
  std::memset(_result, 0, sizeof _result);
  const int result = RTManager_SetRetryTable(selector, 0, static_cast<uint8_t>(targetCE), false);
  if (out) std::memcpy(out, _result, kTableBytes);
  return result;
}
