/*
 * Copies the values of a scan record into one drive object and announces them to QML by signals. A
 * full fill runs once per record, while the later S.M.A.R.T., partition and self-test updates each
 * replace only their own part. Work from other threads enters through a queue that the drive's own
 * thread drains. The mutex guards only that queue, so everything else here relies on being touched
 * by one thread at a time.
 */
#include "DriveInfo.h"

#include <QDebug>
#include <QMetaObject>

#include "AssignIfChanged.h"
#include "SupportedDevices.h"
#include "api/StorageWmi.h"

namespace {

// Registered once, before the first DriveInfo: QML and queued signals pass these by value.
const int kSelfTestResultType = qRegisterMetaType<SelfTestResult>("SelfTestResult");
const int kSelfTestResultsType = qRegisterMetaType<QVector<SelfTestResult>>("QVector<SelfTestResult>");

}  // namespace

DriveInfo::DriveInfo(QObject* parent) : QObject(parent) {
  // Naming the constants here only marks them as used; the registrations themselves ran during
  // static initialization.
  Q_UNUSED(kSelfTestResultType);
  Q_UNUSED(kSelfTestResultsType);
}

DriveInfo::DriveInfo(const StorageApi::sDriveInfo& record, QObject* parent) : QObject(parent) {
  fillData(record);
}

DriveInfo::~DriveInfo() {
  smartAttributes_.clear();
  // Deleting a partition also takes it out of the drive's child list, so the QObject destructor
  // does not delete it again.
  qDeleteAll(partitions_);
  partitions_.clear();
}

// The identity fields are assigned directly, without dataChanged; only the attribute and partition
// groups are announced from here.
void DriveInfo::fillData(const StorageApi::sDriveInfo& r) {
  name_ = QString::fromStdString(r.name);
  transferMode_ = QString::fromStdString(r.transferMode);
  bustype_ = r.busType;
  specVersion_ = QString::fromStdString(r.specVersion);
  offline_ = r.offline != 0;
  modelNumber_ = QString::fromStdString(r.identify.model);
  serialNumber_ = QString::fromStdString(r.identify.serial);
  vendor_ = QString::fromStdString(r.identify.vendor);
  configureId_ = QString::fromStdString(r.identify.configId);
  capacity_ = r.identify.capacity;
  index_ = r.index;

  int number = static_cast<int>(r.index);
  getAllDrives(number, isSSD_);
  // Comes after getAllDrives, which is handed the same flag: a model number containing KM counts
  // as an SSD whatever that call left there.
  if (modelNumber_.contains(QLatin1String("KM"))) isSSD_ = true;

  currentFwVersion_ = QString::fromStdString(r.identify.firmware);
  temperature_ = r.temperature;
  healthValue_ = r.lifeLeft;
  totalRead_ = r.totalRead;
  totalWritten_ = r.totalWritten;
  rebuildSmart(r);
  emit smartAttributesChanged();
  updatePartitions(r);
  // Needs the model number and vendor assigned above.
  applySupportLevel();

  qInfo().noquote().nospace() << "Device info model number: " << modelNumber_ << " VendorID: " << vendor_
                              << " Support level: " << supportedFeatures_ << " Serial: " << serialNumber_;
}

void DriveInfo::applySupportLevel() {
  // The last matching entry decides.
  for (const SupportedDevice& device : supportedDevices()) {
    // The model text may occur anywhere in the drive's model number. With entries "AB" and "AB1",
    // a drive "AB12" matches both and takes the level of whichever stands later in the list.
    if (modelNumber_.contains(device.model)) {
      supportedFeatures_ = device.level;
      supported_ = true;
    }
  }
  if (!(supportedFeatures_ & 1u) && (modelNumber_.contains(QLatin1String("Velmora"), Qt::CaseInsensitive) ||
                                     vendor_.contains(QLatin1String("Velmora"), Qt::CaseInsensitive))) {
    // Adds the lowest bit and keeps the others: level 6 becomes 7. supported_ stays as it was, so
    // a drive matched by name alone has level 1 and still answers false to isSupported.
    supportedFeatures_ |= 1u;
  }
}

// The drive must have no parent at this point, because Qt refuses to move an object that has one.
void DriveInfo::moveWithPartsToThread(QThread* target) {
  // The partitions are children and go with the drive; the attribute copies are not.
  moveToThread(target);
  for (SmartInfo& attribute : smartAttributes_) attribute.moveToThread(target);
}

void DriveInfo::rebuildSmart(const StorageApi::sDriveInfo& r) {
  smartAttributes_.clear();
  for (const auto& entry : r.smartAttributes) smartAttributes_.append(SmartInfo(entry.second, nullptr));
  // Copies made on a worker thread belong to the drive's thread, where the window reads them.
  for (SmartInfo& attribute : smartAttributes_) {
    if (attribute.thread() != thread()) attribute.moveToThread(thread());
  }
}

void DriveInfo::updatePartitions(const StorageApi::sDriveInfo& r) {
  // Pointers obtained earlier from partitions() are invalid from here on; readers fetch the list
  // again on partitionsChanged.
  qDeleteAll(partitions_);
  partitions_.clear();
  for (const StorageApi::sPartEntry& entry : r.partitions) {
    auto* partition = new PartitionInfo(entry, this);
    // A child of the drive on the drive's thread: it moves with the drive, and a queued call or
    // a QML binding to it runs where the window reads it.
    if (partition->thread() != thread()) partition->moveToThread(thread());
    // Qt wants parent and child on the same thread, hence after the move. Where the constructor
    // has already set this parent, the call changes nothing.
    partition->setParent(this);
    partitions_.append(partition);
    if (!isSystemDrive_ && entry.volume.letter == 'C') isSystemDrive_ = true;
  }
  emit partitionsChanged();
}

// Assigns the fields directly instead of through the setters, so that a refresh raises one signal
// rather than one per value. Partition objects and identity stay untouched.
void DriveInfo::updateSmart(const StorageApi::sDriveInfo& r) {
  temperature_ = r.temperature;
  healthValue_ = r.lifeLeft;
  totalRead_ = r.totalRead;
  totalWritten_ = r.totalWritten;
  rebuildSmart(r);
  emit smartAttributesChanged();
}

void DriveInfo::setSelfTestLogs(const std::vector<StorageApi::sSelfTestLog>& logs) {
  if (!logs.empty()) selfTestLogs_.clear();
  for (const StorageApi::sSelfTestLog& log : logs) {
    SelfTestResult result;
    result.type = log.testCode;
    // Keeps the low eight bits only: 257 would be stored as 1.
    result.statusCode = static_cast<uint8_t>(log.result);
    result.powerOnHours = log.powerOnHours;
    result.failedSegment = static_cast<uint32_t>(log.segment);
    result.firstErrLBA = log.failingLba;
    selfTestLogs_.append(result);
  }
  // Emitted for an empty list too, although the old results then remain.
  emit selfTestLogsChanged();
}

void DriveInfo::queueChange(std::function<void(DriveInfo*)> change) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(queuedMutex_);
    // Read under the same lock as the push, so just one caller finds the list empty. If A, B and C
    // are queued before the drive's thread gets to run, A posts the call and that call runs all
    // three in order.
    first = queued_.empty();
    queued_.push_back(std::move(change));
  }
  // One call drains every change queued until it runs; a later change finds the list not yet
  // empty and rides on that call.
  if (first) QMetaObject::invokeMethod(this, "applyQueuedChanges", Qt::QueuedConnection);
}

void DriveInfo::applyQueuedChanges() {
  std::vector<std::function<void(DriveInfo*)>> changes;
  {
    std::lock_guard<std::mutex> lock(queuedMutex_);
    // The swap leaves the shared list empty, so a change queued from now on posts a new call.
    // Running the changes outside the lock lets one of them call queueChange itself without a
    // deadlock.
    changes.swap(queued_);
  }
  for (auto& change : changes) change(this);
}

void DriveInfo::setName(const QString& v) {
  if (assignIfChanged(name_, v)) emit dataChanged();
}
void DriveInfo::setBustype(uchar v) {
  if (assignIfChanged(bustype_, v)) emit dataChanged();
}
void DriveInfo::setSpecVersion(const QString& v) {
  if (assignIfChanged(specVersion_, v)) emit dataChanged();
}
void DriveInfo::setTransferMode(const QString& v) {
  if (assignIfChanged(transferMode_, v)) emit dataChanged();
}
void DriveInfo::setModelNumber(const QString& v) {
  if (assignIfChanged(modelNumber_, v)) emit dataChanged();
}
void DriveInfo::setSerialNumber(const QString& v) {
  if (assignIfChanged(serialNumber_, v)) emit dataChanged();
}
void DriveInfo::setVendor(const QString& v) {
  if (assignIfChanged(vendor_, v)) emit dataChanged();
}
void DriveInfo::setConfigureId(const QString& v) {
  if (assignIfChanged(configureId_, v)) emit dataChanged();
}
void DriveInfo::setCapacity(qulonglong v) {
  if (assignIfChanged<quint64>(capacity_, v)) emit dataChanged();
}
// The health values notify through smartAttributesChanged, as their properties declare; a binding
// to them would not react to dataChanged.
void DriveInfo::setTemperature(qlonglong v) {
  if (assignIfChanged<qint64>(temperature_, v)) emit smartAttributesChanged();
}
void DriveInfo::setHealthValue(qulonglong v) {
  if (assignIfChanged<quint64>(healthValue_, v)) emit smartAttributesChanged();
}
void DriveInfo::setTotalRead(qulonglong v) {
  if (assignIfChanged<quint64>(totalRead_, v)) emit smartAttributesChanged();
}
void DriveInfo::setTotalWritten(qulonglong v) {
  if (assignIfChanged<quint64>(totalWritten_, v)) emit smartAttributesChanged();
}
void DriveInfo::setOffline(bool v) {
  if (assignIfChanged(offline_, v)) emit dataChanged();
}
void DriveInfo::setIsSSD(bool v) {
  if (assignIfChanged(isSSD_, v)) emit dataChanged();
}
void DriveInfo::setIsSystemDrive(bool v) {
  if (assignIfChanged(isSystemDrive_, v)) emit dataChanged();
}
void DriveInfo::setSupportedFeatures(uint v) {
  if (assignIfChanged<uint32_t>(supportedFeatures_, v)) emit dataChanged();
}
void DriveInfo::setCurrentFwVersion(const QString& v) {
  if (assignIfChanged(currentFwVersion_, v)) emit currentFwVersionChanged();
}
// No scan record supplies this value: it stays empty until set here.
void DriveInfo::setAvaiableFwVersion(const QString& v) {
  if (assignIfChanged(avaiableFwVersion_, v)) emit avaiableFwVersionChanged();
}
