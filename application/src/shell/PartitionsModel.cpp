#include "PartitionsModel.h"

#include "DataStorage.h"
#include "ShellMetaTypes.h"

PartitionsModel::PartitionsModel(qint16 driveIndex, QObject* parent)
    : QAbstractListModel(parent), driveIndex_(driveIndex) {
  registerShellMetaTypes();
}

PartitionsModel::~PartitionsModel() {
  clearRows();
}

void PartitionsModel::clearRows() {
  qDeleteAll(rows_);
  rows_.clear();
}

void PartitionsModel::load(qint16 driveIndex) {
  beginResetModel();
  clearRows();
  driveIndex_ = driveIndex;
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  if (driveIndex >= 0 && driveIndex < drives.size()) {
    for (const PartitionInfo* p : drives.at(driveIndex)->partitions()) rows_.append(new ClonePartitionInfo(*p));
  }
  endResetModel();
}

int PartitionsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_.size();
}

QString PartitionsModel::displayName(const PartitionInfo& p, int row) {
  if (p.letter() >= 'A' && p.letter() <= 'Z')
    return QStringLiteral("(%1:) %2").arg(QChar::fromLatin1(p.letter())).arg(p.volumeName());
  if (!p.roleName().isEmpty()) return p.roleName();
  return tr("Partition %1").arg(row + 1);
}

QVariant PartitionsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size() || role < 0 || role > IsUnsupportedParition)
    return QVariant();
  ClonePartitionInfo* p = rows_.at(index.row());
  switch (role) {
    case Volume:
      return QVariant::fromValue<qulonglong>(p->capacity());
    case UsedSpace:
      return QVariant::fromValue<qulonglong>(p->usedSpace());
    case FileSystem:
      return p->fileSystem();
    case Description:
    case PartitionName:
      return p->roleName();
    case VolumeName:
      return displayName(*p, index.row());
    case isDataPartition:
      return p->role() == PartitionInfo::BasicData;
    case BitLockerString:
      return p->bitLockerString();
    case ClonePartition:
      return QVariant::fromValue(p);
    case IsOsPartition:
      return p->isOSPartition();
    case IsUnsupportedParition:
      return p->role() == PartitionInfo::Other;
  }
  return QVariant();
}

QHash<int, QByteArray> PartitionsModel::roleNames() const {
  return {{Volume, "volume"},
          {UsedSpace, "usedSpace"},
          {FileSystem, "fileSystem"},
          {Description, "description"},
          {VolumeName, "volumeName"},
          {PartitionName, "partitionName"},
          {isDataPartition, "isDataPartition"},
          {BitLockerString, "bitLockerString"},
          {ClonePartition, "clonePartitionInfo"},
          {IsOsPartition, "isOsPartition"},
          {IsUnsupportedParition, "isUnsupportedParition"}};
}
