// A step-fault sweep over the SCSI requests one sound run of a flow sends to a simulated drive:
// the run is recorded, then run again once for each request k and each way a drive fails a
// request, with request k (and the sender's immediate retry of it) failing that way. The test
// judges each outcome; the sweep counts what it covered.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "sim/CommandLog.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/Machine.h"
#include "sim/MakerController.h"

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
