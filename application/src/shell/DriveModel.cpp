/*
 * Mirrors one drive of the store for the screens. The model keeps only the drive's index; refresh
 * looks up the record and copies its values, derives the feature flags and reloads the partitions.
 * refreshGauges and refreshPartitions renew just their part. If the index has no record, the last
 * values stay.
 */
#include "DriveModel.h"

#include <QMap>

#include "DataStorage.h"
#include "DriveInfo.h"
#include "ShellMetaTypes.h"

namespace {

constexpr int kNvmeBus = 17;

// Built once on first use. A number outside the table gives an empty string through value().
const QMap<int, QString>& busTypeNames() {
  static const QMap<int, QString> names{
      {0, QStringLiteral("UNKNOWN")},  {1, QStringLiteral("Scsi")},
      {2, QStringLiteral("Atapi")},    {3, QStringLiteral("ATA")},
      {4, QStringLiteral("1394")},     {5, QStringLiteral("Ssa")},
      {6, QStringLiteral("Fibre")},    {7, QStringLiteral("USB")},
      {8, QStringLiteral("RAID")},     {9, QStringLiteral("iScsi")},
      {10, QStringLiteral("Sas")},     {11, QStringLiteral("SATA")},
      {12, QStringLiteral("Sd")},      {13, QStringLiteral("Mmc")},
      {14, QStringLiteral("Virtual")}, {15, QStringLiteral("FileBackedVirtual")},
      {16, QStringLiteral("Spaces")},  {17, QStringLiteral("NVMe")},
      {18, QStringLiteral("SCM")},     {19, QStringLiteral("Ufs")},
      {20, QStringLiteral("Max")},     {21, QStringLiteral("Reserved")},
  };
  return names;
}

// Case-sensitive, and a match anywhere in the text counts.
bool containsAny(const QString& text, std::initializer_list<const char*> parts) {
  for (const char* part : parts)
    if (text.contains(QLatin1String(part))) return true;
  return false;
}

}  // namespace

DriveModel::DriveModel(qint64 driveIndex, QObject* parent)
    : QObject(parent), partitions_(static_cast<qint16>(driveIndex)), driveIndex_(driveIndex) {
  registerShellMetaTypes();
  selfTestProgress_.setDriveIndex(driveIndex);
  secureEraseProgress_.setDriveIndex(driveIndex);
  diskCloneProgress_.setDriveIndex(driveIndex);
  refresh();
}

DriveModel::~DriveModel() = default;

QString DriveModel::busTypeName(int busType) {
  return busTypeNames().value(busType);
}

// Looked up on every call rather than kept, since the store's list may have become shorter than
// the index.
DriveInfo* DriveModel::record() const {
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  if (driveIndex_ < 0 || driveIndex_ >= drives.size()) return nullptr;
  return drives.at(static_cast<int>(driveIndex_));
}

void DriveModel::refresh() {
  DriveInfo* r = record();
  if (!r) return;
  modelNumber_ = r->modelNumber();
  serial_ = r->serialNumber();
  firmwareVersion_ = r->currentFwVersion();
  capacity_ = r->capacity();

  temperature_.setValue(r->temperature());
  health_.setData(r->healthValue(), r->totalWritten());
  totalWritten_ = r->totalWritten();

  if (modelNumber_.contains(QLatin1String("KNU")) && r->transferMode().contains(QLatin1String("PCIe")))
    transferMode_ = QStringLiteral("PCIe 3.0x4");
  else
    transferMode_ = r->transferMode();
  specVersion_ = r->specVersion();
  interface_ = busTypeName(r->bustype());

  isSystemDrive_ = r->isSystemDrive();
  isSSD_ = r->isSSD();
  isNVMe_ = r->bustype() == kNvmeBus;
  isOnline_ = !r->offline();

  // One bit per feature: a value of 11 (1 + 2 + 8) allows clone and self-test, and passes the
  // first test for firmware update, but rules out secure erase (4).
  const uint features = r->supportedFeatures();
  supportsDiskClone_ = (features & 1u) != 0;
  supportsSelfTest_ = (features & 2u) != 0;
  isMakerDevice_ = features != 0;
  isUASP_ = specVersion_ == QLatin1String("UASP");
  isSupported_ = r->isSupported();
  // Order matters: this and the next flag read isSupported_, isNVMe_ and isUASP_, which must
  // already hold this drive's values.
  supportsFirmwareUpdate_ =
      (features & 8u) != 0 && (isSupported_ || isNVMe_ || containsAny(modelNumber_, {"KN", "KLU", "QRZ", "KL"}));
  // With the bit set, a drive that is not UASP passes whatever its model; a UASP drive needs one
  // of the listed model texts.
  supportsSecureErase_ = (features & 4u) != 0 && (containsAny(modelNumber_, {"KLU", "KN", "QRZ"}) || !isUASP_ ||
                                                  modelNumber_.contains(QLatin1String("KM")));
  isQRZorKLu_ = containsAny(modelNumber_, {"KLU", "QRZ", "KN", "KM"});

  // Zeroed first because refresh can run again and the loop adds up.
  usedSpace_ = 0;
  allocatedSpace_ = 0;
  for (const PartitionInfo* p : r->partitions()) {
    allocatedSpace_ += p->capacity();
    usedSpace_ += p->usedSpace();
  }
  partitions_.load(static_cast<qint16>(driveIndex_));
}

void DriveModel::refreshGauges() {
  DriveInfo* r = record();
  if (!r) return;
  temperature_.setValue(r->temperature());
  health_.setData(r->healthValue(), r->totalWritten());
}

void DriveModel::refreshPartitions() {
  partitions_.load(static_cast<qint16>(driveIndex_));
}

// Replaces the sum refresh made; the next refresh computes it again from the partitions.
void DriveModel::setVolume(quint64 value) {
  if (allocatedSpace_ == value) return;
  allocatedSpace_ = value;
  emit totalAllocatedSpaceChanged();
}

void DriveModel::setTotalUsedSpace(quint64 value) {
  usedSpace_ = value;
  emit totalAllocatedSpaceChanged();
}

// In bytes, over all partitions, whether selected for the clone or not.
quint64 DriveModel::totalCloneSize() const {
  quint64 total = 0;
  for (const ClonePartitionInfo* p : partitions_.partitions()) total += p->parrCapacityClone();
  return total;
}

// An unknown mode is shown as empty text; the stored value stays unchanged.
QString DriveModel::transferMode() const {
  if (transferMode_.contains(QLatin1String("Unknown"))) return QString();
  return transferMode_;
}

// The index counts from zero, so the first drive is "Disk 0".
QString DriveModel::nameDisk() const {
  return tr("Disk %1").arg(driveIndex_);
}
