/*
 * Clones one drive onto another on the command's worker thread, with an export of the boot
 * configuration data taken beforehand in case the source loses its boot manager. prepare has to
 * run before the command is started, since execute works from the source, ranges and refusal it
 * records. execute exports, clones, rescans the target and merges it into DataStorage, then either
 * deletes the export or keeps it and blocks until another thread calls resume. The stamp taken at
 * the first export names the folder that the later restore and removal steps look for.
 */
#include "DiskCloneCmd.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QProcess>

#include "ChildProcess.h"
#include "DataStorage.h"
#include "ToolOperations.h"
#include "cmn/DiskCloneLayout.h"
#include "cmn/ErrorTexts.h"
#include "platform/win32.h"

namespace {

constexpr uint8_t kNvmeBus = 17;  // STORAGE_BUS_TYPE BusTypeNvme
constexpr int kBootDataCheckWaitMs = 30000;
const char kProgramFolder[] = "\\Velmora\\Velmora SSD Quillstone 2.0\\BDF_";

QDebug logLine() {
  return qDebug().noquote().nospace();
}

// APPDATA through the wide API: a profile path with characters the system code page cannot hold
// stays whole (the ANSI value would name another folder, with '?' in their place).
bool appDataPath(std::wstring& value) {
  wchar_t buffer[MAX_PATH + 1];
  // Returns the length without the terminator on success, but the size needed when the buffer is
  // too small. A result above MAX_PATH therefore means that the buffer holds no usable path.
  const DWORD n = GetEnvironmentVariableW(L"APPDATA", buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return false;
  value.assign(buffer, n);
  return true;
}

QString text(const std::wstring& s) {
  return QString::fromStdWString(s);
}

// The constant already ends with the start of the folder name, so stamp and suffix follow
// directly: BDF_<stamp>_before. Making and removing a backup both build the path here and have to
// pass the same stamp and suffix.
std::wstring backupFolder(const std::wstring& appData, const std::string& stamp, const char* suffix) {
  return appData + QString::fromLatin1(kProgramFolder).toStdWString() + QString::fromStdString(stamp).toStdWString() +
         QString::fromLatin1(suffix).toStdWString();
}

std::string localStamp() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString();
}

// Removes the folder and everything in it. True with `removed` the number of entries removed,
// false with the reason.
bool removeTree(const std::wstring& folder, uint64_t& removed, std::string& error) {
  // Works depth first, because RemoveDirectoryW takes only an empty directory. The count is added
  // to and never reset, so the caller starts it at zero; a folder with two files gives 3. The
  // first failure ends the walk, and what was deleted by then stays deleted.
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Nothing there: nothing to remove, and nothing wrong.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
    error = GetLastErrorText();
    return false;
  }
  bool ok = true;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ok = removeTree(path, removed, error);
    } else if (DeleteFileW(path.c_str())) {
      ++removed;
    } else {
      error = GetLastErrorText();
      ok = false;
    }
  } while (ok && FindNextFileW(find, &entry));
  // Closed before the directory is removed, since an open search handle can keep it from going
  // away.
  FindClose(find);
  if (!ok) return false;
  if (RemoveDirectoryW(folder.c_str())) {
    ++removed;
    return true;
  }
  error = GetLastErrorText();
  return false;
}

void removeFolder(const std::wstring& folder) {
  uint64_t removed = 0;
  std::string error;
  // An existing folder counts itself when removed, so success with a count of zero means that
  // there was no folder.
  if (!removeTree(folder, removed, error))
    logLine() << "Error deleting folder: " << QString::fromStdString(error);
  else if (removed)
    logLine() << "Folder deleted successfully: " << text(folder);
  else
    logLine() << "Folder does not exist or could not be deleted.";
}

void createFolder(const std::wstring& folder) {
  // Creates only the last level of the path, so the parent has to exist. A failure is just logged
  // here; backUpBootData notices it by the missing export.
  if (CreateDirectoryW(folder.c_str(), nullptr)) {
    logLine() << "Folder created successfully: " << text(folder);
    return;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS)
    logLine() << "Folder already exists or could not be created.";
  else
    logLine() << "Error creating folder: " << QString::fromStdString(GetLastErrorText());
}

// bcdedit with its arguments passed whole through the wide API; what it wrote.
QString runBcdedit(const QStringList& arguments) {
  // The exit code is not passed on, and the returned text may be an error message, so a caller
  // that needs the outcome has to check it in another way. After 30 seconds the process is killed,
  // and what it wrote until then is still returned.
  ChildProcess bcdedit;
  if (!bcdedit.start(ChildProcess::systemProgram(QStringLiteral("bcdedit.exe")), arguments))
    return QStringLiteral("bcdedit could not be started (error %1)").arg(bcdedit.error());
  if (!bcdedit.waitForFinished(kBootDataCheckWaitMs)) {
    bcdedit.kill();
    bcdedit.waitForFinished(kBootDataCheckWaitMs);
  }
  return QString::fromLocal8Bit(bcdedit.readAll());
}

// The backup of the system store into a fresh "BDF_<stamp><suffix>" folder. Empty when the
// exported store is there afterwards, else why not.
std::string backUpBootData(std::string& stamp, const char* suffix, const char* readFailure, bool logAppData) {
  // Set before anything can fail, so the caller's stamp changes even when no backup is made.
  stamp = localStamp();
  std::wstring appData;
  if (!appDataPath(appData)) {
    const DWORD code = GetLastError();
    logLine() << readFailure << code;
    return "the profile folder (APPDATA) cannot be read";
  }
  if (logAppData) logLine() << "Environment Variable Value: " << text(appData);
  const std::wstring folder = backupFolder(appData, stamp, suffix);
  // Success is judged below by the presence of bcdbackup alone, so a file left from an earlier
  // backup with the same stamp must not remain.
  removeFolder(folder);
  createFolder(folder);
  const QString output = runBcdedit({QStringLiteral("/export"), text(folder + L"\\bcdbackup")});
  if (GetFileAttributesW((folder + L"\\bcdbackup").c_str()) != INVALID_FILE_ATTRIBUTES) return std::string();
  logLine() << "The boot configuration data was not exported: " << output;
  return "bcdedit could not export the boot configuration data to " + text(folder).toStdString();
}

bool appDataForRestore(std::wstring& appData) {
  if (!appDataPath(appData)) {
    logLine() << "Failed to get environment variable. Error: " << GetLastError();
    return false;
  }
  logLine() << "Environment Variable Value: " << text(appData);
  return true;
}

// Looks the text up in the context "DiskCloneCmd"; without a matching translation Qt returns it
// unchanged.
QString translated(const char* text) {
  return QCoreApplication::translate("DiskCloneCmd", text);
}

}  // namespace

DiskCloneCmd::DiskCloneCmd(quint64 slotId) : DriveSlotCommand(slotId) {
  // Kept as a number for the check in prepare; without a drive in the slot it keeps its initial
  // value.
  if (drive()) targetNumber_ = drive()->index();
}

// Returns false both for an unknown source slot and for a refused target, but only the refusal
// fills refusal_. execute stops early on that text alone, not on the return value.
bool DiskCloneCmd::prepare(quint64 sourceSlot, const Ranges& ranges) {
  ranges_ = ranges;
  refusal_.clear();
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  if (sourceSlot >= static_cast<quint64>(drives.size())) {
    // The engine refuses a source name without a drive number.
    sourceName_.clear();
    return false;
  }
  const DriveInfo* source = drives[static_cast<int>(sourceSlot)];
  sourceName_ = source->name().toStdString();
  sourceNumber_ = source->index();
  sourceNotNvme_ = source->bustype() != kNvmeBus;
  sourceIsSystem_ = source->isSystemDrive();
  // An empty text means that the pair of drive numbers is accepted; otherwise it is the reason
  // that execute reports.
  refusal_ = DiskCloneUtil::UnsafeCloneTarget(sourceNumber_, targetNumber_);
  if (!refusal_.empty()) logLine() << "Clone refused: " << QString::fromStdString(refusal_);
  return refusal_.empty();
}

void DiskCloneCmd::execute() {
  logLine() << "DiskCloneCmd START";
  if (!refusal_.empty()) {
    // Neither drive is touched, and no boot data is saved for a clone that does not run.
    StorageApi::sProgress* record = progress();
    record->setFailureText(refusal_);
    record->finish(StorageApi::CONFLICT);
    emit finished(StorageApi::CONFLICT, QString::fromStdString(refusal_), failStepText(record->step));
    emit slotFinished(mapResultCode(StorageApi::CONFLICT), static_cast<qlonglong>(slotId()));
    logLine() << "DiskCloneCmd DONE";
    AbstractCommand::execute();
    return;
  }
  // A failed export does not stop the clone. Its reason stays in backupFailure_ and matters only
  // if the boot manager is missing later.
  doBackUp1();
  logLine() << "start clone from " << QString::fromStdString(sourceName_) << "to "
            << QString::fromStdString(deviceName());
  StorageApi::sProgress* record = progress();
  const StorageApi::eRetCode cloned =
      toolOperations()->cloneDrive(deviceName(), sourceName_, ranges_, sourceNotNvme_, clonedSystemLetter_, record);

  // Read again by its device name: drive numbers may have gaps, so the slot is no drive number.
  StorageApi::sDriveInfo rescanned;
  const StorageApi::eRetCode scanned = rescan(rescanned);
  // The clone is judged by its own result: a rescan that finds the target again (by its serial
  // number) is enough, even when it cannot read the target's S.M.A.R.T. data.
  if (scanned != StorageApi::OK) logLine() << "Rescan of the target: " << scanned;
  StorageApi::eRetCode result = cloned;
  const QString serialBefore = drive() ? drive()->serialNumber() : QString();
  if (!rescanned.name.empty() && QString::fromStdString(rescanned.identify.serial) == serialBefore) {
    logLine() << "Add drive again";
    DataStorage::instance()->updateFromScan(rescanned);
  } else {
    // Replaces the clone's own result, even an error: a target that is gone or answers with
    // another serial number is reported as not found.
    result = StorageApi::NOT_FOUND;
  }
  // Cancel outranks the results above, so a clone that returned OK while the flag was set still
  // ends as ABORTED.
  if (record->cancel) result = StorageApi::ABORTED;

  // The clone carried the "before" folder onto the copy of C:.
  if (clonedSystemLetter_ != '?') removeBCDBKTarget(clonedSystemLetter_);

  // Only a system source is checked, because bcdedit shows the store of the running system. If the
  // boot manager is missing, the "before" folder is kept for the restore; in the other case
  // removeBCDBK deletes it. The clone's result is not changed by this check.
  if (sourceIsSystem_ && !validateSourceBootData()) {
    doBackUp2();
    if (backupFailure_.empty()) {
      waitForResume();
    } else {
      // Nothing to put back: asking would offer a restore that does nothing.
      const std::string text =
          "The source drive's boot manager is missing after the clone, and no copy of its boot configuration data "
          "could be made before the clone: " +
          backupFailure_;
      logLine() << QString::fromStdString(text);
      // Reaches the receiver through the finished signal below, even when the result is OK.
      record->setFailureText(text);
    }
  } else {
    removeBCDBK();
  }

  record->finish(result);
  // The step is translated only for a failure: failStepText has no empty answer and would give
  // "CURRENT_STEP: 0" for step 0.
  const QString failStep = result == StorageApi::OK ? QString() : failStepText(record->step);
  emit finished(result, QString::fromStdString(record->failureText()), failStep);
  emit slotFinished(mapResultCode(result), static_cast<qlonglong>(slotId()));
  logLine() << "DiskCloneCmd DONE";
  AbstractCommand::execute();
}

// The flag is cleared before the signal, because a resume that arrives during the emit would
// otherwise be wiped out and the thread would wait on. The signal is sent without the mutex, which
// resume takes as well. The wait has no time limit, and cancel does not end it; the predicate
// sends the thread back to sleep after a spurious wake-up.
void DiskCloneCmd::waitForResume() {
  {
    std::lock_guard<std::mutex> locker(waitMutex_);
    resumed_ = false;
  }
  emit sourceBootDataCorrupted();
  std::unique_lock<std::mutex> locker(waitMutex_);
  waitCondition_.wait(locker, [this] { return resumed_; });
}

void DiskCloneCmd::resume() {
  {
    // Set under the mutex, so the change cannot fall between the waiter's test of the flag and its
    // sleep and be missed.
    std::lock_guard<std::mutex> locker(waitMutex_);
    resumed_ = true;
  }
  waitCondition_.notify_one();
}

void DiskCloneCmd::doBackUp1() {
  // An empty backupFailure_ afterwards means that there is an export to restore; execute relies on
  // this before it asks for a resume.
  backupFailure_ = backUpBootData(beforeStamp_, "_before", "Failed to get environment appDataPath. Error: ", false);
  if (!backupFailure_.empty()) {
    logLine() << "No copy of the boot configuration data before the clone: " << QString::fromStdString(backupFailure_);
  }
}

void DiskCloneCmd::doBackUp2() {
  // Exports the store as it stands after the clone into a folder of its own, leaving the "before"
  // copy alone. The outcome is not kept.
  backUpBootData(afterStamp_, "_after", "Failed to get environment variable. Error: ", true);
}

// Restores in spite of its name: imports the store that doBackUp1 exported. It needs the
// beforeStamp_ of that run, so it has to come before the next run sets a new one. On EFI systems
// /clean also deletes the existing firmware boot entries. The outcome is only logged.
void DiskCloneCmd::doBackUp() {
  std::wstring appData;
  if (!appDataForRestore(appData)) return;
  const QString output =
      runBcdedit({QStringLiteral("/import"), text(backupFolder(appData, beforeStamp_, "_before") + L"\\bcdbackup"),
                  QStringLiteral("/clean")});
  logLine() << "back up boot configuration data" << output;
}

void DiskCloneCmd::removeBCDBK() {
  std::wstring appData;
  if (!appDataForRestore(appData)) return;
  const std::wstring folder = backupFolder(appData, beforeStamp_, "_before");
  logLine() << "Back up boot configuration data" << text(folder);
  removeFolder(folder);
}

void DiskCloneCmd::removeBCDBKTarget(char letter) {
  std::wstring appData;
  if (!appDataForRestore(appData)) return;
  // Only a profile on C: was carried to the copy of C:.
  if (appData.empty() || appData[0] != L'C') return;
  // With letter E, a profile path starting with C:\Users becomes one starting with E:\Users, so
  // the folder removed is the one on the clone and not the source's own.
  appData[0] = static_cast<wchar_t>(letter);
  const std::wstring folder = backupFolder(appData, beforeStamp_, "_before");
  logLine() << "back up boot configuration data" << text(folder);
  removeFolder(folder);
}

bool DiskCloneCmd::validateSourceBootData() {
  QProcess bcdedit;
  bcdedit.start(QStringLiteral("cmd"), {QStringLiteral("/c"), QStringLiteral("bcdedit")});
  // On a timeout the output so far is still searched. No output at all, as when the command cannot
  // start, counts as a missing boot manager.
  if (!bcdedit.waitForFinished(kBootDataCheckWaitMs)) logLine() << "Error:" << bcdedit.errorString();
  const QByteArray output = bcdedit.readAllStandardOutput();
  logLine() << "bcdedit: " << QString::fromLocal8Bit(output);
  return output.contains("Windows Boot Manager");
}

// Steps are grouped by tens, so step 42 is reported as a failure to create partitions. Steps 70 to
// 78 carry a partition number: 70 is partition 1 and 78 is partition 9. Numbers outside the listed
// ranges, such as 60 or 79, are shown raw and untranslated.
QString DiskCloneCmd::failStepText(uint64_t step) {
  if (step == 10) return translated("The clone process failed to read info of drives.");
  if (step == 11) return translated("The clone process failed to check cloned partitions.");
  if (step == 12) return translated("The clone process failed to calculate target partitions.");
  if (step >= 20 && step <= 29) return translated("The clone process failed to create shadow copy.");
  if (step >= 30 && step <= 39) return translated("The clone process failed to create mount point for target volumes.");
  if (step >= 40 && step <= 49) return translated("The clone process failed to create partitions on target drive.");
  if (step >= 50 && step <= 59) return translated("The clone process failed to create shadows objects.");
  if (step >= 70 && step <= 78)
    return translated("The clone process failed to clone data of partitions %1").arg(step - 69);
  if (step >= 80 && step <= 89) return translated("The clone process failed to cleanup temporary files.");
  return QStringLiteral("CURRENT_STEP: %1").arg(step);
}
