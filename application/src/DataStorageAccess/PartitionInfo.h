// One partition of a drive as QML shows it: identity, role, sizes in 512-byte units, volume
// texts, BitLocker text and whether its volume holds Windows. Built by its DriveInfo from a
// partition entry of the drive's scan record.
#pragma once

#include <QObject>
#include <QString>
#include <QUuid>

#include "api/StorageTypes.h"

class DriveInfo;

class PartitionInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(QUuid id READ id WRITE setId NOTIFY dataChanged FINAL)
  Q_PROPERTY(qulonglong usedSpace READ usedSpace WRITE setUsedSpace NOTIFY dataChanged FINAL)
  Q_PROPERTY(qulonglong capacity READ capacity WRITE setCapacity NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString fileSystem READ fileSystem WRITE setFileSystem NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString volumeName READ volumeName WRITE setVolumeName NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString roleName READ roleName WRITE setRoleName NOTIFY dataChanged FINAL)
  Q_PROPERTY(char letter READ letter WRITE setLetter NOTIFY dataChanged FINAL)
  Q_PROPERTY(ParttionRoles role READ role WRITE setRole NOTIFY dataChanged FINAL)
  Q_PROPERTY(LogicalDiskTypes type READ type WRITE setType NOTIFY dataChanged FINAL)
  Q_PROPERTY(QString bitLockerString READ bitLockerString CONSTANT FINAL)
  Q_PROPERTY(bool isOSPartition READ isOSPartition WRITE setIsOSPartition NOTIFY isOSPartitionChanged FINAL)

 public:
  enum ParttionRoles {
    BasicData = 1,
    Extended = 2,
    Recovery = 3,
    Reserved = 4,
    System = 5,
    Other = 7,
  };
  Q_ENUM(ParttionRoles)

  // The logical disk type; every partition starts as Primary, and only the property changes it.
  enum LogicalDiskTypes {
    UnknownDisk = 0,
    Primary = 1,
    Logical = 2,
  };
  Q_ENUM(LogicalDiskTypes)

  PartitionInfo(const StorageApi::sPartEntry& entry, DriveInfo* drive);
  // Takes every member; the copy has no QObject parent and the type Primary.
  PartitionInfo(const PartitionInfo& other);
  PartitionInfo& operator=(const PartitionInfo&) = delete;

  QUuid id() const { return id_; }
  qulonglong usedSpace() const { return usedSpace_; }
  qulonglong capacity() const { return capacity_; }
  QString fileSystem() const { return fileSystem_; }
  QString volumeName() const { return volumeName_; }
  QString roleName() const { return roleName_; }
  char letter() const { return letter_; }
  ParttionRoles role() const { return role_; }
  LogicalDiskTypes type() const { return type_; }
  QString bitLockerString() const;
  bool isOSPartition() const { return isOSPartition_; }
  // Starting offset on the disk, in bytes.
  quint64 startSector() const { return startSector_; }
  uint32_t bitLockerState() const { return bitLocker_; }
  DriveInfo* drive() const { return drive_; }

  void setId(const QUuid& value);
  void setUsedSpace(qulonglong value);
  void setCapacity(qulonglong value);
  void setFileSystem(const QString& value);
  void setVolumeName(const QString& value);
  void setRoleName(const QString& value);
  void setLetter(char value);
  void setRole(ParttionRoles value);
  void setType(LogicalDiskTypes value);
  void setIsOSPartition(bool value);

  void fillData(const StorageApi::sPartEntry& entry);

  // A GUID as the Windows structures hold it in memory (first three fields little-endian).
  static QUuid toUuid(const StorageApi::Guid& guid);

 signals:
  void dataChanged();
  void isOSPartitionChanged();

 private:
  QUuid id_;
  quint64 usedSpace_ = 0;
  quint64 capacity_ = 0;
  QString fileSystem_;
  QString volumeName_;
  QString roleName_;
  char letter_ = 0;
  quint64 startSector_ = 0;
  DriveInfo* drive_ = nullptr;
  ParttionRoles role_ = BasicData;
  LogicalDiskTypes type_ = Primary;
  uint32_t bitLocker_ = 4;
  bool isOSPartition_ = false;
};
