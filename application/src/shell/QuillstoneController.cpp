/*
 * Drives the main window: it keeps which tool, drive, clone target and partition are selected, and
 * turns the user's actions into commands on disks and volumes. Drive data comes from DiskManager's
 * signals, which lead through onDrivesReported to onDataChanged; that rebuilds the models, drops
 * the selection and emits reloadFinished. Self-test, erase and clone each create a command for a
 * drive's slot, wire its signals, register it with the monitor and then start it; TRIM runs do the
 * same per volume letter. A clone takes two calls, prepareCloneData and then doDiskClone, which
 * share a request file on disk.
 */
#include "QuillstoneController.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QHash>
#include <QUrl>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "AppSettings.h"
#include "ChildProcess.h"
#include "DataCollector.h"
#include "DataStorage.h"
#include "DiskCloneCmd.h"
#include "DiskManager.h"
#include "Events.h"
#include "FwController.h"
#include "NotificationsController.h"
#include "OptimizeCmd.h"
#include "PartitionsManager.h"
#include "PdfGenerator.h"
#include "ProgressMonitoring.h"
#include "RegistrySettings.h"
#include "SelfTestCmd.h"
#include "ToolProgress.h"
#include "platform/win32.h"

namespace {

const QString kOverview = QStringLiteral("Screens/DrivesOverview.qml");
// The self-test mode that only reads the drive's log: no run, no notice.
constexpr int kReadLogMode = 3;
// The partition command manager's kind of the retrim command.
constexpr int kOptimizeCommand = 5;
// While a rescan's scans report one by one, the time from the end of one refresh of the drive data
// to the next (ms). Each refresh makes every drive card anew and reads the TRIM schedules (a
// schtasks run among them): reports that came during a refresh, refreshed one after the other,
// kept the window from drawing any card until the last drive had reported. In this time the window
// draws the cards of the last refresh, and the reports that come meanwhile share one refresh.
constexpr int kScanRefreshGapMs = 100;

// Every line carries the same fixed prefix, so a search of the log for it finds all that this
// helper wrote.
void log(const QString& text) {
  qDebug().noquote() << QStringLiteral("DrivesController.cpp ") + text;
}

// Both functions ask the collector at each call and keep no answer, so a change of the user's
// consent counts from the next event on.
QuillstoneController::TelemetrySink collectorSink() {
  return {[] { return DataCollection::DataCollector::instance()->isDataSharingEnabled(); },
          [](DataCollection::BaseEvent* e, bool flushNow) {
            DataCollection::DataCollector::instance()->sendEvent(e, flushNow);
          }};
}

// A static inside the function is built on first use, so the collector's sink does not depend on
// the start order of other globals. It is returned by reference, which lets setTelemetrySink
// replace it in place.
QuillstoneController::TelemetrySink& telemetrySink() {
  static QuillstoneController::TelemetrySink sink = collectorSink();
  return sink;
}

// Negative results let one int carry either the stored number or the reason why there is none;
// checkAutomount switches on both kinds.
constexpr int kNoAutoMountAbsent = -1;
constexpr int kNoAutoMountNotANumber = -2;
constexpr int kNoAutoMountUnreadable = -3;

// Whether the registry holds "NoAutoMount": only the registry itself tells "no such value" from
// "could not look" (a key whose access list refuses the program, a damaged hive). kNoAutoMountAbsent,
// kNoAutoMountUnreadable, or 0 when the value is there.
int noAutoMountPresence(RegistrySettings::Format view) {
  // The view is named in the access mask, so the same registry view is read whether the program
  // itself is a 32-bit or a 64-bit one.
  const REGSAM wow = view == RegistrySettings::Registry32Format ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  HKEY key = nullptr;
  LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mountmgr", 0, KEY_QUERY_VALUE | wow, &key);
  // A missing mountmgr key counts as a missing value. Any other failure to open it falls through
  // to the warning and is reported as unreadable.
  if (rc == ERROR_FILE_NOT_FOUND) return kNoAutoMountAbsent;
  if (rc == ERROR_SUCCESS) {
    DWORD size = 0;
    // No data buffer is passed, only a place for the size: the call answers whether the value
    // exists without reading it, and a value of any type or length will do.
    rc = RegQueryValueExW(key, L"NoAutoMount", nullptr, nullptr, nullptr, &size);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) return kNoAutoMountAbsent;
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) return 0;
  }
  qWarning() << "The mount manager's NoAutoMount cannot be read, error" << rc;
  return kNoAutoMountUnreadable;
}

// "NoAutoMount" as a number: kNoAutoMountAbsent, kNoAutoMountNotANumber, or kNoAutoMountUnreadable
// when the registry does not answer (then nothing is known of automount).
int readNoAutoMount(RegistrySettings::Format view) {
  // Zero means only that the value exists, not that it holds 0. The negative answers go straight
  // back to the caller.
  const int presence = noAutoMountPresence(view);
  if (presence != 0) return presence;
  RegistrySettings key(QuillstoneController::kMountManagerKey, view);
  const QVariant value = key.value(QStringLiteral("NoAutoMount"));
  // There a moment ago: a read that fails now is no absent value either.
  if (!value.isValid()) return kNoAutoMountUnreadable;
  // A stored 1 or the text "1" gives 1; a text such as "abc" clears ok and gives
  // kNoAutoMountNotANumber, so it cannot pass for the 0 that toInt returns on failure.
  bool ok = false;
  const int number = value.toInt(&ok);
  return ok ? number : kNoAutoMountNotANumber;
}

}  // namespace

// noAutoMountPresence spells the same path for the Win32 call. The two must name the same key, or
// the presence check and the read would speak of different values.
const QString QuillstoneController::kMountManagerKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\mountmgr");

// A sink without a send function puts the collector back. One with send but without enabled is
// kept, and then isDataSharingEnabled is false and each event is dropped.
void QuillstoneController::setTelemetrySink(TelemetrySink sink) {
  telemetrySink() = sink.send ? std::move(sink) : collectorSink();
}

bool QuillstoneController::isDataSharingEnabled() {
  const TelemetrySink& sink = telemetrySink();
  return sink.enabled && sink.send && sink.enabled();
}

// Takes ownership of the event: it is deleted here when sharing is off, else the pointer goes to
// the sink. The caller must not use it after this call in either case.
void QuillstoneController::sendEvent(DataCollection::BaseEvent* event, bool flushNow) {
  if (!isDataSharingEnabled()) {
    delete event;
    return;
  }
  telemetrySink().send(event, flushNow);
}

// A row without a drive gives a default-made identity, so callers need not check the selection
// first.
DataCollection::DriveIdentity QuillstoneController::driveIdentity(int row) const {
  DataCollection::DriveIdentity identity;
  if (const DriveModel* d = drivesModel_.at(row)) {
    identity.firmwareVersion = d->firmwareVersion();
    identity.interface = d->specVersion();
    identity.modelNumber = d->modelNumber();
    identity.serialNumber = d->serial();
    identity.diskIndex = row;
  }
  return identity;
}

// The success notice of a refresh and the warning of a refused one share this id, so both belong
// to one subject for the notifications controller.
quint64 QuillstoneController::scanNoticeId() {
  return NotificationsController::hashId(QStringLiteral("scanAllDisks"));
}

// Made at the first call and not deleted here, so the pointer stays good until the process ends.
QuillstoneController* QuillstoneController::instance() {
  static QuillstoneController* controller = new QuillstoneController;
  return controller;
}

// The connections are made before checkAutomount. No scan starts here; initReload does that, when
// its caller is ready to see the results.
QuillstoneController::QuillstoneController(QObject* parent)
    : QObject(parent), notificationsController_(NotificationsController::instance()), view_(kOverview) {
  fwController_ = new FwController;
  diskManager_ = DiskManager::instance();
  partitionsManager_ = PartitionsManager::instance();
  connect(diskManager_, &DiskManager::drivesSmartChanged, this, &QuillstoneController::onDrivesSmartChanged);
  connect(diskManager_, &DiskManager::dataChanged, this, [this] { onDrivesReported(); });
  // One start gives one refresh: onDrivesReported arms the timer again when it needs another.
  laterRefresh_.setSingleShot(true);
  connect(&laterRefresh_, &QTimer::timeout, this, &QuillstoneController::onDataChanged);
  connect(diskManager_, &DiskManager::error, this,
          [this](DiskManager::ErrorType type) { onScanAllDisksFailed(static_cast<qlonglong>(type)); });
  connect(diskManager_, &DiskManager::scanUnfinished, this, &QuillstoneController::errorOccurred);
  checkAutomount();
}

QuillstoneController::~QuillstoneController() {
  disconnect(this, nullptr, this, nullptr);
  // It was made without a parent, so no QObject tree would delete it.
  delete fwController_;
}

// Decides from the mount manager's setting whether cloning is offered. An absent value is treated
// as a first run: automount is switched on and 0 is written, so that the next start takes the case
// 0. The clone flag is set directly, without its change signal, as this runs inside the
// constructor, before anything can be connected to the controller.
void QuillstoneController::checkAutomount() {
  switch (readNoAutoMount(RegistrySettings::Registry32Format)) {
    case kNoAutoMountAbsent: {
      isDisableDiskClone_ = false;
      runDiskpartAutomount();
      setAutomountEnable(true);
      RegistrySettings key(kMountManagerKey, RegistrySettings::Registry32Format);
      key.setValue(QStringLiteral("NoAutoMount"), 0);
      break;
    }
    case 0: {
      setAutomountEnable(true);
      // The start of Windows is the present time less the uptime. With the clock at 1,000,000 s
      // and a tick count of 3,600,500 ms, the division gives 3600 s and the start is 996,400 s.
      const qint64 bootSecs = QDateTime::currentSecsSinceEpoch() - static_cast<qint64>(GetTickCount64() / 1000);
      const QDateTime windowsStart = QDateTime::fromSecsSinceEpoch(bootSecs);
      const QDateTime checked = AppSettings::instance()->autoMountCheckDate();
      // The date is the last time automount was found off. When that was after Windows started,
      // the flag is left alone: switching automount on again lifts the block only after a restart.
      // No date, or one from before the start, lifts it now.
      if (!checked.isValid() || checked < windowsStart) isDisableDiskClone_ = false;
      break;
    }
    case 1:
      isDisableDiskClone_ = true;
      setAutomountEnable(false);
      // The case 0 of a later start compares this time with the start of Windows, so it must be
      // written each time automount is found off.
      AppSettings::instance()->setAutoMountCheckDate(QDateTime::currentDateTime());
      break;
    case kNoAutoMountUnreadable:
      // Writing 0 here would replace a setting of the user's that could not be read.
      log(QStringLiteral("NoAutoMount cannot be read: automount is left as it is"));
      break;
    // Text that is no number, and numbers other than 0 and 1, leave both flags and the registry
    // untouched.
    default:
      break;
  }
}

// Blocks the calling thread until diskpart ends or the time limits run out. A failure is only
// logged; the caller gets no result.
void QuillstoneController::runDiskpartAutomount() {
  QProcess process;
  process.start(QStringLiteral("diskpart"), QStringList(), QIODevice::ReadWrite);
  if (!process.waitForStarted(diskpartStartTimeoutMs)) log(QStringLiteral("Failed to start diskpart!"));
  process.write("automount enable\n");
  // Diskpart reads commands until its input ends. Without closing the channel it would wait for a
  // further command, and the wait below would run into its time limit.
  process.closeWriteChannel();
  if (!process.waitForFinished(diskpartFinishTimeoutMs)) log(QStringLiteral("Command failed to execute!"));
}

// The kind travels as an int and is cast back to the enum here. Callers pass a hashed text as the
// id when several notices concern one subject, else 0.
void QuillstoneController::push(const QString& message, int kind, quint64 id) {
  notificationsController_->pushNotification(message, static_cast<NotificationType>(kind), id);
}

// ---- properties -------------------------------------------------------------------------------

DriveModel* QuillstoneController::driveSelection() const {
  // With nothing selected the index is -1 and the model is relied on to answer null for it;
  // callers test the pointer before use.
  return drivesModel_.at(driveSelectionIndex_);
}

QString QuillstoneController::fwUpdateView() const {
  return fwController_->view();
}

DriveModel* QuillstoneController::targetDriveSelection() const {
  return drivesModel_.at(targetDriveSelectionIndex_);
}

QVariant QuillstoneController::selectedPartition() const {
  // setDriveSelection leaves this index as it is, so it can come from an earlier drive with more
  // partitions. Each gap on the way (no index, no drive, a row past the end) gives an empty
  // QVariant, which QML sees as undefined.
  if (sourcePartitionIndex_ < 0) return QVariant();
  DriveModel* drive = driveSelection();
  if (!drive) return QVariant();
  const QVector<ClonePartitionInfo*> rows = drive->partitionsModel()->partitions();
  if (sourcePartitionIndex_ >= rows.size()) return QVariant();
  return QVariant::fromValue(rows.at(sourcePartitionIndex_));
}

void QuillstoneController::setHasScheduledTrim(bool value) {
  if (hasWindowsScheduledTrim_ == value) return;
  hasWindowsScheduledTrim_ = value;
  emit hasScheduledTrimChanged(value);
}

void QuillstoneController::setIsWinHome(bool value) {
  if (isWinHome_ == value) return;
  isWinHome_ = value;
  emit isWinHomeChanged();
}

// Emits at every call, also when the text is the same, so views bound to it read it again after
// each refresh.
void QuillstoneController::setTrimFrequency(const QString& value) {
  trimFrequency_ = value;
  emit trimFrequencyChanged();
}

void QuillstoneController::setIsEnableQuillstoneTrim(bool value) {
  isEnableQuillstoneTrim_ = value;
  emit isEnableQuillstoneTrimChanged();
}

void QuillstoneController::setTotalClonedVolume(double value) {
  // The comparison is relative, to about one part in 10^12. A change of one sector in a total of
  // 10,000,000,000 is still seen, and a change from or to 0 is always seen, because 0 equals only
  // 0 here.
  if (qFuzzyCompare(totalClonedVolume_, value)) return;
  totalClonedVolume_ = value;
  emit totalClonedVolumeChanged();
}

void QuillstoneController::setIsEnableToRunFunction(bool value) {
  if (isEnableToRunFunction_ == value) return;
  isEnableToRunFunction_ = value;
  emit isEnableToRunFunctionChanged();
}

void QuillstoneController::setAutomountEnable(bool value) {
  if (automountEnable_ == value) return;
  automountEnable_ = value;
  emit automountEnableChanged();
}

void QuillstoneController::setIsDisableDiskClone(bool value) {
  if (isDisableDiskClone_ == value) return;
  isDisableDiskClone_ = value;
  emit isDisableDiskCloneChanged();
}

void QuillstoneController::setIsAllowStartDiskclone(bool newIsAllowStartDiskclone) {
  if (isAllowStartDiskclone_ == newIsAllowStartDiskclone) return;
  isAllowStartDiskclone_ = newIsAllowStartDiskclone;
  emit isAllowStartDiskcloneChanged();
}

// ---- selection and views ----------------------------------------------------------------------

void QuillstoneController::changeView() {
  log(QStringLiteral("changeView %1 drive %2").arg(toolSelection_).arg(driveSelectionIndex_));
  // The view follows from toolSelection_ and, for tool 0, from the drive as well, so callers must
  // set both before they call this.
  switch (toolSelection_) {
    case 0:
      // Tool 0 stands for two screens: the details of the selected drive, or the overview of all
      // drives when none is selected.
      view_ = driveSelectionIndex_ >= 0 ? QStringLiteral("Screens/DriveDetailsView.qml") : kOverview;
      break;
    case 1:
      view_ = QStringLiteral("Screens/SmartStatusView.qml");
      break;
    case 2:
      view_ = QStringLiteral("Screens/SelfTestView.qml");
      break;
    case 3:
      view_ = QStringLiteral("Screens/DiskCloneView.qml");
      break;
    case 4:
      view_ = QStringLiteral("Screens/SecureEraseView.qml");
      break;
    case 5:
      // The times are read before the view is announced, so the screen opens with current ones.
      refreshLastTrimTimes();
      view_ = QStringLiteral("Screens/OptimizeView.qml");
      break;
    case 6:
      view_ = QStringLiteral("Screens/SettingsView.qml");
      break;
    default:
      view_ = kOverview;
      break;
  }
  // Emitted also when the view is the same as before; there is no comparison with the old one.
  emit viewChanged(view_);
}

// An index above 0 opens that tool, and 0 or less leads back to the overview. Asking for the tool
// already open does nothing. On each path that changes something the clone target is dropped, as
// it was chosen for the earlier screen.
void QuillstoneController::setToolSelection(int index, bool skipSendEvent) {
  Q_UNUSED(skipSendEvent);
  log(QStringLiteral("setToolSelection %1 to %2").arg(toolSelection_).arg(index));
  if (index == toolSelection_) {
    if (index >= 0) return;
    toolSelection_ = 0;
    driveSelectionIndex_ = -1;
    targetDriveSelectionIndex_ = -1;
  } else {
    // Tool 6 is the settings screen, and leaving it is what saves the settings. resetSelection has
    // the same line, as it leaves the tool without coming through here.
    if (toolSelection_ == 6) AppSettings::instance()->save();
    if (index > 0) {
      toolSelection_ = index;
      // A tool needs a drive, so the first one is taken when none is selected. toolSelection_ must
      // be set before this call, because setDriveSelection calls changeView, which reads it. The
      // step from -1 to 0 is a change of drive, so the tool is not reset there.
      if (driveSelectionIndex_ < 0) setDriveSelection(0);
    } else {
      driveSelectionIndex_ = -1;
      toolSelection_ = 0;
    }
    targetDriveSelectionIndex_ = -1;
  }
  changeView();
  emit toolSelectionChanged(toolSelection_);
}

// Unlike setToolSelection this has no early return: it goes back to the overview and emits its
// signals whatever was open. onDataChanged needs that, since row numbers chosen before a refresh
// may mean other drives after it.
void QuillstoneController::resetSelection() {
  log(QStringLiteral("setToolSelection %1 to %2").arg(toolSelection_).arg(-1));
  if (toolSelection_ == 6) AppSettings::instance()->save();
  driveSelectionIndex_ = -1;
  toolSelection_ = 0;
  targetDriveSelectionIndex_ = -1;
  changeView();
  emit toolSelectionChanged(0);
}

// Hands the new row to each part that shows the selected drive: firmware, S.M.A.R.T. table,
// self-test log and the list of possible clone targets. The signals come last, so that listeners
// find them all on the same drive.
void QuillstoneController::setDriveSelection(int index) {
  log(QStringLiteral("setDriveSelection%1to%2").arg(driveSelectionIndex_).arg(index));
  // Choosing the drive that is already selected leaves the open tool and leads to its details
  // view. Choosing another one keeps the tool open for the new drive.
  if (index == driveSelectionIndex_) toolSelection_ = 0;
  driveSelectionIndex_ = index;
  fwController_->setDriveSelection(index);
  tableSmart_.reset(index);
  selfTestModel_.setDriveIndex(index);
  targetDrivesModel_.setSourceDriveIndex(static_cast<qint16>(index));
  // The old target's progress is cleared before the index is dropped, as after that nothing here
  // would know which drive it was.
  if (targetDriveSelectionIndex_ >= 0) {
    if (DriveModel* target = drivesModel_.at(targetDriveSelectionIndex_)) target->diskCloneProgress()->reset();
  }
  targetDriveSelectionIndex_ = -1;
  changeView();
  emit targetDriveSelectionChanged();
  emit driveSelectionChanged(driveSelectionIndex_);
}

// ---- data reload ------------------------------------------------------------------------------

void QuillstoneController::onDrivesReported() {
  // The rescan's end (no scan pending) refreshes at once, also when a refresh waits: its state is
  // final.
  if (diskManager_->scanningCount() == 0) return onDataChanged();
  // The refresh that waits reads the data when it runs, so it will include this report too.
  if (laterRefresh_.isActive()) return;
  // Before the first refresh there is no time to measure. The full gap is assumed, so the first
  // report is drawn without delay.
  const qint64 since = sinceRefresh_.isValid() ? sinceRefresh_.elapsed() : kScanRefreshGapMs;
  if (since >= kScanRefreshGapMs) return onDataChanged();
  // Only the rest of the gap is waited: if the last refresh ended 30 ms ago, the timer runs for 70
  // ms.
  laterRefresh_.start(static_cast<int>(kScanRefreshGapMs - since));
}

void QuillstoneController::onDataChanged() {
  // Whatever waited for a later refresh is in this one.
  laterRefresh_.stop();
  dataStorage_ = DataStorage::instance();
  log(QStringLiteral("onDataChanged"));
  // The models are made anew from here on, so pointers to drives and rows taken before this call
  // must not be kept across it.
  drivesModel_.resetDrives();
  const QList<DriveModel*> rows = drivesModel_.drives();
  for (int i = 0; i < rows.size(); ++i) {
    // Reads the self-test log of each drive that has one. In this mode runSelfTest passes over a
    // busy drive without a notice, so a refresh during a running command stays quiet.
    if (rows.at(i)->isSupportSelfTest()) runSelfTest(kReadLogMode, i);
  }
  fwController_->updateDeviceList();
  optimizeModel_.resetModel();
  // Comes after the models are rebuilt, so that the overview it announces shows the new rows.
  resetSelection();
  // This slot runs for partial results as well. Only with no scan left are functions enabled, the
  // user told and the scan event sent; until then they stay disabled.
  if (diskManager_->scanningCount() == 0) {
    setIsEnableToRunFunction(true);
    if (firstScanPending_)
      firstScanPending_ = false;  // reloadFinished below tells its watchers
    else
      push(tr("REFRESH was successful."), Notification::Success_Notification, scanNoticeId());
    sendScanDrivesEvent(0);
  } else {
    setIsEnableToRunFunction(false);
  }
  DataStorage* store = DataStorage::instance();
  // Whether Windows' own schedule optimizes a volume is asked of each lettered volume in turn (a
  // Task Scheduler query, a process of its own, each): only once the rescan has ended and every
  // drive's volumes are known. Asked with part of the drives, the answer could be wrong until the
  // end, and the asking kept the window from drawing the first drives' cards.
  if (diskManager_->scanningCount() == 0) {
    setHasScheduledTrim(store->isSystemScheduledTrimOn());
    setTrimFrequency(store->optimizeFrequencyText());
  }
  // Must follow resetModel above, because it fills the schedule into the new rows, and precede the
  // three copies below, which take the values it sets.
  readTrimSchedule();
  // These copies are what setExtraParamScheduleOptimize compares with: without them, opening the
  // schedule with unchanged values would count as a change by the user.
  scheduleFreq_ = optimizeModel_.scheduleInterval();
  scheduleHour_ = optimizeModel_.scheduleHours();
  scheduleMinute_ = optimizeModel_.scheduleMinutes();
  // Needs both the end of the software check and the end of the scan. onCheckSwUpdateFinished sets
  // the flag, so a refresh that ends before that leaves the firmware check out.
  if (swCheckFinished_ && diskManager_->scanningCount() == 0) fwController_->checkForUpdate();
  // Started at the end and not at the beginning, so that the gap is free time for the window
  // however long the refresh itself took.
  sinceRefresh_.start();
  emit reloadFinished();
}

void QuillstoneController::sendScanDrivesEvent(qint32 resultCode) {
  // Asked here as well as in sendEvent, so that no identities are allocated for an event that
  // would be dropped.
  if (!isDataSharingEnabled()) return;
  QList<DataCollection::DriveIdentity*> identities;
  for (DriveModel* d : drivesModel_.drives()) {
    auto* identity = new DataCollection::DriveIdentity;
    identity->firmwareVersion = d->firmwareVersion();
    identity->interface = d->specVersion();
    identity->modelNumber = d->modelNumber();
    identity->serialNumber = d->serial();
    identity->diskIndex = 0;
    identities.append(identity);
  }
  sendEvent(new DataCollection::ScanDrivesEvent(resultCode, identities, QDateTime::currentMSecsSinceEpoch()), true);
}

void QuillstoneController::reloadData() {
  log(QStringLiteral("reloadData"));
  // A scan that does not start brings no refresh, so reloadFinished is emitted here to release
  // whoever waits for it. Otherwise onDataChanged emits it, once for each refresh.
  if (!diskManager_->scanAllDisks()) emit reloadFinished();
}

void QuillstoneController::initReload() {
  // Absent, unreadable or any number but 0: automount is not known to be on.
  if (readNoAutoMount(RegistrySettings::Registry64Format) != 0) {
    setAutomountEnable(false);
    setIsDisableDiskClone(true);
    emit automount(0);
    return;
  }
  setAutomountEnable(true);
  reloadData();
}

// The kind of error does not change the text: each error of the disk manager that arrives here
// gives the same warning.
void QuillstoneController::onScanAllDisksFailed(qlonglong resultCode) {
  Q_UNUSED(resultCode);
  push(tr("Please stop the process on all disks before you want to refresh the application."),
       Notification::Warning_Notification, scanNoticeId());
}

void QuillstoneController::onDrivesSmartChanged() {
  // Only the gauges are read again; rows and selection stay, so the open screen is not left. The
  // count comes from the store and may differ from the model's, hence the test for null.
  for (int i = DataStorage::instance()->drives().size() - 1; i >= 0; --i) {
    if (DriveModel* d = drivesModel_.at(i)) d->refreshGauges();
  }
}

// The flag allows onDataChanged to check for firmware from now on. The catalogue is requested once
// per run of the program, however often the software check is repeated.
void QuillstoneController::onCheckSwUpdateFinished() {
  swCheckFinished_ = true;
  if (fwCatalogueRequested_) return;
  fwCatalogueRequested_ = true;
  fwController_->downloadXml();
}

void QuillstoneController::resetSmartTable() {
  tableSmart_.reset(driveSelectionIndex_);
  push(tr("S.M.A.R.T. status has been refreshed"), Notification::Success_Notification, 0);
}

void QuillstoneController::doAction() {
  push(QStringLiteral("Not Implement Yet"), Notification::Info_Notification, 0);
}

void QuillstoneController::pushNotification(QString contentMsg) {
  push(contentMsg, Notification::Warning_Notification, 0);
}

void QuillstoneController::onMessageReceived(QString str) {
  log(QStringLiteral("onMessageReceived: ") + str);
  if (str == QLatin1String("quit")) {
    // Reported before quit, as no further action of the user is handled once the event loop has
    // been told to end.
    clickedEvent(QStringLiteral("start_uninstallation"), QString());
    QCoreApplication::quit();
  }
}

// ---- disk clone selection ---------------------------------------------------------------------

void QuillstoneController::setTargetDriveSelection(int newTargetDriveSelection) {
  // The row is taken without a range check; prepareCloneData refuses one that is outside the drive
  // list.
  if (targetDriveSelectionIndex_ == newTargetDriveSelection) return;
  targetDriveSelectionIndex_ = newTargetDriveSelection;
  emit targetDriveSelectionChanged();
}

void QuillstoneController::setSourcePartition(int index) {
  // Emits nothing and checks nothing: selectedPartition tests the index against the rows each time
  // it is asked.
  sourcePartitionIndex_ = index;
}

// ---- self-test and secure erase ---------------------------------------------------------------

void QuillstoneController::pushBusy(const QString& titlePattern, int driveIndex) {
  // The title pattern is not shown to the user. Filled with the drive's row, as in "Self-test on
  // Disk 2", it becomes the id, so repeated warnings for one task on one drive have the same id.
  push(tr("The Disk %1 is running another task").arg(driveIndex), Notification::Warning_Notification,
       NotificationsController::hashId(titlePattern.arg(driveIndex)));
}

void QuillstoneController::doSelfTest(int mode) {
  log(QStringLiteral("DrivesController::doSelfTest "));
  runSelfTest(mode, driveSelectionIndex_);
}

// Starts a self-test or, in the read-log mode, only fetches the log, on any row and not just the
// selected one. The drive's slot admits one command at a time, so a busy slot ends the call.
// Nothing is returned; the result arrives through onSelfTestFinished.
void QuillstoneController::runSelfTest(int mode, int driveIndex) {
  DriveModel* drive = drivesModel_.at(driveIndex);
  if (!drive) return;  // no such row: nothing to start
  const quint64 slot = static_cast<quint64>(driveIndex);
  if (!diskManager_->isSlotAvailable(slot)) {
    if (mode != kReadLogMode) pushBusy(QStringLiteral("Self-test on Disk %1"), driveIndex);
    return;
  }
  // The factory returns the base type, while setMode exists only on the self-test command. A null
  // from either the factory or the cast ends the call before anything is connected.
  auto* command = dynamic_cast<SelfTestCmd*>(diskManager_->createCommand(DiskManager::SelfTest, slot));
  if (!command) return;
  SelfTestProgress* progress = drive->selfTestProgress();
  command->setMode(mode);
  // Connected before start, so that a command that ends at once is not missed.
  connect(command, &AbstractCommand::finished, progress, &SelfTestProgress::onFinished);
  diskManager_->registerMonitor(slot, command);
  connect(diskManager_->monitor(), &ProgressMonitoring::slotProgressChanged, this,
          &QuillstoneController::onSelfTestProgressChanged);
  connect(command, &AbstractCommand::slotFinished, this, &QuillstoneController::onSelfTestFinished);
  command->start();
  // Reading the log shows no progress, so only a real test opens a session.
  if (mode != kReadLogMode) progress->startSession(mode);
}

void QuillstoneController::stopSelfTest() {
  log(QStringLiteral("DrivesController::stopSelfTest "));
  // The slot number is unsigned: -1 would turn into 18446744073709551615, so the missing selection
  // must be caught before the cast.
  if (driveSelectionIndex_ < 0) return;
  if (AbstractCommand* command = diskManager_->getSlot(static_cast<quint64>(driveSelectionIndex_))) command->cancel();
}

// True means that the erase was started, not that it is done; its end reaches the drive's progress
// through the finished signal. False means no drive, a busy slot (with a notice) or no command,
// and then nothing was touched.
bool QuillstoneController::doSecureErase() {
  log(QStringLiteral("DrivesController::doSecureErase "));
  DriveModel* drive = drivesModel_.at(driveSelectionIndex_);
  if (!drive) return false;
  const quint64 slot = static_cast<quint64>(driveSelectionIndex_);
  if (!diskManager_->isSlotAvailable(slot)) {
    pushBusy(QStringLiteral("Secure erase on Disk %1"), driveSelectionIndex_);
    return false;
  }
  AbstractCommand* command = diskManager_->createCommand(DiskManager::SecureErase, slot);
  if (!command) return false;
  connect(command, &AbstractCommand::finished, drive->secureEraseProgress(), &SecureEraseProgress::onFinished);
  diskManager_->registerMonitor(slot, command);
  connect(diskManager_->monitor(), &ProgressMonitoring::slotProgressChanged, this,
          &QuillstoneController::onSecureEraseProgressChanged);
  command->start();
  // The erase takes the drive's volumes away, so their rows leave the TRIM list now and cannot be
  // chosen while it runs.
  if (optimizeModel_.rowCount() > 0) {
    const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
    // The selection is a row of the model, while this list comes from the store, so it is checked
    // against this list's own length too.
    if (driveSelectionIndex_ < drives.size()) {
      for (const PartitionInfo* p : drives.at(driveSelectionIndex_)->partitions()) {
        // Partitions without a drive letter have no row in the TRIM list and are passed over.
        if (p->letter() >= 'A' && p->letter() <= 'Z') optimizeModel_.removeDrive(p->letter());
      }
    }
  }
  drive->setTotalUsedSpace(0);
  log(QStringLiteral("DrivesController::doSecureErase END"));
  return true;
}

void QuillstoneController::stopSecureErase() {
  log(QStringLiteral("DrivesController::stopSecureErase"));
  if (driveSelectionIndex_ < 0) return;
  if (AbstractCommand* command = diskManager_->getSlot(static_cast<quint64>(driveSelectionIndex_))) command->cancel();
}

void QuillstoneController::onSelfTestFinished(qlonglong resultCode, qulonglong driveId) {
  Q_UNUSED(resultCode);
  // The log on the screen is loaded again only when it belongs to the drive that finished. The
  // cast to a signed number lets the comparison work with -1, which matches no drive.
  if (static_cast<qlonglong>(driveId) == driveSelectionIndex_) selfTestModel_.setDriveIndex(static_cast<int>(driveId));
  diskManager_->stopSlot(driveId);
}

void QuillstoneController::onSelfTestProgressChanged(double progess, qulonglong driveId) {
  // A report may arrive for a row that a refresh has removed; the null test drops it.
  if (DriveModel* d = drivesModel_.at(static_cast<int>(driveId))) d->selfTestProgress()->setProgress(progess, false);
}

void QuillstoneController::onSecureEraseProgressChanged(double progess, qulonglong driveId) {
  if (DriveModel* d = drivesModel_.at(static_cast<int>(driveId))) d->secureEraseProgress()->setProgress(progess, false);
}

// ---- disk clone -------------------------------------------------------------------------------

bool QuillstoneController::calculateCloneSizes(std::vector<std::pair<quint64, quint64>>* sizes) {
  // Fills the list with start sector and clone size of each partition ticked for cloning, and adds
  // up their used space in clonedUsedSectors_. The old content of the list goes first, so a false
  // return leaves either an empty list or one that must not be used.
  sizes->clear();
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  DriveModel* source = drivesModel_.at(driveSelectionIndex_);
  if (!source || driveSelectionIndex_ >= drives.size()) {
    clonedUsedSectors_ = 0;
    return false;
  }
  const QVector<PartitionInfo*> stored = drives.at(driveSelectionIndex_)->partitions();
  // Two lists describe the same partitions: the store has the start sectors and used space, the
  // model has the ticks and the sizes to clone. They are matched by position.
  const QVector<ClonePartitionInfo*> rows = source->partitionsModel()->partitions();
  quint64 used = 0;
  // A row is read only while both lists have it.
  for (int i = 0; i < stored.size() && i < rows.size(); ++i) {
    if (!rows.at(i)->isSelectedToClone()) continue;
    sizes->emplace_back(stored.at(i)->startSector(), rows.at(i)->parrCapacityClone());
    used += stored.at(i)->usedSpace();
  }
  if (clonedUsedSectors_ != used) clonedUsedSectors_ = used;
  // With the first and third partition ticked, starting at 2048 and 1000000, there are two pairs
  // and the answer is true. No tick, or a last pair that starts at sector 0, makes it false.
  return !sizes->empty() && sizes->back().first != 0;
}

void QuillstoneController::calculateTotalClonedVolume() {
  std::vector<std::pair<quint64, quint64>> sizes;
  // Stays 0 when the sizes are refused, so the total on the screen falls back to 0 once nothing is
  // ticked.
  double total = 0.0;
  if (calculateCloneSizes(&sizes)) {
    for (const auto& pair : sizes) total += static_cast<double>(pair.second);
  }
  // Turns the sum into units of 512: a sum of 1,048,576 becomes 2048.
  setTotalClonedVolume(total * (1.0 / 512));
}

void QuillstoneController::onDiskCloneProgressChanged(double progess, qulonglong driveId) {
  // The clone is registered under its target's slot, so driveId is the target's row and the
  // progress shows on that drive, not on the source.
  if (DriveModel* d = drivesModel_.at(static_cast<int>(driveId))) d->diskCloneProgress()->setProgress(progess, true);
}

void QuillstoneController::onDiskCloneInfoChanged(QString info, qulonglong driveId) {
  if (DriveModel* d = drivesModel_.at(static_cast<int>(driveId))) d->diskCloneProgress()->setInfo(info);
}

void QuillstoneController::stopDiskClone() {
  log(QStringLiteral("DrivesController::stopDiskClone "));
  // doDiskClone puts the command into the target's slot, so it is looked up by the target and not
  // by the selected source.
  if (targetDriveSelectionIndex_ < 0) return;
  if (AbstractCommand* command = diskManager_->getSlot(static_cast<quint64>(targetDriveSelectionIndex_)))
    command->cancel();
}

// Source 0, target 1 and one pair of 2048 and 1048576 give the lines "disk 0 1" and "par 2048
// 1048576". doDiskClone takes these lines apart, so a change of the format has to be made in both.
QString QuillstoneController::cloneRequestText(int sourceRow, int targetRow,
                                               const std::vector<std::pair<quint64, quint64>>& sizes) {
  // CR LF on every system: the request is read back line by line, and the CR is not data.
  QString text = QStringLiteral("disk %1 %2\r\n").arg(sourceRow).arg(targetRow);
  for (const auto& pair : sizes) text += QStringLiteral("par %1 %2\r\n").arg(pair.first).arg(pair.second);
  return text;
}

// First half of a clone: it checks the selection, the slots and the free space, then saves the
// request that doDiskClone reads. Each refusal tells the user why and returns false. The checks
// come before the write, so a refused clone leaves the request file as it was.
bool QuillstoneController::prepareCloneData() {
  log(QStringLiteral("DrivesController::doDiskClone "));
  const quint64 noticeId =
      NotificationsController::hashId(QStringLiteral("Disk clone on Disk %1").arg(targetDriveSelectionIndex_));
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  if (targetDriveSelectionIndex_ < 0 || targetDriveSelectionIndex_ >= drives.size()) {
    push(tr("Please select destination drive!"), Notification::Warning_Notification, noticeId);
    return false;
  }
  log(QStringLiteral("DrivesController::doDiskClone getReservedPartitions"));
  std::vector<std::pair<quint64, quint64>> sizes;
  if (!calculateCloneSizes(&sizes)) {
    push(tr("Please select partition source!"), Notification::Warning_Notification, noticeId);
    return false;
  }
  log(QStringLiteral("DrivesController::doDiskClone isEmptySlot"));
  // A clone reads one drive and writes the other, so both must be free, though doDiskClone fills
  // only the target's slot.
  for (int row : {driveSelectionIndex_, targetDriveSelectionIndex_}) {
    if (!diskManager_->isSlotAvailable(static_cast<quint64>(row))) {
      push(tr("The Disk %1 is running another task").arg(row), Notification::Warning_Notification, noticeId);
      return false;
    }
  }
  const PartitionInfo* system = DataStorage::instance()->systemPartition();
  if (!system) {
    emit errorOccurred(tr("Error"), tr("Quillstone cannot read the information of partition C, source disk or "
                                       "destination disk. Please check them and try again."));
    return false;
  }
  // A used space above the capacity (a bad volume report) leaves no room, rather than wrapping
  // round to a huge free space.
  const quint64 freeSectors = system->capacity() > system->usedSpace() ? system->capacity() - system->usedSpace() : 0;
  if (freeSectors < kCloneFreeSectors) {
    push(tr("The currently active OS partition has less than 20 GB free space. Please free up space before cloning "
            "the drive."),
         Notification::Warning_Notification, 0);
    return false;
  }
  // The request is read back from the file when the clone starts: a request that is not on disk
  // as written (a folder in its place, a stale read-only file, a full disk) would start the
  // clone of an earlier request onto a target that gets wiped. So an earlier file goes first and
  // the new one must read back as written.
  const QByteArray request = cloneRequestText(driveSelectionIndex_, targetDriveSelectionIndex_, sizes).toUtf8();
  // The result is not needed: if the old file stays and cannot be overwritten, the comparison
  // below finds the difference.
  QFile::remove(kCloneRequestFile);
  bool written = false;
  {
    QFile file(kCloneRequestFile);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      // A short write counts as a failure, and flush hands Qt's buffer to the system so that a
      // full disk shows up here.
      written = file.write(request) == request.size() && file.flush();
      file.close();
      // Closing can still fail, so the error state is asked once more after it.
      written = written && file.error() == QFileDevice::NoError;
    }
  }
  if (written) {
    // Opened anew after the first object is gone, so the bytes come from the file and not from the
    // writer's buffer. All of them must match.
    QFile file(kCloneRequestFile);
    written = file.open(QIODevice::ReadOnly) && file.readAll() == request;
  }
  if (!written) {
    log(QStringLiteral("DrivesController::doDiskClone the clone request could not be saved"));
    push(tr("The clone request could not be saved. Please check that Quillstone can write to its folder and try "
            "again."),
         Notification::Warning_Notification, noticeId);
    return false;
  }
  return true;
}

namespace {

// A word of the clone request as the standard conversions read it: leading blanks skipped, the
// number that follows taken, the rest ignored. False when no number is there or it is out of
// range.
bool requestInt(const QString& word, int* value) {
  const QByteArray bytes = word.toLatin1();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE from another
  // call would otherwise reject a good number.
  errno = 0;
  const long v = std::strtol(bytes.constData(), &end, 10);
  // "12" and "12abc" give 12; "abc" moves end nowhere and fails. The INT bounds matter where long
  // has 64 bits: there 3000000000 is read without ERANGE but does not fit an int.
  if (end == bytes.constData() || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// As requestInt, then truncated to an unsigned 64-bit number: negative, NaN, infinite and 2^64 or
// more are out of range, as the conversion could not hold them.
bool requestSize(const QString& word, quint64* value) {
  const QByteArray bytes = word.toLatin1();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(bytes.constData(), &end);
  if (end == bytes.constData() || errno == ERANGE) return false;
  // The condition is written as a negation on purpose: comparisons with NaN are false, so NaN is
  // refused as well. The upper bound is 2^64, the first value that no longer fits. "1.9" passes
  // and is cut to 1 below.
  if (!(v >= 0.0 && v < 18446744073709551616.0)) return false;
  *value = static_cast<quint64>(v);
  return true;
}

}  // namespace

// Second half of a clone: it reads the ranges from the request file but takes source and target
// from the present selection, so the selection must not change after prepareCloneData. True means
// the command was started.
bool QuillstoneController::doDiskClone() {
  log(QStringLiteral("DrivesController::doDiskClone "));
  QFile file(kCloneRequestFile);
  if (!file.open(QIODevice::ReadOnly)) {
    log(QStringLiteral("Failed to open file."));
    return false;
  }
  DiskCloneCmd::Ranges ranges;
  while (!file.atEnd()) {
    // readLine keeps the line end, so LF and CR are cut off next; otherwise they would stay
    // attached to the last word.
    QString line = QString::fromUtf8(file.readLine());
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r'))) line.chop(1);
    // The words follow the blanks: what comes before the first blank is the keyword.
    QStringList words = line.split(QLatin1Char(' '));
    // "par 2048 1048576" leaves the words "2048" and "1048576". An empty line splits into one
    // empty word, which goes here, and the size test then skips the line.
    words.removeFirst();
    if (words.size() < 2) continue;
    if (line.contains(QLatin1String("disk"))) {
      // Only checked: the drives are the ones selected now.
      int source = 0;
      int target = 0;
      // One unreadable number refuses the whole request: a clone of only the ranges that could be
      // read would leave the target incomplete.
      if (!requestInt(words.at(0), &source) || !requestInt(words.at(1), &target)) return false;
    }
    if (line.contains(QLatin1String("par"))) {
      quint64 start = 0;
      quint64 size = 0;
      if (!requestSize(words.at(0), &start) || !requestSize(words.at(1), &size)) return false;
      ranges.emplace_back(start, size);
    }
  }
  file.close();
  log(QStringLiteral("DrivesController::doDiskClone check running OS partition used space"));
  for (const auto& range : ranges) {
    qWarning().noquote() << QStringLiteral("DrivesController.cpp clone range %1 %2").arg(range.first).arg(range.second);
  }
  DriveModel* target = drivesModel_.at(targetDriveSelectionIndex_);
  // The source is tested before it is cast to an unsigned number further down; the target is
  // covered by the lookup, which finds no drive for -1.
  if (!target || driveSelectionIndex_ < 0) return false;
  const quint64 slot = static_cast<quint64>(targetDriveSelectionIndex_);
  auto* command = dynamic_cast<DiskCloneCmd*>(diskManager_->createCommand(DiskManager::DiskClone, slot));
  if (!command) return false;
  // Command and slot are remembered together, because wakeUpCommand needs both to tell whether
  // this clone is still the one running.
  diskCloneCommand_ = command;
  diskCloneSlot_ = slot;
  // The command learns its source and ranges before start; the target is the slot it was created
  // for.
  command->prepare(static_cast<quint64>(driveSelectionIndex_), ranges);
  connect(command, &AbstractCommand::finished, target->diskCloneProgress(), &DiskCloneProgress::onFinished);
  // When the command reports damaged boot data the user is asked, and the answer comes back
  // through wakeUpCommand.
  connect(command, &AbstractCommand::sourceBootDataCorrupted, this, &QuillstoneController::bootDataRestoreRequest);
  diskManager_->registerMonitor(slot, command);
  connect(diskManager_->monitor(), &ProgressMonitoring::slotProgressChanged, this,
          &QuillstoneController::onDiskCloneProgressChanged);
  connect(diskManager_->monitor(), &ProgressMonitoring::infoChanged, this,
          &QuillstoneController::onDiskCloneInfoChanged);
  command->start();
  return true;
}

void QuillstoneController::wakeUpCommand(bool shouldDo) {
  log(QStringLiteral("wakeUpCommand %1").arg(shouldDo));
  // Only the clone still running in its slot is answered: a finished one is gone, and another
  // command may hold the slot by now.
  if (diskCloneCommand_.isNull() || diskManager_->getSlot(diskCloneSlot_) != diskCloneCommand_.data()) return;
  auto* command = dynamic_cast<DiskCloneCmd*>(diskCloneCommand_.data());
  if (!command) return;
  // The backup is asked for before the command goes on. It is resumed whatever the answer, as a
  // command left waiting would hold its slot.
  if (shouldDo) command->doBackUp();
  command->resume();
}

// ---- TRIM ---------------------------------------------------------------------------------------

void QuillstoneController::refreshLastTrimTimes() {
  // The store is updated first, since the model shows what the store holds.
  DataStorage::instance()->updateLastOptimizeTimes();
  optimizeModel_.updateLastOptimized();
}

void QuillstoneController::readTrimSchedule() {
  DataStorage* store = DataStorage::instance();
  // The task is loaded before the other values are asked for, so that letters, day and start time
  // come from the same reading.
  setIsEnableQuillstoneTrim(store->loadOptimizeTask());
  optimizeModel_.setScheduledDrives(store->optimizeDriveLetters());
  optimizeModel_.setScheduleInterval(static_cast<int>(store->optimizeDay()));
  optimizeModel_.setScheduleTime(store->optimizeStartBoundary());
}

bool QuillstoneController::doOptimize(qulonglong slot) {
  log(QStringLiteral("doOptimize %1").arg(slot));
  // `slot` is the row QML shows; the run is kept under its volume's letter, so that it follows
  // the volume when rows move.
  const QList<OptimizationInfo*> rows = optimizeModel_.optimizationInfos();
  // The row is unsigned, so one test against the end is enough: a negative number from QML would
  // arrive as a huge one.
  if (slot >= static_cast<qulonglong>(rows.size())) return false;
  OptimizationInfo* row = rows.at(static_cast<int>(slot));
  const char letter = row->driveLetter();
  const quint64 runSlot = OptimizeModel::slotOf(letter);
  // One run per volume: a second request for a letter whose run is still in its slot is refused
  // without a notice.
  if (partitionsManager_->getSlot(runSlot)) return false;
  if (!row->isSSD()) return false;
  auto* command = dynamic_cast<OptimizeCmd*>(partitionsManager_->createCommand(kOptimizeCommand, runSlot));
  if (!command) return false;
  // Makes a text of one character, so letter D becomes "D".
  command->setVolume(std::string(1, letter));
  OptimizeModel* model = &optimizeModel_;
  // The lambda keeps the letter and not the row, because a refresh during the run replaces the
  // rows and a kept pointer would dangle. The model is the context object, so the connection ends
  // with it.
  connect(command, &AbstractCommand::finished, model,
          [model, letter](qlonglong resultCode, const QString& failMessage, const QString&) {
            model->finishRun(letter, resultCode, failMessage);
          });
  connect(command, &AbstractCommand::slotFinished, model, &OptimizeModel::onOptimizeFinished);
  partitionsManager_->registerMonitor(runSlot, command->progress());
  // The monitor is shared by all runs. Without the unique flag each further run would add a
  // connection, and every report would reach the model several times.
  connect(partitionsManager_->monitor(), &ProgressMonitoring::slotProgressChanged, model,
          &OptimizeModel::onOptimizeProgressChanged, Qt::UniqueConnection);
  command->start();
  row->progressModel()->start(true);
  return true;
}

void QuillstoneController::stopOptimize(qulonglong slot) {
  log(QStringLiteral("stopOptimize %1").arg(slot));
  const QList<OptimizationInfo*> rows = optimizeModel_.optimizationInfos();
  if (slot >= static_cast<qulonglong>(rows.size())) return;
  // The row is turned into the slot through its letter, as in doOptimize; the row number itself is
  // no slot.
  const quint64 runSlot = OptimizeModel::slotOf(rows.at(static_cast<int>(slot))->driveLetter());
  if (AbstractCommand* command = partitionsManager_->getSlot(runSlot)) command->cancel();
}

void QuillstoneController::setExtraParamScheduleOptimize(int freq, int hour, int minute) {
  // Only a real change goes on. onDataChanged fills these fields from the current schedule, so
  // showing the values again does not mark the settings as changed.
  if (freq == scheduleFreq_ && hour == scheduleHour_ && minute == scheduleMinute_) return;
  scheduleFreq_ = freq;
  scheduleHour_ = hour;
  scheduleMinute_ = minute;
  DataStorage::instance()->setOptimizeSchedule(static_cast<uint>(freq), static_cast<uint8_t>(hour),
                                               static_cast<uint8_t>(minute));
  // The new times are only handed to the store so far. The flag stays up until doOptimizedSchedule
  // applies them with the ticked volumes.
  isChangeSettingOptimize_ = true;
  emit scheduledParameterChanged();
}

void QuillstoneController::doOptimizedSchedule() {
  log(QStringLiteral("doOptimizedSchedule"));
  isChangeSettingOptimize_ = false;
  QList<char> letters;
  for (OptimizationInfo* row : optimizeModel_.optimizationInfos()) {
    // The letters of the ticked rows form the whole new schedule: a volume that is not ticked
    // drops out of it, and with no tick the list goes on empty.
    if (row->isSelected()) letters.append(row->driveLetter());
    row->setHasScheduledTrim(row->isSelected());
  }
  const StorageApi::eRetCode result = DataStorage::instance()->applyOptimizeSchedule(letters);
  if (result != StorageApi::OK) {
    push(tr("The TRIM schedule could not be saved. The schedule shown is the one Windows keeps."),
         Notification::Warning_Notification, 0);
  }
  // What the Task Scheduler holds now is what shows, registered or not.
  readTrimSchedule();
}

bool QuillstoneController::getIsChangeSettingOptimize() {
  return isChangeSettingOptimize_;
}

void QuillstoneController::getLastTrimTime() {
  log(QStringLiteral("getLastTrimTime"));
  refreshLastTrimTimes();
}

void QuillstoneController::enableWindowsScheduledTrim(bool isScheduledTrimEnable) {
  enableScheduledTrim(isScheduledTrimEnable);
  // Read after the switch, since the text can depend on whether Windows' schedule is on.
  setTrimFrequency(DataStorage::instance()->optimizeFrequencyText());
}

void QuillstoneController::enableScheduledTrim(bool isScheduledTrimEnable) {
  log(QStringLiteral("enableScheduledTrim %1").arg(isScheduledTrimEnable));
  DataStorage::instance()->setSystemScheduledDefrag(isScheduledTrimEnable);
  // Shows the state that was asked for. The end of the next rescan asks Windows again and replaces
  // it.
  setHasScheduledTrim(isScheduledTrimEnable);
}

QVariant QuillstoneController::optimizedDriveSelection(int index) {
  const QList<OptimizationInfo*> rows = optimizeModel_.optimizationInfos();
  // QML uses -1 for no selection; that and a row past the end give an empty QVariant.
  if (index < 0 || index >= rows.size()) return QVariant();
  return QVariant::fromValue(rows.at(index));
}

// ---- the report and the Windows actions -------------------------------------------------------

void QuillstoneController::enableAutomount() {
  runDiskpartAutomount();
}

namespace {

// The help folder of each language the program ships; another code gives an empty name.
QString helpFolder(const QString& language) {
  // Built once, at the first call. The keys are the codes that AppSettings gives as the current
  // language, and the values must match the folder names on disk.
  static const QHash<QString, QString> folders = {
      {QStringLiteral("en_US"), QStringLiteral("English")},
      {QStringLiteral("de_DE"), QStringLiteral("German")},
      {QStringLiteral("fr_FR"), QStringLiteral("French")},
      {QStringLiteral("es_ES"), QStringLiteral("Spanish")},
      {QStringLiteral("it_IT"), QStringLiteral("Italian")},
      {QStringLiteral("pt_PT"), QStringLiteral("Portugal")},
      {QStringLiteral("ko_KR"), QStringLiteral("Korean")},
      {QStringLiteral("ja_JP"), QStringLiteral("Japanese")},
      {QStringLiteral("ru_RU"), QStringLiteral("Russian")},
      {QStringLiteral("zh_TW"), QStringLiteral("Traditional_Chinese")},
      {QStringLiteral("zh_CN"), QStringLiteral("Simplified_Chinese")},
  };
  return folders.value(language);
}

// "file:///" and the program's folder with forward slashes ("C:/Program Files/..."); a folder
// that already starts with a slash gives no fourth one.
QString programFolderUrl() {
  QString folder = QDir::fromNativeSeparators(QCoreApplication::applicationDirPath());
  while (folder.startsWith(QLatin1Char('/'))) folder.remove(0, 1);
  return QStringLiteral("file:///") + folder;
}

// A program of Windows' system folder, by its full path: a program of that name in the working
// folder or the program's folder must never run instead.
bool startSystemProgram(const QString& name, const QStringList& arguments) {
  return QuillstoneController::startDetached(ChildProcess::systemProgram(name), arguments);
}

}  // namespace

bool QuillstoneController::startDetached(const QString& program, const QStringList& arguments) {
  return ChildProcess::startDetached(program, arguments);
}

void QuillstoneController::openURL(QString tag) {
  // With the language de_DE and the tag "trim" the address ends in
  // "/help/German/Fenmark.html#trim". Both values go in by one arg call, so a "%1" inside the tag
  // is not taken for a placeholder.
  const QString page =
      programFolderUrl() +
      QStringLiteral("/help/%1/Fenmark.html#%2").arg(helpFolder(AppSettings::instance()->currentLanguage()), tag);
  const QString browser = AppSettings::defaultBrowserProgram();
  // Without a known default browser nothing is opened, and the user is not told.
  if (browser.isEmpty()) return;
  log(QStringLiteral("\"%1\" \"%2\"").arg(browser, page));
  // The browser and the page as two arguments, never one command line joined from registry texts.
  startDetached(browser, {page});
}

void QuillstoneController::doExportPdf() {
  // Tested first, so that no save dialog opens for a report that has no drive.
  if (!driveSelection()) return;
  if (PdfGenerator::generate(driveSelectionIndex_)) exportPdfDone();
}

void QuillstoneController::exportPdfDone() {}

void QuillstoneController::openDiskManagementOnWindows() {
  // An .msc file is a console document and not a program, so it cannot be started directly; the
  // start command of cmd opens it with the program registered for it.
  startSystemProgram(QStringLiteral("cmd.exe"),
                     {QStringLiteral("/c"), QStringLiteral("start"), QStringLiteral("diskmgmt.msc")});
}
void QuillstoneController::openManageBitLockerEncryption() {
  // The /name option takes the canonical name of a Control Panel item, which is the same in every
  // display language.
  startSystemProgram(QStringLiteral("control.exe"),
                     {QStringLiteral("/name"), QStringLiteral("Microsoft.BitLockerDriveEncryption")});
}
void QuillstoneController::shutdownWindow() {
  // The /p option turns the computer off at once, with no delay and no warning, so the caller must
  // have asked the user before.
  startSystemProgram(QStringLiteral("cmd.exe"), {QStringLiteral("/C"), QStringLiteral("shutdown /p")});
}
void QuillstoneController::restartWindow() {
  // /r restarts, and /t 0 takes away the usual delay, so this too acts at once.
  startSystemProgram(QStringLiteral("cmd.exe"), {QStringLiteral("/C"), QStringLiteral("shutdown /r /t 0")});
}
void QuillstoneController::openHelpUrl() {
  // Goes through the desktop's handler for the address, so unlike openURL it does not look up a
  // browser and takes neither language nor tag.
  QDesktopServices::openUrl(QUrl(programFolderUrl() + QStringLiteral("/help/index.html")));
}
void QuillstoneController::clickedEvent(QString buttonName, QString targetScreen, bool quit) {
  // The three arguments are accepted and dropped. Callers such as onMessageReceived can report a
  // click without asking whether anything listens.
  Q_UNUSED(buttonName);
  Q_UNUSED(targetScreen);
  Q_UNUSED(quit);
}
