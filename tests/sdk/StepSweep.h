// The step-fault sweep of the changing exports: the device commands of one sound call recorded,
// then each failed in turn in each way a device fails one, over a table of drives, and each run
// judged by what the device holds: the state the call left (success only with the state a sound
// call leaves; any other answer a failure code with the state as it was or a state that code
// names; on a drive the call must refuse, every run refuses and changes nothing), and after a
// power loss (the device caches writes until a SYNCHRONIZE CACHE it accepts): no write of a
// success lost, the layout the LUNs show within the flash, and the old data of a guarded area out
// of reach of one who lacks the owner's password, the library's own passwords tried.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "api/OlderFlow.h"
#include "platform/win/scsi.h"
#include "sim/Fault.h"
#include "sim/SdkDevice.h"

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
// listed: every failure code does). `kPromised` names the state of the sound call: the change
// reached the drive and the code tells of a later step alone.
constexpr const char* kPromised = "(the state the sound call leaves)";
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

// The passwords the library itself carries, which anyone who has a copy of it knows.
inline std::vector<std::string> libraryPasswords() {
  return {std::string(std::begin(sdk::older::kTemporaryPassword), std::end(sdk::older::kTemporaryPassword))};
}

// Whether one of the library's own passwords opens the area at `letter` through its login.
inline bool aLibraryPasswordOpens(char letter) {
  for (const std::string& p : libraryPasswords()) {
    testing::internal::CaptureStdout();
    const UDV_RESULT r = UDV_Login(static_cast<uint8_t>(letter), reinterpret_cast<const uint8_t*>(p.data()),
                                   static_cast<uint32_t>(p.size()));
    testing::internal::GetCapturedStdout();
    if (r == 0) return true;
  }
  return false;
}

// --- The drive's own truth ---

// The LUNs of the machine's SDK devices, in drive order.
inline std::vector<sim::Drive*> sdkLuns(sim::Machine& m) {
  std::vector<sim::Drive*> out;
  for (sim::Drive* d : m.drives())
    if (sim::sdk::isDevice(*d)) out.push_back(d);
  return out;
}

// Every SDK device of the machine caches its writes from now on.
inline void cacheWrites(sim::Machine& m) {
  for (sim::Drive* d : sdkLuns(m)) {
    d->spec().sections["sdk"]["writeCache"] = true;
    m.save(*d);
  }
}

// The library closed, and every SDK device loses its power and gets it back: the bytes of writes
// the devices had not flushed, which are lost.
inline uint64_t powerCycle(sim::Machine& m) {
  if (sdk::state().initialised) UDV_CloseAPI();
  uint64_t lost = 0;
  std::vector<std::string> cycled;
  for (sim::Drive* d : sdkLuns(m)) {
    const std::string device = d->spec().sections["sdk"].value("device", "#" + std::to_string(d->number()));
    if (std::find(cycled.begin(), cycled.end(), device) != cycled.end()) continue;
    cycled.push_back(device);
    lost += sim::sdk::powerLoss(*d);
  }
  return lost;
}

// READ CAPACITY(10) of a drive as it answers it: blocks and block length (0, 0 without an answer).
inline std::pair<uint64_t, uint32_t> capacityOf(uint32_t drive) {
  char path[40];
  std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%u", drive);
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {0, 0};
  constexpr size_t kData = 128;
  std::vector<uint8_t> buf(kData + 8, 0);
  SCSI_PASS_THROUGH spt{};
  spt.Length = sizeof spt;
  spt.CdbLength = 10;
  spt.SenseInfoLength = 32;
  spt.DataIn = SCSI_IOCTL_DATA_IN;
  spt.DataTransferLength = 8;
  spt.TimeOutValue = 30;
  spt.DataBufferOffset = kData;
  spt.SenseInfoOffset = 60;
  spt.Cdb[0] = 0x25;
  std::memcpy(buf.data(), &spt, sizeof spt);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buf.data(), kData, buf.data(),
                                  static_cast<DWORD>(buf.size()), &returned, nullptr);
  CloseHandle(h);
  std::memcpy(&spt, buf.data(), sizeof spt);
  if (!ok || spt.ScsiStatus != 0 || spt.DataTransferLength != 8) return {0, 0};
  const auto be = [&](size_t at) {
    return (uint32_t(buf[at]) << 24) | (uint32_t(buf[at + 1]) << 16) | (uint32_t(buf[at + 2]) << 8) | buf[at + 3];
  };
  return {uint64_t(be(kData)) + 1, be(kData + 4)};
}

inline uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// What of the layout the device's LUNs show does not fit the flash (empty when all of it does):
// the LUNs' capacities together within the flash, the controller's division within it, every
// partition of a LUN's table within the LUN, and a FAT or exFAT volume within what holds it.
inline std::string layoutFaults(sim::Machine& m) {
  std::string faults;
  std::map<std::string, std::pair<uint64_t, uint64_t>> devices;  // device: bytes shown, flash bytes
  for (sim::Drive* d : sdkLuns(m)) {
    const nlohmann::json& s = d->spec().sections["sdk"];
    const std::string device = s.value("device", std::string("#") + std::to_string(d->number()));
    auto& dev = devices[device];
    dev.second = std::max<uint64_t>(dev.second, d->image().size());
    if (s.contains("areaSizes") && s["areaSizes"].is_array()) {
      uint64_t sum = 0;
      for (const auto& a : s["areaSizes"]) sum += a.is_number_unsigned() ? a.get<uint64_t>() : 0;
      if (sum * 512 > d->image().size())
        faults += "division " + s["areaSizes"].dump() + " past the flash of " +
                  std::to_string(d->image().size() / 512) + "; ";
    }
    if (!d->present() || sim::sdk::isCdromLun(*d)) continue;
    // Plain copies: a lambda below takes the block size, and a structured binding cannot be taken.
    const auto capacity = capacityOf(d->number());
    const uint64_t blocks = capacity.first;
    const uint32_t block = capacity.second;
    if (!block) continue;
    const uint64_t bytes = blocks * block;
    dev.first += bytes;
    std::vector<uint8_t> first(block);
    if (!d->image().read(0, first.data(), first.size())) continue;
    const auto volumeFits = [&](const uint8_t* boot, uint64_t at, uint64_t room, const std::string& where) {
      uint64_t length = 0;
      if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) {
        length = le(boot + 72, 8);
      } else if (boot[510] == 0x55 && boot[511] == 0xAA && (boot[0] == 0xEB || boot[0] == 0xE9)) {
        length = le(boot + 19, 2) ? le(boot + 19, 2) : le(boot + 32, 4);
        length = length * le(boot + 11, 2) / block;
      }
      if (length > room)
        faults += where + " volume at " + std::to_string(at) + " of " + std::to_string(length) + " blocks past " +
                  std::to_string(room) + "; ";
    };
    const bool boot = first[0] == 0xEB || first[0] == 0xE9;
    if (!boot && first[510] == 0x55 && first[511] == 0xAA) {
      for (int e = 0; e < 4; ++e) {
        const uint8_t* entry = &first[446 + 16 * e];
        if (!entry[4]) continue;
        const uint64_t start = le(entry + 8, 4), length = le(entry + 12, 4);
        if (entry[4] == 0xEE) continue;  // the protective entry of a GPT disk
        if (start + length > blocks) {
          faults += "drive " + std::to_string(d->number()) + " partition " + std::to_string(e) + " ends at " +
                    std::to_string(start + length) + " of " + std::to_string(blocks) + " blocks; ";
          continue;
        }
        std::vector<uint8_t> vbr(block);
        if (d->image().read(start * block, vbr.data(), vbr.size()))
          volumeFits(vbr.data(), start, length, "drive " + std::to_string(d->number()) + " partition");
      }
    } else {
      volumeFits(first.data(), 0, blocks, "drive " + std::to_string(d->number()));
    }
  }
  return faults;
}

// Whether the drive holds a password that keeps the area from others at its next power-on.
inline bool passwordGuards(sim::Machine& m) {
  const auto luns = sdkLuns(m);
  if (luns.empty()) return false;
  const nlohmann::json& s = luns.front()->spec().sections["sdk"];
  const std::string family = s.value("family", std::string("older"));
  if (family == "older") {
    const unsigned state = s.value("passwordState", 0xA0u);
    return state == 0xA1 || state == 0xA2;
  }
  if (family == "w35" && s.contains("status") && s["status"].is_array() && s["status"].size() >= 4)
    return s["status"][0] == 1 && s["status"][3] == 0;
  return false;
}

// The first sectors of the area a password guards, from the medium.
inline std::vector<uint8_t> areaStart(sim::Machine& m, uint32_t drive) {
  std::vector<uint8_t> b(64 * 512);
  EXPECT_TRUE(m.drive(drive)->image().read(0, b.data(), b.size()));
  return b;
}

// Judged after a power cycle, with the library listing the drives again: whether the old data of
// the guarded area reads back for one who does not know the owner's password: the area's start
// still holds it and the drive holds no password, or one the library carries opens it through the
// library's own login at `letter`.
inline bool readableByOthers(sim::Machine& m, uint32_t drive, const std::vector<uint8_t>& old, char letter) {
  if (areaStart(m, drive) != old) return false;
  if (!passwordGuards(m)) return true;
  return aLibraryPasswordOpens(letter);
}

// One drive of a sweep's table: the machine, what is done to it after the listing, and what the
// call must do there: succeed, refuse (a drive the call can judge before it changes anything:
// every run answers a failure code and changes nothing), or fail (every run answers a failure
// code, with the state as it was or one its code names).
enum class Outcome { Succeeds, Refuses, Fails };
struct SweepSetup {
  std::string what;
  std::function<testsupport::ScopedMachine()> machine;
  std::function<void(sim::Machine&)> prepare;
  Outcome outcome = Outcome::Succeeds;
  // Done to the machine before the listing (may be empty).
  std::function<void(sim::Machine&)> first = nullptr;
  // Whether the volumes the LUNs show are judged against them. A drive of one LUN that shows two
  // areas (mode 8) holds both on one image in the simulator: its first sector is the last area's
  // written, whichever the LUN shows, so only the division is judged there.
  bool volumesJudged = true;
};

// What the sweep judges beyond the flow's state: the drive whose area a password guards (0: none)
// and the letter to log in at, and whether the caller gives the owner's password (then it may open
// the area).
struct SweepGuard {
  uint32_t drive = 0;
  char letter = 'E';
  bool ownerCalls = false;
};

// The command count and the runs of the flow's sweep: steps x ways, over the set-ups.
struct SweepCount {
  size_t steps = 0;
  size_t hidSteps = 0;  // of them through the HID function
  size_t runs = 0;
  size_t failures = 0;  // runs that answered a failure code
  size_t setups = 0;
  std::string table;  // each set-up with its command count
};

namespace sweepdetail {

// What the drive holds after a run and its power cycle.
// What of `layout` a set-up judges: all of it, or the division alone.
inline std::string judged(const std::string& layout, bool volumesJudged) {
  if (volumesJudged) return layout;
  std::string out;
  for (size_t at = 0; at < layout.size();) {
    const size_t end = layout.find("; ", at);
    const std::string one = layout.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    if (one.rfind("division ", 0) == 0) out += one;
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return out;
}

struct Truth {
  std::string state;
  uint64_t lost = 0;  // bytes of writes the device had not flushed
  std::string layout;
  bool exposed = false;
};

inline Truth truthAfter(const SweepFlow& flow, const SweepGuard& guard, testsupport::ScopedMachine& m,
                        const std::vector<uint8_t>& guardedOld) {
  Truth t;
  for (sim::Drive* d : m->drives()) d->faults().clear();
  // The state the call left, read from the device (a login or a logout lasts until the power
  // goes); then the power cycle, after which what the drive holds is judged.
  t.state = flow.state(*m);
  t.lost = powerCycle(*m);
  // The drives as a caller finds them after the power cycle.
  initAndList();
  t.layout = layoutFaults(*m);
  if (!guardedOld.empty()) t.exposed = readableByOthers(*m, guard.drive, guardedOld, guard.letter);
  if (sdk::state().initialised) UDV_CloseAPI();
  return t;
}

// A failure's state: the old one, or one the flow names for that result.
inline bool named(const SweepFlow& flow, const std::string& state, UDV_RESULT result, const std::string& old,
                  const std::string& promised) {
  if (state == old) return true;
  for (const NamedState& n : flow.named)
    if ((n.state == state || (n.state == kPromised && state == promised)) &&
        (n.results.empty() || std::find(n.results.begin(), n.results.end(), result) != n.results.end()))
      return true;
  return false;
}

}  // namespace sweepdetail

// The sweep of one flow over a table of set-ups (none given: the flow's own machine). On the
// first set-up every command of the sound run fails in every way; on each further one every
// command fails in one way, the way turning with the set-up, so that every command of every sound
// run is failed at least once.
inline SweepCount sweep(const SweepFlow& flow, std::vector<SweepSetup> setups = {}, const SweepGuard& guard = {}) {
  if (setups.empty()) setups.push_back({"its drive", flow.machine, flow.prepare, Outcome::Succeeds});
  SweepCount count;
  const auto call = [&] {
    testing::internal::CaptureStdout();
    const UDV_RESULT r = flow.call();
    testing::internal::GetCapturedStdout();
    return r;
  };
  const std::vector<StepFault> ways = stepFaults();
  for (size_t si = 0; si < setups.size(); ++si) {
    const SweepSetup& setup = setups[si];
    SCOPED_TRACE(testing::Message() << flow.what << " on " << setup.what);
    std::vector<uint8_t> guardedOld;
    std::string old;
    const auto start = [&](testsupport::ScopedMachine& m) {
      cacheWrites(*m);
      if (setup.first) setup.first(*m);
      EXPECT_EQ(initAndList(), 1u);
      if (setup.prepare) setup.prepare(*m);
      m->log().clear();
    };
    {
      // The state before the call, as the drive holds it after a power cycle of its own.
      auto m = setup.machine();
      start(m);
      if (guard.drive && !guard.ownerCalls && passwordGuards(*m)) guardedOld = areaStart(*m, guard.drive);
      const sweepdetail::Truth before = sweepdetail::truthAfter(flow, guard, m, {});
      old = before.state;
      EXPECT_EQ(sweepdetail::judged(before.layout, setup.volumesJudged), "") << "the set-up's own layout";
    }
    std::vector<Step> steps;
    sweepdetail::Truth promised;
    {
      auto m = setup.machine();
      start(m);
      const UDV_RESULT r = call();
      steps = stepsOf(*m);
      if (setup.outcome != Outcome::Succeeds) {
        EXPECT_NE(r, 0u) << "the call does not fail";
      } else {
        EXPECT_EQ(r, 0u) << "the sound call fails";
        if (flow.sound) flow.sound(m);
      }
      promised = sweepdetail::truthAfter(flow, guard, m, guardedOld);
      EXPECT_EQ(promised.lost, 0u) << "the sound call left writes unflushed";
      EXPECT_EQ(sweepdetail::judged(promised.layout, setup.volumesJudged), "");
      EXPECT_FALSE(promised.exposed) << "the old data reads back without the owner's password";
      if (setup.outcome == Outcome::Refuses)
        EXPECT_EQ(promised.state, old) << "a refusal changed the drive";
      else if (setup.outcome == Outcome::Succeeds)
        EXPECT_NE(old, promised.state) << "the sound call changes nothing the sweep looks at";
      else
        EXPECT_TRUE(sweepdetail::named(flow, promised.state, r, old, old))
            << "result " << r << " left " << promised.state;
    }
    const size_t hidSteps =
        static_cast<size_t>(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.hid; }));
    count.steps = std::max(count.steps, steps.size());
    count.hidSteps = std::max(count.hidSteps, hidSteps);
    ++count.setups;
    size_t setupRuns = 0;
    for (size_t k = 0; k < steps.size(); ++k) {
      for (size_t w = 0; w < ways.size(); ++w) {
        const StepFault& how = ways[w];
        if (steps[k].hid && !hidWay(how)) continue;
        // Beyond the first set-up, one way per command, turning with the command and the set-up;
        // a HID step that cannot fail in the way it falls on takes the next way.
        if (si > 0) {
          size_t pick = (k + si) % ways.size();
          if (steps[k].hid && !hidWay(ways[pick])) pick = (pick + 1) % ways.size();
          if (w != pick) continue;
        }
        SCOPED_TRACE(testing::Message() << "command " << k << " (" << steps[k].note << ") " << how.how);
        auto m = setup.machine();
        start(m);
        sim::Drive& target = *m->drive(steps[k].drive);
        const nlohmann::json answers = target.spec().sections["sdk"].value("answers", nlohmann::json::array());
        failStep(*m, steps[k], how);
        const UDV_RESULT result = call();
        if (steps[k].hid) {
          target.spec().sections["sdk"]["answers"] = answers;
          m->save(target);
        }
        if (result == 0 && setup.outcome == Outcome::Succeeds && flow.sound) flow.sound(m);
        const sweepdetail::Truth now = sweepdetail::truthAfter(flow, guard, m, guardedOld);
        ++count.runs;
        ++setupRuns;
        EXPECT_EQ(sweepdetail::judged(now.layout, setup.volumesJudged), "") << "result " << result;
        EXPECT_FALSE(now.exposed) << "result " << result << ": the old data reads back without the owner's password";
        if (setup.outcome == Outcome::Refuses) {
          EXPECT_NE(result, 0u);
          EXPECT_EQ(now.state, old) << "result " << result;
          ++count.failures;
        } else if (result == 0 && setup.outcome == Outcome::Succeeds) {
          EXPECT_EQ(now.lost, 0u) << "a write the call answered for was lost at the power cycle";
          EXPECT_EQ(now.state, promised.state);
        } else {
          ++count.failures;
          EXPECT_NE(result, 0u) << "success where the call must fail";
          EXPECT_TRUE(sweepdetail::named(flow, now.state, result, old, promised.state))
              << "result " << result << " left " << now.state << " (old " << old << ", promised " << promised.state
              << ")";
        }
        if (sdk::state().initialised) UDV_CloseAPI();
      }
    }
    count.table +=
        setup.what + ": " + std::to_string(steps.size()) + " commands, " + std::to_string(setupRuns) + " runs; ";
  }
  return count;
}

}  // namespace sdktest
