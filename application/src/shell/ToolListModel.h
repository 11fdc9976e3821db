// The tools of the main window's side bar: seven fixed rows, grouped, translated when built.
// QML creates it itself (type "ToolListModel" 1.0) and rebuilds it after a language change.
#pragma once

#include <QAbstractListModel>
#include <QPair>
#include <QVector>

class ToolListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum ToolType { Information = 0, SMART, Selftest, DiskClone, SecureErase, Optimize, Settings };
  Q_ENUM(ToolType)
  enum Roles { GroupName = Qt::UserRole + 1, Name, IconSrc };
  Q_ENUM(Roles)

  ToolListModel();

  // Builds the rows again with the current translations.
  Q_INVOKABLE void resetModel();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  static QVector<QPair<QString, QString>> buildItems();

  QVector<QPair<QString, QString>> items_;
};
