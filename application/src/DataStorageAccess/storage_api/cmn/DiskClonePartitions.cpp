/*
 * Copies the chosen partitions of one drive onto the partitions already laid out for them on
 * another. ClonePartitions opens both drives, pairs source and target records by position and
 * picks a way for each pair: robocopy for recovery partitions, a cluster copy for Windows volumes,
 * a file copy over drive letters for other data volumes, and raw sectors for the rest, EFI system
 * partitions excepted. The steps share the target records, which take up the new letters, and a
 * progress record that may be absent and carries the step, the failure text and the cancel
 * request. A failed file copy lets the loop go on, while other failures end it; the earliest
 * failure is the one returned.
 */
#include "cmn/DiskClonePartitions.h"

#include <QDebug>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "api/StorageApi.h"
#include "cmn/DiskCloneCluster.h"
#include "cmn/DiskCloneLayout.h"
#include "cmn/DiskCloneLetters.h"
#include "cmn/DiskCloneProgress.h"
#include "cmn/DiskCloneRobocopy.h"
#include "cmn/DiskCloneWindows.h"
#include "cmn/ProcUtil.h"

namespace DiskCloneUtil {

namespace {

constexpr uint8_t kBufferFill = 0x5A;
// Results of the partition copy's own steps.
constexpr auto kDriveNotOpened = static_cast<StorageApi::eRetCode>(4);
// Deleting, creating, bringing online and extending all end in this one result; the failure text
// tells them apart.
constexpr auto kDiskpartFailed = static_cast<StorageApi::eRetCode>(8);
constexpr auto kNoPartitionInfo = static_cast<StorageApi::eRetCode>(11);
// Used by the file copy only; the cluster copy returns FAIL when its new partition gets no letter.
constexpr auto kNoLetter = static_cast<StorageApi::eRetCode>(22);
constexpr auto kRobocopyFailed = static_cast<StorageApi::eRetCode>(23);
constexpr auto kRecoveryFailed = static_cast<StorageApi::eRetCode>(24);
constexpr auto kRawFailed = static_cast<StorageApi::eRetCode>(25);
// diskpart and the letters need a moment to settle after a new partition and around a letter.
constexpr DWORD kAfterCreateMs = 1000;
// Waited both before and after the letter is given in the cluster copy, so one second in all.
constexpr DWORD kAroundLetterMs = 500;

}  // namespace

// The remainder keeps the method within FILE_BEGIN, FILE_CURRENT and FILE_END (0 to 2); a 3 would
// wrap round to FILE_BEGIN.
StorageApi::eRetCode SeekAbsolute(HANDLE handle, int64_t offset, DWORD moveMethod) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  return SetFilePointerEx(handle, distance, nullptr, moveMethod % 3) ? StorageApi::OK : StorageApi::FAIL;
}

StorageApi::eRetCode CopyPartitionRaw(HANDLE source, uint64_t sourceOffset, uint64_t length, HANDLE target,
                                      uint64_t targetOffset, volatile StorageApi::sProgress* progress) {
  // Windows accepts only whole sectors at sector boundaries on a raw drive handle, so odd values
  // are refused before anything is written.
  if (sourceOffset % kSectorBytes || length % kSectorBytes || targetOffset % kSectorBytes)
    return StorageApi::INVALID_ARG;
  // The nothrow form turns a failed allocation into a result code instead of an exception.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kRawCopyBuffer]);
  if (!buffer) return StorageApi::OUT_OF_MEMORY;
  // The fill does not reach the target: each write takes only the `got` bytes that the read before
  // it put there.
  std::memset(buffer.get(), kBufferFill, kRawCopyBuffer);

  // The only seeks of the copy. From here each read and write moves its handle's own file pointer,
  // and both advance equally because a short write ends the loop. Nothing else may move these
  // pointers while the copy runs.
  if (SeekAbsolute(source, static_cast<int64_t>(sourceOffset), FILE_BEGIN) != StorageApi::OK ||
      SeekAbsolute(target, static_cast<int64_t>(targetOffset), FILE_BEGIN) != StorageApi::OK) {
    SetCloneStep(progress, STEP_RAW_SEEK);
    return StorageApi::FAIL;
  }

  auto* p = WritableProgress(progress);
  const uint64_t sectors = length / kSectorBytes;
  // A progress line needs more than a hundredth of the sectors, so fewer than 100 lines appear
  // before the closing 100%. With 1000 sectors this is 10, a line takes at least 11 sectors, and
  // at most 90 lines are printed. Below 100 sectors it is 0 and each chunk prints one.
  const uint64_t reportEvery = sectors / 100;
  uint64_t remaining = sectors;
  uint64_t chunk = kRawCopyBuffer / kSectorBytes;
  uint64_t sinceReport = 0;
  uint64_t reports = 0;
  bool complete = true;
  while (remaining > 0) {
    // Both values are in sectors; the smaller one keeps the last request from running past the
    // partition's end into whatever follows it.
    const DWORD want = static_cast<DWORD>(std::min(chunk, remaining) * kSectorBytes);
    DWORD got = 0;
    if (!ReadFile(source, buffer.get(), want, &got, nullptr)) {
      SetCloneStep(progress, STEP_RAW_READ);
      complete = false;
      break;
    }
    // A read that succeeds with no bytes means the source ended while sectors were still owed, so
    // the copy is incomplete and counts as failed.
    if (got == 0) {
      SetCloneStep(progress, STEP_RAW_NO_DATA);
      complete = false;
      break;
    }
    DWORD written = 0;
    // A short write loses the rest of what was read, as surely as a failed one.
    if (!WriteFile(target, buffer.get(), got, &written, nullptr) || written != got) {
      SetCloneStep(progress, STEP_RAW_WRITE);
      complete = false;
      break;
    }
    // A short read makes the following requests that short.
    chunk = got / kSectorBytes;
    if (chunk == 0) {
      // Less than a sector can be neither counted nor followed; the next request would ask for
      // nothing.
      SetCloneStep(progress, STEP_RAW_NO_DATA);
      complete = false;
      break;
    }
    // The count is in sectors, not bytes. Cancel is looked at once per chunk, after its write, so
    // an aborted copy leaves the target partly written.
    if (p) {
      p->current += chunk;
      if (p->cancel) {
        p->finish(StorageApi::ABORTED);
        return StorageApi::ABORTED;
      }
    }
    sinceReport += chunk;
    if (sinceReport > reportEvery) {
      std::printf("Progress: %llu%%\n", static_cast<unsigned long long>(++reports));
      sinceReport = 0;
    }
    // The minimum keeps the unsigned count from wrapping below zero, which would keep the loop
    // running.
    remaining -= std::min(chunk, remaining);
  }
  if (!complete) {
    std::printf("\n");
    std::fflush(stdout);
    return StorageApi::FAIL;
  }
  std::printf("Progress: 100%%\n");
  std::fflush(stdout);
  return StorageApi::OK;
}

namespace {

// The first partition that failed: what the record shows and the copy returns at its end.
struct FirstFailure {
  bool set = false;
  StorageApi::eRetCode result = StorageApi::OK;
  uint64_t step = STEP_NONE;
  std::string text;
};

// Only the first call fills `first`; each call writes it to the record again, because the steps of
// a later partition may have put their own text there. If partition 1 fails and then partition 3,
// the record still shows STEP_COPY_PARTITION + 1 and the text of partition 1.
void failPartition(volatile StorageApi::sProgress* progress, FirstFailure& first, size_t k, StorageApi::eRetCode result,
                   const std::string& text) {
  if (!first.set) first = {true, result, STEP_COPY_PARTITION + k, text};
  if (auto* p = WritableProgress(progress)) {
    p->step = first.step;
    p->setFailureText(first.text);
  }
}

// Reads the thread's last error when called, so it belongs before any other call that could change
// that value.
std::string withError(const char* text) {
  return text + std::to_string(GetLastError());
}

void setFailureText(volatile StorageApi::sProgress* progress, const std::string& text) {
  if (auto* p = WritableProgress(progress)) p->setFailureText(text);
}

std::string withDetail(const char* text, const std::string& detail) {
  return detail.empty() ? std::string(text) : std::string(text) + ": " + detail;
}

// The file copy of partition k from the source root to a new letter of the copy.
StorageApi::eRetCode copyFiles(char sourceLetter, const sDcDriveInfo& target, sDcPartInfo& t,
                               volatile StorageApi::sProgress* progress, std::string& text) {
  char targetLetter = '?';
  const StorageApi::eRetCode lettered = assignDriveLetter(target.index, t.pidx, targetLetter);
  if (lettered != StorageApi::OK) {
    // Stored on failure too: when the autorun policy could not be restored, the partition may
    // already hold this letter, and the record is where a caller can find it. Otherwise it stays
    // '?'.
    t.letter = targetLetter;
    text = AssignLetterFailureText(lettered);
    return kNoLetter;
  }
  t.letter = targetLetter;
  Trace(std::string("dest: ") + targetLetter);
  std::string why;
  const std::string sourceRoot = std::string(1, sourceLetter) + ":\\";
  const std::string targetRoot = std::string(1, targetLetter) + ":\\";
  if (RobocopyVolume(sourceRoot, targetRoot, t.psize, progress, &why) != StorageApi::OK) {
    text = withDetail("Failed to execute robocopy", why);
    return kRobocopyFailed;
  }
  return StorageApi::OK;
}

// The file copy of partition k; OK, or the result with the failure text. A source partition
// without a letter has one only for the copy: it is taken away again whatever the copy's end.
StorageApi::eRetCode filePath(const sDcDriveInfo& source, const sDcPartInfo& s, const sDcDriveInfo& target,
                              sDcPartInfo& t, volatile StorageApi::sProgress* progress, std::string& text) {
  // Works on a copy so that `s.letter` stays '?', which is how the end of this method knows that
  // the letter was temporary.
  char sourceLetter = s.letter;
  if (sourceLetter == '?') {
    const StorageApi::eRetCode lettered = assignDriveLetter(source.index, s.pidx, sourceLetter);
    if (lettered != StorageApi::OK) {
      // A letter given while the autorun policy could not be put back is not the source's to keep.
      if (sourceLetter != '?' &&
          ProcUtil::ExecDiskPartScript(GenScript_RemoveLetter(source.index, s.pidx), 2, nullptr) != 0)
        qWarning() << "The source's temporary letter" << QString(QChar(sourceLetter)) << "was not removed";
      text = AssignLetterFailureText(lettered);
      return kNoLetter;
    }
  }
  // The result is held until the temporary letter is gone; a failed removal is only logged and
  // does not change it.
  const StorageApi::eRetCode copied = copyFiles(sourceLetter, target, t, progress, text);
  if (s.letter == '?' && ProcUtil::ExecDiskPartScript(GenScript_RemoveLetter(source.index, s.pidx), 2, nullptr) != 0)
    qWarning() << "The source's temporary letter" << QString(QChar(sourceLetter)) << "was not removed";
  return copied;
}

// Ends every command with a line break, the last one included: "select disk 1" and "online disk"
// become two complete lines.
std::string diskpartLines(std::initializer_list<std::string> lines) {
  std::string script;
  for (const auto& line : lines) script += line + "\n";
  return script;
}

// The cluster copy of partition k into a new NTFS partition at the planned place. OK, or the
// result of the failed step with its failure text in the record.
StorageApi::eRetCode clusterPath(HANDLE sourceDrive, HANDLE targetDrive, const sDcPartInfo& s,
                                 const sDcDriveInfo& target, sDcPartInfo& t, char& clonedSystemLetter,
                                 volatile StorageApi::sProgress* progress) {
  if (auto* p = WritableProgress(progress)) p->preCount = s.usedBytes / kSectorBytes;
  PARTITION_INFORMATION_EX sourceEntry{}, targetEntry{};
  // Both entries are read before anything is deleted, so a missing partition on either side leaves
  // the target untouched. The target's entry is also needed later, when the partition it describes
  // is gone.
  if (!getPartitionInfo(sourceDrive, static_cast<int>(s.pidx), sourceEntry)) {
    qDebug() << "Failed to get partition info: " << GetLastError();
    setFailureText(progress, withError("Failed to get source partition information "));
    return kNoPartitionInfo;
  }
  if (!getPartitionInfo(targetDrive, static_cast<int>(t.pidx), targetEntry)) {
    qDebug() << "Failed to get partition info: " << GetLastError();
    setFailureText(progress, withError("Failed to get target partition information "));
    return kNoPartitionInfo;
  }
  // diskpart takes the size in MiB and the offset in KiB, both rounded up here: 1048577 bytes give
  // 2 MiB, and a start of 1048576 gives 1024 KiB. Values planned on whole MiB pass through
  // unchanged.
  const uint64_t sizeInMb = (t.psize + 0xFFFFF) / (1ull << 20);
  const uint64_t offsetInKb = (t.start + 1023) / 1024;
  qDebug() << "GenScript_CreatePart "
           << "size_in_mb: " << sizeInMb << "offset_in_kb: " << offsetInKb
           << "des quadpart: " << targetEntry.StartingOffset.QuadPart
           << "source quadpart: " << sourceEntry.StartingOffset.QuadPart << sourceEntry.PartitionLength.QuadPart;
  const std::string disk = "select disk " + std::to_string(target.index);
  const std::string partition = "select partition " + std::to_string(t.pidx);
  // The old partition has to go first, since the new one is created at the same place; `override`
  // makes diskpart delete it whatever its type.
  if (ProcUtil::ExecDiskPartScript(diskpartLines({"rescan", disk, partition, "delete partition override"}), 0,
                                   nullptr) != StorageApi::OK) {
    setFailureText(progress, withError("Failed to delete partition on target disk "));
    return kDiskpartFailed;
  }
  // Creating a partition also selects it, so the format needs no select line. Later steps address
  // the new partition by `t.pidx`, so it must come back under the number of the deleted one.
  if (ProcUtil::ExecDiskPartScript(diskpartLines({"rescan", disk,
                                                  "create partition primary size=" + std::to_string(sizeInMb) +
                                                      " offset=" + std::to_string(offsetInKb),
                                                  "format fs=ntfs quick"}),
                                   0, nullptr) != StorageApi::OK) {
    setFailureText(progress, withError("Failed to create partition on target disk "));
    return kDiskpartFailed;
  }
  Sleep(kAfterCreateMs);
  const std::string volume = std::string(1, s.letter) + ":";
  // For C the clusters are read from a shadow copy when the target record names one; otherwise the
  // live volume is the source.
  const char* shadow = s.letter == 'C' && !t.shadowDevicePath.empty() ? t.shadowDevicePath.c_str() : nullptr;
  // The clusters go to the offset read from the old entry, so that offset and the one given to
  // diskpart above must agree.
  const StorageApi::eRetCode copied =
      ClusterClone(volume.c_str(), volume.c_str(), static_cast<int>(target.index),
                   static_cast<uint64_t>(targetEntry.StartingOffset.QuadPart), progress, shadow);
  // No text is set here; the caller takes whatever the record holds.
  if (copied != StorageApi::OK) return copied;
  // Volumes on an offline disk cannot be given a letter, so this comes before the assignment.
  if (ProcUtil::ExecDiskPartScript(diskpartLines({disk, "online disk"}), 0, nullptr) != StorageApi::OK) {
    setFailureText(progress, "Failed to online disk");
    return kDiskpartFailed;
  }
  Sleep(kAroundLetterMs);
  char letter = '?';
  const StorageApi::eRetCode lettered = assignDriveLetter(target.index, t.pidx, letter);
  t.letter = letter;
  Sleep(kAroundLetterMs);
  if (s.letter == 'C') clonedSystemLetter = t.letter;
  // The file system arrives with the source's size, while the partition may be larger; this grows
  // it to fill the partition.
  if (ProcUtil::ExecDiskPartScript(diskpartLines({disk, partition, "extend filesystem"}), 0, nullptr) !=
      StorageApi::OK) {
    setFailureText(progress, "Failed to extend partition");
    return kDiskpartFailed;
  }
  // Checked only now so that the file system is extended even without a letter. If both steps
  // fail, the extension's failure is the one reported.
  if (lettered != StorageApi::OK) {
    setFailureText(progress, AssignLetterFailureText(lettered));
    return StorageApi::FAIL;
  }
  return StorageApi::OK;
}

}  // namespace

// Needs the target's partitions to exist already, with one target record for each source record in
// the same order. Letters given on the target stay in its records for the caller, and
// `clonedSystemLetter` is written only when the source volume is C and the cluster copy got as far
// as its letter.
StorageApi::eRetCode ClonePartitions(const sDcDriveInfo& source, sDcDriveInfo& target, char& clonedSystemLetter,
                                     volatile StorageApi::sProgress* progress) {
  if (source.partitions.size() != target.partitions.size()) return StorageApi::INVALID_ARG;
  HANDLE sourceDrive = INVALID_HANDLE_VALUE, targetDrive = INVALID_HANDLE_VALUE;
  if (StorageApi::OpenDevice(physicalDrivePath(source.index), sourceDrive) != StorageApi::OK) {
    qWarning() << "open file fail";
    setFailureText(progress, withError("Failed to open source drive "));
    return kDriveNotOpened;
  }
  if (StorageApi::OpenDevice(physicalDrivePath(target.index), targetDrive) != StorageApi::OK) {
    // The text is built before the handle is closed, since closing may replace the last error.
    const std::string text = withError("Failed to open target drive ");
    CloseDeviceHandle(sourceDrive);
    qWarning() << "open file fail";
    setFailureText(progress, text);
    return kDriveNotOpened;
  }
  auto* p = WritableProgress(progress);
  if (p) p->phase = PHASE_COPYING;
  FirstFailure first;
  for (size_t k = 0; k < source.partitions.size(); ++k) {
    qWarning() << "bcdeditLog " << k;
    Trace("Copy partition " + std::to_string(k));
    // A cancel seen here records no failure: the result is then OK, or that of an earlier failed
    // partition, so the caller has to look at the cancel flag itself.
    if (p && p->cancel) break;
    const sDcPartInfo& s = source.partitions[k];
    sDcPartInfo& t = target.partitions[k];
    // The order of these tests matters: the first match decides, so a recovery or Windows
    // partition that would also pass as a data volume still gets its own kind of copy.
    if (IsRecoveryPartition(s)) {
      std::string why;
      if (RobocopyRecovery(s.diskIndex, s.partNumber, t.diskIndex, t.partNumber, t.psize, progress, &why) !=
          StorageApi::OK) {
        failPartition(progress, first, k, kRecoveryFailed, withDetail("Failed to copy recovery", why));
        break;
      }
    } else if (s.letter == 'C' || isValidWindowsPartition(s.letter)) {
      const StorageApi::eRetCode copied =
          clusterPath(sourceDrive, targetDrive, s, target, t, clonedSystemLetter, progress);
      // The text is read back from the record because clusterPath leaves it there. An earlier file
      // copy failure still wins: if partition 0 ended with 23 and this one with 8, 23 is returned.
      if (copied != StorageApi::OK) {
        // Ends the copy at once: the phase stays at copying.
        failPartition(progress, first, k, copied, p ? p->failureText() : std::string());
        CloseDeviceHandle(sourceDrive);
        CloseDeviceHandle(targetDrive);
        return first.result;
      }
    } else if (IsDataVolume(s) || IsExFatPartition(s) || (!IsEfiPartition(s) && IsFat32Volume(s))) {
      // An EFI system partition is never copied, FAT32 or not: the boot repair formats and fills it.
      std::string text;
      const StorageApi::eRetCode copied = filePath(source, s, target, t, progress, text);
      // The other partitions are still worth copying.
      if (copied != StorageApi::OK) failPartition(progress, first, k, copied, text);
    } else if (!IsEfiPartition(s) &&
               CopyPartitionRaw(sourceDrive, s.start, s.psize, targetDrive, t.start, progress) != StorageApi::OK) {
      // The raw copy moves `s.psize` bytes, the source's length, so any extra room in a larger
      // target partition is left as it was.
      failPartition(progress, first, k, kRawFailed, "Failed to copy system partition");
      break;
    }
  }
  if (p) {
    p->setMessage("");
    // Reached after a cancel, a recovery failure or a raw failure as well, so this phase alone
    // does not mean that all partitions were copied.
    p->phase = PHASE_FINISHING;
    // Whatever ran after the first failure, the record names that one.
    if (first.set) {
      p->step = first.step;
      p->setFailureText(first.text);
    }
  }
  CloseDeviceHandle(sourceDrive);
  CloseDeviceHandle(targetDrive);
  return first.set ? first.result : StorageApi::OK;
}

}  // namespace DiskCloneUtil
