// One drive as QML shows it: identity and state copied from its drive record once, the display
// texts and tool-support flags derived from them, and the drive's own gauges, partitions and tool
// progress. It never watches the record: the drive list builds new models after every scan.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include "MonitoringModels.h"
#include "PartitionsModel.h"
#include "ProgressModel.h"

class DriveInfo;

class DriveModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString modelNumber READ modelNumber NOTIFY dataChanged)
  Q_PROPERTY(double capacity READ capacityValue NOTIFY dataChanged)
  Q_PROPERTY(QString interfaceDrive READ interfaceDrive NOTIFY dataChanged)
  Q_PROPERTY(QString serial READ serial NOTIFY dataChanged)
  Q_PROPERTY(qint64 temperatureValue READ temperatureValue NOTIFY smartDataChanged)
  Q_PROPERTY(QVariant temperatureModel READ temperatureModelVariant NOTIFY smartDataChanged)
  Q_PROPERTY(QVariant healthModel READ healthModelVariant NOTIFY smartDataChanged)
  Q_PROPERTY(quint64 totalW READ totalW NOTIFY dataChanged)
  Q_PROPERTY(quint64 totalR READ totalR NOTIFY dataChanged)
  Q_PROPERTY(QString firmwareVersion READ firmwareVersion NOTIFY dataChanged)
  Q_PROPERTY(quint64 volume READ volume WRITE setVolume NOTIFY totalAllocatedSpaceChanged)
  Q_PROPERTY(quint64 totalUsedSpace READ totalUsedSpace WRITE setTotalUsedSpace NOTIFY totalAllocatedSpaceChanged)
  Q_PROPERTY(QString transferMode READ transferMode NOTIFY dataChanged)
  Q_PROPERTY(bool isNVMe READ isNVMe NOTIFY dataChanged)
  Q_PROPERTY(QVariant partitonModel READ partitionsModelVariant NOTIFY dataChanged)
  Q_PROPERTY(QString nameDisk READ nameDisk NOTIFY dataChanged)
  Q_PROPERTY(QVariant selftestProgress READ selfTestProgressVariant NOTIFY dataChanged)
  Q_PROPERTY(QVariant secureEraseProgress READ secureEraseProgressVariant NOTIFY dataChanged)
  Q_PROPERTY(QVariant diskCloneProgress READ diskCloneProgressVariant NOTIFY dataChanged)
  Q_PROPERTY(QString specVersion READ specVersion NOTIFY dataChanged)
  Q_PROPERTY(bool isOnlineDisk READ isOnlineDisk NOTIFY dataChanged)
  Q_PROPERTY(bool isSystemDrive READ isSystemDrive NOTIFY dataChanged)
  Q_PROPERTY(bool isSSD READ isSSD CONSTANT)
  Q_PROPERTY(bool isSupportDiskClone READ isSupportDiskClone CONSTANT)
  Q_PROPERTY(bool isSupportSelfTest READ isSupportSelfTest CONSTANT)
  Q_PROPERTY(bool isSupportSecureErase READ isSupportSecureErase CONSTANT)
  Q_PROPERTY(bool isSupportFirmwareUppdate READ isSupportFirmwareUppdate CONSTANT)
  Q_PROPERTY(bool isVelmoraDevice READ isVelmoraDevice CONSTANT)
  Q_PROPERTY(bool isUASP READ isUASP CONSTANT)
  Q_PROPERTY(bool isQRZorKLu READ isQRZorKLu CONSTANT)

 public:
  // Fills itself from the drive at that position of the drive store; a position the store does
  // not have leaves every value empty.
  explicit DriveModel(qint64 driveIndex, QObject* parent = nullptr);
  ~DriveModel() override;

  // The storage bus-type number's name, empty for a number the table lacks.
  static QString busTypeName(int busType);

  void refreshGauges();
  void refreshPartitions();
  // Stores and signals only a changed value.
  void setVolume(quint64 value);
  // Stores and always signals.
  void setTotalUsedSpace(quint64 value);
  // The clone sizes of every partition row, in bytes.
  quint64 totalCloneSize() const;

  QString modelNumber() const { return modelNumber_; }
  quint64 capacity() const { return capacity_; }
  double capacityValue() const { return static_cast<double>(capacity_); }
  QString interfaceDrive() const { return interface_; }
  QString serial() const { return serial_; }
  qint64 temperatureValue() const { return temperatureValue_; }
  quint64 totalW() const { return totalWritten_; }
  quint64 totalR() const { return totalRead_; }
  QString firmwareVersion() const { return firmwareVersion_; }
  quint64 volume() const { return allocatedSpace_; }
  quint64 totalUsedSpace() const { return usedSpace_; }
  // Empty where the drive reported its mode as unknown.
  QString transferMode() const;
  bool isNVMe() const { return isNVMe_; }
  QString nameDisk() const;
  QString specVersion() const { return specVersion_; }
  bool isOnlineDisk() const { return isOnline_; }
  bool isSystemDrive() const { return isSystemDrive_; }
  bool isSSD() const { return isSSD_; }
  bool isSupportDiskClone() const { return supportsDiskClone_; }
  bool isSupportSelfTest() const { return supportsSelfTest_; }
  bool isSupportSecureErase() const { return supportsSecureErase_; }
  bool isSupportFirmwareUppdate() const { return supportsFirmwareUpdate_; }
  bool isVelmoraDevice() const { return isMakerDevice_; }
  bool isUASP() const { return isUASP_; }
  bool isSupported() const { return isSupported_; }
  bool isQRZorKLu() const { return isQRZorKLu_; }
  qint64 driveIndex() const { return driveIndex_; }

  TemperatureModel* temperatureModel() { return &temperature_; }
  DriveHealthModel* healthModel() { return &health_; }
  PartitionsModel* partitionsModel() { return &partitions_; }
  ProgressModel* selfTestProgress() { return &selfTestProgress_; }
  ProgressModel* secureEraseProgress() { return &secureEraseProgress_; }
  ProgressModel* diskCloneProgress() { return &diskCloneProgress_; }

  QVariant temperatureModelVariant() { return QVariant::fromValue(&temperature_); }
  QVariant healthModelVariant() { return QVariant::fromValue(&health_); }
  QVariant partitionsModelVariant() { return QVariant::fromValue(&partitions_); }
  QVariant selfTestProgressVariant() { return QVariant::fromValue(&selfTestProgress_); }
  QVariant secureEraseProgressVariant() { return QVariant::fromValue(&secureEraseProgress_); }
  QVariant diskCloneProgressVariant() { return QVariant::fromValue(&diskCloneProgress_); }

 signals:
  void dataChanged();
  void smartDataChanged();
  void totalAllocatedSpaceChanged();
  void totalUsedBytesChanged();

 private:
  void refresh();
  // The record at the drive index, or null when the store has no drive there.
  DriveInfo* record() const;

  DriveHealthModel health_;
  PartitionsModel partitions_;
  TemperatureModel temperature_;
  ProgressModel selfTestProgress_;
  ProgressModel secureEraseProgress_;
  ProgressModel diskCloneProgress_;
  QString modelNumber_;
  QString serial_;
  quint64 capacity_ = 0;
  QString firmwareVersion_;
  qint64 temperatureValue_ = 0;
  quint64 totalRead_ = 0;
  quint64 totalWritten_ = 0;
  QString transferMode_;
  QString specVersion_;
  QString interface_;
  quint64 usedSpace_ = 0;
  quint64 allocatedSpace_ = 0;
  bool isSystemDrive_ = false;
  bool isSSD_ = false;
  bool isNVMe_ = false;
  bool isOnline_ = false;
  bool supportsDiskClone_ = false;
  bool supportsSelfTest_ = false;
  bool supportsSecureErase_ = false;
  bool supportsFirmwareUpdate_ = false;
  qint64 driveIndex_;
  bool isMakerDevice_ = false;
  bool isUASP_ = false;
  bool isSupported_ = false;
  bool isQRZorKLu_ = false;
};
