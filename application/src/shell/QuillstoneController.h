// The one object through which QML drives the program (context property "drivesController"): it
// owns the view models QML lists and the firmware controller, keeps the drive and tool the user
// selected and the screen file shown, holds the flags that enable the tools, and turns QML
// requests into work for the drive manager, the settings and the notification list.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <utility>
#include <vector>

#include "BaseEvent.h"
#include "DriveListModel.h"
#include "OptimizeModel.h"
#include "SelfTestModel.h"
#include "TableSmart.h"
#include "TargetDisksModel.h"

class AbstractCommand;
class DataStorage;
class DiskManager;
class FwController;
class NotificationsController;
class PartitionsManager;

class QuillstoneController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int toolSelection READ toolSelection WRITE setToolSelection NOTIFY toolSelectionChanged)
  Q_PROPERTY(int driveSelectionIndex READ driveSelectionIndex WRITE setDriveSelection NOTIFY driveSelectionChanged)
  Q_PROPERTY(QString view READ view NOTIFY viewChanged)
  Q_PROPERTY(QObject* driveSelection READ driveSelection NOTIFY driveSelectionChanged)
  Q_PROPERTY(QString fwUpdateView READ fwUpdateView NOTIFY viewChanged)
  Q_PROPERTY(QObject* targetDriveSelection READ targetDriveSelection NOTIFY targetDriveSelectionChanged)
  Q_PROPERTY(QVariant selectedPartition READ selectedPartition NOTIFY targetDriveSelectionChanged)
  Q_PROPERTY(bool hasWindowsScheduledTrim READ hasWindowsScheduledTrim WRITE setHasScheduledTrim NOTIFY
                 hasScheduledTrimChanged)
  Q_PROPERTY(bool isWinHome READ isWinHome WRITE setIsWinHome NOTIFY isWinHomeChanged)
  Q_PROPERTY(QString trimFrequency READ trimFrequency WRITE setTrimFrequency NOTIFY trimFrequencyChanged FINAL)
  Q_PROPERTY(bool isEnableQuillstoneTrim READ isEnableQuillstoneTrim WRITE setIsEnableQuillstoneTrim NOTIFY
                 isEnableQuillstoneTrimChanged FINAL)
  Q_PROPERTY(double totalClonedVolume READ totalClonedVolume WRITE setTotalClonedVolume NOTIFY totalClonedVolumeChanged)
  Q_PROPERTY(bool isEnableToRunFunction READ isEnableToRunFunction WRITE setIsEnableToRunFunction NOTIFY
                 isEnableToRunFunctionChanged FINAL)
  Q_PROPERTY(bool automountEnable READ automountEnable WRITE setAutomountEnable NOTIFY automountEnableChanged FINAL)
  Q_PROPERTY(bool isDisableDiskClone READ isDisableDiskClone WRITE setIsDisableDiskClone NOTIFY
                 isDisableDiskCloneChanged FINAL)
  Q_PROPERTY(int targetDriveSelectionIndex READ targetDriveSelectionIndex NOTIFY targetDriveSelectionChanged)
  Q_PROPERTY(bool isAllowStartDiskclone READ isAllowStartDiskclone WRITE setIsAllowStartDiskclone NOTIFY
                 isAllowStartDiskcloneChanged FINAL)
  // Last, after the properties whose order QML and the tests rely on. True from start until the
  // first drive scan has reported (the overview shows that it scans).
  Q_PROPERTY(bool firstScanPending READ firstScanPending NOTIFY reloadFinished)

 public:
  // Where the scan event goes: `enabled` tells whether the user agreed to share data, `send` takes
  // the event (and owns it). The program's telemetry collector unless set (tests); an empty sink
  // puts the collector back.
  struct TelemetrySink {
    std::function<bool()> enabled;
    std::function<void(DataCollection::BaseEvent*, bool flushNow)> send;
  };
  static void setTelemetrySink(TelemetrySink sink);
  // Whether the user agreed to share data, through the sink.
  static bool isDataSharingEnabled();
  // Hands an event to the sink (which owns it from then on); dropped without consent.
  static void sendEvent(DataCollection::BaseEvent* event, bool flushNow);
  // The identity of the drive at that row, for the tool events; empty texts for a row the list
  // lacks.
  DataCollection::DriveIdentity driveIdentity(int row) const;

  // Created on the first call, which must come from the GUI thread; never deleted.
  static QuillstoneController* instance();
  ~QuillstoneController() override;

  // The mount manager's key; "NoAutoMount" there says whether Windows mounts new volumes.
  static const QString kMountManagerKey;
  // The notice id of the rescan's notices: the hash of "scanAllDisks".
  static quint64 scanNoticeId();

  // What construction decides about automount; tests run it again.
  void checkAutomount();
  // How long diskpart may take to start and to end, in milliseconds (tests shorten them).
  int diskpartStartTimeoutMs = 30000;
  int diskpartFinishTimeoutMs = 10000;

  DriveListModel* drivesModel() { return &drivesModel_; }
  TableSmart* tableSmart() { return &tableSmart_; }
  SelfTestModel* selfTestModel() { return &selfTestModel_; }
  OptimizeModel* optimizeModel() { return &optimizeModel_; }
  TargetDisksModel* targetDrivesModel() { return &targetDrivesModel_; }
  FwController* firmwareController() { return fwController_; }
  NotificationsController* notifyController() { return notificationsController_; }

  int toolSelection() const { return toolSelection_; }
  int driveSelectionIndex() const { return driveSelectionIndex_; }
  QString view() const { return view_; }
  // The DriveModel of the selected row, or null when no row is selected.
  DriveModel* driveSelection() const;
  QString fwUpdateView() const;
  DriveModel* targetDriveSelection() const;
  QVariant selectedPartition() const;
  bool hasWindowsScheduledTrim() const { return hasWindowsScheduledTrim_; }
  void setHasScheduledTrim(bool value);
  bool isWinHome() const { return isWinHome_; }
  void setIsWinHome(bool value);
  QString trimFrequency() const { return trimFrequency_; }
  void setTrimFrequency(const QString& value);
  bool isEnableQuillstoneTrim() const { return isEnableQuillstoneTrim_; }
  void setIsEnableQuillstoneTrim(bool value);
  double totalClonedVolume() const { return totalClonedVolume_; }
  void setTotalClonedVolume(double value);
  bool isEnableToRunFunction() const { return isEnableToRunFunction_; }
  void setIsEnableToRunFunction(bool value);
  bool automountEnable() const { return automountEnable_; }
  void setAutomountEnable(bool value);
  bool isDisableDiskClone() const { return isDisableDiskClone_; }
  void setIsDisableDiskClone(bool value);
  int targetDriveSelectionIndex() const { return targetDriveSelectionIndex_; }
  bool isAllowStartDiskclone() const { return isAllowStartDiskclone_; }
  quint64 clonedUsedSectors() const { return clonedUsedSectors_; }
  int scheduleFreq() const { return scheduleFreq_; }
  int scheduleHour() const { return scheduleHour_; }
  int scheduleMinute() const { return scheduleMinute_; }

  // As at start: no drive listed, the overview shown, the next data change counts as the first
  // scan's, and the software check and the catalogue download are still to come (the instance
  // lives as long as the process; tests).
  bool firstScanPending() const { return firstScanPending_; }
  void resetForTest() {
    setToolSelection(0);
    drivesModel_.clear();
    firstScanPending_ = true;
    laterRefresh_.stop();
    emit reloadFinished();
    swCheckFinished_ = false;
    fwCatalogueRequested_ = false;
  }

  // The (start offset, clone size) pairs in bytes of the source partitions selected for the clone,
  // in partition order; records their used sectors. False when none is selected, or the source
  // row is not in the drive list.
  bool calculateCloneSizes(std::vector<std::pair<quint64, quint64>>* sizes);

  // Checks a clone request of the current selection and writes it to the request file; false,
  // with a notice or the error popup, when it must not start.
  bool prepareCloneData();
  // What follows a written report: nothing (kept out of the meta-object, whose order QML and the
  // tests rely on).
  void exportPdfDone();

  // The one way the Windows actions start a program: detached, with an argument list, through
  // the Windows process API (the simulated machine's stand-ins on Linux). False when it could not
  // be started.
  static bool startDetached(const QString& program, const QStringList& arguments);

  // The clone request file's text: the drive line, one line per (start, size) pair, CR LF ends.
  static QString cloneRequestText(int sourceRow, int targetRow, const std::vector<std::pair<quint64, quint64>>& sizes);
  // The request file, in the current folder, and the free room the running system must keep.
  static constexpr const char* kCloneRequestFile = "./CloneInfo";
  static constexpr quint64 kCloneFreeSectors = 0x2800000;  // 20 GiB

 signals:
  // Also the first-scan flag's change: a signal of its own would move every later method of the
  // meta-object, whose order QML and the tests rely on.
  void reloadFinished();
  void toolSelectionChanged(int index);
  void driveSelectionChanged(int index);
  void dataStorageChanged();
  void viewChanged(QString viewName);
  void progressChanged(double);
  void errorMessage();
  void errorOccurred(QString title, QString messsage);
  void targetDriveSelectionChanged();
  void bringWindowToForegroundTrigged();
  void hasScheduledTrimChanged(bool);
  void isWinHomeChanged();
  void trimFrequencyChanged();
  void isEnableQuillstoneTrimChanged();
  void scheduledParameterChanged();
  void totalClonedVolumeChanged();
  void isEnableToRunFunctionChanged();
  void automount(int value);
  void automountEnableChanged();
  void isDisableDiskCloneChanged();
  void bootDataRestoreRequest();
  void isAllowStartDiskcloneChanged();

 public slots:
  void onDataChanged();
  void onDrivesSmartChanged();
  void onCheckSwUpdateFinished();
  void onMessageReceived(QString str);
  void calculateTotalClonedVolume();
  bool getIsChangeSettingOptimize();
  void enableAutomount();
  void initReload();
  void openURL(QString tag);
  void wakeUpCommand(bool shouldDo);
  void setIsAllowStartDiskclone(bool newIsAllowStartDiskclone);

 private slots:
  void onSelfTestFinished(qlonglong resultCode, qulonglong driveId);
  void onSelfTestProgressChanged(double progess, qulonglong driveId);
  void onSecureEraseProgressChanged(double progess, qulonglong driveId);
  void onDiskCloneProgressChanged(double progess, qulonglong driveId);
  void onDiskCloneInfoChanged(QString info, qulonglong driveId);
  void onScanAllDisksFailed(qlonglong resultCode);

 public:
  Q_INVOKABLE void reloadData();
  Q_INVOKABLE void doAction();
  // The PDF report of the selected drive (nothing without a selection); exportPdfDone after a
  // written file.
  Q_INVOKABLE void doExportPdf();
  Q_INVOKABLE void pushNotification(QString contentMsg);
  Q_INVOKABLE void doSelfTest(int mode);
  Q_INVOKABLE void stopSelfTest();
  Q_INVOKABLE bool doSecureErase();
  Q_INVOKABLE void stopSecureErase();
  Q_INVOKABLE bool doOptimize(qulonglong slot);
  Q_INVOKABLE void stopOptimize(qulonglong slot);
  Q_INVOKABLE bool doDiskClone();
  Q_INVOKABLE void stopDiskClone();
  Q_INVOKABLE void setToolSelection(int index, bool skipSendEvent = false);
  Q_INVOKABLE void setDriveSelection(int index);
  Q_INVOKABLE void openDiskManagementOnWindows();
  Q_INVOKABLE void setTargetDriveSelection(int newTargetDriveSelection);
  Q_INVOKABLE void setSourcePartition(int index);
  Q_INVOKABLE void openManageBitLockerEncryption();
  Q_INVOKABLE void doOptimizedSchedule();
  Q_INVOKABLE QVariant optimizedDriveSelection(int index);
  Q_INVOKABLE void setExtraParamScheduleOptimize(int freq, int hour, int minute);
  Q_INVOKABLE void getLastTrimTime();
  Q_INVOKABLE void resetSmartTable();
  Q_INVOKABLE void shutdownWindow();
  Q_INVOKABLE void restartWindow();
  Q_INVOKABLE void openHelpUrl();
  Q_INVOKABLE void enableScheduledTrim(bool isScheduledTrimEnable);
  Q_INVOKABLE void enableWindowsScheduledTrim(bool isScheduledTrimEnable);
  Q_INVOKABLE void clickedEvent(QString buttonName, QString targetScreen = QString(), bool quit = false);

 private:
  explicit QuillstoneController(QObject* parent = nullptr);

  void changeView();
  void sendScanDrivesEvent(qint32 resultCode);
  // Starts the self-test command of that mode on the drive's slot; mode 3 only reads the log.
  void runSelfTest(int mode, int driveIndex);
  void pushBusy(const QString& titlePattern, int driveIndex);
  // diskpart with "automount enable" on its standard input, waited for within the two limits.
  void runDiskpartAutomount();
  // The selection reset that follows every scan (as choosing tool -1).
  void resetSelection();
  void push(const QString& message, int kind, quint64 id);
  // The volumes' last retrim times from Windows, into the store and the TRIM rows.
  void refreshLastTrimTimes();
  // The program's TRIM task as the Task Scheduler holds it, into the status and the TRIM rows.
  void readTrimSchedule();
  // A data change of the drive manager: the refresh (`onDataChanged`) at once, or, while scans of
  // the rescan are still pending and a refresh ended a moment ago, once that moment has passed.
  void onDrivesReported();

  int sourcePartitionIndex_ = 0;
  int toolSelection_ = 0;
  int driveSelectionIndex_ = -1;
  int targetDriveSelectionIndex_ = -1;
  DataStorage* dataStorage_ = nullptr;
  NotificationsController* notificationsController_;
  QString view_;
  DriveListModel drivesModel_;
  TableSmart tableSmart_;
  SelfTestModel selfTestModel_;
  OptimizeModel optimizeModel_;
  TargetDisksModel targetDrivesModel_;
  FwController* fwController_ = nullptr;
  DiskManager* diskManager_ = nullptr;
  PartitionsManager* partitionsManager_ = nullptr;
  bool firstScanPending_ = true;
  // Started by the end of each refresh; runs the refresh that waits for the moment after it.
  QElapsedTimer sinceRefresh_;
  QTimer laterRefresh_;
  bool swCheckFinished_ = false;
  bool fwCatalogueRequested_ = false;
  bool hasWindowsScheduledTrim_ = false;
  bool isWinHome_ = false;
  quint64 clonedUsedSectors_ = 0;
  QString trimFrequency_;
  bool isEnableQuillstoneTrim_ = false;
  bool isChangeSettingOptimize_ = false;
  int scheduleFreq_ = 0;
  int scheduleHour_ = 1;
  int scheduleMinute_ = 0;
  double totalClonedVolume_ = 0.0;
  bool isEnableToRunFunction_ = false;
  bool automountEnable_ = false;
  bool isDisableDiskClone_ = true;
  // The last clone started and its slot; a finished command clears the pointer.
  QPointer<AbstractCommand> diskCloneCommand_;
  quint64 diskCloneSlot_ = 0;
  bool isAllowStartDiskclone_ = false;
};
