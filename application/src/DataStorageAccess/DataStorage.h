// The process-wide store of what the program knows of the computer's drives: the DriveInfo list
// sorted by drive number (a drive's position is its slot id), the system drive and its C:
// partition, the last optimization time of each drive letter, and the TRIM schedule: the
// program's optimize task as read back, the schedule chosen but not applied, and the state of
// the operating system's own scheduled optimization.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVector>

#include <mutex>

#include "DriveInfo.h"
#include "api/StorageTypes.h"

class DataStorage : public QObject {
  Q_OBJECT

 public:
  // Created on the first call, which also loads the supported-device list.
  static DataStorage* instance();

  // A copy of the list.
  QVector<DriveInfo*> drives() const;
  // Destroys every drive, those replaced by merges too, and empties the list (no scan may run).
  void clearDrives();
  // Merges one scan record: inserted by drive number, or in place of the drive with the same
  // number. Emits dataChanged only when the drive was appended at the end.
  void updateFromScan(const StorageApi::sDriveInfo& record);
  DriveInfo* systemDrive() const;
  PartitionInfo* systemPartition() const;

  // Last optimization times of the letters B to Y of every SSD, from Windows.
  void updateLastOptimizeTimes();
  QMap<char, QDateTime> lastOptimizeTimes() const;
  QDateTime lastOptimizeTime(char letter) const;
  // Written by the optimize command from its worker thread.
  void setLastOptimizeTime(char letter, const QDateTime& time);

  // Reads the program's optimize task back; true when it exists.
  bool loadOptimizeTask();
  uint32_t optimizeDay() const { return optimizeDay_; }
  QString optimizeStartBoundary() const { return optimizeStartBoundary_; }
  QList<char> optimizeDriveLetters() const { return optimizeDriveLetters_; }
  // Parses a task XML into day, start boundary and letters (empty parts of the arguments dropped).
  static void parseOptimizeTask(const QString& xml, uint32_t* day, QString* startBoundary, QList<char>* letters);

  bool isSystemScheduledTrimOn();
  bool isOptimizeScheduled();
  QString optimizeFrequencyText() const;

  // Day 0 daily, 1 to 7 weekly Monday to Sunday, above 7 keeps kind and day; hour and minute
  // are always taken.
  void setOptimizeSchedule(uint day, uint8_t hour, uint8_t minute);
  static StorageApi::sOptimizeParams pendingSchedule();
  // Registers the optimize task for these letters with the pending schedule, or deletes it for
  // no letters; a failed registration leaves the task as it was. Returns the storage result and
  // reads the task back, so that the values shown are those the Task Scheduler holds.
  StorageApi::eRetCode applyOptimizeSchedule(const QList<char>& letters);
  StorageApi::eRetCode setSystemScheduledDefrag(bool enable);
  static StorageApi::trimTaskSetting systemTaskSetting();

 signals:
  void dataChanged();

 private:
  DataStorage();

  // Standard mutexes, whose ordering the thread checker follows: scans and the optimize command
  // write from their worker threads.
  mutable std::mutex lock_;  // the list and the two system pointers
  QVector<DriveInfo*> drives_;
  QVector<DriveInfo*> retired_;  // replaced by a merge, kept until the list is cleared
  DriveInfo* systemDrive_ = nullptr;
  PartitionInfo* systemPartition_ = nullptr;

  mutable std::mutex timesLock_;
  QMap<char, QDateTime> lastOptimizeTimes_;

  uint32_t optimizeDay_ = 0;
  QString optimizeStartBoundary_;
  QList<char> optimizeDriveLetters_;
};
