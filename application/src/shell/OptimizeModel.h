// The TRIM rows, one per volume with a drive letter, built from the drive store after each scan:
// whether the volume lies on a solid-state drive, its last retrim, its retrim run now, and whether
// the program's TRIM schedule covers it; plus that schedule as read back from its task.
#pragma once

#include <QAbstractListModel>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include "ProgressModel.h"

class OptimizationInfo : public QObject {
  Q_OBJECT

 public:
  // mediaType: 2 on a solid-state drive, 1 otherwise.
  OptimizationInfo(char driveLetter, int mediaType);

  char driveLetter() const { return driveLetter_; }
  int mediaType() const { return mediaType_; }
  bool isSSD() const { return mediaType_ == 2; }
  bool isSelected() const { return isSelected_; }
  ProgressModel* progressModel() { return &progressModel_; }
  const ProgressModel* progressModel() const { return &progressModel_; }
  QDateTime lastOptimized() const { return lastOptimized_; }
  void setLastOptimized(const QDateTime& time) { lastOptimized_ = time; }
  bool hasScheduledTrim() const { return hasScheduledTrim_; }
  void setHasScheduledTrim(bool value) { hasScheduledTrim_ = value; }
  // "Never run", or the last retrim's date and time in the system's locale.
  QString lastRunText() const;

  Q_INVOKABLE void setIsSelected(bool newIsSelected) { isSelected_ = newIsSelected; }

 public slots:
  void onFinished(qint64 resultCode, const QString& reason);

 private:
  char driveLetter_;
  int mediaType_;
  bool isSelected_ = false;
  ProgressModel progressModel_;
  QDateTime lastOptimized_;
  bool hasScheduledTrim_ = false;
};

class OptimizeModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int scheduleInterval READ scheduleInterval WRITE setScheduleInterval NOTIFY scheduleIntervalChanged)
  Q_PROPERTY(int scheduleHours READ scheduleHours NOTIFY scheduleTimeStampChanged)
  Q_PROPERTY(int scheduleMinutes READ scheduleMinutes NOTIFY scheduleTimeStampChanged)

 public:
  enum Roles {
    MediaTypeRole = 257,
    LastAnalyzedRole,
    ProgressRole,
    IsRunningRole,
    SelectedRole,
    IsSsdRole,
    HasScheduledTrimRole,
  };

  explicit OptimizeModel(QObject* parent = nullptr);
  ~OptimizeModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QHash<int, QByteArray> roleNames() const override;

  // Rebuilds the rows from the drive store.
  void resetModel();
  // Copies the store's last retrim times into the rows.
  void updateLastOptimized();
  void setScheduledDrives(const QList<char>& letters);
  // Hours and minutes from the task's start boundary ("2023-12-12T13:45:00").
  void setScheduleTime(const QString& startBoundary);
  void setScheduleInterval(int interval);
  QList<OptimizationInfo*> optimizationInfos() const { return rows_; }
  // The row of that letter, or -1.
  int rowOf(char letter) const;
  // Takes out the first row of that letter; false when none has it.
  bool removeDrive(char letter);
  // The end of the retrim of that letter's volume, for the row that holds the letter now.
  void finishRun(char letter, qint64 resultCode, const QString& reason);

  int scheduleInterval() const { return scheduleInterval_; }
  int scheduleHours() const { return scheduleHours_; }
  int scheduleMinutes() const { return scheduleMinutes_; }

  // The slot under which a volume's retrim runs: its letter, so that a run follows its volume
  // while rows move (a row taken out, a rescan).
  static quint64 slotOf(char letter) { return static_cast<unsigned char>(letter); }

 signals:
  // The row (as it is now) whose retrim has ended.
  void slotFinished(quint64 slotId);
  void scheduleIntervalChanged();
  void scheduleTimeStampChanged();

 public slots:
  // `slot`: the run's slot (slotOf its letter); reaches the row that holds the letter now.
  void onOptimizeProgressChanged(double progress, quint64 slot);
  void onOptimizeFinished(qint64 resultCode, qint64 slotId);

 private:
  void clearRows();

  QList<OptimizationInfo*> rows_;
  int scheduleInterval_ = 0;
  int scheduleHours_ = 0;
  int scheduleMinutes_ = 0;
};
