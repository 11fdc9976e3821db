// The W62 drive-log dump in a temporary current folder, over the simulated bridge with flash pages
// laid out here: its folders, log lines and page files, the page commands as the bridge recorded
// them, and its failures with everything released.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "api/W62Entries.h"
#include "features/W62Maintenance.h"
#include "sim/W62Bridge.h"

namespace {

using namespace sdktest;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The spare word planted in a page decides which dump keeps it: sub 0 takes the first two, sub 1
// takes kVth and sub 2 takes kRma.
constexpr uint32_t kDriveLog = 0xDFAAAAAE, kDriveLogHigh = 0xDFAAAAC3, kVth = 0xDFAAAAC7, kRma = 0xDFFF0000;

// Two CEs on one channel, one die, two planes, four blocks per CE (two per plane group), six
// pages per block; LDPC mode 0x35, the first page's 7.
nlohmann::json geometry() {
  return {{"system",
           {{"ce", 2},
            {"channels", 1},
            {"diesPerCe", 1},
            {"planes", 2},
            {"blocksPerCe", 4},
            {"pagesPerBlock", 6},
            {"flashType", 1}}},
          {"patches", {{"SYSTEM", {{"2612", 0x35u}, {"798", 7u}}}}}};
}

// A page counts as TLC unless slc is set, which decides the _SLC or _TLC ending of the Vth and RMA
// page files.
nlohmann::json page(uint32_t ce, uint32_t block, uint32_t p, uint32_t spare, bool slc = false) {
  return {{"ce", ce}, {"block", block}, {"page", p}, {"spare", spare}, {"slc", slc}};
}

// The process's current folder moved to a fresh temporary one for the test.
class InTempFolder {
 public:
  InTempFolder() : before_(fs::current_path()) { fs::current_path(dir_.path()); }
  // The old folder comes back in the body, before the members are destroyed, so the process is no
  // longer inside the temporary folder when dir_ goes.
  ~InTempFolder() { fs::current_path(before_); }
  const fs::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  fs::path before_;
};

// The iterator's own descriptor is counted too. It is there in each call, so the number means
// something only when compared with another from this function.
size_t openFiles() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += !e.path().empty();
  return n;
}

// A volume lock is refused while another handle holds the volume, so success here shows that the
// dump let go of it. Closing the handle drops this function's own lock again.
bool volumeLockable(char letter) {
  const std::string name = std::string("\\\\.\\") + letter + ":";
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const bool ok = DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  return ok;
}

// The dated names the dump may pick from now on ("YYYYMMDD_hhmmss_<kind>"), one per second.
std::vector<std::string> datedNames(const char* kind, int seconds) {
  std::vector<std::string> names;
  const std::time_t now = std::time(nullptr);
  // Starts one second back, so 30 seconds gives 31 names, from now - 1 to now + 29. Tests put an
  // obstacle under every one, as they can't know the second in which the dump picks its name.
  for (int i = -1; i < seconds; ++i) {
    const std::time_t t = now + i;
    std::tm tm = {};
    localtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%Y%m%d_%H%M%S_", &tm);
    names.push_back(std::string(b) + kind);
  }
  return names;
}

// The one dated folder of the current folder ending in `kind`.
fs::path datedFolder(const std::string& kind) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(fs::current_path())) {
    const std::string n = e.path().filename().string();
    // The date and time take 15 characters and an underscore follows, so "driveLog" needs a name
    // of 24. The log file beside the folder is passed over: it is no directory, and its name is
    // longer.
    if (e.is_directory() && n.size() == 16 + kind.size() && n.substr(15) == "_" + kind && n[8] == '_') {
      EXPECT_TRUE(found.empty()) << n;
      found = e.path();
    }
  }
  return found;
}

std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

Bytes bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> out;
  // A folder that was never made counts as empty, so a failed comparison shows the missing names
  // rather than an exception.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class W62DriveLog : public testing::Test {
 protected:
  ~W62DriveLog() override {
    sdk::state().listA.Clear();
    sdk::state().listB.Clear();
  }
  // Clearing the log after the listing leaves only the dump's commands for the checks that follow.
  void list(sim::Machine& m) {
    ASSERT_EQ(initAndList(), 1u);
    m.log().clear();
  }
  int dump(uint32_t type, uint32_t sub, std::string* out = nullptr, std::string* err = nullptr) {
    // Both streams are captured even when the caller wants neither, which keeps the dump's
    // printing out of the test output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = static_cast<int>(W62Entry_DumpDriveLog('E', type, sub));
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = e;
    return r;
  }
  LibraryReset reset_;
  // Declared last and so destroyed first: the process is back in its old folder before the library
  // reset goes.
  InTempFolder folder_;
};

nlohmann::json with(nlohmann::json base, const nlohmann::json& more) {
  // Merges at the top level only: a "system" object in more would replace the whole geometry, not
  // single counts in it.
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

}  // namespace

TEST_F(W62DriveLog, ArgumentsOutOfRangeOpenNothing) {
  auto m = w62Machine(false, geometry());
  list(*m);
  EXPECT_EQ(dump(3, 0), 20);
  EXPECT_EQ(dump(2, 3), 20);
  // The drive is passed as the number 3 here, which is no drive letter, and is refused like a type
  // or sub out of range.
  EXPECT_EQ(W62Entry_DumpDriveLog(3, 2, 0), 20u);
  EXPECT_TRUE(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).empty());
  EXPECT_TRUE(filesIn(fs::current_path()).empty());
}

TEST_F(W62DriveLog, ScanOfEveryBlockKeepsTheDriveLogPages) {
  // CE 0, block 0 (plane 0): pages 0 and 1 drive-log pages, then three misses; CE 0, block 1
  // (plane 1): a miss, a drive-log page, two misses: a recognised page does not reset the count.
  auto m = w62Machine(false, with(geometry(), {{"flashPages",
                                                {page(0, 0, 0, kDriveLog), page(0, 0, 1, kDriveLogHigh),
                                                 page(0, 1, 1, kDriveLog), page(1, 2, 0, kVth)}}}));
  list(*m);
  // Taken after the listing, so anything the library holds open by then is in both counts and just
  // the dump's own leftovers would show.
  const size_t files = openFiles();
  std::string out;
  ASSERT_EQ(dump(2, 0, &out), 0);
  EXPECT_EQ(openFiles(), files);
  EXPECT_TRUE(volumeLockable('E'));

  const fs::path folder = datedFolder("driveLog");
  ASSERT_FALSE(folder.empty());
  const std::string name = folder.filename().string();
  // The text has to match to the letter, misspelling included. The mode 0x35 is printed in
  // decimal, as 53.
  EXPECT_EQ(out,
            "LDPC_ECC_Mode 53\nbtSupportpSLCFW 1\nuwPageNumPerBlock 6\nubFlashType 1\nW62_readSysInfoPage[10] 4\n"
            "W62_readSysInfoPage[11] 0\nuwPhyBlockNumPerCE 4\nubPlaneNumSupport 2\nubDieNumPerCE 1\nubCH_num 1\n"
            "ubCE_num 2\nsuccess to create folder: " +
                name + "\nLock Volune 0\n");
  EXPECT_EQ(filesIn(folder),
            (std::set<std::string>{"Blk0_CE0_CH0_Die0_Plane0_Page0.bin", "Blk0_CE0_CH0_Die0_Plane0_Page1.bin",
                                   "Blk0_CE0_CH0_Die0_Plane1_Page1.bin"}));
  const Bytes file = bytesOf(folder / "Blk0_CE0_CH0_Die0_Plane1_Page1.bin");
  // 16,384 bytes of data and 512 more behind them. The spare word opens that second part, low byte
  // first.
  ASSERT_EQ(file.size(), 16896u);
  EXPECT_EQ(file[0], (0 + 1 + 1) & 0xFF);
  // The top byte is widened to unsigned before its shift, because 0xDF << 24 does not fit a signed
  // int.
  EXPECT_EQ(file[16384] | file[16385] << 8 | file[16386] << 16 | uint32_t(file[16387]) << 24, kDriveLog);

  // Blocks per plane group 2: B = 1, Q = 1; plane 0 five pages, plane 1 four, every other plane
  // three.
  struct Visit {
    // The scan takes both planes of a CE, then the next CE, and only then the next block of each
    // plane. A physical block is therefore twice the "Blk" number plus the plane, and the visit to
    // block 2 is logged as Blk 1. The kVth page on CE 1 counts as a miss in this dump.
    uint32_t ce, block, pages;
  } visits[] = {{0, 0, 5}, {0, 1, 4}, {1, 0, 3}, {1, 1, 3}, {0, 2, 3}, {0, 3, 3}, {1, 2, 3}, {1, 3, 3}};
  const auto rec = sim::w62::bridgeRecord(*m->drive(1));
  std::vector<std::string> expected, seen;
  for (const Visit& v : visits)
    for (uint32_t p = 0; p < v.pages; ++p)
      expected.push_back(std::to_string(v.ce) + "/" + std::to_string(v.block) + "/" + std::to_string(p) + "/53");
  for (const auto& c : rec.pages)
    seen.push_back(std::to_string(c.ce) + "/" + std::to_string(c.block) + "/" + std::to_string(c.page) + "/" +
                   std::to_string(c.ldpc));
  EXPECT_EQ(seen, expected);

  const std::vector<std::string> log = linesOf(folder.string() + ".log");
  // Each page read gets a line, kept or not: 5 + 4 + 6 * 3 = 27. The lines picked below open a new
  // plane at 5, a new CE at 9 and a new block at 15, after 5 + 4 + 3 + 3.
  ASSERT_EQ(log.size(), expected.size());
  EXPECT_EQ(log[0], "Blk: 0 CE: 0 CH: 0 Die: 0 Plane: 0 Page: 0 Spare: 0xdfaaaaae");
  EXPECT_EQ(log[5], "Blk: 0 CE: 0 CH: 0 Die: 0 Plane: 1 Page: 0 Spare: 0xffffffff");
  EXPECT_EQ(log[9], "Blk: 0 CE: 1 CH: 0 Die: 0 Plane: 0 Page: 0 Spare: 0xffffffff");
  EXPECT_EQ(log[15], "Blk: 1 CE: 0 CH: 0 Die: 0 Plane: 0 Page: 0 Spare: 0xffffffff");
}

TEST_F(W62DriveLog, VthPagesBySlcOrTlc) {
  auto m = w62Machine(
      false, with(geometry(),
                  {{"flashPages", {page(0, 0, 0, kVth, true), page(0, 0, 1, kVth, false), page(0, 1, 0, kDriveLog)}}}));
  list(*m);
  ASSERT_EQ(dump(2, 1), 0);
  const fs::path folder = datedFolder("vthLog");
  // The drive-log page planted in block 1 leaves no file: a page recognised by one kind of dump is
  // passed over by another.
  EXPECT_EQ(filesIn(folder), (std::set<std::string>{"Blk0_CE0_CH0_Die0_Plane0_Page0_SLC.bin",
                                                    "Blk0_CE0_CH0_Die0_Plane0_Page1_TLC.bin"}));
}

TEST_F(W62DriveLog, RmaPagesGoToTheirFoldersWithTheFirstPagesMode) {
  auto m = w62Machine(false, with(geometry(), {{"flashPages", {page(0, 0, 0, kRma, true), page(0, 0, 1, kRma)}}}));
  list(*m);
  std::string out;
  ASSERT_EQ(dump(2, 2, &out), 0);
  const std::string rma = "Dump_RMALOG_Blk0_CE0_CH0_Die0_Plane0";
  EXPECT_NE(out.find("success to create folder: " + rma + "\n"), std::string::npos) << out;
  // The RMA files go to a folder named after the block, right in the current folder and not inside
  // the dated one.
  EXPECT_EQ(filesIn(rma), (std::set<std::string>{"Blk0_CE0_CH0_Die0_Plane0_Page0_SLC.bin",
                                                 "Blk0_CE0_CH0_Die0_Plane0_Page1_TLC.bin"}));
  // Its own dated folder and log.
  const fs::path folder = datedFolder("rmaLog");
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(linesOf(folder.string() + ".log").empty());
  const auto rec = sim::w62::bridgeRecord(*m->drive(1));
  ASSERT_GE(rec.pages.size(), 2u);
  EXPECT_EQ(rec.pages[0].ldpc, 7u);  // page 0: byte 798's mode
  EXPECT_EQ(rec.pages[1].ldpc, 0x35u);

  // The folder exists now.
  sim::w62::clearBridgeRecord(*m->drive(1));
  // The block's folder name carries no date, so a second run meets the first one's folder. That is
  // reported on the output and is no failure.
  ASSERT_EQ(dump(2, 2, &out), 0);
  EXPECT_NE(out.find("folder already exists: " + rma + "\n"), std::string::npos) << out;
}

TEST_F(W62DriveLog, ListedBlocksToTheirEndMark) {
  // Either half of an entry can end the table: a first word of 0xFFFFFFFF or a second of
  // 0x0FFFFFFF. The entry {0, 5} behind the mark would add six more page reads if it were
  // followed.
  for (const nlohmann::json& end : {nlohmann::json::array({0xFFFFFFFFu, 9}), nlohmann::json::array({2, 0x0FFFFFFF})}) {
    // datedFolder expects a single match, so the first round's folder has to go before the second
    // round.
    for (const auto& e : fs::directory_iterator(fs::current_path())) fs::remove_all(e.path());
    auto m = w62Machine(false, with(geometry(), {{"blockTable", {{0, 0}, {1, 3}, end, {0, 5}}},
                                                 {"blockTableEnd", false},
                                                 {"flashPages", {page(1, 3, 2, kDriveLogHigh), page(0, 0, 4, kVth)}}}));
    list(*m);
    std::string out;
    ASSERT_EQ(dump(1, 0, &out), 0);
    const fs::path folder = datedFolder("driveLog");
    const std::string file = folder.filename().string() + "/BLK3_CE1_Page2.bin";
    EXPECT_NE(out.find("SPARE_LCA_DRIVE_LOG or SPARE_LCA_DRIVE_LOG_HIGH_PRIORITY\n" + file + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(filesIn(folder), std::set<std::string>{"BLK3_CE1_Page2.bin"});
    EXPECT_TRUE(linesOf(folder.string() + ".log").empty());
    const auto rec = sim::w62::bridgeRecord(*m->drive(1));
    // Listed blocks are read to their last page, without the stop after three misses that the full
    // scan has: block 0 on CE 0 has no drive-log page, yet all six are read.
    ASSERT_EQ(rec.pages.size(), 12u);  // two entries of six pages before the end mark
    EXPECT_EQ(rec.pages[6].ce, 1u);
    EXPECT_EQ(rec.pages[6].block, 3u);
    EXPECT_EQ(rec.pages[11].page, 5u);
    UDV_CloseAPI();
  }
}

TEST_F(W62DriveLog, FailuresReleaseEverything) {
  struct Case {
    const char* name;
    nlohmann::json sdk;
    uint32_t type, sub;
    // Runs after the drive is listed and just before the dump, and puts obstacles in the current
    // folder where a case needs them.
    std::function<void()> prepare;
    int result;
  } cases[] = {
      {"page command failing", {{"tunnelFail", {0xC0}}}, 2, 0, [] {}, 21},
      {"block table failing", {{"tunnelFail", {0x2081}}}, 1, 0, [] {}, 21},
      {"zero planes", {{"system", {{"planes", 0}}}}, 2, 0, [] {}, 21},
      {"zero dies", {{"system", {{"diesPerCe", 0}}}}, 2, 0, [] {}, 21},
      {"zero channels", {{"system", {{"channels", 0}}}}, 2, 0, [] {}, 21},
      {"zero byte 6", {{"system", {{"flashType", 0}}}}, 1, 0, [] {}, 21},
      {"RMA folder is a file",
       {{"flashPages", {page(0, 0, 0, kRma)}}},
       2,
       2,
       [] { std::ofstream("Dump_RMALOG_Blk0_CE0_CH0_Die0_Plane0") << "x"; },
       1},
      {"log file cannot be opened",
       {},
       2,
       0,
       [] {
         // A directory under the log file's name makes opening it for writing fail, whichever
         // second the dump picks.
         for (const std::string& n : datedNames("driveLog", 30)) fs::create_directory(n + ".log");
       },
       47},
      {"page file cannot be opened in dump type 1",
       {{"flashPages", {page(0, 0, 0, kDriveLog)}}, {"blockTable", {{0, 0}}}},
       1,
       0,
       [] {
         // A plain file under the folder's name keeps the folder from being made. The dump goes
         // on, and fails with 1 at the first page it has to store there.
         for (const std::string& n : datedNames("driveLog", 30)) std::ofstream(n) << "x";
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(fs::current_path())) fs::remove_all(e.path());
    nlohmann::json sdk = geometry();
    for (const auto& [k, v] : c.sdk.items()) {
      // The system counts are merged one by one, so a case that zeroes the planes keeps the rest
      // of the geometry and fails for that reason alone.
      if (k == "system")
        for (const auto& [sk, sv] : v.items()) sdk["system"][sk] = sv;
      else
        sdk[k] = v;
    }
    auto m = w62Machine(false, sdk);
    list(*m);
    c.prepare();
    // Counted after prepare, so the obstacles can't change the balance. A failed dump has to close
    // as much as a successful one, the volume lock included.
    const size_t files = openFiles();
    EXPECT_EQ(dump(c.type, c.sub), c.result);
    EXPECT_EQ(openFiles(), files);
    EXPECT_TRUE(volumeLockable('E'));
    UDV_CloseAPI();
  }
}

TEST_F(W62DriveLog, FolderThatCannotBeMadeIsReportedAndTheDumpGoesOn) {
  auto m = w62Machine(false, geometry());
  list(*m);
  // With no recognised page in this geometry nothing has to be stored in the folder, so its
  // absence doesn't turn the result from 0.
  for (const std::string& n : datedNames("driveLog", 30)) std::ofstream(n) << "x";
  std::string out, err;
  EXPECT_EQ(dump(2, 0, &out, &err), 0);
  // Searching backwards from position 0 can match only at the very start, so the message must open
  // the error output.
  EXPECT_EQ(err.rfind("fail to create folder.: ", 0), 0u) << err;
  EXPECT_EQ(out.find("success to create folder"), std::string::npos);
  EXPECT_FALSE(sim::w62::bridgeRecord(*m->drive(1)).pages.empty());
}

TEST_F(W62DriveLog, AShortPageWriteFailsTheDumpAndNamesTheFile) {
  // The page file is a device that takes no bytes: the dump ends with 1 at that page, says so,
  // and names the file the page did not reach.
  auto m = w62Machine(false, with(geometry(), {{"flashPages", {page(0, 0, 0, kDriveLog), page(0, 0, 1, kDriveLog)}}}));
  list(*m);
  const std::string file = "Blk0_CE0_CH0_Die0_Plane0_Page0.bin";
  for (const std::string& n : datedNames("driveLog", 30)) {
    fs::create_directory(n);
    // /dev/full opens like any file but refuses its bytes for lack of space, so the failure comes
    // from the write and not from the open. The folders are made beforehand to hold the link.
    fs::create_symlink("/dev/full", fs::path(n) / file);
  }
  std::string out, err;
  EXPECT_EQ(dump(2, 0, &out, &err), 1);
  EXPECT_NE(out.find("Error writing to file\n"), std::string::npos) << out;
  // The two reports go to different streams: the general message to the standard output, the
  // file's name to the error output.
  EXPECT_NE(err.find(file), std::string::npos) << err;
  // The next page was never read: the dump stopped at the failure.
  EXPECT_EQ(sim::w62::bridgeRecord(*m->drive(1)).pages.size(), 1u);
  EXPECT_TRUE(volumeLockable('E'));
}
