// The USB firmware update object and its read-retry tables: the built-in Micron tables, and the
// Hynix tables each die keeps in its one-time-programmable area, read through the burner and voted
// over their copies.
#include "W35FWUpdater.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "CuvsISP7871.h"
#include "FH_Paramater.h"
#include "RetryTables.h"
#include "SortingManager.h"
#include "UFWCheck.h"
#include "USBSCSI7871_ST.h"
#include "UpdateDeviceContext.h"
#include "platform/win32.h"

namespace {

// RTManager_SetRetryTable compares these with the first five id bytes of a part that is not ED3; a
// match picks the "IM L95B" table instead of "IM D1".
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
// Table byte 0 has eight copies, at 528, 592 and so on up to 976, so five votes are a strict
// majority and a 4 to 4 tie reads as 0.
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
  // Slot 1 starts at 514 + 128 = 642. The first slot that passes both tests wins; with none, table
  // stays untouched and the caller can go on to another source.
  for (uint32_t c = 0; c < 8; ++c) {
    const uint8_t* slot = area + kSlotsAt + kSlotBytes * c;
    if (std::memcmp(slot, area, kHeaderBytes) != 0) continue;
    bool complement = true;
    // Each byte is paired with the one 64 further on: 0x3A needs 0xC5 there. Without the cast, ~
    // gives a negative int that no uint8_t can equal.
    for (uint32_t i = 0; i < kSlotTableBytes && complement; ++i)
      complement = slot[kSlotTableBytes + i] == static_cast<uint8_t>(~slot[i]);
    if (!complement) continue;
    // A table holds its step count in byte 0, the registers per step in byte 1 and the steps from
    // byte 2.
    table[0] = 8;
    table[1] = 8;
    std::memcpy(table + 2, slot, kSlotTableBytes);
    return true;
  }
  return false;
}

}  // namespace

// Init has to follow before any table work. PartNameHas and ReadOtpArea use FH and _cmd without a
// null test of their own, so call them only after one.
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

// Kind 0 sends nothing. The return is 0 on every path, so it tells the caller nothing about the
// switch.
int RetryTableManager::FL_SwitchPBADie(int channel) {
  const uint8_t kind = _settings.bytes[0];
  if (kind == 0 || !_cmd || !FH) return 0;
  alignas(8) uint8_t reply[512] = {};
  _cmd->ST_PBADieGetSet(1, _cmd->GetHandle(), 0, 1, static_cast<uint8_t>(channel), FH->ED3(), kind, reply);
  return 0;
}

// strnlen bounds the search, so a name that fills its array without a terminator is not read past
// the end.
bool RetryTableManager::PartNameHas(const char* text) const {
  const char* name = FH->FlashName;
  const size_t length = strnlen(name, sizeof FH->FlashName);
  return std::search(name, name + length, text, text + std::strlen(text)) != name + length;
}

// The last three arguments are fixed at CE 0, die offset 0 and pass 1, where
// RTManager_CheckHynixRetryTable16nm puts its loop values.
int RetryTableManager::ReadOtpArea(uint8_t subMode, uint8_t flags, uint8_t* area) {
  return _cmd->ST_GetSetRetryTable(1, _cmd->GetHandle(), 0, subMode, flags, area, kOtpAreaBytes, 0, 0, 1);
}

// Rebuilds a table of n steps of r registers by a bit vote over copies that are each followed by
// their complement. With n = 8 and r = 5 a copy takes 40 bytes, so copy 1 starts at byte 80 and
// its complement at 120. otp points at the first copy, not at the start of the area. Returns 0 for
// a usable table, otherwise 1.
int RetryTableManager::RTManager_HynixOTPRR_Calc(const uint8_t* otp, uint8_t* record, int n, int r, int selector) {
  if (!otp || !record) return 1;
  const int size = n * r;
  if (n <= 0 || r <= 0 || size > static_cast<int>(kTableBytes)) return 1;
  if (FH && FH->ED3()) {
    // An ED3 part must have 7 registers per step in the D3 table and 1 in the other; a part that
    // is not ED3, or a null FH, must have 5.
    if (r != (selector == kSelectorD3 ? 7 : 1)) return 1;
  } else if (r != 5) {
    return 1;
  }
  // The eight copies and their complements must lie inside the area the burner read.
  if (kOtpCopiesAt + 2u * kOtpCopies * static_cast<uint32_t>(size) > kOtpAreaBytes) return 1;

  // Row 0 is an all-zero step. The steps from the area go in from row 1, which is why rows starts
  // at 1.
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
        // Five or more ones set the bit. At exactly four the complements decide: three ones among
        // them mean the bit is 1, six mean it is 0.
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
    // Zero steps are dropped only until the first non-zero one, as row 0 already covers them; a
    // later zero step is kept.
    if (rows == 1 && zero) continue;
    std::memcpy(record + 2 + rows * r, step.data(), step.size());
    ++rows;
  }
  // With n = 8, one leading zero step gives rows = 8 and passes, while two give 7 and fail. The
  // count bytes are not written on this path, though the rows already are.
  if (size >= 512 || rows < n) return 1;
  record[0] = static_cast<uint8_t>(n);
  record[1] = static_cast<uint8_t>(r);
  // An unsettled bit returns 1 even though the record is filled, so the caller tries its next
  // pass, which writes over the record, or gives up.
  return ambiguous ? 1 : 0;
}

// Walks CEs, channels and dies, and has each die's table decoded straight into the record of its
// logical CE. One die without a usable table ends the walk with -1; records filled before it keep
// their new contents.
int RetryTableManager::RTManager_CheckHynixRetryTable16nm(int selector, int readSelector) {
  if (!FH || !_cmd || !_sorting) return -1;
  // Bit 0 follows the top bit of id byte 5 on parts that are not 3D; bit 1 marks a D1 read. For
  // the D1 table of a part that is not ED3, RTManager_SetRetryTable passes kSelectorD3 here, which
  // keeps bit 1 clear.
  const uint8_t flags = static_cast<uint8_t>(((FH->id[5] & 0x80) && !FH->bHynix3D ? 1 : 0) |
                                             (readSelector == kSelectorD1 ? 2 : 0));
  alignas(8) uint8_t idPage[kIdPageBytes] = {};
  _cmd->NT_GetFlashExtendID(true, _cmd->GetHandle(), 0, idPage, 0, 0, 0);

  uint8_t passes[2] = {0, 0};
  int passCount = 1;
  // Passes are values for the read command's last argument, tried in order until one decodes. Here
  // byte 6 of the id page chooses them: 0x00 gives pass 1 alone, 0xAD gives 0 and then 2, and
  // another value stops the read. Parts with neither of these two 3D flags use pass 0 alone.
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
  // Distance between the die offsets sent to the drive: die 2 is read at 128 with a stride of 64,
  // at 64 with 32.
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
          // Die 3 is then read at 48 instead of 96.
          if (!FH->ED3()) dieOffset = die * 16;
        } else {
          continue;
        }
        uint8_t* record = _sorting->GetRetryTable(lce, decodeSelector);
        // A logical CE the keeper holds no record for has nowhere to keep its table.
        if (!record) return -1;
        for (int p = 0; p < passCount; ++p) {
          // Clears what the previous pass read, so its counts and copies cannot be taken for this
          // pass's.
          std::memset(area.get(), 0, kOtpAreaBytes);
          if (_cmd->ST_GetSetRetryTable(1, _cmd->GetHandle(), 0, kReadOtpArea, flags, area.get(), kOtpAreaBytes,
                                        static_cast<uint8_t>(ce), static_cast<uint8_t>(dieOffset), passes[p]) != 0)
            return -1;
          // Both counts come from the area itself; the decoder checks them before it uses them as
          // sizes.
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

// Makes one table for the whole drive. The id, the part name and Design() decide between a copy
// slot, base registers plus fixed offsets, and a majority vote. On a non-zero return
// RTManager_SetRetryTable drops the table and takes a built-in one.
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
    // With no good slot, a second read in another sub-mode supplies eight base registers, and the
    // table is computed from them.
    std::unique_ptr<uint8_t[]> base(new uint8_t[kOtpAreaBytes]());
    const int baseRead = ReadOtpArea(kReadBaseRegisters, flags, base.get());
    if (baseRead != 0) return baseRead;
    // Eight computed steps and a ninth, written last at rows 64 to 71.
    table[0] = 9;
    table[1] = 8;
    uint8_t* rows = table + 2;
    // The sum wraps at 8 bits, so high offsets subtract: base 0x10 with offset 0xFB becomes 0x0B,
    // five lower.
    for (int k = 0; k < 8; ++k)
      for (int g = 0; g < 8; ++g) rows[k * 8 + g] = static_cast<uint8_t>(base[g] + kBaseRowOffsets[k][g % 4]);
    // Registers 0 and 4 keep only their low four bits, so 0x5A becomes 0x0A; the others repeat the
    // base value.
    for (int g = 0; g < 8; ++g) rows[64 + g] = g % 4 == 0 ? static_cast<uint8_t>(base[g] & 0x0F) : base[g];
    return 0;
  }

  // Parts outside the two names take 32 bytes whatever counts the area gives.
  uint32_t length = 32;
  if (namedPart) {
    if (!bothCountsAre8Or12(area.get())) return 1;
    length = n * r;
  }
  if (n * r >= kTableBytes) return 1;
  // The table's bytes follow its two count bytes inside the 2048-byte table.
  if (length > kTableBytes - 2) return 1;
  // The vote is taken bit by bit, so copies damaged in different places can still yield the right
  // byte.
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
  // As a last resort the header becomes a single step of eight registers, and the return still
  // reports failure.
  table[0] = 1;
  table[1] = 8;
  std::memcpy(table + 2, area.get(), kHeaderBytes);
  return 1;
}

// Chooses the table by maker, stores it for the logical CEs, then sends it to targetCE when set is
// true or leaves it in _result. Returns 1 when no table could be read and -1 when sending fails.
int RetryTableManager::RTManager_SetRetryTable(int selector, uint8_t, uint8_t targetCE, bool set) {
  if (!UFW_CHECK(FH && _cmd && _sorting)) return 1;
  uint8_t table[kTableBytes] = {};
  RTManager_InitialRetryTableVersion();
  const uint8_t maker = FH->maker();
  const bool hynix = maker == FH_MAKER_HYNIX;
  const int records = _sorting->GetLogicalCECnt();

  if (maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL) {
    const bool l95b = !FH->ED3() && std::memcmp(FH->id, kL95bId, sizeof kL95bId) == 0;
    // A name missing from the built-in set leaves the table zeroed, and the zeros are stored like
    // any other table.
    const RetryTable* builtIn = FindRetryTable(l95b ? "IM L95B" : "IM D1");
    if (builtIn) std::memcpy(table, builtIn->bytes, builtIn->size());
  } else if (hynix && FH->ED3()) {
    if (FH->bHynixD3) _cmd->outputInfo("**Set Retry Table (HY D3 16NM)");
    if (FH->bHynix3D) _cmd->outputInfo("**Set Retry Table (HY 3D TLC)");
    if (RTManager_CheckHynixRetryTable16nm(selector, selector) != 0) return 1;
  } else if (hynix) {
    // These parts share one table among the logical CEs; the other branch reads one for each die.
    if ((PartNameHas("8T2E") || PartNameHas("8T2F")) && !FH->bHynixMlcPerCeRead) {
      if (RTManager_CheckHynixRetryTable(table) != 0) {
        const RetryTable* fallback = FindRetryTable("HY 16NM D2");
        // The failed read may have written bytes that the built-in table would not cover.
        std::memset(table, 0, sizeof table);
        if (fallback) std::memcpy(table, fallback->bytes, fallback->size());
      }
      // Zeroes the first step: with eight registers, bytes 2 to 9.
      std::memset(table + 2, 0, table[1]);
      for (int lce = 0; lce < records; ++lce) _sorting->SetRetryTable(lce, table, selector);
    } else if (RTManager_CheckHynixRetryTable16nm(selector, selector == kSelectorD1 ? kSelectorD3 : selector) != 0) {
      return 1;
    }
  }

  // Must come before the loop below, so that the records receive the forced step count too.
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
  // RTManager_GetRetryTableBuffer collects the table from here; the set path above never fills
  // _result.
  std::memcpy(_result, table, kTableBytes);
  return 0;
}

// _result is cleared first, so after a failed read out receives zeros and not the table of an
// earlier call.
int RetryTableManager::RTManager_GetRetryTableBuffer(int selector, bool targetCE, uint8_t* out) {
  std::memset(_result, 0, sizeof _result);
  const int result = RTManager_SetRetryTable(selector, 0, static_cast<uint8_t>(targetCE), false);
  if (out) std::memcpy(out, _result, kTableBytes);
  return result;
}

// ---- The update object ----

namespace {

constexpr char kLogParent[] = "./MP_Log";
constexpr char kLogFolder[] = "./MP_Log/F1";
// What lies before this marker is the firmware code, so the marker's offset is the code length.
constexpr char kPackageMarker[] = "ORV_AFS";
// Opens the trailer that stands directly after an appended file's content.
constexpr char kAppendedMark[] = "ORV_AFE";
constexpr uint32_t kTrailerLengthAt = 12;
constexpr uint32_t kTrailerNameAt = 16;
constexpr int kRelinkTries = 5;
constexpr DWORD kReopenWaitMs = 2000;
constexpr DWORD kKeyWaitMs = 1000;
constexpr DWORD kJumpRetryWaitMs = 3000;
// The IDEMA LBA count of a drive of G decimal gigabytes: 97696368 + 1953504 x (G - 50), that is
// 21168 + 1953504 x G.
constexpr uint64_t kIdemaBaseLbas = 21168;
constexpr uint64_t kIdemaLbasPerGb = 1953504;
constexpr uint8_t kCapacityMark = 0x7B;

// Starting at byte 7 leaves byte 0 lowest, whatever the byte order of the host.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The command object is always made here as exactly this class, so its non-virtual destructor is
// the right one.
void deleteCommandObject(USBSCSI7871_ST* cmd) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
  delete cmd;
#pragma GCC diagnostic pop
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Only the device record is made here. OpenCommandObject adds the command object, and Load_FW_7871
// refuses to run until pISP is set as well.
W35FWUpdater::W35FWUpdater()
    : pDeviceInfo(new UpdateDeviceContext()),
      pFH(nullptr),
      pUSBCmd(nullptr),
      pISP(nullptr),
      pSortingMgr(nullptr),
      RetryTableD1{},
      RetryTableD3{},
      pFWBuffer(nullptr),
      pBurnerBuffer(nullptr),
      pFlashInfoBuffer(nullptr),
      RunningMode(0),
      InfoBuffer{},
      ParamBuffer{} {}

// The device record goes last because the command object was built from the address of its
// descriptor. pFH is only set to null, not deleted.
W35FWUpdater::~W35FWUpdater() {
  delete[] pFWBuffer;
  delete[] pBurnerBuffer;
  delete[] pFlashInfoBuffer;
  pFWBuffer = pBurnerBuffer = pFlashInfoBuffer = nullptr;
  delete pSortingMgr;
  pSortingMgr = nullptr;
  delete pISP;
  pISP = nullptr;
  deleteCommandObject(pUSBCmd);
  pUSBCmd = nullptr;
  pFH = nullptr;
  // The record goes with the object that made it: kept, it would leak one per update.
  delete pDeviceInfo;
  pDeviceInfo = nullptr;
}

void W35FWUpdater::MakeCommandObject() {
  // The logger makes one folder level below the one it is given.
  _mkdir(kLogParent);
  _mkdir(kLogFolder);
  // On the first call this deletes null, which does nothing. On a later call the pointer in the
  // device record must be renewed too, as it still names the deleted object.
  deleteCommandObject(pUSBCmd);
  pUSBCmd = new USBSCSI7871_ST(&pDeviceInfo->Desc, kLogFolder);
  pDeviceInfo->CommandObject = pUSBCmd;
  pUSBCmd->SetDeviceType(USBSCSI7871_ST::kDeviceType);
}

void W35FWUpdater::OpenCommandObject(uint8_t drive) {
  // Kept unsigned: drives 128 to 255 open their own "\\.\PHYSICALDRIVE%d".
  pDeviceInfo->Desc.driveNumber = drive;
  // The drive number has to be in the descriptor before this call, which builds the command object
  // from it.
  MakeCommandObject();
  RunningMode = Get_Running_Mode_7871();
}

void W35FWUpdater::Log(const char* text) {
  // The text is passed as an argument, not as the format, so a percent sign in it prints as it is.
  if (pUSBCmd) pUSBCmd->outputInfo("%s", text);
}

int W35FWUpdater::Get_Running_Mode_7871() {
  if (!pUSBCmd) return -1;
  const int mode = pUSBCmd->Get_Running_Mode_7871();
  // A failed read and an unsupported mode look the same to the caller; -1 is returned without a
  // command object.
  return mode == USBSCSI7871_ST::kModeReadFailed ? USBSCSI7871_ST::kModeNotSupported : mode;
}

int64_t W35FWUpdater::FindPackageMarker(const uint8_t* package, uint32_t length) {
  if (!package || length < kMarkerBytes) return -1;
  const uint8_t* end = package + length;
  const uint8_t* at = std::search(package, end, std::boyer_moore_horspool_searcher<const char*>(
                                                    kPackageMarker, kPackageMarker + kMarkerBytes));
  return at == end ? -1 : at - package;
}

// Searches from the end, so of two files with the same name the later one is taken. Without a
// match both outputs keep their values, which is why callers test them.
void W35FWUpdater::FindAppendile(const uint8_t* package, uint32_t length, const char* name, int nameLength,
                                 std::unique_ptr<uint8_t[]>& content, uint32_t& contentLength) {
  // The name field holds 16 bytes; a longer name can match none.
  if (!package || !name || nameLength <= 0 || nameLength > static_cast<int>(kTrailerNameBytes)) return;
  // Also keeps the subtraction in the loop below from wrapping round.
  if (length <= kTrailerBytes) return;
  for (uint32_t p = length - kTrailerBytes; p >= 1; --p) {
    const uint8_t* trailer = package + p;
    if (trailer[0] != kAppendedMark[0] || std::memcmp(trailer, kAppendedMark, kMarkerBytes) != 0) continue;
    if (std::memcmp(trailer + kTrailerNameAt, name, static_cast<size_t>(nameLength)) != 0) continue;
    // Low byte first: 00 10 00 00 is 4096.
    const uint32_t n = static_cast<uint32_t>(trailer[kTrailerLengthAt]) |
                       static_cast<uint32_t>(trailer[kTrailerLengthAt + 1]) << 8 |
                       static_cast<uint32_t>(trailer[kTrailerLengthAt + 2]) << 16 |
                       static_cast<uint32_t>(trailer[kTrailerLengthAt + 3]) << 24;
    // More content than lies before the trailer: not this file's trailer.
    if (n > p) continue;
    // The content ends where its trailer starts: with p = 10000 and n = 4096 it is bytes 5904 to
    // 9999. A length of 0 still gives a non-null pointer, so callers must check the length as
    // well.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n]());
    std::memcpy(copy.get(), package + (p - n), n);
    content = std::move(copy);
    contentLength = n;
    return;
  }
}

int W35FWUpdater::SplitPackage(const uint8_t* package, uint32_t length, uint32_t& codeLength,
                               std::unique_ptr<uint8_t[]>& idPage, std::unique_ptr<uint8_t[]>& padPage) {
  const int64_t marker = FindPackageMarker(package, length);
  // A marker at offset 0 leaves no code before it and is refused like a missing one.
  if (marker <= 0) return kNoCodeLength;
  // Set before the pages are looked up, so the caller has the length even when a page is missing.
  codeLength = static_cast<uint32_t>(marker);
  // The writer copies whole pages out of these: a shorter file would be read past its end.
  uint32_t idLength = 0, padLength = 0;
  FindAppendile(package, length, "id_page.bin", 11, idPage, idLength);
  if (!idPage || idLength < CuvsISP7871::kPageImageBytes) return kNoIdPage;
  FindAppendile(package, length, "pad_page.bin", 12, padPage, padLength);
  if (!padPage || padLength < CuvsISP7871::kPadPageBytes) return kNoPadPage;
  return 0;
}

// Splits the package, hands pages and retry records to pISP, then starts the write. ParamBuffer,
// RetryTableD1 and RetryTableD3 must be filled beforehand, since they are copied as they stand.
int W35FWUpdater::Load_FW_7871(const uint8_t* package, uint32_t length) {
  if (!UFW_CHECK(pUSBCmd != nullptr && pISP != nullptr)) return -1;
  pUSBCmd->UseSQL(false);
  uint32_t codeLength = 0;
  std::unique_ptr<uint8_t[]> idPage, padPage, hynixTable;
  const int split = SplitPackage(package, length, codeLength, idPage, padPage);
  if (split == kNoCodeLength) return split;
  pISP->CodeLength = codeLength;
  if (split != 0) return split;
  uint32_t hynixLength = 0;
  // This table is optional: when it is missing the update logs that and carries on with a null
  // pointer.
  if (pFH && pFH->maker() == FH_MAKER_HYNIX) {
    FindAppendile(package, length, "HynixV5HT.bin", 13, hynixTable, hynixLength);
    if (!hynixTable || hynixLength == 0) Log("HynixV5HT.bin not in the package: no Hynix table written\n");
  }
  // pISP gets plain pointers; the buffers belong to this function and last until the write below
  // has returned.
  pISP->initialContentFromFile(idPage.get(), padPage.get(), hynixTable.get(), hynixLength);
  std::memcpy(pISP->PadBlock, ParamBuffer, sizeof pISP->PadBlock);
  std::memcpy(pISP->D1RetryRecords, RetryTableD1, sizeof pISP->D1RetryRecords);
  std::memcpy(pISP->D3RetryRecords, RetryTableD3, sizeof pISP->D3RetryRecords);
  return pISP->uvs7871UpdateFw(package, pISP->CodeLength, 0, nullptr, 0);
}

// The manager lives for this call only. Reading copies the table into buffer; setting sends it to
// CE 0 and leaves buffer alone.
int W35FWUpdater::GetSetRetryBuffer(int selector, uint8_t* buffer, bool, bool set) {
  auto manager = std::make_unique<RetryTableManager>();
  manager->Init(pFH, pUSBCmd, _ReplacegTC{}, pSortingMgr);
  if (set) return manager->RTManager_SetRetryTable(selector, 0, 0, true);
  return manager->RTManager_GetRetryTableBuffer(selector, false, buffer);
}

// Returns 0 only once the drive has been reopened and reports firmware mode.
int W35FWUpdater::uvsReLink(int type) {
  if (!UFW_CHECK(pUSBCmd != nullptr)) return 1;
  if (pUSBCmd->ST_Relink(static_cast<uint8_t>(type)) != 0) return 1;
  const uint8_t number = static_cast<uint8_t>(pDeviceInfo->Desc.driveNumber);
  for (int t = 0; t < kRelinkTries; ++t) {
    const HANDLE fresh = pUSBCmd->MyCreateHandle(number, true, false);
    // Only a failed open waits, 2 seconds each, so five of them take 10 seconds. A drive that
    // opens in another mode is tried again at once.
    if (fresh == INVALID_HANDLE_VALUE) {
      Sleep(kReopenWaitMs);
      continue;
    }
    // The handle it replaces died with the link.
    HANDLE old = pUSBCmd->GetHandle();
    // This closes through a local copy, so SetHandle must follow, or the command object would keep
    // the closed handle.
    pUSBCmd->MyCloseHandle(&old);
    pUSBCmd->SetHandle(fresh);
    if (pUSBCmd->Get_Running_Mode_7871() == USBSCSI7871_ST::kModeFirmware) return 0;
  }
  return 1;
}

// Sends the key, waits, then asks for the jump. A refused jump gets one more try after 3 seconds,
// with a new handle and the key sent again.
int W35FWUpdater::jumpBackToBootcode() {
  if (!UFW_CHECK(pUSBCmd != nullptr)) return 1;
  pUSBCmd->USB_SetAPKey();
  Sleep(kKeyWaitMs);
  if (pUSBCmd->USB_ISPJumpCode(USBSCSI7871_ST::kJumpBootCode) != 0) {
    Sleep(kJumpRetryWaitMs);
    HANDLE old = pUSBCmd->GetHandle();
    pUSBCmd->MyCloseHandle(&old);
    pUSBCmd->SetHandle(pUSBCmd->MyCreateHandle(static_cast<uint8_t>(pDeviceInfo->Desc.driveNumber), true, false));
    pUSBCmd->USB_SetAPKey();
    if (pUSBCmd->USB_ISPJumpCode(USBSCSI7871_ST::kJumpBootCode) != 0) return 1;
  }
  pUSBCmd->USB_SetAPKey();
  // An accepted jump command is not enough: the mode read back from the drive decides the result.
  RunningMode = pUSBCmd->Get_Running_Mode_7871();
  return RunningMode == USBSCSI7871_ST::kModeBootCode ? 0 : 1;
}

void W35FWUpdater::SetCapacityFields(uint8_t* info) {
  if (!info) return;
  const uint64_t lbas = le64(info + kLbaCountAt);
  // Below the base the subtraction wraps; past 2^31 GB the count is no drive's. Either would
  // write nonsense reserve sizes into the drive's info block.
  if (lbas < kIdemaBaseLbas || (lbas - kIdemaBaseLbas) / kIdemaLbasPerGb > uint64_t(INT32_MAX)) {
    char line[128];
    std::snprintf(line, sizeof line, "LBA count %llu outside the IDEMA rule: capacity fields left as read\n",
                  static_cast<unsigned long long>(lbas));
    Log(line);
    return;
  }
  // A count of 195371568 gives (195371568 - 21168) / 1953504 = 100; a remainder is dropped.
  const int32_t gigabytes = static_cast<int32_t>((lbas - kIdemaBaseLbas) / kIdemaLbasPerGb);
  // 20 % of the capacity taken as GiB, in 4 KiB units; the end of the reserve 5 GiB further.
  const double reserve = gigabytes * 0.25 * 0.8 * 1024 * 1024 * 1024 / 4096;
  // For 100 GB the reserve is 20 GiB, or 5242880 units, and its end 25 GiB, or 6553600 units.
  const double reserveEnd = (gigabytes * 0.25 * 0.8 + 5) * 1024 * 1024 * 1024 / 4096;
  info[kCapacityMarkAt] = kCapacityMark;
  // Going through uint64_t keeps the low 32 bits of a large value; converting a double that does
  // not fit straight to uint32_t is undefined.
  putLe32(info + kReserveAt, static_cast<uint32_t>(static_cast<uint64_t>(reserve)));
  putLe32(info + kReserveEndAt, static_cast<uint32_t>(static_cast<uint64_t>(reserveEnd)));
}
