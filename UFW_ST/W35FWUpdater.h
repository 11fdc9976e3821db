// The USB firmware update of one drive: one object per call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CuvsISP7871;
struct FH_Paramater;
struct RetryTable;
class SortingManager;
struct UpdateDeviceContext;
class USBSCSI7871_ST;

class W35FWUpdater {
 public:
  static constexpr uint32_t kRetryAreaBytes = 16384;
  static constexpr uint32_t kInfoBlockBytes = 6144;
  static constexpr uint32_t kParamBufferBytes = 2048;
  // The package: the code image, "ORV_AFS", then appended files, each its content followed by a
  // 32-byte trailer ("ORV_AFE", the content length at 12-15, the name at 16-31).
  static constexpr uint32_t kTrailerBytes = 32;
  static constexpr uint32_t kTrailerNameBytes = 16;
  static constexpr uint32_t kMarkerBytes = 7;
  // Load_FW_7871's results of its own; the writer's pass through.
  enum : int { kNoCodeLength = 3, kNoIdPage = 4, kNoPadPage = 5 };
  // Info-block bytes of the capacity rule: the user LBA count (u64) and the three fields.
  static constexpr uint32_t kLbaCountAt = 76;
  static constexpr uint32_t kCapacityMarkAt = 2070;
  static constexpr uint32_t kReserveEndAt = 2436;
  static constexpr uint32_t kReserveAt = 2440;

  W35FWUpdater();
  ~W35FWUpdater();
  W35FWUpdater(const W35FWUpdater&) = delete;
  W35FWUpdater& operator=(const W35FWUpdater&) = delete;

  // Reads the burner, then the firmware, then the flash-information CSV, each whole, and updates
  // the drive: 0, or a GlobalInfo::ErrorCode from 1 to 39. The drive stays where a failure left it
  // (its boot code or burner once the jump was made).
  int UpdateFw(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath);
  // Clears bytes 2480 to 2483 of the 6144-byte information block of the drive of volume `letter`:
  // 0; 1 not in firmware mode, 2 the read or 3 the write failed, 36 the field is already clear.
  int ClearInfoBlockField(char letter);
  // What the code write would refuse of a package without looking at the flash, as the update's
  // results: 0, 16 no code length or an image the write cannot walk, 17 no ID page, 18 no pad page.
  static int CheckPackage(const uint8_t* package, uint32_t length);

  // The command object's running mode, 0 and 1 both as 1 (fw_not_support); -1 without a handle
  // (or a command object).
  int Get_Running_Mode_7871();
  // Splits the package and runs the writer's code write: 0; 3 no code length (no marker, or one
  // at byte 0); 4 no ID page of 4096 bytes; 5 no pad page of 8192 bytes; else the write's result
  // (-1 without a command object or writer).
  int Load_FW_7871(const uint8_t* package, uint32_t length);
  // The first "ORV_AFS" from byte 0: its position, -1 when none.
  static int64_t FindPackageMarker(const uint8_t* package, uint32_t length);
  // The appended file whose trailer names `name` (its first `nameLength` bytes), the trailer
  // nearest the package's end first; a trailer that declares more content than lies before it is
  // passed over. Found: a copy of the content and its length in the outputs; absent: both left as
  // they were.
  static void FindAppendile(const uint8_t* package, uint32_t length, const char* name, int nameLength,
                            std::unique_ptr<uint8_t[]>& content, uint32_t& contentLength);
  // One retry-table operation through a manager of its own: with `set` the table of `selector`
  // loaded into the controller, else the table handed back in `buffer` (2048 bytes).
  int GetSetRetryBuffer(int selector, uint8_t* buffer, bool unused, bool set);
  // The relink of `type`, then up to five reopens of the drive by its number (2000 ms after one
  // that fails): 0 once the drive answers in firmware mode on its new handle, else 1.
  int uvsReLink(int type);
  // From the firmware (or a burner) into the boot code, with one retry on a fresh handle after a
  // refused jump: 0 when the drive then runs its boot code, else 1.
  int jumpBackToBootcode();
  // The reserve fields of the info block from its LBA count (IDEMA rule): byte 2070, bytes
  // 2436-2439 and 2440-2443. A count the rule cannot take leaves them as read (logged).
  void SetCapacityFields(uint8_t* info);

 private:
  friend class W35FWUpdaterTestPeer;

  // The first step of the update: the drive number into the descriptor, the command object on
  // it (log folder "./MP_Log/F1"), the drive opened by the device type and its mode read.
  void OpenCommandObject(uint8_t drive);
  // A new command object on the descriptor, its device type set (which opens the drive by number).
  void MakeCommandObject();
  // The code length and the ID and pad pages of a package: 0, or Load_FW_7871's 3, 4 or 5.
  static int SplitPackage(const uint8_t* package, uint32_t length, uint32_t& codeLength,
                          std::unique_ptr<uint8_t[]>& idPage, std::unique_ptr<uint8_t[]>& padPage);
  void Log(const char* text);
  // The version text the running firmware names (bytes 410-417 of its system information, the
  // padding taken off): false when the read fails.
  bool ReadRunningVersion(std::string& running);
  // What the drive's version text shows of the package's image version: its first eight
  // characters, the padding taken off.
  static std::string RunningTextOf(const uint8_t* package, uint32_t length);
  // Whether the drive, back in its firmware, runs the package's image: its version text now is
  // the package's and `before`, the text it named before the update, was not. A read that fails
  // is no.
  bool RunsPackageImage(const uint8_t* package, uint32_t length, const std::string& before);

  UpdateDeviceContext* pDeviceInfo;
  FH_Paramater* pFH;  // the command object's, not owned
  USBSCSI7871_ST* pUSBCmd;
  CuvsISP7871* pISP;
  SortingManager* pSortingMgr;
  // One record per logical CE: 50 bytes at lce x 50 (D1), 350 bytes at lce x 350 (D3).
  uint8_t RetryTableD1[kRetryAreaBytes];
  uint8_t RetryTableD3[kRetryAreaBytes];
  uint8_t* pFWBuffer;
  uint8_t* pBurnerBuffer;
  uint8_t* pFlashInfoBuffer;
  int32_t RunningMode;
  uint8_t InfoBuffer[kInfoBlockBytes];
  uint8_t ParamBuffer[kParamBufferBytes];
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
