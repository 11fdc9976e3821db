/*
 * Keeps the drives in order of drive number under one mutex, takes in scan records from other
 * threads and hands out list copies that hold the same raw pointers. A replaced drive is parked
 * instead of deleted, so those pointers stay good until clearDrives. Optimization times have a
 * mutex of their own, and the schedule settings sit in variables of this unit under a third. A
 * schedule is first recorded by setOptimizeSchedule, then sent to the storage layer by
 * applyOptimizeSchedule, which reads the task back through the XML parser.
 */
#include "DataStorage.h"

#include <QDebug>
#include <QXmlStreamReader>

#include "OptimizeOperations.h"
#include "SupportedDevices.h"

namespace {

// Indexed by day number minus one: day 3 gives kDayNames[2], "Wednesday".
const char* const kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// The weekday element names of the task XML and the optimize day each gives.
const QMap<QString, uint32_t>& dayNumbers() {
  static const QMap<QString, uint32_t> table = {
      {"Daily", 0},    {"Monday", 1}, {"Tuesday", 2},  {"Wednesday", 3},
      {"Thursday", 4}, {"Friday", 5}, {"Saturday", 6}, {"Sunday", 7},
  };
  return table;
}

// The defragmenter's switches before the volume text in the task's arguments: "/L /O /U".
constexpr int kArgumentSwitchesLength = 8;

// Guards the two structures below. They are copied whole in and out under it, and it is not held
// during a storage call.
std::mutex g_scheduleLock;
StorageApi::sOptimizeParams g_pending;
StorageApi::trimTaskSetting g_systemSetting;

// Reads the 16-bit little-endian value at a word index, not a byte index: index 1 takes bytes 2
// and 3, and the bytes 0x34 0x12 give 0x1234.
uint16_t word(const uint8_t* bytes, int index) {
  return static_cast<uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

}  // namespace

DataStorage::DataStorage() : QObject(nullptr) {}

DataStorage* DataStorage::instance() {
  // A function-local static: a first call from two threads still creates one store.
  static DataStorage* store = [] {
    // Never deleted, so the pointer holds until the process ends. The store belongs to the thread
    // that makes the first call, and updateFromScan moves new drives to that same thread.
    auto* s = new DataStorage;
    initSupportedDevices();
    return s;
  }();
  return store;
}

QVector<DriveInfo*> DataStorage::drives() const {
  std::lock_guard<std::mutex> locker(lock_);
  // A copy of its own, never sharing the list's data: a scan thread appends to the list in place
  // once no copy shares it, and Qt's sharing check is a relaxed read that orders nothing.
  return QVector<DriveInfo*>(drives_.cbegin(), drives_.cend());
}

// Pointers handed out earlier by drives, systemDrive or systemPartition are invalid after this,
// and no signal tells their holders. The two system pointers refer to objects owned by the list,
// so they are reset under the same lock.
void DataStorage::clearDrives() {
  std::lock_guard<std::mutex> locker(lock_);
  qDeleteAll(drives_);
  drives_.clear();
  qDeleteAll(retired_);
  retired_.clear();
  systemDrive_ = nullptr;
  systemPartition_ = nullptr;
}

void DataStorage::updateFromScan(const StorageApi::sDriveInfo& record) {
  bool appended = false;
  {
    std::lock_guard<std::mutex> locker(lock_);
    auto* drive = new DriveInfo(record, nullptr);
    // Made on a scan thread that ends soon: it belongs, with its partitions and attributes, to
    // the store's thread, where QML reads it.
    drive->moveWithPartsToThread(thread());
    // The walk stops at the first drive with a higher or equal number. With drives 0 and 2 listed,
    // record 1 is inserted at position 1 and moves drive 2 to slot 2, record 2 replaces position
    // 1, and record 3 runs off the end and is appended.
    int i = 0;
    for (; i < drives_.size(); ++i) {
      if (drives_[i]->index() > drive->index()) {
        drives_.insert(i, drive);
        break;
      }
      if (drives_[i]->index() == drive->index()) {
        // The front end may still hold the replaced drive: it goes with the next clearDrives.
        retired_.append(drives_[i]);
        drives_[i] = drive;
        break;
      }
    }
    if (i == drives_.size()) {
      drives_.append(drive);
      appended = true;
    }
    if (drive->isSystemDrive()) {
      // Cleared first, so that a rescan without a C: partition does not leave a pointer into the
      // drive just replaced.
      systemPartition_ = nullptr;
      systemDrive_ = drive;
      for (PartitionInfo* p : drive->partitions()) {
        if (p->letter() == 'C') systemPartition_ = p;
      }
    }
  }
  // Sent after the lock is released: a directly connected slot may call drives, which takes the
  // same non-recursive mutex.
  if (appended) emit dataChanged();
}

DriveInfo* DataStorage::systemDrive() const {
  std::lock_guard<std::mutex> locker(lock_);
  return systemDrive_;
}

PartitionInfo* DataStorage::systemPartition() const {
  std::lock_guard<std::mutex> locker(lock_);
  return systemPartition_;
}

void DataStorage::updateLastOptimizeTimes() {
  for (DriveInfo* drive : drives()) {
    if (!drive->isSSD()) continue;
    for (PartitionInfo* p : drive->partitions()) {
      const char letter = p->letter();
      if (letter < 'B' || letter > 'Y') continue;
      uint8_t st[16] = {};
      // Words 0, 1 and 3 of the answer become the date and 4 to 6 the time. Word 2 is passed over,
      // as in a SYSTEMTIME, where it holds the day of the week.
      optimizeOperations()->lastOptimizeTime(std::string(1, letter) + ":", st);
      // Without a recorded run the fields stay zero, which gives an invalid time.
      const QDateTime time(QDate(word(st, 0), word(st, 1), word(st, 3)), QTime(word(st, 4), word(st, 5), word(st, 6)),
                           Qt::LocalTime);
      setLastOptimizeTime(letter, time);
    }
  }
}

QMap<char, QDateTime> DataStorage::lastOptimizeTimes() const {
  std::lock_guard<std::mutex> locker(timesLock_);
  return lastOptimizeTimes_;
}

QDateTime DataStorage::lastOptimizeTime(char letter) const {
  std::lock_guard<std::mutex> locker(timesLock_);
  // A letter without an entry gives an invalid QDateTime, the same as a letter stored without a
  // recorded run.
  return lastOptimizeTimes_.value(letter);
}

void DataStorage::setLastOptimizeTime(char letter, const QDateTime& time) {
  std::lock_guard<std::mutex> locker(timesLock_);
  lastOptimizeTimes_.insert(letter, time);
}

// The outputs are reset first, so empty XML gives day 0, no boundary and no letters. Day 0 also
// stands for daily, so the day alone does not tell whether a task was found.
void DataStorage::parseOptimizeTask(const QString& xml, uint32_t* day, QString* startBoundary, QList<char>* letters) {
  letters->clear();
  *day = 0;
  startBoundary->clear();
  if (xml.isEmpty()) return;
  QXmlStreamReader reader(xml);
  while (!reader.atEnd()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) continue;
    const QStringRef name = reader.name();
    if (name == QLatin1String("StartBoundary")) {
      *startBoundary = reader.readElementText();
    } else if (name == QLatin1String("DaysOfWeek")) {
      // Only the first child of DaysOfWeek counts, and an unknown name leaves the day unchanged.
      if (reader.readNextStartElement()) {
        const auto it = dayNumbers().constFind(reader.name().toString());
        if (it != dayNumbers().constEnd()) *day = it.value();
      }
    } else if (name == QLatin1String("Arguments")) {
      // For "/L /O /U C: D:" the cut after eight characters leaves " C: D:", and the first
      // character of each part gives C and D.
      const QString volumes = reader.readElementText().mid(kArgumentSwitchesLength);
      for (const QString& part : volumes.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        letters->append(part.at(0).toLatin1());
      }
    }
  }
  // An XML error ends the loop, but the values read before it are kept.
  if (reader.hasError()) qWarning() << "Optimize task XML:" << reader.errorString();
}

bool DataStorage::loadOptimizeTask() {
  uint32_t exists = 0;
  std::string xml;
  const StorageApi::eRetCode result = optimizeOperations()->scheduledTrimXml(&exists, &xml);
  if (result != StorageApi::OK) qWarning() << "Optimize task cannot be read:" << result;
  // Runs after a failed read too, so the members then hold whatever xml gives: defaults when it is
  // empty.
  parseOptimizeTask(QString::fromStdString(xml), &optimizeDay_, &optimizeStartBoundary_, &optimizeDriveLetters_);
  return exists == 1;
}

// Asks letter by letter and stops at the first enabled one. The stored setting is thus that of the
// enabled letter or, when none is enabled, of the last letter asked; optimizeFrequencyText and
// systemTaskSetting show it.
bool DataStorage::isSystemScheduledTrimOn() {
  for (DriveInfo* drive : drives()) {
    for (PartitionInfo* p : drive->partitions()) {
      const char letter = p->letter();
      if (letter < 'A' || letter > 'Z') continue;
      StorageApi::trimTaskSetting setting;
      optimizeOperations()->systemScheduledTrim(std::string(1, letter), &setting);
      {
        std::lock_guard<std::mutex> locker(g_scheduleLock);
        g_systemSetting = setting;
      }
      if (setting.enabled == 1) return true;
    }
  }
  return false;
}

bool DataStorage::isOptimizeScheduled() {
  // When the program's own task exists, the system is not asked, and its stored setting stays as
  // the last query left it.
  return loadOptimizeTask() || isSystemScheduledTrimOn();
}

QString DataStorage::optimizeFrequencyText() const {
  switch (systemTaskSetting().frequency) {
    case 2:
      return QStringLiteral("Daily");
    case 3:
      return QStringLiteral("Weekly");
    case 4:
      return QStringLiteral("Monthly");
    default:
      return QString();
  }
}

void DataStorage::setOptimizeSchedule(uint day, uint8_t hour, uint8_t minute) {
  std::lock_guard<std::mutex> locker(g_scheduleLock);
  // Changes only the pending choice; nothing is registered until applyOptimizeSchedule. Day 5 sets
  // frequency 1 and "Friday", while day 0 leaves the earlier day name in place.
  if (day == 0) {
    g_pending.frequency = 0;
  } else if (day <= 7) {
    g_pending.frequency = 1;
    g_pending.day = kDayNames[day - 1];
  }
  g_pending.hour = hour;
  g_pending.minute = minute;
}

StorageApi::sOptimizeParams DataStorage::pendingSchedule() {
  std::lock_guard<std::mutex> locker(g_scheduleLock);
  return g_pending;
}

StorageApi::trimTaskSetting DataStorage::systemTaskSetting() {
  std::lock_guard<std::mutex> locker(g_scheduleLock);
  return g_systemSetting;
}

StorageApi::eRetCode DataStorage::applyOptimizeSchedule(const QList<char>& letters) {
  const StorageApi::sOptimizeParams params = pendingSchedule();
  StorageApi::eRetCode result;
  if (letters.isEmpty()) {
    result = optimizeOperations()->deleteScheduledTrim(params);
  } else {
    // Registering replaces the one task, so a failure leaves the old schedule in place.
    std::string volumes;
    // Letters C and D give "C: D: "; parseOptimizeTask drops the empty part that such a trailing
    // space leaves.
    for (char letter : letters) {
      volumes += letter;
      volumes += ": ";
    }
    result = optimizeOperations()->scheduleTrim(volumes, params);
  }
  if (result != StorageApi::OK) qWarning() << "Optimize schedule not applied:" << result;
  loadOptimizeTask();
  return result;
}

StorageApi::eRetCode DataStorage::setSystemScheduledDefrag(bool enable) {
  // The setting stored by isSystemScheduledTrimOn is not refreshed here; it has to be queried
  // again.
  return optimizeOperations()->setSystemScheduledDefrag(enable);
}
