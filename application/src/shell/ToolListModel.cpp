#include "ToolListModel.h"

ToolListModel::ToolListModel() : QAbstractListModel(nullptr) {
  beginResetModel();
  items_ = buildItems();
  endResetModel();
}

QVector<QPair<QString, QString>> ToolListModel::buildItems() {
  // Group and tool of every row; the settings row has no group, and its empty text is not
  // translated.
  static const char* const kRows[][2] = {
      {QT_TR_NOOP("DRIVE MANAGEMENT"), QT_TR_NOOP("Drive Information")},
      {QT_TR_NOOP("DRIVE MANAGEMENT"), QT_TR_NOOP("S.M.A.R.T. Status")},
      {QT_TR_NOOP("DRIVE MANAGEMENT"), QT_TR_NOOP("Drive Self-Test")},
      {QT_TR_NOOP("DATA MANAGEMENT"), QT_TR_NOOP("Disk Clone")},
      {QT_TR_NOOP("DATA MANAGEMENT"), QT_TR_NOOP("Secure Erase")},
      {QT_TR_NOOP("DATA MANAGEMENT"), QT_TR_NOOP("TRIM")},
      {nullptr, QT_TR_NOOP("Settings")},
  };
  // Translated in row order, the group before the tool.
  QVector<QPair<QString, QString>> items;
  for (const auto& row : kRows) {
    const QString group = row[0] ? tr(row[0]) : QString();
    items.append({group, tr(row[1])});
  }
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
