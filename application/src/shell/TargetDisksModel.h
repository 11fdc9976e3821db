// The drives offered as clone destinations: the drive list's own DriveModel objects, with the
// room each would have left once the clone's partitions are laid on it.
#pragma once

#include <QAbstractListModel>

class DriveModel;

class TargetDisksModel : public QAbstractListModel {
 public:
  enum Roles {
    DisplayRole = 0,
    CapacityRole = 257,
    AllocatedSpaceRole,
    UnallocatedSpaceRole,
    DetailedModelRole,
    IsSupportDiskCloneRole,
  };

  explicit TargetDisksModel(QObject* parent = nullptr);

  // Resets the list, so that views read the targets again for a new source.
  void setSourceDriveIndex(qint16 index);
  qint16 sourceDriveIndex() const { return sourceDriveIndex_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  DriveModel* driveAt(int row) const;

  qint16 sourceDriveIndex_ = -1;
};
