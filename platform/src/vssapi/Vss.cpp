// The Volume Shadow Copy Service for a requester: the backup components object walks the order of
// calls the service demands (initialise, context, snapshot set, volumes, prepare, snapshot,
// complete) and takes its snapshots in the simulated machine's shadow copy store. Operations
// finish before the call that starts them returns; their asynchronous objects report how.
//
// A test fails any call through a command fault of the tool "vss" (sim/CommandFaults.h), its
// command the method's name ("DoSnapshotSet") and its code the HRESULT. "<Method> async" lets the
// call succeed and the operation fail (QueryStatus reports the code); "<Method> wait" fails the
// asynchronous object's Wait and leaves the operation unfinished.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ole32/ComObject.h"
#include "platform/Platform.h"
#include "platform/win/errors.h"
#include "platform/win/vss.h"
#include "sim/Bcd.h"
#include "sim/CommandFaults.h"
#include "sim/Machine.h"
#include "sim/PartitionTable.h"
#include "sim/Shadows.h"
#include "sim/Volume.h"

namespace platform::vss {

namespace {

// The two interfaces' IIDs.
const IID kIidVssAsync = {0x507C37B4, 0xCF5B, 0x4E95, {0xB0, 0xAF, 0x14, 0xEB, 0x97, 0x67, 0x46, 0x7E}};
const IID kIidVssBackupComponents = {0x665C1D5F, 0xC218, 0x414D, {0xA0, 0x5D, 0x7F, 0xEF, 0x5F, 0x9D, 0x5C, 0x86}};
// The system's software provider, the only one this machine has.
const GUID kSoftwareProvider = {0xB5946137, 0x7B9F, 0x4925, {0xAF, 0x80, 0x51, 0xAB, 0xD6, 0x0B, 0x20, 0xD5}};

// Attributes a requester may add to a context.
constexpr LONG kContextModifiers =
    VSS_VOLSNAP_ATTR_NO_AUTORECOVERY | VSS_VOLSNAP_ATTR_ROLLBACK_RECOVERY | VSS_VOLSNAP_ATTR_TXF_RECOVERY;

GUID toGuid(const std::string& text) {
  std::array<uint8_t, 16> bytes{};
  GUID g{};
  if (sim::parseGuid(text, bytes)) std::memcpy(&g, bytes.data(), sizeof g);
  return g;
}

std::string fromGuid(const GUID& g) {
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &g, sizeof g);
  std::string text = "{" + sim::formatGuid(bytes) + "}";
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The injected failure of one call, if a test put one in.
std::optional<HRESULT> injected(const std::shared_ptr<sim::Machine>& m, const std::string& call, HRESULT usual) {
  if (!m) return std::nullopt;
  const auto f = sim::takeCommandFault(m->stateDir(), "vss", call);
  if (!f || f->kind != sim::CommandFault::Kind::Fail) return std::nullopt;
  return f->code ? static_cast<HRESULT>(f->code) : usual;
}

class Async : public com::ComObject<IVssAsync> {
 public:
  Async(HRESULT status, HRESULT waitResult) : ComObject({kIidVssAsync}), status_(status), wait_(waitResult) {}
  HRESULT Cancel() override { return status_ == VSS_S_ASYNC_PENDING ? VSS_S_ASYNC_CANCELLED : VSS_S_ASYNC_FINISHED; }
  HRESULT Wait(DWORD) override { return wait_; }
  HRESULT QueryStatus(HRESULT* result, INT*) override {
    if (!result) return E_INVALIDARG;
    *result = status_;
    return S_OK;
  }

 private:
  HRESULT status_;  // VSS_S_ASYNC_FINISHED, the failure, or VSS_S_ASYNC_PENDING when never finished
  HRESULT wait_;
};

class BackupComponents : public com::ComObject<IVssBackupComponents> {
 public:
  BackupComponents() : ComObject({kIidVssBackupComponents}), machine_(platform::machine()) {}
  // Snapshots taken without "no auto release" end with the object that took them.
  ~BackupComponents() override {
    if (context_ & VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE || !machine_) return;
    for (const auto& id : taken_) sim::deleteShadowCopy(machine_->stateDir(), id);
  }

  HRESULT InitializeForBackup(BSTR) override {
    if (auto f = injected(machine_, "InitializeForBackup", VSS_E_UNEXPECTED)) return *f;
    if (initialized_) return VSS_E_BAD_STATE;
    initialized_ = true;
    return S_OK;
  }

  HRESULT SetBackupState(bool, bool, VSS_BACKUP_TYPE type, bool) override {
    if (auto f = injected(machine_, "SetBackupState", VSS_E_UNEXPECTED)) return *f;
    if (!initialized_ || snapshotsTaken_) return VSS_E_BAD_STATE;
    if (type <= VSS_BT_UNDEFINED || type > VSS_BT_OTHER) return E_INVALIDARG;
    return S_OK;
  }

  HRESULT SetContext(LONG context) override {
    if (auto f = injected(machine_, "SetContext", VSS_E_UNEXPECTED)) return *f;
    if (!initialized_ || contextSet_ || setStarted_) return VSS_E_BAD_STATE;
    const LONG base = context & ~kContextModifiers;
    if (context != VSS_CTX_ALL && base != VSS_CTX_BACKUP && base != VSS_CTX_FILE_SHARE_BACKUP &&
        base != VSS_CTX_NAS_ROLLBACK && base != VSS_CTX_APP_ROLLBACK && base != VSS_CTX_CLIENT_ACCESSIBLE &&
        base != VSS_CTX_CLIENT_ACCESSIBLE_WRITERS)
      return E_INVALIDARG;
    context_ = context;
    contextSet_ = true;
    return S_OK;
  }

  HRESULT GatherWriterMetadata(IVssAsync** async) override {
    return operation("GatherWriterMetadata", async, initialized_, [] { return S_OK; });
  }
  HRESULT FreeWriterMetadata() override { return S_OK; }

  HRESULT StartSnapshotSet(VSS_ID* setId) override {
    if (auto f = injected(machine_, "StartSnapshotSet", VSS_E_UNEXPECTED)) return *f;
    if (!setId) return E_INVALIDARG;
    if (!initialized_ || context_ == VSS_CTX_ALL) return VSS_E_BAD_STATE;
    if (setStarted_) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    setId_ = sim::bcd::newGuid();
    *setId = toGuid(setId_);
    setStarted_ = true;
    return S_OK;
  }

  HRESULT AddToSnapshotSet(VSS_PWSZ volumeName, VSS_ID provider, VSS_ID* snapshotId) override {
    if (auto f = injected(machine_, "AddToSnapshotSet", VSS_E_UNEXPECTED)) return *f;
    if (!volumeName || !snapshotId) return E_INVALIDARG;
    if (!setStarted_ || snapshotsTaken_) return VSS_E_BAD_STATE;
    if (provider != GUID_NULL && provider != kSoftwareProvider) return VSS_E_PROVIDER_NOT_REGISTERED;
    std::string path = platform::narrow(volumeName);
    if (path.size() == 2 && path[1] == ':') path += '\\';
    std::string rest;
    auto v = machine_ ? sim::volumeForPath(*machine_, path, &rest) : std::nullopt;
    if (!v || !rest.empty()) return VSS_E_OBJECT_NOT_FOUND;
    sim::FileSystemInfo fs;
    if (!sim::readFileSystem(*machine_, *v, fs)) return VSS_E_VOLUME_NOT_SUPPORTED;
    // Persistent snapshots are kept only for NTFS volumes.
    if ((context_ & VSS_VOLSNAP_ATTR_PERSISTENT) && fs.type != "NTFS") return VSS_E_VOLUME_NOT_SUPPORTED;
    for (const auto& p : pending_)
      if (p.volume.guid == v->guid) return VSS_E_OBJECT_ALREADY_EXISTS;
    Pending p;
    p.id = sim::bcd::newGuid();
    p.volume = std::move(*v);
    *snapshotId = toGuid(p.id);
    pending_.push_back(std::move(p));
    return S_OK;
  }

  HRESULT PrepareForBackup(IVssAsync** async) override {
    return operation("PrepareForBackup", async, initialized_ && !snapshotsTaken_, [this] {
      prepared_ = true;
      return S_OK;
    });
  }

  HRESULT DoSnapshotSet(IVssAsync** async) override {
    // Writers take part unless the context leaves them out, and they must have been prepared.
    const bool writers = !(context_ & VSS_VOLSNAP_ATTR_NO_WRITERS);
    const bool ready = setStarted_ && !pending_.empty() && !snapshotsTaken_ && (prepared_ || !writers);
    return operation("DoSnapshotSet", async, ready, [this] { return takeSnapshots(); });
  }

  HRESULT BackupComplete(IVssAsync** async) override {
    return operation("BackupComplete", async, snapshotsTaken_, [] { return S_OK; });
  }

  HRESULT GatherWriterStatus(IVssAsync** async) override {
    return operation("GatherWriterStatus", async, initialized_, [] { return S_OK; });
  }
  HRESULT FreeWriterStatus() override { return S_OK; }

  HRESULT AbortBackup() override {
    if (auto f = injected(machine_, "AbortBackup", VSS_E_UNEXPECTED)) return *f;
    if (!initialized_) return VSS_E_BAD_STATE;
    return S_OK;
  }

  HRESULT DeleteSnapshots(VSS_ID sourceId, VSS_OBJECT_TYPE type, BOOL, LONG* deleted, VSS_ID* notDeleted) override {
    if (auto f = injected(machine_, "DeleteSnapshots", VSS_E_UNEXPECTED)) return *f;
    if (!deleted || !notDeleted) return E_INVALIDARG;
    *deleted = 0;
    *notDeleted = GUID_NULL;
    if (type != VSS_OBJECT_SNAPSHOT && type != VSS_OBJECT_SNAPSHOT_SET) return E_INVALIDARG;
    if (!initialized_ || !machine_) return VSS_E_BAD_STATE;
    const std::string id = fromGuid(sourceId);
    for (const auto& s : sim::listShadowCopies(machine_->stateDir())) {
      if ((type == VSS_OBJECT_SNAPSHOT ? s.id : s.setId) != id) continue;
      if (!sim::deleteShadowCopy(machine_->stateDir(), s.id)) {
        *notDeleted = toGuid(s.id);
        return VSS_E_UNEXPECTED_PROVIDER_ERROR;
      }
      ++*deleted;
    }
    return *deleted ? S_OK : VSS_E_OBJECT_NOT_FOUND;
  }

 private:
  struct Pending {
    std::string id;
    sim::Volume volume;
  };

  // One asynchronous operation: the call's own checks, then `run` unless a test failed the
  // operation or its wait.
  template <typename Run>
  HRESULT operation(const std::string& name, IVssAsync** async, bool ready, Run&& run) {
    if (auto f = injected(machine_, name, VSS_E_UNEXPECTED)) return *f;
    if (!async) return E_INVALIDARG;
    *async = nullptr;
    if (!ready) return VSS_E_BAD_STATE;
    HRESULT status = VSS_S_ASYNC_FINISHED;
    HRESULT wait = S_OK;
    if (auto f = injected(machine_, name + " wait", VSS_E_UNEXPECTED)) {
      wait = *f;
      status = VSS_S_ASYNC_PENDING;
    } else if (auto g = injected(machine_, name + " async", VSS_E_UNEXPECTED_PROVIDER_ERROR)) {
      status = *g;
    } else {
      const HRESULT hr = run();
      if (FAILED(hr)) status = hr;
    }
    *async = new Async(status, wait);
    return S_OK;
  }

  // All volumes of the set, or none of them.
  HRESULT takeSnapshots() {
    if (!machine_) return VSS_E_UNEXPECTED_PROVIDER_ERROR;
    std::vector<std::string> made;
    for (const auto& p : pending_) {
      sim::ShadowCopy s;
      s.id = p.id;
      s.setId = setId_;
      s.attributes = context_;
      s.setCount = static_cast<uint32_t>(pending_.size());
      if (!sim::createShadowCopy(*machine_, p.volume, s)) {
        for (const auto& id : made) sim::deleteShadowCopy(machine_->stateDir(), id);
        return VSS_E_UNEXPECTED_PROVIDER_ERROR;
      }
      made.push_back(p.id);
    }
    taken_ = made;
    snapshotsTaken_ = true;
    return S_OK;
  }

  std::shared_ptr<sim::Machine> machine_;
  bool initialized_ = false;
  bool contextSet_ = false;
  bool setStarted_ = false;
  bool prepared_ = false;
  bool snapshotsTaken_ = false;
  LONG context_ = VSS_CTX_BACKUP;
  std::string setId_;
  std::vector<Pending> pending_;
  std::vector<std::string> taken_;
};

}  // namespace

}  // namespace platform::vss

HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** backup) {
  if (!backup) return E_INVALIDARG;
  *backup = nullptr;
  if (auto f = platform::vss::injected(platform::machine(), "CreateVssBackupComponents", E_ACCESSDENIED)) return *f;
  *backup = new platform::vss::BackupComponents();
  return S_OK;
}
