// One physical drive as QML shows it, built from a drive scan record: identity, capacity, bus,
// health values, the S.M.A.R.T. attribute list, the partitions, the self-test results and the
// support level from the supported-device list. The commands update it in place afterwards.
#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <mutex>
#include <vector>

#include "PartitionInfo.h"
#include "SmartInfo.h"
#include "api/StorageTypes.h"

// One self-test log entry as the self-test table shows it.
struct SelfTestResult {
  Q_GADGET
  Q_PROPERTY(uint type MEMBER type)
  Q_PROPERTY(uint statusCode READ status)
  Q_PROPERTY(qulonglong powerOnHours MEMBER powerOnHours)
  Q_PROPERTY(uint failedSegment MEMBER failedSegment)
  Q_PROPERTY(qulonglong firstErrLBA MEMBER firstErrLBA)

 public:
  uint32_t type = 0;  // self-test kind code
  uint8_t statusCode = 0;
  quint64 powerOnHours = 0;
  uint32_t failedSegment = 0;
  quint64 firstErrLBA = 0;

  uint status() const { return statusCode; }
  bool operator==(const SelfTestResult& o) const {
    return type == o.type && statusCode == o.statusCode && powerOnHours == o.powerOnHours &&
           failedSegment == o.failedSegment && firstErrLBA == o.firstErrLBA;
  }
};
Q_DECLARE_METATYPE(SelfTestResult)
Q_DECLARE_METATYPE(QVector<SelfTestResult>)

class DriveInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY dataChanged FINAL)
  Q_PROPERTY(uchar bustype READ bustype WRITE setBustype NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString specVersion READ specVersion WRITE setSpecVersion NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString transferMode READ transferMode WRITE setTransferMode NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString modelNumber READ modelNumber WRITE setModelNumber NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString serialNumber READ serialNumber WRITE setSerialNumber NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString vendor READ vendor WRITE setVendor NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString configureId READ configureId WRITE setConfigureId NOTIFY dataChanged FINAL)
  Q_PROPERTY(qulonglong capacity READ capacity WRITE setCapacity NOTIFY dataChanged FINAL)
  Q_PROPERTY(qlonglong temperature READ temperature WRITE setTemperature NOTIFY smartAttributesChanged FINAL)
  Q_PROPERTY(qulonglong healthValue READ healthValue WRITE setHealthValue NOTIFY smartAttributesChanged FINAL)
  Q_PROPERTY(qulonglong totalRead READ totalRead WRITE setTotalRead NOTIFY smartAttributesChanged FINAL)
  Q_PROPERTY(qulonglong totalWritten READ totalWritten WRITE setTotalWritten NOTIFY smartAttributesChanged FINAL)
  Q_PROPERTY(bool offline READ offline WRITE setOffline NOTIFY dataChanged FINAL)
  Q_PROPERTY(bool isSSD READ isSSD WRITE setIsSSD NOTIFY dataChanged FINAL)
  Q_PROPERTY(bool isSystemDrive READ isSystemDrive WRITE setIsSystemDrive NOTIFY dataChanged FINAL)
  Q_PROPERTY(uint supportedFeatures READ supportedFeatures WRITE setSupportedFeatures NOTIFY dataChanged FINAL)
  Q_PROPERTY(QVector<SelfTestResult> selfTestLogs READ selfTestLogs NOTIFY selfTestLogsChanged FINAL)
  Q_PROPERTY(
      QString currentFwVersion READ currentFwVersion WRITE setCurrentFwVersion NOTIFY currentFwVersionChanged FINAL)
  Q_PROPERTY(
      QString avaiableFwVersion READ avaiableFwVersion WRITE setAvaiableFwVersion NOTIFY avaiableFwVersionChanged FINAL)

 public:
  explicit DriveInfo(QObject* parent = nullptr);
  DriveInfo(const StorageApi::sDriveInfo& record, QObject* parent);
  ~DriveInfo() override;
  DriveInfo(const DriveInfo&) = delete;
  DriveInfo& operator=(const DriveInfo&) = delete;

  QString name() const { return name_; }
  uchar bustype() const { return bustype_; }
  QString specVersion() const { return specVersion_; }
  QString transferMode() const { return transferMode_; }
  uint32_t index() const { return index_; }
  QString modelNumber() const { return modelNumber_; }
  QString serialNumber() const { return serialNumber_; }
  QString vendor() const { return vendor_; }
  QString configureId() const { return configureId_; }
  qulonglong capacity() const { return capacity_; }
  QString currentFwVersion() const { return currentFwVersion_; }
  QString avaiableFwVersion() const { return avaiableFwVersion_; }
  qlonglong temperature() const { return temperature_; }
  qulonglong healthValue() const { return healthValue_; }
  qulonglong totalRead() const { return totalRead_; }
  qulonglong totalWritten() const { return totalWritten_; }
  bool offline() const { return offline_; }
  bool isSSD() const { return isSSD_; }
  bool isSystemDrive() const { return isSystemDrive_; }
  uint supportedFeatures() const { return supportedFeatures_; }
  bool isSupported() const { return supported_; }
  // Copies; the partition objects stay owned by this drive.
  QVector<PartitionInfo*> partitions() const { return partitions_; }
  QList<SmartInfo> smartAttributes() const { return smartAttributes_; }
  QVector<SelfTestResult> selfTestLogs() const { return selfTestLogs_; }

  void setName(const QString& value);
  void setBustype(uchar value);
  void setSpecVersion(const QString& value);
  void setTransferMode(const QString& value);
  void setModelNumber(const QString& value);
  void setSerialNumber(const QString& value);
  void setVendor(const QString& value);
  void setConfigureId(const QString& value);
  void setCapacity(qulonglong value);
  void setTemperature(qlonglong value);
  void setHealthValue(qulonglong value);
  void setTotalRead(qulonglong value);
  void setTotalWritten(qulonglong value);
  void setOffline(bool value);
  void setIsSSD(bool value);
  void setIsSystemDrive(bool value);
  void setSupportedFeatures(uint value);
  void setCurrentFwVersion(const QString& value);
  void setAvaiableFwVersion(const QString& value);

  // Moves the drive and everything of it the front end reads (partitions, S.M.A.R.T. attributes)
  // to `target`, so that queued calls and QML bindings to any of them run there. Called by the
  // thread the drive lives on.
  void moveWithPartsToThread(QThread* target);

  void fillData(const StorageApi::sDriveInfo& record);
  // Rebuilds the partition objects (after an erase, too).
  void updatePartitions(const StorageApi::sDriveInfo& record);
  // Takes the health values and rebuilds the S.M.A.R.T. list (the automatic refresh).
  void updateSmart(const StorageApi::sDriveInfo& record);
  // Stores new results; an empty list keeps the old ones (a test that logged nothing).
  void setSelfTestLogs(const std::vector<StorageApi::sSelfTestLog>& logs);

  // Runs `change` on the thread the drive lives on, after the changes queued before it. Safe from
  // any thread: the change is handed over under a standard lock, and only a call by name goes
  // through Qt's queue, so that no memory of ours crosses threads unguarded (ThreadSanitizer
  // cannot see the ordering inside Qt's own queue).
  void queueChange(std::function<void(DriveInfo*)> change);

 signals:
  void dataChanged();
  void smartAttributesChanged();
  void partitionsChanged();
  void currentFwVersionChanged();
  void avaiableFwVersionChanged();
  void selfTestLogsChanged();

 private:
  Q_INVOKABLE void applyQueuedChanges();
  void rebuildSmart(const StorageApi::sDriveInfo& record);
  void applySupportLevel();

  QString name_;
  uchar bustype_ = 0;
  QString specVersion_;
  QString transferMode_;
  uint32_t index_ = 0;
  QString modelNumber_;
  QString serialNumber_;
  QString vendor_;
  QString configureId_;
  quint64 capacity_ = 0;
  QString currentFwVersion_;
  QString avaiableFwVersion_;
  qint64 temperature_ = 0;
  quint64 healthValue_ = 0;
  quint64 totalRead_ = 0;
  quint64 totalWritten_ = 0;
  QVector<PartitionInfo*> partitions_;
  QList<SmartInfo> smartAttributes_;
  QVector<SelfTestResult> selfTestLogs_;
  bool offline_ = false;
  bool isSSD_ = false;
  bool isSystemDrive_ = false;
  uint32_t supportedFeatures_ = 0;
  bool supported_ = false;
  std::mutex queuedMutex_;
  std::vector<std::function<void(DriveInfo*)>> queued_;
};
