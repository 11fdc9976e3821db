// The clone driver: one synchronous call that runs the clone's steps in order,
// leaves the code of a failed step in the progress record and puts back what
// the clone changed when it fails.
#include <QDebug>

#include <cctype>
#include <string>

#include "api/StorageApi.h"
#include "cmn/DiskCloneBoot.h"
#include "cmn/DiskCloneLayout.h"
#include "cmn/DiskClonePartitions.h"
#include "cmn/DiskClonePrepare.h"
#include "cmn/DiskCloneShadow.h"
#include "cmn/DiskCloneUtil.h"
#include "cmn/ProcUtil.h"
#include "platform/win32.h"

namespace DiskCloneUtil {

namespace {

constexpr StorageApi::eRetCode kAutomountFailed = static_cast<StorageApi::eRetCode>(1);
constexpr StorageApi::eRetCode kReadOnlyNotCleared = static_cast<StorageApi::eRetCode>(2);

constexpr int kNoAutoMountUnreadable = -2;

// The mount manager's NoAutoMount: -1 when the value is absent (or holds no 32-bit number),
// kNoAutoMountUnreadable when the registry does not answer. Only the registry tells the two apart.
int readNoAutoMount() {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mountmgr", 0,
                             KEY_READ | KEY_WOW64_64KEY, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return -1;
  if (rc == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    rc = RegQueryValueExW(key, L"NoAutoMount", nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_MORE_DATA) return -1;
    if (rc == ERROR_SUCCESS) return type == REG_DWORD && size == sizeof data ? static_cast<int>(data) : -1;
  }
  qWarning() << "The mount manager's NoAutoMount cannot be read, error" << rc;
  return kNoAutoMountUnreadable;
}

// The number that begins at the first decimal digit of a drive name.
bool driveNumberOf(const std::string& name, uint32_t& number) {
  size_t i = 0;
  while (i < name.size() && !std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  if (i == name.size()) return false;
  uint64_t n = 0;
  for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
    if (n > UINT32_MAX) return false;
  }
  number = static_cast<uint32_t>(n);
  return true;
}

std::string clearReadOnlyScript(uint32_t disk) {
  return "rescan\nselect disk " + std::to_string(disk) + "\nattributes disk clear readonly \n";
}

// A step that failed because a drive went away says which drive: its own text (a layout that
// cannot be read, a script that failed) would send the user looking for the wrong fault. The
// step's own text stays first, as callers and logs go by it, and so does the system's last error.
void nameGoneDrive(StorageApi::sProgress& p, uint32_t source, uint32_t target) {
  const DWORD lastError = GetLastError();
  std::string gone = GoneCloneDrive(source, target);
  SetLastError(lastError);
  if (gone.empty()) return;
  const std::string text = p.failureText();
  if (text.empty()) {
    p.setFailureText(gone);
    return;
  }
  gone[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(gone[0])));
  p.setFailureText(text + ": " + gone);
}

class CloneRun {
 public:
  CloneRun(StorageApi::sProgress& progress, uint32_t source, uint32_t target, int noAutoMount)
      : p_(progress), source_(source), target_(target), noAutoMount_(noAutoMount) {}

  sDcDriveInfo source;
  sDcDriveInfo planned;

  bool cancelled() const { return p_.cancel.load() != 0; }

  // A step failed: its text and code go into the record.
  StorageApi::eRetCode failed(StorageApi::eRetCode result, uint64_t step, const std::string& text) {
    p_.setFailureText(text);
    p_.step = step;
    return end(result);
  }
  // Puts back what the clone changed; the result of the step that ended it, or
  // ABORTED.
  StorageApi::eRetCode end(StorageApi::eRetCode result) {
    if (result != StorageApi::OK && !cancelled()) nameGoneDrive(p_, source_, target_);
    Trace("Clone Final Step:" + std::to_string(p_.step.load()) + "- ErrorCode:" + std::to_string(GetLastError()));
    onlineDisk(target_);
    ShadowCopy_Cleanup(planned.partitions);
    Sleep(500);
    if (noAutoMount_ == 1) automountTurn(false);
    return cancelled() ? StorageApi::ABORTED : result;
  }

 private:
  StorageApi::sProgress& p_;
  uint32_t source_;
  uint32_t target_;
  int noAutoMount_;
};

}  // namespace

StorageApi::eRetCode HandleCloneDrive_ShadowCopy(const std::string& target, const std::string& source,
                                                 const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                                 bool sourceNotNvme, char& clonedSystemLetter,
                                                 volatile StorageApi::sProgress* progress) {
  // The record's fields are atomics or sit behind its own lock.
  StorageApi::sProgress& p = *const_cast<StorageApi::sProgress*>(progress);
  StorageApi::StartProgress(p, 0);
  p.phase = PHASE_PREPARING;

  // COM stays as this thread had it once the clone is over: a caller's thread may need another
  // apartment afterwards.
  struct ComScope {
    HRESULT hr;
    ~ComScope() {
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  } com{CoInitializeEx(nullptr, COINIT_MULTITHREADED)};
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IMPERSONATE,
                       nullptr, EOAC_STATIC_CLOAKING, nullptr);

  const int noAutoMount = readNoAutoMount();
  // Automount switched on for the clone could not be put back as the user had it after a failure.
  if (noAutoMount == kNoAutoMountUnreadable) {
    p.setFailureText("Failed to read the automount setting");
    return kAutomountFailed;
  }
  if (noAutoMount != 0 && !automountTurn(true)) {
    p.setFailureText("Failed to enable automount");
    return kAutomountFailed;
  }

  uint32_t sourceNumber = 0;
  if (!driveNumberOf(source, sourceNumber)) {
    qWarning() << "Get source drive index";
    p.setFailureText("Invalid source drive index");
    return StorageApi::INVALID_ARG;
  }
  uint32_t targetNumber = 0;
  if (!driveNumberOf(target, targetNumber)) {
    qWarning() << "Get destination drive index";
    p.setFailureText("Invalid target drive index");
    return StorageApi::INVALID_ARG;
  }

  // A wipe of the source or of the running system's disk loses what the clone was to copy: refused
  // before anything touches the target.
  const std::string unsafe = UnsafeCloneTarget(sourceNumber, targetNumber);
  if (!unsafe.empty()) {
    qWarning() << unsafe.c_str();
    p.setFailureText(unsafe);
    if (noAutoMount == 1) automountTurn(false);
    return StorageApi::CONFLICT;
  }

  onlineDisk(targetNumber);
  if (ProcUtil::ExecDiskPartScript(clearReadOnlyScript(targetNumber), 0, nullptr) != 0) {
    p.setFailureText("Failed to clear readonly");
    nameGoneDrive(p, sourceNumber, targetNumber);
    return kReadOnlyNotCleared;
  }

  CloneRun run(p, sourceNumber, targetNumber, noAutoMount);
  StorageApi::eRetCode r = GetDriveInfo(sourceNumber, run.source);
  if (r != StorageApi::OK)
    return run.failed(r, STEP_GET_DRIVE_INFO, StepFailureText(STEP_GET_DRIVE_INFO) + std::to_string(GetLastError()));
  r = FilterPartition(ranges, run.source);
  if (r != StorageApi::OK) return run.failed(r, STEP_FILTER_PARTITION, StepFailureText(STEP_FILTER_PARTITION));
  if (run.cancelled()) return run.end(r);
  r = GenDestRange(run.source, targetNumber, run.planned);
  if (r != StorageApi::OK) return run.failed(r, STEP_GEN_DEST_RANGE, StepFailureText(STEP_GEN_DEST_RANGE));

  // From here on every step changes the target or the system: a cancel is
  // looked at right before each, so that one that came in meanwhile leaves the
  // target as it was.
  if (run.cancelled()) return run.end(r);
  r = RemovePartTable(targetNumber);
  if (r != StorageApi::OK) return run.failed(r, STEP_REMOVE_PART_TABLE, StepFailureText(STEP_REMOVE_PART_TABLE));
  if (run.cancelled()) return run.end(r);

  r = ShadowCopy_Create(run.planned.partitions);
  if (r != StorageApi::OK) return run.failed(r, STEP_SHADOW_COPY_CREATE, StepFailureText(STEP_SHADOW_COPY_CREATE));
  if (run.cancelled()) return run.end(r);

  std::string script;
  r = GenScript_RemovePart(run.planned, script);
  if (r != StorageApi::OK)
    return run.failed(r, STEP_GEN_SCRIPT_REMOVE_PART, StepFailureText(STEP_GEN_SCRIPT_REMOVE_PART));
  if (run.cancelled()) return run.end(r);
  r = static_cast<StorageApi::eRetCode>(ProcUtil::ExecDiskPartScript(script, 0, nullptr));
  if (r != StorageApi::OK)
    return run.failed(r, STEP_RUN_SCRIPT_REMOVE_PART, StepFailureText(STEP_RUN_SCRIPT_REMOVE_PART));
  if (run.cancelled()) return run.end(r);

  r = GenScript_CreatePart(run.planned, script);
  if (r != StorageApi::OK)
    return run.failed(r, STEP_GEN_SCRIPT_CREATE_PART, StepFailureText(STEP_GEN_SCRIPT_CREATE_PART));
  if (run.cancelled()) return run.end(r);
  r = static_cast<StorageApi::eRetCode>(ProcUtil::ExecDiskPartScript(script, 4, nullptr));
  if (r != StorageApi::OK)
    return run.failed(r, STEP_RUN_SCRIPT_CREATE_PART, StepFailureText(STEP_RUN_SCRIPT_CREATE_PART));
  if (run.cancelled()) return run.end(r);

  r = VerifyPartitions(targetNumber, run.planned);
  if (r != StorageApi::OK) return run.failed(r, STEP_VERIFY_PARTITIONS, StepFailureText(STEP_VERIFY_PARTITIONS));
  if (run.cancelled()) return run.end(r);

  p.total = ProgressTotalSectors(run.source.partitions);
  r = ClonePartitions(run.source, run.planned, clonedSystemLetter, progress);
  if (r != StorageApi::OK || run.cancelled()) return run.end(r);

  r = RepairPartitions(run.planned, sourceNotNvme);
  if (r != StorageApi::OK) {
    p.setFailureText("Failed to repair system partition");
    return run.end(r);
  }
  if (run.cancelled()) return run.end(r);

  r = ShadowCopy_Cleanup(run.planned.partitions);
  if (r != StorageApi::OK) return run.failed(r, STEP_SHADOW_COPY_CLEANUP, StepFailureText(STEP_SHADOW_COPY_CLEANUP));
  if (run.cancelled()) return run.end(r);

  // Automount stays on after a clone that worked.
  p.step = STEP_COMPLETE;
  return StorageApi::OK;
}

}  // namespace DiskCloneUtil
