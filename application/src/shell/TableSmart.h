// The S.M.A.R.T. attributes of the selected drive, as copies taken when the selection changes or
// the table is refreshed.
#pragma once

#include <QAbstractListModel>
#include <QList>

#include "SmartInfo.h"

class TableSmart : public QAbstractListModel {
  Q_OBJECT

 public:
  enum StatusType { Pass = 0, Fail = 1, Information = 2 };
  Q_ENUM(StatusType)

  enum Roles {
    IdRole = 257,
    AttributeRole,
    CurrentValueRole,
    ThresholdRole,
    RawValueRole,
    WorstRole,
    StatusRole,
    StatusTextRole,
  };

  explicit TableSmart(QObject* parent = nullptr);

  // The attributes of the drive at that position of the drive store; none outside the store.
  void reset(int driveIndex);
  qint16 driveIndex() const { return driveIndex_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Eight or more upper-case hexadecimal digits.
  static QString rawValueText(quint64 raw);

 private:
  qint16 driveIndex_ = -1;
  QList<SmartInfo> rows_;
};
