/*
 * Presents the drive store to views as rows of DriveModel objects that this list owns. Nothing is
 * updated row by row: resetDrives and clear delete every model inside a model reset, and data()
 * reads straight from the row's object.
 */
#include "DriveListModel.h"

#include "DataStorage.h"

DriveListModel::DriveListModel(QObject* parent) : QAbstractListModel(parent) {}

DriveListModel::~DriveListModel() {
  qDeleteAll(rows_);
}

void DriveListModel::resetDrives() {
  beginResetModel();
  // Deleted between beginResetModel and endResetModel, so views drop their indexes. Any DriveModel
  // pointer kept from drives(), at() or the detailed-model role is dangling afterwards.
  qDeleteAll(rows_);
  rows_.clear();
  // Each model gets its store index, not a record, so row and store order must match.
  for (int i = 0; i < DataStorage::instance()->drives().size(); ++i) rows_.append(new DriveModel(i));
  endResetModel();
}

void DriveListModel::clear() {
  beginResetModel();
  qDeleteAll(rows_);
  rows_.clear();
  endResetModel();
}

int DriveListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_.size();
}

QVariant DriveListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.parent().isValid()) return QVariant();
  DriveModel* d = at(index.row());
  if (!d) return QVariant();
  switch (role) {
    // This role is 0, the same as Qt::DisplayRole, so a plain view shows the model number.
    case ModelNumberRole:
      return d->modelNumber();
    case CapacityRole:
      return QVariant::fromValue<quint64>(d->capacity());
    case InterfaceRole:
      return d->interfaceDrive();
    case SerialRole:
      return d->serial();
    case TemperatureRole:
      return d->temperatureModelVariant();
    case HealthRole:
      return d->healthModelVariant();
    case DetailedModelRole:
      // Hands out the object itself, still owned by this list.
      return QVariant::fromValue(d);
    case TotalReadRole:
      return QVariant::fromValue<quint64>(d->totalR());
    case TotalUsedSpaceRole:
      return QVariant::fromValue<quint64>(d->totalUsedSpace());
    case FirmwareVersionRole:
      return d->firmwareVersion();
    case TransferModeRole:
      return d->transferMode();
    default:
      return QVariant();
  }
}

QHash<int, QByteArray> DriveListModel::roleNames() const {
  return {{ModelNumberRole, "modelNumber"},
          {CapacityRole, "capacity"},
          {InterfaceRole, "interf"},
          {SerialRole, "serial"},
          {TemperatureRole, "temperature"},
          {HealthRole, "health"},
          {DetailedModelRole, "detailedModel"},
          {TotalReadRole, "totalR"},
          {TotalUsedSpaceRole, "totalUsedSpace"},
          {FirmwareVersionRole, "firmwareVersion"},
          {TransferModeRole, "transferMode"},
          {IsVelmoraDriveRole, "isVelmoraDrive"},
          {BrandRole, "brand"}};
}
