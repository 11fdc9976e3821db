// The clone's file copies: robocopy between two simulated volumes with its follower thread, the
// follower's reading of robocopy's log and of a `dir` listing, cancel and robocopy's failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "RunProgram.h"
#include "TestMachine.h"
#include "cmn/DiskCloneRobocopy.h"
#include "cmn/DiskCloneUtil.h"
#include "platform/win32.h"
#include "VolumeMachine.h"
#include "sim/CommandFaults.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"

using namespace DiskCloneUtil;

namespace {

constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// 100 MiB, or 204800 sectors after the shift by 9 that the layout uses. The tests also pass it as
// the target size, and subtract the free bytes from it to get the fill.
constexpr uint64_t kPartitionBytes = 100ull << 20;

// S: holds the tree to copy; T: an older copy with extras and its own System Volume Information.
void twoVolumes(sim::MachineBuilder& b, int bigFiles) {
  // 256 MiB leaves room for both 100 MiB partitions.
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 256ull << 20));
  b.withLayout(0, {{"S", kBasicData, 2048, kPartitionBytes >> 9}, {"T", kBasicData, 0, kPartitionBytes >> 9}});
  sim::VolumeSpec s;
  s.partitions = {{0, 1}};
  s.fileSystem = "NTFS";
  s.mountPoints = {"S:\\"};
  // The set covers a file in the root, nested folders, a file larger than one cluster and, through
  // the trailing backslash, an empty folder. The source's own System Volume Information is there
  // so that a copy has something it must leave behind.
  s.files = {{"a.txt", "alpha"},
             {"sub\\b.bin", std::string(200 * 1024, 'b')},
             {"sub\\deeper\\c.txt", "gamma"},
             {"empty\\", ""},
             {"System Volume Information\\tracking.log", "source only"}};
  // Each big file is 1.5 MiB filled with one digit, so a mix-up of two files would show in their
  // content. The digit comes from '0' + i, which holds up to ten files.
  for (int i = 0; i < bigFiles; ++i)
    s.files.push_back({"big\\f" + std::to_string(i) + ".bin", std::string(1536 * 1024, static_cast<char>('0' + i))});
  sim::VolumeSpec t;
  t.partitions = {{0, 2}};
  t.fileSystem = "NTFS";
  t.mountPoints = {"T:\\"};
  // old.txt is missing on S:, so a mirror has to delete it, while the file in System Volume
  // Information has to survive the same run.
  t.files = {{"old.txt", "extra"}, {"System Volume Information\\keep", "target's own"}};
  b.withVolume(s);
  b.withVolume(t);
}

// robocopy's logs go to the working folder: each test has its own.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // Going back matters because the working folder belongs to the whole process: without it the
  // next test would start in this one's folder.
  ~CurrentFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Sets the variable for the lifetime of the object and removes it afterwards, whatever it held
// before. The environment is shared by all threads, so create this before the thread that runs the
// copy and let it end after the join, as the tests do with their inner blocks.
class RobocopyPace {
 public:
  explicit RobocopyPace(const char* ms) { ::setenv("QSTEN2_ROBOCOPY_PACE_MS", ms, 1); }
  ~RobocopyPace() { ::unsetenv("QSTEN2_ROBOCOPY_PACE_MS"); }
};

// The order of the members matters: folder is built from m.dir(), so m has to exist first, and on
// the way out folder is destroyed first, which takes the process out of that directory while m is
// still alive.
struct Machine {
  explicit Machine(int bigFiles = 0)
      : m([bigFiles](sim::MachineBuilder& b) { twoVolumes(b, bigFiles); }), folder(m.dir()) {}
  testsupport::ScopedMachine m;
  CurrentFolder folder;
};

// Free space of a simulated volume as the Win32 call reports it. Subtracted from the partition
// size it gives the fill, which includes what the file system itself occupies and not just the
// files' bytes.
uint64_t freeBytes(char letter) {
  ULARGE_INTEGER avail{}, total{}, free{};
  GetDiskFreeSpaceExA((std::string(1, letter) + ":\\").c_str(), &avail, &total, &free);
  return avail.QuadPart;
}

// Binary mode keeps the carriage returns that the log checks look for. A file that cannot be
// opened reads as an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file and folder below `root` with its content, System Volume Information left out.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    // rfind with position 0 is a "starts with" test on the relative path.
    if (rel.rfind("System Volume Information", 0) == 0) {
      // Keeps the iterator from descending into the folder. The paths below it begin with the same
      // prefix and would be skipped too, but there is no need to visit them.
      it.disable_recursion_pending();
      continue;
    }
    // Folders get a marker in place of content, so an empty folder still has an entry and its loss
    // would make two trees differ.
    tree[rel] = it->is_directory() ? "<dir>" : readFile(it->path());
  }
  return tree;
}

constexpr const char* kRecoveryType = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
// 32 MiB. recoveryVolume finds the partition by exactly this length, so no other partition on
// these drives may have the same size; C: has 32768 sectors, which is 16 MiB.
constexpr uint64_t kRecoveryBytes = 32ull << 20;

// Drive 0's recovery partition (its second, after C:) holds Windows' recovery image; drive 1's is
// new and empty. Neither has a letter.
void twoRecoveryPartitions(sim::MachineBuilder& b) {
  for (uint32_t drive = 0; drive < 2; ++drive) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(drive), 128ull << 20));
    // No mount point is set on this volume, which is what leaves the recovery partition without a
    // letter.
    sim::VolumeSpec v;
    v.fileSystem = "NTFS";
    if (drive == 0) {
      b.withLayout(0, {{"C", kBasicData, 2048, 32768}, {"Recovery", kRecoveryType, 0, kRecoveryBytes >> 9}});
      sim::VolumeSpec c;
      c.partitions = {{0, 1}};
      c.fileSystem = "NTFS";
      c.mountPoints = {"C:\\"};
      b.withVolume(c);
      // The recovery partition is number 2 on drive 0 and number 1 on drive 1. The calls to
      // RobocopyRecovery name them by these numbers, so a change of layout has to be carried over
      // there.
      v.partitions = {{0, 2}};
      v.files = {{"Recovery\\WindowsRE\\Winre.wim", std::string(300 * 1024, 'w')}, {"ReAgent.xml", "<x/>"}};
    } else {
      b.withLayout(1, {{"Recovery", kRecoveryType, 2048, kRecoveryBytes >> 9}});
      v.partitions = {{1, 1}};
    }
    b.withVolume(v);
  }
}

// The recovery volume of a drive of that machine.
std::optional<sim::Volume> recoveryVolume(sim::Machine& m, uint32_t drive) {
  // Looks the volume up by drive and length because it has no letter to go by. The volumes are
  // listed anew on each call, so a call after the copy sees the current letters.
  for (const auto& v : sim::listVolumes(m))
    if (!v.extents.empty() && v.extents[0].drive == drive && v.extents[0].length == kRecoveryBytes) return v;
  return std::nullopt;
}

// Writes to the working folder, so a CurrentFolder must be in place first. The temporary stream
// closes at the end of the statement, and the whole text is on disk before a follower starts.
void writeLog(const std::string& bytes) {
  std::ofstream(kDataCloningLog, std::ios::binary) << bytes;
}

}  // namespace

// The number is read first, past leading blanks, and a following " m" or " g" scales it: "1.2 m"
// gives 1.2 * 1048576 = 1258291.2 bytes. Text that yields no finite number counts as 0 and does
// not raise an error.
TEST(DiskCloneRobocopy, SizeTextsInBytes) {
  const struct {
    const char* text;
    double bytes;
  } cases[] = {
      {"1.2 m", 1.2 * 1048576},
      {"   3.5 g", 3.5 * 1073741824},
      {"204800", 204800},
      {"  12 ", 12},
      {"2k", 2},  // what follows the number is not read
      {"M", 0},   // upper case is no unit, and nothing converts
      {"", 0},
      {"abc", 0},
      {"1e999 m", 0},  // out of range
      {"nan", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(ParseSizeText(c.text), c.bytes);
  }
}

TEST(DiskCloneRobocopy, UsedBytesFromTheClosingLineOfADirListing) {
  // The listing has a "File(s)" line with its own byte count ahead of the closing line, so a
  // parser that took the first number before "bytes" would get 5 instead of the free bytes.
  const std::string head =
      " Volume in drive T has no label.\n Volume Serial Number is 1234-ABCD\n\n Directory of T:\\\n\n"
      "01/02/2026  10:00 AM                 5 a.txt\n               1 File(s)              5 bytes\n";
  const struct {
    const char* name;
    std::string listing;
    // Used is the baseline less the free bytes: 5000 - 1000 = 4000. With 9000 free the unsigned
    // subtraction would wrap, so 0 is expected. A baseline of 0 means none is known yet: the free
    // bytes take its place and used is 0 for that round.
    uint64_t baselineIn, used, baselineOut;
  } cases[] = {
      {"first round: the partition size is the baseline", head + "               2 Dir(s)          1,000 bytes free\n",
       5000, 4000, 5000},
      {"CRLF lines", "x\r\n               2 Dir(s)   1,000 bytes free\r\n", 5000, 4000, 5000},
      {"without a baseline the free bytes become it", head + "  2 Dir(s)  1,000 bytes free", 0, 0, 1000},
      {"more free than the baseline is no fill", head + "  2 Dir(s)  9,000 bytes free\n", 5000, 0, 5000},
      {"not a number", head + "  2 Dir(s)  1,0x0 bytes free\n", 5000, 0, 5000},
      {"a negative number", head + "  2 Dir(s)  -1,000 bytes free\n", 5000, 0, 5000},
      {"out of range", head + "  2 Dir(s)  99,999,999,999,999,999,999 bytes free\n", 5000, 0, 5000},
      {"too few fields", "  2 Dir(s)\n", 5000, 0, 5000},
      {"empty listing", "", 5000, 0, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 77 is a value no case expects, so a parser that returned early without setting used would be
    // caught. Unreadable listings must give 0 and leave the baseline as it was.
    uint64_t used = 77, baseline = c.baselineIn;
    ParseUsageLog(c.listing, used, baseline);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(baseline, c.baselineOut);
  }
}

TEST(DiskCloneRobocopy, PickedLineOfACrlfLogAndItsMessage) {
  // robocopy's file lines: three tabs, the size, a tab, the name, then the percentages each after
  // a carriage return; a finished file line ends "\r100%\r\n".
  const std::string done1 = "\t\t\t       5\ta.txt\r  0%\r100%\r\n";
  const std::string done2 = "\t\t\t  204800\tb.bin\r  0%\r 32%\r 64%\r 96%\r100%\r\n";
  // No line break at the end: this is a file still being copied, and the text after the last
  // carriage return is its current percentage.
  const std::string running = "\t\t\t   1.2 m\tC:\\x.bin\r  3%\r 10%";
  // In these cases a log that ends in a percent sign gives its last line, and otherwise the line
  // before the last one, so "A, B, C" complete gives B, but C once "xyz" has begun. The message
  // keeps a size with a unit as it is, without the blank, and turns plain bytes into MiB: 204800 /
  // 1048576 is 0.195, shown as "0.2 m". The "\sha" part of a path is dropped.
  const struct {
    const char* name;
    std::string log;
    std::string line;
    std::string message;
  } cases[] = {
      {"a file in hand", done1 + running, running, "1.2m C:\\x.bin (10%)"},
      {"ends with a line break: the line before the last", done1 + done2, "\t\t\t       5\ta.txt\r  0%\r100%",
       "0.0 m a.txt (100%)"},
      {"bytes shown in MiB", done2 + done1, "\t\t\t  204800\tb.bin\r  0%\r 32%\r 64%\r 96%\r100%",
       "0.2 m b.bin (100%)"},
      {"unfinished line without a percentage", "A\r\nB\r\nC\r\nxyz", "C", ""},
      {"unfinished percentage", "A\r\nB\r\nC\r\n7%", "7%", ""},
      {"complete lines", "A\r\nB\r\nC\r\n", "B", ""},
      {"only a percentage", "  45%", "  45%", ""},
      {"empty log", "", "", ""},
      {"a single line", "A\r\n", "", ""},
      {"a size in gigabytes", "\t\t\t   3.4 g\tdisk.vhdx\r 99%", "\t\t\t   3.4 g\tdisk.vhdx\r 99%",
       "3.4g disk.vhdx (99%)"},
      {"a shadow folder left in the name", "\t\t\t 1.0 m\tC:\\t\\sha\\f.txt\r 5%",
       "\t\t\t 1.0 m\tC:\\t\\sha\\f.txt\r 5%", "1.0m C:\\t\\f.txt (5%)"},
      {"no carriage return after the name", "\t\t\t 1.0 m\tf.txt 5%", "\t\t\t 1.0 m\tf.txt 5%", ""},
      {"a percentage without a number", "\t\t\t 1.0 m\tf.txt\r%", "\t\t\t 1.0 m\tf.txt\r%", "1.0m f.txt (%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = PickRobocopyLogLine(c.log);
    EXPECT_EQ(line, c.line);
    // The message is built from the picked line and not from the expected one, so the two
    // functions are checked in the chain. A line without the tabs, size and carriage return of a
    // file line gives an empty message.
    EXPECT_EQ(RobocopyProgressMessage(line), c.message);
  }
}

TEST(DiskCloneRobocopy, FollowerShowsTheLogLineAndFollowsTheTargetFill) {
  Machine m;
  // Written before the thread starts and not changed afterwards, so the message stays the same
  // between the wait and the comparison below.
  writeLog("\t\t\t       5\ta.txt\r  0%\r100%\r\n\t\t\t   1.2 m\tC:\\x.bin\r  3%\r 10%");
  StorageApi::sProgress progress;
  progress.current = 1000;  // what earlier partitions copied stays
  RobocopyFollowContext c;
  c.sourceRoot = "S:\\";
  c.targetRoot = "T:\\";
  c.progress = &progress;
  c.targetSize = kPartitionBytes;
  // The thread gets a bare pointer to c, and c points to progress, so both must live until the
  // join.
  std::thread follower(RobocopyLogFollower, &c);
  EXPECT_TRUE(testsupport::eventually([&] { return !progress.message().empty(); }, 60000));
  EXPECT_EQ(progress.message(), "1.2m C:\\x.bin (10%)");

  // The target fills while the follower goes round: current follows it, sector for sector.
  HANDLE f = CreateFileA("T:\\new.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // 3 MiB are 6144 sectors, far above the 16 sectors of tolerance below, so a follower that missed
  // the file would fail the test.
  const std::string data(3 << 20, 'n');
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  CloseHandle(f);
  // Nothing waits between the write and this stop, so the checks below count on a reading of the
  // target taken after the file was written.
  c.stop = 1;
  follower.join();
  EXPECT_EQ(c.ack.load(), 1);
  EXPECT_EQ(c.result.load(), 0u);
  const uint64_t used = kPartitionBytes - freeBytes('T');
  // The listing file the follower wrote and deleted may move the fill by a cluster.
  EXPECT_NEAR(static_cast<double>(c.lastUsed), static_cast<double>(used), 8192);
  // The allowance of 16 sectors is the same 8192 bytes granted to lastUsed above. The 1000 must
  // still be in the sum: the follower adds the fill to what it found in current and does not
  // overwrite it.
  EXPECT_NEAR(static_cast<double>(progress.current.load()), 1000.0 + used / 512, 16);
  // Makes sure the two comparisons above were made with a real fill: 3 MiB of data at the least.
  EXPECT_GE(used, 3u << 20);
  // Its listing file is gone from the target root.
  EXPECT_EQ(GetFileAttributesA("T:\\.log"), INVALID_FILE_ATTRIBUTES);
}

TEST(DiskCloneRobocopy, FollowerStopsAtACancel) {
  Machine m;
  StorageApi::sProgress progress;
  // Set before the thread starts, so the follower finds the cancel from the outset and current
  // must stay at 0.
  progress.cancel = 1;
  RobocopyFollowContext c;
  c.targetRoot = "T:\\";
  c.progress = &progress;
  c.targetSize = kPartitionBytes;
  std::thread follower(RobocopyLogFollower, &c);
  // Waiting for the result before setting stop proves that the abort came from the cancel and not
  // from the ordinary end.
  EXPECT_TRUE(testsupport::eventually([&] { return c.result.load() != 0; }, 60000));
  c.stop = 1;  // no robocopy was ever in the job
  follower.join();
  // The abort is reported in two places: the context, for whoever started the follower, and the
  // shared progress record.
  EXPECT_EQ(c.result.load(), static_cast<uint32_t>(StorageApi::ABORTED));
  EXPECT_EQ(progress.result.load(), StorageApi::ABORTED);
  EXPECT_EQ(progress.current.load(), 0u);
}

TEST(DiskCloneRobocopy, VolumeCopyMirrorsTheTreeWhileProgressFollowsTheFill) {
  Machine m(3);
  // Taken before the copy, so the comparison at the end would also show a source that the copy had
  // changed.
  const auto source = treeOf(m.m->letterFolder('S'));
  StorageApi::sProgress progress;
  progress.current = 100;
  std::set<std::string> messages;
  // Starts as a code other than OK, so a result that was never written could not pass.
  StorageApi::eRetCode result = StorageApi::NOT_IMPLEMENT;
  {
    RobocopyPace pace("100");
    // The polling loop reads this flag while the other thread runs, so it is atomic. result can be
    // a plain variable because it is read after the join.
    std::atomic<bool> ended{false};
    std::thread run([&] {
      result = RobocopyVolume("S:\\", "T:\\", kPartitionBytes, &progress);
      ended = true;
    });
    // Samples the message about every millisecond. Which texts are caught depends on timing, so
    // they go into a set and the test later asks for one fitting message, not for a fixed
    // sequence.
    while (!ended) {
      messages.insert(progress.message());
      Sleep(1);
    }
    run.join();
  }
  ASSERT_EQ(result, StorageApi::OK) << progress.failureText();
  EXPECT_EQ(progress.step.load(), 0u);
  EXPECT_EQ(progress.failureText(), "");

  const auto target = treeOf(m.m->letterFolder('T'));
  EXPECT_EQ(target, source);  // old.txt went, nothing of the follower stayed
  EXPECT_EQ(readFile(m.m->letterFolder('T') / "System Volume Information" / "keep"), "target's own");

  // current moved by the target's fill, in sectors.
  EXPECT_NEAR(static_cast<double>(progress.current.load()), 100.0 + (kPartitionBytes - freeBytes('T')) / 512, 16);
  // Lower limit from the big files alone: 1536 KiB are 3072 sectors, times three is 9216, on top
  // of the 100 that were there at the start.
  EXPECT_GE(progress.current.load(), 100 + 3 * 1536 * 2);
  // The follower showed the file robocopy had in hand, as robocopy's log tells it.
  const std::regex fileInHand(R"(1\.5m f[0-2]\.bin \([ 0-9]*[0-9]%\))");
  bool seen = false;
  for (const auto& text : messages) seen = seen || std::regex_match(text, fileInHand);
  EXPECT_TRUE(seen) << "messages seen: " << messages.size();
  EXPECT_NE(readFile(m.m.dir() / kDataCloningLog).find("f2.bin"), std::string::npos);
}

TEST(DiskCloneRobocopy, CancelEndsRobocopy) {
  // Eight big files make 12 MiB, which together with the pace below leaves time for the cancel to
  // arrive before the last file.
  Machine m(8);
  StorageApi::sProgress progress;
  StorageApi::eRetCode result = StorageApi::NOT_IMPLEMENT;
  {
    RobocopyPace pace("200");
    std::thread run([&] { result = RobocopyVolume("S:\\", "T:\\", kPartitionBytes, &progress); });
    // Cancelled once the first big file is on its way.
    EXPECT_TRUE(testsupport::eventually([&] { return progress.message().find(".bin") != std::string::npos; }, 60000));
    progress.cancel = 1;
    run.join();
  }
  EXPECT_EQ(result, StorageApi::ABORTED);
  // A cancel is recorded under the follower's step, not under STEP_ROBOCOPY, because the follower
  // is the one that notices it.
  EXPECT_EQ(progress.step.load(), STEP_FOLLOWER_FAILED);
  EXPECT_EQ(progress.result.load(), StorageApi::ABORTED);
  // robocopy ended early: no summary, and not every big file arrived.
  EXPECT_EQ(readFile(m.m.dir() / kDataCloningLog).find("    Dirs :"), std::string::npos);
  int copied = 0;
  // Adds up the results of exists(), each 0 or 1. How many files arrived depends on timing, so the
  // check is just for fewer than eight.
  for (int i = 0; i < 8; ++i)
    copied += std::filesystem::exists(m.m->letterFolder('T') / "big" / ("f" + std::to_string(i) + ".bin"));
  EXPECT_LT(copied, 8);
}

TEST(DiskCloneRobocopy, FilesRobocopyCouldNotCopyFailTheCopy) {
  // The explanation has two possible destinations. With a string passed in, it goes there and the
  // text in the progress record stays untouched; with a null pointer it goes into the record.
  for (const bool withPlace : {false, true}) {
    SCOPED_TRACE(withPlace ? "explanation to the caller" : "explanation in the record");
    Machine m;
    sim::addStandInFault(m.m->stateDir(), {"robocopy", sim::StandInFault::Kind::Damage, 0, 0, 1});
    StorageApi::sProgress progress;
    // An older text makes the difference visible: it must be replaced in the first round and
    // survive in the second.
    progress.setFailureText("earlier");
    std::string failure;
    const auto result = RobocopyVolume("S:\\", "T:\\", kPartitionBytes, &progress, withPlace ? &failure : nullptr);
    EXPECT_EQ(result, StorageApi::FAIL);
    EXPECT_EQ(progress.step.load(), STEP_ROBOCOPY);
    const std::string text = withPlace ? failure : progress.failureText();
    // Failed (8), with files copied (1) and extras seen (2).
    EXPECT_TRUE(std::regex_search(text, std::regex("exit code (9|11)\\b"))) << text;
    EXPECT_NE(text.find(kDataCloningLog), std::string::npos) << text;
    EXPECT_EQ(progress.failureText(), withPlace ? "earlier" : text);
    EXPECT_NE(readFile(m.m.dir() / kDataCloningLog).find("ERROR 5 (0x00000005) Copying File S:\\a.txt"),
              std::string::npos);
  }
}

// robocopy's exit code is a set of bits: below 8 (files copied, extras, mismatches) the copy
// holds; 8 (some files could not be copied) and above is a failure.
TEST(DiskCloneRobocopy, ExitCodesFromEightOnFailTheCopy) {
  // 7 is 1 + 2 + 4, the highest code that still counts as success, and 8 is the lowest failure, so
  // the two cases sit on either side of the limit.
  const struct {
    uint32_t exitCode;
    StorageApi::eRetCode result;
  } cases[] = {{0, StorageApi::OK}, {7, StorageApi::OK}, {8, StorageApi::FAIL}, {16, StorageApi::FAIL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode);
    // A new machine for each case, so neither the injected fault nor the files of the previous
    // copy carry over.
    Machine m;
    sim::addStandInFault(m.m->stateDir(), {"robocopy", sim::StandInFault::Kind::ExitCode, int(c.exitCode), 0, 1});
    StorageApi::sProgress progress;
    std::string failure;
    EXPECT_EQ(RobocopyVolume("S:\\", "T:\\", kPartitionBytes, &progress, &failure), c.result) << failure;
    if (c.result == StorageApi::OK) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(progress.step.load(), 0u);
    } else {
      // The parentheses are part of the search text, so 8 could not be found inside a longer
      // number.
      EXPECT_NE(failure.find("(exit code " + std::to_string(c.exitCode) + ")"), std::string::npos) << failure;
      EXPECT_EQ(progress.step.load(), STEP_ROBOCOPY);
    }
  }
}

TEST(DiskCloneRobocopy, RecoveryCopyGoesThroughLettersThatAreTakenAwayAgain) {
  testsupport::ScopedMachine m(twoRecoveryPartitions);
  CurrentFolder folder(m.dir());
  StorageApi::sProgress progress;
  // From drive 0, partition 2 to drive 1, partition 1, as twoRecoveryPartitions lays them out.
  ASSERT_EQ(RobocopyRecovery(0, 2, 1, 1, kRecoveryBytes, &progress), StorageApi::OK) << progress.failureText();
  EXPECT_EQ(progress.step.load(), 0u);

  // Both partitions are without a letter again, and the copy is in the target's image.
  for (uint32_t drive = 0; drive < 2; ++drive) {
    const auto v = recoveryVolume(*m, drive);
    ASSERT_TRUE(v) << drive;
    EXPECT_EQ(v->letter(), 0) << drive;
  }
  // The target has no letter any more, so its files cannot be read through a folder. The volume is
  // extracted to an image instead, and ntfscat reads the files out of that.
  const auto image = testsupport::extractVolume(*m, *recoveryVolume(*m, 1), m.dir() / "target.ntfs");
  EXPECT_EQ(testsupport::runCommand("ntfscat " + image.string() + " /Recovery/WindowsRE/Winre.wim"),
            std::string(300 * 1024, 'w'));
  EXPECT_EQ(testsupport::runCommand("ntfscat " + image.string() + " /ReAgent.xml"), "<x/>");
  // robocopy appended to the recovery log, without percentages.
  const std::string log = readFile(m.dir() / kRecoveryCloningLog);
  // The name is followed directly by the line break. In the volume copy's log the percentages
  // would stand between the two.
  EXPECT_NE(log.find("Winre.wim\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('%'), std::string::npos);
}

// Without a letter the copy must stop before robocopy starts, which the run count of 0 shows, and
// the step stays 0. When robocopy itself fails, the step is STEP_ROBOCOPY and the explanation
// names the recovery log.
TEST(DiskCloneRobocopy, RecoveryCopyFailures) {
  const struct {
    const char* name;
    bool noLetter;
    StorageApi::eRetCode result;
    uint64_t step;
    const char* text;
    size_t robocopyRuns;
  } cases[] = {
      {"no letter: nothing runs", true, StorageApi::NOT_FOUND, 0, "Failed to assign letter", 0},
      {"files robocopy could not copy", false, StorageApi::FAIL, STEP_ROBOCOPY, kRecoveryCloningLog, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedMachine m(twoRecoveryPartitions);
    CurrentFolder folder(m.dir());
    if (c.noLetter)
      sim::addCommandFault(m->stateDir(), {"diskpart", "assign", sim::CommandFault::Kind::Fail, -1});
    else
      sim::addStandInFault(m->stateDir(), {"robocopy", sim::StandInFault::Kind::Damage, 0, 0, 1});
    StorageApi::sProgress progress;
    EXPECT_EQ(RobocopyRecovery(0, 2, 1, 1, kRecoveryBytes, &progress), c.result);
    EXPECT_EQ(progress.step.load(), c.step);
    EXPECT_NE(progress.failureText().find(c.text), std::string::npos) << progress.failureText();
    EXPECT_EQ(sim::StandInJournal::runs(m->stateDir(), "robocopy").size(), c.robocopyRuns);
    // A failed copy has to clean up as a successful one does: the letters given to both partitions
    // must be gone again.
    if (!c.noLetter) {
      for (uint32_t drive = 0; drive < 2; ++drive) EXPECT_EQ(recoveryVolume(*m, drive)->letter(), 0) << drive;
    }
  }
}
