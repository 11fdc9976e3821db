// The partitions of one drive, as the drive screens and the clone source list show them. Its rows
// carry the clone choices that the clone request later reads back.
#pragma once

#include <QAbstractListModel>
#include <QVector>

#include "ClonePartitionInfo.h"

class PartitionsModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Roles {
    Volume = 0,
    UsedSpace,
    FileSystem,
    Description,
    VolumeName,
    PartitionName,
    isDataPartition,
    BitLockerString,
    ClonePartition,
    IsOsPartition,
    IsUnsupportedParition,
  };
  Q_ENUM(Roles)

  explicit PartitionsModel(qint16 driveIndex, QObject* parent = nullptr);
  ~PartitionsModel() override;

  // Rebuilds the rows from the drive at that index of the drive store (none when there is none).
  void load(qint16 driveIndex);
  QVector<ClonePartitionInfo*> partitions() const { return rows_; }
  qint16 driveIndex() const { return driveIndex_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // "(C:) label", else the partition type's name, else "Partition <row + 1>".
  static QString displayName(const PartitionInfo& partition, int row);

 private:
  void clearRows();

  QVector<ClonePartitionInfo*> rows_;
  qint16 driveIndex_;
};
