// The USB firmware update of one drive: one object per call.
#pragma once

#include <cstdint>
#include <map>

struct FH_Paramater;
struct RetryTable;
class SortingManager;
class USBSCSI7871_ST;

class W35FWUpdater {
 public:
  W35FWUpdater();
  ~W35FWUpdater();
  W35FWUpdater(const W35FWUpdater&) = delete;
  W35FWUpdater& operator=(const W35FWUpdater&) = delete;

  // Reads the burner, then the firmware, then the flash-information CSV, each whole, and updates
  // the drive: 0, or a GlobalInfo::ErrorCode from 1 to 39.
  int UpdateFw(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath);
  // Clears bytes 2480 to 2483 of the drive's 6144-byte information block.
  int ClearInfoBlockField(uint8_t drive);

 private:
  // Whole files read by UpdateFw, kept until destruction.
  static constexpr int kFileBuffers = 5;
  uint8_t* _files[kFileBuffers];
  uint32_t _fileSizes[kFileBuffers];
  uint8_t _infoBuffer[6144];
  uint8_t _workBuffer[2048];
  [[maybe_unused]] void* _deviceInfo;
  [[maybe_unused]] void* _helper;
};

// Replacement settings of the retry-table procedure, kept as the 535 bytes the update passes (all
// zero). Byte 0 names the die switch FL_SwitchPBADie sends (0: none).
struct _ReplacegTC {
  uint8_t bytes[535];
};
static_assert(sizeof(_ReplacegTC) == 535, "the settings record is 535 bytes");

// Picks, reads or loads the read-retry table of one selector (209 the SLC-mode table, 211 the
// TLC-mode one) for the flash on the drive: the built-in Micron tables, or the Hynix tables the
// burner reads from each die's OTP area, kept per logical CE in the SortingManager. A table is
// byte 0 the steps N, byte 1 the registers per step R, then N rows of R signed offsets, row 0 all
// zero. Lives for one table operation; owns none of the objects it is given.
class RetryTableManager {
 public:
  static constexpr uint32_t kTableBytes = 2048;
  static constexpr uint32_t kOtpAreaBytes = 8192;
  static constexpr uint32_t kOtpCountAt = 512;      // N
  static constexpr uint32_t kOtpSecondCountAt = 513;
  static constexpr uint32_t kOtpRegistersAt = 520;  // R
  static constexpr uint32_t kOtpCopiesAt = 528;     // eight copies, each the table then its complement
  static constexpr uint32_t kOtpCopies = 8;
  static constexpr uint32_t kIdPageBytes = 512;
  enum : int { kSelectorD1 = 209, kSelectorD3 = 211 };

  RetryTableManager();
  RetryTableManager(const RetryTableManager&) = delete;
  RetryTableManager& operator=(const RetryTableManager&) = delete;

  void Init(FH_Paramater* fh, USBSCSI7871_ST* cmd, _ReplacegTC settings, SortingManager* sorting);
  // Chooses or reads the table of `selector`, then loads it into the controller with `set` (0, or
  // -1 when refused) or keeps it as the result buffer (0). 1 when a Hynix OTP read failed or the
  // manager has no flash record, command object or table keeper.
  int RTManager_SetRetryTable(int selector, uint8_t unused, uint8_t targetCE, bool set);
  // RTManager_SetRetryTable without set, then the 2048-byte result buffer into `out` (cleared
  // first, so a failed choice hands back zeros).
  int RTManager_GetRetryTableBuffer(int selector, bool targetCE, uint8_t* out);
  // Reads and decodes the OTP tables of every CE, channel and die into the logical CEs' records
  // of `selector`: 0, or -1 at the first refused read or undecodable area (the records of the
  // CEs before it keep their tables).
  int RTManager_CheckHynixRetryTable16nm(int selector, int readSelector);
  // One table voted over the eight copies of `otp` (byte 528 of an 8192-byte OTP area) into
  // `record`: 0 decoded, 1 not decodable (shape refused, too few rows, or a bit that no vote
  // settles).
  int RTManager_HynixOTPRR_Calc(const uint8_t* otp, uint8_t* record, int n, int r, int selector);
  // The table of a Hynix MLC part from CE 0's OTP area into `table` (2048 bytes): 0 found,
  // non-zero otherwise (a refused read gives its result).
  int RTManager_CheckHynixRetryTable(uint8_t* table);
  // Micron flash whose retry reads take address cycles: only the first eight steps are used.
  bool IsAddressCycleRetryReadFlash(const FH_Paramater* fh) const;
  // The die switch the settings ask for (ST_PBADieGetSet); always 0.
  int FL_SwitchPBADie(int channel);
  // The first twelve tables of the built-in set, version 1 each.
  void RTManager_InitialRetryTableVersion();

  const std::map<const RetryTable*, uint8_t>& Versions() const { return _versions; }

 private:
  bool PartNameHas(const char* text) const;
  int ReadOtpArea(uint8_t subMode, uint8_t flags, uint8_t* area);

  std::map<const RetryTable*, uint8_t> _versions;
  [[maybe_unused]] uint32_t _reserved0;
  [[maybe_unused]] uint32_t _reserved1;
  FH_Paramater* FH;
  USBSCSI7871_ST* _cmd;
  _ReplacegTC _settings;
  SortingManager* _sorting;
  uint8_t _result[kTableBytes];
};
