// Result-code names, the progress protocol and the clears of the storage records.
#include "api/StorageApi.h"

namespace StorageApi {

// There is no default label, so a compiler that checks enum switches can point out an enumerator
// added without a case here.
std::string RetCodeToString(eRetCode code) {
  switch (code) {
    case OK:
      return "OK";
    case OUT_OF_MEMORY:
      return "OUT_OF_MEMORY";
    case LOGIC:
      return "LOGIC";
    case INVALID_ARG:
      return "INVALID_ARG";
    case XDATA:
      return "XDATA";
    case NOT_SUPPORT:
      return "NOT_SUPPORT";
    case OUT_OF_SPACE:
      return "OUT_OF_SPACE";
    case CONFLICT:
      return "CONFLICT";
    case TIME_OUT:
      return "TIME_OUT";
    case ABANDONED:
      return "ABANDONED";
    case BUSY:
      return "BUSY";
    case EMPTY:
      return "EMPTY";
    case NOT_IMPLEMENT:
      return "NOT_IMPLEMENT";
    case NOT_FOUND:
      return "NOT_FOUND";
    case ABORTED:
      return "ABORTED";
    case NO_PERMISSION:
      return "NO_PERMISSION";
    case FAIL:
      return "FAIL";
  }
  return "UNKNOWN_CODE";
}

void ResetProgress(sProgress& p) {
  // `finished` goes first, so that a watcher never pairs the old run's flag with the new run's
  // cleared result.
  p.finished.store(0);
  p.result.store(0);
  p.state.store(0);
  // A cancel raised before this point is dropped, so a request only counts once the run has been
  // started.
  p.cancel.store(0);
  p.total.store(0);
  p.current.store(0);
  p.step.store(0);
  p.setMessage(std::string());
}

// `total` is stored before `state` becomes 1, so a watcher that sees the run as started already
// reads its real total instead of the 0 left by the reset.
void StartProgress(sProgress& p, uint64_t total) {
  ResetProgress(p);
  p.total.store(total);
  p.state.store(1);
}

void AppendProgressMessage(sProgress* p, const std::string& text) {
  if (p) p->appendMessage(text);
}

// With 3 steps, `cancel` is looked at after about 0, 1 and 2 seconds and `current` goes 1, 2, 3
// before `outcome` is reported. A cancel is therefore noticed up to one second late, and one set
// during the last step no longer changes the result. With 0 steps the run finishes at once;
// without a record the sleeps still happen.
eRetCode SimulateOperation(sProgress* p, uint32_t steps, eRetCode outcome) {
  constexpr DWORD kStepMs = 1000;
  if (p) StartProgress(*p, steps);
  for (uint32_t i = 0; i < steps; ++i) {
    if (p && p->cancel.load()) {
      p->finish(ABORTED);
      return ABORTED;
    }
    Sleep(kStepMs);
    if (p) p->current.fetch_add(1);
  }
  if (p) p->finish(outcome);
  return outcome;
}

eRetCode SimulateRangeOperation(uint64_t, uint64_t, sProgress* p) {
  return SimulateOperation(p, 3, NOT_IMPLEMENT);
}

eRetCode SimulateTwoRangeOperation(uint64_t, uint64_t, uint64_t, uint64_t, sProgress* p) {
  return SimulateOperation(p, 2, NOT_IMPLEMENT);
}

// Assigning a fresh record also covers fields added later. The clears below go field by field
// instead, because some of their fields must survive, so a new field there needs its own line.
void ClearFeatures(sFeatures& features) {
  features = sFeatures{};
}

void ClearIdentifyInfo(sIdentifyInfo& info) {
  info.model.clear();
  info.serial.clear();
  info.firmware.clear();
  info.configId.clear();
  info.capacity = 0;
  ClearFeatures(info.features);
}

void ClearSmartAttribute(sSmartAttribute& attribute) {
  attribute.ID = 0;
  attribute.value = 0;
  attribute.worst = 0;
  attribute.threshold = 0;
  attribute.rawLow = 0;
  attribute.rawHigh = 0;
  attribute.name.clear();
  attribute.note.clear();
}

// `bitLocker`, `present` and `letter` keep their values; a caller that reuses the record has to
// set them itself.
void ClearVolumeInfo(sVolumeInfo& volume) {
  volume.volumeName.clear();
  volume.mountPaths.clear();
  volume.label.clear();
  volume.fileSystem.clear();
  volume.capacity = 0;
  volume.used = 0;
  volume.free = 0;
}

void ClearDriveInfo(sDriveInfo& info) {
  info.name.clear();
  // Cleared through the helper and not by assigning an empty record, which would wipe the vendor
  // text as well.
  ClearIdentifyInfo(info.identify);
  info.smartAttributes.clear();
  info.partitions.clear();
  info.temperature = 0;
  info.totalRead = 0;
  info.totalWritten = 0;
  info.lifeLeft = 0;
  info.busType = 0;
  info.maxTransferSectors = 0;
}

}  // namespace StorageApi
