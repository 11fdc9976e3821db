// The drives QML lists, one DriveModel per entry of the drive store in the same order. The one
// place where the current DriveModel objects live; every reset replaces all of them.
#pragma once

#include <QAbstractListModel>
#include <QList>

#include "DriveModel.h"

class DriveListModel : public QAbstractListModel {
 public:
  enum Roles {
    ModelNumberRole = 0,
    CapacityRole = 257,
    InterfaceRole,
    SerialRole,
    TemperatureRole,
    HealthRole,
    DetailedModelRole,
    TotalReadRole,
    TotalUsedSpaceRole,
    FirmwareVersionRole,
    TransferModeRole,
    IsVelmoraDriveRole,
    BrandRole,
  };

  explicit DriveListModel(QObject* parent = nullptr);
  ~DriveListModel() override;

  // New models for every drive of the store.
  void resetDrives();
  // No rows, as before the first scan.
  void clear();
  QList<DriveModel*> drives() const { return rows_; }
  // The model at that row, or null outside the list.
  DriveModel* at(int row) const { return row >= 0 && row < rows_.size() ? rows_.at(row) : nullptr; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  QList<DriveModel*> rows_;
};
