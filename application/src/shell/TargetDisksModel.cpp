#include "TargetDisksModel.h"

#include "DriveListModel.h"
#include "QuillstoneController.h"

TargetDisksModel::TargetDisksModel(QObject* parent) : QAbstractListModel(parent) {}

void TargetDisksModel::setSourceDriveIndex(qint16 index) {
  beginResetModel();
  sourceDriveIndex_ = index;
  endResetModel();
}

DriveModel* TargetDisksModel::driveAt(int row) const {
  return QuillstoneController::instance()->drivesModel()->at(row);
}

int TargetDisksModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : QuillstoneController::instance()->drivesModel()->drives().size();
}

QVariant TargetDisksModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.parent().isValid()) return QVariant();
  DriveModel* d = driveAt(index.row());
  if (!d) return QVariant();
  switch (role) {
    case DisplayRole:
      return d->modelNumber();
    case CapacityRole:
      return QVariant::fromValue<quint64>(d->capacity());
    case AllocatedSpaceRole:
      return QVariant::fromValue<quint64>(d->volume());
    case UnallocatedSpaceRole:
      return QVariant::fromValue<quint64>(d->capacity() - d->totalCloneSize() / 512);
    case DetailedModelRole:
      return QVariant::fromValue(d);
    case IsSupportDiskCloneRole:
      return d->isSupportDiskClone();
    default:
      return QVariant();
  }
}

QHash<int, QByteArray> TargetDisksModel::roleNames() const {
  return {{DisplayRole, "display"},
          {CapacityRole, "capacity"},
          {AllocatedSpaceRole, "allocatedSpace"},
          {UnallocatedSpaceRole, "unallocatedSpace"},
          {DetailedModelRole, "detailedModel"},
          {IsSupportDiskCloneRole, "isSupportDiskClone"}};
}
