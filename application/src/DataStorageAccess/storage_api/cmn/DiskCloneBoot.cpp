#include "cmn/DiskCloneBoot.h"

#include <QByteArray>
#include <QDebug>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <sstream>

#include "cmn/DiskCloneLetters.h"
#include "cmn/DiskCloneWindows.h"
#include "cmn/ProcUtil.h"
#include "platform/win32.h"

namespace DiskCloneUtil {

namespace {

// The partition of the running Windows, copied: the one the volume list marked as the system's,
// else the first data volume holding a complete Windows tree. '?' when neither has a letter.
char findWindowsLetter(const sDcDriveInfo& target) {
  for (const sDcPartInfo& p : target.partitions) {
    if (IsDataVolume(p) && p.isSystem) {
      if (p.letter != '?') return p.letter;
      break;
    }
  }
  for (const sDcPartInfo& p : target.partitions) {
    if (!IsDataVolume(p) || p.letter == '?' || !isValidWindowsPartition(p.letter)) continue;
    Trace("Found Win OS partitions: ");
    return p.letter;
  }
  return '?';
}

// The store shows the copy once a boot loader names a device, or the enumeration names the
// copy's letter anywhere.
bool storeShowsCopy(const BcdElements& bootLoader, const std::string& enumeration, char windowsLetter) {
  if (bootLoader.count("device")) return true;
  return enumeration.find(std::string(1, windowsLetter) + ":") != std::string::npos;
}

bool runFinished(QProcess& process, const QStringList& arguments) {
  process.start(QStringLiteral("cmd"), arguments, QIODevice::ReadWrite);
  if (process.waitForFinished(kBcdCheckWaitMs)) return true;
  qDebug() << "Error:" << process.errorString();
  return false;
}

// Reads the new store back until it shows the copy. OK, or why it could not be read.
StorageApi::eRetCode checkStore(char efiLetter, char windowsLetter) {
  const QString folder = QStringLiteral("%1:\\EFI\\Microsoft\\Boot").arg(QChar(efiLetter));
  QProcess inFolder;
  inFolder.setWorkingDirectory(folder);
  BcdElements bootManager;
  BcdElements bootLoader;
  for (int attempt = 0;; ++attempt) {
    qWarning() << "bcdboot run count " << attempt;
    bootManager.clear();
    bootLoader.clear();
    if (!runFinished(inFolder, {QStringLiteral("/c"), QStringLiteral("cd"), folder}))
      return static_cast<StorageApi::eRetCode>(0xFFFFFFFF);
    if (!runFinished(inFolder, {QStringLiteral("/c"), QStringLiteral("bcdedit"), QStringLiteral("/store"),
                                QStringLiteral("BCD"), QStringLiteral("/enum")}))
      return kRepairStoreNotRead;
    const QByteArray output = inFolder.readAllStandardOutput();
    const std::string enumeration(output.constData(), static_cast<size_t>(output.size()));
    std::istringstream text(enumeration);
    ParseBcdEnum(bootManager, bootLoader, text);

    // The system's own store, for the log only.
    QProcess system;
    runFinished(system, {QStringLiteral("/c"), QStringLiteral("bcdedit")});
    qDebug() << "bcdedit: " << system.readAllStandardOutput();

    if (attempt + 1 > kBcdCheckAttempts) return kRepairStoreNotRead;
    if (storeShowsCopy(bootLoader, enumeration, windowsLetter)) return StorageApi::OK;
  }
}

}  // namespace

StorageApi::eRetCode RepairPartitions(sDcDriveInfo& target, bool sourceNotNvme) {
  qDebug() << "RepairPartitions:";
  if (target.partitions.empty()) return StorageApi::OK;

  const char windowsLetter = findWindowsLetter(target);
  if (windowsLetter == '?') return StorageApi::OK;

  const std::string hiveCommand = deleteMountedDevices(windowsLetter, sourceNotNvme);
  if (hiveCommand.empty()) {
    qWarning() << "Fail to load system file to windows registry";
    return kRepairHiveNotLoaded;
  }
  // Clears the copy's mounted devices and unloads its hive. Whatever reg answered, the copy is
  // judged by its hive: with the source's mappings left, it would give C: to a partition it lacks.
  RunOfflineHiveCommand(hiveCommand);
  if (!CopyHiveEdited(windowsLetter)) {
    qWarning() << "The copy's registry was not prepared for its own start";
    return kRepairHiveNotEdited;
  }

  const sDcPartInfo* efi = nullptr;
  for (const sDcPartInfo& p : target.partitions) {
    if (IsEfiPartition(p)) {
      efi = &p;
      break;
    }
  }
  if (!efi) return StorageApi::OK;

  if (ProcUtil::ExecDiskPartScript(GenScript_FormatFat32(target.index, efi->pidx), 2, nullptr) != 0)
    return kRepairEfiNotFormatted;

  Sleep(500);
  char efiLetter = '?';
  if (assignDriveLetter(target.index, efi->pidx, efiLetter) != 0) {
    if (efiLetter != '?') ProcUtil::ExecDiskPartScript(GenScript_RemoveLetter(target.index, efi->pidx), 2, nullptr);
    return kRepairNoEfiLetter;
  }
  Sleep(500);

  char command[1024];
  std::snprintf(command, sizeof command, "bcdboot %c:\\Windows /s %c: /f UEFI", windowsLetter, efiLetter);
  qDebug() << "bcdboot command" << command;
  const StorageApi::eRetCode bcdboot = ProcUtil::ExecCommandOnly(command);

  StorageApi::eRetCode result = checkStore(efiLetter, windowsLetter);
  if (result == StorageApi::OK) result = bcdboot;

  // The letter was only for bcdboot and the check: a disk that failed its repair must not keep
  // it either.
  qDebug() << "remove EFI letter";
  ProcUtil::ExecDiskPartScript(GenScript_RemoveLetter(target.index, efi->pidx), 2, nullptr);
  Sleep(500);
  return result;
}

}  // namespace DiskCloneUtil
