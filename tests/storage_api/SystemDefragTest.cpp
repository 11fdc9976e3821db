// Windows' scheduled optimization seen through the registry and schtasks, the last optimize time
// of a volume, and optimizing a volume now with the defrag stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "RunProgram.h"
#include "TestMachine.h"
#include "api/StorageSchedule.h"
#include "cmn/FsUtil.h"
#include "cmn/ProcUtil.h"
#include "sim/StandIns.h"
#include "sim/StateFile.h"
#include "sim/Tasks.h"

using testsupport::ScopedMachine;

namespace {

const char* const kSettings = "SOFTWARE\\Microsoft\\Dfrg\\TaskSettings";
// Stored with a leading backslash, while the schtasks command lines expected below name the task
// without it.
const char* const kSystemTask = "\\Microsoft\\Windows\\Defrag\\ScheduledDefrag";

// A drive with one unformatted volume at E:.
ScopedMachine machineWithE() {
  return ScopedMachine(testsupport::dataVolumeAtE);
}

// Stores the scheduled task directly, without a schtasks run, so the journal stays empty. The
// tests vary only whether it is enabled and whether it exists.
void putSystemTask(sim::Machine& m, bool enabled) {
  sim::TaskRecord t;
  t.path = kSystemTask;
  t.triggers.push_back({});
  t.triggers[0].kind = sim::TaskTrigger::Kind::Weekly;
  t.triggers[0].startBoundary = "2020-01-01T01:00:00";
  t.triggers[0].daysOfWeek = 8;
  t.actions.push_back({"%windir%\\system32\\defrag.exe", "-c -h -o -$"});
  t.enabled = enabled;
  sim::TaskStore(m.stateDir()).put(t);
}

// Creates the key if it is missing. Type and size go through unchecked, so a test can also store a
// value of the wrong type or length.
void setValue(const char* keyName, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

// A missing key or value reads as 0xFFFFFFFF, which cannot be mistaken for the 0 and 1 the tests
// expect.
DWORD readDword(const char* keyName, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0xFFFFFFFF;
  DWORD v = 0xFFFFFFFF, size = sizeof v, type = 0;
  RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(key);
  return v;
}

// GetVolumeGuid returns 0 on success. The check is not a fatal one because fatal assertions need a
// function that returns void.
std::string volumeGuidOf(const char* mountPoint) {
  std::string guid;
  EXPECT_EQ(FsUtil::GetVolumeGuid(mountPoint, &guid), 0);
  return guid;
}

}  // namespace

TEST(FsUtilSystemDefrag, RegistrySettingsAnswerWithoutRunningAnything) {
  auto m = machineWithE();
  const DWORD frequency = 3, enabled = 0;
  setValue(kSettings, "TaskFrequency", REG_DWORD, &frequency, 4);
  setValue(kSettings, "fTaskEnabled", REG_DWORD, &enabled, 4);
  StorageApi::trimTaskSetting s{};
  // Starts at neither 0 nor 1, so the 0 checked below must have been written by the call.
  s.enabled = 9;
  EXPECT_EQ(FsUtil::IsSystemScheduledTrim("E", &s), StorageApi::OK);
  EXPECT_EQ(s.enabled, 0u);
  EXPECT_EQ(s.frequency, 3u);
  // Both values were readable in the registry, so no program at all may have been started.
  EXPECT_TRUE(sim::StandInJournal::runs(m->stateDir()).empty());
  // A letter without a volume: nothing read, nothing changed.
  StorageApi::trimTaskSetting untouched{7, 7};
  EXPECT_EQ(FsUtil::IsSystemScheduledTrim("Q", &untouched), StorageApi::FAIL);
  EXPECT_EQ(untouched.enabled, 7u);
  EXPECT_EQ(untouched.frequency, 7u);
}

TEST(FsUtilSystemDefrag, UnreadableRegistryFallsBackToTheTaskItself) {
  auto m = machineWithE();
  const DWORD daily = 2;
  setValue(kSettings, "TaskFrequency", REG_DWORD, &daily, 4);
  // Size 2 is the digit with its terminating zero. The value exists, but as text it does not count
  // as a readable setting.
  setValue(kSettings, "fTaskEnabled", REG_SZ, "1", 2);  // wrong type
  // The last column is the enabled field after the call. In the row without a task it is 7, the
  // starting value, because a failure must leave the caller's record alone.
  const struct {
    bool present, enabled;
    StorageApi::eRetCode result;
    uint32_t readEnabled;
  } cases[] = {{true, false, StorageApi::OK, 0}, {true, true, StorageApi::OK, 1}, {false, false, StorageApi::FAIL, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.present) + std::to_string(c.enabled));
    // Removed first in each row, so that no task is left over from the row before.
    sim::TaskStore(m->stateDir()).remove(kSystemTask);
    if (c.present) putSystemTask(*m, c.enabled);
    // Cleared so that the count of exactly one schtasks run holds for this row alone.
    sim::StandInJournal::clear(m->stateDir());
    StorageApi::trimTaskSetting s{7, 7};
    EXPECT_EQ(FsUtil::IsSystemScheduledTrim("E", &s), c.result);
    EXPECT_EQ(s.enabled, c.readEnabled);
    EXPECT_EQ(s.frequency, c.present ? 2u : 7u);  // the registry's frequency stays
    const auto runs = sim::StandInJournal::runs(m->stateDir(), "schtasks");
    // Fatal, since runs[0] is read next.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].commandLine, "schtasks /query /Tn \"Microsoft\\Windows\\Defrag\\ScheduledDefrag\" /XML");
  }
  // Without any registry settings the frequency is Windows' weekly default.
  HKEY key = nullptr;
  // Both values are deleted but the key stays, so this covers an existing key without settings.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  RegDeleteValueA(key, "TaskFrequency");
  RegDeleteValueA(key, "fTaskEnabled");
  RegCloseKey(key);
  putSystemTask(*m, true);
  StorageApi::trimTaskSetting s{7, 7};
  // This function takes the volume's GUID name, where IsSystemScheduledTrim takes a letter. The
  // frequency must go from 7 to 3 although no setting holds it.
  EXPECT_EQ(GetSystemDefragSetting(volumeGuidOf("E:"), &s), StorageApi::OK);
  EXPECT_EQ(s.enabled, 1u);
  EXPECT_EQ(s.frequency, 3u);
}

TEST(FsUtilSystemDefrag, SwitchRunsSchtasksAndWritesTheSettingOnlyOnSuccess) {
  auto m = machineWithE();
  putSystemTask(*m, true);
  const DWORD on = 1;
  // Starts at 1, so the 0 read after the first switch proves a write.
  setValue(kSettings, "fTaskEnabled", REG_DWORD, &on, 4);
  EXPECT_EQ(StorageApi::SetSystemScheduledDefrag(false), StorageApi::OK);
  EXPECT_FALSE(sim::TaskStore(m->stateDir()).find(kSystemTask)->enabled);
  EXPECT_EQ(readDword(kSettings, "fTaskEnabled"), 0u);
  // Taken before the second switch, so exactly one run is expected.
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "schtasks");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].commandLine, "schtasks /Change /Disable /Tn \"Microsoft\\Windows\\Defrag\\ScheduledDefrag\"");
  EXPECT_EQ(StorageApi::SetSystemScheduledDefrag(true), StorageApi::OK);
  EXPECT_TRUE(sim::TaskStore(m->stateDir()).find(kSystemTask)->enabled);
  EXPECT_EQ(readDword(kSettings, "fTaskEnabled"), 1u);
  // schtasks refuses (no such task): the setting stays as it was.
  sim::TaskStore(m->stateDir()).remove(kSystemTask);
  // The switch before left 1 in the registry. Had the setting been written in spite of the
  // refusal, 0 would be read here.
  EXPECT_EQ(StorageApi::SetSystemScheduledDefrag(false), StorageApi::FAIL);
  EXPECT_EQ(readDword(kSettings, "fTaskEnabled"), 1u);
}

TEST(FsUtilSystemDefrag, LastOptimizeTimeIsTheSixteenByteSystemTime) {
  auto m = machineWithE();
  const std::string guid = volumeGuidOf("E:");
  // The statistics of a volume are kept in a subkey named after its GUID.
  const std::string key = "SOFTWARE\\Microsoft\\Dfrg\\Statistics\\" + guid;
  // 2026-12-13 (a Sunday) 14:05:09.250
  const uint8_t time16[16] = {0xEA, 0x07, 12, 0, 0, 0, 13, 0, 14, 0, 5, 0, 9, 0, 0xFA, 0};
  // The bytes are eight 16-bit words with the low byte first: year 0x07EA = 2026, month 12,
  // weekday 0, day 13, hour 14, minute 5, second 9 and 0x00FA = 250 milliseconds.
  setValue(key.c_str(), "LastRunTime", REG_BINARY, time16, 16);
  uint8_t out[16] = {};
  EXPECT_EQ(StorageApi::GetLastOptimizeTime("E:", out), StorageApi::OK);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(time16, time16 + 16));
  uint8_t byName[16] = {};
  EXPECT_EQ(GetLastOptimizeTime(guid, byName), StorageApi::OK);
  EXPECT_EQ(byName[0], 0xEA);
  // The answer reads the other way round from the name: 0 when statistics exist and 1 when they do
  // not.
  EXPECT_EQ(HasDefragStatistics(guid), 0u);
  EXPECT_EQ(HasDefragStatistics("Volume{00000000-0000-0000-0000-000000000000}"), 1u);

  // Only half of the time is stored now. A short value must be refused, not copied in part.
  setValue(key.c_str(), "LastRunTime", REG_BINARY, time16, 8);
  uint8_t kept[16] = {0x55};
  EXPECT_EQ(StorageApi::GetLastOptimizeTime("E:", kept), StorageApi::FAIL);
  // The marker byte shows that a failed read writes nothing to the caller's buffer.
  EXPECT_EQ(kept[0], 0x55);
  EXPECT_EQ(StorageApi::GetLastOptimizeTime("Q:", kept), StorageApi::FAIL);
}

TEST(ProcUtilDefrag, PassMarkersMoveTheProgressAlsoWhenSplitAcrossChunks) {
  StorageApi::sProgress progress;
  ProcUtil::DefragOutputContext ctx;
  ctx.progress = &progress;
  // Three markers in one chunk, each followed by other text. All of them must be counted in a
  // single call, which brings the progress to the third step, 48.
  const std::string three = "x Performing pass 1: Performing pass 2:\r\n\tPerforming pass 3:";
  ProcUtil::OnDefragOutput(&ctx, three.data(), static_cast<uint32_t>(three.size()));
  EXPECT_EQ(progress.current.load(), 48u);
  // The fourth marker is spread over four pieces, then comes text without a marker, then a whole
  // one. The same context has to be passed each time, as it carries the unfinished piece and the
  // pass count.
  for (const char* piece : {"\tPerform", "ing", " pa", "ss 4:\r\n", "noise without a marker ", "Performing pass 5"}) {
    ProcUtil::OnDefragOutput(&ctx, piece, static_cast<uint32_t>(std::strlen(piece)));
  }
  EXPECT_EQ(ctx.passes, 5u);
  EXPECT_EQ(progress.current.load(), 67u);
  // "Performing pass" has 15 characters, so at most 14 can be the beginning of a marker that is
  // still incomplete.
  EXPECT_LT(ctx.pending.size(), 15u);  // only what may begin a marker is kept
  // Progress after passes one to ten. The total number of passes is not known beforehand, so the
  // steps get smaller, from 20 down to 3, and stay below 100.
  const uint64_t steps[] = {20, 36, 48, 59, 67, 73, 79, 83, 86, 89};
  ProcUtil::DefragOutputContext fresh;
  StorageApi::sProgress p2;
  fresh.progress = &p2;
  for (uint64_t expected : steps) {
    ProcUtil::OnDefragOutput(&fresh, "Performing pass", 15);
    EXPECT_EQ(p2.current.load(), expected);
  }
  // A marker split at every place, the last character alone included.
  const std::string marker = "Performing pass";
  // cut runs from 1 to 14, so neither part of the marker is ever empty.
  for (size_t cut = 1; cut < marker.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A new context for each cut: passes must be 1, so a marker found across the border is counted
    // once and not again with the second chunk.
    ProcUtil::DefragOutputContext split;
    StorageApi::sProgress p3;
    split.progress = &p3;
    const std::string head = "noise " + marker.substr(0, cut), tail = marker.substr(cut) + " 1:\r\n";
    ProcUtil::OnDefragOutput(&split, head.data(), static_cast<uint32_t>(head.size()));
    ProcUtil::OnDefragOutput(&split, tail.data(), static_cast<uint32_t>(tail.size()));
    EXPECT_EQ(split.passes, 1u);
    EXPECT_EQ(p3.current.load(), 20u);
  }
  // One context without a record and one null context: both calls return, and together they print
  // a single line.
  testing::internal::CaptureStdout();
  ProcUtil::DefragOutputContext none;
  ProcUtil::OnDefragOutput(&none, "Performing pass", 15);
  ProcUtil::OnDefragOutput(nullptr, "Performing pass", 15);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " ERR: NULL\n");
}

TEST(FsUtilOptimizeVolume, PassesBecomeProgressAndARefusedLetterFails) {
  auto m = machineWithE();
  sim::StateFile(m->stateDir() / "defrag.json").modify([](nlohmann::json& j) {
    j = {{"passes", 4}, {"passDelayMs", 5}, {"splitMarker", true}};
    return true;
  });
  StorageApi::sProgress progress;
  EXPECT_EQ(StorageApi::OptimizeVolume("E", &progress), StorageApi::OK);
  EXPECT_EQ(progress.result.load(), StorageApi::OK);
  // Four markers alone would leave the progress at 59; the jump to 100 comes with the successful
  // end.
  EXPECT_EQ(progress.current.load(), 100u);
  EXPECT_EQ(progress.total.load(), 100u);
  EXPECT_EQ(progress.finished.load(), 1u);
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "defrag");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].commandLine, "defrag E: /L /U");
  const auto retrims = sim::StateFile(m->stateDir() / "retrims.log").lines();
  ASSERT_EQ(retrims.size(), 1u);
  EXPECT_EQ(retrims[0].value("letter", ""), "E");
  uint8_t when[16] = {};
  EXPECT_EQ(StorageApi::GetLastOptimizeTime("E:", when), StorageApi::OK);
  // The year is put together from its low and high byte: 0xEA and 0x07 give 2026. Only a lower
  // bound is checked, as the time is that of the run.
  EXPECT_GE(when[0] | when[1] << 8, 2024);

  StorageApi::sProgress refused;
  // Even a failed run must mark its record as finished, or a thread polling it would wait for
  // ever.
  EXPECT_EQ(StorageApi::OptimizeVolume("Q", &refused), StorageApi::FAIL);
  EXPECT_EQ(refused.result.load(), StorageApi::FAIL);
  EXPECT_EQ(refused.finished.load(), 1u);
  EXPECT_LT(refused.current.load(), 100u);
  // Without a record the run still happens.
  EXPECT_EQ(StorageApi::OptimizeVolume("E", nullptr), StorageApi::OK);
}

TEST(FsUtilOptimizeVolume, CancelAbortsAtOnceAndStopsTheDefragmenter) {
  auto m = machineWithE();
  sim::StateFile(m->stateDir() / "defrag.json").modify([](nlohmann::json& j) {
    j = {{"passes", 100}, {"passDelayMs", 200}};
    return true;
  });
  StorageApi::sProgress progress;
  std::thread canceller([&] {
    // 20 is the step of the first marker, so the defragmenter is known to be running when the
    // cancel is set.
    ASSERT_TRUE(testsupport::eventually([&] { return progress.current.load() >= 20; }));
    progress.cancel = 1;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(testsupport::eventually([&] { return progress.result.load() == StorageApi::ABORTED; }));
    // Measured from the cancel, not from the start: the result must show ABORTED within two
    // seconds, though a run of 20 seconds is under way.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(StorageApi::OptimizeVolume("E", &progress), StorageApi::ABORTED);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // 100 passes take 20 s
  EXPECT_EQ(progress.result.load(), StorageApi::ABORTED);
  EXPECT_LT(progress.current.load(), 100u);
  EXPECT_EQ(progress.finished.load(), 1u);
  // The log is written by a run that completes, so an empty one shows that the defragmenter was
  // stopped and not just left to go on.
  EXPECT_TRUE(sim::StateFile(m->stateDir() / "retrims.log").lines().empty());  // it never finished
}

TEST(FsUtilOptimizeVolume, ACancelSeenBeforeTheDefragmentersJobExistsStillStopsIt) {
  auto m = machineWithE();
  sim::StateFile(m->stateDir() / "defrag.json").modify([](nlohmann::json& j) {
    j = {{"passes", 100}, {"passDelayMs", 100}};
    return true;
  });
  // The defragmenter runs (ten seconds in all), but its job is held back until the watcher has
  // acted on the cancel.
  sim::addStandInFault(m->stateDir(), {"defrag", sim::StandInFault::Kind::JobHeld, 0, 0, -1});
  StorageApi::sProgress progress;
  std::thread canceller([&] {
    // The result is kept in a variable and not asserted, because an early return from this thread
    // would skip both the cancel and the clearing of the fault below.
    const bool started =
        testsupport::eventually([&] { return !sim::StandInJournal::runs(m->stateDir(), "defrag").empty(); });
    progress.cancel = 1;
    EXPECT_TRUE(started && testsupport::eventually([&] { return progress.result.load() == StorageApi::ABORTED; }));
    // Released only after ABORTED has been seen, which fixes the order the test is about: first
    // the cancel, then the job.
    sim::clearStandInFaults(m->stateDir());
  });
  EXPECT_EQ(StorageApi::OptimizeVolume("E", &progress), StorageApi::ABORTED);
  canceller.join();
  EXPECT_LT(progress.current.load(), 100u);
  EXPECT_TRUE(sim::StateFile(m->stateDir() / "retrims.log").lines().empty());  // it never finished
}

TEST(FsUtilOptimizeVolume, ACancelThatComesBeforeTheDefragmenterStartsStillStopsIt) {
  // Several runs: the cancel lands at different moments of the defragmenter's start.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    // A new machine for each run, so that the log checked at the end belongs to this run alone.
    auto m = machineWithE();
    sim::StateFile(m->stateDir() / "defrag.json").modify([](nlohmann::json& j) {
      // Twenty passes of 100 ms, about two seconds, leave time for the cancel to take effect
      // before the end.
      j = {{"passes", 20}, {"passDelayMs", 100}};
      return true;
    });
    StorageApi::sProgress progress;
    std::thread canceller([&] {
      // Right after the run resets its record, before the defragmenter is under way.
      ASSERT_TRUE(testsupport::eventually([&] { return progress.state.load() == 1; }));
      // Starting a run clears the cancel of its record, so this may only be set once state reads
      // 1; before that it could be wiped and the run would go on to its end.
      progress.cancel = 1;
    });
    EXPECT_EQ(StorageApi::OptimizeVolume("E", &progress), StorageApi::ABORTED);
    canceller.join();
    EXPECT_EQ(progress.result.load(), StorageApi::ABORTED);
    EXPECT_LT(progress.current.load(), 100u);
    EXPECT_TRUE(sim::StateFile(m->stateDir() / "retrims.log").lines().empty());  // it never finished
  }
}
