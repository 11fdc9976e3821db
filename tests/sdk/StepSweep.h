// The step-fault sweep of the changing exports: the device commands of one sound call recorded,
// then each failed in turn in each way a device fails one, and the call judged by the state it
// leaves: success only with the state a sound call leaves, any other answer a failure code with
// the state as it was or a state that code names.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "sim/Fault.h"

namespace sdktest {

struct StepFault {
  const char* how;
  sim::Fault::Kind kind;
  uint8_t senseKey;
  uint32_t win32Error;
};
inline std::vector<StepFault> stepFaults() {
  return {{"refused", sim::Fault::Kind::CheckCondition, 0x05, 0},
          {"failed status", sim::Fault::Kind::CheckCondition, 0x03, 0},
          {"short answer", sim::Fault::Kind::ShortReply, 0, 0},
          {"device gone", sim::Fault::Kind::FailRequest, 0, ERROR_DEVICE_NOT_CONNECTED}};
}

// One device command of a run: the drive it went to, its block, how many commands with the same
// block went to that drive before it on the same road, and whether it went through the drive's
// HID function (HID mode) rather than SCSI pass-through.
struct Step {
  uint32_t drive;
  std::vector<uint8_t> cdb;
  int before;
  std::string note;
  bool hid = false;
};
inline bool isHidExchange(const sim::CommandRecord& r) {
  return r.note.rfind("HID exchange", 0) == 0;
}
inline std::vector<Step> stepsOf(sim::Machine& m) {
  std::vector<Step> out;
  for (const auto& r : m.log().all()) {
    const bool hid = isHidExchange(r);
    if (!hid && r.ioctl != IOCTL_SCSI_PASS_THROUGH_DIRECT) continue;
    int before = 0;
    for (const Step& s : out)
      if (s.drive == r.drive && s.cdb == r.command && s.hid == hid) ++before;
    out.push_back({r.drive, r.command, before, r.note, hid});
  }
  return out;
}

// The ways a HID exchange fails: the drive's HID function answers what its controller answered,
// so a step fails by the controller's scripted answer. A short answer is the transport's own
// matter there (an answer of fewer reports, which its tests cover): not one of these ways.
inline bool hidWay(const StepFault& how) {
  return how.kind != sim::Fault::Kind::ShortReply;
}

// Fails that step (once) in the given way.
inline void failStep(sim::Machine& m, const Step& step, const StepFault& how) {
  if (step.hid) {
    nlohmann::json answer = {{"cdb", hexOf(step.cdb)}, {"count", 1}};
    if (step.before) answer["after"] = step.before;
    if (how.win32Error) {
      answer["win32Error"] = how.win32Error;
    } else {
      char sense[16];
      std::snprintf(sense, sizeof sense, "70 00 %02X", how.senseKey);
      answer["status"] = 2;
      answer["sense"] = sense;
    }
    sim::Drive& d = *m.drive(step.drive);
    nlohmann::json& answers = d.spec().sections["sdk"]["answers"];
    if (!answers.is_array()) answers = nlohmann::json::array();
    answers.push_back(answer);
    m.save(d);
    return;
  }
  sim::Fault f;
  f.kind = how.kind;
  f.ioctl = IOCTL_SCSI_PASS_THROUGH_DIRECT;
  f.cdbPrefix = step.cdb;
  f.after = step.before;
  f.remaining = 1;
  f.senseKey = how.senseKey ? how.senseKey : f.senseKey;
  if (how.win32Error) f.win32Error = how.win32Error;
  m.drive(step.drive)->faults().add(f);
}

// The first `sectors` of a drive's image set to `value`, and whether they still hold it: "kept"
// or "changed".
inline void fillArea(sim::Machine& m, uint32_t drive, uint8_t value, uint32_t sectors) {
  const std::vector<uint8_t> b(size_t(sectors) * 512, value);
  ASSERT_TRUE(m.drive(drive)->image().write(0, b.data(), b.size()));
}
inline std::string areaOf(sim::Machine& m, uint32_t drive, uint8_t value, uint32_t sectors) {
  std::vector<uint8_t> b(size_t(sectors) * 512);
  EXPECT_TRUE(m.drive(drive)->image().read(0, b.data(), b.size()));
  return std::all_of(b.begin(), b.end(), [&](uint8_t x) { return x == value; }) ? "kept" : "changed";
}

// A state other than the old one that a failure may leave, and the codes that name it (none
// listed: every failure code does).
struct NamedState {
  std::string state;
  std::vector<UDV_RESULT> results;
};

// One changing call of the sweep.
struct SweepFlow {
  std::string what;
  // The machine the call starts from, not yet listed.
  std::function<testsupport::ScopedMachine()> machine;
  // Run after the listing, before the call (may be empty).
  std::function<void(sim::Machine&)> prepare;
  std::function<UDV_RESULT()> call;
  // What the call promises to change, as text.
  std::function<std::string(sim::Machine&)> state;
  std::vector<NamedState> named;
  // Judges a run that answered 0 further (may be empty).
  std::function<void(testsupport::ScopedMachine&)> sound;
};

// The command count and the runs of the flow's sweep: steps x ways.
struct SweepCount {
  size_t steps = 0;
  size_t hidSteps = 0;  // of them through the HID function
  size_t runs = 0;
  size_t failures = 0;  // runs that answered a failure code
};

inline SweepCount sweep(const SweepFlow& flow) {
  SweepCount count;
  const auto start = [&](testsupport::ScopedMachine& m) {
    EXPECT_EQ(initAndList(), 1u);
    if (flow.prepare) flow.prepare(*m);
    m->log().clear();
  };
  const auto call = [&] {
    testing::internal::CaptureStdout();
    const UDV_RESULT r = flow.call();
    testing::internal::GetCapturedStdout();
    return r;
  };
  std::vector<Step> steps;
  std::string old, promised;
  {
    auto m = flow.machine();
    start(m);
    old = flow.state(*m);
    EXPECT_EQ(call(), 0u) << flow.what;
    promised = flow.state(*m);
    if (flow.sound) flow.sound(m);
    steps = stepsOf(*m);
    UDV_CloseAPI();
  }
  EXPECT_NE(old, promised) << flow.what << ": the sound call changes nothing the sweep looks at";
  count.steps = steps.size();
  count.hidSteps = static_cast<size_t>(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.hid; }));
  for (size_t k = 0; k < steps.size(); ++k) {
    for (const StepFault& how : stepFaults()) {
      if (steps[k].hid && !hidWay(how)) continue;
      SCOPED_TRACE(testing::Message() << flow.what << ": command " << k << " (" << steps[k].note << ") " << how.how);
      auto m = flow.machine();
      start(m);
      sim::Drive& target = *m->drive(steps[k].drive);
      const nlohmann::json answers = target.spec().sections["sdk"].value("answers", nlohmann::json::array());
      failStep(*m, steps[k], how);
      const UDV_RESULT result = call();
      for (auto* d : m->drives()) d->faults().clear();
      if (steps[k].hid) {
        target.spec().sections["sdk"]["answers"] = answers;
        m->save(target);
      }
      const std::string now = flow.state(*m);
      ++count.runs;
      if (result == 0) {
        EXPECT_EQ(now, promised);
        if (flow.sound) flow.sound(m);
      } else {
        ++count.failures;
        bool named = now == old;
        for (const NamedState& n : flow.named)
          if (n.state == now && (n.results.empty() || std::find(n.results.begin(), n.results.end(), result) !=
                                                          n.results.end()))
            named = true;
        EXPECT_TRUE(named) << "result " << result << " left " << now << " (old " << old << ", promised " << promised
                           << ")";
      }
      UDV_CloseAPI();
    }
  }
  return count;
}

}  // namespace sdktest
