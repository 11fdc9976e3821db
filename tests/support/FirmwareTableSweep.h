// The step-fault sweep of a firmware update over a table of drives, as both updaters' suites run
// it: each set-up's sound run failed at a sample of its requests (a prime step, each set-up from
// its own offset, the ways a drive fails taken in turn), every run judged by what the drive boots
// after a power cycle: success only with the package's whole version running; a refusal before the
// first erase leaves the old image; any other failure leaves one of the two images booting.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "StepFaultSweep.h"
#include "sim/Controller7871.h"
#include "sim/MakerController.h"

namespace testsupport {

// A drive of the sweep over a table of drives.
struct SweptSetup {
  const char* name;
  FlashPart part;
  FirmwareFlashLayout layout;
  bool second;  // a sound first update before the swept one
  std::vector<uint16_t> sections;
  const char* other;  // another image the scan does not reach (blocks 40 and 41), or null
  bool refused;       // the sound run refuses before anything is erased
};

// The layouts of firmware blocks the tables draw from.
struct SweptLayouts {
  FirmwareFlashLayout twoACe{{{0, 10}, {0, 20}, {1, 10}, {1, 20}}, {}, {}};
  FirmwareFlashLayout fourOnCe0{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}};
  FirmwareFlashLayout fourOnCe1{{{1, 10}, {1, 20}, {1, 11}, {1, 21}}, {}, {}};
  FirmwareFlashLayout oneAndThree{{{0, 10}, {1, 10}, {1, 11}, {1, 20}}, {}, {}};
  FirmwareFlashLayout threeAndOne{{{0, 10}, {0, 11}, {0, 20}, {1, 10}}, {}, {}};
  FirmwareFlashLayout earlyStop{{{0, 10}, {0, 11}, {0, 20}, {0, 21}}, {{0, 2}, {0, 3}, {1, 2}, {1, 3}}, {}};
  std::vector<uint16_t> plainSections{64, 0, 96, 8};
};

inline const SweptLayouts& sweptLayouts() {
  static const SweptLayouts layouts;
  return layouts;
}

// What an updater's suite gives the table sweep.
struct TableSweep {
  std::function<sim::Machine&()> machine;
  std::function<sim::Drive&()> drive;
  // Puts the drive and the package as the set-up has them (a first update made where it asks for
  // one) and clears the command log.
  std::function<void()> arrange;
  std::function<int()> update;
  // One update with request k of the sound run failed as `way` says, the drive power-cycled.
  std::function<FaultedRun(const std::vector<SweptRequest>&, size_t, StepFault, SweepTally&)> faulted;
  int success;
  std::string before;   // the version the drive runs before the swept update
  std::string version;  // the package's
  std::string label;    // for the summary line
};

// Another image the scan does not reach, at blocks 40 and 41 of CE 0, for a set-up that has one;
// the drive still boots `running`.
inline void seedOtherImage(sim::Drive& drive, const SweptSetup& su, const std::string& running) {
  if (!su.other) return;
  seedFirmwareFlash(drive, su.other, FirmwareFlashLayout{{{0, 40}, {0, 41}}, {}, {}});
  sim::maker::powerCycle(drive);
  ASSERT_EQ(drive.spec().revision, running);
}

// Request k of the sound run failed as `way` says, the drive power-cycled and judged by what it
// boots: the package's version with success, else the old one (only it when the set-up refuses
// before the first erase) or the new.
inline void judgedFaultedRun(const TableSweep& t, const std::vector<SweptRequest>& sound, size_t k, StepFault way,
                             SweepTally& tally, bool refused) {
  ASSERT_NO_FATAL_FAILURE(t.arrange());
  const FaultedRun run = t.faulted(sound, k, way, tally);
  ASSERT_EQ(sim::c7871::mode(t.drive()), sim::c7871::Mode::Firmware) << run.where << ": the drive boots no image";
  const std::string runs = t.drive().spec().revision;
  if (run.result == t.success) {
    ASSERT_EQ(runs, t.version) << run.where;
  } else if (refused) {
    ASSERT_EQ(runs, t.before) << run.where;
  } else {
    ASSERT_TRUE(runs == t.before || runs == t.version) << run.where << ": runs " << runs;
  }
}

// The sound run's requests, with the tally sized for them; `refused` says the sound run refuses.
inline std::vector<SweptRequest> soundRun(const TableSweep& t, bool refused, SweepTally& tally) {
  std::vector<SweptRequest> sound;
  t.arrange();
  if (::testing::Test::HasFatalFailure()) return sound;
  const int result = t.update();
  EXPECT_EQ(result == t.success, !refused) << result;
  if ((result == t.success) == refused) return sound;
  sound = sweptRequests(t.machine(), 0);
  tally.requests = sound.size();
  tally.step = sweepStep(sound.size());
  return sound;
}

inline void sweepTable(size_t si, const SweptSetup& su, const TableSweep& t) {
  const StepFault ways[] = {StepFault::Refused, StepFault::Short, StepFault::Failed, StepFault::Gone};
  SweepTally tally;
  const std::vector<SweptRequest> sound = soundRun(t, su.refused, tally);
  ASSERT_FALSE(sound.empty());
  for (size_t k = (si * 7) % tally.step, n = 0; k < sound.size(); k += tally.step, ++n) {
    StepFault way = ways[(n + si) % 4];
    if (!stepFaultApplies(way, sound[k])) way = StepFault::Refused;
    ASSERT_NO_FATAL_FAILURE(judgedFaultedRun(t, sound, k, way, tally, su.refused));
  }
  std::printf("[ sweep    ] %s, %s: %s\n", t.label.c_str(), su.name, tally.summary().c_str());
}

// A flash of the whole-run sweeps, each of its cases one way a drive fails a request.
struct SweptFlash {
  const char* name;
  FlashPart part;
  FirmwareFlashLayout layout;
};

constexpr size_t kSweptWays = 4;
constexpr StepFault kSweptWay[kSweptWays] = {StepFault::Refused, StepFault::Short, StepFault::Failed,
                                             StepFault::Gone};
constexpr const char* kSweptWayName[kSweptWays] = {"Refused", "Short", "Failed", "Gone"};

inline std::string sweptFlashCase(const std::vector<SweptFlash>& flashes, size_t param) {
  return std::string(flashes.at(param / kSweptWays).name) + "_" + kSweptWayName[param % kSweptWays];
}

// Every request of a sound update (at the sweep's step) failed in turn as `way` says, each run
// judged after a power cycle.
inline void sweepEveryStep(StepFault way, const TableSweep& t) {
  SweepTally tally;
  const std::vector<SweptRequest> sound = soundRun(t, false, tally);
  ASSERT_FALSE(sound.empty());
  for (size_t k = 0; k < sound.size(); k += tally.step) {
    if (!stepFaultApplies(way, sound[k])) continue;
    ASSERT_NO_FATAL_FAILURE(judgedFaultedRun(t, sound, k, way, tally, false));
  }
  std::printf("[ sweep    ] %s, %s: %s\n", t.label.c_str(), stepFaultName(way), tally.summary().c_str());
}

}  // namespace testsupport
