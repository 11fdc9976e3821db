// The TRIM rows, one per drive letter. Holds no rows until the TRIM control exists; it records
// what the controller asks of it so that the callers can be followed.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

class OptimizeModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit OptimizeModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  void resetModel() {
    beginResetModel();
    endResetModel();
  }
  void updateLastOptimized() {}
  // The row of that letter taken out; -1 when no row holds it.
  int removeDrive(char letter) {
    removed_.append(letter);
    return -1;
  }
  QList<char> removedDrives() const { return removed_; }
  void clearRemovedDrives() { removed_.clear(); }
  // The rows it claims to hold (0; tests give it some so that its callers reach it).
  void setPlaceholderRows(int rows) {
    beginResetModel();
    rows_ = rows;
    endResetModel();
  }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : rows_; }
  QVariant data(const QModelIndex& index, int role) const override {
    Q_UNUSED(index);
    Q_UNUSED(role);
    return QVariant();
  }

 private:
  QList<char> removed_;
  int rows_ = 0;
};
