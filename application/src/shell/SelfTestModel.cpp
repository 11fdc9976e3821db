/*
 * Presents the self-test log of one drive as a single-column table, one row per log entry, with
 * the entry's fields exposed as roles. The model keeps just a drive index; each query looks the
 * drive up in the shared DataStorage and reads its log anew. Numeric codes become translated texts
 * through three helpers that need no drive.
 */
#include "SelfTestModel.h"

#include "DataStorage.h"

SelfTestModel::SelfTestModel(QObject* parent) : QAbstractTableModel(parent) {}

// The index is stored unchecked, since drive() tests the range on use. There is no shortcut for an
// unchanged index, so setting the same one again still resets the model and makes views reread the
// log.
void SelfTestModel::setDriveIndex(int index) {
  beginResetModel();
  driveIndex_ = index;
  endResetModel();
  emit modelChanged();
}

// Null when the index is negative or past the end, for example index 2 after the list has shrunk
// to two drives. Callers must test for it.
DriveInfo* SelfTestModel::drive() const {
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  if (driveIndex_ < 0 || driveIndex_ >= drives.size()) return nullptr;
  return drives.at(driveIndex_);
}

int SelfTestModel::numberLog() const {
  const DriveInfo* d = drive();
  return d ? d->selfTestLogs().size() : 0;
}

int SelfTestModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : numberLog();
}

int SelfTestModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 1;
}

// Just the low byte counts, so 0x102 reads as 2, the long test. Codes without a name give an empty
// text.
QString SelfTestModel::typeText(uint code) {
  switch (code & 0xFF) {
    case 1:
      return tr("Short Test");
    case 2:
      return tr("Long Test");
    case 15:
      return tr("Abort");
    default:
      return QString();
  }
}

// The same code reads differently per drive kind: 6 is a possible defect on NVMe but a servo/seek
// failure otherwise.
QString SelfTestModel::resultText(bool nvme, uint result) {
  result &= 0xFF;
  if (nvme) {
    if (result == 0) return tr("Test completed successfully");
    if (result >= 5 && result <= 7) return tr("Self-test completed and indicates possible SSD defect");
    return tr("Test could not be completed and we have no result");
  }
  switch (result) {
    case 0:
      return tr("Success");
    case 1:
      return tr("Aborted by Host");
    case 2:
      return tr("Interrupted by Reset");
    case 3:
      return tr("Fatal Error - Unknown");
    case 4:
      return tr("Unknown Failure Type");
    case 5:
      return tr("Electrical Failure");
    case 6:
      return tr("Servo/Seek Failure");
    case 7:
      return tr("Read Failure");
    case 8:
      return tr("Handling Damage");
    case 15:
      return tr("In Progress");
    case 16:
      return tr("Aborted by Command");
    default:
      return tr("Unknown with code") + QString::number(result);
  }
}

// Unlike the type and result codes, the segment is compared whole, without masking.
QString SelfTestModel::segmentText(quint64 segment) {
  switch (segment) {
    case 1:
      return tr("RAM Check");
    case 2:
      return tr("SMART Check");
    case 3:
      return tr("Volatile Memory backup");
    case 4:
      return tr("Metadata validation");
    case 5:
      return tr("NVM integrity");
    case 6:
      return tr("Data Integrity");
    case 7:
      return tr("Media Check");
    case 8:
      return tr("Data Integrity");
    case 9:
      return tr("SMART Check");
    default:
      return QString();
  }
}

QVariant SelfTestModel::data(const QModelIndex& index, int role) const {
  // This range test relies on the role values running from RowIndexRole to FirstErrLbaRole.
  if (!index.isValid() || role < RowIndexRole || role > FirstErrLbaRole) return QVariant();
  const DriveInfo* d = drive();
  if (!d) return QVariant();
  // The local list keeps the reference to the entry valid until the return.
  const QVector<SelfTestResult> logs = d->selfTestLogs();
  if (index.row() < 0 || index.row() >= logs.size()) return QVariant();
  const SelfTestResult& e = logs.at(index.row());
  switch (role) {
    case RowIndexRole:
      return index.row();
    case TypeRole:
      return typeText(e.type);
    case StatusRole:
      // Bus type 17 selects the NVMe wording.
      return resultText(d->bustype() == 17, e.statusCode);
    case StatusCodeRole:
      // The unmasked code, whereas the status text uses its low byte.
      return static_cast<int>(e.statusCode);
    case FailedSegmentRole:
      return segmentText(e.failedSegment);
    case PowerOnHoursRole:
      return QVariant::fromValue<quint64>(e.powerOnHours);
    case FirstErrLbaRole:
      return QVariant::fromValue<quint64>(e.firstErrLBA);
  }
  return QVariant();
}

// QML delegates bind to these names, so renaming one breaks them.
QHash<int, QByteArray> SelfTestModel::roleNames() const {
  return {{Qt::DisplayRole, "display"},
          {RowIndexRole, "rowIndex"},
          {TypeRole, "type"},
          {StatusRole, "status"},
          {StatusCodeRole, "statusCode"},
          {FailedSegmentRole, "failedSegment"},
          {PowerOnHoursRole, "powerOnHours"},
          {FirstErrLbaRole, "firstErrLBA"}};
}
