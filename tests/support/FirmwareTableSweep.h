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

inline void sweepTable(size_t si, const SweptSetup& su, const TableSweep& t) {
  const StepFault ways[] = {StepFault::Refused, StepFault::Short, StepFault::Failed, StepFault::Gone};
  ASSERT_NO_FATAL_FAILURE(t.arrange());
  const int soundResult = t.update();
  ASSERT_EQ(soundResult == t.success, !su.refused) << soundResult;
  const std::vector<SweptRequest> sound = sweptRequests(t.machine(), 0);
  SweepTally tally;
  tally.requests = sound.size();
  tally.step = sweepStep(sound.size());
  for (size_t k = (si * 7) % tally.step, n = 0; k < sound.size(); k += tally.step, ++n) {
    StepFault way = ways[(n + si) % 4];
    if (!stepFaultApplies(way, sound[k])) way = StepFault::Refused;
    ASSERT_NO_FATAL_FAILURE(t.arrange());
    const FaultedRun run = t.faulted(sound, k, way, tally);
    ASSERT_EQ(sim::c7871::mode(t.drive()), sim::c7871::Mode::Firmware) << run.where << ": the drive boots no image";
    const std::string runs = t.drive().spec().revision;
    if (run.result == t.success) {
      ASSERT_EQ(runs, t.version) << run.where;
    } else if (su.refused) {
      ASSERT_EQ(runs, t.before) << run.where;
    } else {
      ASSERT_TRUE(runs == t.before || runs == t.version) << run.where << ": runs " << runs;
    }
  }
  std::printf("[ sweep    ] %s, %s: %s\n", t.label.c_str(), su.name, tally.summary().c_str());
}

}  // namespace testsupport
