/*
 * Picks the read-retry table for the flash in the record, stores it per logical CE with the
 * sorting manager, and sends it to the drive or leaves it in m_output. RTManager_SetRetryTable
 * drives this: the choose methods return a built-in table by maker byte, Design and flags, or, for
 * maker 0xAD, null and a route on which the table is read from the flash's OTP. One route decodes
 * a table for each die, the other reads once for all CEs. Init must supply the record, command and
 * sorting manager first; while one is null, RTManager_SetRetryTable returns 1.
 */
#include "RetryTableManager.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <memory>

#include "FH_Paramater.h"
#include "RetryTables.h"
#include "SortingManager.h"
#include "USBSCSI7871.h"

namespace {

constexpr int kRoutePlain = 0;
constexpr int kRouteOtp = 1;
constexpr int kRoute8T2x = 2;

// The first three are the operation argument of ST_GetSetRetryTable; kPbaDieSet goes to
// ST_PBADieGetSet.
constexpr int kOtpRead = 2;
constexpr int kBaseRegisterRead = 3;
constexpr int kTableSet = 0;
constexpr int kPbaDieSet = 2;

// Chosen where a die size has no table of its own: a table without steps.
constexpr unsigned char kEmptyTable[2] = {0, 0};

// The table of the planar Hynix (8T2x) parts whose OTP does not give one: 12 steps of 4 register
// values. Synthetic values of ours in the table shape.
constexpr unsigned char kFixed8T2xTable[2 + 12 * 4] = {
    12,   4,    0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x0A, 0x06, 0x00, 0xF6, 0xEE, 0xF0, 0x00, 0xEE, 0xE0, 0xE8,
    0x00, 0xE6, 0xD6, 0xDE, 0x00, 0x0A, 0x00, 0xF6, 0x00, 0x14, 0x0C, 0xFC, 0x00, 0xDC, 0xCC, 0xD4, 0x00,
    0x10, 0xEC, 0xE4, 0x00, 0xD2, 0xC2, 0xCA, 0x00, 0x1A, 0x12, 0x02, 0x00, 0xC8, 0xB8, 0xC0,
};

// The part whose OTP may lack a table copy: its steps are its base registers plus these offsets.
constexpr unsigned char kSlotPartId[6] = {0xAD, 0xDE, 0x94, 0xEB, 0x74, 0x44};
constexpr int kBaseSteps = 8;
constexpr int kBaseBytes = 8;
// Synthetic offsets of ours, one row a step.
constexpr unsigned char kBaseOffsets[kBaseSteps][kBaseBytes] = {
    {0x00, 0x06, 0xFA, 0x04, 0x00, 0x06, 0xFA, 0x04}, {0x00, 0xF4, 0xEC, 0xF8, 0x00, 0xF4, 0xEC, 0xF8},
    {0x00, 0x0C, 0x08, 0xFE, 0x00, 0x0C, 0x08, 0xFE}, {0x00, 0xEA, 0xDE, 0xE6, 0x00, 0xEA, 0xDE, 0xE6},
    {0x00, 0x12, 0x0E, 0x02, 0x00, 0x12, 0x0E, 0x02}, {0x00, 0xE0, 0xD2, 0xDA, 0x00, 0xE0, 0xD2, 0xDA},
    {0x00, 0x18, 0x14, 0x06, 0x00, 0x18, 0x14, 0x06}, {0x00, 0xD6, 0xC6, 0xCE, 0x00, 0xD6, 0xC6, 0xCE},
};
constexpr unsigned char kBaseMask[kBaseBytes] = {0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF};

// The 8T2x OTP: eight 128-byte slots from byte 514, each a 64-byte table and its inverse, the
// table's first 8 bytes those of the reply's start; and below design 32 eight copies of the
// table 64 bytes apart from byte 528, voted up to byte 1039.
constexpr int kSlotsAt = 514;
constexpr int kSlots = 8;
constexpr int kSlotBytes = 128;
constexpr int kSlotTableBytes = 64;
constexpr int kSlotKeyBytes = 8;
constexpr int kOtherNameTableBytes = 32;
constexpr int kVoteStride = 64;
// The eighth copy ends at 528 + 7 x 64 + 63 = 1039, so the first 64 table bytes have eight votes
// each.
constexpr int kVoteLast = 1039;
constexpr int kVoteLastOutput = 511;
// Five of eight: a 4 to 4 tie leaves the bit clear.
constexpr int kVoteMajority = 5;
constexpr int kSlotDesign = 32;
// The output's header takes two bytes, so a table may have this many data bytes at most.
constexpr int kMaxTableData = RetryTableManager::kTableBytes - 2;

// Above this many bytes the decode refuses a table (its sixth step).
constexpr int kDecodeLimit = 512;

// The header holds the step count and the bytes per step, and the steps follow: the fixed 12 x 4
// table takes 50 bytes, an empty one 2.
size_t tableBytes(const unsigned char* table) { return 2 + size_t(table[0]) * table[1]; }

}  // namespace

RetryTableManager::RetryTableManager() = default;
RetryTableManager::~RetryTableManager() = default;

void RetryTableManager::Init(FH_Paramater* record, USBSCSI7871* command, _ReplacegTC options,
                             SortingManager* sorting) {
  // Only the pointers are kept, so the three objects must outlive their use here.
  m_flash = record;
  m_command = command;
  m_options = options;
  m_sorting = sorting;
  m_merge = 0;
}

// --- Versions ---

void RetryTableManager::RTManager_InitialRetryTableVersion() {
  // Cleared first because RTManager_SetRetryTable calls this each time. The keys are the tables'
  // addresses, but the lookup compares contents, so a copy of a mapped table is recognised too.
  m_versions.clear();
  m_versions[SanDisk_D3_BiCS3_128Gb_D1_Retry] = 0x11;
  m_versions[SanDisk_D3_BiCS3_256Gb_D1_Retry] = 0x01;
  m_versions[SanDisk_D3_BiCS3_256Gb_D1_Retry_Merge] = 0x53;
  m_versions[SanDisk_D3_BiCS3_512Gb_D1_Retry] = 0x11;
  m_versions[SD_3D_BiCS4_256Gb_D1_Retry] = 0x41;
  m_versions[SD_3D_BiCS4_512Gb_D1_Retry] = 0x01;
  m_versions[SanDisk_D3_BiCS3_128Gb_D3_Retry] = 0x11;
  m_versions[SanDisk_D3_BiCS3_256Gb_D3_Retry] = 0x01;
  m_versions[SanDisk_D3_BiCS3_256Gb_D3_Retry_Merge] = 0x53;
  m_versions[SanDisk_D3_BiCS3_512Gb_D3_Retry] = 0x11;
  m_versions[SD_3D_BiCS4_256Gb_D3_Retry] = 0x41;
  m_versions[SD_3D_BiCS4_512Gb_D3_Retry] = 0x01;
}

// Returns 0 for a null table or one that equals no mapped table; no mapped version is 0, so the
// result is unambiguous.
int RetryTableManager::RTManager_GetRetryTableVersion(const unsigned char* table) const {
  if (!table) return 0;
  // A mapped table of another shape differs in its header; comparing it no further keeps the
  // comparison inside the mapped table.
  for (const auto& [mapped, version] : m_versions)
    if (mapped[0] == table[0] && mapped[1] == table[1] && std::memcmp(mapped, table, tableBytes(table)) == 0)
      return version;
  return 0;
}

// --- The choice ---

unsigned RetryTableManager::dieSizeGbit(const FH_Paramater* r) {
  // The callers match 16, 32 and 64 with the tables named 128Gb, 256Gb and 512Gb. The size from ID
  // byte 1 is halved once for each step of the low two bits of byte 2: 0x48 with bits 01 gives 128
  // >> 1 = 64. Other codes take the record's die size without that shift.
  unsigned size = 0;
  switch (r->ID[1]) {
    case 0x48:
      size = 128;
      break;
    case 0x3E:
      size = 64;
      break;
    case 0x35:
    case 0x37:
    case 0x3C:
      size = 32;
      break;
    case 0x3A:
      size = 16;
      break;
    default:
      return r->DieSizeMbit / 1024;
  }
  return size >> (r->ID[2] & 3);
}

bool RetryTableManager::partNameHas(const char* text) const {
  // One byte longer than PartName and zeroed, so strstr finds an end even when the name fills all
  // 32 bytes.
  char name[sizeof m_flash->PartName + 1] = {};
  std::memcpy(name, m_flash->PartName, sizeof m_flash->PartName);
  return std::strstr(name, text) != nullptr;
}

// A null result with route set means the table comes from the flash. For makers 0x01 and 0x45 a
// BiCS3 or BiCS4 die size without a table gives kEmptyTable, which is not null, so the caller goes
// on and stores a table without steps.
const unsigned char* RetryTableManager::chooseTlcD1(int& route) const {
  const FH_Paramater& f = *m_flash;
  const unsigned char maker = f.ID[0];
  const unsigned g = dieSizeGbit(&f);
  if (maker == 0x01 || maker == 0x45) {
    if (f.bBiCS2) return SD_3D_BiCS2_D1_Retry;
    if (f.bBiCS3)
      return g == 16 ? SanDisk_D3_BiCS3_128Gb_D1_Retry
             : g == 32 ? SanDisk_D3_BiCS3_256Gb_D1_Retry
             : g == 64 ? SanDisk_D3_BiCS3_512Gb_D1_Retry
                       : kEmptyTable;
    if (f.bBiCS4) return g == 32 ? SD_3D_BiCS4_256Gb_D1_Retry : g == 64 ? SD_3D_BiCS4_512Gb_D1_Retry : kEmptyTable;
    return TSB_19nm_ed3_D1_Retry;
  }
  if (maker == 0x2C || maker == 0x89) return IM_MLC_Retry;
  if (maker == 0xAD) {
    route = kRouteOtp;
    return nullptr;
  }
  // From here the order decides: Design is tested before the flags, and bToshibaQlc before bBiCS4,
  // so a part with both flags gets the QLC table.
  if (f.Design == 36) return TSB_24nm_ed3_D1_Retry;
  if (f.Design >= 37) return TSB_32nm_ed3_D1_Retry;
  if (f.Design == 22) return TSB_A19nm_ed3_D1_Retry;
  if (f.Design == 21 && maker == 0x98) return TSB_1Z_ed3_D1_Retry;
  if (f.bBiCS2) return TSB_3D_ed3_D1_Retry;
  if (f.bBiCS3) return TSB_3D_BiCS3_D1_Retry;
  if (f.bToshibaQlc) return TSB_BiCS4_QLC_D1_Retry;
  if (f.bBiCS4) return TSB_3D_BiCS4_D1_Retry;
  if (f.bYMTC) return YMTC_3D_D1_Retry;
  return TSB_19nm_ed3_D1_Retry;
}

// Differs from the D1 choice on unlisted die sizes: BiCS3 gives null, on which
// RTManager_SetRetryTable stops with 1, and BiCS4 falls back to TSB_3D_BiCS4_D3_Retry.
const unsigned char* RetryTableManager::chooseTlcD3(int& route) const {
  const FH_Paramater& f = *m_flash;
  const unsigned char maker = f.ID[0];
  const unsigned g = dieSizeGbit(&f);
  if (maker == 0x2C || maker == 0x89) return IM_MLC_Retry;
  if (maker == 0xAD) {
    route = kRouteOtp;
    return nullptr;
  }
  if (maker == 0x01 || maker == 0x45) {
    if (f.Design == 36) return TSB_19nm_ed3_D1_Retry;
    if (f.Design == 22) return SD_A19nm_eD3_Retry;
    if (f.Design == 21) return SD_1Z_ed3_D3_Retry;
    if (f.bBiCS2) return SD_3D_BiCS2_D3_Retry;
    // A die size without a table chooses nothing.
    if (f.bBiCS3)
      return g == 16 ? SanDisk_D3_BiCS3_128Gb_D3_Retry
             : g == 32 ? SanDisk_D3_BiCS3_256Gb_D3_Retry
             : g == 64 ? ZEP_WD_BiCS3_512Gb_Intergration
                       : nullptr;
    if (f.bBiCS4)
      return g == 32 ? SD_3D_BiCS4_256Gb_D3_Retry : g == 64 ? ZEP_WD_Bics4_512Gb_D3_Retry : TSB_3D_BiCS4_D3_Retry;
    return SD_19nm_eD3_Retry;
  }
  if (f.Design == 36) return TSB_24nm_eD3_Retry;
  if (f.Design >= 37) return eD3_Rrtry;
  if (f.Design == 22) return TSB_A19nm_eD3_Retry;
  if (f.Design == 21 && maker == 0x98) return TSB_1Z_ed3_D3_Retry;
  if (f.bBiCS2) return TSB_Bics2_eD3_Retry_HV_CM101;
  if (f.bBiCS3)
    return g == 16 ? TSB_3D_BiCS3_128Gb_D3_Retry
           : g == 32 ? TSB_3D_BiCS3_256Gb_D3_Retry
           : g == 64 ? TSB_3D_BiCS3_512Gb_D3_Retry
                     : nullptr;
  if (f.bToshibaQlc) return TSB_BiCS4_QLC_D3_Retry;
  if (f.bBiCS4) {
    if (f.ID[1] == 0x3A || f.ID[1] == 0x3C) return TSB_3D_BiCS4_D3_Retry;
    return g == 64 ? Toshiba_D3_BiCS4_512Gb_D3_Retry : TSB_3D_BiCS4_D3_Retry;
  }
  if (f.bYMTC) return YMTC_3D_D3_Retry;
  return TSB_19nm_eD3_Retry;
}

// Only maker 0x9B depends on the selector, and it has a table for kD1 and kD3 alone. For maker
// 0xAD the part name decides between the two OTP routes.
const unsigned char* RetryTableManager::choosePlanar(int selector, int& route) const {
  const FH_Paramater& f = *m_flash;
  static constexpr unsigned char kL95B[5] = {0x2C, 0x84, 0x64, 0x54, 0xA9};
  switch (f.ID[0]) {
    case 0x2C:
    case 0x89:
      // The compared ID starts with 0x2C, so maker 0x89 always takes the general table.
      return std::memcmp(f.ID, kL95B, sizeof kL95B) == 0 ? IM_MLC_L95B_Retry : IM_MLC_Retry;
    case 0x45:
      return f.Design > 25 ? TSB_24nm_MLC_Retry : f.Design == 21 ? SD_15nm_MLC_Retry : SD_19nm_MLC_Retry;
    case 0x98:
      return f.Design == 22 ? TSB_A19_MLC_Retry : f.Design == 21 ? TSB_1Znm_MLC_Retry : TSB_24nm_MLC_Retry;
    case 0x9B:
      return selector == kD1 ? YMTC_3D_DBS_D1_Retry : selector == kD3 ? YMTC_3D_DBS_D2_Retry : nullptr;
    case 0xAD:
      route = partNameHas("8T2E") || partNameHas("8T2F") ? kRoute8T2x : kRouteOtp;
      return nullptr;
    case 0xEC:
      return f.Design == 20 ? SAMSUNG_14nm_MLC_Retry : f.Design == 21 ? SAMSUNG_15nm_MLC_Retry : TSB_24nm_MLC_Retry;
    default:
      return TSB_24nm_MLC_Retry;
  }
}

void RetryTableManager::logHynixHeadings() {
  if (m_flash->bHynix16nm) m_command->outputInfo(QStringLiteral("**Set Retry Table (HY D3 16NM)"));
  if (m_flash->bHynix3D) m_command->outputInfo(QStringLiteral("**Set Retry Table (HY 3D TLC)"));
}

// Returns 0 when the table was sent or left in m_output, 1 when a pointer or a table is missing,
// and -1 when the OTP decode or the set command failed. The tables are stored with the sorting
// manager before the command goes out, so they stay there even if it fails.
int RetryTableManager::RTManager_SetRetryTable(int selector, unsigned char target, bool, bool program) {
  if (!m_flash || !m_command || !m_sorting) return 1;
  // Zeroed so that a short built-in table is followed by zeros in the full-size buffer that is
  // stored and sent.
  unsigned char work[kTableBytes] = {};
  RTManager_InitialRetryTableVersion();
  const bool tlc = m_flash->ED3 != 0;
  int route = kRoutePlain;
  const unsigned char* chosen = nullptr;
  if (tlc) {
    if (selector == kD1) chosen = chooseTlcD1(route);
    else if (selector == kD3) chosen = chooseTlcD3(route);
  } else {
    chosen = choosePlanar(selector, route);
  }
  const bool hynix = route != kRoutePlain;
  if (route == kRouteOtp) {
    logHynixHeadings();
    // Planar flash reads its D1 table with the D3 read mode.
    const int modeSelector = !tlc && selector == kD1 ? kD3 : selector;
    if (RTManager_CheckHynixRetryTable16nm(selector, modeSelector) != 0) return -1;
  } else if (route == kRoute8T2x) {
    hynix8T2x(work, selector);
  } else if (chosen) {
    std::memcpy(work, chosen, tableBytes(chosen));
  }
  // Changes the step count of built-in tables only: on the OTP routes work is overwritten below
  // with the stored table of CE 0.
  if (IsAddressCycleRetryReadFlash(m_flash)) work[0] = 8;
  if (!hynix && !chosen) {
    m_command->outputInfo(QStringLiteral("bSetRetryTable"));
    return 1;
  }
  if (hynix) {
    // Both OTP routes have already stored their tables with the sorting manager; CE 0's is the one
    // sent or returned. All kTableBytes of it are copied, so the storage must be that long.
    const unsigned char* first = m_sorting->GetRetryTable(0, selector == kD3 ? kD3 : kD1);
    if (!first) {
      m_command->outputInfo(QStringLiteral("bSetRetryTable"));
      return 1;
    }
    std::memcpy(work, first, kTableBytes);
  } else {
    for (int ce = 0; ce < m_sorting->GetLogicalCECnt(); ++ce) m_sorting->SetRetryTable(ce, work, selector);
  }
  // Sending leaves m_output as it was, which is why RTManager_GetRetryTableBuffer passes program
  // as false.
  if (program) return m_command->ST_GetSetRetryTable(kTableSet, 0, work, kTableBytes, target, 0, 1) == 0 ? 0 : -1;
  std::memcpy(m_output, work, kTableBytes);
  return 0;
}

int RetryTableManager::RTManager_GetRetryTableBuffer(int selector, bool ignored, unsigned char* out) {
  // On a nonzero result m_output still has its earlier contents, and they are copied to out all
  // the same, so out is meaningful only after 0.
  const int result = RTManager_SetRetryTable(selector, 0, ignored, false);
  if (out) std::memcpy(out, m_output, kTableBytes);
  return result;
}

// --- The Hynix OTP path ---

void RetryTableManager::setStatus(int logicalCe, int selector, uint32_t status) {
  // The record has room for 256 logical CEs; the status of one outside that range is dropped.
  if (logicalCe < 0 || logicalCe >= fwupdater::kMaxRetryStatusCes) return;
  (selector == kD3 ? m_flash->RetryStatusD3 : m_flash->RetryStatusD1)[logicalCe] = status;
}

int RetryTableManager::RTManager_CheckHynixRetryTable16nm(int selector, int modeSelector) {
  if (!m_flash || !m_command || !m_sorting) return -1;
  const FH_Paramater& f = *m_flash;
  // A modeSelector of 0 means the read mode follows selector. It affects only the mode bits; where
  // the table is stored depends on selector.
  const int readSelector = modeSelector != 0 ? modeSelector : selector;
  // Bit 0 comes from the top bit of ID byte 5 unless the part is bHynix3D, bit 1 marks a D1 read:
  // byte 5 of 0x82 gives mode 3 for D1 and 1 for D3.
  const auto mode = static_cast<unsigned char>(((f.ID[5] & 0x80) && !f.bHynix3D ? 1 : 0) |
                                               (readSelector == kD1 ? 2 : 0));
  unsigned char ids[fwupdater::kFlashIdBytes] = {};
  // The candidates hang on CE 0's ID: without it there is nothing sound to read.
  if (m_command->NT_GetFlashExtendID(ids) != 0) return -1;
  // Values tried in turn as the command's last argument. Parts with bHynixId5_80 are split by byte
  // 6 of the ID just read and refused when it is neither 00 nor AD; those with bHynixId5_90 try 1,
  // then 0; the rest try 0 alone.
  int candidates[2] = {0, 0};
  int count = 1;
  if (f.bHynixId5_80) {
    if (ids[6] == 0x00) {
      candidates[0] = 1;
    } else if (ids[6] == 0xAD) {
      candidates[0] = 0;
      candidates[1] = 2;
      count = 2;
    } else {
      return -1;
    }
  } else if (f.bHynixId5_90) {
    candidates[0] = 1;
    candidates[1] = 0;
    count = 2;
  }
  const bool anyId5 = f.bHynixId5_80 || f.bHynixId5_90 || f.bHynixId5_A0;
  const int kind = selector == kD3 ? kD3 : kD1;
  const bool wideStride = f.bHynixId5_90 || (f.bHynixB0 && f.ID[1] == 0x89);
  // The OTP offset between dies. With 64, die 3 is at 192, while die 4 would need 256 and is
  // refused below.
  const int stride = wideStride ? 64 : kind == kD3 || f.ED3 ? 32 : 16;
  std::unique_ptr<unsigned char[]> reply(new unsigned char[kOtpReplyBytes]);
  for (int c = 0; c < f.FlhNumber; ++c) {
    for (int p = 0; p < f.ChannelNumber; ++p) {
      // Must precede the reads of this p, since the read command itself carries only the CE, the
      // offset and the candidate.
      FL_SwitchPBADie(p);
      for (int d = 0; d < f.DieNumber; ++d) {
        const int e = m_sorting->GetLogicalCEByPhy(0, c, d, p);
        unsigned char* target = m_sorting->GetRetryTable(e, kind);
        const int offset = d * stride;
        // A die the sorting manager has no table for, or whose OTP offset does not fit the
        // command's byte, cannot be read for its own table.
        if (!target || offset > 0xFF) {
          setStatus(e, kind, kNotFound);
          return -1;
        }
        for (int i = 0; i < count; ++i) {
          const int h = candidates[i];
          // Cleared before each read so that nothing of the previous die or candidate can be
          // decoded as this one's table.
          std::memset(reply.get(), 0, kOtpReplyBytes);
          if (m_command->ST_GetSetRetryTable(kOtpRead, mode, reply.get(), kOtpReplyBytes, static_cast<unsigned char>(c),
                                             static_cast<unsigned char>(offset), static_cast<unsigned char>(h)) != 0) {
            setStatus(e, kind, kNotFound);
            return -1;
          }
          if (RTManager_HynixOTPRR_Calc(reply.get() + kOtpCopiesAt, target, reply[kOtpStepsAt],
                                        reply[kOtpBytesPerStepAt], kind) == 0) {
            // A lone candidate, or candidate 1, is recorded as kFoundSinglePass; in a run of two,
            // candidates 0 and 2 have statuses of their own.
            setStatus(e, kind, count == 1 || h == 1 ? kFoundSinglePass : h == 0 ? kFoundPassZero : kFoundPassTwo);
            break;
          }
          // Only the first of two candidates may fail to decode and be followed by another try.
          // Any other failure marks this die and ends the run, leaving the later dies unread.
          if (!(count == 2 && i == 0 && anyId5)) {
            setStatus(e, kind, kNotFound);
            return -1;
          }
        }
      }
    }
  }
  return 0;
}

// Rebuilds a table by a bitwise vote over its copies. Copy k starts at 2 x t x k and its inverse t
// bytes further: 20 steps of 7 bytes make t = 140, so copy 1 is at 280 and its inverse at 420. A
// refused shape returns 1 with out untouched; a later failure returns 1 after out was written.
int RetryTableManager::RTManager_HynixOTPRR_Calc(const unsigned char* otp, unsigned char* out, int steps,
                                                 int bytesPerStep, int selector) {
  if (!otp || !out || steps < 0 || bytesPerStep < 0) return 1;
  const int t = steps * bytesPerStep;
  if (t == 0 || t > kTableBytes) return 1;
  // The copies and their inverses take 16 x t bytes behind byte 528 of the 8192-byte reply: a
  // larger table would be read from past the reply.
  if (t > kMaxOtpTableBytes) return 1;
  const bool tlc = m_flash && m_flash->ED3 != 0;
  // The step width must fit the kind of table: 7 bytes for D3 and 1 for D1 on TLC or QLC flash, 5
  // on planar. A reply with another width is taken as not decoded.
  const int accepted = tlc ? (selector == kD3 ? 7 : 1) : 5;
  if (bytesPerStep != accepted) return 1;
  if (t >= kDecodeLimit) return 1;

  std::memset(out, 0, kTableBytes);
  unsigned char* next = out + 2 + bytesPerStep;  // behind the zero step
  int present = 1;
  bool unresolved = false;
  std::unique_ptr<unsigned char[]> step(new unsigned char[static_cast<size_t>(bytesPerStep)]);
  for (int s = 0; s < steps; ++s) {
    for (int b = 0; b < bytesPerStep; ++b) {
      const int at = s * bytesPerStep + b;
      unsigned char value = 0;
      for (int bit = 0; bit < 8; ++bit) {
        int ones = 0, inverseOnes = 0;
        for (int k = 0; k < kOtpCopies; ++k) {
          ones += otp[2 * t * k + at] >> bit & 1;
          inverseOnes += otp[2 * t * k + t + at] >> bit & 1;
        }
        // Five or more ones among the eight copies set the bit. At 4 to 4, three ones among the
        // inverses mean the bit was 1, five that it was 0.
        bool set = ones > kOtpCopies / 2;
        if (ones == kOtpCopies / 2) {
          // The inverted copies decide; where they split as well the bit stays set and unsettled.
          set = inverseOnes <= kOtpCopies / 2;
          if (inverseOnes == kOtpCopies / 2) unresolved = true;
        }
        if (set) value = static_cast<unsigned char>(value | 1 << bit);
      }
      step[static_cast<size_t>(b)] = value;
    }
    const bool zero = std::all_of(step.get(), step.get() + bytesPerStep, [](unsigned char v) { return v == 0; });
    // The output already begins with a zero step, so a leading zero step from the OTP is not
    // stored twice: for three steps of which the first is zero, out holds zero, step 1 and step 2.
    if (s == 0 && zero) continue;
    std::memcpy(next, step.get(), static_cast<size_t>(bytesPerStep));
    next += bytesPerStep;
    ++present;
  }
  if (steps == 0 || present < steps) return 1;
  out[0] = static_cast<unsigned char>(steps);
  out[1] = static_cast<unsigned char>(bytesPerStep);
  // The table and its header are complete here, but an unsettled bit still fails the pass, so the
  // caller tries its next candidate or gives up.
  return unresolved ? 1 : 0;
}

// --- The 8T2x path ---

int RetryTableManager::hynix8T2x(unsigned char* work, int selector) {
  // One read serves all logical CEs. When it gives no table the fixed one takes its place, so the
  // result only tells which was used, and RTManager_SetRetryTable does not look at it.
  const int result = RTManager_CheckHynixRetryTable(work);
  if (result != 0) {
    std::memset(work, 0, kTableBytes);
    std::memcpy(work, kFixed8T2xTable, sizeof kFixed8T2xTable);
  }
  std::memset(work + 2, 0, work[0]);
  const int kind = selector == kD3 ? kD3 : kD1;
  for (int ce = 0; ce < m_sorting->GetLogicalCECnt(); ++ce) m_sorting->SetRetryTable(ce, work, kind);
  return result;
}

// Reads the OTP of CE 0 once and takes the table from a slot, from the base registers or from a
// vote, depending on ID and Design. Only a result of 0 means that out holds a usable table.
int RetryTableManager::RTManager_CheckHynixRetryTable(unsigned char* out) {
  if (!m_flash || !m_command || !out) return 1;
  const FH_Paramater& f = *m_flash;
  const auto mode = static_cast<unsigned char>(f.ID[5] >> 7);
  std::unique_ptr<unsigned char[]> reply(new unsigned char[kOtpReplyBytes]());
  if (m_command->ST_GetSetRetryTable(kOtpRead, mode, reply.get(), kOtpReplyBytes, 0, 0, 1) != 0) return 1;
  const unsigned char* r = reply.get();
  const int steps = r[kOtpStepsAt], steps2 = r[kOtpStepsAt + 1], bytesPerStep = r[kOtpBytesPerStepAt];
  const bool named = partNameHas("8T2E") || partNameHas("8T2F");
  const bool slotPart = std::memcmp(f.ID, kSlotPartId, sizeof kSlotPartId) == 0;
  const bool header = (steps == 8 && steps2 == 8) || (steps == 12 && steps2 == 12);
  // The part with kSlotPartId needs a valid header and a name without 8T2E or 8T2F; a part with
  // such a name needs a valid header; the others pass without one. Valid means that both step
  // bytes are 8 or both are 12.
  if (slotPart ? named || !header : named && !header) return 1;
  // bytesPerStep comes straight from the reply: 12 steps of 255 would make 3060 bytes, more than
  // the 2046 that fit.
  const int size = named ? steps * bytesPerStep : kOtherNameTableBytes;
  // The data go behind the two header bytes of the 2048-byte output.
  if (size > kMaxTableData) return 1;

  std::memset(out, 0, kTableBytes);
  if (slotPart || f.Design >= kSlotDesign) {
    for (int k = 0; k < kSlots; ++k) {
      // Slot 0 is at 514, slot 1 at 642. The first slot that repeats the reply's opening bytes and
      // agrees with its own inverse is used, and the later ones are not examined.
      const unsigned char* slot = r + kSlotsAt + kSlotBytes * k;
      if (std::memcmp(slot, r, kSlotKeyBytes) != 0) continue;
      bool inverse = true;
      for (int i = 0; i < kSlotTableBytes && inverse; ++i)
        inverse = slot[kSlotTableBytes + i] == static_cast<unsigned char>(~slot[i]);
      if (!inverse) continue;
      out[0] = 8;
      out[1] = 8;
      std::memcpy(out + 2, slot, kSlotTableBytes);
      return 0;
    }
    if (slotPart) {
      std::unique_ptr<unsigned char[]> base(new unsigned char[kOtpReplyBytes]());
      if (m_command->ST_GetSetRetryTable(kBaseRegisterRead, mode, base.get(), kOtpReplyBytes, 0, 0, 1) != 0) return 1;
      // Eight steps are base plus offset, and a ninth follows. The sums wrap at 256, so large
      // offsets act as negative ones: a base byte of 0x20 plus 0xF4 gives 0x14, which is 12 less.
      out[0] = kBaseSteps + 1;
      out[1] = kBaseBytes;
      for (int s = 0; s < kBaseSteps; ++s)
        for (int b = 0; b < kBaseBytes; ++b)
          out[2 + s * kBaseBytes + b] = static_cast<unsigned char>(base[static_cast<size_t>(b)] + kBaseOffsets[s][b]);
      // The ninth step is the base values themselves, with only the low four bits kept of bytes 0
      // and 4.
      for (int b = 0; b < kBaseBytes; ++b)
        out[2 + kBaseSteps * kBaseBytes + b] = static_cast<unsigned char>(base[static_cast<size_t>(b)] & kBaseMask[b]);
      return 0;
    }
    // The result of 1 makes hynix8T2x replace this one-step table with the fixed one.
    out[0] = 1;
    out[1] = 8;
    std::memcpy(out + 2, r, kSlotKeyBytes);
    return 1;
  }
  for (int i = 0; i < size && i <= kVoteLastOutput; ++i) {
    unsigned char value = 0;
    for (int bit = 0; bit < 8; ++bit) {
      int ones = 0;
      for (int k = 0; k < kOtpCopies; ++k) {
        // The copies of byte i lie 64 bytes apart: for i = 3 at 531, 595 and so on up to 979.
        // There are no inverses to settle a tie here, unlike in RTManager_HynixOTPRR_Calc.
        const int at = kOtpCopiesAt + i + kVoteStride * k;
        if (at <= kVoteLast) ones += r[at] >> bit & 1;
      }
      if (ones >= kVoteMajority) value = static_cast<unsigned char>(value | 1 << bit);
    }
    out[2 + i] = value;
  }
  out[0] = static_cast<unsigned char>(steps);
  out[1] = static_cast<unsigned char>(bytesPerStep);
  return 0;
}

// --- Helpers ---

int RetryTableManager::FL_SwitchPBADie(int die) {
  // With the PBA mode byte of the options at 0 there is nothing to switch, and no command is sent.
  // RTManager_CheckHynixRetryTable16nm calls this for each channel number and ignores the result.
  if (!m_command || !m_flash || m_options.bytes[kPbaModeByte] == 0) return 0;
  unsigned char buffer[fwupdater::kCommandBlockBytes] = {};
  return m_command->ST_PBADieGetSet(0, static_cast<unsigned char>(die), m_flash->ED3 ? 1 : 0, kPbaDieSet, buffer);
}

// Forwards to the command class, so that both classes judge a record by the same rule.
bool RetryTableManager::IsAddressCycleRetryReadFlash(const FH_Paramater* record) {
  return USBSCSI7871::IsAddressCycleRetryReadFlash(record);
}
