// The read-retry table of the drive's flash: chosen from the built-in tables by the flash record,
// or, for Hynix flash, decoded from the one-time-programmable (OTP) area of every die by a vote
// over its eight copies. The table is kept for every logical CE in the sorting manager, handed to
// the caller or sent to the burner. One manager serves one request.
#pragma once

#include <QThread>
#include <map>

class FH_Paramater;
class SortingManager;
class USBSCSI7871;

// The 535-byte option record of the retry-table choice. All zero selects the standard tables and
// no PBA die switch; the updater always passes it so.
struct _ReplacegTC {
  unsigned char bytes[535];
};
static_assert(sizeof(_ReplacegTC) == 535, "the option record is 535 bytes");

// A QThread by descent only: it is never started.
class RetryTableManager : public QThread {
 public:
  static constexpr int kTableBytes = 2048;
  static constexpr int kD1 = 209;
  static constexpr int kD3 = 211;
  // The Hynix OTP reply: the step count at 512, the bytes per step at 520, from 528 the eight
  // copies, each a table followed by its bitwise inverse.
  static constexpr int kOtpReplyBytes = 8192;
  static constexpr int kOtpStepsAt = 512;
  static constexpr int kOtpBytesPerStepAt = 520;
  static constexpr int kOtpCopiesAt = 528;
  static constexpr int kOtpCopies = 8;
  // The largest table whose eight copies and inverses lie inside the reply.
  static constexpr int kMaxOtpTableBytes = (kOtpReplyBytes - kOtpCopiesAt) / (2 * kOtpCopies);
  // Which option byte asks for the PBA die switch, and the per-CE statuses of the OTP path.
  static constexpr int kPbaModeByte = 0;
  enum OtpStatus { kFoundSinglePass = 1, kFoundPassZero = 2, kNotFound = 3, kFoundPassTwo = 4 };

  RetryTableManager();
  ~RetryTableManager() override;
  RetryTableManager(const RetryTableManager&) = delete;
  RetryTableManager& operator=(const RetryTableManager&) = delete;

  // Binds the inputs (none owned) and clears the merge flag.
  void Init(FH_Paramater* record, USBSCSI7871* command, _ReplacegTC options, SortingManager* sorting);

  // Chooses the table of `selector` (209 D1, 211 D3), stores it for every logical CE and either
  // sends it to the burner for `target` (program) or keeps it as the output table: 0, 1 when no
  // table fits (or the manager is not bound), -1 when the OTP path or the programming failed.
  int RTManager_SetRetryTable(int selector, unsigned char target, bool ignored, bool program);
  // RTManager_SetRetryTable without programming; the output table (2048 bytes) goes to `out`.
  int RTManager_GetRetryTableBuffer(int selector, bool ignored, unsigned char* out);
  // Reads and decodes the OTP table of every CE, PBA die and die into the logical CEs' tables of
  // the selector's kind: 0, or -1 at the first die none of whose candidates decodes.
  int RTManager_CheckHynixRetryTable16nm(int selector, int modeSelector);
  // The planar Hynix (8T2x) table from CE 0's OTP reply into `out` (2048 bytes): 0 or 1.
  int RTManager_CheckHynixRetryTable(unsigned char* out);
  // Votes the table of `steps` x `bytesPerStep` bytes out of the copies at `otp` (a reply's byte
  // 528) into `out` (2048 bytes): 0 decoded, 1 refused or a bit that no vote settles.
  int RTManager_HynixOTPRR_Calc(const unsigned char* otp, unsigned char* out, int steps, int bytesPerStep,
                                int selector);
  void RTManager_InitialRetryTableVersion();
  // The version byte of the built-in table equal to `table`, 0 when none is.
  int RTManager_GetRetryTableVersion(const unsigned char* table) const;

  // Switches the burner to PBA die `die` when the options ask for it: 0, or the command's result.
  int FL_SwitchPBADie(int die);
  static bool IsAddressCycleRetryReadFlash(const FH_Paramater* record);

  // The flash's die size in Gbit.
  static unsigned dieSizeGbit(const FH_Paramater* record);
  const unsigned char* outputTable() const { return m_output; }
  int mergeFlag() const { return m_merge; }

 private:
  // The built-in table for the record and selector; null when none fits, or when the table comes
  // from the flash itself, which `route` then names (the OTP path or the 8T2x path).
  const unsigned char* chooseTlcD1(int& route) const;
  const unsigned char* chooseTlcD3(int& route) const;
  const unsigned char* choosePlanar(int selector, int& route) const;
  bool partNameHas(const char* text) const;
  void logHynixHeadings();
  int hynix8T2x(unsigned char* work, int selector);
  void setStatus(int logicalCe, int selector, uint32_t status);

  std::map<const unsigned char*, unsigned char> m_versions;
  FH_Paramater* m_flash = nullptr;
  USBSCSI7871* m_command = nullptr;
  _ReplacegTC m_options = {};
  SortingManager* m_sorting = nullptr;
  int m_merge = 0;
  unsigned char m_output[kTableBytes] = {};
};
