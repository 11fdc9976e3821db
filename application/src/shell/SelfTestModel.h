// The self-test log of the selected drive. Holds no rows until the self-test control exists; the
// controller already hands it the selection.
#pragma once

#include <QAbstractListModel>

class SelfTestModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit SelfTestModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  void setDriveIndex(int index) {
    beginResetModel();
    driveIndex_ = index;
    endResetModel();
  }
  int driveIndex() const { return driveIndex_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    Q_UNUSED(parent);
    return 0;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    Q_UNUSED(index);
    Q_UNUSED(role);
    return QVariant();
  }

 private:
  int driveIndex_ = -1;
};
