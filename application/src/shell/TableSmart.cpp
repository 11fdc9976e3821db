#include "TableSmart.h"

#include "DataStorage.h"

TableSmart::TableSmart(QObject* parent) : QAbstractListModel(parent) {}

void TableSmart::reset(int driveIndex) {
  beginResetModel();
  driveIndex_ = static_cast<qint16>(driveIndex);
  rows_.clear();
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  if (driveIndex >= 0 && driveIndex < drives.size()) rows_ = drives.at(driveIndex)->smartAttributes();
  endResetModel();
}

int TableSmart::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_.size();
}

QString TableSmart::rawValueText(quint64 raw) {
  return QStringLiteral("%1").arg(raw, 8, 16, QLatin1Char('0')).toUpper();
}

QVariant TableSmart::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size() || role < IdRole || role > StatusTextRole)
    return QVariant();
  const SmartInfo& s = rows_.at(index.row());
  switch (role) {
    case IdRole:
      return QVariant::fromValue<quint64>(s.id());
    case AttributeRole:
      return s.attributeName();
    case CurrentValueRole:
      return s.currentValue();
    case ThresholdRole:
      return QVariant::fromValue<qint64>(static_cast<qint64>(s.threshold()));
    case RawValueRole:
      return rawValueText(s.rawValue());
    case WorstRole:
      return QVariant::fromValue<qint64>(static_cast<qint64>(s.worst()));
    case StatusRole:
      return s.status();
    case StatusTextRole:
      return s.statusString();
  }
  return QVariant();
}

QHash<int, QByteArray> TableSmart::roleNames() const {
  return {{IdRole, "id"},
          {AttributeRole, "attribute"},
          {CurrentValueRole, "currentV"},
          {ThresholdRole, "threshold"},
          {RawValueRole, "rawV"},
          {WorstRole, "worst"},
          {StatusRole, "status"},
          {StatusTextRole, "statusStr"}};
}
