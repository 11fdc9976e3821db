// Result-code names, the progress protocol (also across threads) and the record clears.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "api/StorageApi.h"
#include "sim/Clock.h"

using namespace StorageApi;

namespace {

// Goes through int32_t so that codes with the top bit set become the negative values of the
// enumeration; 0xFFFFFFFF turns into -1.
eRetCode code(uint32_t value) {
  return static_cast<eRetCode>(static_cast<int32_t>(value));
}

// A record as a previous run leaves it: finished, with a result, a message, a failure text and a
// clone phase.
void fillAsFinishedRun(sProgress& p) {
  // Gives the fields values that differ from those of a new record, so that a test can tell a
  // cleared field from one that was never set.
  p.state = 1;
  p.cancel = 1;
  p.total = 40;
  p.current = 40;
  p.step = 9;
  p.phase = 1;
  p.preCount = 77;
  p.setMessage("\nold line");
  p.setFailureText("Drive did not answer");
  // Sets the result and the finished mark that StartProgress and ResetProgress have to take back.
  p.finish(FAIL);
}

}  // namespace

// Besides the named codes the table holds values from the gaps, such as 0x8000000D and 0x80000011
// on either side of ABORTED, and small positive numbers. They must give the fallback name and not
// that of a neighbour.
TEST(StorageApi, RetCodeToStringNamesEveryCodeAndOnlyThose) {
  const struct {
    uint32_t value;
    const char* name;
  } cases[] = {
      {0, "OK"},
      {0x80000000, "OUT_OF_MEMORY"},
      {0x80000001, "LOGIC"},
      {0x80000002, "INVALID_ARG"},
      {0x80000003, "XDATA"},
      {0x80000004, "NOT_SUPPORT"},
      {0x80000005, "OUT_OF_SPACE"},
      {0x80000006, "CONFLICT"},
      {0x80000007, "TIME_OUT"},
      {0x80000008, "ABANDONED"},
      {0x80000009, "BUSY"},
      {0x8000000A, "EMPTY"},
      {0x8000000B, "NOT_IMPLEMENT"},
      {0x8000000C, "NOT_FOUND"},
      {0x80000010, "ABORTED"},
      {0x80000100, "NO_PERMISSION"},
      {0xFFFFFFFF, "FAIL"},
      {0x8000000D, "UNKNOWN_CODE"},
      {0x8000000F, "UNKNOWN_CODE"},
      {0x80000011, "UNKNOWN_CODE"},
      {4, "UNKNOWN_CODE"},  // a drive that failed to open, as the long operations return it
      {30, "UNKNOWN_CODE"},
      {1, "UNKNOWN_CODE"},
  };
  // The value is printed in hexadecimal on failure, to match the way the table is written.
  for (const auto& c : cases) EXPECT_EQ(RetCodeToString(code(c.value)), c.name) << std::hex << c.value;
}

TEST(StorageApi, NewProgressRecordIsIdleWithNoClonePhase) {
  sProgress p;
  EXPECT_EQ(p.state, 0);
  EXPECT_EQ(p.cancel, 0);
  EXPECT_EQ(p.total, 0u);
  EXPECT_EQ(p.current, 0u);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.finished, 0);
  EXPECT_EQ(p.step, 0u);
  // 3 stands for no clone phase, so a zeroed record would not be a correct new one.
  EXPECT_EQ(p.phase, 3u);
  EXPECT_EQ(p.message(), "");
  EXPECT_EQ(p.failureText(), "");
}

TEST(StorageApi, StartProgressClearsThePreviousRunButKeepsFailureTextAndPhase) {
  sProgress p;
  fillAsFinishedRun(p);

  // The total is the new one, 12, and the 40 of the old run must be gone. A cancel left from that
  // run is cleared too, or the new run would stop at once.
  StartProgress(p, 12);

  EXPECT_EQ(p.state, 1);
  EXPECT_EQ(p.total, 12u);
  EXPECT_EQ(p.cancel, 0);
  EXPECT_EQ(p.current, 0u);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.finished, 0);
  EXPECT_EQ(p.step, 0u);
  EXPECT_EQ(p.message(), "");
  // The failure text, the phase and preCount survive the start, so code that needs them empty has
  // to reset them itself.
  EXPECT_EQ(p.failureText(), "Drive did not answer");
  EXPECT_EQ(p.phase, 1u);
  EXPECT_EQ(p.preCount, 77u);
}

TEST(StorageApi, ResetProgressLeavesTheRecordIdle) {
  sProgress p;
  fillAsFinishedRun(p);

  // Differs from a start in that state and total both end at 0, while failure text and phase are
  // again kept.
  ResetProgress(p);

  EXPECT_EQ(p.state, 0);
  EXPECT_EQ(p.total, 0u);
  EXPECT_EQ(p.finished, 0);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.message(), "");
  EXPECT_EQ(p.failureText(), "Drive did not answer");
  EXPECT_EQ(p.phase, 1u);
}

TEST(StorageApi, AppendProgressMessagePrecedesEachLineWithALineEnd) {
  sProgress p;
  // The line end comes before the text, so even the first line begins with one and the message
  // never ends with one.
  AppendProgressMessage(&p, "Scanning drive 1");
  EXPECT_EQ(p.message(), "\nScanning drive 1");
  AppendProgressMessage(&p, "Done");
  EXPECT_EQ(p.message(), "\nScanning drive 1\nDone");

  AppendProgressMessage(nullptr, "nobody listens");  // no record: nothing to report, no crash
}

TEST(StorageApi, SimulateOperationRunsItsStepsOnTheLayersClock) {
  sim::VirtualTimeScope virtualTime;
  // Each row holds a call with its expected step count and outcome. The range 1, 2 takes three
  // steps and the two ranges take two. The lambdas capture nothing, which lets them convert to the
  // plain function pointer.
  const struct {
    const char* name;
    eRetCode (*run)(sProgress*);
    uint64_t steps;
    eRetCode outcome;
  } cases[] = {
      {"five steps", [](sProgress* p) { return SimulateOperation(p, 5, INVALID_ARG); }, 5, INVALID_ARG},
      {"range", [](sProgress* p) { return SimulateRangeOperation(1, 2, p); }, 3, NOT_IMPLEMENT},
      {"two ranges", [](sProgress* p) { return SimulateTwoRangeOperation(1, 2, 3, 4, p); }, 2, NOT_IMPLEMENT},
  };
  for (const auto& c : cases) {
    sProgress p;
    // The operation must clear this itself; the empty message checked below would otherwise still
    // be the stale one.
    p.setMessage("\nstale");
    // Taken anew for each row, because the clock keeps running from one row to the next.
    const uint64_t before = sim::Clock::instance().nowMs();

    EXPECT_EQ(c.run(&p), c.outcome) << c.name;

    // One step is one second of the simulated clock: five steps must move it by exactly 5000 ms.
    EXPECT_EQ(sim::Clock::instance().nowMs() - before, c.steps * 1000) << c.name;
    EXPECT_EQ(p.total, c.steps) << c.name;
    EXPECT_EQ(p.current, c.steps) << c.name;
    EXPECT_EQ(p.result, c.outcome) << c.name;
    EXPECT_EQ(p.finished, 1) << c.name;
    EXPECT_EQ(p.message(), "") << c.name;
    // The record is optional: without one the outcome is the same.
    EXPECT_EQ(c.run(nullptr), c.outcome) << c.name << " without a record";
  }
}

TEST(StorageApi, SimulateOperationStopsWithAbortedWhenTheWatcherCancels) {
  sim::VirtualTimeScope virtualTime;
  sProgress p;
  // Written by the worker thread and read here after the join.
  std::atomic<int32_t> returned{0};
  // So many steps that only the cancel can end the run.
  std::thread worker([&] { returned = SimulateOperation(&p, UINT32_MAX, OK); });
  while (p.current.load() == 0) std::this_thread::yield();
  // Set only after the first step has been counted. Starting a record clears its cancel, so one
  // set too early could be lost.
  p.cancel = 1;
  worker.join();

  EXPECT_EQ(returned, ABORTED);
  EXPECT_EQ(p.result, ABORTED);
  EXPECT_EQ(p.finished, 1);
  // Below the full count, which shows that the run was cut short and did not simply reach its end.
  EXPECT_LT(p.current, uint64_t{UINT32_MAX});
}

// The monitoring command polls the record while the operation writes it: every copy it takes
// must be whole, and once it sees `finished` the result must be the final one.
TEST(StorageApi, ProgressRecordReadsSafelyWhileAnotherThreadWritesIt) {
  constexpr int kLines = 2000;
  sProgress p;
  StartProgress(p, kLines);

  // The writer appends a line before it counts it and finishes last, so a reader that sees
  // finished can rely on everything before it.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      AppendProgressMessage(&p, "line " + std::to_string(i));
      p.current.fetch_add(1);
      if (i == kLines / 2) p.setFailureText("halfway");
    }
    p.finish(NOT_FOUND);
  });

  uint64_t lastCurrent = 0;
  size_t lastLength = 0;
  bool sawFinished = false;
  while (!sawFinished) {
    // Read before the other fields: the result is checked only if finished was already seen. The
    // loop still completes this pass, so the final message and count are checked as well.
    sawFinished = p.finished.load() == 1;
    if (sawFinished) {
      EXPECT_EQ(p.result, NOT_FOUND);
    }
    const uint64_t current = p.current.load();
    // Equal is allowed, as the writer may not have moved between two polls; going back is not.
    EXPECT_GE(current, lastCurrent);
    lastCurrent = current;
    const std::string message = p.message();
    EXPECT_GE(message.size(), lastLength);
    lastLength = message.size();
    // A copy ends with a whole line: it never stops inside "line <n>".
    if (!message.empty()) {
      const size_t lastBreak = message.rfind('\n');
      // Compares the six characters from the last line end on. A copy cut inside "line " would be
      // shorter and fail here.
      EXPECT_EQ(message.compare(lastBreak, 6, "\nline "), 0);
      // Catches a copy that has the word but not yet its number.
      EXPECT_NE(message.back(), ' ');
    }
    const std::string failure = p.failureText();
    // Either nothing or the whole text; a part such as "half" would be a torn copy.
    EXPECT_TRUE(failure.empty() || failure == "halfway");
  }
  writer.join();

  EXPECT_EQ(p.current, uint64_t{kLines});
  // After the join the last line must be number 1999, since counting starts at 0.
  EXPECT_EQ(p.message().substr(p.message().rfind('\n')), "\nline " + std::to_string(kLines - 1));
}

// The fields are first given values that a new record would not have, so a cleared field and a
// kept one can be told apart.
TEST(StorageApi, ClearDriveInfoKeepsDriveNumberVendorAndStatusFlags) {
  sDriveInfo d;
  d.name = "\\\\.\\PhysicalDrive3";
  d.index = 3;
  d.identify.vendor = "Velmora";
  d.identify.model = "VS560";
  d.identify.serial = "VM1";
  d.identify.firmware = "VS5R1A04";
  d.identify.configId = "N/A";
  d.identify.capacity = 1000;
  d.identify.features.trim = 1;
  d.identify.features.ataMajorVersion = 11;
  d.smartAttributes[194].ID = 194;
  d.partitions.resize(2);
  d.temperature = 41;
  d.totalRead = 5;
  d.totalWritten = 6;
  d.lifeLeft = 97;
  d.offline = 1;
  d.trimEnabled = 1;
  d.busType = 17;
  d.maxTransferSectors = 256;
  d.specVersion = "NVMe 1.4";
  d.transferMode = "PCIe 4.0 x4";

  ClearDriveInfo(d);

  EXPECT_EQ(d.name, "");
  // The drive number stays although the name is emptied, so the record can be filled again for the
  // same drive.
  EXPECT_EQ(d.index, 3u);
  EXPECT_EQ(d.identify.vendor, "Velmora");
  EXPECT_EQ(d.identify.model, "");
  EXPECT_EQ(d.identify.serial, "");
  EXPECT_EQ(d.identify.firmware, "");
  EXPECT_EQ(d.identify.configId, "");
  EXPECT_EQ(d.identify.capacity, 0u);
  EXPECT_EQ(d.identify.features.trim, 0);
  EXPECT_EQ(d.identify.features.ataMajorVersion, 0);
  EXPECT_TRUE(d.smartAttributes.empty());
  EXPECT_TRUE(d.partitions.empty());
  EXPECT_EQ(d.temperature, 0);
  EXPECT_EQ(d.totalRead, 0u);
  EXPECT_EQ(d.totalWritten, 0u);
  EXPECT_EQ(d.lifeLeft, 0u);
  EXPECT_EQ(d.busType, 0);
  EXPECT_EQ(d.maxTransferSectors, 0u);
  // From here on the fields that must survive: the two status flags, the specification version and
  // the transfer mode. A caller that reuses the record for another drive has to overwrite them.
  EXPECT_EQ(d.offline, 1);
  EXPECT_EQ(d.trimEnabled, 1);
  EXPECT_EQ(d.specVersion, "NVMe 1.4");
  EXPECT_EQ(d.transferMode, "PCIe 4.0 x4");
}

TEST(StorageApi, ClearSmartAttributeAndVolumeInfoKeepTheirKindAndPlace) {
  sSmartAttribute a;
  a.ID = 382;
  a.kind = 1;
  a.value = 100;
  a.worst = 90;
  a.threshold = 10;
  a.rawLow = 7;
  a.rawHigh = 8;
  a.name = "Available Spare";
  a.note = "n";
  ClearSmartAttribute(a);
  EXPECT_EQ(a.ID, 0);
  EXPECT_EQ(a.value, 0);
  EXPECT_EQ(a.worst, 0);
  EXPECT_EQ(a.threshold, 0);
  EXPECT_EQ(a.rawLow, 0u);
  EXPECT_EQ(a.rawHigh, 0u);
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.note, "");
  // The kind is the one field that is kept; the ID goes back to 0 with the rest.
  EXPECT_EQ(a.kind, 1u);

  sVolumeInfo v;
  v.present = 1;
  v.letter = 'D';
  v.bitLocker = 1;
  v.volumeName = "\\\\?\\Volume{x}\\";
  v.mountPaths = L"D:\\";
  v.label = L"Data";
  v.fileSystem = L"NTFS";
  v.capacity = 100;
  v.used = 60;
  v.free = 40;
  ClearVolumeInfo(v);
  EXPECT_EQ(v.volumeName, "");
  EXPECT_EQ(v.mountPaths, L"");
  EXPECT_EQ(v.label, L"");
  EXPECT_EQ(v.fileSystem, L"");
  EXPECT_EQ(v.capacity, 0u);
  EXPECT_EQ(v.used, 0u);
  EXPECT_EQ(v.free, 0u);
  // The drive letter and the present mark stay, so the record still says which volume it belongs
  // to.
  EXPECT_EQ(v.letter, 'D');
  EXPECT_EQ(v.present, 1);
}
