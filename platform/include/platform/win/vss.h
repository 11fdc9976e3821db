// The Volume Shadow Copy Service as a backup program (a requester) uses it: the backup
// components object, its asynchronous operations, snapshot contexts and the VSS result codes.
// Written from the public documentation of vss.h, vsbackup.h and vsserror.h.
#pragma once

#include "platform/win/basetypes.h"
#include "platform/win/com.h"
#include "platform/win/kernel32.h"

// ---- result codes -------------------------------------------------------------------------------

#define VSS_E_BAD_STATE ((HRESULT)0x80042301L)
// The cast turns the positive literal into a negative HRESULT, which is what FAILED tests for.
#define VSS_E_UNEXPECTED ((HRESULT)0x80042302L)
#define VSS_E_PROVIDER_NOT_REGISTERED ((HRESULT)0x80042304L)
#define VSS_E_PROVIDER_VETO ((HRESULT)0x80042306L)
#define VSS_E_OBJECT_NOT_FOUND ((HRESULT)0x80042308L)
// The three asynchronous states are success codes with the top bit clear. SUCCEEDED is true even
// for a cancelled operation, so compare with the exact value.
#define VSS_S_ASYNC_PENDING ((HRESULT)0x00042309L)
#define VSS_S_ASYNC_FINISHED ((HRESULT)0x0004230AL)
#define VSS_S_ASYNC_CANCELLED ((HRESULT)0x0004230BL)
#define VSS_E_VOLUME_NOT_SUPPORTED ((HRESULT)0x8004230CL)
#define VSS_E_OBJECT_ALREADY_EXISTS ((HRESULT)0x8004230DL)
#define VSS_E_UNEXPECTED_PROVIDER_ERROR ((HRESULT)0x8004230FL)
#define VSS_E_FLUSH_WRITES_TIMEOUT ((HRESULT)0x80042313L)
#define VSS_E_UNEXPECTED_WRITER_ERROR ((HRESULT)0x80042315L)
// Another snapshot set is still being created. The condition passes, so a later attempt can
// succeed.
#define VSS_E_SNAPSHOT_SET_IN_PROGRESS ((HRESULT)0x80042316L)
#define VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED ((HRESULT)0x80042317L)
#define VSS_E_INSUFFICIENT_STORAGE ((HRESULT)0x8004231FL)

// ---- types --------------------------------------------------------------------------------------

using VSS_ID = GUID;
using VSS_PWSZ = WCHAR*;
using VSS_TIMESTAMP = LONGLONG;

enum VSS_BACKUP_TYPE {
  VSS_BT_UNDEFINED = 0,
  VSS_BT_FULL = 1,
  VSS_BT_INCREMENTAL = 2,
  VSS_BT_DIFFERENTIAL = 3,
  VSS_BT_LOG = 4,
  VSS_BT_COPY = 5,
  VSS_BT_OTHER = 6,
};

// Tells DeleteSnapshots what its SourceObjectId names: one snapshot or a whole set.
// VSS_OBJECT_TYPE_COUNT is a bound, not a kind of object.
enum VSS_OBJECT_TYPE {
  VSS_OBJECT_UNKNOWN = 0,
  VSS_OBJECT_NONE = 1,
  VSS_OBJECT_SNAPSHOT_SET = 2,
  VSS_OBJECT_SNAPSHOT = 3,
  VSS_OBJECT_PROVIDER = 4,
  VSS_OBJECT_TYPE_COUNT = 5,
};

// Single-bit flags, combined with OR; the snapshot contexts below are built from them.
enum _VSS_VOLUME_SNAPSHOT_ATTRIBUTES {
  VSS_VOLSNAP_ATTR_PERSISTENT = 0x00000001,
  VSS_VOLSNAP_ATTR_NO_AUTORECOVERY = 0x00000002,
  VSS_VOLSNAP_ATTR_CLIENT_ACCESSIBLE = 0x00000004,
  VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE = 0x00000008,
  VSS_VOLSNAP_ATTR_NO_WRITERS = 0x00000010,
  VSS_VOLSNAP_ATTR_TRANSPORTABLE = 0x00000020,
  VSS_VOLSNAP_ATTR_NOT_SURFACED = 0x00000040,
  VSS_VOLSNAP_ATTR_NOT_TRANSACTED = 0x00000080,
  VSS_VOLSNAP_ATTR_HARDWARE_ASSISTED = 0x00010000,
  VSS_VOLSNAP_ATTR_DIFFERENTIAL = 0x00020000,
  VSS_VOLSNAP_ATTR_PLEX = 0x00040000,
  VSS_VOLSNAP_ATTR_IMPORTED = 0x00080000,
  VSS_VOLSNAP_ATTR_EXPOSED_LOCALLY = 0x00100000,
  VSS_VOLSNAP_ATTR_EXPOSED_REMOTELY = 0x00200000,
  VSS_VOLSNAP_ATTR_AUTORECOVER = 0x00400000,
  VSS_VOLSNAP_ATTR_ROLLBACK_RECOVERY = 0x00800000,
  VSS_VOLSNAP_ATTR_DELAYED_POSTSNAPSHOT = 0x01000000,
  VSS_VOLSNAP_ATTR_TXF_RECOVERY = 0x02000000,
  VSS_VOLSNAP_ATTR_FILE_SHARE = 0x04000000,
};
using VSS_VOLUME_SNAPSHOT_ATTRIBUTES = _VSS_VOLUME_SNAPSHOT_ATTRIBUTES;

enum _VSS_SNAPSHOT_CONTEXT {
  // No flag set: the snapshot is not persistent, is released with the backup components object,
  // and involves the writers.
  VSS_CTX_BACKUP = 0,
  VSS_CTX_FILE_SHARE_BACKUP = VSS_VOLSNAP_ATTR_NO_WRITERS,
  // 0x01 | 0x08 | 0x10 = 0x19; the application rollback context is the same without the no-writers
  // bit, 0x09.
  VSS_CTX_NAS_ROLLBACK = VSS_VOLSNAP_ATTR_PERSISTENT | VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE | VSS_VOLSNAP_ATTR_NO_WRITERS,
  VSS_CTX_APP_ROLLBACK = VSS_VOLSNAP_ATTR_PERSISTENT | VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE,
  VSS_CTX_CLIENT_ACCESSIBLE = VSS_VOLSNAP_ATTR_PERSISTENT | VSS_VOLSNAP_ATTR_CLIENT_ACCESSIBLE |
                              VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE | VSS_VOLSNAP_ATTR_NO_WRITERS,
  VSS_CTX_CLIENT_ACCESSIBLE_WRITERS =
      VSS_VOLSNAP_ATTR_PERSISTENT | VSS_VOLSNAP_ATTR_CLIENT_ACCESSIBLE | VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE,
  // The cast makes this -1, which keeps the enumeration within int and matches the LONG that
  // SetContext takes.
  VSS_CTX_ALL = static_cast<int>(0xffffffff),
};
using VSS_SNAPSHOT_CONTEXT = _VSS_SNAPSHOT_CONTEXT;

// ---- interfaces ---------------------------------------------------------------------------------

// An operation that runs on after the call that started it.
struct IVssAsync : public IUnknown {
  virtual HRESULT Cancel() = 0;
  // Waits until the operation has ended; what it ended with comes from QueryStatus.
  virtual HRESULT Wait(DWORD dwMilliseconds = INFINITE) = 0;
  // The return value only says whether the query worked. The operation's own outcome is stored in
  // pHrResult, so both need checking.
  virtual HRESULT QueryStatus(HRESULT* pHrResult, INT* pReserved) = 0;
};

// Calls follow a fixed order: initialise, set the context and backup state, gather writer
// metadata, start a set, add volumes, prepare, do the snapshot, copy the data, then complete. Each
// method with an IVssAsync** only starts its work: wait on the object, query its status and
// release it before the next step. A call out of order gives VSS_E_BAD_STATE.
struct IVssBackupComponents : public IUnknown {
  virtual HRESULT InitializeForBackup(BSTR bstrXML = nullptr) = 0;
  virtual HRESULT SetBackupState(bool bSelectComponents, bool bBackupBootableSystemState, VSS_BACKUP_TYPE backupType,
                                 bool bPartialFileSupport = false) = 0;
  // Takes a VSS_SNAPSHOT_CONTEXT value as a LONG. It must come before the snapshot set is started,
  // since it decides lifetime and writer involvement.
  virtual HRESULT SetContext(LONG lContext) = 0;
  virtual HRESULT GatherWriterMetadata(IVssAsync** pAsync) = 0;
  virtual HRESULT FreeWriterMetadata() = 0;
  virtual HRESULT StartSnapshotSet(VSS_ID* pSnapshotSetId) = 0;
  // Called once per volume between StartSnapshotSet and PrepareForBackup. The volume name ends in
  // a backslash, and a null GUID as ProviderId leaves the choice of provider to the service.
  virtual HRESULT AddToSnapshotSet(VSS_PWSZ pwszVolumeName, VSS_ID ProviderId, VSS_ID* pidSnapshot) = 0;
  virtual HRESULT PrepareForBackup(IVssAsync** ppAsync) = 0;
  virtual HRESULT DoSnapshotSet(IVssAsync** ppAsync) = 0;
  // Belongs after the data has been copied from the snapshot, because it tells the writers that
  // the backup is over.
  virtual HRESULT BackupComplete(IVssAsync** ppAsync) = 0;
  virtual HRESULT GatherWriterStatus(IVssAsync** pAsync) = 0;
  virtual HRESULT FreeWriterStatus() = 0;
  virtual HRESULT AbortBackup() = 0;
  // Deletion can stop part way: plDeletedSnapshots then counts those removed and
  // pNondeletedSnapshotID names the one that could not be.
  virtual HRESULT DeleteSnapshots(VSS_ID SourceObjectId, VSS_OBJECT_TYPE eSourceObjectType, BOOL bForceDelete,
                                  LONG* plDeletedSnapshots, VSS_ID* pNondeletedSnapshotID) = 0;
};

// The exported creator; CreateVssBackupComponents is its inline name.
HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** ppBackup);
// Forwards the pointer and result unchanged. On success the caller holds a reference and must
// Release it.
inline HRESULT CreateVssBackupComponents(IVssBackupComponents** ppBackup) {
  return CreateVssBackupComponentsInternal(ppBackup);
}
