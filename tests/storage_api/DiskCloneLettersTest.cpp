// Drive letters for the clone's partitions: the first free letter given by diskpart with autorun
// switched off meanwhile unless the user has a policy, checked afterwards and tried again a few
// times; and the single-partition scripts.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "RunProgram.h"
#include "TestMachine.h"
#include "cmn/DiskCloneLetters.h"
#include "cmn/ProcUtil.h"
#include "sim/CommandFaults.h"
#include "sim/Desktop.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"

using testsupport::runProgram;
using testsupport::ScopedMachine;

namespace {

// The reg runs are checked against this key, and the tests set and read the policy under it too.
const char* const kPolicyKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";

// Drive 0: one small unformatted volume per letter of `used`, then partition N+1, an unformatted
// volume without a letter.
std::function<void(sim::MachineBuilder&)> lettersAndOneWithout(const std::string& used) {
  // The letters are captured by value because the returned function runs later, when the caller's
  // string may be gone. For "CDE" the disk gets partitions 1 to 3 with letters and partition 4
  // without.
  return [used](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 64ull << 20));
    std::vector<sim::PartitionSpec> parts(used.size(), {"", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 2048});
    parts.push_back({"", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 16384});
    b.withLayout(0, parts);
    for (size_t i = 0; i < used.size(); ++i) {
      sim::VolumeSpec v;
      v.partitions = {{0, static_cast<uint32_t>(i + 1)}};
      v.mountPoints = {std::string(1, used[i]) + ":\\"};
      b.withVolume(v);
    }
    sim::VolumeSpec target;
    target.partitions = {{0, static_cast<uint32_t>(used.size() + 1)}};
    b.withVolume(target);
  };
}

// Both ends are included, so letters('C', 'E') is "CDE".
std::string letters(char first, char last) {
  std::string s;
  for (char c = first; c <= last; ++c) s.push_back(c);
  return s;
}

// The reg and diskpart runs in order: "reg add 255", "reg delete", "assign F".
std::vector<std::string> policyAndAssignRuns(ScopedMachine& m) {
  std::vector<std::string> out;
  for (const auto& run : sim::StandInJournal::runs(m->stateDir())) {
    if (run.tool == "reg") {
      std::string line = "reg " + run.args.at(0);
      EXPECT_EQ(run.args.at(1), kPolicyKey);
      EXPECT_EQ(run.args.at(3), "NoDriveTypeAutoRun");
      // The data is the argument after "/d", and the bound keeps that next argument in range. A
      // delete has no "/d", so its line stays "reg delete".
      for (size_t i = 0; i + 1 < run.args.size(); ++i)
        if (run.args[i] == "/d") line += " " + run.args[i + 1];
      out.push_back(line);
    } else if (run.tool == "diskpart") {
      const size_t at = run.script.find("assign letter=");
      // The letter follows the 14 characters of "assign letter=". A script without that text is
      // listed as plain "diskpart".
      out.push_back(at == std::string::npos ? "diskpart" : "assign " + run.script.substr(at + 14, 1));
    }
  }
  return out;
}

// The policy value's data as reg prints it, or "absent".
std::string policyNow() {
  // This runs reg itself and would show up in the journal as "reg query", so the tests collect the
  // runs before they call it.
  const auto r = runProgram(std::string("reg query \"") + kPolicyKey + "\" /v NoDriveTypeAutoRun");
  if (r.exitCode != 0) return "absent";
  const size_t at = r.output.find("REG_DWORD");
  // The data begins 13 characters after the start of "REG_DWORD": 9 for the word and 4 for the
  // spaces. It ends before the line break, so "REG_DWORD    0x91" gives "0x91".
  return at == std::string::npos ? r.output : r.output.substr(at + 13, r.output.find_first_of("\r\n", at) - at - 13);
}

}  // namespace

// The cases fix the order of one try: autorun off if no policy exists, then the assignment, then
// the policy put back. A diskpart failure ends the call, while an assignment without effect is
// tried again, up to three times in all.
TEST(DiskCloneLetters, TheFirstFreeLetterIsGivenUnderTheAutorunPolicyWhichIsPutBack) {
  struct Case {
    const char* name;
    std::string used;
    const char* policy;  // nullptr: no value before
    // The kind counts only when faultTimes is not 0. A count of 1 spoils the first assignment
    // alone, and -1 spoils each one, so the last case runs through all three tries.
    sim::CommandFault::Kind fault;
    int faultTimes;  // 0: none
    StorageApi::eRetCode rc;
    char letter;
    // Policy handling repeats with each try, so a second try shows the add, the assignment and the
    // delete twice.
    std::vector<std::string> runs;
  } cases[] = {
      {"policy absent: set to 255, deleted after",
       "CDE",
       nullptr,
       sim::CommandFault::Kind::Fail,
       0,
       StorageApi::OK,
       'F',
       {"reg add 255", "assign F", "reg delete"}},
      {"policy present: left as it is, written back",
       "CDE",
       "0x91",
       sim::CommandFault::Kind::Fail,
       0,
       StorageApi::OK,
       'F',
       {"assign F", "reg add 0x91"}},
      {"the last free letter is taken",
       letters('C', 'Y'),
       nullptr,
       sim::CommandFault::Kind::Fail,
       0,
       StorageApi::OK,
       'Z',
       {"reg add 255", "assign Z", "reg delete"}},
      {"no letter free: nothing runs",
       letters('C', 'Z'),
       nullptr,
       sim::CommandFault::Kind::Fail,
       0,
       StorageApi::NOT_FOUND,
       '?',
       {}},
      {"diskpart fails: policy put back, its result returned",
       "CDE",
       "0x91",
       sim::CommandFault::Kind::Fail,
       -1,
       static_cast<StorageApi::eRetCode>(8),
       '?',  // a letter is reported only once the partition has it
       {"assign F", "reg add 0x91"}},
      {"taken on the second try",
       "CD",
       nullptr,
       sim::CommandFault::Kind::NoEffect,
       1,
       StorageApi::OK,
       'E',
       {"reg add 255", "assign E", "reg delete", "reg add 255", "assign E", "reg delete"}},
      {"a letter that stays free ends in no letter",
       "CD",
       "0xff",
       sim::CommandFault::Kind::NoEffect,
       -1,
       StorageApi::NOT_FOUND,
       '?',
       {"assign E", "reg add 0xff", "assign E", "reg add 0xff", "assign E", "reg add 0xff"}},
  };
  // Each case builds its own machine, so letters, policy, faults and journal do not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m(lettersAndOneWithout(c.used));
    if (c.policy) {
      const std::string set =
          std::string("reg add \"") + kPolicyKey + "\" /v NoDriveTypeAutoRun /t REG_DWORD /d " + c.policy + " /f";
      ASSERT_EQ(runProgram(set).exitCode, 0u);
    }
    if (c.faultTimes != 0) sim::addCommandFault(m->stateDir(), {"diskpart", "assign", c.fault, c.faultTimes});
    // The reg run that set the policy above is in the journal as well; clearing it leaves the runs
    // of assignDriveLetter alone.
    sim::StandInJournal::clear(m->stateDir());

    char letter = '?';
    // The partition without a letter comes after the lettered ones, so "CDE" makes it number 4.
    const uint32_t partition = static_cast<uint32_t>(c.used.size() + 1);
    EXPECT_EQ(assignDriveLetter(0, partition, letter), c.rc);
    EXPECT_EQ(letter, c.letter);
    EXPECT_EQ(policyAndAssignRuns(m), c.runs);
    EXPECT_EQ(policyNow(), c.policy ? c.policy : "absent");
    // In the failing cases the letter is '?', which no volume has, so the lookup finds nothing and
    // agrees with the result code.
    const auto v = sim::findVolumeByLetter(*m, c.letter);
    const bool taken = c.rc == StorageApi::OK;
    EXPECT_EQ(v.has_value(), taken);
    if (taken) {
      EXPECT_EQ(v->extents.size(), 1u);
    }
  }
}

// The result depends on whether the policy ends up as it was, not on how reg exits. A delete that
// works but exits with 1 is a success, and one that leaves 255 behind gives
// kAutoRunPolicyNotRestored.
TEST(DiskCloneLetters, APolicyThatCannotBeReadIsLeftAloneAndOneNotPutBackIsAFailure) {
  using Kind = sim::StandInFault::Kind;
  // The lists name the reg verbs a fault applies to. The empty one does not narrow it, so in the
  // 0x91 cases it strikes the write-back.
  const std::vector<std::string> anyRun;
  const std::vector<std::string> deletes = {"delete"};
  const std::vector<std::string> adds = {"add"};
  struct Case {
    const char* name;
    const char* policy;  // nullptr: no value before
    bool unreadable;     // the policy's key refuses to be read
    std::optional<sim::StandInFault> fault;
    StorageApi::eRetCode rc;
    const char* after;  // the policy's data afterwards, or "absent"
    // A program that cannot start leaves no journal entry, whereas one that crashes or exits with
    // an error does. That is why the "cannot start" cases lack the reg line.
    std::vector<std::string> runs;
  } cases[] = {
      {"0x91, its key cannot be read: nothing runs but the assignment",
       "0x91",
       true,
       std::nullopt,
       StorageApi::OK,
       "0x91",
       {"assign F"}},
      {"no policy, its key cannot be read: none is made",
       nullptr,
       true,
       std::nullopt,
       StorageApi::OK,
       "absent",
       {"assign F"}},
      {"0x91, reg crashes",
       "0x91",
       false,
       sim::StandInFault{"reg", Kind::Crash, 1, 2, -1, anyRun},
       StorageApi::OK,
       "0x91",
       {"assign F", "reg add 0x91"}},
      {"0x91, reg cannot start",
       "0x91",
       false,
       sim::StandInFault{"reg", Kind::NoStart, 1, 2, -1, anyRun},
       StorageApi::OK,
       "0x91",
       {"assign F"}},
      {"0x91, reg exits with 1",
       "0x91",
       false,
       sim::StandInFault{"reg", Kind::ExitCode, 1, 2, -1, anyRun},
       StorageApi::OK,
       "0x91",
       {"assign F", "reg add 0x91"}},
      {"no policy, its delete exits with 1",
       nullptr,
       false,
       sim::StandInFault{"reg", Kind::ExitCode, 1, 2, -1, deletes},
       kAutoRunPolicyNotRestored,
       "0xff",
       {"reg add 255", "assign F", "reg delete"}},
      {"no policy, its delete crashes",
       nullptr,
       false,
       sim::StandInFault{"reg", Kind::Crash, 1, 2, -1, deletes},
       kAutoRunPolicyNotRestored,
       "0xff",
       {"reg add 255", "assign F", "reg delete"}},
      {"no policy, its delete cannot start",
       nullptr,
       false,
       sim::StandInFault{"reg", Kind::NoStart, 1, 2, -1, deletes},
       kAutoRunPolicyNotRestored,
       "0xff",
       {"reg add 255", "assign F"}},
      {"no policy, its delete does its work and exits with 1",
       nullptr,
       false,
       sim::StandInFault{"reg", Kind::FailAfterWork, 1, 2, -1, deletes},
       StorageApi::OK,
       "absent",
       {"reg add 255", "assign F", "reg delete"}},
      {"no policy, autorun cannot be switched off",
       nullptr,
       false,
       sim::StandInFault{"reg", Kind::NoStart, 1, 2, -1, adds},
       StorageApi::OK,
       "absent",
       {"assign F", "reg delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m(lettersAndOneWithout("CDE"));
    // The policy is set before the fault and the read refusal are put in place, because this reg
    // run would otherwise be hit by them.
    if (c.policy) {
      const std::string set =
          std::string("reg add \"") + kPolicyKey + "\" /v NoDriveTypeAutoRun /t REG_DWORD /d " + c.policy + " /f";
      ASSERT_EQ(runProgram(set).exitCode, 0u);
    }
    if (c.unreadable) sim::modifyDesktop(m->stateDir(), [](sim::Desktop& d) { d.registryReadDenied = {kPolicyKey}; });
    if (c.fault) sim::addStandInFault(m->stateDir(), *c.fault);
    sim::StandInJournal::clear(m->stateDir());

    char letter = '?';
    // Partition 4 is the one without a letter after C, D and E, and F is the first free letter.
    EXPECT_EQ(assignDriveLetter(0, 4, letter), c.rc);
    EXPECT_EQ(policyAndAssignRuns(m), c.runs);
    // A letter given while the policy stayed changed is reported, so that a caller can take it away.
    EXPECT_EQ(letter, 'F');
    EXPECT_TRUE(sim::findVolumeByLetter(*m, 'F'));
    // The caller gets a text of its own for this result, since the letter was assigned and just
    // the policy is wrong.
    if (c.rc != StorageApi::OK) {
      EXPECT_EQ(AssignLetterFailureText(c.rc), "Failed to restore the autorun policy");
    }

    // Faults and the read refusal go first, because policyNow runs reg and has to see the real
    // value. The order matters: with them still active it could report "absent" for a policy that
    // is there.
    sim::clearStandInFaults(m->stateDir());
    sim::modifyDesktop(m->stateDir(), [](sim::Desktop& d) { d.registryReadDenied.clear(); });
    EXPECT_EQ(policyNow(), c.after);
  }
  EXPECT_EQ(AssignLetterFailureText(StorageApi::NOT_FOUND), "Failed to assign letter");
}

// The outputs differ in what surrounds the value line: a key line with CRLF ends, a bare LF, and
// no line end at all. The data must come out without spaces or line breaks in each.
TEST(DiskCloneLetters, TheQueryLineGivesTheValueNameAndItsData) {
  struct Case {
    const char* output;
    const char* data;
  } cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\r\n"
       "    NoDriveTypeAutoRun    REG_DWORD    0x91\r\n\r\n",
       "0x91"},
      {"    NoDriveTypeAutoRun    REG_DWORD    0xff\n", "0xff"},
      {"    NoDriveTypeAutoRun    REG_DWORD    0x0", "0x0"},
  };
  for (const Case& c : cases) {
    // An unrelated entry is put in first, to show that parsing adds to the map and does not
    // replace it.
    std::map<std::string, std::string> cache = {{"Other", "1"}};
    parseRegQueryValue(c.output, cache);
    EXPECT_EQ(cache["NoDriveTypeAutoRun"], c.data) << c.output;
    EXPECT_EQ(cache["Other"], "1");
  }
  std::map<std::string, std::string> cache;
  // The error text has no value line, so nothing may be added, not even an empty entry.
  parseRegQueryValue("ERROR: The system was unable to find the specified registry key or value.\n", cache);
  EXPECT_TRUE(cache.empty());
}

TEST(DiskCloneLetters, SinglePartitionScriptsSelectThenAct) {
  // The selection ends without a line break, so each script built on it has to start its own
  // command on a new line.
  EXPECT_EQ(GenScript_SelectPart(1, 3), "rescan\nselect disk 1\nselect partition 3");
  EXPECT_EQ(GenScript_AssignLetter(1, 3, 'G'), "rescan\nselect disk 1\nselect partition 3\nassign letter=G\nexit\n");
  EXPECT_EQ(GenScript_RemoveLetter(12, 4), "rescan\nselect disk 12\nselect partition 4\nremove\nexit\n");
  // Two partitions on different disks are handled in one script. The word "exit" may come only at
  // the end, since diskpart would stop there and skip the second removal.
  EXPECT_EQ(GenScript_RemoveLetters(0, 2, 1, 5),
            "rescan\nselect disk 0\nselect partition 2\nremove\n"
            "rescan\nselect disk 1\nselect partition 5\nremove\nexit\n");
  EXPECT_EQ(GenScript_FormatFat32(1, 1),
            "rescan\nselect disk 1\nselect partition 1\nformat fs=fat32 quick override\nexit\n");

  // The scripts do what they say on the simulated diskpart: a letter given, then taken away.
  ScopedMachine m(lettersAndOneWithout("C"));
  char letter = '?';
  ASSERT_EQ(assignDriveLetter(0, 2, letter), StorageApi::OK);
  ASSERT_EQ(letter, 'D');
  ASSERT_TRUE(sim::findVolumeByLetter(*m, 'D'));
  // The script has to name the same disk and partition as the assignment above, because "remove"
  // acts on whatever is selected.
  EXPECT_EQ(ProcUtil::ExecDiskPartScript(GenScript_RemoveLetter(0, 2), 0, nullptr), 0);
  EXPECT_FALSE(sim::findVolumeByLetter(*m, 'D'));
}
