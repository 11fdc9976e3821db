// The updater object: each export builds one on its stack, runs one operation on it and destroys it.
// It is a QThread for its signal and slot only; no thread is ever started.
#pragma once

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
  // Frees the firmware writer and the firmware, burner and CSV buffers.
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
  // Opens the drive (40 with its fail block when it cannot), runs `operation` and releases the
  // command object and the writer, whatever the outcome.
  int onDrive(const char* driveNumber, const std::function<int()>& operation);
  // The device information while the firmware or the RDT code runs.
  int deviceInfoFromFirmware(char* info);

  FH_Paramater* m_flashParameters = nullptr;
  USBSCSI7871* m_command = nullptr;
  CuvsISP7871* m_writer = nullptr;
  SortingManager* m_sorting = nullptr;
  unsigned char m_d1RetryTables[16384];
  unsigned char m_d3RetryTables[16384];
  unsigned char* m_firmwareBuffer = nullptr;
  unsigned char* m_burnerBuffer = nullptr;
  unsigned char* m_csvBuffer = nullptr;
  int m_runningMode = 0;
  unsigned char m_savedInfoBlock[6144];
  QString m_statusText;
  QString m_logFilePath;
  QString m_macText;
  QMutex m_logMutex;
  QString m_driveNumber;
  QString m_chipId;
};
