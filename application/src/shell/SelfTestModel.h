// The self-test log of the selected drive. It keeps no copy: every read takes the log the drive
// record holds now.
#pragma once

#include <QAbstractTableModel>

class DriveInfo;

class SelfTestModel : public QAbstractTableModel {
  Q_OBJECT
  Q_PROPERTY(int numberLog READ numberLog NOTIFY modelChanged)

 public:
  enum SelfTestMode { SelfTestShort = 1, SelfTestFull = 2, SelfTestStop = 15 };
  Q_ENUM(SelfTestMode)

  enum Roles {
    RowIndexRole = 257,
    TypeRole,
    StatusRole,
    StatusCodeRole,
    FailedSegmentRole,
    PowerOnHoursRole,
    FirstErrLbaRole,
  };

  explicit SelfTestModel(QObject* parent = nullptr);

  // Resets the views onto the log of the drive at that position of the drive store.
  void setDriveIndex(int index);
  int driveIndex() const { return driveIndex_; }
  int numberLog() const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  static QString typeText(uint code);
  static QString resultText(bool nvme, uint result);
  static QString segmentText(quint64 segment);

 signals:
  void modelChanged();

 private:
  DriveInfo* drive() const;

  int driveIndex_ = -1;
};
