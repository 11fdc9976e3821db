#include "DiskManager.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QTimer>

#include "DataStorage.h"
#include "DiskCloneCmd.h"
#include "DriveInfo.h"
#include "FirmwareUpdateCmd.h"
#include "Intervals.h"
#include "ScanDrivesCmd.h"
#include "SecureEraseCmd.h"
#include "SelfTestCmd.h"
#include "SupportedDevices.h"
#include "ToolOperations.h"

namespace {

constexpr int kDriveNumbers = 16;

// The prefix of the manager's own log lines, a piece of its own before the text.
QDebug logLine() {
  return qDebug() << "DiskManager.cpp";
}

}  // namespace

// ---- SmartAutoScan ------------------------------------------------------------------------------

bool SmartAutoScan::isIdle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return idle_;
}

void SmartAutoScan::setIdle(bool idle) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    idle_ = idle;
  }
  idleChanged_.notify_all();
}

void SmartAutoScan::pauseAndWait() {
  std::unique_lock<std::mutex> guard(lock_);
  paused_ = true;
  // A running pass sees its idle flag set again before its next drive and stops.
  if (!idle_) {
    idle_ = true;
    idleChanged_.wait(guard, [this] { return !passRunning_; });
  }
}

void SmartAutoScan::resumeTriggers() {
  std::lock_guard<std::mutex> guard(lock_);
  paused_ = false;
}

void SmartAutoScan::endPass() {
  // Posted before a waiting rescan goes on, so that the rescan's thread receives it first.
  emit finished(0);
  {
    std::lock_guard<std::mutex> guard(lock_);
    idle_ = true;
    passRunning_ = false;
  }
  idleChanged_.notify_all();
}

void SmartAutoScan::onTriggered() {
  {
    // A trigger queued before a rescan paused the refresh arrives late: the store is the
    // rescan's now.
    std::lock_guard<std::mutex> guard(lock_);
    if (paused_) return;
    idle_ = false;
    passRunning_ = true;
  }
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  for (int position = drives.size() - 1; position >= 0; --position) {
    if (isIdle()) break;
    DriveInfo* drive = drives[position];
    // Name and serial number change only when a rescan replaces the drive, and a rescan waits
    // for this pass to end.
    if (drive->serialNumber().isEmpty()) continue;
    if (!DiskManager::instance()->isSlotAvailable(static_cast<quint64>(position))) continue;
    StorageApi::sDriveInfo record;
    record.index = drive->index();
    if (toolOperations()->refreshSmart(drive->name().toStdString(), record) != StorageApi::OK) continue;
    // The window reads the drive on its own thread: the values reach it there.
    drive->queueChange([record](DriveInfo* d) { d->updateSmart(record); });
  }
  endPass();
}

// ---- DiskManager ----------------------------------------------------------------------------------

DiskManager* DiskManager::instance() {
  static DiskManager* manager = [] {
    auto* created = new DiskManager;
    // The manager lives as long as the process, its refresh thread only as long as the
    // application object: a pass still closing drive handles at exit would race the teardown of
    // the layer's tables.
    qAddPostRoutine([] { instance()->stopAutoScan(); });
    return created;
  }();
  return manager;
}

DiskManager::DiskManager() : QObject(nullptr), autoScan_(new SmartAutoScan) {
  qRegisterMetaType<DiskManager::ErrorType>("DiskManager::ErrorType");
  connect(autoScan_, &SmartAutoScan::finished, this, &DiskManager::onScanSmartFinished);
  connect(this, &DiskManager::smartScanTriggered, autoScan_, &SmartAutoScan::onTriggered);
  autoScan_->moveToThread(&autoScanThread_);
  connect(&autoScanThread_, &QThread::finished, autoScan_, &QObject::deleteLater);
  autoScanThread_.start(QThread::InheritPriority);
}

DiskManager::~DiskManager() {
  stopAutoScan();
}

void DiskManager::stopAutoScan() {
  autoScanThread_.quit();
  autoScanThread_.wait();
}

AbstractCommand* DiskManager::createCommand(int kind, quint64 slotId) {
  logLine() << "createCommand: type=" << kind;
  AbstractCommand* command = nullptr;
  switch (kind) {
    case FirmwareUpdate:
      command = new FirmwareUpdateCmd(slotId);
      break;
    case SelfTest:
      command = new SelfTestCmd(slotId);
      break;
    case SecureErase:
      command = new SecureEraseCmd(slotId);
      break;
    case DiskClone:
      command = new DiskCloneCmd(slotId);
      break;
    default:
      return nullptr;
  }
  if (kind != SelfTest) {
    // The self-test's slot is released by its caller through stopSlot.
    connect(command, &AbstractCommand::slotFinished, this,
            [this](qlonglong code, qlonglong slot) { onSlotFinished(code, static_cast<qulonglong>(slot)); });
  }
  {
    std::lock_guard<std::mutex> guard(slotsLock_);
    slots_.emplace(slotId, command);  // an id already recorded keeps its command
  }
  logLine() << "createCommand SUCCESS";
  return command;
}

AbstractCommand* DiskManager::getSlot(quint64 slotId) const {
  logLine() << "DiskManager::getSlot";
  std::lock_guard<std::mutex> guard(slotsLock_);
  const auto it = slots_.find(slotId);
  return it == slots_.end() ? nullptr : it->second;
}

bool DiskManager::isSlotAvailable(quint64 slotId) const {
  std::lock_guard<std::mutex> guard(slotsLock_);
  return slots_.find(slotId) == slots_.end();
}

void DiskManager::stopSlot(quint64 slotId) {
  logLine() << "DiskManager::stopSlot";
  AbstractCommand* command = nullptr;
  {
    std::lock_guard<std::mutex> guard(slotsLock_);
    const auto it = slots_.find(slotId);
    if (it == slots_.end()) return;
    command = it->second;
    slots_.erase(it);
  }
  if (command) {
    logLine() << "DiskManager::deregisterMonitor id:" << slotId;
    if (monitor_ && !monitor_->isFinished()) monitor_->removeSlot(slotId);
    // The slot may be freed on slotFinished while execute is still returning: the command goes
    // once its thread has ended.
    command->deleteWhenFinished();
  }
}

void DiskManager::onSlotFinished(qlonglong resultCode, qulonglong slotId) {
  logLine() << "DiskManager::onSlotFinished resultCode:" << resultCode;
  stopSlot(slotId);
}

void DiskManager::registerMonitor(quint64 slotId, AbstractCommand* command) {
  logLine() << "DiskManager::registerMonitor id:" << slotId;
  if (monitor_ && !monitor_->isFinished() && monitor_->addSlot(slotId, command->progress())) {
    monitor_->start();
    return;
  }
  // The watcher has ended (or ends right now and refused the pair): a new one takes over.
  if (monitor_) monitor_->deleteWhenFinished();
  monitor_ = new ProgressMonitoring;
  monitor_->addSlot(slotId, command->progress());
  monitor_->start();
}

int DiskManager::scanningCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pendingScanCount_;
}

bool DiskManager::scanAllDisks() {
  logLine() << "scanAllDisks START";
  stopSmartTimer();
  autoScan_->pauseAndWait();
  scanning_ = true;

  bool busy;
  {
    std::lock_guard<std::mutex> guard(slotsLock_);
    busy = !slots_.empty();
  }
  if (busy) {
    scanning_ = false;
    autoScan_->resumeTriggers();
    startSmartTimer();
    emit error(RescanRefused);
    return false;
  }
  if (scanningCount() > 0) {
    // The tick stays stopped until the earlier rescan reports its last scan.
    scanning_ = false;
    emit error(RescanRefused);
    return false;
  }
  DataStorage::instance()->clearDrives();

  std::lock_guard<std::mutex> guard(lock_);
  pendingScanCount_ = 0;
  qDebug() << "scanAllDisks startCoolDown";
  if (!coolDownTimer_) coolDownTimer_ = new QTimer(this);
  if (!coolDownTimer_->isActive()) {
    coolDownTimer_->setInterval(static_cast<int>(Intervals::ms(Intervals::ScanCoolDown)));
    connect(coolDownTimer_, &QTimer::timeout, this, &DiskManager::clearAppProcessCount, Qt::UniqueConnection);
    coolDownTimer_->start();
    qDebug() << "scanAllDisks startCoolDown start";
  }
  pendingScans_.resize(kDriveNumbers);
  awaitingReport_.fill(false, kDriveNumbers);
  for (int i = 0; i < kDriveNumbers; ++i) {
    ScanDrivesCmd*& scan = pendingScans_[i];
    // A scan reports just before it leaves `execute`, so the last report can arrive while its
    // thread still runs, and a start then would do nothing: wait for that thread. One that does
    // not end is left to end on its own, and a new scan takes its place.
    if (scan && scan->isRunning() && !scan->waitFinished(Intervals::ms(Intervals::ScanThreadStop))) {
      scan->abandon();
      scan->deleteWhenFinished();
      scan = nullptr;
    }
    if (!scan) scan = new ScanDrivesCmd(i);
    ++pendingScanCount_;
    awaitingReport_[i] = true;
    connect(scan, &AbstractCommand::scanFinished, this, &DiskManager::onScanAllDisksFinished, Qt::UniqueConnection);
    scan->forgetScan();
    scan->start();
  }
  return true;
}

bool DiskManager::waitForScans(unsigned long ms) {
  QVector<ScanDrivesCmd*> scans;
  {
    std::lock_guard<std::mutex> guard(lock_);
    scans = pendingScans_;
  }
  const QDeadlineTimer deadline(static_cast<qint64>(ms));
  bool ended = true;
  for (ScanDrivesCmd* scan : scans) {
    if (scan && !scan->waitFinished(static_cast<unsigned long>(qMax<qint64>(0, deadline.remainingTime()))))
      ended = false;
  }
  return ended;
}

void DiskManager::endRescanLocked() {
  if (coolDownTimer_) {
    coolDownTimer_->stop();
    delete coolDownTimer_;
    coolDownTimer_ = nullptr;
    qDebug() << "scanAllDisks startCoolDown end";
  }
  pendingScanCount_ = 0;
  scanning_ = false;
  autoScan_->resumeTriggers();
  startSmartTimer();
}

void DiskManager::onScanAllDisksFinished(int i) {
  bool haveDrives = false;
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A report queued before its scan was given up arrives late: that scan no longer counts.
    if (i < 0 || i >= awaitingReport_.size() || !awaitingReport_[i] || sender() != pendingScans_[i]) return;
    awaitingReport_[i] = false;
    disconnect(pendingScans_[i], nullptr, this, nullptr);
    // The guard stays until the last scan has reported: a drive found early does not mean that
    // the others will answer.
    last = --pendingScanCount_ == 0;
    if (last) endRescanLocked();
    haveDrives = !DataStorage::instance()->drives().isEmpty();
    logLine() << "scanAllDisks END";
  }
  // Emitted outside the lock: a receiver runs at once and may ask the manager anything. The last
  // report tells the end of the rescan also when it found no drive at all.
  if (haveDrives || last) emit dataChanged();
}

void DiskManager::clearAppProcessCount() {
  qDebug() << "scanAllDisks clearAppProcessCount";
  bool haveDrives = false;
  int givenUp = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Never terminated: a scan stuck in the storage layer may hold the store's lock or a drive.
    // It is forgotten here, adds nothing to the store any more, and goes once its thread has
    // ended. The rescan ends with the drives found, and the refresh goes on. A scan that has
    // scanned its drive is not stuck: its report waits behind the work of this thread (each
    // report refreshes the window, which a loaded machine makes slow) and ends the rescan when
    // it is handled; the guard looks again at its next time-out.
    int waiting = 0;
    for (int i = 0; i < pendingScans_.size(); ++i) {
      ScanDrivesCmd*& scan = pendingScans_[i];
      if (!scan || !awaitingReport_.value(i)) continue;
      if (!scan->abandonUnlessScanned()) {
        ++waiting;
        continue;
      }
      awaitingReport_[i] = false;
      disconnect(scan, nullptr, this, nullptr);
      scan->deleteWhenFinished();
      scan = nullptr;
      --pendingScanCount_;
      ++givenUp;
    }
    if (givenUp == 0) {
      qDebug() << "scanAllDisks: every scan has reported," << waiting << "report(s) still queued";
      return;
    }
    if (waiting == 0) endRescanLocked();
    haveDrives = !DataStorage::instance()->drives().isEmpty();
  }
  if (haveDrives) emit dataChanged();
  emit scanUnfinished(tr("Error"), tr("We are unable to retrieve disk information from Windows. Please exit the SSD "
                                      "Quillstone and ensure all drives are initialized and checked for errors."));
}

void DiskManager::startSmartTimer() {
  if (!smartTimer_) smartTimer_ = new QTimer(this);
  if (!smartTimer_->isActive()) {
    smartTimer_->setInterval(static_cast<int>(Intervals::ms(Intervals::SmartTick)));
    connect(smartTimer_, &QTimer::timeout, this, &DiskManager::onScanTimeout, Qt::UniqueConnection);
    smartTimer_->start();
  }
}

void DiskManager::stopSmartTimer() {
  if (!smartTimer_) return;
  disconnect(smartTimer_, nullptr, this, nullptr);
  delete smartTimer_;
  smartTimer_ = nullptr;
}

void DiskManager::onScanTimeout() {
  if (autoScan_->isIdle()) emit smartScanTriggered();
}

void DiskManager::onScanSmartFinished(qlonglong) {
  if (!scanning_) emit drivesSmartChanged();
}

void DiskManager::updateSupportedDevicesList(const QList<QString>& newList) {
  if (!newList.isEmpty()) setSupportedDevices(QStringList(newList));
  scanAllDisks();
}
