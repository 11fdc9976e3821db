#include "ToolListModel.h"

ToolListModel::ToolListModel() : QAbstractListModel(nullptr) {
  beginResetModel();
  items_ = buildItems();
  endResetModel();
}

QVector<QPair<QString, QString>> ToolListModel::buildItems() {
  // Translated in row order, the group before the tool.
  QVector<QPair<QString, QString>> items;
  const QString drive = tr("DRIVE MANAGEMENT");
  const QString info = tr("Drive Information");
  items.append({drive, info});
  const QString drive1 = tr("DRIVE MANAGEMENT");
  const QString smart = tr("S.M.A.R.T. Status");
  items.append({drive1, smart});
  const QString drive2 = tr("DRIVE MANAGEMENT");
  const QString selfTest = tr("Drive Self-Test");
  items.append({drive2, selfTest});
  const QString data = tr("DATA MANAGEMENT");
  const QString clone = tr("Disk Clone");
  items.append({data, clone});
  const QString data1 = tr("DATA MANAGEMENT");
  const QString erase = tr("Secure Erase");
  items.append({data1, erase});
  const QString data2 = tr("DATA MANAGEMENT");
  const QString trim = tr("TRIM");
  items.append({data2, trim});
  items.append({QString(), tr("Settings")});
  return items;
}

void ToolListModel::resetModel() {
  QVector<QPair<QString, QString>> fresh = buildItems();
  beginResetModel();
  items_.swap(fresh);
  endResetModel();
}

int ToolListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : items_.size();
}

QVariant ToolListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.parent().isValid() || index.row() >= items_.size() || index.column() != 0)
    return QVariant();
  const auto& item = items_.at(index.row());
  switch (role) {
    case GroupName:
      return item.first;
    case Name:
      return item.second;
    case IconSrc:
      return index.row() == Settings ? QStringLiteral("qrc:/ui/asset/settings-1.svg") : QString();
    default:
      return QVariant();
  }
}

QHash<int, QByteArray> ToolListModel::roleNames() const {
  return {{GroupName, "groupName"}, {Name, "display"}, {IconSrc, "iconSrc"}};
}
