// A step-fault sweep over the SCSI requests one sound run of a flow sends to a simulated drive:
// the run is recorded, then run again once for each request k and each way a drive fails a
// request, with request k (and the sender's immediate retry of it) failing that way. The test
// judges each outcome; the sweep counts what it covered.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "sim/CommandLog.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/Machine.h"
#include "sim/MakerController.h"
#include "sim/VolumeRequests.h"

namespace testsupport {

enum class StepFault {
  Refused,  // CHECK CONDITION, ILLEGAL REQUEST
  Short,    // GOOD with half of the data asked for (data-in requests only)
  Failed,   // a command block that completes as failed (its completion's byte 15); a plain
            // request that the port fails with an I/O error
  Gone,     // the drive leaves: this request and everything after it fails, and it cannot be
            // opened again (a power cut)
};

inline const char* stepFaultName(StepFault f) {
  switch (f) {
    case StepFault::Refused:
      return "refused";
    case StepFault::Short:
      return "answered short";
    case StepFault::Failed:
      return "failed";
    case StepFault::Gone:
      return "gone";
  }
  return "";
}

// One SCSI request of the sound run, as the sweep needs it.
struct SweptRequest {
  std::vector<uint8_t> cdb;
  bool dataIn = false;
  uint32_t length = 0;
  uint8_t subOp = 0;    // of a command block submitted through the bridge (06 FE C0), else 0
  bool submit = false;  // 06 FE C0
  std::string text() const {
    std::string s;
    char t[4];
    for (size_t i = 0; i < cdb.size() && i < 10; ++i) {
      std::snprintf(t, sizeof t, "%02X ", cdb[i]);
      s += t;
    }
    if (submit) {
      std::snprintf(t, sizeof t, "%02X", subOp);
      s += std::string("sub-op ") + t;
    }
    return s;
  }
};

// The drive's SCSI requests of the machine's log, in order.
inline std::vector<SweptRequest> sweptRequests(sim::Machine& m, uint32_t drive) {
  std::vector<SweptRequest> out;
  for (const sim::CommandRecord& r : m.log().all()) {
    if (r.drive != drive || r.ioctl != IOCTL_SCSI_PASS_THROUGH_DIRECT) continue;
    SweptRequest q;
    q.cdb = r.command;
    q.dataIn = r.flags == SCSI_IOCTL_DATA_IN && r.transferLength > 0;
    q.length = r.transferLength;
    q.submit = r.command.size() >= 3 && r.command[0] == 0x06 && r.command[1] == 0xFE && r.command[2] == 0xC0 &&
               r.dataOut.size() > 48;
    if (q.submit) q.subOp = r.dataOut[48];
    out.push_back(std::move(q));
  }
  return out;
}

// Whether `way` applies to `request` (a short answer needs data to cut; a failed completion a
// command block, or else the port's failure).
inline bool stepFaultApplies(StepFault way, const SweptRequest& request) {
  return way != StepFault::Short || request.dataIn;
}

// The faults that make the drive's next SCSI request fail `way` (with `request` what it sends).
inline std::vector<sim::Fault> stepFaults(StepFault way, const SweptRequest& request) {
  std::vector<sim::Fault> out;
  sim::Fault f;
  f.ioctl = IOCTL_SCSI_PASS_THROUGH_DIRECT;
  f.remaining = 2;  // the request and the sender's retry of it
  switch (way) {
    case StepFault::Refused:
      f.kind = sim::Fault::Kind::CheckCondition;
      out.push_back(f);
      break;
    case StepFault::Short:
      f.kind = sim::Fault::Kind::ShortReply;
      f.exactLength = true;
      f.length = request.length / 2;
      out.push_back(f);
      break;
    case StepFault::Failed:
      if (request.submit) {
        f.kind = sim::Fault::Kind::CommandBlock;
        f.ioctl = 0;
        f.opcode = static_cast<int>(0x78710000u | request.subOp);
        f.blockFailed = true;
        f.remaining = 1;
      } else {
        f.kind = sim::Fault::Kind::FailRequest;
        f.win32Error = ERROR_IO_DEVICE;
      }
      out.push_back(f);
      break;
    case StepFault::Gone: {
      f.kind = sim::Fault::Kind::FailRequest;
      f.ioctl = 0;
      f.win32Error = ERROR_DEVICE_NOT_CONNECTED;
      f.remaining = -1;
      out.push_back(f);
      sim::Fault open;
      open.kind = sim::Fault::Kind::FailOpen;
      open.win32Error = ERROR_FILE_NOT_FOUND;
      out.push_back(open);
      break;
    }
  }
  return out;
}

// Arms `faults` on `drive` of `machine` for its SCSI request number `k` (counted from the call):
// at once for k = 0, else from the log's observer once k of its requests are recorded. The
// observer stays until the sweep's run ends (the destructor).
class StepFaultArm {
 public:
  StepFaultArm(sim::Machine& machine, uint32_t drive, size_t k, std::vector<sim::Fault> faults) : machine_(machine) {
    sim::Drive& d = *machine.drive(drive);
    if (k == 0) {
      for (const sim::Fault& f : faults) d.faults().add(f);
      return;
    }
    auto seen = std::make_shared<size_t>(0);
    machine.log().setObserver([&d, drive, k, seen, faults](const sim::CommandRecord& r) {
      if (r.drive != drive || r.ioctl != IOCTL_SCSI_PASS_THROUGH_DIRECT) return;
      if (++*seen == k)
        for (const sim::Fault& f : faults) d.faults().add(f);
    });
  }
  ~StepFaultArm() { machine_.log().setObserver(nullptr); }
  StepFaultArm(const StepFaultArm&) = delete;
  StepFaultArm& operator=(const StepFaultArm&) = delete;

 private:
  sim::Machine& machine_;
};

// Which requests a sweep fails: every one with QSTEN2_SWEEP_EVERY=1 (or the step it names), else
// about 40 spread over the run, the step a prime above 3 so that it does not keep to one phase
// of the bridge's repeating submit, data and completion requests. The whole walk does not fit a
// suite run: measured on the plain tree, 8 cores under a load of about 40, the sampled sweeps
// took 74 s (updater library, 2 parts, 7992 requests, 274 runs), 76 s (flash tool, 3 parts,
// 10904 requests, 395 runs) and 37 s (sequencer code write, 2 parts, 3717 requests, 274 runs);
// every request is 28000, 38000 and 13000 runs, about two hours, two hours and half an hour
// there. The sanitized tree took 163 s, 168 s and 63 s for the samples: some four and a half
// hours, four and a half hours and an hour for the whole walks.
inline size_t sweepStep(size_t requests) {
  if (const char* every = std::getenv("QSTEN2_SWEEP_EVERY")) {
    const long n = std::strtol(every, nullptr, 10);
    if (n > 0) return static_cast<size_t>(n);
  }
  size_t step = std::max<size_t>(1, requests / 40);
  const auto prime = [](size_t n) {
    for (size_t d = 2; d * d <= n; ++d)
      if (n % d == 0) return false;
    return n > 1;
  };
  if (step > 1)
    while (step <= 3 || !prime(step)) ++step;
  return step;
}

// What a sweep covered.
struct SweepTally {
  size_t requests = 0;   // of the sound run
  size_t step = 1;       // every step-th of them failed
  size_t runs = 0;       // one a request and way that applies
  size_t successes = 0;  // runs that answered 0
  std::string summary() const {
    return std::to_string(requests) + " requests, every " + std::to_string(step) + "th failed, " +
           std::to_string(runs) + " runs, " + std::to_string(successes) + " of them answered success";
  }
};


// ---- every request of a flow ----------------------------------------------------------------------
// Beside the SCSI requests: every control code a drive answers, the requests the volume layer
// serves itself (a volume's open, lock, dismount and own control codes, its file-system queries)
// and the raw reads and writes of the drives' media, of any of the drives a flow touches.

enum class StepKind { Control, VolumeOpen, Volume, RawRead, RawWrite };

struct SweptStep {
  uint32_t drive = 0;
  StepKind kind = StepKind::Control;
  uint32_t ioctl = 0;
  bool scsi = false;        // a SCSI pass-through (direct), with `request` its CDB
  SweptRequest request;
  bool dataIn = false;      // a reply the short answer can cut
  uint32_t length = 0;      // of the reply or the transfer
  uint64_t offset = 0;      // of a raw transfer
  std::string note;
  std::string via;
  std::string text() const {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", ioctl);
    switch (kind) {
      case StepKind::Control:
        return "disk " + std::to_string(drive) + " control " + code + (scsi ? " " + request.text() : std::string());
      case StepKind::VolumeOpen:
        return via + " open";
      case StepKind::Volume:
        return via + " " + (ioctl ? std::string(code) : note);
      case StepKind::RawRead:
      case StepKind::RawWrite:
        return via + " " + note + " of " + std::to_string(length) + " at " + std::to_string(offset);
    }
    return {};
  }
};

inline bool sweptDrive(const std::vector<uint32_t>& drives, uint32_t drive) {
  return std::find(drives.begin(), drives.end(), drive) != drives.end();
}

// A record of either log as the sweep sees it.
inline SweptStep sweptStep(const sim::CommandRecord& r) {
  SweptStep s;
  s.drive = r.drive;
  s.ioctl = r.ioctl;
  s.note = r.note;
  s.via = r.via;
  switch (sim::servedBy(r)) {
    case sim::Served::Drive:
      s.kind = StepKind::Control;
      s.scsi = r.ioctl == IOCTL_SCSI_PASS_THROUGH_DIRECT;
      if (s.scsi) {
        s.request.cdb = r.command;
        s.request.dataIn = r.flags == SCSI_IOCTL_DATA_IN && r.transferLength > 0;
        s.request.length = r.transferLength;
      }
      s.dataIn = s.scsi ? s.request.dataIn : r.bytesOut > 0;
      s.length = s.scsi ? s.request.length : r.bytesOut;
      break;
    case sim::Served::Volume:
      s.kind = r.note == "volume open" ? StepKind::VolumeOpen : StepKind::Volume;
      break;
    case sim::Served::RawRead:
      s.kind = StepKind::RawRead;
      s.offset = sim::rawOffset(r);
      s.length = r.transferLength;
      s.dataIn = r.transferLength >= 1024;
      break;
    case sim::Served::RawWrite:
      s.kind = StepKind::RawWrite;
      s.offset = sim::rawOffset(r);
      s.length = r.transferLength;
      s.dataIn = r.transferLength >= 1024;  // a write cut in two still moves whole sectors
      break;
  }
  return s;
}

// Calls `seen` with every record of `drives` while it lives: the drives' own commands and the
// volume layer's requests (two logs), in the order they were made.
class RequestWatch {
 public:
  RequestWatch(sim::Machine& machine, std::vector<uint32_t> drives,
               std::function<void(const sim::CommandRecord&)> seen)
      : machine_(machine) {
    auto each = [drives = std::move(drives), seen = std::move(seen)](const sim::CommandRecord& r) {
      if (sweptDrive(drives, r.drive)) seen(r);
    };
    machine.log().setObserver(each);
    sim::volumeLevelLog(machine).setObserver(each);
  }
  ~RequestWatch() {
    machine_.log().setObserver(nullptr);
    sim::volumeLevelLog(machine_).setObserver(nullptr);
  }
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

 private:
  sim::Machine& machine_;
};

// The requests of `drives` made while it lives, in order: a sound run's steps.
class StepRecorder {
 public:
  StepRecorder(sim::Machine& machine, std::vector<uint32_t> drives)
      : steps_(std::make_shared<Steps>()),
        watch_(machine, std::move(drives), [steps = steps_](const sim::CommandRecord& r) {
          std::lock_guard<std::mutex> lock(steps->mutex);
          steps->records.push_back(sweptStep(r));
        }) {}
  std::vector<SweptStep> steps() const {
    std::lock_guard<std::mutex> lock(steps_->mutex);
    return steps_->records;
  }

 private:
  struct Steps {
    std::mutex mutex;
    std::vector<SweptStep> records;
  };
  std::shared_ptr<Steps> steps_;
  RequestWatch watch_;
};

inline bool stepFaultApplies(StepFault way, const SweptStep& step) {
  return way != StepFault::Short || step.dataIn;
}

// Whether the step is one the volume layer serves itself, whose faults are the volume layer's.
inline bool servedByVolume(const SweptStep& step) {
  return step.kind == StepKind::VolumeOpen || step.kind == StepKind::Volume;
}

// The faults that make the next such request of the step's drive fail `way` (Gone: none, the
// drive leaves instead, see StepArm): faults of the drive, or of the volume layer's requests of
// it (servedByVolume).
inline std::vector<sim::Fault> stepFaults(StepFault way, const SweptStep& step) {
  if (way == StepFault::Gone) return {};
  if (step.kind == StepKind::Control && step.scsi) return stepFaults(way, step.request);
  sim::Fault f;
  f.remaining = 1;
  f.ioctl = step.ioctl;
  const bool refused = way == StepFault::Refused;
  switch (step.kind) {
    case StepKind::Control:
      if (way == StepFault::Short) {
        f.kind = sim::Fault::Kind::ShortReply;
        f.exactLength = true;
        f.length = step.length / 2;
      } else {
        f.kind = sim::Fault::Kind::FailRequest;
        f.win32Error = refused ? ERROR_NOT_SUPPORTED : ERROR_IO_DEVICE;
      }
      break;
    case StepKind::VolumeOpen:
      f.kind = sim::Fault::Kind::FailOpen;
      f.ioctl = 0;
      f.win32Error = refused ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION;
      break;
    case StepKind::Volume:
      f.kind = sim::Fault::Kind::FailRequest;
      f.win32Error = refused ? ERROR_ACCESS_DENIED : ERROR_IO_DEVICE;
      break;
    case StepKind::RawRead:
    case StepKind::RawWrite: {
      const bool read = step.kind == StepKind::RawRead;
      if (way == StepFault::Short) {
        // Half of it, in whole sectors, and the call still succeeds.
        f.kind = read ? sim::Fault::Kind::ShortRead : sim::Fault::Kind::ShortWrite;
        f.offset = step.offset + step.length / 2 / 512 * 512;
        break;
      }
      // The medium fails its first sector (a read always as a CRC error).
      f.kind = sim::Fault::Kind::IoErrorAt;
      f.ioctl = 0;
      f.offset = step.offset;
      f.length = 512;
      f.win32Error = refused ? ERROR_ACCESS_DENIED : ERROR_IO_DEVICE;
      break;
    }
  }
  return {f};
}

// Fails step `k` of a sound run's steps (`steps`, of `drives`) `way` when the flow reaches it: at
// once for k = 0, else once k of the drives' requests are made. A drive that goes leaves the bus
// (its requests and opens fail, its volumes vanish) until the power cycle of the destructor,
// which also clears every drive's faults.
class StepArm {
 public:
  StepArm(sim::Machine& machine, const std::vector<uint32_t>& drives, const std::vector<SweptStep>& steps, size_t k,
          StepFault way)
      : machine_(machine), drives_(drives) {
    sim::Drive* d = machine.drive(steps.at(k).drive);
    sim::FaultSet& faults = servedByVolume(steps[k]) ? sim::volumeLevelFaults(machine, d->number()) : d->faults();
    auto arm = [d, &faults, way, armed = stepFaults(way, steps[k])] {
      if (way == StepFault::Gone) d->setPresent(false);
      for (const sim::Fault& f : armed) faults.add(f);
    };
    if (k == 0) {
      arm();
      return;
    }
    auto seen = std::make_shared<std::atomic<size_t>>(0);
    watch_ = std::make_unique<RequestWatch>(machine, drives, [k, seen, arm](const sim::CommandRecord&) {
      if (++*seen == k) arm();
    });
  }
  ~StepArm() {
    watch_.reset();
    for (uint32_t n : drives_)
      if (sim::Drive* d = machine_.drive(n)) {
        d->faults().clear();
        sim::volumeLevelFaults(machine_, n).clear();
        d->setPresent(true);
      }
  }
  StepArm(const StepArm&) = delete;
  StepArm& operator=(const StepArm&) = delete;

 private:
  sim::Machine& machine_;
  std::vector<uint32_t> drives_;
  std::unique_ptr<RequestWatch> watch_;
};

// The ways step `k` fails in a sweep: each of `ways` that applies to it, or, `sampled`, one of
// them, taken in turn from step to step, so that every step still fails once.
inline std::vector<StepFault> stepWays(size_t k, const SweptStep& step, const std::vector<StepFault>& ways,
                                       bool sampled) {
  std::vector<StepFault> out;
  for (StepFault w : ways)
    if (stepFaultApplies(w, step)) out.push_back(w);
  if (sampled && !out.empty()) return {out[k % out.size()]};
  return out;
}

// One run of a flow with request `k` of its sound run failed as `way` says: the fault armed for
// that request, `flow` run and its answer counted in `tally` (`success` is the flow's code for
// success), the drive's faults cleared and the drive power-cycled, so that what the caller then
// judges is what the drive itself holds and boots.
struct FaultedRun {
  int result;
  std::string where;  // the request, the way it failed and the answer, for the failure messages
};

inline FaultedRun faultedRun(sim::Machine& machine, uint32_t drive, const std::vector<SweptRequest>& sound, size_t k,
                             StepFault way, SweepTally& tally, int success, const std::function<int()>& flow) {
  int result;
  {
    StepFaultArm arm(machine, drive, k, stepFaults(way, sound[k]));
    result = flow();
  }
  sim::Drive& d = *machine.drive(drive);
  d.faults().clear();
  ++tally.runs;
  tally.successes += result == success;
  sim::maker::powerCycle(d);
  return {result, "request " + std::to_string(k) + " (" + sound[k].text() + ") " + stepFaultName(way) + ": result " +
                      std::to_string(result)};
}

}  // namespace testsupport
