/*
 * Turns one partition entry of a scan record into the values that QML reads. fillData() copies the
 * texts, settles the role by GPT type id or else by name, and brings the sizes to 512-byte units.
 * Apart from the Windows flag it writes the fields directly and sends no signal, whereas the
 * setters signal when a value really changes.
 */
#include "PartitionInfo.h"

#include "AssignIfChanged.h"
#include "platform/win32.h"

namespace {

const QUuid kBasicDataType(QStringLiteral("{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}"));
const QUuid kRecoveryType(QStringLiteral("{de94bba4-06d1-4d40-a16a-bfd50179d6ac}"));
const QUuid kReservedType(QStringLiteral("{e3c9e316-0b5c-4db8-817d-f92df00215ae}"));

constexpr uint32_t kBitLockerNotProtected = 1;
constexpr uint32_t kBitLockerUnknown = 4;

bool folderExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // The invalid value has all bits set, so without the first test a missing path would pass as a
  // folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

PartitionInfo::PartitionInfo(const StorageApi::sPartEntry& entry, DriveInfo* drive) : QObject(nullptr), drive_(drive) {
  fillData(entry);
}

// A QObject cannot be copied, so the base is built anew and signal connections made to the source
// do not carry over.
PartitionInfo::PartitionInfo(const PartitionInfo& other)
    : QObject(nullptr),
      id_(other.id_),
      usedSpace_(other.usedSpace_),
      capacity_(other.capacity_),
      fileSystem_(other.fileSystem_),
      volumeName_(other.volumeName_),
      roleName_(other.roleName_),
      letter_(other.letter_),
      startSector_(other.startSector_),
      drive_(other.drive_),
      role_(other.role_),
      type_(Primary),
      bitLocker_(other.bitLocker_),
      isOSPartition_(other.isOSPartition_) {}

QUuid PartitionInfo::toUuid(const StorageApi::Guid& g) {
  // The bytes a2 a0 d0 eb give 0xebd0a0a2. The fourth byte is widened before its shift, since 0x80
  // or more would reach the sign bit of an int.
  const uint32_t data1 = g[0] | (g[1] << 8) | (g[2] << 16) | (static_cast<uint32_t>(g[3]) << 24);
  const uint16_t data2 = static_cast<uint16_t>(g[4] | (g[5] << 8));
  const uint16_t data3 = static_cast<uint16_t>(g[6] | (g[7] << 8));
  return QUuid(data1, data2, data3, g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

QString PartitionInfo::bitLockerString() const {
  // An unknown state shows no text, just like an unprotected volume. The field starts at 4, so a
  // partition whose state was never filled in shows none either.
  if (bitLocker_ == kBitLockerNotProtected || bitLocker_ == kBitLockerUnknown) return QString();
  return tr("BitLocker Encrypted");
}

void PartitionInfo::fillData(const StorageApi::sPartEntry& entry) {
  id_ = toUuid(entry.partitionId);
  fileSystem_ = QString::fromStdWString(entry.volume.fileSystem);
  volumeName_ = QString::fromStdWString(entry.volume.label);
  letter_ = entry.volume.letter;
  roleName_ = QString::fromStdWString(entry.name);
  // Stays in bytes, unlike the two sizes.
  startSector_ = entry.offset;

  // Without a drive letter there is no path to test, and the flag keeps its value, which is false
  // on a new object.
  if (letter_ >= 'A' && letter_ <= 'Z') {
    setIsOSPartition(folderExists(std::string(1, letter_) + ":\\Windows\\System32"));
  }

  const QUuid type = toUuid(entry.typeId);
  const uint64_t lengthSectors = entry.sectors;  // the partition length in 512-byte units
  // On a GPT disk these type ids outrank the entry's name: a basic data partition named "EFI"
  // still becomes BasicData, and its name gives way to the fixed text.
  if (entry.isGpt && type == kBasicDataType) {
    role_ = BasicData;
    roleName_ = QStringLiteral("Basic data partition");
  } else if (entry.isGpt && type == kRecoveryType) {
    role_ = Recovery;
    roleName_ = QStringLiteral("Recovery partition");
  } else if (entry.isGpt && type == kReservedType) {
    role_ = Reserved;
    roleName_ = QStringLiteral("Microsoft reserved partition");
    // No volume: the whole partition counts as used.
    capacity_ = lengthSectors;
    usedSpace_ = lengthSectors;
    // Leaves before the volume figures below can overwrite these sizes; bitLocker_ keeps its
    // earlier value.
    return;
  } else {
    const QString& name = roleName_;
    // The matching is case-sensitive and the first hit wins, so the order of the tests counts:
    // "EFI system partition" becomes System, and a name with both "Recovery" and "reserved"
    // becomes Recovery.
    if (name.contains(QLatin1String("system")) || name.contains(QLatin1String("EFI"))) {
      role_ = System;
    } else if (name.contains(QLatin1String("Extended"))) {
      role_ = Extended;
    } else if (name.contains(QLatin1String("Recovery"))) {
      role_ = Recovery;
    } else if (name.contains(QLatin1String("reserved"))) {
      role_ = Reserved;
    } else if (entry.isGpt && type == kRecoveryType) {
      role_ = Recovery;
    } else if (entry.isGpt && type == kBasicDataType) {
      role_ = BasicData;
    } else {
      role_ = Other;
    }
  }
  // The larger of the two lengths counts. A volume of 1048576 bytes is 2048 units, so in a
  // partition of 4096 units the capacity is 4096.
  capacity_ = qMax<quint64>(lengthSectors, entry.volume.capacity / 512);
  // The division drops a remainder: 1000 used bytes count as 1 unit.
  usedSpace_ = entry.volume.used / 512;
  bitLocker_ = entry.volume.bitLocker;
}

void PartitionInfo::setId(const QUuid& value) {
  if (assignIfChanged(id_, value)) emit dataChanged();
}
void PartitionInfo::setUsedSpace(qulonglong value) {
  if (assignIfChanged<quint64>(usedSpace_, value)) emit dataChanged();
}
void PartitionInfo::setCapacity(qulonglong value) {
  if (assignIfChanged<quint64>(capacity_, value)) emit dataChanged();
}
void PartitionInfo::setFileSystem(const QString& value) {
  if (assignIfChanged(fileSystem_, value)) emit dataChanged();
}
void PartitionInfo::setVolumeName(const QString& value) {
  if (assignIfChanged(volumeName_, value)) emit dataChanged();
}
void PartitionInfo::setRoleName(const QString& value) {
  if (assignIfChanged(roleName_, value)) emit dataChanged();
}
void PartitionInfo::setLetter(char value) {
  if (assignIfChanged(letter_, value)) emit dataChanged();
}
void PartitionInfo::setRole(ParttionRoles value) {
  if (assignIfChanged(role_, value)) emit dataChanged();
}
void PartitionInfo::setType(LogicalDiskTypes value) {
  if (assignIfChanged(type_, value)) emit dataChanged();
}
// Has its own signal, so a change of this flag does not make QML read again the properties tied to
// dataChanged.
void PartitionInfo::setIsOSPartition(bool value) {
  if (assignIfChanged(isOSPartition_, value)) emit isOSPartitionChanged();
}
