#include "OptimizeModel.h"

#include <QLocale>
#include <QQmlEngine>

#include "DataStorage.h"
#include "DriveInfo.h"
#include "PartitionInfo.h"

OptimizationInfo::OptimizationInfo(char driveLetter, int mediaType) : driveLetter_(driveLetter), mediaType_(mediaType) {
  // Rows have no parent; QML must never take one that it was handed for its own.
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
  QQmlEngine::setObjectOwnership(&progressModel_, QQmlEngine::CppOwnership);
}

QString OptimizationInfo::lastRunText() const {
  if (!lastOptimized_.isValid()) return tr("Never run");
  const QLocale system = QLocale::system();
  return system.toString(lastOptimized_.date(), QLocale::ShortFormat) + QStringLiteral("  ") +
         system.toString(lastOptimized_.time(), QLocale::ShortFormat);
}

void OptimizationInfo::onFinished(qint64 resultCode, const QString& reason) {
  progressModel_.onFinished(resultCode, reason, QString());
}

OptimizeModel::OptimizeModel(QObject* parent) : QAbstractListModel(parent) {}

OptimizeModel::~OptimizeModel() {
  clearRows();
}

void OptimizeModel::clearRows() {
  qDeleteAll(rows_);
  rows_.clear();
}

int OptimizeModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_.size();
}

int OptimizeModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 1;
}

QVariant OptimizeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size()) return QVariant();
  OptimizationInfo* row = rows_.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return QString(QLatin1Char(row->driveLetter()));
    case MediaTypeRole:
      return row->isSSD() ? QStringLiteral("SSD") : tr("Non-Support");
    case LastAnalyzedRole:
      return row->lastRunText();
    case ProgressRole:
      return QVariant::fromValue(row->progressModel());
    case IsRunningRole:
      return row->progressModel()->isRunning();
    case SelectedRole:
      return row->isSelected();
    case IsSsdRole:
      return row->isSSD();
    case HasScheduledTrimRole:
      return row->hasScheduledTrim();
    default:
      return QVariant();
  }
}

bool OptimizeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (value == data(index, role)) return false;
  if (role != SelectedRole || !index.isValid() || index.row() >= rows_.size()) return false;
  rows_.at(index.row())->setIsSelected(value.toBool());
  emit dataChanged(index, index, {SelectedRole});
  return true;
}

QHash<int, QByteArray> OptimizeModel::roleNames() const {
  return {{Qt::DisplayRole, "drive"},
          {MediaTypeRole, "mediaType"},
          {LastAnalyzedRole, "lastAnalyzed"},
          {ProgressRole, "progress"},
          {IsRunningRole, "isRunning"},
          {SelectedRole, "selected"},
          {IsSsdRole, "isSSD"},
          {HasScheduledTrimRole, "hasScheuledTrim"}};
}

void OptimizeModel::resetModel() {
  beginResetModel();
  clearRows();
  DataStorage* store = DataStorage::instance();
  const QMap<char, QDateTime> times = store->lastOptimizeTimes();
  for (const DriveInfo* drive : store->drives()) {
    for (const PartitionInfo* p : drive->partitions()) {
      const char letter = p->letter();
      if (letter < 'A' || letter > 'Z') continue;
      auto* row = new OptimizationInfo(letter, drive->isSSD() ? 2 : 1);
      if (times.contains(letter)) row->setLastOptimized(times.value(letter));
      rows_.append(row);
    }
  }
  endResetModel();
}

void OptimizeModel::updateLastOptimized() {
  beginResetModel();
  const QMap<char, QDateTime> times = DataStorage::instance()->lastOptimizeTimes();
  for (OptimizationInfo* row : rows_) {
    if (times.contains(row->driveLetter())) row->setLastOptimized(times.value(row->driveLetter()));
  }
  endResetModel();
}

void OptimizeModel::setScheduledDrives(const QList<char>& letters) {
  beginResetModel();
  for (OptimizationInfo* row : rows_) row->setHasScheduledTrim(letters.contains(row->driveLetter()));
  endResetModel();
}

namespace {

// Two decimal digits, or fewer at the end of the text; false for anything else.
bool digitsAt(const QString& text, int from, int count, int* value) {
  const QString part = text.mid(from, count);
  if (part.isEmpty()) return false;
  int v = 0;
  for (const QChar ch : part) {
    if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return false;
    v = v * 10 + (ch.unicode() - '0');
  }
  *value = v;
  return true;
}

}  // namespace

void OptimizeModel::setScheduleTime(const QString& startBoundary) {
  scheduleHours_ = 0;
  scheduleMinutes_ = 0;
  const int colon = startBoundary.indexOf(QLatin1Char(':'));
  // The hour needs two digits before the colon and the minutes digits after it: a text that is
  // not a start boundary leaves 00:00 and tells no one.
  int hours = 0;
  int minutes = 0;
  if (colon < 2 || !digitsAt(startBoundary, colon - 2, 2, &hours) || !digitsAt(startBoundary, colon + 1, 2, &minutes))
    return;
  scheduleHours_ = hours;
  scheduleMinutes_ = minutes;
  emit scheduleTimeStampChanged();
}

void OptimizeModel::setScheduleInterval(int interval) {
  if (scheduleInterval_ == interval) return;
  scheduleInterval_ = interval;
  emit scheduleIntervalChanged();
}

int OptimizeModel::rowOf(char letter) const {
  for (int i = 0; i < rows_.size(); ++i)
    if (rows_.at(i)->driveLetter() == letter) return i;
  return -1;
}

bool OptimizeModel::removeDrive(char letter) {
  const int row = rowOf(letter);
  if (row < 0) return false;
  beginRemoveRows(QModelIndex(), row, row);
  delete rows_.takeAt(row);
  endRemoveRows();
  return true;
}

void OptimizeModel::finishRun(char letter, qint64 resultCode, const QString& reason) {
  const int row = rowOf(letter);
  if (row >= 0) rows_.at(row)->onFinished(resultCode, reason);
}

void OptimizeModel::onOptimizeProgressChanged(double progress, quint64 slot) {
  if (slot > 0xFF) return;
  const int row = rowOf(static_cast<char>(slot));
  if (row >= 0) rows_.at(row)->progressModel()->setProgress(progress, false);
}

void OptimizeModel::onOptimizeFinished(qint64 resultCode, qint64 slotId) {
  Q_UNUSED(resultCode);
  if (slotId < 0 || slotId > 0xFF) return;
  const char letter = static_cast<char>(slotId);
  const int row = rowOf(letter);
  if (row < 0) return;
  const QMap<char, QDateTime> times = DataStorage::instance()->lastOptimizeTimes();
  if (times.contains(letter)) {
    beginResetModel();
    rows_.at(row)->setLastOptimized(times.value(letter));
    endResetModel();
  }
  emit slotFinished(static_cast<quint64>(row));
}
