// The updater object: each export builds one on its stack, runs one operation on it and destroys it.
// It is a QThread for its signal and slot only; no thread is ever started.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QThread>
#include <functional>

class USBSCSI7871;
class FH_Paramater;
class CuvsISP7871;
class SortingManager;

class W35FWUpdater : public QThread {
  Q_OBJECT

 public:
  W35FWUpdater();
  // Frees the firmware writer, the sorting manager and the firmware, burner and CSV buffers.
  ~W35FWUpdater() override;
  W35FWUpdater(const W35FWUpdater&) = delete;
  W35FWUpdater& operator=(const W35FWUpdater&) = delete;

  // --- Operations behind the exports (GlobalInfo::ErrorCode results) ---
  int UpdateFw(char* firmwarePath, char* burnerPath, char* flashInfoCsvPath, char* driveNumber,
               unsigned consoleSetting, char* powerTowerDrive);
  int GetFwVersion(char* versionBuffer, char* driveNumber);
  int YRB_GetDeviceInfo(char* driveNumber, char* burnerPath, int sizeMode, char* info);
  int DLMC_W35(char* driveNumber, char* firmwarePath);
  int DLMC_W62(char* driveNumber, char* firmwarePath);

  // --- Vendor firmware download (the drive opened) ---
  // 0 the SCSI bridge (USB3), 1 the NVMe tunnel (USB4), else 44, 59, 60 or 61.
  int Check_U3U4_Mode();
  int DLMC_W62_U3(char* firmwarePath);
  int DLMC_W62_U4(unsigned char* image, int size);
  // The firmware slot log (512 bytes) on the debug output.
  void Show_FW_Slot_Info(unsigned char* logPage);

  // --- The firmware package ---
  // Splits the package into its code image and appended files and hands them to the writer:
  // 0 or the writer's result; 3 no usable code image, 4 no ID page, 5 no pad page, 6 an unusable
  // Hynix table.
  int Load_FW_7871(char* package, unsigned length);
  // What Load_FW_7871 would refuse of the package without a writer or the flash: 0, or its 3, 4
  // or 5.
  static int CheckPackage(char* package, unsigned length);
  // A copy (caller frees) of the appended file `name` nearest the package's end.
  static bool FindAppendile(char* package, unsigned length, char* name, int nameLength, unsigned char** data,
                            unsigned long& size);
  // The firmware writer (owned); the update creates it once the drive runs its boot code.
  void adoptWriter(CuvsISP7871* writer);
  CuvsISP7871* writer() const { return m_writer; }
  unsigned char* d1RetryTables() { return m_d1RetryTables; }
  unsigned char* d3RetryTables() { return m_d3RetryTables; }

  // The command object's running mode, 0 reported as 1.
  int Get_Running_Mode_7871();

  // --- Steps of the update, on the drive the updater holds ---
  // Names the drive (its number text, as the update's relink reopens it) and opens it: 0, or 40
  // with its fail block.
  int attachDrive(const char* driveNumber);
  // The drive back to its boot code: 0 when it reports the boot code afterwards, 1 otherwise. The
  // mode read is stored as reported.
  int jumpBackToBootcode();
  // Relinks the drive (ST_Relink `arg`) and reopens it, up to five opens two seconds apart: 0 once
  // it runs its firmware again, 1 otherwise.
  int uvsReLink(int arg);
  // The flash record of the loaded CSV and the sorting manager made for it, as the update keeps
  // them for the retry tables and the writer.
  void loadFlashRecord(const unsigned char* csv, long length);
  void initSortingManager();
  // One read-retry request for table 209 (D1) or 211 (D3) on the record and sorting manager held:
  // the table into `buffer` (2048 bytes), or with `set` sent to the burner. The manager's result; 1
  // when the updater holds no record or sorting manager yet.
  int GetRetryBuffer(int table, unsigned char* buffer);
  int GetSetRetryBuffer(int table, unsigned char* buffer, bool ignored, bool set);
  USBSCSI7871* commandObject() const { return m_command; }
  SortingManager* sortingManager() const { return m_sorting; }
  int runningMode() const { return m_runningMode; }
  const QString& statusText() const { return m_statusText; }

  // --- Run log ---
  // Names the run's log file "./MP_Log/F1/<MAC>/<stamp>.txt", clears an older file of that name and
  // writes the header. False when the old file stays.
  bool InitLog();
  // Appends one line (stamped "[HH:mm:ss] " when asked); false when the file cannot be opened.
  bool Log(const QString& message, bool stamp);
  // The fail block of a result code.
  void Error_Log(unsigned code);
  void GetMACaddress();

  // The drive number text as a number. The text must be a decimal number whole: anything else would
  // open drive 0, usually the system disk.
  static bool driveNumberOf(const char* text, int& number);

  const QString& logFilePath() const { return m_logFilePath; }
  const QString& macText() const { return m_macText; }

 public slots:
  void slot_Log(QString log_msg);

 private:
  // Creates the command object and hands it the drive named by the text: 0, or 40 with its fail
  // block.
  int openDrive(const char* driveNumber);
  void releaseCommandObject();
  // The update's steps from the power tower to the writer, and the switch to bulk-only transport
  // with its check: 0 or the update's result code.
  int runUpdate(char* firmwarePath, char* burnerPath, char* flashInfoCsvPath, char* driveNumber,
                char* powerTowerDrive);
  int switchToBulkOnly();
  // The code image's length (the position of its end mark) when the image is whole: 0, else 3.
  static int codeLengthOf(char* package, unsigned length, unsigned& codeLength);
  // From the writer's burner to the drive back in its firmware with the transport marks cleared:
  // 0 or the update's result code.
  int programWithWriter(bool hynix);
  // Each logical CE's records of the D1 and D3 tables read into the retry-table areas.
  void copyHynixRetryRecords();
  // The version text the running firmware names (bytes 410-417 of its version page, the padding
  // taken off): false when the read fails.
  bool readRunningVersion(QByteArray& running);
  // What the drive's version text shows of the package's image version: its first eight
  // characters, the padding taken off.
  QByteArray packageRunningText() const;
  // Whether the drive, back in its firmware, runs the package's image: its version text now is
  // the package's and the one it named before the update was not. A read that fails is no.
  bool runsPackageImage();
  // The code back, with its fail block in the log unless the update ends on it without one.
  int failUpdate(int code);
  // The command object, the writer and the sorting manager released.
  void releaseUpdate();
  // Reads the drive's running mode and keeps it (a failed read as 1).
  int readRunningMode();
  // "Running mode: <key>" as the status text, and in the log.
  void logRunningMode();
  // Opens the drive (40 with its fail block when it cannot), runs `operation` and releases the
  // command object and the writer, whatever the outcome.
  int onDrive(const char* driveNumber, const std::function<int()>& operation);
  // The device information while the firmware or the RDT code runs.
  int deviceInfoFromFirmware(char* info);
  // The device information through a burner started for it (boot code, burner or firmware burner).
  int deviceInfoFromBurner(const char* burnerPath, QByteArray& burner, int sizeMode, char* info);
  // Record bytes 16-17: the capacity of the flash record's part on its CE count.
  void writeCapacity(char* info);
  // Record byte 18 from e-fuse bit 694 read through the writer: 0, or 42 when its bank does not read.
  int writeOptionBit(char* info, bool failBlock);

  FH_Paramater* m_flashParameters = nullptr;
  USBSCSI7871* m_command = nullptr;
  CuvsISP7871* m_writer = nullptr;
  SortingManager* m_sorting = nullptr;
  unsigned char m_d1RetryTables[16384];
  unsigned char m_d3RetryTables[16384];
  unsigned char* m_firmwareBuffer = nullptr;
  unsigned char* m_burnerBuffer = nullptr;
  unsigned char* m_csvBuffer = nullptr;
  unsigned m_firmwareLength = 0;
  unsigned m_burnerLength = 0;
  unsigned m_csvLength = 0;
  int m_runningMode = 0;
  unsigned char m_savedInfoBlock[6144];
  // The version text the drive named before the update.
  QByteArray m_versionBefore;
  QString m_statusText;
  QString m_logFilePath;
  QString m_macText;
  QMutex m_logMutex;
  QString m_driveNumber;
  QString m_chipId;
};
