/*
 * Snapshots the running C: volume through the Volume Shadow Copy Service and finds the device path
 * under which each snapshot can be read. ShadowCopy_Create goes through the selected partitions:
 * it takes a snapshot, stores its id in the record, then has vssadmin list that id and parses the
 * output for the path. The objects behind successful snapshots wait in a mutex-guarded list shared
 * with ShadowCopy_Cleanup. The clean-up must get the same records back, since it builds its delete
 * commands from the ids stored there.
 */
#include "cmn/DiskCloneShadow.h"

#include <QDebug>
#include <cstdio>
#include <mutex>

#include "cmn/ProcUtil.h"
#include "platform/win32.h"

using namespace DiskCloneUtil;

namespace {

constexpr StorageApi::eRetCode kVssadminNotStarted = static_cast<StorageApi::eRetCode>(6);
constexpr StorageApi::eRetCode kNoShadowDevice = static_cast<StorageApi::eRetCode>(7);
const std::string kShadowDeviceMarker = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";
constexpr size_t kCommandChars = 1024;
// A copy backup leaves the files' backup history alone; the snapshot goes when the set is released
// or deleted, never kept for automatic recovery.
constexpr LONG kSnapshotContext = VSS_CTX_BACKUP | VSS_VOLSNAP_ATTR_NO_AUTORECOVERY;

// A backup snapshot lives as long as the backup components object that took it: the objects are
// kept here until the clean-up, which deletes the snapshots and then lets the objects go.
std::mutex g_heldMutex;
// Holds one reference per successful snapshot; a failed attempt releases its object at once and
// never gets here.
std::vector<IVssBackupComponents*> g_heldBackups;

void reportVssFailure(const char* message, HRESULT hr) {
  std::fprintf(stderr, "%s%x\n", message, static_cast<unsigned>(hr));
  std::fflush(stderr);
}

// `format` must hold exactly one %s, which takes the id; a line longer than 1023 characters would
// be cut.
std::string vssadminLine(const char* format, const std::string& id) {
  char line[kCommandChars];
  std::snprintf(line, sizeof line, format, id.c_str());
  return line;
}

void release(IUnknown*& object) {
  if (object) object->Release();
  object = nullptr;
}

// A call whose failure is only reported: on success its operation is waited for and released.
void runReportedOnly(HRESULT hr, IVssAsync*& async, const char* message) {
  if (FAILED(hr)) {
    reportVssFailure(message, hr);
    return;
  }
  // Waiting keeps the steps in order: the next call on the backup object starts only after this
  // operation has ended. The pointer is cleared so that the caller can reuse it.
  async->Wait();
  async->Release();
  async = nullptr;
}

// The snapshot steps on a backup components object; the snapshot id on success, with the
// DoSnapshotSet operation handed out to be released by the caller.
bool snapshotC(IVssBackupComponents* backup, VSS_ID& snapshotId, IVssAsync*& snapshotAsync) {
  HRESULT hr = backup->InitializeForBackup(nullptr);
  if (FAILED(hr)) return reportVssFailure("Failed to initialize for backup: ", hr), false;
  // No component selection, bootable system state included, copy type, no partial-file support.
  hr = backup->SetBackupState(false, true, VSS_BT_COPY, false);
  if (FAILED(hr)) return reportVssFailure("Failed to SetBackupState for backup: ", hr), false;
  hr = backup->SetContext(kSnapshotContext);
  if (FAILED(hr)) return reportVssFailure("Failed to set context: ", hr), false;

  IVssAsync* async = nullptr;
  runReportedOnly(backup->GatherWriterMetadata(&async), async, "Failed to gather writer metadata: ");

  VSS_ID setId{};
  hr = backup->StartSnapshotSet(&setId);
  if (FAILED(hr)) return reportVssFailure("Failed to start snapshot set: ", hr), false;
  // A writable array, because AddToSnapshotSet takes a non-const string.
  wchar_t volume[] = L"C:\\";
  const VSS_ID anyProvider{};
  // Fills in the id of this one snapshot, not of the set; it is what vssadmin later gets as
  // /shadow.
  hr = backup->AddToSnapshotSet(volume, anyProvider, &snapshotId);
  if (FAILED(hr)) return reportVssFailure("Failed to add C:\\ to snapshot set: ", hr), false;

  hr = backup->PrepareForBackup(&async);
  if (FAILED(hr)) return reportVssFailure("Failed to prepare for backup: ", hr), false;
  hr = async->Wait();
  async->Release();
  async = nullptr;
  if (FAILED(hr)) return reportVssFailure("Preparation for backup failed during waiting: ", hr), false;

  hr = backup->DoSnapshotSet(&snapshotAsync);
  if (FAILED(hr)) return reportVssFailure("Failed to create snapshot: ", hr), false;
  // DoSnapshotSet only starts the work; the snapshot exists once the wait has succeeded.
  hr = snapshotAsync->Wait();
  if (FAILED(hr)) {
    // Released here so that the caller gets a null operation on every failure path.
    snapshotAsync->Release();
    snapshotAsync = nullptr;
    return reportVssFailure("Snapshot creation failed during waiting: ", hr), false;
  }

  // The snapshot already exists, so a failure in these two closing calls is reported but does not
  // turn the result into false.
  runReportedOnly(backup->BackupComplete(&async), async, "Failed to complete backup: ");
  runReportedOnly(backup->GatherWriterStatus(&async), async, "Failed to gather writer status after BackupComplete: ");
  return true;
}

}  // namespace

bool IsSelectedSystemPartition(const sDcPartInfo& partition) {
  return IsDataVolume(partition) && partition.isSystem;
}

std::string ShadowCopy_TakeSnapshot() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // COM security can be set only once per process. The result is not looked at, so a later
  // snapshot goes on with the settings already in force.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IMPERSONATE,
                       nullptr, EOAC_STATIC_CLOAKING, nullptr);
  IVssBackupComponents* backup = nullptr;
  const HRESULT hr = CreateVssBackupComponents(&backup);
  if (FAILED(hr)) {
    reportVssFailure("Failed to create VSS backup components: ", hr);
    CoUninitialize();
    return {};
  }
  VSS_ID snapshotId{};
  IVssAsync* snapshotAsync = nullptr;
  const bool taken = snapshotC(backup, snapshotId, snapshotAsync);
  std::string id;
  if (taken) {
    wchar_t text[40] = {};
    // A GUID in braces takes 38 characters plus the terminator, so 40 are enough.
    StringFromGUID2(snapshotId, text, 40);
    for (const wchar_t* c = text; *c; ++c) id.push_back(static_cast<char>(*c));  // the id is ASCII
    std::printf("Snapshot created successfully for C:\\, SnapshotSetId: %s\n", id.c_str());
    std::fflush(stdout);
  }
  // release() takes a reference to an IUnknown pointer, to which an IVssAsync pointer cannot bind,
  // hence the copy. It is null when the snapshot failed, which release() accepts.
  IUnknown* async = snapshotAsync;
  release(async);
  if (taken) {
    std::lock_guard<std::mutex> lock(g_heldMutex);
    g_heldBackups.push_back(backup);
  } else {
    backup->Release();
  }
  CoUninitialize();
  return id;
}

StorageApi::eRetCode ShadowCopy_ParseVolume(const std::string& output, std::string& devicePath) {
  size_t begin = 0;
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(begin, end - begin);
    // After a last line without a line end this is one past the size, which ends the loop.
    begin = end + 1;
    if (line.size() < kShadowDeviceMarker.size()) continue;
    const size_t at = line.find(kShadowDeviceMarker);
    if (at == std::string::npos) continue;
    // Cuts off the label before the path: "  Volume:
    // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3" gives the part from "\\?\" on, with the 3.
    // The carriage return left by a CR LF line end is then removed, as it would become part of the
    // path.
    devicePath = line.substr(at);
    if (!devicePath.empty() && devicePath.back() == '\r') devicePath.pop_back();
    return StorageApi::OK;
  }
  return StorageApi::NOT_FOUND;
}

StorageApi::eRetCode ShadowCopy_Create(std::vector<sDcPartInfo>& partitions) {
  for (sDcPartInfo& p : partitions) {
    if (!IsSelectedSystemPartition(p)) continue;
    std::string id = ShadowCopy_TakeSnapshot();
    // The braces go because both vssadmin formats add their own: "{1A-2B}" is stored as "1A-2B"
    // and passed as "{1A-2B}".
    std::string bare;
    for (char c : id)
      if (c != '{' && c != '}') bare.push_back(c);
    // Stored before vssadmin runs, so a snapshot whose path cannot be found can still be deleted
    // by the clean-up.
    p.shadowCopyId = bare;
    std::string output;
    if (ProcUtil::ExecCommandCapture(vssadminLine("vssadmin list shadows /shadow=\"{%s}\"", bare), &output) != 0) {
      qWarning() << "Exec command get shaodw volume fail";
      return kVssadminNotStarted;
    }
    if (ShadowCopy_ParseVolume(output, p.shadowDevicePath) != StorageApi::OK) {
      qWarning() << "Parse shadow volume fail";
      return kNoShadowDevice;
    }
  }
  return StorageApi::OK;
}

StorageApi::eRetCode ShadowCopy_Cleanup(std::vector<sDcPartInfo>& partitions) {
  qDebug() << "Shadow copy clean up";
  std::string command;
  for (const sDcPartInfo& p : partitions) {
    if (!IsSelectedSystemPartition(p)) continue;
    // With "&" the next delete runs even if the one before it failed; "&&" would stop at the first
    // failure.
    if (!command.empty()) command += " & ";
    command += vssadminLine("vssadmin delete shadows /shadow=\"{%s}\" /Quiet", p.shadowCopyId);
  }
  ProcUtil::ExecCommandOnly(command);
  // A snapshot that vssadmin could not delete goes with the object that took it.
  std::vector<IVssBackupComponents*> held;
  {
    std::lock_guard<std::mutex> lock(g_heldMutex);
    // Swapping empties the shared list under the lock, so the releases run outside it and a
    // snapshot taken meanwhile waits for the next clean-up.
    held.swap(g_heldBackups);
  }
  for (IVssBackupComponents* backup : held) backup->Release();
  return StorageApi::OK;
}
