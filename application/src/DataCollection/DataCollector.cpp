#include "DataCollector.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QNetworkInterface>
#include <QSettings>
#include <QSysInfo>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "AppSettings.h"
#include "DataCollectorWorker.h"
#include "EventBatch.h"
#include "Events.h"
#include "MachineIdentity.h"
#include "QuillstoneController.h"
#include "RegistrySettings.h"
#include "XmlSettingsFormat.h"
#include "platform/win32.h"

namespace DataCollection {

namespace {

DataCollector* g_instance = nullptr;

constexpr quint32 kQuietCalls = 20;  // calls with flushNow false that go by without a wake-up
constexpr int kFirstWindows11Build = 22000;
constexpr DWORD kExitPollMs = 10;

// Where the program's settings file keeps what the event store still owes (group, keys).
const char kStoreStateGroup[] = "DataCollectionSettings";
const char kCleanupPendingKey[] = "store_cleanup_pending";
const char kPostedInStoreKey[] = "posted_batches_in_store";

QSettings* openProgramSettings() {
  return new QSettings(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
}

}  // namespace

DataCollector* DataCollector::instance() {
  if (!g_instance) {
    g_instance = new DataCollector;
    g_instance->start();
    // The program's collector lives until the process ends, but its worker must not: one still
    // using the store (a vacuum after consent went) while the exit takes Qt's globals down (the
    // SQL connections among them) uses freed memory. It ends with the application object,
    // before any of them go.
    qAddPostRoutine([] {
      if (g_instance) g_instance->finishWorker();
    });
  }
  return g_instance;
}

DataCollector::DataCollector(QObject* parent) : QObject(parent), appVersion_(AppSettings::instance()->appVersion()) {}

DataCollector::~DataCollector() {
  finishWorker();
  if (serialProcess) {
    serialProcess->disconnect(this);
    serialProcess->kill();
    serialProcess->waitForFinished(1000);
    delete serialProcess;
  }
  dropAllPending();
}

void DataCollector::start() {
  machineId_ = AppSettings::instance()->machineId();
  readStoreState();
  readDataSharingConsent();
  scanSystemInfo();
  checkSerialNumberOfSystemStorage();
  if (!worker) {
    worker = new DataCollectorWorker(this);
    connect(this, &DataCollector::eventReceived, worker, &DataCollectorWorker::onEventReceived);
    connect(this, &DataCollector::consentWithdrawn, worker, &DataCollectorWorker::onConsentWithdrawn,
            Qt::QueuedConnection);
    worker->moveToThread(&workerThread);
    workerThread.start(QThread::InheritPriority);
  }
  // Consent that is off from the start: what an earlier run stored (drive serial numbers, the
  // machine id) goes, and the store is compacted, as when consent is withdrawn.
  if (!dataSharingEnabled) recordWithdrawal();
}

void DataCollector::recordWithdrawal() {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    // Marked here, not dropped: the worker may be reading these events for a post right now.
    // Events queued once consent is given again are numbered beyond the mark and stay.
    withdrawnBefore = frontNumber + pendingEvents.size();
    ++cleanupsAsked;
  }
  // Kept in the settings before the worker tries: a store that refuses the clean-up until the
  // program ends is emptied at the next start, before anything of it is read.
  persistStoreState();
  emit consentWithdrawn();
}

void DataCollector::readStoreState() {
  std::unique_ptr<QSettings> settings(openProgramSettings());
  settings->beginGroup(QLatin1String(kStoreStateGroup));
  const bool cleanup = settings->value(QLatin1String(kCleanupPendingKey), false).toBool();
  const QString posted = settings->value(QLatin1String(kPostedInStoreKey)).toString();
  std::lock_guard<std::mutex> lock(queueLock);
  if (cleanup && cleanupsDone == cleanupsAsked) ++cleanupsAsked;
  confirmedBatches = posted;
}

void DataCollector::persistStoreState() {
  bool cleanup;
  QString posted;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    cleanup = cleanupsDone < cleanupsAsked;
    posted = confirmedBatches;
  }
  std::unique_ptr<QSettings> settings(openProgramSettings());
  settings->beginGroup(QLatin1String(kStoreStateGroup));
  if (cleanup)
    settings->setValue(QLatin1String(kCleanupPendingKey), true);
  else
    settings->remove(QLatin1String(kCleanupPendingKey));
  if (posted.isEmpty())
    settings->remove(QLatin1String(kPostedInStoreKey));
  else
    settings->setValue(QLatin1String(kPostedInStoreKey), posted);
  settings->endGroup();
  settings->sync();
  if (settings->status() != QSettings::NoError)
    qWarning("telemetry: what the event store still owes could not be written to %s",
             qUtf8Printable(settings->fileName()));
}

void DataCollector::readDataSharingConsent() {
  RegistrySettings registry(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\"), RegistrySettings::Registry64Format);
  registry.beginGroup(QStringLiteral("Velmora"));
  registry.beginGroup(QStringLiteral("Velmora SSD Quillstone 2.0"));
  registry.beginGroup(QStringLiteral("Privacy"));
  dataSharingEnabled = registry.value(QStringLiteral("DataSharingEnabled"), bool(dataSharingEnabled)).toBool();
}

void DataCollector::scanSystemInfo() {
  kernelVersion_ = QSysInfo::kernelVersion();
  RegistrySettings registry(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                            RegistrySettings::Registry64Format);
  if (registry.childKeys().contains(QStringLiteral("ProductName"), Qt::CaseSensitive)) {
    const int build = registry.value(QStringLiteral("CurrentBuild"), 0).toInt();
    QString name = registry.value(QStringLiteral("ProductName"), QStringLiteral("Can not find in registry")).toString();
    if (build >= kFirstWindows11Build) name.replace(QStringLiteral("10"), QStringLiteral("11"));
    windowsProductName_ = QStringLiteral("Microsoft ") + name;
    qWarning() << "Winver: " << windowsProductName_ << kernelVersion_;
  }
  if (windowsProductName_.contains(QStringLiteral("Home"), Qt::CaseSensitive))
    QuillstoneController::instance()->setIsWinHome(true);
}

void DataCollector::checkSerialNumberOfSystemStorage() {
  {
    std::lock_guard<std::mutex> lock(queueLock);
    machineId_ = AppSettings::instance()->machineId();
  }
  if (machineId().isEmpty()) {
    serialProcess = new QProcess;
    connect(serialProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &DataCollector::onCheckSerialNumberOfSystemStorageFinished);
    // A program that cannot start never finishes: take that as a query without an answer, so the
    // run still gets a machine id.
    connect(serialProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) onCheckSerialNumberOfSystemStorageFinished(-1, QProcess::CrashExit);
    });
    serialProcess->start(
        QStringLiteral("powershell.exe"),
        {QStringLiteral("-C"), QStringLiteral("(get-partition -DriveLetter C | get-disk).SerialNumber")},
        QIODevice::ReadWrite);
  }
  initialised = true;
  if (dataSharingEnabled) {
    const bool flush = !isEventQueueEmpty();
    sendEvent(new AppOpenEvent(QStringLiteral("vrlx_app_open"), QDateTime::currentMSecsSinceEpoch()), flush);
  }
}

void DataCollector::onCheckSerialNumberOfSystemStorageFinished(int, QProcess::ExitStatus) {
  if (!serialProcess) return;
  systemDiskSerial_ = QString::fromUtf8(serialProcess->readAllStandardOutput()).trimmed();
  // The same identity as the setup programs report for this machine.
  const QString mac = firstHardwareAddress(machineNetworkInterfaces());
  {
    std::lock_guard<std::mutex> lock(queueLock);
    machineId_ = machineIdentity(mac, systemDiskSerial_);
  }
  if (!isEventQueueEmpty()) emit eventReceived();
  serialProcess->disconnect(this);
  serialProcess->deleteLater();
  serialProcess = nullptr;
}

void DataCollector::sendEvent(BaseEvent* event, bool flushNow) {
  if (event) {
    // An event built just before the user said no must not be queued after the queue was dropped.
    std::unique_lock<std::mutex> lock(queueLock);
    if (!dataSharingEnabled || pendingEvents.size() >= static_cast<size_t>(std::max(maxPendingEvents, 0))) {
      lock.unlock();
      if (dataSharingEnabled) qWarning("telemetry: the event queue is full; an event is dropped");
      delete event;
    } else {
      pendingEvents.push_back(event);
    }
  }
  if (!flushNow && flushCounter <= kQuietCalls) {
    ++flushCounter;
    return;
  }
  emit eventReceived();
  flushCounter = 0;
}

bool DataCollector::isEventQueueEmpty() const {
  std::lock_guard<std::mutex> lock(queueLock);
  return pendingEvents.empty();
}

bool DataCollector::hasUserIdentity() const {
  return initialised && (!mpid_.isEmpty() || !machineId().isEmpty());
}

QString DataCollector::machineId() const {
  std::lock_guard<std::mutex> lock(queueLock);
  return machineId_;
}

void DataCollector::gotoOfflineMode(int msec) {
  offline = true;
  // Each call has its own timer; the collector's thread runs it, also when a worker calls.
  QTimer::singleShot(msec, this, &DataCollector::gotoOnlineMode);
}

void DataCollector::gotoOnlineMode() {
  uploadStoredBatches = true;
  offline = false;
}

void DataCollector::onDataSharingEnablingChanged() {
  dataSharingEnabled = AppSettings::instance()->isDataSharingEnabled();
  if (!dataSharingEnabled) recordWithdrawal();
}

QObject* DataCollector::workerObject() const {
  return worker;
}

void DataCollector::finishWorker(bool storeQueue) {
  if (!worker) return;
  {
    std::lock_guard<std::mutex> lock(queueLock);
    storeQueueAtFinish = storeQueue;
    workerFinished = false;
  }
  // Queued behind every wake-up already sent, so the last flush is stored first. Called by name,
  // so that the call carries nothing of ours: the request and the worker's end cross through the
  // queue's lock.
  QMetaObject::invokeMethod(worker, "shutdown", Qt::BlockingQueuedConnection);
  workerThread.quit();
  workerThread.wait();
  {
    // Takes up everything the worker did (the store released, its batches deleted) before its
    // object goes.
    std::lock_guard<std::mutex> lock(queueLock);
    Q_ASSERT(workerFinished);
  }
  delete worker;
  worker = nullptr;
  // The worker's last word on the store, also at the exit, when no queued call is delivered.
  persistStoreState();
}

void DataCollector::flushAtExit(uint deadlineMs) {
  gotoOfflineMode(offlineAtExitMs);
  sendEvent(nullptr, true);
  AppSettings* settings = AppSettings::instance();
  if (settings->machineId().isEmpty()) settings->setMachineId(machineId());
  settings->save();
  // Bounded: a post that stalls or a store that stays locked does not keep the program alive.
  const QDeadlineTimer deadline(static_cast<qint64>(deadlineMs));
  while (hasUserIdentity() && !isEventQueueEmpty() && !deadline.hasExpired()) Sleep(kExitPollMs);
  finishWorker(true);
}

QList<BaseEvent*> DataCollector::firstPending(int count, quint64* firstNumber) {
  std::lock_guard<std::mutex> lock(queueLock);
  dropBeforeLocked(withdrawnBefore);
  count = std::min<int>(count, static_cast<int>(pendingEvents.size()));
  if (firstNumber) *firstNumber = frontNumber;
  return QList<BaseEvent*>(pendingEvents.begin(), pendingEvents.begin() + count);
}

int DataCollector::pendingCount() {
  std::lock_guard<std::mutex> lock(queueLock);
  dropBeforeLocked(withdrawnBefore);
  return static_cast<int>(pendingEvents.size());
}

void DataCollector::dropPendingBefore(quint64 number) {
  std::lock_guard<std::mutex> lock(queueLock);
  dropBeforeLocked(number);
}

void DataCollector::dropWithdrawn() {
  std::lock_guard<std::mutex> lock(queueLock);
  dropBeforeLocked(withdrawnBefore);
}

void DataCollector::dropBeforeLocked(quint64 number) {
  if (number <= frontNumber) return;
  const size_t count = static_cast<size_t>(std::min<quint64>(number - frontNumber, pendingEvents.size()));
  for (size_t i = 0; i < count; ++i) delete pendingEvents[i];
  pendingEvents.erase(pendingEvents.begin(), pendingEvents.begin() + static_cast<std::ptrdiff_t>(count));
  frontNumber += count;
}

void DataCollector::dropAllPending() {
  std::lock_guard<std::mutex> lock(queueLock);
  for (BaseEvent* e : pendingEvents) delete e;
  frontNumber += pendingEvents.size();
  pendingEvents.clear();
}

}  // namespace DataCollection

DataCollection::EventBatch::EventBatch()
    : EventBatch(DataCollector::instance()->mpid(), DataCollector::instance()->machineId(),
                 AppSettings::instance()->appVersion()) {}
